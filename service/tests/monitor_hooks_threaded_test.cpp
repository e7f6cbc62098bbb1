// Datapool change reports and event floods from several threads while
// connections leave: nothing reaches a connection after it left, nothing
// races; at shut-down every core of the model holds 752 until its task ran.
#include "MonitorScript.h"

#include "KlyServiceMapperImpl.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using kly::service::MonitorCommands;
using klytest::MonitorFixture;
using klytest::ScriptedMonitorChannel;

namespace {

struct Counted
{
    void want() { ++flushes; }
    std::atomic<unsigned> flushes{0};
};

} // namespace

TEST(MonitorHooks, ConnectionsLeaveDuringReportFloods)
{
    // Select 77, watch item 1, option 1 on.
    std::vector<uint8_t> const script = {4, 0, 0, 0, 77, 47, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1};
    for (int round = 0; round < 20; ++round)
    {
        MonitorFixture f;
        Counted counted;
        auto channel = std::make_unique<ScriptedMonitorChannel>(script);
        auto commands = std::make_unique<MonitorCommands>(*channel, f.table, KlyFunctor0<void>(),
                                                          KlyFunctor0<void>(&counted, &Counted::want));
        ASSERT_TRUE(channel->run(*commands));
        f.dp.observe(0x301, 1);
        // A first change reaches the connection: one flush is asked for
        // (nothing flushes in this test, so later changes find it queued).
        int32_t first = 100 + round;
        f.dp.writeValue(0x301, 1, 7, &first, 4);
        f.dp.commit(0x101);
        f.dp.update(0x101);
        f.dp.fetch(0x101, KlyDpFetchCallback());
        f.dp.trigger(0x101);
        EXPECT_EQ(1u, counted.flushes.load());
        std::atomic<bool> stop(false);
        std::vector<std::thread> cores;
        for (int t = 0; t < 2; ++t)
            cores.emplace_back([&f, &stop, t] {
                int32_t value = t;
                while (!stop.load())
                {
                    ++value;
                    f.dp.writeValue(0x301, 1, 7, &value, 4);
                    f.dp.commit(0x101);
                    f.dp.update(0x101);
                    f.dp.fetch(0x101, KlyDpFetchCallback());
                    f.dp.trigger(0x101);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        commands->leave();
        unsigned const after = counted.flushes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(after, counted.flushes.load());
        commands.reset();
        stop.store(true);
        for (auto& c : cores)
            c.join();
    }
}

namespace {

// Publishes a burst of group-2 events on its core's thread.
class Flood : public kly::Task
{
public:
    explicit Flood(klytest::MachineCore& core) : m_core(core) {}
    void execute() override
    {
        for (int i = 0; i < 50; ++i)
            m_core.publish(2, 7, i);
    }

private:
    klytest::MachineCore& m_core;
};

void waitFor(std::function<bool()> const& done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST(MonitorEvents, ConnectionEndsDuringEventFloodsFromTwoCores)
{
    // Select 77, option 4 (group 2) on.
    std::vector<uint8_t> const script = {4, 0, 0, 0, 77, 1, 1, 0, 0, 0, 4};
    for (int round = 0; round < 5; ++round)
    {
        klytest::MachineFixture f;
        KlyWorkLoop loopA;
        KlyWorkLoop loopB;
        f.first.loop = &loopA;
        f.second.loop = &loopB;
        ASSERT_TRUE(loopA.Run("CoreA@KLY"));
        ASSERT_TRUE(loopB.Run("CoreB@KLY"));
        ScriptedMonitorChannel channel(script);
        MonitorCommands commands(channel, f.table, KlyFunctor0<void>());
        ASSERT_TRUE(channel.run(commands));
        Flood floodA(f.first);
        Flood floodB(f.second);
        for (int i = 0; i < 10; ++i)
        {
            loopA.PerformTask(&floodA, 16);
            loopB.PerformTask(&floodB, 16);
        }
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(commands.flush());
        commands.notificationsOff();
        commands.deactivate();
        size_t const atEnd = channel.output.size();
        waitFor([&]() { return !commands.busy(); });
        EXPECT_FALSE(commands.busy());
        // Drain the floods before the loops and the cores go.
        loopA.Cancel(&floodA);
        loopB.Cancel(&floodB);
        loopA.Shutdown();
        loopB.Shutdown();
        ASSERT_TRUE(commands.flush());
        EXPECT_EQ(atEnd, channel.output.size());
        EXPECT_EQ(0u, atEnd % 23) << "whole event messages only";
    }
}

TEST(MonitorStop, EachCoreHoldsUntilItRanItsReleaseTask)
{
    klytest::MachineFixture f;
    KlyWorkLoop loopA;
    KlyWorkLoop loopB;
    f.first.loop = &loopA;
    f.second.loop = &loopB;
    ScriptedMonitorChannel channel(std::vector<uint8_t>{4, 0, 0, 0, 77});
    MonitorCommands commands(channel, f.table, KlyFunctor0<void>());
    ASSERT_TRUE(channel.run(commands));
    struct Holds
    {
        void take() { ++taken; }
        void release() { ++released; }
        void end(MonitorCommands* c)
        {
            c->notificationsOff();
            c->deactivate();
            ++ended;
        }
        std::atomic<unsigned> taken{0};
        std::atomic<unsigned> released{0};
        unsigned ended = 0;
    } holds;
    MonitorCommands* c = &commands;
    commands.holdCores(KlyFunctor0<void>(&holds, &Holds::take), KlyFunctor0<void>(&holds, &Holds::release),
                       KlyFunctor0<void>::fromCallable([&holds, c]() { holds.end(c); }));
    EXPECT_EQ(2u, holds.taken.load());
    EXPECT_EQ(1u, holds.ended);
    EXPECT_EQ(0u, holds.released.load());
    EXPECT_TRUE(commands.busy());
    // The first core works off its queue: observers on, off, its hold.
    ASSERT_TRUE(loopA.Run("CoreA@KLY"));
    waitFor([&]() { return holds.released.load() == 1; });
    loopA.Shutdown();
    EXPECT_EQ(1u, holds.released.load());
    EXPECT_TRUE(f.main0.observers.empty());
    EXPECT_TRUE(commands.busy());
    ASSERT_TRUE(loopB.Run("CoreB@KLY"));
    waitFor([&]() { return holds.released.load() == 2; });
    loopB.Shutdown();
    EXPECT_EQ(2u, holds.released.load());
    EXPECT_TRUE(f.main1.observers.empty());
    waitFor([&]() { return !commands.busy(); });
    EXPECT_FALSE(commands.busy());
}

// Id 4 on the services' own loop (as message 315 asks): the connection reads
// on that loop while a core floods it with events on another, then the client
// goes; the connection ends there and is freed once its core work ran.
TEST(MonitorOwnLoop, EventsReachAClientServedOnTheServicesLoop)
{
    klytest::MachineFixture f;
    KlyWorkLoop mainLoop;
    KlyWorkLoop coreLoop;
    f.first.loop = &coreLoop;
    f.second.loop = &coreLoop;
    ASSERT_TRUE(mainLoop.Run("Main@KLY"));
    ASSERT_TRUE(coreLoop.Run("CoreA@KLY"));
    std::unique_ptr<KlyServiceMapperImpl> mapper;
    std::vector<uint32_t> own = {4};
    std::atomic<kly::service::KlyMonitorSession*> session{nullptr};
    ASSERT_TRUE(klyloop::runOnLoop(mainLoop, [&] {
        KlyServiceMapperImpl::Settings settings;
        settings.port = 0;
        settings.ownLoopIds = own.data();
        settings.ownLoopCount = 1;
        mapper.reset(new KlyServiceMapperImpl(mainLoop, settings));
        KlyServiceMapperImpl* m = mapper.get();
        kly::service::MonitorModelTable* table = &f.table;
        std::atomic<kly::service::KlyMonitorSession*>* out = &session;
        mapper->registerHandler(4, KlyServiceHandler::fromCallable([m, table, out](KlySocketServicePD* socket) {
            kly::service::KlyMonitorSession* s = new kly::service::KlyMonitorSession(*table, KlyFunctor0<void>());
            s->start(*m, *socket);
            out->store(s);
        }));
    }));
    KlySocketServicePD client;
    client.setTimeouts(5000, 5000);
    ASSERT_TRUE(client.open("127.0.0.1", mapper->boundPort()));
    // Id 4, select 77, option 4 on.
    unsigned char request[] = {0, 0, 0, 4, 4, 0, 0, 0, 77, 1, 1, 0, 0, 0, 4};
    ASSERT_EQ(sizeof(request), client.write(request, sizeof(request)));
    waitFor([&]() { return session.load() != nullptr; });
    ASSERT_NE(nullptr, session.load());
    // A read answered behind the option, then a pass of the core's loop:
    // the subscription is in place.
    unsigned char read[] = {29, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
    ASSERT_EQ(sizeof(read), client.write(read, sizeof(read)));
    unsigned char value[20];  // no datapool: the empty value
    ASSERT_EQ(sizeof(value), client.read(value, sizeof(value)));
    ASSERT_TRUE(klyloop::runOnLoop(coreLoop, [] {}));
    Flood flood(f.first);
    coreLoop.PerformTask(&flood, 16);
    unsigned char message[23];
    ASSERT_EQ(sizeof(message), client.read(message, sizeof(message)));
    EXPECT_EQ(65, message[0]);
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 2, 0, 0, 0, 7, 1, 0, 0, 0, 7}),
              std::vector<uint8_t>(message + 1, message + 14));
    for (int i = 0; i < 5; ++i)
        coreLoop.PerformTask(&flood, 16);
    client.close();
    waitFor([&]() { return session.load()->finished(); });
    EXPECT_TRUE(session.load()->finished());
    coreLoop.Cancel(&flood);
    klyloop::runOnLoop(coreLoop, [] {});
    kly::service::KlyMonitorSession* done = session.load();
    klyloop::runOnLoop(mainLoop, [&] {
        delete done;
        mapper.reset();
    });
    coreLoop.Shutdown();
    mainLoop.Shutdown();
}

namespace {

// Records on which thread each event reference goes back.
class CountingEvents : public KlyInternalEventSystemImpl
{
public:
    CountingEvents() : KlyInternalEventSystemImpl(true) {}
    void DecrementRef(KlyEventTractor& event) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.push_back(std::this_thread::get_id());
        }
        KlyInternalEventSystemImpl::DecrementRef(event);
    }
    std::vector<std::thread::id> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::thread::id> out;
        out.swap(threads);
        return out;
    }

    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

// A core on a running loop of its own, with that event system.
class LoopCore : public klytest::StubCoreRuntime
{
public:
    explicit LoopCore(char const* name)
    {
        context.internalEventSystem = &events;
        loop.Run(name);
        klyloop::runOnLoop(loop, [this] { thread = std::this_thread::get_id(); });
    }
    ~LoopCore() override { loop.Shutdown(); }
    KlyWorkLoop* getWorkLoop() override { return &loop; }
    void publish(uint32_t group, int32_t value)
    {
        klyloop::runOnLoop(loop, [&] {
            KlyEventTractor* record = events.Create(events, group, 1, 1);
            KlyEvent handle(record);
            events.AppendValue(handle, 7, &value, sizeof(value));
            events.Publish(handle, nullptr);
            events.DecrementRef(*record);
            events.DeliverEvents();
        });
    }

    CountingEvents events;
    KlyWorkLoop loop;
    std::thread::id thread;
};

class ModelOf : public klytest::MonitorModelDouble
{
public:
    explicit ModelOf(uint32_t id) : m_id(id) {}
    uint32_t getModelId() override { return m_id; }

private:
    uint32_t m_id;
};

} // namespace

// Events of model A are queued (option 4), then the client selects B before
// the flush: nothing of A goes out, and each of A's events goes back on the
// loop of the core that delivered it, also those that A still delivers
// after the selection.
TEST(MonitorEvents, SelectingAnotherModelDropsTheQueuedEventsOnTheirCores)
{
    ModelOf a(1), b(2);
    LoopCore coreA("CoreA"), coreB("CoreB");
    coreA.context.modelContext = &a;
    coreB.context.modelContext = &b;
    kly::service::MonitorModelTable table;
    table.addCore(&coreA);
    table.addCore(&coreB);
    ScriptedMonitorChannel channel({4, 0, 0, 0, 1, 1, 1, 0, 0, 0, 4});
    {
        MonitorCommands commands(channel, table, KlyFunctor0<void>());
        ASSERT_TRUE(channel.run(commands));
        // The subscription ran on A's loop.
        klyloop::runOnLoop(coreA.loop, [] {});
        for (int i = 0; i < 3; ++i)
            coreA.publish(2, i);
        coreA.events.take();  // the publisher's own references
        channel.input = {4, 0, 0, 0, 2, 1, 1, 0, 0, 0, 4};
        channel.position = 0;
        ASSERT_TRUE(channel.run(commands));
        // B's subscription and A's unsubscription ran; A's events go on
        // coming until then, carrying the earlier selection.
        klyloop::runOnLoop(coreB.loop, [] {});
        coreA.publish(2, 9);
        klyloop::runOnLoop(coreA.loop, [] {});
        std::vector<std::thread::id> released = coreA.events.take();
        ASSERT_TRUE(commands.flush());
        EXPECT_TRUE(channel.output.empty()) << "nothing of A is sent";
        // Three queued ones and the late one, each on A's loop (the late
        // one's publisher reference too).
        ASSERT_GE(released.size(), 4u);
        for (std::thread::id t : released)
            EXPECT_EQ(coreA.thread, t);
        EXPECT_TRUE(coreB.events.take().empty());
        // B's events do arrive.
        coreB.publish(2, 5);
        klyloop::runOnLoop(coreB.loop, [] {});
        ASSERT_TRUE(commands.flush());
        EXPECT_EQ(65, channel.output.empty() ? 0 : channel.output[0]);
        commands.notificationsOff();
        commands.deactivate();
        klyloop::runOnLoop(coreA.loop, [] {});
        klyloop::runOnLoop(coreB.loop, [] {});
        while (commands.busy())
            klyloop::sleepMs(1);
    }
}
