#ifndef KLY_TYPE_MANAGER_IMPL_H
#define KLY_TYPE_MANAGER_IMPL_H

#include <stdint.h>

#include "container/KlyMap.h"
#include "types/KlyTypeManager.h"

// The registry of all types of the process. It holds the built-in types
// from construction on, adds the types of a model's types file ("KLYT") and
// registers types described at run time under ids from 124 on.
//
// Registered type objects and their names belong to the registry and stay
// valid until it is cleared (destruction, or a types file that fails). The
// built-in objects KlyType::uint32, KlyType::data and KlyType::eventId are
// registered themselves (under 3, 12 and 35) and never freed.
//
// No lock: the registry is filled on the main thread; afterwards other
// threads only read it.
class KlyTypeManagerImpl : public KlyTypeManager
{
public:
    // Request code of the id-taking addType: assign the next free id.
    static unsigned const NextFreeId = 54;

    KlyTypeManagerImpl();
    ~KlyTypeManagerImpl() override;

    KlyType const* getType(unsigned id) override;
    bool setResourceManager(char const* name, KlyTypeResourceMgr* manager) override;
    KlyType const* findType(char const* name) override;
    KlyType const* resolve(KlyType const* type) override;
    KlyType const* addType(KlyType const* type) override;
    void forEachType(KlyFunctor1<void, KlyType const*> const& functor) override;
    bool isCompatible(unsigned actual, unsigned expected) override;

    // Reads a types file; on failure every type that it added is dropped
    // (the registry holds the built-in types again) and false is returned.
    bool loadTypesFile(char const* path);
    // The same over a types file already in memory.
    bool loadTypesData(unsigned char const* data, unsigned size);

    // Registers the type under id (NextFreeId: the next free id); the
    // registered type that is deepEqual to it when there is one already.
    // Null when registration fails.
    KlyType const* addType(unsigned id, KlyType const* type);

    unsigned getNextFreeId() const { return m_nextFreeId; }
    unsigned getTypeCount() const { return m_byId.count(); }

private:
    typedef KlyMap<uint32_t, KlyType*> ById;
    typedef KlyMap<char const*, KlyType*> ByName;
    typedef KlyMap<KlyType const*, KlyType*, KlyMapTypeKeyTraits<KlyType>> ByStructure;

    // The manager that resource types start with: no resources of its own.
    class BuiltInResourceMgr : public KlyTypeResourceMgr
    {
    public:
        KlyResourceValue getResource(unsigned handle) override { return nullResource(); }
        void setResolver(Resolver const& resolver) override {}
        KlyResourceValue addRef(KlyResourceValue value) override { return value; }
        void removeRef(KlyResourceValue value) override {}
        bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
        KlyResourceValue nullResource() override { return 0; }
    };

    KlyTypeManagerImpl(KlyTypeManagerImpl const&) = delete;
    KlyTypeManagerImpl& operator=(KlyTypeManagerImpl const&) = delete;

    void clear();
    void installBuiltIns();
    // Frees a type made by the registry (with its name copy).
    static void freeType(KlyType* type);
    static bool isStaticType(KlyType const* type);
    // Enters a new type in the tables; false (nothing entered) when memory
    // runs out.
    bool enter(KlyType* type, bool named, char const* name);
    KlyType const* addFunctionType(unsigned id, KlyType const* type);
    bool registerBuiltIn(unsigned id, KlyType const* type);

    ById m_byId;
    ByName m_byName;
    ByStructure m_byStructure;
    unsigned m_nextFreeId;
    BuiltInResourceMgr m_builtInResourceMgr;
};

#endif
