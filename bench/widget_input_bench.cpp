// Input manager and path classifier against hand-written baselines in the
// same run.
//   BM_MappedTouches vs BM_ResolverAndReaction: 10^4 mapped touches (new
//   contact, press, moves, release, gone) on a view of 200 touchable widgets
//   against the touch resolver's look-up plus one direct reaction call per
//   touch; goal <= 3x.
//   BM_PathStroke vs BM_HandResampling: a 385-point stroke recorded and
//   classified against a hand-written resampling and forward pass; goal
//   <= 1.5x.
//   BM_PathStrokeOutputs/40000 vs BM_PathStrokeOutputs/4000: the same stroke
//   on a network of 40,000 outputs against one of 4,000 (the closest target
//   is found in one pass); goal <= 12x.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include "KlyInputEvents.h"
#include "KlyInputFixtures.h"
#include "KlyPathGestureWriter.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetProps.h"
#include "gestures/KlyPathGestures.h"
#include "input/KlyInputManagerImpl.h"

namespace {

// Touch events per iteration in both touch benchmarks, and the item count they report.
// BM_MappedTouches spends ten on each contact, so this should stay a multiple of 10.
unsigned const Touches = 10000;

// A scene of 200 widgets laid out without gaps, 20 across and 10 down in cells of 40 by 40, so
// they cover x from 0 to 799 and y from 0 to 399. The resolver maps a point to its widget.
struct View
{
    klytest::WidgetHarness h;
    klytest::FakeTouchResolver resolver;
    std::vector<klytest::HarnessWidget*> widgets;
    View()
    {
        h.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&resolver));
        for (int i = 0; i < 200; ++i)
        {
            klytest::HarnessWidget* w = h.make("KlyRectangle");
            h.factory.feature(w, "StateTouched", h.record(), false);
            // Every value of the four touch features gets the same script, so the reactions cost
            // about the same and do no work of their own.
            for (char const* f : {"TouchPressed", "TouchMove", "TouchShortReleased", "TouchStatusChanged"})
                for (klytest::HarnessValue& v : h.factory.feature(w, f, h.record(), false)->values)
                    v.script = [](KlyParameterStackImpl& s) {
                        // Pops integers until a pop fails, so one script suits reactions with
                        // different numbers of integer arguments. The arguments must be off the
                        // stack before the result goes on.
                        int32_t x;
                        while (s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4))
                        {
                        }
                        // Each reaction returns true as its one result.
                        bool b = true;
                        return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
                    };
            // Widget 23 is in column 3 of row 1, so it covers the area from (120, 40) to (160,
            // 80).
            int32_t x = (i % 20) * 40, y = (i / 20) * 40;
            resolver.map.add(w, x, y, x + 40, y + 40);
            widgets.push_back(w);
        }
    }
};

void BM_MappedTouches(benchmark::State& state)
{
    View v;
    KlyInputManagerImpl input(&v.h.scene);
    klytest::MappedInputPublisher pub(v.h.events);
    uint32_t sequence = 0;
    for (auto _ : state)
    {
        for (unsigned i = 0; i < Touches; i += 10)
        {
            // The ten events of a contact share one sequence number, and the next contact gets a
            // new one, also across iterations.
            ++sequence;
            // i goes up in tens, so x is a multiple of 10 and at most 30 into its 40-wide cell.
            // The moves add up to 6, so a contact stays on the widget it started on. For i = 120
            // the point is (40, 360), on widget 181.
            int32_t x = static_cast<int32_t>((i * 7) % 800), y = static_cast<int32_t>((i * 3) % 400);
            // The third argument is the contact's state: 0 new, 1 pressed, 2 moved, 3 released, 5
            // gone. One new, one press, six moves, one release and one gone make the ten events
            // that i steps by.
            pub.touch(0, 1, 0, x, y, 0, sequence);
            pub.touch(0, 1, 1, x, y, 0, sequence);
            for (int m = 1; m <= 6; ++m)
                pub.touch(0, 1, 2, x + m, y, 0, sequence);
            pub.touch(0, 1, 3, x + 6, y, 0, sequence);
            pub.touch(0, 1, 5, x + 6, y, 0, sequence);
            // Delivered once per contact, so the input manager works through ten events at a time.
            v.h.events.DeliverEvents();
        }
        // The resolver's record of its look-ups would otherwise grow with every iteration.
        v.resolver.asked.clear();
    }
    state.SetItemsProcessed(state.iterations() * Touches);
}
BENCHMARK(BM_MappedTouches)->Unit(benchmark::kMillisecond);

void BM_ResolverAndReaction(benchmark::State& state)
{
    View v;
    // The names are resolved to indices once, ahead of the loop, so the loop pays only for the
    // look-up, the feature query and the call.
    PropertyRef ref = klyws::makeRef("TouchPressed", "touchPressed");
    v.h.factory.resolveFeatureProperties(&ref, 1);
    klyws::ScriptValue const kinds[4] = {klyws::ScriptInt, klyws::ScriptInt, klyws::ScriptInt, klyws::ScriptInt};
    for (auto _ : state)
    {
        for (unsigned i = 0; i < Touches; ++i)
        {
            int32_t x = static_cast<int32_t>((i * 7) % 800), y = static_cast<int32_t>((i * 3) % 400);
            KlyWidgetModel* w = static_cast<KlyWidgetModel*>(const_cast<void*>(v.resolver.resolve(x, y)));
            if (w == nullptr)
                continue;
            // Four integers, to match the four entries in kinds; the count passed to callScript
            // must agree with both.
            int32_t args[4] = {1, x, y, 0};
            bool out = false;
            klyws::callScript(&v.h.core.context, w->hasFeature(&v.h.core.context, ref.typeIndex), ref.propertyIndex,
                              kinds, args, 4, klyws::ScriptBool, &out);
        }
        v.resolver.asked.clear();
    }
    state.SetItemsProcessed(state.iterations() * Touches);
}
BENCHMARK(BM_ResolverAndReaction)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> const& gestureFile()
{
    // Built once and kept for the whole run, because the reader in BM_PathStroke works on a
    // pointer into these bytes.
    static std::vector<uint8_t> bytes = [] {
        klytest::BgfWriter w = klytest::rightDownGestures();
        // 8 features, 16 hidden logistic units, 2 outputs.
        w.layers.clear();
        klytest::BgfLayer hidden;
        hidden.rows = 16;
        // Column 0 is the bias and the other eight weigh the features, as BM_HandResampling spells
        // out. The output layer likewise has 1 + 16 columns.
        hidden.columns = 9;
        // Fixed weights from -0.5 up to about 0.41; i = 1 gives 4/11 - 0.5, about -0.14.
        // BM_HandResampling uses the same two formulas, so change them together.
        for (unsigned i = 0; i < 16 * 9; ++i)
            hidden.weights.push_back(static_cast<float>((i * 37) % 11) / 11.0f - 0.5f);
        hidden.transfer = 1;
        klytest::BgfLayer out;
        out.rows = 2;
        out.columns = 17;
        for (unsigned i = 0; i < 2 * 17; ++i)
            out.weights.push_back(static_cast<float>((i * 13) % 7) / 7.0f - 0.5f);
        w.layers = {hidden, out};
        w.maxDistPerOutput = 100.0f;
        return w.bytes();
    }();
    return bytes;
}

void BM_PathStroke(benchmark::State& state)
{
    std::vector<uint8_t> const& bytes = gestureFile();
    // The order matters: the header is read first, then the classifier is built from the same
    // reader with the stroke count the header supplied.
    klypath::WordReader r(bytes.data(), bytes.size());
    klypath::Header h;
    klypath::readHeader(r, h);
    klypath::Classifier c(r, h.strokeCount);
    for (auto _ : state)
    {
        // x advances by 1 per point while y jumps about between 100 and 149: 100, 101, 104, 109
        // and so on to 149, then 114. The hand-written baseline records the same points.
        for (uint32_t i = 0; i < klypath::MaxPoints; ++i)
            c.addPoint(100 + i, 100 + (i * i) % 50);
        uint32_t id = 0;
        benchmark::DoNotOptimize(c.recognize(id));
    }
}
BENCHMARK(BM_PathStroke);

// A stroke on a one-layer network of `outputs` identity outputs over the 8
// features.
void BM_PathStrokeOutputs(benchmark::State& state)
{
    // The argument of the benchmark, 4,000 or 40,000. With nine weights per output the layer holds
    // 36,000 or 360,000 of them.
    uint32_t const outputs = static_cast<uint32_t>(state.range(0));
    klytest::BgfWriter w = klytest::rightDownGestures();
    klytest::BgfLayer layer;
    layer.rows = outputs;
    layer.columns = 9;
    for (uint32_t i = 0; i < outputs * 9; ++i)
        layer.weights.push_back(static_cast<float>((i * 37) % 11) / 11.0f - 0.5f);
    layer.transfer = 0;
    w.layers = {layer};
    w.maxDistPerOutput = 100.0f;
    // Must outlive the reader, which is given a pointer into it.
    std::vector<uint8_t> bytes = w.bytes();
    klypath::WordReader r(bytes.data(), bytes.size());
    klypath::Header h;
    klypath::readHeader(r, h);
    klypath::Classifier c(r, h.strokeCount);
    // Timing a classifier that refused the file would say nothing about the network, so report an
    // error instead.
    if (!c.isLoaded())
    {
        state.SkipWithError("gesture file not loaded");
        return;
    }
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < klypath::MaxPoints; ++i)
            c.addPoint(100 + i, 100 + (i * i) % 50);
        uint32_t id = 0;
        benchmark::DoNotOptimize(c.recognize(id));
    }
}
// Ten times the outputs should cost about ten times as much for a single pass; work that grew with
// the square would show up as far more.
BENCHMARK(BM_PathStrokeOutputs)->Arg(4000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// The same work written directly: record, resample 4 samples along the
// polyline, two layers.
void BM_HandResampling(benchmark::State& state)
{
    std::vector<float> hidden(16 * 9), out(2 * 17);
    for (unsigned i = 0; i < hidden.size(); ++i)
        hidden[i] = static_cast<float>((i * 37) % 11) / 11.0f - 0.5f;
    for (unsigned i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>((i * 13) % 7) / 7.0f - 0.5f;
    // Declared outside the loop: clear keeps the capacity, so only the first iteration pays for
    // growing them.
    std::vector<float> px, py;
    for (auto _ : state)
    {
        px.clear();
        py.clear();
        for (uint32_t i = 0; i < klypath::MaxPoints; ++i)
        {
            px.push_back(static_cast<float>(100 + i));
            py.push_back(static_cast<float>(100 + (i * i) % 50));
        }
        float total = 0;
        for (size_t i = 1; i < px.size(); ++i)
            total += sqrtf((px[i] - px[i - 1]) * (px[i] - px[i - 1]) + (py[i] - py[i - 1]) * (py[i] - py[i - 1]));
        // Samples lie a quarter of the stroke's length apart. Each yields two values, which fills
        // the eight features. Directions are measured from the previous sample, at first from the
        // stroke's start.
        float step = total / 4, travelled = 0, want = step, lx = px[0], ly = py[0];
        float f[8];
        unsigned n = 0;
        for (size_t i = 1; i < px.size() && n < 8; ++i)
        {
            float seg = sqrtf((px[i] - px[i - 1]) * (px[i] - px[i - 1]) + (py[i] - py[i - 1]) * (py[i] - py[i - 1]));
            // A loop and not a single test, because one long segment can hold several samples:
            // with step 10, a first segment of length 25 yields those at 10 and 20.
            while (n < 8 && travelled + seg >= want)
            {
                // The fraction of the segment at which the sample lies. A repeated point gives a
                // segment of length 0, which must not be divided by.
                float t = seg > 0 ? (want - travelled) / seg : 0;
                float sx = px[i - 1] + (px[i] - px[i - 1]) * t, sy = py[i - 1] + (py[i] - py[i - 1]) * t;
                float len = sqrtf((sx - lx) * (sx - lx) + (sy - ly) * (sy - ly));
                // The direction as a unit vector, y part first: a step of (3, 4) has length 5 and
                // gives 0.8, then 0.6. Two samples on the same spot give 0 for both.
                f[n++] = len > 0 ? (sy - ly) / len : 0;
                f[n++] = len > 0 ? (sx - lx) / len : 0;
                lx = sx;
                ly = sy;
                want += step;
            }
            travelled += seg;
        }
        float hv[16], o[2];
        for (int r = 0; r < 16; ++r)
        {
            // The sum starts from the bias in column 0, so weight k belongs to feature k - 1.
            float s = hidden[r * 9];
            for (int k = 1; k < 9; ++k)
                s += hidden[r * 9 + k] * f[k - 1];
            // The logistic function, which brings the sum into the range 0 to 1; a sum of 0 gives
            // 0.5. The output layer below keeps its plain sums.
            hv[r] = 1.0f / (expf(-s) + 1.0f);
        }
        for (int r = 0; r < 2; ++r)
        {
            float s = out[r * 17];
            for (int k = 1; k < 17; ++k)
                s += out[r * 17 + k] * hv[k - 1];
            o[r] = s;
        }
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK(BM_HandResampling);

} // namespace
