/*
 * Queues events in a growable ring and hands them, one at a time, to subscribers of everything, of
 * a group, or of a single event. SendEvent appends and runs a publish hook; DeliverEvent pops the
 * oldest event and calls the matching handlers. Subscription changes made by handlers in that
 * first pass are parked, then merged, and subscribers added by the merge get the same event in a
 * second pass. The queue and the subscription lists have separate locks, active only in a
 * thread-safe dispatcher, and a queued event holds one reference until it is delivered or cleared.
 */
#include "events/KlyEventDispatcher.h"

#include "events/KlyEventTrace.h"
#include "types/KlyTypeIds.h"

using kly::events::TraceLine;
using kly::events::eventTraceOn;

namespace {

// One object per thread; its address identifies the thread.
thread_local char t_threadMarker;

// Slots of the first ring. Later rings double, so capacities run 16, 32, 64 and so on.
unsigned const FirstQueueCapacity = 16;

} // namespace

// Takes the subscription lock of a thread-safe dispatcher unless this thread
// already holds it for a delivery in progress.
class KlyEventDispatcher::SubscriptionGuard
{
public:
    // A handler runs while its delivery holds this lock. Skipping the lock for that thread lets
    // the handler call Subscribe, Unsubscribe or GetCurrentEvent without waiting for itself.
    explicit SubscriptionGuard(KlyEventDispatcher& d)
        : m_d(d), m_locked(d.m_threadSafe && !d.heldByThisThread())
    {
        if (m_locked)
        {
            m_d.m_subscriptionSection.enter();
            while (m_d.m_subscriptionBusy)
                KlyThreadPD::sleepMs(1);
            m_d.m_subscriptionBusy = true;
        }
    }
    ~SubscriptionGuard()
    {
        if (m_locked)
        {
            m_d.m_subscriptionBusy = false;
            m_d.m_subscriptionSection.leave();
        }
    }
    SubscriptionGuard(SubscriptionGuard const&) = delete;
    SubscriptionGuard& operator=(SubscriptionGuard const&) = delete;

private:
    KlyEventDispatcher& m_d;
    // Decided once, at construction. DeliverEvent changes the delivering-thread marker during the
    // guard's lifetime, so asking heldByThisThread again in the destructor could give a different
    // answer and unbalance enter and leave.
    bool m_locked;
};

// Holds the queue lock of a thread-safe dispatcher for a scope. Unlike SubscriptionGuard it does
// not recognise its own thread: a second guard nested in the first would wait forever on
// m_queueBusy. Code in its scope must therefore not send, deliver or run a hook.
class KlyEventDispatcher::QueueGuard
{
public:
    explicit QueueGuard(KlyEventDispatcher& d) : m_d(d)
    {
        if (m_d.m_threadSafe)
        {
            m_d.m_queueSection.enter();
            while (m_d.m_queueBusy)
                KlyThreadPD::sleepMs(1);
            m_d.m_queueBusy = true;
        }
    }
    ~QueueGuard()
    {
        if (m_d.m_threadSafe)
        {
            m_d.m_queueBusy = false;
            m_d.m_queueSection.leave();
        }
    }
    QueueGuard(QueueGuard const&) = delete;
    QueueGuard& operator=(QueueGuard const&) = delete;

private:
    KlyEventDispatcher& m_d;
};

// With threadSafe false both guards do nothing, and nested deliveries are detected through
// m_inDelivery instead of the thread marker.
KlyEventDispatcher::KlyEventDispatcher(bool threadSafe)
    : m_threadSafe(threadSafe), m_subscriptionBusy(false), m_queueBusy(false), m_deliveringThread(nullptr),
      m_queue(), m_queueHead(0), m_queueCount(0), m_queued(0), m_delivering(false),
      m_merging(false), m_secondPass(false), m_inDelivery(false), m_current(nullptr)
{
}

KlyEventDispatcher::~KlyEventDispatcher()
{
    Clear();
}

// Relaxed order is enough because a thread compares only with its own marker: it sees its own
// earlier store, and a value written by another thread can never match.
inline bool KlyEventDispatcher::heldByThisThread() const
{
    return m_deliveringThread.load(std::memory_order_relaxed) == &t_threadMarker;
}

// ---------------------------------------------------------------- lists

inline bool KlyEventDispatcher::addRecord(RecordList& list, void const* subscriber, Handler const& functor, bool& added)
{
    added = false;
    for (unsigned i = 0; i < list.size(); ++i)
    {
        if (list[i].subscriber == subscriber)
            return true;
    }
    Record record = {subscriber, functor, false};
    if (!list.tryAppend(record))
        return false;
    added = true;
    return true;
}

// Finds a list without creating one; null means that nobody has subscribed to that group or event,
// or that the type is unknown. The event argument matters only for SubscribeToEvent.
inline KlyEventDispatcher::RecordList* KlyEventDispatcher::listOf(SubscriptionType type, unsigned group, unsigned event,
                                                           bool newLists)
{
    switch (type)
    {
    case SubscribeToAll:
        return newLists ? &m_newAll : &m_all;
    case SubscribeToGroup:
    {
        RecordList** list = (newLists ? m_newGroups : m_groups).find(group);
        return list != nullptr ? *list : nullptr;
    }
    case SubscribeToEvent:
    {
        KlyMapGroupEventKey key = {group, event};
        RecordList** list = (newLists ? m_newEvents : m_events).find(key);
        return list != nullptr ? *list : nullptr;
    }
    default:
        return nullptr;
    }
}

namespace {

// Returns the list for key, making an empty one on first use. Null means out of memory, and the
// map is then as it was before the call.
template <typename Map, typename Key, typename List>
List* listEntry(Map& map, Key const& key, bool& created)
{
    List** slot = map.findOrInsert(key, &created);
    if (slot == nullptr)
        return nullptr;
    if (created)
    {
        void* block = KlyMemoryManager::allocMem(sizeof(List));
        if (block == nullptr)
        {
            // Without this the map would keep an entry with no list behind it, which the walks
            // over the map would dereference.
            map.erase(key);
            return nullptr;
        }
        *slot = new (block) List();
    }
    return *slot;
}

// Destroys the list along with its map entry, so the caller's list pointer is dead afterwards.
template <typename Map, typename Key, typename List>
void dropEntry(Map& map, Key const& key, List* list)
{
    list->~List();
    KlyMemoryManager::freeMem(list);
    map.erase(key);
}

// The maps store plain pointers to separately allocated lists, so each list has to be destroyed
// and freed before the map forgets it.
template <typename Map, typename List>
void dropAll(Map& map)
{
    for (typename Map::Iterator it = map.begin(); it != map.end(); ++it)
    {
        List* list = it->value();
        list->~List();
        KlyMemoryManager::freeMem(list);
    }
    map.clear();
}

} // namespace

inline bool KlyEventDispatcher::addTo(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                               Handler const& functor, bool newLists, bool& added)
{
    added = false;
    if (type == SubscribeToAll)
        return addRecord(newLists ? m_newAll : m_all, subscriber, functor, added);
    bool created = false;
    bool ok = false;
    if (type == SubscribeToGroup)
    {
        GroupMap& map = newLists ? m_newGroups : m_groups;
        RecordList* list = listEntry<GroupMap, uint32_t, RecordList>(map, group, created);
        if (list == nullptr)
            return false;
        ok = addRecord(*list, subscriber, functor, added);
        // A list just created stays empty if the append failed. Dropping it keeps the rule that a
        // map entry has at least one record, which lets count() on the maps serve as a quick test
        // for subscribers.
        if (list->size() == 0)
            dropEntry(map, static_cast<uint32_t>(group), list);
        return ok;
    }
    KlyMapGroupEventKey key = {group, event};
    EventMap& map = newLists ? m_newEvents : m_events;
    RecordList* list = listEntry<EventMap, KlyMapGroupEventKey, RecordList>(map, key, created);
    if (list == nullptr)
        return false;
    ok = addRecord(*list, subscriber, functor, added);
    if (list->size() == 0)
        dropEntry(map, key, list);
    return ok;
}

// Returns whether a record was found. Removing the last record of a group or event also frees its
// list and map entry; the list for everything is a member and simply becomes empty.
inline bool KlyEventDispatcher::removeFrom(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                                    bool newLists)
{
    RecordList* list = listOf(type, group, event, newLists);
    if (list == nullptr)
        return false;
    bool found = false;
    // Goes from the end so that removeAt shifts only records already looked at. The decrement
    // inside the test also makes an empty list end the loop at once despite the unsigned index.
    for (size_t i = list->size(); i-- > 0;)
    {
        if ((*list)[i].subscriber == subscriber)
        {
            list->removeAt(i);
            found = true;
            // Group and event lists hold one record per subscriber.
            if (type != SubscribeToAll)
                break;
        }
    }
    if (type != SubscribeToAll && list->size() == 0)
    {
        if (type == SubscribeToGroup)
            dropEntry(newLists ? m_newGroups : m_groups, static_cast<uint32_t>(group), list);
        else
        {
            KlyMapGroupEventKey key = {group, event};
            dropEntry(newLists ? m_newEvents : m_events, key, list);
        }
    }
    return found;
}

// The records that an unsubscription made during a delivery will remove are
// skipped for the rest of that delivery.
inline void KlyEventDispatcher::markRemoved(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                                     bool newLists)
{
    RecordList* list = listOf(type, group, event, newLists);
    if (list == nullptr)
        return;
    for (unsigned i = 0; i < list->size(); ++i)
    {
        Record& r = (*list)[i];
        if (r.subscriber == subscriber && !r.removed)
        {
            r.removed = true;
            if (type != SubscribeToAll)
                return;
        }
    }
}

inline void KlyEventDispatcher::clearLists(bool newLists)
{
    (newLists ? m_newAll : m_all) = RecordList();
    dropAll<GroupMap, RecordList>(newLists ? m_newGroups : m_groups);
    dropAll<EventMap, RecordList>(newLists ? m_newEvents : m_events);
}

// ---------------------------------------------------------------- subscriptions

bool KlyEventDispatcher::Subscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                                   Handler const& functor)
{
    SubscriptionGuard guard(*this);
    return subscribeLocked(type, group, event, subscriber, functor);
}

// Needs the subscription lock to be held already. During a first pass, success means only that the
// request was parked. An unknown type adds nothing yet still returns true.
inline bool KlyEventDispatcher::subscribeLocked(SubscriptionType type, unsigned group, unsigned event,
                                         void const* subscriber, Handler const& functor)
{
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::Subscribe] type: ")
            .num(static_cast<unsigned>(type)).text(", group: ").num(group).text(", eventId: ").num(event)
            .text(", subscriberId: ").ptr(subscriber);
    bool result = true;
    if (m_delivering)
    {
        if (eventTraceOn())
            TraceLine("[KlyEventDispatcher::Subscribe] Called from inside messag handler. Subscription pending.");
        Pending pending = {0, type, group, event, subscriber, functor};
        result = m_pending.tryAppend(pending);
    }
    else if (type == SubscribeToAll || type == SubscribeToGroup || type == SubscribeToEvent)
    {
        bool added = false;
        result = addTo(type, group, event, subscriber, functor, false, added);
        // During the merge a new subscriber also goes into the new lists, which the second pass
        // walks. One that was already subscribed has added false and is left out, so a repeated
        // Subscribe does not bring the current event twice.
        if (result && added && m_merging)
        {
            bool addedNew = false;
            if (!addTo(type, group, event, subscriber, functor, true, addedNew))
            {
                // Rolls back the ordinary list, so a failed subscription leaves nothing behind in
                // either set.
                removeFrom(type, group, event, subscriber, false);
                result = false;
            }
        }
    }
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::Subscribe] success: ").flag(result);
    return result;
}

bool KlyEventDispatcher::Unsubscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber)
{
    SubscriptionGuard guard(*this);
    return unsubscribeLocked(type, group, event, subscriber);
}

// Needs the subscription lock to be held already. Outside the first pass the result tells whether
// a subscription existed; during it, only whether the request could be parked.
inline bool KlyEventDispatcher::unsubscribeLocked(SubscriptionType type, unsigned group, unsigned event,
                                           void const* subscriber)
{
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::Unubscribe] type: ")
            .num(static_cast<unsigned>(type)).text(", group: ").num(group).text(", eventId: ").num(event)
            .text(", subscriberId: ").ptr(subscriber);
    bool result = true;
    if (m_delivering)
    {
        if (eventTraceOn())
            TraceLine("[KlyEventDispatcher::Subscribe] Called from inside messag handler. Subscription pending.");
        Pending pending = {1, type, group, event, subscriber, Handler()};
        result = m_pending.tryAppend(pending);
        // Flagged only once the request is stored. Otherwise a failed call would silence a record
        // that no merge will later remove.
        if (result)
            markRemoved(type, group, event, subscriber, false);
    }
    else if (type == SubscribeToAll || type == SubscribeToGroup || type == SubscribeToEvent)
    {
        result = removeFrom(type, group, event, subscriber, false);
        // Cancels a subscription parked earlier in the same delivery: the merge has already put it
        // into the new lists, and without this the second pass would still call it.
        if (m_merging)
            removeFrom(type, group, event, subscriber, true);
        // The second pass may be walking these lists right now, so the record is flagged, not
        // removed. DeliverEvent empties the new lists when the pass ends.
        if (m_secondPass)
            markRemoved(type, group, event, subscriber, true);
    }
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::Unubscribe] success: ").flag(result);
    return result;
}

// Removes only single-event subscriptions; those to groups or to everything stay. False means some
// key could not be stored for lack of memory, so that subscription remains, while the others are
// still removed.
bool KlyEventDispatcher::UnsubscribeFromEventSubscriptions(void const* subscriber)
{
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::UnsubscribeFromEventSubscriptions] requested for subscriber: ")
            .ptr(subscriber);
    kly::memory::GrowArray<KlyMapGroupEventKey> keys;
    bool complete = true;
    {
        // Walk under the lock, unsubscribe after it: Unsubscribe takes the
        // lock itself and changes the map.
        SubscriptionGuard guard(*this);
        for (EventMap::Iterator it = m_events.begin(); it != m_events.end(); ++it)
        {
            RecordList const& list = *it->value();
            for (unsigned i = 0; i < list.size(); ++i)
            {
                if (list[i].subscriber == subscriber && !list[i].removed)
                {
                    if (!keys.tryAppend(it->key()))
                        complete = false;
                    break;
                }
            }
        }
    }
    for (unsigned i = 0; i < keys.size(); ++i)
    {
        if (eventTraceOn())
            TraceLine("[KlyEventDispatcher::UnsubscribeFromEventSubscriptions] group: ")
                .num(keys[i].group).text(" event: ").num(keys[i].event).text(" subscriber: ").ptr(subscriber);
        Unsubscribe(SubscribeToEvent, keys[i].group, keys[i].event, subscriber);
    }
    return complete;
}

// ---------------------------------------------------------------- queue

bool KlyEventDispatcher::growQueue()
{
    // A new ring of twice the slots (overflow-checked by the array), the
    // queued events first, in order; on failure the old ring stays.
    size_t slots = m_queue.empty() ? FirstQueueCapacity : m_queue.size() * 2;
    // Keeps the slot count within 32 bits; at that limit SendEvent reports failure.
    if (slots > UINT32_MAX)
        return false;
    kly::memory::GrowArray<KlyEventTractor*> ring;
    if (!ring.tryReserve(slots))
        return false;
    // Unwraps the old ring. With 16 full slots and the head at 14, slots 14, 15, 0 to 13 land in 0
    // to 15, which is why the head restarts at 0. The space is already reserved.
    for (unsigned i = 0; i < m_queueCount; ++i)
        ring.tryAppend(m_queue[(m_queueHead + i) % m_queue.size()]);
    // The size of the array is the ring's capacity, so unused slots must exist as null entries for
    // SendEvent to index them.
    while (ring.size() < slots)
        ring.tryAppend(nullptr);
    m_queue = std::move(ring);
    m_queueHead = 0;
    return true;
}

// Returns false when the ring is full and cannot grow; the event then gets no extra reference. The
// publish hook runs in either case.
bool KlyEventDispatcher::SendEvent(KlyEventTractor& event)
{
    bool queued = false;
    KlyFunctor0<void> hook;
    {
        QueueGuard guard(*this);
        if (m_queueCount < m_queue.size() || growQueue())
        {
            size_t tail = m_queueHead + m_queueCount;
            // Wraps once past the end: with 16 slots, head 14 and 5 events queued, 19 becomes slot
            // 3.
            if (tail >= m_queue.size())
                tail -= m_queue.size();
            m_queue[tail] = &event;
            ++m_queueCount;
            m_queued.store(m_queueCount, std::memory_order_release);
            // Taken before the queue lock is released, since another thread could pop the event,
            // deliver it and drop this reference as soon as the lock is free.
            event.system->IncrementRef(event);
            queued = true;
        }
        if (eventTraceOn())
            TraceLine("[KlyEventDispatcher::SendEvent] ")
                .text("group: ").num(event.groupId).text(", eventId: ").num(event.eventId)
                .text(", eventQueue.Length(): ").num(m_queueCount).text(", success: ").flag(queued);
        // Copied (the hook may replace itself while it runs), unless unset.
        if (!m_publishHook.isEmpty())
            hook = m_publishHook;
    }
    // Runs after the queue lock is released, so the hook may deliver or send events itself.
    if (!hook.isEmpty())
        hook();
    return queued;
}

bool KlyEventDispatcher::HasEvents()
{
    // The queue length as the last change under the queue lock left it.
    return m_queued.load(std::memory_order_acquire) > 0;
}

// Answers true whenever it cannot rule a receiver out. A running delivery, queued events or parked
// requests could still lead to new subscriptions before this event's turn, and a thread-safe
// dispatcher's lists cannot be read here without the lock. False means that no current list
// matches.
bool KlyEventDispatcher::MayBeSeen(unsigned group, unsigned event)
{
    if (m_threadSafe || eventTraceOn() || m_inDelivery || m_queueCount > 0 || m_pending.size() > 0 ||
        m_all.size() > 0)
        return true;
    RecordList* list = m_groups.count() > 0 ? listOf(SubscribeToGroup, group, 0, false) : nullptr;
    if (list != nullptr && list->size() > 0)
        return true;
    list = m_events.count() > 0 ? listOf(SubscribeToEvent, group, event, false) : nullptr;
    return list != nullptr && list->size() > 0;
}

bool KlyEventDispatcher::DeliverEvents()
{
    bool any = false;
    while (DeliverEvent())
    {
        any = true;
        // An empty queue ends the loop without another look under the
        // queue lock (unless the trace reports that look). Events queued
        // from now on are for the next DeliverEvents (their publish hook
        // calls it).
        if (m_queued.load(std::memory_order_acquire) == 0 && !eventTraceOn())
            break;
    }
    return any;
}

inline unsigned KlyEventDispatcher::callList(RecordList* list, KlyEventTractor& event, char const* traceLabel)
{
    if (list == nullptr)
        return 0;
    if (eventTraceOn())
        TraceLine(traceLabel).num(list->size());
    unsigned called = 0;
    // The list does not change shape while it is walked: (un)subscriptions of
    // the first pass are pending, and those of the second pass go to the
    // ordinary lists while the new ones are walked.
    for (unsigned i = 0; i < list->size(); ++i)
    {
        Record& record = (*list)[i];
        if (record.removed)
            continue;
        // The delivery holds the queue's reference until it ends: the
        // subscriber gets a lent handle and takes a reference only when it
        // keeps the event.
        record.functor(KlyEventHandle::lend(&event));
        ++called;
    }
    return called;
}

// Calls the lists in the order everything, group, event. They are independent, so a subscriber
// present in two of them is called twice for one event and counts as two recipients.
inline unsigned KlyEventDispatcher::deliverPass(KlyEventTractor& event, bool newLists, bool countRecipients)
{
    unsigned called =
        callList(newLists ? &m_newAll : &m_all, event, "[KlyEventDispatcher::DeliverEvent] #SubscribeToAll:      ");
    // A map without entries needs no lookup.
    if ((newLists ? m_newGroups : m_groups).count() > 0)
        called += callList(listOf(SubscribeToGroup, event.groupId, 0, newLists), event,
                           "[KlyEventDispatcher::DeliverEvent] #SubscribeToGroup:    ");
    if ((newLists ? m_newEvents : m_events).count() > 0)
        called += callList(listOf(SubscribeToEvent, event.groupId, event.eventId, newLists), event,
                           "[KlyEventDispatcher::DeliverEvent] #SubscribeToEvent:  ");
    return countRecipients ? called : 0;
}

// Delivers the oldest queued event; false means the queue was empty or this is a nested call. The
// queue lock is released before the hook and handlers run, so both may send further events.
bool KlyEventDispatcher::DeliverEvent()
{
    // A delivery started from inside a delivery of this dispatcher on the
    // same thread would reuse the state of the one in progress.
    if (m_threadSafe ? heldByThisThread() : m_inDelivery)
        return false;

    KlyEventTractor* event = nullptr;
    KlyFunctor0<void> hook;
    {
        QueueGuard guard(*this);
        if (m_queueCount > 0)
        {
            event = m_queue[m_queueHead];
            if (++m_queueHead == m_queue.size())
                m_queueHead = 0;
            --m_queueCount;
            m_queued.store(m_queueCount, std::memory_order_release);
            if (!m_deliverHook.isEmpty())
                hook = m_deliverHook;
        }
        if (eventTraceOn())
            TraceLine("[KlyEventDispatcher::DeliverEvent] event queue is empty: ").flag(event == nullptr);
    }
    if (event == nullptr)
        return false;

    if (!hook.isEmpty())
        hook();
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::DeliverEvent] event group: ")
            .num(event->groupId).text(", eventId: ").num(event->eventId).text(" addr:").ptr(event);

    // An event whose receipt id equals its own id asks for no receipt.
    bool wantReceipt = event->receiptEventId != event->eventId;
    unsigned recipients = 0;
    {
        SubscriptionGuard guard(*this);
        // Set only after the lock is held; from here on, guards made by handlers on this thread
        // skip locking.
        if (m_threadSafe)
            m_deliveringThread.store(&t_threadMarker, std::memory_order_relaxed);
        // Stays true through both passes and the merge, to refuse nested deliveries, whereas
        // m_delivering covers only the first pass.
        m_inDelivery = true;
        m_delivering = true;
        m_current = event;
        recipients = deliverPass(*event, false, wantReceipt);
        // Must be off before the merge, or the calls below would park their requests again in the
        // very array being walked.
        m_delivering = false;

        if (m_pending.size() > 0)
        {
            clearLists(true);
            m_merging = true;
            bool failed = false;
            // Replays the requests in call order. A handler that unsubscribes and then subscribes
            // again is removed, added as new, and called once more with this event; the opposite
            // order leaves it unsubscribed.
            for (unsigned i = 0; i < m_pending.size(); ++i)
            {
                Pending const& p = m_pending[i];
                bool ok = p.kind == 0 ? subscribeLocked(p.type, p.group, p.event, p.subscriber, p.functor)
                                      : unsubscribeLocked(p.type, p.group, p.event, p.subscriber);
                if (!ok)
                    failed = true;
            }
            if (failed && eventTraceOn())
                TraceLine("[KlyEventDispatcher::DeliverEvent] failed to merge pending UnSubscriptions");
            // Cleared before the second pass, so that subscriptions made by its handlers enter
            // only the ordinary lists and take effect from the next delivery. This limits each
            // event to two passes.
            m_merging = false;
            m_pending.clear();

            m_secondPass = true;
            recipients += deliverPass(*event, true, wantReceipt);
            m_secondPass = false;
            // Only the merge fills the new lists.
            clearLists(true);
        }
        m_current = nullptr;
        m_inDelivery = false;
        // Cleared while the lock is still held. Later, it could wipe out the marker of the next
        // delivering thread.
        if (m_threadSafe)
            m_deliveringThread.store(nullptr, std::memory_order_relaxed);
    }

    // Sent outside the subscription lock, but before the event's reference is dropped, because the
    // receipt reads its group, receipt id and system.
    if (wantReceipt)
        sendReceipt(*event, recipients);
    // Gives back the reference that SendEvent took when it queued the event.
    event->system->DecrementRef(*event);
    return true;
}

// The receipt goes out on the delivered event's own system as an event of
// the same group whose event id is the receipt id, with the recipient count
// as a uint16_t.
inline void KlyEventDispatcher::sendReceipt(KlyEventTractor& event, unsigned recipients)
{
    if (eventTraceOn())
        TraceLine("[KlyEventDispatcher::DeliverEvent] receipients requested; receiptId: ")
            .num(event.receiptEventId);
    KlyEventSystem& system = *event.system;
    // Passing the receipt id as both ids keeps the receipt from asking for a receipt of its own.
    // If creation fails, no receipt is sent and the delivery still counts as done.
    KlyEventTractor* receipt = system.Create(system, event.groupId, event.receiptEventId, event.receiptEventId);
    if (receipt == nullptr)
        return;
    KlyEvent handle(receipt);
    // Caps instead of wrapping: 70000 recipients are reported as 65535, not 4464.
    uint16_t count = static_cast<uint16_t>(recipients > 0xFFFFu ? 0xFFFFu : recipients);
    system.AppendValue(handle, KLY_TYPE_UINT16, &count, sizeof count);
    system.Publish(handle, nullptr);
    system.DecrementRef(*receipt);
}

// Gives the event being delivered, or an empty handle's null outside a delivery. In a thread-safe
// dispatcher another thread waits here until the running delivery ends, and so never sees that
// delivery's event.
KlyEventHandle KlyEventDispatcher::GetCurrentEvent()
{
    SubscriptionGuard guard(*this);
    return KlyEventHandle(m_current);
}

// Takes the queue lock because SendEvent copies the hook under it. A send that has already copied
// the old hook may still run it after this returns. An empty functor turns the hook off.
bool KlyEventDispatcher::SetupPublishEventHook(KlyFunctor0<void> const& hook)
{
    if (eventTraceOn())
        TraceLine("KlyEventDispatcher::SetupPublishEventHook");
    QueueGuard guard(*this);
    m_publishHook = hook;
    return true;
}

bool KlyEventDispatcher::SetupDeliverEventHook(KlyFunctor0<void> const& hook)
{
    if (eventTraceOn())
        TraceLine("KlyEventDispatcher::SetupDeliverEventHook");
    QueueGuard guard(*this);
    m_deliverHook = hook;
    return true;
}

// Drops undelivered events with their references, parked requests and all subscriptions; the hooks
// stay set. The two locks are taken one after the other, not together.
void KlyEventDispatcher::Clear()
{
    {
        QueueGuard guard(*this);
        for (unsigned i = 0; i < m_queueCount; ++i)
        {
            KlyEventTractor* event = m_queue[(m_queueHead + i) % m_queue.size()];
            event->system->DecrementRef(*event);
        }
        // Releases the ring as well, so the next SendEvent starts again from the first capacity.
        m_queue = kly::memory::GrowArray<KlyEventTractor*>();
        m_queueHead = 0;
        m_queueCount = 0;
        m_queued.store(0, std::memory_order_release);
    }
    SubscriptionGuard guard(*this);
    m_pending = kly::memory::GrowArray<Pending>();
    clearLists(false);
    clearLists(true);
}
