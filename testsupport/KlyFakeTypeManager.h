#ifndef KLY_FAKE_TYPE_MANAGER_H
#define KLY_FAKE_TYPE_MANAGER_H

#include <map>
#include <mutex>

#include "types/KlyType.h"
#include "types/KlyTypeManager.h"

namespace klytest {

// A type manager with the few registered types that the tests of the
// parameter stack and the event systems need beyond the ids those know by
// number:
//   7   int32_t (base of the alias)
//   12  data (the built-in object)
//   28  color, an alias of int32_t
//   35  event_id, the alias of data
//   124 "distance", an alias of int32_t
//   39  "image", a resource type (no manager until setResourceManager)
//   125 "label", an alias of string (11)
//   126 "blob", an alias of data
// Every other id is unknown.
class FakeTypeManager : public KlyTypeManager
{
public:
    static unsigned const AliasId = 124;
    static unsigned const ColorId = 28;
    static unsigned const EventIdAliasId = 35;
    static unsigned const ResourceId = 39;
    static unsigned const TextAliasId = 125;
    static unsigned const DataAliasId = 126;

    FakeTypeManager();
    ~FakeTypeManager() override;

    KlyType const* getType(unsigned id) override;
    bool setResourceManager(char const* name, KlyTypeResourceMgr* manager) override;
    KlyType const* findType(char const* name) override;
    KlyType const* resolve(KlyType const* type) override;
    KlyType const* addType(KlyType const* type) override;
    void forEachType(KlyFunctor1<void, KlyType const*> const& functor) override;
    bool isCompatible(unsigned actual, unsigned expected) override;

private:
    KlyTypeBase m_int32;
    KlyTypeTypedef m_alias;
    KlyTypeTypedef m_color;
    KlyTypeTypedef m_eventId;
    KlyTypeResource m_image;
    KlyTypeBase m_string;
    KlyTypeTypedef m_label;
    KlyTypeTypedef m_blob;
};

// A resource manager that counts the references it hands out per value.
// Values are plain numbers; getResource(n) gives the value n + 1000. Safe to
// use from several threads.
class CountingResourceMgr : public KlyTypeResourceMgr
{
public:
    CountingResourceMgr();
    ~CountingResourceMgr();

    KlyResourceValue getResource(unsigned handle) override;
    void setResolver(Resolver const& resolver) override;
    KlyResourceValue addRef(KlyResourceValue value) override;
    void removeRef(KlyResourceValue value) override;
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override;
    KlyResourceValue nullResource() override;

    // References of value taken and not yet released.
    long refs(KlyResourceValue value) const;
    // References of all values taken and not yet released.
    long outstanding() const;
    // True once a value was released more often than it was taken.
    bool overReleased() const;
    unsigned addRefCalls() const;
    unsigned removeRefCalls() const;

private:
    mutable std::mutex m_mutex;
    std::map<KlyResourceValue, long> m_refs;
    bool m_overReleased;
    unsigned m_addRefCalls;
    unsigned m_removeRefCalls;
};

} // namespace klytest

#endif
