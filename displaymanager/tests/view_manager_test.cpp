// View managers inside a scene: the state sequences of showing, switching
// and hiding views with and without animations (a fake animator whose
// animations complete when the test says so), transition conditions and
// the focus state.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_test_support.h"

namespace {

using dmtest::switches;
using klytest::ViewEntry;

// As the from or to of an entry it matches whichever view is involved; passed to enterView() it
// asks for no view.
uint16_t const Any = 0xFFFF;

// A condition of one byte: the fake interpreter's script decides.
std::vector<uint8_t> const Scripted = {0x42};

// A scene with one dialog and the means to drive it. The fixture is declared first because the
// round driver is built from its scene, and so it is also destroyed last. Nothing happens to a
// view between rounds: tests make a request and then call round().
struct Dialog
{
    dmtest::SceneFixture f;
    klytest::FakeAnimator animator;
    klytest::TraceRecorder traces{dmtest::sceneChannels()};
    // Null until start(), so a script set up earlier has to keep the address of this member and
    // not its value.
    KlyViewManagerImpl* vm = nullptr;
    klytest::PopupRoundDriver rounds{*f.scene};

    explicit Dialog(bool withAnimator = true)
    {
        if (withAnimator)
            f.scene->setAnimator(&animator);
    }
    // The animator is destroyed before the fixture and its scene, so the scene has to let go of it
    // while both still exist.
    ~Dialog() { f.scene->setAnimator(nullptr); }
    void start()
    {
        vm = f.dialog();
        // Rounds only reach dialogs that were pushed; creating the dialog is not enough to show
        // it.
        rounds.push(vm);
    }
    void round() { rounds.round(); }
};

TEST(ViewManager, StateSequences)
{
    struct Case
    {
        char const* name;
        // Steps: a digit enters that view, 'x' enters no view, 'r' runs a
        // round, 'c' completes the running animations, 'h' hides the dialog
        // (it leaves the dialog list), 's' shows it again.
        char const* steps;
        // The state changes in order, as they appear in the traces. A round that changes nothing
        // adds no entry.
        std::vector<std::string> expected;
        KlyViewManagerImpl::State last;
    };
    // Matches every change of view, has no condition and carries an empty animation stream.
    std::vector<ViewEntry> const popupOn = {{Any, Any, {}, {}}};
    // In "0r1rrcr" the first round shows view 0 and the second starts the transition to view 1.
    // The third changes nothing as the animation still runs, and after the completion the last one
    // returns to Show View. In "0r1r2r" view 1 has no entry for view 2, so one round both ends the
    // transition and shows view 2.
    std::vector<Case> const cases = {
        {"shown before any view: waits in Not Started", "rr0r", {"from:Not Started to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"first view without popup entries", "0r", {"from:Not Started to state:Show View"}, KlyViewManagerImpl::ShowView},
        {"view change without a matching entry replaces the view in the round", "0r2r",
         {"from:Not Started to state:Show View", "from:Show View to state:Show View"}, KlyViewManagerImpl::ShowView},
        {"transition animation", "0r1rrcr",
         {"from:Not Started to state:Show View", "from:Show View to state:View Transition Animation",
          "from:View Transition Animation to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"change during a running transition", "0r1r2r",
         {"from:Not Started to state:Show View", "from:Show View to state:View Transition Animation",
          "from:View Transition Animation to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"hidden before it showed a view: it stays", "rhr", {}, KlyViewManagerImpl::NotStarted},
        {"hidden while a view is requested", "0rhrr", {"from:Not Started to state:Show View",
                                                        "from:Show View to state:Hidden View"},
         KlyViewManagerImpl::HiddenView},
        {"hidden after no view was entered", "0rxhr", {"from:Not Started to state:Show View",
                                                        "from:Show View to state:Stopped"},
         KlyViewManagerImpl::Stopped},
        {"shown again after hiding", "0rhrsr",
         {"from:Not Started to state:Show View", "from:Show View to state:Hidden View",
          "from:Hidden View to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"view off and on animations", "0r3rcr",
         {"from:Not Started to state:Show View", "from:Show View to state:View On/ViewOff Animation",
          "from:View On/ViewOff Animation to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"popup on animation", "4rcr", {"from:Not Started to state:Popup On Animation",
                                        "from:Popup On Animation to state:Show View"},
         KlyViewManagerImpl::ShowView},
        {"popup hide animation, then stopped", "4rcrxhrcr",
         {"from:Not Started to state:Popup On Animation", "from:Popup On Animation to state:Show View",
          "from:Show View to state:Popup Hide Animation", "from:Popup Hide Animation to state:Stopped"},
         KlyViewManagerImpl::Stopped},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Dialog d;
        // View 0 goes to 1 through a transition and leaves to 3 through a
        // view-off animation; 3 has a view-on entry; 4 has popup show and
        // hide animations.
        d.f.view(0, 3, {{0, 1, {}, {}}, {0, Any, Scripted, {}}});
        d.f.view(1, 3);
        d.f.view(2, 3);
        d.f.view(3, 3, {{Any, 3, {}, {}}});
        d.f.view(4, 3, {}, popupOn, popupOn);
        // The view-off entry holds only on the way to view 3.
        KlyViewManagerImpl** vm = &d.vm;
        // The dialog does not exist yet, so the lambda keeps the address of the pointer and reads
        // it when a condition runs. In "0r2r" it pushes 0, the view-off entry does not apply, and
        // the view is replaced without an animation.
        d.f.interpreter.script = [vm](std::vector<uint8_t> const&, KlyParameterStackImpl& stack) {
            uint8_t holds = (*vm)->getRequestedViewId() == 3 ? 1 : 0;
            return stack.Scalar_PushValue(KLY_TYPE_BOOL, &holds, 1);
        };
        d.start();
        for (char const* s = c.steps; *s != 0; ++s)
        {
            // A digit only records the request; the switch itself happens in a later 'r' step.
            if (*s >= '0' && *s <= '9')
                d.vm->enterView(static_cast<uint16_t>(*s - '0'));
            else if (*s == 'x')
                d.vm->enterView(Any);
            else if (*s == 'r')
                d.round();
            else if (*s == 'c')
                d.animator.completeAll();
            else if (*s == 'h')
                d.rounds.pop();
            else if (*s == 's')
                d.rounds.push(d.vm);
        }
        EXPECT_EQ(c.expected, switches(d.traces));
        // State and visibility are read before the closing rounds, since a stopped dialog is
        // destroyed in them.
        EXPECT_EQ(c.last, d.vm->getState());
        // Tied to the row by its exact name: if the row is renamed, this check has to follow or it
        // no longer runs.
        if (std::string(c.name) == "shown before any view: waits in Not Started")
        {
            EXPECT_EQ(KlyViewManagerImpl::Visible, d.vm->getVisibility());
        }
        d.round();
        d.round();
        // Stopped dialogs are destroyed with their views.
        if (c.last == KlyViewManagerImpl::Stopped)
        {
            EXPECT_EQ(0u, d.f.scene->getDialogCount());
        }
        else
        {
            // Its state machine goes: the dialog is closed as a popup's is.
            d.f.scene->closeDialog(d.vm);
            d.round();
            d.round();
        }
        // Whichever way the dialog ended, no widget may have been handed back for destruction
        // twice.
        EXPECT_EQ(0u, d.f.factory.doubleDestroys);
    }
}

TEST(ViewManager, ShownBeforeAViewIsRequestedItWaits)
{
    Dialog d;
    d.f.view(0, 3);
    d.start();
    // With nothing requested the dialog stays on the list and keeps waiting, neither started nor
    // visible.
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::NotStarted, d.vm->getState());
    EXPECT_EQ(KlyViewManagerImpl::ToBeShown, d.vm->getVisibility());
    d.vm->enterView(0);
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ShowView, d.vm->getState());
    ASSERT_NE(nullptr, d.vm->getCurrentView());
    // The view hangs directly below the view manager's own widget.
    EXPECT_EQ(d.vm->getWidget(), d.vm->getCurrentView()->getParent());
}

TEST(ViewManager, AChangeDuringATransitionEndsItAndRemovesTheOldView)
{
    Dialog d;
    d.f.view(0, 3, {{0, 1, {}, {}}});
    d.f.view(1, 3, {{1, 2, {}, {}}});
    d.f.view(2, 3);
    d.start();
    d.vm->enterView(0);
    d.round();
    // Both old widgets are remembered while they can still be reached; at the end their addresses
    // are looked up among the destroyed ones.
    KlyWidgetModel* view0 = d.vm->getCurrentView();
    d.vm->enterView(1);
    d.round();
    ASSERT_EQ(KlyViewManagerImpl::ViewTransitionAnimation, d.vm->getState());
    ASSERT_EQ(1u, d.animator.running.size());
    KlyWidgetModel* first = d.animator.running[0].first;
    // The fake animator completes what it cancels: that completion no
    // longer counts once the view manager stopped the animation.
    d.vm->enterView(2);
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ViewTransitionAnimation, d.vm->getState());
    // One round finished the first transition, which made view 1 current, and started the next one
    // towards view 2.
    EXPECT_EQ(1u, d.vm->getCurrentViewId());
    EXPECT_EQ(2u, d.vm->getUpcomingViewId());
    // The completion reported by the cancelled animation must not be credited to the new one, or
    // the second transition would end before it was seen.
    EXPECT_FALSE(d.vm->isAnimationCompleted());
    EXPECT_EQ(1u, d.vm->getRunningAnimations());
    std::vector<std::string> const& calls = d.animator.calls;
    bool cancelled = false;
    for (auto const& c : calls)
        cancelled = cancelled || c.compare(0, 9, "cancelEnd") == 0;
    EXPECT_TRUE(cancelled);
    // A stale round does not end the new transition.
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ViewTransitionAnimation, d.vm->getState());
    d.animator.completeAll();
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ShowView, d.vm->getState());
    EXPECT_EQ(2u, d.vm->getCurrentViewId());
    d.round();
    // View 0, view 1 and both animations are gone.
    std::set<KlyWidgetModel*> destroyed(d.f.factory.destroyed.begin(), d.f.factory.destroyed.end());
    EXPECT_EQ(1u, destroyed.count(view0));
    EXPECT_EQ(1u, destroyed.count(first));
    // Only view 2 is left below the dialog.
    EXPECT_EQ(1u, d.vm->getWidget()->getChildCount(nullptr));
}

TEST(ViewManager, WithoutAnAnimatorAnAnimationCountsAsCompletedAtOnce)
{
    Dialog d(false);
    d.f.view(0, 3, {{0, 1, {}, {}}});
    d.f.view(1, 3);
    d.start();
    d.vm->enterView(0);
    d.round();
    d.vm->enterView(1);
    // Taken before the round, because what counts is that the round itself asks for another step.
    unsigned requests = d.f.core.stepRequests;
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ViewTransitionAnimation, d.vm->getState());
    EXPECT_TRUE(d.vm->isAnimationCompleted());
    // No animator will ever report a completion, so the view manager has to request the step that
    // takes it out of the animation state.
    EXPECT_GT(d.f.core.stepRequests, requests);
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ShowView, d.vm->getState());
    EXPECT_EQ(1u, d.vm->getCurrentViewId());
}

TEST(ViewManager, AnAnimationThatCannotBeInstantiatedCountsAsCompleted)
{
    Dialog d;
    // Set before any view is entered, so the popup show animation is the one that fails.
    d.f.factory.failInstantiate = true;
    d.f.view(4, 3, {}, {{Any, Any, {}, {}}});
    d.start();
    d.vm->enterView(4);
    d.round();
    // The state is still entered for one round, just as with a real animation, and the next round
    // leaves it.
    EXPECT_EQ(KlyViewManagerImpl::PopupOnAnimation, d.vm->getState());
    d.round();
    EXPECT_EQ(KlyViewManagerImpl::ShowView, d.vm->getState());
    // There is no animation to hand over, so the animator must not have been called at all.
    EXPECT_TRUE(d.animator.calls.empty());
}

TEST(ViewManager, Conditions)
{
    // A condition holds only if it leaves exactly one bool and that bool is true. A plain false is
    // a normal answer, while a wrong number or type of values counts as broken and is traced.
    struct Case
    {
        char const* name;
        std::function<bool(KlyViewManagerImpl*, KlyParameterStackImpl&)> script;
        bool holds;
        bool broken;
    };
    std::vector<Case> const cases = {
        {"one true bool", [](KlyViewManagerImpl*, KlyParameterStackImpl& s) {
             uint8_t b = 1;
             return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
         }, true, false},
        {"one false bool", [](KlyViewManagerImpl*, KlyParameterStackImpl& s) {
             uint8_t b = 0;
             return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
         }, false, false},
        {"nothing left", [](KlyViewManagerImpl*, KlyParameterStackImpl&) { return true; }, false, true},
        {"two values left", [](KlyViewManagerImpl*, KlyParameterStackImpl& s) {
             uint8_t b = 1;
             return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1) && s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
         }, false, true},
        {"an int instead of a bool", [](KlyViewManagerImpl*, KlyParameterStackImpl& s) {
             // The value 1 is not taken as true here: the type has to be bool, whatever the
             // number.
             int32_t i = 1;
             return s.Scalar_PushValue(KLY_TYPE_INT32, &i, 4);
         }, false, true},
        {"placeholder 0 is the current view", [](KlyViewManagerImpl* vm, KlyParameterStackImpl& s) {
             // The placeholder pushes a widget, which is popped again before the answer is pushed,
             // so exactly one bool is left.
             KlyWidgetModel* w = nullptr;
             uint8_t b = vm->resolvePlaceholder(0, s) && s.Scalar_PopValue(KLY_TYPE_WIDGET, &w, sizeof w) &&
                         w == vm->getCurrentView() && w != nullptr;
             return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
         }, true, false},
        {"placeholder 1 fails", [](KlyViewManagerImpl* vm, KlyParameterStackImpl& s) {
             // The failure is turned into a pushed false, which makes this an ordinary condition
             // that does not hold and not a broken one.
             uint8_t b = vm->resolvePlaceholder(1, s) ? 1 : 0;
             return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
         }, false, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Dialog d;
        // The only entry from view 0 to view 1 depends on the script, so the state after the
        // second round shows how the condition was judged.
        d.f.view(0, 3, {{0, 1, Scripted, {}}});
        d.f.view(1, 3);
        d.start();
        KlyViewManagerImpl** vm = &d.vm;
        auto script = c.script;
        // Something of the caller's lies on the stack: the condition
        // neither sees nor takes it.
        int32_t below = 77;
        d.f.interpreter.operandStack().Scalar_PushValue(KLY_TYPE_INT32, &below, 4);
        d.f.interpreter.script = [vm, script](std::vector<uint8_t> const&, KlyParameterStackImpl& stack) {
            return script(*vm, stack);
        };
        d.vm->enterView(0);
        d.round();
        d.vm->enterView(1);
        d.round();
        // When the condition does not hold, the change still takes place, only without the
        // animation.
        EXPECT_EQ(c.holds ? KlyViewManagerImpl::ViewTransitionAnimation : KlyViewManagerImpl::ShowView,
                  d.vm->getState());
        EXPECT_EQ(c.broken, d.traces.containsStart("[ViewManager::executeCondition] broken Condition Stream"));
        // The 77 must be all that is left. With "nothing left" it must not be taken as the result,
        // and with "two values left" both extra values must have been removed.
        EXPECT_EQ(1u, d.f.interpreter.operandStack().GetLength());
        int32_t top = 0;
        EXPECT_TRUE(d.f.interpreter.operandStack().Scalar_PopValue(KLY_TYPE_INT32, &top, 4));
        EXPECT_EQ(77, top);
    }
}

// The second argument of view() is the value that decides: 1, 2 and 3 make the dialog focusable,
// while 0, 4 and -1 do not.
TEST(ViewManager, Focusability)
{
    for (int32_t value : {0, 1, 2, 3, 4, -1})
    {
        SCOPED_TRACE(value);
        Dialog d;
        d.f.view(0, value);
        d.start();
        d.vm->enterView(0);
        d.round();
        EXPECT_EQ(value >= 1 && value <= 3, d.vm->isFocusable(&d.f.record));
    }
}

TEST(ViewManager, AFocusableChangeRunsTheDialogRound)
{
    Dialog d;
    // The first dialog starts with the value 0 and cannot take the focus, so the second one, with
    // 3, gets it at index 1.
    d.f.view(0, 0);
    d.start();
    d.vm->enterView(0);
    d.round();
    KlyViewManagerImpl* second = d.f.dialog();
    d.f.view(1, 3);
    d.rounds.push(second);
    second->enterView(1);
    d.round();
    EXPECT_EQ(1, d.f.focusedIndex());
    // The first dialog's view becomes focusable: its observer runs the
    // dialog round at once; the last focusable dialog still wins.
    klytest::FakeFeature* f = static_cast<klytest::FakeFeature*>(
        d.vm->getCurrentView()->hasFeature(nullptr, d.f.factory.getFeatureClassIndex("StateFocused")));
    ASSERT_NE(nullptr, f);
    // What is traced from here on comes from the write alone, since no round is driven before the
    // checks.
    d.traces.clear();
    int32_t three = 3;
    // Writing 3 to property 0 turns the first dialog focusable. The focus is worked out again at
    // once, and index 1 still wins as the later of two focusable dialogs.
    f->writeValue(nullptr, 0, KLY_TYPE_INT32, &three, 4);
    EXPECT_TRUE(d.traces.containsStart("[ViewManager::callUpdateFocusSubscription] "));
    EXPECT_TRUE(d.traces.contains("[KlySceneImpl<Base,DialogManagerPolicy>::setFocusedIndex] Setting focus to: 1"));
    // Second dialog leaves: the first is the focused one.
    d.rounds.pop();
    second->enterView(Any);
    d.round();
    d.round();
    EXPECT_EQ(0, d.f.focusedIndex());
}

} // namespace
