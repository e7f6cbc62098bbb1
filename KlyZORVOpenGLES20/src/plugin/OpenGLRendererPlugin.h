#ifndef ZORV_GLES_OPENGL_RENDERER_PLUGIN_H
#define ZORV_GLES_OPENGL_RENDERER_PLUGIN_H

#include "renderer/Renderer.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ResourceLoader.h"

namespace zorv {
namespace gles20 {

// The receiver of the OpenGL ES renderer plug-in: draws the scenes whose
// `renderer` is "OpenGLRenderer" with one gles20::Renderer each.
class ZORVOpenGLES20OBXInit : public RendererReceiver
{
public:
    ZORVOpenGLES20OBXInit();
    explicit ZORVOpenGLES20OBXInit(RenderContextFactory contexts);
    ~ZORVOpenGLES20OBXInit() override;

protected:
    RendererInstance* createRenderer(RendererInfo& info, KlyShutdownRequester* requester) override;
    void destroyRenderer(RendererInstance* renderer) override;

private:
    RenderContextFactory m_contexts;
    // Shared by the renderers' resource loaders; outlives them.
    FormatRecognizerTable m_recognizers;
};

// The first sub-plug-in of KlyOpenGLRenderer.
class OpenGLRendererPlugin : public RendererPlugin
{
public:
    OpenGLRendererPlugin() : RendererPlugin(m_init) {}
    explicit OpenGLRendererPlugin(RenderContextFactory contexts) : RendererPlugin(m_init), m_init(contexts) {}
    ZORVOpenGLES20OBXInit& receiver() { return m_init; }

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    ZORVOpenGLES20OBXInit m_init;
};

// The second sub-plug-in's creator and destroyer.
KlyPlugin* createTextureIdTracker(unsigned argc, char const* const* argv);
void destroyTextureIdTracker(KlyPlugin* plugin);

} // namespace gles20
} // namespace zorv

#endif
