// The plug-in KlyDirectXRenderer: the Direct3D 11 renderer.
#include "D3d11Trace.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "plugin/DirectXRendererPlugin.h"
#include "renderer/D3d11RendererTrace.h"

namespace {

KlySubPluginEntry const g_subPlugins[1] = {
    {&zorv::d3d11::DirectXRendererPlugin::create, &zorv::d3d11::DirectXRendererPlugin::destroy},
};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    // The channel table is linked whole: every channel exists from the
    // library's load on.
    (void)zorv::rendererTraceChannels();
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<1>::create(g_subPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<1>::destroy(plugin);
}
