// The plug-in KlyOpenVGRenderer: one sub-plug-in, the OpenVG renderer.
#include "KlyOpenVGRendererPlugin.h"
#include "KlyOpenVGTrace.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

KlySubPluginEntry const g_subPlugins[1] = {
    {&kly::openvg::KlyOpenVGRendererPlugin::create, &kly::openvg::KlyOpenVGRendererPlugin::destroy},
};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    // Every channel of the renderer exists from the start.
    kly::openvg::rendererTrace();
    kly::openvg::surfaceTrace();
    kly::openvg::eglCommandsTrace();
    return KlyPluginHolder<1>::create(g_subPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<1>::destroy(plugin);
}
