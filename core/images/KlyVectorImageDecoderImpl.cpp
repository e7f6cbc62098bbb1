/*
 * Turns a mapped vector graphics file into a decoded vector image, and tells an image's size
 * without decoding it. The resourcer calls load on one of three loaders: the decoder itself, or
 * one of the two size loaders that installDecoder creates. Decoding asks the added format decoders
 * in turn for one that takes the file, then runs its readHeader, allocate and decode on the same
 * data object. HeaderLoader searches the same list but reads just the size, and InfoLoader takes
 * the size from an image that is already decoded.
 */
#include "KlyVectorImageDecoderImpl.h"

#include "types/KlyTypeIds.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageTraceChannels.h"
#include "KlyMappedFileData.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace {

char const* const kEncodedName = "encoded_vector_mem_image";
char const* const kDecodedName = "vector_mem_image";
char const* const kInfoName = "image_info";

// Gives null both for an empty reference and for data of another class, so one null check in the
// caller covers both.
KlyMappedFileData const* asMappedFile(KlyResourceDataRef const& source)
{
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassMappedFile)
        return nullptr;
    return static_cast<KlyMappedFileData const*>(source.get());
}

} // namespace

// "encoded_vector_mem_image" -> "image_info" from the file's header.
class KlyVectorImageDecoderImpl::HeaderLoader : public KlyResourceLoader
{
public:
    HeaderLoader(KlyVectorImageDecoderImpl* decoder, unsigned short target) : m_decoder(decoder), m_target(target) {}
    ~HeaderLoader() {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        // Failure is set first, so each early return below reports it with out empty.
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        KlyMappedFileData const* file = asMappedFile(source);
        if (file == nullptr)
            return out;
        KlyVectorFormatDecoder* format = m_decoder->findDecoder(file);
        if (format == nullptr)
            return out;
        int32_t width = 0;
        int32_t height = 0;
        // Asks for the size only; no KlyVectorImageData and no record are made on this way.
        format->getSize(file, width, height);
        // The 3 is the rgba layout and the closing 0 means not opaque, whatever the file holds.
        KlyImageHeaderData* header = klyMakeImageHeader(m_target, this, 3, static_cast<uint32_t>(width),
                                                        static_cast<uint32_t>(height), 0);
        if (header == nullptr)
            return out;
        status = KLY_RESOURCE_OK;
        out.reset(header);
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 1; }

private:
    KlyVectorImageDecoderImpl* m_decoder;
    unsigned short m_target;
};

// "vector_mem_image" -> "image_info".
class KlyVectorImageDecoderImpl::InfoLoader : public KlyResourceLoader
{
public:
    explicit InfoLoader(unsigned short target) : m_target(target) {}
    ~InfoLoader() {}

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override
    {
        status = KLY_RESOURCE_LOADER_FAILED;
        out.release();
        if (source.isNull() || source->getDataClass() != KlyResourceData::ClassVectorImage)
            return out;
        KlyVectorImageData const* image = static_cast<KlyVectorImageData const*>(source.get());
        // Takes the integer size kept beside the record, so the record itself is not needed here.
        KlyImageHeaderData* header = klyMakeImageHeader(m_target, this, 3, static_cast<uint32_t>(image->width),
                                                        static_cast<uint32_t>(image->height), 0);
        if (header == nullptr)
            return out;
        status = KLY_RESOURCE_OK;
        out.reset(header);
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 1; }

private:
    unsigned short m_target;
};

KlyVectorImageDecoderImpl::KlyVectorImageDecoderImpl()
    : m_sourceId(KLY_RESOURCE_NO_TYPE),
      m_targetId(KLY_RESOURCE_NO_TYPE),
      m_headerLoader(nullptr),
      m_infoLoader(nullptr),
      m_resourcer(nullptr)
{
}

// Frees the size loaders but leaves unregistering to uninstallDecoder. The added format decoders
// are not freed.
KlyVectorImageDecoderImpl::~KlyVectorImageDecoderImpl()
{
    klyres::destroy(m_headerLoader);
    klyres::destroy(m_infoLoader);
}

void KlyVectorImageDecoderImpl::addDecoder(KlyVectorFormatDecoder* decoder)
{
    if (decoder != nullptr)
        m_decoders.Append(decoder);
}

void KlyVectorImageDecoderImpl::installDecoder(KlyResourcer* resourcer)
{
    klyres::trace(KLY_Decoder_Image, TraceLevelInfo, "[KlyVectorImageDecoderImpl::installDecoder]");
    if (resourcer == nullptr)
        return;
    // Installing again into the same resourcer passes this test. Only a different one is turned
    // away, since the type ids kept here were found in the first.
    if (m_resourcer != nullptr && m_resourcer != resourcer)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelWarning,
                      "[KlyVectorImageDecoderImpl::installDecoder] the decoder serves another resourcer");
        return;
    }
    m_resourcer = resourcer;
    // The source type is looked up but not added here. KlyVectorImageLoaderImpl::installLoader
    // adds it, so that loader goes in before the decoder.
    m_sourceId = resourcer->findType(kEncodedName);
    // The type has to be added before the lookup that gives its id.
    resourcer->addDerivedType(KLY_TYPE_IMAGE, kDecodedName);
    m_targetId = resourcer->findType(kDecodedName);
    resourcer->registerLoader(this, m_sourceId, m_targetId);
    // Later calls find the pointers set and add no second pair of size loaders.
    if (m_headerLoader == nullptr && m_infoLoader == nullptr)
    {
        resourcer->addDerivedType(KLY_TYPE_IMAGE, kInfoName);
        unsigned short info = resourcer->findType(kInfoName);
        m_headerLoader = klyres::create<HeaderLoader>(this, info);
        // When a size loader can't be created, the decoder stays installed, just without that way
        // to the size.
        if (m_headerLoader != nullptr)
            resourcer->registerLoader(m_headerLoader, m_sourceId, info);
        m_infoLoader = klyres::create<InfoLoader>(info);
        if (m_infoLoader != nullptr)
            resourcer->registerLoader(m_infoLoader, m_targetId, info);
    }
}

// The size loaders stay allocated, with their pointers set, until the destructor runs.
void KlyVectorImageDecoderImpl::uninstallDecoder()
{
    if (m_resourcer == nullptr)
        return;
    if (m_headerLoader != nullptr)
        m_resourcer->unregisterLoader(m_headerLoader);
    if (m_infoLoader != nullptr)
        m_resourcer->unregisterLoader(m_infoLoader);
    m_resourcer->unregisterLoader(this);
}

KlyResourceDataRef& KlyVectorImageDecoderImpl::load(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                                    unsigned& status)
{
    status = KLY_RESOURCE_LOADER_FAILED;
    out.release();
    KlyMappedFileData const* file = asMappedFile(source);
    // Mapped files of other types share the data class, so the type id has to match as well.
    if (file == nullptr || file->getTypeId() != m_sourceId)
        return out;
    KlyVectorImageData* data = klyres::createData<KlyVectorImageData>(m_targetId, this);
    if (data == nullptr)
        return out;
    // Holds the data object while it is filled. On success out takes over a reference; on failure
    // out stays empty, the half-filled record is dropped at once and the object is let go together
    // with made.
    KlyResourceDataRef made(data);
    status = internal_createImage(file, data);
    if (status == KLY_RESOURCE_OK)
        out = made;
    else
        data->dropRecord();
    return out;
}

void KlyVectorImageDecoderImpl::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

unsigned KlyVectorImageDecoderImpl::getCost()
{
    return 1;
}

KlyVectorFormatDecoder* KlyVectorImageDecoderImpl::findDecoder(KlyMappedFileData const* source)
{
    // Formats are asked in the order they were added, so where two would take a file, the earlier
    // one gets it.
    for (unsigned i = 0; i < m_decoders.GetCount(); ++i)
    {
        KlyVectorFormatDecoder* decoder = nullptr;
        m_decoders.Get(i, decoder);
        if (decoder != nullptr && decoder->canDecode(source))
            return decoder;
    }
    return nullptr;
}

unsigned KlyVectorImageDecoderImpl::internal_createImage(KlyMappedFileData const* source, KlyVectorImageData* data)
{
    if (source == nullptr || data == nullptr)
        return KLY_RESOURCE_LOADER_FAILED;
    kly::container::String const& path = source->getPath();
    KlyVectorFormatDecoder* decoder = findDecoder(source);
    if (decoder == nullptr)
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyVectorImageDecoderImpl::internal_createImage] No image decoder found for ", path);
        return KLY_RESOURCE_LOADER_FAILED;
    }
    // readHeader returns nothing, so a refused header is not noticed here. It leaves the data
    // without a record, and the failure has to come from allocate or decode.
    decoder->readHeader(source, data);
    // A failure from here on can leave a partly filled record in data. load drops it; for other
    // callers the data object's destructor does.
    if (!decoder->allocate(data))
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyVectorImageDecoderImpl::internal_createImage] Failure when allocating image buffer");
        return KLY_RESOURCE_LOADER_FAILED;
    }
    if (!decoder->decode(source, data))
    {
        klyres::trace(KLY_Decoder_Image, TraceLevelError,
                      "[KlyVectorImageDecoderImpl::internal_createImage] Failure when decoding ", path);
        return KLY_RESOURCE_LOADER_FAILED;
    }
    klyres::trace(KLY_Decoder_Image, TraceLevelInfo,
                  "[KlyVectorImageDecoderImpl::internal_createImage] Successfully loaded ", path);
    return KLY_RESOURCE_OK;
}
