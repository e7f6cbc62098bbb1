// The renderer over the recording render context: start and its failure,
// a frame's command order with and without a remote viewer, disable and
// renew, failing widgets, the critical-failure report, paint requests and
// removals.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RendererRig.h"
#include "GlesTrace.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "RecordingRenderContext.h"
#include "TestDisplay.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvTextEngineDouble.h"
#include "loader/KlyInterfaceToken.h"
#include "property_test_support.h"
#include "renderer/Renderer.h"
#include "renderer/RendererTrace.h"
#include "view_test_support.h"
#include "workloop/KlyWorkLoop.h"
#include "zorv/TouchResolver.h"
#include "zorv/ZorvTrace.h"

using namespace renderertest;
using zorv::gles20::Renderer;


TEST(GlesRenderer, FailedStartSkipsFramesWithoutGl)
{
    Rig rig;
    rig.contexts.fail = true;
    klytest::TraceRecorder traces({&KLY_ZORV_Init, &KLY_ZORV_Info});
    EXPECT_FALSE(rig.start());
    EXPECT_TRUE(traces.contains("Calling ZORVOpenGLES20::start"));
    EXPECT_EQ(1, rig.displays.made);
    rig.step();
    EXPECT_TRUE(traces.containsStart("[Renderer::onRenderFrame] Warning: Renderer subsystems have not been intialized"));
    EXPECT_EQ(0, rig.contexts.made);
    EXPECT_EQ(0, rig.failures);
    rig.renderer->shutdown();
}

TEST(GlesRenderer, FrameOrderReadBackBeforeSwap)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    // The display asked for: the configuration's size, the scene's id,
    // vertical sync, the renderer as callbacks.
    EXPECT_EQ(100, rig.displays.last.width);
    EXPECT_EQ(3, rig.displays.last.displayId);
    EXPECT_EQ(1, rig.displays.last.verticalSync);
    EXPECT_EQ(rig.renderer.get(), rig.displays.last.callbacks);
    EXPECT_EQ(1u, rig.scene.listeners.size());
    // Widgets the scene held before start are cached.
    ASSERT_NE(0u, rig.scene.root->getChild(rig.core.ctx(), 0)->getAttachment());
    rig.log().clear();
    rig.step();
    long clear = rig.indexOf("clear"), draw = rig.indexOf("drawArrays"), read = rig.indexOf("readPixels"),
         swap = rig.indexOf("swapBuffers"), display = rig.indexOf("updateDisplay");
    ASSERT_GE(clear, 0);
    ASSERT_GT(draw, clear);
    ASSERT_GT(read, draw);
    EXPECT_GT(swap, read);
    EXPECT_GT(display, swap);
    ASSERT_EQ(1u, rig.remote.frames.size());
    EXPECT_EQ(3u, rig.remote.frames[0].sceneKey);
    // The viewer accepts the scene: names and quads of the drawn widgets.
    EXPECT_FALSE(rig.remote.frames[0].names.empty());
    // The touchable rectangle resolves where it was drawn.
    zorv::TouchResolver* touch = static_cast<zorv::TouchResolver*>(rig.scene.touch);
    ASSERT_EQ(rig.renderer->touchResolver(), touch);
    EXPECT_NE(nullptr, touch->resolve(5, 5));
    EXPECT_EQ(nullptr, touch->resolve(50, 40));
    EXPECT_EQ(0, rig.failures);
    rig.renderer->shutdown();
    EXPECT_EQ(nullptr, rig.scene.touch);
}

TEST(GlesRenderer, RemoteFramebufferNotRequestingOrNotAccepting)
{
    struct Case
    {
        bool requested;
        uint32_t acceptKey;
        size_t frames;
        bool names;
    };
    for (Case c : {Case{false, 3, 0, false}, Case{true, 9, 1, false}, Case{true, 3, 1, true}})
    {
        Rig rig;
        rig.remote.requested = c.requested;
        rig.remote.acceptKey = c.acceptKey;
        ASSERT_TRUE(rig.start());
        rig.log().clear();
        rig.step();
        EXPECT_EQ(c.frames != 0 ? 1u : 0u, rig.contexts.current->count("readPixels"));
        ASSERT_EQ(c.frames, rig.remote.frames.size());
        if (c.frames != 0)
        {
            // Names and quads go only to a viewer that accepts the scene.
            EXPECT_EQ(c.names, !rig.remote.frames[0].names.empty()) << c.acceptKey;
        }
        EXPECT_EQ(1u, rig.contexts.current->count("swapBuffers"));
        rig.renderer->shutdown();
    }
}

TEST(GlesRenderer, DisableRenewAndStop)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.renderer->disableRenderingAndCleanup();
    EXPECT_FALSE(rig.renderer->hasContext());
    EXPECT_EQ(0u, rig.scene.root->getChild(rig.core.ctx(), 0)->getAttachment());
    klytest::TraceRecorder traces({&KLY_ZORV_Info});
    rig.step();
    EXPECT_EQ(1u, traces.lines().size());
    EXPECT_EQ(1, rig.contexts.made);
    rig.renderer->renewContextsAndEnableRendering(0);
    ASSERT_TRUE(rig.renderer->hasContext());
    EXPECT_EQ(2, rig.contexts.made);
    EXPECT_NE(0u, rig.scene.root->getChild(rig.core.ctx(), 0)->getAttachment());
    rig.step();
    EXPECT_EQ(1u, rig.contexts.current->count("swapBuffers"));
    // The display made at the first start is kept.
    EXPECT_EQ(1, rig.displays.made);
    // 517 then stop: the second release finds nothing.
    rig.renderer->disableRenderingAndCleanup();
    rig.renderer->shutdown();
    EXPECT_EQ(0, rig.failures);
}

// Rendering disabled before the renderer existed and enabled again before
// its start task ran: the renew only leaves its window, and the start makes
// one display (with the model work loop) and one context on that window.
TEST(GlesRenderer, ARenewBeforeTheStartLeavesItsWindowForTheStart)
{
    Rig rig;
    KlyWorkLoop modelLoop;
    zorv::gl::NativeWindow const window = 0x5150;
    rig.renderer->renew(window);
    EXPECT_EQ(0, rig.displays.made);
    EXPECT_EQ(0, rig.contexts.made);
    EXPECT_FALSE(rig.renderer->hasContext());
    ASSERT_TRUE(rig.start(&modelLoop));
    EXPECT_EQ(1, rig.displays.made);
    EXPECT_EQ(&modelLoop, rig.displays.last.workLoop);
    EXPECT_EQ(1, rig.contexts.made);
    EXPECT_EQ(window, rig.contexts.lastWindow);
    // A renew while the context is there changes nothing.
    rig.renderer->renew(window);
    EXPECT_EQ(1, rig.contexts.made);
    rig.step();
    EXPECT_EQ(1u, rig.contexts.current->count("swapBuffers"));
    rig.renderer->shutdown();
    EXPECT_EQ(0, rig.failures);
}

TEST(GlesRenderer, FailingWidgetStillSwapsWithOneWarning)
{
    Rig rig(true);
    ASSERT_TRUE(rig.start());
    klytest::TraceRecorder traces({&KLY_ZORV_Warning});
    for (int i = 0; i < 3; ++i)
        rig.step();
    EXPECT_EQ(3u, rig.contexts.current->count("swapBuffers"));
    size_t warnings = 0;
    for (auto const& t : traces.texts())
        warnings += t.find("[Renderer::onRenderFrame] A widget could not be updated or drawn") != std::string::npos;
    EXPECT_EQ(1u, warnings);
    EXPECT_EQ(0, rig.failures);
    rig.renderer->shutdown();
}

TEST(GlesRenderer, CriticalFramesReportOncePerEpisode)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    // A good first frame makes the GPU objects; a frame whose context
    // cannot be made current drops everything it recorded.
    rig.step();
    klytest::TraceRecorder traces({&KLY_ZORV_CriticalFailure});
    rig.contexts.current->failMakeCurrent = true;
    rig.step();
    rig.step();
    EXPECT_EQ(1, rig.failures);
    EXPECT_TRUE(traces.contains("Critical failure during command execution. SHUT DOWN!"));
    rig.contexts.current->failMakeCurrent = false;
    rig.step();
    EXPECT_EQ(1, rig.failures);
    rig.contexts.current->failMakeCurrent = true;
    rig.step();
    EXPECT_EQ(2, rig.failures);
    rig.contexts.current->failMakeCurrent = false;
    rig.renderer->shutdown();
}

TEST(GlesRenderer, PaintRequestDrawsOneMoreFrame)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    rig.step();
    EXPECT_TRUE(rig.renderer->renderFrame());
    EXPECT_EQ(2u, rig.contexts.current->count("swapBuffers"));
    EXPECT_TRUE(rig.renderer->isReady());
    EXPECT_EQ(&rig.scene, rig.renderer->getScene());
    rig.renderer->shutdown();
    // Unsubscribed: a processing step draws nothing any more.
    rig.step();
}

TEST(GlesRenderer, RemovalReleasesCachesAlsoWhileDisabled)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    KlyWidgetModel* view = rig.scene.root->getChild(rig.core.ctx(), 0);
    rig.step();
    rig.log().clear();
    rig.renderer->widgetRemoved(view, &rig.scene.record);
    EXPECT_EQ(0u, view->getAttachment());
    EXPECT_EQ(0u, view->getChild(rig.core.ctx(), 0)->getAttachment());
    // Added again, then removed while rendering is disabled: no GL call.
    rig.renderer->widgetAdded(view, &rig.scene.record);
    EXPECT_NE(0u, view->getAttachment());
    rig.renderer->disableRenderingAndCleanup();
    rig.renderer->widgetAdded(view, &rig.scene.record);
    rig.renderer->widgetRemoved(view, &rig.scene.record);
    EXPECT_EQ(0u, view->getAttachment());
    EXPECT_EQ(0u, rig.renderer->memory().widgetCacheHeap().usedBytes());
    rig.renderer->shutdown();
}

namespace {

// The scene's view holds one label "ab" in the model's font record 0, laid
// out by the test's text engine.
struct LabelRig : zorvtest::RendererRigOver<GlesRigBackend>
{
    static zorvtest::RigOptions options(KlyTextEngine* text)
    {
        S s;
        S::Property font{10, S::header(1, 37), {0, 0, 0, 0}};
        s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, 100), S::constantInt32(3, 50)});
        s.addWidget(5, 11)
            .overwrite({S::constantInt32(2, 80), S::constantInt32(3, 20), S::constantString(6, "ab"), font})
            .gotoParent();
        s.gotoParent().gotoParent();
        zorvtest::RigOptions o = rigOptions(false, true, false, 0, s.bytes());
        o.fonts = {{"label.ttf", 16}};
        o.textEngine = text;
        return o;
    }
    explicit LabelRig(KlyTextEngine* text) : RendererRigOver(options(text)) {}
};

} // namespace

// The plug-in's glyph-cache settings are taken when the renderer starts:
// settings made after construction give the first label frame's atlas its
// size, and settings changed after the start leave it to the contexts a
// renew makes.
TEST(GlesRenderer, GlyphCacheSettingsAreTakenAtTheStart)
{
    for (bool renewed : {false, true})
    {
        SCOPED_TRACE(renewed ? "renewed context" : "first context");
        zorvtest::ScriptedTextEngine text;
        LabelRig rig(&text);
        rig.glyphs = {1024, 256, 1000};
        ASSERT_TRUE(rig.start());
        if (renewed)
        {
            rig.step();
            rig.glyphs = {512, 128, 10};
            rig.renderer->disable();
            rig.renderer->renew(0);
            ASSERT_TRUE(rig.renderer->hasContext());
        }
        rig.log().clear();
        rig.step();
        std::vector<std::string> made = rig.contexts.current->calls("createTexture(");
        ASSERT_EQ(1u, made.size());
        EXPECT_EQ(0u, made[0].find("createTexture(1024, 256, 1,")) << made[0];
        EXPECT_EQ(1u, rig.contexts.current->count("swapBuffers"));
        rig.renderer->shutdown();
        EXPECT_EQ(0, rig.failures);
    }
}

#if defined(_WIN32)
// Without EGL the system render context is refused with its report, and the
// start fails (the plug-in layer then ends the run).
TEST(GlesRenderer, WindowsWithoutEglFailsTheStart)
{
    Rig rig(false, true, true);
    scripttest::ReportCapture reports;
    EXPECT_FALSE(rig.start());
    bool fromRenderer = false;
    for (auto const& r : reports.all())
        fromRenderer = fromRenderer || r.sender == "Renderer";
    EXPECT_TRUE(fromRenderer);
    rig.renderer->shutdown();
}
#endif
