/*
 * Connects the renderer to the Kly resource system: it adds the format ids the renderer needs to
 * one resourcer, installs two loaders that convert image data, and serves images, masks, fonts and
 * models by handle or file path. init must succeed first, since it fills the ids, managers and
 * loaders that the requests share. Requests by handle pass through get, which checks manager and
 * format before it asks the resourcer for the data. File requests for images and fonts make a
 * resource of their own and fill in its path. shutdown needs the allocator that was given to init.
 */
#include "zorv/ResourceLoader.h"

#include <new>
#include <string.h>

#include "KlyCoreRuntime.h"
#include "KlyImageDecoder.h"
#include "KlyImageInfo.h"
#include "KlyInterfaceIds.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyTextEngine.h"
#include "io/KlyFileStream.h"
#include "loader/KlyInterfaceToken.h"
#include "path/KlyPath.h"
#include "report/KlyReport.h"
#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"
#include "zorv/OpacityMask.h"
#include "zorv/QW3DReader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelProfiling;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {

char const kLoaderTag[] = "ResourceLoaderImpl.cpp";
char const kImgFormatName[] = "zorv_data_store_img_id";
char const kModelFormatName[] = "zorv_data_store_model_id";
char const kOpacityMaskName[] = "opacity_mask";

template <typename T, typename... A>
T* allocateObject(Allocator& allocator, int line, A&&... arguments)
{
    void* raw = allocator.allocate(sizeof(T), kLoaderTag, line);
    return raw != nullptr ? new (raw) T(static_cast<A&&>(arguments)...) : nullptr;
}

// Mirrors allocateObject: placement new needs an explicit destructor call before the raw memory is
// returned. A null object is accepted, which lets releaseLoaders run after a partly failed init.
template <typename T>
void freeObject(Allocator& allocator, T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    allocator.free(object);
}

} // namespace

// ---------------------------------------------------------------------------
// FormatRecognizer

unsigned FormatRecognizer::measure(KlyResourceDataRef data)
{
    data.release();
    return 0;
}

// Keeps the id for the renderer's own image format or for plain "image"; other names leave the
// stored format as it was. A later matching call replaces an earlier one.
void FormatRecognizer::record(uint16_t const* id, char const* name)
{
    if (id == nullptr || name == nullptr)
        return;
    if (strcmp(name, kImgFormatName) == 0 || strcmp(name, "image") == 0)
        m_format = *id;
}

// The check for KLY_RESOURCE_NO_TYPE keeps an unset format from matching data that has no type
// either.
bool FormatRecognizer::hasFormat(KlyResourceData const* data) const
{
    return data != nullptr && m_format != KLY_RESOURCE_NO_TYPE && data->getTypeId() == m_format;
}

// The table owns its recognizers, so they live as long as the table and not just as long as one
// ResourceLoaderImpl.
FormatRecognizerTable::~FormatRecognizerTable()
{
    for (auto& entry : m_objects)
        klyres::destroy(entry.value());
    m_objects.clear();
}

// Gives one recognizer per resourcer, found by the resourcer's address and made on first use.
// nullptr means a null resourcer, or that the object could not be made or stored.
FormatRecognizer* FormatRecognizerTable::recognizerFor(KlyResourcer* resourcer)
{
    if (resourcer == nullptr)
        return nullptr;
    FormatRecognizer** found = m_objects.find(resourcer);
    if (found != nullptr)
        return *found;
    FormatRecognizer* object = klyres::create<FormatRecognizer>();
    if (object == nullptr)
        return nullptr;
    if (!m_objects.insert(resourcer, object))
    {
        klyres::destroy(object);
        return nullptr;
    }
    return object;
}

// ---------------------------------------------------------------------------
// Loaders

KlyResourceDataRef& ZorvImageLoader::load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status)
{
    out.release();
    if (source.isNull())
    {
        status = KLY_RESOURCE_LOADER_FAILED;
        return out;
    }
    ZorvImageData* data = klyres::createData<ZorvImageData>(m_target, this, source);
    if (data == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[ZorvImageLoader::load] Failed to allocate the resource!\n");
        status = KLY_RESOURCE_LOADER_FAILED;
        return out;
    }
    out.reset(data);
    status = KLY_RESOURCE_OK;
    return out;
}

void ZorvImageLoader::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

// Turns a decoded image into an OpacityMask. Gray, RGB and opaque-flagged images get a mask
// without bits, gray-alpha and RGBA images get one bit per pixel, and other layouts fail. out is
// empty after a failure.
KlyResourceDataRef& OpacityMaskLoader::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                            unsigned& status)
{
    out.release();
    KlyImageInfo const* image = klyAsImage(source.get());
    if (image == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[OpacityMaskLoader::load] Image could not be decoded!\n");
        status = KLY_RESOURCE_LOADER_FAILED;
        return out;
    }
    OpacityMask* mask = klyres::createData<OpacityMask>(m_target, this);
    if (mask == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[OpacityMaskLoader::load] Failed to allocate the resource!\n");
        status = KLY_RESOURCE_LOADER_FAILED;
        return out;
    }
    unsigned char const* pixels = image->getPixels();
    // The buffer size goes to set, which uses it to check that the last alpha byte lies inside the
    // data. Without pixel data it is 0, and that check fails for a non-empty image.
    uint64_t available = image->pixelData.isNull() ? 0u : image->pixelData->getBufferSize();
    bool ok = false;
    bool known = true;
    if (image->layout == KLY_IMAGE_LAYOUT_GRAY || image->layout == KLY_IMAGE_LAYOUT_RGB || image->opaque != 0)
    {
        ok = mask->set(image->width, image->height, nullptr, 0, 0, 0, 0);
    }
    else if (image->layout == KLY_IMAGE_LAYOUT_GRAY_ALPHA || image->layout == KLY_IMAGE_LAYOUT_RGBA)
    {
        uint32_t pixelStride = image->layout == KLY_IMAGE_LAYOUT_GRAY_ALPHA ? 2u : 4u;
        int alpha = klyImageAlphaIndex(image->code);
        // An alpha index outside the pixel falls back to the last byte: for RGBA with index -1 the
        // offset is 4 - 1 = 3, for gray-alpha it is 2 - 1 = 1.
        uint32_t offset = alpha >= 0 && static_cast<uint32_t>(alpha) < pixelStride ? static_cast<uint32_t>(alpha)
                                                                                    : pixelStride - 1u;
        ok = pixels != nullptr &&
             mask->set(image->width, image->height, pixels, available, image->bytesPerRow, pixelStride, offset);
    }
    else
    {
        known = false;
    }
    if (!ok)
    {
        // set traces its own failures, so a message is added just for an unknown layout or missing
        // pixels.
        if (!known || pixels == nullptr)
            traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                      "[OpacityMaskLoader::load] Opacity mask computation failed!\n");
        KlyResourceData::destroyAndFree(mask);
        status = KLY_RESOURCE_LOADER_FAILED;
        return out;
    }
    out.reset(mask);
    status = KLY_RESOURCE_OK;
    return out;
}

void OpacityMaskLoader::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

// ---------------------------------------------------------------------------
// ResourceLoaderImpl

ResourceLoaderImpl::ResourceLoaderImpl(FormatRecognizerTable& recognizers)
    : m_resourcer(nullptr), m_imgFormat(KLY_RESOURCE_NO_TYPE), m_modelFormat(KLY_RESOURCE_NO_TYPE),
      m_image(KLY_RESOURCE_NO_TYPE), m_memImage(KLY_RESOURCE_NO_TYPE), m_model(KLY_RESOURCE_NO_TYPE),
      m_font(KLY_RESOURCE_NO_TYPE), m_opacityMask(KLY_RESOURCE_NO_TYPE), m_imageLoader(nullptr),
      m_maskLoader(nullptr), m_recognizers(recognizers), m_textEngine(nullptr), m_imageManager(nullptr),
      m_modelManager(nullptr), m_fontManager(nullptr)
{
}

// Releases nothing itself, because freeing the loaders needs the allocator; shutdown must come
// first.
ResourceLoaderImpl::~ResourceLoaderImpl() {}

// Looks the name up and, if the resourcer does not know it, adds it as a type derived from
// baseType and looks again for the new id. On false, id is KLY_RESOURCE_NO_TYPE.
bool ResourceLoaderImpl::ensureFormat(char const* name, unsigned baseType, uint16_t& id)
{
    id = m_resourcer->findType(name);
    if (id == KLY_RESOURCE_NO_TYPE)
    {
        if (!m_resourcer->addDerivedType(baseType, name))
            return false;
        id = m_resourcer->findType(name);
    }
    return id != KLY_RESOURCE_NO_TYPE;
}

// Loaders are unregistered before they are freed, so the resourcer is not left with pointers to
// dead objects. This needs m_resourcer still set, so it must run before forget.
void ResourceLoaderImpl::releaseLoaders(Allocator& allocator)
{
    if (m_resourcer != nullptr)
    {
        if (m_imageLoader != nullptr)
            m_resourcer->unregisterLoader(m_imageLoader);
        if (m_maskLoader != nullptr)
            m_resourcer->unregisterLoader(m_maskLoader);
    }
    freeObject(allocator, m_imageLoader);
    freeObject(allocator, m_maskLoader);
    m_imageLoader = nullptr;
    m_maskLoader = nullptr;
}

// Can succeed once until shutdown, as a set m_resourcer means already initialised. Failures after
// that member is set go through forget, so init may be called again; format types already added
// stay with the resourcer, and ensureFormat finds them next time.
bool ResourceLoaderImpl::init(Allocator& allocator, KlyCoreRuntime* core, uint32_t imageCacheSize, bool alphaFormat)
{
    if (core == nullptr || m_resourcer != nullptr)
        return false;
    KlyResourcer* resourcer =
        static_cast<KlyResourcer*>(core->getInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN));
    KlyTextEngine* textEngine = static_cast<KlyTextEngine*>(core->getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN));
    if (resourcer == nullptr || textEngine == nullptr)
        return false;
    FormatRecognizer* recognizer = m_recognizers.recognizerFor(resourcer);
    if (recognizer == nullptr)
        return false;
    m_resourcer = resourcer;
    m_textEngine = textEngine;
    resourcer->registerInterface(static_cast<KlyResourceSizeMeasure*>(recognizer), KLY_LOADER_EXTERNAL_TEXTURE,
                                 KLY_INTERFACE_TOKEN);
    if (!ensureFormat(kImgFormatName, KLY_TYPE_IMAGE, m_imgFormat) ||
        !ensureFormat(kModelFormatName, KLY_TYPE_MODEL, m_modelFormat) ||
        !ensureFormat(kOpacityMaskName, KLY_TYPE_IMAGE, m_opacityMask))
    {
        forget();
        return false;
    }
    m_model = resourcer->findType("model");
    m_image = resourcer->findType("image");
    KlyImageDecoder* decoder =
        static_cast<KlyImageDecoder*>(resourcer->getInterface(KLY_IID_IMAGE_DECODER, KLY_INTERFACE_TOKEN));
    // The decoder fills the memory-image format of these pixel codes only
    // through a recoder for them: without it every image load finds no
    // conversion and each image widget stays invisible.
    int const rgb = alphaFormat ? 5 : 4;
    if (decoder != nullptr)
        decoder->installRecoder(resourcer, 0, 1, rgb, 9);
    // Without a decoder, or without a format for these codes, the generic "mem_image" type is
    // used; if that is unknown too, loadImage fails in get.
    m_memImage = decoder != nullptr ? decoder->memImageFormat(resourcer, 0, 1, rgb, 9) : KLY_RESOURCE_NO_TYPE;
    if (m_memImage == KLY_RESOURCE_NO_TYPE)
        m_memImage = resourcer->findType("mem_image");
    // Each resourcer gets its own "font" type when its model has none, so
    // font resources can be made for files in any model.
    if (!ensureFormat("font", KLY_TYPE_FONT, m_font))
    {
        forget();
        return false;
    }

    m_imageLoader = allocateObject<ZorvImageLoader>(allocator, 119, m_imgFormat);
    m_maskLoader = allocateObject<OpacityMaskLoader>(allocator, 125, m_opacityMask);
    if (m_imageLoader == nullptr || m_maskLoader == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ResourceLoaderImpl::init] Could not allocate the resource loaders.\n");
        releaseLoaders(allocator);
        forget();
        return false;
    }
    // The two loaders start from different formats: the image loader from the plain image type,
    // the mask loader from the memory image, because OpacityMaskLoader::load needs decoded pixels.
    if (m_image != KLY_RESOURCE_NO_TYPE)
        resourcer->registerLoader(m_imageLoader, m_image, m_imgFormat);
    if (m_memImage != KLY_RESOURCE_NO_TYPE)
        resourcer->registerLoader(m_maskLoader, m_memImage, m_opacityMask);
    resourcer->configureCache(m_opacityMask, kOpacityMaskCacheSize);

    // Reading the interface back shows whether this recognizer is the one in use. If another
    // object holds the slot, the image format is not recorded and its cache size is left alone.
    void* registered = resourcer->getInterface(KLY_LOADER_EXTERNAL_TEXTURE, KLY_INTERFACE_TOKEN);
    if (registered == static_cast<KlyResourceSizeMeasure*>(recognizer))
    {
        recognizer->record(&m_imgFormat, kImgFormatName);
        resourcer->configureCache(m_imgFormat, imageCacheSize);
    }
    KlyTypeManager* types = core->getTypeManager();
    m_imageManager = managerOf(types, KLY_TYPE_IMAGE, resourcer);
    m_fontManager = managerOf(types, KLY_TYPE_FONT, resourcer);
    m_modelManager = managerOf(types, KLY_TYPE_MODEL, resourcer);
    return true;
}

// Without a type manager the resourcer itself counts as the manager. A type that is missing or is
// not a resource type gives nullptr, which get turns into a failed request.
KlyTypeResourceMgr* ResourceLoaderImpl::managerOf(KlyTypeManager* types, unsigned typeId, KlyResourcer* fallback)
{
    if (types == nullptr)
        return fallback;
    KlyType const* type = types->getType(typeId);
    if (type == nullptr || type->getClass() != KlyType::classResource)
        return nullptr;
    return static_cast<KlyTypeResource const*>(type)->getResourceMgr();
}

// Drops borrowed pointers without freeing them. With m_resourcer null, get refuses requests and
// init may run again; the format ids keep their old values.
void ResourceLoaderImpl::forget()
{
    m_resourcer = nullptr;
    m_textEngine = nullptr;
    m_imageManager = nullptr;
    m_modelManager = nullptr;
    m_fontManager = nullptr;
}

void ResourceLoaderImpl::shutdown(Allocator& allocator)
{
    releaseLoaders(allocator);
    // The format-recognition object stays registered: caches made with it
    // keep using it as long as the resourcer lives.
    forget();
}

// Common path for requests by handle. On success out holds non-null data, and on failure it is
// empty, so callers need no status check of their own.
bool ResourceLoaderImpl::get(KlyTypeResourceMgr* manager, KlyResourceValue resource, uint16_t format,
                             KlyResourceDataRef& out)
{
    out.release();
    if (m_resourcer == nullptr || resource == 0 || format == KLY_RESOURCE_NO_TYPE)
        return false;
    // The format ids are this resourcer's; the resources of a type that
    // another manager keeps have no data here.
    if (manager == nullptr || manager != static_cast<KlyTypeResourceMgr*>(m_resourcer))
        return false;
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    m_resourcer->getResourceFormatData(out, resource, format, status);
    if (status != KLY_RESOURCE_OK || out.isNull())
    {
        out.release();
        return false;
    }
    return true;
}

// Asks for the memory-image format, so the data can be read as a KlyImageInfo. Data that is not an
// image takes the same failure branch as an image with a zero side.
bool ResourceLoaderImpl::loadImage(KlyResourceValue resource, KlyResourceDataRef& out)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_ResourceLoader_LoadImage_Resource, TraceLevelProfiling);
    if (!get(m_imageManager, resource, m_memImage, out))
        return false;
    KlyImageInfo const* image = klyAsImage(out.get());
    if (image == nullptr || image->width == 0 || image->height == 0)
    {
        traceText(KLY_ZORV_Warning, TraceLevelWarning,
                  "[ResourceLoaderImpl::loadImage]: Image with width=0 or height=0 loaded.\n");
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("Renderer");
        report.text.appendUTF8("Image with width=0 or height=0 loaded. The image might be broken");
        out.release();
        return false;
    }
    return true;
}

// Wraps the path in a temporary image resource so that it loads the same way as a handle: create
// the resource, put the path into its file data, then call loadImage. On success out holds the
// decoded data by its own reference.
bool ResourceLoaderImpl::loadImageFile(char const* path, KlyResourceDataRef& out)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_ResourceLoader_LoadImage_File, TraceLevelProfiling);
    out.release();
    if (m_resourcer == nullptr || path == nullptr || m_image == KLY_RESOURCE_NO_TYPE)
        return false;
    KlyResourceValue resource = m_resourcer->createResource(KLY_TYPE_IMAGE, false, m_image);
    if (resource == 0)
        return false;
    KlyResourceDataRef file;
    bool ok = get(m_imageManager, resource, m_image, file);
    if (ok)
    {
        KlyResourceData* data = file.get();
        if (data->getDataClass() == KlyResourceData::ClassFile)
            static_cast<KlyResourceFile*>(data)->setPath(path);
        else
            ok = false;
    }
    file.release();
    ok = ok && loadImage(resource, out);
    // Runs after success and failure alike, to balance createResource.
    m_resourcer->removeRef(resource);
    return ok;
}

bool ResourceLoaderImpl::loadOpacityMask(KlyResourceValue resource, KlyResourceDataRef& out)
{
    return get(m_imageManager, resource, m_opacityMask, out);
}

// out is changed only when the resource has file data; on false it keeps its old text.
bool ResourceLoaderImpl::imageFilePath(KlyResourceValue resource, kly::container::String& out)
{
    KlyResourceDataRef file;
    if (!get(m_imageManager, resource, m_image, file))
        return false;
    if (file->getDataClass() != KlyResourceData::ClassFile)
        return false;
    out.clear();
    static_cast<KlyResourceFile*>(file.get())->getPath(out);
    return true;
}

// On success the caller owns the one reference in handle and can pass it to loadFont; on failure
// handle is 0 and the resource, if made, is released. An empty path and a zero size are refused.
bool ResourceLoaderImpl::loadFontFile(char const* path, uint32_t size, KlyResourceValue& handle)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_ResourceLoader_LoadFont, TraceLevelProfiling);
    handle = 0;
    // Font data keeps 16 bits of the size: a larger one would name another
    // size than the caller asked for.
    if (m_resourcer == nullptr || path == nullptr || path[0] == 0 || size == 0 || size > 0xFFFFu ||
        m_font == KLY_RESOURCE_NO_TYPE)
        return false;
    KlyResourceValue resource = m_resourcer->createResource(KLY_TYPE_FONT, false, m_font);
    if (resource == 0)
        return false;
    kly::container::String full;
    full.assign(KlyPath(m_resourcer->getBasePath(), path).getString());
    // A "font" type with a restore loader gives the new resource empty font
    // data to fill; a "font" type added by init has none, so the data is
    // made here and attached.
    KlyResourceDataRef data;
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    m_resourcer->getResourceFormatData(data, resource, m_font, status);
    bool ok = true;
    if (data.isNull())
    {
        KlyFontResourceData* made = klyres::createData<KlyFontResourceData>(m_resourcer, nullptr);
        ok = made != nullptr;
        if (ok)
        {
            data.reset(made);
            // Attaching makes the new data available under the resource, where loadFont looks for
            // it.
            m_resourcer->attachResourceData(resource, data);
        }
    }
    else if (data->getDataClass() != KlyResourceData::ClassFont || data->getTypeId() != m_font)
    {
        ok = false;
    }
    if (ok)
        static_cast<KlyFontResourceData*>(data.get())->set(size, full);
    data.release();
    if (!ok)
    {
        m_resourcer->removeRef(resource);
        return false;
    }
    handle = resource;
    return true;
}

bool ResourceLoaderImpl::loadFont(KlyResourceValue resource, KlyResourceDataRef& out)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_ResourceLoader_LoadFont, TraceLevelProfiling);
    return get(m_fontManager, resource, m_font, out);
}

// Replaces the extension with .qw3d: "a/model.zip" becomes "a/model.qw3d". The scan goes backwards
// and stops at a slash or backslash, so "a.b/model" keeps its folder name and becomes
// "a.b/model.qw3d".
bool ResourceLoaderImpl::modelFilePath(char const* path, kly::container::String& out)
{
    out.clear();
    if (path == nullptr || path[0] == 0)
        return false;
    size_t length = strlen(path);
    size_t cut = length;
    for (size_t i = length; i > 0; --i)
    {
        char c = path[i - 1];
        if (c == '/' || c == '\\')
            break;
        if (c == '.')
        {
            cut = i - 1;
            break;
        }
    }
    for (size_t i = 0; i < cut; ++i)
    {
        char piece[2] = {path[i], 0};
        if (!out.appendUTF8(piece))
            return false;
    }
    return out.appendUTF8(".qw3d");
}

// readPath receives the path that was tried, even if opening fails. The result is true when
// opening, reading and closing all succeed.
bool ResourceLoaderImpl::loadModelFile(char const* path, scenegraph::Scene& scene, kly::container::String& readPath)
{
    if (!modelFilePath(path, readPath))
        return false;
    kly::utils::io::File file(readPath, KlyFileImpl::ModeRead);
    if (file.open() != kly::utils::io::Success)
        return false;
    bool ok = QW3DReader::read(file, scene, nullptr) == kly::utils::io::Success;
    // close stands first in the expression so that the file is closed after a failed read as well.
    return file.close() == kly::utils::io::Success && ok;
}

// Takes the file path from the model resource and reads the .qw3d file next to it; path returns
// the name of that file.
bool ResourceLoaderImpl::loadModel(Allocator& allocator, KlyResourceValue resource, scenegraph::Scene& scene,
                                   kly::container::String& path)
{
    (void)allocator;
    KlyResourceDataRef data;
    if (!get(m_modelManager, resource, m_model, data))
        return false;
    bool ok = data->getDataClass() == KlyResourceData::ClassFile;
    kly::container::String filePath;
    if (ok)
        static_cast<KlyResourceFile*>(data.get())->getPath(filePath);
    data.release();
    return ok && loadModelFile(filePath.getUTF8(), scene, path);
}

} // namespace zorv
