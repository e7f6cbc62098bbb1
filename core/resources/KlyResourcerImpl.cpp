/*
 * Restores resources from a binary configuration, creates further ones at run time and converts
 * their data between types on request. Descriptors, loader links and caches meet in one type
 * table, indexed by type id. A request for a format looks at the resource's origin, the type's
 * cache and the data already held, and only then searches the loader links for the cheapest chain
 * and runs it. Descriptors and loaders have to be registered before the resources that need them
 * are requested. One lock guards the tables, and loaders run while it is held.
 */
#include "KlyResourcerImpl.h"

#include <string.h>

#include "loader/KlyInterfaceToken.h"
#include "report/KlyReport.h"
#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceRecord.h"
#include "KlyResourceTrace.h"
#include "KlyResourceTraceChannels.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelProfiling;

namespace {

// A resource value is the object's address itself, so this cast and the one below take no
// reference and check nothing; 0 becomes a null pointer.
KlyResourceObject* objectOf(KlyResourceValue value)
{
    return reinterpret_cast<KlyResourceObject*>(value);
}

KlyResourceValue valueOf(KlyResourceObject* object)
{
    return reinterpret_cast<KlyResourceValue>(object);
}

// Packs an ordered pair of types into one map key: source 3 and target 5 give 5 * 65536 + 3 =
// 327683, while the opposite direction gives 196613, so both directions can be cached side by
// side.
uint32_t pathKey(unsigned short source, unsigned short target)
{
    return (static_cast<uint32_t>(target) << 16) | source;
}

} // namespace

// ---------------------------------------------------------------- construction

KlyResourcerImpl::KlyResourcerImpl(unsigned char const* image, unsigned size)
    : m_resources(nullptr),
      m_live(nullptr),
      m_typeManager(nullptr),
      m_resourceConfigId(KLY_RESOURCE_NO_TYPE)
{
    // A null or empty image is allowed: nothing is parsed, m_resources stays null and only the
    // resource_config type is appended.
    if (image != nullptr && size != 0)
    {
        char const* message = nullptr;
        if (m_config.parse(image, size, message) != KlyResourceConfig::Ok)
        {
            refuseConfiguration(message);
            return;
        }
        // Types are appended in file order, so an index in m_types equals the type id in the
        // configuration; getResource relies on this when it looks up the type of a triple.
        for (unsigned i = 0; i < m_config.getTypeCount(); ++i)
        {
            if (!appendType(m_config.getTypeName(i), false, nullptr, KLY_TYPE_INVALID))
            {
                refuseConfiguration("No memory received");
                return;
            }
        }
        unsigned records = m_config.getRecordCount();
        if (records > 0)
        {
            // One zeroed slot per record. A slot stays null until getResource restores its handle.
            m_resources = static_cast<KlyResourceObject**>(
                KlyMemoryManager::callocMem(records, sizeof(KlyResourceObject*)));
            if (m_resources == nullptr)
            {
                refuseConfiguration("No memory received");
                return;
            }
        }
    }
    // The records handed to loaders need a type id of their own. It is appended after the
    // configured types so that their ids do not shift; if that fails, the id stays
    // KLY_RESOURCE_NO_TYPE.
    if (appendType("resource_config", false, nullptr, KLY_TYPE_INVALID))
        m_resourceConfigId = static_cast<unsigned short>(typeCount() - 1);
    klyres::trace(KLY_Resourcer, TraceLevelInfo, "Successfully loaded");
}

// Brings the object back to the state before parsing. The type names are borrowed from m_config,
// so none is freed here, and the entries go before m_config is replaced. The constructor returns
// right after this call, so resource_config is not appended either.
void KlyResourcerImpl::refuseConfiguration(char const* message)
{
    // Nothing of a refused file is used.
    for (TypeEntry* t : m_types)
        klyres::destroy(t);
    m_types.clear();
    KlyMemoryManager::freeMem(m_resources);
    m_resources = nullptr;
    m_config = KlyResourceConfig();
    klyres::trace(KLY_Resourcer, TraceLevelError, message);
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("KlyResourcerImpl");
    report.text.appendUTF8("The resource configuration was refused: ");
    report.text.appendUTF8(message);
}

// Resources go first, because deleteResource still looks into m_types, the caches and m_resources.
// It does not wait for references that callers hold, so no resource value may be used after this.
KlyResourcerImpl::~KlyResourcerImpl()
{
    {
        Lock lock(m_lock);
        // Every live resource goes: those of the table and those created.
        while (m_live != nullptr)
            deleteResource(m_live);
        // The caches get a pass of their own, so the whole type table still exists while their
        // data is released.
        for (unsigned i = 0; i < typeCount(); ++i)
        {
            TypeEntry* t = m_types[i];
            klyres::destroy(t->cache);
            t->cache = nullptr;
        }
        for (unsigned i = 0; i < typeCount(); ++i)
        {
            TypeEntry* t = m_types[i];
            // The flag marks a borrowed name; only a name that appendType copied is freed.
            if (!t->flag)
                KlyMemoryManager::freeMem(const_cast<char*>(t->name));
            klyres::destroy(t);
        }
        m_types.clear();
        for (KlyMap<uint32_t, Path*>::Iterator it = m_paths.begin(); it != m_paths.end(); ++it)
            KlyMemoryManager::freeMem(it->value());
        m_paths.clear();
        m_registry.clear();
        KlyMemoryManager::freeMem(m_resources);
        m_resources = nullptr;
        m_resolver.reset();
    }
}

// Adds a type at the end of the table, where its index becomes its id. Each failure path frees
// what was allocated before it, so an answer of false leaves the table as it was.
bool KlyResourcerImpl::appendType(char const* name, bool owned, KlyResourceDescriptor const* descriptor,
                                  unsigned baseType)
{
    // Ids are 16 bits wide and 65535 is the answer for "no such type". The table therefore stops
    // at 65535 entries, with 65534 as the highest id.
    if (typeCount() >= KLY_RESOURCE_NO_TYPE)
        return false;
    char const* stored = name;
    if (owned)
    {
        stored = kly_mem_strdup(name);
        if (stored == nullptr)
            return false;
    }
    TypeEntry* t = klyres::create<TypeEntry>();
    if (t == nullptr)
    {
        if (owned)
            KlyMemoryManager::freeMem(const_cast<char*>(stored));
        return false;
    }
    t->name = stored;
    t->descriptor = descriptor;
    t->flag = !owned;
    t->baseType = baseType;
    t->hasCache = false;
    t->cache = nullptr;
    if (!m_types.tryAppend(t))
    {
        if (owned)
            KlyMemoryManager::freeMem(const_cast<char*>(stored));
        klyres::destroy(t);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- resource manager face

KlyResourceValue KlyResourcerImpl::getResource(unsigned handle)
{
    // A handle below the record count is a slot of m_resources and is restored here on first use;
    // other handles go to the resolver. The lock is held across the loaders, so two threads asking
    // for the same handle share one resource instead of restoring it twice.
    KlyProfilingScope scope(KLYPRF_Resourcer_restore, TraceLevelProfiling);
    Resolver resolver;
    {
        Lock lock(m_lock);
        if (handle < m_config.getRecordCount())
        {
            KlyResourceObject* resource = m_resources[handle];
            if (resource != nullptr)
            {
                klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::restore] still exists",
                              static_cast<void const*>(resource));
            }
            else
            {
                resource = newResource(KLY_TYPE_INVALID, true, KlyResourceDataRef());
                if (resource == nullptr)
                {
                    klyres::trace(KLY_Resourcer, TraceLevelError, "[KlyResourcerImpl::restore] No memory received");
                    return 0;
                }
                // The slot does not count as a reference. The resource lives as long as its users
                // hold it, and deleteResource empties the slot again.
                m_resources[handle] = resource;
                klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::restore] new ",
                              static_cast<void const*>(resource), " (handle ", handle, ")");
            }
            // deleteResource finds the slot to empty through this handle, so it has to be set
            // before the release at the end can run.
            resource->handle = handle;
            // This is the caller's reference. It is taken before any loader runs, and the failure
            // path below gives it back.
            resource->refs.increment();
            if (resource->hasData())
                return valueOf(resource);

            // Each triple names a type and an attribute block. One that cannot be read, or whose
            // type has no descriptor with a loader, is passed over, so a single triple that yields
            // data is enough for success.
            unsigned triples = m_config.getTripleCount(handle);
            for (unsigned j = 0; j < triples; ++j)
            {
                KlyProfilingScope loadScope(KLYPRF_Resourcer_restore_load, TraceLevelProfiling, j);
                unsigned short typeId = 0;
                unsigned char const* block = nullptr;
                unsigned blockSize = 0;
                if (!m_config.getTriple(handle, j, typeId, block, blockSize) || typeId >= typeCount())
                    continue;
                KlyResourceDescriptor const* descriptor = m_types[typeId]->descriptor;
                if (descriptor == nullptr || descriptor->restoreLoader == nullptr)
                    continue;
                // The record is a view of the block; the loader turns it into real data. This
                // object is its owner, which is what the loader methods at the end of the file are
                // for.
                KlyResourceDataRef record(klyres::createData<KlyResourceRecord>(
                    m_resourceConfigId, static_cast<KlyResourceLoader*>(this), static_cast<KlyResourcer*>(this),
                    descriptor, block, blockSize));
                if (record.isNull())
                    continue;
                KlyResourceDataRef data;
                unsigned status = KLY_RESOURCE_LOADER_FAILED;
                descriptor->restoreLoader->load(data, record, status);
                // The data decides, not the status. It is added with a strong reference, because
                // converted data can be made again from it but it can only come from the
                // configuration.
                if (!data.isNull())
                    resource->addData(data, true);
            }
            if (resource->hasData())
                return valueOf(resource);
            // A resource that could not be restored keeps no reference of
            // this call: the slot is emptied again when nobody else holds it.
            releaseLocked(resource);
            return 0;
        }
        resolver = m_resolver;
    }
    // The resolver was copied under the lock and runs after its release, so it can be slow or call
    // back into other code without holding up other threads.
    if (resolver.isEmpty())
        return 0;
    return resolver(handle);
}

void KlyResourcerImpl::setResolver(Resolver const& resolver)
{
    Lock lock(m_lock);
    m_resolver = resolver;
}

// No lock is taken, so the caller must already hold a reference; that keeps the count above 0 and
// the object alive during the call.
KlyResourceValue KlyResourcerImpl::addRef(KlyResourceValue value)
{
    KlyResourceObject* resource = objectOf(value);
    if (resource == nullptr)
        return 0;
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::addRef] ", static_cast<void const*>(resource));
    resource->refs.increment();
    return value;
}

void KlyResourcerImpl::removeRef(KlyResourceValue value)
{
    KlyResourceObject* resource = objectOf(value);
    if (resource == nullptr)
        return;
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::removeRef] ",
                  static_cast<void const*>(resource));
    // Under the lock, so that getResource never takes a reference of a
    // resource whose count has just reached 0.
    Lock lock(m_lock);
    releaseLocked(resource);
}

// decrement answers false when the last reference is gone. The caller must hold m_lock, because
// deletion changes the live list and the slot table.
void KlyResourcerImpl::releaseLocked(KlyResourceObject* resource)
{
    if (!resource->refs.decrement())
        deleteResource(resource);
}

// Compares identity only: two resources with equal data are still different.
bool KlyResourcerImpl::isSameResource(KlyResourceValue a, KlyResourceValue b)
{
    return a == b;
}

KlyResourceValue KlyResourcerImpl::nullResource()
{
    return 0;
}

// Puts the resource at the head of the live list, through which the destructor and
// unregisterLoader also reach created resources that have no slot in m_resources. Raising the
// reference count is left to the caller.
KlyResourceObject* KlyResourcerImpl::newResource(unsigned typeId, bool persistent, KlyResourceDataRef const& origin)
{
    KlyResourceObject* resource = klyres::create<KlyResourceObject>(
        static_cast<KlyResourceHolderOwner*>(this), typeId, persistent, origin);
    if (resource == nullptr)
        return nullptr;
    resource->liveNext = m_live;
    if (m_live != nullptr)
        m_live->livePrev = resource;
    m_live = resource;
    return resource;
}

void KlyResourcerImpl::deleteResource(KlyResourceObject* resource)
{
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourceObject::deleteResource] ",
                  static_cast<void const*>(resource));
    // The identity test keeps a created resource, which has no slot, from clearing the slot of a
    // configured one.
    if (resource->handle < m_config.getRecordCount() && m_resources[resource->handle] == resource)
        m_resources[resource->handle] = nullptr;
    // A resource that is not persistent takes its cached conversions with it. This must happen
    // before the data and the origin are released: the held data tells which caches to search, and
    // the origin is the key in them.
    if (resource->persistent == 0 && !resource->origin.isNull())
    {
        unsigned count = resource->dataList.GetCount();
        for (unsigned i = 0; i < count; ++i)
        {
            KlyResourceDataRef data = resource->holderAt(i)->get();
            if (data.isNull() || data->getTypeId() >= typeCount())
                continue;
            KlyResourceDataCache* cache = m_types[data->getTypeId()]->cache;
            if (cache != nullptr)
                cache->remove(resource->origin);
        }
    }
    resource->clearData();
    resource->origin.release();
    // Without a predecessor the resource is the head of the list, so m_live moves on to the next
    // one. The destructor's loop ends only because of this.
    if (resource->livePrev != nullptr)
        resource->livePrev->liveNext = resource->liveNext;
    else
        m_live = resource->liveNext;
    if (resource->liveNext != nullptr)
        resource->liveNext->livePrev = resource->livePrev;
    klyres::destroy(resource);
}

// ---------------------------------------------------------------- types

void KlyResourcerImpl::registerResourceType(KlyResourceDescriptor const* descriptor)
{
    if (descriptor == nullptr || descriptor->name == nullptr)
        return;
    Lock lock(m_lock);
    // createResource later compares this id with the type it is asked for.
    unsigned typeId = descriptor->type != nullptr ? descriptor->type->getTypeId() : KlyType::InvalidId;
    // The first match ends the search. An entry that already has a descriptor of this name is left
    // alone; a bare one gets the descriptor and keeps its id, so blocks of the configuration that
    // name this id become loadable.
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        TypeEntry* t = m_types[i];
        if (t->descriptor == descriptor ||
            (t->descriptor != nullptr && t->descriptor->name != nullptr && strcmp(t->descriptor->name, descriptor->name) == 0))
        {
            klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::registerResourceType] ",
                          descriptor->name, " Descriptor already registered");
            return;
        }
        if (t->descriptor == nullptr && t->name != nullptr && strcmp(t->name, descriptor->name) == 0)
        {
            t->descriptor = descriptor;
            t->baseType = typeId;
            klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::registerResourceType] ",
                          descriptor->name, " Descriptor registered");
            return;
        }
    }
    // No entry has the name, so the type gets a new id. The name is borrowed from the descriptor,
    // which must therefore outlive the resourcer.
    appendType(descriptor->name, false, descriptor, typeId);
}

KlyResourceDescriptor const* KlyResourcerImpl::getTypeDescriptor(unsigned short typeId)
{
    Lock lock(m_lock);
    return typeId < typeCount() ? m_types[typeId]->descriptor : nullptr;
}

// The caller must hold m_lock. If a name occurs twice, the lowest id wins.
unsigned short KlyResourcerImpl::findTypeLocked(char const* name) const
{
    if (name == nullptr)
        return KLY_RESOURCE_NO_TYPE;
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        if (m_types[i]->name != nullptr && strcmp(m_types[i]->name, name) == 0)
            return static_cast<unsigned short>(i);
    }
    return KLY_RESOURCE_NO_TYPE;
}

unsigned short KlyResourcerImpl::findType(char const* name)
{
    Lock lock(m_lock);
    return findTypeLocked(name);
}

bool KlyResourcerImpl::addDerivedType(unsigned baseTypeId, char const* name)
{
    if (name == nullptr)
        return false;
    Lock lock(m_lock);
    if (findTypeLocked(name) != KLY_RESOURCE_NO_TYPE)
    {
        klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::addDerivedType] ", name,
                      " type already registered");
        return false;
    }
    // The name is copied, so the caller's string may be temporary. The new type can be the source
    // or target of loaders at once, even though it has no descriptor yet.
    return appendType(name, true, nullptr, baseTypeId);
}

bool KlyResourcerImpl::configureCache(unsigned short typeId, unsigned maxSize)
{
    Lock lock(m_lock);
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourceObject::configureCache] format=", unsigned(typeId),
                  ", maxSize=", maxSize);
    if (typeId >= typeCount())
        return false;
    TypeEntry* t = m_types[typeId];
    // A second call keeps the existing cache with its first size and still answers true.
    if (t->hasCache)
        return true;
    // getInterface takes m_lock again while it is held here, so this relies on a recursive lock.
    // The registry stores bare pointers, so the object must have been registered as a
    // KlyResourceSizeMeasure pointer for this cast to hold. The measure is null when none is
    // registered.
    KlyResourceSizeMeasure* measure =
        static_cast<KlyResourceSizeMeasure*>(getInterface(KLY_LOADER_EXTERNAL_TEXTURE, KLY_INTERFACE_TOKEN));
    t->cache = klyres::create<KlyResourceDataCache>(maxSize, measure);
    if (t->cache == nullptr)
        return false;
    // Set last, so that after a failed allocation a later call can try again.
    t->hasCache = true;
    return true;
}

unsigned KlyResourcerImpl::getTypeCount()
{
    Lock lock(m_lock);
    return typeCount();
}

unsigned KlyResourcerImpl::getBaseType(unsigned short typeId)
{
    Lock lock(m_lock);
    return typeId < typeCount() ? m_types[typeId]->baseType : static_cast<unsigned>(KLY_TYPE_INVALID);
}

// A cache is made once and destroyed only with the resourcer, so the returned pointer stays valid
// after the lock is released.
KlyResourceDataCache* KlyResourcerImpl::getCache(unsigned short typeId)
{
    Lock lock(m_lock);
    return typeId < typeCount() ? m_types[typeId]->cache : nullptr;
}

int KlyResourcerImpl::getRefCount(KlyResourceValue resource)
{
    KlyResourceObject* object = objectOf(resource);
    return object != nullptr ? object->refs.get() : 0;
}

void KlyResourcerImpl::setBasePath(KlyPath const& path)
{
    Lock lock(m_lock);
    m_basePath = path;
}

KlyPath const& KlyResourcerImpl::getBasePath()
{
    return m_basePath;
}

// Makes this object the resource manager of each type whose descriptor is bound so far.
// registerResourceType does not do this for later descriptors, so they belong before this call. A
// type that the manager refuses is traced and the others still follow. With a null manager,
// createResource returns 0.
void KlyResourcerImpl::setTypeManager(KlyTypeManager* typeManager)
{
    Lock lock(m_lock);
    m_typeManager = typeManager;
    if (typeManager == nullptr)
        return;
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        KlyResourceDescriptor const* descriptor = m_types[i]->descriptor;
        if (descriptor == nullptr || descriptor->name == nullptr)
            continue;
        if (typeManager->setResourceManager(descriptor->name, this))
            klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::setTypeManager] KlyTypeResourceMgr for ",
                          descriptor->name);
        else
            klyres::trace(KLY_Resourcer, TraceLevelError,
                          "[KlyResourcerImpl::setTypeManager] Could not set myself as resource manager for ",
                          descriptor->name);
    }
}

// ---------------------------------------------------------------- registry

bool KlyResourcerImpl::registerInterface(void* object, unsigned id, uint32_t token)
{
    Lock lock(m_lock);
    Registration r;
    r.token = token;
    r.object = object;
    m_registry.insert(id, r);
    return true;
}

// A wrong token gives null just as an unknown id does. The object is handed out as registered,
// without a reference being taken.
void* KlyResourcerImpl::getInterface(unsigned id, uint32_t token)
{
    Lock lock(m_lock);
    Registration* r = m_registry.find(id);
    if (r == nullptr || r->token != token)
        return nullptr;
    return r->object;
}

// ---------------------------------------------------------------- loaders

void KlyResourcerImpl::registerLoader(KlyResourceLoader* loader, unsigned short source, unsigned short target)
{
    // Adds one link from source to target to the graph that findPath searches. Both types must
    // already exist. Several loaders may link the same pair; findPath then chooses by cost.
    Lock lock(m_lock);
    if (loader == nullptr || source >= typeCount() || target >= typeCount())
        return;
    TypeEntry* t = m_types[source];
    LoaderLink link;
    link.loader = loader;
    link.target = target;
    t->loaders.tryAppend(link);  // without memory the loader is not registered
}

namespace {

struct OwnedBy
{
    KlyResourceLoader* loader;
    // Answers false (remove) for entries whose key or value the loader made.
    bool operator()(KlyResourceData const* key, KlyResourceData const* value) const
    {
        return !((key != nullptr && key->getOwner() == loader) || (value != nullptr && value->getOwner() == loader));
    }
};

} // namespace

// Clears the loader out of each place where this class stores it or its data. References that
// callers hold themselves are not reached.
void KlyResourcerImpl::unregisterLoader(KlyResourceLoader* loader)
{
    if (loader == nullptr)
        return;
    Lock lock(m_lock);
    // 1. The loader's data leaves every resource.
    for (KlyResourceObject* resource = m_live; resource != nullptr; resource = resource->liveNext)
    {
        // Runs from the back, so a removal does not shift the holders still to be visited. Holders
        // whose data is already gone are dropped on the way.
        for (unsigned i = resource->dataList.GetCount(); i > 0; --i)
        {
            KlyResourceDataRef data = resource->holderAt(i - 1)->get();
            if (data.isNull() || data->getOwner() == loader)
                resource->removeHolder(i - 1);
        }
        if (!resource->origin.isNull() && resource->origin->getOwner() == loader)
            resource->origin.release();
    }
    // 2. And every cache.
    OwnedBy ownedBy = {loader};
    KlyResourceDataCache::Predicate keep = KlyResourceDataCache::Predicate::fromCallable(ownedBy);
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        if (m_types[i]->cache != nullptr)
            m_types[i]->cache->removeIf(keep);
    }
    // 3. Its registrations.
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        TypeEntry* t = m_types[i];
        // Backwards again because of the removals; the loader can be linked several times from one
        // type, with different targets.
        for (size_t j = t->loaders.size(); j > 0; --j)
        {
            if (t->loaders[j - 1].loader == loader)
                t->loaders.removeAt(j - 1);
        }
    }
    // 4. The chains that use it.
    for (;;)
    {
        bool removed = false;
        for (KlyMap<uint32_t, Path*>::Iterator it = m_paths.begin(); it != m_paths.end(); ++it)
        {
            Path* path = it->value();
            bool uses = false;
            for (unsigned s = 0; s < path->count && !uses; ++s)
                uses = path->steps[s].loader == loader;
            if (uses)
            {
                // The key is copied before the entry goes. Erasing ends the use of the iterator,
                // so the outer loop starts a new pass until one finds no chain with this loader.
                uint32_t key = it->key();
                KlyMemoryManager::freeMem(path);
                m_paths.erase(key);
                removed = true;
                break;
            }
        }
        if (!removed)
            break;
    }
}

// count receives the full length even when capacity is smaller, so a call with capacity 0 can ask
// for the length first. Equal source and target give true with a count of 0.
bool KlyResourcerImpl::findChain(unsigned short source, unsigned short target, KlyResourceLoader** loaders,
                                 unsigned capacity, unsigned& count)
{
    Lock lock(m_lock);
    count = 0;
    Path const* path = findPath(source, target);
    if (path == nullptr)
        return false;
    count = path->count;
    for (unsigned i = 0; i < path->count && i < capacity; ++i)
        loaders[i] = path->steps[i].loader;
    return true;
}

// The cheapest chain by the sum of the loaders' costs: a shortest-path
// search over the types with a visited set, so every type is settled once
// and loaders that form cycles cannot make it loop. Among chains of equal
// cost the one found first (loaders in registration order) is kept.
KlyResourcerImpl::Path const* KlyResourcerImpl::findPath(unsigned short source, unsigned short target)
{
    // The caller must hold m_lock, and the result belongs to m_paths, so it must not be freed.
    // Only chains that were found are cached; a failed search is repeated next time, so a loader
    // registered later can still complete the chain.
    uint32_t key = pathKey(source, target);
    Path** cached = m_paths.find(key);
    if (cached != nullptr)
        return *cached;
    if (source >= typeCount() || target >= typeCount())
        return nullptr;

    unsigned n = typeCount();
    struct Node
    {
        uint64_t cost;
        KlyResourceLoader* loader;
        unsigned previous;
        bool settled;
        bool reached;
    };
    Node* nodes = static_cast<Node*>(KlyMemoryManager::callocMem(n, sizeof(Node)));
    if (nodes == nullptr)
        return nullptr;
    // The source is reached at cost 0 without a loader. If it is also the target, the search stops
    // at once with a chain of 0 steps.
    nodes[source].reached = true;
    // Say A to B costs 1, B to C costs 1 and A to C costs 3. Settling A reaches B at 1 and C at 3;
    // settling B lowers C to 2 and makes B its predecessor. C is then the cheapest open type, and
    // the search ends with A, B, C.
    for (;;)
    {
        unsigned best = n;
        for (unsigned i = 0; i < n; ++i)
        {
            if (nodes[i].reached && !nodes[i].settled && (best == n || nodes[i].cost < nodes[best].cost))
                best = i;
        }
        // Either nothing reachable is left, or the target is the cheapest open type. Costs are
        // unsigned, so no detour through another open type could still beat it.
        if (best == n || best == target)
            break;
        nodes[best].settled = true;
        TypeEntry const* t = m_types[best];
        for (unsigned j = 0; j < t->loaders.size(); ++j)
        {
            unsigned next = static_cast<unsigned>(t->loaders[j].target);
            if (next >= n || nodes[next].settled)
                continue;
            // The sum has 64 bits because several 32-bit costs added up could wrap in 32 and make
            // a long chain look cheap.
            uint64_t cost = nodes[best].cost + t->loaders[j].loader->getCost();
            if (!nodes[next].reached || cost < nodes[next].cost)
            {
                nodes[next].reached = true;
                nodes[next].cost = cost;
                nodes[next].loader = t->loaders[j].loader;
                nodes[next].previous = best;
            }
        }
    }
    Path* path = nullptr;
    if (nodes[target].reached)
    {
        // The predecessors lead backwards from the target, so one walk counts the steps and a
        // second fills them in from the last. In the example, steps[0] holds the loader from A to
        // B and steps[1] the one from B to C.
        unsigned steps = 0;
        for (unsigned at = target; at != source; at = nodes[at].previous)
            ++steps;
        path = static_cast<Path*>(KlyMemoryManager::allocMem(sizeof(Path) + steps * sizeof(Step)));
        if (path != nullptr)
        {
            path->count = steps;
            unsigned i = steps;
            for (unsigned at = target; at != source; at = nodes[at].previous)
            {
                --i;
                path->steps[i].loader = nodes[at].loader;
                path->steps[i].type = at;
            }
            // The map becomes the owner of the path. If it cannot take it, the path is freed and
            // the search counts as failed, since no one else would free it.
            if (!m_paths.insert(key, path))
            {
                KlyMemoryManager::freeMem(path);
                path = nullptr;
            }
        }
    }
    KlyMemoryManager::freeMem(nodes);
    return path;
}

// Feeds each loader the result of the one before it. Intermediate data is let go as current moves
// on, and only the final result is attached to the resource. The path needs at least one step, or
// the source itself would be attached again.
void KlyResourcerImpl::convertAlongPath(KlyResourceDataRef& out, KlyResourceObject* resource, Path const* path,
                                        KlyResourceDataRef const& source, unsigned& status)
{
    out.release();
    KlyResourceDataRef current = source;
    for (unsigned i = 0; i < path->count; ++i)
    {
        KlyResourceLoader* loader = path->steps[i].loader;
        if (loader == nullptr)
        {
            klyres::trace(KLY_Resourcer, TraceLevelError, "[KlyResourcerImpl::convertAlongPath] illegal loader registered");
            return;
        }
        // Preset to failure, so a loader that leaves the status alone is not taken for a success.
        status = KLY_RESOURCE_LOADER_FAILED;
        KlyResourceDataRef next;
        loader->load(next, current, status);
        // Either sign of failure ends the chain. Nothing has been attached by then and out stays
        // null.
        if (status != KLY_RESOURCE_OK || next.isNull())
        {
            klyres::trace(KLY_Resourcer, TraceLevelError, "[KlyResourcerImpl::convertAlongPath] error while loading");
            status = KLY_RESOURCE_LOADER_FAILED;
            return;
        }
        current = next;
    }
    // This is not a strong reference. The data lives as long as a cache or a caller keeps it;
    // after that the holder yields null, and the next request converts again.
    resource->addData(current, false);
    out = current;
}

// ---------------------------------------------------------------- resources

KlyResourceValue KlyResourcerImpl::createResource(unsigned typeId, unsigned short resourceTypeId)
{
    return createResource(typeId, true, resourceTypeId);
}

KlyResourceValue KlyResourcerImpl::createResource(unsigned typeId, bool persistent, unsigned short resourceTypeId)
{
    Lock lock(m_lock);
    // Without a type manager, or for a type that is not a resource type, nothing is created.
    KlyType const* type = m_typeManager != nullptr ? m_typeManager->getType(typeId) : nullptr;
    if (type == nullptr || type->getClass() != KlyType::classResource)
        return 0;
    KlyResourceDataRef origin;
    // An origin is made only when the resource type has a loader and its base is the requested
    // type; otherwise the resource starts empty and can get data through attachResourceData. Once
    // the loader has been asked, its failure to make an origin fails the whole call.
    if (resourceTypeId < typeCount())
    {
        TypeEntry* t = m_types[resourceTypeId];
        if (t->descriptor != nullptr && t->descriptor->restoreLoader != nullptr && t->baseType == typeId)
        {
            // A null block of size 0 offers no attributes to read; the record still gives the
            // loader the type's descriptor.
            KlyResourceDataRef record(klyres::createData<KlyResourceRecord>(
                m_resourceConfigId, static_cast<KlyResourceLoader*>(this), static_cast<KlyResourcer*>(this),
                t->descriptor, nullptr, 0u));
            unsigned status = KLY_RESOURCE_LOADER_FAILED;
            if (!record.isNull())
                t->descriptor->restoreLoader->create(origin, record, status);
            if (origin.isNull())
                return 0;
        }
    }
    KlyResourceObject* resource = newResource(typeId, persistent, origin);
    if (resource == nullptr)
    {
        klyres::trace(KLY_Resourcer, TraceLevelError, "[KlyResourcerImpl::createResource] no memory received");
        return 0;
    }
    resource->refs.increment();
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::createResource] new ",
                  static_cast<void const*>(resource));
    return valueOf(resource);
}

void KlyResourcerImpl::removeCachedData(KlyResourceDataRef const& key, unsigned short typeId)
{
    // Only the cache entry goes; data that a resource holds stays with it.
    Lock lock(m_lock);
    if (typeId < typeCount() && m_types[typeId]->cache != nullptr)
        m_types[typeId]->cache->remove(key);
}

void KlyResourcerImpl::flushCaches()
{
    Lock lock(m_lock);
    for (unsigned i = 0; i < typeCount(); ++i)
    {
        if (m_types[i]->cache != nullptr)
            m_types[i]->cache->flush();
    }
}

void KlyResourcerImpl::flushCaches(SecondEntry)
{
    flushCaches();
}

void KlyResourcerImpl::clearResourceData(KlyResourceValue resource)
{
    KlyResourceObject* object = objectOf(resource);
    if (object == nullptr)
        return;
    Lock lock(m_lock);
    object->clearData();
}

void KlyResourcerImpl::attachResourceData(KlyResourceValue resource, KlyResourceDataRef const& data)
{
    KlyResourceObject* object = objectOf(resource);
    if (object == nullptr || data.isNull())
        return;
    Lock lock(m_lock);
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::attachResourceData] ",
                  static_cast<void const*>(object), " t:", unsigned(data->getTypeId()), " d:",
                  static_cast<void const*>(data.get()));
    object->addData(data, true);
}

KlyResourceDataRef& KlyResourcerImpl::getFirstFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                                         unsigned short const* typeIds, unsigned count,
                                                         unsigned& status)
{
    // typeIds is a list in order of preference. When all attempts fail, status is that of the last
    // one; a null list or a count of 0 leaves KLY_RESOURCE_NOT_DONE.
    out.release();
    status = KLY_RESOURCE_NOT_DONE;
    if (typeIds == nullptr)
        return out;
    for (unsigned i = 0; i < count; ++i)
    {
        getResourceFormatData(out, resource, typeIds[i], status);
        if (!out.isNull())
            break;
    }
    return out;
}

KlyResourceDataRef& KlyResourcerImpl::getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                                            unsigned short typeId, unsigned& status)
{
    out.release();
    status = KLY_RESOURCE_NOT_DONE;
    KlyResourceObject* object = objectOf(resource);
    if (object == nullptr)
        return out;
    Lock lock(m_lock);
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourcerImpl::getResourceFormatData] ",
                  static_cast<void const*>(object), " t:", unsigned(typeId));

    if (!object->origin.isNull() && object->origin->getTypeId() == typeId)
    {
        out = object->origin;
        status = KLY_RESOURCE_OK;
        return out;
    }
    // The cache is keyed by the origin, so a resource without one bypasses it here and again when
    // the result is stored.
    KlyResourceDataCache* cache = typeId < typeCount() ? m_types[typeId]->cache : nullptr;
    if (cache != nullptr && !object->origin.isNull())
    {
        KlyResourceDataRef cached = cache->get(object->origin);
        if (!cached.isNull())
        {
            // The cached data is also added to the resource, unless it already holds data of this
            // type; otherwise repeated requests would pile up holders.
            bool listed = false;
            for (unsigned i = object->dataList.GetCount(); i > 0 && !listed; --i)
            {
                KlyResourceDataRef data = object->holderAt(i - 1)->get();
                listed = !data.isNull() && data->getTypeId() == typeId;
            }
            if (!listed)
                object->addData(cached, false);
            out = cached;
            status = KLY_RESOURCE_OK;
            return out;
        }
    }

    KlyResourceDataRef found;
    // Runs from the end, so that removing an expired holder leaves the indexes still to be visited
    // unchanged.
    for (unsigned i = object->dataList.GetCount(); i > 0; --i)
    {
        KlyResourceDataRef data = object->holderAt(i - 1)->get();
        if (data.isNull())
        {
            object->removeHolder(i - 1);
            continue;
        }
        if (data->getTypeId() == typeId)
        {
            found = data;
            break;
        }
    }
    if (found.isNull())
    {
        // The first holder from the end whose type has a chain becomes the source, even if another
        // holder would give a cheaper one. The origin is tried last.
        Path const* path = nullptr;
        KlyResourceDataRef source;
        for (unsigned i = object->dataList.GetCount(); i > 0 && path == nullptr; --i)
        {
            KlyResourceDataRef data = object->holderAt(i - 1)->get();
            if (data.isNull())
                continue;
            Path const* p = findPath(data->getTypeId(), typeId);
            // A chain of 0 steps would mean that the data already has the target type, so there is
            // nothing to convert.
            if (p != nullptr && p->count > 0)
            {
                path = p;
                source = data;
            }
        }
        if (path == nullptr && !object->origin.isNull())
        {
            Path const* p = findPath(object->origin->getTypeId(), typeId);
            if (p != nullptr && p->count > 0)
            {
                path = p;
                source = object->origin;
            }
        }
        if (path == nullptr)
        {
            // A resource with neither data nor origin ends here too.
            status = KLY_RESOURCE_NO_CHAIN;
            return out;
        }
        convertAlongPath(found, object, path, source, status);
        if (found.isNull())
            return out;
    }
    // Data found in a holder passes here as well as freshly converted data, so it returns to the
    // cache after a flush.
    if (cache != nullptr && !object->origin.isNull())
        cache->put(object->origin, found);
    status = KLY_RESOURCE_OK;
    out = found;
    return out;
}

// ---------------------------------------------------------------- holder and loader faces

KlyResourceDataHolder* KlyResourcerImpl::newHolder()
{
    // Holders are made with create and must go back through freeHolder, which ends them with the
    // matching destroy.
    return klyres::create<KlyResourceDataHolder>();
}

void KlyResourcerImpl::freeHolder(KlyResourceDataHolder* holder)
{
    klyres::destroy(holder);
}

// The resourcer acts as a loader so that it can own the records it makes. It converts nothing: out
// is emptied and status stays as the caller set it.
KlyResourceDataRef& KlyResourcerImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status)
{
    out.release();
    return out;
}

KlyResourceDataRef& KlyResourcerImpl::create(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                             unsigned& status)
{
    out.release();
    return out;
}

// The counterpart of createData, with which getResource and createResource make their records.
void KlyResourcerImpl::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

// Counts only if this object is itself registered as a loader; findPath would then add 1 for its
// step.
unsigned KlyResourcerImpl::getCost()
{
    return 1;
}
