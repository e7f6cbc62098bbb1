// The renderer over the recording render context: start and its failure,
// a frame's command order with and without a remote viewer, disable and
// renew, failing widgets, the critical-failure report, paint requests and
// removals.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "GlesTrace.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "RecordingRenderContext.h"
#include "TestDisplay.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvTextEngineDouble.h"
#include "loader/KlyInterfaceToken.h"
#include "property_test_support.h"
#include "renderer/Renderer.h"
#include "renderer/RendererTrace.h"
#include "view_test_support.h"
#include "zorv/TouchResolver.h"
#include "zorv/ZorvTrace.h"

using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using zorv::gles20::Renderer;
using zorvtest::RecordingRenderContext;

namespace {

typedef ViewStreamBuilder S;
uint16_t const None = 0xFFFF;

// Classes: 0 KlyAbstractWidget, 1 KlyAbstractVisualWidget, 2 KlyVisualScene,
// 3 KlyView, 4 KlyRectangle, 5 KlyLabel. Feature 0 StateTouched.
std::vector<uint8_t> sceneFile(std::vector<uint8_t> const& stream)
{
    ViewFileWriter w;
    w.addClass("KlyAbstractWidget", None, {"name"}, S().overwrite({S::constantString(0, "")}).gotoParent().bytes());
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "height", "x", "y"},
               S().overwrite({S::constantBool(1, true), S::constantInt32(2, 10), S::constantInt32(3, 10),
                              S::constantInt32(4, 0), S::constantInt32(5, 0)})
                   .gotoParent()
                   .bytes());
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    w.addClass("KlyLabel", 1, {"text", "textColor", "horizontalAlign", "verticalAlign", "font"});
    w.addFeature("StateTouched", {"touchable", "touchBehavior"});
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}

S::Property color(uint16_t index, uint32_t rgba)
{
    S::Property p{index, S::header(1, 28), {}};
    for (int i = 0; i < 4; ++i)
        p.body.push_back(static_cast<uint8_t>(rgba >> (8 * i)));
    return p;
}

// Scene > view 100 x 50 > touchable rectangle, optionally a label whose
// font cannot be loaded.
std::vector<uint8_t> defaultScene(bool withLabel)
{
    S s;
    s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, 100), S::constantInt32(3, 50)});
    s.addWidget(4, 7).overwrite({S::constantInt32(2, 20), S::constantInt32(3, 20), color(6, 0xFF0000FF)});
    s.addFeature(0, 2).overwrite({S::constantBool(0, true)}).gotoParent();
    s.gotoParent();
    if (withLabel)
    {
        S::Property font{10, S::header(1, 37), {7, 0, 0, 0}};
        s.addWidget(5, 11).overwrite({S::constantString(6, "abc"), font}).gotoParent();
    }
    s.gotoParent().gotoParent();
    return s.bytes();
}

class Scene : public klytest::NullSceneRoot
{
public:
    KlyWidgetModel* root = nullptr;
    std::vector<KlySceneListener*> listeners;
    void* touch = nullptr;
    KlyWidgetModel* getWidget() override { return root; }
    int32_t getSceneId() override { return 3; }
    void addSceneListener(KlySceneListener* l) override { listeners.push_back(l); }
    bool removeSceneListener(KlySceneListener* l) override
    {
        auto it = std::find(listeners.begin(), listeners.end(), l);
        if (it == listeners.end())
            return false;
        listeners.erase(it);
        return true;
    }
    void setTouchResolver(void* resolver) override { touch = resolver; }
};

class DisplayFactory : public KlyRendererDisplayFactory
{
public:
    int made = 0;
    KlyRendererDisplayDescription last;
    KlyRendererDisplay* createDisplay(uint32_t, KlyRendererDisplayDescription const& d) override
    {
        ++made;
        last = d;
        auto* display = new zorvtest::TestDisplay();
        display->width = d.width;
        display->height = d.height;
        return display;
    }
    int32_t getUsableWidth(bool) override { return 800; }
    int32_t getUsableHeight(bool) override { return 480; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
};

class Requester : public KlyShutdownRequester
{
public:
    std::vector<bool> calls;
    void requestShutdown(bool critical) override { calls.push_back(critical); }
};

// The render contexts the renderer makes, all logging into one list.
struct Contexts
{
    bool fail = false;
    RecordingRenderContext* current = nullptr;
    int made = 0;
    std::vector<std::string> released;

    zorv::gles20::RenderContextFactory factory()
    {
        zorv::gles20::RenderContextFactory f;
        f.data = this;
        f.create = [](void* data, zorv::Allocator&, zorv::RenderContextDescription const& d, KlyRendererDisplay* display,
                      zorv::gl::NativeWindow window) -> zorv::RenderContext* {
            Contexts* self = static_cast<Contexts*>(data);
            if (self->fail)
                return nullptr;
            auto* c = new RecordingRenderContext();
            c->init(d, display, window);
            ++self->made;
            self->current = c;
            return c;
        };
        f.destroy = [](void* data, zorv::Allocator&, zorv::RenderContext* c) {
            Contexts* self = static_cast<Contexts*>(data);
            if (self->current == c)
                self->current = nullptr;
            c->release();
            delete static_cast<RecordingRenderContext*>(c);
        };
        return f;
    }
};

struct Rig
{
    explicit Rig(bool withLabel = false, bool remoteFramebuffer = true)
        : model(folder, {}), view(sceneFile(defaultScene(withLabel)))
    {
        core.runtime.registerInterface(&model.resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        core.runtime.registerInterface(static_cast<KlyTextEngine*>(&engine), KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        core.types.setResourceManager("font", &fonts);
        core.ctx()->viewFactory = view.factory.get();
        core.ctx()->coreRuntime = &core.runtime;
        scene.record.widgetContext = core.ctx();
        scene.root = view.factory->createView(0, &scene.record);
        config.width = 100;
        config.height = 50;
        config.sceneId = 3;
        config.windowFlags = remoteFramebuffer ? zorv::kWindowEnableRemoteFramebuffer : 0;
        config.resourceCacheSize = 0x100000;
        config.multisampling = 0;
        config.failureContext = this;
        config.failureFunction = [](void* self) { ++static_cast<Rig*>(self)->failures; };
        glyphs = {256, 512, 1000};
        config.glyphCache = &glyphs;
        remote.requested = true;
        remote.acceptKey = 3;
        renderer.reset(new Renderer(&scene, &remote, config, &requester, &displays, recognizers, contexts.factory()));
    }
    ~Rig()
    {
        renderer.reset();
        if (scene.root != nullptr)
        {
            view.factory->prepareWidgetForDeletion(scene.root, &scene.record);
            view.factory->destroyView(scene.root, &scene.record);
        }
    }
    void step()
    {
        core.publish(5, 2);
        core.events.DeliverEvents();
    }
    std::vector<std::string>& log() { return contexts.current->log; }
    long indexOf(std::string const& prefix)
    {
        auto const& l = log();
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<long>(i);
        return -1;
    }

    zorv::FormatRecognizerTable recognizers;
    TempFolder folder;
    ImageModel model;
    zorvtest::TextEngineDouble engine;
    proptest::PropCore core;
    klytest::CountingResourceMgr fonts;
    dmtest::LoadedView view;
    Scene scene;
    zorvtest::RemoteFramebufferDouble remote;
    DisplayFactory displays;
    Requester requester;
    Contexts contexts;
    zorv::GlyphCacheSettings glyphs;
    zorv::RendererConfig config = {};
    int failures = 0;
    std::unique_ptr<Renderer> renderer;
};

} // namespace

TEST(GlesRenderer, FailedStartSkipsFramesWithoutGl)
{
    Rig rig;
    rig.contexts.fail = true;
    klytest::TraceRecorder traces({&KLY_ZORV_Init, &KLY_ZORV_Info});
    EXPECT_FALSE(rig.renderer->start(nullptr));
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
    ASSERT_TRUE(rig.renderer->start(nullptr));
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
        ASSERT_TRUE(rig.renderer->start(nullptr));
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
    ASSERT_TRUE(rig.renderer->start(nullptr));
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

TEST(GlesRenderer, FailingWidgetStillSwapsWithOneWarning)
{
    Rig rig(true);
    ASSERT_TRUE(rig.renderer->start(nullptr));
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
    ASSERT_TRUE(rig.renderer->start(nullptr));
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
    ASSERT_TRUE(rig.renderer->start(nullptr));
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
    ASSERT_TRUE(rig.renderer->start(nullptr));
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
