// The four service components on a running main loop with the real mapper,
// the viewer (id 1), monitor (id 4) and report (id 5) each on a services
// loop of its own (message 315), against loopback clients: clients that
// connect and leave, a run going down with clients attached or in the middle
// of a command, and a second client whose call waits on the busy loop while
// its id is withdrawn. Every case ends with no socket handed out, no own
// loop left and every run-level hold released.
#include "KlyServiceComponents.h"

#include "KlyFakeMessenger.h"
#include "KlyInterfaceIds.h"
#include "KlyServiceMapperImpl.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using namespace kly::service;
using klyloop::runOnLoop;

namespace {

// The fake messenger, usable from the services' loops: holds are published
// there.
class LockedMessenger : public klytest::FakeMessenger
{
public:
    KlyMsgHandle CreateMsg(uint32_t id, uint32_t receipt) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::CreateMsg(id, receipt);
    }
    void DestroyMsg(KlyMsgHandle h) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        FakeMessenger::DestroyMsg(h);
    }
    bool PublishMsg(KlyMsgHandle h) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::PublishMsg(h);
    }
    bool PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::PublishInterface(id, token, version, object);
    }
    bool AppendMsgParamUInt16(KlyMsgHandle h, uint16_t v) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::AppendMsgParamUInt16(h, v);
    }
    bool AppendMsgParamUInt32(KlyMsgHandle h, uint32_t v) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::AppendMsgParamUInt32(h, v);
    }
    uint32_t GetMsgId(KlyMsgHandle h) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::GetMsgId(h);
    }
    bool GetMsgParamUInt16(KlyMsgHandle h, uint8_t i, uint16_t& v) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::GetMsgParamUInt16(h, i, v);
    }
    bool GetMsgParamUInt32(KlyMsgHandle h, uint8_t i, uint32_t& v) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::GetMsgParamUInt32(h, i, v);
    }
    bool GetMsgParamPtr(KlyMsgHandle h, uint8_t i, void*& v) override
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return FakeMessenger::GetMsgParamPtr(h, i, v);
    }
    size_t count(uint32_t id)
    {
        std::lock_guard<std::recursive_mutex> l(m);
        return publishedWithId(id).size();
    }

    std::recursive_mutex m;
};

class Loader : public KlyPluginLoader, public KlyTaskPerformer
{
public:
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        if (token != KLY_INTERFACE_TOKEN)
            return nullptr;
        if (id == KLY_IID_MESSENGER)
            return static_cast<KlyMessenger*>(&messenger);
        if (id == KLY_IID_TASK_PERFORMER)
            return static_cast<KlyTaskPerformer*>(this);
        return nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}
    bool PerformTask(kly::Task* task, unsigned priority) override { return loop.PerformTask(task, priority); }
    void PerformTaskDelayed(kly::Task* task, unsigned ms, unsigned priority) override
    {
        loop.PerformTaskDelayed(task, ms, priority);
    }
    void Cancel(kly::Task* task) override { loop.Cancel(task); }
    KlyWorkLoop* GetMainWorkLoop() override { return &loop; }

    LockedMessenger messenger;
    KlyWorkLoop loop;
};

// A loopback client that has sent its service id (5 s limits).
std::unique_ptr<KlySocketServicePD> client(uint16_t port, uint32_t id)
{
    std::unique_ptr<KlySocketServicePD> c(new KlySocketServicePD());
    c->setTimeouts(5000, 5000);
    EXPECT_TRUE(c->open("127.0.0.1", port));
    unsigned char bytes[4] = {0, 0, 0, static_cast<unsigned char>(id)};
    EXPECT_EQ(4u, c->write(bytes, 4));
    return c;
}

std::vector<unsigned char> readSome(KlySocketServicePD& c, unsigned n)
{
    std::vector<unsigned char> b(n);
    if (c.read(b.data(), n) != n)
        b.clear();
    return b;
}

bool closedByService(KlySocketServicePD& c)
{
    unsigned char byte;
    return c.read(&byte, 1) == static_cast<unsigned>(KlySocketServicePD::Failed);
}

// What a served client of each id gets first: the viewer's and the report
// stream's greetings, the monitor's answer to 02 07.
void expectServed(KlySocketServicePD& c, uint32_t id)
{
    if (id == KLY_SID_MONITOR)
    {
        unsigned char request[2] = {2, 7};
        ASSERT_EQ(2u, c.write(request, 2));
        EXPECT_EQ((std::vector<unsigned char>{3, 7, 0, 0}), readSome(c, 4));
    }
    else if (id == KLY_SID_REMOTE_FRAMEBUFFER)
        EXPECT_EQ((std::vector<unsigned char>{7, 0, 0, 0}), readSome(c, 4));
    else
        EXPECT_EQ((std::vector<unsigned char>{0, 2, 0, 0}), readSome(c, 4));
}

class OwnLoops : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(loader.loop.Run("Main@KLY")); }
    void TearDown() override
    {
        runOnLoop(loader.loop, [&] {
            report.shutdown();
            monitor.shutdown();
            viewer.shutdown();
            mapperComponent.shutdown();
        });
        loader.loop.Shutdown();
    }

    void message(ServiceComponent& c, uint32_t id, std::function<void(KlyMsgHandle)> fill)
    {
        KlyMsgHandle m = loader.messenger.CreateMsg(id, 0);
        fill(m);
        c.HandleMessage(m);
        loader.messenger.DestroyMsg(m);
    }

    void up(std::vector<uint32_t> const& own)
    {
        ASSERT_TRUE(runOnLoop(loader.loop, [&] {
            ServiceComponent* all[] = {&mapperComponent, &viewer, &monitor, &report};
            for (ServiceComponent* c : all)
            {
                c->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, static_cast<KlyPluginLoader*>(&loader));
                ASSERT_TRUE(c->initialize());
            }
            message(mapperComponent, KLY_MID_KLY_SERVICE_MAPPER_PORT,
                    [&](KlyMsgHandle m) { loader.messenger.AppendMsgParamUInt16(m, 0); });
            for (uint32_t id : own)
                message(mapperComponent, KLY_MID_KLY_SERVICE_MAPPER_OWN_WORKLOOP,
                        [&](KlyMsgHandle m) { loader.messenger.AppendMsgParamUInt32(m, id); });
            for (ServiceComponent* c : all)
                c->HandleRunlevel(0, 1);
            mapperComponent.HandleRunlevel(100, 1);
            mapper = mapperComponent.mapperObject();
            ASSERT_NE(nullptr, mapper);
            for (ServiceComponent* c : all)
                c->HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101,
                                   static_cast<KlyServiceMapper*>(mapper));
            report.HandleRunlevel(101, 1);
            viewer.HandleRunlevel(751, 1);
            monitor.HandleRunlevel(752, 1);
        }));
        port = mapper->boundPort();
    }

    // The holds published so far are all released (within 10 s).
    bool holdsReleased()
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (loader.messenger.count(KLY_MID_RUN_RUNLEVEL_LOCK) == loader.messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK))
                return true;
            klyloop::sleepMs(5);
        }
        return false;
    }

    // No socket is handed out and no own loop is left (within 10 s).
    bool clean()
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (mapper->handedOut() == 0 && mapper->liveOwnLoops() == 0)
                return true;
            klyloop::sleepMs(5);
        }
        return false;
    }

    void level(ServiceComponent& c, uint16_t l)
    {
        ASSERT_TRUE(runOnLoop(loader.loop, [&] { c.HandleRunlevel(l, -1); }));
    }

    // The run going down as the run manager takes it: each level once its
    // holds are released. At 102 the attached report client acknowledges
    // the end byte.
    void down(KlySocketServicePD* reportClient)
    {
        ServiceComponent* all[] = {&mapperComponent, &viewer, &monitor, &report};
        for (ServiceComponent* c : all)
            level(*c, 65535);
        level(monitor, 1000);
        level(monitor, 752);
        EXPECT_TRUE(holdsReleased()) << "752";
        level(viewer, 751);
        level(report, 102);
        if (reportClient != nullptr)
        {
            EXPECT_EQ((std::vector<unsigned char>{0}), readSome(*reportClient, 1));
            unsigned char ack = 1;
            EXPECT_EQ(1u, reportClient->write(&ack, 1));
        }
        EXPECT_TRUE(holdsReleased()) << "102";
        level(report, 101);
        EXPECT_TRUE(clean());
        level(mapperComponent, 100);
    }

    Loader loader;
    MapperComponent mapperComponent;
    RemoteFramebufferComponent viewer;
    MonitorComponent monitor;
    ReportComponent report;
    KlyServiceMapperImpl* mapper = nullptr;
    uint16_t port = 0;
};

uint32_t const kIds[] = {KLY_SID_REMOTE_FRAMEBUFFER, KLY_SID_MONITOR, KLY_SID_REPORT};

TEST_F(OwnLoops, ClientsConnectAndLeaveThenTheRunGoesDownWithClientsAttached)
{
    up({1, 4, 5});
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        for (uint32_t id : kIds)
        {
            auto c = client(port, id);
            expectServed(*c, id);
        }
        // The clients left: each service let its socket go on its loop, and
        // each loop ended with its last socket.
        EXPECT_TRUE(clean());
    }
    std::vector<std::unique_ptr<KlySocketServicePD>> attached;
    for (uint32_t id : kIds)
    {
        attached.push_back(client(port, id));
        expectServed(*attached.back(), id);
    }
    down(attached[2].get());
    for (auto& c : attached)
        EXPECT_TRUE(closedByService(*c));
    EXPECT_TRUE(holdsReleased());
}

// The report client left and its loop went with it: going down, nothing is
// held at 102 and the loop that went is not used.
TEST_F(OwnLoops, ReportClientThatLeftGetsNoShutdownHold)
{
    up({1, 4, 5});
    {
        auto c = client(port, KLY_SID_REPORT);
        expectServed(*c, KLY_SID_REPORT);
    }
    EXPECT_TRUE(clean());
    down(nullptr);
    EXPECT_EQ(0u, loader.messenger.count(KLY_MID_RUN_RUNLEVEL_LOCK));
}

// A monitor command and a frame request half sent when the run goes down.
TEST_F(OwnLoops, RunGoesDownInTheMiddleOfACommand)
{
    up({1, 4, 5});
    auto m = client(port, KLY_SID_MONITOR);
    expectServed(*m, KLY_SID_MONITOR);
    unsigned char half[] = {98, 'K', 'L'};
    ASSERT_EQ(3u, m->write(half, 3));
    unsigned char partial[] = {23, 1, 0};
    auto m2 = client(port, KLY_SID_MONITOR);
    expectServed(*m2, KLY_SID_MONITOR);
    ASSERT_EQ(3u, m2->write(partial, 3));
    auto v = client(port, KLY_SID_REMOTE_FRAMEBUFFER);
    expectServed(*v, KLY_SID_REMOTE_FRAMEBUFFER);
    down(nullptr);
    EXPECT_TRUE(closedByService(*m));
    EXPECT_TRUE(closedByService(*m2));
    EXPECT_TRUE(closedByService(*v));
}

// The id's loop is busy when the second client arrives, so its call waits
// there; message 101 withdraws the id meanwhile. The waiting call finds no
// handler and closes its socket; the first client is still served.
class Withdrawn : public OwnLoops, public ::testing::WithParamInterface<uint32_t>
{
};

TEST_P(Withdrawn, SecondClientQueuedWhileTheIdIsWithdrawn)
{
    uint32_t const id = GetParam();
    up({id});
    auto a = client(port, id);
    expectServed(*a, id);
    KlyWorkLoop* own = mapper->ownLoop(id);
    ASSERT_NE(nullptr, own);
    std::atomic<bool> busy{true}, blocking{false};
    klyloop::FunctionTask hold([&] {
        blocking = true;
        while (busy)
            klyloop::sleepMs(1);
    });
    ASSERT_TRUE(own->PerformTask(&hold, 16));
    for (int i = 0; i < 2000 && !blocking; ++i)
        klyloop::sleepMs(5);
    auto b = client(port, id);
    for (int i = 0; i < 2000 && mapper->handedOut() < 2; ++i)
        klyloop::sleepMs(5);
    ASSERT_EQ(2u, mapper->handedOut()) << "the second call waits on the busy loop";
    ServiceComponent& c = id == KLY_SID_MONITOR  ? static_cast<ServiceComponent&>(monitor)
                          : id == KLY_SID_REPORT ? static_cast<ServiceComponent&>(report)
                                                 : static_cast<ServiceComponent&>(viewer);
    ASSERT_TRUE(runOnLoop(loader.loop, [&] { message(c, KLY_MID_RUN_SHUTDOWN, [](KlyMsgHandle) {}); }));
    busy = false;
    EXPECT_TRUE(closedByService(*b));
    if (id == KLY_SID_MONITOR)
        expectServed(*a, id);
    for (int i = 0; i < 2000 && hold.finishedCount() == 0; ++i)
        klyloop::sleepMs(5);
    down(id == KLY_SID_REPORT ? a.get() : nullptr);
    EXPECT_TRUE(closedByService(*a));
    EXPECT_TRUE(holdsReleased());
}

INSTANTIATE_TEST_SUITE_P(Ids, Withdrawn, ::testing::ValuesIn(kIds));

} // namespace
