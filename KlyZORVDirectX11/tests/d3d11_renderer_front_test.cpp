// The shared renderer front over the Direct3D 11 renderer and its recording
// render context.

#include <gtest/gtest.h>

#include "D3dRendererRig.h"
#include "ZorvRendererFrontCases.h"
#include "renderer/D3d11RendererTrace.h"

namespace {

// The rig takes this content by value, so the view file and the null text engine are settled
// before start() loads anything.
zorvd3dtest::RigContent frontContent(bool withLabel)
{
    zorvd3dtest::RigContent c;
    c.viewFile = zorvtest::frontSceneFile(withLabel);
    c.nullTextEngine = true;
    return c;
}

class D3dFront
{
public:
    // Both zeros keep extras out of the frame: no window flags means no read-back, and showFPS 0
    // means no statistics overlay, so draws() counts widget work alone.
    explicit D3dFront(bool withLabel) : m_rig(false, 0, 0, frontContent(withLabel)) {}
    bool start() { return m_rig.start(); }
    void step() { m_rig.step(); }
    void shutdown() { m_rig.renderer->shutdown(); }
    size_t presents() { return m_rig.contexts.current->count("present("); }
    // The prefix has no parenthesis, so "draw(" and "drawInstanced(" entries both count.
    size_t draws() { return m_rig.contexts.current->count("draw"); }
    void clearLog() { m_rig.log().clear(); }
    // A constant buffer that cannot be written is critical; every frame
    // writes the view's.
    void critical(bool on)
    {
        // The failures are a finite list of 64 results, so a case should not rely on more failing
        // writes than that before it switches this off.
        if (on)
            m_rig.contexts.current->script("updateBuffer", std::vector<HRESULT>(64, E_FAIL));
        else
            m_rig.contexts.current->unscript("updateBuffer");
    }
    int failures() { return m_rig.failures; }
    // The view is the root's first child and the rectangle the view's first child. Both are looked
    // up on each call, so they need a started rig and follow the child order of the scene file.
    KlyWidgetModel* view() { return m_rig.scene.root->getChild(m_rig.scene.record.widgetContext, 0); }
    KlyWidgetModel* rectangle() { return view()->getChild(m_rig.scene.record.widgetContext, 0); }
    // This only notifies the renderer; the widget is not taken out of the scene tree here.
    void remove(KlyWidgetModel* w) { m_rig.renderer->widgetRemoved(w, &m_rig.scene.record); }
    void hide(KlyWidgetModel* w) { m_rig.renderer->widgetHidden(w, &m_rig.scene.record); }
    bool renderFrame() { return m_rig.renderer->renderFrame(); }
    void requestShutdown(bool critical) { m_rig.renderer->requestShutdown(critical); }
    std::vector<bool> const& shutdownRequests() { return m_rig.requester.calls; }
    uint32_t awaiting() { return m_rig.renderer->cachesAwaitingRelease(); }
    zorv::RendererMemory& memory() { return m_rig.renderer->memory(); }
    zorv::TouchResolver* touch() { return m_rig.renderer->touchResolver(); }
    static std::vector<kly::tracing::TraceChannel*> frameChannels()
    {
        return {&KLYPRF_Rendering,
                &KLYPRF_Rendering_PreProcess,
                &KLYPRF_Rendering_Render,
                &KLYPRF_Rendering_SwapBuffer,
                &KLYPRF_3dRenderer_TraverseWidgetTree,
                &KLYPRF_3dRenderer_Update,
                &KLYPRF_3dRenderer_Render,
                &KLYPRF_3dRenderer_Schedule,
                &KLYPRF_3dRenderer_Execute};
    }

private:
    zorvd3dtest::RendererRig m_rig;
};

} // namespace

namespace zorvtest {
// The instantiation has to stand in the namespace where the suite was registered, because the
// macro names the suite's generated parts unqualified.
INSTANTIATE_TYPED_TEST_SUITE_P(D3d11, RendererFrontTest, D3dFront);
}
