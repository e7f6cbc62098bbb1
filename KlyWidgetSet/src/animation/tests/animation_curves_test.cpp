/*
 * Checks animation curves one at a time, without an animator: each test makes a curve widget on a
 * harness, sets its properties, executes it at chosen times and compares what ends up in its
 * `target` property. The integer and float tables fix the formula and rounding of the curve
 * families; later tests cover delay, repeat, relative values, scripts, degenerate settings,
 * extreme numbers and the per-factory reference cache. State builds up within one run, since a
 * curve keeps its current time and relative base between steps, so the order of steps matters.
 * Write counts and recorded traces stand in where the value alone can't show what happened.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyCurves.h"

using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

// The cast has no run-time check, so the widget must be of a type whose implementation is a curve.
KlyDelayedFixedCurve* curveOf(HarnessWidget* w)
{
    return static_cast<KlyDelayedFixedCurve*>(w->getImplementation());
}

// Runs a fresh curve from 0 to each time in turn (forward) and answers the
// target after the last one.
struct CurveRun
{
    // The harness is declared before the widget because members are initialised in declaration
    // order and `curve` is made from `h`.
    WidgetHarness h;
    HarnessWidget* curve;
    explicit CurveRun(char const* type) : curve(h.make(type)) {}
    bool at(int32_t t, bool forward = true)
    {
        // The step is derived from the curve's own clock: with the clock at 500, `at(1250)` passes
        // a diff of 750. The subtraction is plain `int32_t`, so the new and the current time must
        // lie no more than INT32_MAX apart.
        int32_t diff = t - curveOf(curve)->currentTime();
        return curveOf(curve)->execute(&h.core.context, diff, t, forward);
    }
};

// Matches a part of a text, for traces that go on with details the test doesn't fix.
bool hasText(klytest::TraceRecorder const& trace, std::string const& part)
{
    for (std::string const& t : trace.texts())
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(AnimationCurves, IntegerFamiliesAtTheirTimes)
{
    struct Case
    {
        char const* type;
        std::vector<std::pair<char const*, int32_t>> properties;
        int32_t duration;
        int32_t t;
        int32_t target;
    };
    // Polynomial curves take time in seconds: velocity 3 and constant 7 at 2000 ms give 3 * 2 + 7
    // = 13. Halves round away from zero, so 0.5 becomes 1 and -1.5 becomes -2. Slow start is
    // cubic, 100 * 0.5^3 = 12.5, hence 13; fast start mirrors it, 100 - 12.5 = 87.5, hence 88. The
    // sine case leaves frequency and phase unset, and 105 is what 1 and 0 give at a quarter
    // period.
    Case const cases[] = {
        {"KlyLinearInterpolationS32", {{"start", 0}, {"end", 1}}, 1000, 499, 0},
        {"KlyLinearInterpolationS32", {{"start", 0}, {"end", 1}}, 1000, 500, 1},
        {"KlyLinearInterpolationS32", {{"start", 0}, {"end", -1}}, 1000, 500, -1},
        {"KlyLinearInterpolationS32", {{"start", 0}, {"end", 100}}, 150, 150, 100},
        {"KlyQuadraticCurveS32", {{"acceleration", 1}, {"velocity", 0}, {"constant", 0}}, 3000, 2000, 4},
        {"KlyQuadraticCurveS32", {{"acceleration", 0}, {"velocity", 3}, {"constant", 7}}, 3000, 2000, 13},
        {"KlyLinearCurveS32", {{"velocity", 10}, {"constant", 5}}, 3000, 1500, 20},
        {"KlyLinearCurveS32", {{"velocity", -1}, {"constant", 0}}, 3000, 1500, -2},
        {"KlyConstCurveS32", {{"value", 42}}, 1000, 10, 42},
        {"KlySlowStartS32", {{"start", 0}, {"end", 100}}, 1000, 500, 13},
        {"KlyFastStartS32", {{"start", 0}, {"end", 100}}, 1000, 500, 88},
        {"KlySinusCurveS32", {{"amplitude", 100}, {"constant", 5}}, 1000, 250, 105},
    };
    for (Case const& c : cases)
    {
        CurveRun r(c.type);
        r.curve->setInt("duration", c.duration);
        for (auto const& p : c.properties)
            r.curve->setInt(p.first, p.second);
        r.at(c.t);
        EXPECT_EQ(r.curve->getInt("target"), c.target) << c.type << " at " << c.t;
    }
}

TEST(AnimationCurves, FloatFamiliesAtTheirTimes)
{
    struct Case
    {
        char const* type;
        std::vector<std::pair<char const*, float>> properties;
        int32_t t;
        float target;
    };
    // No duration is set, so the expected values rest on the default of 1000 ms: 250 is a quarter
    // of the cycle. The cubic pair at half time gives 8 * 0.125 = 1 and 8 - 1 = 7.
    Case const cases[] = {
        {"KlySinusCurveFloat", {{"amplitude", 100.0f}, {"frequency", 1.0f}, {"phase", 0.0f}}, 250, 100.0f},
        {"KlyLinearInterpolationFloat", {{"start", 0.0f}, {"end", 1.0f}}, 250, 0.25f},
        {"KlyQuadraticCurveFloat", {{"acceleration", 1.0f}, {"velocity", 0.0f}, {"constant", 1.0f}}, 500, 1.25f},
        {"KlyLinearCurveFloat", {{"velocity", 2.0f}, {"constant", 1.0f}}, 500, 2.0f},
        {"KlySlowStartFloat", {{"start", 0.0f}, {"end", 8.0f}}, 500, 1.0f},
        {"KlyFastStartFloat", {{"start", 0.0f}, {"end", 8.0f}}, 500, 7.0f},
        {"KlyConstCurveFloat", {{"value", 2.5f}}, 10, 2.5f},
    };
    for (Case const& c : cases)
    {
        CurveRun r(c.type);
        for (auto const& p : c.properties)
            r.curve->setFloat(p.first, p.second);
        r.at(c.t);
        EXPECT_NEAR(r.curve->getFloat("target"), c.target, 0.01f) << c.type;
    }
}

TEST(AnimationCurves, ColourInterpolationMovesThePackedIntegerWithCarries)
{
    CurveRun r("KlyLinearInterpolationColor");
    r.curve->setInt("start", 0x000000FF);
    r.curve->setInt("end", 0x00000201);
    r.at(500);
    // 255 + (513 - 255) / 2 = 384: the alpha byte carries into blue.
    EXPECT_EQ(r.curve->getInt("target"), 0x00000180);
    // The value is read as a plain integer above, so the property's type needs its own check: it
    // has to remain a colour.
    EXPECT_EQ(r.curve->value("target")->type, static_cast<uint32_t>(KLY_TYPE_COLOR));
}

TEST(AnimationCurves, DelayHoldsTheCurveBack)
{
    CurveRun r("KlyLinearInterpolationS32");
    r.curve->setInt("delay", 500);
    r.curve->setInt("start", 10);
    r.curve->setInt("end", 20);
    // The recorder has to exist before the first step, whose trace it is meant to catch.
    klytest::TraceRecorder trace({&KLY_WidgetSet_Animator_Curve_Base});
    EXPECT_TRUE(r.at(400));
    EXPECT_EQ(r.curve->writes("target"), 0u);
    EXPECT_TRUE(hasText(trace, "DelayedFixedCurve::executing not executing "));
    r.at(500);
    // The curve's own time is 500 - 500 = 0 here, so the first write is the start value.
    EXPECT_EQ(r.curve->writes("target"), 1u);
    EXPECT_EQ(r.curve->getInt("target"), 10);
    // The curve ends at delay plus duration, 500 + 1000 = 1500. The step that reaches this time
    // still writes the end value, but answers false.
    EXPECT_TRUE(r.at(1499));
    EXPECT_FALSE(r.at(1500));
    EXPECT_EQ(r.curve->getInt("target"), 20);
}

TEST(AnimationCurves, RepeatAndAlternation)
{
    struct Step
    {
        int32_t t;
        int32_t target;  // -1: nothing written
    };
    struct Case
    {
        int32_t repeat;
        bool alternating;
        std::vector<Step> steps;
    };
    // The steps of a case run on one curve. With alternation, odd-numbered cycles run forward and
    // even ones back: 1250 is 250 ms into the second cycle, so 1000 - 250 = 750. A step past the
    // end applies the position where the last cycle stops, which is 0 after an even number of
    // alternating cycles.
    Case const cases[] = {
        // repeat 3 alternating: 0..1000, 1000..0, 0..1000; passing 3000 applies 1000.
        {3, true, {{500, 500}, {1250, 750}, {1900, 100}, {2600, 600}, {3100, 1000}}},
        // repeat 2 alternating: passing 2000 applies 0; later nothing.
        {2, true, {{700, 700}, {1800, 200}, {2100, 0}, {2600, -1}}},
        // repeat 2 looping: passing 2000 applies 1000.
        {2, false, {{300, 300}, {1400, 400}, {2050, 1000}}},
    };
    for (Case const& c : cases)
    {
        CurveRun r("KlyLinearInterpolationS32");
        r.curve->setInt("start", 0);
        r.curve->setInt("end", 1000);
        r.curve->setInt("repeat", c.repeat);
        r.curve->setBool("alternating", c.alternating);
        for (Step const& s : c.steps)
        {
            // The count is taken before the step because the value can't show a missing write:
            // after the run ended on 0, the target reads 0 either way.
            unsigned before = r.curve->writes("target");
            r.at(s.t);
            if (s.target < 0)
                EXPECT_EQ(r.curve->writes("target"), before) << "repeat " << c.repeat << " t " << s.t;
            else
                EXPECT_EQ(r.curve->getInt("target"), s.target) << "repeat " << c.repeat << " t " << s.t;
        }
    }
}

// For an endless curve `endTime()` still gives the length of one cycle, so a caller has to ask
// `isInfinite()` before taking it as the end.
TEST(AnimationCurves, RepeatZeroRunsForever)
{
    CurveRun r("KlyLinearInterpolationS32");
    r.curve->setInt("repeat", 0);
    EXPECT_TRUE(curveOf(r.curve)->isInfinite());
    EXPECT_TRUE(r.at(500));
    EXPECT_TRUE(r.at(100000));
    EXPECT_EQ(curveOf(r.curve)->endTime(), 1000);
}

TEST(AnimationCurves, RelativeBaseIsReadOnceAndAddedPerCycle)
{
    CurveRun r("KlyLinearInterpolationS32");
    r.curve->setInt("start", 0);
    r.curve->setInt("end", 100);
    r.curve->setInt("repeat", 3);
    r.curve->setBool("relative", true);
    r.curve->setInt("target", 1000);
    r.at(500);
    EXPECT_EQ(r.curve->getInt("target"), 1050);
    // The next cycle first applies the cycle's end, then the new position,
    // both on the base read at the first application.
    r.at(1200);
    // 1000 + 20: the base is still the 1000 found at the first application. Reading it again from
    // the target, by then 1050, would give 1070.
    EXPECT_EQ(r.curve->getInt("target"), 1020);
    // Passing true drops the stored base, so the next step reads the target anew and gives 0 + 50;
    // with the old base it would be 1050.
    curveOf(r.curve)->reset(true, 0);
    r.curve->setInt("target", 0);
    r.at(500);
    EXPECT_EQ(r.curve->getInt("target"), 50);
}

TEST(AnimationCurves, ScriptCurvesCheckTheSignature)
{
    WidgetHarness h;
    HarnessWidget* good = h.make("KlyScriptCurveS32");
    std::vector<std::pair<int32_t, int32_t>> calls;
    // The script takes the time off the stack first and the diff second, then pushes its result;
    // the returned bool says whether the call succeeded.
    good->setScript("curve", [&](KlyParameterStackImpl& stack) {
        int32_t t = 0, diff = 0;
        stack.Scalar_PopValue(KLY_TYPE_INT32, &t, 4);
        stack.Scalar_PopValue(KLY_TYPE_INT32, &diff, 4);
        calls.push_back({diff, t});
        int32_t result = t * 2;
        return stack.Scalar_PushValue(KLY_TYPE_INT32, &result, 4);
    });
    curveOf(good)->execute(&h.core.context, 300, 300, true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(300, 300));
    EXPECT_EQ(good->getInt("target"), 600);

    // A mistyped function: the bool curve's property on an int curve.
    HarnessWidget* mistyped = h.make("KlyScriptCurveS32");
    // Only the type of the `curve` property is replaced, by that of a bool script curve; the curve
    // must notice the mismatch and not call the function.
    mistyped->value("curve")->type = h.factory.make("KlyScriptCurveBool", h.record())->value("curve")->type;
    bool ran = false;
    mistyped->setScript("curve", [&](KlyParameterStackImpl&) { return ran = true; });
    // With `relative` set, a curve value of 0 added to the base 7 also gives 7. So the check fixes
    // the final value and `ran` shows that the script was not called, but neither counts writes.
    mistyped->setBool("relative", true);
    mistyped->setInt("target", 7);
    curveOf(mistyped)->execute(&h.core.context, 300, 300, true);
    EXPECT_FALSE(ran);
    EXPECT_EQ(mistyped->getInt("target"), 7);

    // A failing script counts as 0 (false).
    HarnessWidget* failing = h.make("KlyScriptCurveBool");
    failing->setScript("curve", [](KlyParameterStackImpl&) { return false; });
    // Starts as true so that the false expected below can only come from a write by the curve.
    failing->setBool("target", true);
    curveOf(failing)->execute(&h.core.context, 300, 300, true);
    EXPECT_FALSE(failing->getBool("target"));

    HarnessWidget* floats = h.make("KlyScriptCurveFloat");
    floats->setScript("curve", [](KlyParameterStackImpl& stack) {
        int32_t a = 0;
        stack.Scalar_PopValue(KLY_TYPE_INT32, &a, 4);
        stack.Scalar_PopValue(KLY_TYPE_INT32, &a, 4);
        float f = 1.5f;
        return stack.Scalar_PushValue(KLY_TYPE_FLOAT, &f, 4);
    });
    curveOf(floats)->execute(&h.core.context, 1, 1, true);
    EXPECT_FLOAT_EQ(floats->getFloat("target"), 1.5f);
}

TEST(AnimationCurves, ZeroDurationAndDisabledCurvesDoNothing)
{
    CurveRun zero("KlyConstCurveS32");
    zero.curve->setInt("duration", 0);
    zero.curve->setInt("value", 3);
    klytest::TraceRecorder trace({&KLY_WidgetSet_Animator_Curve_Base});
    EXPECT_FALSE(zero.at(10));
    EXPECT_EQ(zero.curve->writes("target"), 0u);
    EXPECT_TRUE(trace.contains("[DelayedFixedCurve::execute] duration is zero - configuration error"));

    CurveRun off("KlyConstCurveS32");
    off.curve->setBool("enabled", false);
    EXPECT_FALSE(off.at(10));
    // An end time of 0 means a disabled curve doesn't lengthen the cycle of a parallel animation,
    // which is the largest end time among its children.
    EXPECT_EQ(curveOf(off.curve)->endTime(), 0);
}

// The nested loops expect no particular values: they run 125 combinations through five times each,
// and an overflow there would show only as a crash or a sanitizer report.
TEST(AnimationCurves, ExtremeTimesSaturate)
{
    // Keep the values ascending, since they also serve as the times of one run. If the clock
    // follows each step, the largest diff is -1 - INT32_MIN = INT32_MAX, which just fits.
    int32_t const values[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    for (int32_t delay : values)
        for (int32_t duration : values)
            for (int32_t repeat : values)
            {
                CurveRun r("KlyLinearInterpolationS32");
                r.curve->setInt("delay", delay);
                r.curve->setInt("duration", duration);
                r.curve->setInt("repeat", repeat);
                // The distance from start to end is 2^32 - 1, too large for 32 bits, and the
                // relative base adds INT32_MAX on top.
                r.curve->setInt("start", INT32_MIN);
                r.curve->setInt("end", INT32_MAX);
                r.curve->setBool("relative", true);
                r.curve->setInt("target", INT32_MAX);
                for (int32_t t : values)
                    r.at(t, t >= 0);
                int32_t end = curveOf(r.curve)->endTime();
                (void)end;
            }
    // INT32_MAX ms is about 2.1 million seconds; squared and multiplied by the acceleration that
    // is near 10^22, beyond even 64-bit integers, so the result has to be clamped.
    CurveRun q("KlyQuadraticCurveS32");
    q.curve->setInt("duration", INT32_MAX);
    q.curve->setInt("acceleration", INT32_MAX);
    q.curve->setInt("constant", INT32_MAX);
    q.at(INT32_MAX);
    EXPECT_EQ(q.curve->getInt("target"), INT32_MAX);
}

TEST(AnimationCurves, LinearTypesResolveTheirValuesAtTheFirstCreation)
{
    WidgetHarness h;
    // Counted as a difference, so lookups made while the harness was set up don't matter.
    unsigned before = h.factory.resolveCalls;
    h.make("KlyQuadraticCurveFloat");
    unsigned first = h.factory.resolveCalls - before;
    h.make("KlyQuadraticCurveFloat");
    unsigned second = h.factory.resolveCalls - before - first;
    // The base's six references and the three value references, once per
    // view factory.
    EXPECT_EQ(first, 9u);
    EXPECT_EQ(second, 0u);
    KlyViewFactoryCache* cache = klyws::cacheFor(&h.factory);
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->curves[KlyCurveQuadraticFloat].value[0].isResolved());
    // No constant curve was made on this factory, so its entry stays unresolved: references are
    // looked up per curve kind, when the first one is created.
    EXPECT_FALSE(cache->curves[KlyCurveConstS32].value[0].isResolved());
    // The cache is found by the factory's address, so it is dropped while that factory still
    // exists; `cache` must not be used after this.
    klyws::forgetCache(&h.factory);
}
