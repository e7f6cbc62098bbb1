#ifndef KLY_FOCUS_POLICY_H
#define KLY_FOCUS_POLICY_H

class KlyCoreContext;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

// Chooses which child of a container with the policy's focus feature holds
// the focus; called by the scene's focus manager, which owns it. Operations
// in table order.
class KlyFocusPolicy
{
public:
    virtual ~KlyFocusPolicy() {}
    virtual void init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context) = 0;
    virtual void initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void subscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void execute(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void unsubscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void next(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
    virtual void previous(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context) = 0;
};

#endif
