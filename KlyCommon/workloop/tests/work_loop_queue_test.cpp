// The shared task queue, driven through a subclass with injected time: the
// tests choose every "now" themselves, so no clock and no thread is involved.
#include "workloop/KlyWorkLoopCommonBase.h"

#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TestQueue : public KlyWorkLoopCommonBase
{
public:
    explicit TestQueue(unsigned time = 0) : KlyWorkLoopCommonBase(time, 7) {}

    bool post(kly::Task* task, unsigned priority)
    {
        lockMutex();
        bool ok = AddTask(task, priority);
        unlockMutex();
        return ok;
    }
    bool delay(kly::Task* task, unsigned ms, unsigned priority, unsigned now)
    {
        lockMutex();
        bool head = AddDelayedTask(task, ms, priority, now);
        unlockMutex();
        return head;
    }
    KlyPair<unsigned, bool> next(unsigned now)
    {
        lockMutex();
        KlyPair<unsigned, bool> r = GetNextTimeout(now);
        unlockMutex();
        return r;
    }
    bool run() { return ExecuteTasks(); }
    void cancel(kly::Task* task)
    {
        lockMutex();
        RemoveTask(task);
        unlockMutex();
    }
    void cancelAll() { RemoveAllTasks(); }
    void close() { closeQueue(); }

    // Priorities of the queue from head to tail.
    std::vector<unsigned> priorities()
    {
        std::vector<unsigned> out;
        lockMutex();
        for (PriorizedTask* e = queueHead(); e != nullptr; e = e->next)
            out.push_back(e->priority);
        unlockMutex();
        return out;
    }
    size_t delayedCount()
    {
        size_t n = 0;
        lockMutex();
        for (PriorizedTask* e = delayedHead(); e != nullptr; e = e->next)
            ++n;
        unlockMutex();
        return n;
    }
};

// Writes "name" on execute and "~name" on finished into a shared journal.
class NamedTask : public kly::Task
{
public:
    NamedTask(std::string name, std::vector<std::string>& journal) : m_name(std::move(name)), m_journal(journal) {}
    void execute() override { m_journal.push_back(m_name); }
    void finished() override { m_journal.push_back("~" + m_name); }

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
};

std::string executedOnly(std::vector<std::string> const& journal)
{
    std::string out;
    for (auto const& s : journal)
    {
        if (s[0] == '~')
            continue;
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

// A script of "post NAME PRIORITY" and "run" steps, separated by ';'.
struct OrderCase
{
    char const* title;
    char const* script;
    char const* executed;
};

class OrderingTable : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(OrderingTable, RunsTasksInTheExpectedOrder)
{
    OrderCase const& c = GetParam();
    std::vector<std::string> journal;
    std::map<std::string, std::unique_ptr<NamedTask>> tasks;
    TestQueue queue;
    std::stringstream steps(c.script);
    std::string step;
    while (std::getline(steps, step, ';'))
    {
        std::stringstream words(step);
        std::string op;
        words >> op;
        if (op == "post")
        {
            std::string name;
            unsigned priority = 0;
            words >> name >> priority;
            auto& t = tasks[name];
            if (!t)
                t.reset(new NamedTask(name, journal));
            ASSERT_TRUE(queue.post(t.get(), priority)) << step;
        }
        else if (op == "run")
        {
            queue.run();
        }
        else if (op == "cancel")
        {
            std::string name;
            words >> name;
            ASSERT_TRUE(tasks[name]) << step;
            queue.cancel(tasks[name].get());
        }
    }
    while (queue.run())
    {
    }
    EXPECT_EQ(c.executed, executedOnly(journal)) << c.title;
}

OrderCase const s_orderCases[] = {
    {"equal priorities keep posting order", "post A 5; post B 5; post C 5", "A B C"},
    {"higher priority first", "post A 10; post B 20", "B A"},
    {"priority 40 enters as 32 and queues behind an earlier 32", "post A 32; post B 40", "A B"},
    {"capped 40 does not pass an earlier 32 posted before it either", "post B 40; post A 32", "B A"},
    {"one pass ages a waiting 0 past nothing of priority 16",
     "post H 32; post L 0; run; post M 16", "H M L"},
    // Z (5) waits one pass longer than Y (8): after three more passes Z has
    // gained 1+2+3+4 = 10 and Y 1+2+3 = 6, so Z (15) moves ahead of Y (14).
    {"an older lower entry overtakes a newer higher one",
     "post Z 5; post H1 32; run; post Y 8; post H2 32; post H3 32; post H4 32; run; run; run",
     "H1 H2 H3 H4 Z Y"},
    // The same without the extra pass: both reach 11, equal ones never pass.
    {"equal aged priorities keep their order",
     "post Z 5; post H1 32; run; post Y 8; post H2 32; post H3 32; run; run",
     "H1 H2 H3 Y Z"},
    {"one task object posted twice runs twice", "post A 3; post A 3; post B 3", "A A B"},
    // An entry whose priority is not above the last one's is appended at
    // once; a higher one is placed by walking the queue. The last entry
    // changes when it runs, is cancelled or is passed by an ageing entry.
    {"appending behind the last entry and placing by priority",
     "post A 5; post B 5; post C 3; post D 4; post E 3; post F 9", "F A B D C E"},
    {"the last entry cancelled: the one before it is last",
     "post A 10; post B 5; cancel B; post C 7; post D 7", "A C D"},
    {"the only entry cancelled: the queue starts anew",
     "post A 10; cancel A; post B 1; post C 2", "C B"},
    // Y, older, reaches 6 while X reaches 5: Y passes X, and X is last.
    {"the last entry passed by an ageing one",
     "post H1 32; post Y 0; run; post H2 32; run; post H3 32; post X 4; run; post W 5; post V 6",
     "H1 H2 H3 Y V X W"},
    {"the last entry runs as the only one", "post A 1; run; post B 0; post C 1", "A C B"},
};

INSTANTIATE_TEST_SUITE_P(WorkLoopQueue, OrderingTable, ::testing::ValuesIn(s_orderCases));

TEST(WorkLoopQueue, AgeingRaisesAWaitingEntryByOneTwoThree)
{
    std::vector<std::string> journal;
    NamedTask low("low", journal);
    NamedTask filler("filler", journal);
    NamedTask late("late", journal);
    TestQueue queue;
    for (int i = 0; i < 6; ++i)
        queue.post(&filler, 32);
    queue.post(&low, 0);

    std::vector<unsigned> seen;
    for (int pass = 0; pass < 6; ++pass)
    {
        ASSERT_TRUE(queue.run());
        seen.push_back(queue.priorities().back());
    }
    EXPECT_EQ((std::vector<unsigned>{1, 3, 6, 10, 15, 21}), seen);

    queue.post(&late, 16);
    while (queue.run())
    {
    }
    EXPECT_EQ("filler filler filler filler filler filler low late", executedOnly(journal));
}

TEST(WorkLoopQueue, ExecuteRunsOneTaskWithFinishedRightAfter)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal), b("b", journal);
    TestQueue queue;
    EXPECT_FALSE(queue.run()); // empty queue: nothing to do
    queue.post(&a, 1);
    queue.post(&b, 1);
    EXPECT_TRUE(queue.run());
    EXPECT_EQ((std::vector<std::string>{"a", "~a"}), journal);
    EXPECT_FALSE(queue.run());
    EXPECT_EQ((std::vector<std::string>{"a", "~a", "b", "~b"}), journal);
    EXPECT_FALSE(queue.post(nullptr, 1));
}

TEST(WorkLoopQueue, DelayedEntriesBecomeDueAgainstTheTimeBase)
{
    std::vector<std::string> journal;
    NamedTask t1("t1", journal), t2("t2", journal), t3("t3", journal);
    TestQueue queue(1000);
    EXPECT_TRUE(queue.delay(&t1, 100, 4, 1000));  // due 1100, head of an empty list
    EXPECT_TRUE(queue.delay(&t2, 30, 4, 1020));   // due 1050, new head
    EXPECT_FALSE(queue.delay(&t3, 80, 4, 1020));  // due 1100, behind t1

    KlyPair<unsigned, bool> r = queue.next(1040);
    EXPECT_EQ(10u, r.first);
    EXPECT_FALSE(r.second);
    EXPECT_FALSE(queue.run());

    r = queue.next(1050);
    EXPECT_EQ(50u, r.first);
    EXPECT_TRUE(r.second);
    EXPECT_FALSE(queue.run());

    r = queue.next(1100);
    EXPECT_EQ(0u, r.first);
    EXPECT_TRUE(r.second);
    while (queue.run())
    {
    }
    EXPECT_EQ("t2 t1 t3", executedOnly(journal));
    EXPECT_EQ(0u, queue.delayedCount());
}

TEST(WorkLoopQueue, DueDelayedTaskEntersAtItsOwnPriorityWithAgeZero)
{
    std::vector<std::string> journal;
    NamedTask high("high", journal), delayed("delayed", journal), low("low", journal);
    TestQueue queue(0);
    queue.delay(&delayed, 100, 16, 0);
    queue.post(&high, 20);
    queue.post(&low, 10);
    // Other tasks ran meanwhile: the delay is long past when the loop looks.
    KlyPair<unsigned, bool> r = queue.next(250);
    EXPECT_TRUE(r.second);
    EXPECT_EQ((std::vector<unsigned>{20, 16, 10}), queue.priorities());
    while (queue.run())
    {
    }
    EXPECT_EQ("high delayed low", executedOnly(journal));
}

TEST(WorkLoopQueue, DelayedTimesSurviveClockWrapAndLateTimeBase)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal), b("b", journal);
    TestQueue queue(0xFFFFFFF0u);
    queue.delay(&a, 0x20, 1, 0xFFFFFFF0u); // due at 0x10 after the wrap
    KlyPair<unsigned, bool> r = queue.next(0x08);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(8u, r.first);
    // The poster read its clock (0x06) just before the loop moved the time
    // base to 0x08: the entry is due 8 ms after 0x06, not 49 days later.
    queue.delay(&b, 8, 1, 0x06);
    r = queue.next(0x0D);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(1u, r.first);
    r = queue.next(0x0E);
    EXPECT_TRUE(r.second);
    EXPECT_EQ(2u, r.first);
    while (queue.run())
    {
    }
    r = queue.next(0x10);
    EXPECT_TRUE(r.second);
    EXPECT_EQ(0u, r.first);
    while (queue.run())
    {
    }
    EXPECT_EQ("b a", executedOnly(journal));
}

TEST(WorkLoopQueue, CancelRemovesEveryEntryWithoutFinished)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal), b("b", journal);
    TestQueue queue;
    queue.post(&a, 5);
    queue.post(&b, 5);
    queue.post(&a, 5);
    queue.delay(&a, 50, 5, 0);
    queue.cancel(&a);
    EXPECT_EQ(0u, queue.delayedCount());
    EXPECT_EQ((std::vector<unsigned>{5}), queue.priorities());
    while (queue.run())
    {
    }
    EXPECT_EQ((std::vector<std::string>{"b", "~b"}), journal);
}

// Posts a follow-up task to the same queue from finished(). The queue mutex
// is not re-entrant: this only works because finished() runs unlocked.
class ReposterTask : public kly::Task
{
public:
    ReposterTask(TestQueue& queue, kly::Task& follow, std::vector<std::string>& journal)
        : m_queue(queue), m_follow(follow), m_journal(journal)
    {
    }
    void execute() override { m_journal.push_back("r"); }
    void finished() override
    {
        m_journal.push_back("~r");
        m_queue.post(&m_follow, 1);
    }

private:
    TestQueue& m_queue;
    kly::Task& m_follow;
    std::vector<std::string>& m_journal;
};

TEST(WorkLoopQueue, CancelAllFinishesQueuedThenDelayedEntriesInOrder)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal), b("b", journal), d1("d1", journal), d2("d2", journal);
    NamedTask follow("follow", journal);
    TestQueue queue;
    ReposterTask reposter(queue, follow, journal);
    queue.delay(&d2, 200, 1, 0);
    queue.post(&a, 1);
    queue.delay(&d1, 100, 1, 0);
    queue.post(&reposter, 1);
    queue.post(&b, 9);
    queue.cancelAll();
    EXPECT_EQ((std::vector<std::string>{"~b", "~a", "~r", "~d1", "~d2"}), journal);
    EXPECT_EQ(0u, queue.delayedCount());
    // What finished() posted while the lists were being emptied stays queued.
    EXPECT_EQ((std::vector<unsigned>{1}), queue.priorities());
    journal.clear();
    queue.run();
    EXPECT_EQ((std::vector<std::string>{"follow", "~follow"}), journal);
}

TEST(WorkLoopQueue, DestructorFinishesWhatIsLeftAndRefusesNewPostings)
{
    std::vector<std::string> journal;
    NamedTask follow("follow", journal), a("a", journal);
    klytest::MemoryBalance balance;
    {
        // The tasks outlive the queue: its destructor calls their finished().
        std::unique_ptr<TestQueue> queue(new TestQueue);
        ReposterTask reposter(*queue, follow, journal);
        queue->post(&a, 1);
        queue->post(&reposter, 1);
        // A dying loop closes its queue first, as the loops' destructors do.
        queue->close();
        EXPECT_FALSE(queue->post(&a, 1));
        EXPECT_FALSE(queue->delay(&a, 5, 1, 0));
        queue.reset();
    }
    EXPECT_EQ((std::vector<std::string>{"~a", "~r"}), journal);
    EXPECT_EQ(0, balance.leaked());
}

TEST(WorkLoopQueue, AllocationFailureDropsThePosting)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal);
    TestQueue queue;
    {
        klytest::FailAfter fail(0);
        EXPECT_FALSE(queue.post(&a, 1));
        EXPECT_FALSE(queue.delay(&a, 10, 1, 0));
    }
    EXPECT_TRUE(queue.priorities().empty());
    EXPECT_EQ(0u, queue.delayedCount());
    EXPECT_FALSE(queue.run());
    EXPECT_TRUE(journal.empty());
}

TEST(WorkLoopQueue, EntriesAreFreedAfterRunningAndCancelling)
{
    std::vector<std::string> journal;
    NamedTask a("a", journal);
    TestQueue queue;
    klytest::MemoryBalance balance;
    for (int i = 0; i < 50; ++i)
    {
        queue.post(&a, static_cast<unsigned>(i % 33));
        queue.delay(&a, static_cast<unsigned>(i), 3, 0);
    }
    queue.next(20);
    for (int i = 0; i < 30; ++i)
        queue.run();
    queue.cancel(&a);
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
