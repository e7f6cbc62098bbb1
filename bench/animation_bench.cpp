// Animation and instantiator costs against hand-written baselines in the same
// run: one tick of a parallel animation with 1,000 linear interpolations
// against a loop that computes the same values and writes them through the
// same container operation; 500 instantiator lines against a loop of the
// same template instantiations.
#include <benchmark/benchmark.h>

#include <math.h>

#include <memory>

#include "KlyWidgetHarness.h"
#include "animation/KlyAnimationObject.h"
#include "features/KlyInstantiatorWidget.h"

namespace {

// Ticks one parallel animation of 1,000 curves through its animation object, then repeats the work
// as a loop over the same widget values and as bare float arithmetic on a vector. The first two
// each build a fresh Curves, which supplies the widgets and the value indexes, so both start from
// equal inputs. A second pair creates 500 lines with Templates, once through the instantiator and
// once by direct calls. That pair builds its harness inside the timed loop, so both sides carry
// the set-up cost.
struct Curves
{
    klytest::WidgetHarness h;
    klytest::HarnessWidget* anim;
    std::vector<klytest::HarnessWidget*> curves;
    uint16_t target = 0, start = 0, end = 0, enabled = 0, delay = 0, duration = 0, repeat = 0, alternating = 0, relative = 0;
    Curves()
    {
        anim = h.make("KlyParallelAnimation");
        anim->setInt("repeat", 0);
        for (int i = 0; i < 1000; ++i)
        {
            klytest::HarnessWidget* c = h.make("KlyLinearInterpolationS32", anim);
            // Each curve covers a distance of 1000 from its own start, so curve 5 runs from 5 to
            // 1005.
            c->setInt("start", i);
            c->setInt("end", i + 1000);
            c->setInt("repeat", 0);
            curves.push_back(c);
        }
        // value() points into the widget's values array, so subtracting data() gives the index
        // that readValue() and writeValue() take. The indexes come from curve 0 but serve all the
        // curves, which works because each one is made from the same class name.
        target = static_cast<uint16_t>(curves[0]->value("target") - curves[0]->values.data());
        start = static_cast<uint16_t>(curves[0]->value("start") - curves[0]->values.data());
        end = static_cast<uint16_t>(curves[0]->value("end") - curves[0]->values.data());
        enabled = static_cast<uint16_t>(curves[0]->value("enabled") - curves[0]->values.data());
        delay = static_cast<uint16_t>(curves[0]->value("delay") - curves[0]->values.data());
        duration = static_cast<uint16_t>(curves[0]->value("duration") - curves[0]->values.data());
        repeat = static_cast<uint16_t>(curves[0]->value("repeat") - curves[0]->values.data());
        alternating = static_cast<uint16_t>(curves[0]->value("alternating") - curves[0]->values.data());
        relative = static_cast<uint16_t>(curves[0]->value("relative") - curves[0]->values.data());
    }
};

void BM_AnimationTick(benchmark::State& state)
{
    Curves c;
    KlyAnimationObject* a = static_cast<KlyAnimationObject*>(c.anim->getImplementation());
    a->reset(true, 0);
    int32_t t = 0;
    for (auto _ : state)
    {
        // Time moves on by the same 16 that execute() gets as its step. The modulo keeps t from
        // overflowing in a long run: after 99984 it returns to 0.
        t = (t + 16) % 100000;
        a->execute(&c.h.core.context, 16, t, true);
    }
    benchmark::DoNotOptimize(c.curves[999]->getInt("target"));
    // The total also holds reads counted on curve 0 before the loop; their share shrinks as
    // iterations grow. The conditional avoids a division by zero.
    state.counters["reads/curve"] =
        static_cast<double>(c.curves[0]->reads) / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}
BENCHMARK(BM_AnimationTick);

void BM_AnimationTickBaseline(benchmark::State& state)
{
    Curves c;
    int32_t t = 0;
    for (auto _ : state)
    {
        t = (t + 16) % 100000;
        for (klytest::HarnessWidget* w : c.curves)
        {
            // The inputs of the same values: the curve's timing, its mode and
            // its two ends.
            bool on = false, alternating = false, relative = false;
            int32_t s = 0, e = 0, d = 0, delay = 0, repeat = 0;
            w->readValue(&c.h.core.context, c.enabled, KLY_TYPE_BOOL, &on, 1);
            w->readValue(&c.h.core.context, c.delay, KLY_TYPE_INT32, &delay, 4);
            w->readValue(&c.h.core.context, c.duration, KLY_TYPE_INT32, &d, 4);
            w->readValue(&c.h.core.context, c.repeat, KLY_TYPE_INT32, &repeat, 4);
            w->readValue(&c.h.core.context, c.alternating, KLY_TYPE_BOOL, &alternating, 1);
            w->readValue(&c.h.core.context, c.relative, KLY_TYPE_BOOL, &relative, 1);
            // A zero duration has to be ruled out before the modulo below. A curve the plain
            // formula does not cover is skipped before its two ends are read.
            if (!on || d == 0 || alternating || relative || repeat < 0)
                continue;
            // Position inside the current pass: with d = 1000 and no delay, t = 2016 gives ct =
            // 16.
            int32_t const ct = (t - delay) % d;
            w->readValue(&c.h.core.context, c.start, KLY_TYPE_INT32, &s, 4);
            w->readValue(&c.h.core.context, c.end, KLY_TYPE_INT32, &e, 4);
            // With s = 5, e = 1005, d = 1000 and ct = 16 this is 1000 * 16 / 1000 + 5 = 21.
            float x = (static_cast<float>(e) - static_cast<float>(s)) * static_cast<float>(ct) / static_cast<float>(d) +
                      static_cast<float>(s);
            // Rounds to the nearest integer with halves going away from zero, where a bare cast
            // would cut towards zero: 2.5 becomes 3 and -2.5 becomes -3.
            int32_t v = static_cast<int32_t>(x >= 0 ? floor(x + 0.5) : ceil(x - 0.5));
            w->writeValue(&c.h.core.context, c.target, KLY_TYPE_INT32, &v, 4);
        }
    }
    state.counters["reads/curve"] =
        static_cast<double>(c.curves[0]->reads) / static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}
BENCHMARK(BM_AnimationTickBaseline);

void BM_AnimationTickRawArithmetic(benchmark::State& state)
{
    std::vector<int32_t> out(1000);
    int32_t t = 0;
    for (auto _ : state)
    {
        t = (t + 16) % 100000;
        int32_t const ct = t % 1000;
        for (int i = 0; i < 1000; ++i)
        {
            // Distance and duration are fixed at 1000, so out[i] comes to i + ct: t = 1008 gives
            // ct = 8 and out[5] = 13. x is not negative here, so the rounding needs no second
            // case.
            float x = 1000.0f * static_cast<float>(ct) / 1000.0f + static_cast<float>(i);
            out[i] = static_cast<int32_t>(floor(x + 0.5));
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_AnimationTickRawArithmetic);

class Templates : public KlyStreamTemplate
{
public:
    explicit Templates(klytest::WidgetHarness& h) : m_h(h) {}
    // Makes one line: a rectangle under the parent and a LineIndex feature on it, both with the
    // same creation record. The template index is ignored. The cast is unchecked, so the parent
    // must be a HarnessWidget.
    KlyWidgetModel* instantiate(uint16_t, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        klytest::HarnessWidget* w = m_h.factory.make("KlyRectangle", record, static_cast<klytest::HarnessWidget*>(parent), false);
        m_h.factory.feature(w, "LineIndex", record, false);
        return w;
    }
    // The object deletes itself, so an instance must come from new and must not be used after this
    // call.
    void destroy() override { delete this; }
    void release(KlyWidgetModel*, KlyCreationRecord*) override {}
    // hasRoom() and takeLine() accept without counting, so no line budget gets in the way of the
    // 500 lines.
    bool hasRoom() override { return true; }
    bool takeLine() override { return true; }
    void returnLines(uint32_t) override {}
    void dropLine() override {}

private:
    klytest::WidgetHarness& m_h;
};

void BM_Instantiator500(benchmark::State& state)
{
    for (auto _ : state)
    {
        klytest::WidgetHarness h;
        klytest::HarnessWidget* table = h.make("KlyInstantiator");
        KlyInstantiatorWidget* impl = static_cast<KlyInstantiatorWidget*>(table->getImplementation());
        impl->setStreamTemplates(nullptr, 0, new Templates(h));
        // Has to equal the loop count of the baseline, or the two timings no longer compare.
        table->setInt("numItems", 500);
        impl->init(h.record());
        benchmark::DoNotOptimize(impl->lineCount());
    }
}
BENCHMARK(BM_Instantiator500);

void BM_Instantiator500Baseline(benchmark::State& state)
{
    for (auto _ : state)
    {
        klytest::WidgetHarness h;
        klytest::HarnessWidget* table = h.make("KlyInstantiator");
        Templates* t = new Templates(h);
        for (int i = 0; i < 500; ++i)
            t->instantiate(0, table, h.record());
        // Ends only the template object; the table and its children are still needed for the count
        // below.
        t->destroy();
        benchmark::DoNotOptimize(table->children.size());
    }
}
BENCHMARK(BM_Instantiator500Baseline);

} // namespace
