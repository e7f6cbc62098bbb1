#ifndef KLY_POLICY_MANAGER_BASE_H
#define KLY_POLICY_MANAGER_BASE_H

#include <new>
#include <stdint.h>

#include "KlySceneListener.h"
#include "KlyWidgetModel.h"
#include "memory/KlyMemoryManager.h"

class KlyCoreContext;
class KlyEventHandle;
class KlySceneRoot;
class KlyViewFactory;

// A table from feature type id to one owned policy, searched in insertion
// order.
template <typename Policy>
class KlyPolicyTable
{
public:
    struct Entry
    {
        uint16_t featureType;
        Policy* policy;
        Entry* next;
    };

    ~KlyPolicyTable() { clear(); }

    // The entry's new policy (the old one is deleted); true when the policy
    // is new there and must be initialised. A null policy removes the entry.
    bool put(uint16_t featureType, Policy* policy)
    {
        Entry** link = &m_head;
        for (; *link != nullptr; link = &(*link)->next)
            if ((*link)->featureType == featureType)
                break;
        Entry* e = *link;
        if (policy == nullptr)
        {
            if (e != nullptr)
            {
                *link = e->next;
                delete e->policy;
                KlyMemoryManager::freeMem(e);
            }
            return false;
        }
        if (e != nullptr)
        {
            if (e->policy == policy)
                return false;
            delete e->policy;
            e->policy = policy;
            return true;
        }
        void* block = KlyMemoryManager::allocMem(sizeof(Entry));
        if (block == nullptr)
        {
            // Owned once handed over: not kept, not leaked.
            delete policy;
            return false;
        }
        *link = new (block) Entry{featureType, policy, nullptr};
        return true;
    }

    // The first policy whose feature the widget has, with that feature.
    Policy* find(KlyCoreContext* context, KlyWidgetModel* widget, KlyWidgetFeatureModel*& feature) const
    {
        feature = nullptr;
        if (widget == nullptr)
            return nullptr;
        for (Entry* e = m_head; e != nullptr; e = e->next)
            if ((feature = widget->hasFeature(context, e->featureType)) != nullptr)
                return e->policy;
        return nullptr;
    }

    Entry* head() const { return m_head; }

    void clear()
    {
        while (Entry* e = m_head)
        {
            m_head = e->next;
            delete e->policy;
            KlyMemoryManager::freeMem(e);
        }
    }

private:
    Entry* m_head = nullptr;
};

// What the focus and layout managers share: the scene, its context and view
// factory, the scene-listener operations and one evaluation at the step
// marker after any number of requests.
class KlyPolicyManagerBase : public KlySceneListener
{
public:
    KlyPolicyManagerBase(KlySceneRoot* scene, KlyCoreContext* context);
    ~KlyPolicyManagerBase() override;
    KlyPolicyManagerBase(KlyPolicyManagerBase const&) = delete;
    KlyPolicyManagerBase& operator=(KlyPolicyManagerBase const&) = delete;

    void widgetShown(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetReordered(KlyWidgetModel* widget, KlyCreationRecord const* record) override;

    void requestEvaluation();
    bool evaluationRequested() const { return m_evaluationRequested; }
    KlySceneRoot* scene() const { return m_scene; }
    KlyCoreContext* context() const { return m_context; }
    KlyViewFactory* viewFactory() const { return m_viewFactory; }
    // Evaluations run so far (tests).
    unsigned evaluations() const { return m_evaluations; }

protected:
    // Removes the listener; derived destructors call it first, before their
    // own tear-down.
    void detachFromScene();
    bool isVisual(KlyWidgetModel* widget, uint16_t visualType) const;
    virtual void subtreeAdded(KlyWidgetModel* widget) = 0;
    virtual void subtreeRemoved(KlyWidgetModel* widget) = 0;
    virtual void evaluateScene() = 0;

    KlySceneRoot* m_scene;
    KlyCoreContext* m_context;
    KlyViewFactory* m_viewFactory;

private:
    void onStepMarker(KlyEventHandle event);

    bool m_evaluationRequested = false;
    bool m_detached = false;
    unsigned m_evaluations = 0;
};

namespace klyws {

// The answers of the view factory's kind test against one type, by class
// id, for the length of one walk over a tree (the classes of a factory do
// not change while a tree is walked). Direct-mapped: a class meeting
// another at its slot is asked again.
class KindMemo
{
public:
    KindMemo() { clear(); }
    void clear()
    {
        for (uint32_t& e : m_slots)
            e = 0;
    }
    // 1 or 0 when the class's answer is kept, -1 when it is not.
    int find(uint16_t classId) const
    {
        uint32_t e = m_slots[classId % Slots];
        return (e >> 16) == static_cast<uint32_t>(classId) + 1u ? static_cast<int>(e & 1u) : -1;
    }
    void keep(uint16_t classId, bool kind)
    {
        m_slots[classId % Slots] = ((static_cast<uint32_t>(classId) + 1u) << 16) | (kind ? 1u : 0u);
    }

private:
    static unsigned const Slots = 64;
    uint32_t m_slots[Slots];
};

// Calls f on the widget and its descendants in pre-order.
template <typename F>
void preOrder(KlyCoreContext* context, KlyWidgetModel* widget, F const& f)
{
    if (widget == nullptr)
        return;
    f(widget);
    uint32_t n = widget->getChildCount(context);
    for (uint32_t i = 0; i < n; ++i)
        preOrder(context, widget->getChild(context, i), f);
}

} // namespace klyws

#endif
