// The Windows window's common input code against bare baselines in the same
// run: key translation against a plain 256-entry table look-up (each result
// kept, so neither loop is folded into vector sums), and touch inputs through
// the contact slots and movement filter against a bare loop of the same
// arithmetic.

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "KlyWindowsInput.h"
#include "KlyWindowsInputFake.h"

using namespace kly::wininput;

namespace {

constexpr int kKeys = 1000000;
// Sent as ten inputs per message, so one iteration handles 10,000 messages.
constexpr int kTouchInputs = 100000;

void BM_KeyTranslation(benchmark::State& state)
{
    klytest::FakeWindowsInputNative native;
    // One modifier state is carried through all the calls, as translateKey takes it along with
    // every key.
    ModifierKeys mods;
    for (auto _ : state)
    {
        for (int i = 0; i < kKeys; ++i)
        {
            // Since 7 is odd, stepping by it modulo 128 visits all codes from 0 to 127 before one
            // repeats: 0, 7, 14, ... and at i = 19 it wraps to 5.
            uint32_t code = translateKey(static_cast<uint32_t>(i * 7) & 0x7F, true, mods, native);
            benchmark::DoNotOptimize(code);
        }
    }
}
BENCHMARK(BM_KeyTranslation)->Unit(benchmark::kMillisecond);

void BM_KeyTableBaseline(benchmark::State& state)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(i ^ 0x5A);
    // Makes the compiler treat the table's contents as unknown, so the look-ups below can't be
    // worked out in advance.
    benchmark::DoNotOptimize(table);
    for (auto _ : state)
    {
        for (int i = 0; i < kKeys; ++i)
        {
            uint32_t code = table[static_cast<uint32_t>(i * 7) & 0x7F];
            benchmark::DoNotOptimize(code);
        }
    }
}
BENCHMARK(BM_KeyTableBaseline)->Unit(benchmark::kMillisecond);

// Ten contacts moving on a circle-ish path, ten inputs per message.
std::vector<TouchInput> moves()
{
    std::vector<TouchInput> inputs;
    for (int i = 0; i < kTouchInputs; ++i)
    {
        // Inputs go round the contacts 0 to 9, so ten in a row hold each contact once. Contact 3
        // is first at (111, 159) and then at (481, 689). In hundredths of a pixel that is 3 or 4
        // pixels across and 5 or 6 down per message, more than the filter's 2.
        uint32_t id = static_cast<uint32_t>(i % 10);
        inputs.push_back({(i * 37) % 100000, (i * 53) % 80000, id, TouchFlagMove});
    }
    return inputs;
}

// Touch inputs by handle from a plain array, so the look-up costs nothing.
struct ArrayTouchNative : klytest::FakeWindowsInputNative
{
    bool getTouchInputs(uintptr_t handle, uint32_t count, TouchInput* out) override
    {
        // The handle is an index into messages. An unknown handle, or a message with fewer inputs
        // than asked for, fails before anything is written to out.
        if (handle >= messages.size() || messages[handle].size() < count)
            return false;
        for (uint32_t i = 0; i < count; ++i)
            out[i] = messages[handle][i];
        return true;
    }
    // Nothing to release: the same messages are read again in every iteration.
    void closeTouchInputHandle(uintptr_t) override {}
    std::vector<std::vector<TouchInput>> messages;
};

void BM_TouchSlotsAndFilter(benchmark::State& state)
{
    ArrayTouchNative native;
    // The baseline applies the same limits, a distance of 2 and a time of 0; change them in both
    // places.
    TouchHandler handler(native, {2, 0});
    handler.setWindow(nullptr, 1, reinterpret_cast<void*>(0x10));
    std::vector<TouchInput> downs;
    for (uint32_t id = 0; id < 10; ++id)
        downs.push_back({0, 0, id, TouchFlagDown});
    // Message 0 puts the ten contacts down before timing starts, and the moves follow from message
    // 1. No contact is ever lifted, so the slots stay taken through all iterations.
    native.messages.resize(1 + kTouchInputs / 10);
    native.messages[0] = downs;
    handler.processMessage(MsgTouch, 10, 0);
    std::vector<TouchInput> inputs = moves();
    for (uintptr_t m = 0; m < kTouchInputs / 10; ++m)
        native.messages[1 + m].assign(inputs.begin() + static_cast<long>(m * 10),
                                      inputs.begin() + static_cast<long>(m * 10 + 10));
    for (auto _ : state)
    {
        for (uintptr_t m = 0; m < kTouchInputs / 10; ++m)
        {
            // Time goes on by one per message, like now in the baseline.
            ++native.now;
            handler.processMessage(MsgTouch, 10, static_cast<intptr_t>(1 + m));
        }
        benchmark::DoNotOptimize(handler.slot(3).x);
    }
}
BENCHMARK(BM_TouchSlotsAndFilter)->Unit(benchmark::kMillisecond);

void BM_TouchBareBaseline(benchmark::State& state)
{
    std::vector<TouchInput> inputs = moves();
    std::vector<std::vector<TouchInput>> messages(kTouchInputs / 10);
    for (size_t m = 0; m < messages.size(); ++m)
        messages[m].assign(inputs.begin() + static_cast<long>(m * 10), inputs.begin() + static_cast<long>(m * 10 + 10));
    // Keeps the last raw position apart from the last accepted one, since an input can change the
    // first and still be filtered out.
    struct Slot
    {
        int32_t rawX, rawY;
        int64_t id;
        int32_t x, y;
        uint32_t time;
    } slots[10] = {};
    // The same ten ids that the other benchmark puts down, so every input finds its slot, id k
    // after k steps.
    for (int i = 0; i < 10; ++i)
        slots[i].id = i;
    uint32_t now = 0;
    for (auto _ : state)
    {
        for (auto const& message : messages)
        {
            // Copied first, to match the copy that getTouchInputs makes for the handler.
            TouchInput buffer[10];
            for (int i = 0; i < 10; ++i)
                buffer[i] = message[i];
            ++now;
            for (TouchInput const& in : buffer)
            {
                int index = 0;
                while (index < 10 && slots[index].id != static_cast<int64_t>(in.id))
                    ++index;
                if (index == 10)
                    continue;
                Slot& s = slots[index];
                // An exact repeat of the raw position is dropped before any arithmetic.
                if (s.rawX == in.x && s.rawY == in.y)
                    continue;
                s.rawX = in.x;
                s.rawY = in.y;
                // From hundredths to whole pixels, so 689 becomes 6; negative positions are then
                // set to 0.
                int32_t x = in.x / 100, y = in.y / 100;
                if (x < 0)
                    x = 0;
                if (y < 0)
                    y = 0;
                if (now - s.time < 0u)
                    continue;
                // Dropped only if both axes moved less than 2, so (1, 5) passes. As x and y change
                // only on acceptance, slow movement adds up until it counts.
                if (abs(x - s.x) < 2 && abs(y - s.y) < 2)
                    continue;
                s.x = x;
                s.y = y;
                s.time = now;
            }
        }
        benchmark::DoNotOptimize(slots[3].x);
    }
}
BENCHMARK(BM_TouchBareBaseline)->Unit(benchmark::kMillisecond);

} // namespace
