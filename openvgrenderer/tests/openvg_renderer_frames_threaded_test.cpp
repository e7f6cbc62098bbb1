// Whole OpenVG renderers over scenes of fake widgets, each started and drawn
// on its own work loop: the frames a viewer asks for reach the recording
// remote frame buffer top row first (stride w * 4, format 9, the scene's
// key), and two scenes drawn at the same time on two loops keep their own
// pixels (the render lock serialises their drawing). The frame channels span
// the processing result and the frame drawn in it. Two scenes of one model
// share a vector image: one draws frames while the other draws its touch
// scene, both under the render lock.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "KlyFakeWidgetTree.h"
#include "KlyImageResourceLoader.h"
#include "loader/KlyInterfaceToken.h"
#include "KlyInterfaceDoubles.h"
#include "KlyLoopTestSupport.h"
#include "KlyOpenVGRenderer.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyOpenVGTrace.h"
#include "KlyTraceRecorder.h"
#include "openvg_scene_fixture.h"
#include "events/KlyInternalEventSystem.h"
#include "openvg_fake_display.h"
#include "workloop/KlyWorkLoop.h"
#include "zorv/RendererConfig.h"
#include "zorv/ZorvRemoteFramebufferDouble.h"
#include "zorv/ZorvTrace.h"

using kly::openvg::KlyOpenVGRenderer;
using klytest::FakeWidget;

namespace {

// The OpenVG renderer draws no glyph cache.
zorv::GlyphCacheSettings const kNoGlyphCache = {};

// Hands out a memory-window display (property 0 reads 0).
class DisplayFactory : public KlyRendererDisplayFactory
{
public:
    KlyRendererDisplay* createDisplay(uint32_t, KlyRendererDisplayDescription const&) override
    {
        return new vgdisplaytest::FakeDisplay();
    }
    int32_t getUsableWidth(bool) override { return 0; }
    int32_t getUsableHeight(bool) override { return 0; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
};

// A scene of w x h with a red top row and a blue bottom row (green between),
// its renderer and the loop it runs on.
struct LoopScene
{
    LoopScene(uint32_t sceneId, int16_t w, int16_t h, kly::openvg::KlyImageResourceLoader* images = nullptr,
              KlyResourcer* resourcer = nullptr, uint32_t showFPS = 0)
        : core(1, nullptr), events(false), root(&m.context), sceneWidget(m.scene), view(sceneWidget.child(m.view))
    {
        core.running = true;
        core.context.internalEventSystem = &events;
        if (resourcer != nullptr)
            core.registerInterface(resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        m.context.coreRuntime = &core;
        root.widget = &sceneWidget;
        show(sceneWidget, m.scene);
        show(view, m.view);
        rect(0, 0, w, h, 0x00FF00FFu);
        rect(0, 0, w, 1, 0xFF0000FFu);
        rect(0, h - 1, w, 1, 0x0000FFFFu);
        zorv::RendererConfig c{};
        c.width = w;
        c.height = h;
        c.sceneId = sceneId;
        c.windowFlags = zorv::kWindowEnableRemoteFramebuffer;
        c.showFPS = showFPS;
        remote.acceptKey = 0;
        renderer.reset(new KlyOpenVGRenderer(&root, &remote, c, nullptr, &displays, images));
        loop.Run("scene");
    }
    ~LoopScene()
    {
        klyloop::runOnLoop(loop, [this] {
            renderer->shutdown();
            renderer.reset();
        });
        loop.Shutdown();
    }
    void show(FakeWidget& w, uint16_t cls)
    {
        vgscenetest::Model::observable(w).props.booleans[m.widgetProperty(cls, "visible")] = true;
    }
    void rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour)
    {
        FakeWidget& c = view.child(m.rectangle);
        show(c, m.rectangle);
        c.props.numbers[m.widgetProperty(m.rectangle, "x")] = x;
        c.props.numbers[m.widgetProperty(m.rectangle, "y")] = y;
        c.props.numbers[m.widgetProperty(m.rectangle, "width")] = w;
        c.props.numbers[m.widgetProperty(m.rectangle, "height")] = h;
        c.props.colours[m.widgetProperty(m.rectangle, "fillColor")] = colour;
    }
    // An image widget showing the resource, with a touch behaviour.
    FakeWidget& image(int32_t x, int32_t y, int32_t w, int32_t h, KlyResourceHandle const& handle, int32_t touch)
    {
        FakeWidget& i = view.child(m.image);
        show(i, m.image);
        i.props.count = 16;
        i.props.numbers[m.widgetProperty(m.image, "x")] = x;
        i.props.numbers[m.widgetProperty(m.image, "y")] = y;
        i.props.numbers[m.widgetProperty(m.image, "width")] = w;
        i.props.numbers[m.widgetProperty(m.image, "height")] = h;
        i.props.images[m.widgetProperty(m.image, "image")] = handle;
        m.feature(i, "StateTouched").props.numbers[m.featureProperty("StateTouched", "touchBehavior")] = touch;
        return i;
    }
    // The red, green and blue bytes of pixel (x, y) of frame i.
    std::vector<uint8_t> pixel(size_t i, uint32_t x, uint32_t y) const
    {
        auto const& f = remote.frames[i];
        uint8_t const* p = &f.pixels[y * f.info.stride + x * 4];
        return {p[0], p[1], p[2]};
    }

    vgscenetest::Model m;
    klytest::StubCoreRuntime core;
    KlyInternalEventSystemImpl events;
    vgscenetest::Root root;
    FakeWidget sceneWidget;
    FakeWidget& view;
    DisplayFactory displays;
    zorvtest::RemoteFramebufferDouble remote;
    std::unique_ptr<KlyOpenVGRenderer> renderer;
    KlyWorkLoop loop;
};

std::vector<uint8_t> const kRed = {255, 0, 0}, kGreen = {0, 255, 0}, kBlue = {0, 0, 255};

TEST(OpenVGRendererFrames, ViewerFramesTopRowFirst)
{
    struct Case
    {
        int16_t width, height;
    } const cases[] = {{2, 3}, {1, 1}};
    for (Case const& c : cases)
    {
        LoopScene s(0x1f, c.width, c.height);
        bool started = false;
        klytest::TraceRecorder profile({&kly::openvg::renderingProfile(), &kly::openvg::preProcessProfile(),
                                        &KLYPRF_Rendering_Render, &KLYPRF_Rendering_SwapBuffer},
                                       kly::tracing::TraceLevelProfiling);
        ASSERT_TRUE(klyloop::runOnLoop(s.loop, [&] {
            started = s.renderer->start(&s.loop, kNoGlyphCache);
            // The core's processing result: the changes are taken and, a
            // viewer asking, a frame is drawn and sent.
            if (started)
                s.renderer->onProcessingResult();
        }));
        ASSERT_TRUE(started) << c.width << "x" << c.height;
        ASSERT_EQ(1u, s.remote.frames.size());
        // The processing result spans the frame drawn in it; drawing and
        // swapping follow each other.
        std::vector<std::string> records;
        for (auto const& l : profile.lines())
            records.push_back(l.channel + " " + l.text);
        EXPECT_EQ(records, (std::vector<std::string>{
                               "KLYPRF_Rendering profile 1", "KLYPRF_Rendering_PreProcess profile 1",
                               "KLYPRF_Rendering_Render profile 1", "KLYPRF_Rendering_Render profile 0",
                               "KLYPRF_Rendering_SwapBuffer profile 1", "KLYPRF_Rendering_SwapBuffer profile 0",
                               "KLYPRF_Rendering_PreProcess profile 0", "KLYPRF_Rendering profile 0"}));
        auto const& f = s.remote.frames[0];
        EXPECT_EQ(0x1fu, f.sceneKey);
        EXPECT_EQ(9u, f.info.format);
        EXPECT_EQ(static_cast<uint32_t>(c.width), f.info.width);
        EXPECT_EQ(static_cast<uint32_t>(c.height), f.info.height);
        EXPECT_EQ(static_cast<uint32_t>(c.width * 4), f.info.stride);
        ASSERT_EQ(static_cast<size_t>(c.width * c.height * 4), f.pixels.size());
        // Row 0 of the frame is the scene's top row (the last rectangle
        // drawn over a 1 x 1 scene is the blue one).
        EXPECT_EQ(c.height == 1 ? kBlue : kRed, s.pixel(0, 0, 0));
        if (c.height == 3)
        {
            EXPECT_EQ(kGreen, s.pixel(0, c.width - 1, 1));
            EXPECT_EQ(kBlue, s.pixel(0, 0, 2));
        }
        // No viewer: nothing changed, nothing drawn, nothing sent.
        s.remote.requested = false;
        ASSERT_TRUE(klyloop::runOnLoop(s.loop, [&] { s.renderer->renderFrame(); }));
        EXPECT_EQ(1u, s.remote.frames.size());
    }
}

TEST(OpenVGRendererFrames, TwoScenesOnTwoLoops)
{
    LoopScene a(1, 8, 6), b(2, 5, 4);
    a.rect(0, 0, 8, 6, 0xFF0000FFu);
    b.rect(0, 0, 5, 4, 0x0000FFFFu);
    bool startedA = false, startedB = false;
    ASSERT_TRUE(klyloop::runOnLoop(a.loop, [&] { startedA = a.renderer->start(&a.loop, kNoGlyphCache); }));
    ASSERT_TRUE(klyloop::runOnLoop(b.loop, [&] { startedB = b.renderer->start(&b.loop, kNoGlyphCache); }));
    ASSERT_TRUE(startedA && startedB);
    int const frames = 20;
    // Both loops draw at once, each from its own thread.
    std::thread ta([&] {
        for (int i = 0; i < frames; ++i)
            klyloop::runOnLoop(a.loop, [&] { a.renderer->onProcessingResult(); });
    });
    std::thread tb([&] {
        for (int i = 0; i < frames; ++i)
            klyloop::runOnLoop(b.loop, [&] { b.renderer->onProcessingResult(); });
    });
    ta.join();
    tb.join();
    ASSERT_EQ(static_cast<size_t>(frames), a.remote.frames.size());
    ASSERT_EQ(static_cast<size_t>(frames), b.remote.frames.size());
    for (int i = 0; i < frames; ++i)
    {
        EXPECT_EQ(1u, a.remote.frames[i].sceneKey);
        EXPECT_EQ(2u, b.remote.frames[i].sceneKey);
        EXPECT_EQ(kRed, a.pixel(i, 7, 5)) << i;
        EXPECT_EQ(kBlue, b.pixel(i, 4, 3)) << i;
        EXPECT_EQ(8u, a.remote.frames[i].info.width);
        EXPECT_EQ(5u, b.remote.frames[i].info.width);
    }
}

// A 4 x 4 vector image of one blue square.
imgtest::TempFolder const& vectorFiles(imgtest::TempFolder& folder)
{
    klytest::BvgFile f;
    f.width = 4;
    f.height = 4;
    klytest::BvgFile::Path p;
    p.segments = {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH};
    p.coordinates = {0, 0, 4, 4, -4};
    p.fillPaint = 0;
    p.strokePaint = -1;
    f.paths = {p};
    klytest::BvgFile::Paint c;
    c.geometry[2] = 1;
    c.geometry[3] = 1;
    f.paints = {c};
    folder.write("v.bvg", f.bytes());
    return folder;
}

// Two scenes of one model show the same vector image object, whose paths
// and paints are made on its first drawing: scene a draws frames while
// scene b draws its touch scene (a touch on its precise image), each on its
// own loop. Both drawings hold the render lock.
TEST(OpenVGRendererFrames, SharedVectorImageDrawnAndTouchedOnTwoLoops)
{
    imgtest::TempFolder folder;
    imgtest::ImageModel model(vectorFiles(folder), {}, {"v.bvg"});
    model.resourcer.registerInterface(static_cast<KlyImageDecoder*>(&model.decoder), KLY_IID_IMAGE_DECODER,
                                      KLY_INTERFACE_TOKEN);
    kly::openvg::VgCalls vg(kly::openvg::linkedVgApi());
    kly::openvg::KlyImageResourceLoader images(vg);
    KlyResourceHandle handle;
    handle.reset(model.resourcer.getResource(0), &model.resourcer);
    {
        LoopScene a(1, 8, 8, &images, &model.resourcer), b(2, 8, 8, &images, &model.resourcer);
        a.image(0, 0, 8, 8, handle, -1);
        FakeWidget& touched = b.image(0, 0, 8, 8, handle, 1);
        bool startedA = false, startedB = false;
        ASSERT_TRUE(klyloop::runOnLoop(a.loop, [&] { startedA = a.renderer->start(&a.loop, kNoGlyphCache); }));
        ASSERT_TRUE(klyloop::runOnLoop(b.loop, [&] { startedB = b.renderer->start(&b.loop, kNoGlyphCache); }));
        ASSERT_TRUE(startedA && startedB);
        int const rounds = 300;
        std::vector<KlyWidgetModel*> answers;
        std::thread ta([&] {
            for (int i = 0; i < rounds; ++i)
                klyloop::runOnLoop(a.loop, [&] { a.renderer->onProcessingResult(); });
        });
        std::thread tb([&] {
            for (int i = 0; i < rounds; ++i)
                klyloop::runOnLoop(b.loop, [&] {
                    b.renderer->onProcessingResult();
                    // A change makes the touch scene dirty: drawn again.
                    b.renderer->renderList().objectChanged(&touched);
                    answers.push_back(b.renderer->touchAt(2, 2));
                });
        });
        ta.join();
        tb.join();
        EXPECT_EQ(static_cast<size_t>(rounds), a.remote.frames.size());
        ASSERT_EQ(static_cast<size_t>(rounds), answers.size());
        for (KlyWidgetModel* w : answers)
            EXPECT_EQ(&touched, w);
        // The 4 x 4 vector image reached a's frames at the left, centred
        // vertically (rows 2 to 5), over the green background.
        ASSERT_FALSE(a.remote.frames.empty());
        EXPECT_EQ(kBlue, a.pixel(a.remote.frames.size() - 1, 1, 3));
        EXPECT_EQ(kGreen, a.pixel(a.remote.frames.size() - 1, 6, 3));
    }
    handle.reset(0, nullptr);
}

// The frames-per-second overlay without its font (no model resourcer): the
// failure is traced once, on KLY_Renderer, and frames go on without it.
TEST(OpenVGRendererFrames, OverlayFontFailureOnTheRendererChannel)
{
    LoopScene s(4, 8, 8, nullptr, nullptr, 1);
    klytest::TraceRecorder shared({&KLY_Renderer}, kly::tracing::TraceLevelError);
    klytest::TraceRecorder own({&kly::openvg::rendererTrace()}, kly::tracing::TraceLevelError);
    bool started = false;
    ASSERT_TRUE(klyloop::runOnLoop(s.loop, [&] {
        started = s.renderer->start(&s.loop, kNoGlyphCache);
        s.renderer->onProcessingResult();
        s.renderer->onProcessingResult();
    }));
    ASSERT_TRUE(started);
    EXPECT_EQ(2u, s.remote.frames.size());
    EXPECT_EQ(shared.texts(), (std::vector<std::string>{"[KlyFpsBasicRender::initializeFontResourceHandle] font "
                                                        "resource retrieval failed with error code 3"}));
    EXPECT_TRUE(own.lines().empty());
}

// An event system whose subscription to one event of group 5 fails; it
// keeps what is subscribed and unsubscribed.
class FailingSubscriptions : public KlyInternalEventSystemImpl
{
public:
    explicit FailingSubscriptions(unsigned failing) : KlyInternalEventSystemImpl(false), m_failing(failing) {}
    bool SubscribeNotify(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                         KlyFunctor0<void> const& notify) override
    {
        if (group == 5 && event == m_failing)
            return false;
        bool ok = KlyInternalEventSystemImpl::SubscribeNotify(type, group, event, subscriber, notify);
        if (ok && group == 5)
            subscribed.push_back(event);
        return ok;
    }
    bool Unsubscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber) override
    {
        if (group == 5)
            unsubscribed.push_back(event);
        return KlyInternalEventSystemImpl::Unsubscribe(type, group, event, subscriber);
    }
    std::vector<unsigned> subscribed, unsubscribed;

private:
    unsigned m_failing;
};

// Each subscription of the renderer (processing result 2, step marker 1) is
// undone at shutdown when it was made, whichever one failed.
TEST(OpenVGRendererFrames, ShutdownUndoesTheSubscriptionsThatWereMade)
{
    struct Case
    {
        unsigned failing;
        std::vector<unsigned> made;
    } const cases[] = {{1, {2}}, {2, {1}}, {0, {2, 1}}};
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.failing);
        FailingSubscriptions events(k.failing);
        LoopScene s(3, 4, 4);
        s.core.context.internalEventSystem = &events;
        bool started = false;
        ASSERT_TRUE(klyloop::runOnLoop(s.loop, [&] {
            started = s.renderer->start(&s.loop, kNoGlyphCache);
            s.renderer->shutdown();
        }));
        EXPECT_TRUE(started);
        EXPECT_EQ(events.subscribed, k.made);
        EXPECT_EQ(events.unsubscribed, k.made);
    }
}

} // namespace
