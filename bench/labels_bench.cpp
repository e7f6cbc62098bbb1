// Glyph cache and label passes against raw FreeType, in the same run:
// - a glyph-cache hit (register and release of a cached glyph) against a
//   FreeType load and render of the same glyph;
// - a cold label pass (fresh cache: layout, rendering, packing, stream) of
//   a 20-character label against FreeType rendering its glyphs and copying
//   them into an atlas block.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "KlyTextEngineImpl.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/LabelProcessor.h"

namespace {

char const kText[] = "Label bench text 123";

struct Raw
{
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    Raw()
    {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, KLY_FONT_DEJAVU_SANS, 0, &face);
        FT_Set_Pixel_Sizes(face, 0, 16);
    }
    ~Raw()
    {
        FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
};

class Fonts : public zorv::FontSource
{
public:
    explicit Fonts(zorv::Allocator& a) : m_allocator(a) { engine = KlyTextEngineImpl::create(); }
    ~Fonts() override { KlyTextEngineImpl::destroy(engine); }
    KlyFontResource* acquireFont(uintptr_t) override
    {
        return zorv::createFontFileResource(m_allocator, kly::container::String(KLY_FONT_DEJAVU_SANS), 16);
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return engine; }
    KlyTextEngineImpl* engine;

private:
    zorv::Allocator& m_allocator;
};

bool noSubmit(zorv::StreamBuffer const&, zorv::LabelRenderer&, zorv::Allocator&, zorv::CommandBuffer&,
              zorv::Allocator&, void*)
{
    return true;
}

void BM_GlyphCacheHit(benchmark::State& state)
{
    zorv::HeapAllocator a;
    zorv::GlyphCache cache;
    cache.init(a, 256, 512, 1000);
    std::vector<uint8_t> pixels(9 * 12, 200);
    KlyGlyphBitmap b = {pixels.data(), 9, 12, 0, 12};
    zorv::GlyphHashTableItem* item = cache.registerGlyph(a, zorv::GlyphKey{1, 36}, b);
    for (auto _ : state)
    {
        zorv::GlyphHashTableItem* hit = cache.registerGlyph(a, zorv::GlyphKey{1, 36}, b);
        benchmark::DoNotOptimize(hit);
        cache.unregisterGlyph(hit);
    }
    cache.unregisterGlyph(item);
    cache.release(a);
}
BENCHMARK(BM_GlyphCacheHit);

void BM_RawFreeTypeGlyph(benchmark::State& state)
{
    Raw raw;
    FT_UInt g = FT_Get_Char_Index(raw.face, 'A');
    for (auto _ : state)
    {
        FT_Load_Glyph(raw.face, g, FT_LOAD_RENDER);
        benchmark::DoNotOptimize(raw.face->glyph->bitmap.buffer);
    }
}
BENCHMARK(BM_RawFreeTypeGlyph);

void BM_ColdLabelPass(benchmark::State& state)
{
    zorv::HeapAllocator heap;
    zorvtest::GuardedAllocator frame;
    Fonts fonts(heap);
    zorvtest::WidgetBuilder widgets;
    widgets.label(0, 0, 400, 30, kText);
    std::vector<zorv::WidgetCache*> labels = widgets.of(zorv::kRenderLabel);
    zorv::CommandBuffer* buffer = nullptr;
    zorv::CommandBuffer::create(heap, buffer);
    // The engine's own font caches are warm, as they are in a running
    // system; the glyph cache and the label are cold every time.
    for (int i = 0; i < 2; ++i)
    {
        zorv::LabelRenderer r;
        r.initGlyphCache(heap, 256, 512, 1000);
        r.process(labels.data(), 1, noSubmit, nullptr, fonts, heap, *buffer, frame);
        r.releaseLabelCaches(labels.data(), 1, heap);
        r.releaseGlyphCache(heap);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    for (auto _ : state)
    {
        zorv::LabelRenderer r;
        r.initGlyphCache(heap, 256, 512, 1000);
        benchmark::DoNotOptimize(r.process(labels.data(), 1, noSubmit, nullptr, fonts, heap, *buffer, frame));
        r.releaseLabelCaches(labels.data(), 1, heap);
        r.releaseGlyphCache(heap);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    zorv::CommandBuffer::destroy(heap, buffer);
}
BENCHMARK(BM_ColdLabelPass);

void BM_RawFreeTypeLabelGlyphs(benchmark::State& state)
{
    Raw raw;
    std::vector<uint8_t> atlas(256 * 512);
    for (auto _ : state)
    {
        uint32_t x = 0;
        for (char const* c = kText; *c != 0; ++c)
        {
            FT_Load_Char(raw.face, static_cast<FT_ULong>(*c), FT_LOAD_RENDER);
            FT_Bitmap const& bm = raw.face->glyph->bitmap;
            for (unsigned row = 0; row < bm.rows && row < 512; ++row)
                memcpy(&atlas[row * 256 + (x % 200)], bm.buffer + row * bm.pitch, bm.width < 56 ? bm.width : 56);
            x += bm.width + 1;
        }
        benchmark::DoNotOptimize(atlas.data());
    }
}
BENCHMARK(BM_RawFreeTypeLabelGlyphs);

} // namespace
