#ifndef KLY_STATE_MACHINE_OBSERVER_H
#define KLY_STATE_MACHINE_OBSERVER_H

#include <stdint.h>

// What a running state machine tells its handle (and the handle its own
// observers: the display manager, the monitor). Every operation takes the id
// of the state machine that calls first. The interpreter calls the first
// eight; the last two are passed on by dynamic handles to their main handle
// and otherwise unused.
//
// Operations in table order: destructor, activatePopupStack, dialogEntered,
// stateEntered, stateLeaving, dialogExited, deactivatePopupStack,
// stateMachineStarted, stateMachineStopped, reserved1, reserved2.
class KlyStateMachineObserver
{
public:
    virtual ~KlyStateMachineObserver() {}
    virtual void activatePopupStack(uint32_t stateMachine, uint8_t popupStack) = 0;
    virtual void dialogEntered(uint32_t stateMachine, uint16_t dialogId) = 0;
    virtual void stateEntered(uint32_t stateMachine, uint32_t state) = 0;
    virtual void stateLeaving(uint32_t stateMachine, uint32_t state) = 0;
    virtual void dialogExited(uint32_t stateMachine, uint16_t dialogId) = 0;
    virtual void deactivatePopupStack(uint32_t stateMachine, uint8_t popupStack) = 0;
    virtual void stateMachineStarted(uint32_t stateMachine) = 0;
    virtual void stateMachineStopped(uint32_t stateMachine) = 0;
    virtual void reserved1(uint32_t stateMachine) { (void)stateMachine; }
    virtual void reserved2(uint32_t stateMachine) { (void)stateMachine; }
};

#endif
