/*
 * Exercises the external event system by publishing small events and pulling them back per client.
 * The fixture's publish helper builds an event, and its fetch helper drains one client's queue
 * into plain records that whole vectors can be compared against. A client subscribes first, may
 * register an invoker that signals waiting events, and then calls Fetch to receive them through a
 * callback. The later tests call the system directly to cover publishing from inside a handler,
 * destruction with full queues, and stream based parameters.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "events/KlyExternalEventSystem.h"
#include "KlyFakeTypeManager.h"
#include "KlyTestMemory.h"

namespace {

// Flat copy of what one fetched event reported, kept so that results can be checked after the
// handle's callback has returned.
struct Received
{
    unsigned group;
    unsigned event;
    int32_t value;
    void const* publisher;
    // Needed by EXPECT_EQ on vectors of this type; publishers match by address only.
    bool operator==(Received const& o) const
    {
        return group == o.group && event == o.event && value == o.value && publisher == o.publisher;
    }
};

class External : public ::testing::Test
{
public:
    External() { system.SetTypeManager(types); }

    // The ASSERT macros return from this helper only, so a failure is recorded but the calling
    // test carries on.
    void publish(unsigned group, unsigned event, int32_t value, void const* publisher = nullptr)
    {
        KlyEventTractor* record = system.Create(system, group, event, event);
        ASSERT_NE(nullptr, record);
        // The record must point at the outer object that was passed in, not at the instance it
        // wraps.
        EXPECT_EQ(&system, record->system);
        KlyEvent ev(record);
        ASSERT_TRUE(system.AppendValue(ev, 7, &value, 4));
        ASSERT_TRUE(system.Publish(ev, publisher));
        // Drops the creator's reference; subscribed clients can still fetch the event afterwards.
        system.DecrementRef(*record);
    }

    // The counter is captured by pointer, so it must outlive every publish that can still wake
    // this invoker.
    KlyFunctor0<void> counter(int* calls)
    {
        return KlyFunctor0<void>::fromCallable([calls]() { ++*calls; });
    }

    std::vector<Received> fetch(unsigned char client)
    {
        std::vector<Received> got;
        KlyExternalEventSystemImpl* sys = &system;
        bool ok = system.Fetch(client, KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &got](KlyEventHandle h) {
            KlyEvent ev(h);
            // The getters' results are not checked, so zeroed fields keep a failed read from
            // comparing garbage.
            Received r = {0, 0, 0, nullptr};
            sys->GetGroupId(ev, r.group);
            sys->GetEventId(ev, r.event);
            sys->ReadValue(ev, 0, 7, &r.value, 4);
            sys->GetPublisher(ev, r.publisher);
            got.push_back(r);
        }));
        EXPECT_TRUE(ok);
        return got;
    }

    // Declared before system so that it is constructed first and destroyed last, which keeps it
    // alive while system is torn down.
    klytest::FakeTypeManager types;
    KlyExternalEventSystemImpl system;
};

TEST_F(External, FetchForAnUnknownClientCallsNothing)
{
    // The helper also expects Fetch to return true, so an unknown client counts as an empty queue
    // and not as an error.
    EXPECT_TRUE(fetch(42).empty());
    EXPECT_FALSE(system.Unsubscribe(42, 1, 1, SubscribeToEvent));
    EXPECT_FALSE(system.UnsubscribeAll(42));
}

TEST_F(External, OneInvokerCallPerBatchAndEventsInOrder)
{
    int calls = 0;
    ASSERT_TRUE(system.SetInvoker(1, counter(&calls)));
    ASSERT_TRUE(system.Subscribe(1, 3, 0, SubscribeToGroup));
    // Only its address is used, as the publisher's identity, so it needs no value.
    char publisher;
    publish(3, 1, 10, &publisher);
    publish(3, 2, 20);
    publish(4, 1, 30);
    // The first event wakes the client, the second joins the waiting batch, and the one for group
    // 4 matches no subscription.
    EXPECT_EQ(1, calls);
    EXPECT_EQ((std::vector<Received>{{3, 1, 10, &publisher}, {3, 2, 20, nullptr}}), fetch(1));
    EXPECT_TRUE(fetch(1).empty());

    // The queue was emptied by fetching, so this event starts a new batch and the count goes from
    // 1 to 2.
    publish(3, 3, 40);
    EXPECT_EQ(2, calls);
    EXPECT_EQ(1u, fetch(1).size());
}

TEST_F(External, EventsWaitForTheFirstInvoker)
{
    ASSERT_TRUE(system.Subscribe(2, 5, 6, SubscribeToEvent));
    publish(5, 6, 1);
    int first = 0, second = 0;
    // An event is already waiting, so registering the first invoker calls it at once. Replacing it
    // below does not signal the same batch again.
    ASSERT_TRUE(system.SetInvoker(2, counter(&first)));
    EXPECT_EQ(1, first);
    ASSERT_TRUE(system.SetInvoker(2, counter(&second)));
    EXPECT_EQ(0, second);
    publish(5, 6, 2);
    EXPECT_EQ(0, second);  // the batch was already woken
    EXPECT_EQ(2u, fetch(2).size());
    // The fetch above took both events and ended the batch, so the replacement invoker now gets
    // its first call.
    publish(5, 6, 3);
    EXPECT_EQ(1, second);
}

TEST_F(External, SubscriptionsPerClient)
{
    int calls = 0;
    system.SetInvoker(7, counter(&calls));
    EXPECT_TRUE(system.Subscribe(7, 1, 1, SubscribeToEvent));
    EXPECT_TRUE(system.Subscribe(7, 1, 1, SubscribeToEvent));
    EXPECT_TRUE(system.Subscribe(7, 1, 2, SubscribeToEvent));
    EXPECT_TRUE(system.Subscribe(7, 2, 0, SubscribeToGroup));
    EXPECT_TRUE(system.Subscribe(8, 1, 1, SubscribeToEvent));
    publish(1, 1, 11);
    EXPECT_EQ(1u, fetch(7).size());  // subscribed twice, received once
    EXPECT_EQ(1u, fetch(8).size());

    // UnsubscribeAll drops the per-event subscriptions only.
    EXPECT_TRUE(system.UnsubscribeAll(7));
    publish(1, 1, 12);
    publish(1, 2, 13);
    publish(2, 9, 14);
    // Values 12 and 13 matched only the dropped event subscriptions, while 14 still arrives
    // through the group 2 subscription.
    EXPECT_EQ((std::vector<Received>{{2, 9, 14, nullptr}}), fetch(7));
    EXPECT_TRUE(system.Unsubscribe(7, 2, 0, SubscribeToGroup));
    EXPECT_FALSE(system.Unsubscribe(7, 2, 0, SubscribeToGroup));
    publish(2, 9, 15);
    EXPECT_TRUE(fetch(7).empty());
    // Client 8 already fetched 11 and was untouched by client 7's calls, so just 12 is left.
    EXPECT_EQ((std::vector<Received>{{1, 1, 12, nullptr}}), fetch(8));
}

TEST_F(External, HandlersMayPublishOnTheSameSystem)
{
    int calls = 0;
    system.SetInvoker(1, counter(&calls));
    system.Subscribe(1, 1, 0, SubscribeToGroup);
    publish(1, 1, 1);
    std::vector<unsigned> seen;
    KlyExternalEventSystemImpl* sys = &system;
    External* self = this;
    // Each handled event publishes a successor with the next id. Fetch must hand out only what was
    // queued when it began: event 1 is seen, event 2 wakes the invoker again and waits for the
    // next fetch. Delivering it in the same pass would never end.
    system.Fetch(1, KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, self, &seen](KlyEventHandle h) {
        KlyEvent ev(h);
        unsigned id = 0;
        sys->GetEventId(ev, id);
        seen.push_back(id);
        self->publish(1, id + 1, 0);
    }));
    EXPECT_EQ((std::vector<unsigned>{1}), seen);
    EXPECT_EQ(2, calls);
    EXPECT_EQ(1u, fetch(1).size());
}

TEST_F(External, DestructionReleasesQueuedEvents)
{
    klytest::MemoryBalance balance;
    klytest::CountingResourceMgr resources;
    types.setResourceManager("image", &resources);
    {
        // The inner scope destroys this system while both clients still hold unfetched events, so
        // the checks after it measure what the destructor released.
        KlyExternalEventSystemImpl local;
        local.SetTypeManager(types);
        local.Subscribe(3, 0, 0, SubscribeToAll);
        local.Subscribe(4, 0, 0, SubscribeToAll);
        for (int i = 0; i < 20; ++i)
        {
            KlyEventTractor* record = local.Create(local, 1, 1, 1);
            KlyEvent ev(record);
            KlyResourceValue image = resources.getResource(i);
            ASSERT_TRUE(local.AppendValue(ev, klytest::FakeTypeManager::ResourceId, &image, sizeof image));
            // Twelve bytes are the 11 characters plus the terminating zero.
            ASSERT_TRUE(local.AppendValue(ev, 11, "queued text", 12));
            ASSERT_TRUE(local.Publish(ev, nullptr));
            local.DecrementRef(*record);
        }
        // Two clients queue every event, yet the count is 20 and not 40: a resource is held once
        // per event, not once per subscriber.
        EXPECT_EQ(20, resources.outstanding());
    }
    EXPECT_EQ(0, resources.outstanding());
    EXPECT_FALSE(resources.overReleased());
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(External, StreamFormsGoThroughTheWrappedSystem)
{
    system.Subscribe(9, 2, 0, SubscribeToGroup);
    KlyEventTractor* record = system.Create(system, 2, 4, 4);
    KlyEvent ev(record);
    unsigned char const bytes[] = {0x12, 0x34};
    unsigned position = 0;
    // The reader may be called with any buffer size. It returns the bytes copied and sets end once
    // both are consumed: room for one byte takes two calls, with end false and then true.
    ASSERT_TRUE(system.AppendFromStream(
        ev, 2, KlyEventStreamReader::fromCallable([&bytes, &position](bool& end, unsigned char* out, unsigned n) -> unsigned {
            unsigned i = 0;
            for (; i < n && position < sizeof bytes; ++i)
                out[i] = bytes[position++];
            end = position == sizeof bytes;
            return i;
        })));
    ASSERT_TRUE(system.Publish(ev, nullptr));
    system.DecrementRef(*record);
    std::vector<unsigned char> written;
    KlyExternalEventSystemImpl* sys = &system;
    system.Fetch(9, KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &written](KlyEventHandle h) {
        KlyEvent reader(h);
        unsigned char count = 0;
        unsigned type = 0;
        sys->GetParameterCount(reader, count);
        sys->ReadValueType(reader, 0, type);
        EXPECT_EQ(1u, count);
        EXPECT_EQ(2u, type);
        sys->ReadToStream(reader, 0, 2, KlyEventStreamWriter::fromCallable(
                                             [&written](bool, unsigned char const* b, unsigned n) -> unsigned {
                                                 // Appending keeps the result right even if the value
                                                 // arrives in several chunks.
                                                 written.insert(written.end(), b, b + n);
                                                 return n;
                                             }));
    }));
    // Also fails if the Fetch callback never ran, since written would then be empty.
    EXPECT_EQ((std::vector<unsigned char>{0x12, 0x34}), written);
    // The wrapped instance returns itself, so asking again does not lead to another object.
    EXPECT_EQ(&system.GetInstance(), &system.GetInstance().GetInstance());
}

} // namespace
