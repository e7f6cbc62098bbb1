// The timer service on a manual clock. The loop is never run: the tests call
// ExecuteTimeouts themselves, as an owner may, and choose every instant.
#include "timer/KlyTimerService.h"

#include "KlyTestMemory.h"
#include "system/KlyManualClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The order of the members matters: the clock is installed before the service reads its time base,
// and the service is destroyed before the loop it refers to.
class TimerServiceTest : public ::testing::Test
{
protected:
    KlyManualClock clock;
    KlyWorkLoop loop;
    KlyTimerService timers{loop};
    std::vector<std::string> journal;

    // A callback that writes its name into the journal.
    KlyFunctor0<void> note(char const* name)
    {
        // The functor keeps only the two pointers, so the name must outlive the timer; the tests
        // pass literals.
        std::vector<std::string>* j = &journal;
        return KlyFunctor0<void>::fromCallable([j, name] { j->push_back(name); });
    }
    std::string fired()
    {
        std::string out;
        for (auto const& s : journal)
            out += (out.empty() ? "" : " ") + s;
        return out;
    }
};

// The 5 ms timer is created last but sorts to the front, while 10b goes behind 10a because
// insertion passes records with an equal due time.
TEST_F(TimerServiceTest, TimersFireInDueOrderEqualTimesInCreationOrder)
{
    timers.CreateTimer(10, note("10a"));
    timers.CreateTimer(10, note("10b"));
    timers.CreateTimer(5, note("5"));
    clock.advanceMs(4);
    timers.ExecuteTimeouts();
    EXPECT_EQ("", fired());
    clock.advanceMs(1);
    timers.ExecuteTimeouts();
    EXPECT_EQ("5", fired());
    clock.advanceMs(5);
    timers.ExecuteTimeouts();
    EXPECT_EQ("5 10a 10b", fired());
}

// All three are due in the same round, so the order comes from the sorted list alone and not from
// the clock steps.
TEST_F(TimerServiceTest, OneLateRoundFiresAllInOrder)
{
    timers.CreateTimer(10, note("10a"));
    timers.CreateTimer(10, note("10b"));
    timers.CreateTimer(5, note("5"));
    clock.advanceMs(30);
    timers.ExecuteTimeouts();
    EXPECT_EQ("5 10a 10b", fired());
}

// At 20 the round cuts a's due from 30 to 10, and b enters with 15 on the new base. At 30, with 10
// elapsed, a fires and b keeps 5, which puts it at 35.
TEST_F(TimerServiceTest, DueTimesCountFromCreationAcrossRounds)
{
    timers.CreateTimer(30, note("a"));
    clock.advanceMs(20);
    timers.ExecuteTimeouts();               // moves the time base to 20
    timers.CreateTimer(15, note("b"));      // due at 35
    clock.advanceMs(10);                    // 30
    timers.ExecuteTimeouts();
    EXPECT_EQ("a", fired());
    clock.advanceMs(4);                     // 34
    timers.ExecuteTimeouts();
    EXPECT_EQ("a", fired());
    clock.advanceMs(1);                     // 35
    timers.ExecuteTimeouts();
    EXPECT_EQ("a b", fired());
}

// CreateTimer itself does not call the callback. The round fires it without any clock step, since
// a due time of 0 is not greater than 0 elapsed.
TEST_F(TimerServiceTest, ZeroTimerFiresOnlyInALaterRound)
{
    KlyTimerHandle h = timers.CreateTimer(0, note("zero"));
    EXPECT_NE(0u, h.getId());
    EXPECT_EQ("", fired());
    EXPECT_TRUE(timers.StillPending(h));
    timers.ExecuteTimeouts();
    EXPECT_EQ("zero", fired());
    EXPECT_FALSE(timers.StillPending(h));
}

// Both timers are on the expired list when the first callback runs, so the cancellation only marks
// the second one and its record stays until the round ends.
TEST_F(TimerServiceTest, CallbackCancellingALaterTimerOfTheSameRound)
{
    struct Context
    {
        KlyTimerService* timers;
        std::vector<std::string>* journal;
        KlyTimerHandle second;
        KlyTimerHandle secondCopy;
        bool pendingDuringRound;
    } c{&timers, &journal, KlyTimerHandle(), KlyTimerHandle(), false};
    // The callback reads the context through this pointer when it fires, so the second handle can
    // be filled in after the first timer is created.
    Context* p = &c;
    timers.CreateTimer(5, KlyFunctor0<void>::fromCallable([p] {
        p->journal->push_back("first");
        p->timers->CancelTimer(p->second);
        // The copy still carries the id, as CancelTimer cleared only the handle it was given.
        // StillPending finds the marked record and answers true.
        p->pendingDuringRound = p->timers->StillPending(p->secondCopy);
    }));
    c.second = timers.CreateTimer(5, note("second"));
    c.secondCopy = c.second;
    clock.advanceMs(5);
    timers.ExecuteTimeouts();
    EXPECT_EQ("first", fired());
    EXPECT_EQ(0u, c.second.getId());
    EXPECT_TRUE(c.pendingDuringRound);
    EXPECT_FALSE(timers.StillPending(c.secondCopy));
}

// The inner timer joins the active list during the round and so waits for the next one, which
// fires it at the same clock time.
TEST_F(TimerServiceTest, CallbackCreatingAZeroTimerRunsItNextRound)
{
    struct Context
    {
        KlyTimerService* timers;
        std::vector<std::string>* journal;
        KlyFunctor0<void> inner;
    } c{&timers, &journal, note("inner")};
    Context* p = &c;
    timers.CreateTimer(1, KlyFunctor0<void>::fromCallable([p] {
        p->journal->push_back("outer");
        p->timers->CreateTimer(0, p->inner);
    }));
    clock.advanceMs(1);
    timers.ExecuteTimeouts();
    EXPECT_EQ("outer", fired());
    timers.ExecuteTimeouts();
    EXPECT_EQ("outer inner", fired());
}

TEST_F(TimerServiceTest, HookRunsOncePerRoundWithCallbacks)
{
    int hooks = 0;
    timers.SetRoundFinishedHook(KlyFunctor0<void>::fromCallable([&hooks] { ++hooks; }));
    timers.CreateTimer(5, note("a"));
    timers.CreateTimer(5, note("b"));
    timers.CreateTimer(9, note("c"));
    // A round that calls no callback must not call the hook either.
    timers.ExecuteTimeouts(); // nothing due yet
    EXPECT_EQ(0, hooks);
    clock.advanceMs(5);
    timers.ExecuteTimeouts();
    EXPECT_EQ(1, hooks);
    // After the round at 5 ms, c has 4 ms left and d becomes the new head with 1 ms; cancelling d
    // makes c the head again.
    KlyTimerHandle h = timers.CreateTimer(1, note("d"));
    timers.CancelTimer(h);
    clock.advanceMs(10);
    timers.ExecuteTimeouts(); // c runs, d was cancelled
    EXPECT_EQ(2, hooks);
    EXPECT_EQ("a b c", fired());
}

TEST_F(TimerServiceTest, CancelOfNothingChangesNothing)
{
    KlyTimerHandle none;
    timers.CancelTimer(none);
    EXPECT_FALSE(timers.StillPending(none));
    KlyTimerHandle h = timers.CreateTimer(2, note("a"));
    // Keeps the id for the comparison below, since a cancellation that found the timer would set h
    // to 0.
    KlyTimerHandle kept = h;
    KlyTimerHandle other = timers.CreateTimer(2, note("b"));
    EXPECT_NE(h.getId(), other.getId());
    clock.advanceMs(2);
    timers.ExecuteTimeouts();
    timers.CancelTimer(h); // already fired: the handle is not found
    EXPECT_EQ(kept.getId(), h.getId());
    EXPECT_EQ("a b", fired());
}

// The cancelled timer is the head of the list, so the next record has to take its place and still
// fire.
TEST_F(TimerServiceTest, CancelledTimerNeverFiresAndItsHandleIsCleared)
{
    KlyTimerHandle h = timers.CreateTimer(3, note("gone"));
    timers.CreateTimer(4, note("stays"));
    timers.CancelTimer(h);
    EXPECT_EQ(0u, h.getId());
    clock.advanceMs(10);
    timers.ExecuteTimeouts();
    EXPECT_EQ("stays", fired());
}

TEST_F(TimerServiceTest, FailedAllocationGivesTheInvalidHandle)
{
    KlyTimerHandle h;
    {
        // Makes the allocation in this scope fail; once the scope ends, CreateTimer works again.
        klytest::FailAfter fail(0);
        h = timers.CreateTimer(1, note("never"));
    }
    EXPECT_EQ(0u, h.getId());
    EXPECT_FALSE(timers.StillPending(h));
    KlyTimerHandle next = timers.CreateTimer(1, note("next"));
    EXPECT_NE(0u, next.getId());
    clock.advanceMs(1);
    timers.ExecuteTimeouts();
    EXPECT_EQ("next", fired());
}

TEST_F(TimerServiceTest, TimesAcrossTheClockWrap)
{
    // With no active timer CreateTimer restarts the time base, here at 0xFFFFFFF0. The clock
    // readings 0x0F and 0x10 then give 0x1F and 0x20 elapsed, one short of the due time and
    // exactly on it.
    clock.setMs(0xFFFFFFF0ull);
    timers.CreateTimer(0x20, note("wrapped"));
    clock.setMs(0x10000000Full); // 0x0F after truncation to 32 bits
    timers.ExecuteTimeouts();
    EXPECT_EQ("", fired());
    clock.setMs(0x100000010ull);
    timers.ExecuteTimeouts();
    EXPECT_EQ("wrapped", fired());
}

// The inner scope destroys the service with two timers pending and a hook set; the balance then
// shows that records and functors were released.
TEST_F(TimerServiceTest, DestructionDropsTimersWithoutCallingThem)
{
    klytest::MemoryBalance balance;
    {
        KlyTimerService local(loop);
        local.CreateTimer(1, note("x"));
        local.CreateTimer(2, note("y"));
        local.SetRoundFinishedHook(note("hook"));
    }
    loop.CancelAll(); // nothing of the service is left in the loop
    EXPECT_EQ("", fired());
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
