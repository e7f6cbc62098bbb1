/*
 * Gathers scene changes into at most one evaluation per processing step. A listener call first
 * gives the widget to the derived class through subtreeAdded or subtreeRemoved, then sets a
 * request flag; the step marker event later clears that flag and runs evaluateScene. Shown and
 * hidden widgets take the same path as added and removed ones, while a reorder only asks for an
 * evaluation.
 */
#include "focus/KlyPolicyManagerBase.h"

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlySceneRoot.h"
#include "KlyViewFactory.h"
#include "events/KlyInternalEventSystem.h"

namespace {
unsigned const StepGroup = 5;
unsigned const StepMarker = 1;
} // namespace

KlyPolicyManagerBase::KlyPolicyManagerBase(KlySceneRoot* scene, KlyCoreContext* context)
    : m_scene(scene), m_context(context), m_viewFactory(context != nullptr ? context->getViewFactory() : nullptr)
{
    if (m_context != nullptr && m_context->getEventSystem() != nullptr)
        m_context->getEventSystem()->Subscribe(SubscribeToEvent, StepGroup, StepMarker, this,
                                               KlyInternalEventSystemImpl::Handler(this, &KlyPolicyManagerBase::onStepMarker));
    if (m_scene != nullptr)
        m_scene->addSceneListener(this);
}

KlyPolicyManagerBase::~KlyPolicyManagerBase()
{
    detachFromScene();
}

void KlyPolicyManagerBase::detachFromScene()
{
    // The base destructor calls this again after a derived one has; the flag makes the second call
    // do nothing.
    if (m_detached)
        return;
    m_detached = true;
    if (m_context != nullptr && m_context->getEventSystem() != nullptr)
        m_context->getEventSystem()->Unsubscribe(SubscribeToEvent, StepGroup, StepMarker, this);
    if (m_scene != nullptr)
        m_scene->removeSceneListener(this);
}

bool KlyPolicyManagerBase::isVisual(KlyWidgetModel* widget, uint16_t visualType) const
{
    // A visualType of 0xFFFF answers false without asking the factory, as do a null widget and a
    // missing factory.
    return widget != nullptr && m_viewFactory != nullptr && visualType != 0xFFFFu &&
           m_viewFactory->isKindOf(widget->getId(), visualType);
}

void KlyPolicyManagerBase::widgetShown(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    widgetAdded(widget, record);
}

void KlyPolicyManagerBase::widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    (void)record;
    subtreeAdded(widget);
    requestEvaluation();
}

void KlyPolicyManagerBase::widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    widgetRemoved(widget, record);
}

void KlyPolicyManagerBase::widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    (void)record;
    subtreeRemoved(widget);
    requestEvaluation();
}

void KlyPolicyManagerBase::widgetReordered(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    (void)widget;
    (void)record;
    requestEvaluation();
}

void KlyPolicyManagerBase::requestEvaluation()
{
    // Three changes in one step set the flag once and ask the runtime for one step; without a
    // runtime the request stays set until the next marker.
    if (m_evaluationRequested)
        return;
    m_evaluationRequested = true;
    KlyCoreRuntime* core = m_context != nullptr ? m_context->getCoreRuntime() : nullptr;
    if (core != nullptr)
        core->requestProcessingStep();
}

void KlyPolicyManagerBase::onStepMarker(KlyEventHandle event)
{
    (void)event;
    if (!m_evaluationRequested)
        return;
    // Cleared first: requests made while evaluating ask for the next step.
    m_evaluationRequested = false;
    ++m_evaluations;
    evaluateScene();
}
