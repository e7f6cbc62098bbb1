#ifndef KLY_FONT_RESOURCE_H
#define KLY_FONT_RESOURCE_H

#include <stdint.h>

#include "container/KlyString.h"

// A font as the resourcer hands it out for a font property value: the path
// of the font file and the pixel size. Reference counted; the last release
// deletes it.
class KlyFontResource
{
public:
    virtual ~KlyFontResource() {}
    virtual void addRef() = 0;
    virtual void release() = 0;
    // The font file path.
    virtual kly::container::String const& getFontPath() const = 0;
    // The size in pixels.
    virtual uint32_t getPixelSize() const = 0;
};

#endif
