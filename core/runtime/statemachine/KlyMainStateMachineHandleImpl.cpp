/*
 * Ties one main state machine to its event subscriptions, scene, popups and observers. Events come
 * in through onEvent or by way of the popup-stack manager; the interpreter runs them and reports
 * back to this handle as its observer. The handle then moves its dialog manager or a popup stack,
 * and afterwards passes the notification on through notifyAll. Scripts look up functions through
 * the handle's own context copy, so its registry answers before the core's. Construction goes
 * manager, stacks, scene, and teardown goes popups, scene, manager, because the scene is announced
 * to the manager at both ends.
 */
#include "KlyMainStateMachineHandleImpl.h"

#include <string.h>
#include <new>

#include "KlyActionInterpreter.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDynamicStateHandle.h"
#include "KlyInterfaceIds.h"
#include "KlyModelContext.h"
#include "KlyPopupStack.h"
#include "KlyResourceTrace.h"
#include "KlySceneRoot.h"
#include "KlySceneWidget.h"
#include "KlyStateMachineModel.h"
#include "KlyStateMachines.h"
#include "KlyViewFactory.h"
#include "KlyViewManager.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetModel.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// Works on a copy, so the caller's context keeps its own registry. A null source gives a default
// context with only the registry set.
KlyCoreContext copyWithRegistry(KlyCoreContext* source, KlyUserActionRegistry* registry)
{
    KlyCoreContext copy;
    if (source != nullptr)
        copy = *source;
    copy.userActionRegistry = registry;
    return copy;
}

} // namespace

// The core's registry is saved from the caller's context, because the slot in the copy now points
// to this handle and find() needs the core's one to fall back on. The interpreter gets the address
// of m_context, so that member has to stay declared before it.
KlyMainStateMachineHandleImpl::KlyMainStateMachineHandleImpl(KlyCoreContext* coreContext,
                                                             KlyStateMachineModel const* model,
                                                             KlyMediatorManager* mediators, KlyStateMachines* set,
                                                             uint32_t stateMachineId)
    : m_context(copyWithRegistry(coreContext, this)),
      m_viewContext(),
      m_coreRegistry(coreContext != nullptr ? coreContext->userActionRegistry : nullptr),
      m_interpreter(model, stateMachineId, &m_context, mediators),
      m_scene(nullptr),
      m_dialogManager(nullptr),
      m_popupStackManager(nullptr),
      m_model(model),
      m_mediators(mediators),
      m_set(set),
      m_groupSubscribed(false),
      m_popups(nullptr)
{
    // Widgets of the scene are created with the handle's context copy, not the core's context, so
    // they see the same function table as the scripts.
    m_viewContext.widgetContext = &m_context;
    m_interpreter.setObserver(this);
    klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelInfo,
                  "Sizeofs: sizeof(KlyMainStateMachineHandleImpl) == ",
                  static_cast<unsigned>(sizeof(KlyMainStateMachineHandleImpl)),
                  " sizeof(KlyDynamicStateHandle) == ", static_cast<unsigned>(sizeof(KlyDynamicStateHandle)),
                  " sizeof(KlyStateMachineInterpreter) == ", static_cast<unsigned>(sizeof(KlyStateMachineInterpreter)),
                  " sizeof(KlyCoreContext) == ", static_cast<unsigned>(sizeof(KlyCoreContext)),
                  " sizeof(KlyActionInterpreter) == ", static_cast<unsigned>(sizeof(KlyActionInterpreterImpl)),
                  " sizeof(KlyMap) == ", static_cast<unsigned>(sizeof(m_actions)),
                  " sizeof(KlyChunkPool) == ", static_cast<unsigned>(sizeof(KlyChunkPool)),
                  " sizeof(this) == ", static_cast<unsigned>(sizeof(this)));
    // Without a factory the handle still works: m_popupStackManager stays null, and startup() and
    // shutdown() then take the path that subscribes event group 2 directly.
    KlyPopupStackManagerFactory* stackFactory = factory();
    if (stackFactory == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError,
                      "[KlyMainStateMachineHandleImpl::KlyMainStateMachineHandleImpl] KlyPopupStackManagerFactory "
                      "not available");
    else
        m_popupStackManager = stackFactory->create(this, &m_context, this);
    if (m_popupStackManager != nullptr)
        attachListedStacks();
    // Comes after the manager is created, since createScene hands the new scene to it.
    createScene();
}

// Asked for at each use and not stored: once to create the manager, once in the destructor to give
// it back. Null without a core runtime.
KlyPopupStackManagerFactory* KlyMainStateMachineHandleImpl::factory()
{
    KlyCoreRuntime* core = m_context.coreRuntime;
    return core != nullptr ? static_cast<KlyPopupStackManagerFactory*>(
                                 core->getInterface(KLY_IID_POPUP_STACK_MANAGER_FACTORY, KLY_INTERFACE_TOKEN))
                           : nullptr;
}

void KlyMainStateMachineHandleImpl::attachListedStacks()
{
    KlyStateMachineInfo info;
    if (m_set == nullptr || m_model == nullptr || !m_model->readStateMachine(getStateMachineId(), info))
        return;
    // The words are stack numbers, looked up in the shared set. A number without a stack is traced
    // and the loop goes on with the rest.
    for (uint32_t i = 0; i < info.popupStackCount; ++i)
    {
        KlyPopupStack* stack = m_set->getPopupStack(KlyStateMachineModel::word(info.popupStacks, i));
        if (stack == nullptr)
            klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "Failure initializing popup stacks");
        else
            stack->attach(&m_context, m_popupStackManager, this, m_set);
    }
}

KlyMainStateMachineHandleImpl::~KlyMainStateMachineHandleImpl()
{
    // Popups are normally stopped and destroyed by their stacks and the
    // manager before this; any still here (their requests never reached a
    // round) go now, while the scene that holds their dialogs still exists.
    while (m_popups != nullptr)
        destroyPopup(m_popups);
    // Has to run before the manager is destroyed, because it tells the manager that the scene is
    // gone.
    destroyScene();
    // From here on notifyAll finds an empty list, so nothing that happens during the rest of the
    // teardown reaches an observer.
    m_observers.clear();
    if (m_popupStackManager != nullptr)
    {
        KlyPopupStackManagerFactory* stackFactory = factory();
        if (stackFactory != nullptr)
            stackFactory->destroy(m_popupStackManager);
        m_popupStackManager = nullptr;
    }
    m_interpreter.setObserver(nullptr);
    // The interpreter member is destroyed only after this body and was given m_context, so the
    // context must no longer lead to a handle that is half gone.
    m_context.userActionRegistry = nullptr;
    m_actions.clear();
}

// The scene is looked up by the state machine's name. Every early return leaves m_scene and
// m_dialogManager null, and the machine can still run; its dialog steps are then only traced and
// passed to the observers.
void KlyMainStateMachineHandleImpl::createScene()
{
    KlyModelContext* modelContext = m_context.modelContext;
    KlyViewFactory* factory = modelContext != nullptr ? modelContext->getViewFactory() : nullptr;
    if (factory == nullptr)
        return;
    char const* name = getName();
    KlyCreationRecord* record = &m_viewContext;
    KlyWidgetModel* model = factory->createScene(name, record);
    if (model == nullptr)
    {
        // Traced at debug level only, since a machine without a scene is a normal case, unlike the
        // missing scene root below.
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelDebug,
                      "[KlyMainStateMachineHandleImpl::createScene] no scene found for ", name);
        return;
    }
    // The root widget of a scene carries the scene's implementation; a root
    // of another class carries some other object.
    KlySceneRoot* scene = klySceneRootOf(factory, model);
    if (scene == nullptr)
    {
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError,
                      "[KlyMainStateMachineHandleImpl::createScene] no scene widget missing at scene of ", name);
        // The view exists already although it is of no use, so it is taken down again here;
        // destroyScene would skip it, as m_scene is still null.
        factory->prepareWidgetForDeletion(model, record);
        factory->destroyView(model, record);
        return;
    }
    // Kept even if no dialog manager can be made below, because destroyScene needs it to take the
    // view down.
    m_scene = scene;
    m_viewContext.sceneRoot = scene;
    if (m_popupStackManager != nullptr)
        m_popupStackManager->setScene(scene);
    m_dialogManager = scene->createDialog(this, &m_context);
    if (m_dialogManager == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError,
                      "[KlyMainStateMachineHandleImpl::createScene] no dialog manager could be cretaed for ", name);
}

// Undoes createScene in reverse. A second call does nothing, since m_scene is null by then.
void KlyMainStateMachineHandleImpl::destroyScene()
{
    KlyModelContext* modelContext = m_context.modelContext;
    KlyViewFactory* factory = modelContext != nullptr ? modelContext->getViewFactory() : nullptr;
    if (m_scene == nullptr || factory == nullptr)
        return;
    // The dialog manager belongs to the scene and is closed through it, so this comes before the
    // scene shuts down.
    if (m_dialogManager != nullptr)
        m_scene->closeDialog(m_dialogManager);
    m_dialogManager = nullptr;
    // Fetched before the shutdown, while the scene can still be asked. The root widget carries the
    // scene, so m_scene is not used again once the view is destroyed.
    KlyWidgetModel* model = m_scene->getWidget();
    m_scene->shutdownScene();
    KlyCreationRecord* record = &m_viewContext;
    if (model != nullptr)
    {
        factory->prepareWidgetForDeletion(model, record);
        factory->destroyView(model, record);
    }
    m_scene = nullptr;
    m_viewContext.sceneRoot = nullptr;
    if (m_popupStackManager != nullptr)
        m_popupStackManager->setScene(nullptr);
}

// A second registration of an id overwrites the first. If the map yields no slot, the record is
// dropped without a trace.
void KlyMainStateMachineHandleImpl::registerUserAction(uint32_t id, KlyActionRecord const& record)
{
    KlyActionRecord* slot = m_actions.findOrInsert(id);
    if (slot != nullptr)
        *slot = record;
}

// Handler of both the single subscriptions and the group 2 subscription. Whether the machine used
// the event is of no interest to the event system, so the result is dropped.
void KlyMainStateMachineHandleImpl::onEvent(KlyEventHandle event)
{
    processEvent(event);
}

void KlyMainStateMachineHandleImpl::subscribeEvents(bool subscribe)
{
    // The subscriber is the address of the full object. With several base classes a base pointer
    // may differ from it, and an unsubscribe through such a pointer would not match.
    subscribeMachineEvents(m_context.internalEventSystem, m_model, this,
                           KlyInternalEventSystemImpl::Handler(this, &KlyMainStateMachineHandleImpl::onEvent),
                           subscribe);
}

void KlyMainStateMachineHandleImpl::start()
{
    // Subscribed before the interpreter starts, so that an event raised while the first states are
    // entered already finds its handler.
    subscribeEvents(true);
    m_interpreter.start();
}

void KlyMainStateMachineHandleImpl::stop()
{
    if (m_dialogManager != nullptr)
        m_dialogManager->setStateMachine(nullptr);
    // Unsubscribed before the interpreter stops, so that no new event is delivered to a machine
    // that is shutting down. The dialog manager itself stays until destroyScene, and a
    // dialogExited arriving during the stop still finds it.
    subscribeEvents(false);
    m_interpreter.stop();
}

// Duplicates are not filtered: an observer added twice is called twice per notification, and one
// removeObserver call drops both entries.
void KlyMainStateMachineHandleImpl::addObserver(KlyStateMachineObserver* observer)
{
    if (observer == nullptr)
        return;
    m_observers.tryAppend(observer);
    // The interpreter knows only this handle; the registered observers are reached through
    // notifyAll.
    m_interpreter.setObserver(this);
}

void KlyMainStateMachineHandleImpl::removeObserver(KlyStateMachineObserver* observer)
{
    size_t i = 0;
    while (i < m_observers.size())
    {
        // The index stays put after a removal, because the next entry has moved into this place.
        // With A, B, B, removing B at 1 leaves A, B, and index 1 is checked again.
        if (m_observers[i] == observer)
            m_observers.removeAt(i);
        else
            ++i;
    }
}

KlyStateMachineHandle* KlyMainStateMachineHandleImpl::findPopupById(uint32_t stateMachine)
{
    // createPopup links new popups at the head, so the first match is the newest.
    for (KlyDynamicStateHandle* p = m_popups; p != nullptr; p = p->m_next)
        if (p->getStateMachineId() == stateMachine)
            return p;
    return nullptr;
}

KlyStateMachineHandle* KlyMainStateMachineHandleImpl::findPopupByName(char const* name)
{
    if (name == nullptr)
        return nullptr;
    for (KlyDynamicStateHandle* p = m_popups; p != nullptr; p = p->m_next)
    {
        char const* own = p->getName();
        // The match is exact, including case. A machine without a name is never found.
        if (own != nullptr && strcmp(own, name) == 0)
            return p;
    }
    return nullptr;
}

uint32_t KlyMainStateMachineHandleImpl::getPopupCount() const
{
    uint32_t n = 0;
    for (KlyDynamicStateHandle const* p = m_popups; p != nullptr; p = p->m_next)
        ++n;
    return n;
}

void KlyMainStateMachineHandleImpl::refusePopup(uint32_t stateMachine, char const* why)
{
    KlyStateMachineInfo info;
    // An id the model does not know has no name, and the report then shows an empty one.
    char const* name = m_model != nullptr && m_model->readStateMachine(stateMachine, info) ? info.name : "";
    {
        // The inner block ends the report's life before the trace is written. The reason starts
        // with a blank because it follows the name directly: machine 7 named Menu gives "Creation
        // of popup sm:7:Menu requested, but it is a main state machine".
        KlyReportMsg r(KlyReportMsgData::MsgTypeError);
        r.sender.appendUTF8("StateMachine");
        r.text.appendUTF8("Creation of popup sm:");
        r.text.append(static_cast<unsigned>(stateMachine));
        r.text.appendUTF8(":");
        r.text.appendUTF8(name != nullptr ? name : "");
        r.text.appendUTF8(why);
    }
    klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "[KlyMainStateMachineHandle::createPopup] creation of popup sm ",
                  static_cast<unsigned>(stateMachine), why);
}

// Returns null when the request is refused or no memory is left. The new popup is linked into the
// list, but start() is not called here; that is left to the caller.
KlyStateMachineHandle* KlyMainStateMachineHandleImpl::createPopup(uint32_t stateMachine, KlyPopupStack* owner)
{
    // The id comes from a script: only popup machines of the model run as
    // popups.
    KlyStateMachineInfo info;
    if (m_model == nullptr || stateMachine >= m_model->getStateMachineCount() ||
        !m_model->readStateMachine(stateMachine, info))
    {
        refusePopup(stateMachine, " requested, but the model has no state machine of that id");
        return nullptr;
    }
    if (info.kind == 1)
    {
        refusePopup(stateMachine, " requested, but it is a main state machine");
        return nullptr;
    }
    for (KlyDynamicStateHandle* p = m_popups; p != nullptr; p = p->m_next)
    {
        // Several popups of one machine may exist as long as one stack owns them all. If stack A
        // holds machine 5, another request from A passes this loop, while one from B is refused.
        if (p->getStateMachineId() != stateMachine || p->getOwnerStack() == owner)
            continue;
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelDebug, "[KlyMainStateMachineHandle::createPopup] creation of popup sm ",
                      static_cast<unsigned>(stateMachine), " requested, but already exists");
        refusePopup(stateMachine,
                    " requested, but owned by a different stack - please check the popup activation actions");
        return nullptr;
    }
    // Raw memory with placement new, so destroyPopup must call the destructor itself and return
    // the block to the same memory manager.
    void* block = KlyMemoryManager::allocMem(sizeof(KlyDynamicStateHandle));
    if (block == nullptr)
        return nullptr;
    KlyDynamicStateHandle* popup =
        new (block) KlyDynamicStateHandle(this, m_mediators, &m_viewContext, stateMachine, m_model, owner);
    // Linked at the head. The popup's own m_prev must be null here, since destroyPopup takes a
    // null m_prev to mean the head of the list.
    popup->m_next = m_popups;
    if (m_popups != nullptr)
        m_popups->m_prev = popup;
    m_popups = popup;
    return popup;
}

void KlyMainStateMachineHandleImpl::destroyPopup(KlyStateMachineHandle* handle)
{
    // Only a popup of this handle's list is destroyed.
    KlyDynamicStateHandle* popup = m_popups;
    // Compares addresses only and never looks into the given handle, so null or a popup already
    // destroyed runs off the end of the list and is ignored. The cast brings both sides to the
    // same base class.
    while (popup != nullptr && static_cast<KlyStateMachineHandle*>(popup) != handle)
        popup = popup->m_next;
    if (popup == nullptr)
        return;
    // Unlinked before it is destroyed, so that a search made during the destructor cannot find it.
    // With C, B, A, removing B joins C and A; removing C, which has no m_prev, makes B the head.
    if (popup->m_prev != nullptr)
        popup->m_prev->m_next = popup->m_next;
    else
        m_popups = popup->m_next;
    if (popup->m_next != nullptr)
        popup->m_next->m_prev = popup->m_prev;
    popup->~KlyDynamicStateHandle();
    KlyMemoryManager::freeMem(popup);
}

void KlyMainStateMachineHandleImpl::startup()
{
    if (m_popupStackManager != nullptr)
    {
        // start() is not called on this path; the manager takes over from here.
        m_popupStackManager->startup();
        return;
    }
    KlyInternalEventSystemImpl* events = m_context.internalEventSystem;
    // The flag keeps a repeated startup from subscribing the group twice. It takes the result of
    // Subscribe, so after a failure the next startup tries again.
    if (events != nullptr && !m_groupSubscribed)
        m_groupSubscribed = events->Subscribe(
            SubscribeToGroup, 2, 0, this, KlyInternalEventSystemImpl::Handler(this, &KlyMainStateMachineHandleImpl::onEvent));
    start();
}

// Mirrors startup() and takes the same branch, as the manager pointer does not change between
// construction and destruction.
void KlyMainStateMachineHandleImpl::shutdown()
{
    if (m_popupStackManager != nullptr)
    {
        m_popupStackManager->shutdown();
        return;
    }
    KlyInternalEventSystemImpl* events = m_context.internalEventSystem;
    if (events != nullptr && m_groupSubscribed)
        events->Unsubscribe(SubscribeToGroup, 2, 0, this);
    m_groupSubscribed = false;
    stop();
}

// Calls every observer registered when the notification starts, once per
// entry, skipping one that was removed in the meantime (an observer may
// remove itself or others while it is called).
template <typename F>
void KlyMainStateMachineHandleImpl::notifyAll(F const& call)
{
    // The count is fixed here, so an observer added during the calls first hears the next
    // notification.
    size_t count = m_observers.size();
    if (count == 0)
        return;
    KlyStateMachineObserver* local[8];
    KlyStateMachineObserver** snapshot = local;
    // Up to 8 observers fit on the stack; 9 need an allocated block of 9 pointers. If that
    // allocation fails, no observer is called this time.
    if (count > 8)
    {
        snapshot = static_cast<KlyStateMachineObserver**>(
            KlyMemoryManager::allocMem(static_cast<unsigned>(count * sizeof(KlyStateMachineObserver*))));
        if (snapshot == nullptr)
            return;
    }
    for (size_t i = 0; i < count; ++i)
        snapshot[i] = m_observers[i];
    for (size_t i = 0; i < count; ++i)
    {
        // The live list is searched afresh before each call, by address only, since a removed
        // observer may already be deleted. The search ends before the call, so the observer is
        // free to change the list.
        bool present = false;
        for (KlyStateMachineObserver* o : m_observers)
            if (o == snapshot[i])
            {
                present = true;
                break;
            }
        if (present)
            call(snapshot[i]);
    }
    if (snapshot != local)
        KlyMemoryManager::freeMem(snapshot);
}

// The observers are told in every case, even if the stack is missing or could not be attached:
// they hear what the machine asked for, not what came of it.
void KlyMainStateMachineHandleImpl::activatePopupStack(uint32_t stateMachine, uint8_t popupStack)
{
    unsigned number = popupStack;
    KlyPopupStack* stack = nullptr;
    if (m_popupStackManager == nullptr || m_set == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "Failure in action: activatePopupStack(", number,
                      ") - no popup stack manager available");
    else if ((stack = m_set->getPopupStack(number)) == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "Failure in action: activatePopupStack(", number,
                      ") - no popup stack available");
    // A stack that another main handle owns stays with it (the stack traces).
    else if (stack->attach(&m_context, m_popupStackManager, this, m_set))
    {
        m_popupStackManager->activatePopupStack(stack);
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelInfo, "Action: activate_popup_stack(", number, ")");
    }
    notifyAll([&](KlyStateMachineObserver* o) { o->activatePopupStack(stateMachine, popupStack); });
}

void KlyMainStateMachineHandleImpl::deactivatePopupStack(uint32_t stateMachine, uint8_t popupStack)
{
    unsigned number = popupStack;
    KlyPopupStack* stack = nullptr;
    if (m_popupStackManager == nullptr || m_set == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "Failure in action: deactivate_popup_stack(",
                      number, ") - no popup stack manager available");
    else if ((stack = m_set->getPopupStack(number)) == nullptr)
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "Failure in action: deactivate_popup_stack(",
                      number, ") - no popup stack available");
    else
    {
        // Unlike activation, this does not attach the stack first; the manager gets it as the set
        // returned it.
        m_popupStackManager->deactivatePopupStack(stack);
        klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelInfo, "Action: deactivate_popup_stack(", number, ")");
    }
    notifyAll([&](KlyStateMachineObserver* o) { o->deactivatePopupStack(stateMachine, popupStack); });
}

void KlyMainStateMachineHandleImpl::dialogEntered(uint32_t stateMachine, uint16_t dialogId)
{
    // Popups pass their notifications through here too, and they have dialog managers of their
    // own. With main machine 0, a dialog of popup machine 4 skips enterView but still reaches the
    // observers.
    if (stateMachine == getStateMachineId())
    {
        if (m_dialogManager != nullptr)
            m_dialogManager->enterView(dialogId);
        else
            klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "dialogEntered( ",
                          static_cast<unsigned>(dialogId), ") no view manager present");
    }
    // Comes after enterView, so observers that look at the scene find the dialog step already
    // made.
    notifyAll([&](KlyStateMachineObserver* o) { o->dialogEntered(stateMachine, dialogId); });
}

void KlyMainStateMachineHandleImpl::dialogExited(uint32_t stateMachine, uint16_t dialogId)
{
    // Same split as in dialogEntered: only the main machine's own dialogs are left here, and the
    // observers are told afterwards.
    if (stateMachine == getStateMachineId())
    {
        if (m_dialogManager != nullptr)
            m_dialogManager->leaveView(dialogId);
        else
            klyres::trace(KLY_CoreRuntime_StateMachine, TraceLevelError, "dialogExited( ",
                          static_cast<unsigned>(dialogId), ") no view manager present");
    }
    notifyAll([&](KlyStateMachineObserver* o) { o->dialogExited(stateMachine, dialogId); });
}

void KlyMainStateMachineHandleImpl::stateEntered(uint32_t stateMachine, uint32_t state)
{
    notifyAll([&](KlyStateMachineObserver* o) { o->stateEntered(stateMachine, state); });
}

void KlyMainStateMachineHandleImpl::stateLeaving(uint32_t stateMachine, uint32_t state)
{
    notifyAll([&](KlyStateMachineObserver* o) { o->stateLeaving(stateMachine, state); });
}

void KlyMainStateMachineHandleImpl::stateMachineStarted(uint32_t stateMachine)
{
    notifyAll([&](KlyStateMachineObserver* o) { o->stateMachineStarted(stateMachine); });
}

void KlyMainStateMachineHandleImpl::stateMachineStopped(uint32_t stateMachine)
{
    // The main machine's own completion: no popup finishes.
    notifyAll([&](KlyStateMachineObserver* o) { o->stateMachineStopped(stateMachine); });
}

void KlyMainStateMachineHandleImpl::popupStopped(uint32_t stateMachine, KlyDynamicStateHandle* popup)
{
    // Told first, while the popup is still in the list and an observer can find it by id.
    notifyAll([&](KlyStateMachineObserver* o) { o->stateMachineStopped(stateMachine); });
    // Only hands the popup to the manager and does not destroy it, because the popup may still be
    // running the call that led here. Without an owner stack or a manager it stays in the list
    // until destroyPopup or the destructor removes it.
    if (popup != nullptr && popup->getOwnerStack() != nullptr && m_popupStackManager != nullptr)
        m_popupStackManager->popupFinished(popup, popup->getOwnerStack());
}

// An own record counts only if it has an implementation. If id 12 is registered here without one,
// the core's record is returned; with no core registry, the incomplete own record is returned, or
// an empty one if there is none.
KlyActionRecord KlyMainStateMachineHandleImpl::find(uint32_t id)
{
    KlyActionRecord const* own = m_actions.find(id);
    if (own != nullptr && own->implementation != nullptr)
        return *own;
    if (m_coreRegistry != nullptr)
        return m_coreRegistry->find(id);
    return own != nullptr ? *own : KlyActionRecord();
}

// Descriptors come from the core alone; functions registered with this handle add none.
FunctionDescriptor const* KlyMainStateMachineHandleImpl::getDescriptor(uint32_t index)
{
    return m_coreRegistry != nullptr ? m_coreRegistry->getDescriptor(index) : nullptr;
}

void KlyMainStateMachineHandleImpl::set(uint32_t id, KlyActionRecord const& record)
{
    registerUserAction(id, record);
}

// Drops only the handle's own functions. Lookups of their ids go to the core's registry from then
// on.
void KlyMainStateMachineHandleImpl::clear()
{
    m_actions.clear();
}
