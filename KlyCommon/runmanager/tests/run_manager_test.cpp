// The run-level walk of the run manager, driven through a messenger that
// keeps the real delivery order. Each row scripts the system receivers
// (their answers per step, the holds they take, when they start or end the
// run) and gives the exact list of published steps, ending with the quit.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../messenger/tests/KlyFakeMessenger.h"
#include "runmanager/KlyRunManagerDriver.h"

namespace {

typedef std::pair<int, int> Step;  // (level, direction)

// The rows below fill this struct by position: answers, holds, shutdowns, startups, stray
// releases. Moving a field shifts the meaning of each braced list in the table.
struct Script
{
    std::map<Step, int> answers;      // answer per step; default: the given level
    std::vector<Step> lockAt;         // publishes 105 when handling the step
    std::vector<Step> shutdownAt;     // publishes 101 when handling the step
    std::vector<Step> startupAt;      // publishes 100 when handling the step
    std::vector<Step> unlockWithoutLockAt;  // publishes a stray 106
};

class ScriptedReceiver : public KlyMsgReceiver
{
public:
    ScriptedReceiver(klytest::FakeMessenger& m, Script const& s, std::vector<std::string>& log, int& pending)
        : m_messenger(m), m_script(s), m_log(log), m_pendingLocks(pending)
    {
    }

    // Publishes what the script lists for this step before it answers, in a fixed order: holds,
    // stray releases, startup, shutdown. The loops do not stop at the first match, so a step
    // listed twice in lockAt takes two holds.
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        Step step(level, direction);
        for (Step const& s : m_script.lockAt)
            if (s == step)
            {
                m_messenger.publish(KLY_MID_RUN_RUNLEVEL_LOCK);
                // Counts the releases still owed by all receivers of the row; the test body pays
                // back one per round.
                ++m_pendingLocks;
            }
        // The counter is left alone here, so the test body adds no "hold" entry for a stray
        // release.
        for (Step const& s : m_script.unlockWithoutLockAt)
            if (s == step)
                m_messenger.publish(KLY_MID_RUN_RUNLEVEL_UNLOCK);
        for (Step const& s : m_script.startupAt)
            if (s == step)
                m_messenger.publish(KLY_MID_RUN_STARTUP);
        for (Step const& s : m_script.shutdownAt)
            if (s == step)
                m_messenger.publish(KLY_MID_RUN_SHUTDOWN);
        // An unscripted step answers with the given level, which asks for nothing: with only {0,
        // 1} mapped to 100, step 0/1 returns 100 and step 100/1 returns 100 again.
        auto it = m_script.answers.find(step);
        return it != m_script.answers.end() ? static_cast<uint16_t>(it->second) : level;
    }

private:
    klytest::FakeMessenger& m_messenger;
    Script m_script;
    std::vector<std::string>& m_log;
    int& m_pendingLocks;
};

// Logs every step as it is delivered and the quit message.
class Recorder : public KlyMsgReceiver
{
public:
    explicit Recorder(std::vector<std::string>& log) : m_log(log) {}
    // The handle is not looked at, so the entry is right only while this receiver subscribes to no
    // other plain message.
    void HandleMessage(KlyMsgHandle) override { m_log.push_back("quit"); }
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        // std::to_string widens the int8_t to int, so a downward step reads "65535/-1" and not a
        // raw character.
        m_log.push_back(std::to_string(level) + "/" + std::to_string(direction));
        return level;
    }

private:
    std::vector<std::string>& m_log;
};

struct Row
{
    char const* name;
    std::vector<Script> receivers;
    bool shutdownBeforeStartup;
    std::vector<std::string> expected;
};

std::vector<Row> const& rows()
{
    // In the second row the answers at 0/1 are 500 and 100, so 100 comes next; at 100/1 they are
    // 500 and 100, so 500 follows, and then the top. The third row mirrors this: 500 and 750 at
    // 65535/-1 give 750, then 600, 100 and 0. Where 101 comes while rising, step 100/1 both
    // answers 500 and publishes the shutdown, so 500/-1 is next. The other rows publish 101 at
    // 65535/0, where the walk would otherwise rest without a quit.
    static std::vector<Row> const table = {
        {"nobody asks for a level",
         {Script{{}, {}, {{65535, 0}}, {}, {}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"the smallest answer above the level wins going up",
         {Script{{{{0, 1}, 500}, {{100, 1}, 500}}, {}, {{65535, 0}}, {}, {}},
          Script{{{{0, 1}, 100}}, {}, {}, {}, {}}},
         false,
         {"0/1", "100/1", "500/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"the largest answer below the level wins going down",
         {Script{{{{65535, -1}, 500}, {{600, -1}, 100}}, {}, {{65535, 0}}, {}, {}},
          Script{{{{65535, -1}, 750}, {{750, -1}, 600}}, {}, {}, {}, {}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "750/-1", "600/-1", "100/-1", "0/-1", "0/0",
          "quit"}},
        {"answers equal to the level or on the wrong side change nothing",
         {Script{{{{0, 1}, 0}, {{65535, -1}, 65535}}, {}, {{65535, 0}}, {}, {}},
          Script{{{{65535, -1}, 0}}, {}, {}, {}, {}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"a hold keeps the walk at its level until released",
         {Script{{{{0, 1}, 100}}, {{100, 1}, {0, -1}}, {{65535, 0}}, {}, {}}},
         false,
         {"0/1", "100/1", "hold", "65535/1", "65535/0", "65535/-1", "0/-1", "hold", "0/0",
          "quit"}},
        {"two holds at one step need two releases",
         {Script{{}, {{0, 1}, {0, 1}}, {{65535, 0}}, {}, {}}},
         false,
         {"0/1", "hold", "hold", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"a release without a hold is ignored",
         {Script{{}, {}, {{65535, 0}}, {}, {{0, 1}}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"101 before 100 does nothing",
         {Script{{}, {}, {{65535, 0}}, {}, {}}},
         true,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"101 while rising publishes the level already chosen, going down",
         {Script{{{{0, 1}, 100}, {{100, 1}, 500}}, {}, {{100, 1}}, {}, {}}},
         false,
         {"0/1", "100/1", "500/-1", "0/-1", "0/0", "quit"}},
        {"100 while resting at the top publishes nothing",
         {Script{{}, {}, {{65535, 0}}, {{65535, 0}}, {}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
        {"100 and 101 after the end are ignored",
         {Script{{}, {}, {{65535, 0}, {0, 0}}, {{0, 0}}, {}}},
         false,
         {"0/1", "65535/1", "65535/0", "65535/-1", "0/-1", "0/0", "quit"}},
    };
    return table;
}

class RunLevelWalk : public ::testing::TestWithParam<size_t>
{
};

TEST_P(RunLevelWalk, PublishesExactlyTheseSteps)
{
    Row const& row = rows()[GetParam()];
    SCOPED_TRACE(row.name);

    klytest::FakeMessenger messenger;
    std::vector<std::string> log;
    int pendingLocks = 0;

    KlyRunManagerDriver driver;
    ASSERT_TRUE(driver.bind(&messenger));
    Recorder recorder(log);
    messenger.SubscribeSysMsg(&recorder);
    messenger.SubscribeMsg(KLY_MID_LOADER_QUIT, &recorder);
    // The messenger is given raw pointers, so each receiver sits on the heap, where growth of the
    // vector does not move it.
    std::vector<std::unique_ptr<ScriptedReceiver>> receivers;
    for (Script const& s : row.receivers)
    {
        receivers.emplace_back(new ScriptedReceiver(messenger, s, log, pendingLocks));
        messenger.SubscribeSysMsg(receivers.back().get());
    }

    // Without a startup, 101 must cause neither a step nor a quit; the full walk that follows
    // shows that it left nothing behind.
    if (row.shutdownBeforeStartup)
    {
        messenger.publish(KLY_MID_RUN_SHUTDOWN);
        messenger.deliverAll();
        EXPECT_TRUE(log.empty());
    }
    messenger.publish(KLY_MID_RUN_STARTUP);
    // Each round delivers what is queued, then gives back one hold. With two holds at 0/1 the
    // deliveries end with pendingLocks at 2, 1 and 0; the two adjacent "hold" entries show that
    // one release alone did not move the walk. The cap ends a row whose receivers keep taking
    // holds.
    for (int round = 0; round < 100; ++round)
    {
        messenger.deliverAll();
        if (pendingLocks == 0)
            break;
        log.push_back("hold");
        --pendingLocks;
        messenger.publish(KLY_MID_RUN_RUNLEVEL_UNLOCK);
    }

    EXPECT_EQ(row.expected, log);
    EXPECT_FALSE(driver.isActive());
    EXPECT_EQ(1u, messenger.publishedWithId(KLY_MID_LOADER_QUIT).size());

    driver.unbind();
    EXPECT_EQ(0u, messenger.subscriptionCount(&driver));
}

// Range excludes its end, so eleven rows give indexes 0 to 10, and a new row is picked up without
// a change here.
INSTANTIATE_TEST_SUITE_P(Table, RunLevelWalk, ::testing::Range<size_t>(0, rows().size()));

// An answer whose parameter cannot be read is not counted: the walk waits.
TEST(RunManager, UnreadableAnswerIsNotCounted)
{
    klytest::FakeMessenger messenger;
    KlyRunManagerDriver driver;
    ASSERT_TRUE(driver.bind(&messenger));
    messenger.publish(KLY_MID_RUN_STARTUP);
    messenger.deliverAll();
    // Only the driver itself is a receiver; it stepped on up to the top.
    EXPECT_EQ(65535, driver.getCurrentLevel());
    EXPECT_EQ(0, driver.getDirection());

    messenger.publish(KLY_MID_RUN_SHUTDOWN);
    // Feed a bogus reply (a UInt32, not a UInt16) before the real ones.
    messenger.publish(KLY_MID_RUN_RUNLEVEL_REPLY, {7});
    // This delivery takes the walk from the top down to its end. The bogus reply must neither
    // stall it nor make it quit twice.
    messenger.deliverAll();
    EXPECT_FALSE(driver.isActive());
    EXPECT_EQ(1u, messenger.publishedWithId(KLY_MID_LOADER_QUIT).size());
}

} // namespace
