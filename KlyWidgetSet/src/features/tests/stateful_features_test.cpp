/*
 * Checks the features that keep state between property changes, Multistate, Buttongroup and
 * Rotarybutton, and the two widget script functions. Widgets and features come from a harness; a
 * feature's properties are set first, then init reads them, and later changes are sent through
 * change so that the feature reacts. Tables of cases give each case a harness of its own, so no
 * state carries over. Results are read back from the widgets' or features' properties, and trace
 * messages confirm paths that leave no other mark.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include "KlyFakeTextEngine.h"
#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetTrace.h"
#include "features/KlyStatefulFeatures.h"
#include "features/KlyWidgetScriptFunctions.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// Kept apart from making the feature so that a test can set the properties init starts from.
void init(HarnessFeature* f, WidgetHarness& h)
{
    f->getImplementation()->init(h.record());
}

std::vector<bool> visibility(HarnessWidget* w)
{
    std::vector<bool> out;
    for (KlyWidgetModel* c : w->children)
        out.push_back(static_cast<HarnessWidget*>(c)->getBool("visible"));
    return out;
}

} // namespace

TEST(Multistate, ChoosesTheVisibleChild)
{
    struct Case
    {
        int32_t index;
        std::vector<int32_t> mapping;
        std::vector<bool> visible;
    };
    // The mapping holds, for each child, the index that shows it: with {2, 0, 1} and index 1, the
    // entry 1 stands at position 2, so child 2 is shown. Without a usable mapping a child's own
    // position counts, and index 7 matches none of three children.
    Case const cases[] = {
        {1, {}, {false, true, false}},
        {1, {2, 0, 1}, {false, false, true}},
        // A mapping of another length is ignored.
        {0, {1, 0}, {true, false, false}},
        {7, {}, {false, false, false}},
    };
    for (Case const& c : cases)
    {
        WidgetHarness h;
        HarnessWidget* panel = h.make("KlyContainer");
        for (int i = 0; i < 3; ++i)
            h.make("KlyRectangle", panel);
        HarnessFeature* f = h.factory.feature(panel, "Multistate", h.record());
        f->setInt("containerIndex", c.index);
        f->setList("containerMapping", c.mapping);
        init(f, h);
        EXPECT_EQ(visibility(panel), c.visible) << c.index << " mapping " << c.mapping.size();
    }
}

TEST(Multistate, FollowsChangesAndStopsAfterAFailedWrite)
{
    WidgetHarness h;
    HarnessWidget* panel = h.make("KlyContainer");
    HarnessWidget* a = h.make("KlyRectangle", panel);
    h.make("KlyParallelAnimation", panel);  // not visual: skipped
    HarnessWidget* b = h.make("KlyRectangle", panel);
    HarnessFeature* f = h.factory.feature(panel, "Multistate", h.record());
    // Has to exist before init, whose message it is to catch.
    klytest::TraceRecorder trace({&KLY_MultiStateFeature});
    init(f, h);
    EXPECT_TRUE(trace.contains("[MultiStateFeature::init] successfully resolved property refs"));
    EXPECT_TRUE(a->getBool("visible"));
    EXPECT_FALSE(b->getBool("visible"));
    // The animation is skipped but keeps its position, so b is child 2, not 1.
    f->change("containerIndex", 2);
    EXPECT_FALSE(a->getBool("visible"));
    EXPECT_TRUE(b->getBool("visible"));
    // Index 0 asks for a to be shown and b hidden. The write to a comes first and fails, so b is
    // never reached and stays visible.
    a->failWrites = true;
    f->change("containerIndex", 0);
    EXPECT_TRUE(b->getBool("visible"));
    // init runs once; deinit drops the observations.
    f->getImplementation()->prepareForDeletion(h.record());
    // Writes go through again, so a refused write can no longer be what keeps b visible.
    a->failWrites = false;
    f->change("containerIndex", 0);
    EXPECT_TRUE(b->getBool("visible"));
}

TEST(Buttongroup, SelectsTheMemberWithTheSharedValue)
{
    WidgetHarness h;
    std::vector<HarnessFeature*> groups;
    std::vector<HarnessFeature*> selected;
    for (int i = 0; i < 3; ++i)
    {
        HarnessWidget* button = h.make("KlyRectangle");
        selected.push_back(h.factory.feature(button, "StateSelected", h.record()));
        groups.push_back(h.factory.feature(button, "Buttongroup", h.record()));
        groups.back()->setInt("buttonId", i);
        groups.back()->setInt("buttonValue", 1);
        // Each member joins with its id and value already set; the one whose buttonId equals
        // buttonValue is selected, here button 1.
        init(groups.back(), h);
    }
    EXPECT_EQ(std::vector<bool>({selected[0]->getBool("selected"), selected[1]->getBool("selected"),
                                 selected[2]->getBool("selected")}),
              std::vector<bool>({false, true, false}));
    // Every member has a buttonValue of its own in the harness, so the shared value is moved by
    // writing 2 to each of them.
    for (HarnessFeature* g : groups)
        g->change("buttonValue", 2);
    EXPECT_TRUE(selected[2]->getBool("selected"));
    EXPECT_FALSE(selected[1]->getBool("selected"));
}

TEST(Rotarybutton, StepsBetweenItsBounds)
{
    struct Case
    {
        // The step is the range divided by steps: 0 to 100 in 100 steps gives 1, 0 to 10 in 4
        // steps gives 2.5.
        int32_t min, max, steps, start;
        bool wrap;
        bool increment;
        // The values after each of two triggers. A trigger may carry the value past a bound: with
        // step 2.5, 8 becomes 11 and 2 becomes -1. Only a value already at or beyond the bound
        // stays put or, with wrap-around, jumps to the opposite bound, as 11 does to 0.
        std::vector<int32_t> values;
    };
    // In the last two cases the range is 1000 but the step 1024, which fits bounds held as float:
    // near 2^31 floats lie 128 apart, so INT32_MAX - 1000 becomes 2147482624 and INT32_MAX becomes
    // 2147483648. From 500 below the bound such a step would overflow int32 by 524.
    Case const cases[] = {
        {0, 100, 100, 99, false, true, {100, 100}},
        {0, 100, 100, 99, true, true, {100, 0}},
        {0, 10, 4, 8, false, true, {11, 11}},
        {0, 10, 4, 8, true, true, {11, 0}},
        // 2 - 2.5 passes the minimum without snapping to it.
        {0, 10, 4, 2, false, false, {-1, -1}},
        {0, 10, 4, 2, true, false, {-1, 10}},
        {0, 10, 4, 3, false, false, {0, 0}},
        // No steps keeps the previous step (1.0).
        {0, 100, 0, 5, false, true, {6, 7}},
        // One step of 1024 from 500 below the bound saturates.
        {INT32_MAX - 1000, INT32_MAX, 1, INT32_MAX - 500, false, true, {INT32_MAX, INT32_MAX}},
        {INT32_MIN, INT32_MIN + 1000, 1, INT32_MIN + 500, false, false, {INT32_MIN, INT32_MIN}},
    };
    for (Case const& c : cases)
    {
        WidgetHarness h;
        HarnessWidget* w = h.make("KlyRectangle");
        HarnessFeature* f = h.factory.feature(w, "Rotarybutton", h.record());
        f->setInt("minValue", c.min);
        f->setInt("maxValue", c.max);
        f->setInt("steps", c.steps);
        f->setInt("currentValue", c.start);
        f->setBool("valueWrapAround", c.wrap);
        int reactions = 0;
        f->setScript(c.increment ? "incValueReaction" : "decValueReaction", [&](KlyParameterStackImpl&) {
            ++reactions;
            return true;
        });
        init(f, h);
        for (size_t i = 0; i < c.values.size(); ++i)
        {
            // The trigger gets 1 and then 0, and the write back to 0 makes a step as well.
            f->change(c.increment ? "incValueTrigger" : "decValueTrigger", static_cast<int32_t>(i % 2 == 0));
            EXPECT_EQ(f->getInt("currentValue"), c.values[i]) << c.min << ".." << c.max << "/" << c.steps << " #" << i;
        }
        // The reaction runs once per trigger, even when the value stays at its bound.
        EXPECT_EQ(reactions, static_cast<int>(c.values.size()));
    }
}

TEST(Rotarybutton, MinimumAboveMaximumKeepsThePreviousStep)
{
    WidgetHarness h;
    HarnessWidget* w = h.make("KlyRectangle");
    HarnessFeature* f = h.factory.feature(w, "Rotarybutton", h.record());
    init(f, h);
    EXPECT_FLOAT_EQ(static_cast<KlyRotarybuttonFeature*>(f->getImplementation())->step(), 1.0f);
    // Made after init, so the message it catches comes from the change below, although its text
    // names init.
    klytest::TraceRecorder trace({&KLY_RotarybuttonFeature});
    f->change("minValue", 200);
    EXPECT_TRUE(trace.contains("[RotarybuttonFeature::init] min value exceeds max value"));
    EXPECT_FLOAT_EQ(static_cast<KlyRotarybuttonFeature*>(f->getImplementation())->step(), 1.0f);
    // The minimum is put right first, so the recalculation that steps sets off sees valid bounds:
    // 100 / 4 = 25.
    f->setInt("minValue", 0);
    f->change("steps", 4);
    EXPECT_FLOAT_EQ(static_cast<KlyRotarybuttonFeature*>(f->getImplementation())->step(), 25.0f);
}

TEST(WidgetScriptFunctions, ChildCountAndLineCount)
{
    WidgetHarness h;
    klyws::bindWidgetFunctions(&h.core);
    HarnessWidget* panel = h.make("KlyContainer");
    h.make("KlyRectangle", panel);
    h.make("KlyRectangle", panel);
    EXPECT_EQ(h.call("widgetGetChildCount", panel), 2);
    EXPECT_EQ(h.call("widgetGetChildCount", nullptr), 0);

    HarnessWidget* label = h.make("KlyLabel");
    // A widget that is no label gives 0, while a label without MultiLine gives 1 even though no
    // engine is registered yet.
    EXPECT_EQ(h.call("getLineCount", panel), 0);
    EXPECT_EQ(h.call("getLineCount", label), 1);
    h.factory.feature(label, "MultiLine", h.record());
    // No text engine, then no font: 0.
    EXPECT_EQ(h.call("getLineCount", label), 0);
    klytest::FakeTextEngine engine;
    h.core.registerInterface(&engine, 88, 0x4B4C5903u);
    EXPECT_EQ(h.call("getLineCount", label), 0);
    // The missing font is noticed before the engine is asked for a layout.
    EXPECT_TRUE(engine.requests.empty());
}
