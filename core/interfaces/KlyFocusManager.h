#ifndef KLY_FOCUS_MANAGER_H
#define KLY_FOCUS_MANAGER_H

#include "KlyWidgetImplementation.h"

class KlyWidgetModel;

// The focus manager of a visual scene (interface 66, attached to its scene
// root by the widget set): keeps the focused widget of the scene. Used on
// the thread of the core that owns the scene.
//
// Operations in table order; the widget set's focus manager adds the rest
// of its operations after these two. It is not deleted through this
// interface.
class KlyFocusManager
{
public:
    // The focused widget, or null.
    virtual KlyWidgetModel* getFocusedWidget() = 0;
    // A widget with a StateFocused feature becomes the focused widget; no
    // property is written. Anything else changes nothing. The scene root
    // forwards its own call (widget and the scene's creation record)
    // unchanged.
    virtual void setFocusedWidget(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;

protected:
    ~KlyFocusManager() {}
};

#endif
