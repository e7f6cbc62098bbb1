// The display-manager plug-in KlyDisplayManager: one plug-in object holding
// the five sub-plug-ins (widget library and scene configuration, view
// files, renderer display factory, text engine, touch configuration and
// input devices), in this order.
#include "KlyDisplayManagerOBXInit.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyExport.h"
#include "KlyTextEngineTrace.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

// Every channel of the plug-in is made when the library is loaded: these
// references keep the channel objects of the static libraries in it.
kly::tracing::TraceChannel const* const g_channels[] = {&KLY_DisplayManager, &KLY_ViewFactory,
                                                        &KLY_TextEngine_FreeType_Creator};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    (void)g_channels;
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<5>::create(g_klyDisplayManagerSubPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<5>::destroy(plugin);
}
