#ifndef KLY_PNG_H
#define KLY_PNG_H

#include "KlyImageFormatDecoder.h"

// PNG files through libpng. Palette images, gray images of fewer than 8
// bits, transparency chunks and 16-bit channels are turned into 8-bit
// KLY_PIXEL_GRAY, KLY_PIXEL_GRAY_ALPHA, KLY_PIXEL_RGB or KLY_PIXEL_RGBA. Images with
// nine-patch information are decoded whole, then their top and left border
// pixels give the stretch ranges and the pixels inside the border are
// kept. Every call makes and destroys its own libpng structures.
class KlyPng : public KlyImageFormatDecoder
{
public:
    KlyPng();
    ~KlyPng() override;

    bool detectType(KlyMappedFileData const* source) override;
    bool getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image) override;
    bool createImage(KlyMappedFileData const* source, KlyImageInfo* image) override;
};

#endif
