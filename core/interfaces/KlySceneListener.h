#ifndef KLY_SCENE_LISTENER_H
#define KLY_SCENE_LISTENER_H

#include "KlyWidgetImplementation.h"

class KlyWidgetModel;

// Told of the changes of a scene while its scene root applies the
// manipulations of a processing round, each with the root widget of the
// changed subtree and the scene's creation record: add after a subtree was
// added, hide after it was hidden, remove before it is removed. Renderers and
// scene connectors implement it.
//
// Operations in table order.
class KlySceneListener
{
public:
    virtual void widgetShown(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual void widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual void widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual void widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual void widgetReordered(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual ~KlySceneListener() {}
};

#endif
