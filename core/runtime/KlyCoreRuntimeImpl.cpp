/*
 * Runs one user's core on a model: it wires up the context, interpreter, state machines and input
 * handler, and drives processing steps from its timer. Events from the datapool and from the
 * model's other cores enter through handleDatapool and forwardToInternal and are published on
 * m_internal. A request for a step creates a timer, and the end of the timer round runs the step.
 * create has to succeed before anything else, and the interfaces that start looks up have to be
 * registered before start.
 */
#include "KlyCoreRuntimeImpl.h"

#include <assert.h>
#include <new>

#include "KlyActionInterpreterImpl.h"
#include "KlyCoreBuiltins.h"
#include "KlyCoreTimer.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolAccess.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyPropertyRecords.h"
#include "KlyResourceTrace.h"
#include "KlyStateMachineModel.h"
#include "KlyStepMonitor.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

#if !defined(NDEBUG)
// Each running thread has its own copy of marker, so the address tells threads apart without any
// call to the system.
void const* currentThreadMarker()
{
    static thread_local char marker;
    return &marker;
}
#endif

// Returns null without running the constructor when the memory cannot be had. Objects made here go
// back through unmake.
template <typename T, typename... A>
T* make(A&&... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block != nullptr ? new (block) T(static_cast<A&&>(args)...) : nullptr;
}

// Accepts null, which lets the destructor clean up a core whose init stopped halfway. T must be
// the type that was made, as its destructor is called by name.
template <typename T>
void unmake(T* object)
{
    if (object == nullptr)
        return;
    object->~T();
    KlyMemoryManager::freeMem(object);
}

} // namespace

// Refuses a model context without an event system, because init binds a reference to that system.
// A core whose init fails is destroyed here, so a returned core is fully set up. The model and the
// type manager may be null.
KlyCoreRuntimeImpl* KlyCoreRuntimeImpl::create(uint16_t userId, KlyModelContext* modelContext,
                                               KlyStateMachineModel* model, KlyTypeManager* typeManager,
                                               KlyWorkLoop* workLoop, KlySceneConfigurationMap* sceneConfiguration)
{
    if (modelContext == nullptr || modelContext->getEventSystem() == nullptr)
        return nullptr;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyCoreRuntimeImpl));
    if (block == nullptr)
        return nullptr;
    KlyCoreRuntimeImpl* core =
        new (block) KlyCoreRuntimeImpl(userId, modelContext, model, typeManager, workLoop, sceneConfiguration);
    if (!core->init(sceneConfiguration))
    {
        destroy(core);
        return nullptr;
    }
    return core;
}

void KlyCoreRuntimeImpl::destroy(KlyCoreRuntimeImpl* core)
{
    unmake(core);
}

// Uses modelContext without a test, as create has already checked it. The registry is sized by the
// model's action count and has no slots without a model.
KlyCoreRuntimeImpl::KlyCoreRuntimeImpl(uint16_t userId, KlyModelContext* modelContext, KlyStateMachineModel* model,
                                       KlyTypeManager* typeManager, KlyWorkLoop* workLoop,
                                       KlySceneConfigurationMap*)
    : m_workLoop(workLoop), m_datapoolAccess(modelContext->getDatapoolAccess()), m_userId(userId),
      m_modelContext(modelContext), m_internal(false), m_coreEvents(nullptr), m_model(model),
      m_registry(model != nullptr ? model->getActionCount() : 0u, modelContext),
      m_datapoolHandler(this, &KlyCoreRuntimeImpl::handleDatapool),
      m_externalHandler(this, &KlyCoreRuntimeImpl::forwardToInternal), m_running(false), m_busy(false),
      m_stepRequested(false), m_interpreter(nullptr), m_stateMachines(nullptr), m_inputHandler(nullptr),
      m_stepMonitor(nullptr), m_timersNotExecuting(true), m_typeManager(typeManager), m_lastRounds(0), m_awakeHookInstalled(false)
#if !defined(NDEBUG)
      ,
      m_loopThread(nullptr)
#endif
{
}

bool KlyCoreRuntimeImpl::init(KlySceneConfigurationMap* sceneConfiguration)
{
    // Made first, because the context filled in below carries its address.
    m_coreEvents = make<KlyCoreEventSystem>(m_internal, *m_modelContext->getEventSystem());
    if (m_coreEvents == nullptr)
        return false;

    m_context.userId = m_userId;
    m_context.contextId = getContextId();
    m_context.datapoolAccess = m_datapoolAccess;
    m_context.viewFactory = m_modelContext->getViewFactory();
    m_context.userActionRegistry = &m_registry;
    m_context.coreRuntime = this;
    m_context.modelContext = m_modelContext;
    m_context.internalEventSystem = &m_internal;
    m_context.coreEventSystem = m_coreEvents;
    for (unsigned i = 0; i < 3; ++i)
        m_context.elementArrays[i] = &m_elementArrays[i];
    m_context.typeManager = m_typeManager;
    // Without a type manager there is no interpreter: m_interpreter stays null and the set-up goes
    // on.
    if (m_typeManager != nullptr)
    {
        KlyActionInterpreterImpl* interpreter = make<KlyActionInterpreterImpl>(m_context);
        if (interpreter == nullptr)
            return false;
        m_interpreter = interpreter;
    }
    m_context.actionInterpreter = m_interpreter;
    // Made after the context is complete, since the input handler is given its address. Both are
    // tried before the check; if one is missing, create destroys the core and with it the other.
    m_stateMachines = make<KlyStateMachines>(this, m_model, sceneConfiguration);
    m_inputHandler = make<KlyInputHandler>(m_model, &m_context);
    if (m_stateMachines == nullptr || m_inputHandler == nullptr)
        return false;

    // The property records' sizes; a trigger is read in place from the
    // model file through its view.
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "KlyCoreRuntime: sizesof(KlyPropertyObserver): ",
                  static_cast<unsigned>(sizeof(KlyPropertyObserver)), ", sizeof(KlyPropertyTrigger):",
                  static_cast<unsigned>(sizeof(KlyTriggerListView)), ", sizeof(Kly_WV_LinkProperty):",
                  static_cast<unsigned>(sizeof(Kly_WV_LinkProperty)), ", sizeof(KlyVirtualProperty):",
                  static_cast<unsigned>(sizeof(KlyVirtualProperty)), ", sizeof(KlyVirtualListProperty):",
                  static_cast<unsigned>(sizeof(KlyVirtualListProperty)), ", sizeof(KlyLER_WV_WV_Property):",
                  static_cast<unsigned>(sizeof(KlyLER_WV_WV_Property)));
    if (m_typeManager != nullptr)
        m_internal.SetTypeManager(*m_typeManager);
    // Lets onStepMarker clear m_busy. The destructor unsubscribes with the same group, event and
    // owner, so change both places together.
    m_internal.Subscribe(SubscribeToEvent, KlyStepGroup, KlyStepMarkerEvent, this,
                         KlyInternalEventSystemImpl::Handler(this, &KlyCoreRuntimeImpl::onStepMarker));
    KlyCoreBuiltin const* builtins = klyCoreBuiltins();
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
        registerFunction(builtins[i].name, builtins[i].implementation);
    m_internal.Subscribe(SubscribeToAll, 0, 0, this, KlyInternalEventSystemImpl::Handler(this, &KlyCoreRuntimeImpl::traceEvent));
    return true;
}

// Also runs after a failed init, so each of the made parts may still be null.
KlyCoreRuntimeImpl::~KlyCoreRuntimeImpl()
{
    // Reverse order of construction: input handler, state machines,
    // interpreter, then the events still queued go with the event systems.
    unmake(m_inputHandler);
    m_inputHandler = nullptr;
    unmake(m_stateMachines);
    m_stateMachines = nullptr;
    // The member is cast back to the class init made, as unmake needs the concrete type.
    if (m_interpreter != nullptr)
        unmake(static_cast<KlyActionInterpreterImpl*>(m_interpreter));
    m_interpreter = nullptr;
    m_deferred.clear();
    m_interfaces.clear();
    // The registry has just been emptied, so a remembered timer must not be used again.
    m_timerKnown = false;
    releaseStepRecords();
    // Queued events are released by the internal system's destructor, the
    // outgoing ones by the core event system's.
    m_internal.Unsubscribe(SubscribeToAll, 0, 0, this);
    m_internal.Unsubscribe(SubscribeToEvent, KlyStepGroup, KlyStepMarkerEvent, this);
    // Goes in the body, while m_internal still exists, because the core event system holds a
    // reference to it.
    unmake(m_coreEvents);
    m_coreEvents = nullptr;
}

// The model context turns the name into the slot in m_registry, and 0xFFFFFFFF means that the name
// is unknown. Such a function is traced and left out, and init carries on with the next one.
void KlyCoreRuntimeImpl::registerFunction(char const* name, KlyUserActionFunction implementation)
{
    uint32_t id = m_modelContext->getFunctionIndex(name);
    if (id == 0xFFFFFFFFu)
    {
        klyres::trace(KLY_CoreRuntime, TraceLevelError, "KlyCoreRuntime: failed to add action ", name);
        return;
    }
    KlyActionRecord record;
    record.target = this;
    record.implementation = implementation;
    m_registry.set(id, record);
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "KlyCoreRuntime: added action ", name);
}

// This call and the next three use m_stateMachines without a test, since create returns no core
// without it.
KlyStateMachineHandle* KlyCoreRuntimeImpl::getStateMachineById(uint32_t index)
{
    return m_stateMachines->getStateMachineById(index);
}

KlyStateMachineHandle* KlyCoreRuntimeImpl::getStateMachineByName(char const* name)
{
    return m_stateMachines->getStateMachineByName(name);
}

uint32_t KlyCoreRuntimeImpl::getStateMachineCount()
{
    return m_stateMachines->getStateMachineCount();
}

bool KlyCoreRuntimeImpl::isDynamicStateMachineActive(uint32_t stateMachine, uint32_t popupStack)
{
    return m_stateMachines->isDynamicStateMachineActive(stateMachine, popupStack);
}

// Each registration drops the remembered timer, as the new entry may be the timer itself.
bool KlyCoreRuntimeImpl::registerInterface(void* object, uint32_t id, uint32_t token)
{
    RegistryEntry entry;
    entry.token = token;
    entry.object = object;
    m_timerKnown = false;
    return m_interfaces.insert(id, entry);
}

// Both the id and the token must match; an entry with another token gives null, like a missing
// one.
void* KlyCoreRuntimeImpl::getInterface(uint32_t id, uint32_t token)
{
    RegistryEntry const* entry = m_interfaces.find(id);
    return entry != nullptr && entry->token == token ? entry->object : nullptr;
}

// Looks the timer up once and remembers the result, null included, until registerInterface clears
// m_timerKnown.
KlyCoreTimer* KlyCoreRuntimeImpl::timer()
{
    if (!m_timerKnown)
    {
        m_timer = static_cast<KlyCoreTimer*>(getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN));
        m_timerKnown = true;
    }
    return m_timer;
}

// Does nothing on a running core. It must be called on the core's own loop, because debug builds
// record the calling thread here and requestProcessingStep checks against it.
void KlyCoreRuntimeImpl::start()
{
    if (m_running)
        return;
#if !defined(NDEBUG)
    m_loopThread = currentThreadMarker();
#endif
    m_stepMonitor = static_cast<KlyStepMonitor*>(getInterface(KLY_IID_STEP_MONITOR, KLY_INTERFACE_TOKEN));
    if (m_stepMonitor != nullptr)
        m_stepMonitor->begin();
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "[KlyCoreRuntimeImpl::start] user id:", static_cast<unsigned>(m_userId),
                  " running on model:", m_modelContext->getModelId());
    // Set before the first step, so that requestProcessingStep and onStepMarker already work
    // during it.
    m_running = true;
    if (KlyCoreTimer* t = timer())
        t->setRoundFinishedHook(KlyFunctor0<void>(this, &KlyCoreRuntimeImpl::onTimerRoundFinished));
    processUpdatesInternal(true);
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeSignal);
        r.number = 1;
    }
    if (m_stepMonitor != nullptr)
        m_stepMonitor->end();
}

// The round hook goes first, so that the end of a timer round no longer starts a step while the
// parts shut down.
void KlyCoreRuntimeImpl::shutdown()
{
    if (!m_running)
        return;
    if (KlyCoreTimer* t = timer())
        t->setRoundFinishedHook(KlyFunctor0<void>());
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "[KlyCoreRuntimeImpl::shutdown] user id:",
                  static_cast<unsigned>(m_userId), " running on model:", m_modelContext->getModelId());
    m_stateMachines->shutdown();
    // Mediators stop with the core, while its timer is still there: no
    // mediator timer outlives the loop, and no property stays observed.
    m_stateMachines->getMediatorManager()->stopAll();
    m_inputHandler->shutdown();
    // One last step runs after the parts have shut down. m_running is cleared only afterwards,
    // since onStepMarker ignores markers once it is false.
    processUpdatesInternal(false);
    m_running = false;
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "[KlyCoreRuntimeImpl::shutdown] complete");
}

// Returns 1 on a running core and 0 otherwise. An idle core is woken through awakeHook. A busy one
// only notes the wish, so three requests during one step leave a single m_stepRequested. Before
// the first start m_loopThread is null and the assertion accepts any thread.
uint32_t KlyCoreRuntimeImpl::requestProcessingStep()
{
#if !defined(NDEBUG)
    // Steps are asked for on the core's own loop only.
    assert(m_loopThread == nullptr || m_loopThread == currentThreadMarker());
#endif
    klyres::trace(KLY_CoreRuntime, TraceLevelDebug,
                  "[KlyCoreRuntimeImpl::requestProcessingStep] processing step requested");
    if (m_running && !m_stepRequested)
    {
        if (!m_busy)
            awakeHook();
        else
            m_stepRequested = true;
    }
    return m_running ? 1u : 0u;
}

// The timer has an empty call: it is there so that a timer round takes place, whose end reaches
// onTimerRoundFinished and runs a step. The publish hook is then removed, so further events do not
// create more timers.
void KlyCoreRuntimeImpl::awakeHook()
{
    if (KlyCoreTimer* t = timer())
    {
        klyres::trace(KLY_CoreRuntime, TraceLevelDebug, "[KlyCoreRuntimeImpl::awakeHook] creating wake up timer");
        t->createTimer(0, KlyFunctor0<void>());
    }
    noPublishHook();
}

void KlyCoreRuntimeImpl::noPublishHook()
{
    // The hook changes only here: a no-op that is installed stays.
    if (!m_awakeHookInstalled)
        return;
    m_awakeHookInstalled = false;
    m_internal.SetupPublishEventHook(KlyFunctor0<void>());
}

// Makes the next event published on m_internal wake the core. If three events follow, the first
// creates the timer and removes the hook, and the other two create none. The flag and the hook
// must change together, since noPublishHook relies on the flag.
void KlyCoreRuntimeImpl::setAwakeHook()
{
    m_awakeHookInstalled = true;
    m_internal.SetupPublishEventHook(KlyFunctor0<void>(this, &KlyCoreRuntimeImpl::awakeHook));
}

// The end of a timer round leads to a step, unless m_timersNotExecuting is false at that moment.
void KlyCoreRuntimeImpl::onTimerRoundFinished()
{
    if (m_timersNotExecuting)
        processUpdatesInternal(false);
}

// Once m_busy is cleared, a request for a step wakes the core at once instead of being noted in
// m_stepRequested.
void KlyCoreRuntimeImpl::onStepMarker(KlyEventHandle)
{
    if (m_running)
        m_busy = false;
}

// Turns changed datapool items into events on m_internal, with the item id as both event and
// receipt id: ids 7 and 9 give two events in KlyDatapoolGroup. They bypass m_coreEvents and so are
// not queued for other cores. An id whose event cannot be created is traced and skipped.
void KlyCoreRuntimeImpl::handleDatapool(uint32_t const* ids, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
    {
        KlyEventTractor* t = m_internal.Create(m_internal, KlyDatapoolGroup, ids[i], ids[i]);
        if (t == nullptr)
        {
            klyres::trace(KLY_CoreRuntime_DataPool, TraceLevelError,
                          "[KlyCoreRuntimeImpl::handleDatapool] Could not add DP notification");
            continue;
        }
        // Takes over the reference that came with Create and releases it at the end of each pass.
        KlyEventHandle owned = KlyEventHandle::adopt(t);
        KlyEvent e(t);
        m_internal.Publish(e, nullptr);
        klyres::trace(KLY_CoreRuntime_DataPool, TraceLevelDebug,
                      "[KlyCoreRuntimeImpl::handleDatapool] Notify DPItem internal(", ids[i], ")");
    }
}

// Brings events from the external system into this core. The test for own events is needed because
// forwardOutgoingEvents publishes them there too, and they would otherwise arrive here twice.
void KlyCoreRuntimeImpl::forwardToInternal(KlyEventHandle event)
{
    KlyEvent e(event);
    if (!e.isValid())
        return;
    // The core's own events were delivered inside it when they were published.
    if (m_coreEvents->isOwnEvent(e))
        return;
    m_internal.Publish(e, nullptr);
}

// False means that the list could not grow and the call was not kept.
bool KlyCoreRuntimeImpl::appendDeferredCall(KlyFunctor0<void> const& call)
{
    return m_deferred.tryAppend(call);
}

// Levels above 0 are ignored, while 0 and negative levels run the hook. The core is not stopped
// here; that is left to whatever the hook calls.
void KlyCoreRuntimeImpl::execShutdown(int32_t level)
{
    if (level > 0)
        return;
    klyres::trace(KLY_CoreRuntime, TraceLevelInfo, "[KlyCoreRuntimeImpl::execShutdown] shut down requested");
    m_shutdownHook();
}
