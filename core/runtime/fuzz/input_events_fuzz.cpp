// Raw key, touch and rotary events with any parameters, and clock advances,
// through an input handler over fuzzed key, panel and rotary mappings.
//
// Input: one byte each for the numbers of key (0-3), panel (0-2) and rotary
// (0-2) mappings; per mapping its words (and up to three behaviours); then
// operations: 0-2 publish a raw event of group 10-12 (id byte, count byte,
// Int32 parameters), 3 advances the clock by a byte times 10 ms.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyCoreTimerImpl.h"
#include "KlyInputHandler.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyFuzzInput.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineModel.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"

namespace {

// Adds to the plain byte reader an id from 0 to 7, drawn by mappings and raw events alike, so that
// a published id has a fair chance of matching a mapped one.
struct Input : klytest::FuzzInput
{
    // Small ids hit the mappings more often.
    uint32_t id() { return byte() % 8; }
};

// Takes one byte for the number of behaviours (0 to 3), then for each one its fields in the order
// written here; changing that order changes what a stored input means.
std::vector<klytest::QwsmWriter::Behaviour> behaviours(Input& in)
{
    std::vector<klytest::QwsmWriter::Behaviour> out(in.byte() % 4);
    for (auto& b : out)
    {
        b.kind = in.byte() % 3;
        b.status = in.byte();
        b.eventId = in.id();
        // Times are multiples of 10 ms up to 2550, the same range as one clock advance, so a
        // single advance can already reach a timeout.
        b.timeoutMs = in.byte() * 10u;
        b.repeatMs = in.byte() * 5u;
    }
    return out;
}

// Counts the delivered events; its address also names the subscriber in Subscribe and Unsubscribe.
unsigned g_sink = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Input in{{data, size}};
    klytest::QwsmWriter w;
    unsigned keys = in.byte() % 4, panels = in.byte() % 3, rotaries = in.byte() % 3;
    for (unsigned i = 0; i < keys; ++i)
    {
        klytest::QwsmWriter::KeyMapping k;
        k.keyId = in.id();
        // A zero byte gives a value that id() cannot return; for other bytes a second byte is
        // drawn for the id.
        k.press = in.byte() == 0 ? 0xFFFFFFFFu : in.id();
        k.release = in.byte() == 0 ? 0xFFFFFFFFu : in.id();
        k.behaviours = behaviours(in);
        w.keyMappings.push_back(k);
    }
    for (unsigned i = 0; i < panels; ++i)
    {
        klytest::QwsmWriter::PanelMapping m;
        m.panelId = in.id();
        for (auto& e : m.events)
            e = in.byte() == 0 ? 0xFFFFFFFFu : in.id();
        m.behaviours = behaviours(in);
        w.panelMappings.push_back(m);
    }
    for (unsigned i = 0; i < rotaries; ++i)
    {
        klytest::QwsmWriter::RotaryMapping r;
        r.rotaryId = in.id();
        r.up = in.word();
        r.down = in.word();
        w.rotaryMappings.push_back(r);
    }
    // Kept outside the block below so that the buffer outlives the model, which is handed just its
    // address and size.
    std::vector<uint8_t> bytes = w.bytes();
    {
        // The order of these objects matters: the timer uses the loop and the core, and the
        // handler further down uses the model and the core's context, so each is destroyed before
        // what it was given.
        KlyManualClock clock;
        KlyWorkLoop loop;
        KlyInternalEventSystemImpl events(false);
        klytest::StubCoreRuntime core;
        core.context.internalEventSystem = &events;
        KlyCoreTimerImpl timer(loop, &core, KlyCoreTimerDispatcher());
        core.registerInterface(static_cast<KlyCoreTimer*>(&timer), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        KlyStateMachineModel model(bytes.data(), bytes.size());
        model.load();
        events.Subscribe(SubscribeToAll, 0, 0, &g_sink, KlyInternalEventSystemImpl::Handler::fromCallable([](KlyEventHandle e) {
            g_sink += e.isEmpty() ? 0u : 1u;
        }));
        {
            KlyInputHandler handler(&model, &core.context);
            handler.startup();
            unsigned operations = 0;
            while (in.n != 0 && operations++ < 256)
            {
                uint8_t op = in.byte() % 4;
                if (op == 3)
                {
                    // Time moves by hand here and the work loop is not run, so due timeouts have
                    // to be executed explicitly after the advance.
                    clock.advanceMs(in.byte() * 10u);
                    timer.executeTimeouts();
                }
                else
                {
                    uint32_t id = in.id();
                    unsigned count = in.byte() % 7;
                    KlyEventHandle h = KlyEventHandle::adopt(events.Create(events, 10 + op, id, id));
                    KlyEvent e(h);
                    for (unsigned i = 0; i < count; ++i)
                    {
                        // One byte value in eight asks for a full word, the rest for 0 to 5: a
                        // byte of 16 gives 16 % 8 = 0 and a word follows, a byte of 9 gives 1 and
                        // the next byte is taken modulo 6.
                        int32_t v = static_cast<int32_t>(in.byte() % 8 == 0 ? in.word() : in.byte() % 6);
                        events.AppendValue(e, 7, &v, 4);
                    }
                    events.Publish(e, nullptr);
                }
                // Runs after clock advances too, so that events queued by a timeout go out before
                // the next operation.
                events.DeliverEvents();
            }
            // Without this call the handler is destroyed while still started, so both ways of
            // ending are covered.
            if (in.byte() & 1)
                handler.shutdown();
        }
        // The handler is gone by now; whatever it left in the queue is delivered without it.
        events.DeliverEvents();
        events.Unsubscribe(SubscribeToAll, 0, 0, &g_sink);
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
