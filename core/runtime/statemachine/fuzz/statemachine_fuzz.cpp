// Runs the state machines of an arbitrary model file: every machine of the
// file (the first eight) is started, takes the events its record lists and
// a sweep of small event ids, jumps to a few states and is stopped. Byte
// code goes to an interpreter double whose first code byte decides what a
// script leaves on the operand stack (a true, a false, nothing or two
// values), so conditions hold, fail and break. The model is read in place
// from a copy of exactly the input's size: a read past it is caught.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyCoreContext.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorManager.h"
#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineModel.h"
#include "KlyTypeManagerImpl.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

namespace {

bool script(std::vector<uint8_t> const& code, KlyParameterStackImpl& stack)
{
    uint8_t yes = 1;
    uint8_t no = 0;
    switch (code.empty() ? 2 : code[0] % 4)
    {
    case 0: stack.Scalar_PushValue(KLY_TYPE_BOOL, &yes, 1); break;
    case 1: stack.Scalar_PushValue(KLY_TYPE_BOOL, &no, 1); break;
    case 2: break;
    default:
        stack.Scalar_PushValue(KLY_TYPE_BOOL, &yes, 1);
        stack.Scalar_PushValue(KLY_TYPE_BOOL, &yes, 1);
        break;
    }
    return code.empty() || code[0] != 0xFF;
}

void send(KlyStateMachineInterpreter& interpreter, uint32_t event, uint32_t group)
{
    KlyEventTractor e = {};
    e.eventId = event;
    e.groupId = group;
    interpreter.ProcessEvent(KlyEventHandle::lend(&e));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    unsigned char* copy = new unsigned char[size != 0 ? size : 1];
    if (size != 0)
        memcpy(copy, data, size);
    {
        KlyStateMachineModel model(copy, size);
        KlyTypeManagerImpl types;
        klytest::StubCoreRuntime runtime(1, &types);
        klytest::FakeActionInterpreter actions(types);
        actions.script = script;
        runtime.context.actionInterpreter = &actions;
        KlyMediatorManager mediators(nullptr, &model);
        uint32_t machines = model.getStateMachineCount();
        for (uint32_t id = 0; id < machines && id < 8; ++id)
        {
            KlyStateMachineInterpreter interpreter(&model, id, &runtime.context, &mediators);
            interpreter.start();
            KlyStateMachineInfo info;
            if (model.readStateMachine(id, info))
                for (uint32_t i = 0; i < info.eventCount && i < 16; ++i)
                    send(interpreter, KlyStateMachineModel::word(info.events, 2 * i),
                         KlyStateMachineModel::word(info.events, 2 * i + 1));
            for (uint32_t event = 0; event < 5; ++event)
            {
                send(interpreter, event, 2);
                send(interpreter, event, 7);
            }
            for (uint32_t state = 0; state < model.getStateCount() && state < 4; ++state)
                interpreter.gotoState(state, state % 2 == 0 ? 0x00 : 0x20);
            interpreter.stop();
            interpreter.start();
            interpreter.start();
            send(interpreter, 1, 2);
            interpreter.stop();
            actions.calls.clear();
        }
    }
    delete[] copy;
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
