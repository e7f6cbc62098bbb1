#ifndef KLY_SCENE_WIDGET_H
#define KLY_SCENE_WIDGET_H

#include <stdint.h>
#include <string.h>

#include "KlySceneRoot.h"
#include "KlyViewFactory.h"
#include "KlyWidgetLibraryRecords.h"
#include "KlyWidgetModel.h"

// The scene root of a widget, or null when the widget is not a scene: a
// scene widget's class is a kind of `KlyVisualScene` and is made by that
// class's own descriptor, so its implementation object is a scene root. Any
// other root (a container, an instantiator) carries some other object, which
// must not be taken for one. The display manager publishes only these, the
// core takes only these.
inline KlySceneRoot* klySceneRootOf(KlyViewFactory* factory, KlyWidgetModel* widget)
{
    if (factory == nullptr || widget == nullptr || widget->getImplementation() == nullptr)
        return nullptr;
    uint16_t const scene = factory->getWidgetClassIndex("KlyVisualScene");
    if (scene == 0xFFFFu || !factory->isKindOf(widget->getId(), scene))
        return nullptr;
    WidgetTypeDescriptor const* d = factory->getWidgetDescriptor(widget->getId());
    if (d == nullptr || d != factory->getWidgetDescriptor(scene) || d->name == nullptr ||
        strcmp(d->name, "KlyVisualScene") != 0)
        return nullptr;
    return static_cast<KlySceneRoot*>(widget->getImplementation());
}

#endif
