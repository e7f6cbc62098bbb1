/*
 * Turns the decoded images of a resourcer into OpenVG image objects and lets the resourcer cache
 * them. KlyImageResourceLoader::init gathers the source format ids and sets up one
 * ParsedVectorLoader per resourcer. After that, load asks the resourcer for a resource in the
 * derived format, and ParsedVectorLoader::load makes the vector or raster object. The result is
 * wrapped in a KlyOpenVGImageResource that also holds a reference to the source data. User counts
 * kept by retain and release decide when a resourcer's loader is unregistered and freed.
 */
#include "KlyImageResourceLoader.h"

#include "KlyImageDecoder.h"
#include "KlyImageInfo.h"
#include "KlyOpenVGTrace.h"
#include "KlyResourceAlloc.h"
#include "KlyResourcer.h"
#include "KlyVectorImageData.h"
#include "container/KlyString.h"
#include "loader/KlyInterfaceToken.h"
#include "types/KlyTypeIds.h"

namespace kly {
namespace openvg {

namespace {

char const kFormatName[] = "openvg_image_resource";

// The pixel layout the renderer asks of the image decoder: gray, gray and
// alpha, rgb as R, G, B, X words and rgba as R, G, B, A bytes.
int const kGray = 0, kGrayAlpha = 1, kRgb = 5, kRgba = 9;

} // namespace

KlyOpenVGImageResource::KlyOpenVGImageResource(unsigned short typeId, KlyResourceLoader* owner,
                                               KlyResourceDataRef const& source)
    : KlyResourceData(typeId, owner), m_source(source)
{
}

KlyOpenVGImageResource::~KlyOpenVGImageResource()
{
    // The object goes before the source whose record it may draw.
    klyres::destroy(m_object);
    m_object = nullptr;
    m_source.release();
}

// Nothing is registered with the resourcer until the derived type has an id, so a false return
// leaves no registration behind. A second call on a loader already set up also returns false and
// changes nothing.
bool ParsedVectorLoader::init(KlyResourcer* resourcer, uint16_t vectorFormat, uint16_t memImageFormat,
                              uint16_t ninePatchFormat, uint32_t cacheSize)
{
    if (resourcer == nullptr || m_initialised)
        return false;
    // Looked up before adding, so a loader made after a shutdown reuses the type if the resourcer
    // still has it.
    uint16_t id = resourcer->findType(kFormatName);
    if (id == KLY_RESOURCE_NO_TYPE)
    {
        if (!resourcer->addDerivedType(KLY_TYPE_IMAGE, kFormatName))
            return false;
        id = resourcer->findType(kFormatName);
        if (id == KLY_RESOURCE_NO_TYPE)
            return false;
    }
    m_format = id;
    m_vectorFormat = vectorFormat;
    m_memImageFormat = memImageFormat;
    m_ninePatchFormat = ninePatchFormat;
    resourcer->configureCache(id, cacheSize != 0 ? cacheSize : kDefaultCacheSize);
    // A source format the resourcer lacks stays at KLY_RESOURCE_NO_TYPE and is skipped. Without an
    // image decoder only the vector format can be left.
    for (uint16_t source : {vectorFormat, memImageFormat, ninePatchFormat})
        if (source != KLY_RESOURCE_NO_TYPE)
            resourcer->registerLoader(this, source, id);
    m_initialised = true;
    return true;
}

// Describes the decoded pixels to a new raster object. The pointer in raster.pixels is borrowed
// and is read only while the object is constructed.
KlyOpenVGImageObject* ParsedVectorLoader::makeRaster(KlyResourceData const* source) const
{
    KlyImageInfo* image = klyAsImage(const_cast<KlyResourceData*>(source));
    if (image == nullptr)
        return nullptr;
    // The pixels must be as the raster object reads them: rows without
    // padding, 1 byte a pixel for gray, 2 for gray-alpha and 565, else 4.
    unsigned bpp = image->layout == KLY_IMAGE_LAYOUT_GRAY ? 1u
                   : (image->layout == KLY_IMAGE_LAYOUT_GRAY_ALPHA || image->layout == KLY_IMAGE_LAYOUT_RGB) ? 2u
                                                                                                          : 4u;
    // Computed in 64 bits so that large sizes cannot wrap. A 565 image of 10 x 4 must have rows of
    // exactly 20 bytes and a buffer of at least 80. A missing buffer counts as 0 bytes, so an
    // image with pixels is then refused.
    uint64_t row = static_cast<uint64_t>(bpp) * image->width;
    uint64_t available = image->pixelData.isNull() ? 0u : image->pixelData->getBufferSize();
    if (image->bytesPerRow != row || available < row * image->height)
    {
        kly::container::String s;
        s.appendUTF8("[ParsedVectorLoader::load] image pixels do not match its size");
        kly::tracing::TraceServer::trace(rendererTrace(), kly::tracing::TraceLevelError, s);
        return nullptr;
    }
    KlyRasterSource raster;
    raster.width = image->width;
    raster.height = image->height;
    raster.layout = image->layout;
    raster.pixelCode = image->code;
    // Gray and RGB layouts get 1 whatever the opaque flag says; for the others a nonzero flag
    // gives 0.
    raster.alpha = (image->layout == KLY_IMAGE_LAYOUT_GRAY || image->layout == KLY_IMAGE_LAYOUT_RGB)
                       ? 1
                       : static_cast<uint8_t>(image->opaque != 0 ? 0 : 1);
    raster.pixels = image->getPixels();
    return klyres::create<KlyOpenVGRasterImage>(m_vg, raster);
}

KlyResourceDataRef& ParsedVectorLoader::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                             unsigned& status)
{
    out.release();
    // Failure is set first so that the early returns below need not report it; only the last step
    // changes it to OK.
    status = KLY_RESOURCE_LOADER_FAILED;
    if (!m_initialised || source.isNull())
        return out;
    unsigned short type = source->getTypeId();
    KlyOpenVGImageObject* object = nullptr;
    // An unset format id equals KLY_RESOURCE_NO_TYPE, so without the second test a source of no
    // type would match it.
    if (type == m_vectorFormat && m_vectorFormat != KLY_RESOURCE_NO_TYPE)
    {
        // The data class is checked before the cast below, because the type id alone does not
        // prove the C++ class.
        if (source->getDataClass() != KlyResourceData::ClassVectorImage)
            return out;
        KlyVectorImageRecord const* record = static_cast<KlyVectorImageData const*>(source.get())->record;
        if (record == nullptr)
            return out;
        // The vector object keeps this pointer and does not copy the record. It stays valid
        // because the resource made below holds a reference to the source.
        object = klyres::create<KlyOpenVGVectorImage>(m_vg, record);
    }
    else if ((type == m_memImageFormat || type == m_ninePatchFormat) && type != KLY_RESOURCE_NO_TYPE)
    {
        // Nine-patch images are drawn as plain images, their markers included.
        object = makeRaster(source.get());
    }
    else
    {
        if (rendererTrace().isEnabled(kly::tracing::TraceLevelDebug))
        {
            kly::container::String s;
            s.appendUTF8("[ParsedVectorLoader::load] requested to load unknown src format ");
            s.append(static_cast<unsigned>(type));
            kly::tracing::TraceServer::trace(rendererTrace(), kly::tracing::TraceLevelDebug, s);
        }
        return out;
    }
    if (object == nullptr)
        return out;
    // Until setObject runs nothing owns the object, so a failure here has to destroy it by hand.
    // Afterwards the resource's destructor does it.
    KlyOpenVGImageResource* data = klyres::createData<KlyOpenVGImageResource>(m_format, this, source);
    if (data == nullptr)
    {
        klyres::destroy(object);
        return out;
    }
    data->setObject(object);
    out.reset(data);
    status = KLY_RESOURCE_OK;
    return out;
}

void ParsedVectorLoader::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

// Loaders are freed without unregistering them, since the resourcers are gone by now and the map
// keys may no longer be dereferenced.
KlyImageResourceLoader::~KlyImageResourceLoader()
{
    for (auto& entry : m_loaders)
        klyres::destroy(entry.value());
    m_loaders.clear();
}

// The lock is held to the end, so two callers cannot both make a loader for one resourcer. A
// repeated call returns the outcome of the first one: a failed setup is not tried again until
// shutdown removes the entry.
bool KlyImageResourceLoader::init(KlyResourcer* resourcer, uint32_t cacheSize)
{
    if (resourcer == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(m_lock);
    ParsedVectorLoader** known = m_loaders.find(resourcer);
    if (known != nullptr)
        return (*known)->initialised();
    uint16_t memImage = KLY_RESOURCE_NO_TYPE, ninePatch = KLY_RESOURCE_NO_TYPE;
    KlyImageDecoder* decoder =
        static_cast<KlyImageDecoder*>(resourcer->getInterface(KLY_IID_IMAGE_DECODER, KLY_INTERFACE_TOKEN));
    if (decoder != nullptr)
    {
        decoder->installRecoder(resourcer, kGray, kGrayAlpha, kRgb, kRgba);
        memImage = decoder->memImageFormat(resourcer, kGray, kGrayAlpha, kRgb, kRgba);
        ninePatch = decoder->memImage9PatchFormat(resourcer, kGray, kGrayAlpha, kRgb, kRgba);
    }
    uint16_t vector = resourcer->findType("vector_mem_image");
    ParsedVectorLoader* loader = klyres::create<ParsedVectorLoader>(m_vg);
    if (loader == nullptr)
        return false;
    // A loader that did not get into the map would be out of reach of shutdown and the destructor,
    // so it is freed here.
    if (!m_loaders.insert(resourcer, loader))
    {
        klyres::destroy(loader);
        return false;
    }
    // Kept even when init fails: it never registered, so it holds nothing.
    return loader->init(resourcer, vector, memImage, ninePatch, cacheSize);
}

// A null resourcer is never in the map, as init refuses it, so it leaves at the first test before
// being dereferenced.
bool KlyImageResourceLoader::load(KlyResourcer* resourcer, KlyResourceValue resource, KlyResourceDataRef& out)
{
    out.release();
    ParsedVectorLoader* loader = loaderFor(resourcer);
    if (loader == nullptr || !loader->initialised() || resource == 0)
        return false;
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    resourcer->getResourceFormatData(out, resource, loader->format(), status);
    // The type test ensures that a caller gets data of the derived format, not some other form of
    // the resource.
    if (status != KLY_RESOURCE_OK || out.isNull() || out->getTypeId() != loader->format())
    {
        out.release();
        return false;
    }
    return true;
}

// Does not touch the user count; release erases that before it calls here.
void KlyImageResourceLoader::shutdown(KlyResourcer* resourcer)
{
    std::lock_guard<std::mutex> hold(m_lock);
    ParsedVectorLoader** found = m_loaders.find(resourcer);
    if (found == nullptr)
        return;
    // The pointer is copied out first because found points into the map and is not valid after the
    // erase. Unregistering comes before destroying so that the resourcer does not keep a freed
    // loader.
    ParsedVectorLoader* loader = *found;
    m_loaders.erase(resourcer);
    if (loader->initialised())
        resourcer->unregisterLoader(loader);
    klyres::destroy(loader);
}

// Counts users independently of init, so a count can exist before there is a loader.
void KlyImageResourceLoader::retain(KlyResourcer* resourcer)
{
    if (resourcer == nullptr)
        return;
    std::lock_guard<std::mutex> hold(m_lock);
    unsigned* users = m_users.findOrInsert(resourcer);
    if (users != nullptr)
        ++*users;
}

// With two users the first release takes the count from 2 to 1 and returns; the second reaches 0,
// erases the entry and shuts the loader down. A resourcer that was not retained is ignored.
void KlyImageResourceLoader::release(KlyResourcer* resourcer)
{
    {
        // The lock ends with this inner block because shutdown takes the same non-recursive mutex
        // and would otherwise deadlock.
        std::lock_guard<std::mutex> hold(m_lock);
        unsigned* users = m_users.find(resourcer);
        if (users == nullptr)
            return;
        if (--*users != 0)
            return;
        m_users.erase(resourcer);
    }
    shutdown(resourcer);
}

// The lock covers the lookup only; the returned pointer is good until shutdown frees the loader.
ParsedVectorLoader* KlyImageResourceLoader::loaderFor(KlyResourcer* resourcer)
{
    std::lock_guard<std::mutex> hold(m_lock);
    ParsedVectorLoader** found = m_loaders.find(resourcer);
    return found != nullptr ? *found : nullptr;
}

unsigned KlyImageResourceLoader::count()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_loaders.count();
}

} // namespace openvg
} // namespace kly
