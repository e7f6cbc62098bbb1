#ifndef KLY_STATE_MACHINE_HANDLE_H
#define KLY_STATE_MACHINE_HANDLE_H

#include <stdint.h>

#include "KlyUserActionRegistry.h"
#include "events/KlyEvent.h"

class KlyMainStateMachineHandle;
class KlyViewManager;

// The handle of a running main or popup state machine of a core runtime,
// found through the core runtime by id or name. Everything runs on the
// core's work loop.
//
// Operations in table order: registerUserAction, start, stop, processEvent,
// getStateMachineId, getMainHandle, getDialogManager, gotoState,
// getCurrentState, isRunning, getName, destructor, getMainStateMachineHandle.
class KlyStateMachineHandle
{
public:
    // A script function of this handle's scripts (and its popups'), in front
    // of the core's function with the same id.
    virtual void registerUserAction(uint32_t id, KlyActionRecord const& record) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // True when a transition took the event.
    virtual bool processEvent(KlyEventHandle event) = 0;
    virtual uint32_t getStateMachineId() = 0;
    virtual KlyStateMachineHandle* getMainHandle() = 0;
    virtual KlyViewManager* getDialogManager() = 0;
    virtual void gotoState(uint32_t state, uint32_t modeBits) = 0;
    // 0xFFFFFFFF while the machine does not run.
    virtual uint32_t getCurrentState() = 0;
    virtual bool isRunning() = 0;
    virtual char const* getName() = 0;
    virtual ~KlyStateMachineHandle() {}
    // The main-machine interface of a main handle (observers, its popups);
    // null for every other handle.
    virtual KlyMainStateMachineHandle* getMainStateMachineHandle() { return nullptr; }
};

#endif
