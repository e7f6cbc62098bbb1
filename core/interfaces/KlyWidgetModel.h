#ifndef KLY_WIDGET_MODEL_H
#define KLY_WIDGET_MODEL_H

#include <stdint.h>

#include "KlyPropertyContainer.h"

class KlyCoreContext;
class KlyWidgetFeatureModel;
class KlyWidgetImplementation;

// A widget of a scene as the view factory built it: its properties (the
// first 32 operations are those of KlyPropertyContainer, so a widget serves
// wherever a property container is expected; getDebugId is the widget id,
// getId the class index), its place in the tree and its implementation
// object. List operations borrow the context's scratch array, so those of
// one context never run concurrently. Used on the thread of the core that
// owns the scene.
//
// Operations in table order after the container's; the two table entries of
// the attachment pair are one declaration each here.
class KlyWidgetModel : public KlyPropertyContainer
{
public:
    virtual uint32_t getFeatureCount(KlyCoreContext* context) = 0;
    virtual uint32_t getChildCount(KlyCoreContext* context) = 0;
    virtual KlyWidgetImplementation* getImplementation() = 0;
    virtual void setImplementation(KlyWidgetImplementation* implementation) = 0;
    // Null at the root of a tree.
    virtual KlyWidgetModel* getParent() = 0;
    // A pointer-sized word the model only stores, 0 at first.
    virtual uintptr_t getAttachment() = 0;
    virtual void setAttachment(uintptr_t value) = 0;
    // The feature at the position; null past the end.
    virtual KlyWidgetFeatureModel* getFeature(KlyCoreContext* context, uint32_t position) = 0;
    // The position of the first feature of the class; false when none.
    virtual bool getFeaturePos(KlyCoreContext* context, uint16_t featureClass, uint32_t& position) = 0;
    // The first feature of the class, or null.
    virtual KlyWidgetFeatureModel* hasFeature(KlyCoreContext* context, uint16_t featureClass) = 0;
    // The child at the position; null past the end.
    virtual KlyWidgetModel* getChild(KlyCoreContext* context, uint32_t position) = 0;
    // Clears the child's parent and closes the gap.
    virtual void removeChild(KlyCoreContext* context, uint32_t position) = 0;
    // False when the list cannot grow.
    virtual bool addFeature(KlyCoreContext* context, KlyWidgetFeatureModel* feature) = 0;
    // Sets the child's parent, then appends it; false when the list cannot
    // grow.
    virtual bool addChild(KlyCoreContext* context, KlyWidgetModel* child) = 0;
    virtual void setParent(KlyWidgetModel* parent) = 0;
};

// A feature of a widget: its properties (getDebugId is the feature id, getId
// the feature class index), its widget and its implementation object.
class KlyWidgetFeatureModel : public KlyPropertyContainer
{
public:
    virtual KlyWidgetModel* getWidget() = 0;
    virtual KlyWidgetImplementation* getImplementation() = 0;
    virtual void setImplementation(KlyWidgetImplementation* implementation) = 0;
};

#endif
