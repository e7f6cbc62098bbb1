#include "text_test_support.h"

#if KLY_TEXT_HAVE_FREETYPE

#include <cstdio>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <hb-ft.h>
#include <hb-ot.h>

#include "KlyTestMemory.h"

using namespace texttest;
using kly::container::String;

namespace {

// Glyph index -> character of the characters of a text in a real font
// (read with a face of its own).
std::map<uint32_t, char32_t> glyphChars(char const* path, std::u32string const& chars)
{
    std::map<uint32_t, char32_t> out;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0)
        return out;
    if (FT_New_Face(lib, path, 0, &face) == 0)
    {
        for (char32_t c : chars)
            out[FT_Get_Char_Index(face, c)] = c;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return out;
}

class RealFontTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = KlyTextEngineImpl::create();
        ASSERT_NE(engine, nullptr);
        request.height = -1;
        request.truncationPolicy = 1;
        request.truncationSymbol = String("\xE2\x80\xA6");
    }
    void TearDown() override
    {
        if (HasFailure() && !last.null)
            dumpPng(*engine, request, last, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        KlyTextEngineImpl::destroy(engine);
    }
    Layout lay(char const* font, uint32_t size, char const* text)
    {
        fontResource.reset(new klytest::FontResourceDouble(font, size));
        request.font = fontResource.get();
        KlyTextGlyphs* g = nullptr;
        engine->process(g, String(text), request);
        last = readLayout(g);
        if (g != nullptr)
            g->release();
        return last;
    }
    // The line's glyphs in x order.
    static std::vector<uint32_t> lineByX(Layout const& l, size_t line)
    {
        size_t first = 0;
        for (size_t i = 0; i < line; ++i)
            first += l.lineCounts[i];
        std::vector<std::pair<int32_t, uint32_t>> v;
        for (size_t i = first; i < first + l.lineCounts[line]; ++i)
            v.emplace_back(l.positions[i].x, l.glyphs[i]);
        std::stable_sort(v.begin(), v.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        std::vector<uint32_t> out;
        for (auto const& p : v)
            out.push_back(p.second);
        return out;
    }
    // Every line fits the width, or is one glyph.
    void expectLinesFit(Layout const& l, int32_t width)
    {
        size_t first = 0;
        for (size_t i = 0; i < l.lines; ++i)
        {
            int32_t left = INT32_MAX, right = INT32_MIN;
            for (size_t k = first; k < first + l.lineCounts[i]; ++k)
            {
                left = std::min(left, l.positions[k].x);
                right = std::max(right, l.positions[k].x);
            }
            if (l.lineCounts[i] > 1)
            {
                EXPECT_LE(right - left, width) << "line " << i;
            }
            first += l.lineCounts[i];
        }
    }

    KlyTextEngineImpl* engine = nullptr;
    std::unique_ptr<klytest::FontResourceDouble> fontResource;
    KlyTextMeasureRequest request;
    Layout last;
};

} // namespace

TEST_F(RealFontTest, DejaVuHebrewWithLatinRunsInVisualOrder)
{
    char const* text = "abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D xyz";  // abc shalom xyz
    std::u32string chars = u32(text);
    auto names = glyphChars(KLY_FONT_DEJAVU_SANS, chars);
    request.width = 1000;
    Layout l = lay(KLY_FONT_DEJAVU_SANS, 20, text);
    ASSERT_EQ(l.lines, 1u);
    std::u32string visual;
    for (uint32_t g : lineByX(l, 0))
        visual.push_back(names.count(g) ? names[g] : U'?');
    EXPECT_EQ(utf8(visual), "abc \xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9 xyz");
}

TEST_F(RealFontTest, DejaVuBreaksOnlyAtBlanksAndKeepsTheWidth)
{
    char const* text = "the quick brown fox jumps over the lazy dog, again and again";
    request.width = 120;
    Layout whole;
    {
        KlyTextMeasureRequest saved = request;
        request.width = 100000;
        whole = lay(KLY_FONT_DEJAVU_SANS, 16, text);
        request = saved;
    }
    Layout l = lay(KLY_FONT_DEJAVU_SANS, 16, text);
    ASSERT_GT(l.lines, 3u);
    expectLinesFit(l, 120);
    // The lines' glyphs with one blank between lines give the whole text:
    // nothing else was dropped, and every break was at a blank.
    uint32_t blank = whole.glyphs[3];
    std::vector<uint32_t> joined;
    size_t k = 0;
    for (size_t i = 0; i < l.lines; ++i)
    {
        if (i > 0)
            joined.push_back(blank);
        for (size_t n = 0; n < l.lineCounts[i]; ++n)
            joined.push_back(l.glyphs[k++]);
    }
    EXPECT_EQ(joined, whole.glyphs);
}

TEST_F(RealFontTest, DejaVuSymbolAtTheCutEnd)
{
    std::u32string chars = u32("abcdefghijklmnopqrstuvwxyz\xE2\x80\xA6");
    auto names = glyphChars(KLY_FONT_DEJAVU_SANS, chars);
    request.width = 100;
    request.maxLineCount = 1;
    Layout l = lay(KLY_FONT_DEJAVU_SANS, 16, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_EQ(l.lines, 1u);
    std::vector<uint32_t> byX = lineByX(l, 0);
    ASSERT_GE(byX.size(), 2u);
    EXPECT_EQ(names[byX.back()], U'\u2026');
    EXPECT_EQ(names[byX.front()], U'a');
    EXPECT_LE(l.width, 100);
    request.truncationPolicy = 0;
    l = lay(KLY_FONT_DEJAVU_SANS, 16, "abcdefghijklmnopqrstuvwxyz");
    byX = lineByX(l, 0);
    ASSERT_GE(byX.size(), 2u);
    EXPECT_EQ(names[byX.front()], U'\u2026');
    EXPECT_EQ(names[byX.back()], U'z');
    EXPECT_LE(l.width, 100);
}

TEST_F(RealFontTest, AmiriLigaturesWrapAtBlanksRightToLeft)
{
    // "salam" (lam-alef ligature), "alaykum", "salam": joined forms.
    char const* word = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";
    std::string text = std::string(word) + " \xD8\xB9\xD9\x84\xD9\x8A\xD9\x83\xD9\x85 " + word;
    request.width = 100000;
    Layout whole = lay(KLY_FONT_AMIRI, 24, text.c_str());
    ASSERT_EQ(whole.lines, 1u);
    request.width = whole.width / 2;
    Layout l = lay(KLY_FONT_AMIRI, 24, text.c_str());
    EXPECT_GE(l.lines, 2u);
    expectLinesFit(l, request.width);
    // Right-to-left: each line's first word (logically) is at the right,
    // so the first glyph of the text sits at the right of line 0.
    ASSERT_FALSE(l.glyphs.empty());
    int32_t maxX = INT32_MIN;
    for (size_t i = 0; i < l.lineCounts[0]; ++i)
        maxX = std::max(maxX, l.positions[i].x);
    EXPECT_GT(maxX, 0);
}

// Every build's HarfBuzz is built with its allocator hooks on the memory
// manager (tools/linux-harfbuzz.sh, tools/mingw-libs.sh).

TEST(HarfBuzzMemory, ABuffersGlyphArraysComeFromTheMemoryManager)
{
    unsigned long long const start = KlyMemoryManager::getSysMemSize();
    hb_buffer_t* buffer = hb_buffer_create();
    ASSERT_TRUE(hb_buffer_allocation_successful(buffer));
    unsigned long long const created = KlyMemoryManager::getSysMemSize();
    unsigned const glyphs = 1000;
    ASSERT_TRUE(hb_buffer_pre_allocate(buffer, glyphs));
    EXPECT_GE(KlyMemoryManager::getSysMemSize() - created,
              glyphs * (sizeof(hb_glyph_info_t) + sizeof(hb_glyph_position_t)));
    hb_buffer_destroy(buffer);
    EXPECT_EQ(KlyMemoryManager::getSysMemSize(), start);
}

TEST(HarfBuzzMemory, APreAllocationTheMemoryManagerRefusesFails)
{
    hb_buffer_t* buffer = hb_buffer_create();
    ASSERT_TRUE(hb_buffer_allocation_successful(buffer));
    {
        klytest::FailAfter none(0);
        EXPECT_FALSE(hb_buffer_pre_allocate(buffer, 1000));
        EXPECT_GT(kly_mem_test_refused(), 0u);
    }
    hb_buffer_destroy(buffer);
}

namespace {

// What HarfBuzz makes of a font file at 96 px: whether the face kept its
// GPOS and GSUB, and the positions (26.6) of "q" + COMBINING ACUTE ACCENT.
struct MarkShaping
{
    bool positioning = false;
    bool substitution = false;
    std::vector<hb_glyph_position_t> positions;
};

MarkShaping shapeAcute(std::string const& path)
{
    MarkShaping out;
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0)
        return out;
    if (FT_New_Face(lib, path.c_str(), 0, &face) == 0 && FT_Set_Pixel_Sizes(face, 0, 96) == 0)
    {
        hb_font_t* font = hb_ft_font_create_referenced(face);
        out.positioning = hb_ot_layout_has_positioning(hb_font_get_face(font));
        out.substitution = hb_ot_layout_has_substitution(hb_font_get_face(font));
        hb_buffer_t* buffer = hb_buffer_create();
        uint32_t const text[] = {'q', 0x0301};
        hb_buffer_add_utf32(buffer, text, 2, 0, 2);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        unsigned count = 0;
        hb_glyph_position_t const* pos = hb_buffer_get_glyph_positions(buffer, &count);
        out.positions.assign(pos, pos + count);
        hb_buffer_destroy(buffer);
        hb_font_destroy(font);
    }
    if (face != nullptr)
        FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return out;
}

} // namespace

// HarfBuzz asks for a zero-size block for a layout table without lookups
// and takes null for out of memory: its hooks answer a block, so the face
// keeps the table. A GPOS kept leaves the mark where the font puts it (no
// offset, no advance: the glyph is drawn at the pen position after the
// base), as HarfBuzz does with the C library's allocator; without it,
// HarfBuzz's own mark positioning would raise and centre the mark.
TEST_F(RealFontTest, LayoutTablesWithoutLookupsAreKeptAndAMarkStaysWhereTheFontPutsIt)
{
    struct Case
    {
        char const* name;
        bool gpos;
        bool gsub;
    };
    for (Case const c : {Case{"empty-gpos.ttf", true, false}, Case{"empty-gsub.ttf", false, true}})
    {
        SCOPED_TRACE(c.name);
        klytest::TrueTypeSpec spec;
        spec.codePoints = {'q', 0x0301};
        spec.emptyGpos = c.gpos;
        spec.emptyGsub = c.gsub;
        std::string const path = writeFont(c.name, spec);
        MarkShaping const shaped = shapeAcute(path);
        EXPECT_EQ(c.gpos, shaped.positioning);
        EXPECT_EQ(c.gsub, shaped.substitution);
        if (c.gpos)
        {
            // The advance of 640 units of 1024 at 96 px is 60 px.
            ASSERT_EQ(2u, shaped.positions.size());
            EXPECT_EQ(60 * 64, shaped.positions[0].x_advance);
            EXPECT_EQ(0, shaped.positions[0].x_offset);
            EXPECT_EQ(0, shaped.positions[0].y_offset);
            EXPECT_EQ(0, shaped.positions[1].x_advance);
            EXPECT_EQ(0, shaped.positions[1].x_offset);
            EXPECT_EQ(0, shaped.positions[1].y_offset);
            // Through the text engine: the mark sits on the baseline at the
            // pen position after the base, and the ink box runs from the
            // base's pen point to the right edge of the mark's square (54 px
            // after its pen point).
            request.width = 1000;
            Layout const l = lay(path.c_str(), 96, "q\xCC\x81");
            ASSERT_EQ(2u, l.glyphs.size());
            EXPECT_EQ(l.positions[0].y, l.positions[1].y);
            EXPECT_EQ(l.positions[0].x + 60, l.positions[1].x);
            EXPECT_EQ(60 + 54, l.width);
        }
        std::remove(path.c_str());
    }
}

TEST_F(RealFontTest, AnAmiriLineShapedAndReleasedGivesItsMemoryBack)
{
    std::string const text = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xD8\xB9\xD9\x84\xD9\x8A\xD9\x83\xD9\x85";
    request.width = 100000;
    // The first layout makes the face, its size and the shaping font that
    // the next layout of the same font reuses.
    ASSERT_EQ(lay(KLY_FONT_AMIRI, 24, text.c_str()).lines, 1u);
    klytest::MemoryBalance balance;
    Layout const l = lay(KLY_FONT_AMIRI, 24, text.c_str());
    EXPECT_EQ(l.lines, 1u);
    EXPECT_FALSE(l.glyphs.empty());
    EXPECT_EQ(balance.leaked(), 0);
}

TEST_F(RealFontTest, LohitReordersTheVowelSign)
{
    // KA + VOWEL SIGN I: the sign is drawn left of the consonant.
    char const* text = "\xE0\xA4\x95\xE0\xA4\xBF";
    std::u32string chars = u32(text);
    auto names = glyphChars(KLY_FONT_LOHIT_DEVA, chars);
    request.width = 1000;
    Layout l = lay(KLY_FONT_LOHIT_DEVA, 32, text);
    ASSERT_EQ(l.lines, 1u);
    std::vector<uint32_t> byX = lineByX(l, 0);
    ASSERT_EQ(byX.size(), 2u);
    EXPECT_EQ(names[byX[1]], U'\u0915');
    EXPECT_NE(byX[0], byX[1]);
    // KA + VIRAMA + SSA is one glyph; words of such conjuncts wrap at
    // their blanks and every line keeps the width.
    EXPECT_EQ(lay(KLY_FONT_LOHIT_DEVA, 32, "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7").glyphs.size(), 1u);
    std::string word = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xA4\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA4\xBF";
    std::string words = word + " " + word + " " + word;
    request.width = 100000;
    Layout one = lay(KLY_FONT_LOHIT_DEVA, 32, word.c_str());
    Layout whole = lay(KLY_FONT_LOHIT_DEVA, 32, words.c_str());
    ASSERT_EQ(whole.lines, 1u);
    request.width = one.width + one.width / 2;
    l = lay(KLY_FONT_LOHIT_DEVA, 32, words.c_str());
    EXPECT_EQ(l.lines, 3u);
    for (size_t i = 0; i < l.lines; ++i)
        EXPECT_EQ(l.lineCounts[i], one.glyphs.size()) << i;
    expectLinesFit(l, request.width);
}

#endif
