// The event service on a loopback connection served by a running loop, with
// a real external event system: the values of an EVENT read by their types,
// what it sends (41 for a parameter without a value on the wire), the client
// ids it takes, and events published from two core threads while the
// connection closes and the service stops.
#include "KlyIPCEventService.h"
#include "KlyIPCSocketChannel.h"
#include "KlyInterfaceDoubles.h"

#include "event.pb.h"
#include "container/KlyString.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using klyloop::runOnLoop;
using kly::ipc::EventServiceMsg;
using kly::ipc::KlyIPCEventService;

namespace {

std::vector<uint8_t> frameOf(EventServiceMsg const& m)
{
    std::string body = m.SerializeAsString();
    uint32_t n = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

EventServiceMsg subscription(int type, int client, int group, int event, int kind)
{
    EventServiceMsg m;
    m.set_type(static_cast<EventServiceMsg::Type>(type));
    m.mutable_subscription()->set_client_id(client);
    m.mutable_subscription()->set_group_id(group);
    m.mutable_subscription()->set_event_id(event);
    m.mutable_subscription()->set_subscription_type(kind);
    return m;
}

class EventConnection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("Main@KLY"));
        service.reset(new KlyIPCEventService());
        service->setTaskPerformer(&performer);
        service->setEventSystem(&events);
        // A client of our own sees what the service publishes.
        events.SetInvoker(9, KlyFunctor0<void>());
        events.Subscribe(9, 0, 0, SubscribeToAll);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            ASSERT_TRUE(listener.setWorkloop(loop));
            ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        }));
        connect();
    }
    void connect()
    {
        client.close();
        client.setTimeouts(5000, 5000);
        ASSERT_TRUE(client.open("127.0.0.1", listener.getLocalPort()));
        klyloop::Signal accepted;
        KlySocketServicePD* server = new KlySocketServicePD();
        runOnLoop(loop, [&] {
            listener.accept(*server, KlyFunctor1<void, bool>::fromCallable([&, server](bool ok) {
                if (ok)
                    service->accept(new kly::ipc::KlyIPCSocketChannel(server, true));
                else
                    delete server;
                accepted.raise();
            }));
        });
        ASSERT_TRUE(accepted.wait());
    }
    void TearDown() override
    {
        runOnLoop(loop, [&] {
            service.reset();
            listener.close();
        });
        loop.Shutdown();
        events.Fetch(9, KlyExternalEventSystemImpl::Handler());
    }
    void write(std::vector<uint8_t> const& bytes)
    {
        ASSERT_EQ(bytes.size(), client.write(bytes.data(), static_cast<unsigned>(bytes.size())));
    }
    // The events client 9 received, after waiting for count of them.
    std::vector<KlyEventHandle> received(size_t count)
    {
        std::vector<KlyEventHandle> out;
        for (int i = 0; i < 400 && out.size() < count; ++i)
        {
            events.Fetch(9, KlyExternalEventSystemImpl::Handler::fromCallable(
                                [&](KlyEventHandle e) { out.push_back(e); }));
            if (out.size() < count)
                klyloop::sleepMs(5);
        }
        return out;
    }
    void publish(unsigned group, unsigned id, int32_t value)
    {
        KlyEventTractor* t = events.Create(events, group, id, id);
        ASSERT_NE(nullptr, t);
        KlyEvent e(t);
        events.AppendValue(e, 7, &value, 4);
        events.Publish(e, nullptr);
        events.DecrementRef(*t);
    }

    KlyWorkLoop loop;
    klytest::LoopTaskPerformer performer{loop};
    KlyExternalEventSystemImpl events;
    std::unique_ptr<KlyIPCEventService> service;
    KlySocketServicePD listener, client;
};

TEST_F(EventConnection, ValuesAreReadByTypeAndPublished)
{
    EventServiceMsg m;
    m.set_type(EventServiceMsg::EVENT);
    m.mutable_event()->set_group_id(2);
    m.mutable_event()->set_event_id(100);
    for (int t : {7, 41, 11})
        m.mutable_event()->add_parameter_type(t);
    std::vector<uint8_t> bytes = frameOf(m);
    // The values arrive in pieces.
    write(bytes);
    write({0x00, 0x00});
    klyloop::sleepMs(50);
    write({0x01, 0x02, 'h', 'i'});
    klyloop::sleepMs(50);
    write({0x00});
    std::vector<KlyEventHandle> got = received(1);
    ASSERT_EQ(1u, got.size());
    KlyEvent e(got[0].get());
    unsigned group = 0, id = 0;
    unsigned char count = 0;
    events.GetGroupId(e, group);
    events.GetEventId(e, id);
    events.GetParameterCount(e, count);
    EXPECT_EQ(2u, group);
    EXPECT_EQ(100u, id);
    ASSERT_EQ(2, count);
    int32_t n = 0;
    EXPECT_TRUE(events.ReadValue(e, 0, 7, &n, 4));
    EXPECT_EQ(0x0102, n);
    kly::container::String text;
    KlyEvent e2(got[0].get());
    EXPECT_TRUE(events.ReadObject(e2, 1, 11, &text));
    EXPECT_STREQ("hi", text.getUTF8());
}

TEST_F(EventConnection, OnlyClient255SubscribesAndItsOwnEventsStayHome)
{
    write(frameOf(subscription(1, 1, 0, 0, 0)));  // a core's id: ignored
    write(frameOf(subscription(1, 255, 2, 101, 2)));
    for (int i = 0; i < 200 && !service->isRegistered(); ++i)
        klyloop::sleepMs(5);
    ASSERT_TRUE(service->isRegistered());
    // The flag is set before the subscription reaches the event system, on
    // the loop: a task behind it runs once the subscription is in place.
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    publish(2, 101, -3);
    unsigned char head[4];
    ASSERT_EQ(4u, client.read(head, 4));
    uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    std::vector<uint8_t> body(n);
    ASSERT_EQ(n, client.read(body.data(), n));
    EventServiceMsg m;
    ASSERT_TRUE(m.ParseFromArray(body.data(), static_cast<int>(n)));
    EXPECT_EQ(EventServiceMsg::EVENT, m.type());
    EXPECT_EQ(101, m.event().event_id());
    ASSERT_EQ(1, m.event().parameter_type_size());
    unsigned char value[4];
    ASSERT_EQ(4u, client.read(value, 4));
    EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFD}), std::vector<uint8_t>(value, value + 4));
    // Client 1 got no invoker of ours: its queue stays as it was (none).
    EXPECT_FALSE(events.Unsubscribe(1, 0, 0, SubscribeToAll));
}

TEST_F(EventConnection, CoreThreadsPublishWhileTheConnectionClosesAndTheServiceStops)
{
    events.Unsubscribe(9, 0, 0, SubscribeToAll);
    write(frameOf(subscription(1, 255, 2, 0, 1)));
    for (int i = 0; i < 200 && !service->isRegistered(); ++i)
        klyloop::sleepMs(5);
    ASSERT_TRUE(service->isRegistered());
    // The flag is set before the subscription reaches the event system, on
    // the loop: a task behind it runs once the subscription is in place.
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    // The publishing threads end and are joined on every way out of the
    // test, a failed assertion included (a joinable thread would abort the
    // program). Each pauses now and then, so a loaded machine's loop is not
    // buried under events it has no time to send.
    struct Cores
    {
        std::atomic<bool> go{true};
        std::vector<std::thread> threads;
        void stop()
        {
            go = false;
            for (std::thread& t : threads)
                if (t.joinable())
                    t.join();
        }
        ~Cores() { stop(); }
    } cores;
    for (int c = 0; c < 2; ++c)
        cores.threads.emplace_back([&, c] {
            for (int i = 0; cores.go; ++i)
            {
                publish(2, 101 + c, i);
                if (i % 64 == 63)
                    klyloop::sleepMs(1);
            }
        });
    // Read a little, then vanish; a new connection comes and the level
    // goes down meanwhile.
    std::vector<uint8_t> some(256);
    EXPECT_EQ(256u, client.read(some.data(), 256));
    client.close();
    klyloop::sleepMs(30);
    connect();
    klyloop::sleepMs(30);
    ASSERT_TRUE(runOnLoop(loop, [&] { service->stop(); }));
    klyloop::sleepMs(30);
    cores.stop();
    EXPECT_FALSE(service->isRegistered());
    bool connected = true;
    ASSERT_TRUE(runOnLoop(loop, [&] { connected = service->hasConnection(); }));
    EXPECT_FALSE(connected);
    // After the stop nothing is queued for 255 any more.
    publish(2, 101, 1);
    int queued = 0;
    events.Fetch(255, KlyExternalEventSystemImpl::Handler::fromCallable([&](KlyEventHandle) { ++queued; }));
    EXPECT_EQ(0, queued);
}

using LoopProbe = klyloop::LoopProbe<KlyWorkLoop>;

// Well under the seconds a dribbling or stalled peer would hold the loop,
// also on a loaded machine.
long const kAnswerBoundMs = 1500;

bool connectionOpen(KlyWorkLoop& loop, KlyIPCEventService& service)
{
    bool open = false;
    runOnLoop(loop, [&] { open = service.hasConnection(); });
    return open;
}

// An EVENT whose value comes a byte every 2 s: the loop keeps answering and
// the values' deadline (5 s) ends the connection before the fourth byte;
// nothing is published.
TEST_F(EventConnection, ADribbledValueHoldsNothingAndEndsAtItsDeadline)
{
    klyloop::Watchdog watchdog(60);
    EventServiceMsg m;
    m.set_type(EventServiceMsg::EVENT);
    m.mutable_event()->set_group_id(2);
    m.mutable_event()->set_event_id(100);
    m.mutable_event()->add_parameter_type(7);
    LoopProbe probe(loop);
    write(frameOf(m));
    bool openAfterThree = false;
    for (int i = 0; i < 4; ++i)
    {
        unsigned char one = 1;
        if (client.write(&one, 1) != 1)
            break;
        if (i == 2)
            openAfterThree = connectionOpen(loop, *service);
        if (i < 3)
            klyloop::sleepMs(2000);
    }
    for (int i = 0; i < 400 && connectionOpen(loop, *service); ++i)
        klyloop::sleepMs(5);
    EXPECT_FALSE(connectionOpen(loop, *service));
    EXPECT_TRUE(openAfterThree);
    EXPECT_LT(probe.stop(), kAnswerBoundMs);
    EXPECT_TRUE(received(0).empty());
    int none = 0;
    events.Fetch(9, KlyExternalEventSystemImpl::Handler::fromCallable([&](KlyEventHandle) { ++none; }));
    EXPECT_EQ(0, none);
}

// A subscriber that never reads while a core publishes 32 KiB events: the
// events wait behind the write in flight, the loop keeps answering, and the
// stalled write ends the connection.
TEST_F(EventConnection, ASubscriberThatDoesNotReadIsClosedWhenItsWriteStalls)
{
    klyloop::Watchdog watchdog(60);
    events.Unsubscribe(9, 0, 0, SubscribeToAll);
    write(frameOf(subscription(1, 255, 0, 0, 0)));
    for (int i = 0; i < 200 && !service->isRegistered(); ++i)
        klyloop::sleepMs(5);
    ASSERT_TRUE(service->isRegistered());
    // The flag is set before the subscription reaches the event system, on
    // the loop: a task behind it runs once the subscription is in place.
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    std::string text(32 * 1024, 'x');
    LoopProbe probe(loop);
    auto t0 = std::chrono::steady_clock::now();
    int published = 0;
    while (connectionOpen(loop, *service) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    {
        for (int k = 0; k < 20; ++k)
        {
            KlyEventTractor* t = events.Create(events, 2, 7, 7);
            ASSERT_NE(nullptr, t);
            KlyEvent e(t);
            events.AppendValue(e, 11, text.c_str(), static_cast<unsigned>(text.size() + 1));
            events.Publish(e, nullptr);
            events.DecrementRef(*t);
            ++published;
        }
        klyloop::sleepMs(50);
    }
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_FALSE(connectionOpen(loop, *service));
    EXPECT_GE(ms, 4500) << "not before the write's deadline";
    EXPECT_LT(probe.stop(), kAnswerBoundMs);
    EXPECT_GT(published, 200);
}

} // namespace
