/*
 * Runs the automatic and user-defined focus policies against a recording manager and a small
 * harness widget tree. A Fixture supplies one container with its children and a focus feature;
 * each test then builds a policy on the fixture's manager and calls init with the harness factory
 * and context before anything else. From there the policy is driven by direct calls or, after
 * subscribe, by property changes. A move only rewrites focusedIndex or asks for a step up, while
 * execute turns the index into a focused widget, so the checks read both the feature and the
 * manager.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <memory>
#include <string>

#include "KlyFocusManager.h"
#include "KlyWidgetHarness.h"
#include "focus/KlyFocusPolicies.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// A focus manager that answers every path question with true and records
// what the policy asks of it.
class FakeFocusManager : public KlyFocusManager
{
public:
    KlyWidgetModel* getFocusedWidget() override { return focused; }
    void setFocusedWidget(KlyWidgetModel* widget) override { focused = widget; }
    void registerPolicy(uint16_t, KlyFocusPolicy*) override {}
    // The one path answer a test can switch, by clearing onPath; the child question below stays
    // true.
    bool isWidgetOnFocusPath(KlyWidgetModel*) override { return onPath; }
    bool isWidgetChildOfFocusedWidget(KlyWidgetModel*) override { return true; }
    void evaluateTree(KlyWidgetModel*) override {}
    // Keeps just the latest call, so a test can tell that a step was asked for and which way, but
    // not how often.
    void stepUpInHierarchy(KlyWidgetModel* w, int32_t direction) override
    {
        steppedFrom = w;
        stepDirection = direction;
    }
    // Nothing is evaluated here. Order and repeats are kept, so tests can check the exact sequence
    // of requests.
    void resolveFocus(KlyWidgetModel* w) override { resolved.push_back(w); }
    virtual ~FakeFocusManager() {}

    // Null until a policy sets a focus, which keeps "nothing focused" apart from "the container is
    // focused".
    KlyWidgetModel* focused = nullptr;
    KlyWidgetModel* steppedFrom = nullptr;
    int32_t stepDirection = 0;
    bool onPath = true;
    std::vector<KlyWidgetModel*> resolved;
};

// The pointers refer to widgets and features made through h, and the fixture never deletes them
// itself. Tests declare their policy after the fixture, so the policy is destroyed first.
struct Fixture
{
    WidgetHarness h;
    FakeFocusManager manager;
    HarnessWidget* container = nullptr;
    HarnessFeature* feature = nullptr;
    std::vector<HarnessWidget*> children;

    // Children from a pattern: '0'..'3' the child's `focusable`, 'x' a
    // child without a focus state, 'i' an invisible focusable child.
    Fixture(std::string const& pattern, char const* featureName = "AutoFocus", bool reversedFeatures = false)
    {
        // Comes before the first feature is created, so the container's and the children's
        // features share one numbering.
        if (reversedFeatures)
            h.factory.reverseFeatureNumbering();
        container = h.make("KlyContainer");
        h.factory.feature(container, "StateFocused", h.record(), false);
        feature = h.factory.feature(container, featureName, h.record(), false);
        for (char c : pattern)
        {
            HarnessWidget* child = h.make("KlyRectangle", container);
            if (c != 'x')
            {
                HarnessFeature* state = h.factory.feature(child, "StateFocused", h.record(), false);
                // A digit gives its own value, so '2' becomes 2; 'i' is no digit and takes the
                // fallback 3, which leaves visibility as the reason it is skipped.
                state->setInt("focusable", c >= '0' && c <= '3' ? c - '0' : 3);
            }
            if (c == 'i')
                child->setBool("visible", false);
            children.push_back(child);
        }
    }
    int focusedChild() const
    {
        if (manager.focused == nullptr)
            return -2;
        if (manager.focused == container)
            return -1;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i] == manager.focused)
                return static_cast<int>(i);
        // The focus went to a widget that is neither the container nor one of its children. No row
        // of the table expects -3, so this fails the comparison.
        return -3;
    }
};

enum Op
{
    Initialize,
    Execute,
    Next,
    Previous
};

} // namespace

// (pattern, flow, initFocus, focusedIndex, operation) -> (focusedIndex,
// focused child (-1 the container, -2 none), stepped up).
TEST(FocusPolicy, CasesTable)
{
    struct Case
    {
        char const* pattern;
        // As the move rows show, 0 stays put at either end, 1 wraps round, and 2 keeps the index
        // and steps up in the hierarchy.
        int32_t flow;
        int32_t initFocus;
        // Value written before the operation. The Initialize rows start from 7, which lies outside
        // their four children, so an index that was left alone can be recognised. With flow 1,
        // 40000 is 3 * 13333 + 1 and lands on child 1 of three; with flow 0 the same value finds
        // no child and the container gets the focus.
        int32_t focusedIndex;
        Op op;
        int32_t expectIndex;
        int expectFocused;
        // True just for moves past an end with flow 2, where the index must also stay as it was.
        bool expectStep;
    } const cases[] = {
        // initFocus on an unfocusable child: the next focusable one.
        {"0011", 0, 0, 7, Initialize, 2, -2, false},
        // none after it: focusedIndex is not written.
        {"1100", 0, 2, 7, Initialize, 7, -2, false},
        {"111", 0, 0, 1, Execute, 1, 1, false},
        // all unfocusable: the container takes the focus.
        {"000", 0, 0, 0, Execute, 0, -1, false},
        {"x1", 0, 0, 0, Execute, 1, 1, false},
        {"i1", 0, 0, 0, Execute, 1, 1, false},
        // "only by touch" and "only by key" count as focusable.
        {"12", 0, 0, 0, Execute, 0, 0, false},
        {"02", 0, 0, 0, Execute, 1, 1, false},
        // index range: -1 starts at 0, n finds nothing, wrap reduces.
        {"111", 0, 0, -1, Execute, 0, 0, false},
        {"111", 0, 0, 3, Execute, 3, -1, false},
        {"111", 1, 0, 40000, Execute, 1, 1, false},
        {"111", 0, 0, 40000, Execute, 40000, -1, false},
        {"111", 1, 0, INT32_MIN, Execute, INT32_MIN, -1, false},
        {"111", 0, 0, INT32_MIN, Execute, 0, 0, false},
        {"111", 0, 0, INT32_MAX, Execute, INT32_MAX, -1, false},
        // moves
        {"111", 0, 0, 0, Next, 1, -2, false},
        {"111", 1, 0, 2, Next, 0, -2, false},
        {"111", 1, 0, 0, Previous, 2, -2, false},
        {"101", 1, 0, 2, Next, 0, -2, false},
        {"111", 2, 0, 2, Next, 2, -2, true},
        {"111", 2, 0, 0, Previous, 0, -2, true},
        {"111", 0, 0, 2, Next, 2, -2, false},
        {"111", 0, 0, 0, Previous, 0, -2, false},
        {"101", 0, 0, 0, Next, 2, -2, false},
        {"111", 0, 0, INT32_MAX, Next, INT32_MAX, -2, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.pattern) + " flow " + std::to_string(c.flow) + " index " +
                     std::to_string(c.focusedIndex) + " op " + std::to_string(c.op));
        // A new fixture per row, so no focus, index or recorded step carries over from the row
        // before.
        Fixture f(c.pattern);
        KlyFocusPolicyAuto policy(&f.manager, &f.h.factory);
        // The checks below read f.manager, so they rely on the policy still using the manager from
        // its constructor after this null argument.
        policy.init(nullptr, &f.h.factory, &f.h.core.context);
        // The policy is not subscribed here, so the effects checked below come from the one
        // operation in the switch.
        f.feature->setInt("focusFlow", c.flow);
        f.feature->setInt("initFocus", c.initFocus);
        f.feature->setInt("focusedIndex", c.focusedIndex);
        KlyCoreContext* ctx = &f.h.core.context;
        switch (c.op)
        {
        case Initialize: policy.initialize(f.container, f.feature, ctx); break;
        case Execute: policy.execute(f.container, f.feature, ctx); break;
        case Next: policy.next(f.container, f.feature, ctx); break;
        case Previous: policy.previous(f.container, f.feature, ctx); break;
        }
        EXPECT_EQ(c.expectIndex, f.feature->getInt("focusedIndex"));
        EXPECT_EQ(c.expectFocused, f.focusedChild());
        // steppedFrom stays null without a step, so this covers both whether a step was asked for
        // and that it started at the container.
        EXPECT_EQ(c.expectStep, f.manager.steppedFrom == f.container);
        if (c.expectStep)
        {
            EXPECT_EQ(c.op == Next ? 1 : -1, f.manager.stepDirection);
        }
    }
}

// Unlike the row where all children are unfocusable, the container is no fallback here: while it
// is invisible, neither it nor a child takes the focus.
TEST(FocusPolicy, InvisibleContainerFocusesNothing)
{
    Fixture f("111");
    KlyFocusPolicyAuto policy(&f.manager, &f.h.factory);
    policy.init(nullptr, &f.h.factory, &f.h.core.context);
    f.container->setBool("visible", false);
    policy.execute(f.container, f.feature, &f.h.core.context);
    EXPECT_EQ(nullptr, f.manager.focused);
}

// On the path, the same default settings would take the index from 0 to 1, as the focusNext test
// shows.
TEST(FocusPolicy, NotOnPathDoesNotMove)
{
    Fixture f("111");
    KlyFocusPolicyAuto policy(&f.manager, &f.h.factory);
    policy.init(nullptr, &f.h.factory, &f.h.core.context);
    f.manager.onPath = false;
    policy.next(f.container, f.feature, &f.h.core.context);
    EXPECT_EQ(0, f.feature->getInt("focusedIndex"));
}

// focusedIndex is a position in focusOrder, not a child number. With {2, 0, 1}, position 0 focuses
// child 2, position 1 child 0 and position 2 child 1.
TEST(FocusPolicy, UserDefinedOrder)
{
    Fixture f("111", "UserDefinedFocus");
    KlyFocusPolicyUserDefined policy(&f.manager, &f.h.factory);
    policy.init(nullptr, &f.h.factory, &f.h.core.context);
    KlyCoreContext* ctx = &f.h.core.context;
    f.feature->setList("focusOrder", {2, 0, 1});
    policy.execute(f.container, f.feature, ctx);
    EXPECT_EQ(2, f.focusedChild());
    policy.next(f.container, f.feature, ctx);
    EXPECT_EQ(1, f.feature->getInt("focusedIndex"));
    policy.execute(f.container, f.feature, ctx);
    EXPECT_EQ(0, f.focusedChild());
    policy.next(f.container, f.feature, ctx);
    policy.execute(f.container, f.feature, ctx);
    EXPECT_EQ(1, f.focusedChild());

    // Elements at or above the child count (also 65,536, which must not
    // wrap to child 0) give no child.
    EXPECT_EQ(nullptr, policy.getChildToFocus(f.container, f.feature, 3));
    f.feature->setList("focusOrder", {3, 65536, -1});
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, policy.getChildToFocus(f.container, f.feature, i)) << i;
    // A longer list counts only as many positions as there are children.
    f.feature->setList("focusOrder", {0, 1, 2, 0, 1});
    EXPECT_EQ(3, policy.indexCount(f.container, f.feature));
}

TEST(FocusPolicy, FocusNextMovesOnceAndWatchesComeOffExactly)
{
    Fixture f("1111");
    KlyFocusPolicyAuto policy(&f.manager, &f.h.factory);
    policy.init(nullptr, &f.h.factory, &f.h.core.context);
    KlyCoreContext* ctx = &f.h.core.context;
    // Needed before the changes below: the policy learns of them through the watches made here.
    policy.subscribe(f.container, f.feature, ctx);
    f.feature->change("focusNext", 1);
    EXPECT_EQ(1, f.feature->getInt("focusedIndex"));
    // Setting the property back to 0 is a change too, but must not count as a second move.
    f.feature->change("focusNext", 0);
    EXPECT_EQ(1, f.feature->getInt("focusedIndex"));
    f.feature->change("focusPrev", 1);
    EXPECT_EQ(0, f.feature->getInt("focusedIndex"));

    // A focusedIndex change and a child's visibility change ask for a
    // re-evaluation of the container; the container's own, of its parent.
    f.manager.resolved.clear();
    f.feature->change("focusedIndex", 2);
    f.children[1]->change("visible", 0);
    f.container->change("visible", 1);
    // Stops the test on a wrong count, since the element reads that follow would run past a
    // shorter vector.
    ASSERT_EQ(3u, f.manager.resolved.size());
    EXPECT_EQ(f.container, f.manager.resolved[0]);
    EXPECT_EQ(f.container, f.manager.resolved[1]);
    EXPECT_EQ(f.h.sceneWidget, f.manager.resolved[2]);

    // A container that is also a child of a watched container keeps that
    // watch when its own come off.
    HarnessWidget* inner = f.children[3];
    HarnessFeature* innerFeature = f.h.factory.feature(inner, "AutoFocus", f.h.record(), false);
    f.h.make("KlyRectangle", inner);
    // Taken before inner is subscribed, so any increase belongs to inner's own watches.
    unsigned outerOnly = policy.watchCount();
    policy.subscribe(inner, innerFeature, ctx);
    EXPECT_GT(policy.watchCount(), outerOnly);
    policy.unsubscribe(inner, innerFeature, ctx);
    EXPECT_EQ(outerOnly, policy.watchCount());
    f.manager.resolved.clear();
    inner->change("visible", 0);
    // Exactly one request is the point: inner's own visibility watch would also name its parent,
    // f.container, so a second entry would mean that watch was still on.
    ASSERT_EQ(1u, f.manager.resolved.size());
    EXPECT_EQ(f.container, f.manager.resolved[0]);
    policy.unsubscribe(f.container, f.feature, ctx);
    EXPECT_EQ(0u, policy.watchCount());
    f.manager.resolved.clear();
    f.feature->change("focusedIndex", 1);
    EXPECT_TRUE(f.manager.resolved.empty());
}

TEST(FocusPolicy, FocusNextOffThePathIsAnError)
{
    Fixture f("11");
    KlyFocusPolicyAuto policy(&f.manager, &f.h.factory);
    policy.init(nullptr, &f.h.factory, &f.h.core.context);
    policy.subscribe(f.container, f.feature, &f.h.core.context);
    // Cleared after subscribing, so the change still reaches the policy and only the move is
    // refused.
    f.manager.onPath = false;
    f.feature->change("focusNext", 1);
    EXPECT_EQ(0, f.feature->getInt("focusedIndex"));
    policy.unsubscribe(f.container, f.feature, &f.h.core.context);
}

// A policy built with another model's factory (classes numbered apart) and
// initialised by a manager of this scene works with this scene's factory.
TEST(FocusPolicy, InitTakesTheScenesFactory)
{
    for (char const* name : {"AutoFocus", "UserDefinedFocus"})
    {
        SCOPED_TRACE(name);
        WidgetHarness other;
        Fixture f("111", name, true);
        // If both factories gave the class the same number, the test would pass even with the
        // wrong factory in use.
        ASSERT_NE(other.factory.getFeatureClassIndex(name), f.h.factory.getFeatureClassIndex(name));
        std::unique_ptr<KlyFocusPolicyBase> policy;
        if (std::string(name) == "AutoFocus")
            policy.reset(new KlyFocusPolicyAuto(&f.manager, &other.factory));
        else
            policy.reset(new KlyFocusPolicyUserDefined(&f.manager, &other.factory));
        // Must replace the class number taken from the other factory, or the policy would not
        // match the feature on this container.
        policy->init(nullptr, &f.h.factory, &f.h.core.context);
        EXPECT_EQ(f.h.factory.getFeatureClassIndex(name), policy->featureType());
        KlyCoreContext* ctx = &f.h.core.context;
        policy->execute(f.container, f.feature, ctx);
        // focusOrder is never set in this test, yet the user-defined policy is held to the same
        // result: child 0 first, then index 1.
        EXPECT_EQ(0, f.focusedChild());
        policy->next(f.container, f.feature, ctx);
        EXPECT_EQ(1, f.feature->getInt("focusedIndex"));
    }
}
