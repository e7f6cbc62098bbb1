// The single-instance component: it holds the loader until the start-up
// configuration has answered its request for the instance name, and passes
// signals of later starts on as message 4 once the run is up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "main/KlySingleInstance.h"
#include "workloop/KlyWorkLoop.h"
#include "startup/KlyStartupConfigReceiver.h"

namespace {

// Loader stub that also acts as the task performer, passing tasks on to a work loop of its own.
// The messenger is borrowed and has to outlive it.
class FakeLoader : public KlyPluginLoader, public KlyTaskPerformer
{
public:
    explicit FakeLoader(KlyMessenger* m) : m_messenger(m), m_loop(65535) {}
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
            return m_messenger;
        // The cast matters: with two base classes the KlyTaskPerformer part can sit at another
        // address than the object, and a void pointer can no longer be adjusted by the caller.
        if (id == KLY_IID_TASK_PERFORMER)
            return static_cast<KlyTaskPerformer*>(this);
        return nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}
    bool PerformTask(kly::Task* t, unsigned p) override { return m_loop.PerformTask(t, p); }
    void PerformTaskDelayed(kly::Task* t, unsigned d, unsigned p) override { m_loop.PerformTaskDelayed(t, d, p); }
    void Cancel(kly::Task* t) override { m_loop.Cancel(t); }
    KlyWorkLoop* GetMainWorkLoop() override { return &m_loop; }

private:
    KlyMessenger* m_messenger;
    KlyWorkLoop m_loop;
};

// Reduces the published messages to their ids in order, so one comparison catches a missing, extra
// or misplaced message.
std::vector<uint32_t> ids(klytest::FakeMessenger const& m)
{
    std::vector<uint32_t> r;
    for (auto const& p : m.published)
        r.push_back(p.id);
    return r;
}

TEST(SingleInstance, HoldsUntilTheConfigurationHasAnswered)
{
    klytest::FakeMessenger m;
    FakeLoader loader(&m);
    KlyStartupConfigReceiver config(KlyPath(), nullptr);
    std::string text = "INIT MESSAGE 3 STRBUF \"My/Instance\"\n";
    ASSERT_TRUE(config.config().parseText(text.data(), static_cast<unsigned>(text.size()), KlyPath("/x/k.cfg")));
    KlySingleInstance single;
    ASSERT_TRUE(single.bind(&loader));
    // The receiver must be bound before start; otherwise request 80 finds nobody and the name is
    // never delivered.
    ASSERT_TRUE(config.bind(&loader));
    single.start();
    m.deliverAll();
    // hold, request (with its receipt: one receiver), the name, done, release
    EXPECT_EQ((std::vector<uint32_t>{6, 80, 82, 3, 81, 7}), ids(m));
    // Entry 2 is receipt 82, whose first parameter counts the receivers of request 80: here the
    // configuration alone.
    EXPECT_EQ(1u, m.published[2].u(0));
    EXPECT_TRUE(single.isFinished());
    EXPECT_STREQ("My/Instance", single.getInstanceName());
    config.unbind();
    single.unbind();
    EXPECT_EQ(0u, m.subscriptionCount(&single));
}

TEST(SingleInstance, WithoutAConfigurationItReleasesAtOnce)
{
    klytest::FakeMessenger m;
    FakeLoader loader(&m);
    KlySingleInstance single;
    ASSERT_TRUE(single.bind(&loader));
    single.start();
    single.start();  // only once
    m.deliverAll();
    // The receipt reports 0 receivers, so release 7 follows directly, without 3 or 81. A second
    // start that took effect would show up as another 6.
    EXPECT_EQ((std::vector<uint32_t>{6, 80, 82, 7}), ids(m));
    EXPECT_EQ(0u, m.published[2].u(0));
    EXPECT_EQ(nullptr, single.getInstanceName());
    single.unbind();
}

TEST(SingleInstance, SignalsWaitForTheRunToBeUp)
{
    klytest::FakeMessenger m;
    FakeLoader loader(&m);
    KlySingleInstance single;
    ASSERT_TRUE(single.bind(&loader));
    single.onOtherInstance();  // before the run: kept
    EXPECT_TRUE(m.published.empty());
    // Going up through level 0 publishes the kept signal within the call itself; no deliverAll is
    // needed.
    EXPECT_EQ(0, single.HandleRunlevel(0, 1));
    EXPECT_EQ((std::vector<uint32_t>{4}), ids(m));
    // Level 500 comes back unchanged and adds no message: the next check finds just one more 4,
    // from the new signal.
    EXPECT_EQ(500, single.HandleRunlevel(500, 1));
    single.onOtherInstance();  // while running: at once
    EXPECT_EQ((std::vector<uint32_t>{4, 4}), ids(m));
    // Going down through level 0 ends the run, so the following signal leaves the count at 2.
    single.HandleRunlevel(0, -1);
    single.onOtherInstance();  // after the run: kept again
    EXPECT_EQ(2u, m.published.size());
    single.unbind();
}

} // namespace
