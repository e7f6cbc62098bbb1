// The core plug-in KlyCore: one plug-in object holding the core runtime
// initialiser, the standard features and the type manager, in this order.
#include "KlyCoreRuntimeOBXInit.h"
#include "KlyCoreTraceChannels.h"
#include "KlyPropertyContainerTrace.h"
#include "KlySubPlugins.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

KlySubPluginEntry const g_subPlugins[3] = {
    {&KlyCoreRuntimeOBXInit::create, &KlyCoreRuntimeOBXInit::destroy},
    {&KlyStandardFeaturesOBXInit::create, &KlyStandardFeaturesOBXInit::destroy},
    {&KlyTypeManagerOBXInit::create, &KlyTypeManagerOBXInit::destroy},
};

// Every channel of the plug-in is made when the library is loaded: these
// references keep the channel objects of the static libraries in it.
kly::tracing::TraceChannel const* const g_channels[] = {&KLY_CoreRuntime, &KLY_PropertyContainer};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    (void)g_channels;
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<3>::create(g_subPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<3>::destroy(plugin);
}
