#ifndef ZORV_GLES_OPENGL_RENDERER_PLUGIN_H
#define ZORV_GLES_OPENGL_RENDERER_PLUGIN_H

#include "renderer/Renderer.h"
#include "zorv/RendererPluginFor.h"

namespace zorv {
namespace gles20 {

// The receiver of the OpenGL ES renderer plug-in: draws the scenes whose
// `renderer` is "OpenGLRenderer" with one gles20::Renderer each.
class ZORVOpenGLES20OBXInit : public RendererReceiverFor<Renderer, RenderContextFactory>
{
public:
    explicit ZORVOpenGLES20OBXInit(RenderContextFactory contexts = RenderContextFactory::system());
};

// The first sub-plug-in of KlyOpenGLRenderer.
typedef RendererPluginFor<ZORVOpenGLES20OBXInit> OpenGLRendererPlugin;

// The second sub-plug-in's creator and destroyer.
KlyPlugin* createTextureIdTracker(unsigned argc, char const* const* argv);
void destroyTextureIdTracker(KlyPlugin* plugin);

} // namespace gles20
} // namespace zorv

#endif
