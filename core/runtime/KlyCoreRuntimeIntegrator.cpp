/*
 * Takes one user's core through its life: it builds loop, core and timer, turns start, stop and
 * wake-ups into tasks on the core's loop, and takes everything down again. create has to succeed
 * first, since start and stop return at once without a loop and a core. Requests that arise on the
 * core's loop, such as shutdown or the unlock, travel back as tasks on the main loop and are
 * published there. The tasks are members holding a raw pointer to the integrator, so they are
 * withdrawn from their loops before it is freed. The way down is stop, haltLoop, destroy with the
 * model context; the destructor repeats the last two for what is left.
 */
#include "KlyCoreRuntimeIntegrator.h"

#include <new>

#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolAccess.h"
#include "KlyDatapoolInterface.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyResourceTrace.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"
#include "messenger/KlyMessenger.h"
#include "workloop/KlyWorkLoop.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// Shared by every post in this file, so the integrator's tasks never overtake one another by
// priority.
unsigned const TaskPriority = 16;

} // namespace

// The object is built in place in memory of KlyMemoryManager, so it must go through the static
// destroy and not through delete. The loop itself is not made until create.
KlyCoreRuntimeIntegrator* KlyCoreRuntimeIntegrator::createOwnLoop(uint8_t user)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyCoreRuntimeIntegrator));
    return block != nullptr ? new (block) KlyCoreRuntimeIntegrator(user, OwnLoop, nullptr, nullptr) : nullptr;
}

// Only stores the host. Its loop is read in create, so the host's own create has to come before
// that of the hosted user.
KlyCoreRuntimeIntegrator* KlyCoreRuntimeIntegrator::createHosted(uint8_t user, KlyCoreRuntimeIntegrator* host)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyCoreRuntimeIntegrator));
    return block != nullptr ? new (block) KlyCoreRuntimeIntegrator(user, HostLoop, host, nullptr) : nullptr;
}

// Sets m_loop and m_mainLoop to the same loop; a later create replaces both with the loop it is
// given.
KlyCoreRuntimeIntegrator* KlyCoreRuntimeIntegrator::createOnMainLoop(uint8_t user, KlyWorkLoop* mainLoop)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyCoreRuntimeIntegrator));
    return block != nullptr ? new (block) KlyCoreRuntimeIntegrator(user, MainLoop, nullptr, mainLoop) : nullptr;
}

void KlyCoreRuntimeIntegrator::destroy(KlyCoreRuntimeIntegrator* integrator)
{
    if (integrator == nullptr)
        return;
    integrator->~KlyCoreRuntimeIntegrator();
    KlyMemoryManager::freeMem(integrator);
}

// Of all the tasks only the stop task has a follow-up action, postUnlock, which its finished()
// calls. Each task is bound to this address, so the integrator must stay where it was built.
KlyCoreRuntimeIntegrator::KlyCoreRuntimeIntegrator(uint8_t user, Kind kind, KlyCoreRuntimeIntegrator* host,
                                                   KlyWorkLoop* loop)
    : m_user(user), m_kind(kind), m_host(host), m_core(nullptr), m_timer(nullptr), m_ownLoop(kind == OwnLoop),
      m_messenger(nullptr), m_mainLoop(kind == MainLoop ? loop : nullptr), m_loop(loop), m_modelContext(nullptr),
      m_wakeupsInstalled(false),
      m_startTask(this, &KlyCoreRuntimeIntegrator::runStart, nullptr, 5),
      m_stopTask(this, &KlyCoreRuntimeIntegrator::runStop, &KlyCoreRuntimeIntegrator::postUnlock, 5),
      m_datapoolStepTask(this, &KlyCoreRuntimeIntegrator::runStep, nullptr, 2),
      m_eventStepTask(this, &KlyCoreRuntimeIntegrator::runStep, nullptr, 1),
      m_shutdownRequestTask(this, &KlyCoreRuntimeIntegrator::requestShutdown, nullptr, 5),
      m_unlockTask(this, &KlyCoreRuntimeIntegrator::publishUnlock, nullptr, 5),
      m_runFailedTask(this, &KlyCoreRuntimeIntegrator::publishRunFailed, nullptr, 5)
{
}

KlyCoreRuntimeIntegrator::~KlyCoreRuntimeIntegrator()
{
    // What run level 750 going down did not take down goes now: the loop is
    // stopped first, so nothing runs while the rest goes.
    haltLoop();
    // Passing the member lets a core that is still alive go back to the context that made it.
    // After an earlier destroy the core, the loop and this pointer are already null, so a second
    // pass is harmless.
    destroy(m_modelContext);
    cancelMainLoopTasks();
}

// Does nothing while there is no messenger, which is the case before create and after destroy.
void KlyCoreRuntimeIntegrator::publish(uint32_t id)
{
    if (m_messenger == nullptr)
        return;
    KlyMsgHandle h = m_messenger->CreateMsg(id, 0);
    m_messenger->PublishMsg(h);
    m_messenger->DestroyMsg(h);
}

void KlyCoreRuntimeIntegrator::postToMainLoop(kly::Task* task)
{
    if (m_mainLoop != nullptr)
        m_mainLoop->PerformTask(task, TaskPriority);
}

// The wake-up callbacks installed by runStart end here: the caller only queues the step, and the
// core's loop runs it later.
void KlyCoreRuntimeIntegrator::postStep(kly::Task* task)
{
    if (m_loop != nullptr)
        m_loop->PerformTask(task, TaskPriority);
}

// The failure message goes out at once, while the shutdown message waits until the main loop
// reaches the posted task.
void KlyCoreRuntimeIntegrator::fail(char const* text)
{
    publish(KLY_MID_LOADER_RUN_FAILED);
    postToMainLoop(&m_shutdownRequestTask);
    (void)text;
}

bool KlyCoreRuntimeIntegrator::create(KlyMessenger* messenger, KlyModelContext* modelContext, KlyWorkLoop* mainLoop,
                                      KlyTypeManager* typeManager, KlySceneConfigurationMap* sceneConfiguration)
{
    m_messenger = messenger;
    m_mainLoop = mainLoop;
    m_modelContext = modelContext;
    // With a core already present the call only refreshes the three pointers above and returns
    // true; nothing is built twice.
    if (m_core != nullptr || modelContext == nullptr)
        return m_core != nullptr;
    if (m_host != nullptr)
    {
        // The host's timer is set only after its core was made, so a non-null timer shows that the
        // host got through that part of its create.
        if (m_host->m_loop != nullptr && m_host->m_timer != nullptr)
        {
            klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::create] reusing existing thread");
            m_loop = m_host->m_loop;
        }
        else
        {
            klyres::trace(KLY_CoreRuntime_Init, TraceLevelError,
                          "[KlyCoreRuntimeIntegrator::create] reused workloop does not exist yet");
            {
                KlyReportMsg r(KlyReportMsgData::MsgTypeError);
                r.sender.appendUTF8("KlyCoreRuntime");
                r.text.appendUTF8("Reused workloop does not exist yet");
            }
            fail(nullptr);
            return false;
        }
    }
    else
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::create] creating KlyWorkLoop and timer");
        // A loop left from an earlier attempt that failed at the core is used again instead of
        // starting a second thread.
        if (m_loop == nullptr && m_ownLoop)
        {
            void* block = KlyMemoryManager::allocMem(sizeof(KlyWorkLoop));
            if (block != nullptr)
            {
                m_loop = new (block) KlyWorkLoop(m_user);
                // User 3, for example, gets the thread name "3@KLY".
                kly::container::String name;
                name.append(static_cast<unsigned>(m_user));
                name.appendUTF8("@KLY");
                m_loop->Run(name.getUTF8());
            }
        }
        else if (m_kind == MainLoop)
            m_loop = mainLoop;
    }
    uint32_t modelId = modelContext->getModelId();
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::create] modelId:", modelId, " userid:",
                  static_cast<unsigned>(m_user));
    // A loop that could not be allocated ends in the same error path below as a core that could
    // not be made.
    KlyCoreRuntime* core = m_loop != nullptr
                               ? modelContext->createCoreRuntime(m_user, typeManager, m_loop, sceneConfiguration)
                               : nullptr;
    if (core == nullptr)
    {
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelError,
                      "[KlyCoreRuntimeIntegrator::create] Failed to create a framework instance for user ",
                      static_cast<unsigned>(m_user), " at model ", modelId);
        {
            KlyReportMsg r(KlyReportMsgData::MsgTypeError);
            r.sender.appendUTF8("KlyCoreRuntime");
            r.text.appendUTF8("Failed to create a framework instance for user ");
            r.text.append(static_cast<unsigned>(m_user));
            r.text.appendUTF8(" at model ");
            r.text.append(modelId);
        }
        fail(nullptr);
        return false;
    }
    // The model context of this plug-in makes its own core runtimes.
    m_core = static_cast<KlyCoreRuntimeImpl*>(core);
    // If this allocation fails, create still succeeds, but the core has no registered timer and no
    // hosted user can join this loop, because their create asks for the host's timer.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyCoreTimerImpl));
    if (block != nullptr)
    {
        m_timer = new (block) KlyCoreTimerImpl(*m_loop, m_core, KlyCoreTimerDispatcher(m_core, &KlyCoreRuntimeImpl::prepareStep));
        // The registry keeps a plain void pointer, so the cast to the interface type must come
        // first: whoever fetches the timer casts back to KlyCoreTimer and not to the
        // implementation.
        m_core->registerInterface(static_cast<KlyCoreTimer*>(m_timer), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
    }
    KlyCoreRuntimeIntegrator* self = this;
    // Both hooks only post a task, so the messages are published from the main loop and not from
    // inside a running step. They hold a raw pointer to the integrator, which therefore has to
    // outlive the core.
    m_core->setShutdownHook(KlyFunctor0<void>::fromCallable([self] { self->postToMainLoop(&self->m_shutdownRequestTask); }));
    m_core->setStartFailedHook(KlyFunctor0<void>::fromCallable([self] { self->postToMainLoop(&self->m_runFailedTask); }));
    // This only subscribes; the callback that turns events into steps follows in runStart.
    if (KlyExternalEventSystemImpl* external = modelContext->getEventSystem())
        external->Subscribe(m_user, 0, 0, SubscribeToAll);
    // The context id is the user number with 0x100 set, so user 3 is known to the datapool as
    // 0x103 (259). Every later call for this core must use the same id.
    if (KlyDatapoolAccess* access = modelContext->getDatapoolAccess())
        access->setScriptContext(m_core->getContextId(), m_core->getCoreContext());
    if (KlyDatapoolInterface* datapool = modelContext->getDatapool())
        datapool->loadContextValues(m_user);
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::create] Publishing KlyCoreRuntime");
    // Published last, so that whoever receives the core finds its timer, hooks and context values
    // in place.
    if (m_messenger != nullptr)
        m_messenger->PublishInterface(KLY_IID_CORE_RUNTIME, KLY_INTERFACE_TOKEN, KLY_IVERSION_CORE_RUNTIME,
                                      static_cast<KlyCoreRuntime*>(m_core));
    return true;
}

void KlyCoreRuntimeIntegrator::start()
{
    // Without loop or core there is nothing to start.
    if (m_loop == nullptr || m_core == nullptr)
        return;
    m_loop->PerformTask(&m_startTask, TaskPriority);
    if (m_host == nullptr && m_ownLoop)
        klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::start] core startet on an own thread");
}

void KlyCoreRuntimeIntegrator::runStart()
{
    if (m_core == nullptr)
        return;
    // The core starts before the wake-ups are installed, so the steps they post meet a core whose
    // start has already run.
    m_core->start();
    KlyCoreRuntimeIntegrator* self = this;
    if (KlyExternalEventSystemImpl* external = m_modelContext->getEventSystem())
        external->SetInvoker(m_user, KlyFunctor0<void>::fromCallable([self] { self->postStep(&self->m_eventStepTask); }));
    if (KlyDatapoolAccess* access = m_modelContext->getDatapoolAccess())
        access->setNotifyCallback(m_core->getContextId(),
                                  KlyFunctor0<void>::fromCallable([self] { self->postStep(&self->m_datapoolStepTask); }));
    // Tells detachWakeups that there are callbacks to remove.
    m_wakeupsInstalled = true;
}

void KlyCoreRuntimeIntegrator::stop(KlyMessenger* messenger)
{
    // An integrator without loop or core holds nothing: its unlock would
    // never come.
    if (m_loop == nullptr || m_core == nullptr)
        return;
    if (messenger != nullptr)
    {
        m_messenger = messenger;
        // The lock goes out before the stop task is posted; otherwise the unlock that follows that
        // task could come first.
        publish(KLY_MID_RUN_RUNLEVEL_LOCK);
    }
    m_loop->PerformTask(&m_stopTask, TaskPriority);
    klyres::trace(KLY_CoreRuntime_Init, TraceLevelInfo, "[KlyCoreRuntimeIntegrator::stop] stopping user ",
                  static_cast<unsigned>(m_user));
}

// Called from runStop and again from destroy; the flag makes the second call return early. It
// reads the context id from the core, so it must run while the core still exists.
void KlyCoreRuntimeIntegrator::detachWakeups()
{
    if (!m_wakeupsInstalled || m_modelContext == nullptr || m_core == nullptr)
        return;
    m_wakeupsInstalled = false;
    if (KlyExternalEventSystemImpl* external = m_modelContext->getEventSystem())
    {
        // The empty functor replaces the one that points to this integrator.
        external->SetInvoker(m_user, KlyFunctor0<void>());
        // UnsubscribeAll keeps the all-events subscription: it goes by name.
        external->Unsubscribe(m_user, 0, 0, SubscribeToAll);
    }
    if (KlyDatapoolAccess* access = m_modelContext->getDatapoolAccess())
        access->setNotifyCallback(m_core->getContextId(), KlyFunctor0<void>());
}

void KlyCoreRuntimeIntegrator::runStop()
{
    if (m_core != nullptr)
        m_core->shutdown();
    if (m_timer != nullptr)
        m_timer->stop();
    detachWakeups();
    // Wake-ups queued before the detach find nothing to do.
    if (m_loop != nullptr)
    {
        // Cancelling has to follow the detach, or a callback could queue another step right after
        // the cancel.
        m_loop->Cancel(&m_eventStepTask);
        m_loop->Cancel(&m_datapoolStepTask);
    }
}

// Runs on the core's loop as the follow-up of the stop task, so the run level is held until
// runStop is through.
void KlyCoreRuntimeIntegrator::postUnlock()
{
    postToMainLoop(&m_unlockTask);
}

// Serves both step tasks, which differ only in the kind they report.
void KlyCoreRuntimeIntegrator::runStep()
{
    if (m_core != nullptr)
        m_core->processStep();
}

void KlyCoreRuntimeIntegrator::requestShutdown()
{
    publish(KLY_MID_RUN_SHUTDOWN);
}

void KlyCoreRuntimeIntegrator::publishUnlock()
{
    publish(KLY_MID_RUN_RUNLEVEL_UNLOCK);
}

void KlyCoreRuntimeIntegrator::publishRunFailed()
{
    publish(KLY_MID_LOADER_RUN_FAILED);
    publish(KLY_MID_RUN_SHUTDOWN);
}

// A host's or the main loop lives on after this integrator, and a task left in its queue would
// call into freed memory.
void KlyCoreRuntimeIntegrator::cancelLoopTasks()
{
    if (m_loop == nullptr)
        return;
    m_loop->Cancel(&m_startTask);
    m_loop->Cancel(&m_stopTask);
    m_loop->Cancel(&m_datapoolStepTask);
    m_loop->Cancel(&m_eventStepTask);
}

void KlyCoreRuntimeIntegrator::cancelMainLoopTasks()
{
    if (m_mainLoop == nullptr)
        return;
    m_mainLoop->Cancel(&m_shutdownRequestTask);
    m_mainLoop->Cancel(&m_unlockTask);
    m_mainLoop->Cancel(&m_runFailedTask);
}

// A hosted user does nothing here, since its loop belongs to the host. The main loop goes on
// serving others, so only the tasks are withdrawn from it.
void KlyCoreRuntimeIntegrator::haltLoop()
{
    if (m_ownLoop && m_loop != nullptr)
        m_loop->Shutdown();
    else if (m_kind == MainLoop)
        cancelLoopTasks();
}

// Goes roughly in the reverse order of create: links to the core first, then timer, core and own
// loop. Hosted users must be destroyed before their host, because they still reach into the loop
// that the host frees.
void KlyCoreRuntimeIntegrator::destroy(KlyModelContext* modelContext)
{
    // Nothing runs on the loop any more (haltLoop); the tasks still queued
    // there are withdrawn so no loop holds them past this integrator.
    cancelLoopTasks();
    if (m_core != nullptr)
    {
        detachWakeups();
        // A core that never started still has its subscription of create.
        if (m_modelContext != nullptr && m_modelContext->getEventSystem() != nullptr)
            m_modelContext->getEventSystem()->Unsubscribe(m_user, 0, 0, SubscribeToAll);
        if (KlyDatapoolAccess* access = m_core->getDatapoolAccess())
            access->setScriptContext(m_core->getContextId(), nullptr);
    }
    if (m_timer != nullptr)
    {
        // Clears the registry entry first, so the core cannot hand out a timer that is already
        // gone.
        if (m_core != nullptr)
            m_core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        // The timer goes before the core and the loop because it was built with references to
        // both.
        m_timer->~KlyCoreTimerImpl();
        KlyMemoryManager::freeMem(m_timer);
        m_timer = nullptr;
    }
    if (m_core != nullptr)
    {
        if (modelContext != nullptr)
            modelContext->destroyCoreRuntime(m_core);
        else
            KlyCoreRuntimeImpl::destroy(m_core);
        m_core = nullptr;
    }
    // Only an own loop is freed; in the other kinds m_loop is borrowed and is merely forgotten
    // below.
    if (m_ownLoop && m_loop != nullptr)
    {
        m_loop->~KlyWorkLoop();
        KlyMemoryManager::freeMem(m_loop);
    }
    m_loop = nullptr;
    m_messenger = nullptr;
    cancelMainLoopTasks();
    // The main loop kind keeps its pointer, so the destructor's own cancel still has a loop to
    // work on.
    if (m_kind != MainLoop)
        m_mainLoop = nullptr;
    m_modelContext = nullptr;
}
