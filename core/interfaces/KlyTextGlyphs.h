#ifndef KLY_TEXT_GLYPHS_H
#define KLY_TEXT_GLYPHS_H

#include <stdint.h>

// The glyph index list of a laid-out text (or any part of it).
struct KlyGlyphList
{
    uint32_t const* indices;
    uint32_t count;
};

// Pixel position of one glyph's pen point (x) and baseline (y); y grows
// downwards.
struct KlyGlyphPosition
{
    int32_t x;
    int32_t y;
};

// Bounding box in pixels; y grows downwards, so bottom >= top.
struct KlyTextBox
{
    int32_t left;
    int32_t right;
    int32_t bottom;
    int32_t top;
};

// A laid-out text: glyph indices, one position per glyph, per-line glyph
// counts and the box. Reference counted and shared with the caller; the
// caller's reference is given back with release, on any thread.
class KlyTextGlyphs
{
public:
    virtual ~KlyTextGlyphs() {}
    // Block bottom - block top; 0 without glyphs.
    virtual int32_t getHeight() const = 0;
    // Box right - box left; 0 without glyphs.
    virtual int32_t getWidth() const = 0;
    virtual void release() = 0;
    virtual void addRef() = 0;
    // Every glyph of every line, lines in text order, runs in visual order.
    virtual KlyGlyphList getGlyphs() const = 0;
    // One position per glyph of getGlyphs.
    virtual KlyGlyphPosition const* getPositions() const = 0;
    virtual uint32_t getLineCount() const = 0;
    // getLineCount entries: the glyphs of each emitted line.
    virtual uint32_t const* getLineGlyphCounts() const = 0;
    virtual KlyTextBox getBoundingBox() const = 0;
    // y of the first line's top and of the last line's bottom.
    virtual int32_t getBlockTop() const = 0;
    virtual int32_t getBlockBottom() const = 0;
};

// The older name of the laid-out text.
typedef KlyTextGlyphs TextGlyphs;

#endif
