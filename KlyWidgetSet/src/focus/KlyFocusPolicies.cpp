/*
 * Implements how a container picks which of its children gets the focus. initialize stores a first
 * index, execute checks or corrects it during the manager's walk and offers the child to the
 * manager, and move handles next and previous. All three go through getValidFocusableChild, which
 * searches for a visible, focusable child around an index. move only writes focusedIndex; the
 * watches set in subscribe report property changes to onWatch, which asks the manager for a new
 * evaluation. init must supply the context before the other operations run, since they all read
 * through m_context.
 */
#include "focus/KlyFocusPolicies.h"

#include "KlyFocusManager.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

#define FP_TRACE(level, build) KLYWS_TRACE(KLY_WidgetSet_FocusManager, level, build)
#define FP_DEBUG(build) FP_TRACE(TraceLevelDebug, build)

namespace {

// Takes a 64-bit value so that callers can add to an index at the end of the 32-bit range without
// signed overflow.
int32_t clampIndex(int64_t v)
{
    return klyws::saturate(v);
}

} // namespace

// Resolves against the given factory at once; init repeats this if the scene brings another one.
// The watch list gets `this` as an untyped pointer, which onWatch casts back.
KlyFocusPolicyBase::KlyFocusPolicyBase(KlyFocusManager* manager, KlyViewFactory* factory, char const* featureName,
                                       bool userDefined)
    : m_manager(manager),
      m_factory(factory),
      m_userDefined(userDefined),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible")),
      m_focusable(klyws::makeRef("StateFocused", "focusable")),
      m_focused(klyws::makeRef("StateFocused", "focused")),
      m_initFocus(klyws::makeRef(featureName, "initFocus")),
      m_focusedIndex(klyws::makeRef(featureName, "focusedIndex")),
      m_focusNext(klyws::makeRef(featureName, "focusNext")),
      m_focusPrev(klyws::makeRef(featureName, "focusPrev")),
      m_focusFlow(klyws::makeRef(featureName, "focusFlow")),
      m_focusOrder(klyws::makeRef(featureName, userDefined ? "focusOrder" : "")),
      m_watches(this, &KlyFocusPolicyBase::onWatch)
{
    resolveWith(factory);
}

// May run more than once, so it must leave nothing behind from an earlier factory.
void KlyFocusPolicyBase::resolveWith(KlyViewFactory* factory)
{
    m_factory = factory;
    PropertyRef* all[] = {&m_visible,      &m_focusable, &m_focused,   &m_initFocus, &m_focusedIndex,
                          &m_focusNext,    &m_focusPrev, &m_focusFlow, &m_focusOrder};
    // Indices are valid only for the factory that gave them. Resetting them first keeps a
    // reference that the new factory cannot resolve from pointing at some other property.
    for (PropertyRef* r : all)
        r->typeIndex = r->propertyIndex = 0xFFFFu;
    klyws::resolve(m_factory, m_visible);
    klyws::resolveFeature(m_factory, m_focusable);
    klyws::resolveFeature(m_factory, m_focused);
    PropertyRef* own[] = {&m_initFocus, &m_focusedIndex, &m_focusNext, &m_focusPrev, &m_focusFlow};
    for (PropertyRef* r : own)
        klyws::resolveFeature(m_factory, *r);
    if (m_userDefined)
        klyws::resolveFeature(m_factory, m_focusOrder);
    // Kept so that onWatch can find the feature again from the container alone.
    m_featureType = m_initFocus.typeIndex;
}

void KlyFocusPolicyBase::init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context)
{
    (void)scene;
    // The scene's own factory numbers the classes of its model.
    if (viewFactory != nullptr && viewFactory != m_factory)
        resolveWith(viewFactory);
    m_context = context;
    m_watches.attach(context);
}

// Requires a readable, true `visible` and a `focusable` value from 1 to 3. It looks at the widget
// itself only; closed ancestors are handled by the manager's isWidgetChildOfFocusedWidget.
bool KlyFocusPolicyBase::isFocusable(KlyWidgetModel* widget)
{
    bool visible = false;
    if (!klyws::readBool(m_context, widget, m_visible, visible) || !visible)
        return false;
    KlyWidgetFeatureModel* state = klyws::featureOf(m_context, widget, m_focusable);
    int32_t v = 0;
    return state != nullptr && klyws::readInt(m_context, state, m_focusable, v) && v >= 1 && v <= 3;
}

// Gives the number of indices worth searching. A user-defined order limits it: 5 children with 3
// entries give 3, and 2 children with 4 entries give 2. An empty or unreadable order falls back to
// the child count.
int32_t KlyFocusPolicyBase::indexCount(KlyWidgetModel* container, KlyWidgetFeatureModel* feature)
{
    uint32_t children = container != nullptr ? container->getChildCount(m_context) : 0;
    uint32_t n = children;
    uint32_t length = 0;
    if (m_userDefined && feature != nullptr && m_focusOrder.isResolved() &&
        feature->getListLength(m_context, m_focusOrder.propertyIndex, length) == KlyPropertyStatus::OK && length != 0)
        n = length < children ? length : children;
    // Indices are signed 32-bit values, so a larger count is capped instead of turning negative.
    return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n);
}

// Translates a focus index into a child. With a user-defined order of 2, 0, 1, index 0 gives child
// 2; without one the index is the child position. Returns null when there is no such child or it
// is not a visual widget.
KlyWidgetModel* KlyFocusPolicyBase::getChildToFocus(KlyWidgetModel* container, KlyWidgetFeatureModel* feature,
                                                    int32_t index)
{
    FP_DEBUG(s.appendUTF8(m_userDefined ? "[FocusPolicyUserDefined::getChildToFocus] requested index "
                                        : "[FocusPolicy::getChildToFocus] requested index ");
             s.append(index); s.appendUTF8(" at widget "); klyws::appendWidget(s, m_context, container));
    if (container == nullptr || index < 0)
        return nullptr;
    uint32_t position = static_cast<uint32_t>(index);
    uint32_t length = 0;
    if (m_userDefined && feature != nullptr && m_focusOrder.isResolved() &&
        feature->getListLength(m_context, m_focusOrder.propertyIndex, length) == KlyPropertyStatus::OK && length != 0)
    {
        int32_t mapped = 0;
        // An index past the end of the order fails here and gives no child; it does not fall back
        // to the plain child position.
        if (feature->readListValue(m_context, m_focusOrder.propertyIndex, position, KLY_TYPE_INT32, &mapped, 4) !=
            KlyPropertyStatus::OK)
            return nullptr;
        FP_DEBUG(s.appendUTF8("[FocusPolicyUserDefined::getChildToFocus] was mapped to index "); s.append(mapped));
        // An element outside the children gives no child (it does not wrap
        // to a 16-bit index).
        if (mapped < 0)
            return nullptr;
        position = static_cast<uint32_t>(mapped);
    }
    // Needed for mapped positions too, since an order entry may name a child that does not exist.
    if (position >= container->getChildCount(m_context))
        return nullptr;
    KlyWidgetModel* child = container->getChild(m_context, position);
    return klyws::isKindOf(m_factory, child, m_visible.typeIndex) ? child : nullptr;
}

// Tests one index for the two searches. `trace` is only the text put before the index.
bool KlyFocusPolicyBase::probe(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t i, char const* trace)
{
    KlyWidgetModel* child = getChildToFocus(c, f, i);
    bool ok = child != nullptr && isFocusable(child);
    FP_DEBUG(s.appendUTF8(trace); s.append(i);
             if (child == nullptr) s.appendUTF8(" not a visual widget");
             else { s.appendUTF8(" widget "); klyws::appendWidget(s, m_context, child);
                    s.appendUTF8(ok ? " is focusable" : " is not focusable"); });
    return ok;
}

// Both searches visit only indices 0 <= i < n: an index outside the range
// has no child, so the answers are those of the whole range, without a walk
// through every value of the index type.
bool KlyFocusPolicyBase::searchForward(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t from, int32_t to,
                                       int32_t& found)
{
    int64_t n = indexCount(c, f);
    int64_t begin = from < 0 ? 0 : from;
    int64_t end = to < n ? to : n;
    for (int64_t i = begin; i < end; ++i)
        if (probe(c, f, static_cast<int32_t>(i), "[FocusPolicy::searchFocusableWidgetForward] at index "))
        {
            found = static_cast<int32_t>(i);
            return true;
        }
    return false;
}

// Tries from - 1 down to and including `to`, so `from` itself is left out: 3 to 0 visits 2, 1, 0.
bool KlyFocusPolicyBase::searchBackward(KlyWidgetModel* c, KlyWidgetFeatureModel* f, int32_t from, int32_t to,
                                        int32_t& found)
{
    if (from == to)
        return false;
    int64_t n = indexCount(c, f);
    // The subtraction is done in 64 bits because `from` may be the lowest 32-bit value.
    int64_t top = static_cast<int64_t>(from) - 1;
    if (top > n - 1)
        top = n - 1;
    int64_t bottom = to < 0 ? 0 : to;
    for (int64_t i = top; i >= bottom; --i)
        if (probe(c, f, static_cast<int32_t>(i), "[FocusPolicy::searchFocusableWidgetBackward] at index "))
        {
            found = static_cast<int32_t>(i);
            return true;
        }
    return false;
}

// Searches from `index` in the given direction and, with `wrap`, continues from the other end. On
// success `index` becomes the place found and the child is returned; on failure `index` is left as
// it was, which callers use in their traces.
KlyWidgetModel* KlyFocusPolicyBase::getValidFocusableChild(KlyWidgetModel* container, KlyWidgetFeatureModel* feature,
                                                           bool wrap, int32_t& index, int32_t direction)
{
    FP_DEBUG(s.appendUTF8("[FocusPolicy::getValidFocusableChild] at "); klyws::appendWidget(s, m_context, container);
             s.appendUTF8(" starting at "); s.append(index); s.appendUTF8(" in direction "); s.append(direction));
    int32_t n = indexCount(container, feature);
    int32_t i = index;
    int32_t d = i;
    bool firstAllowed = true;
    if (wrap && n > 0)
    {
        // The remainder keeps the sign of i. With 3 indices, 3 becomes 0, but -1 stays -1, so the
        // first search is skipped; a backward search then wraps and tries 2, 1, 0.
        d = i % n;
        firstAllowed = d >= 0;
    }
    else if (i < 0 && !wrap)
        d = 0;
    // Without wrapping, a negative start was moved to 0. A step back from index 0 therefore finds
    // child 0 again if it is focusable, and move sees from this that nothing lies before it.
    int32_t found = 0;
    bool ok = false;
    if (direction == 1)
    {
        // With d = 2 and 4 indices this tries 2 and 3, and the wrapped search then tries 0 and 1.
        ok = firstAllowed && searchForward(container, feature, d, n, found);
        if (!ok && wrap)
            ok = searchForward(container, feature, 0, d, found);
    }
    else
    {
        // One is added because searchBackward leaves out its upper end. With d = 1 and 4 indices
        // this tries 1 and 0, and the wrapped search then starts again at 3.
        ok = firstAllowed && searchBackward(container, feature, clampIndex(static_cast<int64_t>(d) + 1), 0, found);
        if (!ok && wrap)
            ok = searchBackward(container, feature, n, d, found);
    }
    if (!ok)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::getValidFocusableChild] was unable to find a focusable widget around index ");
                 s.append(index));
        return nullptr;
    }
    FP_DEBUG(s.appendUTF8("[FocusPolicy::getValidFocusableChild] resulted in index "); s.append(found));
    index = found;
    return getChildToFocus(container, feature, found);
}

// The write is also how a move takes effect: on a subscribed container the change of focusedIndex
// arrives at onWatch as RoleIndex and leads to resolveFocus.
void KlyFocusPolicyBase::setFocusedIndex(KlyWidgetFeatureModel* feature, int32_t index)
{
    FP_DEBUG(s.appendUTF8("["); s.appendUTF8(name()); s.appendUTF8("::setFocusedIndex] focusing index "); s.append(index);
             s.appendUTF8(" at "); klyws::appendFeature(s, m_context, feature));
    klyws::write(m_context, feature, m_focusedIndex, KLY_TYPE_INT32, index);
}

// Stops at the first property that cannot be read, so on false the output values may be only
// partly filled and must not be used.
bool KlyFocusPolicyBase::readState(KlyWidgetFeatureModel* feature, int32_t& flow, int32_t& focusedIndex,
                                   int32_t& initFocus)
{
    return klyws::readInt(m_context, feature, m_focusFlow, flow) &&
           klyws::readInt(m_context, feature, m_focusedIndex, focusedIndex) &&
           klyws::readInt(m_context, feature, m_initFocus, initFocus);
}

// Stores the starting index of a container without moving the focus itself; that is left to
// execute.
void KlyFocusPolicyBase::initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    FP_DEBUG(s.appendUTF8("[FocusPolicy::initialize] on "); klyws::appendWidget(s, m_context, container));
    if (!isFocusable(container))
    {
        FP_TRACE(TraceLevelInfo, s.appendUTF8("[FocusPolicy::initialize] "); klyws::appendWidget(s, m_context, container);
                 s.appendUTF8(" is not focusable"));
        return;
    }
    FP_DEBUG(s.appendUTF8("[FocusPolicy::initialize] "); klyws::appendWidget(s, m_context, container);
             s.appendUTF8(" has focus feature"));
    int32_t flow = 0, focusedIndex = 0, initFocus = 0;
    if (!readState(feature, flow, focusedIndex, initFocus))
    {
        FP_TRACE(TraceLevelInfo, s.appendUTF8("[FocusPolicy::initialize] failed to read properties of ");
                 klyws::appendFeature(s, m_context, feature));
        return;
    }
    int32_t i = initFocus;
    // Searches forward from initFocus and wraps only when flow is 1. With 3 children, initFocus 2
    // and only child 0 focusable, flow 1 stores 0, while another flow finds nothing and leaves
    // focusedIndex alone.
    if (getValidFocusableChild(container, feature, flow == 1, i, 1) != nullptr)
    {
        FP_TRACE(TraceLevelInfo, s.appendUTF8("[FocusPolicy::initialize] "); klyws::appendFeature(s, m_context, feature);
                 s.appendUTF8(".focusedIndex:"); s.append(i));
        setFocusedIndex(feature, i);
    }
    else
        FP_TRACE(TraceLevelInfo, s.appendUTF8("[FocusPolicy::initialize] failed to set ");
                 klyws::appendFeature(s, m_context, feature); s.appendUTF8(".focusedIndex: onto "); s.append(i));
}

// Runs once per container in the manager's walk, parents first. It keeps the current index if that
// child can still take the focus, otherwise looks further on, and then offers the child to the
// manager. The child's own policy, visited later, may take the focus deeper.
void KlyFocusPolicyBase::execute(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    bool visible = false;
    int32_t focusable = 0;
    KlyWidgetFeatureModel* state = klyws::featureOf(m_context, container, m_focusable);
    if (!klyws::readBool(m_context, container, m_visible, visible) ||
        !klyws::readInt(m_context, state, m_focusable, focusable) || focusable < 1 || focusable > 3)
    {
        FP_TRACE(TraceLevelError, s.appendUTF8("[KlyFocusPolicyBase] failed to get basic widget properties at ");
                 klyws::appendWidget(s, m_context, container));
        return;
    }
    FP_DEBUG(s.appendUTF8("[KlyFocusPolicyBase] execute on"); klyws::appendFeature(s, m_context, feature));
    FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] has "); klyws::appendWidget(s, m_context, container);
             s.appendUTF8("StateFocused.focusable "); s.append(focusable));
    // A hidden container takes no focus, neither for a child nor for itself.
    if (!visible)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] "); klyws::appendWidget(s, m_context, container);
                 s.appendUTF8(" not visible"));
        return;
    }
    int32_t flow = 0, focusedIndex = 0, initFocus = 0;
    if (!readState(feature, flow, focusedIndex, initFocus))
        return;
    FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] "); klyws::appendFeature(s, m_context, feature);
             s.appendUTF8(".focusedIndex : "); s.append(focusedIndex));
    FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] "); klyws::appendFeature(s, m_context, feature);
             s.appendUTF8(".focusflow : "); s.append(flow));
    int32_t i = focusedIndex;
    KlyWidgetModel* child = getValidFocusableChild(container, feature, flow == 1, i, 1);
    // With no child to choose, the container itself is offered, so the focus can rest on a
    // container that has no focusable children.
    if (child == nullptr)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] "); klyws::appendFeature(s, m_context, feature);
                 s.appendUTF8(" parent gets focus"));
        if (m_manager->isWidgetChildOfFocusedWidget(container))
            m_manager->setFocusedWidget(container);
        return;
    }
    // The index is written only when it changed, which avoids a needless change of a property that
    // is itself watched.
    if (i != focusedIndex)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] focusing index "); s.append(i));
        setFocusedIndex(feature, i);
    }
    else
        FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] keeping focused index "); s.append(i));
    // The index above is corrected even in containers away from the focus, so each remembers a
    // usable child; only a child at or below the focused widget may become the focus.
    if (m_manager->isWidgetChildOfFocusedWidget(child))
        m_manager->setFocusedWidget(child);
    else
        FP_DEBUG(s.appendUTF8("[FocusPolicy::execute] not focusing "); klyws::appendWidget(s, m_context, child);
                 s.appendUTF8(" not child of focused widget path"));
}

// Advances one step from focusedIndex. With 3 focusable children, index 2 and direction 1, the
// search starts at 3: flow 1 wraps to child 0, flow 2 finds nothing and passes the step upwards,
// and another flow stays where it is.
void KlyFocusPolicyBase::move(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t direction)
{
    FP_DEBUG(s.appendUTF8("[FocusPolicy::move] direction: "); s.append(direction); s.appendUTF8(" at ");
             klyws::appendFeature(s, m_context, feature));
    if (!m_manager->isWidgetOnFocusPath(container))
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::move] no movement applied since not on focus path: ");
                 klyws::appendFeature(s, m_context, feature));
        return;
    }
    int32_t flow = 0, focusedIndex = 0, initFocus = 0;
    if (!readState(feature, flow, focusedIndex, initFocus))
        return;
    KlyWidgetModel* current = getChildToFocus(container, feature, focusedIndex);
    // When focusedIndex names no child, the container stands in as the current widget. A search
    // never returns the container, so whatever child is found counts as a move.
    if (current == nullptr)
        current = container;
    FP_DEBUG(s.appendUTF8("[FocusPolicy::move] currently at: "); s.append(focusedIndex));
    int32_t i = clampIndex(static_cast<int64_t>(focusedIndex) + direction);
    KlyWidgetModel* result = getValidFocusableChild(container, feature, flow == 1, i, direction);
    // Finding the current child again is not a move. This happens at the first index without
    // wrapping, or when a wrapped search comes back to the only focusable child.
    if (result != nullptr && result != current)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::move] setting focused widget now to: ");
                 klyws::appendWidget(s, m_context, result); s.appendUTF8(" ("); s.append(i); s.appendUTF8(")"));
        setFocusedIndex(feature, i);
    }
    else if (flow == 2)
    {
        FP_DEBUG(s.appendUTF8("[FocusPolicy::move] stepping upwards from: "); klyws::appendWidget(s, m_context, container));
        // The manager runs the policy of an ancestor in the same direction, so the step continues
        // beside this container.
        m_manager->stepUpInHierarchy(container, direction);
    }
    else if (result == nullptr)
        FP_DEBUG(s.appendUTF8("[FocusPolicy::move] no focusable widget found at: "); s.append(i); s.appendUTF8(" in ");
                 klyws::appendFeature(s, m_context, feature));
}

void KlyFocusPolicyBase::next(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    move(container, feature, 1);
}

void KlyFocusPolicyBase::previous(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    move(container, feature, -1);
}

// Watches what can change this container's choice: visibility and focusability of itself and of
// its visual children, and its own index and next/previous triggers. Every watch is filed under
// the container, so onWatch receives the container even when a child changed, and one unwatch
// removes them all.
void KlyFocusPolicyBase::subscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    FP_DEBUG(s.appendUTF8("[FocusPolicy::subscribe] "); klyws::appendWidget(s, m_context, container));
    if (container == nullptr)
        return;
    // Subscribing again renews the container's watches (its children may
    // have changed); the records are then known to be fresh.
    m_watches.unwatch(m_context, container, KlyWatchList::AnyRole);
    m_watches.watch(m_context, container, m_visible.propertyIndex, container, RoleSelf, true);
    if (KlyWidgetFeatureModel* state = klyws::featureOf(m_context, container, m_focusable))
        m_watches.watch(m_context, state, m_focusable.propertyIndex, container, RoleSelf, true);
    uint32_t n = container->getChildCount(m_context);
    for (uint32_t i = 0; i < n; ++i)
    {
        KlyWidgetModel* child = container->getChild(m_context, i);
        // The index of `visible` has a meaning only on KlyAbstractVisualWidget kinds, so other
        // children are left out before it is used on them.
        if (!klyws::isKindOf(m_factory, child, m_visible.typeIndex))
            continue;
        m_watches.watch(m_context, child, m_visible.propertyIndex, container, RoleChild, true);
        if (KlyWidgetFeatureModel* state = klyws::featureOf(m_context, child, m_focusable))
            m_watches.watch(m_context, state, m_focusable.propertyIndex, container, RoleChild, true);
    }
    if (feature != nullptr)
    {
        m_watches.watch(m_context, feature, m_focusedIndex.propertyIndex, container, RoleIndex, true);
        m_watches.watch(m_context, feature, m_focusNext.propertyIndex, container, RoleNext, true);
        m_watches.watch(m_context, feature, m_focusPrev.propertyIndex, container, RolePrev, true);
    }
}

void KlyFocusPolicyBase::unsubscribe(KlyWidgetModel* container, KlyWidgetFeatureModel* feature,
                                     KlyCoreContext* context)
{
    (void)feature;
    (void)context;
    FP_DEBUG(s.appendUTF8("[FocusPolicy::unsubscribe] "); klyws::appendWidget(s, m_context, container));
    m_watches.unwatch(m_context, container, KlyWatchList::AnyRole);
}

// Static so that the watch list can call it with the policy as a plain pointer. The role says
// which kind of property changed and so where focus must be chosen again.
void KlyFocusPolicyBase::onWatch(void* policy, KlyWidgetModel* container, uint16_t role)
{
    KlyFocusPolicyBase* self = static_cast<KlyFocusPolicyBase*>(policy);
    KlyFocusManager* manager = self->m_manager;
    switch (role)
    {
    case RoleSelf:
        // Whether this container can be chosen at all is decided by its parent's policy, so
        // evaluation must start there; a root has only itself.
        manager->resolveFocus(container->getParent() != nullptr ? container->getParent() : container);
        break;
    case RoleChild:
    case RoleIndex:
        manager->resolveFocus(container);
        break;
    case RoleNext:
    case RolePrev:
    {
        // A watch passes on only the container and the role, so the feature is looked up again
        // here.
        KlyWidgetFeatureModel* feature = container->hasFeature(self->m_context, self->m_featureType);
        PropertyRef const& ref = role == RoleNext ? self->m_focusNext : self->m_focusPrev;
        if (!manager->isWidgetOnFocusPath(container))
        {
            KLYWS_TRACE(KLY_WidgetSet_FocusManager, TraceLevelError,
                        s.appendUTF8(role == RoleNext
                                         ? "[KlyFocusPolicy] received a focus next for a widget not on focus path "
                                         : "[KlyFocusPolicy] received a focus previous for a widget not on focus path ");
                        klyws::appendFeature(s, self->m_context, feature));
            break;
        }
        bool on = false;
        // Only a change to true is a request to move; setting the trigger back to false does
        // nothing.
        if (klyws::readBool(self->m_context, feature, ref, on) && on)
            self->move(container, feature, role == RoleNext ? 1 : -1);
        break;
    }
    default:
        break;
    }
}
