// The entry points of the 3D widget set plug-in (one plug-in object).

#include "KlyExport.h"
#include "KlyWidgetSet3DOBXInit.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

KlyPlugin* createWidgetSet3D(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyWidgetSet3DOBXInit>();
}

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    // Creator and deleter must name the same class, and the array length must equal the holder's
    // template argument.
    KlySubPluginEntry const entries[1] = {{&createWidgetSet3D, &kly_deletePluginObject<KlyWidgetSet3DOBXInit>}};
    return KlyPluginHolder<1>::create(entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    // Uses the same holder size as kly_createPlugin, because KlyPluginHolder instances of
    // different sizes are unrelated types.
    KlyPluginHolder<1>::destroy(plugin);
}
}
