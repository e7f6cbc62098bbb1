/*
 * Keeps the popup stacks in an active and an inactive list, carries model events to their popups
 * and to the main machine, and starts, stops and destroys popups in rounds. Calls that come from
 * stacks and scripts only append requests; a round, run on the step marker event or at shutdown,
 * works them off in order, hands the scene a new dialog list if something changed, and only then
 * destroys popups. Rounds do not nest and do not run during an event dispatch, so a popup whose
 * own code is running is not destroyed by a round beneath it.
 */
#include "KlyPopupStackManagerImpl.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreTraceChannels.h"
#include "KlyPopupStack.h"
#include "KlyResourceTrace.h"
#include "KlySceneRoot.h"
#include "KlyStateMachineHandle.h"
#include "KlyViewManager.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// The step marker of a processing round of the core.
unsigned const kStepGroup = 5;
unsigned const kStepMarkerEvent = 1;
// The model events that popups and the main machine share.
unsigned const kModelEventGroup = 2;

// For traces only; the popup must not be null.
unsigned idOf(KlyStateMachineHandle* popup)
{
    return static_cast<unsigned>(popup->getStateMachineId());
}

} // namespace

KlyPopupStackManagerImpl::KlyPopupStackManagerImpl(KlyMainStateMachineHandle* popups, KlyCoreContext* context,
                                                   KlyStateMachineHandle* mainHandle)
    : m_main(mainHandle),
      m_popups(popups),
      m_scene(nullptr),
      m_context(context),
      m_changed(true),
      m_head(nullptr),
      m_tail(nullptr),
      m_current(nullptr),
      m_inRound(false),
      m_dispatching(0),
      m_groupSubscribed(false),
      m_stopping(false)
{
    // The step marker stays subscribed for the whole life of the manager, while the model events
    // are subscribed only between startup and shutdown.
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->internalEventSystem : nullptr;
    if (events != nullptr)
        events->Subscribe(SubscribeToEvent, kStepGroup, kStepMarkerEvent, this,
                          KlyInternalEventSystemImpl::Handler(this, &KlyPopupStackManagerImpl::onStepMarker));
}

KlyPopupStackManagerImpl::~KlyPopupStackManagerImpl()
{
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->internalEventSystem : nullptr;
    if (events != nullptr)
    {
        events->Unsubscribe(SubscribeToEvent, kStepGroup, kStepMarkerEvent, this);
        // Needed only when the manager goes away without a shutdown, which clears the flag.
        if (m_groupSubscribed)
            events->Unsubscribe(SubscribeToGroup, kModelEventGroup, 0, this);
    }
    // Open requests are dropped, not carried out; this frees the request nodes and leaves the
    // popups they name alone.
    freeRequests(m_head);
    m_head = m_tail = m_current = nullptr;
}

void KlyPopupStackManagerImpl::freeRequests(Request* head)
{
    while (head != nullptr)
    {
        Request* next = head->next;
        head->~Request();
        KlyMemoryManager::freeMem(head);
        head = next;
    }
}

void KlyPopupStackManagerImpl::onStepMarker(KlyEventHandle)
{
    handleProcessingRound();
}

size_t KlyPopupStackManagerImpl::findActive(KlyPopupStack* stack) const
{
    for (size_t i = 0; i < m_active.size(); ++i)
        if (m_active[i].stack == stack)
            return i;
    return NotFound;
}

size_t KlyPopupStackManagerImpl::findInactive(KlyPopupStack* stack) const
{
    for (size_t i = 0; i < m_inactive.size(); ++i)
        if (m_inactive[i] == stack)
            return i;
    return NotFound;
}

size_t KlyPopupStackManagerImpl::getQueuedCount() const
{
    size_t n = 0;
    for (Request const* r = m_head; r != nullptr; r = r->next)
        ++n;
    return n;
}

void KlyPopupStackManagerImpl::activatePopupStack(KlyPopupStack* stack)
{
    if (stack == nullptr)
        return;
    // Activations are counted: two nested calls give 2, the first deactivation leaves 1 and the
    // stack active, and the second moves it to the inactive list.
    size_t at = findActive(stack);
    if (at != NotFound)
    {
        // Nested states that activate one stack: it stays in the list once
        // and active until the last of them is left.
        ++m_active[at].activations;
        return;
    }
    size_t inactive = findInactive(stack);
    if (inactive != NotFound)
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                      "[KlyPopupStackManagerImpl::activatePopupStack] PopupStack removed from inactive stacks");
        // Leaves the inactive list before it joins the other, so a stack is never in both and gets
        // no event twice.
        m_inactive.removeAt(inactive);
    }
    ActiveStack entry = {stack, 1u};
    if (!m_active.tryAppend(entry))
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                      "[KlyPopupStackManagerImpl::activatePopupStack] Failed to move popupstack to active stacs");
        // The array could shrink by one above, so the stack finds its old
        // place again.
        if (inactive != NotFound)
            m_inactive.tryAppend(stack);
        return;
    }
    // Makes the next round rebuild the dialog list. A nested activation returns earlier, since it
    // changes nothing on screen.
    m_changed = true;
    klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                  "[KlyPopupStackManagerImpl::activatePopupStack] PopupStack moved to active stacks");
}

void KlyPopupStackManagerImpl::deactivatePopupStack(KlyPopupStack* stack)
{
    if (stack == nullptr)
        return;
    size_t at = findActive(stack);
    if (at != NotFound)
    {
        if (--m_active[at].activations != 0)
            return;
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                      "[KlyPopupStackManagerImpl::deactivatePopupStack] PopupStack removed from active stacks");
        m_active.removeAt(at);
        m_changed = true;
    }
    // A stack that was never activated also gets here and is listed as inactive once, so its
    // popups still receive events, after the main machine.
    if (findInactive(stack) != NotFound)
        return;
    if (!m_inactive.tryAppend(stack))
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                      "[KlyPopupStackManagerImpl::deactivatePopupStack] Failed to move PopupStack to inactive stacks");
    else
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                      "[KlyPopupStackManagerImpl::deactivatePopupStack] PopupStack moved to inactive stacks");
}

void KlyPopupStackManagerImpl::forgetStack(KlyPopupStack* stack)
{
    // Takes the stack out whatever its activation count is, so later dispatches and hand-overs no
    // longer touch it.
    size_t at = findActive(stack);
    if (at != NotFound)
        m_active.removeAt(at);
    at = findInactive(stack);
    if (at != NotFound)
        m_inactive.removeAt(at);
}

bool KlyPopupStackManagerImpl::queue(Kind kind, KlyStateMachineHandle* popup)
{
    void* block = KlyMemoryManager::allocMem(sizeof(Request));
    if (block == nullptr)
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                      "[KlyPopupStackManagerImpl] no memory for a request of SM:", idOf(popup));
        return false;
    }
    Request* r = new (block) Request;
    r->kind = kind;
    r->popup = popup;
    r->next = nullptr;
    // Appending at the tail keeps the order of the calls. A request added while the round walks
    // the list is reached in that same round, unless the limit is hit first.
    if (m_tail != nullptr)
        m_tail->next = r;
    else
        m_head = r;
    m_tail = r;
    return true;
}

bool KlyPopupStackManagerImpl::queued(Request const* from, KlyStateMachineHandle* popup, Kind kind) const
{
    for (Request const* r = from; r != nullptr; r = r->next)
        if (r->popup == popup && r->kind == kind)
            return true;
    return false;
}

bool KlyPopupStackManagerImpl::namedLater(Request const* from, KlyStateMachineHandle* popup) const
{
    // Looks for a start or a destroy request; a further stop does not count, as it decides nothing
    // about the popup's future.
    for (Request const* r = from; r != nullptr; r = r->next)
        if (r->popup == popup && r->kind != KindStop)
            return true;
    return false;
}

KlyStateMachineHandle* KlyPopupStackManagerImpl::createPopup(uint32_t stateMachine, KlyPopupStack* owner)
{
    if (m_popups == nullptr)
        return nullptr;
    if (m_stopping)
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo, "[KlyPopupStackManagerImpl::createPopup] SM:",
                      static_cast<unsigned>(stateMachine), " not created: the core is shutting down");
        return nullptr;
    }
    KlyStateMachineHandle* popup = m_popups->createPopup(stateMachine, owner);
    if (popup == nullptr)
        return nullptr;
    // The handle exists at once but is started only in a round. No second start is queued when the
    // handle returned is the one whose start is being carried out.
    if (m_current == nullptr || m_current->kind != KindStart || m_current->popup != popup)
        queue(KindStart, popup);
    return popup;
}

void KlyPopupStackManagerImpl::stopPopup(KlyStateMachineHandle* popup, KlyPopupStack*)
{
    if (popup == nullptr)
        return;
    // A popup that asks for its own stop while it is being stopped needs no second request.
    if (m_current != nullptr && m_current->kind == KindStop && m_current->popup == popup)
        return;
    queue(KindStop, popup);
}

void KlyPopupStackManagerImpl::popupFinished(KlyStateMachineHandle* popup, KlyPopupStack* owner)
{
    if (popup == nullptr)
        return;
    // The popup ends because the round is stopping it, and the round itself decides whether a
    // destroy follows.
    if (m_current != nullptr && m_current->kind == KindStop && m_current->popup == popup)
        return;
    // A request that names the popup already takes care of it.
    for (Request const* r = m_current != nullptr ? m_current : m_head; r != nullptr; r = r->next)
        if (r->popup == popup)
            return;
    // The popup has ended by itself, so it leaves its stack at once and needs only a destroy
    // request, not a stop.
    if (owner != nullptr)
        owner->remove(popup);
    queue(KindDestroy, popup);
}

void KlyPopupStackManagerImpl::startup()
{
    m_stopping = false;
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->internalEventSystem : nullptr;
    // The flag keeps a repeated startup from subscribing twice. Subscribing comes before the main
    // machine starts, so an event raised by that start finds the handler.
    if (events != nullptr && !m_groupSubscribed)
        m_groupSubscribed =
            events->Subscribe(SubscribeToGroup, kModelEventGroup, 0, this,
                              KlyInternalEventSystemImpl::Handler(this, &KlyPopupStackManagerImpl::dispatchEvent));
    if (m_main != nullptr)
        m_main->start();
}

void KlyPopupStackManagerImpl::shutdown()
{
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->internalEventSystem : nullptr;
    if (events != nullptr && m_groupSubscribed)
        events->Unsubscribe(SubscribeToGroup, kModelEventGroup, 0, this);
    m_groupSubscribed = false;
    // What the stacks asked for before the core stopped is carried out now:
    // no popup keeps running after its main machine.
    m_stopping = true;
    handleProcessingRound();
    if (m_main != nullptr)
        m_main->stop();
}

void KlyPopupStackManagerImpl::deliver(KlyPopupStack* stack, KlyEventHandle const& event)
{
    // The popups of the stack as they are now: a popup's transition may
    // push, pop or clear popups of this stack while the event goes round.
    KlyStateMachineHandle* local[16];
    kly::memory::GrowArray<KlyStateMachineHandle*> more;
    size_t count = 0;
    stack->beginTopDown();
    for (KlyStateMachineHandle* popup = stack->next(); popup != nullptr; popup = stack->next())
    {
        if (count < 16)
            local[count] = popup;
        else if (!more.tryAppend(popup))
            break;
        ++count;
    }
    for (size_t i = 0; i < count; ++i)
    {
        KlyStateMachineHandle* popup = i < 16 ? local[i] : more[i - 16];
        popup->processEvent(event);
    }
}

void KlyPopupStackManagerImpl::dispatchEvent(KlyEventHandle event)
{
    // While this is not 0, handleProcessingRound returns at once, so the popup pointers collected
    // by deliver are not destroyed by a round started in between. It is a counter because a popup
    // handling an event may cause another dispatch.
    ++m_dispatching;
    // The stack lists as they are when the event arrives.
    kly::memory::GrowArray<KlyPopupStack*> active;
    kly::memory::GrowArray<KlyPopupStack*> inactive;
    // Reserving both copies first means the appends below need no further memory: either both
    // lists are complete or no popup gets the event.
    bool complete = active.tryReserve(m_active.size()) && inactive.tryReserve(m_inactive.size());
    if (complete)
    {
        for (ActiveStack const& a : m_active)
            active.tryAppend(a.stack);
        for (KlyPopupStack* s : m_inactive)
            inactive.tryAppend(s);
        // The stack activated last comes first, then the main machine, then the inactive stacks,
        // again from the back. With A and B active and C inactive the order is B, A, main, C.
        for (size_t i = active.size(); i-- > 0;)
            deliver(active[i], event);
    }
    else
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                      "[KlyPopupStackManagerImpl::dispatchEvent] no memory: the event reaches the main machine only");
    if (m_main != nullptr)
        m_main->processEvent(event);
    for (size_t i = inactive.size(); i-- > 0;)
        deliver(inactive[i], event);
    --m_dispatching;
}

void KlyPopupStackManagerImpl::markChanged(uintptr_t)
{
    m_changed = true;
}

void KlyPopupStackManagerImpl::setScene(KlySceneRoot* scene)
{
    if (scene == m_scene)
        return;
    m_scene = scene;
    // A new scene has no dialogs yet, so it gets the full list in the next round even if no popup
    // changed. Without a scene there is nothing to hand over.
    m_changed = scene != nullptr;
}

void KlyPopupStackManagerImpl::handOverDialogs()
{
    klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                  "[KlyPopupStackManagerImpl::handleProcessingRound] Transfering new Scene due to changes");
    // Cleared before the list is built, so a change reported during the hand-over is kept for the
    // next round.
    m_changed = false;
    kly::memory::GrowArray<KlyViewManager*> dialogs;
    KlyViewManager* mainDialog = m_main != nullptr ? m_main->getDialogManager() : nullptr;
    if (mainDialog != nullptr)
        dialogs.tryAppend(mainDialog);
    // The main dialog goes first, then the stacks from the one activated last to the first, each
    // from bottom to top. With stack A holding a1 and a2 and a later stack B holding b1, the list
    // is main, b1, a1, a2.
    for (size_t i = m_active.size(); i-- > 0;)
    {
        klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                      "[KlyPopupStackManagerImpl::handleProcessingRound] processing active Stack");
        KlyPopupStack* stack = m_active[i].stack;
        stack->beginBottomUp();
        for (KlyStateMachineHandle* popup = stack->next(); popup != nullptr; popup = stack->next())
        {
            KlyViewManager* dialog = popup->getDialogManager();
            if (dialog == nullptr)
            {
                klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelDebug,
                              "[KlyPopupStackManagerImpl::handleProcessingRound] Transfering: Skipping SM:",
                              idOf(popup), " no viewmanager");
                continue;
            }
            klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelDebug,
                          "[KlyPopupStackManagerImpl::handleProcessingRound] Transfering: addDialogManager(",
                          idOf(popup), ")");
            if (!dialogs.tryAppend(dialog))
                klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                              "[KlyPopupStackManagerImpl::handleProcessingRound] no memory for the dialog of SM:",
                              idOf(popup));
        }
    }
    // The array is local to this method, so the pointer passed is valid only during the call. The
    // caller has checked that there is a scene.
    m_scene->setDialogs(dialogs.data(), static_cast<uint32_t>(dialogs.size()));
}

void KlyPopupStackManagerImpl::handleProcessingRound()
{
    // A popup's script or a dispatch that gets here only queues: the running
    // round (or the next one) carries it out.
    if (m_inRound || m_dispatching != 0)
        return;
    m_inRound = true;
    Request* last = nullptr;
    unsigned count = 0;
    // Walks the live list, so a destroy queued by a stop is normally picked up in the same round.
    // Destroy requests do nothing here beyond being counted; they are carried out further down.
    for (Request* r = m_head; r != nullptr; r = r->next)
    {
        // Popups that keep requesting one another could otherwise hold the core in this loop
        // forever. What is left stays at the head of the list and goes first in the next round.
        if (count == MaxRequestsPerRound)
        {
            klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelError,
                          "[KlyPopupStackManagerImpl::handleProcessingRound] more than ", MaxRequestsPerRound,
                          " requests in one round: the rest waits for the next round");
            break;
        }
        ++count;
        // Lets createPopup, stopPopup and popupFinished recognise calls that come out of the
        // request being carried out.
        m_current = r;
        if (r->kind == KindStop)
        {
            klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                          "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:", idOf(r->popup));
            r->popup->stop();
            // A stopped popup is destroyed unless a later request starts or destroys it. Stop
            // followed by start of the same popup is therefore a restart that keeps the handle,
            // and the second check prevents a double destroy.
            if (!namedLater(r->next, r->popup) && !queued(m_head, r->popup, KindDestroy))
                queue(KindDestroy, r->popup);
            m_changed = true;
        }
        else if (r->kind == KindStart && !m_stopping)
        {
            klyres::trace(KLY_CoreRuntime_PopupStackManager, TraceLevelInfo,
                          "[KlyPopupStackManagerImpl::handleProcessingRound] Starting SM:", idOf(r->popup));
            // During shutdown a start request is used up without effect, so the popup stays
            // unstarted.
            r->popup->start();
            m_changed = true;
        }
        m_current = nullptr;
        last = r;
    }
    // What is asked for from here on belongs to the next round.
    Request* done = last != nullptr ? m_head : nullptr;
    // Cuts the finished requests off the list. If the loop ended after the second of three, done
    // holds two and the third becomes the head; if nothing was queued, done is null.
    m_head = last != nullptr ? last->next : m_head;
    if (m_head == nullptr)
        m_tail = nullptr;
    if (last != nullptr)
        last->next = nullptr;
    // Has to come before the destroys, so the scene already has the new list when the popups with
    // the old dialogs go away.
    if (m_scene != nullptr && m_changed)
        handOverDialogs();
    // Destroying waits until all starts and stops of the round are through, because requests
    // handled in the loop may still name the popup.
    for (Request* r = done; r != nullptr; r = r->next)
        if (r->kind == KindDestroy && m_popups != nullptr)
            m_popups->destroyPopup(r->popup);
    // Runs in each round that has a scene, also when no request was queued and no dialog changed.
    if (m_scene != nullptr)
        m_scene->handleRound();
    freeRequests(done);
    // Reset last, so calls made during a destroy or by the scene only queue their requests for the
    // next round.
    m_inRound = false;
}
