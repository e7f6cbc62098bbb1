#ifndef KLY_POPUP_STACK_MANAGER_H
#define KLY_POPUP_STACK_MANAGER_H

#include <stdint.h>

#include "events/KlyEvent.h"

class KlyPopupStack;
class KlySceneRoot;
class KlyStateMachineHandle;
class KlyStateMachineObserver;

// The popup creation interface of a main state-machine handle: popups are
// the handle's dynamic state machines, run with its core context and shown
// in its scene. It also takes the observers that follow the machine and its
// popups from outside (the monitor), and finds the popups it holds.
//
// Operations in table order: createPopup, destroyPopup, destructor,
// addObserver, removeObserver, findStateMachine.
class KlyMainStateMachineHandle
{
public:
    // A new popup of that state machine owned by the stack (not started), or
    // none: the id is no popup machine of the model, a popup of another stack
    // runs that machine (both with an error report), or no memory.
    virtual KlyStateMachineHandle* createPopup(uint32_t stateMachine, KlyPopupStack* owner) = 0;
    // Destroys a popup that createPopup returned; anything else is ignored.
    virtual void destroyPopup(KlyStateMachineHandle* popup) = 0;
    virtual ~KlyMainStateMachineHandle() {}
    // Appends the observer (one added twice is told twice); removing takes
    // every entry of it out. Both on the core's work loop.
    virtual void addObserver(KlyStateMachineObserver* observer) = 0;
    virtual void removeObserver(KlyStateMachineObserver* observer) = 0;
    // A state machine of that id that this handle holds (its newest popup of
    // that machine), or null.
    virtual KlyStateMachineHandle* findStateMachine(uint32_t stateMachine) = 0;
};

// The popup-stack manager of one main handle: which popup stacks are active
// and which inactive, the delivery of the model events (group 2) to the
// popups and the main machine in a fixed order, and the start, stop and
// destroy requests of the stacks, carried out once per processing round
// when the core's step marker is delivered. After the requests of a round it
// hands the scene the order of its view managers and runs the scene's
// round. Runs on the core's work loop; nothing is locked.
//
// Operations in table order: activatePopupStack, deactivatePopupStack,
// createPopup, stopPopup, popupFinished, startup, shutdown, dispatchEvent,
// markChanged, setScene, destructor, handleProcessingRound.
class KlyPopupStackManager
{
public:
    // A stack stands at most once in the active or inactive stacks; each
    // activation counts, and the stack stays active until as many
    // deactivations.
    virtual void activatePopupStack(KlyPopupStack* stack) = 0;
    virtual void deactivatePopupStack(KlyPopupStack* stack) = 0;
    // The main handle's new popup, whose start is queued; none when refused.
    virtual KlyStateMachineHandle* createPopup(uint32_t stateMachine, KlyPopupStack* owner) = 0;
    // Queues the stop (and so the destroy) of the popup.
    virtual void stopPopup(KlyStateMachineHandle* popup, KlyPopupStack* owner) = 0;
    // The popup's root state completed: out of its stack, stopped and
    // destroyed in the next round.
    virtual void popupFinished(KlyStateMachineHandle* popup, KlyPopupStack* owner) = 0;
    // Subscribes the event group 2 and starts the main machine; shutdown
    // carries out what is queued, removes the subscription and stops it.
    virtual void startup() = 0;
    virtual void shutdown() = 0;
    // Popups of the active stacks from the top down, the main machine, then
    // the popups of the inactive stacks from the top down.
    virtual void dispatchEvent(KlyEventHandle event) = 0;
    virtual void markChanged(uintptr_t unused) = 0;
    virtual void setScene(KlySceneRoot* scene) = 0;
    virtual ~KlyPopupStackManager() {}
    // Carries out the queued requests. Inside a running round or an event
    // dispatch it does nothing: the running or the next round takes them.
    virtual void handleProcessingRound() = 0;
};

#endif
