/*
 * Drives the label renderer through whole passes with a fake font source, a scripted text engine
 * and no graphics device. A pass lays out the labels that need it and hands one vertex stream to a
 * callback, which copies it for the test to inspect. The stream's memory is released later through
 * the command buffer, so a test runs the frame after each pass. The fixture's teardown then checks
 * for leaked blocks, layout results and font references, which makes every test a leak test too.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KlyFontResourceDouble.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/LabelProcessor.h"
#include "zorv/ZorvTrace.h"

using zorv::LabelRenderer;
using zorv::LabelVertex;
using zorv::StreamBuffer;

namespace {

// Fonts for handles 1..9; other handles fail to load.
class FakeFonts : public zorv::FontSource
{
public:
    // Every success adds a reference to the one shared font, and the renderer has to give it back.
    // Teardown expects the count to be 1 again, the double's own reference.
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        if (handle == 0 || handle > 9)
            return nullptr;
        font.addRef();
        return &font;
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return &engine; }

    klytest::FontResourceDouble font{"fake.ttf", 12};
    zorvtest::ScriptedTextEngine engine;
};

// Holds only the latest stream, one vertex list for each atlas, while calls counts all
// submissions.
struct Submitted
{
    unsigned calls = 0;
    std::vector<std::vector<LabelVertex>> atlases;
};

// Copies the vertices because the stream is freed when the frame runs, before the tests look at
// them. The untyped argument must point to a Submitted.
bool submit(StreamBuffer const& stream, LabelRenderer&, zorv::Allocator&, zorv::CommandBuffer&, zorv::Allocator&,
            void* argument)
{
    Submitted& s = *static_cast<Submitted*>(argument);
    ++s.calls;
    s.atlases.clear();
    for (uint32_t a = 0; a < stream.atlasCount; ++a)
        s.atlases.emplace_back(stream.atlases[a].vertices, stream.atlases[a].vertices + stream.atlases[a].count);
    return true;
}

class LabelPass : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(zorv::CommandBuffer::create(commands, buffer));
        ASSERT_TRUE(renderer.initGlyphCache(heap, 128, 128, 1000));
    }
    void TearDown() override
    {
        // The order matters: labels give up their caches while the glyph cache still exists, then
        // the queued frees run, and only then does the command buffer go. The checks below would
        // otherwise count blocks still waiting in the queue.
        std::vector<zorv::WidgetCache*> labels = widgets.of(zorv::kRenderLabel);
        renderer.releaseLabelCaches(labels.data(), static_cast<uint32_t>(labels.size()), heap);
        renderer.releaseGlyphCache(heap);
        runFrame();
        zorv::CommandBuffer::destroy(commands, buffer);
        EXPECT_EQ(heap.liveBlocks(), 0u);
        EXPECT_EQ(frame.liveBlocks(), 0u);
        EXPECT_EQ(fonts.engine.liveResults, 0);
        EXPECT_EQ(fonts.font.refs(), 1);
    }
    // Only records; the stream buffer stays allocated until runFrame is called.
    bool pass()
    {
        std::vector<zorv::WidgetCache*> labels = widgets.of(zorv::kRenderLabel);
        bool ok = renderer.process(labels.data(), static_cast<uint32_t>(labels.size()), submit, &submitted, fonts,
                                   heap, *buffer, frame);
        return ok;
    }
    // Runs the teardown queue (frees the stream buffer).
    void runFrame()
    {
        zorv::CommandStatus status = 0;
        zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    // A label without a cache and an atlas the label does not reach both read as an empty range,
    // so tests can compare without null checks.
    static zorv::LabelRange range(zorv::WidgetCache const& c, uint32_t atlas)
    {
        zorv::LabelRenderCache const* lc = LabelRenderer::labelCache(c);
        if (lc == nullptr || atlas >= lc->draw.atlasCount)
            return zorv::LabelRange{0, 0};
        return lc->draw.ranges[atlas];
    }

    // Separate allocators let a test make heap and frame fail while creation of the command buffer
    // still works, and show which of them leaked.
    zorvtest::GuardedAllocator heap, frame, commands;
    zorv::CommandBuffer* buffer = nullptr;
    LabelRenderer renderer;
    FakeFonts fonts;
    zorvtest::WidgetBuilder widgets;
    Submitted submitted;
};

} // namespace

TEST_F(LabelPass, UnchangedLabelIsNotLaidOutAgain)
{
    zorv::WidgetCache& l = widgets.label(0, 0, 100, 20, "Hi");
    ASSERT_TRUE(pass());
    runFrame();
    EXPECT_EQ(fonts.engine.processCalls, 1u);
    EXPECT_EQ(submitted.calls, 1u);
    EXPECT_EQ(renderer.passCounter(), 1u);
    EXPECT_EQ(range(l, 0).first, 0u);
    // Two glyphs of two triangles each, 2 * 6 = 12 vertices.
    EXPECT_EQ(range(l, 0).count, 12u);
    // Nothing changed: no layout, no stream, the pass counter stays and
    // the label keeps its range.
    ASSERT_TRUE(pass());
    runFrame();
    EXPECT_EQ(fonts.engine.processCalls, 1u);
    EXPECT_EQ(submitted.calls, 1u);
    EXPECT_EQ(renderer.passCounter(), 1u);
    EXPECT_EQ(range(l, 0).count, 12u);
    // A re-process mark rebuilds the stream without a new layout.
    LabelRenderer::labelCache(l)->reprocess = true;
    ASSERT_TRUE(pass());
    runFrame();
    EXPECT_EQ(fonts.engine.processCalls, 1u);
    EXPECT_EQ(submitted.calls, 2u);
    EXPECT_FALSE(LabelRenderer::labelCache(l)->reprocess);
}

TEST_F(LabelPass, QuadsAndTextureCoordinates)
{
    widgets.label(0, 0, 100, 20, "AB");
    ASSERT_TRUE(pass());
    runFrame();
    ASSERT_EQ(submitted.atlases.size(), 1u);
    std::vector<LabelVertex> const& v = submitted.atlases[0];
    ASSERT_EQ(v.size(), 12u);
    // 'A' at pen (0, 10) with top bearing 10: quad (0, 0)..(6, 10), atlas
    // rectangle (0, 0, 6, 10) of 128 x 128.
    EXPECT_FLOAT_EQ(v[0].x, 0);
    // Vertex 0 is the quad's lower left corner, vertex 1 lies on the top edge and vertex 5 on the
    // right edge.
    EXPECT_FLOAT_EQ(v[0].y, 10);
    EXPECT_FLOAT_EQ(v[0].v, 10.0f / 128);
    EXPECT_FLOAT_EQ(v[1].y, 0);
    EXPECT_FLOAT_EQ(v[5].x, 6);
    EXPECT_FLOAT_EQ(v[5].u, 6.0f / 128);
    // 'B' at pen x 7, packed at x 7 behind 'A' and its padding.
    EXPECT_FLOAT_EQ(v[6].x, 7);
    EXPECT_FLOAT_EQ(v[6].u, 7.0f / 128);
}

TEST_F(LabelPass, GlyphsOutsideTheLabelAreClipped)
{
    widgets.label(0, 0, 10, 8, "AB");
    ASSERT_TRUE(pass());
    runFrame();
    std::vector<LabelVertex> const& v = submitted.atlases[0];
    ASSERT_EQ(v.size(), 12u);
    // 'A' cut at y 8 of 10: v runs to 8 / 128.
    EXPECT_FLOAT_EQ(v[0].y, 8);
    EXPECT_FLOAT_EQ(v[0].v, 8.0f / 128);
    // 'B' (x 7..13) cut at x 10: u from 7/128 to 10/128.
    EXPECT_FLOAT_EQ(v[11].x, 10);
    // Three of the six columns of 'B' remain, and the texture is cut by the same amount: 7 + 3 =
    // 10. Without that the glyph would be squeezed instead of clipped.
    EXPECT_FLOAT_EQ(v[11].u, 10.0f / 128);
}

TEST_F(LabelPass, LabelOverTwoAtlasesGivesTwoRanges)
{
    // Two glyphs 100 wide and 100 high cannot share a 128 x 128 atlas, so the second opens a new
    // one.
    fonts.engine.scripts['X'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    fonts.engine.scripts['Y'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    zorv::WidgetCache& l = widgets.label(0, 0, 300, 200, "XY");
    ASSERT_TRUE(pass());
    runFrame();
    EXPECT_EQ(renderer.glyphCache().atlasCount(), 2u);
    EXPECT_EQ(range(l, 0).count, 6u);
    EXPECT_EQ(range(l, 1).count, 6u);
    // Ranges count from the start of their own atlas's vertices, not from the start of the whole
    // stream.
    EXPECT_EQ(range(l, 1).first, 0u);
}

TEST_F(LabelPass, AFailingLabelAmongGoodOnes)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure, &KLY_ZORV_Warning});
    fonts.engine.failTexts.push_back("bad");
    zorv::WidgetCache& a = widgets.label(0, 0, 100, 20, "one");
    zorv::WidgetCache& bad = widgets.label(0, 0, 100, 20, "bad");
    zorv::WidgetCache& noFont = widgets.label(0, 0, 100, 20, "font", 42);
    zorv::WidgetCache& c = widgets.label(0, 0, 100, 20, "two");
    // One failed label makes the whole pass report false, yet the good labels are still submitted.
    EXPECT_FALSE(pass());
    runFrame();
    EXPECT_EQ(submitted.calls, 1u);
    EXPECT_EQ(range(a, 0).count, 18u);
    // "one" takes 3 * 6 = 18 vertices and "two" follows directly, so the failed labels between
    // them leave no gap.
    EXPECT_EQ(range(c, 0).first, 18u);
    EXPECT_EQ(range(c, 0).count, 18u);
    EXPECT_EQ(range(bad, 0).count, 0u);
    EXPECT_EQ(range(noFont, 0).count, 0u);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4, "[LabelRenderer::loadGlyphs] processMultiLineString failed!"));
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4, "[LabelRenderer::loadGlyphs] Could not load font."));
    unsigned warnings = 0;
    for (auto const& t : traces.texts())
        warnings += t.rfind(std::to_string(KLY_TRACE_ID_ZORV_Warning) + ":", 0) == 0 ? 1 : 0;
    // Two labels failed, but the pass warns once.
    EXPECT_EQ(warnings, 1u);
    // The failed label is tried again next pass.
    unsigned calls = fonts.engine.processCalls;
    EXPECT_FALSE(pass());
    runFrame();
    // Only "bad" reaches the engine again. The label with font 42 fails before layout, and the
    // good ones are unchanged.
    EXPECT_EQ(fonts.engine.processCalls, calls + 1);
}

TEST_F(LabelPass, EmptyTextDrawsNothingAndReleasesGlyphs)
{
    zorv::WidgetCache& l = widgets.label(0, 0, 100, 20, "AB");
    widgets.label(0, 0, 100, 20, "C");
    ASSERT_TRUE(pass());
    runFrame();
    widgets.setText(l, "");
    ASSERT_TRUE(pass());
    runFrame();
    EXPECT_EQ(range(l, 0).count, 0u);
    ASSERT_NE(renderer.glyphCache().unusedHead(), nullptr);
    // A glyph no label uses any more stays in the cache with count 0, so it can still be found.
    EXPECT_EQ(renderer.glyphCache().find(zorv::GlyphKey{1, 'A'})->refCount, 0u);
    // Shared glyphs survive a text change: "AB" -> "BA" keeps 'B' used.
    zorv::WidgetCache& m = widgets.label(0, 0, 100, 20, "AB");
    ASSERT_TRUE(pass());
    runFrame();
    widgets.setText(m, "BA");
    ASSERT_TRUE(pass());
    runFrame();
    // The new text's reference replaces the old one, so the count is neither 0 nor 2.
    EXPECT_EQ(renderer.glyphCache().find(zorv::GlyphKey{1, 'B'})->refCount, 1u);
    EXPECT_EQ(range(m, 0).count, 12u);
}

TEST_F(LabelPass, OutOfMemoryAnywhereLeavesNoLeak)
{
    widgets.label(0, 0, 100, 20, "Hello");
    widgets.label(0, 0, 100, 20, "World");
    // Each round lets one more allocation succeed, moving the failure a step further into the
    // pass. The labels are marked invalid after each round, since unchanged ones would skip layout
    // and its allocations.
    for (long allowed = 0; allowed < 40; ++allowed)
    {
        heap.failAfter(allowed);
        frame.failAfter(allowed);
        // The result is ignored because early rounds may fail and later ones succeed; what counts
        // is that nothing leaks.
        pass();
        runFrame();
        heap.failAfter(-1);
        frame.failAfter(-1);
        // Force the next pass to lay out again.
        for (zorv::WidgetCache* c : widgets.of(zorv::kRenderLabel))
            if (LabelRenderer::labelCache(*c) != nullptr)
                LabelRenderer::labelCache(*c)->valid = false;
    }
    // With memory back, the same renderer must recover fully from the failed rounds.
    EXPECT_TRUE(pass());
    runFrame();
}
