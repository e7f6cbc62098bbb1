/*
 * Passes the calls shared by the main and popup handles to the interpreter that getInterpreter()
 * supplies, and walks the model's event list to subscribe or unsubscribe a handle. No id, name or
 * state is stored here, so an answer is the interpreter's at the time of the call.
 */
#include "KlyInterpreterHandleBase.h"

#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineModel.h"

bool KlyInterpreterHandleBase::processEvent(KlyEventHandle event)
{
    // The copy holds one reference for the call; the interpreter releases it.
    return getInterpreter()->ProcessEvent(event);
}

uint32_t KlyInterpreterHandleBase::getStateMachineId()
{
    return getInterpreter()->getStateMachineId();
}

void KlyInterpreterHandleBase::gotoState(uint32_t state, uint32_t modeBits)
{
    getInterpreter()->gotoState(state, modeBits);
}

uint32_t KlyInterpreterHandleBase::getCurrentState()
{
    return getInterpreter()->getCurrentState();
}

bool KlyInterpreterHandleBase::isRunning()
{
    return getInterpreter()->getRunState() == KlyStateMachineInterpreter::Running;
}

char const* KlyInterpreterHandleBase::getName()
{
    return getInterpreter()->getName();
}

// Both directions read the same model list, so an unsubscribe names the pairs that the subscribe
// used. It must also pass the same subscriber pointer, as no handler is given then.
void KlyInterpreterHandleBase::subscribeMachineEvents(KlyInternalEventSystemImpl* events,
                                                      KlyStateMachineModel const* model, void const* subscriber,
                                                      KlyInternalEventSystemImpl::Handler const& handler,
                                                      bool subscribe)
{
    KlyStateMachineInfo info;
    if (events == nullptr || model == nullptr || !model->readStateMachine(getStateMachineId(), info))
        return;
    for (uint32_t i = 0; i < info.eventCount; ++i)
    {
        // The list is flat, with the event before its group: entry 3 is words 6 and 7.
        uint32_t event = KlyStateMachineModel::word(info.events, 2 * i);
        uint32_t group = KlyStateMachineModel::word(info.events, 2 * i + 1);
        if (group == 2)
            continue;
        if (subscribe)
            events->Subscribe(SubscribeToEvent, group, event, subscriber, handler);
        else
            events->Unsubscribe(SubscribeToEvent, group, event, subscriber);
    }
}
