/*
 * Collects changes to a scene's widgets and tells the interested parties about them later, in
 * rounds. A change is first merged with those already waiting, so that opposites cancel and work
 * inside a removed or newly added subtree is dropped. handleSmallRound then applies what is left:
 * listeners are called, a change event is published and, for hidden or removed widgets, the
 * lifetime subscribers of the subtree are informed. Removed widgets are kept until processCleanUp
 * destroys them, so it has to run after the round that applied the removal. The pending list and
 * its per-widget counts must change together.
 */
#include "KlySceneObservers.h"

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDisplayManagerTrace.h"
#include "KlySceneListener.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "types/KlyTypeIds.h"

using kly::dm::described;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// The position in the table is the op value, so 2 reads "add" and 4 reads "del"; 6 and above give
// "unknown" instead of reading past the end.
char const* opName(uint32_t op)
{
    static char const* const names[] = {"nop", "reorder", "add", "show", "del", "hide"};
    return op < 6 ? names[op] : "unknown";
}

// "( w:<address>, op:<name> )"
struct Entry
{
    KlySceneObservers::Manipulation m;
};

void appendPart(kly::container::String& s, Entry const& e)
{
    s.appendUTF8("( w:");
    s.append(static_cast<void const*>(e.m.widget));
    s.appendUTF8(", op:");
    s.appendUTF8(opName(e.m.op));
    s.appendUTF8(" )");
}

Entry entry(KlySceneObservers::Manipulation const& m)
{
    return Entry{m};
}

// Walks up from the parent of widget, so a widget does not count as its own ancestor. A null
// widget has no ancestors and gives false.
bool isAncestor(KlyWidgetModel* ancestor, KlyWidgetModel* widget)
{
    for (KlyWidgetModel* p = widget != nullptr ? widget->getParent() : nullptr; p != nullptr; p = p->getParent())
        if (p == ancestor)
            return true;
    return false;
}

} // namespace

// Depth-first walk with its own stack instead of recursion. Returns false when the stack cannot
// grow, and by then part of the subtree may already have been visited; a null root counts as a
// completed walk.
bool klyVisitSubtree(KlyWidgetModel* root, KlyCoreContext* context, KlyFunctor1<void, KlyWidgetModel*> const& visit)
{
    if (root == nullptr)
        return true;
    kly::memory::GrowArray<KlyWidgetModel*> stack;
    if (!stack.tryAppend(root))
        return false;
    while (!stack.empty())
    {
        KlyWidgetModel* w = stack.back();
        stack.popBack();
        // The visit comes before the children are read, so children that the visitor adds or takes
        // out here are seen in their new state. Widgets already on the stack are raw pointers and
        // must outlive the walk.
        visit(w);
        // Children are pushed last to first so that the first one is popped first: a root with
        // children A and B pushes B, then A, and the order of visits is root, A, A's subtree, B.
        for (uint32_t i = w->getChildCount(context); i-- > 0;)
        {
            KlyWidgetModel* child = w->getChild(context, i);
            if (child != nullptr && !stack.tryAppend(child))
                return false;
        }
    }
    return true;
}

KlySceneObservers::KlySceneObservers(KlyCreationRecord* record)
    : m_record(record), m_subscriptionCounter(0), m_notifying(false), m_events(false)
{
    KlyCoreContext* c = context();
    if (c != nullptr && c->typeManager != nullptr)
        m_events.SetTypeManager(*c->typeManager);
    // Every publication is delivered at once.
    KlyInternalEventSystemImpl* events = &m_events;
    // The hook keeps a pointer to the m_events member, so this object must stay at its address for
    // as long as the event system can publish.
    m_events.SetupPublishEventHook(KlyFunctor0<void>::fromCallable([events]() { events->DeliverEvents(); }));
}

// Finishes removals that were already applied. Manipulations still pending are not applied here;
// they go with their list and nobody is told of them.
KlySceneObservers::~KlySceneObservers()
{
    // Widgets removed in the last round are detached from the scene: nobody
    // else destroys them. The members then go in reverse order: event
    // system, lifetime map, listener list, removed list, pending list.
    processCleanUp();
}

// Shared path of the five notification methods: it traces and queues. Listeners hear nothing yet;
// they are called when handleSmallRound applies the entry.
void KlySceneObservers::record(char const* text, KlyWidgetModel* widget, uint32_t op)
{
    klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, text, static_cast<void const*>(widget), ":",
                  described(widget, context()));
    addSceneManipulation(Manipulation{widget, op});
}

void KlySceneObservers::add(KlyWidgetModel* widget)
{
    record("[Observers::add] widget was added: ", widget, OpAdd);
}

void KlySceneObservers::show(KlyWidgetModel* widget)
{
    record("[Observers::show] widget showed up again: ", widget, OpShow);
}

void KlySceneObservers::reordered(KlyWidgetModel* widget)
{
    record("[Observers::reordered] widget was reordered: ", widget, OpReorder);
}

void KlySceneObservers::hide(KlyWidgetModel* widget)
{
    record("[Observers::hide] widget shall be hidden: ", widget, OpHide);
}

void KlySceneObservers::remove(KlyWidgetModel* widget)
{
    record("[Observers::remove] widget shall be removed: ", widget, OpDel);
}

// Shortcut for addSceneManipulation: true means that no pending entry concerns the widget, its
// ancestors or its descendants, so the pairwise comparison can be skipped. False may also mean
// "not known", because memory or the budget ran out; that costs a full scan but never changes the
// outcome.
bool KlySceneObservers::unrelated(KlyWidgetModel* widget)
{
    if (m_pending.empty())
        return true;
    if (m_pendingWidgets.find(widget) != nullptr)
        return false;
    for (KlyWidgetModel* p = widget->getParent(); p != nullptr; p = p->getParent())
        if (m_pendingWidgets.find(p) != nullptr)
            return false;
    // A pending descendant: look through the subtree, but never longer than
    // the walk over the pending list would take.
    KlyCoreContext* c = context();
    // With 3 pending entries up to 3 descendants are examined, and taking a fourth from the stack
    // gives up with false. Null children use up budget too.
    size_t budget = m_pending.size();
    kly::memory::GrowArray<KlyWidgetModel*> stack;
    for (uint32_t i = 0, n = widget->getChildCount(c); i < n; ++i)
        if (!stack.tryAppend(widget->getChild(c, i)))
            return false;
    while (!stack.empty())
    {
        if (budget-- == 0)
            return false;
        KlyWidgetModel* w = stack.back();
        stack.popBack();
        if (w == nullptr)
            continue;
        if (m_pendingWidgets.find(w) != nullptr)
            return false;
        for (uint32_t i = 0, n = w->getChildCount(c); i < n; ++i)
            if (!stack.tryAppend(w->getChild(c, i)))
                return false;
    }
    return true;
}

// Adds the entry to the list and raises the widget's count in m_pendingWidgets, which unrelated
// relies on for its lookups. Both happen or neither does.
bool KlySceneObservers::appendPending(Manipulation const& m)
{
    uint32_t* count = m_pendingWidgets.findOrInsert(m.widget);
    if (count == nullptr || !m_pending.tryAppend(m))
    {
        // A count of 0 means that the key was inserted by this very call, so it is taken out
        // again. A higher count belongs to earlier entries of the same widget and has to stay.
        if (count != nullptr && *count == 0)
            m_pendingWidgets.erase(m.widget);
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                      "[Observers::addSceneManipulation] no memory: dropping ", entry(m));
        return false;
    }
    ++*count;
    return true;
}

void KlySceneObservers::erasePending(size_t index)
{
    // The widget is read before removeAt, because afterwards the index names the following entry
    // or lies past the end. The key leaves the map with the widget's last entry; with two pending
    // entries for one widget the first erase just lowers the count to 1.
    KlyWidgetModel* w = m_pending[index].widget;
    m_pending.removeAt(index);
    uint32_t* count = m_pendingWidgets.find(w);
    if (count != nullptr && --*count == 0)
        m_pendingWidgets.erase(w);
}

// Decides whether a new manipulation is queued, dropped, or replaces older ones. Null widgets are
// ignored. The result depends on the order of calls, since the new entry is compared with what is
// pending at this moment.
void KlySceneObservers::addSceneManipulation(Manipulation const& n)
{
    if (n.widget == nullptr)
        return;
    bool removed = false;
    // Starts at the widget itself and goes up to the root, because a removal covers the whole
    // subtree: a change to a grandchild of a removed widget is refused as well.
    for (KlyWidgetModel* w = n.widget; w != nullptr && !removed; w = w->getParent())
        removed = isRemoved(w);
    if (removed)
    {
        // Its subtree's removal was applied: it waits for its destruction.
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                      "[Observers::checkSceneManipulation] not adding ", entry(n), " [manipulation on removed]");
        return;
    }
    if (unrelated(n.widget))
    {
        if (appendPending(n))
            klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                          "[Observers::addSceneManipulation] appending ", entry(n), " finally");
        return;
    }
    char const* const notAdding = "[Observers::checkSceneManipulation] not adding ";
    size_t i = 0;
    // Goes through the pending entries from oldest to newest. A branch that erases entry i
    // continues without advancing, because the next entry has moved into that position. A branch
    // that returns leaves n out of the list.
    while (i < m_pending.size())
    {
        Manipulation const r = m_pending[i];
        if (r.widget == n.widget)
        {
            if (r.op == n.op)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, notAdding, entry(n), " because of ",
                              entry(r), "[duplicate]");
                return;
            }
            // A removal makes earlier changes of the same widget pointless, so they are erased and
            // the scan goes on for more. With add and reorder pending for one widget, a removal
            // erases both and is then appended alone.
            if (n.op == OpDel)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                              "[Observers::checkSceneManipulation] using ", entry(n), " instead of ", entry(r),
                              " [removal on previously-affected(direct)]");
                erasePending(i);
                continue;
            }
            // Opposites cancel: with show pending, a hide erases it and is not queued itself, so
            // neither reaches the listeners.
            if ((r.op == OpShow && n.op == OpHide) || (r.op == OpHide && n.op == OpShow))
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, notAdding, entry(n), " because of ",
                              entry(r), r.op == OpShow ? " [show/hide]" : " [hide/show]");
                erasePending(i);
                return;
            }
            if (r.op == OpAdd && n.op == OpReorder)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, notAdding, entry(n), " because of ",
                              entry(r), " [new, reorder]");
                return;
            }
            if (r.op == OpDel && n.op != OpNop)
            {
                // The widget leaves the scene this round: whatever comes after
                // its removal would reach a widget that is being destroyed.
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelError, notAdding, entry(n), " because of ",
                              entry(r), " [manipulation on previously-removed(direct)]");
                return;
            }
            // Other pairs on one widget are both kept and applied in the order they came, for
            // example a reorder followed by a hide.
            ++i;
            continue;
        }
        if (isAncestor(r.widget, n.widget))
        {
            // The pending add of an ancestor already stands for its subtree, so changes below it
            // add nothing. A removal below it is the exception and stays in the scan, to be
            // applied after the add.
            if (r.op == OpAdd && n.op != OpDel)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, notAdding, entry(n), " because of ",
                              entry(r), " [manipulation on added]");
                return;
            }
            if (r.op == OpDel)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, notAdding, entry(n), " because of ",
                              entry(r), " [manipulation on previously-removed(subtree)]");
                return;
            }
            ++i;
            continue;
        }
        if (isAncestor(n.widget, r.widget))
        {
            // The reverse case, where the new widget lies above a pending one. Adding a parent
            // swallows pending adds of its descendants but leaves their other changes alone;
            // removing the parent swallows every kind of change below it.
            if ((r.op == OpAdd && n.op == OpAdd) || n.op == OpDel)
            {
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                              "[Observers::checkSceneManipulationParent] removing ", entry(r), " because of ",
                              entry(n), n.op == OpDel ? " [removal on previously-affected(subtree)]"
                                                      : " [manipulation on added]");
                erasePending(i);
                continue;
            }
        }
        ++i;
    }
    if (appendPending(n))
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::addSceneManipulation] appending ",
                      entry(n), " finally");
}

// Looks for an exact match among removals that were applied and still wait for destruction.
// Ancestors are not considered, so callers that care about subtrees walk up themselves, as
// addSceneManipulation does.
bool KlySceneObservers::isRemoved(KlyWidgetModel* widget) const
{
    for (Manipulation const& m : m_removed)
        if (m.widget == widget)
            return true;
    return false;
}

// Matches widget and op exactly; a pending change of an ancestor does not count.
bool KlySceneObservers::isPending(KlyWidgetModel* widget, uint32_t op) const
{
    for (Manipulation const& m : m_pending)
        if (m.widget == widget && m.op == op)
            return true;
    return false;
}

// Registrations are not checked for duplicates: a listener added twice is called twice per change
// and needs two calls of removeSceneListener to be gone. Null is ignored.
void KlySceneObservers::addSceneListener(KlySceneListener* listener)
{
    if (listener != nullptr && !m_listeners.tryAppend(listener))
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                      "[Observers::addSceneListener] no memory for the listener ", static_cast<void const*>(listener));
}

bool KlySceneObservers::removeSceneListener(KlySceneListener* listener)
{
    for (size_t i = 0; i < m_listeners.size(); ++i)
    {
        if (m_listeners[i] == listener)
        {
            m_listeners.removeAt(i);
            return true;
        }
    }
    return false;
}

// Entries are kept per widget, and the entry's id is the event id under which its subscribers are
// reached. The first subscription for a widget creates the entry and later ones share its id.
// Returns false for a null widget or when memory runs out.
bool KlySceneObservers::subscribeLifetime(KlyWidgetModel* widget, void const* subscriber,
                                          KlyFunctor1<void, KlyEventHandle> const& functor)
{
    klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::subscribeLifetime] pWidget=0x",
                  static_cast<void const*>(widget), ":", described(widget, context()), ", subscriber=", subscriber);
    if (widget == nullptr)
        return false;
    bool created = false;
    LifetimeEntry* e = m_lifetime.findOrInsert(widget, &created);
    if (e == nullptr)
        return false;
    if (created)
    {
        // 0xFFFFFFFF is never given; the first id is 1.
        m_subscriptionCounter = m_subscriptionCounter >= 0xFFFFFFFEu ? 0 : m_subscriptionCounter + 1;
        e->id = m_subscriptionCounter;
        e->count = 0;
    }
    // The widget and subscriber pair is listed once even if the same subscriber comes again.
    // forgetLifetime uses this list to find whom to unsubscribe.
    bool listed = false;
    for (LifetimeSubscriber const& s : m_lifetimeSubscribers)
        listed = listed || (s.widget == widget && s.subscriber == subscriber);
    if (!listed && !m_lifetimeSubscribers.tryAppend(LifetimeSubscriber{widget, subscriber}))
    {
        // A fresh entry is withdrawn so that the map holds no widget without a subscriber; an
        // entry that existed before belongs to others.
        if (created)
            m_lifetime.erase(widget);
        return false;
    }
    ++e->count;
    return m_events.Subscribe(SubscribeToEvent, LifetimeGroup, e->id, subscriber, functor);
}

void KlySceneObservers::unsubscribeLifetime(KlyWidgetModel* widget, void const* subscriber)
{
    LifetimeEntry* e = m_lifetime.find(widget);
    if (e == nullptr)
    {
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                      "[Observers::unsubscribeLifetime] no subscripton pWidget=", static_cast<void const*>(widget), ":",
                      described(widget, context()));
        return;
    }
    // The id comes from the entry, so the event system has to be told before the entry may be
    // erased below.
    m_events.Unsubscribe(SubscribeToEvent, LifetimeGroup, e->id, subscriber);
    for (size_t i = 0; i < m_lifetimeSubscribers.size(); ++i)
        if (m_lifetimeSubscribers[i].widget == widget && m_lifetimeSubscribers[i].subscriber == subscriber)
        {
            m_lifetimeSubscribers.removeAt(i);
            break;
        }
    if (--e->count == 0)
        m_lifetime.erase(widget);
}

// Calls the listener method that matches op, in order of registration. A listener that unregisters
// during the call is still in the copy and may be called once more, so it must stay alive until
// the notification ends; one registered meanwhile is first called for the next change.
void KlySceneObservers::notifyListeners(KlyWidgetModel* widget, uint32_t op)
{
    // Over a copy: listeners may register or unregister during the call.
    // The outermost call reuses the observers' own copy.
    kly::memory::GrowArray<KlySceneListener*> nested;
    kly::memory::GrowArray<KlySceneListener*>& listeners = m_notifying ? nested : m_listenerCopy;
    listeners.clear();
    // Reserving first makes the copy complete or not made at all: without memory no listener is
    // called, rather than some of them.
    if (!listeners.tryReserve(m_listeners.size()))
    {
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                      "[Observers::notifyListeners] no memory for the listener list");
        return;
    }
    for (KlySceneListener* l : m_listeners)
        listeners.tryAppend(l);
    // Only the outermost call clears the flag. If a nested call did so, a further one would take
    // m_listenerCopy and clear it while the outer loop is still running over it.
    bool outermost = !m_notifying;
    m_notifying = true;
    KlyCreationRecord const* r = m_record;
    for (KlySceneListener* l : listeners)
    {
        switch (op)
        {
        case OpReorder:
            l->widgetReordered(widget, r);
            break;
        case OpAdd:
            l->widgetAdded(widget, r);
            break;
        case OpShow:
            l->widgetShown(widget, r);
            break;
        case OpDel:
            l->widgetRemoved(widget, r);
            break;
        case OpHide:
            l->widgetHidden(widget, r);
            break;
        default:
            break;
        }
    }
    if (outermost)
        m_notifying = false;
}

void KlySceneObservers::publishChange(KlyWidgetModel* widget, uint32_t op)
{
    // Maps op to event id by position: add (2) becomes 0, del (4) becomes 1, show (3) becomes 2.
    // There is no range check, so op must be below 6; apply and pretendRemoval pass named
    // operations.
    static unsigned const eventIds[] = {0xFFFFFFFFu, 4, 0, 2, 1, 3};
    unsigned id = eventIds[op];
    // The publish hook is the observers' own delivery: an event that no
    // subscription would reach and no trace would show is not made at all.
    if (!m_events.MayBeSeen(ChangeGroup, id))
        return;
    KlyEventTractor* t = m_events.Create(m_events, ChangeGroup, id, id);
    if (t != nullptr)
    {
        KlyEventHandle owned = KlyEventHandle::adopt(t);
        KlyEvent e(t);
        m_events.AppendValue(e, KLY_TYPE_WIDGET, &widget, sizeof widget);
        if (e.isValid())
            m_events.Publish(e, this);
    }
    m_events.DeliverEvents();
}

// Publishes one event per widget of the subtree that has a lifetime entry, parents before their
// children. The walk is skipped when nobody has subscribed, but waiting events are still
// delivered. Entries are left in place, so calling it again informs the same subscribers again.
void KlySceneObservers::informLifetime(KlyWidgetModel* root)
{
    if (m_lifetime.count() != 0)
    {
        KlySceneObservers* self = this;
        klyVisitSubtree(root, context(), KlyFunctor1<void, KlyWidgetModel*>::fromCallable([self](KlyWidgetModel* w) {
            LifetimeEntry* e = self->m_lifetime.find(w);
            if (e == nullptr)
                return;
            klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::sendRemoveMsg] pWidget=0x",
                          static_cast<void const*>(w), ":", described(w, self->context()));
            KlyEventTractor* t = self->m_events.Create(self->m_events, LifetimeGroup, e->id, e->id);
            if (t == nullptr)
                return;
            KlyEventHandle owned = KlyEventHandle::adopt(t);
            KlyEvent event(t);
            self->m_events.Publish(event, self);
        }));
    }
    m_events.DeliverEvents();
}

// Drops the subscriptions of a whole subtree without informing anyone, so informLifetime has to
// come first where subscribers should hear of the end.
void KlySceneObservers::forgetLifetime(KlyWidgetModel* root)
{
    if (m_lifetime.count() == 0)
        return;
    KlySceneObservers* self = this;
    klyVisitSubtree(root, context(), KlyFunctor1<void, KlyWidgetModel*>::fromCallable([self](KlyWidgetModel* w) {
        LifetimeEntry* e = self->m_lifetime.find(w);
        if (e == nullptr)
            return;
        // Runs backwards because removeAt shifts the later elements down; going forwards would
        // skip the one after each match. The element is copied since it is still needed while the
        // list changes.
        for (size_t i = self->m_lifetimeSubscribers.size(); i-- > 0;)
        {
            LifetimeSubscriber const s = self->m_lifetimeSubscribers[i];
            if (s.widget != w)
                continue;
            self->m_events.Unsubscribe(SubscribeToEvent, LifetimeGroup, e->id, s.subscriber);
            self->m_lifetimeSubscribers.removeAt(i);
        }
        self->m_lifetime.erase(w);
    }));
}

void KlySceneObservers::apply(Manipulation const& m)
{
    KlyCoreContext* c = context();
    KlyWidgetModel* w = m.widget;
    switch (m.op)
    {
    case OpReorder:
        notifyListeners(w, OpReorder);
        publishChange(w, OpReorder);
        return;
    case OpAdd:
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::execAdd] adding widget: ",
                      static_cast<void const*>(w), ":", described(w, c));
        notifyListeners(w, OpAdd);
        publishChange(w, OpAdd);
        return;
    case OpShow:
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::execShow] showing widget: ",
                      static_cast<void const*>(w), ":", described(w, c));
        notifyListeners(w, OpShow);
        publishChange(w, OpShow);
        return;
    case OpHide:
    {
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::execHide] hiding Widget:",
                      static_cast<void const*>(w), ":", described(w, c));
        notifyListeners(w, OpHide);
        publishChange(w, OpHide);
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelInfo, "[Observers::execHide] Informing lifetime observers");
        // Subscribers are told while the widget still has its parent. Their entries are kept,
        // unlike for a removal, because the widget lives on and may be shown again.
        informLifetime(w);
        // Detached, not destroyed: the widget stays alive.
        KlyWidgetModel* parent = w->getParent();
        if (parent != nullptr)
        {
            for (uint32_t i = 0, n = parent->getChildCount(c); i < n; ++i)
            {
                if (parent->getChild(c, i) == w)
                {
                    // The loop has to end here: n was read before the removal and is now one too
                    // high.
                    parent->removeChild(c, i);
                    break;
                }
            }
        }
        return;
    }
    case OpDel:
    {
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::execRemove] removing Widget:",
                      static_cast<void const*>(w), ":", described(w, c));
        notifyListeners(w, OpDel);
        publishChange(w, OpDel);
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelInfo, "[Observers::remove] Informing lifetime observers");
        informLifetime(w);
        // Told once: what subscribes to the subtree from now until its
        // destruction is told when it is destroyed.
        forgetLifetime(w);
        KlyViewFactory* factory = c != nullptr ? c->getViewFactory() : nullptr;
        if (factory != nullptr)
            factory->prepareWidgetForDeletion(w, m_record);
        return;
    }
    default:
        return;
    }
}

// Applies the pending manipulations in passes, because listeners may record new ones while being
// called. Those land in m_pending and form the next pass; after MaxPasses the rest waits for a
// later call, which keeps listeners that always cause new changes from looping forever.
void KlySceneObservers::handleSmallRound()
{
    KlyCoreContext* c = context();
    for (unsigned pass = 0; pass < MaxPasses && !m_pending.empty(); ++pass)
    {
        // The batch takes over the list, and the counts are cleared to match the now empty
        // m_pending. From here on new manipulations are merged among themselves, not with the
        // unapplied rest of the batch.
        List batch(static_cast<List&&>(m_pending));
        m_pendingWidgets.clear();
        for (Manipulation const& m : batch)
        {
            char const* text = nullptr;
            switch (m.op)
            {
            case OpAdd:
                text = "[Observers::handleSmallRound] widget was added in this round ";
                break;
            case OpShow:
                text = "[Observers::handleSmallRound] widget was shown in this round ";
                break;
            case OpDel:
                text = "[Observers::handleSmallRound] widget was removed in this round ";
                break;
            case OpHide:
                text = "[Observers::handleSmallRound] widget was hidden in this round ";
                break;
            default:
                break;
            }
            // This can happen because a widget enters m_removed after apply has returned: a
            // listener that calls remove for the same widget during its own removal passes the
            // isRemoved check and queues a second one.
            if (m.op == OpDel && isRemoved(m.widget))
            {
                // Removed again after its removal was applied in an earlier
                // pass: it is destroyed once.
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                              "[Observers::handleSmallRound] widget was removed twice in this round ",
                              static_cast<void const*>(m.widget));
                continue;
            }
            if (text != nullptr)
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, text, static_cast<void const*>(m.widget),
                              ":", described(m.widget, c));
            apply(m);
            if (m.op == OpDel && !m_removed.tryAppend(m))
                klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                              "[Observers::handleSmallRound] no memory: the removed widget is not destroyed ",
                              static_cast<void const*>(m.widget));
        }
    }
    if (!m_pending.empty())
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError, "[Observers::handleSmallRound] after ", MaxPasses,
                      " passes ", static_cast<unsigned>(m_pending.size()),
                      " manipulations are left for the next round");
}

// Destroys the widgets whose removal was applied, in the order of removal. The list is taken over
// first, so removals recorded by callbacks during the loop do not disturb the iteration.
void KlySceneObservers::processCleanUp()
{
    KlyCoreContext* c = context();
    KlyViewFactory* factory = c != nullptr ? c->getViewFactory() : nullptr;
    List removed(static_cast<List&&>(m_removed));
    for (Manipulation const& m : removed)
    {
        if (m.op != OpDel)
            continue;
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                      "[Observers::processCleanUp] widget was destroyed in this round ",
                      static_cast<void const*>(m.widget), ":", described(m.widget, c));
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug, "[Observers::execDestroy] destroying widget: ",
                      static_cast<void const*>(m.widget), ":", described(m.widget, c));
        // Lifetime entries die with their widgets: a later widget at the same
        // address starts without subscribers. Subscriptions made after the
        // removal was applied (an animation a removed dialog started) learn
        // of the destruction first, so no completion reaches a freed owner.
        informLifetime(m.widget);
        // Has to stand between informing and destroying: the walk needs the living subtree to find
        // the entries, and subscribers must have been told before their entries go.
        forgetLifetime(m.widget);
        if (factory != nullptr)
            factory->destroyView(m.widget, m_record);
    }
}

// Tells listeners and lifetime subscribers the same as a real removal would, but at once and
// without queuing. The widget is neither prepared for deletion nor destroyed, and its lifetime
// entries stay, so a real removal later informs them again.
void KlySceneObservers::pretendRemoval(KlyWidgetModel* widget)
{
    if (widget == nullptr)
        return;
    klyres::trace(KLY_DisplayManager_Observers, TraceLevelDebug,
                  "[Observers::pretendRemoval] pretending that widget will be removed :",
                  static_cast<void const*>(widget), ":", described(widget, context()));
    notifyListeners(widget, OpDel);
    publishChange(widget, OpDel);
    klyres::trace(KLY_DisplayManager_Observers, TraceLevelInfo, "[Observers::remove] Informing lifetime observers");
    informLifetime(widget);
}

// Asks the core for another step only when changes wait to be applied or removed widgets wait to
// be destroyed. Returns 0 when there is nothing to do or no core runtime to ask, otherwise what
// the runtime answers.
uint32_t KlySceneObservers::requestProcessingStep()
{
    if (m_removed.empty() && m_pending.empty())
        return 0;
    KlyCoreContext* c = context();
    KlyCoreRuntime* core = c != nullptr ? c->getCoreRuntime() : nullptr;
    if (core == nullptr)
    {
        klyres::trace(KLY_DisplayManager_Observers, TraceLevelError,
                      "[Observers:::requestProcessingStep] no core runtime available - error in system integration");
        return 0;
    }
    return core->requestProcessingStep();
}
