// The entry points of the OpenVG widget set plug-in (one plug-in object).

#include "KlyExport.h"
#include "KlyWidgetSetOpenVGOBXInit.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

KlyPlugin* createOpenVGWidgetSet(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyWidgetSetOpenVGOBXInit>();
}

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    // Creation is paired with the deleter for the same class, so the object is deleted as the type
    // it was made.
    KlySubPluginEntry const entries[1] = {{&createOpenVGWidgetSet, &kly_deletePluginObject<KlyWidgetSetOpenVGOBXInit>}};
    return KlyPluginHolder<1>::create(entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    // The holder's size has to match the one used in kly_createPlugin, whose result comes back
    // here.
    KlyPluginHolder<1>::destroy(plugin);
}
}
