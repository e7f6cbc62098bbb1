/*
 * Turns encoded image files into decoded images, image headers and the pixel forms of the
 * renderers, through loaders registered with a resourcer. installDecoder registers the two loaders
 * that start from the encoded type; installRecoder adds a Recoder and two InfoLoaders for a
 * renderer's own pair of types. An image thus goes from encoded file to memory image to renderer's
 * form, and image_info can be had from either end. The decoder owns the loaders, keeps the list of
 * format decoders and serves one resourcer for its whole life. uninstallDecoder takes the loaders
 * out of the resourcer, but the objects live on until the destructor.
 */
#include "KlyImageDecoderImpl.h"

#include <stdio.h>
#include <string.h>

#include "trace/KlyProfilingScope.h"
#include "types/KlyTypeIds.h"
#include "KlyImageReport.h"
#include "KlyImageTraceChannels.h"
#include "KlyMappedFileData.h"
#include "KlyResourceAlloc.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelProfiling;
using kly::tracing::TraceLevelWarning;

namespace {

char const* const kEncodedName = "encoded_mem_image";
char const* const kInfoName = "image_info";
// This name and the next are types of their own and also the prefixes from which formatId builds
// the renderers' type names.
char const* const kMemImageName = "mem_image";
char const* const kNinePatchName = "mem_image_9_patch";

KlyMappedFileData const* asMappedFile(KlyResourceDataRef const& source)
{
    // The class tag is what makes the static cast below valid; data of another class gives null.
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassMappedFile)
        return nullptr;
    return static_cast<KlyMappedFileData const*>(source.get());
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Nine-patch files are named "*.9.png" (the letters of png in either case).
bool isNinePatchPath(kly::container::String const& path)
{
    char const* text = path.getUTF8();
    if (text == nullptr)
        return false;
    size_t n = strlen(text);
    // The tail ".9.png" has six characters; with a shorter path the pointer below would lie before
    // the text.
    if (n < 6)
        return false;
    char const* tail = text + n - 6;
    return tail[0] == '.' && tail[1] == '9' && tail[2] == '.' && lower(tail[3]) == 'p' && lower(tail[4]) == 'n' &&
           lower(tail[5]) == 'g';
}

} // namespace

KlyImageHeaderData* klyMakeImageHeader(unsigned short typeId, KlyResourceLoader* owner, uint32_t layout,
                                       uint32_t width, uint32_t height, uint32_t opaque)
{
    // Gray and rgb layouts have no alpha, so they are opaque whatever the caller passes. For the
    // other layouts any nonzero value becomes 1.
    uint8_t flag = (layout == KLY_IMAGE_LAYOUT_GRAY || layout == KLY_IMAGE_LAYOUT_RGB) ? 1 : (opaque != 0 ? 1 : 0);
    return klyres::createData<KlyImageHeaderData>(typeId, owner, layout, width, height, flag);
}

// ---------------------------------------------------------------- loaders

// "encoded_mem_image" -> "image_info" without decoding the pixels.
class KlyImageDecoderImpl::HeaderLoader : public KlyResourceLoader
{
public:
    HeaderLoader(KlyImageDecoderImpl* decoder, unsigned short target) : m_decoder(decoder), m_target(target) {}
    ~HeaderLoader() {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        // Failure and an empty result are set up front, so the early returns need to set neither.
        // The other loaders here start the same way.
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        KlyMappedFileData const* file = asMappedFile(source);
        if (file == nullptr)
            return out;
        KlyImageFormatDecoder* format = m_decoder->findDecoder(file);
        if (format == nullptr)
            return out;
        // Only receives the fields of the header; it has no type and no owner because it never
        // leaves this function.
        KlyImageInfo scratch(KLY_RESOURCE_NO_TYPE, nullptr);
        // An image whose header cannot be read has no header data.
        if (!format->getImageInfo(file, &scratch))
            return out;
        // The loader names itself as owner, since data comes back to its loader's deleteData to be
        // freed.
        KlyImageHeaderData* header =
            klyMakeImageHeader(m_target, this, scratch.layout, scratch.width, scratch.height, scratch.opaque);
        if (header == nullptr)
            return out;
        status = KLY_RESOURCE_OK;
        out.reset(header);
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    // Low next to the 10 of Recoder and the 20 of DecodeLoader: only the header is read here, no
    // pixels.
    unsigned getCost() override { return 1; }

private:
    KlyImageDecoderImpl* m_decoder;
    unsigned short m_target;
};

// "encoded_mem_image" -> "mem_image", or "mem_image_9_patch" for a
// nine-patch file.
class KlyImageDecoderImpl::DecodeLoader : public KlyResourceLoader
{
public:
    DecodeLoader(KlyImageDecoderImpl* decoder, unsigned short memImage, unsigned short ninePatch)
        : m_decoder(decoder), m_memImage(memImage), m_ninePatch(ninePatch)
    {
    }
    ~DecodeLoader() {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        KlyProfilingScope scope(KLYPRF_ImageDecoder_Load, TraceLevelProfiling);
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        KlyMappedFileData const* file = asMappedFile(source);
        if (file == nullptr)
            return out;
        // The loader is registered for "mem_image" alone; the file name decides here whether the
        // result carries the nine-patch type instead.
        bool ninePatch = isNinePatchPath(file->getPath());
        KlyImageInfo* image = klyres::createData<KlyImageInfo>(ninePatch ? m_ninePatch : m_memImage, this);
        if (image == nullptr)
            return out;
        // From here on the reference holds the image, so an early return lets go of it without a
        // delete of its own.
        KlyResourceDataRef made(image);
        if (ninePatch)
        {
            KlyNinePatchInfo* info = KlyNinePatchInfo::create();
            if (info == nullptr)
                return out;
            image->ninePatch.adopt(info);
            // Tells allocImage to take the border off the size, so it has to be set before
            // internal_createImage runs.
            image->borderPending = true;
        }
        status = m_decoder->internal_createImage(file, image);
        // A failed decode gives nothing: the half-made image goes.
        if (status == KLY_RESOURCE_OK)
            out = made;
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 20; }

private:
    KlyImageDecoderImpl* m_decoder;
    unsigned short m_memImage;
    unsigned short m_ninePatch;
};

// "mem_image" (or "mem_image_9_patch") -> the renderer's form.
class KlyImageDecoderImpl::Recoder : public KlyResourceLoader
{
public:
    Recoder(KlyImageDecoderImpl* decoder, KlyResourcer* resourcer, int const codes[4], unsigned short memImage,
            unsigned short ninePatch, unsigned short id1, unsigned short id2)
        : m_decoder(decoder), m_resourcer(resourcer), m_memImage(memImage), m_ninePatch(ninePatch), m_id1(id1),
          m_id2(id2), m_registered(false)
    {
        // Copied, because the array is a local of installRecoder. The order is gray, gray-alpha,
        // rgb, rgba, and load passes the codes to recode in that order.
        for (int i = 0; i < 4; ++i)
            m_codes[i] = codes[i];
    }
    ~Recoder() { leave(); }

    // Kept apart from the constructor so that installRecoder can store the object first: a Recoder
    // that finds no place in the list is destroyed without ever being registered. The registration
    // names only the plain types; load handles nine-patch sources as well.
    void enter()
    {
        m_resourcer->registerLoader(this, m_memImage, m_id1);
        m_registered = true;
    }
    // May run twice, from uninstallDecoder and again from the destructor. The flag turns the
    // second call into a no-op, so the resourcer is not touched any more.
    void leave()
    {
        if (m_registered)
            m_resourcer->unregisterLoader(this);
        m_registered = false;
    }

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        KlyProfilingScope scope(KLYPRF_ImageDecoder_ImageRecoder_load, TraceLevelProfiling);
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        KlyImageInfo const* from = klyAsImage(source.get());
        if (from == nullptr)
            return out;
        // The type of the source picks the type of the result: a nine-patch image becomes m_id2,
        // everything else m_id1.
        bool ninePatch = from->getTypeId() == m_ninePatch;
        KlyImageInfo* image = klyres::createData<KlyImageInfo>(ninePatch ? m_id2 : m_id1, this);
        if (image == nullptr)
            return out;
        KlyResourceDataRef made(image);
        // The new image starts with the fields of the source, and recode then works on the new
        // image, not on the source. allocImage already took the border off when the source was
        // decoded, so that step must not be pending again.
        image->copyFields(*from);
        image->borderPending = false;
        // An image of the plain type must not carry nine-patch data.
        if (!ninePatch)
            image->ninePatch.reset();
        if (!m_decoder->recode(image, m_codes[0], m_codes[1], m_codes[2], m_codes[3]))
            return out;
        status = KLY_RESOURCE_OK;
        out = made;
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 10; }

private:
    KlyImageDecoderImpl* m_decoder;
    KlyResourcer* m_resourcer;
    int m_codes[4];
    unsigned short m_memImage;
    unsigned short m_ninePatch;
    unsigned short m_id1;
    unsigned short m_id2;
    bool m_registered;
};

// A renderer's form -> "image_info".
class KlyImageDecoderImpl::InfoLoader : public KlyResourceLoader
{
public:
    InfoLoader(KlyResourcer* resourcer, unsigned short target) : m_resourcer(resourcer), m_target(target), m_registered(false) {}
    ~InfoLoader() { leave(); }

    // The source type comes in here and not in the constructor. One object stands for one source
    // type, which is why installRecoder makes two.
    void enter(unsigned short source)
    {
        m_resourcer->registerLoader(this, source, m_target);
        m_registered = true;
    }
    // As in Recoder, the flag lets uninstallDecoder and the destructor both call this.
    void leave()
    {
        if (m_registered)
            m_resourcer->unregisterLoader(this);
        m_registered = false;
    }

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        KlyProfilingScope scope(KLYPRF_image_info_loader, TraceLevelProfiling);
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        KlyImageInfo const* image = klyAsImage(source.get());
        if (image == nullptr)
            return out;
        // The header is built from the fields of an image that is already loaded; the encoded file
        // is not needed.
        KlyImageHeaderData* header =
            klyMakeImageHeader(m_target, this, image->layout, image->width, image->height, image->opaque);
        if (header == nullptr)
            return out;
        status = KLY_RESOURCE_OK;
        out.reset(header);
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 1; }

private:
    KlyResourcer* m_resourcer;
    unsigned short m_target;
    bool m_registered;
};

// ---------------------------------------------------------------- decoder

KlyImageDecoderImpl::KlyImageDecoderImpl()
    : m_decodeLoader(nullptr), m_headerLoader(nullptr), m_resourcer(nullptr), m_uninstalled(false)
{
}

// Frees the loaders but not the format decoders, which are not owned. Destroying a Recoder or an
// InfoLoader calls its leave, so the resourcer must still exist unless uninstallDecoder ran
// before. Data made by these loaders must be gone by now, as it names them as owners.
KlyImageDecoderImpl::~KlyImageDecoderImpl()
{
    for (unsigned i = 0; i < m_recoders.GetCount(); ++i)
    {
        Recoder* r = nullptr;
        m_recoders.Get(i, r);
        klyres::destroy(r);
    }
    for (unsigned i = 0; i < m_infoLoaders.GetCount(); ++i)
    {
        InfoLoader* l = nullptr;
        m_infoLoaders.Get(i, l);
        klyres::destroy(l);
    }
    klyres::destroy(m_decodeLoader);
    klyres::destroy(m_headerLoader);
}

// The order of the calls matters, as findDecoder takes the first decoder that accepts a file. Null
// is ignored.
void KlyImageDecoderImpl::addDecoder(KlyImageFormatDecoder* decoder)
{
    if (decoder != nullptr)
        m_decoders.Append(decoder);
}

// Binds the decoder to the first resourcer it is given. A repeated call with the same one does
// nothing, which lets installRecoder call this each time; another resourcer only gets a warning.
// The binding outlives uninstallDecoder, so the decoder cannot be installed a second time.
void KlyImageDecoderImpl::installDecoder(KlyResourcer* resourcer)
{
    if (resourcer == nullptr || m_resourcer != nullptr)
    {
        if (resourcer != nullptr && resourcer != m_resourcer)
            klyres::trace(KLY_Decoder_Image, TraceLevelWarning,
                          "[KlyImageDecoderImpl::installDecoder] the decoder serves another resourcer");
        return;
    }
    m_resourcer = resourcer;
    // The encoded type first: both loaders start from it.
    resourcer->addDerivedType(KLY_TYPE_IMAGE, kEncodedName);
    unsigned short encoded = resourcer->findType(kEncodedName);

    resourcer->addDerivedType(KLY_TYPE_IMAGE, kInfoName);
    unsigned short info = resourcer->findType(kInfoName);
    m_headerLoader = klyres::create<HeaderLoader>(this, info);
    // Without memory for the loader the type still exists but nothing is registered for it;
    // uninstallDecoder tests the pointer for that reason.
    if (m_headerLoader != nullptr)
        resourcer->registerLoader(m_headerLoader, encoded, info);

    resourcer->addDerivedType(KLY_TYPE_IMAGE, kMemImageName);
    resourcer->addDerivedType(KLY_TYPE_IMAGE, kNinePatchName);
    // Both ids are looked up before the loader is made, because it keeps them and chooses between
    // them for each file.
    unsigned short memImage = resourcer->findType(kMemImageName);
    unsigned short ninePatch = resourcer->findType(kNinePatchName);
    m_decodeLoader = klyres::create<DecodeLoader>(this, memImage, ninePatch);
    if (m_decodeLoader != nullptr)
        resourcer->registerLoader(m_decodeLoader, encoded, memImage);
}

void KlyImageDecoderImpl::uninstallDecoder()
{
    // The loader objects stay until the decoder goes: data that they made
    // may still be held somewhere and comes back to them.
    for (unsigned i = 0; i < m_recoders.GetCount(); ++i)
    {
        Recoder* r = nullptr;
        m_recoders.Get(i, r);
        r->leave();
    }
    for (unsigned i = 0; i < m_infoLoaders.GetCount(); ++i)
    {
        InfoLoader* l = nullptr;
        m_infoLoaders.Get(i, l);
        l->leave();
    }
    // m_resourcer is null if installDecoder never took effect, and the flag keeps a second call
    // from unregistering the same loaders again.
    if (m_resourcer != nullptr && !m_uninstalled)
    {
        if (m_headerLoader != nullptr)
            m_resourcer->unregisterLoader(m_headerLoader);
        if (m_decodeLoader != nullptr)
            m_resourcer->unregisterLoader(m_decodeLoader);
    }
    // Never cleared: from now on installRecoder refuses every resourcer.
    m_uninstalled = true;
}

// Finds or adds the type whose name is the base followed by the four codes: "mem_image" with 1, 2,
// 3 and 4 gives "mem_image_1_2_3_4". Equal codes give the same name, so renderers that use them
// share one type.
unsigned short KlyImageDecoderImpl::formatId(KlyResourcer* resourcer, char const* base, int gray, int grayAlpha,
                                             int rgb, int rgba)
{
    if (resourcer == nullptr)
        return KLY_RESOURCE_NO_TYPE;
    char name[96];
    // The longest base has 17 characters and each code adds at most 12 with its underscore (32-bit
    // int), so 17 + 48 and the final zero make 66 bytes, which fits.
    snprintf(name, sizeof(name), "%s_%d_%d_%d_%d", base, gray, grayAlpha, rgb, rgba);
    unsigned short id = resourcer->findType(name);
    if (id == KLY_RESOURCE_NO_TYPE)
    {
        resourcer->addDerivedType(KLY_TYPE_IMAGE, name);
        // The id comes from a second lookup, so a type that could not be added still gives
        // KLY_RESOURCE_NO_TYPE.
        id = resourcer->findType(name);
    }
    return id;
}

unsigned short KlyImageDecoderImpl::memImageFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba)
{
    return formatId(resourcer, kMemImageName, gray, grayAlpha, rgb, rgba);
}

unsigned short KlyImageDecoderImpl::memImage9PatchFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb,
                                                         int rgba)
{
    return formatId(resourcer, kNinePatchName, gray, grayAlpha, rgb, rgba);
}

bool KlyImageDecoderImpl::installRecoder(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba)
{
    if (resourcer == nullptr)
        return false;
    installDecoder(resourcer);
    // Both types are made before anything is checked, so their names stay in the resourcer even
    // when this returns false further down.
    unsigned short id1 = memImageFormat(resourcer, gray, grayAlpha, rgb, rgba);
    unsigned short id2 = memImage9PatchFormat(resourcer, gray, grayAlpha, rgb, rgba);

    KlyProfilingScope scope(KLYPRF_ImageDecoder_InstallRecoder, TraceLevelProfiling);
    if (resourcer != m_resourcer || m_uninstalled)
    {
        // The decode loader lives in another resourcer (or nowhere): a
        // recoder here would never be reached.
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::installRecoder] the decoder is not installed in this resourcer");
        return false;
    }
    // All four codes are tested before giving up, so that each wrong one gets its own trace
    // message.
    bool ok = true;
    if (gray != KLY_PIXEL_GRAY)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::installRecoder] illegal channel depth for gray color space");
        ok = false;
    }
    if (grayAlpha != KLY_PIXEL_GRAY_ALPHA)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::installRecoder] illegal channel depth for gray alpha color space");
        ok = false;
    }
    // Accepts the whole range from KLY_PIXEL_RGB565 to KLY_PIXEL_XBGR, both included, so the test
    // depends on the order of the pixel codes. The rgba test below works the same way.
    if (rgb < KLY_PIXEL_RGB565 || rgb > KLY_PIXEL_XBGR)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::installRecoder] illegal channel depth for rgb color space");
        ok = false;
    }
    if (rgba < KLY_PIXEL_RGB565A || rgba > KLY_PIXEL_RGBA)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::installRecoder] illegal channel depth for rgba color space");
        ok = false;
    }
    if (!ok)
        return false;
    klyres::trace(KLY_Decoder_Image, TraceLevelInfo, "[KlyImageDecoderImpl::installRecoder] channel types: gray=",
                  gray, " gray_alpha=", grayAlpha, " rgb=", rgb, " rgba=", rgba);

    resourcer->addDerivedType(KLY_TYPE_IMAGE, kInfoName);
    unsigned short memImage = resourcer->findType(kMemImageName);
    unsigned short ninePatch = resourcer->findType(kNinePatchName);
    unsigned short info = resourcer->findType(kInfoName);

    // The positions matter: Recoder::load hands elements 0 to 3 to recode as gray, gray-alpha, rgb
    // and rgba.
    int codes[4] = {gray, grayAlpha, rgb, rgba};
    Recoder* recoder = klyres::create<Recoder>(this, resourcer, codes, memImage, ninePatch, id1, id2);
    if (recoder == nullptr)
        return false;
    // The list takes the Recoder before it is registered. The other way round, a failed Append
    // would leave a registered loader that neither uninstallDecoder nor the destructor could find.
    if (!m_recoders.Append(recoder))
    {
        klyres::destroy(recoder);
        return false;
    }
    recoder->enter();

    // Each of the renderer's two types needs its own way to image_info. If this fails halfway, the
    // loaders entered so far stay registered and are in the lists, so uninstallDecoder still takes
    // them out.
    unsigned short sources[2] = {id1, id2};
    for (int i = 0; i < 2; ++i)
    {
        InfoLoader* loader = klyres::create<InfoLoader>(resourcer, info);
        if (loader == nullptr)
            return false;
        if (!m_infoLoaders.Append(loader))
        {
            klyres::destroy(loader);
            return false;
        }
        loader->enter(sources[i]);
    }
    return true;
}

// Asks the format decoders in the order they were added and returns the first that recognises the
// file, or null. The result stays the property of whoever added it.
KlyImageFormatDecoder* KlyImageDecoderImpl::findDecoder(KlyMappedFileData const* source)
{
    KlyProfilingScope scope(KLYPRF_ImageDecoder_GetImageType, TraceLevelProfiling);
    for (unsigned i = 0; i < m_decoders.GetCount(); ++i)
    {
        KlyImageFormatDecoder* decoder = nullptr;
        m_decoders.Get(i, decoder);
        KlyProfilingScope check(KLYPRF_ImageDecoder_GetImageType_CheckType, TraceLevelProfiling);
        if (decoder != nullptr && decoder->detectType(source))
            return decoder;
    }
    return nullptr;
}

// Runs the steps in the only order that works: getImageInfo fills in size, layout and pixel code,
// allocImage sizes the buffer from them, and createImage writes the pixels. A failure leaves the
// image half made, and DecodeLoader then drops it.
unsigned KlyImageDecoderImpl::internal_createImage(KlyMappedFileData const* source, KlyImageInfo* image)
{
    KlyProfilingScope scope(KLYPRF_ImageDecoder_CreateImage, TraceLevelProfiling);
    if (source == nullptr || image == nullptr)
        return KLY_RESOURCE_LOADER_FAILED;
    kly::container::String const& path = source->getPath();
    KlyImageFormatDecoder* decoder = findDecoder(source);
    // This failure alone is also sent out as a report that names the file; the later ones are only
    // traced.
    if (decoder == nullptr)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::internal_createImage] No image decoder found for ", path);
        klyimg::report(KlyReportMsgData::MsgTypeError, "KLY_Decoder_Image", "Format of image ", path,
                       " is not supported. The image data may be corrupt.");
        return KLY_RESOURCE_LOADER_FAILED;
    }
    if (!decoder->getImageInfo(source, image))
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::internal_createImage] Failure when retrieving image info");
        return KLY_RESOURCE_LOADER_FAILED;
    }
    // For a nine-patch file this also shrinks the size, so createImage sees the size of the
    // content and not that of the file.
    if (!allocImage(image))
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::internal_createImage] Failure when allocating image buffer");
        return KLY_RESOURCE_LOADER_FAILED;
    }
    if (!decoder->createImage(source, image))
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyImageDecoderImpl::internal_createImage] Failure when decoding ", path);
        return KLY_RESOURCE_LOADER_FAILED;
    }
    klyres::trace(KLY_Decoder_Image, TraceLevelInfo, "--> decoded image: ", path);
    return KLY_RESOURCE_OK;
}

// Settles the final size, the opaque flag and the row length of an image and gives it a pixel
// buffer. Layout, code, width and height must be filled in before.
bool KlyImageDecoderImpl::allocImage(KlyImageInfo* image)
{
    KlyProfilingScope scope(KLYPRF_ImageDecoder_AllocImage, TraceLevelProfiling);
    if (image == nullptr)
        return false;
    if (image->borderPending)
    {
        // The border of a nine-patch file goes; an image of 2 pixels or
        // less across has nothing inside it.
        if (image->width <= 2 || image->height <= 2)
        {
            klyres::trace(KLY_Decoder_Image, TraceLevelError,
                          "[KlyImageDecoderImpl::allocImage] nine-patch image without content: ", image->width,
                          " x ", image->height);
            return false;
        }
        // One pixel goes on each side: a file of 34 x 20 holds an image of 32 x 18. Clearing
        // borderPending below keeps a second call from shrinking the image again.
        image->width -= 2;
        image->height -= 2;
        if (!image->ninePatch.isNull())
            image->ninePatch->alphaIndex = klyImageAlphaIndex(image->code);
        image->borderPending = false;
    }
    unsigned bpp = klyImageBytesPerPixel(image->layout, image->code);
    // A layout and code that give no pixel size cannot be stored, so the image is refused.
    if (bpp == 0)
        return false;
    // The pixel code or the layout overrules the format decoder's opaque flag in these two cases;
    // other combinations keep the flag as it was set.
    if (image->layout == KLY_IMAGE_LAYOUT_RGB && (image->code == KLY_PIXEL_RGBX || image->code == KLY_PIXEL_XBGR))
        image->opaque = 1;
    else if (image->layout == KLY_IMAGE_LAYOUT_RGBA)
        image->opaque = 0;
    // Calculated in 64 bits, because the product can exceed 32: 70000 x 70000 pixels of 4 bytes
    // are 19,600,000,000 bytes.
    uint64_t row = static_cast<uint64_t>(bpp) * image->width;
    uint64_t size = row * image->height;
    // Has to come before the casts to 32 bits below, which would otherwise cut a large size down
    // to a small buffer.
    if (size > KLY_IMAGE_MAX_DECODED_BYTES)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError, "[KlyImageDecoderImpl::allocImage] refusing an image of ",
                      image->width, " x ", image->height, " pixels: too large");
        return false;
    }
    image->bytesPerRow = static_cast<uint32_t>(row);
    // An image without pixels succeeds with no buffer, so pixelData gets nothing here although the
    // function returns true.
    if (size == 0)
        return true;
    MemManagerImageDataProxy* proxy = MemManagerImageDataProxy::create(static_cast<uint32_t>(size));
    if (proxy == nullptr)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError, "[MemManagerImageDataProxy] Failed to allocate ",
                      static_cast<unsigned>(size), " bytes.");
        return false;
    }
    // The image takes over the buffer, so nothing here frees it, even if createImage fails
    // afterwards.
    image->pixelData.adopt(proxy);
    return true;
}
