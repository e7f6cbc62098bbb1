// Drives popups on two PriorityStacks of a main handle with arbitrary
// requests: pushes, pops, priority changes and clears with any stack
// number, state machine id and priority (also from the popups' own scripts,
// chosen by the first byte), between model events, stack activations and
// processing rounds. After every step no popup stands twice in a stack and
// no stack twice in the manager's lists; after shutdown every popup is
// destroyed (ASan reports a leak or a use after free).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include <set>
#include <string>

#include "KlyFuzzInput.h"
#include "KlyPopupFixture.h"

namespace {

// Scripts a popup may run when it starts or takes event 1: plain, or
// re-entering its stacks.
char const* const s_scripts[8] = {"L:x",        "CLR:0",         "PUSH:0:3:1",  "POP:0:2",
                                  "CHG:0:1:-5", "PUSH:1:4:0 CLR:1", "POP:1:4 PUSH:0:4:7", "PUSH:0:0:1 PUSH:0:99:1"};

void check(klytest::PopupWorld& w)
{
    for (uint32_t n = 0; n < 2; ++n)
    {
        KlyPriorityStack* s = w.stack(n);
        if (s == nullptr)
            continue;
        std::set<KlyStateMachineHandle*> popups;
        std::set<uint32_t> ids;
        for (size_t i = 0; i < s->getCount(); ++i)
        {
            if (!popups.insert(s->getPopup(i)).second || !ids.insert(s->getPopup(i)->getStateMachineId()).second)
                abort();
            if (i > 0 && s->getPriority(i - 1) > s->getPriority(i))
                abort();
        }
        if (w.manager()->isActive(s) && w.manager()->isInactive(s))
            abort();
    }
    if (w.manager()->getActiveCount() + w.manager()->getInactiveCount() > 2)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    klytest::FuzzInput in = {data, size};
    klytest::PopupOptions o;
    o.popups = 6;
    uint8_t menu = in.byte();
    o.popupEnter[1 + menu % 6] = s_scripts[menu % 8];
    o.popupAction[1 + (menu >> 3) % 6] = s_scripts[(menu >> 3) % 8];
    o.mainAction = s_scripts[(menu >> 6) % 4];
    o.scene = (menu & 0x20) != 0;
    {
        klytest::PopupWorld w(o);
        w.set->startup();
        for (unsigned step = 0; step < 256 && in.n != 0; ++step)
        {
            uint8_t op = in.byte();
            int32_t stack = static_cast<int8_t>(in.byte()) % 3;
            int32_t machine = static_cast<int8_t>(in.byte()) % 9;
            switch (op % 9)
            {
            case 0: w.push(stack, machine, static_cast<int32_t>(in.word())); break;
            case 1: w.pop(stack, machine); break;
            case 2: w.change(stack, machine, static_cast<int8_t>(in.byte())); break;
            case 3: w.clear(stack); break;
            case 4: w.event(op % 5); break;
            case 5: w.round(); break;
            case 6: w.main()->activatePopupStack(0, static_cast<uint8_t>(stack)); break;
            case 7: w.main()->deactivatePopupStack(0, static_cast<uint8_t>(stack)); break;
            default:
                if (KlyStateMachineHandle* popup = w.main()->findPopupById(static_cast<uint32_t>(machine)))
                    popup->processEvent(w.makeEvent(2, 9));
                break;
            }
            check(w);
        }
        w.set->shutdown();
        if (w.main()->getPopupCount() != 0)
            abort();
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
