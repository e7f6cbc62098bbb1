// The IPC services behind the real service mapper with own work loops for
// the admin channel (6), the event service (255) and the datapool service
// (256): clients connect, subscribe or connect a context, and leave while a
// core thread publishes or commits; the main loop stops the services and
// closes the admin connections while connections are open. Each ends with
// every connection, loop and socket freed (run under ASan and TSan).
#include "KlyIPCBroker.h"
#include "KlyIPCDatapoolService.h"
#include "KlyIPCEventService.h"
#include "KlyServiceMapperImpl.h"

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyPreparedDatapool.h"
#include "KlyTypeManagerImpl.h"
#include "admin.pb.h"
#include "datapool.pb.h"
#include "event.pb.h"
#include "events/KlyExternalEventSystem.h"
#include "pd/KlySocketServicePD.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using klyloop::runOnLoop;
using kly::ipc::DatapoolMsg;
using kly::ipc::EventServiceMsg;
typedef KlyDatapoolStatus S;

namespace {

uint32_t const kOwnLoops[] = {KLY_SID_IPC, 255, 256};
uint32_t const kEventId = 255;
uint32_t const kDatapoolId = 256;
std::string const kFingerprint = "0123456789abcdef";
unsigned const kModel = 0x101;

std::string frameOf(google::protobuf::MessageLite const& m)
{
    std::string body = m.SerializeAsString();
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// Tells whether client 255, the event service's, holds an invoker: the
// service installs and empties it through SetInvoker only.
class WatchedEventSystem : public KlyExternalEventSystemImpl
{
public:
    bool SetInvoker(unsigned char client, KlyFunctor0<void> const& invoker) override
    {
        bool ok = KlyExternalEventSystemImpl::SetInvoker(client, invoker);
        if (client == 255)
            m_serviceInvoker = !invoker.isEmpty();
        return ok;
    }
    bool serviceHasInvoker() const { return m_serviceInvoker; }

private:
    std::atomic<bool> m_serviceInvoker{false};
};

// The publishing or committing thread, joined on every way out of a test.
struct Core
{
    std::atomic<bool> go{true};
    std::thread thread;
    template <typename F>
    void start(F f)
    {
        thread = std::thread([this, f] {
            for (int i = 0; go; ++i)
            {
                f(i);
                if (i % 32 == 31)
                    klyloop::sleepMs(1);
            }
        });
    }
    void stop()
    {
        go = false;
        if (thread.joinable())
            thread.join();
    }
    ~Core() { stop(); }
};

class OwnLoops : public ::testing::Test
{
protected:
    void SetUp() override
    {
        klytest::DatapoolDeclarationWriter w;
        w.withFingerprints = true;
        w.addContext(1);
        w.addContext(3);
        for (int i = 0; i < 16; ++i)
            w.contexts[1].fingerprint[i] = static_cast<uint8_t>(kFingerprint[i]);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 0));  // written by 1, read by 3
        w.sharedCount = 1;
        declaration = w.bytes();
        access = new KlyDatapoolAccessImpl;
        ASSERT_EQ(S::OK, access->loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                                 &types, nullptr));
        ASSERT_TRUE(main.Run("Main@KLY"));
        events.service.setTaskPerformer(&performer);
        events.service.setEventSystem(&system);
        datapool.setWorkLoop(&main);
        datapool.setDatapoolAccess(access);
        datapool.setDatapool(&prepared);
        ASSERT_TRUE(runOnLoop(main, [&] {
            KlyServiceMapperImpl::Settings settings;
            settings.port = 0;
            settings.ownLoopIds = kOwnLoops;
            settings.ownLoopCount = 3;
            mapper.reset(new KlyServiceMapperImpl(main, settings));
            broker.setMapper(mapper.get());
            mapper->registerHandler(KLY_SID_IPC, KlyServiceHandler(&broker, &kly::ipc::KlyIPCBroker::addClient));
            broker.registerProvider(&events.service);
            broker.registerProvider(&datapool);
            port = mapper->boundPort();
        }));
        ASSERT_NE(0, port);
    }
    void TearDown() override
    {
        // Going down as the run does: handler gone, services stopped, then
        // the mapper (joining its own loops) on the main loop.
        runOnLoop(main, [&] {
            mapper->unregisterHandler(KLY_SID_IPC);
            broker.closeClients();
            events.service.stop();
            datapool.stop();
        });
        for (KlySocketServicePD* c : clients)
            delete c;
        runOnLoop(main, [&] { mapper.reset(); });
        main.Shutdown();
        access->unloadDeclaration();
        delete static_cast<KlyDatapoolAccess*>(access);
    }
    KlySocketServicePD& connect(uint32_t id)
    {
        KlySocketServicePD* c = new KlySocketServicePD();
        clients.push_back(c);
        c->setTimeouts(5000, 5000);
        EXPECT_TRUE(c->open("127.0.0.1", port));
        unsigned char word[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        EXPECT_EQ(4u, c->write(word, 4));
        return *c;
    }
    static void write(KlySocketServicePD& c, std::string const& bytes)
    {
        EXPECT_EQ(bytes.size(), c.write(reinterpret_cast<unsigned char const*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size())));
    }
    template <typename M>
    static bool next(KlySocketServicePD& c, M& m)
    {
        unsigned char head[4];
        if (c.read(head, 4) != 4)
            return false;
        uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        std::vector<unsigned char> body(n);
        if (n > 0 && c.read(body.data(), n) != n)
            return false;
        return m.ParseFromArray(body.data(), static_cast<int>(n));
    }
    static EventServiceMsg subscribeAll()
    {
        EventServiceMsg m;
        m.set_type(EventServiceMsg::SUBSCRIBE);
        m.mutable_subscription()->set_client_id(255);
        m.mutable_subscription()->set_group_id(0);
        m.mutable_subscription()->set_event_id(0);
        m.mutable_subscription()->set_subscription_type(0);
        return m;
    }
    static EventServiceMsg subscription(EventServiceMsg::Type type, int event, int kind)
    {
        EventServiceMsg m = subscribeAll();
        m.set_type(type);
        m.mutable_subscription()->set_group_id(2);
        m.mutable_subscription()->set_event_id(event);
        m.mutable_subscription()->set_subscription_type(kind);
        return m;
    }
    static DatapoolMsg connectContext()
    {
        DatapoolMsg m;
        m.set_type(DatapoolMsg::CONNECT);
        m.mutable_connect()->set_context_id(3);
        m.mutable_connect()->set_fingerprint(kFingerprint);
        return m;
    }
    void publish(int value) { publishTo(system, value); }
    static void publishTo(KlyExternalEventSystemImpl& to, int value)
    {
        KlyEventTractor* t = to.Create(to, 2, 101, 101);
        if (t == nullptr)
            return;
        KlyEvent e(t);
        int32_t v = value;
        to.AppendValue(e, 7, &v, 4);
        to.Publish(e, nullptr);
        to.DecrementRef(*t);
    }
    // The events waiting for the event service's client, taken.
    static int queuedForService(KlyExternalEventSystemImpl& in)
    {
        int n = 0;
        in.Fetch(255, KlyExternalEventSystemImpl::Handler::fromCallable([&n](KlyEventHandle) { ++n; }));
        return n;
    }

    KlyWorkLoop main;
    klytest::LoopTaskPerformer performer{main};
    WatchedEventSystem system;
    // The system of a model context published later.
    WatchedEventSystem other;
    KlyTypeManagerImpl types;
    std::vector<uint8_t> declaration;
    KlyDatapoolAccessImpl* access = nullptr;
    klytest::PreparedDatapool prepared;
    // Destroyed after the mapper, whose handlers point at them.
    struct Events
    {
        kly::ipc::KlyIPCEventService service;
    } events;
    kly::ipc::KlyIPCDatapoolService datapool;
    kly::ipc::KlyIPCBroker broker;
    std::unique_ptr<KlyServiceMapperImpl> mapper;
    uint16_t port = 0;
    std::vector<KlySocketServicePD*> clients;
};

TEST_F(OwnLoops, EventClientsSubscribeAndLeaveWhileACorePublishes)
{
    klyloop::Watchdog watchdog(60);
    Core core;
    core.start([this](int i) { publish(i); });
    for (int round = 0; round < 30; ++round)
    {
        KlySocketServicePD& c = connect(kEventId);
        write(c, frameOf(subscribeAll()));
        if (round % 3 == 0)
        {
            EventServiceMsg m;
            EXPECT_TRUE(next(c, m));
            EXPECT_EQ(EventServiceMsg::EVENT, m.type());
        }
        c.close();
    }
    // One stays while the main loop stops the service.
    KlySocketServicePD& last = connect(kEventId);
    write(last, frameOf(subscribeAll()));
    EventServiceMsg m;
    EXPECT_TRUE(next(last, m));
    ASSERT_TRUE(runOnLoop(main, [&] { events.service.stop(); }));
    EXPECT_FALSE(events.service.hasConnection());
    unsigned char rest[4096];
    while (last.read(rest, 1) == 1)
    {
    }
    EXPECT_FALSE(last.isOpen()) << "closed by the stop";
    core.stop();
}

// SUBSCRIBE and UNSUBSCRIBE keep arriving on the service's own loop while
// the main loop stops the service, or publishes another model context's
// system and then stops it. Once stop has returned, neither system keeps
// an invoker or a subscription of client 255.
TEST_F(OwnLoops, SubscriptionsDuringStopOrANewSystemLeaveNothingInstalled)
{
    klyloop::Watchdog watchdog(120);
    std::string burst = frameOf(subscribeAll());
    for (int i = 0; i < 300; ++i)
    {
        int event = 100 + i % 40;
        burst += frameOf(subscription(EventServiceMsg::SUBSCRIBE, event, SubscribeToEvent));
        burst += frameOf(subscription(EventServiceMsg::UNSUBSCRIBE, event, SubscribeToEvent));
        if (i % 25 == 24)
            burst += frameOf(subscribeAll());
    }
    for (int round = 0; round < 40; ++round)
    {
        bool publication = round % 2 == 1;
        ASSERT_TRUE(runOnLoop(main, [&] { events.service.setEventSystem(&system); }));
        KlySocketServicePD& c = connect(kEventId);
        write(c, burst);
        // The first SUBSCRIBE registered the client: the rest is still
        // being read while the main loop goes on.
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!events.service.isRegistered() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_TRUE(events.service.isRegistered()) << round;
        ASSERT_TRUE(runOnLoop(main, [&] {
            if (publication)
                events.service.setEventSystem(&other);
            events.service.stop();
        }));
        EXPECT_FALSE(events.service.isRegistered()) << round;
        for (WatchedEventSystem* s : {&system, &other})
        {
            EXPECT_FALSE(s->serviceHasInvoker()) << "round " << round << (s == &other ? ", later system" : "");
            queuedForService(*s);
            publishTo(*s, round);
            EXPECT_EQ(0, queuedForService(*s)) << "round " << round << (s == &other ? ", later system" : "");
        }
        c.close();
    }
}

TEST_F(OwnLoops, DatapoolClientsConnectAndLeaveWhileACoreCommits)
{
    klyloop::Watchdog watchdog(60);
    Core core;
    core.start([this](int i) {
        int32_t v = i;
        access->writeValue(kModel, 0, KLY_TYPE_INT32, &v, 4);
        access->commit(kModel);
    });
    for (int round = 0; round < 30; ++round)
    {
        KlySocketServicePD& c = connect(kDatapoolId);
        write(c, frameOf(connectContext()));
        DatapoolMsg m;
        EXPECT_TRUE(next(c, m));
        // Closed as soon as the last one left, so each is served.
        EXPECT_EQ(DatapoolMsg::CONNECTED, m.type());
        c.close();
        for (int i = 0; i < 400 && datapool.channelCount() != 0; ++i)
            klyloop::sleepMs(2);
    }
    KlySocketServicePD& last = connect(kDatapoolId);
    write(last, frameOf(connectContext()));
    DatapoolMsg m;
    EXPECT_TRUE(next(last, m));
    EXPECT_EQ(DatapoolMsg::CONNECTED, m.type());
    ASSERT_TRUE(runOnLoop(main, [&] { datapool.stop(); }));
    EXPECT_EQ(0u, datapool.channelCount());
    unsigned char rest[4096];
    while (last.read(rest, 1) == 1)
    {
    }
    EXPECT_FALSE(last.isOpen()) << "closed by the stop";
    core.stop();
}

// Clients keep connecting to the datapool service on its own loop while the
// main loop hands it the datapool and releases it, over and over. Each
// connection is either listed before a release, which takes it, or refused
// after it: right after every release the table is empty.
TEST_F(OwnLoops, DatapoolConnectsDuringReleaseLeaveNoChannel)
{
    klyloop::Watchdog watchdog(120);
    std::string const request = frameOf(connectContext());
    std::atomic<bool> go{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> peers;
    for (int k = 0; k < 4; ++k)
    {
        peers.emplace_back([&] {
            while (go)
            {
                KlySocketServicePD c;
                c.setTimeouts(5000, 5000);
                if (!c.open("127.0.0.1", port))
                    continue;
                unsigned char word[4] = {0, 0, uint8_t(kDatapoolId >> 8), uint8_t(kDatapoolId)};
                c.write(word, 4);
                c.write(reinterpret_cast<unsigned char const*>(request.data()), static_cast<unsigned>(request.size()));
                // CONNECTED or CLOSED from a served connection, else the end
                // of a refused or released one.
                DatapoolMsg m;
                if (next(c, m))
                    ++answered;
                c.close();
            }
        });
    }
    int leftOver = 0;
    for (int round = 0; round < 1500; ++round)
    {
        ASSERT_TRUE(runOnLoop(main, [&] {
            datapool.setWorkLoop(&main);
            datapool.setDatapoolAccess(access);
            datapool.setDatapool(&prepared);
        }));
        ASSERT_TRUE(runOnLoop(main, [&] {
            datapool.release();
            if (datapool.channelCount() != 0)
                ++leftOver;
        }));
    }
    go = false;
    for (std::thread& t : peers)
        t.join();
    EXPECT_EQ(0, leftOver) << "releases that left a channel listed";
    EXPECT_EQ(0u, datapool.channelCount());
    EXPECT_NE(0, answered.load()) << "no connection was served";
}

TEST_F(OwnLoops, AdminConnectionsAreClosedFromTheMainLoop)
{
    klyloop::Watchdog watchdog(60);
    std::vector<KlySocketServicePD*> admins;
    for (int i = 0; i < 5; ++i)
    {
        KlySocketServicePD& a = connect(KLY_SID_IPC);
        kly::ipc::AdminChannelMsg startup;
        ASSERT_TRUE(next(a, startup));
        EXPECT_EQ(kly::ipc::AdminChannelMsg::STARTUP, startup.type());
        admins.push_back(&a);
    }
    // Two leave by themselves first.
    admins[0]->close();
    admins[1]->close();
    for (int i = 0; i < 400 && broker.clientCount() != 3; ++i)
        klyloop::sleepMs(2);
    EXPECT_EQ(3u, broker.clientCount());
    ASSERT_TRUE(runOnLoop(main, [&] { broker.closeClients(); }));
    EXPECT_EQ(0u, broker.clientCount());
    for (size_t i = 2; i < admins.size(); ++i)
    {
        unsigned char b;
        EXPECT_EQ(KlySocketServicePD::Failed, admins[i]->read(&b, 1));
    }
}

} // namespace
