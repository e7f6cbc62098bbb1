/*
 * Keeps the focused widget of a scene and turns tree changes, watched properties and next/previous
 * steps into a new focus path. A change mainly records in m_topMost the widget from which focus
 * must be chosen again. evaluateTree later runs the policies from there, parents before children,
 * and each policy may pass the focus one step down through setFocusedWidget. Afterwards the
 * focused flags and the policy subscriptions are brought in line with the new path. m_focused and
 * m_topMost are shared by all these steps, so the order in which a method reads and changes them
 * matters.
 */
#include "focus/KlyFocusManagerImpl.h"

#include "KlySceneRoot.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

// `build` is a single macro argument holding statements that append to `s`, so a comma in it must
// stand inside parentheses; braces do not protect it.
#define FM_TRACE(build) KLYWS_TRACE(KLY_WidgetSet_FocusManager, TraceLevelDebug, build)

KlyFocusManagerImpl::KlyFocusManagerImpl(KlySceneRoot* scene, KlyCoreContext* context)
    : KlyPolicyManagerBase(scene, context),
      m_focusable(klyws::makeRef("StateFocused", "focusable")),
      m_focusedRef(klyws::makeRef("StateFocused", "focused")),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible"))
{
    if (m_viewFactory == nullptr || !m_viewFactory->resolveProperties(&m_visible, 1))
        klyws::traceText(KLY_WidgetSet_FocusManager, TraceLevelError,
                         "[KlyFocusManagerImpl::resolveProperties] Could not resolve the widget properties");
    // Both references are resolved together as one array, so they are copied in here and copied
    // back below; without the copy back the members would keep their unresolved indices.
    PropertyRef features[2] = {m_focusable, m_focusedRef};
    if (m_viewFactory == nullptr || !m_viewFactory->resolveFeatureProperties(features, 2))
        klyws::traceText(KLY_WidgetSet_FocusManager, TraceLevelError,
                         "[KlyFocusManagerImpl::resolveProperties] Could not resolve the feature properties");
    m_focusable = features[0];
    m_focusedRef = features[1];
}

KlyFocusManagerImpl::~KlyFocusManagerImpl()
{
    // Must come before m_policies.clear(), because unsubscribing looks up the policy of each
    // widget in that table. The null end makes it cover the path up to the root.
    subscribeFromTo(m_focused, nullptr, false);
    detachFromScene();
    m_policies.clear();
}

// The result tells only whether a policy was found for the widget, not whether it changed
// anything; stepUpInHierarchy depends on this to know where to stop.
bool KlyFocusManagerImpl::runPolicy(Operation op, KlyWidgetModel* widget)
{
    KlyWidgetFeatureModel* feature = nullptr;
    KlyFocusPolicy* p = m_policies.find(m_context, widget, feature);
    if (p == nullptr)
        return false;
    switch (op)
    {
    case OpInitialize: p->initialize(widget, feature, m_context); break;
    case OpSubscribe: p->subscribe(widget, feature, m_context); break;
    case OpExecute: p->execute(widget, feature, m_context); break;
    case OpUnsubscribe: p->unsubscribe(widget, feature, m_context); break;
    case OpNext: p->next(widget, feature, m_context); break;
    case OpPrevious: p->previous(widget, feature, m_context); break;
    }
    return true;
}

KlyWidgetModel* KlyFocusManagerImpl::getFocusedWidget()
{
    FM_TRACE(s.appendUTF8("[KlyFocusManagerImpl::getFocusedWidget] focused widget requested: ");
             if (m_focused != nullptr) klyws::appendWidget(s, m_context, m_focused);
             else s.appendUTF8("no widget focused"));
    return m_focused;
}

// Policies call this during the walk in evaluateTree. It only records the widget; the focused
// flags are written after the walk. A widget without the StateFocused feature is ignored and the
// earlier focus stays.
void KlyFocusManagerImpl::setFocusedWidget(KlyWidgetModel* widget)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManager::setFocusedWidget] trying to focus ");
             klyws::appendWidget(s, m_context, widget));
    if (klyws::featureOf(m_context, widget, m_focusable) != nullptr)
        m_focused = widget;
}

void KlyFocusManagerImpl::registerPolicy(uint16_t featureTypeId, KlyFocusPolicy* policy)
{
    // init runs only when the table accepted the policy.
    if (m_policies.put(featureTypeId, policy))
        policy->init(m_scene, m_viewFactory, m_context);
}

// A widget counts as its own ancestor. A null ancestor gives false, since the loop ends before w
// could equal it.
bool KlyFocusManagerImpl::isSelfOrAncestor(KlyWidgetModel* ancestor, KlyWidgetModel* widget)
{
    for (KlyWidgetModel* w = widget; w != nullptr; w = w->getParent())
        if (w == ancestor)
            return true;
    return false;
}

bool KlyFocusManagerImpl::onPath(KlyWidgetModel* widget) const
{
    return m_focused != nullptr && widget != nullptr && isSelfOrAncestor(widget, m_focused);
}

bool KlyFocusManagerImpl::isWidgetOnFocusPath(KlyWidgetModel* widget)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManagerImpl::isWidgetOnFocusPath] widget "); klyws::appendWidget(s, m_context, widget);
             if (m_focused != nullptr) { s.appendUTF8(" focused:"); klyws::appendWidget(s, m_context, m_focused); });
    return onPath(widget);
}

// Decides whether the focus may move to this widget during a walk. Example: a root policy focuses
// B, the second of its children A and B. A runs next, but its child A1 is not below B and is
// refused; then B runs and its child B1 is accepted, so the focus ends at B1.
bool KlyFocusManagerImpl::isWidgetChildOfFocusedWidget(KlyWidgetModel* widget)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManagerImpl::isWidgetChildOfFocusedWidget] widget ");
             klyws::appendWidget(s, m_context, widget);
             if (m_focused != nullptr) { s.appendUTF8(" focused:"); klyws::appendWidget(s, m_context, m_focused); });
    if (widget == nullptr)
        return false;
    for (KlyWidgetModel* a = widget->getParent(); a != nullptr; a = a->getParent())
    {
        KlyWidgetFeatureModel* f = klyws::featureOf(m_context, a, m_focusable);
        // An ancestor without the feature does not block focus, but one whose value is unreadable
        // or outside 1 to 3 closes its whole subtree.
        if (f == nullptr)
            continue;
        int32_t v = 0;
        if (!klyws::readInt(m_context, f, m_focusable, v) || v < 1 || v > 3)
            return false;
    }
    // No focus yet means the walk has just begun, so the first candidate is accepted.
    return m_focused == nullptr || isSelfOrAncestor(m_focused, widget);
}

void KlyFocusManagerImpl::setFocus(KlyWidgetModel* widget, bool value)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManager::setFocus] "); s.appendUTF8(value ? "focus" : "defocus");
             klyws::appendWidget(s, m_context, widget));
    klyws::write(m_context, klyws::featureOf(m_context, widget, m_focusedRef), m_focusedRef, KLY_TYPE_BOOL, value);
}

// Covers `from` but not `to`. If `to` is null or not above `from`, the walk goes on to the root.
void KlyFocusManagerImpl::setFocusFromTo(KlyWidgetModel* from, KlyWidgetModel* to, bool value)
{
    for (KlyWidgetModel* w = from; w != nullptr && w != to; w = w->getParent())
    {
        FM_TRACE(s.appendUTF8("[KlyFocusManager::setFocus] at "); klyws::appendWidget(s, m_context, w);
                 s.appendUTF8(" to "); s.appendUTF8(value ? "true" : "false"));
        if (klyws::featureOf(m_context, w, m_focusedRef) != nullptr)
            setFocus(w, value);
    }
}

void KlyFocusManagerImpl::subscribeFromTo(KlyWidgetModel* from, KlyWidgetModel* to, bool subscribe)
{
    for (KlyWidgetModel* w = from; w != nullptr && w != to; w = w->getParent())
    {
        if (subscribe)
            FM_TRACE(s.appendUTF8("[KlyFocusManager::subscribeFromTo] at "); klyws::appendWidget(s, m_context, w));
        else
            FM_TRACE(s.appendUTF8("[KlyFocusManager::unsubscribeFromTo] at "); klyws::appendWidget(s, m_context, w));
        runPolicy(subscribe ? OpSubscribe : OpUnsubscribe, w);
    }
}

// Clears stale focused flags in the new subtree before its policies are initialized, then
// schedules a new choice of focus.
void KlyFocusManagerImpl::subtreeAdded(KlyWidgetModel* widget)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManager::initializeSubtree] "); klyws::appendWidget(s, m_context, widget));
    if (widget == nullptr)
        return;
    // The end is the direct parent, so each call touches w alone.
    klyws::preOrder(m_context, widget, [this](KlyWidgetModel* w) {
        if (!onPath(w))
            setFocusFromTo(w, w->getParent(), false);
    });
    // The kind answers are kept for one walk only, so each walk starts with an empty memo.
    m_visualKinds.clear();
    klyws::preOrder(m_context, widget, [this](KlyWidgetModel* w) {
        if (isVisualInWalk(w))
            runPolicy(OpInitialize, w);
    });
    // Policies renew their watches on a repeated subscribe, which lets a container on the path
    // pick up its new children.
    subscribeFromTo(m_focused, nullptr, true);
    if (m_topMost != nullptr && isSelfOrAncestor(m_topMost, widget))
        return;
    // Starts at the parent, because the added widget may change which child the parent's policy
    // chooses.
    m_topMost = widget->getParent() != nullptr ? widget->getParent() : widget;
}

// Moves the focus and the pending start out of the subtree before it goes away, so that neither
// member is left pointing into it.
void KlyFocusManagerImpl::subtreeRemoved(KlyWidgetModel* widget)
{
    if (widget == nullptr)
        return;
    KlyWidgetModel* parent = widget->getParent();
    KlyWidgetModel* p = parent != nullptr ? parent : widget;
    // The parent's watches cover its children, including the one being removed.
    runPolicy(OpUnsubscribe, p);
    subscribeFromTo(m_focused, p, false);
    // The widget to reset must not stay inside the subtree that goes away,
    // whether or not the focus was there.
    if (m_topMost != nullptr && m_topMost != p && isSelfOrAncestor(widget, m_topMost))
        m_topMost = p;
    if (!onPath(p))
        return;
    if (!m_typesLooked && m_viewFactory != nullptr)
    {
        m_typesLooked = true;
        m_instantiatorType = m_viewFactory->getWidgetClassIndex("KlyInstantiator");
        m_sceneType = m_viewFactory->getWidgetClassIndex("KlyVisualScene");
    }
    // Must run before m_focused is replaced, since the range to clear starts at the old focused
    // widget.
    if (m_focused != nullptr && parent != nullptr && isVisual(parent, m_instantiatorType) && onPath(parent))
    {
        FM_TRACE(s.appendUTF8("[KlyFocusManager::deinitializing] defocussing current ");
                 klyws::appendWidget(s, m_context, m_focused));
        setFocusFromTo(m_focused, parent, false);
    }
    // The parent holds the focus until the next evaluation, which starts one level higher so that
    // it can also choose among the parent's siblings.
    m_focused = p;
    m_topMost = p->getParent();
}

void KlyFocusManagerImpl::evaluateScene()
{
    evaluateTree(m_scene != nullptr ? m_scene->getWidget() : nullptr);
}

// Chooses the focus anew below one start widget, then updates only the part of the path that
// changed.
void KlyFocusManagerImpl::evaluateTree(KlyWidgetModel* root)
{
    KlyWidgetModel* old = m_focused;
    // Uses m_topMost as its end, so it must run before that member is cleared below.
    subscribeFromTo(old, m_topMost, false);
    FM_TRACE(s.appendUTF8("[KlyFocusManager::evaluateTree] "); klyws::appendWidget(s, m_context, root));
    if (!m_typesLooked && m_viewFactory != nullptr)
    {
        m_typesLooked = true;
        m_instantiatorType = m_viewFactory->getWidgetClassIndex("KlyInstantiator");
        m_sceneType = m_viewFactory->getWidgetClassIndex("KlyVisualScene");
    }
    KlyWidgetModel* start = root;
    if (m_topMost != nullptr)
    {
        FM_TRACE(s.appendUTF8("[KlyFocusManager::evaluateTree]: topMostWidgetToReset ");
                 klyws::appendWidget(s, m_context, m_topMost));
        KlyWidgetModel* parent = m_topMost->getParent();
        // A pending widget directly below a KlyVisualScene does not narrow the walk; the given
        // root is used instead.
        if (parent == nullptr || !isVisual(parent, m_sceneType))
            start = m_topMost;
        m_topMost = nullptr;
    }
    if (start == nullptr)
        return;
    // With no focus set, isWidgetChildOfFocusedWidget accepts the first candidate, and later ones
    // only at or below it.
    m_focused = nullptr;
    m_visualKinds.clear();
    klyws::preOrder(m_context, start, [this](KlyWidgetModel* w) {
        if (isVisualInWalk(w))
            runPolicy(OpExecute, w);
    });
    KlyWidgetModel* now = m_focused;
    KlyWidgetModel* common = nullptr;
    // Finds the nearest widget that is on both paths. If the focus goes from A1 in A to B1 in B,
    // both under R, this is R: A1 and A are cleared, B1 and B are set, and R is not written. An
    // unchanged focus writes nothing.
    for (KlyWidgetModel* a = old; a != nullptr && common == nullptr; a = a->getParent())
        if (now != nullptr && isSelfOrAncestor(a, now))
            common = a;
    setFocusFromTo(old, common, false);
    setFocusFromTo(now, common, true);
    subscribeFromTo(now, start, true);
}

// Passes a step that a container could not use to the nearest ancestor that has a policy.
void KlyFocusManagerImpl::stepUpInHierarchy(KlyWidgetModel* widget, int32_t direction)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManager::stepUpInHierarchy] "); s.appendUTF8(direction == 1 ? "next " : "previous ");
             klyws::appendWidget(s, m_context, widget));
    if (klyws::featureOf(m_context, widget, m_focusable) == nullptr || widget->getParent() == nullptr)
        return;
    KlyWidgetModel* a = widget->getParent();
    for (;;)
    {
        bool took = isVisualWidget(a) && runPolicy(direction == 1 ? OpNext : OpPrevious, a);
        a = a->getParent();
        if (a == nullptr)
            return;
        // Stops at the first policy found; going on would let every ancestor advance for the same
        // step. By now `a` is already the parent of the container that took it.
        if (took)
            break;
    }
    resolveFocus(a);
}

// Schedules an evaluation. Widgets off the focus path are ignored, and so are those below a start
// that is already pending. For example, with D pending, a request for its child C adds nothing,
// while one for D's parent on the path replaces D.
void KlyFocusManagerImpl::resolveFocus(KlyWidgetModel* widget)
{
    FM_TRACE(s.appendUTF8("[KlyFocusManagerImpl::resolveFocus] at "); klyws::appendWidget(s, m_context, widget));
    if (!onPath(widget))
    {
        klyws::traceText(KLY_WidgetSet_FocusManager, TraceLevelDebug, "[KlyFocusManagerImpl::resolveFocus] not on focus path");
        return;
    }
    if (m_topMost != nullptr && isSelfOrAncestor(m_topMost, widget))
    {
        klyws::traceText(KLY_WidgetSet_FocusManager, TraceLevelDebug,
                         "[KlyFocusManagerImpl::resolveFocus] already scheduled for next round");
        return;
    }
    FM_TRACE(s.appendUTF8("[KlyFocusManagerImpl::resolveFocus] request sent for "); klyws::appendWidget(s, m_context, widget));
    m_topMost = widget;
    requestEvaluation();
}
