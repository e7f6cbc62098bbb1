#ifndef KLY_IMAGE_FORMAT_DECODER_H
#define KLY_IMAGE_FORMAT_DECODER_H

class KlyImageInfo;
class KlyMappedFileData;

// One file format of the image decoder (PNG, PPM, JPEG). The source is the
// mapped file ("encoded_mem_image").
class KlyImageFormatDecoder
{
public:
    virtual ~KlyImageFormatDecoder() {}
    // Whether the bytes are of this format.
    virtual bool detectType(KlyMappedFileData const* source) = 0;
    // Fills width, height, layout, code and bytes per row.
    virtual bool getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image) = 0;
    // Writes the pixels into the buffer that allocImage gave the image.
    virtual bool createImage(KlyMappedFileData const* source, KlyImageInfo* image) = 0;
};

#endif
