// An animation of a view file, built by the real view factory over the
// standard widget library and the real property containers, played by the
// animator to its end.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyCoreTimerImpl.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyStandardWidgetTables.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyAnimatorImpl.h"
#include "features/KlyInstantiatorWidget.h"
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

namespace {

// An instantiator of `items` lines (5 KB) whose line template is a
// self-adding class: its defaults add two instances of it, then run 1,000
// inert steps, so one line alone runs to the end of any budget.
// KlyInstantiator's flattened indices: numItems 6, lineMapping 7.
std::vector<uint8_t> selfAddingLinesFile(int32_t items)
{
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
    // The class added next: its defaults name it before it is added.
    uint16_t loop = static_cast<uint16_t>(container + 1);
    S defaults;
    defaults.addWidget(loop, 6).gotoParent().addWidget(loop, 6).gotoParent();
    for (int i = 0; i < 1000; ++i)
        defaults.setWidgetId(7);
    defaults.gotoParent();
    w.addClass("Loop", container, {}, defaults.bytes());
    std::vector<uint8_t> stream = S()
                                      .addWidget(instantiator, 8)
                                      .overwrite({S::constantInt32(6, items)})
                                      .addWidget(loop, 6)
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}

} // namespace

// 8,000 self-adding lines, made at once by the instantiator's init inside
// createView or raised one line at a time afterwards: every line's widgets
// are counted within one budget of a call's size (64 steps per byte of the
// file plus 65,536; each widget takes its opcode and its 6 slots), one
// Error trace says where it ended and the lines after it stay empty.
// Lowering numItems destroys the lines and gives their share back: raising
// it again remakes them.
TEST(AnimationView, InstantiatorLinesShareOneBudget)
{
    struct Case
    {
        char const* what;
        int32_t atInit;
        bool oneAtATime;
        char const* budgetText;
    };
    std::vector<Case> cases = {
        {"at once, inside createView", 8000, false, "[KlyBinaryViewFactory::interpret] the call ran out of its "},
        {"one at a time", 0, true, "[KlyStreamTemplate::instantiate] the template's lines ran out of their "}};
    std::string const templateText = "[KlyStreamTemplate::instantiate] the template's lines ran out of their ";
    // The recorder's first use takes memory of the trace server: made
    // before the balance.
    klytest::TraceRecorder traces({&KLY_ViewFactory}, kly::tracing::TraceLevelInfo | kly::tracing::TraceLevelError);
    std::string const made = "[KlyBinaryViewFactory::createNewWidget] Instance of ";
    traces.countInstead(made);
    traces.countInstead("[KlyBinaryViewFactory::createNewWidget] ");
    traces.countInstead("[KlyBinaryViewFactory::createView]");
    auto budgetTraces = [&](std::string const& start) {
        std::vector<std::string> texts = traces.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](std::string const& t) { return t.compare(0, start.size(), start) == 0; });
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = selfAddingLinesFile(c.atInit);
        EXPECT_LT(file.size(), 5500u);
        uint64_t const budget = 64 * static_cast<uint64_t>(file.size()) + 65536;
        uint64_t const widgetsInABudget = budget / 7 + 1;
        klytest::MemoryBalance balance;
        {
            proptest::PropCore core;
            wstest::StandardView loaded(core, file);
            KlyBinaryViewFactory& factory = loaded.factory;
            ASSERT_TRUE(factory.isValid());
            klytest::HarnessScene scene;
            scene.record.widgetContext = core.ctx();
            scene.record.sceneRoot = &scene;
            traces.clear();
            unsigned long long const atStart = traces.counted(made);
            KlyWidgetModel* table = factory.createView(0, &scene.record);
            ASSERT_NE(table, nullptr);
            scene.sceneWidget = table;
            auto* impl = static_cast<KlyInstantiatorWidget*>(table->getImplementation());
            ASSERT_NE(impl, nullptr);
            auto setItems = [&](int32_t n) {
                ASSERT_EQ(KlyPropertyStatus::OK, table->writeValue(core.ctx(), 6, 7, &n, 4));
                impl->update();
            };
            // The lines built come first; every line has its slot.
            auto filledLines = [&] {
                uint32_t filled = 0;
                while (filled < impl->lineCount() && impl->lineInstance(filled) != nullptr)
                    ++filled;
                for (uint32_t i = filled; i < impl->lineCount(); ++i)
                    EXPECT_EQ(nullptr, impl->lineInstance(i)) << i;
                EXPECT_EQ(8000u, impl->lineCount());
                EXPECT_LT(filled, 8000u);
                return filled;
            };
            if (c.oneAtATime)
                for (int32_t n = 1; n <= 8000; ++n)
                    setItems(n);
            uint32_t const first = filledLines();
            EXPECT_GE(first, 1u);
            EXPECT_LE(traces.counted(made) - atStart, widgetsInABudget);
            EXPECT_EQ(1, budgetTraces(c.budgetText));
            EXPECT_EQ(c.oneAtATime ? 1 : 0, budgetTraces(templateText));

            // Lowered, the lines leave; the scene destroys them, their share
            // comes back, and raising numItems remakes them.
            for (int round = 0; round < 2; ++round)
            {
                SCOPED_TRACE(round);
                setItems(0);
                EXPECT_EQ(0u, impl->lineCount());
                EXPECT_EQ(0u, table->getChildCount(core.ctx()));
                for (KlyWidgetModel* line : scene.removed)
                {
                    factory.prepareWidgetForDeletion(line, &scene.record);
                    factory.destroyView(line, &scene.record);
                }
                scene.removed.clear();
                traces.clear();
                unsigned long long const before = traces.counted(made);
                setItems(8000);
                EXPECT_GE(filledLines(), first);
                EXPECT_GT(traces.counted(made), before);
                EXPECT_LE(traces.counted(made) - before, widgetsInABudget);
                EXPECT_EQ(1, budgetTraces(templateText));
            }
            setItems(0);
            for (KlyWidgetModel* line : scene.removed)
            {
                factory.prepareWidgetForDeletion(line, &scene.record);
                factory.destroyView(line, &scene.record);
            }
            factory.prepareWidgetForDeletion(table, &scene.record);
            factory.destroyView(table, &scene.record);
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
}
