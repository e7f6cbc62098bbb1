#ifndef KLY_SCENE_OBSERVERS_H
#define KLY_SCENE_OBSERVERS_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"
#include "container/KlyMap.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyGrowArray.h"
#include "util/KlyFunctor.h"

class KlySceneListener;
class KlyWidgetModel;

// The part of a scene root that turns the widget manipulations reported
// during a processing round into one consistent sequence, applies it once
// per round and tells the scene listeners, the subscribers of the scene's
// change events (group 1) and the widget-lifetime subscribers (group 0).
// Removed widgets are destroyed one round later. Runs on the thread of the
// core that owns the scene; no locks.
class KlySceneObservers
{
public:
    enum Operation
    {
        OpNop = 0,
        OpReorder = 1,
        OpAdd = 2,
        OpShow = 3,
        OpDel = 4,
        OpHide = 5
    };

    struct Manipulation
    {
        KlyWidgetModel* widget;
        uint32_t op;
    };

    // Scene-change event group and lifetime event group.
    static constexpr unsigned LifetimeGroup = 0;
    static constexpr unsigned ChangeGroup = 1;
    // Passes of one handleSmallRound; what listeners record beyond them
    // waits for the next round.
    static constexpr unsigned MaxPasses = 64;

    // The record is the scene root's copy; it must outlive the observers.
    explicit KlySceneObservers(KlyCreationRecord* record);
    ~KlySceneObservers();
    KlySceneObservers(KlySceneObservers const&) = delete;
    KlySceneObservers& operator=(KlySceneObservers const&) = delete;

    // Recording (merged into the pending list).
    void add(KlyWidgetModel* widget);
    void show(KlyWidgetModel* widget);
    void reordered(KlyWidgetModel* widget);
    void hide(KlyWidgetModel* widget);
    void remove(KlyWidgetModel* widget);
    void addSceneManipulation(Manipulation const& manipulation);

    // Null is ignored; no duplicate test.
    void addSceneListener(KlySceneListener* listener);
    // False when the listener is not registered.
    bool removeSceneListener(KlySceneListener* listener);

    bool subscribeLifetime(KlyWidgetModel* widget, void const* subscriber,
                           KlyFunctor1<void, KlyEventHandle> const& functor);
    void unsubscribeLifetime(KlyWidgetModel* widget, void const* subscriber);

    // Applies the pending list, repeatedly while listeners record more.
    void handleSmallRound();
    // Destroys the widgets removed in the previous round.
    void processCleanUp();
    // Tells everybody that the subtree is removed, without removing it.
    void pretendRemoval(KlyWidgetModel* widget);
    // Asks the core for a further processing step while work is pending; 0
    // when nothing is pending or no core runtime is reachable.
    uint32_t requestProcessingStep();

    KlyInternalEventSystemImpl* getEventSystem() { return &m_events; }
    KlyCreationRecord* getCreationRecord() const { return m_record; }

    // For tests and the scene root.
    unsigned pendingCount() const { return static_cast<unsigned>(m_pending.size()); }
    unsigned removedCount() const { return static_cast<unsigned>(m_removed.size()); }
    Manipulation const* pending() const { return m_pending.data(); }
    unsigned lifetimeEntryCount() const { return m_lifetime.count(); }
    // True when a manipulation of the operation is pending for the widget.
    bool isPending(KlyWidgetModel* widget, uint32_t op) const;
    // True when the widget's removal was applied and it waits for its
    // destruction.
    bool isRemoved(KlyWidgetModel* widget) const;

private:
    struct LifetimeEntry
    {
        uint32_t id;
        uint32_t count;
    };
    // Who subscribed to a widget's lifetime, so the subscriptions can be
    // dropped when the widget is destroyed.
    struct LifetimeSubscriber
    {
        KlyWidgetModel* widget;
        void const* subscriber;
    };
    typedef kly::memory::GrowArray<Manipulation> List;

    KlyCoreContext* context() const { return m_record->widgetContext; }
    void record(char const* text, KlyWidgetModel* widget, uint32_t op);
    // True when nothing pending touches the widget, its ancestors or its
    // subtree: the new entry can be appended without the walk.
    bool unrelated(KlyWidgetModel* widget);
    bool appendPending(Manipulation const& manipulation);
    void erasePending(size_t index);
    void apply(Manipulation const& manipulation);
    void notifyListeners(KlyWidgetModel* widget, uint32_t op);
    void publishChange(KlyWidgetModel* widget, uint32_t op);
    void informLifetime(KlyWidgetModel* widget);
    void forgetLifetime(KlyWidgetModel* widget);

    List m_pending;
    List m_removed;
    kly::memory::GrowArray<KlySceneListener*> m_listeners;
    KlyMap<KlyWidgetModel*, LifetimeEntry> m_lifetime;
    kly::memory::GrowArray<LifetimeSubscriber> m_lifetimeSubscribers;
    // Pending entries per widget, so an unrelated manipulation skips the walk.
    KlyMap<KlyWidgetModel*, uint32_t> m_pendingWidgets;
    KlyCreationRecord* m_record;
    uint32_t m_subscriptionCounter;
    // The listener list copy of the notification running now.
    kly::memory::GrowArray<KlySceneListener*> m_listenerCopy;
    bool m_notifying;
    KlyInternalEventSystemImpl m_events;
};

// Visits the widget and its subtree depth-first, parents first, children in
// index order. False when the walk's stack could not grow (the walk stops).
bool klyVisitSubtree(KlyWidgetModel* root, KlyCoreContext* context, KlyFunctor1<void, KlyWidgetModel*> const& visit);

#endif
