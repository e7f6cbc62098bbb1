// Layout and focus costs against hand-written baselines in the same run: a
// layout pass of a 1,000-child grid against a loop that writes the same
// rectangles through the same container operations; a focus evaluation of
// 1,000 widgets (alone, and at a processing-step marker) against a bare
// pre-order walk of the same tree.
#include <benchmark/benchmark.h>

#include "KlyWidgetHarness.h"
#include "KlyWidgetSetProps.h"
#include "focus/KlyFocusManagerImpl.h"
#include "focus/KlyFocusPolicies.h"
#include "layout/KlyLayoutPolicies.h"

namespace {

struct Grid
{
    klytest::WidgetHarness h;
    klytest::HarnessWidget* container;
    klytest::HarnessFeature* feature;
    KlyLayoutPolicyGrid policy;
    Grid()
    {
        container = h.make("KlyContainer");
        container->setInt("width", 4000);
        container->setInt("height", 2500);
        feature = h.factory.feature(container, "LayoutPolicyGrid", h.record(), false);
        feature->setInt("numColumns", 40);
        feature->setInt("horizontalGap", 2);
        feature->setInt("verticalGap", 2);
        for (int i = 0; i < 1000; ++i)
            h.make("KlyRectangle", container);
        policy.init(&h.scene, &h.factory, &h.core.context);
    }
};

void BM_GridLayout(benchmark::State& state)
{
    Grid g;
    for (auto _ : state)
        g.policy.evaluate(g.container, g.feature, &g.h.core.context);
}
BENCHMARK(BM_GridLayout);

void BM_GridHandWritten(benchmark::State& state)
{
    Grid g;
    KlyCoreContext* ctx = &g.h.core.context;
    PropertyRef refs[4] = {klyws::makeRef("KlyAbstractVisualWidget", "x"), klyws::makeRef("KlyAbstractVisualWidget", "y"),
                           klyws::makeRef("KlyAbstractVisualWidget", "width"),
                           klyws::makeRef("KlyAbstractVisualWidget", "height")};
    g.h.factory.resolveProperties(refs, 4);
    for (auto _ : state)
    {
        int32_t cellW = (4000 - 39 * 2) / 40, cellH = (2500 - 24 * 2) / 25;
        for (uint32_t i = 0; i < 1000; ++i)
        {
            KlyWidgetModel* c = g.container->getChild(ctx, i);
            int32_t v[4] = {static_cast<int32_t>(i % 40) * (cellW + 2), static_cast<int32_t>(i / 40) * (cellH + 2), cellW,
                            cellH};
            for (int k = 0; k < 4; ++k)
                c->writeValue(ctx, refs[k].propertyIndex, KLY_TYPE_INT32, &v[k], 4);
        }
    }
}
BENCHMARK(BM_GridHandWritten);

struct FocusTree
{
    klytest::WidgetHarness h;
    KlyFocusManagerImpl manager{&h.scene, &h.core.context};
    klytest::HarnessWidget* root;
    FocusTree()
    {
        root = h.make("KlyContainer");
        h.factory.feature(root, "StateFocused", h.record(), false);
        h.factory.feature(root, "AutoFocus", h.record(), false);
        // 10 containers of 99 buttons.
        for (int c = 0; c < 10; ++c)
        {
            klytest::HarnessWidget* inner = h.make("KlyContainer", root);
            h.factory.feature(inner, "StateFocused", h.record(), false);
            h.factory.feature(inner, "AutoFocus", h.record(), false);
            for (int b = 0; b < 99; ++b)
                h.factory.feature(h.make("KlyRectangle", inner), "StateFocused", h.record(), false);
        }
        manager.registerPolicy(h.factory.getFeatureClassIndex("AutoFocus"),
                               new KlyFocusPolicyAuto(&manager, &h.factory));
    }
};

void BM_FocusEvaluation(benchmark::State& state)
{
    FocusTree t;
    for (auto _ : state)
        t.manager.evaluateTree(t.h.sceneWidget);
}
BENCHMARK(BM_FocusEvaluation);

// The evaluation as a processing step runs it: asked for, then run at the
// step marker, which also hands the watches taken off back to the policies
// (BM_FocusEvaluation never delivers a marker, so those pile up).
void BM_FocusEvaluationAtStep(benchmark::State& state)
{
    FocusTree t;
    for (auto _ : state)
    {
        t.manager.requestEvaluation();
        t.h.stepMarker();
    }
    if (t.manager.evaluations() != state.iterations())
        state.SkipWithError("not one evaluation per step");
}
BENCHMARK(BM_FocusEvaluationAtStep);

unsigned walk(KlyCoreContext* ctx, KlyWidgetModel* w, PropertyRef const& visible)
{
    bool v = false;
    w->readValue(ctx, visible.propertyIndex, KLY_TYPE_BOOL, &v, 1);
    unsigned n = v ? 1 : 0;
    uint32_t count = w->getChildCount(ctx);
    for (uint32_t i = 0; i < count; ++i)
        n += walk(ctx, w->getChild(ctx, i), visible);
    return n;
}

void BM_BareWalk(benchmark::State& state)
{
    FocusTree t;
    PropertyRef visible = klyws::makeRef("KlyAbstractVisualWidget", "visible");
    t.h.factory.resolveProperties(&visible, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(walk(&t.h.core.context, t.h.sceneWidget, visible));
}
BENCHMARK(BM_BareWalk);

} // namespace
