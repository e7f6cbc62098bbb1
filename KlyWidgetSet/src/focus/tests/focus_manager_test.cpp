/*
 * Drives the focus manager and the automatic policy through a widget harness and checks which
 * widget holds the focus, how often `focused` is written and when evaluations run. Most tests
 * build a small scene, call a listener operation or change a property, and then fire the step
 * marker by hand, because an evaluation waits for it. The last test builds its own trees and runs
 * each one twice, with the kind memo on and off, to compare the outcomes.
 */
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
    // The manager is built from the harness and unsubscribes from its context when destroyed, so
    // the harness has to stay declared before it: members are destroyed in reverse order.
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
        // As the root's fourth child the inner container has index 3, the value that tests give to
        // `focusedIndex` or `initFocus` to reach it.
        inner = focusable(h.make("KlyContainer", root));
        innerFocus = h.factory.feature(inner, "AutoFocus", h.record(), false);
        for (int i = 0; i < 2; ++i)
            innerButtons.push_back(focusable(h.make("KlyRectangle", inner)));
        // The manager owns the policy from here on and deletes it, so the scene keeps no pointer.
        manager.registerPolicy(rootFocus->getId(), new KlyFocusPolicyAuto(&manager, &h.factory));
    }
    HarnessWidget* focusable(HarnessWidget* w)
    {
        h.factory.feature(w, "StateFocused", h.record(), false);
        return w;
    }
    // Takes features[0] unchecked, so `StateFocused` has to be the first feature a widget gets;
    // the constructor therefore calls focusable before it adds `AutoFocus`.
    static HarnessFeature* state(HarnessWidget* w) { return static_cast<HarnessFeature*>(w->features[0]); }
    static bool focused(HarnessWidget* w) { return state(w)->getBool("focused"); }
    static unsigned focusWrites(HarnessWidget* w) { return state(w)->writes("focused"); }
    // Reports the root alone; the buttons and the inner container are reached through it.
    void add() { manager.widgetAdded(root, h.record()); }
    // The harness's writes do not notify: announce a policy's write like a
    // model container would.
    static void announce(HarnessFeature* f, char const* name) { f->change(name, f->getInt(name)); }
};

} // namespace

// Adding the root only files a request, so nothing is focused before the marker. The evaluation
// then gives the focus to B0 and sets `focused` on the path from R to B0, but not on B0's
// siblings.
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

// A reorder, an addition and a resolveFocus all fall between two markers. Only the first may ask
// the runtime for a step, so the request count grows by one and the evaluations go from 1 to 2.
TEST(FocusManager, RequestsOfOneStepGiveOneEvaluation)
{
    Scene s;
    s.add();
    s.h.stepMarker();
    // Read after the first marker, because add has already asked for a step of its own.
    unsigned requests = s.h.core.stepRequests;
    s.manager.widgetReordered(s.root, s.h.record());
    s.manager.widgetAdded(s.buttons[2], s.h.record());
    s.manager.resolveFocus(s.root);
    EXPECT_EQ(requests + 1, s.h.core.stepRequests);
    s.h.stepMarker();
    EXPECT_EQ(2u, s.manager.evaluations());
}

// After the first evaluation the focus path is R, B0. C is off it and is ignored, R becomes the
// widget to reset, and B0 then changes nothing because its ancestor R already covers it. The next
// marker uses up the scheduled widget and leaves null.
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
    // R lies on both the old and the new path, so moving from B0 to B1 must leave its `focused`
    // unwritten; this count is compared after the move.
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
    // Set before the first evaluation, so that the focus starts in the root's child 3, the inner
    // container, and lands on D0 instead of B0.
    s.rootFocus->setInt("initFocus", 3);
    s.innerFocus->setInt("focusFlow", 2);
    s.add();
    s.h.stepMarker();
    ASSERT_EQ(s.innerButtons[0], s.manager.getFocusedWidget());
    // Moves the inner container's index from 0 to 1, which the evaluation turns into focus on D1.
    s.manager.stepUpInHierarchy(s.innerButtons[0], 1);
    Scene::announce(s.innerFocus, "focusedIndex");
    s.h.stepMarker();
    EXPECT_EQ(s.innerButtons[1], s.manager.getFocusedWidget());
    // At the end of the inner container the step goes up to the root,
    // which has no further child: flow 0 stops there.
    s.manager.stepUpInHierarchy(s.innerButtons[1], 1);
    s.h.stepMarker();
    EXPECT_EQ(s.innerButtons[1], s.manager.getFocusedWidget());
    // With flow 1 the same step wraps in the root: its index goes from 3, the last child, to 0,
    // and the focus leaves the inner container for B0.
    s.rootFocus->setInt("focusFlow", 1);
    s.manager.stepUpInHierarchy(s.innerButtons[1], 1);
    EXPECT_EQ(0, s.rootFocus->getInt("focusedIndex"));
    Scene::announce(s.rootFocus, "focusedIndex");
    s.h.stepMarker();
    EXPECT_EQ(s.buttons[0], s.manager.getFocusedWidget());
    EXPECT_FALSE(Scene::focused(s.inner));
    EXPECT_FALSE(Scene::focused(s.innerButtons[1]));
}

// Checked without a second marker: the focus passes from the removed B0 to its parent R at once,
// so getFocusedWidget does not return the removed widget in the meantime. The widget to reset is
// the scene widget, above R.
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
    // D0 was not on the focus path, so removing it leaves the focus on B0.
    EXPECT_EQ(s.buttons[0], s.manager.getFocusedWidget());
    // widgetRemoved only told the manager; the harness tree still holds D0 as child 0 of the inner
    // container. It is taken out here so that the evaluation walks a tree without it.
    s.inner->removeChild(nullptr, 0);
    s.h.stepMarker();
    EXPECT_EQ(nullptr, s.manager.topMostWidgetToReset());
    EXPECT_NE(nullptr, s.manager.getFocusedWidget());
}

// The scene is never announced, so at first nothing is focused, and isWidgetChildOfFocusedWidget
// still answers true for D0 while the widgets above it are focusable. Once B1 is focused, D0 lies
// outside its subtree and gives false, whereas B1 counts as belonging to itself.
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

// Follows ownership by counting destructor runs. Registering the same pointer twice deletes
// nothing and calls init once; a second policy for 77 deletes the first (1); a null policy for 78
// deletes the one there (2); destroying the manager deletes the last policy of 77 (3).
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
    // Declared outside the block because the manager's destruction at its end still deletes a
    // policy, whose destructor writes here.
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

namespace {

// A tree for the walks' kind memo: each node's parent (an earlier node, or
// -1 for the scene), its class, whether it has a focus state and AutoFocus,
// and whether it starts hidden.
struct Node
{
    int parent;
    char const* className;
    bool focusState;
    bool autoFocus;
    bool hidden;
};

// Turns a list of nodes into harness widgets in a single pass, which works because a parent is
// created before its children, and registers one automatic policy for `AutoFocus`. The policy
// pointer is kept only to read its watch count; the manager owns the object.
struct MemoScene
{
    WidgetHarness h;
    KlyFocusManagerImpl manager{&h.scene, &h.core.context};
    std::vector<HarnessWidget*> nodes;
    KlyFocusPolicyAuto* policy = nullptr;

    MemoScene(std::vector<Node> const& tree, bool memo)
    {
        // Chosen before any widget is announced, so the first evaluation already runs in the
        // wanted mode.
        manager.setKindMemo(memo);
        for (Node const& n : tree)
        {
            HarnessWidget* w = h.make(n.className, n.parent < 0 ? nullptr : nodes[static_cast<size_t>(n.parent)]);
            if (n.focusState)
                h.factory.feature(w, "StateFocused", h.record(), false);
            if (n.autoFocus)
                h.factory.feature(w, "AutoFocus", h.record(), false);
            w->setBool("visible", !n.hidden);
            nodes.push_back(w);
        }
        policy = new KlyFocusPolicyAuto(&manager, &h.factory);
        manager.registerPolicy(h.factory.getFeatureClassIndex("AutoFocus"), policy);
    }
    HarnessFeature* featureOf(size_t i, char const* name)
    {
        // Searches by feature id instead of position, since a node may have either feature, both
        // or neither; null when the named one is absent.
        for (KlyWidgetFeatureModel* f : nodes[i]->features)
            if (f->getId() == h.factory.getFeatureClassIndex(name))
                return static_cast<HarnessFeature*>(f);
        return nullptr;
    }
    // Everything the walks leave behind: the focused node, each node's
    // `focused` and its writes, each container's `focusedIndex`, the watches.
    std::vector<int64_t> observed()
    {
        // Flattens the state into numbers so that two runs compare with one equality. Each node
        // gives three values, with -1 for a missing feature, and three totals follow, so a tree of
        // 3 nodes gives 12 values. Widgets appear by node index because their addresses differ
        // between runs.
        std::vector<int64_t> out;
        // Stays -1 when the focused widget is null or is not one of the nodes, such as the scene
        // widget.
        int focusedAt = -1;
        for (size_t i = 0; i < nodes.size(); ++i)
        {
            if (nodes[i] == manager.focused())
                focusedAt = static_cast<int>(i);
            HarnessFeature* state = featureOf(i, "StateFocused");
            HarnessFeature* autoFocus = featureOf(i, "AutoFocus");
            out.push_back(state != nullptr ? state->getBool("focused") : -1);
            out.push_back(state != nullptr ? state->writes("focused") : -1);
            out.push_back(autoFocus != nullptr ? autoFocus->getInt("focusedIndex") : -1);
        }
        out.push_back(focusedAt);
        out.push_back(policy->watchCount());
        out.push_back(manager.evaluations());
        return out;
    }
};

} // namespace

// The walks answer the visual-kind test per class from a memo; the same
// trees and changes give the same focus, writes and watches with the memo
// off (every widget asks the factory).
TEST(FocusManager, KindMemoGivesTheAnswersOfTheFactory)
{
    char const* const C = "KlyContainer";
    char const* const R = "KlyRectangle";
    char const* const L = "KlyParallelAnimation";  // not a visual widget
    struct Case
    {
        char const* name;
        std::vector<Node> tree;
        int hideLater;  // a node hidden after the first evaluation, or -1
    } const cases[] = {
        {"flat", {{-1, C, true, true, false}, {0, R, true, false, false}, {0, R, true, false, false}}, 1},
        {"logic widgets between the buttons",
         {{-1, C, true, true, false}, {0, L, true, false, false}, {0, R, true, false, false}, {0, L, false, false, false},
          {0, R, true, false, false}},
         2},
        {"nested containers, first child hidden",
         {{-1, C, true, true, false}, {0, C, true, true, true}, {1, R, true, false, false}, {0, C, true, true, false},
          {3, L, true, false, false}, {3, R, true, false, false}, {3, R, true, false, false}},
         5},
        {"logic widget holding a container",
         {{-1, C, true, true, false}, {0, L, true, true, false}, {1, C, true, true, false}, {2, R, true, false, false},
          {0, R, true, false, false}},
         4},
        {"two logic widgets with focus features",
         {{-1, C, true, true, false}, {0, L, true, true, false}, {1, R, true, false, false}, {0, L, true, true, false},
          {3, R, true, false, false}, {0, R, true, false, false}},
         5},
        {"nothing focusable", {{-1, C, true, true, false}, {0, R, false, false, false}, {0, L, true, false, false}}, -1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The focus traces above Debug (Debug lines name widgets by address)
        // and the observations after each evaluation.
        auto run = [&c](bool memo) {
            TraceRecorder traces({&KLY_WidgetSet_FocusManager},
                                 kly::tracing::TraceLevelAll & ~kly::tracing::TraceLevelDebug);
            MemoScene s(c.tree, memo);
            s.manager.widgetAdded(s.nodes[0], s.h.record());
            s.h.stepMarker();
            std::vector<int64_t> seen = s.observed();
            // A tree with hideLater at -1 is compared after its first evaluation only.
            if (c.hideLater >= 0)
            {
                HarnessWidget* w = s.nodes[static_cast<size_t>(c.hideLater)];
                // This write does not notify, so the parent is reported through resolveFocus to
                // bring the change to the manager.
                w->setBool("visible", false);
                s.manager.resolveFocus(w->getParent());
                s.h.stepMarker();
                // A direct walk from the scene widget, which does not depend on what resolveFocus
                // scheduled.
                s.manager.evaluateTree(s.h.sceneWidget);
                std::vector<int64_t> later = s.observed();
                // Both snapshots stay in one list, so a difference in either the first or the
                // later evaluation fails the comparison.
                seen.insert(seen.end(), later.begin(), later.end());
            }
            return std::make_pair(seen, traces.texts());
        };
        // Each run builds its own scene and recorder, so no focus, write count or trace carries
        // over from one mode to the other.
        auto const withMemo = run(true);
        auto const plain = run(false);
        // The run without the memo is the reference: first holds the observed numbers, second the
        // recorded trace texts.
        EXPECT_EQ(plain.first, withMemo.first);
        EXPECT_EQ(plain.second, withMemo.second);
    }
}

