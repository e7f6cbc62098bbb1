/*
 * Lays out text and supplies glyph bitmaps from a script instead of a real font, so a test can
 * work out each position and pixel in advance. process() turns a string into a reference-counted
 * ScriptedGlyphs whose glyph indices are the code points themselves. forEachGlyphBitmap() takes
 * such indices back and sizes the bitmaps through the same scriptFor() lookup, so advances and
 * bitmaps agree as long as scripts is not changed in between. Each result points back at the
 * engine's liveResults counter, so the engine must outlive the results it made.
 */
#ifndef ZORV_SCRIPTED_TEXT_ENGINE_H
#define ZORV_SCRIPTED_TEXT_ENGINE_H

#include <map>
#include <stdint.h>
#include <string>
#include <vector>

#include "KlyTextEngine.h"

namespace zorvtest {

// A laid-out text of the scripted engine.
class ScriptedGlyphs : public KlyTextGlyphs
{
public:
    std::vector<uint32_t> indices;
    std::vector<KlyGlyphPosition> positions;
    std::vector<uint32_t> lines;
    int32_t width = 0;
    int32_t height = 0;
    // Starts at 1: the reference that process() hands to its caller, who gives it back with
    // release().
    int refs = 1;
    // The engine's count of live results, lowered when the last reference goes; null means nobody
    // counts.
    int* live = nullptr;

    int32_t getHeight() const override { return height; }
    int32_t getWidth() const override { return width; }
    void release() override
    {
        if (--refs == 0)
        {
            if (live != nullptr)
                --*live;
            delete this;
        }
    }
    void addRef() override { ++refs; }
    KlyGlyphList getGlyphs() const override
    {
        // The list borrows the vector's storage, so it is valid only while this object lives. An
        // empty text gives a null pointer and count 0.
        KlyGlyphList l = {indices.empty() ? nullptr : indices.data(), static_cast<uint32_t>(indices.size())};
        return l;
    }
    KlyGlyphPosition const* getPositions() const override { return positions.empty() ? nullptr : positions.data(); }
    uint32_t getLineCount() const override { return static_cast<uint32_t>(lines.size()); }
    uint32_t const* getLineGlyphCounts() const override { return lines.empty() ? nullptr : lines.data(); }
    KlyTextBox getBoundingBox() const override { return KlyTextBox{0, width, height, 0}; }
    int32_t getBlockTop() const override { return 0; }
    int32_t getBlockBottom() const override { return height; }
};

// A text engine with scripted glyphs: every code point is its own glyph
// index, with a bitmap of the scripted size (default 6 x 10, space 0 x 0)
// filled with the code's low byte; glyphs advance by width + 1 on a
// baseline at y = 10, lines 12 pixels apart on line feeds. Texts listed in
// failTexts lay out to null; glyphs listed in failGlyphs fail their bitmap.
class ScriptedTextEngine : public KlyTextEngine
{
public:
    // Metrics of one glyph. With nullPixels set the callback still gets the size and offsets, but
    // a null pixel pointer.
    struct Script
    {
        uint16_t width;
        uint16_t height;
        int16_t left;
        int16_t top;
        bool nullPixels;
    };

    std::map<uint32_t, Script> scripts;
    std::vector<std::string> failTexts;
    std::vector<uint32_t> failGlyphs;
    unsigned processCalls = 0;
    unsigned bitmapCalls = 0;
    int liveResults = 0;

    Script scriptFor(uint32_t code) const
    {
        // Scripts are looked up first, so a test can override even the space.
        auto it = scripts.find(code);
        if (it != scripts.end())
            return it->second;
        if (code == ' ')
            return Script{0, 0, 0, 0, false};
        return Script{6, 10, 0, 10, false};
    }

    void process(KlyTextGlyphs*& result, kly::container::String const& text,
                 KlyTextMeasureRequest const& request) override
    {
        ++processCalls;
        // Cleared first, so each early return below leaves the caller with null and not a stale
        // pointer.
        result = nullptr;
        // A null string counts as empty, so an empty entry in failTexts matches it too.
        std::string utf8 = text.getUTF8() != nullptr ? text.getUTF8() : "";
        for (auto const& f : failTexts)
            if (f == utf8)
                return;
        if (request.font == nullptr)
            return;
        ScriptedGlyphs* g = new ScriptedGlyphs();
        g->live = &liveResults;
        ++liveResults;
        int32_t x = 0, y = 10;
        uint32_t lineCount = 0;
        kly::container::String::iterator_t it;
        unsigned code = 0;
        if (text.initIteration(it, 0))
        {
            while (text.nextUnicode(it, code))
            {
                // A line feed closes the line and adds no glyph. With default sizes "ab\nc" puts a
                // at (0, 10), b at (7, 10) and c at (0, 22), with line counts 2 and 1, width 14
                // and height 24.
                if (code == '\n')
                {
                    g->lines.push_back(lineCount);
                    lineCount = 0;
                    x = 0;
                    y += 12;
                    continue;
                }
                Script s = scriptFor(code);
                g->indices.push_back(code);
                g->positions.push_back(KlyGlyphPosition{x, y});
                x += s.width + 1;
                ++lineCount;
                // The widest line wins; its width includes the one-pixel gap after the last glyph.
                if (x > g->width)
                    g->width = x;
            }
        }
        // The last line has no line feed to close it, so it is added here. Empty text thus has one
        // line of 0 glyphs and height 12, and the line counts add up to the number of indices.
        g->lines.push_back(lineCount);
        g->height = y + 2;
        result = g;
    }

    bool forEachGlyphBitmap(KlyTextMeasureRequest const&, KlyGlyphList const& glyphs,
                            KlyGlyphBitmapCallback const& callback) override
    {
        for (uint32_t i = 0; i < glyphs.count; ++i)
        {
            ++bitmapCalls;
            uint32_t code = glyphs.indices[i];
            // A failing glyph ends the walk: glyphs before it have reached the callback, later
            // ones do not, and bitmapCalls includes the failed one.
            for (uint32_t f : failGlyphs)
                if (f == code)
                    return false;
            Script s = scriptFor(code);
            // One byte per pixel, rows without padding. The buffer lasts for this pass of the loop
            // only, so a callback that keeps pixels must copy them. Codes 0x41 and 0x141 both fill
            // with 0x41.
            std::vector<uint8_t> pixels(static_cast<size_t>(s.width) * s.height, static_cast<uint8_t>(code & 0xFF));
            // A glyph without area, such as the default space, still reaches the callback, with
            // null pixels.
            KlyGlyphBitmap b = {s.nullPixels || pixels.empty() ? nullptr : pixels.data(), s.width, s.height, s.left,
                                s.top};
            if (!callback.function(callback.userData, i, code, b))
                return false;
        }
        return true;
    }
    bool forEachGlyphOutline(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphOutlineCallback const&) override
    {
        // Outlines are refused outright, without a callback call.
        return false;
    }
    void setReplacementGlyph(uint32_t) override {}
    void setMaxFaces(uint32_t) override {}
    void setMaxSizes(uint32_t) override {}
    void setMaxBytes(uint32_t) override {}
};

} // namespace zorvtest

#endif
