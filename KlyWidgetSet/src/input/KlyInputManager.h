#ifndef KLY_INPUT_MANAGER_H
#define KLY_INPUT_MANAGER_H

#include <stdint.h>

class KlyCoreContext;

// What the gesture recognisers need of the view's input manager. Operations
// in table order: stealInput, getWidgetContext, destructor.
class KlyInputManager
{
public:
    // A gesture takes the touch sequence away from the widgets.
    virtual void stealInput(uint32_t sequenceId) = 0;
    // The context through which every widget property of the view is read.
    virtual KlyCoreContext* getWidgetContext() = 0;
    virtual ~KlyInputManager() {}
};

#endif
