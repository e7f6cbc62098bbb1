#ifndef KLY_VIEW_MANAGER_H
#define KLY_VIEW_MANAGER_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"

class KlyStateMachineHandle;
class KlyWidgetModel;

// The implementation object of a KlyViewManager widget: the part of a scene
// that one main or popup state machine controls (its views, dialogs and
// their animations). The state machine's states tell it which view to show.
//
// Operations in table order after the widget implementation interface; the
// two table entries of getWidget and of getCurrentView are one declaration
// each here.
class KlyViewManager : public KlyWidgetImplementation
{
public:
    // A state that shows this view (0xFFFF: none) was entered.
    virtual void enterView(uint16_t viewId) = 0;
    // That state was left.
    virtual void leaveView(uint16_t viewId) = 0;
    // The view manager's own widget, the container of its views.
    virtual KlyWidgetModel* getWidget() = 0;
    virtual KlyWidgetModel* getCurrentView() = 0;
    // Binds the state machine that drives the view manager; null also clears
    // the requested view.
    virtual void setStateMachine(KlyStateMachineHandle* handle) = 0;
    virtual KlyStateMachineHandle* getStateMachine() = 0;
};

#endif
