// A scene the view factory builds from a view file (scene > view 100 x 50 >
// touchable red rectangle 20 x 20 at (0, 0), green 30 x 10 at (50, 20),
// half-transparent blue 20 x 20 at (10, 10) over the red one),
// a resourcer, a display factory and a Direct3D 11 renderer over them: on a
// Win32 window with the system render context, or on a recording one.
#ifndef ZORV_D3D_RENDERER_RIG_H
#define ZORV_D3D_RENDERER_RIG_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "D3dTestDisplay.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "RecordingRenderContext.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvRendererRig.h"
#include "ZorvRendererRigParts.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvTextEngineDouble.h"
#include "loader/KlyInterfaceToken.h"
#include "property_test_support.h"
#include "renderer/D3d11Renderer.h"
#include "view_test_support.h"

namespace zorvd3dtest {

typedef klytest::ViewStreamBuilder S;
uint16_t const kNoParent = 0xFFFF;

// A colour property: the 32-bit value 0xRRGGBBAA, stored low byte first.
inline S::Property colorProperty(uint16_t index, uint32_t rgba)
{
    S::Property p{index, S::header(1, 28), {}};
    for (int i = 0; i < 4; ++i)
        p.body.push_back(static_cast<uint8_t>(rgba >> (8 * i)));
    return p;
}

// A rectangle (fill colour 0xRRGGBBAA) in the view; the stream stays at the view.
inline void addRectangle(S& s, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rgba,
                         bool touchable = false)
{
    s.addWidget(4, 7).overwrite({S::constantInt32(2, width), S::constantInt32(3, height), S::constantInt32(4, x),
                                 S::constantInt32(5, y), colorProperty(6, rgba)});
    if (touchable)
        s.addFeature(0, 2).overwrite({S::constantBool(0, true)}).gotoParent();
    s.gotoParent();
}

// Classes: 0 KlyAbstractWidget, 1 KlyAbstractVisualWidget, 2 KlyVisualScene,
// 3 KlyView, 4 KlyRectangle. Feature 0 StateTouched.
inline std::vector<uint8_t> rendererSceneFile()
{
    klytest::ViewFileWriter w;
    w.addVisualBaseClasses();
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    w.addFeature("StateTouched", {"touchable", "touchBehavior"});
    S s;
    s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, 100), S::constantInt32(3, 50)});
    addRectangle(s, 0, 0, 20, 20, 0xFF0000FFu, true);
    addRectangle(s, 50, 20, 30, 10, 0x00FF00FFu);
    addRectangle(s, 10, 10, 20, 20, 0x0000FF80u);
    s.gotoParent().gotoParent();
    std::vector<uint8_t> stream = s.bytes();
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}

typedef zorvtest::RigScene RigScene;

// Displays owning a Win32 window of the asked size (or none when fail).
class RigDisplayFactory : public KlyRendererDisplayFactory
{
public:
    bool fail = false;
    bool withWindow = true;
    int made = 0;
    uint32_t lastType = 0xFFFFFFFF;
    KlyRendererDisplayDescription last;
    KlyRendererDisplay* createDisplay(uint32_t type, KlyRendererDisplayDescription const& d) override
    {
        lastType = type;
        last = d;
        if (fail)
            return nullptr;
        ++made;
        return new TestDisplay(d.width, d.height, withWindow);
    }
    int32_t getUsableWidth(bool) override { return 800; }
    int32_t getUsableHeight(bool) override { return 480; }
    void setTouchConfigMapper(TouchConfigMapper*) override {}
};

typedef zorvtest::RigRequester RigRequester;

// Recording contexts the renderer makes; the current one stays readable
// until the next is made.
struct RecordingContexts
{
    std::unique_ptr<RecordingRenderContext> current;
    // Scripted into each new context.
    std::vector<std::pair<std::string, std::vector<HRESULT>>> scripts;

    zorv::d3d11::RenderContextFactory factory()
    {
        zorv::d3d11::RenderContextFactory f;
        f.data = this;
        f.create = [](void* data, zorv::Allocator&, KlyRendererDisplay* display) -> zorv::d3d11::RenderContext* {
            RecordingContexts* self = static_cast<RecordingContexts*>(data);
            self->current.reset(new RecordingRenderContext());
            for (auto const& s : self->scripts)
                self->current->script(s.first, s.second);
            self->current->init(display);
            return self->current.get();
        };
        f.destroy = [](void*, zorv::Allocator&, zorv::d3d11::RenderContext* c) { c->release(); };
        return f;
    }
};

// A rig's own scene: the view file (scene 0 is drawn) and the names of the
// image and model files of the resourcer, records 0, 1, ... in that order
// (files in the rig's folder, written by the caller before the first frame).
struct RigContent
{
    std::vector<uint8_t> viewFile = rendererSceneFile();
    std::vector<std::string> images;
    std::vector<std::string> models;
    // The text engine lays nothing out (labels are never laid out).
    bool nullTextEngine = false;
};

struct D3dRigBackend
{
    typedef zorv::d3d11::Renderer Renderer;
    // Lays out the statistics overlay's glyphs.
    typedef zorvtest::ScriptedTextEngine TextEngine;
    typedef RigDisplayFactory Displays;
    typedef RecordingContexts Contexts;
    // Font resources for files (the overlay's font) are made by the
    // model's resourcer, which needs the type manager for that.
    static constexpr bool kResourcerMakesFonts = true;

    template <class R>
    static void configure(R& rig, zorvtest::RigOptions const& o)
    {
        rig.displays.withWindow = o.systemContext;
    }
    template <class R>
    static zorv::d3d11::Renderer* makeRenderer(R& rig, bool systemContext)
    {
        return new zorv::d3d11::Renderer(&rig.scene, &rig.remote, rig.config, &rig.requester, &rig.displays,
                                         rig.recognizers,
                                         systemContext ? zorv::d3d11::RenderContextFactory::system()
                                                       : rig.contexts.factory());
    }
};

inline zorvtest::RigOptions rigOptions(bool systemContext, uint32_t windowFlags, uint32_t showFPS,
                                       RigContent const& content)
{
    zorvtest::RigOptions o;
    o.viewFile = content.viewFile;
    o.images = content.images;
    o.models = content.models;
    o.nullTextEngine = content.nullTextEngine;
    o.systemContext = systemContext;
    o.windowFlags = windowFlags;
    o.showFPS = showFPS;
    return o;
}

struct RendererRig : zorvtest::RendererRigOver<D3dRigBackend>
{
    explicit RendererRig(bool systemContext, uint32_t windowFlags = zorv::kWindowEnableRemoteFramebuffer,
                         uint32_t showFPS = 0, RigContent const& content = RigContent())
        : RendererRigOver(rigOptions(systemContext, windowFlags, showFPS, content))
    {
    }
};

} // namespace zorvd3dtest

#endif
