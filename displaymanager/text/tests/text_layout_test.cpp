/*
 * Checks line breaking, truncation, alignment, replacement glyphs, extreme requests and
 * bidirectional order with a generated font whose advances are whole pixels, so expected results
 * can be worked out by hand. The suite writes the font file once, and each test gets its own
 * engine and a request with defaults that it then changes. Tests call lay, which copies the
 * engine's result and releases it, and compare the copy.
 */
#include "text_test_support.h"

#include <climits>

using namespace texttest;
using kly::container::String;

#if KLY_TEXT_HAVE_FREETYPE

namespace {

// The writer font at 16 px: every glyph advances 10 px; ascent 12,
// descent 4, line height 16.
class LayoutTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        spec() = defaultSpec();
        path() = writeFont("layout_writer.ttf", spec());
    }
    // Built on first use and filled by SetUpTestSuite, which gtest runs once before the first
    // test. Its code points are read again later to turn glyph indices back into characters.
    static klytest::TrueTypeSpec& spec()
    {
        static klytest::TrueTypeSpec s;
        return s;
    }
    static std::string& path()
    {
        static std::string p;
        return p;
    }

    void SetUp() override
    {
        engine = KlyTextEngineImpl::create();
        ASSERT_NE(engine, nullptr);
        font.reset(new klytest::FontResourceDouble(path().c_str(), 16));
        request.font = font.get();
        // Room for 100 glyphs, so a short text wraps only where a test narrows the width. A height
        // of -1 sets no height limit.
        request.width = 1000;
        request.height = -1;
        request.truncationPolicy = 1;
        request.truncationSymbol = String("\xE2\x80\xA6");  // U+2026
    }
    // The drawing must come before the engine is destroyed, and it uses request.font, so that
    // pointer has to be valid here. The font member outlives the engine, as it goes with the
    // fixture.
    void TearDown() override
    {
        if (HasFailure() && !last.null)
            dumpPng(*engine, request, last, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        KlyTextEngineImpl::destroy(engine);
    }

    Layout lay(char const* text)
    {
        KlyTextGlyphs* g = nullptr;
        engine->process(g, String(text), request);
        // The copy is made before the release and kept in last, so TearDown can still draw it. A
        // null result stays visible as last.null.
        last = readLayout(g);
        if (g != nullptr)
            g->release();
        return last;
    }

    // Gives each line in left-to-right order of its glyphs, so expected strings in the tests are
    // what a reader sees, not the order of the input.
    std::vector<std::string> lines(Layout const& l) const
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < l.lines; ++i)
            out.push_back(utf8(l.lineText(i, spec().codePoints)));
        return out;
    }

    KlyTextEngineImpl* engine = nullptr;
    std::unique_ptr<klytest::FontResourceDouble> font;
    KlyTextMeasureRequest request;
    Layout last;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(LayoutTest, LinesFromLineFeedsWrapsAndTruncation)
{
    struct Row
    {
        char const* name;
        char const* text;
        int multiLine, width, height, maxLines, policy;
        char const* symbol;
        // Widths are in cells of 10 px. A width of 35 holds three letters, and a width of 5 still
        // takes one letter per line so that the layout advances. In "leading over lines", height
        // 32 allows two lines of three cells; the symbol takes one of the six, which leaves the
        // last five letters: the symbol with "fg", then "hij". In "wrapped then cut", the blank
        // after "def" stays because the line ends by truncation, not by a wrap.
        Lines expected;
    } const rows[] = {
        {"lf single", "a\nb", 0, 1000, -1, 0, 1, "\xE2\x80\xA6", {"a b"}},
        {"lf multi", "a\nb", 1, 1000, -1, 0, 1, "\xE2\x80\xA6", {"a", "b"}},
        {"escape multi", "a\\nb", 1, 1000, -1, 0, 1, "\xE2\x80\xA6", {"a", "b"}},
        {"escape single", "a\\nb", 0, 1000, -1, 0, 1, "\xE2\x80\xA6", {"a b"}},
        {"no blanks", "abcdefghij", 0, 35, -1, 0, 1, "", {"abc", "def", "ghi", "j"}},
        {"narrower than a glyph", "abc", 0, 5, -1, 0, 1, "", {"a", "b", "c"}},
        {"blank dropped", "abc def", 0, 50, -1, 0, 1, "", {"abc", "def"}},
        {"tab dropped", "abc\tdef", 0, 50, -1, 0, 1, "", {"abc", "def"}},
        {"hyphen and slash", "abc-def/ghi", 0, 50, -1, 0, 1, "", {"abc-d", "ef/gh", "i"}},
        {"last blank", "ab cd ef gh", 0, 60, -1, 0, 1, "", {"ab cd", "ef gh"}},
        {"height below a line", "abcdefghij", 0, 50, 10, 0, 1, "\xE2\x80\xA6", {"abcd\xE2\x80\xA6"}},
        {"three paragraphs, two lines", "ab\ncd\nef", 1, 1000, -1, 2, 1, "\xE2\x80\xA6", {"ab", "cd\xE2\x80\xA6"}},
        {"leading shows the end", "abcdefghij", 0, 50, 10, 0, 0, "\xE2\x80\xA6", {"\xE2\x80\xA6ghij"}},
        {"leading over lines", "abcdefghij", 0, 30, 32, 0, 0, "\xE2\x80\xA6", {"\xE2\x80\xA6" "fg", "hij"}},
        {"empty symbol", "abcdefghij", 0, 50, 10, 0, 1, "", {"abcde"}},
        {"wrapped then cut", "abc def ghi", 0, 50, 32, 0, 1, "\xE2\x80\xA6", {"abc", "def \xE2\x80\xA6"}},
        {"max lines one", "abc def", 0, 1000, -1, 1, 1, "\xE2\x80\xA6", {"abc def"}},
        {"empty paragraph", "a\n\nb", 1, 1000, -1, 0, 1, "", {"a", "", "b"}},
    };
    for (auto const& r : rows)
    {
        // The request is shared by the rows, so each row sets every field it depends on; a field
        // left out would keep the previous row's value.
        request.multiLine = static_cast<uint8_t>(r.multiLine);
        request.width = r.width;
        request.height = r.height;
        request.maxLineCount = r.maxLines;
        request.truncationPolicy = r.policy;
        request.truncationSymbol = String(r.symbol);
        Layout l = lay(r.text);
        EXPECT_EQ(lines(l), r.expected) << r.name;
    }
}

TEST_F(LayoutTest, TrailingBlankWrapGivesAnEmptySecondLine)
{
    request.width = 110;  // "hello world" exactly, not the blank behind it
    request.lineGap = 4;
    // The final blank would end at 120 px, past the width of 110. The wrap drops it, yet the line
    // it opened remains, with no glyphs.
    Layout l = lay("hello world ");
    EXPECT_EQ(lines(l), (Lines{"hello world", ""}));
    EXPECT_EQ(l.lines, 2u);
    // Each line takes 16 + 4 = 20 px, but no gap is counted after the last one: 40 - 4 = 36.
    EXPECT_EQ(l.height, 2 * 20 - 4);
    EXPECT_EQ(l.width, 110);
}

TEST_F(LayoutTest, PositionsBoxesAndAlignments)
{
    request.width = 100;
    request.height = 100;
    struct Row
    {
        int h, v;
        // The text is 20 px wide and 16 px high in a box of 100 by 100. That leaves 80 px across,
        // so centring starts at 40 and right alignment at 80, and 84 px down, so the block starts
        // at 42 or 84. The baseline lies the ascent of 12 below that. The unknown alignment 7 acts
        // like 0.
        int32_t x0, baseline;
    } const rows[] = {
        {0, 0, 0, 12}, {1, 0, 40, 12}, {2, 0, 80, 12}, {0, 1, 0, 42 + 12}, {0, 2, 0, 84 + 12}, {7, 7, 0, 12},
    };
    for (auto const& r : rows)
    {
        request.horizontalAlignment = r.h;
        request.verticalAlignment = r.v;
        Layout l = lay("ab");
        ASSERT_EQ(l.glyphs.size(), 2u);
        EXPECT_EQ(l.positions[0].x, r.x0) << r.h << r.v;
        EXPECT_EQ(l.positions[1].x, r.x0 + 10) << r.h << r.v;
        EXPECT_EQ(l.positions[0].y, r.baseline) << r.h << r.v;
        EXPECT_EQ(l.box.left, r.x0);
        EXPECT_EQ(l.box.right, r.x0 + 20);
        EXPECT_EQ(l.box.top, r.baseline - 12);
        // The box ends at the baseline, not at the descent, whereas the height below counts the
        // full line of 16.
        EXPECT_EQ(l.box.bottom, r.baseline);
        EXPECT_EQ(l.width, 20);
        EXPECT_EQ(l.height, 16);
    }
}

TEST_F(LayoutTest, GapBelowTheLineHeightBecomesZeroAndEmptyTextHasNoLines)
{
    request.multiLine = 1;
    // 16 - 100 would make the line height negative, so the gap is dropped and the baselines stay
    // 16 px apart.
    request.lineGap = -100;
    Layout l = lay("a\nb");
    ASSERT_EQ(l.glyphs.size(), 2u);
    EXPECT_EQ(l.positions[1].y - l.positions[0].y, 16);
    EXPECT_EQ(l.height, 32);
    Layout e = lay("");
    // An empty text still gives a result object, just one without lines; null is a different
    // outcome.
    EXPECT_FALSE(e.null);
    EXPECT_EQ(e.lines, 0u);
    EXPECT_EQ(e.width, 0);
    EXPECT_EQ(e.height, 0);
    EXPECT_TRUE(e.lineCounts.empty());
}

TEST_F(LayoutTest, ReplacementGlyphStandsInForMissingCharacters)
{
    Layout without = lay("a\xE2\x82\xAC");  // U+20AC is not in the font
    ASSERT_EQ(without.glyphs.size(), 2u);
    EXPECT_EQ(without.glyphs[1], 0u);
    engine->setReplacementGlyph('x');
    Layout with = lay("a\xE2\x82\xAC");
    ASSERT_EQ(with.glyphs.size(), 2u);
    // Index 0 is the missing glyph, so 'a' has index 1 and 'x', 23 letters later, has 24.
    EXPECT_EQ(with.glyphs[1], 1u + ('x' - 'a'));
    // A replacement the font lacks too leaves the missing glyph.
    engine->setReplacementGlyph(0x20AC);
    EXPECT_EQ(lay("a\xE2\x82\xAC").glyphs[1], 0u);
}

TEST_F(LayoutTest, ExtremeRequestsStayBounded)
{
    int32_t const widths[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    int32_t const heights[] = {INT32_MIN, -1, 0, 15, INT32_MAX};
    // With a line height of 16, a gap of -17 is the first value that takes the sum below zero.
    // Likewise the height of 15 above is one pixel short of a line.
    int32_t const gaps[] = {INT32_MIN, -17, 0, INT32_MAX};
    int32_t const maxLines[] = {INT32_MIN, 0, 1, INT32_MAX};
    request.multiLine = 1;
    for (int32_t w : widths)
        for (int32_t h : heights)
            for (int32_t g : gaps)
                for (int32_t m : maxLines)
                {
                    request.width = w;
                    request.height = h;
                    request.lineGap = g;
                    request.maxLineCount = m;
                    request.horizontalAlignment = 1;
                    request.verticalAlignment = 2;
                    Layout l = lay("ab cd\nef");
                    ASSERT_FALSE(l.null);
                    // Even a height too small for a line, or a width of zero, must leave one line.
                    EXPECT_GE(l.lines, 1u);
                    // The text has eight characters counting the blank and the line feed, which
                    // gives a ceiling for lines here and for glyphs below.
                    EXPECT_LE(l.lines, 8u);
                    size_t sum = 0;
                    for (uint32_t c : l.lineCounts)
                        sum += c;
                    // The glyphs of all lines are stored one after another, and readers find a
                    // line by adding up the counts before it, so the counts must cover the glyphs
                    // exactly.
                    EXPECT_EQ(sum, l.glyphs.size());
                    EXPECT_LE(l.glyphs.size(), 8u);
                }
}

TEST_F(LayoutTest, ZeroBoxFontKeepsALineHeightOfOne)
{
    klytest::TrueTypeSpec flat = defaultSpec();
    // Ascent and descent come from this box, so the line height works out as 0 and is raised to 1.
    // Without that, dividing a height by it would fail.
    flat.xMin = flat.yMin = flat.xMax = flat.yMax = 0;
    std::string p = writeFont("flat.ttf", flat);
    klytest::FontResourceDouble f(p.c_str(), 16);
    request.font = &f;
    request.multiLine = 1;
    request.height = 2;
    Layout l = lay("a\nb\nc");
    EXPECT_EQ(l.lines, 2u);  // (2 + 0) / 1 lines
    ASSERT_GE(l.glyphs.size(), 2u);
    EXPECT_EQ(l.positions[1].y - l.positions[0].y, 1);
    // The local font ends with this test, but TearDown may still draw with request.font.
    request.font = font.get();
}

TEST_F(LayoutTest, BidiRunsInVisualOrder)
{
    // Hebrew letters are right-to-left; Latin letters and the blank between
    // them follow the paragraph level set by the first strong character.
    struct Row
    {
        char const* text;
        // Glyphs from left to right. In the row with 12 between Hebrew letters the paragraph runs
        // right to left: the later letters stand leftmost and each Hebrew pair is reversed, while
        // the digits keep their order.
        char const* visual;
    } const rows[] = {
        {"abc \xD7\x90\xD7\x91\xD7\x92", "abc \xD7\x92\xD7\x91\xD7\x90"},
        {"\xD7\x90\xD7\x91\xD7\x92 abc", "abc \xD7\x92\xD7\x91\xD7\x90"},
        {"\xD7\x90\xD7\x91 12 \xD7\x92\xD7\x93", "\xD7\x93\xD7\x92 12 \xD7\x91\xD7\x90"},
        {"x\xE2\x80\xAE" "abc\xE2\x80\xAC" "y", "xcbay"},                  // override, controls removed
        {"\xD7\x90(\xD7\x91)", "(\xD7\x91)\xD7\x90"},                      // brackets mirrored
        {"a\xF0\x9D\x90\x80" "b", "a\xF0\x9D\x90\x80" "b"},                // outside the BMP
        {"\xD7\x90\xD7\x91 \xF0\x9D\x90\x80" "c", "\xF0\x9D\x90\x80" "c \xD7\x91\xD7\x90"},
        {"12 abc", "12 abc"},
    };
    for (auto const& r : rows)
    {
        Layout l = lay(r.text);
        ASSERT_EQ(l.lines, 1u) << r.text;
        EXPECT_EQ(utf8(l.lineText(0, spec().codePoints)), r.visual) << r.text;
    }
}

TEST_F(LayoutTest, BidiRunsStayInVisualOrderPerWrappedLine)
{
    // Seven cells hold "abc", the blank and three Hebrew letters, so "def" wraps.
    request.width = 70;
    Layout l = lay("abc \xD7\x90\xD7\x91\xD7\x92 def");
    EXPECT_EQ(lines(l), (Lines{"abc \xD7\x92\xD7\x91\xD7\x90", "def"}));
    // A right-to-left paragraph: the Hebrew run starts at the right.
    request.width = 60;
    // Lines are broken in logical order and reordered afterwards. The first six characters, two
    // Hebrew letters, a blank and "abc", fill 60 px and make line one. Reordering the whole text
    // first would put the last Hebrew word on line one instead.
    l = lay("\xD7\x90\xD7\x91 abc \xD7\x92\xD7\x93");
    EXPECT_EQ(lines(l), (Lines{"abc \xD7\x91\xD7\x90", "\xD7\x93\xD7\x92"}));
}

#endif
