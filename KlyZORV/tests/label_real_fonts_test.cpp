// Label passes with the real text engine and DejaVu Sans.
#include <gtest/gtest.h>

#include <vector>

#include "KlyTextEngineImpl.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/LabelProcessor.h"

#if defined(KLY_FONT_DEJAVU_SANS)

namespace {

class DejaVu : public zorv::FontSource
{
public:
    // The engine belongs to this object: it is made here, destroyed in the destructor, and checked
    // for null in the fixture's SetUp().
    explicit DejaVu(zorv::Allocator& a) : m_allocator(a) { engine = KlyTextEngineImpl::create(); }
    ~DejaVu() override { KlyTextEngineImpl::destroy(engine); }
    // The handle is the pixel size.
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        // A handle of 16 therefore asks for the DejaVu file at 16 pixels.
        return zorv::createFontFileResource(m_allocator, kly::container::String(KLY_FONT_DEJAVU_SANS),
                                            static_cast<uint32_t>(handle));
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return engine; }
    KlyTextEngineImpl* engine;

private:
    zorv::Allocator& m_allocator;
};

struct Pass
{
    // One vertex count per atlas page in the last stream seen, in page order.
    std::vector<uint32_t> counts;
};

// Passed to process() as its callback, with the fixture's result as argument. The old counts are
// cleared first, so what remains belongs to the latest call.
bool keep(zorv::StreamBuffer const& stream, zorv::LabelRenderer&, zorv::Allocator&, zorv::CommandBuffer&,
          zorv::Allocator&, void* argument)
{
    Pass& p = *static_cast<Pass*>(argument);
    p.counts.clear();
    for (uint32_t a = 0; a < stream.atlasCount; ++a)
        p.counts.push_back(stream.atlases[a].count);
    return true;
}

class RealLabels : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(fonts.engine, nullptr);
        ASSERT_TRUE(zorv::CommandBuffer::create(frame, buffer));
    }
    void TearDown() override
    {
        // The caches go first, then the queued commands are executed while the buffer still
        // exists. The heap check at the end runs while fonts is still alive, so nothing taken from
        // the heap for a font may be outstanding by then.
        std::vector<zorv::WidgetCache*> l = widgets.of(zorv::kRenderLabel);
        renderer.releaseLabelCaches(l.data(), static_cast<uint32_t>(l.size()), heap);
        renderer.releaseGlyphCache(heap);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
        zorv::CommandBuffer::destroy(frame, buffer);
        EXPECT_EQ(heap.liveBlocks(), 0u);
    }
    bool pass()
    {
        // The list is built anew on each pass, so a test only has to add a label to widgets.
        std::vector<zorv::WidgetCache*> l = widgets.of(zorv::kRenderLabel);
        bool ok = renderer.process(l.data(), static_cast<uint32_t>(l.size()), keep, &result, fonts, heap, *buffer,
                                   frame);
        zorv::CommandStatus s = 0;
        zorv::CommandBuffer::execute(s, *buffer, nullptr, nullptr, nullptr, &frame);
        return ok;
    }

    // The heap is declared before fonts, which keeps a reference to it, and is therefore destroyed
    // after it.
    zorvtest::GuardedAllocator heap, frame;
    DejaVu fonts{heap};
    zorv::CommandBuffer* buffer = nullptr;
    zorv::LabelRenderer renderer;
    zorvtest::WidgetBuilder widgets;
    Pass result;
};

} // namespace

TEST_F(RealLabels, HebrewWithLatinDrawsEveryGlyph)
{
    ASSERT_TRUE(renderer.initGlyphCache(heap, 256, 512, 1000));
    // "shalom" in Hebrew letters, then Latin.
    zorv::WidgetCache& l = widgets.label(0, 0, 300, 30, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D Kly", 16);
    ASSERT_TRUE(pass());
    zorv::LabelRenderCache const* c = zorv::LabelRenderer::labelCache(l);
    ASSERT_NE(c, nullptr);
    // Four Hebrew letters, a space and three Latin ones.
    EXPECT_EQ(c->glyphCount, 8u);
    // Seven glyphs have pixels: six vertices each.
    ASSERT_EQ(result.counts.size(), 1u);
    EXPECT_EQ(result.counts[0], 42u);
    EXPECT_EQ(c->draw.ranges[0].count, 42u);
}

TEST_F(RealLabels, TruncatedTextStaysInsideTheLabel)
{
    ASSERT_TRUE(renderer.initGlyphCache(heap, 256, 512, 1000));
    zorv::WidgetCache& l = widgets.label(0, 0, 60, 30, "A rather long label text", 16);
    l.label.truncationSymbol = const_cast<char*>("...");
    // The size counts the three dots without the terminating zero.
    l.label.truncationSymbolSize = 3;
    ASSERT_TRUE(pass());
    zorv::LabelRenderCache const* c = zorv::LabelRenderer::labelCache(l);
    ASSERT_NE(c, nullptr);
    EXPECT_GT(c->glyphCount, 0u);
    // The text has 24 characters, so fewer glyphs mean that some were cut.
    EXPECT_LT(c->glyphCount, 24u);
    for (uint32_t g = 0; g < c->glyphCount; ++g)
        EXPECT_LE(c->glyphs[g].x, 60) << g;
}

TEST_F(RealLabels, LargeTextSpreadsOverTwoAtlasPages)
{
    ASSERT_TRUE(renderer.initGlyphCache(heap, 128, 128, 1000));
    // Sixteen capitals at 60 pixels are expected to be too much for one page of this small cache.
    zorv::WidgetCache& l = widgets.label(0, 0, 2000, 200, "ABCDEFGHIJKLMNOP", 60);
    ASSERT_TRUE(pass());
    EXPECT_GE(renderer.glyphCache().atlasCount(), 2u);
    zorv::LabelRenderCache const* c = zorv::LabelRenderer::labelCache(l);
    ASSERT_NE(c, nullptr);
    uint32_t total = 0;
    for (uint32_t a = 0; a < c->draw.atlasCount; ++a)
    {
        // A page listed for the label must hold some of its glyphs, and the pages together must
        // hold 16 glyphs of six vertices, or 96.
        EXPECT_GT(c->draw.ranges[a].count, 0u) << a;
        total += c->draw.ranges[a].count;
    }
    EXPECT_EQ(total, 16u * 6u);
}

#endif
