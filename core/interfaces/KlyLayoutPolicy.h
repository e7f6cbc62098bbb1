#ifndef KLY_LAYOUT_POLICY_H
#define KLY_LAYOUT_POLICY_H

class KlyCoreContext;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

// Places the children of a container with the policy's layout feature;
// called by the scene's layout manager, which owns it. Operations in table
// order.
class KlyLayoutPolicy
{
public:
    virtual ~KlyLayoutPolicy() {}
    virtual void init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context) = 0;
    // Watches the container, its feature and its visual children.
    virtual void initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    // Lays the container out.
    virtual void evaluate(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void deinitialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    // Stops watching the widget.
    virtual void forget(KlyWidgetModel* widget, KlyCoreContext* context) = 0;
};

#endif
