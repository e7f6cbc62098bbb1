#ifndef KLY_CORE_RUNTIME_OBX_INIT_H
#define KLY_CORE_RUNTIME_OBX_INIT_H

#include <stdint.h>

#include "loader/KlyPlugin.h"
#include "memory/KlyGrowArray.h"
#include "messenger/KlyMessenger.h"

class CoreComponents;
class KlyPluginLoader;
class KlySceneConfigurationMap;
class KlyTypeManager;
class KlyWidgetLibrary;
class KlyWorkLoop;

// The core runtime initialiser, the first sub-plug-in of the core plug-in:
// it receives the core messages 300 to 321, keeps one model record per
// message 300, builds each model's model context and resourcer at run level
// 500, creates the core runtimes at 750, starts them at 1000 and takes
// everything down again on the way down. Main thread only.
class KlyCoreRuntimeOBXInit : public KlyPlugin, public KlyMsgReceiver
{
public:
    KlyCoreRuntimeOBXInit();
    ~KlyCoreRuntimeOBXInit() override;

    // KlyPlugin
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override;
    bool initialize() override;
    void shutdown() override;

    // KlyMsgReceiver
    void HandleMessage(KlyMsgHandle message) override;
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override;
    void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;

    // Inspection.
    unsigned getModelCount() const { return static_cast<unsigned>(m_models.size()); }
    CoreComponents* getModel(unsigned i) const { return i < m_models.size() ? m_models[i] : nullptr; }
    CoreComponents* findModel(uint32_t modelId) const;
    KlyTypeManager* getTypeManager() const { return m_typeManager; }
    unsigned getLibraryCount() const { return static_cast<unsigned>(m_libraries.size()); }

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    // The model of the id or, when there is none, the fatal end of the run.
    CoreComponents* modelOrEnd(uint32_t modelId);
    void endRun();
    void traceError(char const* name);
    void handle(uint32_t id, KlyMsgHandle message);
    void buildModels();
    void createCores();
    void clearModels();

    KlyMessenger* m_messenger;
    KlyPluginLoader* m_loader;
    kly::memory::GrowArray<CoreComponents*> m_models;
    KlyTypeManager* m_typeManager;
    KlyWorkLoop* m_mainLoop;
    KlySceneConfigurationMap* m_sceneConfiguration;
    kly::memory::GrowArray<KlyWidgetLibrary*> m_libraries;
};

#endif
