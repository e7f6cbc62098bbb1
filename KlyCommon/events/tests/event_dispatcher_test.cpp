/*
 * Runs the event dispatcher through subscribing, publishing and delivering, and compares the order
 * of the handler calls with an expected log. Publishing only queues an event; handlers run inside
 * DeliverEvent or DeliverEvents, so a test publishes first, delivers, and then reads the log that
 * its handlers share. The Delivery tests run once with the constructor flag false and once with
 * true, and a test that expects a difference between the two asks GetParam. Where a test counts
 * memory, the objects it counts live in an inner block that ends before the balance is read. The
 * last test switches on a trace channel and matches the start of the lines it receives.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "trace/KlyTraceServer.h"
#include "KlyFakeTypeManager.h"
#include "KlyTestMemory.h"

namespace {

using Log = std::vector<std::string>;

// Subscriber identities.
char A, B, C, D;

class Delivery : public ::testing::TestWithParam<bool>
{
protected:
    Delivery() : system(GetParam()) { system.SetTypeManager(types); }

    // A handler that logs "<name>:<group>/<event>" and runs an optional
    // action. The action lives in the test, so the functor stays small.
    KlyFunctor1<void, KlyEventHandle> logger(char const* name, std::function<void()>* action = nullptr)
    {
        // The lambda takes plain pointers by value because these locals are gone when the handler
        // runs. The pointers hold as long as the fixture does; name is not copied either, so it
        // must outlast the subscription, as the string literals used here do.
        Log* log = &this->log;
        KlyInternalEventSystemImpl* sys = &system;
        return KlyFunctor1<void, KlyEventHandle>::fromCallable([log, name, sys, action](KlyEventHandle h) {
            KlyEvent ev(h);
            unsigned group = 0, id = 0;
            sys->GetGroupId(ev, group);
            sys->GetEventId(ev, id);
            log->push_back(std::string(name) + ":" + std::to_string(group) + "/" + std::to_string(id));
            // The log line is written before the action runs, so an action finds its own handler's
            // entry already in the log. The action is looked up through the pointer at each call,
            // which lets a test set it to nullptr between two deliveries to switch it off.
            if (action != nullptr && *action)
                (*action)();
        });
    }

    // Create gives the caller one reference and Publish makes the queue keep the record, so the
    // caller's reference can go here while the event still waits. The ASSERT macros return from
    // this helper only: the calling test goes on after a failure.
    void publish(unsigned group, unsigned event, unsigned receipt, void const* publisher = nullptr)
    {
        KlyEventTractor* record = system.Create(system, group, event, receipt);
        ASSERT_NE(nullptr, record);
        KlyEvent ev(record);
        ASSERT_TRUE(system.Publish(ev, publisher));
        // Has to follow Publish. Before it, this is the one reference to the record, and dropping
        // it would release the record that is about to be queued.
        system.DecrementRef(*record);
    }

    // Receipts are delivered like other events; this reads the count.
    KlyFunctor1<void, KlyEventHandle> receiptReader(std::vector<unsigned>* counts)
    {
        KlyInternalEventSystemImpl* sys = &system;
        return KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, counts](KlyEventHandle h) {
            KlyEvent ev(h);
            uint16_t n = 0;
            // The count is parameter 0 of the receipt, of type 2 and two bytes wide. If the read
            // fails nothing is pushed, so a receipt without a count shows up as a missing entry
            // and cannot be mistaken for a count of 0.
            if (sys->ReadValue(ev, 0, 2, &n, 2))
                counts->push_back(n);
        });
    }

    // Declared before system, so it is destroyed after it: the type manager exists for the whole
    // life of the system that was given it.
    klytest::FakeTypeManager types;
    KlyInternalEventSystemImpl system;
    Log log;
};

TEST_P(Delivery, AllThenGroupThenEventWithReceiptCounts)
{
    // The event subscription is made first and the one to all events third, yet the expected log
    // starts with all-C. The kind of subscription sets the order; within one kind the earlier
    // subscriber comes first, as group-B before group-C shows.
    ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 3, 5, &A, logger("event-A")));
    ASSERT_TRUE(system.Subscribe(SubscribeToGroup, 3, 0, &B, logger("group-B")));
    ASSERT_TRUE(system.Subscribe(SubscribeToAll, 0, 0, &C, logger("all-C")));
    ASSERT_TRUE(system.Subscribe(SubscribeToGroup, 3, 0, &C, logger("group-C")));
    ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 3, 6, &D, logger("other-D")));
    std::vector<unsigned> receipts;
    ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 3, 77, &D, receiptReader(&receipts)));

    publish(3, 5, 77);
    EXPECT_TRUE(system.HasEvents());
    // This one call delivers 3/5 and also the receipt 3/77 that comes out of it, which is why the
    // queue is empty directly afterwards.
    EXPECT_TRUE(system.DeliverEvents());
    EXPECT_FALSE(system.HasEvents());
    // The receipt is an event of the same group with the receipt id; it
    // reaches all-events and group subscribers as well.
    EXPECT_EQ((Log{"all-C:3/5", "group-B:3/5", "group-C:3/5", "event-A:3/5", "all-C:3/77", "group-B:3/77",
                   "group-C:3/77"}),
              log);
    // Four handler calls for 3/5: all-C, group-B, group-C and event-A. C holds two subscriptions
    // and counts twice; other-D listens to 3/6 and adds nothing.
    EXPECT_EQ((std::vector<unsigned>{4}), receipts);

    // No receipt when the receipt id equals the event id.
    log.clear();
    // 4/1 names its own id as receipt id and gets no receipt, while 4/2 names 9 and is followed by
    // 4/9. Group 4 has no subscribers of its own, so just all-C logs the three events.
    publish(4, 1, 1);
    publish(4, 2, 9);
    EXPECT_TRUE(system.DeliverEvents());
    EXPECT_EQ((Log{"all-C:4/1", "all-C:4/2", "all-C:4/9"}), log);
    EXPECT_FALSE(system.DeliverEvent());
}

// Nobody listens to 8/1, but its receipt 8/2 is sent all the same and carries 0. The reader of the
// receipt is not counted, since it did not receive 8/1.
TEST_P(Delivery, ReceiptWithoutSubscribersCountsZero)
{
    std::vector<unsigned> receipts;
    ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 8, 2, &D, receiptReader(&receipts)));
    publish(8, 1, 2);
    EXPECT_TRUE(system.DeliverEvents());
    EXPECT_EQ((std::vector<unsigned>{0}), receipts);
}

TEST_P(Delivery, SubscriptionRulesAndResults)
{
    EXPECT_TRUE(system.Subscribe(SubscribeToGroup, 1, 0, &A, logger("A")));
    // The same subscriber id may be passed again for the same type and group. The call answers
    // true, but the first handler stays and no second one is added: the log below has one "A:1/1"
    // and no "A-again".
    EXPECT_TRUE(system.Subscribe(SubscribeToGroup, 1, 0, &A, logger("A-again")));
    // 7 is not one of the named subscription types. Both calls answer true, yet B's handler does
    // not run for 1/1.
    EXPECT_TRUE(system.Subscribe(static_cast<SubscriptionType>(7), 1, 0, &B, logger("B")));
    EXPECT_TRUE(system.Unsubscribe(static_cast<SubscriptionType>(7), 1, 0, &B));
    // Unsubscribe needs the exact kind, group and event of an existing subscription. A is
    // subscribed to group 1 alone, so group 2, event 1/1 and the list for all events each answer
    // false, and the subscription to group 1 survives these calls.
    EXPECT_FALSE(system.Unsubscribe(SubscribeToGroup, 2, 0, &A));
    EXPECT_FALSE(system.Unsubscribe(SubscribeToEvent, 1, 1, &A));
    EXPECT_FALSE(system.Unsubscribe(SubscribeToAll, 0, 0, &A));
    publish(1, 1, 1);
    system.DeliverEvents();
    EXPECT_EQ((Log{"A:1/1"}), log);

    EXPECT_TRUE(system.Unsubscribe(SubscribeToGroup, 1, 0, &A));
    EXPECT_FALSE(system.Unsubscribe(SubscribeToGroup, 1, 0, &A));
    publish(1, 1, 1);
    system.DeliverEvents();
    // The log was not cleared, so a size of 1 means that the second 1/1 reached nobody.
    EXPECT_EQ(1u, log.size());
}

TEST_P(Delivery, UnsubscribeFromEventSubscriptionsKeepsGroupAndAll)
{
    system.Subscribe(SubscribeToEvent, 1, 1, &A, logger("e11"));
    system.Subscribe(SubscribeToEvent, 1, 2, &A, logger("e12"));
    system.Subscribe(SubscribeToEvent, 1, 1, &B, logger("B"));
    system.Subscribe(SubscribeToGroup, 1, 0, &A, logger("g1"));
    system.Subscribe(SubscribeToAll, 0, 0, &A, logger("all"));
    // One call removes A from each event it subscribed to, here 1/1 and 1/2. B's entry for 1/1
    // stays, as do A's group and all-events entries: in the log 1/2 has lost "e12" and 1/1 still
    // ends with B.
    EXPECT_TRUE(system.UnsubscribeFromEventSubscriptions(&A));
    publish(1, 1, 1);
    publish(1, 2, 2);
    system.DeliverEvents();
    EXPECT_EQ((Log{"all:1/1", "g1:1/1", "B:1/1", "all:1/2", "g1:1/2"}), log);
}

TEST_P(Delivery, SubscribeAndUnsubscribeInsideAHandler)
{
    std::function<void()> changes = [this]() {
        // A new matching subscription receives this event in the second
        // pass; B, unsubscribed here, is not called again in this delivery.
        system.Subscribe(SubscribeToEvent, 2, 3, &C, logger("late-C"));
        system.Unsubscribe(SubscribeToEvent, 2, 3, &B);
        // Subscribed after C but called before it: the second pass also serves group subscribers
        // ahead of event subscribers, which gives A, late-D, late-C in the log.
        system.Subscribe(SubscribeToGroup, 2, 0, &D, logger("late-D"));
    };
    std::vector<unsigned> receipts;
    system.Subscribe(SubscribeToEvent, 2, 99, &D, receiptReader(&receipts));
    system.Subscribe(SubscribeToGroup, 2, 0, &A, logger("A", &changes));
    system.Subscribe(SubscribeToEvent, 2, 3, &B, logger("B"));
    publish(2, 3, 99);
    // DeliverEvent takes a single event, so the receipt 2/99 is still waiting when the log is
    // compared.
    system.DeliverEvent();
    EXPECT_EQ((Log{"A:2/3", "late-D:2/3", "late-C:2/3"}), log);
    // The waiting receipt belongs to group 2 and will call A again. Without this reset A's action
    // would make its changes a second time.
    changes = nullptr;
    system.DeliverEvents();
    // Counted are A, late-D and late-C. Handlers added during the delivery count once they have
    // been called; B was removed before its turn and does not.
    EXPECT_EQ((std::vector<unsigned>{3}), receipts);

    // Afterwards the changes are plain subscriptions.
    log.clear();
    publish(2, 3, 3);
    system.DeliverEvents();
    EXPECT_EQ((Log{"A:2/3", "late-D:2/3", "late-C:2/3"}), log);
}

TEST_P(Delivery, UnsubscribingItselfInsideItsHandler)
{
    // A's entry disappears while its own handler is running. B follows A in the same list and must
    // still get 1/1, so a removal in the middle of a pass must not skip the next subscriber.
    std::function<void()> leave = [this]() { system.Unsubscribe(SubscribeToAll, 0, 0, &A); };
    system.Subscribe(SubscribeToAll, 0, 0, &A, logger("A", &leave));
    system.Subscribe(SubscribeToAll, 0, 0, &B, logger("B"));
    publish(1, 1, 1);
    publish(1, 2, 2);
    system.DeliverEvents();
    EXPECT_EQ((Log{"A:1/1", "B:1/1", "B:1/2"}), log);
}

TEST_P(Delivery, EventsPublishedInsideAHandlerComeLaterInTheSameCall)
{
    std::function<void()> chain = [this]() {
        // Holds for the first handler call only, so 6/2 is published once. Without the condition
        // each delivery would queue another event and DeliverEvents would not come to an end.
        if (log.size() == 1)
            publish(6, 2, 2);
    };
    system.Subscribe(SubscribeToGroup, 6, 0, &A, logger("A", &chain));
    publish(6, 1, 1);
    publish(6, 9, 9);
    EXPECT_TRUE(system.DeliverEvents());
    // 6/2 goes behind 6/9, which was already waiting. DeliverEvents runs until the queue is empty
    // and so takes in what handlers add on the way.
    EXPECT_EQ((Log{"A:6/1", "A:6/9", "A:6/2"}), log);
}

TEST_P(Delivery, CurrentEventAndNestedDelivery)
{
    EXPECT_TRUE(system.GetCurrentEvent().isEmpty());
    KlyEventTractor* seen = nullptr;
    // Starts as true so that the false checked later can only come from the inner DeliverEvent
    // call.
    bool nested = true;
    std::function<void()> look = [&]() {
        KlyEventHandle current = system.GetCurrentEvent();
        seen = current.get();
        nested = system.DeliverEvent();
    };
    system.Subscribe(SubscribeToAll, 0, 0, &A, logger("A", &look));
    // Made by hand and not with publish(), because the test needs the address of the record. Its
    // reference is kept to the end, so the record still exists when it is compared with what the
    // handler saw.
    KlyEventTractor* record = system.Create(system, 1, 2, 2);
    KlyEvent ev(record);
    system.Publish(ev, nullptr);
    publish(1, 3, 3);
    system.DeliverEvent();
    EXPECT_EQ(record, seen);
    // A delivery from inside a delivery is refused; the event waits.
    EXPECT_FALSE(nested);
    EXPECT_EQ(1u, log.size());
    EXPECT_TRUE(system.HasEvents());
    system.DeliverEvents();
    EXPECT_EQ(2u, log.size());
    EXPECT_TRUE(system.GetCurrentEvent().isEmpty());
    system.DecrementRef(*record);
}

TEST_P(Delivery, PublishKeepsTheFirstPublisherAndQueuesAgain)
{
    std::vector<void const*> publishers;
    KlyInternalEventSystemImpl* sys = &system;
    system.Subscribe(SubscribeToAll, 0, 0, &A,
                     KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &publishers](KlyEventHandle h) {
                         KlyEvent ev(h);
                         void const* p = nullptr;
                         sys->GetPublisher(ev, p);
                         publishers.push_back(p);
                     }));
    KlyEventTractor* record = system.Create(system, 1, 1, 1);
    KlyEvent ev(record);
    // One record can be queued more than once. Both deliveries report &B, the publisher of the
    // first call; the &C of the second call is not taken over.
    EXPECT_TRUE(system.Publish(ev, &B));
    EXPECT_TRUE(system.Publish(ev, &C));
    int32_t v = 1;
    // Once published, a record accepts no more parameters, even through a handle that was made
    // before.
    EXPECT_FALSE(system.AppendValue(ev, 7, &v, 4));
    system.DeliverEvents();
    EXPECT_EQ((std::vector<void const*>{&B, &B}), publishers);
    system.DecrementRef(*record);
}

TEST_P(Delivery, HooksAndNotifySubscriptions)
{
    // Taken before the block and read after it, so that the local system with its hooks, queue and
    // subscriptions is destroyed in between and whatever remains counts as leaked.
    klytest::MemoryBalance balance;
    {
        KlyInternalEventSystemImpl local(GetParam());
        auto publishOn = [&local](unsigned group, unsigned event) {
            KlyEventTractor* record = local.Create(local, group, event, event);
            KlyEvent ev(record);
            local.Publish(ev, nullptr);
            local.DecrementRef(*record);
        };
        int published = 0, delivered = 0, notified = 0, replaced = 0;
        local.SetupPublishEventHook(KlyFunctor0<void>::fromCallable([&published]() { ++published; }));
        local.SetupDeliverEventHook(KlyFunctor0<void>::fromCallable([&delivered]() { ++delivered; }));
        local.SubscribeNotify(SubscribeToGroup, 5, 0, &A, KlyFunctor0<void>::fromCallable([&notified]() { ++notified; }));
        // The hooks run for each event, the notification only for matching ones: 5/1, 5/2 and 7/2
        // give 3 published and 3 delivered, but 2 notified.
        publishOn(5, 1);
        publishOn(5, 2);
        publishOn(7, 2);
        EXPECT_EQ(3, published);
        EXPECT_EQ(0, delivered);
        local.DeliverEvents();
        EXPECT_EQ(3, delivered);
        EXPECT_EQ(2, notified);

        // A new hook takes the place of the old one instead of joining it, so 5/3 raises replaced
        // to 1 and published stays at 3.
        local.SetupPublishEventHook(KlyFunctor0<void>::fromCallable([&replaced]() { ++replaced; }));
        publishOn(5, 3);
        EXPECT_EQ(3, published);
        EXPECT_EQ(1, replaced);
        // 5/3 is already queued, with A still subscribed at that time. A is not notified of it, as
        // subscribers are looked up at delivery and not at publishing.
        EXPECT_TRUE(local.Unsubscribe(SubscribeToGroup, 5, 0, &A));
        local.DeliverEvents();
        EXPECT_EQ(2, notified);
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST_P(Delivery, DestructionReleasesQueuedEventsAndSubscriptions)
{
    klytest::MemoryBalance balance;
    // Lives outside the inner block so that its count can still be read when the system, and with
    // it the queued event, is gone.
    klytest::CountingResourceMgr resources;
    types.setResourceManager("image", &resources);
    {
        KlyInternalEventSystemImpl local(GetParam());
        local.SetTypeManager(types);
        local.Subscribe(SubscribeToGroup, 1, 0, &A, logger("A"));
        local.SubscribeNotify(SubscribeToAll, 0, 0, &B, KlyFunctor0<void>());
        KlyEventTractor* record = local.Create(local, 1, 1, 1);
        KlyEvent ev(record);
        KlyResourceValue image = resources.getResource(4);
        local.AppendValue(ev, klytest::FakeTypeManager::ResourceId, &image, sizeof image);
        // The event is published but not delivered. After the DecrementRef that follows, the queue
        // alone keeps it, so the destructor of local has to release the record together with the
        // resource reference inside.
        local.Publish(ev, nullptr);
        local.DecrementRef(*record);
    }
    EXPECT_EQ(0, resources.outstanding());
    EXPECT_EQ(0, balance.leaked());
}

TEST_P(Delivery, SubscriptionMemoryFailures)
{
    klytest::MemoryBalance balance;
    {
        KlyInternalEventSystemImpl local(GetParam());
        // Each round lets one more allocation through than the last, so the refusal moves from the
        // first allocation of Subscribe to later ones. FailAfter sits in its own block, which
        // means Unsubscribe runs with allocation working again.
        for (long allowed = 0; allowed < 6; ++allowed)
        {
            bool ok;
            {
                klytest::FailAfter fail(allowed);
                ok = local.Subscribe(SubscribeToEvent, 1, static_cast<unsigned>(allowed), &A, logger("A"));
            }
            // The test does not fix how many allocations Subscribe needs. It demands all or
            // nothing: after true the subscription can be removed, after false there is nothing to
            // remove.
            if (ok)
            {
                EXPECT_TRUE(local.Unsubscribe(SubscribeToEvent, 1, static_cast<unsigned>(allowed), &A));
            }
            else
            {
                EXPECT_FALSE(local.Unsubscribe(SubscribeToEvent, 1, static_cast<unsigned>(allowed), &A));
            }
        }
        // Event 1/0 is the one used in the first round. The empty log shows that neither a failed
        // nor a removed subscription still answers to it.
        KlyEventTractor* record = local.Create(local, 1, 0, 0);
        KlyEvent ev(record);
        local.Publish(ev, nullptr);
        local.DecrementRef(*record);
        local.DeliverEvents();
        EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(0, balance.leaked());
}

// Subscribers receive a lent handle: reading costs no reference, and every
// way of keeping the event (a copy, a copy assignment, release) takes a
// reference of its own, so the event outlives the delivery exactly as long
// as it is kept. A handle moved inside the call and dropped releases nothing.
TEST_P(Delivery, KeptEventsOutliveTheDeliveryLentOnesDoNot)
{
    // The subscription tables and the queue stay once they exist: made
    // before the balance.
    ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 1, 2, &D, logger("d")));
    publish(1, 2, 2);
    ASSERT_TRUE(system.DeliverEvent());
    ASSERT_TRUE(system.Unsubscribe(SubscribeToEvent, 1, 2, &D));
    klytest::MemoryBalance balance;
    {
        std::vector<KlyEventHandle> copies;
        copies.reserve(4);
        KlyEventHandle assigned;
        KlyEventTractor* released = nullptr;
        int lentSeen = 0;
        std::vector<KlyEventHandle>* pc = &copies;
        int* pl = &lentSeen;
        ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 1, 2, &A,
                                     KlyFunctor1<void, KlyEventHandle>::fromCallable([pc, pl](KlyEventHandle h) {
                                         *pl += h.isLent() ? 1 : 0;
                                         // The copy takes a reference of its own. That is why h is
                                         // lent in here while copies[0] is checked later to be not
                                         // lent.
                                         pc->push_back(h);
                                     })));
        KlyEventHandle* pa = &assigned;
        ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 1, 2, &B,
                                     KlyFunctor1<void, KlyEventHandle>::fromCallable([pa](KlyEventHandle h) {
                                         KlyEventHandle moved(std::move(h));
                                         // The lent state has to travel with both moves. If again
                                         // believed it owned a reference, its destructor would
                                         // give back one that belongs to somebody else, and the
                                         // kept handles would later read a released record.
                                         KlyEventHandle again;
                                         again = std::move(moved);
                                         *pa = again;
                                     })));
        KlyEventTractor** pr = &released;
        ASSERT_TRUE(system.Subscribe(SubscribeToEvent, 1, 2, &C,
                                     KlyFunctor1<void, KlyEventHandle>::fromCallable([pr](KlyEventHandle h) {
                                         *pr = h.release();
                                         // With h empty, its destructor has nothing to give back.
                                         // The reference now hangs on the raw pointer alone, and
                                         // the DecrementRef(*released) below must return it.
                                         EXPECT_TRUE(h.isEmpty());
                                     })));
        KlyEventTractor* record = system.Create(system, 1, 2, 2);
        ASSERT_NE(nullptr, record);
        KlyEvent ev(record);
        int32_t value = 4711;
        ASSERT_TRUE(system.AppendValue(ev, 7, &value, 4));
        ASSERT_TRUE(system.Publish(ev, nullptr));
        system.DecrementRef(*record); // only the queue and the subscribers keep it now
        ASSERT_TRUE(system.DeliverEvent());
        EXPECT_EQ(1, lentSeen);
        ASSERT_EQ(1u, copies.size());
        EXPECT_FALSE(copies[0].isLent());
        EXPECT_FALSE(assigned.isLent());
        ASSERT_EQ(record, released);
        // Three references are left; the record is read through each.
        for (KlyEventTractor* kept : {copies[0].get(), assigned.get(), released})
        {
            KlyEvent reader(kept);
            int32_t got = 0;
            EXPECT_TRUE(system.ReadValue(reader, 0, 7, &got, 4));
            EXPECT_EQ(4711, got);
        }
        // The references go back one by one: the copy, the assigned handle, then the raw pointer,
        // which has no destructor and needs the explicit DecrementRef.
        copies.clear();
        copies.shrink_to_fit();
        assigned = KlyEventHandle();
        system.DecrementRef(*released); // the last one: the record goes
        EXPECT_TRUE(system.Unsubscribe(SubscribeToEvent, 1, 2, &A));
        EXPECT_TRUE(system.Unsubscribe(SubscribeToEvent, 1, 2, &B));
        EXPECT_TRUE(system.Unsubscribe(SubscribeToEvent, 1, 2, &C));
    }
    // At most 0 and not exactly 0: the balance starts after the warm-up, and if a block from
    // before is freed inside it the result is negative.
    EXPECT_LE(balance.leaked(), 0);
}

// MayBeSeen against what publishing the event of group 2, id 7 then shows:
// false only where no subscriber gets it; true wherever one does, and in
// the states where one could (queued events, a delivery in progress, a
// thread-safe dispatcher).
TEST_P(Delivery, MayBeSeenOnlyWhereNobodyCouldSee)
{
    struct Case
    {
        char const* name;
        std::function<void()> setUp;
        // The answer wanted from a system that is not thread-safe. The other mode has to answer
        // true in each case.
        bool expected;
    };
    // A queued event makes the answer true although nobody is subscribed to 2/7: its handlers run
    // before 2/7 gets its turn and could subscribe to it.
    std::vector<Case> const cases = {
        {"no subscription", [] {}, false},
        {"another group", [this] { system.Subscribe(SubscribeToGroup, 3, 0, &A, logger("A")); }, false},
        {"another event", [this] { system.Subscribe(SubscribeToEvent, 2, 8, &A, logger("A")); }, false},
        {"unsubscribed again",
         [this] {
             system.Subscribe(SubscribeToGroup, 2, 0, &A, logger("A"));
             system.Unsubscribe(SubscribeToGroup, 2, 0, &A);
         },
         false},
        {"all events", [this] { system.Subscribe(SubscribeToAll, 0, 0, &A, logger("A")); }, true},
        {"its group", [this] { system.Subscribe(SubscribeToGroup, 2, 0, &A, logger("A")); }, true},
        {"the event", [this] { system.Subscribe(SubscribeToEvent, 2, 7, &A, logger("A")); }, true},
        {"an event queued", [this] { publish(5, 1, 1); }, true},
    };
    // Delivers first, then unsubscribes. An event left in the queue would turn the next case's
    // answer into true whatever its subscriptions are. A new case may use only subscriptions that
    // are removed here.
    auto clear = [this] {
        system.DeliverEvents();
        for (char* who : {&A, &B})
        {
            system.Unsubscribe(SubscribeToAll, 0, 0, who);
            system.Unsubscribe(SubscribeToGroup, 2, 0, who);
            system.Unsubscribe(SubscribeToGroup, 3, 0, who);
            system.UnsubscribeFromEventSubscriptions(who);
        }
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        log.clear();
        clear();
        c.setUp();
        // Asked before 2/7 is published, since the queued 2/7 would itself make the answer true.
        bool answer = system.MayBeSeen(2, 7);
        publish(2, 7, 7);
        system.DeliverEvents();
        bool seen = false;
        for (std::string const& l : log)
            seen = seen || l.find(":2/7") != std::string::npos;
        EXPECT_EQ(GetParam() || c.expected, answer);
        // Independent of the table: a false answer for an event that somebody then receives would
        // let a publisher skip an event that has a listener.
        if (seen)
        {
            EXPECT_TRUE(answer);
        }
    }
    // Asked from inside a delivery.
    clear();
    // Only 5/1 has a subscriber here, and the queue holds nothing else. The true answer therefore
    // comes from the delivery in progress, during which a handler could still subscribe to 2/7.
    bool inside = false;
    std::function<void()> ask = [this, &inside]() { inside = system.MayBeSeen(2, 7); };
    system.Subscribe(SubscribeToEvent, 5, 1, &B, logger("B", &ask));
    publish(5, 1, 1);
    system.DeliverEvents();
    EXPECT_TRUE(inside);
    // B's handler points at ask, which ends with this test, so the subscription is removed while
    // ask still exists.
    clear();
}

INSTANTIATE_TEST_SUITE_P(SingleAndThreadSafe, Delivery, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) {
                             return info.param ? "ThreadSafe" : "SingleThread";
                         });

// Trace output of the dispatcher when its channel is enabled.
class Capture : public kly::tracing::TraceOutput
{
public:
    std::vector<std::string> lines;
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        // Lines of other channels are dropped, so that their output cannot satisfy or disturb the
        // prefix checks.
        if (std::string(channel.getName()) == "KLY_EventSystem")
            lines.push_back(text.getUTF8());
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
};

TEST(DispatcherTrace, TextsWhenTheChannelIsOn)
{
    // The server keeps the output: it must outlive the test.
    static Capture capture;
    kly::tracing::TraceServer::startup();
    kly::tracing::TraceServer::addOutput(capture);
    // Switched on before the system is created, so that its first Subscribe is already traced.
    kly::tracing::TraceServer::setChannelMask("KLY_EventSystem", 1);
    {
        KlyInternalEventSystemImpl system(false);
        system.Subscribe(SubscribeToGroup, 2, 0, &A, KlyFunctor1<void, KlyEventHandle>());
        system.Unsubscribe(SubscribeToGroup, 2, 0, &A);
        KlyEventTractor* record = system.Create(system, 2, 1, 1);
        KlyEvent ev(record);
        system.Publish(ev, nullptr);
        system.DecrementRef(*record);
        system.DeliverEvents();
    }
    kly::tracing::TraceServer::setChannelMask("KLY_EventSystem", 0);
    std::vector<std::string> const& l = capture.lines;
    // Compares the beginning of a line only, because some lines end in values that change from run
    // to run, such as the subscriber's address after "0x".
    auto has = [&l](std::string const& prefix) {
        for (std::string const& s : l)
            if (s.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has("[KlyEventDispatcher::Subscribe] type: 1, group: 2, eventId: 0, subscriberId: 0x"));
    EXPECT_TRUE(has("[KlyEventDispatcher::Subscribe] success: 1"));
    EXPECT_TRUE(has("[KlyEventDispatcher::Unubscribe] success: 1"));
    EXPECT_TRUE(has("[KlyEventDispatcher::SendEvent] group: 2, eventId: 1, eventQueue.Length(): 1, success: 1"));
    // DeliverEvents looks at the queue twice: once with 2/1 in it, giving 0, and once more after
    // delivering it, giving 1, which ends the loop. The count of 0 all-events subscribers belongs
    // to the delivery in between.
    EXPECT_TRUE(has("[KlyEventDispatcher::DeliverEvent] event queue is empty: 0"));
    EXPECT_TRUE(has("[KlyEventDispatcher::DeliverEvent] #SubscribeToAll:      0"));
    EXPECT_TRUE(has("[KlyEventDispatcher::DeliverEvent] event queue is empty: 1"));
    kly::tracing::TraceServer::shutdown();
}

} // namespace
