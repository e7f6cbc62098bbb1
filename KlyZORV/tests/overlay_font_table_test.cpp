#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KlyFontResourceDouble.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "zorv/OverlayFontTable.h"
#include "zorv/ZorvTrace.h"

using zorv::OverlayFontTable;

namespace {

class OverlayFonts : public zorv::FontSource
{
public:
    KlyFontResource* acquireFont(uintptr_t) override { return nullptr; }
    KlyFontResource* acquireFontFile(char const* path, uint32_t size) override
    {
        requestedPath = path;
        requestedSize = size;
        if (!haveFont)
            return nullptr;
        font.addRef();
        return &font;
    }
    KlyTextEngine* textEngine() override { return haveEngine ? &engine : nullptr; }

    bool haveFont = true;
    bool haveEngine = true;
    std::string requestedPath;
    uint32_t requestedSize = 0;
    klytest::FontResourceDouble font{"PT_Sans_Narrow.ttf", 12};
    zorvtest::ScriptedTextEngine engine;
};

} // namespace

TEST(OverlayFontTable, FontSizeFromTheDisplayHeight)
{
    uint32_t const cases[][2] = {{480, 12}, {200, 10}, {2000, 40}, {0, 10}, {4000, 40}, {799, 19}};
    for (auto const& c : cases)
        EXPECT_EQ(OverlayFontTable::fontSizeFor(c[0]), c[1]) << c[0];
}

TEST(OverlayFontTable, PacksThePrintableCharactersSortedByCode)
{
    zorvtest::GuardedAllocator a;
    OverlayFonts fonts;
    {
        OverlayFontTable table;
        ASSERT_EQ(table.init(fonts, 480, a), OverlayFontTable::kReady);
        EXPECT_EQ(fonts.requestedPath, "monitoring/PT_Sans_Narrow.ttf");
        EXPECT_EQ(fonts.requestedSize, 12u);
        EXPECT_EQ(table.count(), 95u);
        EXPECT_TRUE(table.isLoaded());
        EXPECT_TRUE(table.needsUpload());
        for (uint32_t i = 1; i < table.count(); ++i)
            EXPECT_LT(table.entries()[i - 1].code, table.entries()[i].code);
        OverlayFontTable::Entry const* a65 = table.findCode('A');
        ASSERT_NE(a65, nullptr);
        EXPECT_EQ(a65->size, 6u | (10u << 16));
        EXPECT_EQ(table.findCode(0x7F), nullptr);
        // Its pixels are in the atlas.
        uint32_t x = a65->position & 0xFFFF, y = a65->position >> 16;
        EXPECT_EQ(table.atlas()->pixels[y * 256 + x], 'A');
        table.releaseTexture(a);
        EXPECT_FALSE(table.isLoaded());
    }
    EXPECT_EQ(a.liveBlocks(), 0u);
    EXPECT_EQ(fonts.font.refs(), 1);
}

TEST(OverlayFontTable, LayoutSkipsCharactersWithoutGlyphs)
{
    zorvtest::GuardedAllocator a;
    OverlayFonts fonts;
    OverlayFontTable table;
    ASSERT_EQ(table.init(fonts, 480, a), OverlayFontTable::kReady);
    kly::container::String text;
    text.appendUTF8("A\xC3\xA9" "B\nC");
    std::vector<zorv::LabelVertex> v(64);
    float box[4] = {3e38f, 3e38f, -3e38f, -3e38f};
    // A, B and C have glyphs; the e-acute and the line feed none.
    EXPECT_EQ(table.layoutText(text, fonts.engine, v.data(), static_cast<uint32_t>(v.size()), box), 18u);
    // 'A' at pen (0, 10): left 5; top 10 - 10 - 10 + 12 - 5 = -3, so the
    // text moves down by 3 and 'A' starts at 0.
    EXPECT_FLOAT_EQ(v[1].x, 5);
    EXPECT_FLOAT_EQ(v[1].y, 0);
    // 'C' on the second line, 12 pixels lower.
    EXPECT_FLOAT_EQ(v[13].y, 12);
    EXPECT_FLOAT_EQ(box[0], 5);
    // The capacity bounds what is written.
    EXPECT_EQ(table.layoutText(text, fonts.engine, v.data(), 7, box), 6u);
    table.releaseTexture(a);
    EXPECT_EQ(fonts.engine.liveResults, 0);
}

// Glyphs stand at their bitmap's bearing from the pen: a descender reaches
// below the baseline that the other glyphs of its line sit on, and a side
// bearing moves the glyph right.
TEST(OverlayFontTable, GlyphsStandAtTheirBearingsOnOneBaseline)
{
    zorvtest::GuardedAllocator a;
    OverlayFonts fonts;
    // "y": 10 rows of which 3 below the baseline; "i": 2 columns of side
    // bearing, 8 rows all above it.
    fonts.engine.scripts['y'] = {6, 10, 0, 7, false};
    fonts.engine.scripts['i'] = {2, 8, 2, 8, false};
    OverlayFontTable table;
    ASSERT_EQ(table.init(fonts, 480, a), OverlayFontTable::kReady);
    kly::container::String text;
    text.appendUTF8("Ayi");
    std::vector<zorv::LabelVertex> v(64);
    float box[4] = {3e38f, 3e38f, -3e38f, -3e38f};
    ASSERT_EQ(table.layoutText(text, fonts.engine, v.data(), static_cast<uint32_t>(v.size()), box), 18u);
    // Vertex 0 is a glyph's left bottom corner, vertex 1 its left top.
    float baseline = v[0].y;  // the bottom of "A"
    struct Case
    {
        char const* glyph;
        unsigned first;
        float left, bottomBelowBaseline, height;
    } const cases[] = {{"A", 0, 5, 0, 10}, {"y", 6, 5 + 7, 3, 10}, {"i", 12, 5 + 14 + 2, 0, 8}};
    for (Case const& c : cases)
    {
        EXPECT_FLOAT_EQ(v[c.first].x, c.left) << c.glyph;
        EXPECT_FLOAT_EQ(v[c.first].y - baseline, c.bottomBelowBaseline) << c.glyph;
        EXPECT_FLOAT_EQ(v[c.first].y - v[c.first + 1].y, c.height) << c.glyph;
    }
    table.releaseTexture(a);
}

// A text whose tallest glyph would start above the screen moves down as a
// whole, by what that glyph lacks: every glyph keeps its place on the
// baseline. A text that starts on the screen stays where it is.
TEST(OverlayFontTable, ATextAboveTheScreenMovesDownAsAWhole)
{
    zorvtest::GuardedAllocator a;
    OverlayFonts fonts;
    // Tops of the bitmaps above the baseline: "i" 6, "y" 7 (3 of its 10
    // rows below), "T" 14. At font size 12 a glyph's top lands at
    // 12 - 5 - top, so only "T" starts above the screen, by 7.
    fonts.engine.scripts['i'] = {2, 6, 0, 6, false};
    fonts.engine.scripts['y'] = {6, 10, 0, 7, false};
    fonts.engine.scripts['T'] = {6, 14, 0, 14, false};
    OverlayFontTable table;
    ASSERT_EQ(table.init(fonts, 480, a), OverlayFontTable::kReady);
    struct Case
    {
        char const* text;
        std::vector<float> tops;
        float baseline;
    } const cases[] = {{"ii", {1, 1}, 7},    {"y", {0}, 7},         {"iT", {8, 0}, 14},
                       {"Ti", {0, 8}, 14},   {"yiT", {7, 8, 0}, 14}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text);
        kly::container::String text;
        text.appendUTF8(c.text);
        std::vector<zorv::LabelVertex> v(64);
        float box[4] = {3e38f, 3e38f, -3e38f, -3e38f};
        ASSERT_EQ(table.layoutText(text, fonts.engine, v.data(), static_cast<uint32_t>(v.size()), box),
                  6 * c.tops.size());
        for (size_t k = 0; k < c.tops.size(); ++k)
        {
            // Vertex 1 of a quad is its left top corner.
            EXPECT_FLOAT_EQ(v[6 * k + 1].y, c.tops[k]) << k;
            float const bearing = fonts.engine.scripts[static_cast<uint32_t>(c.text[k])].top;
            EXPECT_FLOAT_EQ(v[6 * k + 1].y + bearing, c.baseline) << k;
        }
        EXPECT_FLOAT_EQ(box[1], *std::min_element(c.tops.begin(), c.tops.end()));
    }
    table.releaseTexture(a);
    EXPECT_EQ(fonts.engine.liveResults, 0);
}

TEST(OverlayFontTable, ResultsWithoutFontEngineOrRoom)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    zorvtest::GuardedAllocator a;
    {
        OverlayFonts fonts;
        fonts.haveFont = false;
        OverlayFontTable table;
        EXPECT_EQ(table.init(fonts, 480, a), OverlayFontTable::kNoFont);
        EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 2, "[OverlayFontTable::init] loading default font failed!"));
    }
    {
        OverlayFonts fonts;
        fonts.haveEngine = false;
        OverlayFontTable table;
        EXPECT_EQ(table.init(fonts, 480, a), OverlayFontTable::kFailed);
        EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4, "[OverlayFontTable::init] Failed to get TextEngine!"));
    }
    {
        // Glyphs too large for one 256 x 256 atlas: the overlay runs
        // without text.
        OverlayFonts fonts;
        for (uint32_t c = 0x21; c <= 0x7E; ++c)
            fonts.engine.scripts[c] = zorvtest::ScriptedTextEngine::Script{30, 40, 0, 40, false};
        OverlayFontTable table;
        EXPECT_EQ(table.init(fonts, 2000, a), OverlayFontTable::kNoFont);
        EXPECT_FALSE(table.isLoaded());
    }
    EXPECT_EQ(a.liveBlocks(), 0u);
}
