// Processing steps of a core runtime on a loop that never runs: the tests
// call the steps and the core timer themselves on a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInputEvents.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyQwsmWriter.h"
#include "KlyRecordingDatapoolAccess.h"
#include "KlyStateMachineModel.h"
#include "KlyStepMonitor.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"

// Drives single processing steps of one core by hand and compares the exact order of what it
// delivers. The fixture subscribes a recorder to the core's internal event system and turns
// delivered events into short strings. Tests publish events or queue datapool changes, run a step
// through start, processStep or the manual clock, and take the recorded list, which also empties
// it. A hook called from inside the delivery lets a test publish, request rounds or re-enter the
// step while it is running.
typedef std::vector<std::string> Events;

namespace {

class TestModelContext : public klytest::NullModelContext
{
public:
    uint32_t getModelId() override { return 7; }
    KlyDatapoolAccess* getDatapoolAccess() override { return &access; }
    KlyExternalEventSystemImpl* getEventSystem() override { return &external; }
    uint32_t getFunctionIndex(char const* name) override
    {
        for (size_t i = 0; i < functions.size(); ++i)
            if (functions[i] == name)
                return static_cast<uint32_t>(i);
        return 0xFFFFFFFFu;
    }

    KlyExternalEventSystemImpl external;
    klytest::RecordingDatapoolAccess access;
    std::vector<std::string> functions;
};

// One core of user 1 with its timer, and a recorder of everything the core
// delivers: "S<round>" for step markers, "R" for results, "<group>:<id>".
class CoreFixture
{
public:
    explicit CoreFixture(klytest::QwsmWriter* writer = nullptr)
    {
        // Without a writer the model stays null. The bytes are kept in a member declared before
        // model, because the model is built on a pointer into them.
        if (writer != nullptr)
        {
            bytes = writer->bytes();
            model.reset(new KlyStateMachineModel(bytes.data(), bytes.size()));
            model->load();
        }
        core = KlyCoreRuntimeImpl::create(1, &context, model.get(), nullptr, &loop, nullptr);
        timer.reset(new KlyCoreTimerImpl(loop, core, KlyCoreTimerDispatcher(core, &KlyCoreRuntimeImpl::prepareStep)));
        core->registerInterface(static_cast<KlyCoreTimer*>(timer.get()), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        context.external.Subscribe(1, 0, 0, SubscribeToAll);
        events().Subscribe(SubscribeToAll, 0, 0, this,
                           KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle e) { record(e); }));
    }
    // Takes things down in reverse: the recorder's handler captures this and goes first, then the
    // core gives up its timer before the timer is deleted, and the core, which the timer's
    // dispatcher targets, is destroyed last.
    ~CoreFixture()
    {
        events().Unsubscribe(SubscribeToAll, 0, 0, this);
        core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        timer.reset();
        KlyCoreRuntimeImpl::destroy(core);
    }

    KlyInternalEventSystemImpl& events() { return *core->getEventSystem(); }
    void publish(uint32_t group, uint32_t id, KlyEventSystem* system = nullptr)
    {
        KlyEventSystem& s = system != nullptr ? *system : events();
        KlyEventHandle h = KlyEventHandle::adopt(s.Create(s, group, id, id));
        KlyEvent e(h);
        s.Publish(e, nullptr);
    }
    // The swap leaves the record empty, so each call returns what came since the last one. Called
    // after start(), it drops the S1 and R of the start's own step.
    Events take()
    {
        Events out;
        out.swap(seen);
        return out;
    }
    // The clock moves first, then the due timeouts run on the calling thread, because no loop is
    // there to run them.
    void advance(unsigned ms)
    {
        clock.advanceMs(ms);
        timer->executeTimeouts();
    }

    std::function<void(std::string const&)> onEvent;
    KlyManualClock clock;
    KlyWorkLoop loop;
    TestModelContext context;
    std::vector<uint8_t> bytes;
    std::unique_ptr<KlyStateMachineModel> model;
    KlyCoreRuntimeImpl* core = nullptr;
    std::unique_ptr<KlyCoreTimerImpl> timer;

private:
    // The marker carries its round number as four bytes. Ids of group 5 other than 1 and 2 take
    // the general form, so id 9 becomes 5:9.
    void record(KlyEventHandle const& h)
    {
        KlyEvent e(h);
        unsigned group = 0, id = 0;
        e.getSystem()->GetGroupId(e, group);
        e.getSystem()->GetEventId(e, id);
        std::string text;
        if (group == 5 && id == 1)
        {
            uint32_t round = 0;
            e.getSystem()->ReadValue(e, 0, 3, &round, 4);
            text = "S" + std::to_string(round);
        }
        else if (group == 5 && id == 2)
            text = "R";
        else
            text = std::to_string(group) + ":" + std::to_string(id);
        // Stored before the hook is called, so an event that the hook causes to be delivered at
        // once comes behind its cause in the list.
        seen.push_back(text);
        if (onEvent)
            onEvent(text);
    }
    Events seen;
};

// The start runs a whole step before it returns. With nothing queued, round 1 delivers just its
// marker, so no second round follows.
TEST(CoreRuntimeStep, StartRunsOneRoundThenCommitsAndDeliversTheResult)
{
    CoreFixture f;
    klytest::ReportRecorder reports;
    f.core->start();
    EXPECT_TRUE(f.core->isRunning());
    EXPECT_EQ(f.take(), (Events{"S1", "R"}));
    EXPECT_EQ(f.context.access.commitCount(1), 1u);
    ASSERT_FALSE(reports.reports().empty());
    EXPECT_EQ(reports.reports().back().type, 4);  // the started signal
    // A second start changes nothing.
    f.core->start();
    EXPECT_TRUE(f.take().empty());
}

// A round delivers what was queued when it began, then its marker; events published at the marker
// wait for the next round. A round that delivered more than its marker, or was asked for another,
// is followed by one more. In the third case rounds 1 and 2 publish two events each, round 3 still
// delivers two, so round 4 with nothing but S4 comes before R.
TEST(CoreRuntimeStep, StepTable)
{
    struct Case
    {
        char const* what;
        unsigned queued;         // events queued before the step
        unsigned publishRounds;  // rounds in which a subscriber publishes
        unsigned perRound;       // events it publishes in each
        bool requestTwice;       // requestProcessingStep (twice) in round 1
        Events expected;
    };
    std::vector<Case> const cases = {
        {"only the marker", 0, 0, 0, false, {"S1", "R"}},
        {"queued events go before the first marker", 3, 0, 0, false, {"3:1", "3:2", "3:3", "S1", "S2", "R"}},
        {"a publisher in two rounds", 0, 2, 2, false, {"S1", "3:100", "3:100", "S2", "3:100", "3:100", "S3", "S4", "R"}},
        {"requests during delivery add one round", 0, 0, 0, true, {"S1", "S2", "R"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        CoreFixture f;
        f.core->start();
        f.take();
        unsigned rounds = 0;
        f.onEvent = [&](std::string const& e) {
            if (e[0] != 'S')
                return;
            ++rounds;
            if (rounds <= c.publishRounds)
                for (unsigned i = 0; i < c.perRound; ++i)
                    f.publish(3, 100);
            if (c.requestTwice && rounds == 1)
            {
                // Both calls return 1 and together add one round, not two: requests made in the
                // same round do not add up.
                EXPECT_EQ(f.core->requestProcessingStep(), 1u);
                EXPECT_EQ(f.core->requestProcessingStep(), 1u);
            }
        };
        for (unsigned i = 1; i <= c.queued; ++i)
            f.publish(3, i);
        // The start has already committed once, so the count is taken here; the step must add
        // exactly one commit, even with four rounds.
        unsigned commits = f.context.access.commitCount(1);
        f.core->processStep();
        EXPECT_EQ(f.take(), c.expected);
        EXPECT_EQ(f.context.access.commitCount(1), commits + 1);
    }
}

TEST(CoreRuntimeStep, AnEndlessPublisherIsCutAfterRound201AndResumes15msLater)
{
    CoreFixture f;
    f.core->start();
    f.take();
    unsigned markers = 0;
    // Publishes at each of the first 299 markers, so every round of the first step leaves an event
    // for the next one and the step cannot end by itself.
    f.onEvent = [&](std::string const& e) {
        if (e[0] == 'S' && ++markers < 300)
            f.publish(3, 1);
    };
    klytest::ReportRecorder reports;
    klytest::TraceRecorder trace({&KLY_CoreRuntime_EventLoop});
    f.publish(3, 1);
    f.core->processStep();
    EXPECT_EQ(f.core->getLastRoundCount(), 201u);
    Events first = f.take();
    // The one delivery after the result's publication takes the oldest
    // event: the one left over by the cut; the result waits behind it.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[first.size() - 2], "S201");
    EXPECT_EQ(first.back(), "3:1");
    EXPECT_TRUE(trace.contains("[KlyCoreRuntime::processUpdatesInternal] User:1 event forced to stop after 201 rounds "
                               "of processing"));
    ASSERT_FALSE(reports.reports().empty());
    auto r = reports.reports().back();
    EXPECT_EQ(r.type, 2);
    EXPECT_EQ(r.sender, "KlyCoreRuntime");
    EXPECT_EQ(r.text, "Possible endless loop detected. Check your model regarding such constructs and remove them. "
                      "Communication context ID: 1");
    // At 14 ms nothing may run yet; the timeout is due at 15 ms, and the second advance then runs
    // the step that takes up the rest.
    f.advance(14);
    EXPECT_TRUE(f.take().empty());
    f.advance(1);
    Events second = f.take();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.front(), "R");  // left in the queue by the cut
    EXPECT_EQ(second[1], "S1");
    // Markers 1 to 201 came in the first step. The second step's S1 is marker 202, so marker 300,
    // the first that publishes nothing, is S99, well below the limit, and the step ends normally.
    EXPECT_GE(markers, 300u);
}

TEST(CoreRuntimeStep, AStepEnteredDuringDeliveryIsRefused)
{
    CoreFixture f;
    f.core->start();
    f.take();
    klytest::TraceRecorder trace({&KLY_CoreRuntime_EventLoop});
    bool entered = false;
    f.onEvent = [&](std::string const& e) {
        if (e == "3:5" && !entered)
        {
            entered = true;
            f.core->processStep();
        }
    };
    f.publish(3, 5);
    f.core->processStep();
    EXPECT_TRUE(trace.contains("[KlyCoreRuntime::processUpdatesInternal] User:1 processing method called recursively"));
    EXPECT_EQ(f.take(), (Events{"3:5", "S1", "S2", "R"}));
}

TEST(CoreRuntimeStep, DatapoolChangesBecomeGroup4EventsAtTheRoundStart)
{
    CoreFixture f;
    f.core->start();
    f.take();
    // Items 3 and 9 are queued as changes for user 1, and the step uses the item as the event id.
    // They count as delivered events, so a second round follows S1.
    f.context.access.queue(1, {3, 9});
    f.core->processStep();
    EXPECT_EQ(f.take(), (Events{"4:3", "4:9", "S1", "S2", "R"}));
}

TEST(CoreRuntimeStep, OwnEventsReachTheCoreOnceAndOtherCoresAfterTheStep)
{
    CoreFixture f;
    f.context.external.Subscribe(2, 0, 0, SubscribeToAll);
    f.core->start();
    f.take();
    unsigned atOther = 0;
    KlyExternalEventSystemImpl::Handler count = KlyExternalEventSystemImpl::Handler::fromCallable([&](KlyEventHandle) { ++atOther; });
    f.onEvent = [&](std::string const& e) {
        if (e == "S1")
        {
            f.publish(6, 1, f.core->getCoreEventSystem());
            f.context.external.Fetch(2, count);
            EXPECT_EQ(atOther, 0u);  // not before the end of the step
        }
    };
    f.core->processStep();
    f.context.external.Fetch(2, count);
    EXPECT_EQ(atOther, 1u);
    // Its own copy comes back through the external system and is skipped.
    f.onEvent = nullptr;
    // The hook is cleared, so this step sends nothing new. The list has not been taken since the
    // first step, so a count of one over both steps proves that the returning copy was not
    // delivered again.
    f.core->processStep();
    Events all = f.take();
    EXPECT_EQ(std::count(all.begin(), all.end(), "6:1"), 1);
}

// Events published to a stopped core stay queued, and the start's step then delivers 3:1 ahead of
// S1, which makes a second round.
TEST(CoreRuntimeStep, AStoppedCoreTakesNoSteps)
{
    CoreFixture f;
    f.publish(3, 1);
    f.core->processStep();
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(f.core->requestProcessingStep(), 0u);
    f.core->start();
    EXPECT_EQ(f.take(), (Events{"3:1", "S1", "S2", "R"}));
    f.core->shutdown();
    EXPECT_FALSE(f.core->isRunning());
    f.take();
    f.core->shutdown();  // a stopped core: nothing
    EXPECT_TRUE(f.take().empty());
}

TEST(CoreRuntimeStep, TheTracerWritesOneLinePerGroup)
{
    klytest::QwsmWriter writer;
    writer.eventNames[5] = "Go";
    CoreFixture f(&writer);
    f.context.access.itemNames[3] = "speed";
    f.context.access.contextNames[1] = "HMI";
    f.core->start();
    // Opened after the start, so the lines of the start's own step are not in the list.
    klytest::TraceRecorder trace({&KLY_CoreRuntime_Event});
    klytest::RawInputPublisher raw(f.events());
    f.publish(2, 5);
    f.publish(2, 6);
    f.publish(4, 3);
    f.publish(5, 9);
    // The trace line leaves out the second value of input events: {1, 30, -1, 4} is written as 1,
    // -1, 4. The list may end early, and {1, 30} is written as just 1.
    raw.publish(7, 11, {1, 30, -1, 4});
    raw.publish(7, 12, {1, 30});
    raw.publish(8, 13, {1, 50, -3, 10, 20, 7, 2});
    raw.publish(9, 14, {1, 40, -2});
    f.publish(13, 15);
    f.core->processStep();
    Events expected = {"Event<id:Go>",
                       "Event<id:<noname>>",
                       "DataPool<id:speed(HMI)>",
                       "Event<id:9, group:5>",
                       "KeyEvent<id:11>1, -1, 4",
                       "KeyEvent<id:12>1",
                       "TouchEvent<id:13>1, -3, 10, 20, 7, 2",
                       "Rotary<id:14>1, -2",
                       "Event<id:15, group13>",
                       "Step",
                       "Step",
                       "Result"};
    EXPECT_EQ(trace.texts(), expected);
    ASSERT_FALSE(f.context.access.namesAsked.empty());
    EXPECT_EQ(f.context.access.namesAsked[0], 0x101u);
}

TEST(CoreRuntimeStep, BuiltinsNamedByTheModelAreRegistered)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime});
    klytest::MemoryBalance balance;
    {
        KlyWorkLoop loop;
        TestModelContext context;
        // Has to be filled before create, which looks up its built-in functions by name. The names
        // rand and abs get records 0 and 1; my_own has index 2 but gets no implementation, and
        // language is not listed and so fails.
        context.functions = {"rand", "abs", "my_own"};
        KlyCoreRuntimeImpl* core = KlyCoreRuntimeImpl::create(2, &context, nullptr, nullptr, &loop, nullptr);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->userActionRegistry().getRecordCount(), 2u);
        KlyActionRecord r = core->getUserActionRegistry()->find(0);
        EXPECT_EQ(r.target, static_cast<void*>(core));
        EXPECT_NE(r.implementation, nullptr);
        EXPECT_EQ(core->getUserActionRegistry()->find(2).implementation, nullptr);
        EXPECT_EQ(core->getContextId(), 0x102u);
        KlyCoreRuntimeImpl::destroy(core);
    }
    EXPECT_TRUE(trace.contains("KlyCoreRuntime: added action rand"));
    EXPECT_TRUE(trace.contains("KlyCoreRuntime: failed to add action language"));
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace

namespace {

struct CountingMonitor : KlyStepMonitor
{
    unsigned begins = 0, ends = 0;
    void begin() override { ++begins; }
    void end() override { ++ends; }
};

TEST(CoreRuntimeStep, TheStepMonitorBracketsEveryStep)
{
    CoreFixture f;
    CountingMonitor monitor;
    f.core->registerInterface(static_cast<KlyStepMonitor*>(&monitor), KLY_IID_STEP_MONITOR, KLY_INTERFACE_TOKEN);
    f.core->start();
    EXPECT_EQ(monitor.begins, 1u);
    EXPECT_EQ(monitor.ends, 1u);
    f.core->processStep();
    f.core->processUpdates(KlyFunctor0<void>());
    EXPECT_EQ(monitor.begins, 3u);
    EXPECT_EQ(monitor.ends, 3u);
}

// Calls run after a round's delivery in two passes: the call logging "first" appends the one
// logging "second", which the last pass runs and which appends "third". That waiting call forces
// round 2, although round 1 delivered just its marker, and R comes when no call is left.
TEST(CoreRuntimeStep, DeferredCallsRunAfterTheRoundAndLateOnesAskForAnotherRound)
{
    CoreFixture f;
    f.core->start();
    f.take();
    std::vector<std::string> order;
    f.onEvent = [&](std::string const& e) {
        order.push_back(e);
        if (e != "S1")
            return;
        f.core->appendDeferredCall(KlyFunctor0<void>::fromCallable([&] {
            order.push_back("first");
            f.core->appendDeferredCall(KlyFunctor0<void>::fromCallable([&] {
                order.push_back("second");
                // Appended in the last pass: waits for the next round.
                f.core->appendDeferredCall(KlyFunctor0<void>::fromCallable([&] { order.push_back("third"); }));
            }));
        }));
    };
    f.core->processStep();
    EXPECT_EQ(order, (std::vector<std::string>{"S1", "first", "second", "S2", "third", "R"}));
}

// The core is not started here, so the hook does not depend on a running core. Level 1 is ignored,
// while 0 and -3 call the hook once each, which gives 2.
TEST(CoreRuntimeStep, AShutdownRequestAtLevelZeroOrBelowCallsTheHook)
{
    CoreFixture f;
    unsigned calls = 0;
    f.core->setShutdownHook(KlyFunctor0<void>::fromCallable([&] { ++calls; }));
    f.core->execShutdown(1);
    EXPECT_EQ(calls, 0u);
    f.core->execShutdown(0);
    f.core->execShutdown(-3);
    EXPECT_EQ(calls, 2u);
}

} // namespace

namespace {

TEST(CoreRuntimeStep, CoreEventsOutliveTheCoreAndUnsentOnesAreReleased)
{
    klytest::MemoryBalance balance;
    {
        KlyWorkLoop loop;
        TestModelContext context;
        // Declared after context and so released before it: the event lives in the context's
        // external system, which must still be there when the last handle goes.
        KlyEventHandle kept;
        {
            KlyCoreRuntimeImpl* core = KlyCoreRuntimeImpl::create(1, &context, nullptr, nullptr, &loop, nullptr);
            KlyEventSystem* ces = core->getCoreEventSystem();
            kept = KlyEventHandle::adopt(ces->Create(*ces, 6, 2, 2));
            KlyEvent e(kept);
            int32_t v = 42;
            EXPECT_TRUE(ces->AppendValue(e, 7, &v, 4));
            EXPECT_TRUE(ces->Publish(e, nullptr));
            EXPECT_EQ(core->coreEventSystem().getOutgoingCount(), 1u);
            // Destroyed before the end of a step: the queued event is released.
            KlyCoreRuntimeImpl::destroy(core);
        }
        KlyEvent e(kept);
        // An event made through the core's system belongs to the external one, which is why it can
        // be read after the core is gone.
        ASSERT_EQ(e.getSystem(), static_cast<KlyEventSystem*>(&context.external));
        int32_t v = 0;
        EXPECT_TRUE(context.external.ReadValue(e, 0, 7, &v, 4));
        EXPECT_EQ(v, 42);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace

namespace {

TEST(CoreRuntimeStep, StepsUnderAllocationFailuresLoseNothingAndTheNextStepWorks)
{
    // Each pass lets one more allocation through before the failure, from 0 to 39, so the failure
    // moves through the step point by point.
    for (long allowed = 0; allowed < 40; ++allowed)
    {
        SCOPED_TRACE(allowed);
        klytest::MemoryBalance balance;
        {
            CoreFixture f;
            f.core->start();
            f.context.access.queue(1, {3});
            f.publish(3, 1);
            f.take();
            unsigned long refused = 0;
            {
                // Failures apply to this one step; the block ends before the next step, which has
                // to work with memory available again.
                klytest::FailAfter fail(allowed);
                f.core->processStep();
                refused = kly_mem_test_refused();
            }
            // With a large allowance the step may finish before the limit, so a refusal is
            // demanded just where no allocation is let through.
            if (allowed == 0)
                EXPECT_GT(refused, 0u);
            EXPECT_FALSE(f.core->isBusy());
            f.take();
            f.core->processStep();
            Events after = f.take();
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after.back(), "R");
            f.core->shutdown();
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
}

} // namespace
