// Events of any group, id and parameters through a running core: published
// on the model's external event system (so they come in through the core's
// forwarding) or on the core's own event systems, then delivered in a
// processing step with the event tracer's channel open.
//
// Input: records of (target byte, group word, id word, count byte, then per
// parameter a type byte and its bytes).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "../tests/core_runtime_test_support.h"
#include "KlyCoreTraceChannels.h"
#include "workloop/KlyWorkLoop.h"
#include "KlyFuzzInput.h"

namespace {

using Input = klytest::FuzzInput;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool opened = [] {
        kly::tracing::TraceServer::setChannelMask(KLY_CoreRuntime_Event, kly::tracing::TraceLevelAll);
        return true;
    }();
    (void)opened;
    Input in{data, size};
    KlyWorkLoop loop;
    klytest::CoreTestModelContext context;
    context.access.itemNames[3] = "item";
    context.access.contextNames[1] = "ctx";
    KlyCoreRuntimeImpl* core = KlyCoreRuntimeImpl::create(1, &context, nullptr, nullptr, &loop, nullptr);
    if (core == nullptr)
        return 0;
    context.external.Subscribe(1, 0, 0, SubscribeToAll);
    core->start();
    unsigned records = 0;
    while (in.n != 0 && records++ < 64)
    {
        uint8_t target = in.byte() % 3;
        KlyEventSystem* system = target == 0   ? static_cast<KlyEventSystem*>(&context.external)
                                 : target == 1 ? static_cast<KlyEventSystem*>(core->getEventSystem())
                                               : core->getCoreEventSystem();
        uint32_t group = in.byte() % 16;
        if (group == 15)
            group = in.word();
        uint32_t id = in.byte() % 8 == 0 ? in.word() : in.byte();
        KlyEventHandle h = KlyEventHandle::adopt(system->Create(*system, group, id, id));
        KlyEvent e(h);
        unsigned count = in.byte() % 9;
        for (unsigned i = 0; i < count; ++i)
        {
            uint8_t type = in.byte() % 12;
            unsigned char value[8] = {0};
            unsigned width = type == 0 || type == 1 || type == 5 ? 1 : type == 2 || type == 6 ? 2 : type >= 8 ? 8 : 4;
            if (type == 4)
                width = 8;
            if (type == 11)
            {
                char text[8] = {0};
                for (unsigned k = 0; k < 7; ++k)
                    text[k] = static_cast<char>('a' + in.byte() % 26);
                system->AppendValue(e, 11, text, 8);
                continue;
            }
            for (unsigned k = 0; k < width; ++k)
                value[k] = in.byte();
            if (type == 0)
                value[0] &= 1;
            system->AppendValue(e, type, value, width);
        }
        system->Publish(e, nullptr);
        if (in.byte() & 1)
            core->processStep();
    }
    core->processStep();
    core->shutdown();
    KlyCoreRuntimeImpl::destroy(core);
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
