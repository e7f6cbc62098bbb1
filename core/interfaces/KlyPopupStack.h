#ifndef KLY_POPUP_STACK_H
#define KLY_POPUP_STACK_H

#include <stdint.h>

// A popup stack of a core runtime: the popup state machines that one popup
// stack of the model runs, created by its type descriptor and destroyed
// through it. The state-machine set owns the stacks of its core.
class KlyPopupStack
{
public:
    virtual ~KlyPopupStack() {}
    // True while a popup of that state machine is on the stack.
    virtual bool contains(uint32_t stateMachine) = 0;
    // Stops and destroys every popup of the stack at once.
    virtual void clear() = 0;
};

#endif
