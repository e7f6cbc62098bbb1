#ifndef KLY_EVENT_DISPATCHER_H
#define KLY_EVENT_DISPATCHER_H

#include <atomic>
#include <new>
#include <stdint.h>

#include "KlyExport.h"
#include "container/KlyMap.h"
#include "events/KlyEvent.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlyThreadPD.h"
#include "util/KlyFunctor.h"

// The engine inside every event system: the queue of published events, the
// subscriptions to all events, to one group or to one event, the delivery of
// one event to its subscribers (all-events subscribers first, then those of
// its group, then those of the event, each in subscription order), the
// (un)subscriptions made during a delivery, the receipt event that reports
// how many subscribers an event reached, and the publish and deliver hooks.
//
// Subscriptions and unsubscriptions made while an event is being delivered
// are kept pending and applied after the first pass over the subscribers;
// the subscribers added then receive the event in a second pass. A
// subscriber unsubscribed during a delivery is not called again in that
// delivery.
//
// Built thread-safe, a queue lock guards the queue and a subscription lock
// guards the subscriptions and is held for the whole of a delivery; the
// subscription lock is always taken before the queue lock. Neither lock is
// re-entrant, but a subscriber that (un)subscribes on the same dispatcher
// from inside its delivery, on the delivering thread, takes the pending path
// without taking the lock again. Built without the flag, the dispatcher takes
// no locks and belongs to one thread.
//
// Every operation traces on KLY_EventSystem at level Info.
class KLY_EXPORT KlyEventDispatcher
{
public:
    typedef KlyFunctor1<void, KlyEventHandle> Handler;

    explicit KlyEventDispatcher(bool threadSafe);
    ~KlyEventDispatcher();
    KlyEventDispatcher(KlyEventDispatcher const&) = delete;
    KlyEventDispatcher& operator=(KlyEventDispatcher const&) = delete;

    // A subscriber (an opaque identity compared by value) that already has
    // the subscription keeps one record and gets true. Other subscription
    // types change nothing and give true. False when memory runs out.
    bool Subscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                   Handler const& functor);
    // False when there was no such subscription.
    bool Unsubscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber);
    // Removes the subscriber's per-event subscriptions; its group and
    // all-events subscriptions stay.
    bool UnsubscribeFromEventSubscriptions(void const* subscriber);

    // Queues an event (taking a reference), then calls the publish hook
    // outside the lock, whatever the result.
    bool SendEvent(KlyEventTractor& event);
    // Delivers the oldest queued event; false when none was queued (or when
    // called from inside a delivery of this dispatcher on the same thread,
    // which would corrupt the delivery in progress; the event then waits).
    bool DeliverEvent();
    // Delivers until the queue is empty; true when at least one was.
    bool DeliverEvents();
    bool HasEvents();
    // Whether an event of the group and id published now could be seen,
    // publish and deliver hooks aside: a subscription it would reach, a
    // pending (un)subscription, an event queued or being delivered, or the
    // event trace on. Always true on a thread-safe dispatcher. A publisher
    // whose own hook only delivers may skip an event nobody could see.
    bool MayBeSeen(unsigned group, unsigned event);
    // The event being delivered, with a reference, or an empty handle.
    KlyEventHandle GetCurrentEvent();

    // Replace the hook; both call nothing until set.
    bool SetupPublishEventHook(KlyFunctor0<void> const& hook);
    bool SetupDeliverEventHook(KlyFunctor0<void> const& hook);

    // Releases every queued event and drops the pending operations and all
    // subscriptions.
    void Clear();

private:
    struct Record
    {
        void const* subscriber;
        Handler functor;
        bool removed;  // unsubscribed during the delivery in progress
    };
    typedef kly::memory::GrowArray<Record> RecordList;
    typedef KlyMap<uint32_t, RecordList*> GroupMap;
    typedef KlyMap<KlyMapGroupEventKey, RecordList*> EventMap;

    struct Pending
    {
        unsigned char kind;  // 0 subscribe, 1 unsubscribe
        SubscriptionType type;
        unsigned group;
        unsigned event;
        void const* subscriber;
        Handler functor;
    };

    class SubscriptionGuard;
    class QueueGuard;

    bool heldByThisThread() const;
    bool subscribeLocked(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                         Handler const& functor);
    bool unsubscribeLocked(SubscriptionType type, unsigned group, unsigned event, void const* subscriber);
    static bool addRecord(RecordList& list, void const* subscriber, Handler const& functor, bool& added);
    RecordList* listOf(SubscriptionType type, unsigned group, unsigned event, bool newLists);
    bool addTo(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
               Handler const& functor, bool newLists, bool& added);
    bool removeFrom(SubscriptionType type, unsigned group, unsigned event, void const* subscriber, bool newLists);
    void markRemoved(SubscriptionType type, unsigned group, unsigned event, void const* subscriber, bool newLists);
    unsigned deliverPass(KlyEventTractor& event, bool newLists, bool countRecipients);
    unsigned callList(RecordList* list, KlyEventTractor& event, char const* traceLabel);
    void clearLists(bool newLists);
    void sendReceipt(KlyEventTractor& event, unsigned recipients);

    bool m_threadSafe;
    KlyCriticalSectionPD m_subscriptionSection;
    bool m_subscriptionBusy;
    KlyCriticalSectionPD m_queueSection;
    bool m_queueBusy;
    // The thread that holds the subscription lock during a delivery.
    std::atomic<void const*> m_deliveringThread;

    RecordList m_all;
    GroupMap m_groups;
    EventMap m_events;
    RecordList m_newAll;
    GroupMap m_newGroups;
    EventMap m_newEvents;

    // First-in first-out ring of queued events, each holding a reference;
    // the array's size is the ring's slot count.
    bool growQueue();
    kly::memory::GrowArray<KlyEventTractor*> m_queue;
    unsigned m_queueHead;
    unsigned m_queueCount;
    // The queue length, readable without the queue lock.
    std::atomic<unsigned> m_queued;

    KlyFunctor0<void> m_publishHook;
    KlyFunctor0<void> m_deliverHook;

    bool m_delivering;
    bool m_merging;
    bool m_secondPass;
    bool m_inDelivery;
    kly::memory::GrowArray<Pending> m_pending;
    KlyEventTractor* m_current;
};

#endif
