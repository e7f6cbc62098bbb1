#ifndef KLY_RESOURCER_IMPL_H
#define KLY_RESOURCER_IMPL_H

#include <stdint.h>

#include "container/KlyMap.h"
#include "memory/KlyGrowArray.h"
#include "path/KlyPath.h"
#include "pd/KlyThreadPD.h"
#include "types/KlyTypeManager.h"
#include "KlyResourceConfig.h"
#include "KlyResourceDataCache.h"
#include "KlyResourceObject.h"
#include "KlyResourcer.h"

// The resource manager of one model: its resource types (those of the
// configuration file, "resource_config" and the types added at run time),
// its resources (one slot per record of the configuration), the loaders
// between resource types and the chains found between them, per-type data
// caches and a registry of interfaces by id.
//
// The core runtimes and the renderers of a model reach its resourcer from
// their own threads: every operation runs under one recursive lock per
// resourcer. Loaders run under it too and may call back into the resourcer
// from the same thread; they never take it from under their own locks.
class KlyResourcerImpl : public KlyResourcer, public KlyResourceHolderOwner, public KlyResourceLoader
{
public:
    // Over the mapped configuration (not copied; it must outlive the
    // resourcer). A null image or size 0 gives a resourcer without types and
    // resources of a file; a malformed one the same, with a trace and a
    // report.
    KlyResourcerImpl(unsigned char const* image, unsigned size);
    ~KlyResourcerImpl() override;

    // KlyTypeResourceMgr
    KlyResourceValue getResource(unsigned handle) override;
    void setResolver(Resolver const& resolver) override;
    KlyResourceValue addRef(KlyResourceValue value) override;
    void removeRef(KlyResourceValue value) override;
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override;
    KlyResourceValue nullResource() override;

    // KlyResourcer
    void registerResourceType(KlyResourceDescriptor const* descriptor) override;
    KlyResourceDescriptor const* getTypeDescriptor(unsigned short typeId) override;
    unsigned short findType(char const* name) override;
    bool addDerivedType(unsigned baseTypeId, char const* name) override;
    bool configureCache(unsigned short typeId, unsigned maxSize) override;
    void setBasePath(KlyPath const& path) override;
    KlyPath const& getBasePath() override;
    bool registerInterface(void* object, unsigned id, uint32_t token) override;
    void* getInterface(unsigned id, uint32_t token) override;
    void registerLoader(KlyResourceLoader* loader, unsigned short source, unsigned short target) override;
    void unregisterLoader(KlyResourceLoader* loader) override;
    KlyResourceValue createResource(unsigned typeId, unsigned short resourceTypeId) override;
    KlyResourceValue createResource(unsigned typeId, bool persistent, unsigned short resourceTypeId) override;
    void removeCachedData(KlyResourceDataRef const& key, unsigned short typeId) override;
    void flushCaches() override;
    void clearResourceData(KlyResourceValue resource) override;
    void flushCaches(SecondEntry) override;
    KlyResourceDataRef& getFirstFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                           unsigned short const* typeIds, unsigned count,
                                           unsigned& status) override;
    KlyResourceDataRef& getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                              unsigned short typeId, unsigned& status) override;
    void attachResourceData(KlyResourceValue resource, KlyResourceDataRef const& data) override;

    // Keeps the type manager and makes this resourcer the resource manager
    // of every type that has a descriptor.
    void setTypeManager(KlyTypeManager* typeManager);

    // The holder face.
    KlyResourceDataHolder* newHolder() override;
    void freeHolder(KlyResourceDataHolder* holder) override;

    // The loader face, owner of the attribute records: makes nothing itself.
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    KlyResourceDataRef& create(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;

    // Inspection.
    unsigned getTypeCount();
    unsigned getResourceCount() const { return m_config.getRecordCount(); }
    // The base type id of a resource type; 41 for an id beyond the table.
    unsigned getBaseType(unsigned short typeId);
    KlyResourceDataCache* getCache(unsigned short typeId);
    // The reference count of a resource.
    static int getRefCount(KlyResourceValue resource);
    // The chain of loaders from source to target (cached), as loaders in
    // order; false when none exists. count receives the steps.
    bool findChain(unsigned short source, unsigned short target, KlyResourceLoader** loaders,
                   unsigned capacity, unsigned& count);

private:
    struct LoaderLink
    {
        KlyResourceLoader* loader;
        uintptr_t target;
    };

    struct TypeEntry
    {
        char const* name;
        KlyResourceDescriptor const* descriptor;
        bool flag;  // name not owned (file types and descriptor types)
        kly::memory::GrowArray<LoaderLink> loaders;
        unsigned baseType;
        bool hasCache;
        KlyResourceDataCache* cache;
    };

    struct Step
    {
        KlyResourceLoader* loader;
        uintptr_t type;
    };

    struct Path
    {
        unsigned count;
        Step steps[1];
    };

    struct Registration
    {
        uint32_t token;
        void* object;
    };

    class Lock
    {
    public:
        explicit Lock(KlyCriticalSectionPD& s) : m_section(s) { m_section.enter(); }
        ~Lock() { m_section.leave(); }

    private:
        KlyCriticalSectionPD& m_section;
    };

    KlyResourcerImpl(KlyResourcerImpl const&) = delete;
    KlyResourcerImpl& operator=(KlyResourcerImpl const&) = delete;

    bool appendType(char const* name, bool owned, KlyResourceDescriptor const* descriptor, unsigned baseType);
    unsigned short findTypeLocked(char const* name) const;
    KlyResourceObject* newResource(unsigned typeId, bool persistent, KlyResourceDataRef const& origin);
    void deleteResource(KlyResourceObject* resource);
    void releaseLocked(KlyResourceObject* resource);
    // The chain from source to target (cached); null when none exists.
    Path const* findPath(unsigned short source, unsigned short target);
    void convertAlongPath(KlyResourceDataRef& out, KlyResourceObject* resource, Path const* path,
                          KlyResourceDataRef const& source, unsigned& status);
    void refuseConfiguration(char const* message);

    KlyCriticalSectionPD m_lock;
    KlyResourceConfig m_config;
    // The number of types (at most KLY_RESOURCE_NO_TYPE).
    unsigned typeCount() const { return static_cast<unsigned>(m_types.size()); }

    kly::memory::GrowArray<TypeEntry*> m_types;
    KlyResourceObject** m_resources;
    KlyResourceObject* m_live;
    KlyMap<uint32_t, Path*> m_paths;
    KlyMap<uint32_t, Registration> m_registry;
    KlyPath m_basePath;
    KlyTypeManager* m_typeManager;
    unsigned short m_resourceConfigId;
    Resolver m_resolver;
};

#endif
