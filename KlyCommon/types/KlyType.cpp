/*
 * Gives the type objects their equality, hash and text, worked out from structure. Ids serve
 * shallowEqual and the void check in the function text; deepEqual and hash leave them out, so an
 * unregistered type can match its registered twin. Comparing lists, typedefs, records and
 * functions goes on into the types they point to, through the helpers below, which accept null. A
 * hash may depend on nothing that deepEqual ignores, or equal types would hash apart. Names and
 * referenced types are borrowed, except that a record copies its field names and frees them in its
 * destructor.
 */
#include "types/KlyType.h"

#include <string.h>

#include "container/KlyHash.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"

namespace {

bool sameName(char const* a, char const* b)
{
    // Also covers two null names, so the next test is left with the case of just one null.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return strcmp(a, b) == 0;
}

bool deepEqualOrBothNull(KlyType const* a, KlyType const* b)
{
    // Null equals null and nothing else; past this point both pointers can be dereferenced.
    if (a == nullptr || b == nullptr)
        return a == b;
    return a == b || a->deepEqual(*b);
}

unsigned hashOrZero(KlyType const* type)
{
    // Two nulls count as equal above, so null needs one fixed hash as well.
    return type != nullptr ? type->hash() : 0u;
}

void appendText(kly::container::String& out, KlyType const* type)
{
    if (type != nullptr)
        type->toString(out);
}

} // namespace

// ---------------------------------------------------------------- KlyType

// The built-in objects are defined here, base objects first, so that the
// typedef over data finds its base constructed.
KlyTypeBase KlyType::uint32("uint32_t", 3);
KlyTypeBase KlyType::data("data", 12);
// Starts with id 41. Neither deepEqual nor hash reads the id, so both give the same answer before
// and after registration.
KlyTypeTypedef KlyType::eventId("event_id", KlyType::data);

bool KlyType::shallowEqual(KlyType const& other) const
{
    // Two unregistered types both carry 41 and so compare equal here whatever their structure; use
    // deepEqual until ids are assigned.
    return m_typeId == other.m_typeId;
}

KlyType::~KlyType() {}

// ---------------------------------------------------------------- KlyTypeBase

KlyTypeBase::KlyTypeBase(char const* name) : KlyType(InvalidId, classBase), m_name(name) {}

KlyTypeBase::KlyTypeBase(char const* name, unsigned id) : KlyType(id, classBase), m_name(name) {}

KlyTypeBase::~KlyTypeBase() {}

bool KlyTypeBase::deepEqual(KlyType const& other) const
{
    // The class test must come first, because it is what makes the downcast valid. Base "int32_t"
    // with id 7 equals an unregistered "int32_t" with id 41.
    return other.getClass() == classBase &&
           sameName(m_name, static_cast<KlyTypeBase const&>(other).m_name);
}

unsigned KlyTypeBase::hash() const
{
    return kly_hashCString(m_name);
}

void KlyTypeBase::toString(kly::container::String& out) const
{
    out.appendUTF8(m_name);
}

// ---------------------------------------------------------------- KlyTypeResource

KlyTypeResource::KlyTypeResource(char const* name)
    : KlyType(InvalidId, classResource), m_manager(nullptr), m_name(name)
{
}

KlyTypeResource::KlyTypeResource(char const* name, unsigned id)
    : KlyType(id, classResource), m_manager(nullptr), m_name(name)
{
}

KlyTypeResource::KlyTypeResource(char const* name, unsigned id, KlyTypeResourceMgr& manager)
    : KlyType(id, classResource), m_manager(&manager), m_name(name)
{
}

KlyTypeResource::~KlyTypeResource() {}

bool KlyTypeResource::deepEqual(KlyType const& other) const
{
    // The manager takes no part, so binding one later does not change which types are equal.
    return other.getClass() == classResource &&
           sameName(m_name, static_cast<KlyTypeResource const&>(other).m_name);
}

unsigned KlyTypeResource::hash() const
{
    // Same hash as a base type of that name; the class test in deepEqual keeps the two apart.
    return kly_hashCString(m_name);
}

void KlyTypeResource::toString(kly::container::String& out) const
{
    out.appendUTF8(m_name);
}

// ---------------------------------------------------------------- KlyTypeList

KlyTypeList::KlyTypeList(KlyType const& element) : KlyType(InvalidId, classList), m_element(&element) {}

KlyTypeList::KlyTypeList(KlyType const* element) : KlyType(InvalidId, classList), m_element(element) {}

KlyTypeList::KlyTypeList(unsigned id, KlyType const& element) : KlyType(id, classList), m_element(&element) {}

KlyTypeList::~KlyTypeList() {}

bool KlyTypeList::deepEqual(KlyType const& other) const
{
    return other.getClass() == classList &&
           deepEqualOrBothNull(m_element, static_cast<KlyTypeList const&>(other).m_element);
}

unsigned KlyTypeList::hash() const
{
    // The XOR sets a list apart from its own element. A second nesting cancels it (h ^ 3 ^ 3 is
    // h), so a list of lists of T shares T's hash and deepEqual tells them apart by class.
    return hashOrZero(m_element) ^ 3u;
}

void KlyTypeList::toString(kly::container::String& out) const
{
    // Nesting repeats the prefix, as in "list_list_uint8_t"; a null element leaves the bare
    // prefix.
    out.appendUTF8("list_");
    appendText(out, m_element);
}

// ---------------------------------------------------------------- KlyTypeTypedef

KlyTypeTypedef::KlyTypeTypedef(char const* name, KlyType const& base)
    : KlyType(InvalidId, classTypedef), m_base(&base), m_name(name)
{
}

KlyTypeTypedef::KlyTypeTypedef(char const* name, unsigned id, KlyType const& base)
    : KlyType(id, classTypedef), m_base(&base), m_name(name)
{
}

KlyTypeTypedef::~KlyTypeTypedef() {}

// The hash mixes in the name, so equality must compare it too: a map that
// finds two keys with different hashes must never hold them as equal.
bool KlyTypeTypedef::deepEqual(KlyType const& other) const
{
    if (other.getClass() != classTypedef)
        return false;
    KlyTypeTypedef const& o = static_cast<KlyTypeTypedef const&>(other);
    return sameName(m_name, o.m_name) && deepEqualOrBothNull(m_base, o.m_base);
}

unsigned KlyTypeTypedef::hash() const
{
    return hashOrZero(m_base) ^ kly_hashCString(m_name);
}

void KlyTypeTypedef::toString(kly::container::String& out) const
{
    out.appendUTF8(m_name);
}

// ---------------------------------------------------------------- KlyTypeRecord

KlyTypeRecord::KlyTypeRecord(KlyType const** fieldTypes, char const** fieldNames, unsigned count,
                             unsigned id)
    : KlyType(id, classRecord)
{
    // Without both arrays the record stays empty, whatever count says.
    if (fieldTypes == nullptr || fieldNames == nullptr)
        return;
    for (unsigned i = 0; i < count; ++i)
        addField(fieldNames[i], fieldTypes[i]);
}

KlyTypeRecord::KlyTypeRecord(unsigned id, KlyTypeRecord const& other) : KlyType(id, classRecord)
{
    // addField duplicates each name, so the two records own separate strings and can be destroyed
    // in either order.
    for (FieldTable::ConstIterator it = other.m_fields.begin(); it != other.m_fields.end(); ++it)
        addField(it->key(), it->value());
}

KlyTypeRecord::~KlyTypeRecord()
{
    // The table holds the only pointers to the name copies, so they must be freed before the
    // entries are cleared.
    for (FieldTable::Iterator it = m_fields.begin(); it != m_fields.end(); ++it)
        KlyMemoryManager::freeMem(const_cast<char*>(it->key()));
    m_fields.clear();
}

void KlyTypeRecord::addField(char const* name, KlyType const* type)
{
    // The duplicate test comes before the copy, so a skipped field allocates nothing. A null type
    // is accepted; a null name is not.
    if (name == nullptr || m_fields.find(name) != nullptr)
        return;
    char* copy = kly_mem_strdup(name);
    if (copy == nullptr)
        return;
    // A copy that did not get into the table would be missed by the destructor, so it is freed
    // here.
    if (!m_fields.insert(copy, type))
        KlyMemoryManager::freeMem(copy);
}

bool KlyTypeRecord::deepEqual(KlyType const& other) const
{
    if (other.getClass() != classRecord)
        return false;
    KlyTypeRecord const& o = static_cast<KlyTypeRecord const&>(other);
    // Names are unique within a table, so with equal counts a walk over one side is enough: if
    // each name here is found there, the other side can have no extra field. Field order does not
    // matter.
    if (m_fields.count() != o.m_fields.count())
        return false;
    for (FieldTable::ConstIterator it = m_fields.begin(); it != m_fields.end(); ++it)
    {
        KlyType const* const* theirs = o.m_fields.find(it->key());
        if (theirs == nullptr || !deepEqualOrBothNull(it->value(), *theirs))
            return false;
    }
    return true;
}

unsigned KlyTypeRecord::hash() const
{
    // Equal records may list their fields in different orders, so the hash must not depend on
    // order. Records with the same number of fields collide, and deepEqual has to separate them.
    return m_fields.count();
}

void KlyTypeRecord::toString(kly::container::String& out) const
{
    out.appendUTF8("KlyTypeRecord");
}

KlyType const* KlyTypeRecord::getField(char const* name) const
{
    if (name == nullptr)
        return nullptr;
    KlyType const* const* type = m_fields.find(name);
    // The table yields a pointer to the stored type. Null therefore means either an unknown name
    // or a field stored with a null type.
    return type != nullptr ? *type : nullptr;
}

void KlyTypeRecord::foreachField(KlyFunctor1<void, KlyType const*> const& functor) const
{
    for (FieldTable::ConstIterator it = m_fields.begin(); it != m_fields.end(); ++it)
        functor(it->value());
}

void KlyTypeRecord::foreachFieldName(KlyFunctor2<void, char const*, KlyType const*> const& functor) const
{
    for (FieldTable::ConstIterator it = m_fields.begin(); it != m_fields.end(); ++it)
        functor(it->key(), it->value());
}

// ---------------------------------------------------------------- KlyTypeFunction

KlyTypeFunction::KlyTypeFunction(KlyType const& result) : KlyType(InvalidId, classFunction), m_result(&result)
{
}

KlyTypeFunction::KlyTypeFunction(unsigned id, KlyType const* result) : KlyType(id, classFunction), m_result(result)
{
}

KlyTypeFunction::KlyTypeFunction(KlyType const** arguments, unsigned count, KlyType const* result, unsigned id)
    : KlyType(id, classFunction), m_result(result)
{
    // Null arguments give a function without arguments; the result type is already set.
    if (arguments == nullptr)
        return;
    for (unsigned i = 0; i < count; ++i)
        addFrom(arguments[i]);
}

KlyTypeFunction::~KlyTypeFunction() {}

bool KlyTypeFunction::deepEqual(KlyType const& other) const
{
    if (&other == this)
        return true;
    if (other.getClass() != classFunction)
        return false;
    KlyTypeFunction const& o = static_cast<KlyTypeFunction const&>(other);
    // Result, then arity, then arguments by position, so unlike record fields the arguments must
    // match in order.
    if (!deepEqualOrBothNull(m_result, o.m_result))
        return false;
    unsigned arity = getArity();
    if (arity != o.getArity())
        return false;
    for (unsigned i = 0; i < arity; ++i)
    {
        if (!deepEqualOrBothNull(getFrom(i), o.getFrom(i)))
            return false;
    }
    return true;
}

unsigned KlyTypeFunction::hash() const
{
    // Doubling before each XOR makes argument order count: result r with arguments a, b gives (((r
    // * 2) ^ a) * 2) ^ b. Unsigned arithmetic wraps on overflow.
    unsigned h = hashOrZero(m_result);
    unsigned arity = getArity();
    for (unsigned i = 0; i < arity; ++i)
        h = (h * 2u) ^ hashOrZero(getFrom(i));
    return h;
}

void KlyTypeFunction::toString(kly::container::String& out) const
{
    appendText(out, m_result);
    out.appendUTF8("(");
    unsigned arity = getArity();
    // Null when there are no arguments, hence the null test below. The void case affects the text
    // alone: a function with one void argument and one with none print alike but differ in arity,
    // so deepEqual keeps them apart.
    KlyType const* first = getFrom(0);
    // A single void argument is the same as no argument.
    bool onlyVoid = arity == 1 && first != nullptr && first->getTypeId() == 42;
    if (!onlyVoid)
    {
        for (unsigned i = 0; i < arity; ++i)
        {
            if (i > 0)
                out.appendUTF8(", ");
            appendText(out, getFrom(i));
        }
    }
    out.appendUTF8(")");
}

KlyType const* KlyTypeFunction::getFrom(unsigned index) const
{
    KlyType const* type = nullptr;
    // The arity is the limit, and a null argument stored within it also comes back as null.
    if (!m_arguments.Get(index, type))
        return nullptr;
    return type;
}

bool KlyTypeFunction::addFrom(KlyType const* argument)
{
    return m_arguments.Append(argument);
}

// Replaces the argument list and leaves this function's id and result type as they were.
bool KlyTypeFunction::setFrom(KlyTypeFunction const& other)
{
    // Keeps Assign from ever being given its own array as the source.
    if (&other == this)
        return true;
    if (other.getArity() == 0)
    {
        m_arguments.Clear();
        return true;
    }
    if (!m_arguments.Assign(other.m_arguments))
    {
        // Leaves a defined state after a failure: neither the old arguments nor part of the new
        // ones remain.
        m_arguments.Clear();
        return false;
    }
    return true;
}

void KlyTypeFunction::foreachFrom(KlyFunctor1<void, KlyType const*> const& functor) const
{
    // The arity is read once, so arguments that the functor appends to this function are not
    // visited.
    unsigned arity = getArity();
    for (unsigned i = 0; i < arity; ++i)
        functor(getFrom(i));
}
