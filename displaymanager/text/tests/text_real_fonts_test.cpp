#include "text_test_support.h"

#if KLY_TEXT_HAVE_FREETYPE

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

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
