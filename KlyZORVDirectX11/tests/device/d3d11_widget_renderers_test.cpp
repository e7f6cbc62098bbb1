// The rectangle renderer, the render core and the frame read-back: logic on
// the recording render context, pictures and read-back on wine's Direct3D
// over llvmpipe with an Xvfb of the test's own.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dStoreRig.h"
#include "D3dFrameImage.h"
#include "D3dTestDisplay.h"
#include "RecordingRenderContext.h"
#include "ReferenceImage.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "ZorvWidgetBuilder.h"
#include "commands/SendToRemoteFBCommand.h"
#include "datastore/D3d11DataStore.h"
#include "rendercontext/RenderContextImpl.h"
#include "rendercore/D3d11RenderCore.h"
#include "widgets/D3d11RectangleRenderer.h"

using namespace zorv::d3d11;
using zorv::CommandBuffer;
using zorv::WidgetCache;
using zorvtest::Image;
using zorvtest::WidgetBuilder;

namespace {

// Renderer logic: one frame of rectangles each, what the frame records and
// draws.
TEST(D3d11RectangleRendererTest, FramesOfRectangles)
{
    // The expected draws are compared as a sorted list, so a case fixes which draws are made, with
    // their counts and instance ranges, but not the order in which they run.
    struct Case
    {
        char const* name;
        // Widgets: fill RGBA, border, border RGBA, draw order (0: the
        // builder's), clipped.
        struct W
        {
            // Alpha is the low byte: 0xFF0000FF is opaque red, while 0xFF000000 has alpha 0 and
            // must not be drawn even though its red is full.
            uint32_t fill;
            uint32_t border;
            uint32_t borderRGBA;
            // Blended fills can share a draw only while these values step down by one, so the
            // depth cases set them by hand.
            uint32_t order;
            bool clipped;
        };
        std::vector<W> widgets;
        // Each text lists vertices per instance, instance count, first vertex and first instance.
        // A fill takes 4 vertices and a border 10.
        std::vector<std::string> draws;
    };
    // With depths 10, 9, 7 the first two are neighbours and share drawInstanced(4, 2, 0, 0); the
    // gap before 7 starts a new draw at instance 2. With 10, 9, 8 the depths are unbroken, but the
    // third widget is clipped, so it still needs a draw of its own.
    Case const cases[] = {
        {"empty list", {}, {}},
        {"alphas 0", {{0xFF000000, 2, 0x00FF0000, 0, false}, {0x00000000, 0, 0, 0, false}}, {}},
        {"opaque unclipped in one command", {{0xFF0000FF, 0, 0, 0, false}, {0x00FF00FF, 0, 0, 0, false},
                                             {0x0000FFFF, 0, 0, 0, false}},
         {"drawInstanced(4, 3, 0, 0)"}},
        {"depths 10, 9, 7 give two runs", {{0xFF000080, 0, 0, 10, false}, {0xFF000080, 0, 0, 9, false},
                                           {0xFF000080, 0, 0, 7, false}},
         {"drawInstanced(4, 2, 0, 0)", "drawInstanced(4, 1, 0, 2)"}},
        {"a run ends at its range", {{0xFF000080, 0, 0, 10, false}, {0xFF000080, 0, 0, 9, false},
                                     {0xFF000080, 0, 0, 8, true}},
         {"drawInstanced(4, 2, 0, 0)", "drawInstanced(4, 1, 0, 2)"}},
        {"clipped one each", {{0xFF0000FF, 0, 0, 0, true}, {0xFF0000FF, 0, 0, 0, true}},
         {"drawInstanced(4, 1, 0, 0)", "drawInstanced(4, 1, 0, 1)"}},
        {"borders in their own buffer", {{0x00000000, 4, 0x0000FFFF, 0, false}},
         {"drawInstanced(10, 1, 0, 0)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets its own context and store, so neither log entries nor buffers carry over
        // from the case before.
        zorvd3dtest::RecordingRenderContext rc;
        zorvd3dtest::StoreRig rig(rc);
        RectangleRenderer renderer;
        ASSERT_TRUE(renderer.init(*rig.store, *rig.commands, rig.frame));
        // Init only records its device work. Running it here keeps its calls ahead of the log mark
        // taken below, so they are not taken for calls of the frame.
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        ViewCache& view = *rig.store->defaultViewCache();

        WidgetBuilder builder;
        for (auto const& w : c.widgets)
        {
            WidgetCache& cache = builder.rectangle(0, 0, 40, 20, w.fill, w.border, w.borderRGBA);
            // The builder has already given the widget an order, and 0 leaves that one in place.
            if (w.order != 0)
                cache.drawOrder = w.order;
            if (w.clipped)
                WidgetBuilder::clipTo(cache, 1, 2, 30, 15);
        }
        std::vector<WidgetCache*> list = builder.all();
        size_t const before = rc.log.size();
        // Taken after init has run, this is the level the frame allocator must return to once the
        // renderer has been shut down and its commands have run.
        uint32_t const frameBytes = rig.frame.usedBytes();
        EXPECT_TRUE(renderer.render(list.data(), static_cast<uint32_t>(list.size()), view, *rig.store,
                                    *rig.commands, rig.frame));
        // Widgets that are all transparent must leave the draw buffer empty. Only the empty list
        // is also held to taking no frame memory; the alpha 0 case may take some.
        if (c.draws.empty())
        {
            EXPECT_EQ(rig.commands->draw.count, 0u);
            if (c.widgets.empty())
            {
                EXPECT_EQ(rig.frame.usedBytes(), frameBytes);
            }
        }
        // Draws reach the log when the recorded commands run, not when render returns, so the log
        // is read only after this.
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        std::vector<std::string> draws;
        for (size_t i = before; i < rc.log.size(); ++i)
            if (rc.log[i].compare(0, 13, "drawInstanced") == 0)
                draws.push_back(rc.log[i]);
        // Both sides are sorted, so a change in the order of execution alone does not fail the
        // test.
        std::sort(draws.begin(), draws.end());
        std::vector<std::string> expected = c.draws;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(draws, expected);
        // Shutdown records commands as well, so the memory check has to wait for one more run.
        renderer.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        EXPECT_EQ(rig.frame.usedBytes(), frameBytes);
    }
}

// Instance buffers grow when the need reaches their capacity: 63 fills fit
// the initial 4352 bytes, 64 re-create it with the same size, 65 borders
// need 5200.
TEST(D3d11RectangleRendererTest, InstanceBuffersGrowWhenTheNeedReachesTheCapacity)
{
    // The sizes give 68 bytes per fill (4352 / 64) and 80 per border (5200 / 65). 63 fills need
    // 4284 bytes and stay below the capacity; 64 need exactly 4352, which already counts as
    // reaching it.
    struct Case
    {
        uint32_t fills;
        uint32_t borders;
        // Buffers made after init only, as logged. The flags describe a dynamic vertex buffer that
        // the CPU writes, created without initial data.
        std::vector<std::string> created;
    };
    Case const cases[] = {
        {63, 0, {}},
        {64, 0, {"createBuffer(4352 bind 0x1 cpu 0x10000 usage 2 data no)"}},
        {0, 65, {"createBuffer(5200 bind 0x1 cpu 0x10000 usage 2 data no)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.fills) + " fills, " + std::to_string(c.borders) + " borders");
        zorvd3dtest::RecordingRenderContext rc;
        zorvd3dtest::StoreRig rig(rc);
        RectangleRenderer renderer;
        ASSERT_TRUE(renderer.init(*rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        WidgetBuilder builder;
        // Opaque fills without a border put load on the fill buffer only.
        for (uint32_t i = 0; i < c.fills; ++i)
            builder.rectangle(0, 0, 10, 10, 0xFF0000FF);
        // A fill of alpha 0 is skipped, so these widgets count towards the border buffer only.
        for (uint32_t i = 0; i < c.borders; ++i)
            builder.rectangle(0, 0, 10, 10, 0x00000000, 2, 0x00FF00FF);
        std::vector<WidgetCache*> list = builder.all();
        size_t const before = rc.log.size();
        EXPECT_TRUE(renderer.render(list.data(), static_cast<uint32_t>(list.size()), *rig.store->defaultViewCache(),
                                    *rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        std::vector<std::string> created;
        // The entry is cut after its first closing bracket, so only the arguments of the call are
        // compared.
        for (size_t i = before; i < rc.log.size(); ++i)
            if (rc.log[i].compare(0, 12, "createBuffer") == 0)
                created.push_back(rc.log[i].substr(0, rc.log[i].find(')') + 1));
        EXPECT_EQ(created, c.created);
        // This holds for 64 fills too, because the new buffer has the old size. Only the log shows
        // that it was created again.
        EXPECT_EQ(renderer.fills().capacity, 4352u);
        // 5120 is room for 64 borders of 80 bytes, the capacity as long as no border asks for
        // more.
        EXPECT_EQ(renderer.borders().capacity, c.borders == 65 ? 5200u : 5120u);
        renderer.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
}

// A widget renderer that records its calls and answers a scripted result.
class ScriptedRenderer : public WidgetRenderer
{
public:
    // The list is held by reference and shared by all the renderers of a test, which is what makes
    // the order between them visible. It must outlive them.
    ScriptedRenderer(std::string name, std::vector<std::string>& calls) : m_name(std::move(name)), m_calls(calls) {}
    bool init(DataStore&, CommandBuffer&, zorv::Allocator&) override { return note("init"); }
    bool shutdown(DataStore&, CommandBuffer&, zorv::Allocator&) override { return note("shutdown"); }
    bool update(WidgetCache* const*, uint32_t count, zorv::ResourceLoaderImpl*, ViewCache&, DataStore&,
                CommandBuffer&, zorv::Allocator&) override
    {
        return note("update " + std::to_string(count));
    }
    bool render(WidgetCache* const*, uint32_t count, ViewCache&, DataStore&, CommandBuffer&, zorv::Allocator&) override
    {
        return note("render " + std::to_string(count));
    }
    bool release(WidgetCache* const*, uint32_t count, DataStore&, CommandBuffer&) override
    {
        return note("release " + std::to_string(count));
    }
    // Tests flip this between calls to make one renderer fail.
    bool result = true;

private:
    // The call is noted before the result is returned, so a failing call shows up in the list as
    // well.
    bool note(std::string const& what)
    {
        m_calls.push_back(m_name + " " + what);
        return result;
    }
    std::string m_name;
    std::vector<std::string>& m_calls;
};

TEST(D3d11RenderCoreTest, DrivesEveryRendererInOrderAndFailsThePassOfAFailingOne)
{
    zorvd3dtest::RecordingRenderContext rc;
    zorvd3dtest::StoreRig rig(rc);
    std::vector<std::string> calls;
    ScriptedRenderer rects("rectangle", calls), images("image", calls), labels("label", calls),
        models("model", calls);
    RenderCore core(rects, images, labels, models);

    EXPECT_TRUE(core.init(*rig.store, nullptr, *rig.commands, rig.frame));
    // A failing init stops the chain: the second round ends at "image init", with no init of label
    // or model. The core does not shut the rectangle renderer down by itself either.
    images.result = false;
    EXPECT_FALSE(core.init(*rig.store, nullptr, *rig.commands, rig.frame));
    images.result = true;
    // Shutdown goes through all four renderers in reverse order, even though the last init failed
    // half way.
    core.shutdown(*rig.store, *rig.commands, rig.frame);
    std::vector<std::string> const lifecycle = {"rectangle init", "image init",     "label init",
                                                "model init",     "rectangle init", "image init",
                                                "model shutdown", "label shutdown", "image shutdown",
                                                "rectangle shutdown"};
    EXPECT_EQ(calls, lifecycle);

    // A frame: the view widget gets the default view cache (flag 1); the
    // clear goes first in the pass.
    calls.clear();
    // Two rectangles and one image give the counts 2, 1, 0 and 0. Renderers with nothing to draw
    // are still called, and the view widget is counted for none of them.
    WidgetBuilder builder;
    WidgetCache view(nullptr, zorv::kRenderView);
    builder.rectangle(0, 0, 10, 10, 0xFF0000FF);
    builder.rectangle(0, 0, 10, 10, 0xFF0000FF);
    builder.image(0, 0, 10, 10, 7);
    zorv::WidgetTable* table = nullptr;
    ASSERT_TRUE(zorv::WidgetTable::create(rig.frame, table));
    ASSERT_TRUE(table->add(zorv::kRenderView, &view));
    ASSERT_TRUE(builder.fill(*table));
    EXPECT_TRUE(core.update(*table, nullptr, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(view.renderData[RenderCore::kViewWord], rig.store->defaultViewCache());
    EXPECT_EQ(view.renderData[RenderCore::kDefaultViewWord], reinterpret_cast<void*>(1));
    // Unlike init, render does not stop at a failure: the model renderer still runs after the
    // label renderer has failed, and only the result of the pass turns false.
    labels.result = false;
    EXPECT_FALSE(core.render(*table, *rig.store, *rig.commands, rig.frame));
    // Every renderer runs; the failing one fails the pass.
    std::vector<std::string> const frame = {"rectangle update 2", "image update 1", "label update 0",
                                            "model update 0",     "rectangle render 2", "image render 1",
                                            "label render 0",     "model render 0"};
    EXPECT_EQ(calls, frame);
    // The scripted renderers record nothing, so the single draw entry is the clear made by the
    // core itself.
    ASSERT_EQ(rig.commands->draw.count, 1u);
    EXPECT_EQ(rig.commands->draw.entries[0].high, static_cast<uint32_t>(zorv::CommandKey::kLayerSetup));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(rc.count("clearRenderTarget"), 1u);
    EXPECT_EQ(rc.count("clearDepthStencil"), 1u);

    // Releasing caches: render type 1 clears the two words; the drawn types
    // go to their renderer; others are ignored.
    calls.clear();
    // Releasing the view adds no call to the list; the core handles that type without a renderer.
    core.releaseWidgetCache(view, *rig.store, *rig.commands);
    EXPECT_EQ(view.renderData[0], nullptr);
    EXPECT_EQ(view.renderData[1], nullptr);
    WidgetCache rect(nullptr, zorv::kRenderRectangle), label(nullptr, zorv::kRenderLabel),
        model(nullptr, zorv::kRenderModel), container(nullptr, zorv::kRenderContainer);
    // The container leaves no entry, so four releases give three calls.
    for (WidgetCache* c : {&rect, &label, &model, &container})
        core.releaseWidgetCache(*c, *rig.store, *rig.commands);
    std::vector<std::string> const released = {"rectangle release 1", "label release 1", "model release 1"};
    EXPECT_EQ(calls, released);
    zorv::WidgetTable::destroy(rig.frame, table);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

TEST(D3d11SendToRemoteFBTest, AFailedReadBackIsAPlainFailure)
{
    zorvd3dtest::RecordingRenderContext rc;
    zorvd3dtest::StoreRig rig(rc);
    zorvtest::RemoteFramebufferDouble remote;
    // The capture has to exist before the commands run, since the error is traced during the run.
    zorvtest::TraceCapture capture({&KLY_ZORV_ResourceError});
    // The back buffer is the source of the read-back. With this call failing, the command must
    // report failure and hand no frame to the remote side.
    rc.script("getBackBuffer", {E_FAIL});
    SendToRemoteFBCommand* command = SendToRemoteFBCommand::record(*rig.commands);
    ASSERT_NE(command, nullptr);
    command->remote = &remote;
    EXPECT_EQ(rig.run(), zorv::kCommandFailed);
    EXPECT_TRUE(remote.frames.empty());
    EXPECT_FALSE(capture.texts().empty());
}

// On the device: the rectangle renderer through the render core, and the
// read-back of that frame before the present.
class D3d11WidgetFrameTest : public ::testing::Test
{
protected:
    static constexpr uint32_t kWidth = 64;
    static constexpr uint32_t kHeight = 48;
    void SetUp() override
    {
        m_context = RenderContextImpl::create(m_allocator, &m_display);
        ASSERT_NE(m_context, nullptr);
        m_rig.reset(new zorvd3dtest::StoreRig(*m_context));
    }
    void TearDown() override
    {
        // The rig was built on the context and has to go before the context is destroyed.
        m_rig.reset();
        RenderContextImpl::destroy(m_allocator, m_context);
    }
    Image frame() { return zorvd3dtest::backBufferImage(*m_context, kWidth, kHeight); }

    // The context is created from the display and the allocator, so both are declared ahead of it
    // and outlive the rig, which is destroyed before them.
    zorvd3dtest::TestDisplay m_display{kWidth, kHeight};
    zorvtest::GuardedAllocator m_allocator;
    RenderContextImpl* m_context = nullptr;
    std::unique_ptr<zorvd3dtest::StoreRig> m_rig;
};

TEST_F(D3d11WidgetFrameTest, RectanglesThroughTheRenderCoreAndTheirReadBack)
{
    RectangleRenderer rects;
    // Only rectangles are drawn here, so the other three slots of the core are filled with
    // renderers of the null type.
    NullWidgetRenderer images, labels, models;
    RenderCore core(rects, images, labels, models);
    zorvd3dtest::StoreRig& rig = *m_rig;
    ASSERT_TRUE(core.init(*rig.store, nullptr, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);

    WidgetBuilder builder;
    builder.rectangle(2, 2, 20, 12, 0xFF0000FF);                  // opaque
    builder.rectangle(12, 8, 20, 12, 0x00FF0080);                 // blended, nearer
    builder.rectangle(40, 2, 20, 20, 0x00000000, 2, 0x0000FFFF);  // border only
    builder.rectangle(2, 26, 20, 18, 0xFFFF00FF, 5, 0x00000000);  // transparent border 5: fill inset 5
    WidgetCache& clipped = builder.rectangle(26, 26, 30, 18, 0x00FFFFFF);
    // The four numbers are edges, not a size: the widget covers 26..56 by 26..44, and what remains
    // is 30..40 in both directions.
    WidgetBuilder::clipTo(clipped, 30, 30, 40, 40);
    zorv::WidgetTable* table = nullptr;
    ASSERT_TRUE(zorv::WidgetTable::create(rig.frame, table));
    ASSERT_TRUE(builder.fill(*table));
    ASSERT_TRUE(core.update(*table, nullptr, *rig.store, *rig.commands, rig.frame));
    ASSERT_TRUE(core.render(*table, *rig.store, *rig.commands, rig.frame));

    struct Case
    {
        char const* name;
        bool accepts;
        size_t names;
    };
    Case const cases[] = {{"viewer takes the scene", true, 5}, {"viewer without scene", false, 0}};
    zorvtest::RemoteFramebufferDouble remote;
    // Both commands are recorded after the render pass and carried out by the same run, so they
    // read the same finished picture.
    for (Case const& c : cases)
    {
        SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*rig.commands);
        ASSERT_NE(send, nullptr);
        send->remote = &remote;
        send->frameWidth = kWidth;
        send->frameHeight = kHeight;
        send->sceneKey = 5;
        // The command keeps a pointer to the table, so the table must stay alive until the run is
        // over.
        send->table = table;
        send->acceptsScene = c.accepts ? 1 : 0;
    }
    ASSERT_EQ(rig.run(), zorv::kCommandDone);

    // The builder takes position and size, while fill takes edges: the rectangle at 2, 2 of size
    // 20 x 12 becomes 2, 2, 22, 14. Later fills overwrite earlier ones, so the order matters.
    Image expected = Image::filled(kWidth, kHeight, 0);
    expected.fill(2, 2, 22, 14, 0xFF0000FF);
    // Green at alpha 0x80 over the empty target: 255 * 128 / 255 gives 0x80 for green, and alpha
    // comes out as 0x80.
    expected.fill(12, 8, 32, 20, 0x00800080);
    // Where the two overlap, red keeps 255 * (1 - 128 / 255) = 127 = 0x7F, green adds 0x80, and
    // alpha is 128 + 127 = 255.
    expected.fill(12, 8, 22, 14, 0x7F8000FF);
    expected.fill(40, 2, 60, 22, 0x0000FFFF);
    // The inside of the 2 pixel border goes back to 0, because the fill of that widget is
    // transparent.
    expected.fill(42, 4, 58, 20, 0);
    // Inset by 5 on each side: 2 + 5 = 7, 26 + 5 = 31, 22 - 5 = 17 and 44 - 5 = 39.
    expected.fill(7, 31, 17, 39, 0xFFFF00FF);
    expected.fill(30, 30, 40, 40, 0x00FFFFFF);
    Image const actual = frame();
    zorvtest::Comparison const r = zorvtest::compareImages("rectangle_frame", expected, actual);
    EXPECT_TRUE(r.equal) << r.text;
    // The same picture is also held against the stored reference image, apart from the one
    // computed above.
    zorvtest::Comparison const ref =
        zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, "rectangle_frame", actual);
    EXPECT_TRUE(ref.equal) << ref.text;

    // Both read-backs equal the back buffer before the present.
    ASSERT_EQ(remote.frames.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(cases[i].name);
        auto const& f = remote.frames[i];
        EXPECT_EQ(f.sceneKey, 5u);
        EXPECT_EQ(f.info.format, 9u);
        EXPECT_EQ(f.info.width, kWidth);
        EXPECT_EQ(f.info.height, kHeight);
        EXPECT_EQ(f.info.rowOrder, static_cast<uint32_t>(KLY_REMOTE_FRAME_TOP_ROW_FIRST));
        // The last row may end without padding, so the least size is 47 full strides plus 64 * 4 =
        // 256 bytes of pixels.
        ASSERT_GE(f.pixels.size(), static_cast<size_t>(f.info.stride) * (kHeight - 1) + kWidth * 4);
        bool same = true;
        // Rows are compared one at a time because the stride may be larger than the 256 bytes of
        // pixels; bytes beyond them are not looked at.
        for (uint32_t y = 0; y < kHeight && same; ++y)
            same = memcmp(&f.pixels[y * f.info.stride], actual.at(0, y), kWidth * 4) == 0;
        EXPECT_TRUE(same);
        // The viewer that takes the scene gets one name for each of the five widgets and eight
        // quad values per name, 40 in all. The other gets the pixels with both lists empty.
        EXPECT_EQ(f.names.size(), cases[i].names);
        EXPECT_EQ(f.quads.size(), cases[i].names * 8);
    }
    // The read-back commands have run by now, so nothing recorded still needs the table.
    zorv::WidgetTable::destroy(rig.frame, table);
    core.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

} // namespace
