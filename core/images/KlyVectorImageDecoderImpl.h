#ifndef KLY_VECTOR_IMAGE_DECODER_IMPL_H
#define KLY_VECTOR_IMAGE_DECODER_IMPL_H

#include "container/KlyChunkArray.h"
#include "KlyResourcer.h"
#include "KlyVectorImageData.h"

class KlyMappedFileData;

// One file format of the vector image decoder.
class KlyVectorFormatDecoder
{
public:
    // Whether the source is of this format.
    virtual bool canDecode(KlyMappedFileData const* source) = 0;
    // Gives the data its size and, for a header that is accepted, a record
    // with the header's counts.
    virtual void readHeader(KlyMappedFileData const* source, KlyVectorImageData* data) = 0;
    // The image's size from the header (0 and 0 without one).
    virtual void getSize(KlyMappedFileData const* source, int32_t& width, int32_t& height) = 0;
    // Reads the paths, paints, ramps and stops into the record.
    virtual bool decode(KlyMappedFileData const* source, KlyVectorImageData* data) = 0;
    virtual bool allocate(KlyVectorImageData* data) = 0;

protected:
    ~KlyVectorFormatDecoder() {}
};

// The vector image decoder as the renderers reach it (interface 76 of a
// resourcer's registry).
class KlyVectorImageDecoder
{
public:
    // Appends a format decoder after those added before (not owned).
    virtual void addDecoder(KlyVectorFormatDecoder* decoder) = 0;

protected:
    ~KlyVectorImageDecoder() {}
};

// The vector image decoder of one model's resourcer: the loader from
// "encoded_vector_mem_image" to "vector_mem_image" (cost 1) and the two
// loaders of the image's size ("image_info", layout rgba, not opaque) from
// the encoded file and from the decoded image. Register it in the
// resourcer's registry as its KlyVectorImageDecoder face.
class KlyVectorImageDecoderImpl : public KlyVectorImageDecoder, public KlyResourceLoader
{
public:
    class HeaderLoader;
    class InfoLoader;

    KlyVectorImageDecoderImpl();
    ~KlyVectorImageDecoderImpl();

    void addDecoder(KlyVectorFormatDecoder* decoder) override;

    // Registers the decoder (and on the first call its two size loaders)
    // with the resourcer. A decoder serves one resourcer.
    void installDecoder(KlyResourcer* resourcer);
    // Unregisters the decoder and its size loaders.
    void uninstallDecoder();

    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    // Frees the record with the data object.
    void deleteData(KlyResourceData* data) override;
    unsigned getCost() override;

    // Decodes the source into the data: 0 on success, 3 on failure.
    unsigned internal_createImage(KlyMappedFileData const* source, KlyVectorImageData* data);
    // The first format decoder that takes the source; null for none.
    KlyVectorFormatDecoder* findDecoder(KlyMappedFileData const* source);

    unsigned short getSourceTypeId() const { return m_sourceId; }
    unsigned short getTargetTypeId() const { return m_targetId; }

private:
    KlyVectorImageDecoderImpl(KlyVectorImageDecoderImpl const&) = delete;
    KlyVectorImageDecoderImpl& operator=(KlyVectorImageDecoderImpl const&) = delete;

    KlyChunkArray<KlyVectorFormatDecoder*> m_decoders;
    unsigned short m_sourceId;
    unsigned short m_targetId;
    HeaderLoader* m_headerLoader;
    InfoLoader* m_infoLoader;
    KlyResourcer* m_resourcer;
};

#endif
