// The standard widget set's plug-in KlyWidgetSet: one holder around the
// widget-set sub-plug-in.
#include "KlyPropertyContainerTrace.h"
#include "KlyWidgetSetOBXInit.h"
#include "KlyWidgetSetTrace.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

KlySubPluginEntry const g_subPlugins[1] = {
    {&KlyWidgetSetOBXInit::create, &KlyWidgetSetOBXInit::destroy},
};

// Every channel of the plug-in is made when the library is loaded: these
// references keep the channel objects of the static libraries in it.
kly::tracing::TraceChannel const* const g_channels[] = {&KLY_WidgetSet, &KLY_WidgetSet_Animator,
                                                        &KLY_MultiStateFeature, &KLY_PropertyContainer};

} // namespace

extern "C" KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    (void)g_channels;
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<1>::create(g_subPlugins, argc, argv);
}

extern "C" KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<1>::destroy(plugin);
}
