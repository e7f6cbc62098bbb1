#ifndef KLY_CORE_COMPONENTS_H
#define KLY_CORE_COMPONENTS_H

#include <stdint.h>

#include "KlyDatapool.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyFileDebugDatabase.h"
#include "events/KlyExternalEventSystem.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyGrowArray.h"
#include "path/KlyPath.h"

class KlyCoreRuntime;
class KlyCoreRuntimeIntegrator;
class KlyMessenger;
class KlyModelContextImpl;
class KlyResourcerImpl;
class KlySceneConfigurationMap;
class KlyStateMachineModel;
class KlyTypeManager;
class KlyViewFactory;
class KlyWidgetLibrary;
class KlyWorkLoop;

// The record of one model announced by message 300: everything the model's
// users share. It owns the external event system, the datapool and its
// access object, the mapped state-machine and resource model files with
// the state-machine model reader (made when the file is mapped, so the
// enable table exists before run level 500), the debug database, the model
// folder, the integrator records of the model's users and, from run level
// 500 on, the resourcer and the model context.
class CoreComponents
{
public:
    // Build states.
    enum State
    {
        Loaded = 0,
        Built = 1,
        CoresCreated = 2,
        CoresStarted = 3
    };

    static CoreComponents* create(uint32_t modelId);
    static void destroy(CoreComponents* record);

    uint32_t getModelId() const { return m_modelId; }
    int getState() const { return m_state; }

    // Message 308: false when the declaration cannot be loaded.
    bool loadDeclaration(char const* path, KlyTypeManager* typeManager);
    // Message 309: a file, or every entry of a folder matching the pattern.
    void loadValues(char const* path, char const* pattern);
    // Message 310.
    void loadPartition(uint8_t fileIndex, char const* path);
    // Messages 311 and 312: each file is mapped once; false (traced and
    // reported) when it is missing or cannot be mapped.
    bool loadStateMachineModel(char const* path);
    bool loadResourceModel(char const* path);
    // Message 318.
    void openDebugDatabase(char const* path);
    // Message 320.
    bool enableStateMachine(char const* name);
    // Interface 402.
    void setViewFactory(KlyViewFactory* factory) { m_viewFactory = factory; }
    KlyViewFactory* getViewFactory() const { return m_viewFactory; }

    // Messages 303, 304, 306. addIntegratorBehindHost is false (nothing
    // added) when the model has no integrator for the host user.
    bool addIntegrator(uint8_t user);
    bool addIntegratorBehindHost(uint8_t user, uint8_t host);
    bool addIntegratorOnMainLoop(uint8_t user, KlyWorkLoop* mainLoop);
    unsigned getIntegratorCount() const { return static_cast<unsigned>(m_integrators.size()); }
    KlyCoreRuntimeIntegrator* getIntegrator(unsigned i) const { return m_integrators[i]; }

    // Run level 500: datapool initialisation, resourcer, model context.
    // False leaves the record at state 0 with nothing built.
    bool build();
    void registerDescriptors(KlyWidgetLibrary* library);
    void setTypeManager(KlyTypeManager* typeManager);
    // Run level 750, 1000 up, 1000 down, 750 down.
    void createCores(KlyMessenger* messenger, KlyWorkLoop* mainLoop, KlyTypeManager* typeManager,
                     KlySceneConfigurationMap* sceneConfiguration);
    void startCores();
    // Each integrator holds run level 1000 until its core has stopped.
    void stopCores(KlyMessenger* messenger);
    void destroyCores();
    // The cores made at run level 750 (index: integrator order; null where
    // none was made).
    unsigned getCoreCount() const;
    KlyCoreRuntime* getCore(unsigned index) const;
    // Run level 999 down.
    void unloadDatapool();
    // Run level 500 down.
    void destroyContext();

    KlyModelContextImpl* getModelContext() const { return m_context; }
    KlyResourcerImpl* getResourcer() const { return m_resourcer; }
    KlyStateMachineModel* getStateMachineModel() const { return m_model; }
    KlyDatapool& getDatapool() { return m_datapool; }
    KlyPath const& getModelFolder() const { return m_modelFolder; }

private:
    explicit CoreComponents(uint32_t modelId);
    ~CoreComponents();
    CoreComponents(CoreComponents const&) = delete;
    CoreComponents& operator=(CoreComponents const&) = delete;
    bool mapModel(KlyRomMappedFile& file, char const* path, char const* what, bool resourceModel);

    uint32_t m_modelId;
    int m_state;
    KlyExternalEventSystemImpl m_eventSystem;
    KlyDatapoolAccessImpl m_datapoolAccess;
    KlyFileDebugDatabase m_debugDatabase;
    KlyDatapool m_datapool;
    KlyRomMappedFile m_stateMachineFile;
    KlyRomMappedFile m_resourceFile;
    KlyStateMachineModel* m_model;
    KlyModelContextImpl* m_context;
    KlyResourcerImpl* m_resourcer;
    kly::memory::GrowArray<KlyCoreRuntimeIntegrator*> m_integrators;
    KlyPath m_modelFolder;
    KlyViewFactory* m_viewFactory;
};

#endif
