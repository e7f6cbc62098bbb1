#ifndef KLY_JPEG_H
#define KLY_JPEG_H

#include "pd/KlyThreadPD.h"
#include "KlyImageFormatDecoder.h"

// JPEG files through TurboJPEG: gray images decode as KLY_PIXEL_GRAY, all
// others as KLY_PIXEL_RGB. One decompressor handle lives with the decoder;
// every use of it is serialised by the decoder's lock.
class KlyJpeg : public KlyImageFormatDecoder
{
public:
    KlyJpeg();
    ~KlyJpeg() override;

    bool detectType(KlyMappedFileData const* source) override;
    bool getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image) override;
    bool createImage(KlyMappedFileData const* source, KlyImageInfo* image) override;

private:
    KlyJpeg(KlyJpeg const&) = delete;
    KlyJpeg& operator=(KlyJpeg const&) = delete;

    void* m_handle;
    KlyCriticalSectionPD m_section;
    bool m_busy;
};

#endif
