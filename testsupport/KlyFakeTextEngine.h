#ifndef KLY_FAKE_TEXT_ENGINE_H
#define KLY_FAKE_TEXT_ENGINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "KlyTextEngine.h"

namespace klytest {

// A text engine with fixed metrics: every character is advance pixels wide
// per pixel of the font size, a line is lineHeight pixels per pixel of the
// size, and line feeds start new lines. It records every request it lays
// out (font path, pixel size, width, height, text); a layout has as many
// lines as the text (multi-line requests).
class FakeTextEngine : public KlyTextEngine
{
public:
    struct Request
    {
        std::string fontPath;
        uint32_t pixelSize;
        int32_t width;
        int32_t height;
        uint8_t multiLine;
        std::string text;
    };

    explicit FakeTextEngine(int32_t advance = 1, int32_t lineHeight = 2) : m_advance(advance), m_lineHeight(lineHeight) {}

    void process(KlyTextGlyphs*& result, kly::container::String const& text,
                 KlyTextMeasureRequest const& request) override
    {
        result = nullptr;
        Request r;
        r.fontPath = request.font != nullptr && !request.font->getFontPath().isEmpty()
                         ? request.font->getFontPath().getUTF8()
                         : "";
        r.pixelSize = request.font != nullptr ? request.font->getPixelSize() : 0;
        r.width = request.width;
        r.height = request.height;
        r.multiLine = request.multiLine;
        r.text = text.isEmpty() ? "" : text.getUTF8();
        requests.push_back(r);
        if (request.font == nullptr || refuse)
            return;
        int32_t size = static_cast<int32_t>(r.pixelSize);
        int32_t lines = 1;
        int32_t column = 0;
        int32_t widest = 0;
        kly::container::String::iterator_t it;
        unsigned codePoint = 0;
        bool more = !text.isEmpty() && text.initIteration(it, 0);
        while (more && text.nextUnicode(it, codePoint))
        {
            if (codePoint == '\n' && request.multiLine != 0)
            {
                ++lines;
                column = 0;
                continue;
            }
            ++column;
            if (column > widest)
                widest = column;
        }
        Glyphs* glyphs = new Glyphs(widest * m_advance * size, lines * m_lineHeight * size, live, static_cast<uint32_t>(lines));
        result = glyphs;
    }
    bool forEachGlyphBitmap(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphBitmapCallback const&) override
    {
        return false;
    }
    bool forEachGlyphOutline(KlyTextMeasureRequest const&, KlyGlyphList const&, KlyGlyphOutlineCallback const&) override
    {
        return false;
    }
    void setReplacementGlyph(uint32_t) override {}
    void setMaxFaces(uint32_t) override {}
    void setMaxSizes(uint32_t) override {}
    void setMaxBytes(uint32_t) override {}

    std::vector<Request> requests;
    // Laid-out texts not yet released.
    int live = 0;
    // When set, no text is laid out (the result stays null).
    bool refuse = false;

private:
    class Glyphs : public KlyTextGlyphs
    {
    public:
        Glyphs(int32_t width, int32_t height, int& live, uint32_t lines)
            : m_width(width), m_height(height), m_refs(1), m_live(live), m_lines(lines)
        {
            ++m_live;
        }
        int32_t getHeight() const override { return m_height; }
        int32_t getWidth() const override { return m_width; }
        void release() override
        {
            if (--m_refs == 0)
            {
                --m_live;
                delete this;
            }
        }
        void addRef() override { ++m_refs; }
        KlyGlyphList getGlyphs() const override { return KlyGlyphList(); }
        KlyGlyphPosition const* getPositions() const override { return nullptr; }
        uint32_t getLineCount() const override { return m_lines; }
        uint32_t const* getLineGlyphCounts() const override { return nullptr; }
        KlyTextBox getBoundingBox() const override { return KlyTextBox(); }
        int32_t getBlockTop() const override { return 0; }
        int32_t getBlockBottom() const override { return 0; }

    private:
        int32_t m_width;
        int32_t m_height;
        int m_refs;
        int& m_live;
        uint32_t m_lines;
    };

    int32_t m_advance;
    int32_t m_lineHeight;
};

} // namespace klytest

#endif
