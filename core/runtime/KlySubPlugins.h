#ifndef KLY_SUB_PLUGINS_H
#define KLY_SUB_PLUGINS_H

#include <stdint.h>

#include "loader/KlyMessengerSubPlugin.h"
#include "loader/KlyPlugin.h"
#include "memory/KlyGrowArray.h"
#include "messenger/KlyMessenger.h"

class KlyPluginLoader;
class KlyResourcer;
class KlyTypeManager;
class KlyTypeManagerImpl;

// The standard-features sub-plug-in: publishes the core's widget library at
// run level 1, resolves its types when the type manager arrives and gives
// every model's resourcer its own set of image and vector-image loaders and
// decoders and path loaders when the resourcer is published; the sets are
// taken out again at the first level at or below 750 going down.
class KlyStandardFeaturesOBXInit : public KlyMessengerSubPlugin
{
public:
    KlyStandardFeaturesOBXInit();
    ~KlyStandardFeaturesOBXInit() override;

    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    unsigned getInstalledCount() const { return static_cast<unsigned>(m_sets.size()); }

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

    struct LoaderSet;

private:
    void install(KlyResourcer* resourcer);
    void uninstallAll();

    kly::memory::GrowArray<LoaderSet*> m_sets;
    // Sets taken out of their resourcers going down; freed with this object,
    // so data that other plug-ins still hold can reach its loader.
    kly::memory::GrowArray<LoaderSet*> m_retired;
    KlyTypeManager* m_typeManager;
};

// The type-manager sub-plug-in: owns the process's type manager, loads the
// types file of message 317, publishes the type manager (253) and reports a
// missing configuration at the top level.
class KlyTypeManagerOBXInit : public KlyPlugin, public KlyMsgReceiver
{
public:
    KlyTypeManagerOBXInit();
    ~KlyTypeManagerOBXInit() override;

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override;
    bool initialize() override;
    void shutdown() override;

    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;

    KlyTypeManagerImpl* getTypeManager() const { return m_typeManager; }
    bool isConfigured() const { return m_configured; }

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    void publish();

    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
    KlyTypeManagerImpl* m_typeManager;
    bool m_configured;
};

#endif
