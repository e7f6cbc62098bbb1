#ifndef KLY_POPUP_STACK_H
#define KLY_POPUP_STACK_H

#include <stdint.h>

class KlyCoreContext;
class KlyPopupStackManager;
class KlyStateMachineHandle;
class KlyStateMachines;

// A popup stack of a core runtime: the popup state machines that one popup
// stack of the model runs, created by its type descriptor and destroyed
// through it. The state-machine set owns the stacks of its core. A stack
// does not run its popups: it asks the popup-stack manager of the main
// handle it is attached to to create, stop and destroy them, and the
// manager walks the stack when it delivers events and orders the scene's
// view managers. Popups are the handles that the manager's createPopup
// returned. Everything runs on the core's work loop.
//
// Operations in table order: destructor, remove, attach, beginTopDown,
// beginBottomUp, next, contains, clear.
class KlyPopupStack
{
public:
    virtual ~KlyPopupStack() {}
    // Takes the popup out of the stack and asks the manager to stop it;
    // nothing when the popup is not in the stack.
    virtual void remove(KlyStateMachineHandle* popup) = 0;
    // Binds the stack to a main handle's context and popup-stack manager.
    // The first main handle that attaches owns the stack and may attach it
    // again; another handle's attach is refused (false, Error trace) and
    // changes nothing.
    virtual bool attach(KlyCoreContext* context, KlyPopupStackManager* manager, KlyStateMachineHandle* mainHandle,
                        KlyStateMachines* set) = 0;
    // One iteration at a time: from the highest entry down, or from the
    // lowest up; next answers none at the end.
    virtual void beginTopDown() = 0;
    virtual void beginBottomUp() = 0;
    virtual KlyStateMachineHandle* next() = 0;
    // True while a popup of that state machine is on the stack.
    virtual bool contains(uint32_t stateMachine) = 0;
    // Stops and removes every popup. Outside a processing round the popups
    // are stopped and destroyed before clear returns; inside a round or an
    // event dispatch the stops are queued for the running or the next round.
    virtual void clear() = 0;
};

#endif
