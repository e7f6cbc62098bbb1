// Runs a parallel animation with two curves of fuzzed kinds and properties
// (delay, duration, repeat, alternation, relative, values, the container's
// repeat, alternation and scale) through fuzzed times in both directions,
// with resets in between. A byte after the container's properties may wrap
// it in 60 to 123 further containers, so the outermost is played.
// An input whose first byte is 0xFF is, after that byte, a view file over
// the standard widget library: its view is built and played on an animator,
// so the file's own class tree decides what is a container.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "KlyFuzzInput.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetCache.h"
#include "animation/KlyAnimationObject.h"
#include "animation/fuzz/KlyViewAnimationPlay.h"

namespace {

int32_t pick(klytest::FuzzInput& in)
{
    // Small values most of the time, the whole range sometimes.
    uint8_t mode = in.byte();
    uint32_t w = in.word();
    if (mode < 160)
        return static_cast<int32_t>(w % 3001) - 500;
    return static_cast<int32_t>(w);
}

void configure(klytest::HarnessWidget* w, klytest::FuzzInput& in)
{
    char const* ints[] = {"delay", "duration", "repeat", "start", "end", "value", "velocity", "constant",
                          "acceleration", "amplitude", "target"};
    for (char const* name : ints)
        w->setInt(name, pick(in));
    char const* floats[] = {"start", "end", "value", "velocity", "constant", "acceleration", "amplitude",
                            "frequency", "phase", "target"};
    for (char const* name : floats)
    {
        uint32_t bits = in.word();
        float f;
        memcpy(&f, &bits, 4);
        w->setFloat(name, f);
    }
    w->setBool("alternating", (in.byte() & 1) != 0);
    w->setBool("relative", (in.byte() & 1) != 0);
    w->setBool("enabled", (in.byte() & 7) != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 0 && data[0] == 0xFF)
    {
        // An exactly sized copy, so a read past the end is caught.
        std::vector<uint8_t> file(data + 1, data + size);
        klyfuzz::playViewAnimations(file.data(), file.size());
        return 0;
    }
    klytest::FuzzInput in{data, size};
    klytest::WidgetHarness h;
    klytest::HarnessWidget* anim = h.make("KlyParallelAnimation");
    for (int i = 0; i < 2; ++i)
    {
        unsigned kind = in.byte() % KlyCurveKindCount;
        klytest::HarnessWidget* curve = h.make(klyws::curveTypeName(static_cast<KlyCurveKind>(kind)), anim);
        if (curve != nullptr)
        {
            configure(curve, in);
            if (curve->value("curve") != nullptr)
                curve->setScript("curve", [](KlyParameterStackImpl&) { return false; });
        }
    }
    anim->setInt("repeat", pick(in) % 5);
    anim->setBool("alternating", (in.byte() & 1) != 0);
    uint32_t bits = in.word();
    float scale;
    memcpy(&scale, &bits, 4);
    anim->setFloat("scale", (in.byte() & 1) != 0 ? scale : 1.0f);
    uint8_t nest = in.byte();
    klytest::HarnessWidget* played = anim;
    if (nest >= 192)
    {
        // Move the container under a chain of containers.
        h.sceneWidget->removeChild(nullptr, h.sceneWidget->getChildCount(nullptr) - 1);
        klytest::HarnessWidget* outer = h.make("KlyParallelAnimation");
        klytest::HarnessWidget* inner = outer;
        for (unsigned i = 1; i < 60u + (nest - 192u); ++i)
            inner = h.make("KlyParallelAnimation", inner);
        inner->addChild(nullptr, anim);
        played = outer;
    }
    KlyAnimationObject* a = static_cast<KlyAnimationObject*>(played->getImplementation());
    if (a == nullptr)
        return 0;
    a->reset(true, 0);
    int32_t t = 0;
    for (int step = 0; step < 32 && in.n > 0; ++step)
    {
        uint8_t op = in.byte();
        int32_t next = pick(in);
        if (op % 8 == 0)
        {
            a->reset((op & 8) != 0, next);
            t = next;
            continue;
        }
        int64_t diff = static_cast<int64_t>(next) - t;
        a->execute(&h.core.context, static_cast<int32_t>(diff > INT32_MAX ? INT32_MAX : diff < INT32_MIN ? INT32_MIN : diff),
                   next, (op & 1) != 0);
        a->isBeyond(next);
        a->isBefore(next);
        a->endTime();
        a->isInfinite();
        t = next;
    }
    return 0;
}
