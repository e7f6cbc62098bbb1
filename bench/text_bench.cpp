// Text engine: layout of a 2,000-character paragraph in DejaVu Sans 16 px
// against raw HarfBuzz shaping of the same lines, and warm glyph bitmaps
// against FT_Load_Glyph with rendering.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include "KlyFontResourceDouble.h"
#include "KlyTextEngineImpl.h"

namespace {

// Both variants hold the same words at the same positions, because a line feed takes the place of
// a blank. Only the separators differ.
std::string paragraph(bool lineFeeds)
{
    static char const* words[] = {"layout", "of", "the", "quick", "brown", "text", "engine", "wraps", "lines",
                                  "at", "blanks", "and", "shapes", "every", "run", "once"};
    std::string s;
    size_t line = 0, i = 0;
    while (s.size() < 2000)
    {
        std::string w = words[i++ % 16];
        // The 1 is the blank before the word, so a line may hold exactly 70 characters: the first
        // one reaches 63 after "and", 70 with "shapes", and breaks before "every".
        if (line + w.size() + 1 > 70 && lineFeeds)
        {
            s += "\n";
            line = 0;
        }
        else if (!s.empty())
        {
            s += " ";
            ++line;
        }
        s += w;
        line += w.size();
    }
    // The loop stops at or past 2000 characters, so the last word may be cut short.
    return s.substr(0, 2000);
}

std::vector<std::string> split(std::string const& s, char c)
{
    // Starting with one empty piece means that empty input gives one empty string, and adjacent or
    // trailing separators give empty pieces too.
    std::vector<std::string> out(1);
    for (char ch : s)
    {
        if (ch == c)
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

struct RawFont
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
    hb_buffer_t* buffer = nullptr;
    RawFont()
    {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, KLY_FONT_DEJAVU_SANS, 0, &face);
        // The size must be set before the HarfBuzz font is created, since that takes its scale
        // from the face. A width of 0 means the same as the height.
        FT_Set_Pixel_Sizes(face, 0, 16);
        font = hb_ft_font_create_referenced(face);
        buffer = hb_buffer_create();
    }
    ~RawFont()
    {
        // The HarfBuzz font holds its own reference to the face, so it goes first, then the face,
        // and the library last.
        hb_buffer_destroy(buffer);
        hb_font_destroy(font);
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // The line's advance in pixels.
    int shape(std::string const& line)
    {
        // One buffer serves all lines. The reset also clears script, direction and language, which
        // is why they are guessed anew for each line.
        hb_buffer_reset(buffer);
        hb_buffer_add_utf8(buffer, line.c_str(), static_cast<int>(line.size()), 0, static_cast<int>(line.size()));
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        unsigned n = 0;
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
        int64_t x = 0;
        for (unsigned i = 0; i < n; ++i)
            x += pos[i].x_advance;
        // Advances are in 1/64 pixel, so they are summed first and shifted once: 650 units become
        // 10 pixels. Shifting each advance would lose a fraction per glyph.
        return static_cast<int>(x >> 6);
    }
};

// The request points at the font inside the same object, so an Engine is passed by reference and
// not copied.
struct Engine
{
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    klytest::FontResourceDouble font{KLY_FONT_DEJAVU_SANS, 16};
    KlyTextMeasureRequest request;
    Engine()
    {
        request.font = &font;
        request.height = -1;
        request.multiLine = 1;
        // Far wider than any 70-character line at 16 px, so only line feeds break the text unless
        // a benchmark narrows the width.
        request.width = 100000;
    }
    ~Engine() { KlyTextEngineImpl::destroy(engine); }
    KlyTextGlyphs* lay(kly::container::String const& text)
    {
        // The result arrives through the pointer reference, and the caller has to release it.
        KlyTextGlyphs* g = nullptr;
        engine->process(g, text, request);
        return g;
    }
};

void BM_LayoutLineFeedParagraph(benchmark::State& state)
{
    Engine e;
    kly::container::String text(paragraph(true).c_str());
    e.lay(text)->release();  // warm
    for (auto _ : state)
    {
        KlyTextGlyphs* g = e.lay(text);
        benchmark::DoNotOptimize(g->getWidth());
        g->release();
    }
}
BENCHMARK(BM_LayoutLineFeedParagraph);

void BM_RawShapeLineFeedParagraph(benchmark::State& state)
{
    RawFont raw;
    // Splitting happens before the timed loop, so only shaping is measured.
    std::vector<std::string> lines = split(paragraph(true), '\n');
    for (auto _ : state)
    {
        int w = 0;
        for (auto const& l : lines)
            w += raw.shape(l);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_RawShapeLineFeedParagraph);

void BM_LayoutWrapped300(benchmark::State& state)
{
    Engine e;
    e.request.width = 300;
    kly::container::String text(paragraph(false).c_str());
    e.lay(text)->release();
    for (auto _ : state)
    {
        KlyTextGlyphs* g = e.lay(text);
        benchmark::DoNotOptimize(g->getLineCount());
        g->release();
    }
}
BENCHMARK(BM_LayoutWrapped300);

void BM_RawShapeWrapped300FinalLines(benchmark::State& state)
{
    RawFont raw;
    // The final lines of a greedy wrap at blanks into 300 px.
    std::vector<std::string> words = split(paragraph(false), ' '), lines;
    std::string line;
    for (auto const& w : words)
    {
        // Each candidate is shaped as a whole line, so effects between neighbouring glyphs count
        // in its width. A word that alone exceeds 300 px still gets a line, because an empty line
        // is never pushed.
        std::string next = line.empty() ? w : line + " " + w;
        if (!line.empty() && raw.shape(next) > 300)
        {
            lines.push_back(line);
            line = w;
        }
        else
        {
            line = next;
        }
    }
    // The loop pushes a line only when the next word overflows it, so the last one is added here.
    // The trial shaping above stays untimed; the loop below shapes each final line once.
    lines.push_back(line);
    for (auto _ : state)
    {
        int w = 0;
        for (auto const& l : lines)
            w += raw.shape(l);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK(BM_RawShapeWrapped300FinalLines);

std::vector<uint32_t> glyphsOf(Engine& e)
{
    KlyTextGlyphs* g = e.lay(kly::container::String(paragraph(true).substr(0, 400).c_str()));
    KlyGlyphList list = g->getGlyphs();
    // The indices are copied out before the release, so the result does not depend on the layout
    // object. Repeated glyphs stay in the list.
    std::vector<uint32_t> out(list.indices, list.indices + list.count);
    g->release();
    return out;
}

void BM_ForEachGlyphBitmapWarm(benchmark::State& state)
{
    Engine e;
    std::vector<uint32_t> glyphs = glyphsOf(e);
    KlyGlyphList list = {glyphs.data(), static_cast<uint32_t>(glyphs.size())};
    uint64_t sum = 0;
    // The lambda captures nothing, so it gets the sum through the user pointer. Adding up widths
    // makes the callback read each bitmap it is handed.
    KlyGlyphBitmapCallback cb = {[](void* u, uint32_t, uint32_t, KlyGlyphBitmap const& b) {
                                     *static_cast<uint64_t*>(u) += b.width;
                                     return true;
                                 },
                                 &sum};
    e.engine->forEachGlyphBitmap(e.request, list, cb);  // warm the cache
    for (auto _ : state)
        benchmark::DoNotOptimize(e.engine->forEachGlyphBitmap(e.request, list, cb));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(glyphs.size()));
}
BENCHMARK(BM_ForEachGlyphBitmapWarm);

void BM_FTLoadGlyphRender(benchmark::State& state)
{
    Engine e;
    std::vector<uint32_t> glyphs = glyphsOf(e);
    RawFont raw;
    for (auto _ : state)
    {
        uint64_t sum = 0;
        for (uint32_t g : glyphs)
        {
            // The indices come from the engine's layout but fit this face, as both use the same
            // font file. Each load overwrites the face's one glyph slot, so the width is read
            // before the next.
            FT_Load_Glyph(raw.face, g, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP);
            sum += raw.face->glyph->bitmap.width;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(glyphs.size()));
}
BENCHMARK(BM_FTLoadGlyphRender);

} // namespace
