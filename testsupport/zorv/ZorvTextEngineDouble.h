/*
 * Stands in where a text engine must be present but no text is wanted: layout gives null, and the
 * glyph walks report success without calling back.
 */
#ifndef ZORV_TEXT_ENGINE_DOUBLE_H
#define ZORV_TEXT_ENGINE_DOUBLE_H

#include "KlyTextEngine.h"

namespace zorvtest {

// A text engine (interface 88) that lays nothing out and counts its calls.
class TextEngineDouble : public KlyTextEngine
{
public:
    void process(KlyTextGlyphs*& result, kly::container::String const&, KlyTextMeasureRequest const&) override
    {
        ++processCalls;
        result = nullptr;
    }
    bool forEachGlyphBitmap(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphBitmapCallback const&) override
    {
        // True with no callback call: the caller sees no failure, but gets no bitmap either.
        return true;
    }
    bool forEachGlyphOutline(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphOutlineCallback const&) override
    {
        return true;
    }
    void setReplacementGlyph(uint32_t codePoint) override { replacement = codePoint; }
    void setMaxFaces(uint32_t) override {}
    void setMaxSizes(uint32_t) override {}
    void setMaxBytes(uint32_t) override {}

    unsigned processCalls = 0;
    // The code point last set, 0 before the first call.
    uint32_t replacement = 0;
};

} // namespace zorvtest

#endif
