#ifndef KLY_IMAGE_DECODER_H
#define KLY_IMAGE_DECODER_H

class KlyImageFormatDecoder;
class KlyResourcer;

// The image decoder as the renderers reach it (interface 64 of a
// resourcer's registry).
class KlyImageDecoder
{
public:
    virtual ~KlyImageDecoder() {}
    // Appends a format decoder after those added before (not owned).
    virtual void addDecoder(KlyImageFormatDecoder* decoder) = 0;
    // Makes the conversion of decoded images into the renderer's pixel
    // codes for gray, gray-alpha, rgb and rgba images; false for codes that
    // do not fit their layouts.
    virtual bool installRecoder(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba) = 0;
    // The type id of "mem_image_<g>_<ga>_<rgb>_<rgba>", added when missing;
    // 65535 for a null resourcer.
    virtual unsigned short memImageFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb, int rgba) = 0;
    // The same for "mem_image_9_patch_<g>_<ga>_<rgb>_<rgba>".
    virtual unsigned short memImage9PatchFormat(KlyResourcer* resourcer, int gray, int grayAlpha, int rgb,
                                                int rgba) = 0;
};

#endif
