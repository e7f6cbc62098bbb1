#ifndef KLY_INTERPRETER_HANDLE_BASE_H
#define KLY_INTERPRETER_HANDLE_BASE_H

#include <stdint.h>

#include "KlyStateMachineHandle.h"
#include "events/KlyInternalEventSystem.h"

class KlyStateMachineInterpreter;
class KlyStateMachineModel;

// What the main and the popup handles share: each runs one interpreter of
// its own, and the handle calls that only ask or steer that interpreter go
// straight to it.
class KlyInterpreterHandleBase : public KlyStateMachineHandle
{
public:
    bool processEvent(KlyEventHandle event) override;
    uint32_t getStateMachineId() override;
    void gotoState(uint32_t state, uint32_t modeBits) override;
    uint32_t getCurrentState() override;
    bool isRunning() override;
    char const* getName() override;

    virtual KlyStateMachineInterpreter* getInterpreter() = 0;

protected:
    // Subscribes the handler (or unsubscribes the subscriber, the handle's
    // full object) for every event the model lists for this handle's
    // machine, but those of group 2: they reach the handle another way (the
    // main handle's whole-group subscription, or the popup-stack manager in
    // stack order), and a single subscription too would deliver them twice.
    // Nothing without an event system, a model or the machine in it.
    void subscribeMachineEvents(KlyInternalEventSystemImpl* events, KlyStateMachineModel const* model,
                                void const* subscriber, KlyInternalEventSystemImpl::Handler const& handler,
                                bool subscribe);
};

#endif
