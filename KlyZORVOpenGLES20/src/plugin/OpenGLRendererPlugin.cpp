/*
 * Passes the receiver's names and context factory to the shared base, and pairs creation and
 * deletion of the texture id tracker through the matching kly_ object helpers, ignoring the
 * creation arguments.
 */
#include "plugin/OpenGLRendererPlugin.h"

#include "loader/KlyPluginHolder.h"

namespace zorv {
namespace gles20 {

namespace {
RendererReceiver::Names const kNames = {"OpenGLRenderer", "ZORVOpenGLRendererOBXInit"};
}

ZORVOpenGLES20OBXInit::ZORVOpenGLES20OBXInit(RenderContextFactory contexts) : RendererReceiverFor(kNames, contexts) {}

KlyPlugin* createTextureIdTracker(unsigned, char const* const*)
{
    return kly_newPluginObject<ExternalTextureIdTracker>();
}

void destroyTextureIdTracker(KlyPlugin* plugin)
{
    kly_deletePluginObject<ExternalTextureIdTracker>(plugin);
}

} // namespace gles20
} // namespace zorv
