#ifndef KLY_TEXT_ENGINE_H
#define KLY_TEXT_ENGINE_H

#include <stdint.h>

#include "KlyFontResource.h"
#include "KlyTextGlyphs.h"
#include "KlyTextMeasureRequest.h"
#include "container/KlyString.h"

// One rendered glyph: 8-bit coverage, rows of width bytes. Valid only during
// the callback.
struct KlyGlyphBitmap
{
    uint8_t const* pixels;
    uint16_t width;
    uint16_t height;
    int16_t left;
    int16_t top;
};

// One glyph outline in pixels. Segment types: 0 move-to, 1 line-to,
// 2 conic-to, 3 cubic-to; a move-to or line-to adds one point (x, y), a
// conic two (control, end), a cubic three. coordinateCount counts floats.
// Valid only during the callback.
struct KlyGlyphOutline
{
    enum : uint8_t { MoveTo = 0, LineTo = 1, ConicTo = 2, CubicTo = 3 };
    uint8_t* types;
    uint32_t typeCount;
    uint32_t typeCapacity;
    float* coordinates;
    uint32_t coordinateCount;
    uint32_t coordinateCapacity;
};

// (user data, position of the glyph in the list, glyph index, record) ->
// false to stop.
struct KlyGlyphBitmapCallback
{
    bool (*function)(void* userData, uint32_t position, uint32_t glyphIndex, KlyGlyphBitmap const& bitmap);
    void* userData;
};

struct KlyGlyphOutlineCallback
{
    bool (*function)(void* userData, uint32_t position, uint32_t glyphIndex, KlyGlyphOutline const& outline);
    void* userData;
};

// The display manager's text service (interface 88), one object registered
// in every core runtime. Every operation but the setters is serialised by
// an entry lock; callbacks run while the engine is busy and must not call
// the engine (such a call fails at once).
class KlyTextEngine
{
public:
    virtual ~KlyTextEngine() {}
    // Lays text out; result gets a reference to the laid-out text (release
    // it), or null when no font could be created for the request.
    virtual void process(KlyTextGlyphs*& result, kly::container::String const& text,
                         KlyTextMeasureRequest const& request) = 0;
    // Calls back for every glyph of the list with its bitmap in the
    // request's font; false when a callback answers false or a glyph cannot
    // be rendered (true for an empty list).
    virtual bool forEachGlyphBitmap(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                                    KlyGlyphBitmapCallback const& callback) = 0;
    // The same with glyph outlines.
    virtual bool forEachGlyphOutline(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                                     KlyGlyphOutlineCallback const& callback) = 0;
    // The character whose glyph replaces characters the font lacks; 0 none.
    virtual void setReplacementGlyph(uint32_t codePoint) = 0;
    // Cache limits; they take effect only before the first font is made.
    virtual void setMaxFaces(uint32_t n) = 0;
    virtual void setMaxSizes(uint32_t n) = 0;
    virtual void setMaxBytes(uint32_t n) = 0;
};

#endif
