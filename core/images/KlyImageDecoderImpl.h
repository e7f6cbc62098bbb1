#ifndef KLY_IMAGE_DECODER_IMPL_H
#define KLY_IMAGE_DECODER_IMPL_H

#include "container/KlyChunkArray.h"
#include "KlyImageDecoder.h"
#include "KlyImageFormatDecoder.h"
#include "KlyImageInfo.h"
#include "KlyResourcer.h"

class KlyMappedFileData;

// The image decoder of one model's resourcer: the registry of format
// decoders and the loaders that turn encoded images into decoded images
// ("encoded_mem_image" -> "mem_image" or "mem_image_9_patch", cost 20), into
// their headers ("image_info", cost 1), and decoded images into the pixel
// codes of a renderer (one recoder and two info loaders per installRecoder).
//
// A decoder serves the resourcer of its first installDecoder; every model
// has a decoder of its own. Call uninstallDecoder while that resourcer lives
// and before the decoder is destroyed.
class KlyImageDecoderImpl : public KlyImageDecoder
{
public:
    class HeaderLoader;
    class DecodeLoader;
    class Recoder;
    class InfoLoader;

    KlyImageDecoderImpl();
    ~KlyImageDecoderImpl() override;

    // KlyImageDecoder
    void addDecoder(KlyImageFormatDecoder* decoder) override;
    bool installRecoder(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba) override;
    unsigned short memImageFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba) override;
    unsigned short memImage9PatchFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba) override;

    // Registers the header and decode loaders with the resourcer, on the
    // first call only.
    void installDecoder(KlyResourcer* resourcer);
    // Takes every loader of this decoder out of its resourcer. Nothing is
    // installed again afterwards.
    void uninstallDecoder();

    // Decodes the source into the image: 0 on success, 3 on failure.
    unsigned internal_createImage(KlyMappedFileData const* source, KlyImageInfo* image);
    // Gives the image a pixel buffer for its layout, code, width and height
    // (dropping the border of a nine-patch file first).
    bool allocImage(KlyImageInfo* image);
    // Converts the image into the target codes (a copy of the pixels unless
    // the image alone holds them). False leaves the image as it was.
    bool recode(KlyImageInfo* image, int gray, int grayAlpha, int rgb, int rgba);

    // The first format decoder that takes the source; null for none.
    KlyImageFormatDecoder* findDecoder(KlyMappedFileData const* source);

    KlyResourcer* getResourcer() const { return m_resourcer; }
    unsigned getRecoderCount() const { return m_recoders.GetCount(); }

private:
    KlyImageDecoderImpl(KlyImageDecoderImpl const&) = delete;
    KlyImageDecoderImpl& operator=(KlyImageDecoderImpl const&) = delete;

    unsigned short formatId(KlyResourcer* resourcer, char const* base, int gray, int grayAlpha, int rgb, int rgba);

    KlyChunkArray<KlyImageFormatDecoder*> m_decoders;
    KlyChunkArray<Recoder*> m_recoders;
    KlyChunkArray<InfoLoader*> m_infoLoaders;
    DecodeLoader* m_decodeLoader;
    HeaderLoader* m_headerLoader;
    KlyResourcer* m_resourcer;
    bool m_uninstalled;
};

// The header of a decoded image: "image_info" data with its layout, size and
// opaque flag (always 1 for gray and rgb layouts); null when memory runs out.
KlyImageHeaderData* klyMakeImageHeader(unsigned short typeId, KlyResourceLoader* owner, uint32_t layout,
                                       uint32_t width, uint32_t height, uint32_t opaque);

#endif
