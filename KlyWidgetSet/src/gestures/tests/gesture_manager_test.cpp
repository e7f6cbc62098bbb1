#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KlyTraceRecorder.h"
#include "KlyWidgetSetTrace.h"
#include "features/KlyInstantiatorWidget.h"
#include "gesture_fixture.h"
#include "memory/KlyMemoryObjects.h"

using klytest::TraceRecorder;

// 10 px in both axes still holds; 11 in either cancels; hold and long hold
// fire with the tracked position; a second finger cancels and lifting it
// starts a new timer.
TEST(GestureManager, HoldAndLongHold)
{
    struct Case
    {
        int32_t dx, dy;
        Log fired;
    } cases[] = {
        {10, 10, {"onGestureHold(100,100)", "onGestureLongHold(100,100)"}},
        {11, 0, {}},
        {0, 11, {}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.dx * 100 + c.dy);
        Gestures t({"GestureHold", "GestureLongHold"});
        t.touch(1, 1, 100, 100);
        EXPECT_EQ(2u, t.h.timer.pending.size());
        t.touch(1, 2, 100 + c.dx, 100 + c.dy);
        while (t.h.timer.fire())
        {
        }
        Log got = t.take();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.fired, got);
        EXPECT_TRUE(t.input.stolen.empty());
    }
    Gestures t({"GestureHold"});
    t.touch(1, 1, 100, 100);
    t.touch(2, 1, 200, 200);
    EXPECT_TRUE(t.h.timer.pending.empty());
    t.touch(2, 3, 200, 200);
    ASSERT_EQ(1u, t.h.timer.pending.size());
    EXPECT_EQ(1000u, t.h.timer.pending[0].timeout);
    t.h.timer.fire();
    EXPECT_EQ(Log{"onGestureHold(100,100)"}, t.take());
}

// Flick at exactly the maximum time and length; one millisecond or one
// pixel short is none; elapsed 0 gives a finite speed; no distance no
// flick even with a minimum of 0.
TEST(GestureManager, FlickLimits)
{
    struct Case
    {
        unsigned elapsed;
        int32_t dx;
        int32_t minLength;
        Log fired;
    } cases[] = {
        {400, 100, 100, {"onGestureFlick(1.00,100,0)"}},
        {401, 100, 100, {}},
        {400, 99, 100, {}},
        {0, 300, 100, {"onGestureFlick(1200.00,300,0)"}},
        {200, -300, 100, {"onGestureFlick(6.00,-300,0)"}},
        {100, 0, 0, {}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.elapsed * 1000 + c.dx);
        Gestures t({});
        HarnessFeature* f = t.h.factory.feature(t.g, "GestureFlick", t.h.record(), false);
        f->setInt("flickMinLength", c.minLength);
        t.reactions(f);
        t.manager.reset(new KlyGestureManager(&t.input, &t.h.core.context, &t.h.scene, &t.h.factory));
        t.h.scene.announceAdded(t.g);
        t.touch(4, 1, 1000, 100);
        t.clock.advanceMs(c.elapsed);
        t.touch(4, 2, 1000 + c.dx, 100);
        t.touch(4, 3, 1000 + c.dx, 100);
        EXPECT_EQ(c.fired, t.take());
        EXPECT_EQ(c.fired.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{4}, t.input.stolen);
    }
}

// Pinch: measured, started, updated only on a changed distance, ended with
// a third finger; the remaining two measure again and start again.
TEST(GestureManager, PinchThreeContactsThenTwo)
{
    Gestures t({"GesturePinch"});
    t.touch(1, 1, 100, 100);
    t.touch(2, 1, 200, 100);
    EXPECT_EQ(Log{}, t.take());
    t.touch(2, 2, 300, 100);
    EXPECT_EQ(Log{"onGesturePinchStart(2.00,200,100)"}, t.take());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), t.input.stolen);
    t.touch(1, 2, 100, 100);
    EXPECT_EQ(Log{}, t.take());
    t.touch(2, 2, 150, 100);
    EXPECT_EQ(Log{"onGesturePinchUpdate(0.50,125,100)"}, t.take());
    t.touch(3, 1, 10, 10);
    EXPECT_EQ(Log{"onGesturePinchEnd(0.50,125,100)"}, t.take());
    t.touch(3, 3, 10, 10);
    t.touch(1, 2, 100, 100);
    EXPECT_EQ(Log{"onGesturePinchStart(1.00,125,100)"}, t.take());
    t.touch(2, 2, 200, 100);
    EXPECT_EQ(Log{"onGesturePinchUpdate(2.00,150,100)"}, t.take());
}

// Rotation across half a turn wraps the reported angle.
TEST(GestureManager, RotateWraps)
{
    Gestures t({"GestureRotate"});
    t.touch(1, 1, 100, 100);
    t.touch(2, 1, 200, 101);
    t.touch(2, 2, 200, 99);
    ASSERT_EQ(1u, t.take().size());
    t.touch(2, 2, 0, 99);
    Log l = t.take();
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(0u, l[0].find("onGestureRotateUpdate(-1"));
    t.touch(2, 3, 0, 99);
    EXPECT_EQ(1u, t.take().size());
}

// A widget whose `enabled` turns false loses its contacts at the next event:
// a tracked flick is evaluated as released (elapsed 0 counts as 1 ms).
TEST(GestureManager, DisabledWidgetLosesContacts)
{
    Gestures t({"GestureFlick", "GestureHold"});
    t.touch(1, 1, 100, 100);
    t.touch(1, 2, 300, 100);
    t.feature("StateEnabled")->setBool("enabled", false);
    t.touch(1, 2, 310, 100);
    EXPECT_EQ(Log{"onGestureFlick(800.00,200,0)"}, t.take());
    EXPECT_TRUE(t.h.timer.pending.empty());
}

// A widget destroyed with contacts and a pending timer: the contacts end,
// the timer is cancelled, the references go; status 5 ends a record like 3.
TEST(GestureManager, DestroyedWidgetAndContactGone)
{
    Gestures t({"GestureHold"});
    t.touch(1, 1, 100, 100);
    EXPECT_EQ(1u, t.manager->contactCount());
    EXPECT_EQ(1u, t.manager->referenceCount());
    t.h.scene.destroy(t.g);
    EXPECT_EQ(0u, t.manager->contactCount());
    EXPECT_EQ(0u, t.manager->referenceCount());
    EXPECT_TRUE(t.h.timer.pending.empty());

    Gestures u({"GestureHold"});
    u.touch(7, 1, 100, 100);
    u.touch(7, 5, 100, 100);
    EXPECT_EQ(0u, u.manager->contactCount());
    EXPECT_TRUE(u.h.timer.pending.empty());
    // Later events of the contact: ignored.
    u.touch(7, 2, 120, 100);
    EXPECT_EQ(0u, u.manager->contactCount());
}

// A flick list of hold lines: the pressed line is removed (the list detaches
// it before the scene ends its lifetime). The record ends at the dispatchers
// its press reached, the list's too, so a later flick on another line sees
// only its own contact.
TEST(GestureManager, LineRemovedWhilePressedEndsAtEveryDispatcherItReached)
{
    Gestures t({"GestureFlick"}, true, "KlyInstantiator");
    KlyInstantiatorWidget* list = static_cast<KlyInstantiatorWidget*>(t.g->getImplementation());
    list->setStreamTemplates(nullptr, 0, new klytest::HarnessLineTemplate([&t](uint16_t, HarnessWidget* parent,
                                                                              KlyCreationRecord* record) {
        HarnessWidget* line = t.h.factory.make("KlyRectangle", record, parent);
        for (char const* f : {"StateTouched", "StateEnabled", "LineIndex", "LineTemplateIndex"})
            t.h.factory.feature(line, f, record, false);
        t.h.factory.feature(line, "Gestures", record, true);
        t.reactions(t.h.factory.feature(line, "GestureHold", record, false));
        return line;
    }));
    t.g->setInt("numItems", 3);
    list->init(t.h.record());
    ASSERT_EQ(3u, t.g->children.size());
    HarnessWidget* line0 = static_cast<HarnessWidget*>(t.g->children[0]);
    HarnessWidget* line2 = static_cast<HarnessWidget*>(t.g->children[2]);
    auto dispatcherOf = [&t](HarnessWidget* w) {
        HarnessFeature* f =
            static_cast<HarnessFeature*>(w->hasFeature(nullptr, t.h.factory.getFeatureClassIndex("Gestures")));
        return static_cast<KlyGestureHolder*>(f->implementation)->dispatcher();
    };
    KlyWidgetGestureDispatcher* listDispatcher = dispatcherOf(t.g);
    ASSERT_NE(nullptr, listDispatcher);
    ASSERT_NE(nullptr, dispatcherOf(line2));

    t.touch(1, 1, 100, 100, line2);
    EXPECT_EQ(1u, listDispatcher->contactCount());
    EXPECT_EQ(1u, dispatcherOf(line2)->contactCount());
    EXPECT_EQ(1u, t.h.timer.pending.size());
    t.g->change("numItems", 2);
    EXPECT_EQ(std::vector<KlyWidgetModel*>{line2}, t.h.scene.removed);
    EXPECT_EQ(0u, t.manager->contactCount());
    EXPECT_EQ(0u, t.manager->referenceCount());
    EXPECT_EQ(0u, listDispatcher->contactCount());
    EXPECT_TRUE(t.h.timer.pending.empty());

    // The next press and a flick over the list.
    t.touch(2, 1, 100, 100, line0);
    EXPECT_EQ(1u, listDispatcher->contactCount());
    t.touch(2, 2, 300, 100);
    t.touch(2, 3, 300, 100);
    EXPECT_EQ(Log{"onGestureFlick(800.00,200,0)"}, t.take());
    EXPECT_EQ(0u, listDispatcher->contactCount());
}

// A record whose gesture widget's holder goes (the feature object destroyed
// while the contact is down): the dispatcher the record keeps is detached,
// its recognisers gone, and the record's later events tell nothing.
TEST(GestureManager, HolderDestroyedWhileItsContactIsDown)
{
    Gestures t({"GestureHold", "GestureFlick"});
    t.touch(1, 1, 100, 100);
    EXPECT_EQ(1u, t.h.timer.pending.size());
    HarnessFeature* f = t.feature("Gestures");
    KlyWidgetGestureDispatcher* d = static_cast<KlyGestureHolder*>(f->implementation)->dispatcher();
    d->addRef();
    t.h.factory.destroyImplementation(f->implementation);
    f->implementation = nullptr;
    EXPECT_EQ(nullptr, d->widget());
    EXPECT_EQ(0u, d->recognizerCount());
    EXPECT_TRUE(t.h.timer.pending.empty());
    t.touch(1, 2, 300, 100);
    t.touch(1, 3, 300, 100);
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(0u, t.manager->contactCount());
    d->release();
}

// A press without a gesture widget above makes no record; no resourcer: no
// factory, traced, and no dispatchers.
TEST(GestureManager, NoGestureWidgetAndNoFactory)
{
    Gestures t({"GestureHold"});
    HarnessWidget* other = t.h.make("KlyRectangle");
    t.touch(3, 1, 10, 10, other);
    EXPECT_EQ(0u, t.manager->contactCount());

    TraceRecorder traces({&KLY_WidgetSet_Gestures});
    Gestures u({"GestureHold"}, false);
    EXPECT_TRUE(traces.contains("[KlyGestureRecognizerFactory::create] resourcer == NULL"));
    u.touch(1, 1, 100, 100);
    EXPECT_TRUE(u.h.timer.pending.empty());
}

// The recogniser's paths: recognised, too short, not recognised, a second
// finger, two strokes with the timer, a path too long for the recorder.
TEST(PathGestureRecognizer, StateTable)
{
    klytest::BgfWriter w = klytest::rightDownGestures();
    {
        PathView v(w);
        v.stroke(1, 10, 100, 210, 100);
        EXPECT_EQ((Log{"onPathStart()", "onPath(0)"}), v.t->take());
        EXPECT_EQ(std::vector<uint32_t>{1}, v.t->input.stolen);
        v.stroke(2, 100, 10, 100, 210);
        EXPECT_EQ((Log{"onPathStart()", "onPath(1)"}), v.t->take());
        v.stroke(3, 100, 100, 140, 140);
        EXPECT_EQ(Log{}, v.t->take());
        v.stroke(4, 300, 100, 100, 100);
        EXPECT_EQ((Log{"onPathStart()", "onPathNotRecognized()"}), v.t->take());
        v.stroke(5, 10, 100, 210, 100, 10, false);
        v.t->touch(6, 1, 50, 50);
        EXPECT_EQ((Log{"onPathStart()", "onPathNotRecognized()"}), v.t->take());
        // The remaining finger starts a fresh path of one point: far from
        // its press, so started, and not recognised.
        v.t->touch(6, 3, 50, 50);
        v.t->touch(5, 3, 210, 100);
        EXPECT_EQ((Log{"onPathStart()", "onPathNotRecognized()"}), v.t->take());
    }
    {
        // Too long: refused once the recorder is full; the next press is fresh.
        PathView v(w);
        v.stroke(1, 0, 0, 400, 0, 400);
        EXPECT_EQ((Log{"onPathStart()", "onPathNotRecognized()"}), v.t->take());
        v.stroke(2, 10, 100, 210, 100);
        EXPECT_EQ((Log{"onPathStart()", "onPath(0)"}), v.t->take());
    }
    {
        // Two strokes: the timer waits for the second; expired, one stroke
        // is classified.
        klytest::BgfWriter two = w;
        two.strokeCount = 2;
        two.strokeTimeout = 700;
        PathView v(two);
        v.stroke(1, 10, 100, 210, 100);
        ASSERT_EQ(1u, v.t->h.timer.pending.size());
        EXPECT_EQ(700u, v.t->h.timer.pending[0].timeout);
        EXPECT_EQ(Log{"onPathStart()"}, v.t->take());
        v.t->h.timer.fire();
        EXPECT_EQ(Log{"onPath(0)"}, v.t->take());
        // Touching again within the timeout continues the path.
        v.stroke(2, 10, 100, 210, 100);
        v.stroke(3, 100, 10, 100, 210);
        EXPECT_TRUE(v.t->h.timer.pending.empty());
        Log l = v.t->take();
        ASSERT_EQ(2u, l.size());
        EXPECT_EQ("onPathStart()", l[0]);
    }
}

// No file, a bad version or an unreadable network: no path reactions.
TEST(PathGestureRecognizer, BadFiles)
{
    TraceRecorder traces({&KLY_WidgetSet_Gestures});
    klytest::BgfWriter w = klytest::rightDownGestures();
    {
        PathView v(w, false);
        EXPECT_TRUE(traces.containsStart("[KlyPathGestureRecognizer::create] can't load gestures: '"));
        v.stroke(1, 10, 100, 210, 100);
        EXPECT_EQ(Log{}, v.t->take());
    }
    w.version = 3;
    {
        PathView v(w);
        v.stroke(1, 10, 100, 210, 100);
        EXPECT_EQ(Log{}, v.t->take());
    }
    w.version = 2;
    w.layers[0].columns = 9;
    {
        PathView v(w);
        v.stroke(1, 10, 100, 210, 100);
        EXPECT_EQ(Log{}, v.t->take());
    }
}

namespace {

// The object another library's create function of a feature named
// "Gestures" makes: nothing but the implementation operations.
struct OtherLibrarysGestures : KlyWidgetImplementation
{
};

} // namespace

// A feature named "Gestures" whose object another library made (its
// descriptor registered first) is no gesture widget: a press on it takes no
// record and calls nothing on the object; the widget set's own holder still
// takes the press and fires the hold.
TEST(GestureManager, AGesturesObjectOfAnotherMakerIsNoHolder)
{
    struct Case
    {
        char const* what;
        bool foreign;
        unsigned contacts;
        Log fired;
    } const cases[] = {{"the widget set's holder", false, 1u, {"onGestureHold(100,100)"}},
                       {"another library's object", true, 0u, {}}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        Gestures t({"GestureHold"});
        HarnessFeature* f = t.feature("Gestures");
        ASSERT_NE(nullptr, f);
        KlyWidgetImplementation* own = f->implementation;
        std::unique_ptr<OtherLibrarysGestures> other(new OtherLibrarysGestures());
        if (c.foreign)
            f->implementation = other.get();
        t.touch(1, 1, 100, 100);
        EXPECT_EQ(c.contacts, t.manager->contactCount());
        while (t.h.timer.fire())
        {
        }
        t.touch(1, 3, 100, 100);
        EXPECT_EQ(c.fired, t.take());
        EXPECT_EQ(0u, t.manager->contactCount());
        f->implementation = own;
    }
}

// The registry that tells holders from other objects: making and destroying
// the holders of a view of 48,000 gesture widgets moves no more than
// n log2 n of its entries, whichever order they go in (an array kept sorted
// by address moves about n * n / 2 entries in one of the two orders). Every
// holder stays known while it lives, also after half of them went.
TEST(GestureHolder, RegistryWorkStaysWithinNLogN)
{
    constexpr size_t n = 48000;
    constexpr uint64_t bound = uint64_t(n) * 16; // log2(48,000) < 16
    for (bool reverse : {false, true})
    {
        SCOPED_TRACE(reverse ? "destroyed in reverse order" : "destroyed in creation order");
        uint64_t const before = KlyGestureHolder::registryMoves();
        std::vector<KlyGestureHolder*> holders;
        holders.reserve(n);
        for (size_t i = 0; i < n; ++i)
        {
            KlyGestureHolder* h = KlyGestureHolder::make(nullptr, nullptr);
            ASSERT_NE(nullptr, h);
            holders.push_back(h);
        }
        if (reverse)
            std::reverse(holders.begin(), holders.end());
        OtherLibrarysGestures other;
        EXPECT_EQ(nullptr, KlyGestureHolder::of(&other));
        // Half of them gone: the others are still known.
        for (size_t i = 0; i < n / 2; ++i)
            kly::memory::destroy(holders[i]);
        size_t unknown = 0;
        for (size_t i = n / 2; i < n; ++i)
            unknown += KlyGestureHolder::of(holders[i]) == holders[i] ? 0 : 1;
        EXPECT_EQ(0u, unknown);
        for (size_t i = n / 2; i < n; ++i)
            kly::memory::destroy(holders[i]);
        uint64_t const moves = KlyGestureHolder::registryMoves() - before;
        EXPECT_LE(moves, bound);
    }
}
