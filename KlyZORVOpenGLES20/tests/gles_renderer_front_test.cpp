// The shared renderer front over the OpenGL ES renderer and its recording
// render context.

#include <gtest/gtest.h>

#include "RendererRig.h"
#include "ZorvRendererFrontCases.h"
#include "renderer/RendererTrace.h"

namespace {

// Adapts the OpenGL ES rig to the member names that the shared front cases call, so the cases
// themselves need no knowledge of this renderer. Counts come from the log of the current render
// context and start again when a renew makes a new one.
class GlesFront
{
public:
    explicit GlesFront(bool withLabel) : m_rig(withLabel) {}
    bool start() { return m_rig.start(); }
    void step() { m_rig.step(); }
    void shutdown() { m_rig.renderer->shutdown(); }
    size_t presents() { return m_rig.contexts.current->count("swapBuffers"); }
    // Adds both GL draw calls, so a case need not know whether a widget is drawn with indices.
    size_t draws() { return m_rig.contexts.current->count("drawArrays") + m_rig.contexts.current->count("drawElements"); }
    void clearLog() { m_rig.log().clear(); }
    // Brings about critical frames through a context that cannot be made current. The flag belongs
    // to the current context and does not carry over to a new one.
    void critical(bool on) { m_rig.contexts.current->failMakeCurrent = on; }
    int failures() { return m_rig.failures; }
    KlyWidgetModel* view() { return m_rig.scene.root->getChild(m_rig.core.ctx(), 0); }
    KlyWidgetModel* rectangle() { return view()->getChild(m_rig.core.ctx(), 0); }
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
    renderertest::Rig m_rig;
};

} // namespace

namespace zorvtest {
// The macro must stand in the namespace that declares RendererFrontTest, because it refers to
// names which the suite's own macros generated there.
INSTANTIATE_TYPED_TEST_SUITE_P(Gles, RendererFrontTest, GlesFront);
}
