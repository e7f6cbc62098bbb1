#ifndef KLY_RESOURCER_H
#define KLY_RESOURCER_H

#include <stdint.h>

#include "types/KlyType.h"
#include "KlyResourceData.h"

class KlyPath;
class KlyResourcer;

// Interface ids of the resourcer and of the objects in its registry.
enum KlyResourcerInterfaceId
{
    KLY_IID_MODEL_RESOURCER = 60,
    KLY_IID_IMAGE_DECODER = 64,
    KLY_IID_VECTOR_IMAGE_DECODER = 76,
    // A renderer's external-texture tracker, the size measure of caches made
    // after its registration (a KlyResourceSizeMeasure).
    KLY_LOADER_EXTERNAL_TEXTURE = 84,
    KLY_IID_TYPE_MANAGER = 253
};

// Status words of getResourceFormatData, getFirstFormatData and loaders.
enum KlyResourceStatus
{
    KLY_RESOURCE_OK = 0,
    // Nothing done yet (no resource given), or the file does not exist.
    KLY_RESOURCE_NOT_DONE = 1,
    KLY_RESOURCE_FILE_MISSING = 1,
    KLY_RESOURCE_CANNOT_OPEN = 2,
    KLY_RESOURCE_LOADER_FAILED = 3,
    KLY_RESOURCE_NO_CHAIN = 4,
    KLY_RESOURCE_NO_PATH = 5
};

// One attribute of a resource descriptor.
struct KlyResourceAttributeDescriptor
{
    KlyType const* type;
    KlyType const* type2;
    char const* name;
    char const* description;
    uintptr_t reserved[4];
    uintptr_t end;
};

// The static description of a resource type by a widget library: its name,
// its type object, its attributes and the loader that turns an attribute
// record into the resource's first data.
struct KlyResourceDescriptor
{
    KlyTypeResource const* type;
    KlyTypeResource const* type2;
    char const* name;
    uint8_t flag;
    uint8_t attributeCount;
    KlyResourceAttributeDescriptor const* attributes;
    KlyResourceLoader* restoreLoader;
};

// The resource manager of one model (interface 60). Resources are resource
// values (pointers to resource objects, pointer-sized); operations that
// return a resource or a data reference return it with one reference taken
// for the caller.
class KlyResourcer : public KlyTypeResourceMgr
{
public:
    // Slots 0 to 5 are those of KlyTypeResourceMgr: getResource,
    // setResolver, addRef, removeRef, isSameResource, nullResource.

    virtual ~KlyResourcer() {}
    // Binds the descriptor to the type of the same name, or appends a type.
    virtual void registerResourceType(KlyResourceDescriptor const* descriptor) = 0;
    // Null for an id beyond the type table or a type without descriptor.
    virtual KlyResourceDescriptor const* getTypeDescriptor(unsigned short typeId) = 0;
    // The first type of that name; 65535 when there is none.
    virtual unsigned short findType(char const* name) = 0;
    // Appends a type with that name and base (a type manager id); false for
    // a null name or one that exists.
    virtual bool addDerivedType(unsigned baseTypeId, char const* name) = 0;
    // Gives the type a data cache, once; false for an id beyond the table.
    virtual bool configureCache(unsigned short typeId, unsigned maxSize) = 0;
    virtual void setBasePath(KlyPath const& path) = 0;
    virtual KlyPath const& getBasePath() = 0;
    // Stores or replaces {token, object} under the id; always true.
    virtual bool registerInterface(void* object, unsigned id, uint32_t token) = 0;
    // The object under the id when the token matches, else null.
    virtual void* getInterface(unsigned id, uint32_t token) = 0;
    virtual void registerLoader(KlyResourceLoader* loader, unsigned short source, unsigned short target) = 0;
    // Removes every trace of the loader: its data in resources and caches,
    // its registrations and the chains that use it.
    virtual void unregisterLoader(KlyResourceLoader* loader) = 0;
    // createResource(typeId, 1, resourceTypeId).
    virtual KlyResourceValue createResource(unsigned typeId, unsigned short resourceTypeId) = 0;
    // A new resource outside the configuration.
    virtual KlyResourceValue createResource(unsigned typeId, bool persistent, unsigned short resourceTypeId) = 0;
    virtual void removeCachedData(KlyResourceDataRef const& key, unsigned short typeId) = 0;
    // Empties the cache of every type.
    virtual void flushCaches() = 0;
    // Frees every data holder of the resource (the origin stays).
    virtual void clearResourceData(KlyResourceValue resource) = 0;
    // The second entry of flushCaches (slot 23): does the same as the first.
    // C++ cannot declare the same name and signature twice, so this entry
    // takes the tag: flushCaches(KlyResourcer::SecondEntry()).
    struct SecondEntry
    {
    };
    virtual void flushCaches(SecondEntry) = 0;
    // getResourceFormatData for each type in array order; the first found.
    virtual KlyResourceDataRef& getFirstFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                                   unsigned short const* typeIds, unsigned count,
                                                   unsigned& status) = 0;
    // The resource's data of that type, made if needed; status 0 on success.
    virtual KlyResourceDataRef& getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue resource,
                                                      unsigned short typeId, unsigned& status) = 0;
    // Adds the data with a strong reference (the origin when there is none).
    virtual void attachResourceData(KlyResourceValue resource, KlyResourceDataRef const& data) = 0;
};

#endif
