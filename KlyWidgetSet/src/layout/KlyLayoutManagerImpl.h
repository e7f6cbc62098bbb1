#ifndef KLY_LAYOUT_MANAGER_IMPL_H
#define KLY_LAYOUT_MANAGER_IMPL_H

#include "KlyLayoutManager.h"
#include "KlyLayoutPolicy.h"
#include "KlyViewFactory.h"
#include "focus/KlyPolicyManagerBase.h"

// The layout manager of one visual scene: hands each container with a
// layout feature to the policy of that feature when it enters or leaves the
// scene, and lays the whole scene out once per processing step after any
// change of the tree (parents before children).
class KlyLayoutManagerImpl : public KlyLayoutManager, public KlyPolicyManagerBase
{
public:
    KlyLayoutManagerImpl(KlySceneRoot* scene, KlyCoreContext* context);
    ~KlyLayoutManagerImpl() override;

    void registerPolicy(uint16_t featureTypeId, KlyLayoutPolicy* policy) override;
    void evaluateTree(KlyWidgetModel* root);

protected:
    void subtreeAdded(KlyWidgetModel* widget) override;
    void subtreeRemoved(KlyWidgetModel* widget) override;
    void evaluateScene() override;

private:
    KlyPolicyTable<KlyLayoutPolicy> m_policies;
    PropertyRef m_visible;
};

#endif
