// The service plug-in's components driven as the loader and the run manager
// drive them, over a recording messenger: run-level answers, what they
// publish and register, the configuration messages and the holds.
#include "KlyServiceComponents.h"

#include "KlyFakeMessenger.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyRemoteFramebufferImpl.h"
#include "KlyServiceMapperImpl.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyDebugMode.h"
#include "workloop/KlyWorkLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kly::service;

namespace {

// Drives the mapper, frame buffer and report components by hand, with no run manager and no
// running loop. FakeLoader hands out a recording messenger and itself as task performer, and
// start() gives it to a component and initializes it. The tests then call HandleMessage,
// HandleInterface and HandleRunlevel directly and read back what was published or registered.
// Order matters: configuration messages and the mapper interface must arrive before the run level
// that uses them. The loader and the mapper double are declared before the components, so they
// outlive them.
class FakeLoader : public KlyPluginLoader, public KlyTaskPerformer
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
            return &messenger;
        // The result travels as void*, so it has to point at the KlyTaskPerformer base. This class
        // has two interface bases, and a plain this would give the address of the whole object
        // instead.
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

    klytest::FakeMessenger messenger;
    // Never run: the mapper's sockets only register with it.
    KlyWorkLoop loop;
};

// The loader has to be set before initialize(), which answers false without it. A failed
// ASSERT_TRUE here only leaves this helper; the calling test carries on.
template <typename C>
void start(C& component, FakeLoader& loader)
{
    component.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, static_cast<KlyPluginLoader*>(&loader));
    ASSERT_TRUE(component.initialize());
}

// The caller keeps the handle: it appends the parameters in the order the component reads them,
// passes the message to HandleMessage and destroys it itself afterwards.
KlyMsgHandle message(klytest::FakeMessenger& m, uint32_t id)
{
    return m.CreateMsg(id, 0);
}

// Picks the interface announcements for one id. Parameter 0 is the interface id and parameter 2
// the version the tests compare. The results are copies, so later publishing does not disturb
// them.
std::vector<klytest::FakeMessage> interfaces(FakeLoader& l, uint32_t id)
{
    std::vector<klytest::FakeMessage> r;
    for (auto const& m : l.messenger.publishedWithId(KLY_MID_SYS_INTERFACE))
        if (m.u(0) == id)
            r.push_back(m);
    return r;
}

TEST(ServiceComponents, InitializeNeedsTheLoader)
{
    MapperComponent m;
    RemoteFramebufferComponent r;
    ReportComponent p;
    EXPECT_FALSE(m.initialize());
    EXPECT_FALSE(r.initialize());
    EXPECT_FALSE(p.initialize());
}

TEST(ServiceComponents, RunLevelAnswers)
{
    FakeLoader loader;
    klytest::RecordingServiceMapper mapper;
    MapperComponent m;
    RemoteFramebufferComponent r;
    ReportComponent p;
    start(m, loader);
    start(r, loader);
    start(p, loader);
    // Port 0 lets the system pick a free port, so the test depends on no fixed one. The message
    // has to be handled before the mapper component reaches level 100, where it creates its
    // listener.
    KlyMsgHandle port = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
    loader.messenger.AppendMsgParamUInt16(port, 0);
    m.HandleMessage(port);
    loader.messenger.DestroyMsg(port);
    // The mapper ready at 101, as published.
    r.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &mapper);
    p.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &mapper);
    struct Row
    {
        KlyMsgReceiver* component;
        uint16_t level;
        int8_t direction;
        uint16_t answer;
    };
    // The rows run in order on the same three components, so each builds on the state left by
    // those before it. Direction 1 is up and -1 down, and an answer never lies against the
    // direction asked. The report component, for example, answers 101 at 0 going up, then 102 at
    // 65535 and 101 at 102 going down.
    std::vector<Row> const rows = {
        {&m, 0, 1, 100},      {&m, 100, 1, 100},   {&m, 752, 1, 752},    {&m, 65535, -1, 100},
        {&m, 100, -1, 100},   {&r, 0, 1, 751},     {&r, 751, 1, 752},    {&r, 752, 1, 752},
        {&r, 65535, 1, 65535}, {&r, 65535, -1, 751}, {&r, 751, -1, 751},  {&p, 0, 1, 101},
        {&p, 101, 1, 101},    {&p, 65535, -1, 102}, {&p, 102, -1, 101},  {&p, 101, -1, 101},
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].answer, rows[i].component->HandleRunlevel(rows[i].level, rows[i].direction));
        // Row 1 is the mapper component's step up to 100. The check has to sit inside the loop,
        // because row 4 takes the component down at 100 again and the object is gone by the end.
        if (i == 1)
        {
            // The mapper exists from 100 up and is published as 55, version 101.
            ASSERT_NE(nullptr, m.mapperObject());
            auto published = interfaces(loader, KLY_IID_SERVICE_MAPPER);
            ASSERT_EQ(1u, published.size());
            EXPECT_EQ(101u, published[0].u(2));
        }
    }
    EXPECT_EQ(nullptr, m.mapperObject());
    EXPECT_EQ(nullptr, r.object());
    EXPECT_EQ(nullptr, p.object());
    // 56 at 751 with version 752, 59 at 101 with version 102; ids 1 and 5
    // registered going up and withdrawn at 65535 going down.
    auto rfb = interfaces(loader, KLY_IID_REMOTE_FRAMEBUFFER);
    ASSERT_EQ(1u, rfb.size());
    EXPECT_EQ(752u, rfb[0].u(2));
    auto rep = interfaces(loader, KLY_IID_REPORT_SERVICE);
    ASSERT_EQ(1u, rep.size());
    EXPECT_EQ(102u, rep[0].u(2));
    // The order comes from the table: the frame buffer goes down from 65535 in row 9, the report
    // component in row 13. Comparing the whole list also shows that the lower levels that follow
    // withdraw nothing a second time.
    EXPECT_EQ(std::vector<uint32_t>({KLY_SID_REMOTE_FRAMEBUFFER, KLY_SID_REPORT}), mapper.unregistered);
    m.shutdown();
    r.shutdown();
    p.shutdown();
}

TEST(ServiceComponents, PortMessageCountsOnlyBeforeTheMapper)
{
    FakeLoader loader;
    MapperComponent m;
    start(m, loader);
    KlyMsgHandle first = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
    loader.messenger.AppendMsgParamUInt16(first, 0);
    // The address is an optional second parameter; RunLevelAnswers sends the port alone.
    loader.messenger.AppendMsgParamPtr(first, "127.0.0.1");
    m.HandleMessage(first);
    m.HandleRunlevel(100, 1);
    ASSERT_NE(nullptr, m.mapperObject());
    EXPECT_TRUE(m.mapperObject()->isListening());
    KlyMsgHandle late = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
    loader.messenger.AppendMsgParamUInt16(late, 1234);
    m.HandleMessage(late);
    // The stored port stays at the 0 of the first message; the late 1234 is dropped because the
    // mapper already exists.
    EXPECT_EQ(0u, m.port());
    m.HandleRunlevel(100, -1);
    loader.messenger.DestroyMsg(first);
    loader.messenger.DestroyMsg(late);
    m.shutdown();
}

TEST(ServiceComponents, PortMessageWhoseParameterCannotBeReadChangesNothing)
{
    FakeLoader loader;
    MapperComponent m;
    start(m, loader);
    KlyMsgHandle set = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
    // A value set beforehand makes a wrongly stored 0 or a leftover visible. No run level is
    // raised here, so nothing ever listens on 4321.
    loader.messenger.AppendMsgParamUInt16(set, 4321);
    m.HandleMessage(set);
    ASSERT_EQ(4321u, m.port());
    struct Case
    {
        char const* what;
        bool pointerFirst;  // a pointer where the port number belongs
    } const cases[] = {
        {"no parameter", false},
        {"a parameter of another type", true},
    };
    for (Case const& c : cases)
    {
        KlyMsgHandle bad = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
        if (c.pointerFirst)
            loader.messenger.AppendMsgParamPtr(bad, "127.0.0.2");
        m.HandleMessage(bad);
        EXPECT_EQ(4321u, m.port()) << c.what;
        loader.messenger.DestroyMsg(bad);
    }
    loader.messenger.DestroyMsg(set);
    m.shutdown();
}

TEST(ServiceComponents, AddressThatIsNoAddressFailsToListen)
{
    FakeLoader loader;
    MapperComponent m;
    start(m, loader);
    KlyMsgHandle port = message(loader.messenger, KLY_MID_KLY_SERVICE_MAPPER_PORT);
    loader.messenger.AppendMsgParamUInt16(port, 0);
    loader.messenger.AppendMsgParamPtr(port, "not an address at all");
    m.HandleMessage(port);
    m.HandleRunlevel(100, 1);
    // The mapper object is created even when it cannot listen, so a non-null mapperObject() does
    // not mean the port is open; isListening() tells the two apart.
    ASSERT_NE(nullptr, m.mapperObject());
    EXPECT_FALSE(m.mapperObject()->isListening());
    m.HandleRunlevel(100, -1);
    loader.messenger.DestroyMsg(port);
    m.shutdown();
}

TEST(ServiceComponents, MapperReadyTooLateCreatesNoServices)
{
    FakeLoader loader;
    klytest::RecordingServiceMapper mapper;
    RemoteFramebufferComponent r;
    ReportComponent p;
    start(r, loader);
    start(p, loader);
    // The same level calls create the services in RunLevelAnswers, where the mapper is ready at
    // 101. With 753 both components stay without an object and register no handler.
    r.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 753, &mapper);
    p.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 753, &mapper);
    r.HandleRunlevel(751, 1);
    p.HandleRunlevel(101, 1);
    EXPECT_EQ(nullptr, r.object());
    EXPECT_EQ(nullptr, p.object());
    EXPECT_TRUE(mapper.handlers.empty());
    r.shutdown();
    p.shutdown();
}

TEST(ServiceComponents, SecondReportTargetIsIgnored)
{
    FakeLoader loader;
    klytest::RecordingServiceMapper mapper;
    mapper.loop = &loader.loop;
    KlySocketServicePD target;
    ASSERT_TRUE(target.open(0, "127.0.0.1"));
    ReportComponent p;
    start(p, loader);
    p.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &mapper);
    KlyMsgHandle first = message(loader.messenger, KLY_MID_KLY_REPORT_TARGET);
    // A report target carries the address first and the port second, the reverse of the mapper's
    // port message.
    loader.messenger.AppendMsgParamPtr(first, "127.0.0.1");
    loader.messenger.AppendMsgParamUInt16(first, target.getLocalPort());
    KlyMsgHandle second = message(loader.messenger, KLY_MID_KLY_REPORT_TARGET);
    loader.messenger.AppendMsgParamPtr(second, "127.0.0.1");
    // Port 1 differs from the listening target, so a second message that replaced the first would
    // lead the connection away from it.
    loader.messenger.AppendMsgParamUInt16(second, 1);
    p.HandleMessage(first);
    p.HandleMessage(second);
    p.HandleRunlevel(101, 1);
    // Connected to the first target: no shut-down, no handler for id 5.
    EXPECT_TRUE(loader.messenger.publishedWithId(KLY_MID_RUN_SHUTDOWN).empty());
    EXPECT_TRUE(mapper.handlers.empty());
    KlySocketServicePD accepted;
    // Accepting works although no loop runs: the system completes the connection and keeps it
    // waiting on the listening socket. It proves that the component reached the first target.
    EXPECT_TRUE(target.accept(accepted));
    p.HandleRunlevel(101, -1);
    loader.messenger.DestroyMsg(first);
    loader.messenger.DestroyMsg(second);
    p.shutdown();
}

TEST(ServiceComponents, UnreachableReportTargetShutsDown)
{
    FakeLoader loader;
    klytest::RecordingServiceMapper mapper;
    mapper.loop = &loader.loop;
    unsigned short closed = 0;
    {
        // The probe borrows a free port from the system and gives it up at the end of the block.
        // That leaves a port number on which nothing listens, so connecting to it fails.
        KlySocketServicePD probe;
        ASSERT_TRUE(probe.open(0, "127.0.0.1"));
        closed = probe.getLocalPort();
    }
    ReportComponent p;
    start(p, loader);
    p.HandleInterface(KLY_IID_SERVICE_MAPPER, KLY_INTERFACE_TOKEN, 101, &mapper);
    KlyMsgHandle target = message(loader.messenger, KLY_MID_KLY_REPORT_TARGET);
    loader.messenger.AppendMsgParamPtr(target, "127.0.0.1");
    loader.messenger.AppendMsgParamUInt16(target, closed);
    p.HandleMessage(target);
    p.HandleRunlevel(101, 1);
    // The loop is never run, so the shut-down message must have been published within the
    // HandleRunlevel call itself, and just once.
    EXPECT_EQ(1u, loader.messenger.publishedWithId(KLY_MID_RUN_SHUTDOWN).size());
    p.HandleRunlevel(101, -1);
    loader.messenger.DestroyMsg(target);
    p.shutdown();
}

} // namespace
