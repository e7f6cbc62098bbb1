// The OpenVG renderer's plug-in layer over the recording messenger with a real
// model work loop: which scenes it takes, the configuration messages it reads
// (and the one it does not), the renderer objects made at 754 and published
// as interface 71, a start that fails without the core's event system, the
// run levels going down, the switch messages' warnings.

#include <gtest/gtest.h>

#include "KlyOpenVGRenderer.h"
#include "KlyOpenVGRendererPlugin.h"
#include "KlyOpenVGTrace.h"
#include "KlyTraceRecorder.h"
#include "events/KlyInternalEventSystem.h"
#include "kvg/KvgHost.h"
#include "loader/KlyInterfaceToken.h"
#include "openvg_fake_display.h"
#include "renderer_plugin_rig.h"
#include "script_test_support.h"

using kly::openvg::KlyOpenVGRenderer;
using kly::openvg::KlyOpenVGRendererOBXInit;
using klytest::FakeMessenger;
using zorv::RendererInfo;

namespace {

typedef renderertest::RendererRig<KlyOpenVGRendererOBXInit> Rig;

TEST(OpenVGRendererPlugin, TakesOnlyScenesNamingIt)
{
    struct Case
    {
        char const* value;
        unsigned infos;
    } const cases[] = {{"OpenVGRenderer", 1}, {"OpenVGRenderer ", 0}, {"openvgrenderer", 0}, {"OpenGLRenderer", 0},
                       {nullptr, 0}};
    for (Case const& c : cases)
    {
        Rig rig;
        if (c.value != nullptr)
            rig.config("Main").setText("renderer", c.value);
        else
            rig.config("Main").setInt32("showFPS", 1);
        rig.announce(0);
        EXPECT_EQ(c.infos, rig.receiver.infoCount()) << (c.value ? c.value : "none");
        EXPECT_EQ(c.infos != 0, KlyOpenVGRendererOBXInit::isOpenVGScene(c.value));
    }
}

TEST(OpenVGRendererPlugin, ConfigurationMessages)
{
    Rig rig({{"Main", 2}, {"Side", 8}, {"Third", 7}});
    // The glyph-cache message is not taken: subscribed are the run level,
    // interfaces, 517, 516, 552 and 520.
    EXPECT_EQ(6u, rig.loader.messenger.subscriptionCount(&rig.receiver));
    scripttest::ReportCapture reports;
    auto cache = [&](uint32_t display, uint32_t bytes) {
        rig.message(KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION, [=](FakeMessenger& m, KlyMsgHandle h) {
            m.AppendMsgParamUInt32(h, display);
            m.AppendMsgParamUInt32(h, bytes);
        });
    };
    cache(7, 100);
    cache(7, 200);
    // A message without its size is ignored.
    rig.message(KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION,
                [](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamUInt32(h, 9); });
    ASSERT_EQ(2u, reports.all().size());
    EXPECT_EQ("KlyOpenVGRendererOBXInit: Configure resource cache for OpenVG displayID: 7 size: 200", reports.texts()[1]);
    EXPECT_EQ(KlyReportMsgData::MsgTypeInformation, reports.all()[1].type);
    static int a, b;
    auto display = [&](uint32_t id, void* p) {
        rig.message(KLY_MID_KLY_RENDERER_DISPLAY, [=](FakeMessenger& m, KlyMsgHandle h) {
            m.AppendMsgParamUInt32(h, id);
            m.AppendMsgParamPtr(h, p);
        });
    };
    display(2, &b);
    display(2, &a);
    for (char const* name : {"Main", "Side", "Third"})
        rig.config(name).setText("renderer", "OpenVGRenderer");
    rig.config("Main").setInt32("maxFPS", 30);
    rig.announce(0);
    rig.announce(1);
    cache(0, 300);
    rig.announce(2);
    RendererInfo* main = rig.receiver.firstInfo();
    ASSERT_NE(nullptr, main);
    // Without a size of its own or for display 0: 0 (the image cache's default).
    EXPECT_EQ(0u, main->config.resourceCacheSize);
    EXPECT_EQ(&a, main->config.nativeDisplay);
    EXPECT_EQ(30, main->config.maxFPS);
    EXPECT_EQ(0u, main->next->config.resourceCacheSize);
    EXPECT_EQ(200u, main->next->next->config.resourceCacheSize);
    EXPECT_EQ(2u, main->config.multisampling);
}

TEST(OpenVGRendererPlugin, RunLevelsRenderersAndFailedStart)
{
    Rig rig;
    rig.config("Main").setText("renderer", "OpenVGRenderer");
    rig.config("Main").setText("windowCaption", "");
    rig.announce(0);
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(100, 1));
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
    RendererInfo* info = rig.receiver.firstInfo();
    ASSERT_NE(nullptr, info->renderer);
    KlyOpenVGRenderer* r = static_cast<KlyOpenVGRenderer*>(info->renderer);
    size_t published = 0;
    for (auto const& m : rig.loader.messenger.publishedWithId(KLY_MID_SYS_INTERFACE))
        published += m.u(0) == KLY_IID_OPENVG_RENDERER && m.u(1) == 0 && m.s(2) == 755 &&
                     m.p(3) == static_cast<RendererDisplayCallbacks*>(&r->callbacks());
    EXPECT_EQ(1u, published);
    // The caption: the scene's name and the product text; the banner names
    // the scene id in hexadecimal.
    EXPECT_STREQ("Main - QW Varnok KLY", r->caption().getUTF8());
    std::string banner = r->banner().getUTF8();
    EXPECT_EQ(0u, banner.find("QW Varnok KLY "));
    EXPECT_NE(std::string::npos, banner.find(" - OpenVG 1.1 Renderer (0x2)"));
    EXPECT_EQ(KlyOpenVGRenderer::kCreated, r->state());
    EXPECT_FALSE(r->callbacks().isReady());
    // The stub core has no event system: the start fails, the run fails.
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(755, 1));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(1u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_SHUTDOWN));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    EXPECT_EQ(KlyOpenVGRenderer::kCreated, r->state());
    // 517 and 516 only warn.
    klytest::TraceRecorder traces({&kly::openvg::rendererTrace()});
    rig.message(KLY_MID_KLY_RENDERER_DISABLE);
    ASSERT_TRUE(renderertest::waitFor([&] { return rig.loader.queued() != 0; }, 5000));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(1u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
    ASSERT_EQ(1u, traces.lines().size());
    EXPECT_NE(std::string::npos,
              traces.lines()[0].text.find("[KlyOpenVGRenderer::disableRenderingAndCleanup] Not implemented for OpenVG"));
    // Down: 1000 -> 755 -> 754 -> 754; the renderer goes at 754.
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(1000, -1));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(755, -1));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(2u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(754, -1));
    EXPECT_EQ(nullptr, rig.receiver.firstInfo()->renderer);
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(754, -1));
}

// Hands out memory-window displays of one size.
class WindowDisplays : public KlyRendererDisplayFactory
{
public:
    WindowDisplays(int32_t w, int32_t h) : window(kvgCreateMemoryWindow(w, h)) {}
    ~WindowDisplays() { kvgDestroyMemoryWindow(window); }
    KlyRendererDisplay* createDisplay(uint32_t, KlyRendererDisplayDescription const&) override
    {
        vgdisplaytest::FakeDisplay* d = new vgdisplaytest::FakeDisplay();
        d->window = window;
        return d;
    }
    int32_t getUsableWidth(bool) override { return 0; }
    int32_t getUsableHeight(bool) override { return 0; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
    uintptr_t window;
};

// The scene of 480 lines sits at the bottom of a taller surface. Before the
// start the surface height is the configured one and points map 1:1; once
// started over a 600-line window, y 100 (in the top 120 lines) is outside
// the scene and y 200 is the scene's line 80. A repaint request before the
// start draws nothing.
TEST(OpenVGRendererPlugin, MapToSceneAndRequestFrameBeforeStart)
{
    Rig rig;
    WindowDisplays displays(800, 600);
    KlyInternalEventSystemImpl events(false);
    rig.runtime.context.internalEventSystem = &events;
    rig.receiver.HandleInterface(KLY_IID_RENDERER_DISPLAY_FACTORY, KLY_INTERFACE_TOKEN, 0, &displays);
    rig.config("Main").setText("renderer", "OpenVGRenderer");
    rig.config("Main").setInt32("height", 480);
    rig.announce(0);
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(100, 1));
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
    KlyOpenVGRenderer* r = static_cast<KlyOpenVGRenderer*>(rig.receiver.firstInfo()->renderer);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(480u, r->surfaceHeight());
    int32_t x = 5, y = 100;
    EXPECT_TRUE(r->mapToScene(x, y));
    EXPECT_EQ(100, y);
    EXPECT_FALSE(r->callbacks().renderFrame());
    EXPECT_EQ(0u, r->framesDrawn());
    // The start on the model loop, then its started task on the main loop.
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(755, 1));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(0u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
    ASSERT_EQ(KlyOpenVGRenderer::kRunning, r->state());
    EXPECT_EQ(600u, r->surfaceHeight());
    struct Case
    {
        int32_t y;
        bool inside;
        int32_t sceneY;
    } const cases[] = {{100, false, 0}, {119, false, 0}, {120, true, 0}, {200, true, 80}, {599, true, 479}};
    for (Case const& c : cases)
    {
        int32_t px = 5, py = c.y;
        EXPECT_EQ(c.inside, r->mapToScene(px, py)) << c.y;
        if (c.inside)
        {
            EXPECT_EQ(c.sceneY, py) << c.y;
        }
        EXPECT_EQ(5, px);
    }
    // Down again: the renderer stops on the model loop and goes at 754.
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(1000, -1));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(755, -1));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(754, -1));
    EXPECT_EQ(nullptr, rig.receiver.firstInfo()->renderer);
}

// The plug-in handler traces on its own channel.
TEST(OpenVGRendererPlugin, HandlerTracesOnItsChannel)
{
    klytest::TraceRecorder traces({&kly::openvg::obxInitTrace()});
    {
        Rig rig;
        rig.config("Main").setText("renderer", "OpenVGRenderer");
        rig.announce(0);
    }
    ASSERT_FALSE(traces.lines().empty());
    EXPECT_EQ("KLY_OpenVGRenderer_OBXInit", traces.lines()[0].channel);
    EXPECT_EQ(2506u, traces.lines()[0].channelId);
    EXPECT_EQ(0u, traces.lines()[0].text.find("[RendererPlugin::shutdown] deleting renderer info"));
}

} // namespace
