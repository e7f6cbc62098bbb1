// The scene observers: how the manipulations of a round are merged, applied
// to listeners, change events and lifetime subscribers, and how removed
// widgets are destroyed a round later.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene_test_support.h"

namespace {

using klytest::FakeWidget;
// Drives the observers over a small widget tree: operations are recorded as pending, merged with
// one another, and applied by handleSmallRound, which informs listeners, lifetime subscribers and
// change event subscribers. A removal takes two calls: the round prepares and detaches the widget,
// and processCleanUp destroys it together with its children. A hidden widget is detached as well,
// but stays alive.
typedef KlySceneObservers Obs;

struct Tree
{
    // Must stay ahead of obs: members are initialized in declaration order, and obs is bound to
    // the scene this fixture holds.
    dmtest::SceneFixture f;
    KlySceneObservers& obs;
    klytest::RecordingSceneListener listener;
    KlyWidgetModel* root;
    KlyWidgetModel* a;
    KlyWidgetModel* a1;
    KlyWidgetModel* b;

    Tree() : obs(f.scene->observers())
    {
        uint16_t c = f.viewClass();
        root = f.factory.createWidget(c, nullptr, &f.record);
        a = f.factory.createWidget(c, nullptr, &f.record);
        a1 = f.factory.createWidget(c, nullptr, &f.record);
        b = f.factory.createWidget(c, nullptr, &f.record);
        root->addChild(nullptr, a);
        a->addChild(nullptr, a1);
        root->addChild(nullptr, b);
        f.sceneWidget->addChild(nullptr, root);
        obs.addSceneListener(&listener);
    }
    // Members are destroyed in reverse order, so the listener dies before the fixture and its
    // scene. It is unregistered here, while both still exist.
    ~Tree() { obs.removeSceneListener(&listener); }
    // Maps a table letter to its widget. A letter other than R, A or 1 yields b, so a typing error
    // in the table is not noticed here.
    KlyWidgetModel* named(char n)
    {
        return n == 'R' ? root : n == 'A' ? a : n == '1' ? a1 : b;
    }
    // Renders the notes in arrival order, for example "added A;hidden A;", so one string
    // comparison checks kind, widget, order and number. A widget outside the tree appears as '?'.
    std::string notes()
    {
        std::string out;
        for (auto const& n : listener.notes)
        {
            char who = n.widget == root ? 'R' : n.widget == a ? 'A' : n.widget == a1 ? '1' : n.widget == b ? 'B' : '?';
            out += n.what + " " + who + ";";
        }
        return out;
    }
};

TEST(SceneObservers, MergeTable)
{
    struct Case
    {
        char const* steps;  // pairs of widget and operation letter
        // Expected result in the format of Tree::notes(); an empty string means the steps
        // cancelled each other and no listener was told.
        char const* applied;
    };
    // Operations: a add, s show, h hide, r reorder, d del. Widgets: R root,
    // A its child, 1 A's child, B the root's second child.
    Case const cases[] = {
        {"AsAh", ""},
        {"AhAs", ""},
        {"AaAr", "added A;"},
        {"AaAa", "added A;"},
        {"RaAa", "added R;"},
        {"AaRa", "added R;"},
        {"1aAa", "added A;"},
        {"AsAd", "removed A;"},
        {"ArAhAd", "removed A;"},
        {"RdAs", "removed R;"},
        {"Rd1h", "removed R;"},
        {"1sAd", "removed A;"},
        {"AdAa", "removed A;"},
        {"AdAs", "removed A;"},
        {"BsRa", "shown B;added R;"},
        {"AsBh", "shown A;hidden B;"},
        {"AaAh", "added A;hidden A;"},
    };
    // The table shows these rules: show and hide of one widget cancel out; an add or del of a
    // widget absorbs what is pending for it; an add or del also covers the subtree, whichever came
    // first, so "1aAa" leaves only A's add. A show is not absorbed by an ancestor's add, as "BsRa"
    // keeps both, and a hide after an add is kept too.
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        Tree t;
        std::string steps(c.steps);
        // Steps come in pairs, so "AaAh" is read as (A, a) at i = 0 and (A, h) at i = 2.
        for (size_t i = 0; i + 1 < steps.size(); i += 2)
        {
            KlyWidgetModel* w = t.named(steps[i]);
            switch (steps[i + 1])
            {
            case 'a':
                t.obs.add(w);
                break;
            case 's':
                t.obs.show(w);
                break;
            case 'h':
                t.obs.hide(w);
                break;
            case 'r':
                t.obs.reordered(w);
                break;
            default:
                t.obs.remove(w);
                break;
            }
        }
        t.obs.handleSmallRound();
        EXPECT_EQ(c.applied, t.notes());
        EXPECT_EQ(0u, t.obs.pendingCount());
    }
}

TEST(SceneObservers, DroppingAnOperationAfterADelIsAnError)
{
    klytest::TraceRecorder traces({&KLY_DisplayManager_Observers}, kly::tracing::TraceLevelError);
    Tree t;
    t.obs.remove(t.a);
    t.obs.add(t.a);
    // The del stays the single pending entry: the later add neither replaces it nor queues behind
    // it.
    ASSERT_EQ(1u, t.obs.pendingCount());
    EXPECT_EQ(Obs::OpDel, t.obs.pending()[0].op);
    EXPECT_TRUE(traces.containsStart("[Observers::checkSceneManipulation] not adding ( w:"));
}

// What a listener records while a batch is applied is applied in the same
// call.
class AddingListener : public klytest::RecordingSceneListener
{
public:
    // The observers to call back into, the widget whose add starts the follow-up, and the widget
    // added then. With trigger left null, an ordinary add starts nothing.
    KlySceneObservers* obs = nullptr;
    KlyWidgetModel* trigger = nullptr;
    KlyWidgetModel* then = nullptr;
    void widgetAdded(KlyWidgetModel* w, KlyCreationRecord const* r) override
    {
        RecordingSceneListener::widgetAdded(w, r);
        // Comparing with the trigger ends the chain: the follow-up add arrives here again with
        // another widget and records nothing more.
        if (w == trigger)
            obs->add(then);
    }
};

TEST(SceneObservers, AListenersAddIsAppliedInTheSameCall)
{
    Tree t;
    AddingListener l;
    l.obs = &t.obs;
    l.trigger = t.a;
    l.then = t.b;
    t.obs.addSceneListener(&l);
    t.obs.add(t.a);
    t.obs.handleSmallRound();
    // One handleSmallRound delivered both notes: the trigger's own, then the one recorded from
    // inside the callback while the batch was being applied.
    ASSERT_EQ(2u, l.notes.size());
    EXPECT_EQ(t.b, l.notes[1].widget);
    EXPECT_EQ("added", l.notes[1].what);
    EXPECT_EQ(0u, t.obs.pendingCount());
    // The listener is declared after the tree and destroyed before it, so it has to be
    // unregistered here. A second attempt finds nothing and answers false.
    EXPECT_TRUE(t.obs.removeSceneListener(&l));
    EXPECT_FALSE(t.obs.removeSceneListener(&l));
}

TEST(SceneObservers, ARemovedWidgetIsDestroyedExactlyOneRoundLater)
{
    Tree t;
    KlyWidgetModel* a = t.a;
    KlyWidgetModel* a1 = t.a1;
    t.obs.remove(a);
    // A step is needed here because an operation is pending. After the round the same answer comes
    // from the removed widget that still awaits destruction, and after the clean-up the answer is
    // 0.
    EXPECT_EQ(1u, t.obs.requestProcessingStep());
    t.obs.handleSmallRound();
    // Prepared and detached, alive.
    EXPECT_EQ(1u, t.f.factory.prepared.count(a));
    EXPECT_EQ(nullptr, a->getParent());
    // Only B is left under the root.
    EXPECT_EQ(1u, t.root->getChildCount(nullptr));
    EXPECT_TRUE(t.f.factory.destroyed.empty());
    EXPECT_EQ(1u, t.obs.removedCount());
    // The counter is compared with its earlier value, because the first request above has already
    // raised it.
    unsigned requests = t.f.core.stepRequests;
    EXPECT_EQ(1u, t.obs.requestProcessingStep());
    EXPECT_EQ(requests + 1, t.f.core.stepRequests);
    t.obs.processCleanUp();
    ASSERT_EQ(2u, t.f.factory.destroyed.size());
    // Destruction runs bottom-up: the child goes before its parent.
    EXPECT_EQ(a1, t.f.factory.destroyed[0]);
    EXPECT_EQ(a, t.f.factory.destroyed[1]);
    EXPECT_EQ(0u, t.obs.requestProcessingStep());
    EXPECT_EQ(0u, t.f.factory.doubleDestroys);
}

TEST(SceneObservers, LifetimeSubscriptions)
{
    Tree t;
    std::vector<std::string> seen;
    // Builds a callback that appends its label to seen. The label pointer is captured by value,
    // since the parameter is gone by the time the event fires; seen is captured by reference.
    auto note = [&seen](char const* who) {
        return KlyFunctor1<void, KlyEventHandle>::fromCallable([&seen, who](KlyEventHandle) { seen.push_back(who); });
    };
    int s1 = 0, s2 = 0;
    ASSERT_TRUE(t.obs.subscribeLifetime(t.a1, &s1, note("a1 by s1")));
    ASSERT_TRUE(t.obs.subscribeLifetime(t.a1, &s2, note("a1 by s2")));
    ASSERT_TRUE(t.obs.subscribeLifetime(t.b, &s1, note("b")));
    // Entries are counted per widget, not per subscriber: three subscriptions on a1 and b make two
    // entries. An entry goes when its last subscriber leaves, which is why dropping s2 keeps the
    // count at 2 and dropping s1 later lowers it to 1.
    EXPECT_EQ(2u, t.obs.lifetimeEntryCount());
    t.obs.unsubscribeLifetime(t.a1, &s2);
    EXPECT_EQ(2u, t.obs.lifetimeEntryCount());
    // Hiding A tells the subscribers of its subtree and detaches it.
    t.obs.hide(t.a);
    t.obs.handleSmallRound();
    EXPECT_EQ(std::vector<std::string>{"a1 by s1"}, seen);
    EXPECT_EQ(nullptr, t.a->getParent());
    EXPECT_EQ(1u, t.f.factory.live.count(static_cast<FakeWidget*>(t.a)));
    t.obs.unsubscribeLifetime(t.a1, &s1);
    EXPECT_EQ(1u, t.obs.lifetimeEntryCount());
    // A removed widget's entry dies with it. Its subscribers are told once,
    // at the removal; one that subscribes between the removal and the
    // destruction (an animation a removed dialog starts) is told at the
    // destruction, before the widget is freed.
    t.obs.remove(t.b);
    t.obs.handleSmallRound();
    EXPECT_EQ((std::vector<std::string>{"a1 by s1", "b"}), seen);
    ASSERT_TRUE(t.obs.subscribeLifetime(t.b, &s2, note("b after its removal")));
    t.obs.processCleanUp();
    EXPECT_EQ(0u, t.obs.lifetimeEntryCount());
    EXPECT_EQ((std::vector<std::string>{"a1 by s1", "b", "b after its removal"}), seen);
    // The subscriptions of the destroyed widget are gone from the event
    // system too: a fresh widget gets a fresh id and only its own event.
    KlyWidgetModel* c = t.f.factory.createWidget(t.f.viewClass(), nullptr, &t.f.record);
    t.root->addChild(nullptr, c);
    ASSERT_TRUE(t.obs.subscribeLifetime(c, &s2, note("c")));
    t.obs.hide(c);
    t.obs.handleSmallRound();
    EXPECT_EQ((std::vector<std::string>{"a1 by s1", "b", "b after its removal", "c"}), seen);
    // A and c were hidden, which took them out of the tree without destroying them, so they are
    // destroyed by hand.
    t.f.factory.prepareWidgetForDeletion(t.a, &t.f.record);
    t.f.factory.destroyView(t.a, &t.f.record);
    t.f.factory.destroyView(c, &t.f.record);
}

TEST(SceneObservers, ChangeEventsCarryTheWidget)
{
    Tree t;
    std::vector<std::pair<unsigned, KlyWidgetModel*>> events;
    KlyInternalEventSystemImpl* es = t.obs.getEventSystem();
    // The address of the vector serves as the subscriber key; Unsubscribe below passes the same
    // group, id and key.
    ASSERT_TRUE(es->Subscribe(SubscribeToGroup, Obs::ChangeGroup, 0, &events,
                              KlyFunctor1<void, KlyEventHandle>::fromCallable([&events, es](KlyEventHandle h) {
                                  KlyEvent e(h);
                                  unsigned id = 0;
                                  KlyWidgetModel* w = nullptr;
                                  es->GetEventId(e, id);
                                  // Value 0 of a change event is the widget it concerns.
                                  es->ReadValue(e, 0, KLY_TYPE_WIDGET, &w, sizeof w);
                                  events.push_back(std::make_pair(id, w));
                              })));
    t.obs.add(t.a);
    t.obs.show(t.b);
    t.obs.handleSmallRound();
    t.obs.reordered(t.root);
    t.obs.hide(t.b);
    t.obs.remove(t.a);
    t.obs.handleSmallRound();
    // Event ids as seen here: 0 add, 1 remove, 2 show, 3 hide, 4 reorder. Within each round the
    // events keep the order of recording.
    std::vector<std::pair<unsigned, KlyWidgetModel*>> const expected = {
        {0, t.a}, {2, t.b}, {4, t.root}, {3, t.b}, {1, t.a}};
    EXPECT_EQ(expected, events);
    // The callback writes into events, which is destroyed before the tree, so the subscription
    // must end first.
    es->Unsubscribe(SubscribeToGroup, Obs::ChangeGroup, 0, &events);
    t.f.factory.destroyView(t.b, &t.f.record);
}

TEST(SceneObservers, PretendRemovalTellsEverybodyAndKeepsTheTree)
{
    Tree t;
    int s = 0;
    int fired = 0;
    t.obs.subscribeLifetime(t.a1, &s,
                            KlyFunctor1<void, KlyEventHandle>::fromCallable([&fired](KlyEventHandle) { ++fired; }));
    // Takes effect at once, without a round. The subscriber sits two levels below the root, so the
    // whole subtree is told, while nothing is prepared, detached or queued for destruction.
    t.obs.pretendRemoval(t.root);
    EXPECT_EQ("removed R;", t.notes());
    EXPECT_EQ(1, fired);
    EXPECT_EQ(t.a, t.a1->getParent());
    EXPECT_EQ(0u, t.obs.pendingCount());
    EXPECT_EQ(0u, t.obs.removedCount());
    EXPECT_TRUE(t.f.factory.prepared.empty());
}

TEST(SceneObservers, WithoutACoreRuntimeTheStepRequestIsTraced)
{
    klytest::TraceRecorder traces({&KLY_DisplayManager_Observers}, kly::tracing::TraceLevelError);
    Tree t;
    t.f.core.context.coreRuntime = nullptr;
    t.obs.add(t.a);
    // An add is pending, yet the answer is 0, because without a runtime no step can be requested.
    EXPECT_EQ(0u, t.obs.requestProcessingStep());
    EXPECT_TRUE(traces.contains(
        "[Observers:::requestProcessingStep] no core runtime available - error in system integration"));
    t.f.core.context.coreRuntime = &t.f.core;
}

} // namespace
