#ifndef KLY_IMAGE_RESOURCE_LOADER_H
#define KLY_IMAGE_RESOURCE_LOADER_H

// The conversion of a model's decoded images into the renderer's image
// resource objects ("openvg_image_resource"), cached by the model's
// resourcer within a byte budget.

#include <mutex>
#include <stdint.h>

#include "KlyOpenVGImageObjects.h"
#include "KlyResourceData.h"
#include "container/KlyMap.h"
#include "types/KlyType.h"

class KlyResourcer;

namespace kly {
namespace openvg {

// The "openvg_image_resource" data: one image object and the source data
// it was made from (a vector object draws its source's record). Its size in
// the resourcer's cache is the object's cost.
class KlyOpenVGImageResource : public KlyResourceData
{
public:
    KlyOpenVGImageResource(unsigned short typeId, KlyResourceLoader* owner, KlyResourceDataRef const& source);
    ~KlyOpenVGImageResource() override;
    unsigned getSize() const override { return m_object ? m_object->cost() : 0u; }

    // Takes the object (made with klyres::create).
    void setObject(KlyOpenVGImageObject* object) { m_object = object; }
    KlyOpenVGImageObject* object() const { return m_object; }
    KlyResourceDataRef const& source() const { return m_source; }

private:
    KlyResourceDataRef m_source;
    KlyOpenVGImageObject* m_object = nullptr;
};

// "vector_mem_image", "mem_image_0_1_5_9" and "mem_image_9_patch_0_1_5_9"
// -> "openvg_image_resource", for one resourcer.
class ParsedVectorLoader : public KlyResourceLoader
{
public:
    static constexpr uint32_t kDefaultCacheSize = 20000000;

    explicit ParsedVectorLoader(VgCalls& vg) : m_vg(vg) {}
    virtual ~ParsedVectorLoader() {}

    // Registers "openvg_image_resource" as an image format of the resourcer
    // (found when it exists), gives it a cache of cacheSize bytes (0: the
    // default) and registers this loader for each valid source format.
    // False when the format cannot be made.
    bool init(KlyResourcer* resourcer, uint16_t vectorFormat, uint16_t memImageFormat, uint16_t ninePatchFormat,
              uint32_t cacheSize);
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override { return 1; }

    bool initialised() const { return m_initialised; }
    uint16_t format() const { return m_format; }

private:
    KlyOpenVGImageObject* makeRaster(KlyResourceData const* source) const;

    VgCalls& m_vg;
    bool m_initialised = false;
    uint16_t m_vectorFormat = KLY_RESOURCE_NO_TYPE;
    uint16_t m_memImageFormat = KLY_RESOURCE_NO_TYPE;
    uint16_t m_ninePatchFormat = KLY_RESOURCE_NO_TYPE;
    uint16_t m_format = KLY_RESOURCE_NO_TYPE;
};

// The renderer's entry to the image resources of every model it draws: one
// ParsedVectorLoader per resourcer. The resourcer keeps its loaders for its
// lifetime, so the owner (the renderer plug-in) keeps this object longer
// than any resourcer it served.
class KlyImageResourceLoader
{
public:
    explicit KlyImageResourceLoader(VgCalls& vg) : m_vg(vg) {}
    ~KlyImageResourceLoader();

    // Installs the recoders of the layout (0, 1, 5, 9) in the resourcer's
    // image decoder, takes the source format ids and initialises the
    // resourcer's loader. Later calls for the same resourcer do nothing.
    // False when the resourcer is null or its loader could not be set up.
    bool init(KlyResourcer* resourcer, uint32_t cacheSize);
    // The resource's image object (one reference added, through out), made
    // by the resourcer's loader unless cached; false and out empty when the
    // resourcer was not initialised or no object can be made.
    bool load(KlyResourcer* resourcer, KlyResourceValue resource, KlyResourceDataRef& out);

    // Unregisters the resourcer's loader (its objects leave the resourcer's
    // resources and cache) and frees it; a later init starts again. Called
    // before the resourcer's decoders go: the objects hold decoded data.
    void shutdown(KlyResourcer* resourcer);
    // Users of a resourcer's loader (renderers of its scenes): the last
    // release shuts the resourcer's loader down.
    void retain(KlyResourcer* resourcer);
    void release(KlyResourcer* resourcer);
    // The resourcer's loader; null before init.
    ParsedVectorLoader* loaderFor(KlyResourcer* resourcer);
    unsigned count();

private:
    KlyImageResourceLoader(KlyImageResourceLoader const&) = delete;
    KlyImageResourceLoader& operator=(KlyImageResourceLoader const&) = delete;

    VgCalls& m_vg;
    std::mutex m_lock;
    KlyMap<void const*, ParsedVectorLoader*> m_loaders;
    KlyMap<void const*, unsigned> m_users;
};

} // namespace openvg
} // namespace kly

#endif
