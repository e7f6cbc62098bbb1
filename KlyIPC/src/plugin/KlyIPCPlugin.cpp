// The IPC plug-in: one sub-plug-in holding the IPC component.
#include "KlyExport.h"
#include "KlyIPCService.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"

namespace {

class KlyIPCPlugin : public KlyPlugin
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        // The first loader offered under the right id and token is kept, and later ones are
        // ignored until shutdown clears the pointer. The id and token are also what justifies the
        // cast from void*.
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        // The loader must have come through setInterface before this call; without it the service
        // is never initialized.
        if (m_loader == nullptr)
            return false;
        m_service.initialize(m_loader);
        return true;
    }
    void shutdown() override
    {
        // The service goes down before the loader pointer is dropped, and the null pointer lets
        // setInterface take a loader again.
        m_service.shutdown();
        m_loader = nullptr;
    }

private:
    KlyPluginLoader* m_loader = nullptr;
    kly::ipc::KlyIPCService m_service;
};

KlyPlugin* createIPC(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyIPCPlugin>();
}

// The single entry matches the holder's template argument of 1.
KlySubPluginEntry const s_entries[1] = {{&createIPC, &kly_deletePluginObject<KlyIPCPlugin>}};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    return KlyPluginHolder<1>::create(s_entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<1>::destroy(plugin);
}
}
