// An animation of a view file, built by the real view factory over the
// standard widget library and the real property containers, played by the
// animator to its end.

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "DpCore.h"
#include "KlyCoreTimerImpl.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyInputEvents.h"
#include "KlyInputFixtures.h"
#include "KlyStandardWidgetTables.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyAnimationObject.h"
#include "animation/KlyAnimatorImpl.h"
#include "features/KlyInstantiatorWidget.h"
#include "input/KlyApplicationWindow.h"
#include "input/KlyInputManagerImpl.h"
#include "property_test_support.h"
#include "standard_view_support.h"
#include "system/KlyManualClock.h"
#include "workloop/KlyWorkLoop.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
typedef ViewStreamBuilder S;

namespace {

uint16_t const None = 0xFFFF;

S::Property constantFloat(uint16_t index, float value)
{
    S::Property p{index, S::header(1, 9), {}};
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    p.body.assign(bytes, bytes + 4);
    return p;
}

// Classes with their flattened property indices:
//   KlyAbstractWidget name 0; KlyAbstractVisualWidget visible 1, width 2,
//   height 3, x 4, y 5; KlyView; KlyAbstractLogicWidget; KlyAbstractAnimation
//   enabled 1; KlyAnimationContainer repeat 2, alternating 3, scale 4,
//   onPlay 5, onPause 6, onTerminate 7; KlyParallelAnimation;
//   KlyDelayedFixedCurve delay 2, duration 3, repeat 4, alternating 5,
//   relative 6; KlyLinearInterpolationS32 start 7, end 8, target 9.
// The classes every file below declares.
struct Classes
{
    uint16_t view, parallel, linear;
};

Classes addClasses(ViewFileWriter& w)
{
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", None, {"name"}));
    uint16_t visual = static_cast<uint16_t>(w.addClass(
        "KlyAbstractVisualWidget", abstract, {"visible", "width", "height", "x", "y"},
        S().overwrite({S::constantBool(1, true), S::constantInt32(2, 100), S::constantInt32(3, 100),
                       S::constantInt32(4, 0), S::constantInt32(5, 0)})
            .gotoParent()
            .bytes()));
    uint16_t view = static_cast<uint16_t>(w.addClass("KlyView", visual, {}));
    uint16_t logic = static_cast<uint16_t>(w.addClass("KlyAbstractLogicWidget", abstract, {}));
    uint16_t animation = static_cast<uint16_t>(w.addClass(
        "KlyAbstractAnimation", logic, {"enabled"}, S().overwrite({S::constantBool(1, true)}).gotoParent().bytes()));
    uint16_t container = static_cast<uint16_t>(
        w.addClass("KlyAnimationContainer", animation, {"repeat", "alternating", "scale", "onPlay", "onPause", "onTerminate"},
                   S().overwrite({S::constantInt32(2, 1), S::constantBool(3, false), constantFloat(4, 1.0f)})
                       .gotoParent()
                       .bytes()));
    uint16_t parallel = static_cast<uint16_t>(w.addClass("KlyParallelAnimation", container, {}));
    uint16_t fixed = static_cast<uint16_t>(w.addClass(
        "KlyDelayedFixedCurve", animation, {"delay", "duration", "repeat", "alternating", "relative"},
        S().overwrite({S::constantInt32(2, 0), S::constantInt32(3, 1000), S::constantInt32(4, 1),
                       S::constantBool(5, false), S::constantBool(6, false)})
            .gotoParent()
            .bytes()));
    uint16_t linear = static_cast<uint16_t>(w.addClass(
        "KlyLinearInterpolationS32", fixed, {"start", "end", "target"},
        S().overwrite({S::constantInt32(7, 0), S::constantInt32(8, 1), S::constantInt32(9, 0)}).gotoParent().bytes()));
    return Classes{view, parallel, linear};
}

// View 0: a view with a 150-ms animation from 0 to 100.
std::vector<uint8_t> viewFile()
{
    ViewFileWriter w;
    Classes c = addClasses(w);
    S root;
    root.addWidget(c.view, 6)
        .addWidget(c.parallel, 8)
        .addWidget(c.linear, 10)
        .overwrite({S::constantInt32(3, 150), S::constantInt32(8, 100)})
        .gotoParent()
        .gotoParent()
        .gotoParent()
        .gotoParent();
    w.addScene("main", root.bytes());
    w.addView(root.bytes());
    return w.bytes();
}

// View 0: `containers` parallel animations, each the child of the one
// before (the first is the view's root), with a 150-ms curve from 0 to 100
// as the first child of the second.
std::vector<uint8_t> nestedFile(unsigned containers)
{
    ViewFileWriter w;
    Classes c = addClasses(w);
    S root;
    root.addWidget(c.parallel, 8).addWidget(c.parallel, 8);
    root.addWidget(c.linear, 10).overwrite({S::constantInt32(3, 150), S::constantInt32(8, 100)}).gotoParent();
    for (unsigned i = 2; i < containers; ++i)
        root.addWidget(c.parallel, 8);
    for (unsigned i = 0; i < containers; ++i)
        root.gotoParent();
    w.addScene("main", root.bytes());
    w.addView(root.bytes());
    return w.bytes();
}

// View 0 of classes declared in reverse, KlyAbstractAnimation ->
// KlyParallelAnimation -> KlyAnimationContainer: a root of `rootClass` with
// `containers` - 1 parallel animations below, each the child of the one
// before, and a 150-ms curve from 0 to 100 as the first child of the second.
// Only the parallel animations count as containers of this file's class
// tree, so no ancestor count bounds a walk.
std::vector<uint8_t> reversedFile(unsigned containers, bool rootIsContainerClass)
{
    ViewFileWriter w;
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", None, {"name"}));
    uint16_t logic = static_cast<uint16_t>(w.addClass("KlyAbstractLogicWidget", abstract, {}));
    uint16_t animation = static_cast<uint16_t>(w.addClass(
        "KlyAbstractAnimation", logic, {"enabled"}, S().overwrite({S::constantBool(1, true)}).gotoParent().bytes()));
    uint16_t parallel = static_cast<uint16_t>(w.addClass("KlyParallelAnimation", animation, {}));
    uint16_t container = static_cast<uint16_t>(
        w.addClass("KlyAnimationContainer", parallel, {"repeat", "alternating", "scale", "onPlay", "onPause", "onTerminate"},
                   S().overwrite({S::constantInt32(2, 1), S::constantBool(3, false), constantFloat(4, 1.0f)})
                       .gotoParent()
                       .bytes()));
    uint16_t fixed = static_cast<uint16_t>(w.addClass(
        "KlyDelayedFixedCurve", animation, {"delay", "duration", "repeat", "alternating", "relative"},
        S().overwrite({S::constantInt32(2, 0), S::constantInt32(3, 1000), S::constantInt32(4, 1),
                       S::constantBool(5, false), S::constantBool(6, false)})
            .gotoParent()
            .bytes()));
    uint16_t linear = static_cast<uint16_t>(w.addClass(
        "KlyLinearInterpolationS32", fixed, {"start", "end", "target"},
        S().overwrite({S::constantInt32(7, 0), S::constantInt32(8, 1), S::constantInt32(9, 0)}).gotoParent().bytes()));
    S root;
    root.addWidget(rootIsContainerClass ? container : parallel, rootIsContainerClass ? 8 : 2).addWidget(parallel, 2);
    root.addWidget(linear, 10).overwrite({S::constantInt32(3, 150), S::constantInt32(8, 100)}).gotoParent();
    for (unsigned i = 2; i < containers; ++i)
        root.addWidget(parallel, 2);
    for (unsigned i = 0; i < containers; ++i)
        root.gotoParent();
    w.addScene("main", root.bytes());
    w.addView(root.bytes());
    return w.bytes();
}

// Runs f on a thread of a 1 MB stack.
void onSmallStack(std::function<void()> f)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1u << 20);
    pthread_t thread;
    auto run = [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, run, &f));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

TEST(AnimationView, ATransitionOfTheViewFilePlaysToItsEnd)
{
    klytest::MemoryBalance balance;
    {
        KlyManualClock clock(5000000);
        proptest::PropCore core;
        wstest::StandardView loaded(core, viewFile());
        KlyBinaryViewFactory& factory = loaded.factory;
        ASSERT_TRUE(factory.isValid());
        // The core's own timer on the manual clock; the test runs its due
        // timeouts as the core's loop would.
        KlyWorkLoop loop;
        KlyCoreTimerImpl timer(loop, nullptr,
                               KlyCoreTimerDispatcher::fromCallable([](KlyFunctor0<void> const& f) { f(); }));
        core.runtime.registerInterface(static_cast<KlyCoreTimer*>(&timer), 61, 0x4B4C5903u);

        klytest::HarnessScene scene;
        scene.record.widgetContext = core.ctx();
        scene.record.sceneRoot = &scene;
        KlyWidgetModel* root = factory.createView(0, &scene.record);
        ASSERT_NE(root, nullptr);
        scene.sceneWidget = root;
        KlyWidgetModel* anim = root->getChild(core.ctx(), 0);
        ASSERT_NE(anim, nullptr);
        KlyWidgetModel* curve = anim->getChild(core.ctx(), 0);
        ASSERT_NE(curve, nullptr);
        ASSERT_NE(anim->getImplementation(), nullptr);
        ASSERT_NE(curve->getImplementation(), nullptr);

        std::vector<KlyWidgetModel*> completed;
        {
            KlyAnimatorImpl animator(&scene, 16, nullptr);
            ASSERT_TRUE(animator.play(anim, KlyAnimator::CompletionCallback::fromCallable(
                                               [&](KlyWidgetModel* w) { completed.push_back(w); })));
            core.marker();
            std::vector<int32_t> targets;
            for (int i = 0; i < 40 && animator.recordCount() != 0; ++i)
            {
                EXPECT_TRUE(animator.isTimerArmed());
                clock.advanceMs(16);
                timer.executeTimeouts();
                int32_t v = -1;
                curve->readValue(core.ctx(), 9, 7, &v, 4);
                targets.push_back(v);
            }
            ASSERT_FALSE(targets.empty());
            EXPECT_EQ(targets.back(), 100);
            for (size_t i = 1; i < targets.size(); ++i)
                EXPECT_LE(targets[i - 1], targets[i]);
            EXPECT_EQ(completed, std::vector<KlyWidgetModel*>({anim}));
            EXPECT_EQ(animator.recordCount(), 0u);
            EXPECT_FALSE(animator.isTimerArmed());
            EXPECT_EQ(timer.getTimerCount(), 0u);
            // 150 ms at 16 ms a tick: ten ticks.
            EXPECT_EQ(targets.size(), 10u);
        }
        factory.prepareWidgetForDeletion(root, &scene.record);
        factory.destroyView(root, &scene.record);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

// 99,999 nested containers and a curve (the creating call's limit of
// 100,000 widgets, 600 KB of view stream), built, played and destroyed on a
// 1 MB stack: the walks over the children go no deeper than 64 containers,
// the 65th plays nothing (one Error trace); the curve in the second plays to
// its end.
TEST(AnimationView, OneHundredThousandNestedContainersOnASmallStack)
{
    std::vector<uint8_t> file = nestedFile(99999);
    klytest::TraceRecorder traces({&KLY_WidgetSet_Animator_Parallel}, kly::tracing::TraceLevelError);
    onSmallStack([&] {
        KlyManualClock clock(5000000);
        proptest::PropCore core;
        wstest::StandardView loaded(core, file);
        KlyBinaryViewFactory& factory = loaded.factory;
        ASSERT_TRUE(factory.isValid());
        KlyWorkLoop loop;
        KlyCoreTimerImpl timer(loop, nullptr,
                               KlyCoreTimerDispatcher::fromCallable([](KlyFunctor0<void> const& f) { f(); }));
        core.runtime.registerInterface(static_cast<KlyCoreTimer*>(&timer), 61, 0x4B4C5903u);
        klytest::HarnessScene scene;
        scene.record.widgetContext = core.ctx();
        scene.record.sceneRoot = &scene;
        KlyWidgetModel* root = factory.createView(0, &scene.record);
        ASSERT_NE(root, nullptr);
        scene.sceneWidget = root;
        KlyWidgetModel* second = root->getChild(core.ctx(), 0);
        ASSERT_NE(second, nullptr);
        KlyWidgetModel* curve = second->getChild(core.ctx(), 0);
        ASSERT_NE(curve, nullptr);
        unsigned depth = 2;
        for (KlyWidgetModel* w = second; w->getChildCount(core.ctx()) != 0; ++depth)
            w = w->getChild(core.ctx(), w->getChildCount(core.ctx()) - 1);
        EXPECT_EQ(99999u, depth);
        std::vector<KlyWidgetModel*> completed;
        {
            KlyAnimatorImpl animator(&scene, 16, nullptr);
            ASSERT_TRUE(animator.play(root, KlyAnimator::CompletionCallback::fromCallable(
                                                [&](KlyWidgetModel* w) { completed.push_back(w); })));
            core.marker();
            for (int i = 0; i < 40 && animator.recordCount() != 0; ++i)
            {
                clock.advanceMs(16);
                timer.executeTimeouts();
            }
            int32_t v = -1;
            curve->readValue(core.ctx(), 9, 7, &v, 4);
            EXPECT_EQ(v, 100);
            EXPECT_EQ(completed, std::vector<KlyWidgetModel*>({root}));
        }
        factory.prepareWidgetForDeletion(root, &scene.record);
        factory.destroyView(root, &scene.record);
    });
    std::vector<std::string> texts = traces.texts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), "[ParallelAnimation] nested deeper than 64 containers: not played"));
}

// The trace of a walk that reaches its 65th container.
char const* const TooDeep = "[ParallelAnimation] nested deeper than 64 containers: not played";

// A view built by the real view factory on the script core with the core's
// own timer on a manual clock; the test runs the due timeouts as the core's
// loop would.
struct BuiltView
{
    explicit BuiltView(std::vector<uint8_t> const& file)
        : clock(5000000), loaded(core, file),
          timer(loop, nullptr, KlyCoreTimerDispatcher::fromCallable([](KlyFunctor0<void> const& f) { f(); }))
    {
        core.runtime.registerInterface(static_cast<KlyCoreTimer*>(&timer), 61, 0x4B4C5903u);
        scene.record.widgetContext = core.ctx();
        scene.record.sceneRoot = &scene;
        root = loaded.factory.createView(0, &scene.record);
        scene.sceneWidget = root;
    }
    ~BuiltView()
    {
        if (root != nullptr)
        {
            loaded.factory.prepareWidgetForDeletion(root, &scene.record);
            loaded.factory.destroyView(root, &scene.record);
        }
    }
    KlyWidgetModel* child(KlyWidgetModel* w, uint32_t i) { return w->getChild(core.ctx(), i); }
    int32_t target(KlyWidgetModel* curve)
    {
        int32_t v = -1;
        curve->readValue(core.ctx(), 9, 7, &v, 4);
        return v;
    }
    // Plays the animation on the animator until it ends (at most 40 ticks);
    // whether it completed.
    bool playToItsEnd(KlyAnimatorImpl& animator, KlyWidgetModel* animation)
    {
        bool completed = false;
        if (!animator.play(animation, KlyAnimator::CompletionCallback::fromCallable(
                                          [&](KlyWidgetModel*) { completed = true; })))
            return false;
        core.marker();
        for (int i = 0; i < 40 && animator.recordCount() != 0; ++i)
        {
            clock.advanceMs(16);
            timer.executeTimeouts();
        }
        return completed;
    }

    KlyManualClock clock;
    proptest::PropCore core;
    wstest::StandardView loaded;
    KlyWorkLoop loop;
    KlyCoreTimerImpl timer;
    klytest::HarnessScene scene;
    KlyWidgetModel* root = nullptr;
};

// 20,000 containers of a class tree declared in reverse, on a 1 MB stack.
// Played by the animator, the root of the container class is refused: its
// object came from a base's factory, its own type makes none. Driven
// directly, the root of the parallel animation class walks no deeper than 64
// containers counted from it: the 65th plays nothing (one Error trace), the
// curve in the second plays to its end.
TEST(AnimationView, ContainersOfAClassTreeInReverseOnASmallStack)
{
    struct Case
    {
        bool rootIsContainerClass;
        bool byAnimator;
        int32_t target;
        long traces;
    } const cases[] = {{true, true, 0, 0}, {false, false, 100, 1}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.byAnimator ? "played by the animator" : "driven directly");
        std::vector<uint8_t> file = reversedFile(20000, c.rootIsContainerClass);
        klytest::TraceRecorder traces({&KLY_WidgetSet_Animator_Parallel}, kly::tracing::TraceLevelError);
        onSmallStack([&] {
            BuiltView v(file);
            ASSERT_NE(v.root, nullptr);
            ASSERT_NE(v.root->getImplementation(), nullptr);
            KlyWidgetModel* curve = v.child(v.child(v.root, 0), 0);
            ASSERT_NE(curve, nullptr);
            if (c.byAnimator)
            {
                KlyAnimatorImpl animator(&v.scene, 16, nullptr);
                EXPECT_FALSE(v.playToItsEnd(animator, v.root));
                EXPECT_EQ(animator.recordCount(), 0u);
            }
            else
            {
                KlyAnimationObject* a = static_cast<KlyAnimationObject*>(v.root->getImplementation());
                a->reset(true, 0);
                EXPECT_EQ(150, a->endTime());
                EXPECT_FALSE(a->isInfinite());
                EXPECT_TRUE(a->execute(v.core.ctx(), 100, 100, true));
                EXPECT_FALSE(a->execute(v.core.ctx(), 50, 150, true));
            }
            EXPECT_EQ(c.target, v.target(curve));
        });
        std::vector<std::string> texts = traces.texts();
        EXPECT_EQ(c.traces, std::count(texts.begin(), texts.end(), TooDeep));
    }
}

namespace {

// View 0 over the classes of the played files and one class of the
// library's (`odd`) declared under another (`base`): the view, under it a
// parallel animation with a 150-ms curve from 0 to 100 and a widget of the
// odd class, then an application window (unless it is the odd class) and a
// second widget of the odd class; under the window, both are touchable, each
// in its own 50-pixel square.
enum OddBase
{
    UnderAnimation,
    UnderContainer,
    UnderWindow
};

std::vector<uint8_t> oddFile(char const* odd, OddBase base)
{
    // Each class's descendants follow it, so the odd class is declared
    // right after its base's own.
    ViewFileWriter w;
    bool const oddIsWindow = std::string(odd) == "KlyApplicationWindowWidget";
    uint16_t oddClass = None, window = None;
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", None, {"name"}));
    uint16_t visual = static_cast<uint16_t>(w.addClass(
        "KlyAbstractVisualWidget", abstract, {"visible", "width", "height", "x", "y"},
        S().overwrite({S::constantBool(1, true), S::constantInt32(2, 100), S::constantInt32(3, 100),
                       S::constantInt32(4, 0), S::constantInt32(5, 0)})
            .gotoParent()
            .bytes()));
    uint16_t view = static_cast<uint16_t>(w.addClass("KlyView", visual, {}));
    uint16_t image = static_cast<uint16_t>(w.addClass("KlyImage", visual, {}));
    if (!oddIsWindow)
    {
        window = static_cast<uint16_t>(w.addClass(
            "KlyApplicationWindowWidget", image, {"forwardTouch", "forwardKey"},
            S().overwrite({S::constantBool(6, true), S::constantBool(7, true)}).gotoParent().bytes()));
        if (base == UnderWindow)
            oddClass = static_cast<uint16_t>(w.addClass(odd, window, {}));
    }
    uint16_t logic = static_cast<uint16_t>(w.addClass("KlyAbstractLogicWidget", abstract, {}));
    uint16_t animation = static_cast<uint16_t>(w.addClass(
        "KlyAbstractAnimation", logic, {"enabled"}, S().overwrite({S::constantBool(1, true)}).gotoParent().bytes()));
    uint16_t container = static_cast<uint16_t>(
        w.addClass("KlyAnimationContainer", animation, {"repeat", "alternating", "scale", "onPlay", "onPause", "onTerminate"},
                   S().overwrite({S::constantInt32(2, 1), S::constantBool(3, false), constantFloat(4, 1.0f)})
                       .gotoParent()
                       .bytes()));
    uint16_t parallel = static_cast<uint16_t>(w.addClass("KlyParallelAnimation", container, {}));
    if (base == UnderContainer)
        oddClass = static_cast<uint16_t>(w.addClass(odd, container, {}));
    uint16_t fixed = static_cast<uint16_t>(w.addClass(
        "KlyDelayedFixedCurve", animation, {"delay", "duration", "repeat", "alternating", "relative"},
        S().overwrite({S::constantInt32(2, 0), S::constantInt32(3, 1000), S::constantInt32(4, 1),
                       S::constantBool(5, false), S::constantBool(6, false)})
            .gotoParent()
            .bytes()));
    uint16_t linear = static_cast<uint16_t>(w.addClass(
        "KlyLinearInterpolationS32", fixed, {"start", "end", "target"},
        S().overwrite({S::constantInt32(7, 0), S::constantInt32(8, 1), S::constantInt32(9, 0)}).gotoParent().bytes()));
    if (base == UnderAnimation && oddIsWindow)
        oddClass = static_cast<uint16_t>(w.addClass(
            odd, animation, {"forwardTouch", "forwardKey"},
            S().overwrite({S::constantBool(2, true), S::constantBool(3, true)}).gotoParent().bytes()));
    else if (base == UnderAnimation)
        oddClass = static_cast<uint16_t>(w.addClass(odd, animation, {}));
    uint16_t touched = static_cast<uint16_t>(w.addFeature(
        "StateTouched", {"touchable", "touched", "touchPolicy", "touchBehavior"},
        S().overwrite({S::constantBool(0, true), S::constantBool(1, false), S::constantInt32(2, 0), S::constantInt32(3, 0)})
            .gotoParent()
            .bytes()));
    // The input manager reacts only when the file declares all its features.
    char const* const features[][2] = {
        {"TouchPressed", "touchPressed"}, {"TouchShortReleased", "touchShortReleased"},
        {"TouchGrabLost", "onTouchGrabLost"}, {"TouchMove", "touchMoved"},
        {"TouchStatusChanged", "touchStatusChanged"}, {"Rotary", "rotaryReaction"},
        {"StatePressed", "pressed"}, {"KeyPressed", "keyPressed"}, {"KeyUnicode", "keyUnicode"},
        {"KeyShortReleased", "keyShortReleased"}, {"KeyStatusChanged", "keyStatusChanged"},
        {"StateEnabled", "enabled"}, {"MoveIn", "moveIn"}, {"MoveOver", "moveOver"}, {"MoveOut", "moveOut"},
        {"Moveable", "moveDirection"}};
    for (auto const& f : features)
        w.addFeature(f[0], {f[1]});
    Classes const c = {view, parallel, linear};
    auto square = [](int32_t x) {
        return std::vector<S::Property>{S::constantInt32(2, 50), S::constantInt32(3, 50), S::constantInt32(4, x),
                                        S::constantInt32(5, 0)};
    };
    S root;
    root.addWidget(c.view, 6).addWidget(c.parallel, 8);
    root.addWidget(c.linear, 10).overwrite({S::constantInt32(3, 150), S::constantInt32(8, 100)}).gotoParent();
    root.addWidget(oddClass, 10).gotoParent().gotoParent();
    if (window != 0xFFFF)
        root.addWidget(window, 10).overwrite(square(0)).addFeature(touched, 4).gotoParent().gotoParent();
    if (base == UnderWindow)
        root.addWidget(oddClass, 10).overwrite(square(50)).addFeature(touched, 4).gotoParent().gotoParent();
    else
        root.addWidget(oddClass, 10).gotoParent();
    root.gotoParent();
    w.addScene("main", root.bytes());
    w.addView(root.bytes());
    return w.bytes();
}

struct Forwarder : KlyApplicationForwarder
{
    std::vector<std::string> got;
    void forwardRotary(int32_t i) override { got.push_back("rotary " + std::to_string(i)); }
    void forwardKey(int32_t k, int32_t s) override { got.push_back("key " + std::to_string(k) + "," + std::to_string(s)); }
    void forwardTouch(int32_t s, int32_t x, int32_t y) override
    {
        got.push_back("touch " + std::to_string(s) + "," + std::to_string(x) + "," + std::to_string(y));
    }
};

} // namespace

// Classes of the library declared under bases whose objects they do not
// make. An instantiator or an application window under the abstract
// animation is no animation: the curve beside it plays to its end. An
// instantiator under the animation container is no container: every
// animation function answers false. An instantiator under the application
// window is no window: pressed, it forwards nothing, while the window beside
// it forwards its press.
TEST(AnimationView, ObjectsAreTakenByTheirMakersNotByTheClassTree)
{
    struct Case
    {
        char const* odd;
        OddBase base;
    } const cases[] = {{"KlyInstantiator", UnderAnimation},
                       {"KlyApplicationWindowWidget", UnderAnimation},
                       {"KlyInstantiator", UnderContainer},
                       {"KlyInstantiator", UnderWindow}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.odd) + " under " +
                     (c.base == UnderAnimation ? "KlyAbstractAnimation"
                                               : c.base == UnderContainer ? "KlyAnimationContainer"
                                                                          : "KlyApplicationWindowWidget"));
        BuiltView v(oddFile(c.odd, c.base));
        ASSERT_NE(v.root, nullptr);
        KlyWidgetModel* anim = v.child(v.root, 0);
        KlyWidgetModel* curve = v.child(anim, 0);
        KlyWidgetModel* inAnimation = v.child(anim, 1);
        KlyWidgetModel* last = v.child(v.root, v.root->getChildCount(v.core.ctx()) - 1);
        ASSERT_NE(inAnimation, nullptr);
        ASSERT_NE(inAnimation->getImplementation(), nullptr);
        ASSERT_NE(last->getImplementation(), nullptr);
        if (c.base == UnderAnimation)
        {
            // A window's forwarder stays attached: the play leaves the
            // object alone.
            Forwarder forwarder;
            bool const window = std::string(c.odd) == "KlyApplicationWindowWidget";
            if (window)
                static_cast<KlyApplicationWindow*>(inAnimation->getImplementation())->attachForwarder(&forwarder);
            {
                KlyAnimatorImpl animator(&v.scene, 16, nullptr);
                EXPECT_TRUE(v.playToItsEnd(animator, anim));
                EXPECT_EQ(100, v.target(curve));
            }
            if (window)
            {
                static_cast<KlyApplicationWindow*>(inAnimation->getImplementation())->forwardKey(5, 0);
                EXPECT_EQ(std::vector<std::string>{"key 5,0"}, forwarder.got);
            }
        }
        else if (c.base == UnderContainer)
        {
            KlyAnimatorImpl animator(&v.scene, 16, nullptr);
            for (KlyWidgetModel* w : {inAnimation, last})
            {
                EXPECT_FALSE(animator.play(w, KlyAnimator::CompletionCallback()));
                EXPECT_FALSE(animator.reverse(w));
                EXPECT_FALSE(animator.setTime(w, 10));
                EXPECT_FALSE(animator.cancelEnd(w));
                EXPECT_FALSE(animator.cancelReset(w));
                EXPECT_FALSE(animator.beyond(w, 0));
                EXPECT_FALSE(animator.before(w, 0));
            }
            EXPECT_EQ(animator.recordCount(), 0u);
            v.core.marker();
        }
        else
        {
            klytest::FakeTouchResolver resolver;
            v.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&resolver));
            KlyWidgetModel* window = v.child(v.root, 1);
            resolver.map.add(window, 0, 0, 50, 50);
            resolver.map.add(last, 50, 0, 100, 50);
            Forwarder forwarder;
            static_cast<KlyApplicationWindow*>(window->getImplementation())->attachForwarder(&forwarder);
            KlyInputManagerImpl input(&v.scene);
            klytest::MappedInputPublisher pub(v.core.events);
            uint32_t seq = 1;
            for (int32_t x : {10, 60})
            {
                for (int32_t status : {0, 1, 3})
                    pub.touch(0, 7, status, x, 10, 3, seq);
                v.core.events.DeliverEvents();
                ++seq;
            }
            EXPECT_EQ((std::vector<std::string>{"touch 1,10,10", "touch 3,10,10"}), forwarder.got);
        }
    }
}

namespace {

// The files of the line budget: classes KlyAbstractWidget, KlyAbstractVisualWidget
// (visible, width, height, x, y), KlyInstantiator (numItems 6, lineMapping
// 7), KlyContainer and Loop, a container whose defaults add two instances of
// it, then run 1,000 inert steps, so that one line of it alone runs to the
// end of any budget.
enum class Shape
{
    // An instantiator of `lists` lines, each an inner instantiator (numItems
    // 0) whose line is a Loop.
    Nested,
    // The same, the inner numItems bound to datapool item 0.
    NestedBound,
    // A container of `lists` instantiators (numItems 0) whose line is a Loop.
    Siblings,
    // An instantiator (numItems 0, lineMapping an empty list) of three
    // templates: a plain container, another plain container, a container of
    // 20 containers.
    Flat,
    // A container of `lists` instantiators (numItems 0) whose line is a
    // plain container.
    PlainSiblings
};

struct LinesClasses
{
    uint16_t instantiator, container, loop;
};

std::vector<uint8_t> linesFile(Shape shape, int32_t lists)
{
    ViewFileWriter w;
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", None, {"name"}));
    uint16_t visual = static_cast<uint16_t>(w.addClass(
        "KlyAbstractVisualWidget", abstract, {"visible", "width", "height", "x", "y"},
        S().overwrite({S::constantBool(1, true), S::constantInt32(2, 10), S::constantInt32(3, 10),
                       S::constantInt32(4, 0), S::constantInt32(5, 0)})
            .gotoParent()
            .bytes()));
    LinesClasses c;
    c.instantiator = static_cast<uint16_t>(w.addClass("KlyInstantiator", visual, {"numItems", "lineMapping"}));
    c.container = static_cast<uint16_t>(w.addClass("KlyContainer", visual, {}));
    // The class added next: its defaults name it before it is added.
    c.loop = static_cast<uint16_t>(c.container + 1);
    S defaults;
    defaults.addWidget(c.loop, 6).gotoParent().addWidget(c.loop, 6).gotoParent();
    for (int i = 0; i < 1000; ++i)
        defaults.setWidgetId(7);
    defaults.gotoParent();
    w.addClass("Loop", c.container, {}, defaults.bytes());
    S::Property const emptyMapping{7, S::header(0, proptest::T_LIST_I32), {}};
    S stream;
    switch (shape)
    {
    case Shape::Nested:
    case Shape::NestedBound:
        stream.addWidget(c.instantiator, 8)
            .overwrite({S::constantInt32(6, lists)})
            .addWidget(c.instantiator, 8)
            .overwrite({shape == Shape::Nested ? S::constantInt32(6, 0) : S::datapoolItem(6, proptest::T_I32, 0)})
            .addWidget(c.loop, 6)
            .gotoParent()
            .gotoParent()
            .gotoParent();
        break;
    case Shape::Siblings:
    case Shape::PlainSiblings:
        stream.addWidget(c.container, 6);
        for (int32_t i = 0; i < lists; ++i)
            stream.addWidget(c.instantiator, 8)
                .overwrite({S::constantInt32(6, 0)})
                .addWidget(shape == Shape::Siblings ? c.loop : c.container, 6)
                .gotoParent()
                .gotoParent();
        stream.gotoParent();
        break;
    case Shape::Flat:
        stream.addWidget(c.instantiator, 8)
            .overwrite({S::constantInt32(6, 0), emptyMapping})
            .addWidget(c.container, 6)
            .gotoParent()
            .addWidget(c.container, 6)
            .gotoParent()
            .addWidget(c.container, 6);
        for (int i = 0; i < 20; ++i)
            stream.addWidget(c.container, 6).gotoParent();
        stream.gotoParent().gotoParent();
        break;
    }
    w.addScene("main", stream.bytes());
    w.addView(stream.bytes());
    return w.bytes();
}

std::string const Made = "[KlyBinaryViewFactory::createNewWidget] Instance of ";
std::string const AtPos = "[KlyBinaryViewFactory] at pos";
std::string const Assigned = "[KlyBinaryViewFactory::OverwriteProperty]     assigned to widget";
std::string const ViewRunOut = "[KlyStreamTemplate::instantiate] the view's lines ran out of their ";
std::string const CallRunOut = "[KlyBinaryViewFactory::interpret] the call ran out of its ";

// The real datapool of one context with one int32 item (0, value 0), made
// the datapool of the core's context.
struct OneItemPool
{
    explicit OneItemPool(proptest::PropCore& core) : core(core)
    {
        klytest::DatapoolDeclarationWriter w;
        w.addContext(1);
        w.addItem(w.addClass(proptest::T_I32, DpCore::KindScalar, 0, 0));
        declaration = w.bytes();
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                                            &core.types, nullptr));
        klytest::DatapoolValueWriter v;
        v.contextId = 1;
        v.raw(0, 0);
        values = v.bytes();
        core.context().datapoolAccess = &dp;
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.setScriptContext(Word, &core.context()));
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                                                       DpCore::FileUsageCallback(&noUsage), 0, true));
    }
    ~OneItemPool()
    {
        core.context().datapoolAccess = nullptr;
        dp.unloadDeclaration();
    }
    // Writes the item and delivers its change, as the core does after a
    // datapool commit.
    void set(int32_t value)
    {
        EXPECT_EQ(KlyDatapoolStatus::OK, dp.writeValue(Word, 0, proptest::T_I32, &value, 4));
        core.itemChanged(0);
    }
    static void noUsage(unsigned, int) {}

    static unsigned const Word = 1 | KlyDpIndexForm;
    proptest::PropCore& core;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    KlyDatapoolAccessImpl dp;
};

// One view built by the real factory over the standard library on a
// harness scene, the traces of the view factory recorded (widgets made and
// the steps counted instead of kept); with a datapool of one item when the
// file binds to it.
struct LinesView
{
    explicit LinesView(std::vector<uint8_t> const& file, klytest::TraceRecorder& traces, bool withItem = false)
        : loaded(core, file), traces(traces)
    {
        if (withItem)
            pool.reset(new OneItemPool(core));
        scene.record.widgetContext = core.ctx();
        scene.record.sceneRoot = &scene;
        budget = 64 * static_cast<uint64_t>(file.size()) + 65536;
        root = loaded.factory.createView(0, &scene.record);
        scene.sceneWidget = root;
    }
    ~LinesView()
    {
        destroyRemoved();
        if (root != nullptr)
        {
            loaded.factory.prepareWidgetForDeletion(root, &scene.record);
            loaded.factory.destroyView(root, &scene.record);
        }
    }
    // What the scene does a round after a removal.
    void destroyRemoved()
    {
        for (KlyWidgetModel* line : scene.removed)
        {
            loaded.factory.prepareWidgetForDeletion(line, &scene.record);
            loaded.factory.destroyView(line, &scene.record);
        }
        scene.removed.clear();
    }
    KlyInstantiatorWidget* list(KlyWidgetModel* w) { return static_cast<KlyInstantiatorWidget*>(w->getImplementation()); }
    void write(KlyWidgetModel* w, int32_t items)
    {
        ASSERT_EQ(KlyPropertyStatus::OK, w->writeValue(core.ctx(), 6, KLY_TYPE_INT32, &items, 4));
    }
    void setItems(KlyWidgetModel* w, int32_t items)
    {
        write(w, items);
        list(w)->update();
    }
    // Lines built, all before the empty ones.
    uint32_t filled(KlyWidgetModel* w)
    {
        KlyInstantiatorWidget* l = list(w);
        uint32_t n = 0;
        while (n < l->lineCount() && l->lineInstance(n) != nullptr)
            ++n;
        // One failure for the first line built after an empty one.
        for (uint32_t i = n; i < l->lineCount(); ++i)
            if (l->lineInstance(i) != nullptr)
            {
                ADD_FAILURE() << "line " << i << " built after the empty line " << n;
                break;
            }
        return n;
    }
    long startingWith(std::string const& start)
    {
        std::vector<std::string> texts = traces.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](std::string const& t) { return t.compare(0, start.size(), start) == 0; });
    }

    proptest::PropCore core;
    wstest::StandardView loaded;
    klytest::TraceRecorder& traces;
    klytest::HarnessScene scene;
    KlyWidgetModel* root = nullptr;
    uint64_t budget = 0;
    std::unique_ptr<OneItemPool> pool;
};

} // namespace

// Every line of one created view, at any depth, draws from one budget of a
// call's size (64 steps per byte of the file plus 65,536): the lines of 512
// inner instantiators made inside the outer one's lines raised one, 64 or
// all at a time, 64 sibling instantiators raised, and every inner list
// raised through its numItems observer in one delivery, or through the one
// datapool item every inner numItems is bound to. A Loop widget takes
// at least its opcode and its 6 slots, so the lines make at most budget / 7
// + 1 widgets (the last asked for does not fit), and the view's lines run
// out once, with one trace.
TEST(AnimationView, AViewsLinesShareOneBudgetAtAnyDepth)
{
    enum How
    {
        Direct,
        ByObserver,
        ByItem
    };
    struct Case
    {
        char const* what;
        Shape shape;
        int32_t lists;
        int32_t raised;
        int32_t items;
        How how;
    } const cases[] = {{"one inner list", Shape::Nested, 512, 1, 1, Direct},
                       {"64 inner lists", Shape::Nested, 512, 64, 1, Direct},
                       {"every inner list", Shape::Nested, 512, 512, 2, Direct},
                       {"64 siblings", Shape::Siblings, 64, 64, 1, Direct},
                       {"every inner list, by its observer", Shape::Nested, 512, 512, 1, ByObserver},
                       {"every inner list, by the bound item", Shape::NestedBound, 512, 512, 1, ByItem}};
    // The recorder's first use takes memory of the trace server: made
    // before the balance.
    klytest::TraceRecorder traces({&KLY_ViewFactory}, kly::tracing::TraceLevelInfo | kly::tracing::TraceLevelError);
    traces.countInstead(Made);
    traces.countInstead("[KlyBinaryViewFactory::createNewWidget] ");
    traces.countInstead("[KlyBinaryViewFactory::createView]");
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = linesFile(c.shape, c.lists);
        klytest::MemoryBalance balance;
        {
            traces.clear();
            LinesView v(file, traces, c.how == ByItem);
            ASSERT_NE(v.root, nullptr);
            EXPECT_EQ(0, v.startingWith(CallRunOut));
            std::vector<KlyWidgetModel*> lists;
            for (uint32_t i = 0; i < v.root->getChildCount(v.core.ctx()); ++i)
                lists.push_back(v.root->getChild(v.core.ctx(), i));
            ASSERT_EQ(static_cast<size_t>(c.lists), lists.size());
            unsigned long long const before = traces.counted(Made);
            if (c.how == ByItem)
                v.pool->set(c.items);
            for (int32_t i = 0; i < c.raised && c.how != ByItem; ++i)
            {
                if (c.how == Direct)
                    v.setItems(lists[static_cast<size_t>(i)], c.items);
                else
                    v.write(lists[static_cast<size_t>(i)], c.items);
            }
            if (c.how == ByObserver)
                v.core.marker();
            unsigned long long const made = traces.counted(Made) - before;
            EXPECT_LE(made, v.budget / 7 + 1);
            // One line runs to the end of the budget.
            EXPECT_GT(made, v.budget / 1100);
            EXPECT_EQ(1, v.startingWith(ViewRunOut));
            // The first line raised holds the widgets (the bound lists are
            // told in the item's order); the others are empty.
            auto onlyFilled = [&]() {
                size_t filled = lists.size();
                for (size_t i = 0; i < static_cast<size_t>(c.raised); ++i)
                {
                    uint32_t const n = v.filled(lists[i]);
                    EXPECT_LE(n, 1u) << i;
                    if (n == 0)
                        continue;
                    EXPECT_EQ(filled, lists.size()) << "a second list filled: " << i;
                    filled = i;
                }
                return filled;
            };
            size_t const first = onlyFilled();
            if (c.how == ByItem)
                EXPECT_LT(first, lists.size());
            else
                EXPECT_EQ(0u, first);
            // Lowered, the item's lines leave and give their share back: raised
            // again, one list builds again to the end of the budget.
            if (c.how == ByItem)
            {
                v.pool->set(0);
                for (size_t i = 0; i < lists.size(); ++i)
                    EXPECT_EQ(0u, v.list(lists[i])->lineCount()) << i;
                v.destroyRemoved();
                traces.clear();
                unsigned long long const again = traces.counted(Made);
                v.pool->set(c.items);
                EXPECT_LT(onlyFilled(), lists.size());
                EXPECT_LE(traces.counted(Made) - again, v.budget / 7 + 1);
                EXPECT_GT(traces.counted(Made) - again, v.budget / 1100);
                EXPECT_EQ(1, v.startingWith(ViewRunOut));
            }
            // Lowered, the first list's line leaves and gives its share back:
            // the next list raised builds again.
            else if (c.raised > 1)
            {
                v.setItems(lists[0], 0);
                v.destroyRemoved();
                traces.clear();
                unsigned long long const again = traces.counted(Made);
                v.setItems(lists[1], 0);
                v.setItems(lists[1], 1);
                EXPECT_EQ(1u, v.filled(lists[1]));
                EXPECT_LE(traces.counted(Made) - again, v.budget / 7 + 1);
                EXPECT_EQ(1, v.startingWith(ViewRunOut));
            }
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
}

namespace {

// The steps one plain container line takes: its opcodes, the property
// records set on it, its 6 slots and its slot in the list, counted from the
// Debug traces of a line built alone.
uint64_t plainLineSteps(klytest::TraceRecorder& debug)
{
    LinesView v(linesFile(Shape::Flat, 0), debug);
    unsigned long long const opcodes = debug.counted(AtPos), records = debug.counted(Assigned);
    v.setItems(v.root, 1);
    EXPECT_EQ(1u, v.filled(v.root));
    return (debug.counted(AtPos) - opcodes) + (debug.counted(Assigned) - records) + 6 + 1;
}

} // namespace

// Plain container lines raised to 65,535 fill the view's budget to less
// than one more line and trace its run-out once; the lines after it stay
// empty, also a cheap line after an expensive one that did not fit. A list
// at 60 % of that is emptied and refilled, or remapped to another template,
// in one round (the scene destroys the removed lines only later) and keeps
// every line.
TEST(AnimationView, ARunOutTracesOnceAndARefillInOneRoundKeepsItsLines)
{
    uint64_t lineSteps = 0;
    {
        klytest::TraceRecorder debug({&KLY_ViewFactory}, kly::tracing::TraceLevelDebug);
        debug.countInstead(AtPos);
        debug.countInstead(Assigned);
        debug.countInstead("[");
        lineSteps = plainLineSteps(debug);
    }
    ASSERT_GT(lineSteps, 7u);
    klytest::TraceRecorder traces({&KLY_ViewFactory}, kly::tracing::TraceLevelError);
    std::vector<uint8_t> const file = linesFile(Shape::Flat, 0);
    uint64_t const budget = 64 * static_cast<uint64_t>(file.size()) + 65536;
    uint32_t const capacity = static_cast<uint32_t>(budget / lineSteps);
    ASSERT_LT(capacity, 65535u);
    klytest::MemoryBalance balance;
    {
        SCOPED_TRACE("raised to 65,535");
        traces.clear();
        LinesView v(file, traces);
        v.setItems(v.root, 65535);
        EXPECT_EQ(65535u, v.list(v.root)->lineCount());
        EXPECT_EQ(capacity, v.filled(v.root));
        EXPECT_EQ(1, v.startingWith(ViewRunOut));
    }
    {
        SCOPED_TRACE("a cheap line after an expensive one");
        traces.clear();
        LinesView v(file, traces);
        int32_t const cheap = 0, expensive = 2;
        ASSERT_EQ(KlyPropertyStatus::OK, v.root->appendListValue(v.core.ctx(), 7, KLY_TYPE_INT32, &expensive, 4));
        ASSERT_EQ(KlyPropertyStatus::OK, v.root->appendListValue(v.core.ctx(), 7, KLY_TYPE_INT32, &cheap, 4));
        v.setItems(v.root, 65535);
        uint32_t const filled = v.filled(v.root);
        EXPECT_GT(filled, 100u);
        EXPECT_LT(filled, capacity);
        EXPECT_EQ(1, v.startingWith(ViewRunOut));
    }
    uint32_t const lines = capacity * 6 / 10;
    for (bool remap : {false, true})
    {
        SCOPED_TRACE(remap ? "remapped" : "emptied and refilled");
        traces.clear();
        LinesView v(file, traces);
        v.setItems(v.root, static_cast<int32_t>(lines));
        ASSERT_EQ(lines, v.filled(v.root));
        if (remap)
        {
            int32_t const other = 1;
            ASSERT_EQ(KlyPropertyStatus::OK, v.root->appendListValue(v.core.ctx(), 7, KLY_TYPE_INT32, &other, 4));
            v.list(v.root)->update();
            EXPECT_EQ(1u, v.list(v.root)->lineTemplate(0));
        }
        else
        {
            v.setItems(v.root, 0);
            v.setItems(v.root, static_cast<int32_t>(lines));
        }
        EXPECT_EQ(lines, v.scene.removed.size());
        EXPECT_EQ(lines, v.list(v.root)->lineCount());
        EXPECT_EQ(lines, v.filled(v.root));
        EXPECT_EQ(0, v.startingWith(ViewRunOut));
    }
    EXPECT_EQ(balance.leaked(), 0);
}

namespace {

// The files of one long text: KlyAbstractWidget name 0,
// KlyAbstractVisualWidget, KlyInstantiator numItems 6 and lineMapping 7,
// KlyContainer, and Named, a widget class whose defaults set the text as
// its name and add two instances of it. With `inLines` the view is an
// instantiator (numItems 0) whose line is a container without class
// defaults carrying a text of 4,000 characters; else the view is a Named
// of a text of 8,000 characters, so that createView copies the text for
// every instance whose defaults run (half of them are below the depth
// limit).
std::vector<uint8_t> textFile(bool inLines)
{
    std::string const text(inLines ? 4000 : 8000, 'k');
    ViewFileWriter w;
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", None, {"name"}));
    uint16_t visual = static_cast<uint16_t>(w.addClass(
        "KlyAbstractVisualWidget", abstract, {"visible", "width", "height", "x", "y"},
        S().overwrite({S::constantBool(1, true), S::constantInt32(2, 10), S::constantInt32(3, 10),
                       S::constantInt32(4, 0), S::constantInt32(5, 0)})
            .gotoParent()
            .bytes()));
    uint16_t instantiator = static_cast<uint16_t>(w.addClass("KlyInstantiator", visual, {"numItems", "lineMapping"}));
    uint16_t container = static_cast<uint16_t>(w.addClass("KlyContainer", visual, {}));
    uint16_t named = static_cast<uint16_t>(container + 1);
    S defaults;
    if (!inLines)
        defaults.overwrite({S::constantString(0, text)}).addWidget(named, 1).gotoParent().addWidget(named, 1).gotoParent();
    defaults.gotoParent();
    w.addClass("Named", abstract, {}, defaults.bytes());
    S stream;
    if (inLines)
        stream.addWidget(instantiator, 8)
            .overwrite({S::constantInt32(6, 0)})
            .addEmptyWidget(container, 6)
            .overwrite({S::constantString(0, text)})
            .gotoParent()
            .gotoParent();
    else
        stream.addWidget(named, 1).gotoParent();
    w.addScene("main", stream.bytes());
    w.addView(stream.bytes());
    return w.bytes();
}

// What created widgets hold at most (docs/ARCHITECTURE.md): 96 bytes of the
// memory manager per step of a budget and 1 KiB per widget or feature; a
// creating call one budget's worth, a view's lines alive one more.
uint64_t const BytesPerStep = 96;
uint64_t const BytesPerInstance = 1024;

std::string const LineSlot = "[KlyInstantiator::update] line ";

} // namespace

// Every cost a line or a class default brings is paid from the budget that
// is running: a list's slots and template calls (the lines past the budget
// are one count, not slots, however many lists ask), the bytes a property
// record copies into every instance, and the lines left empty by a run-out
// are built first, from the first one, once the budget is free again.
TEST(AnimationView, EveryCostOfALineIsPaidAndBuiltLinesComeFirst)
{
    klytest::TraceRecorder traces({&KLY_ViewFactory}, kly::tracing::TraceLevelInfo | kly::tracing::TraceLevelError);
    traces.countInstead(Made);
    traces.countInstead("[KlyBinaryViewFactory::createNewWidget] ");
    traces.countInstead("[KlyBinaryViewFactory::createView]");
    klytest::TraceRecorder lines({&KLY_WidgetSet_Instantiator}, kly::tracing::TraceLevelDebug);
    lines.countInstead(LineSlot);
    auto children = [](LinesView& v, KlyWidgetModel* w) {
        std::vector<KlyWidgetModel*> out;
        for (uint32_t i = 0; i < w->getChildCount(v.core.ctx()); ++i)
            out.push_back(w->getChild(v.core.ctx(), i));
        return out;
    };
    auto slots = [](LinesView& v, std::vector<KlyWidgetModel*> const& lists) {
        uint64_t n = 0;
        for (KlyWidgetModel* l : lists)
            n += v.list(l)->slotCount();
        return n;
    };
    struct Case
    {
        char const* what;
        std::function<void()> run;
    } const cases[] = {
        {"512 inner lists bound to one item raised to 65,535",
         [&]() {
             LinesView v(linesFile(Shape::NestedBound, 512), traces, true);
             std::vector<KlyWidgetModel*> const lists = children(v, v.root);
             ASSERT_EQ(512u, lists.size());
             lines.clear();
             unsigned long long const calls = lines.counted(LineSlot);
             v.pool->set(65535);
             // Each slot and call is a step of the view's budget, and a
             // list stops asking at the first line it refuses: at most one
             // call more per list than slots.
             uint64_t const held = slots(v, lists);
             EXPECT_LE(held, v.budget);
             EXPECT_LE(lines.counted(LineSlot) - calls, v.budget);
             EXPECT_LT(held, 8u);
             for (KlyWidgetModel* l : lists)
                 EXPECT_EQ(65535u, v.list(l)->lineCount());
             EXPECT_EQ(1, v.startingWith(ViewRunOut));
         }},
        {"two sibling lists at 60 % of the budget each",
         [&]() {
             uint64_t lineSteps = 0;
             {
                 klytest::TraceRecorder debug({&KLY_ViewFactory}, kly::tracing::TraceLevelDebug);
                 debug.countInstead(AtPos);
                 debug.countInstead(Assigned);
                 debug.countInstead("[");
                 lineSteps = plainLineSteps(debug);
             }
             std::vector<uint8_t> const file = linesFile(Shape::PlainSiblings, 2);
             LinesView v(file, traces);
             std::vector<KlyWidgetModel*> const lists = children(v, v.root);
             ASSERT_EQ(2u, lists.size());
             int32_t const share = static_cast<int32_t>(v.budget / lineSteps * 6 / 10);
             v.setItems(lists[0], share);
             EXPECT_EQ(static_cast<uint32_t>(share), v.filled(lists[0]));
             v.setItems(lists[1], share);
             uint32_t const before = v.filled(lists[1]);
             EXPECT_LT(before, static_cast<uint32_t>(share));
             // The lines past the run-out hold no slots.
             EXPECT_EQ(before, v.list(lists[1])->slotCount());
             EXPECT_EQ(static_cast<uint32_t>(share), v.list(lists[1])->lineCount());
             EXPECT_EQ(1, v.startingWith(ViewRunOut));
             v.setItems(lists[0], 0);
             v.destroyRemoved();
             // Raised by 100, the list builds from its first empty line on:
             // every line, no line after an empty one.
             v.setItems(lists[1], share + 100);
             EXPECT_EQ(static_cast<uint32_t>(share + 100), v.filled(lists[1]));
             EXPECT_EQ(static_cast<uint32_t>(share + 100), v.list(lists[1])->lineCount());
         }},
        {"a 4,000-character record in every line raised to 65,535",
         [&]() {
             std::vector<uint8_t> const file = textFile(true);
             klytest::MemoryBalance held;
             LinesView v(file, traces);
             unsigned long long const made = traces.counted(Made);
             v.setItems(v.root, 65535);
             uint64_t const instances = traces.counted(Made) - made + 1;
             EXPECT_EQ(65535u, v.list(v.root)->lineCount());
             EXPECT_GT(v.filled(v.root), 10u);
             // The call's budget and the lines' (none pending).
             EXPECT_LE(static_cast<uint64_t>(held.leaked()),
                       2 * BytesPerStep * v.budget + BytesPerInstance * instances);
             EXPECT_EQ(1, v.startingWith(ViewRunOut));
         }},
        {"an 8,000-character class default of a class adding itself",
         [&]() {
             std::vector<uint8_t> const file = textFile(false);
             klytest::MemoryBalance held;
             unsigned long long const made = traces.counted(Made);
             LinesView v(file, traces);
             ASSERT_NE(v.root, nullptr);
             uint64_t const instances = traces.counted(Made) - made;
             EXPECT_GT(instances, 10u);
             EXPECT_LE(static_cast<uint64_t>(held.leaked()), BytesPerStep * v.budget + BytesPerInstance * instances);
             EXPECT_EQ(1, v.startingWith(CallRunOut));
         }},
        {"a view created and destroyed many times",
         [&]() {
             std::vector<uint8_t> const file = textFile(true);
             uint32_t first = 0;
             for (int round = 0; round < 8; ++round)
             {
                 klytest::MemoryBalance balance;
                 {
                     LinesView v(file, traces);
                     // Filled past the budget, emptied and filled again:
                     // the same lines each time.
                     for (int fill = 0; fill < 2; ++fill)
                     {
                         v.setItems(v.root, 65535);
                         uint32_t const filled = v.filled(v.root);
                         if (first == 0)
                             first = filled;
                         EXPECT_EQ(first, filled) << round << " " << fill;
                         v.setItems(v.root, 0);
                         v.destroyRemoved();
                     }
                 }
                 EXPECT_EQ(0, balance.leaked()) << round;
             }
             EXPECT_GT(first, 10u);
         }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        klytest::MemoryBalance balance;
        traces.clear();
        c.run();
        EXPECT_EQ(0, balance.leaked());
    }
}
