// The plug-in KlyOpenGLRenderer: the OpenGL ES renderer and the external
// texture id tracker, in this order.
#include "GlesTrace.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "plugin/OpenGLRendererPlugin.h"
#include "renderer/RendererTrace.h"

namespace {

KlySubPluginEntry const g_subPlugins[2] = {
    {&zorv::gles20::OpenGLRendererPlugin::create, &zorv::gles20::OpenGLRendererPlugin::destroy},
    {&zorv::gles20::createTextureIdTracker, &zorv::gles20::destroyTextureIdTracker},
};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    // The channel table is linked whole: every channel exists from the
    // library's load on.
    (void)zorv::rendererTraceChannels();
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<2>::create(g_subPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<2>::destroy(plugin);
}
