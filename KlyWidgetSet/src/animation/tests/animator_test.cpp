/*
 * Drives KlyAnimatorImpl through a widget harness with a hand-moved clock and checks targets,
 * reactions, return values and live records. A call such as animation_play answers at once, but
 * its reactions and values come at the next stepMarker; after that, tick moves the clock and fires
 * the timer to advance playback. The first advance after a start counts for at most one period, so
 * tests that jump 40, 100 or 300 ms then find the animation at 16. Reactions are kept as strings,
 * so one comparison covers kind, time, direction or reason, and order. The nesting test at the end
 * uses no animator and executes the animation object directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyAnimatorImpl.h"
#include "animation/KlyCurves.h"
#include "system/KlyManualClock.h"

using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// A view with one parallel animation of one 0 -> 1000 interpolation over
// 1000 ms, its reactions recorded in order.
struct AnimatorFixture
{
    // Nothing is handed this clock explicitly. As the first member it is built before the harness
    // and animator and destroyed after them.
    KlyManualClock clock{1000000};
    WidgetHarness h;
    KlyAnimatorList list;
    HarnessWidget* view;
    HarnessWidget* anim;
    HarnessWidget* curve;
    std::vector<std::string> reactions;
    // Optional hook run inside onTerminate, used to re-enter the animator or destroy widgets in
    // the middle of a reaction.
    std::function<void()> onTerminateExtra;
    std::unique_ptr<KlyAnimatorImpl> animator;

    explicit AnimatorFixture(uint32_t period = 16)
    {
        view = h.make("KlyContainer");
        anim = h.make("KlyParallelAnimation", view);
        curve = h.make("KlyLinearInterpolationS32", anim);
        curve->setInt("start", 0);
        curve->setInt("end", 1000);
        anim->setScript("onPlay", [this](KlyParameterStackImpl& s) {
            bool forward = false;
            // Arguments come off a stack, last one first: the direction is popped before the time
            // here, and the reason before the time in onTerminate. Swapping the pops would mix up
            // the values.
            int32_t t = 0;
            s.Scalar_PopValue(KLY_TYPE_BOOL, &forward, 1);
            s.Scalar_PopValue(KLY_TYPE_INT32, &t, 4);
            reactions.push_back("play " + std::to_string(t) + (forward ? " forward" : " backward"));
            return true;
        });
        anim->setScript("onPause", [this](KlyParameterStackImpl& s) {
            int32_t t = 0;
            s.Scalar_PopValue(KLY_TYPE_INT32, &t, 4);
            reactions.push_back("pause " + std::to_string(t));
            return true;
        });
        anim->setScript("onTerminate", [this](KlyParameterStackImpl& s) {
            int32_t t = 0, reason = 0;
            // Reasons seen in these tests: 0 ran to its end, 1 cancel, 2 widget destroyed, 3
            // cancel_end, 4 cancel_reset.
            s.Scalar_PopValue(KLY_TYPE_INT32, &reason, 4);
            s.Scalar_PopValue(KLY_TYPE_INT32, &t, 4);
            reactions.push_back("terminate " + std::to_string(t) + " reason " + std::to_string(reason));
            // Runs after the entry is recorded, so a termination caused by the hook itself is
            // listed behind the one that triggered it.
            if (onTerminateExtra)
                onTerminateExtra();
            return true;
        });
        animator.reset(new KlyAnimatorImpl(&h.scene, period, &list));
    }
    ~AnimatorFixture()
    {
        // The animator goes first, while the scene, the list and the widget implementations it
        // works with still exist; only then are the implementations torn down.
        animator.reset();
        h.factory.destroyImplementations();
    }
    int32_t target() { return curve->getInt("target"); }
    // Moves the clock on and runs the due timer.
    bool tick(unsigned ms)
    {
        // The clock must move before the timer fires, or the callback would see no elapsed time.
        clock.advanceMs(ms);
        return h.timer.fire();
    }
    int32_t call(char const* name, bool withInt = false, int32_t value = 0)
    {
        // Always addresses the parallel animation; tests that aim at another widget use h.call
        // directly.
        return h.call(name, anim, withInt, value);
    }
};

} // namespace

TEST(Animator, PlaysOnePeriodAtATimeAndEndsWithReasonZero)
{
    AnimatorFixture f;
    EXPECT_EQ(f.call("animation_play"), 1);
    EXPECT_EQ(f.call("animation_running"), 1);
    // Playing only records the request: animation_running already answers 1, yet onPlay waits for
    // the marker.
    EXPECT_TRUE(f.reactions.empty());
    f.h.stepMarker();
    ASSERT_EQ(f.reactions.size(), 1u);
    EXPECT_EQ(f.reactions[0], "play 0 forward");
    EXPECT_EQ(f.target(), 0);
    ASSERT_EQ(f.h.timer.pending.size(), 1u);
    EXPECT_EQ(f.h.timer.pending[0].timeout, 16u);
    // The first tick advances by at most one period, even when it is late.
    f.tick(40);
    EXPECT_EQ(f.target(), 16);
    f.tick(20);
    EXPECT_EQ(f.target(), 36);
    f.tick(1000);
    EXPECT_EQ(f.target(), 1000);
    ASSERT_EQ(f.reactions.size(), 2u);
    // The reported time is not clamped: 36 + 1000 gives 1036, while the curve's target stops at
    // its end value 1000.
    EXPECT_EQ(f.reactions[1], "terminate 1036 reason 0");
    EXPECT_EQ(f.animator->recordCount(), 0u);
    EXPECT_TRUE(f.h.timer.pending.empty());
    EXPECT_EQ(f.call("animation_running"), 0);
}

TEST(Animator, PauseOfANewAnimationCreatesAPausedRecord)
{
    AnimatorFixture f;
    // The answer is 0 although a record is created. That record is why the cancel below answers 1,
    // whereas cancelling with no record answers 0.
    EXPECT_EQ(f.call("animation_pause"), 0);
    EXPECT_EQ(f.call("animation_running"), 0);
    EXPECT_EQ(f.animator->recordCount(), 1u);
    EXPECT_EQ(f.call("animation_cancel"), 1);
    f.h.stepMarker();
    EXPECT_EQ(f.animator->recordCount(), 0u);
}

TEST(Animator, SetTimePausesAndShowsThatTime)
{
    AnimatorFixture f;
    f.call("animation_play");
    f.h.stepMarker();
    f.tick(100);
    EXPECT_EQ(f.call("animation_set_time", true, 500), 1);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 500);
    // The pause reports 16, the time reached before the jump, not the requested 500; only the
    // target shows the new time.
    EXPECT_EQ(f.reactions.back(), "pause 16");
    EXPECT_EQ(f.call("animation_running"), 0);
    // A paused animation stays.
    f.tick(100);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 500);
    EXPECT_EQ(f.animator->recordCount(), 1u);
}

TEST(Animator, CancelEndRunsToTheEndAndDropsTheRecord)
{
    AnimatorFixture f;
    f.call("animation_play");
    f.h.stepMarker();
    f.tick(100);
    EXPECT_EQ(f.call("animation_cancel_end"), 1);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 1000);
    // The jump goes from 16 straight to the end, so the reaction carries 1000 rather than the time
    // at which the cancel was asked for.
    EXPECT_EQ(f.reactions.back(), "terminate 1000 reason 3");
    EXPECT_EQ(f.animator->recordCount(), 0u);
    // The container was reset to 0 without touching the target.
    KlyDelayedFixedCurve* c = static_cast<KlyDelayedFixedCurve*>(f.curve->getImplementation());
    EXPECT_EQ(c->currentTime(), 0);
    EXPECT_EQ(f.target(), 1000);
    EXPECT_TRUE(f.h.timer.pending.empty());
}

TEST(Animator, CancelAndCancelResetGiveTheirReasons)
{
    AnimatorFixture f;
    EXPECT_EQ(f.call("animation_cancel"), 0);
    f.call("animation_play");
    f.h.stepMarker();
    f.tick(300);
    EXPECT_EQ(f.call("animation_cancel"), 1);
    f.h.stepMarker();
    EXPECT_EQ(f.reactions.back(), "terminate 16 reason 1");
    EXPECT_EQ(f.animator->recordCount(), 0u);

    // Works even though the cancel above already dropped the record: it answers 1, reports time 0
    // and puts the target back from 16 to the start value.
    EXPECT_EQ(f.call("animation_cancel_reset"), 1);
    f.h.stepMarker();
    EXPECT_EQ(f.reactions.back(), "terminate 0 reason 4");
    EXPECT_EQ(f.target(), 0);
}

TEST(Animator, RepeatTwoAlternatingRunsTheSecondCycleBackward)
{
    AnimatorFixture f;
    f.anim->setInt("repeat", 2);
    f.anim->setBool("alternating", true);
    // Two cycles of 1000 ms make 2000 in total, so 1400 and 1500 both lie in the second cycle. No
    // play call is needed before setting a time.
    f.call("animation_set_time", true, 1400);
    f.h.stepMarker();
    f.call("animation_set_time", true, 1500);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 500);
}

TEST(Animator, ScaleShortensTheAnimationWhateverItsSign)
{
    for (float scale : {2.0f, -2.0f})
    {
        AnimatorFixture f;
        f.anim->setFloat("scale", scale);
        f.call("animation_play");
        f.h.stepMarker();
        // The bound allows 1600 ms of ticks, enough for an unscaled run to finish too, so a scale
        // that had no effect would show up in the time range below instead of as a leftover
        // record.
        for (int i = 0; i < 100 && f.animator->recordCount() != 0; ++i)
            f.tick(16);
        ASSERT_EQ(f.animator->recordCount(), 0u) << scale;
        std::string const& last = f.reactions.back();
        ASSERT_EQ(last.find("terminate "), 0u);
        // "terminate " is ten characters long, so the number starts at index 10, and stoi stops at
        // the space after it.
        int32_t t = std::stoi(last.substr(10));
        // At scale 2 the 1000 ms take 500. Steps of 16 first reach that at 32 * 16 = 512, and the
        // range allows up to one period of overshoot.
        EXPECT_GE(t, 500) << scale;
        EXPECT_LE(t, 516) << scale;
        EXPECT_EQ(f.target(), 1000) << scale;
    }
}

TEST(Animator, OnPlayFromEachState)
{
    AnimatorFixture f;
    f.call("animation_play");
    f.call("animation_play");
    f.h.stepMarker();
    // Two plays before one marker give a single onPlay.
    EXPECT_EQ(f.reactions, std::vector<std::string>({"play 0 forward"}));
    f.tick(100);
    f.call("animation_play");  // already playing forward
    f.call("animation_reverse");
    f.h.stepMarker();
    EXPECT_EQ(f.reactions.back(), "play 16 backward");
    f.call("animation_pause");
    f.h.stepMarker();
    f.call("animation_play");
    f.h.stepMarker();
    EXPECT_EQ(f.reactions.back(), "play 16 forward");
    // The four are play 0 forward, play 16 backward, pause 16 and play 16 forward. The redundant
    // play added none, and the time stays 16 because the clock does not move between these
    // markers.
    EXPECT_EQ(f.reactions.size(), 4u);
    // From stopped: a fresh start at 0, and reverse from stopped starts at
    // the end.
    f.call("animation_cancel");
    f.h.stepMarker();
    f.call("animation_reverse");
    f.h.stepMarker();
    EXPECT_EQ(f.reactions.back(), "play 1000 backward");
}

TEST(Animator, CancelInsideOnTerminateAndWidgetDestroyedWhilePlaying)
{
    AnimatorFixture f;
    int cancels = 0;
    f.onTerminateExtra = [&] {
        // Cancels on the first termination only; the later one, from destroying the view, must run
        // without a nested cancel.
        if (cancels++ == 0)
            f.call("animation_cancel");
    };
    std::vector<KlyWidgetModel*> completed;
    f.animator->play(f.anim, KlyAnimator::CompletionCallback::fromCallable(
                                 [&](KlyWidgetModel* w) { completed.push_back(w); }));
    f.h.stepMarker();
    f.tick(16);
    f.tick(2000);
    // The cancel from inside onTerminate must not complete the same run a second time.
    EXPECT_EQ(completed.size(), 1u);
    f.h.stepMarker();
    f.tick(16);
    EXPECT_EQ(f.animator->recordCount(), 0u);

    // Destroyed while playing: reason 2, completion first, record gone.
    completed.clear();
    f.reactions.clear();
    f.animator->play(f.anim, KlyAnimator::CompletionCallback::fromCallable(
                                 [&](KlyWidgetModel* w) { completed.push_back(w); }));
    f.h.stepMarker();
    f.tick(50);
    // Destroys the parent, so the animation goes as part of its subtree. The tick and marker at
    // the end check that nothing still refers to it.
    f.h.scene.destroy(f.view);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(f.reactions.back(), "terminate 16 reason 2");
    EXPECT_EQ(f.animator->recordCount(), 0u);
    f.tick(16);
    f.h.stepMarker();
}

TEST(Animator, DestroyedFromInsideItsOwnReaction)
{
    AnimatorFixture f;
    // The hook also runs for the reason 2 termination that this destroy causes, so destroy is
    // called again while the first call is still active. Exactly two terminate entries show that
    // the repeat adds no third.
    f.onTerminateExtra = [&] { f.h.scene.destroy(f.anim); };
    f.call("animation_play");
    f.h.stepMarker();
    f.tick(16);
    f.tick(2000);
    EXPECT_EQ(f.reactions, std::vector<std::string>({"play 0 forward", "terminate 2016 reason 0",
                                                     "terminate 2016 reason 2"}));
    EXPECT_EQ(f.animator->recordCount(), 0u);
    f.h.stepMarker();
}

TEST(Animator, AllocationFailureAnswersFalse)
{
    AnimatorFixture f;
    {
        // Scoped so that allocation works again after the block: the failed play must leave no
        // record behind, and a later play must succeed.
        klytest::FailAfter none(0);
        EXPECT_FALSE(f.animator->play(f.anim, KlyAnimator::CompletionCallback()));
    }
    EXPECT_EQ(f.animator->recordCount(), 0u);
    EXPECT_EQ(f.call("animation_play"), 1);
}

TEST(Animator, NonContainersAreRefused)
{
    AnimatorFixture f;
    char const* functions[] = {"animation_play", "animation_reverse", "animation_pause", "animation_cancel",
                               "animation_cancel_end", "animation_cancel_reset", "animation_running"};
    for (char const* name : functions)
        EXPECT_EQ(f.h.call(name, f.curve), 0) << name;
    EXPECT_EQ(f.h.call("animation_set_time", f.view, true, 5), 0);
}

TEST(Animator, TwoViewsInOneCoreUseTheirOwnAnimators)
{
    AnimatorFixture f;
    klytest::HarnessScene second;
    // The record is copied first, so the second scene shares the rest of its contents with the
    // first, and then sceneRoot is redirected to the new scene.
    second.record = f.h.scene.record;
    second.record.sceneRoot = &second;
    HarnessWidget* otherScene = f.h.factory.make("KlyView", &second.record);
    second.sceneWidget = otherScene;
    HarnessWidget* otherAnim = f.h.factory.make("KlyParallelAnimation", &second.record, otherScene);
    f.h.factory.make("KlyConstCurveS32", &second.record, otherAnim);
    // Shares the fixture's animator list. Being declared after both the fixture and the second
    // scene, it is destroyed before either of them.
    KlyAnimatorImpl other(&second, 16, &f.list);
    // The functions were bound last by the second animator.
    EXPECT_EQ(f.h.call("animation_play", f.anim), 1);
    EXPECT_EQ(f.animator->recordCount(), 1u);
    EXPECT_EQ(other.recordCount(), 0u);
    EXPECT_EQ(f.h.call("animation_play", otherAnim), 1);
    EXPECT_EQ(other.recordCount(), 1u);
    // The scene going away detaches its animator.
    second.destroy(otherScene);
    EXPECT_TRUE(other.isDetached());
    EXPECT_EQ(other.recordCount(), 0u);
    EXPECT_EQ(f.h.call("animation_play", otherAnim), 0);
}

TEST(Animator, WithoutATimerAnimationsAdvanceAtStepMarkers)
{
    AnimatorFixture f;
    // From here the test never calls tick: only the markers drive playback. The one-period limit
    // still holds for the first step, giving 16, and the next adds the full 100 to make 116.
    f.h.core.registry.erase(61);
    f.call("animation_play");
    f.h.stepMarker();
    f.clock.advanceMs(100);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 16);
    f.clock.advanceMs(100);
    f.h.stepMarker();
    EXPECT_EQ(f.target(), 116);
}

// Containers nested n deep with a 0 -> 1000 curve in the innermost: up to 64
// the outermost plays it to its end; at 65 the innermost container plays
// nothing (Error trace, once), has no length and is not infinite, even with
// repeat 0, so the outer ones end.
TEST(Animator, ContainersNestedDeeperThan64AreNotPlayed)
{
    struct Case
    {
        unsigned depth;
        int32_t target;
        int32_t endTime;
        bool traced;
    } cases[] = {{1, 1000, 1000, false}, {64, 1000, 1000, false}, {65, -1, 0, true}, {200, -1, 0, true}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.depth);
        klytest::TraceRecorder traces({&KLY_WidgetSet_Animator_Parallel}, kly::tracing::TraceLevelError);
        WidgetHarness h;
        HarnessWidget* outer = h.make("KlyParallelAnimation");
        HarnessWidget* inner = outer;
        // The outermost container counts as level 1, so depth - 1 more are added; at depth 1,
        // inner and outer are the same widget.
        for (unsigned i = 1; i < c.depth; ++i)
            inner = h.make("KlyParallelAnimation", inner);
        inner->setInt("repeat", 0);
        HarnessWidget* curve = h.make("KlyLinearInterpolationS32", inner);
        curve->setInt("start", 0);
        curve->setInt("end", 1000);
        // -1 lies outside the curve's 0 to 1000 range, so finding it afterwards proves the curve
        // was never executed.
        curve->setInt("target", -1);
        KlyAnimationObject* a = static_cast<KlyAnimationObject*>(outer->getImplementation());
        a->reset(true, 0);
        EXPECT_EQ(c.depth <= 64, a->isInfinite());
        inner->setInt("repeat", 1);
        // Reset again after changing repeat, before the length and infinity are read.
        a->reset(true, 0);
        EXPECT_EQ(c.endTime, a->endTime());
        EXPECT_FALSE(a->isInfinite());
        a->execute(&h.core.context, 1000, 1000, true);
        // Goes past the end on purpose: the target must stay at 1000, and the too-deep cases must
        // still have traced only once after two resets and two executions.
        a->execute(&h.core.context, 500, 1500, true);
        EXPECT_EQ(c.target, curve->getInt("target"));
        std::vector<std::string> texts = traces.texts();
        EXPECT_EQ(c.traced ? 1u : 0u,
                  static_cast<size_t>(std::count(texts.begin(), texts.end(),
                                                 "[ParallelAnimation] nested deeper than 64 containers: not played")));
        h.factory.destroyImplementations();
    }
}
