#ifndef KLY_FOCUS_MANAGER_IMPL_H
#define KLY_FOCUS_MANAGER_IMPL_H

#include "KlyFocusManager.h"
#include "KlyFocusPolicy.h"
#include "KlyViewFactory.h"
#include "focus/KlyPolicyManagerBase.h"

// The focus manager of one visual scene: keeps the focused widget, lets the
// focus policies choose the focused child of their containers at one
// evaluation per processing step after changes, and keeps
// `StateFocused.focused` true exactly on the focus path below the scene.
class KlyFocusManagerImpl : public KlyFocusManager, public KlyPolicyManagerBase
{
public:
    KlyFocusManagerImpl(KlySceneRoot* scene, KlyCoreContext* context);
    ~KlyFocusManagerImpl() override;

    KlyWidgetModel* getFocusedWidget() override;
    void setFocusedWidget(KlyWidgetModel* widget) override;
    void registerPolicy(uint16_t featureTypeId, KlyFocusPolicy* policy) override;
    bool isWidgetOnFocusPath(KlyWidgetModel* widget) override;
    bool isWidgetChildOfFocusedWidget(KlyWidgetModel* widget) override;
    void evaluateTree(KlyWidgetModel* root) override;
    void stepUpInHierarchy(KlyWidgetModel* widget, int32_t direction) override;
    void resolveFocus(KlyWidgetModel* widget) override;

    KlyWidgetModel* topMostWidgetToReset() const { return m_topMost; }
    // Whether the tree walks keep the kind answers of the classes they met
    // (on by default; tests compare both).
    void setKindMemo(bool on) { m_memoKinds = on; }
    KlyWidgetModel* focused() const { return m_focused; }

protected:
    void subtreeAdded(KlyWidgetModel* widget) override;
    void subtreeRemoved(KlyWidgetModel* widget) override;
    void evaluateScene() override;

private:
    enum Operation
    {
        OpInitialize,
        OpSubscribe,
        OpExecute,
        OpUnsubscribe,
        OpNext,
        OpPrevious
    };
    bool runPolicy(Operation op, KlyWidgetModel* widget);
    void setFocus(KlyWidgetModel* widget, bool value);
    void setFocusFromTo(KlyWidgetModel* from, KlyWidgetModel* to, bool value);
    void subscribeFromTo(KlyWidgetModel* from, KlyWidgetModel* to, bool subscribe);
    bool onPath(KlyWidgetModel* widget) const;
    static bool isSelfOrAncestor(KlyWidgetModel* ancestor, KlyWidgetModel* widget);
    bool isVisualWidget(KlyWidgetModel* widget) const { return isVisual(widget, m_visible.typeIndex); }
    // The same test inside one walk, answered by class from the walk's memo.
    bool isVisualInWalk(KlyWidgetModel* widget)
    {
        if (!m_memoKinds || widget == nullptr || m_viewFactory == nullptr || m_visible.typeIndex == 0xFFFFu)
            return isVisualWidget(widget);
        uint16_t const id = widget->getId();
        int const known = m_visualKinds.find(id);
        if (known >= 0)
            return known != 0;
        bool const kind = m_viewFactory->isKindOf(id, m_visible.typeIndex);
        m_visualKinds.keep(id, kind);
        return kind;
    }

    KlyPolicyTable<KlyFocusPolicy> m_policies;
    PropertyRef m_focusable;
    PropertyRef m_focusedRef;
    PropertyRef m_visible;
    KlyWidgetModel* m_focused = nullptr;
    KlyWidgetModel* m_topMost = nullptr;
    uint16_t m_instantiatorType = 0xFFFFu;
    uint16_t m_sceneType = 0xFFFFu;
    bool m_typesLooked = false;
    bool m_memoKinds = true;
    klyws::KindMemo m_visualKinds;
};

#endif
