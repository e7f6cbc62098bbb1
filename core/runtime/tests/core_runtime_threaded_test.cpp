// Core runtimes on real work loops: users 1 and 2 on "1@KLY" (2 hosted by
// 1), user 3 on the main loop; wake-ups from other threads and other cores'
// commits, the stop that holds the run level, and teardown while another
// thread keeps publishing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#  include <pthread.h>
#endif

#include "KlyCoreRuntimeIntegrator.h"
#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyTraceRecorder.h"
#include "core_runtime_test_support.h"
#include "messenger/KlyMessenger.h"
#include "workloop/KlyWorkLoop.h"

namespace {

// Checks cores on real threads: where their events arrive, what wakes them, and how stop and
// teardown behave under load. Cores builds three integrators, subscribes a recorder on each core
// and starts, stops and dismantles them together; the recorder notes user, group and thread name
// in a locked Seen. The test thread publishes and then polls with waitFor, because delivery
// happens on other threads at an unknown time. The last test leaves Cores out and creates a host
// and its guest by hand, to see a failed creation.
std::string threadName()
{
#if !defined(_WIN32)
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#else
    return "";
#endif
}

using klytest::waitFor;

// What a subscriber on one core saw, written on the core's thread.
struct Seen
{
    // Guards the three maps, which the core threads write while the test thread reads them.
    std::mutex mutex;
    std::map<unsigned, std::vector<std::string>> threadsByUser;
    std::map<unsigned, unsigned> eventsByUser;
    std::map<unsigned, unsigned> datapoolByUser;

    // Has to be called on the core's own thread, since it records the name of the calling thread.
    void note(unsigned user, unsigned group)
    {
        std::string name = threadName();
        std::lock_guard<std::mutex> lock(mutex);
        if (group == 4)
            ++datapoolByUser[user];
        else
            ++eventsByUser[user];
        threadsByUser[user].push_back(name);
    }
    // The index operator adds a zero entry for a user not seen yet, so even this read can change
    // the map and needs the lock.
    unsigned events(unsigned user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return eventsByUser[user];
    }
    unsigned datapool(unsigned user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datapoolByUser[user];
    }
    std::vector<std::string> threads(unsigned user)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threadsByUser[user];
    }
};

class Cores
{
public:
    Cores()
    {
        mainLoop.Run("main");
        integrators.push_back(KlyCoreRuntimeIntegrator::createOwnLoop(1));
        integrators.push_back(KlyCoreRuntimeIntegrator::createHosted(2, integrators[0]));
        integrators.push_back(KlyCoreRuntimeIntegrator::createOnMainLoop(3, &mainLoop));
        for (auto* i : integrators)
        {
            // The call stands left of &&, so the remaining cores are still created after a
            // failure, and created stays false once one has failed.
            created = i->create(&messenger, &context, &mainLoop, nullptr, nullptr) && created;
            if (i->getCore() == nullptr)
                continue;
            unsigned user = i->getUser();
            // Before the start nothing runs on the core's loop.
            i->getCore()->getEventSystem()->Subscribe(
                SubscribeToAll, 0, 0, this, KlyInternalEventSystemImpl::Handler::fromCallable([this, user](KlyEventHandle e) {
                    KlyEvent ev(e);
                    unsigned group = 0;
                    ev.getSystem()->GetGroupId(ev, group);
                    // Step markers and results of group 5 are left out, so the counts hold just
                    // the tests' own events and datapool changes.
                    if (group == 6 || group == 4)
                        seen.note(user, group);
                }));
        }
    }
    ~Cores() { teardown(); }

    void start()
    {
        for (auto* i : integrators)
            i->start();
    }
    void stop()
    {
        for (auto* i : integrators)
            i->stop(&messenger);
    }
    // Runs twice when a test calls it before the destructor; the empty list ends the second run.
    // The loops are halted before the first core is destroyed, since core 2 runs on core 1's loop.
    // Cores go in reverse, guest before host, and the integrators are freed after that, because
    // the guest was given a pointer to its host.
    void teardown()
    {
        if (integrators.empty())
            return;
        for (auto* i : integrators)
            i->haltLoop();
        for (size_t n = integrators.size(); n > 0; --n)
            integrators[n - 1]->destroy(&context);
        for (auto* i : integrators)
            KlyCoreRuntimeIntegrator::destroy(i);
        integrators.clear();
        mainLoop.Shutdown();
    }
    void publishExternal(unsigned group, unsigned id)
    {
        KlyExternalEventSystemImpl& s = context.external;
        KlyEventHandle h = KlyEventHandle::adopt(s.Create(s, group, id, id));
        KlyEvent e(h);
        s.Publish(e, nullptr);
    }

    klytest::CoreTestModelContext context;
    klytest::LockedMessenger messenger;
    KlyWorkLoop mainLoop{0};
    std::vector<KlyCoreRuntimeIntegrator*> integrators;
    Seen seen;
    bool created = true;
};

TEST(CoreRuntimeThreaded, CoresRunOnTheirLoopsAndWakeForEventsAndCommits)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime_Init});
    Cores c;
    ASSERT_TRUE(c.created);
    EXPECT_TRUE(trace.contains("[KlyCoreRuntimeIntegrator::create] reusing existing thread"));
    EXPECT_EQ(c.messenger.count(1), 3u);  // interface 50 for each core
    // An event sent before the start waits for it.
    c.publishExternal(6, 1);
    // Set before the start, so that the first commit of user 2 already changes item 5 for user 1.
    c.context.access.changeOnCommit(2, 1, 5);
    c.start();
    EXPECT_TRUE(trace.contains("[KlyCoreRuntimeIntegrator::start] core startet on an own thread"));
    ASSERT_TRUE(waitFor([&] { return c.seen.events(1) >= 1 && c.seen.events(2) >= 1 && c.seen.events(3) >= 1; }));
    // From a foreign thread.
    std::thread([&] { c.publishExternal(6, 2); }).join();
    ASSERT_TRUE(waitFor([&] { return c.seen.events(1) >= 2 && c.seen.events(2) >= 2 && c.seen.events(3) >= 2; }));
    // User 2's first commit after the start woke user 1 with one group-4 event.
    ASSERT_TRUE(waitFor([&] { return c.seen.datapool(1) >= 1; }));
    // The wait above would also be satisfied by two events; the pause gives a surplus one time to
    // arrive before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(c.seen.datapool(1), 1u);
    EXPECT_EQ(c.seen.datapool(2), 0u);
#if !defined(_WIN32)
    for (auto const& n : c.seen.threads(1))
        EXPECT_EQ(n, "1@KLY");
    for (auto const& n : c.seen.threads(2))
        EXPECT_EQ(n, "1@KLY");
    for (auto const& n : c.seen.threads(3))
        EXPECT_EQ(n, "main");
#endif
    // Number of messages before the stop, and thus the index of the first one that follows it.
    unsigned before = static_cast<unsigned>(c.messenger.ids().size());
    c.stop();
    ASSERT_TRUE(waitFor([&] { return c.messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK) == 3; }));
    EXPECT_EQ(c.messenger.count(KLY_MID_RUN_RUNLEVEL_LOCK), 3u);
    std::vector<uint32_t> ids = c.messenger.ids();
    // Every hold goes out before the first release.
    EXPECT_EQ(ids[before], KLY_MID_RUN_RUNLEVEL_LOCK);
    for (unsigned user = 1; user <= 3; ++user)
        EXPECT_TRUE(trace.contains("[KlyCoreRuntimeIntegrator::stop] stopping user " + std::to_string(user)));
    // Called here rather than left to the destructor, so that a failure message sent during
    // teardown is still counted below.
    c.teardown();
    EXPECT_EQ(c.messenger.count(KLY_MID_LOADER_RUN_FAILED), 0u);
}

TEST(CoreRuntimeThreaded, TeardownWhileAnotherThreadPublishes)
{
    Cores c;
    ASSERT_TRUE(c.created);
    c.start();
    ASSERT_TRUE(waitFor([&] {
        c.publishExternal(6, 0);
        return c.seen.events(1) >= 1 && c.seen.events(3) >= 1;
    }));
    // A pending timer on each core's loop.
    for (auto* i : c.integrators)
    {
        KlyCoreTimerImpl* t = i->getTimer();
        struct Arm : kly::Task
        {
            KlyCoreTimerImpl* timer;
            std::atomic<bool> done{false};
            void execute() override
            {
                // The test cancels neither timer: one is a minute away and the other repeats every
                // millisecond, so the teardown meets timers of both kinds.
                timer->createTimer(60000, KlyFunctor0<void>());
                timer->createPeriodicTimer(1, KlyFunctor0<void>());
                done = true;
            }
        } arm;
        arm.timer = t;
        i->getLoop()->PerformTask(&arm, 16);
        ASSERT_TRUE(waitFor([&] { return arm.done.load(); }));
    }
    // 10,000 events, spread over the stop and the teardown; a bounded number,
    // so the cores' backlog stays bounded however slow the build is.
    std::atomic<unsigned> sent{0};
    std::thread publisher([&] {
        for (unsigned i = 0; i < 10000; ++i)
        {
            c.publishExternal(6, 3);
            sent.store(i + 1);
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    // The stop begins with publishing well under way: at least 2,000 events are out and up to
    // 8,000 are still to come.
    while (sent.load() < 2000)
        std::this_thread::yield();
    c.stop();
    EXPECT_TRUE(waitFor([&] { return c.messenger.count(KLY_MID_RUN_RUNLEVEL_UNLOCK) == 3; }, 60000));
    // The join comes after the teardown, so events may still arrive while cores are destroyed.
    // Their target, the external system, is a member of context and lives until c goes.
    c.teardown();
    publisher.join();
    EXPECT_EQ(sent.load(), 10000u);
}

TEST(CoreRuntimeThreaded, AHostedCoreWhoseHostFailedEndsTheRun)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime_Init});
    klytest::ReportRecorder reports;
    klytest::CoreTestModelContext context;
    klytest::LockedMessenger messenger;
    // From here createCoreRuntime returns null, so the host ends up without a core and the guest
    // finds no loop to reuse.
    context.refuseCores = true;
    {
        // Not running yet, so what create posts to this loop waits until Run below; the failure
        // messages are counted before that.
        KlyWorkLoop mainLoop(0);
        KlyCoreRuntimeIntegrator* host = KlyCoreRuntimeIntegrator::createOwnLoop(1);
        KlyCoreRuntimeIntegrator* guest = KlyCoreRuntimeIntegrator::createHosted(2, host);
        EXPECT_FALSE(host->create(&messenger, &context, &mainLoop, nullptr, nullptr));
        EXPECT_FALSE(guest->create(&messenger, &context, &mainLoop, nullptr, nullptr));
        EXPECT_TRUE(trace.contains("[KlyCoreRuntimeIntegrator::create] Failed to create a framework instance for user 1 "
                                   "at model 7"));
        EXPECT_TRUE(trace.contains("[KlyCoreRuntimeIntegrator::create] reused workloop does not exist yet"));
        EXPECT_TRUE(reports.contains("Reused workloop does not exist yet"));
        EXPECT_EQ(messenger.count(KLY_MID_LOADER_RUN_FAILED), 2u);
        // 101 comes from the main loop.
        mainLoop.Run("main");
        EXPECT_TRUE(waitFor([&] { return messenger.count(KLY_MID_RUN_SHUTDOWN) == 2; }));
        // Neither start nor stop does anything: no hold that is never released.
        guest->start();
        guest->stop(&messenger);
        EXPECT_EQ(messenger.count(KLY_MID_RUN_RUNLEVEL_LOCK), 0u);
        guest->haltLoop();
        host->haltLoop();
        // The guest goes first, as in Cores::teardown, because it was created with a pointer to
        // its host.
        guest->destroy(&context);
        host->destroy(&context);
        KlyCoreRuntimeIntegrator::destroy(guest);
        KlyCoreRuntimeIntegrator::destroy(host);
        mainLoop.Shutdown();
    }
}

} // namespace
