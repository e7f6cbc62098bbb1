#ifndef KLY_FOCUS_MANAGER_H
#define KLY_FOCUS_MANAGER_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"

class KlyFocusPolicy;
class KlyWidgetModel;

// The focus manager of a visual scene (interface 66, attached to its scene
// root by the widget set): keeps the focused widget of the scene and lets
// the focus policies of the containers choose the focused child. Used on the
// thread of the core that owns the scene. Operations in table order. It is
// not deleted through this interface.
class KlyFocusManager
{
public:
    // The focused widget, or null.
    virtual KlyWidgetModel* getFocusedWidget() = 0;
    // A widget with a StateFocused feature becomes the focused widget; no
    // property is written. Anything else changes nothing.
    virtual void setFocusedWidget(KlyWidgetModel* widget) = 0;
    // Enters the policy for the feature type (its init is called when it is
    // new there; an object it replaces is deleted); null removes and deletes
    // the entry's policy. The manager owns its policies.
    virtual void registerPolicy(uint16_t featureTypeId, KlyFocusPolicy* policy) = 0;
    // True for the focused widget and its ancestors.
    virtual bool isWidgetOnFocusPath(KlyWidgetModel* widget) = 0;
    // True when no focus-state ancestor of the widget is unfocusable and
    // the focused widget (if any) is the widget or one of its ancestors.
    virtual bool isWidgetChildOfFocusedWidget(KlyWidgetModel* widget) = 0;
    // Lets the policies choose the focus below the root and writes
    // `focused` along the old and new paths.
    virtual void evaluateTree(KlyWidgetModel* root) = 0;
    // Hands a step (1 next, anything else previous) to the nearest ancestor
    // with a policy.
    virtual void stepUpInHierarchy(KlyWidgetModel* widget, int32_t direction) = 0;
    // Schedules a re-evaluation below a widget on the focus path.
    virtual void resolveFocus(KlyWidgetModel* widget) = 0;

protected:
    ~KlyFocusManager() {}
};

#endif
