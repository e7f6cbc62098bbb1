#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "KlyInputFixtures.h"
#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "features/KlyInstantiatorWidget.h"
#include "gestures/KlyGestures.h"
#include "input/KlyInputManager.h"
#include "loader/KlyInterfaceToken.h"
#include "system/KlyManualClock.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::TraceRecorder;
using klytest::WidgetHarness;

namespace {

struct StealLog : KlyInputManager
{
    KlyCoreContext* context = nullptr;
    std::vector<uint32_t> stolen;
    void stealInput(uint32_t id) override { stolen.push_back(id); }
    KlyCoreContext* getWidgetContext() override { return context; }
};

typedef std::vector<std::string> Log;

// A gesture widget G (400 x 400) under the scene, with the gesture features
// the test asks for; reactions log "<reaction>(args)" with floats to two
// decimals.
struct Gestures
{
    KlyManualClock clock;
    WidgetHarness h;
    klytest::BasePathResourcer resourcer;
    StealLog input;
    Log log;
    HarnessWidget* g = nullptr;
    std::unique_ptr<KlyGestureManager> manager;

    Gestures(std::vector<char const*> const& features, bool withResourcer = true,
             char const* className = "KlyRectangle")
    {
        input.context = &h.core.context;
        if (withResourcer)
            h.core.registerInterface(&resourcer, 60, KLY_INTERFACE_TOKEN);
        g = h.make(className);
        h.factory.feature(g, "StateTouched", h.record(), false);
        h.factory.feature(g, "StateEnabled", h.record(), false);
        h.factory.feature(g, "Gestures", h.record(), true);
        for (char const* f : features)
            reactions(h.factory.feature(g, f, h.record(), false));
        manager.reset(new KlyGestureManager(&input, &h.core.context, &h.scene, &h.factory));
        h.scene.announceAdded(g);
    }
    ~Gestures() { manager.reset(); }

    void reactions(HarnessFeature* f)
    {
        for (klytest::HarnessValue& v : f->values)
        {
            KlyType const* t = h.types.getType(v.type);
            if (t == nullptr || t->getClass() != KlyType::classFunction)
                continue;
            KlyTypeFunction const* fn = static_cast<KlyTypeFunction const*>(t);
            std::vector<unsigned> ids;
            for (unsigned i = 0; i < fn->getArity(); ++i)
                ids.push_back(fn->getFrom(i)->getTypeId());
            std::string name = v.name;
            v.script = [this, name, ids](KlyParameterStackImpl& s) {
                std::vector<std::string> args(ids.size());
                for (size_t i = ids.size(); i > 0; --i)
                {
                    if (ids[i - 1] == KLY_TYPE_FLOAT)
                    {
                        float f = 0;
                        s.Scalar_PopValue(KLY_TYPE_FLOAT, &f, 4);
                        char b[32];
                        snprintf(b, sizeof b, "%.2f", f);
                        args[i - 1] = b;
                    }
                    else if (ids[i - 1] == KLY_TYPE_INT32)
                    {
                        int32_t x = 0;
                        s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4);
                        args[i - 1] = std::to_string(x);
                    }
                }
                std::string text = name + "(";
                for (size_t i = 0; i < args.size(); ++i)
                    text += (i ? "," : "") + args[i];
                if (ids.size() == 1 && ids[0] == KLY_TYPE_VOID)
                    text = name + "(";
                log.push_back(text + ")");
                return true;
            };
        }
    }
    HarnessFeature* feature(char const* name)
    {
        for (HarnessFeature* f : g->features)
            if (std::string(h.factory.getFeatureClassName(f->classIndex)) == name)
                return f;
        return nullptr;
    }
    void touch(uint32_t id, int32_t status, int32_t x, int32_t y, KlyWidgetModel* hit = nullptr)
    {
        manager->handleTouch(id, 0, x, y, status, hit != nullptr ? hit : g);
    }
    Log take()
    {
        Log out;
        out.swap(log);
        return out;
    }
};

} // namespace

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

#include <atomic>
#include <filesystem>
#include <fstream>

#include "KlyPathGestureWriter.h"

namespace {

// A gesture file in a temporary base directory of its own.
struct GestureDir
{
    std::filesystem::path base;
    explicit GestureDir(std::vector<uint8_t> const* bytes)
    {
        static std::atomic<unsigned> counter{0};
        std::error_code ignored;
        base = std::filesystem::temp_directory_path(ignored) /
               ("kly-path-" + std::to_string(static_cast<unsigned long>(
                                  std::hash<std::string>()(::testing::UnitTest::GetInstance()->current_test_info()->name()))) +
                "-" + std::to_string(counter++));
        std::filesystem::create_directories(base, ignored);
        if (bytes == nullptr)
            return;
        std::filesystem::create_directories(base / "gestures", ignored);
        std::ofstream f(base / "gestures" / "path_gestures.bgf", std::ios::binary);
        f.write(reinterpret_cast<char const*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    ~GestureDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
};

struct PathView
{
    std::vector<uint8_t> bytes;
    GestureDir dir;
    std::unique_ptr<Gestures> t;
    PathView(klytest::BgfWriter const& w, bool withFile = true) : bytes(w.bytes()), dir(withFile ? &bytes : nullptr)
    {
        t.reset(new Gestures({}));
        t->resourcer.base = KlyPath(dir.base.string().c_str());
        t->reactions(t->h.factory.feature(t->g, "Path", t->h.record(), false));
        t->manager.reset(new KlyGestureManager(&t->input, &t->h.core.context, &t->h.scene, &t->h.factory));
        t->h.scene.announceAdded(t->g);
    }
    // Press, `steps` moves to (x1, y1), release (unless held).
    void stroke(uint32_t id, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int steps = 10, bool release = true)
    {
        t->touch(id, 1, x0, y0);
        for (int i = 1; i <= steps; ++i)
            t->touch(id, 2, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
        if (release)
            t->touch(id, 3, x1, y1);
    }
};

} // namespace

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
