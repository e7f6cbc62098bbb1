/*
 * Runs the state machine of one popup on behalf of the main state machine handle. start()
 * subscribes to the events of the model, onEvent() feeds them to the machine, and the interpreter
 * reports its steps back here as to its observer. These reports are passed on to the main handle;
 * dialog steps are first applied to a dialog manager, which is created in the scene when the first
 * one arrives. The main handle is used throughout and must outlive this object.
 */
#include "KlyDynamicStateHandle.h"

#include "KlyCoreContext.h"
#include "KlyCoreTraceChannels.h"
#include "KlyMainStateMachineHandleImpl.h"
#include "KlyPopupStackManager.h"
#include "KlyResourceTrace.h"
#include "KlySceneRoot.h"
#include "KlyStateMachineModel.h"
#include "KlyViewManager.h"
#include "KlyWidgetImplementation.h"
#include "events/KlyInternalEventSystem.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

// The main handle must not be null, as its core context is read at once. The view context may be
// null: there is then no scene, dialog steps only trace an error, and the main handle still hears
// of them.
KlyDynamicStateHandle::KlyDynamicStateHandle(KlyMainStateMachineHandleImpl* mainHandle, KlyMediatorManager* mediators,
                                             KlyCreationRecord* viewContext, uint32_t stateMachineId,
                                             KlyStateMachineModel const* model, KlyPopupStack* owner)
    : m_prev(nullptr),
      m_next(nullptr),
      m_viewContext(viewContext),
      m_interpreter(model, stateMachineId, mainHandle->getCoreContext(), mediators),
      m_dialogManager(nullptr),
      m_scene(viewContext != nullptr ? viewContext->sceneRoot : nullptr),
      m_owner(owner),
      m_main(mainHandle),
      m_model(model),
      m_subscribed(false)
{
    m_interpreter.setObserver(this);
    klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelDebug,
                  "Sizeofs: sizeof(KlyDynamicStateHandle) == ", static_cast<unsigned>(sizeof(KlyDynamicStateHandle)),
                  " sizeof(KlyStateMachineInterpreter) == ", static_cast<unsigned>(sizeof(KlyStateMachineInterpreter)),
                  " sizeof(KlyCoreContext) == ", static_cast<unsigned>(sizeof(KlyCoreContext)),
                  " sizeof(this) == ", static_cast<unsigned>(sizeof(this)));
}

KlyDynamicStateHandle::~KlyDynamicStateHandle()
{
    // A popup destroyed while it still runs (the core goes away) leaves no
    // subscription behind.
    subscribeEvents(false);
    // The dialog manager was created by the scene and is given back to it.
    if (m_dialogManager != nullptr && m_scene != nullptr)
        m_scene->closeDialog(m_dialogManager);
    m_dialogManager = nullptr;
    // The interpreter is a member and is destroyed after this body. Without an observer it cannot
    // call back into a handle that is already being taken down.
    m_interpreter.setObserver(nullptr);
}

// A popup keeps no actions of its own; they go to the main handle.
void KlyDynamicStateHandle::registerUserAction(uint32_t id, KlyActionRecord const& record)
{
    m_main->registerUserAction(id, record);
}

void KlyDynamicStateHandle::onEvent(KlyEventHandle event)
{
    processEvent(event);
}

void KlyDynamicStateHandle::subscribeEvents(bool subscribe)
{
    // Makes repeated calls harmless: the destructor unsubscribes again after stop(), and that
    // second call ends here.
    if (subscribe == m_subscribed)
        return;
    m_subscribed = subscribe;
    // Subscribing and unsubscribing pass the same model, owner and handler, so the removal names
    // exactly what was added.
    subscribeMachineEvents(m_main->getCoreContext()->internalEventSystem, m_model, this,
                           KlyInternalEventSystemImpl::Handler(this, &KlyDynamicStateHandle::onEvent), subscribe);
}

void KlyDynamicStateHandle::start()
{
    // Subscribed first, so the handler is already in place for events that arise while the machine
    // starts.
    subscribeEvents(true);
    m_interpreter.start();
}

void KlyDynamicStateHandle::stop()
{
    // Events are cut off first, so none reaches a machine that is being stopped.
    subscribeEvents(false);
    m_interpreter.stop();
    // The dialog manager lives on until the destructor, so it is told to forget this handle.
    // Members are still used here, so nothing called during the interpreter's stop may delete this
    // object.
    if (m_dialogManager != nullptr)
        m_dialogManager->setStateMachine(nullptr);
}

KlyStateMachineHandle* KlyDynamicStateHandle::getMainHandle()
{
    return m_main;
}

void KlyDynamicStateHandle::activatePopupStack(uint32_t stateMachine, uint8_t popupStack)
{
    m_main->activatePopupStack(stateMachine, popupStack);
}

void KlyDynamicStateHandle::deactivatePopupStack(uint32_t stateMachine, uint8_t popupStack)
{
    m_main->deactivatePopupStack(stateMachine, popupStack);
}

void KlyDynamicStateHandle::dialogStep(uint16_t dialogId, bool enter)
{
    klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelInfo, enter ? "dialogEntered: (" : "dialogExit: (",
                  static_cast<unsigned>(dialogId), ")");
    // The manager is created on the first dialog step, be it an entry or an exit, and kept for
    // later ones. If the scene returns none, the next step tries again.
    if (m_dialogManager == nullptr && m_scene != nullptr)
    {
        m_dialogManager = m_scene->createDialog(this, m_main->getCoreContext());
        // The next round hands the scene the new order of dialog managers.
        KlyPopupStackManager* manager = m_main->getPopupStackManager();
        if (manager != nullptr)
            manager->markChanged(0);
    }
    if (m_dialogManager != nullptr)
    {
        if (enter)
            m_dialogManager->enterView(dialogId);
        else
            m_dialogManager->leaveView(dialogId);
    }
    else if (enter)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "dialogEntered: (",
                      static_cast<unsigned>(dialogId), ") - failed no scene or dialog manager available");
    else
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "dialogExited: (",
                      static_cast<unsigned>(dialogId), ") - failed no scene available");
}

void KlyDynamicStateHandle::dialogEntered(uint32_t stateMachine, uint16_t dialogId)
{
    // The view is entered before the main handle is told, and the main handle is told even if no
    // dialog manager could be had. dialogExited() keeps the same order.
    dialogStep(dialogId, true);
    m_main->dialogEntered(stateMachine, dialogId);
}

void KlyDynamicStateHandle::dialogExited(uint32_t stateMachine, uint16_t dialogId)
{
    dialogStep(dialogId, false);
    m_main->dialogExited(stateMachine, dialogId);
}

void KlyDynamicStateHandle::stateEntered(uint32_t stateMachine, uint32_t state)
{
    m_main->stateEntered(stateMachine, state);
}

void KlyDynamicStateHandle::stateLeaving(uint32_t stateMachine, uint32_t state)
{
    m_main->stateLeaving(stateMachine, state);
}

void KlyDynamicStateHandle::stateMachineStarted(uint32_t stateMachine)
{
    m_main->stateMachineStarted(stateMachine);
}

// The one report that is not forwarded under its own name: the main handle gets popupStopped()
// with this object.
void KlyDynamicStateHandle::stateMachineStopped(uint32_t stateMachine)
{
    // This handle, not merely a popup of the same machine, has finished.
    m_main->popupStopped(stateMachine, this);
}

void KlyDynamicStateHandle::reserved1(uint32_t stateMachine)
{
    m_main->reserved1(stateMachine);
}

void KlyDynamicStateHandle::reserved2(uint32_t stateMachine)
{
    m_main->reserved2(stateMachine);
}
