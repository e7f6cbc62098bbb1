// The service plug-in: the service mapper, the remote frame buffer, the
// monitor and the report components on one plug-in holder, in that order.
#include "KlyExport.h"
#include "KlyServiceComponents.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"

namespace {

using namespace kly::service;

template <typename T>
KlyPlugin* createComponent(unsigned, char const* const*)
{
    return kly_newPluginObject<T>();
}

KlySubPluginEntry const s_components[4] = {
    {&createComponent<MapperComponent>, &kly_deletePluginObject<MapperComponent>},
    {&createComponent<RemoteFramebufferComponent>, &kly_deletePluginObject<RemoteFramebufferComponent>},
    {&createComponent<MonitorComponent>, &kly_deletePluginObject<MonitorComponent>},
    {&createComponent<ReportComponent>, &kly_deletePluginObject<ReportComponent>},
};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<4>::create(s_components, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<4>::destroy(plugin);
}
}
