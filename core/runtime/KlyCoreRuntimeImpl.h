#ifndef KLY_CORE_RUNTIME_IMPL_H
#define KLY_CORE_RUNTIME_IMPL_H

#include <stdint.h>

#include "KlyCoreContext.h"
#include "KlyCoreEventSystem.h"
#include "KlyCoreRuntime.h"
#include "KlyInputHandler.h"
#include "KlyStateMachines.h"
#include "KlyUserActionRegistryImpl.h"
#include "container/KlyChunkArray.h"
#include "container/KlyMap.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyGrowArray.h"
#include "trace/KlyTraceServer.h"
#include "util/KlyFunctor.h"

class KlyCoreTimer;
class KlyModelContext;
class KlySceneConfigurationMap;
class KlyStateMachineModel;
class KlyStepMonitor;
class KlyTypeManager;

// Events of the processing step on the core's internal event system.
enum KlyCoreStepEvent : uint32_t
{
    KlyStepGroup = 5,
    KlyStepMarkerEvent = 1,
    KlyProcessingResultEvent = 2,
    KlyDatapoolGroup = 4
};

// One model running for one user (interface 50): the user's internal event
// system, core event system, function table, interface registry, action
// interpreter, state machines and input handler, and the processing steps
// that drive them. Everything runs on the core's work loop; the integrator
// builds and destroys it on the main thread while it does not run.
class KlyCoreRuntimeImpl : public KlyCoreRuntime
{
public:
    // The rounds after which a step stops delivering.
    static uint32_t const MaxRounds = 200;
    // The delay after which a cut step goes on.
    static uint32_t const CutOffDelayMs = 15;

    // Null when the core cannot be allocated. model and typeManager may be
    // null (no state machines, no interpreter).
    static KlyCoreRuntimeImpl* create(uint16_t userId, KlyModelContext* modelContext, KlyStateMachineModel* model,
                                      KlyTypeManager* typeManager, KlyWorkLoop* workLoop,
                                      KlySceneConfigurationMap* sceneConfiguration);
    static void destroy(KlyCoreRuntimeImpl* core);

    KlyModelContext* getModelContext() override { return m_modelContext; }
    void start() override;
    void shutdown() override;
    void setShutdownHook(KlyFunctor0<void> const& hook) override { m_shutdownHook = hook; }
    uint16_t getUserId() override { return m_userId; }
    uint16_t getContextId() override { return static_cast<uint16_t>(m_userId | 0x100u); }
    KlyStateMachineHandle* getStateMachineById(uint32_t index) override;
    KlyStateMachineHandle* getStateMachineByName(char const* name) override;
    uint32_t getStateMachineCount() override;
    bool isDynamicStateMachineActive(uint32_t stateMachine, uint32_t popupStack) override;
    void registerUserAction(uint32_t id, KlyActionRecord const& record) override { m_registry.set(id, record); }
    KlyUserActionRegistry* getUserActionRegistry() override { return &m_registry; }
    KlyWorkLoop* getWorkLoop() override { return m_workLoop; }
    KlyDatapoolAccess* getDatapoolAccess() override { return m_datapoolAccess; }
    KlyFunctor2<void, uint32_t const*, unsigned> const& getDatapoolHandler() override { return m_datapoolHandler; }
    KlyInternalEventSystemImpl* getEventSystem() override { return &m_internal; }
    KlyEventSystem* getCoreEventSystem() override { return m_coreEvents; }
    KlyFunctor1<void, KlyEventHandle> const& getExternalEventHandler() override { return m_externalHandler; }
    void processUpdates(KlyFunctor0<void> const& callback) override;
    void processStep() override;
    bool registerInterface(void* object, uint32_t id, uint32_t token) override;
    void* getInterface(uint32_t id, uint32_t token) override;
    KlyCoreContext* getCoreContext() override { return &m_context; }
    uint32_t requestProcessingStep() override;
    ~KlyCoreRuntimeImpl() override;
    KlyTypeManager* getTypeManager() override { return m_typeManager; }

    // The step prologue around the callback (the core timer's dispatcher).
    void prepareStep(KlyFunctor0<void> const& callback);
    // The step proper.
    void processUpdatesInternal(bool firstStep);
    // Appends a call that the step makes after the current round.
    bool appendDeferredCall(KlyFunctor0<void> const& call);
    // The shutdown request of a script: a level of 0 or below calls the
    // shutdown hook.
    void execShutdown(int32_t level);
    // Called instead of the end of a step when the state machines cannot be
    // started (the integrator ends the run).
    void setStartFailedHook(KlyFunctor0<void> const& hook) { m_startFailedHook = hook; }

    bool isRunning() const { return m_running; }
    bool isBusy() const { return m_busy; }
    KlyCoreEventSystem& coreEventSystem() { return *m_coreEvents; }
    KlyInputHandler& inputHandler() { return *m_inputHandler; }
    KlyUserActionRegistryImpl& userActionRegistry() { return m_registry; }
    // The step time stamps (seconds stamp and millisecond clock), taken at
    // the start of every step and when the core starts and shuts down.
    uint32_t getStepTimeStamp() const { return m_stepTimeStamp; }
    uint32_t getStepClock() const { return m_stepClock; }
    // Rounds of the last step proper (0 before the first).
    uint32_t getLastRoundCount() const { return m_lastRounds; }

private:
    KlyCoreRuntimeImpl(uint16_t userId, KlyModelContext* modelContext, KlyStateMachineModel* model,
                       KlyTypeManager* typeManager, KlyWorkLoop* workLoop, KlySceneConfigurationMap* sceneConfiguration);
    bool init(KlySceneConfigurationMap* sceneConfiguration);

    struct RegistryEntry
    {
        uint32_t token = 0;
        void* object = nullptr;
    };

    void awakeHook();
    void handleDatapool(uint32_t const* ids, unsigned count);
    void onStepMarker(KlyEventHandle event);
    void traceEvent(KlyEventHandle event);
    void onTimerRoundFinished();
    void forwardToInternal(KlyEventHandle event);
    void registerFunction(char const* name, KlyUserActionFunction implementation);

    void prologue();
    bool startStateMachines(uint32_t round);
    void roundStart(uint32_t round);
    bool publishStepMarker(uint32_t round);
    void publishResult();
    void releaseStepRecords();
    void runDeferredCalls();
    void cutOff(uint32_t round);
    void fetchDatapool();
    void noPublishHook();
    void setAwakeHook();
    KlyCoreTimer* timer();
    static void profile(kly::tracing::TraceChannel& channel, unsigned phase, unsigned user);

    KlyWorkLoop* m_workLoop;
    KlyDatapoolAccess* m_datapoolAccess;
    uint16_t m_userId;
    KlyModelContext* m_modelContext;
    KlyInternalEventSystemImpl m_internal;
    KlyCoreEventSystem* m_coreEvents;
    KlyStateMachineModel* m_model;
    KlyUserActionRegistryImpl m_registry;
    KlyFunctor2<void, uint32_t const*, unsigned> m_datapoolHandler;
    KlyFunctor1<void, KlyEventHandle> m_externalHandler;
    bool m_running;
    bool m_busy;
    bool m_stepRequested;
    KlyMap<uint32_t, RegistryEntry> m_interfaces;
    KlyChunkArray<void*> m_elementArrays[3];
    KlyFunctor0<void> m_shutdownHook;
    KlyFunctor0<void> m_startFailedHook;
    KlyCoreContext m_context;
    KlyActionInterpreter* m_interpreter;
    KlyStateMachines* m_stateMachines;
    KlyInputHandler* m_inputHandler;
    KlyStepMonitor* m_stepMonitor;
    bool m_timersNotExecuting;
    kly::memory::GrowArray<KlyFunctor0<void>> m_deferred;
    KlyTypeManager* m_typeManager;
    uint32_t m_lastRounds;
    uint32_t m_stepTimeStamp = 0;
    uint32_t m_stepClock = 0;
    // Whether the publish hook is awakeHook (else a no-op).
    bool m_awakeHookInstalled;
    // The records of the last step marker and processing result, one
    // reference each held by the core: a record that nobody else holds any
    // more is published again (the marker with its round rewritten) instead
    // of a new one being made per round and step.
    KlyEventTractor* m_markerRecord = nullptr;
    KlyEventTractor* m_resultRecord = nullptr;
    // The registry's timer, looked up again only after a registration.
    KlyCoreTimer* m_timer = nullptr;
    bool m_timerKnown = false;
#if !defined(NDEBUG)
    // The thread that started the core: steps are asked for on it only.
    void const* m_loopThread;
#endif
};

#endif
