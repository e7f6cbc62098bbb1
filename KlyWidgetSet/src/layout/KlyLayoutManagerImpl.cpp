/*
 * Keeps layout policies in step with a widget tree. A policy registered for a feature type is
 * initialized for matching containers when a subtree is added, run over them by evaluateTree and
 * deinitialized when a subtree is removed. The three walks share one pattern: go pre-order, skip
 * what isVisual rejects, then let the policy table find the policy and the feature instance for
 * the widget.
 */
#include "layout/KlyLayoutManagerImpl.h"

#include "KlySceneRoot.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

KlyLayoutManagerImpl::KlyLayoutManagerImpl(KlySceneRoot* scene, KlyCoreContext* context)
    : KlyPolicyManagerBase(scene, context), m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible"))
{
    if (m_viewFactory == nullptr || !m_viewFactory->resolveProperties(&m_visible, 1))
        klyws::traceText(KLY_WidgetSet_LayoutManager, TraceLevelError,
                         "[KlyLayoutManagerImpl::resolveProperties] Could not resolve the widget properties");
}

KlyLayoutManagerImpl::~KlyLayoutManagerImpl()
{
    // This walk needs the registered policies to release their watches, so it comes before
    // m_policies is cleared.
    subtreeRemoved(m_scene != nullptr ? m_scene->getWidget() : nullptr);
    detachFromScene();
    m_policies.clear();
}

void KlyLayoutManagerImpl::registerPolicy(uint16_t featureTypeId, KlyLayoutPolicy* policy)
{
    // init runs only if put() accepts the policy; containers already in the scene are not visited
    // here.
    if (m_policies.put(featureTypeId, policy))
        policy->init(m_scene, m_viewFactory, m_context);
}

void KlyLayoutManagerImpl::subtreeAdded(KlyWidgetModel* widget)
{
    KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelDebug, s.appendUTF8("[KlyLayoutManager::initializeSubtree] ");
                klyws::appendWidget(s, m_context, widget));
    if (widget == nullptr)
        return;
    // Starts one level up because the parent may be a container whose policy has to watch the new
    // child too. Siblings are visited again, and initialize skips widgets it already watches.
    KlyWidgetModel* top = widget->getParent() != nullptr ? widget->getParent() : widget;
    klyws::preOrder(m_context, top, [this](KlyWidgetModel* w) {
        KlyWidgetFeatureModel* feature = nullptr;
        if (!isVisual(w, m_visible.typeIndex))
            return;
        if (KlyLayoutPolicy* p = m_policies.find(m_context, w, feature))
            p->initialize(w, feature, m_context);
    });
}

void KlyLayoutManagerImpl::subtreeRemoved(KlyWidgetModel* widget)
{
    KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelDebug, s.appendUTF8("[KlyLayoutManager::deinitializeSubtree] ");
                klyws::appendWidget(s, m_context, widget));
    klyws::preOrder(m_context, widget, [this](KlyWidgetModel* w) {
        if (!isVisual(w, m_visible.typeIndex))
            return;
        KlyWidgetFeatureModel* feature = nullptr;
        if (KlyLayoutPolicy* p = m_policies.find(m_context, w, feature))
            p->deinitialize(w, feature, m_context);
        // A policy also watches the children of its containers, so w may be watched on behalf of a
        // parent outside this walk. Hence each registered policy is told to forget it.
        for (auto* e = m_policies.head(); e != nullptr; e = e->next)
            e->policy->forget(w, m_context);
    });
}

void KlyLayoutManagerImpl::evaluateScene()
{
    evaluateTree(m_scene != nullptr ? m_scene->getWidget() : nullptr);
}

void KlyLayoutManagerImpl::evaluateTree(KlyWidgetModel* root)
{
    KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelDebug, s.appendUTF8("[KlyLayoutManager::evaluateTree] ");
                klyws::appendWidget(s, m_context, root));
    // Parents come first because their layout may write the size that a nested container then
    // reads as its own.
    klyws::preOrder(m_context, root, [this](KlyWidgetModel* w) {
        if (!isVisual(w, m_visible.typeIndex))
            return;
        KlyWidgetFeatureModel* feature = nullptr;
        if (KlyLayoutPolicy* p = m_policies.find(m_context, w, feature))
            p->evaluate(w, feature, m_context);
    });
}
