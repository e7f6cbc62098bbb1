// A scene the view factory builds from a view file (scene > view 100 x 50 >
// touchable red rectangle 20 x 20, optionally a label whose font cannot be
// loaded), a resourcer, a display factory of test displays and a renderer
// over them, for the renderer's tests.
#ifndef GLES_RENDERER_RIG_H
#define GLES_RENDERER_RIG_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "RecordingRenderContext.h"
#include "TestDisplay.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvRendererRig.h"
#include "ZorvRendererRigParts.h"
#include "ZorvTextEngineDouble.h"
#include "loader/KlyInterfaceToken.h"
#include "property_test_support.h"
#include "renderer/Renderer.h"
#include "view_test_support.h"

namespace renderertest {

using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using zorv::gles20::Renderer;
using zorvtest::RecordingRenderContext;


typedef ViewStreamBuilder S;
// Marks an absent index; it is the highest value 16 bits can hold.
uint16_t const None = 0xFFFF;

// Classes: 0 KlyAbstractWidget, 1 KlyAbstractVisualWidget, 2 KlyVisualScene,
// 3 KlyView, 4 KlyRectangle, 5 KlyLabel. Feature 0 StateTouched.
std::vector<uint8_t> sceneFile(std::vector<uint8_t> const& stream)
{
    // The order of the calls gives the classes their indices, which the streams refer to. A class
    // put in between would shift the ones after it.
    ViewFileWriter w;
    w.addVisualBaseClasses();
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    w.addClass("KlyLabel", 1, {"text", "textColor", "horizontalAlign", "verticalAlign", "font"});
    w.addFeature("StateTouched", {"touchable", "touchBehavior"});
    w.addScene("main", stream);
    // The same stream is stored twice, as the scene and as a view.
    w.addView(stream);
    return w.bytes();
}

// Builds a property whose body is the colour in four bytes, lowest byte first: 0x11223344 is
// written as 44 33 22 11.
S::Property color(uint16_t index, uint32_t rgba)
{
    S::Property p{index, S::header(1, 28), {}};
    for (int i = 0; i < 4; ++i)
        p.body.push_back(static_cast<uint8_t>(rgba >> (8 * i)));
    return p;
}

typedef zorvtest::RigScene Scene;

class DisplayFactory : public KlyRendererDisplayFactory
{
public:
    int made = 0;
    // The native window the displays answer (0: none).
    uintptr_t window = 0;
    // A copy of the latest description, so a test can check what the renderer asked for after the
    // call has returned.
    KlyRendererDisplayDescription last;
    KlyRendererDisplay* createDisplay(uint32_t, KlyRendererDisplayDescription const& d) override
    {
        ++made;
        last = d;
        // The factory keeps no pointer to the display, so whoever receives it has to dispose of
        // it.
        auto* display = new zorvtest::TestDisplay();
        display->width = d.width;
        display->height = d.height;
        display->window = window;
        return display;
    }
    // Fixed answers, whatever the argument, so layouts that depend on the display size give the
    // same result on each run.
    int32_t getUsableWidth(bool) override { return 800; }
    int32_t getUsableHeight(bool) override { return 480; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
};

typedef zorvtest::RigRequester Requester;

// The render contexts the renderer makes, all logging into one list.
struct Contexts
{
    // While set, create returns null before anything is counted or remembered, which lets a test
    // follow the renderer's path without a context.
    bool fail = false;
    // The context made last, or null once that one is destroyed. Not owned here: the destroy
    // function deletes it.
    RecordingRenderContext* current = nullptr;
    int made = 0;
    // The native window the last context was made on.
    zorv::gl::NativeWindow lastWindow = 0;
    std::vector<std::string> released;

    zorv::gles20::RenderContextFactory factory()
    {
        zorv::gles20::RenderContextFactory f;
        // The functions below capture nothing and reach this object through the data pointer, so
        // it must stay at its address for as long as the factory is in use.
        f.data = this;
        f.create = [](void* data, zorv::Allocator&, zorv::RenderContextDescription const& d, KlyRendererDisplay* display,
                      zorv::gl::NativeWindow window) -> zorv::RenderContext* {
            Contexts* self = static_cast<Contexts*>(data);
            if (self->fail)
                return nullptr;
            auto* c = new RecordingRenderContext();
            c->init(d, display, window);
            ++self->made;
            self->lastWindow = window;
            self->current = c;
            return c;
        };
        f.destroy = [](void* data, zorv::Allocator&, zorv::RenderContext* c) {
            Contexts* self = static_cast<Contexts*>(data);
            // Cleared only for the latest context. If a second one is made before the first is
            // destroyed, current keeps pointing to the second.
            if (self->current == c)
                self->current = nullptr;
            // Release runs while the object is still whole, then it is deleted as the type that
            // create made. The cast holds only for contexts from this factory.
            c->release();
            delete static_cast<RecordingRenderContext*>(c);
        };
        return f;
    }
};

// Tells the shared renderer rig which types to use for this renderer, how to set up its parts and
// how to make the renderer.
struct GlesRigBackend
{
    typedef zorv::gles20::Renderer Renderer;
    typedef zorvtest::TextEngineDouble TextEngine;
    typedef DisplayFactory Displays;
    typedef renderertest::Contexts Contexts;
    static constexpr bool kResourcerMakesFonts = false;

    // A template, so it depends only on the rig having members with these names and not on its
    // full type.
    template <class R>
    static void configure(R& rig, zorvtest::RigOptions const& o)
    {
        rig.config.multisampling = 0;
        rig.config.glyphCache = &rig.glyphs;
        rig.displays.window = o.window;
        rig.remote.requested = true;
    }
    template <class R>
    static zorv::gles20::Renderer* makeRenderer(R& rig, bool systemContext)
    {
        // The renderer is given addresses of the rig's own members, so these have to outlive it.
        // With systemContext the recording contexts are bypassed, and rig.contexts counts and
        // records nothing.
        return new zorv::gles20::Renderer(&rig.scene, &rig.remote, rig.config, &rig.requester, &rig.displays, rig.recognizers,
                            systemContext ? zorv::gles20::RenderContextFactory::system() : rig.contexts.factory());
    }
};

inline zorvtest::RigOptions rigOptions(bool withLabel, bool remoteFramebuffer, bool systemContext, uintptr_t window,
                                       std::vector<uint8_t> const& stream)
{
    zorvtest::RigOptions o;
    // A given stream replaces the default scene completely, and withLabel then has no effect.
    o.viewFile = stream.empty() ? zorvtest::frontSceneFile(withLabel) : sceneFile(stream);
    o.systemContext = systemContext;
    // The flag enables the remote framebuffer for the window; configure separately marks it as
    // requested on the remote side.
    o.windowFlags = remoteFramebuffer ? zorv::kWindowEnableRemoteFramebuffer : 0;
    o.window = window;
    return o;
}

// Turns the plain arguments into rig options before the base class is built, since the base
// constructor needs the finished view file.
struct Rig : zorvtest::RendererRigOver<GlesRigBackend>
{
    // An empty stream gives the default scene.
    explicit Rig(bool withLabel = false, bool remoteFramebuffer = true, bool systemContext = false,
                 uintptr_t window = 0, std::vector<uint8_t> const& stream = {})
        : RendererRigOver(rigOptions(withLabel, remoteFramebuffer, systemContext, window, stream))
    {
    }
};

} // namespace renderertest

#endif
