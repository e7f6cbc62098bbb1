/*
 * Stands in for the type registry and for a resource manager in tests. The registry owns one
 * object per type and hands out pointers to those members, so two lookups of a type give the same
 * address; data is the exception, being the shared KlyType::data. setResourceManager ties the
 * image type to a manager such as the counting one. There getResource, addRef and removeRef change
 * per-value counts under one mutex, and the query methods read them under the same mutex.
 */
#include "KlyFakeTypeManager.h"

#include <string.h>

namespace klytest {

// Members are built in the order the header declares them, so m_int32 and m_string must stay
// declared above the aliases that take them as their base.
FakeTypeManager::FakeTypeManager()
    : m_int32("int32_t", 7), m_alias("distance", AliasId, m_int32),
      m_color("color", ColorId, m_int32),
      m_eventId("event_id", EventIdAliasId, KlyType::data), m_image("image", ResourceId),
      m_string("string", 11), m_label("label", TextAliasId, m_string), m_blob("blob", DataAliasId, KlyType::data)
{
}

FakeTypeManager::~FakeTypeManager() {}

KlyType const* FakeTypeManager::getType(unsigned id)
{
    switch (id)
    {
    case 7:
        return &m_int32;
    case 12:
        return &KlyType::data;
    case EventIdAliasId:
        return &m_eventId;
    case AliasId:
        return &m_alias;
    case ColorId:
        return &m_color;
    case ResourceId:
        return &m_image;
    case TextAliasId:
        return &m_label;
    case DataAliasId:
        return &m_blob;
    default:
        return nullptr;
    }
}

// The name must be that of the image type; another name changes nothing and gives false.
bool FakeTypeManager::setResourceManager(char const* name, KlyTypeResourceMgr* manager)
{
    if (name == nullptr || strcmp(name, m_image.getName()) != 0)
        return false;
    m_image.setResourceMgr(manager);
    return true;
}

KlyType const* FakeTypeManager::findType(char const* name)
{
    if (name == nullptr)
        return nullptr;
    if (strcmp(name, m_int32.getName()) == 0)
        return &m_int32;
    if (strcmp(name, m_alias.getName()) == 0)
        return &m_alias;
    if (strcmp(name, m_color.getName()) == 0)
        return &m_color;
    if (strcmp(name, m_eventId.getName()) == 0)
        return &m_eventId;
    if (strcmp(name, m_image.getName()) == 0)
        return &m_image;
    if (strcmp(name, m_label.getName()) == 0)
        return &m_label;
    if (strcmp(name, m_blob.getName()) == 0)
        return &m_blob;
    return nullptr;
}

KlyType const* FakeTypeManager::resolve(KlyType const* type)
{
    return type == nullptr ? nullptr : addType(type);
}

// Registers nothing: it returns the known member that matches in both hash and deepEqual, or null
// for a type that has no match.
KlyType const* FakeTypeManager::addType(KlyType const* type)
{
    if (type == nullptr)
        return nullptr;
    KlyType const* known[] = {&m_int32, &KlyType::data, &m_eventId, &m_alias, &m_color, &m_image, &m_label, &m_blob};
    for (KlyType const* k : known)
    {
        if (k->hash() == type->hash() && k->deepEqual(*type))
            return k;
    }
    return nullptr;
}

void FakeTypeManager::forEachType(KlyFunctor1<void, KlyType const*> const& functor)
{
    functor(&m_int32);
    functor(&KlyType::data);
    functor(&m_eventId);
    functor(&m_alias);
    functor(&m_color);
    functor(&m_image);
}

// The relation has a direction: actual 51 passes for expected 50, but actual 50 does not pass for
// expected 51.
bool FakeTypeManager::isCompatible(unsigned actual, unsigned expected)
{
    return actual == expected || (actual == 51 && expected == 50);
}

CountingResourceMgr::CountingResourceMgr() : m_overReleased(false), m_addRefCalls(0), m_removeRefCalls(0) {}

CountingResourceMgr::~CountingResourceMgr() {}

KlyResourceValue CountingResourceMgr::getResource(unsigned handle)
{
    // getResource(5) gives 1005 and raises its count by one. No lock is taken here, because addRef
    // locks the mutex and a std::mutex must not be locked twice by one thread.
    KlyResourceValue value = static_cast<KlyResourceValue>(handle) + 1000u;
    return addRef(value);
}

void CountingResourceMgr::setResolver(Resolver const&) {}

KlyResourceValue CountingResourceMgr::addRef(KlyResourceValue value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_refs[value];
    ++m_addRefCalls;
    return value;
}

void CountingResourceMgr::removeRef(KlyResourceValue value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A value not seen before starts at 0, so releasing it gives -1 and sets the flag. Nothing
    // clears the flag, so a later addRef cannot hide the early release.
    if (--m_refs[value] < 0)
        m_overReleased = true;
    ++m_removeRefCalls;
}

bool CountingResourceMgr::isSameResource(KlyResourceValue a, KlyResourceValue b)
{
    return a == b;
}

KlyResourceValue CountingResourceMgr::nullResource()
{
    return 0;
}

long CountingResourceMgr::refs(KlyResourceValue value) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // find instead of operator[], which would add an entry and cannot be used in a const method.
    auto it = m_refs.find(value);
    return it == m_refs.end() ? 0 : it->second;
}

long CountingResourceMgr::outstanding() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    long sum = 0;
    // Counts below zero enter the sum too: 2 for one value and -1 for another give 1.
    for (auto const& entry : m_refs)
        sum += entry.second;
    return sum;
}

bool CountingResourceMgr::overReleased() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overReleased;
}

unsigned CountingResourceMgr::addRefCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addRefCalls;
}

unsigned CountingResourceMgr::removeRefCalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_removeRefCalls;
}

} // namespace klytest
