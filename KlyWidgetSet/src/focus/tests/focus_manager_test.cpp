#include <gtest/gtest.h>

#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "focus/KlyFocusManagerImpl.h"
#include "focus/KlyFocusPolicies.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::TraceRecorder;
using klytest::WidgetHarness;

namespace {

// The scene: root container R (AutoFocus) with buttons B0..B2 and a
// container C (AutoFocus) with D0, D1.
struct Scene
{
    WidgetHarness h;
    KlyFocusManagerImpl manager{&h.scene, &h.core.context};
    HarnessWidget* root;
    HarnessFeature* rootFocus;
    std::vector<HarnessWidget*> buttons;
    HarnessWidget* inner;
    HarnessFeature* innerFocus;
    std::vector<HarnessWidget*> innerButtons;

    Scene()
    {
        root = focusable(h.make("KlyContainer"));
        rootFocus = h.factory.feature(root, "AutoFocus", h.record(), false);
        for (int i = 0; i < 3; ++i)
            buttons.push_back(focusable(h.make("KlyRectangle", root)));
        inner = focusable(h.make("KlyContainer", root));
        innerFocus = h.factory.feature(inner, "AutoFocus", h.record(), false);
        for (int i = 0; i < 2; ++i)
            innerButtons.push_back(focusable(h.make("KlyRectangle", inner)));
        manager.registerPolicy(rootFocus->getId(), new KlyFocusPolicyAuto(&manager, &h.factory));
    }
    HarnessWidget* focusable(HarnessWidget* w)
    {
        h.factory.feature(w, "StateFocused", h.record(), false);
        return w;
    }
    static HarnessFeature* state(HarnessWidget* w) { return static_cast<HarnessFeature*>(w->features[0]); }
    static bool focused(HarnessWidget* w) { return state(w)->getBool("focused"); }
    static unsigned focusWrites(HarnessWidget* w) { return state(w)->writes("focused"); }
    void add() { manager.widgetAdded(root, h.record()); }
    // The harness's writes do not notify: announce a policy's write like a
    // model container would.
    static void announce(HarnessFeature* f, char const* name) { f->change(name, f->getInt(name)); }
};

} // namespace

TEST(FocusManager, FirstEvaluationFocusesThePath)
{
    Scene s;
    s.add();
    EXPECT_TRUE(s.manager.evaluationRequested());
    EXPECT_EQ(nullptr, s.manager.getFocusedWidget());
    s.h.stepMarker();
    EXPECT_EQ(1u, s.manager.evaluations());
    EXPECT_EQ(s.buttons[0], s.manager.getFocusedWidget());
    EXPECT_TRUE(Scene::focused(s.buttons[0]));
    EXPECT_TRUE(Scene::focused(s.root));
    EXPECT_FALSE(Scene::focused(s.buttons[1]));
    EXPECT_FALSE(Scene::focused(s.inner));
    EXPECT_TRUE(s.manager.isWidgetOnFocusPath(s.root));
    EXPECT_FALSE(s.manager.isWidgetOnFocusPath(s.inner));
    // A marker without a request evaluates nothing.
    s.h.stepMarker();
    EXPECT_EQ(1u, s.manager.evaluations());
}

TEST(FocusManager, RequestsOfOneStepGiveOneEvaluation)
{
    Scene s;
    s.add();
    s.h.stepMarker();
    unsigned requests = s.h.core.stepRequests;
    s.manager.widgetReordered(s.root, s.h.record());
    s.manager.widgetAdded(s.buttons[2], s.h.record());
    s.manager.resolveFocus(s.root);
    EXPECT_EQ(requests + 1, s.h.core.stepRequests);
    s.h.stepMarker();
    EXPECT_EQ(2u, s.manager.evaluations());
}

TEST(FocusManager, ResolveFocusCases)
{
    Scene s;
    TraceRecorder traces({&KLY_WidgetSet_FocusManager});
    s.add();
    s.h.stepMarker();
    // Off the path: nothing scheduled.
    s.manager.resolveFocus(s.inner);
    EXPECT_TRUE(traces.contains("[KlyFocusManagerImpl::resolveFocus] not on focus path"));
    EXPECT_EQ(nullptr, s.manager.topMostWidgetToReset());
    s.manager.resolveFocus(s.root);
    EXPECT_EQ(s.root, s.manager.topMostWidgetToReset());
    s.manager.resolveFocus(s.buttons[0]);
    EXPECT_TRUE(traces.contains("[KlyFocusManagerImpl::resolveFocus] already scheduled for next round"));
    EXPECT_EQ(s.root, s.manager.topMostWidgetToReset());
    s.h.stepMarker();
    EXPECT_EQ(nullptr, s.manager.topMostWidgetToReset());
    // A narrowed evaluation walks only below the widget: a focus moved in
    // the container is found.
    EXPECT_TRUE(traces.containsStart("[KlyFocusManager::evaluateTree]: topMostWidgetToReset "));
}

TEST(FocusManager, MoveWritesOnlyBelowTheCommonAncestor)
{
    Scene s;
    s.add();
    s.h.stepMarker();
    unsigned rootWrites = Scene::focusWrites(s.root);
    // focusNext on the container: focusedIndex 1, re-evaluated at the marker.
    s.rootFocus->change("focusNext", 1);
    EXPECT_EQ(1, s.rootFocus->getInt("focusedIndex"));
    Scene::announce(s.rootFocus, "focusedIndex");
    s.h.stepMarker();
    EXPECT_EQ(s.buttons[1], s.manager.getFocusedWidget());
    EXPECT_FALSE(Scene::focused(s.buttons[0]));
    EXPECT_TRUE(Scene::focused(s.buttons[1]));
    EXPECT_EQ(rootWrites, Scene::focusWrites(s.root));
    // Into the inner container: its first child takes the focus.
    s.rootFocus->change("focusedIndex", 3);
    s.h.stepMarker();
    EXPECT_EQ(s.innerButtons[0], s.manager.getFocusedWidget());
    EXPECT_TRUE(Scene::focused(s.inner));
    EXPECT_FALSE(Scene::focused(s.buttons[1]));
}

TEST(FocusManager, StepUpAndFocusFlow)
{
    Scene s;
    s.rootFocus->setInt("initFocus", 3);
    s.innerFocus->setInt("focusFlow", 2);
    s.add();
    s.h.stepMarker();
    ASSERT_EQ(s.innerButtons[0], s.manager.getFocusedWidget());
    s.manager.stepUpInHierarchy(s.innerButtons[0], 1);
    Scene::announce(s.innerFocus, "focusedIndex");
    s.h.stepMarker();
    EXPECT_EQ(s.innerButtons[1], s.manager.getFocusedWidget());
    // At the end of the inner container the step goes up to the root,
    // which has no further child: flow 0 stops there.
    s.manager.stepUpInHierarchy(s.innerButtons[1], 1);
    s.h.stepMarker();
    EXPECT_EQ(s.innerButtons[1], s.manager.getFocusedWidget());
    s.rootFocus->setInt("focusFlow", 1);
    s.manager.stepUpInHierarchy(s.innerButtons[1], 1);
    EXPECT_EQ(0, s.rootFocus->getInt("focusedIndex"));
    Scene::announce(s.rootFocus, "focusedIndex");
    s.h.stepMarker();
    EXPECT_EQ(s.buttons[0], s.manager.getFocusedWidget());
    EXPECT_FALSE(Scene::focused(s.inner));
    EXPECT_FALSE(Scene::focused(s.innerButtons[1]));
}

TEST(FocusManager, RemovingTheFocusedWidget)
{
    Scene s;
    s.add();
    s.h.stepMarker();
    s.manager.widgetRemoved(s.buttons[0], s.h.record());
    EXPECT_EQ(s.root, s.manager.getFocusedWidget());
    EXPECT_EQ(s.h.sceneWidget, s.manager.topMostWidgetToReset());
}

TEST(FocusManager, RemovedSubtreeDoesNotKeepTheWidgetToReset)
{
    Scene s;
    s.add();
    s.h.stepMarker();
    // A widget added below D0 schedules D0; D0 then goes away while its
    // parent is off the focus path: the widget to reset moves to the parent.
    HarnessWidget* late = s.focusable(s.h.make("KlyRectangle", s.innerButtons[0]));
    s.manager.widgetAdded(late, s.h.record());
    EXPECT_EQ(s.innerButtons[0], s.manager.topMostWidgetToReset());
    s.manager.widgetRemoved(s.innerButtons[0], s.h.record());
    EXPECT_EQ(s.inner, s.manager.topMostWidgetToReset());
    EXPECT_EQ(s.buttons[0], s.manager.getFocusedWidget());
    s.inner->removeChild(nullptr, 0);
    s.h.stepMarker();
    EXPECT_EQ(nullptr, s.manager.topMostWidgetToReset());
    EXPECT_NE(nullptr, s.manager.getFocusedWidget());
}

TEST(FocusManager, Queries)
{
    Scene s;
    EXPECT_TRUE(s.manager.isWidgetChildOfFocusedWidget(s.innerButtons[0]));
    EXPECT_FALSE(s.manager.isWidgetChildOfFocusedWidget(nullptr));
    EXPECT_FALSE(s.manager.isWidgetOnFocusPath(s.root));
    // An unfocusable ancestor anywhere above makes it false.
    Scene::state(s.root)->setInt("focusable", 0);
    EXPECT_FALSE(s.manager.isWidgetChildOfFocusedWidget(s.innerButtons[0]));
    Scene::state(s.root)->setInt("focusable", 3);
    // setFocusedWidget needs a focus state.
    HarnessWidget* plain = s.h.make("KlyRectangle", s.root);
    s.manager.setFocusedWidget(s.buttons[1]);
    s.manager.setFocusedWidget(plain);
    EXPECT_EQ(s.buttons[1], s.manager.getFocusedWidget());
    EXPECT_FALSE(s.manager.isWidgetChildOfFocusedWidget(s.innerButtons[0]));
    EXPECT_TRUE(s.manager.isWidgetChildOfFocusedWidget(s.buttons[1]));
}

TEST(FocusManager, ReplacedPolicyIsDeleted)
{
    struct Counting : KlyFocusPolicy
    {
        int* deleted;
        int inits = 0;
        explicit Counting(int* d) : deleted(d) {}
        ~Counting() override { ++*deleted; }
        void init(KlySceneRoot*, KlyViewFactory*, KlyCoreContext*) override { ++inits; }
        void initialize(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
        void subscribe(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
        void execute(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
        void unsubscribe(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
        void next(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
        void previous(KlyWidgetModel*, KlyWidgetFeatureModel*, KlyCoreContext*) override {}
    };
    int deleted = 0;
    {
        Scene s;
        Counting* a = new Counting(&deleted);
        s.manager.registerPolicy(77, a);
        s.manager.registerPolicy(77, a);
        EXPECT_EQ(1, a->inits);
        s.manager.registerPolicy(77, new Counting(&deleted));
        EXPECT_EQ(1, deleted);
        s.manager.registerPolicy(78, new Counting(&deleted));
        s.manager.registerPolicy(78, nullptr);
        EXPECT_EQ(2, deleted);
    }
    EXPECT_EQ(3, deleted);
}
