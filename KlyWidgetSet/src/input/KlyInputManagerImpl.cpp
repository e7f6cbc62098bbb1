/*
 * Turns the touch, key and rotary events of one scene into reactions on its widgets. A touch event
 * finds its contact by sequence number, is shown to the gesture manager first, and then goes to
 * the widget that is pressed, to the one that reacted last, or up the parent chain from the widget
 * that was hit. Keys and rotary steps climb from the focused widget and, when no widget takes
 * them, are offered to the state machines of the dialogs. Reactions are scripts that may destroy
 * widgets or end contacts, so widgets are held in Slots that the scene empties, and contacts are
 * looked up again after a reaction. Properties have to be resolved before reactions can be found,
 * which is tried again at each event until it succeeds.
 */
#include "input/KlyInputManagerImpl.h"

#include "KlyCoreContext.h"
#include "KlyFocusManager.h"
#include "KlyRendererLink.h"
#include "KlySceneRoot.h"
#include "KlyStandardFactories.h"
#include "KlyStateMachineHandle.h"
#include "KlyTouchResolver.h"
#include "KlyViewFactory.h"
#include "KlyViewManager.h"
#include "KlyWidgetModel.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"
#include "events/KlyInternalEventSystem.h"
#include "gestures/KlyGestures.h"
#include "input/KlyApplicationWindow.h"
#include "memory/KlyUniquePtr.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace {

unsigned const TouchGroup = 8;
unsigned const KeyGroup = 7;
unsigned const RotaryGroup = 9;
unsigned const StepGroup = 5;
unsigned const StepMarker = 1;
// The bound makes a walk end even if the parent links form a loop.
unsigned const MaxWalk = 1024; // parent chains are walked at most this far

// Reads parameters 0 to count - 1 as 32-bit integers. It stops at the first that cannot be read,
// so on false the start of out may already be written and the rest is not.
bool readInts(KlyEventHandle const& handle, int32_t* out, unsigned count)
{
    KlyEvent e(handle);
    if (!e.isValid() || e.getSystem() == nullptr)
        return false;
    for (unsigned i = 0; i < count; ++i)
        if (!e.getSystem()->ReadValue(e, i, KLY_TYPE_INT32, &out[i], 4))
            return false;
    return true;
}

void traceAt(char const* prefix, int32_t x, int32_t y)
{
    KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelDebug, s.appendUTF8(prefix); s.append(x); s.appendUTF8(", ");
                s.append(y));
}

// Reads a mapped event's parameters; an unreadable event is traced with
// the display id it names (0 when even that is missing).
bool readEvent(KlyEventHandle const& event, int32_t* out, unsigned count, char const* handler, char const* kind)
{
    if (readInts(event, out, count))
        return true;
    int32_t display = 0;
    // The answer is not needed: if parameter 0 cannot be read either, display keeps its 0.
    readInts(event, &display, 1);
    KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelError, s.appendUTF8("[KlyInputManagerImpl::");
                s.appendUTF8(handler); s.appendUTF8("] ("); s.append(display); s.appendUTF8(") error parsing ");
                s.appendUTF8(kind); s.appendUTF8(" message"));
    return false;
}

// Frees an object that was released from a UniquePtr, with the library's own deleter rather than a
// plain delete.
template <typename T>
void destroy(T* object)
{
    KlyStdDeleter()(object);
}

} // namespace

// Holds a widget for as long as the scene reports it alive. The old subscription is given up
// before the new one is made, and setting the same widget again changes nothing. The owner must be
// assigned before this call, because without its scene the slot stays empty; callers should
// therefore look at widget afterwards and not assume that w was taken.
void KlyInputManagerImpl::Slot::set(KlyWidgetModel* w)
{
    if (w == widget)
        return;
    clear();
    KlySceneRoot* scene = owner != nullptr ? owner->m_scene : nullptr;
    if (w == nullptr || scene == nullptr)
        return;
    // A widget that cannot be observed is not held: it could go unseen.
    if (scene->subscribeLifetime(w, this, KlyFunctor1<void, KlyEventHandle>(this, &Slot::onGone)))
        widget = w;
}

void KlyInputManagerImpl::Slot::clear()
{
    // The subscription is keyed by the widget and this slot, so it has to be cancelled while
    // widget still has its value.
    if (widget != nullptr && owner != nullptr && owner->m_scene != nullptr)
        owner->m_scene->unsubscribeLifetime(widget, this);
    widget = nullptr;
}

// The scene calls this when the held widget goes away. For most slots emptying is enough, but a
// slot marked counted lives inside a TouchedEntry, and that entry has no meaning without its
// widget.
void KlyInputManagerImpl::Slot::onGone(KlyEventHandle)
{
    KlyWidgetModel* gone = widget;
    clear();
    if (!counted || owner == nullptr)
        return;
    for (size_t i = 0; i < owner->m_counts.size(); ++i)
        if (&owner->m_counts[i]->widget == this)
        {
            // The entry contains this very slot, so destroying it ends the life of the object this
            // method runs on. It leaves the list first, and no member may be touched after
            // destroy.
            TouchedEntry* entry = owner->m_counts[i];
            owner->m_counts.removeAt(i);
            destroy(entry);
            break;
        }
    (void)gone;
}

// m_factory is taken from m_context, so m_context has to be declared before it in the class.
// Without a scene the context and the factory are null, no gesture manager is made and nothing is
// subscribed.
KlyInputManagerImpl::KlyInputManagerImpl(KlySceneRoot* scene)
    : m_scene(scene), m_context(scene != nullptr ? scene->getWidgetContext() : nullptr),
      m_factory(m_context != nullptr ? m_context->getViewFactory() : nullptr),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible")),
      m_x(klyws::makeRef("KlyAbstractVisualWidget", "x")), m_y(klyws::makeRef("KlyAbstractVisualWidget", "y")),
      m_width(klyws::makeRef("KlyAbstractVisualWidget", "width")),
      m_height(klyws::makeRef("KlyAbstractVisualWidget", "height")),
      m_forwardTouch(klyws::makeRef("KlyApplicationWindowWidget", "forwardTouch")),
      m_touchable(klyws::makeRef("StateTouched", "touchable")),
      m_touchedState(klyws::makeRef("StateTouched", "touched")),
      m_touchPolicy(klyws::makeRef("StateTouched", "touchPolicy")),
      m_touchPressed(klyws::makeRef("TouchPressed", "touchPressed")),
      m_touchShortReleased(klyws::makeRef("TouchShortReleased", "touchShortReleased")),
      m_touchGrabLost(klyws::makeRef("TouchGrabLost", "onTouchGrabLost")),
      m_touchMoved(klyws::makeRef("TouchMove", "touchMoved")),
      m_touchStatusChanged(klyws::makeRef("TouchStatusChanged", "touchStatusChanged")),
      m_rotary(klyws::makeRef("Rotary", "rotaryReaction")), m_pressed(klyws::makeRef("StatePressed", "pressed")),
      m_keyPressed(klyws::makeRef("KeyPressed", "keyPressed")),
      m_keyUnicode(klyws::makeRef("KeyUnicode", "keyUnicode")),
      m_keyShortReleased(klyws::makeRef("KeyShortReleased", "keyShortReleased")),
      m_keyStatusChanged(klyws::makeRef("KeyStatusChanged", "keyStatusChanged")),
      m_enabled(klyws::makeRef("StateEnabled", "enabled")), m_moveIn(klyws::makeRef("MoveIn", "moveIn")),
      m_moveOver(klyws::makeRef("MoveOver", "moveOver")), m_moveOut(klyws::makeRef("MoveOut", "moveOut")),
      m_moveDirection(klyws::makeRef("Moveable", "moveDirection"))
{
    // May fail when the view factory does not know the types yet. That is no reason to stop here,
    // since the event handlers try again.
    resolveProperties();
    if (scene != nullptr)
    {
        kly::UniquePtr<KlyGestureManager> g = kly::makeUnique<KlyGestureManager>(this, m_context, scene, m_factory);
        m_gestures = g.release();
    }
    // Comes last, so that no event can reach a manager whose members are not set up.
    subscribe();
}

// Events and renderer are cut off first, so nothing new comes in while the lists are emptied. The
// scene must still be alive at this point, because clearing a slot cancels its subscription there.
KlyInputManagerImpl::~KlyInputManagerImpl()
{
    unsubscribe();
    if (m_renderer != nullptr)
        m_renderer->unregisterClient(this);
    m_renderer = nullptr;
    while (!m_touches.empty())
    {
        TouchInput* in = m_touches.back();
        // Taken off the list before it is freed, so the list does not hold a dangling pointer at
        // any moment of the loop.
        m_touches.popBack();
        releaseTouch(in);
    }
    m_positions.clear();
    while (!m_keys.empty())
    {
        KeyInput* k = m_keys.back();
        m_keys.popBack();
        k->widget.clear();
        destroy(k);
    }
    while (!m_counts.empty())
    {
        TouchedEntry* e = m_counts.back();
        m_counts.popBack();
        e->widget.clear();
        destroy(e);
    }
    destroy(m_gestures);
    m_gestures = nullptr;
}

void KlyInputManagerImpl::subscribe()
{
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->getEventSystem() : nullptr;
    if (events == nullptr)
        return;
    // Touches, keys and rotary steps are subscribed as whole groups, the step marker as one single
    // event of its group. unsubscribe has to name the same four with the same arguments.
    events->Subscribe(SubscribeToGroup, TouchGroup, 0, this,
                      KlyInternalEventSystemImpl::Handler(this, &KlyInputManagerImpl::handleTouchMsg));
    events->Subscribe(SubscribeToGroup, KeyGroup, 0, this,
                      KlyInternalEventSystemImpl::Handler(this, &KlyInputManagerImpl::handleKeyMsg));
    events->Subscribe(SubscribeToGroup, RotaryGroup, 0, this,
                      KlyInternalEventSystemImpl::Handler(this, &KlyInputManagerImpl::handleRotaryMsg));
    events->Subscribe(SubscribeToEvent, StepGroup, StepMarker, this,
                      KlyInternalEventSystemImpl::Handler(this, &KlyInputManagerImpl::onStepMarker));
    m_subscribed = true;
    // The numbers are spelled out as text here, so a change of TouchGroup, KeyGroup or RotaryGroup
    // has to be repeated in this table.
    char const* kinds[3][2] = {{"touch", "8"}, {"key", "7"}, {"rotary", "9"}};
    for (auto const& k : kinds)
        KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelDebug,
                    s.appendUTF8("[KlyInputManagerImpl::init] Expecting "); s.appendUTF8(k[0]);
                    s.appendUTF8(" messages at Group:"); s.appendUTF8(k[1]));
}

void KlyInputManagerImpl::unsubscribe()
{
    KlyInternalEventSystemImpl* events = m_context != nullptr ? m_context->getEventSystem() : nullptr;
    // Without the flag a manager that found no event system when it was made would cancel
    // subscriptions it does not have.
    if (!m_subscribed || events == nullptr)
        return;
    events->Unsubscribe(SubscribeToGroup, TouchGroup, 0, this);
    events->Unsubscribe(SubscribeToGroup, KeyGroup, 0, this);
    events->Unsubscribe(SubscribeToGroup, RotaryGroup, 0, this);
    events->Unsubscribe(SubscribeToEvent, StepGroup, StepMarker, this);
    m_subscribed = false;
}

// Looks up the property references once and answers at once after the first complete success.
// Until then it runs again on each call. A touch event is dropped while this fails; key and rotary
// events go on, and a reaction that is not resolved is simply not found.
bool KlyInputManagerImpl::resolveProperties()
{
    if (m_resolved)
        return true;
    if (m_factory == nullptr)
        return false;
    PropertyRef* widgetRefs[] = {&m_visible, &m_x, &m_y, &m_width, &m_height};
    bool widgets = true;
    // The call stands before the && so that each reference is tried even after one has failed. The
    // other way round, the first failure would leave the rest unresolved.
    for (PropertyRef* r : widgetRefs)
        widgets = klyws::resolve(m_factory, *r) && widgets;
    // The application window's own reference is optional: a view factory
    // without the type has no application windows.
    klyws::resolve(m_factory, m_forwardTouch);
    PropertyRef* featureRefs[] = {&m_touchable,  &m_touchedState,     &m_touchPolicy,   &m_touchPressed,
                                  &m_touchShortReleased, &m_touchGrabLost, &m_touchMoved, &m_touchStatusChanged,
                                  &m_rotary,     &m_pressed,          &m_keyPressed,    &m_keyUnicode,
                                  &m_keyShortReleased,   &m_keyStatusChanged, &m_enabled, &m_moveIn,
                                  &m_moveOver,   &m_moveOut,          &m_moveDirection};
    bool features = true;
    // The same order as above, for the same reason.
    for (PropertyRef* r : featureRefs)
        features = klyws::resolveFeature(m_factory, *r) && features;
    if (!features)
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelError,
                         "[KlyInputManagerImpl::resolveProperties] Could not resolve the feature properties");
    if (!widgets)
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelError,
                         "[KlyInputManagerImpl::resolveProperties] Could not resolve the widget properties");
    m_visualType = m_factory->getWidgetClassIndex("KlyAbstractVisualWidget");
    m_appWindowType = m_factory->getWidgetClassIndex("KlyApplicationWindowWidget");
    m_resolved = widgets && features;
    return m_resolved;
}

KlyRendererLink* KlyInputManagerImpl::link() const
{
    return m_scene != nullptr ? static_cast<KlyRendererLink*>(m_scene->getRendererLink()) : nullptr;
}

// Registers with the renderer at most once. Until this has run with a link present, onStepMarker
// does nothing, since it asks m_renderer whether the scene changed.
void KlyInputManagerImpl::registerTouchListener()
{
    if (m_renderer != nullptr)
        return;
    m_renderer = link();
    if (m_renderer != nullptr)
        m_renderer->registerClient(this);
}

void KlyInputManagerImpl::objectAdded(KlyWidgetModel* widget)
{
    // Widgets with only a moveOver are not listed: the list tells onStepMarker whether a moved
    // scene can matter, and that step fires only moveIn and moveOut.
    if (widget == nullptr || !(carries(widget, m_moveIn) || carries(widget, m_moveOut)))
        return;
    for (KlyWidgetModel* w : m_moveWidgets)
        if (w == widget)
            return;
    m_moveWidgets.tryAppend(widget);
}

void KlyInputManagerImpl::objectRemoved(KlyWidgetModel* widget)
{
    for (size_t i = 0; i < m_moveWidgets.size(); ++i)
        if (m_moveWidgets[i] == widget)
        {
            m_moveWidgets.removeAt(i);
            return;
        }
}

// ---- tree searches ---------------------------------------------------------

bool KlyInputManagerImpl::isVisual(KlyWidgetModel* w)
{
    return klyws::isKindOf(m_factory, w, m_visualType);
}

KlyApplicationWindow* KlyInputManagerImpl::appWindowOf(KlyWidgetModel* w)
{
    // The window object only where this library's factory made it: the
    // model's class tree alone says nothing of the object.
    if (!klyws::isKindOf(m_factory, w, m_appWindowType))
        return nullptr;
    return klyws::applicationWindowOf(m_factory, w);
}

bool KlyInputManagerImpl::carries(KlyWidgetModel* w, PropertyRef const& ref)
{
    return klyws::featureOf(m_context, w, ref) != nullptr;
}

// Finds the outermost widget from w upwards on which the property is false; found is overwritten
// while the walk climbs. In a chain button, panel, window with panel and window both disabled, the
// answer is window. A widget that does not carry the property, or whose value cannot be read, does
// not count as false. Null means nothing in the chain is switched off.
KlyWidgetModel* KlyInputManagerImpl::anchor(KlyWidgetModel* w, PropertyRef const& ref)
{
    KlyWidgetModel* found = nullptr;
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps, w = w->getParent())
    {
        bool value = true;
        if (isVisual(w) && klyws::readBool(m_context, klyws::featureOf(m_context, w, ref), ref, value) && !value)
            found = w;
    }
    return found;
}

// Finds the widget that may receive a touch on w. A disabled widget takes its whole subtree out,
// so the search goes on from the parent of the outermost disabled one, and then likewise for
// touchable set to false. From there the nearest visual widget that states touchable as true is
// the answer. If the outermost disabled widget is the root, nothing is left and the answer is
// null.
KlyWidgetModel* KlyInputManagerImpl::touchCandidate(KlyWidgetModel* w)
{
    if (w == nullptr)
        return nullptr;
    KlyWidgetModel* start = w;
    if (KlyWidgetModel* disabled = anchor(start, m_enabled))
        start = disabled->getParent();
    if (KlyWidgetModel* untouchable = anchor(start, m_touchable))
        start = untouchable->getParent();
    for (unsigned steps = 0; start != nullptr && steps < MaxWalk; ++steps, start = start->getParent())
    {
        bool touchable = false;
        if (isVisual(start) &&
            klyws::readBool(m_context, klyws::featureOf(m_context, start, m_touchable), m_touchable, touchable) &&
            touchable)
            return start;
    }
    return nullptr;
}

// Keys skip a disabled subtree the same way touches do, but need no touchable widget. The result
// is null when the outermost disabled widget has no parent.
KlyWidgetModel* KlyInputManagerImpl::keyStart(KlyWidgetModel* w)
{
    KlyWidgetModel* disabled = anchor(w, m_enabled);
    return disabled != nullptr ? disabled->getParent() : w;
}

bool KlyInputManagerImpl::isAtOrAbove(KlyWidgetModel* ancestor, KlyWidgetModel* w)
{
    // An empty slot as ancestor must answer false, and so does a null w, because the loop is not
    // entered. updateActiveTouchInput relies on both.
    if (ancestor == nullptr)
        return false;
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps, w = w->getParent())
        if (w == ancestor)
            return true;
    return false;
}

// ---- look-ups ----------------------------------------------------------------

KlyInputManagerImpl::TouchInput* KlyInputManagerImpl::findTouch(uint32_t sequence) const
{
    for (size_t i = 0; i < m_touches.size(); ++i)
        if (m_touches[i]->sequence == sequence)
            return m_touches[i];
    return nullptr;
}

KlyWidgetModel* KlyInputManagerImpl::pressingWidget(uint32_t sequence) const
{
    TouchInput* in = findTouch(sequence);
    return in != nullptr ? in->pressing.widget : nullptr;
}

KlyWidgetModel* KlyInputManagerImpl::reactingWidget(uint32_t sequence) const
{
    TouchInput* in = findTouch(sequence);
    return in != nullptr ? in->reacting.widget : nullptr;
}

KlyWidgetModel* KlyInputManagerImpl::touchedWidget(uint32_t sequence) const
{
    TouchInput* in = findTouch(sequence);
    return in != nullptr ? in->touched.widget : nullptr;
}

// Searches by the widget held in the entry's slot. The result belongs to m_counts and is gone once
// countDown brings it to 0 or its widget is destroyed.
KlyInputManagerImpl::TouchedEntry* KlyInputManagerImpl::countEntry(KlyWidgetModel* w) const
{
    for (size_t i = 0; i < m_counts.size(); ++i)
        if (m_counts[i]->widget.widget == w)
            return m_counts[i];
    return nullptr;
}

unsigned KlyInputManagerImpl::touchedCount(KlyWidgetModel* widget) const
{
    TouchedEntry* e = countEntry(widget);
    return e != nullptr ? e->count : 0;
}

// Asks the renderer for the widget at a point or, when there is no renderer link, the touch
// resolver of the creation record. Null means that nothing was hit or that there is nobody to ask.
KlyWidgetModel* KlyInputManagerImpl::hitWidget(int32_t x, int32_t y)
{
    KlyRendererLink* l = link();
    if (l != nullptr)
    {
        // The renderer takes 16-bit coordinates. Without the test a point outside would wrap into
        // the scene: 65536 would become 0.
        if (x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF)
            return nullptr;
        return l->widgetAtPoint(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    }
    KlyCreationRecord* record = m_scene != nullptr ? m_scene->getCreationRecord() : nullptr;
    KlyTouchResolver* resolver = record != nullptr ? static_cast<KlyTouchResolver*>(record->touchResolver) : nullptr;
    if (resolver == nullptr)
        return nullptr;
    return static_cast<KlyWidgetModel*>(
        const_cast<void*>(resolver->resolve(static_cast<uint32_t>(x), static_cast<uint32_t>(y))));
}

// Keeps the last position of a contact, one entry for each sequence, for onStepMarker to use when
// the scene moves under a resting finger. If the list cannot grow, the contact is just left out of
// that step.
void KlyInputManagerImpl::recordPosition(uint32_t sequence, Position p)
{
    for (PositionEntry& e : m_positions)
        if (e.sequence == sequence)
        {
            e.position = p;
            return;
        }
    PositionEntry e = {sequence, p};
    m_positions.tryAppend(e);
}

void KlyInputManagerImpl::forgetPosition(uint32_t sequence)
{
    for (size_t i = 0; i < m_positions.size(); ++i)
        if (m_positions[i].sequence == sequence)
        {
            m_positions.removeAt(i);
            return;
        }
}

// ---- touched counts --------------------------------------------------------

void KlyInputManagerImpl::countUp(KlyWidgetModel* w)
{
    // countUp and countDown keep the number of contacts on a widget, and `touched` mirrors whether
    // it is above 0. With two fingers on one button the count goes 1, 2; lifting one leaves 1 and
    // `touched` stays true, lifting the other removes the entry and writes false.
    KlyWidgetFeatureModel* state = klyws::featureOf(m_context, w, m_touchedState);
    if (!isVisual(w) || state == nullptr)
        return;
    TouchedEntry* e = countEntry(w);
    if (e == nullptr)
    {
        kly::UniquePtr<TouchedEntry> made = kly::makeUnique<TouchedEntry>();
        if (!made)
            return;
        // set reads the owner's scene, so the owner has to be there first. The counted mark lets
        // onGone remove the entry together with its widget.
        made->widget.owner = this;
        made->widget.counted = true;
        made->count = 0;
        made->widget.set(w);
        // The list stores the bare pointer while made still owns the entry, and release below
        // hands it over only once both steps have worked. On failure the slot is cleared first, so
        // the scene does not keep a subscription to freed memory.
        if (made->widget.widget == nullptr || !m_counts.tryAppend(made.get()))
        {
            made->widget.clear();
            return;
        }
        e = made.release();
    }
    ++e->count;
    klyws::write(m_context, state, m_touchedState, KLY_TYPE_BOOL, true);
}

void KlyInputManagerImpl::countDown(KlyWidgetModel* w)
{
    KlyWidgetFeatureModel* state = klyws::featureOf(m_context, w, m_touchedState);
    TouchedEntry* e = countEntry(w);
    if (e != nullptr && e->count > 0)
        --e->count;
    // Worked out before the entry is freed, because the write at the end needs it. A widget
    // without an entry gives false, so `touched` is reset in that case too.
    bool still = e != nullptr && e->count > 0;
    if (e != nullptr && !still)
    {
        for (size_t i = 0; i < m_counts.size(); ++i)
            if (m_counts[i] == e)
            {
                m_counts.removeAt(i);
                break;
            }
        e->widget.clear();
        destroy(e);
    }
    if (state != nullptr)
        klyws::write(m_context, state, m_touchedState, KLY_TYPE_BOOL, still);
}

// Answers 0 when the widget has no policy or it cannot be read. The code tells two other values
// apart: with 1 a widget keeps the contact after the finger has left it, and 2 lets a widget be
// touched by a finger that was not pressed on it.
int32_t KlyInputManagerImpl::policyOf(KlyWidgetModel* w)
{
    int32_t policy = 0;
    if (!klyws::readInt(m_context, klyws::featureOf(m_context, w, m_touchPolicy), m_touchPolicy, policy))
        return 0;
    return policy;
}

// ---- reactions ---------------------------------------------------------------

KlyInputManagerImpl::Outcome KlyInputManagerImpl::touchReaction(KlyWidgetModel* w, PropertyRef const& ref,
                                                                char const* name, TouchInput const& in, Position p,
                                                                bool withStatus, int32_t status)
{
    // Runs one touch script of a widget. NotCarried means that the widget has no such reaction,
    // Refused that it has one which answered false or could not be run, and Consumed that it took
    // the touch. Callers treat the first two differently: a refusal makes the pressing widget lose
    // the contact, a missing reaction does not.
    KlyWidgetFeatureModel* feature = klyws::featureOf(m_context, w, ref);
    if (feature == nullptr)
        return NotCarried;
    KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelInfo,
                s.appendUTF8("[KlyInputManagerImpl::executeTouchReaction] at widget ");
                klyws::appendWidget(s, m_context, w); s.appendUTF8(name));
    // All arguments are integers, so one table serves both forms: touch id, x, y and finger id, or
    // the same with the status in second place, which makes 4 or 5.
    klyws::ScriptValue const kinds[5] = {klyws::ScriptInt, klyws::ScriptInt, klyws::ScriptInt, klyws::ScriptInt,
                                         klyws::ScriptInt};
    int32_t args[5];
    unsigned n = 0;
    args[n++] = in.touchId;
    if (withStatus)
        args[n++] = status;
    args[n++] = p.x;
    args[n++] = p.y;
    args[n++] = in.fingerId;
    bool result = false;
    if (!klyws::callScript(m_context, feature, ref.propertyIndex, kinds, args, n, klyws::ScriptBool, &result))
        return Refused;
    return result ? Consumed : Refused;
}

bool KlyInputManagerImpl::forwardTouch(KlyWidgetModel* w, int32_t status, Position p)
{
    KlyApplicationWindow* window = appWindowOf(w);
    return window != nullptr && window->forwardTouch(status, p.x, p.y);
}

KlyInputManagerImpl::Outcome KlyInputManagerImpl::offerReaction(KlyWidgetModel* w, TouchInput& in, int32_t status,
                                                                Position p, bool stolen)
{
    // Offers the position change first and the status after it. When the finger has moved and the
    // status is not 2, touchMoved runs, and unless it refuses, the status reaction runs as well
    // and decides the outcome. A release at a new position therefore gives touchMoved and then
    // touchShortReleased. A refused touchMoved ends the offer with Refused, and the status
    // reaction is not run.
    Outcome o = NotCarried;
    bool moved = p.x != in.last.x || p.y != in.last.y;
    if (moved)
    {
        o = touchReaction(w, m_touchMoved, "touchMoved", in, p, false, 0);
        if (o != Refused && status != 2)
            o = NotCarried;
    }
    if (!moved || (o == NotCarried && status != 2))
    {
        // A status 2 without a new position has nothing to tell the widget.
        if (status == 2)
            o = NotCarried;
        else if (status == 3)
            o = stolen ? touchReaction(w, m_touchGrabLost, "onTouchGrabLost", in, p, false, 0)
                       : touchReaction(w, m_touchShortReleased, "touchShortReleased", in, p, false, 0);
        else
            o = touchReaction(w, m_touchStatusChanged, "touchStatusChanged", in, p, true, status);
    }
    // An application window gets what its own reactions did not consume, and a successful forward
    // counts as consumed.
    if (o != Consumed && forwardTouch(w, status, p))
        o = Consumed;
    return o;
}

// Shifts a moveable widget by the way the contact went since the last event: with x = 50, a last
// position of 100 and a new one of 130 it writes 80. It needs in.last to be the old position
// still, so it has to run before updateActiveTouchInput stores the new one.
void KlyInputManagerImpl::moveWidget(KlyWidgetModel* w, TouchInput const& in, Position p)
{
    KlyWidgetFeatureModel* moveable = klyws::featureOf(m_context, w, m_moveDirection);
    if (moveable == nullptr)
        return;
    // The differences are taken in 64 bits, since two 32-bit positions can lie further apart than
    // 32 bits hold. saturate then brings the sum back into range.
    int64_t dx = static_cast<int64_t>(p.x) - in.last.x;
    int64_t dy = static_cast<int64_t>(p.y) - in.last.y;
    if (dx == 0 && dy == 0)
        return;
    int32_t direction = -1;
    if (!klyws::readInt(m_context, moveable, m_moveDirection, direction))
        return;
    // Direction 0 allows x, 1 allows y and 2 allows both. With other values the widget stays where
    // it is.
    bool horizontal = direction == 0 || direction == 2;
    bool vertical = direction == 1 || direction == 2;
    int32_t x = 0, y = 0;
    if (horizontal && klyws::readInt(m_context, w, m_x, x))
        klyws::write(m_context, w, m_x, KLY_TYPE_INT32, klyws::saturate(static_cast<int64_t>(x) + dx));
    if (vertical && klyws::readInt(m_context, w, m_y, y))
        klyws::write(m_context, w, m_y, KLY_TYPE_INT32, klyws::saturate(static_cast<int64_t>(y) + dy));
}

// ---- touch flow --------------------------------------------------------------

void KlyInputManagerImpl::setPressing(TouchInput& in, KlyWidgetModel* widget, int32_t policy)
{
    // The slot may stay empty if the widget cannot be observed, so the policy is stored only when
    // the slot really holds it. Otherwise a policy 1 would go on steering a contact without a
    // pressing widget.
    in.pressing.set(widget);
    in.pressingPolicy = in.pressing.widget != nullptr ? policy : 0;
    // A widget that already reacts to this contact keeps that role.
    if (in.reacting.widget == nullptr)
        in.reacting.set(in.pressing.widget);
}

void KlyInputManagerImpl::clearPressing(TouchInput& in)
{
    in.reacting.clear();
    in.pressing.clear();
    in.pressingPolicy = 0;
}

void KlyInputManagerImpl::pressingReacts(TouchInput& in, int32_t status, Position p, bool stolen)
{
    klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelDebug,
                     "[KlyInputManagerImpl::updateActiveTouchInput] executing reaction on first widget");
    if (in.pressing.widget == nullptr)
        return;
    // A refusal gives up both the pressing and the reacting role, so a later event of this contact
    // is dispatched in the scene again. A missing reaction is no refusal: the widget stays pressed
    // and becomes the reacting one.
    if (offerReaction(in.pressing.widget, in, status, p, stolen) == Refused)
        clearPressing(in);
    else
        in.reacting.set(in.pressing.widget);
}

void KlyInputManagerImpl::dispatchInScene(TouchInput& in, int32_t status, Position p, KlyWidgetModel* candidate,
                                          bool h, bool stolen)
{
    klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelDebug,
                     "[KlyInputManagerImpl::updateActiveTouchInput] continue dispatching in scene");
    // Climbs from the candidate through the touchable ancestors until one consumes the event. h
    // tells whether the finger is still over the widget the press began on. If it is not, only
    // widgets with policy 2 are offered anything, so sliding from one button to another does not
    // operate the second.
    KlyWidgetModel* w = candidate;
    Slot guard;
    guard.owner = this;
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps)
    {
        bool offered = carries(w, m_touchedState) && (h || policyOf(w) == 2);
        // Set before the reaction runs, since only a subscribed slot can tell afterwards whether w
        // still exists. Without it the step to w->getParent() could read a destroyed widget.
        guard.set(w);
        bool consumed = offered && offerReaction(w, in, status, p, stolen) == Consumed;
        // A reaction that destroyed its widget ends the walk.
        if (offered && guard.widget == nullptr)
            return;
        guard.clear();
        if (consumed)
        {
            // While another widget is pressed, the consumer only becomes the reacting one.
            // Otherwise it takes over both roles along with its policy.
            if (in.pressing.widget != nullptr)
                in.reacting.set(w);
            else
                setPressing(in, w, policyOf(w));
            return;
        }
        w = touchCandidate(w->getParent());
    }
}

void KlyInputManagerImpl::updateActiveTouchInput(TouchInput& in, int32_t status, Position p, KlyWidgetModel* hit,
                                                 bool stolen)
{
    // Takes one event of a contact in two steps: first which widget counts as touched, then who
    // gets the reaction. hit is the widget under the finger, and stolen turns the release reaction
    // into onTouchGrabLost.
    traceAt("[KlyInputManagerImpl::updateActiveTouchInput] at ", p.x, p.y);
    bool moved = p.x != in.last.x || p.y != in.last.y;
    KlyWidgetModel* candidate = touchCandidate(hit);

    // Policy 1: the contact stays with the touched widget although the finger is elsewhere. The
    // widget goes on following the finger and is counted down at the release.
    if (candidate != in.touched.widget && in.touched.widget != nullptr && in.touchedPolicy == 1)
    {
        if (moved)
            moveWidget(in.touched.widget, in, p);
        if (status == 3)
            countDown(in.touched.widget);
    }
    else if (candidate != in.touched.widget)
    {
        if (in.touched.widget != nullptr)
        {
            countDown(in.touched.widget);
            in.touched.clear();
            in.touchedPolicy = 0;
        }
        // Entering a widget with the finger down counts only for policy 2, or when the finger
        // returns to the widget the press began on. A release does not enter anything.
        if (candidate != nullptr && status != 3 &&
            (policyOf(candidate) == 2 || candidate == in.pressCandidate.widget))
        {
            countUp(candidate);
            in.touched.set(candidate);
            in.touchedPolicy = in.touched.widget != nullptr ? policyOf(candidate) : 0;
        }
    }
    else if (in.touched.widget != nullptr)
    {
        if (status == 3)
            countDown(in.touched.widget);
        if (moved && in.pressing.widget != nullptr)
            moveWidget(in.pressing.widget, in, p);
    }

    // A status 2 at an unchanged position stops here, so no reaction hears of it.
    if (moved || status != 2)
    {
        bool r = isAtOrAbove(in.reacting.widget, candidate);
        bool pr = isAtOrAbove(in.pressing.widget, candidate);
        bool h = isAtOrAbove(in.pressCandidate.widget, hit);
        // Decides who is offered the event. If the finger is inside the reacting and the pressing
        // widget, the pressing one gets it; inside the reacting one alone, that one gets it unless
        // the policy is 1. With policy 1 the pressing widget goes on receiving events outside its
        // area too: a slider pressed and then left still gets touchMoved. With another policy and
        // the finger outside both, the event is dispatched in the scene afresh.
        if (candidate != nullptr && in.reacting.widget == nullptr)
            dispatchInScene(in, status, p, candidate, h, stolen);
        else if (candidate != nullptr)
        {
            if (r && pr)
                pressingReacts(in, status, p, stolen);
            else if (r)
            {
                if (in.pressingPolicy == 1)
                    pressingReacts(in, status, p, stolen);
                else if (offerReaction(in.reacting.widget, in, status, p, stolen) == Refused)
                    in.reacting.clear();
            }
            else if (pr || in.pressingPolicy == 1)
                pressingReacts(in, status, p, stolen);
            else
                dispatchInScene(in, status, p, candidate, h, stolen);
        }
        else if (in.pressingPolicy == 1)
            pressingReacts(in, status, p, stolen);
        else
            in.reacting.clear();
        // The release ends both roles, whoever reacted, and so the next press starts from the
        // scene again.
        if (status == 3)
            clearPressing(in);
    }
    // Has to stay the last step: moveWidget and offerReaction measure the movement against the old
    // position.
    in.last = p;
}

void KlyInputManagerImpl::processTouchPress(TouchInput& in, Position p, KlyWidgetModel* hit)
{
    traceAt("[KlyInputManagerImpl::processTouchPress] at ", p.x, p.y);
    KlyWidgetModel* candidate = touchCandidate(hit);
    // Remembered even when it is null, since it replaces the candidate of an earlier press of the
    // same contact. updateActiveTouchInput later measures against it whether the finger is still
    // where it was pressed.
    in.pressCandidate.set(candidate);
    if (candidate == nullptr)
        return;
    // A contact counts once per widget: a candidate it already touches (a
    // policy-2 widget counted at the new contact) is not counted again.
    if (in.touched.widget != candidate)
    {
        if (in.touched.widget != nullptr)
            countDown(in.touched.widget);
        countUp(candidate);
        in.touched.set(candidate);
    }
    in.touchedPolicy = carries(candidate, m_touchedState) ? policyOf(candidate) : 0;
    KlyWidgetModel* w = candidate;
    // Offers touchPressed to the candidate and then to its touchable ancestors. The first to
    // consume it, or the first application window to forward it, becomes the pressing widget and
    // ends the walk. If none takes it, the contact has no pressing widget, and a later event can
    // still find one in dispatchInScene.
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps, w = touchCandidate(w->getParent()))
    {
        if (!carries(w, m_touchedState))
        {
            klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelError,
                             "[KlyInputManager::processTouchPress] Logic error: non touchable widget");
            continue;
        }
        Slot guard;
        guard.owner = this;
        guard.set(w);
        bool takes = touchReaction(w, m_touchPressed, "touchPressed", in, p, false, 0) == Consumed;
        // A reaction that destroyed its widget ends the press.
        if (guard.widget == nullptr)
            return;
        guard.clear();
        if (!takes)
            takes = forwardTouch(w, 1, p);
        if (takes)
        {
            setPressing(in, w, policyOf(w));
            return;
        }
    }
}

void KlyInputManagerImpl::handleProximityMove(TouchInput& in, Position p, KlyWidgetModel* hit, unsigned flags)
{
    traceAt("[KlyInputManagerImpl::handleProximityMove] at ", p.x, p.y);
    // Takes the nearest widget from the hit upwards for each of the three reactions; they may be
    // three different ones. The contact is tied to the one with moveIn or, where there is none, to
    // the one with moveOut. As long as that widget stays the same, neither moveOut nor moveIn is
    // repeated.
    KlyWidgetModel* outWidget = nullptr;
    KlyWidgetModel* overWidget = nullptr;
    KlyWidgetModel* inWidget = nullptr;
    KlyWidgetModel* w = hit;
    for (unsigned steps = 0; w != nullptr && steps < MaxWalk; ++steps, w = w->getParent())
    {
        if (outWidget == nullptr && carries(w, m_moveOut))
            outWidget = w;
        if (overWidget == nullptr && carries(w, m_moveOver))
            overWidget = w;
        if (inWidget == nullptr && carries(w, m_moveIn))
            inWidget = w;
    }
    KlyWidgetModel* target = inWidget != nullptr ? inWidget : outWidget;
    if (target != in.proximity.widget)
    {
        KlyWidgetModel* old = in.proximity.widget;
        // The old widget hears moveOut before the new one hears moveIn. An application window that
        // has no such reaction, or did not consume it, gets status 5 for leaving and 0 for
        // entering.
        if ((flags & FlagOut) != 0 && old != nullptr &&
            touchReaction(old, m_moveOut, "moveOut", in, p, false, 0) != Consumed)
            forwardTouch(old, 5, p);
        if ((flags & FlagIn) != 0 && target != nullptr &&
            touchReaction(target, m_moveIn, "moveIn", in, p, false, 0) != Consumed)
            forwardTouch(target, 0, p);
        in.proximity.set(target);
    }
    // Unlike the other two, moveOver runs at each call that carries its flag, whether or not the
    // widget changed.
    if ((flags & FlagOver) != 0 && overWidget != nullptr &&
        touchReaction(overWidget, m_moveOver, "moveOver", in, p, false, 0) != Consumed)
        forwardTouch(overWidget, 2, p);
}

void KlyInputManagerImpl::releaseTouch(TouchInput* in)
{
    if (in == nullptr)
        return;
    // The slots give up their subscriptions before the contact is freed, since the scene would
    // otherwise call into freed memory.
    in->pressCandidate.clear();
    in->pressing.clear();
    in->reacting.clear();
    in->touched.clear();
    in->proximity.clear();
    destroy(in);
}

// Ends a contact for good and frees it: in must not be used after this returns. Callers that still
// need its sequence number copy it beforehand.
void KlyInputManagerImpl::handleTouchGone(TouchInput& in, Position p)
{
    if (in.reacting.widget != nullptr)
    {
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelWarning,
                         "[KlyInputManagerImpl::handleTouchGone] received touchGone while pressed!");
        // The contact vanished without a release, so one is made up. Marked as stolen, it gives
        // the widget onTouchGrabLost and not a touchShortReleased, which would look like a click.
        updateActiveTouchInput(in, 3, p, in.reacting.widget, true);
    }
    // A null hit means that the finger is over no widget, which brings the last moveOut.
    handleProximityMove(in, p, nullptr, FlagsAll);
    for (size_t i = 0; i < m_touches.size(); ++i)
        if (m_touches[i] == &in)
        {
            m_touches.removeAt(i);
            break;
        }
    releaseTouch(&in);
}

KlyInputManagerImpl::TouchInput* KlyInputManagerImpl::getActiveTouchInputForEvent(TouchEvent const& event)
{
    // Only status 0 opens a contact. For any other status the contact has to exist already, and
    // without one the event is traced and dropped.
    TouchInput* found = findTouch(event.sequence);
    if (event.status != 0)
    {
        if (found == nullptr)
            klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelWarning,
                             "[KlyInputManagerImpl::getActiveTouchInputForEvent] Received touch event for a "
                             "non-existing contact!");
        return found;
    }
    // A repeated new contact ends the old one first.
    if (found != nullptr)
    {
        handleTouchGone(*found, found->last);
        forgetPosition(event.sequence);
    }
    // New contacts are inserted at the front, so the back holds the oldest, and that one gives way
    // when the list is full. Its sequence is copied first because handleTouchGone frees it.
    if (m_touches.size() >= MaxTouchInputs)
    {
        TouchInput* oldest = m_touches.back();
        uint32_t sequence = oldest->sequence;
        handleTouchGone(*oldest, oldest->last);
        forgetPosition(sequence);
    }
    kly::UniquePtr<TouchInput> made = kly::makeUnique<TouchInput>();
    if (!made || !m_touches.tryInsert(0, made.get()))
    {
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelError,
                         "[KlyInputManagerImpl::getActiveTouchInputForEvent] Could not alloc memory");
        return nullptr;
    }
    TouchInput* in = made.release();
    in->sequence = event.sequence;
    in->touchId = event.touchId;
    in->fingerId = event.fingerId;
    // Starting at the event's own position means the first update sees no movement and offers no
    // touchMoved.
    in->last.x = event.x;
    in->last.y = event.y;
    in->stolen = false;
    // A slot without an owner holds nothing, so each gets one before the contact is used.
    Slot* slots[] = {&in->pressCandidate, &in->pressing, &in->reacting, &in->touched, &in->proximity};
    for (Slot* s : slots)
        s->owner = this;
    in->pressingPolicy = 0;
    in->touchedPolicy = 0;
    return in;
}

void KlyInputManagerImpl::handleTouchMsg(KlyEventHandle event)
{
    int32_t v[7];
    if (!readEvent(event, v, 7, "handleTouchMsg", "touch"))
        return;
    TouchEvent e = {v[0], v[1], v[2], v[3], v[4], v[5], static_cast<uint32_t>(v[6])};
    if (m_scene == nullptr || e.display != m_scene->getSceneId())
        return;
    if (!resolveProperties())
        return;
    // Converts the point in place, and has to do so before the contact is looked up, since a new
    // contact takes over this position as its last one.
    if (KlyRendererLink* l = link())
        l->convertPoint(e.x, e.y);
    TouchInput* in = getActiveTouchInputForEvent(e);
    if (in == nullptr)
        return;
    Position p = {e.x, e.y};
    // Reactions may destroy the hit widget: the guard forgets it then.
    Slot hitGuard;
    hitGuard.owner = this;
    hitGuard.set(hitWidget(e.x, e.y));
    KlyWidgetModel* hit = hitGuard.widget;
    uint32_t sequence = e.sequence;
    // The gesture manager sees the touch before the widgets do. A gesture it recognises may call
    // stealInput, which is why the stolen mark is read only after this call.
    if (m_gestures != nullptr)
        m_gestures->handleTouch(sequence, e.fingerId, e.x, e.y, e.status, hit);
    // The gesture manager's reactions may have ended the contact.
    in = findTouch(sequence);
    hit = hitGuard.widget;
    if (in == nullptr)
        return;
    // The widgets hear nothing more of a stolen contact until its release. The release lifts the
    // mark and lets proximity reactions go on, because the contact itself still exists; status 5
    // removes it without any further reaction.
    if (in->stolen)
    {
        if (e.status == 5)
        {
            for (size_t i = 0; i < m_touches.size(); ++i)
                if (m_touches[i] == in)
                {
                    m_touches.removeAt(i);
                    break;
                }
            releaseTouch(in);
            forgetPosition(sequence);
        }
        else if (e.status == 3)
        {
            in->stolen = false;
            handleProximityMove(*in, p, hit, FlagsAll);
        }
        return;
    }
    // Status 0 opens the contact, 1 presses, 2 moves, 3 releases, 4 only updates the proximity and
    // 5 ends the contact.
    switch (e.status)
    {
    case 0:
        updateActiveTouchInput(*in, 0, p, hit, false);
        recordPosition(sequence, p);
        // The update ran scripts, which can end the contact, so it is looked up by its number
        // again and not reached through the old pointer. The hit is likewise taken from the guard.
        if ((in = findTouch(sequence)) != nullptr)
            handleProximityMove(*in, p, hitGuard.widget, FlagsAll);
        break;
    case 1:
        updateActiveTouchInput(*in, 1, p, hit, false);
        recordPosition(sequence, p);
        // The press comes after the update, so touchStatusChanged with status 1 is offered to a
        // widget that already reacts before touchPressed starts its own search.
        if ((in = findTouch(sequence)) != nullptr)
            processTouchPress(*in, p, hitGuard.widget);
        break;
    case 2:
        updateActiveTouchInput(*in, 2, p, hit, false);
        recordPosition(sequence, p);
        if ((in = findTouch(sequence)) != nullptr)
            handleProximityMove(*in, p, hitGuard.widget, FlagsAll);
        break;
    case 3:
        updateActiveTouchInput(*in, 3, p, hit, false);
        recordPosition(sequence, p);
        break;
    case 4:
        recordPosition(sequence, p);
        handleProximityMove(*in, p, hit, FlagsAll);
        break;
    case 5:
        handleTouchGone(*in, p);
        forgetPosition(sequence);
        break;
    default:
        // Any other status is passed on as touchStatusChanged; the position list is not touched.
        updateActiveTouchInput(*in, e.status, p, hit, false);
        break;
    }
}

void KlyInputManagerImpl::stealInput(uint32_t sequenceId)
{
    TouchInput* in = findTouch(sequenceId);
    if (in == nullptr)
    {
        KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelError,
                    s.appendUTF8("[KlyInputManagerImpl::stealInput] asked to steal unknown sequenceId ");
                    s.append(static_cast<unsigned>(sequenceId)));
        return;
    }
    // A contact can be stolen once until it is released, so widgets are not told twice that they
    // lost it.
    if (in->stolen)
        return;
    // Released at its last position with the reacting widget as the hit: nothing counts as moved,
    // so that widget hears onTouchGrabLost and no touchMoved. The proximity widget gets its
    // moveOut after that.
    updateActiveTouchInput(*in, 3, in->last, in->reacting.widget, true);
    handleProximityMove(*in, in->last, nullptr, FlagsAll);
    in->pressCandidate.clear();
    in->pressing.clear();
    in->reacting.clear();
    in->touched.clear();
    in->proximity.clear();
    in->pressingPolicy = 0;
    in->touchedPolicy = 0;
    // The contact stays in the list with this mark, because the events still to come for it have
    // to be recognised and held back.
    in->stolen = true;
}

void KlyInputManagerImpl::onStepMarker(KlyEventHandle)
{
    KlyRendererLink* l = link();
    // The finger may rest while an animation moves widgets below it, so the proximity is worked
    // out again after a step that changed the scene. The renderer is asked last, and only if there
    // are positions and widgets for which it matters.
    if (l == nullptr || m_renderer == nullptr || m_positions.empty() || m_moveWidgets.empty() ||
        !m_renderer->sceneChanged(this))
        return;
    for (size_t i = 0; i < m_positions.size(); ++i)
    {
        // A copy, as the reactions below may add or remove positions.
        PositionEntry e = m_positions[i];
        TouchInput* in = findTouch(e.sequence);
        if (in == nullptr)
        {
            klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelWarning,
                             "[KlyInputManagerImpl::updateProximityMovement] Received touch event for a "
                             "non-existing contact!");
            continue;
        }
        // No FlagOver: the finger itself did not move, only what lies under it.
        handleProximityMove(*in, e.position, hitWidget(e.position.x, e.position.y), FlagOut | FlagIn);
    }
}

// ---- keys and rotary ---------------------------------------------------------

void KlyInputManagerImpl::writePressed(KlyWidgetModel* w, bool value)
{
    KlyWidgetFeatureModel* f = klyws::featureOf(m_context, w, m_pressed);
    if (f != nullptr)
        klyws::write(m_context, f, m_pressed, KLY_TYPE_BOOL, value);
}

bool KlyInputManagerImpl::keyReaction(KlyWidgetModel* w, int32_t keyId, int32_t status)
{
    // Status 0 is a press, 1 a short release and 2 a character; the rest go to keyStatusChanged.
    PropertyRef const* ref = status == 0 ? &m_keyPressed
                           : status == 1 ? &m_keyShortReleased
                           : status == 2 ? &m_keyUnicode
                                         : &m_keyStatusChanged;
    KlyWidgetFeatureModel* feature = klyws::featureOf(m_context, w, *ref);
    bool result = false;
    if (feature != nullptr)
    {
        KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelInfo,
                    s.appendUTF8("[KlyInputManagerImpl::executeKeyReaction] at widget ");
                    klyws::appendWidget(s, m_context, w));
        klyws::ScriptValue kinds[2] = {klyws::ScriptInt, klyws::ScriptInt};
        int32_t args[2] = {keyId, status};
        // For a character keyId is a Unicode code point, which the script gets as a string. The
        // text travels as a separate argument, so kinds[0] has to announce a string. A code that
        // gives no text runs no script.
        if (status == 2)
        {
            kly::container::String text;
            if (keyId > 0)
                text.appendUnicode(static_cast<unsigned>(keyId));
            if (text.isEmpty())
                klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelWarning,
                                 "[KlyInputManagerImpl::executeKeyReaction] got empty Unicode character");
            else
            {
                kinds[0] = klyws::ScriptString;
                klyws::callScript(m_context, feature, ref->propertyIndex, kinds, args, 1, klyws::ScriptBool,
                                  &result, &text);
            }
        }
        else
        {
            // A press and a release pass the key alone; other statuses pass the key and the
            // status.
            klyws::callScript(m_context, feature, ref->propertyIndex, kinds, args, status == 0 || status == 1 ? 1 : 2,
                              klyws::ScriptBool, &result);
        }
    }
    // The window is asked when the widget has no reaction as well as when the reaction did not
    // consume the key.
    KlyApplicationWindow* window = result ? nullptr : appWindowOf(w);
    if (window != nullptr)
        result = window->forwardKey(keyId, status);
    return result;
}

bool KlyInputManagerImpl::rotaryReaction(KlyWidgetModel* w, int32_t rotaryId, int32_t increment)
{
    KlyWidgetFeatureModel* feature = klyws::featureOf(m_context, w, m_rotary);
    bool result = false;
    if (feature != nullptr)
    {
        KLYWS_TRACE(KLY_WidgetSet_InputManager, TraceLevelInfo,
                    s.appendUTF8("[KlyInputManagerImpl::executeRotaryReaction] at widget ");
                    klyws::appendWidget(s, m_context, w));
        klyws::ScriptValue const kinds[2] = {klyws::ScriptInt, klyws::ScriptInt};
        int32_t args[2] = {rotaryId, increment};
        klyws::callScript(m_context, feature, m_rotary.propertyIndex, kinds, args, 2, klyws::ScriptBool, &result);
    }
    // As with keys, the window gets the step only if no script consumed it, and it is given the
    // increment without the rotary id.
    KlyApplicationWindow* window = result ? nullptr : appWindowOf(w);
    if (window != nullptr)
        result = window->forwardRotary(increment);
    return result;
}

// Tells whether a dialog of the scene still runs on this handle. The handle is only compared and
// not followed, so one kept from a key press may be passed in after its dialog has closed.
bool KlyInputManagerImpl::drivesDialog(KlyStateMachineHandle* handle)
{
    uint32_t n = m_scene != nullptr ? m_scene->getDialogCount() : 0;
    for (uint32_t i = 0; handle != nullptr && i < n; ++i)
    {
        KlyViewManager* d = m_scene->getDialog(i);
        if (d != nullptr && d->getStateMachine() == handle)
            return true;
    }
    return false;
}

// Offers the event to the dialogs from one of them downwards and returns the first state machine
// that takes it. With three dialogs and the focus in dialog 1, only dialog 1 is asked; without a
// focus 2 is asked and then 1.
KlyStateMachineHandle* KlyInputManagerImpl::offerStateMachines(KlyWidgetModel* start, KlyEventHandle const& event)
{
    uint32_t n = m_scene != nullptr ? m_scene->getDialogCount() : 0;
    if (n == 0)
        return nullptr;
    // The dialog whose widget is the top-level widget of the chain; the
    // last dialog when the chain has none.
    uint32_t from = n - 1;
    KlyWidgetModel* root = m_scene->getWidget();
    KlyWidgetModel* top = nullptr;
    // The top-level widget of a chain is the ancestor directly below the scene's root widget.
    for (unsigned steps = 0; start != nullptr && steps < MaxWalk; ++steps, start = start->getParent())
        if (start->getParent() == root && root != nullptr)
        {
            top = start;
            break;
        }
    if (top != nullptr)
        for (uint32_t i = 0; i < n; ++i)
        {
            KlyViewManager* d = m_scene->getDialog(i);
            if (d != nullptr && d->getWidget() == top)
            {
                from = i;
                break;
            }
        }
    // The first dialog is the main view: never offered.
    for (uint32_t i = from; i >= 1; --i)
    {
        KlyViewManager* d = m_scene->getDialog(i);
        KlyStateMachineHandle* h = d != nullptr ? d->getStateMachine() : nullptr;
        if (h != nullptr && h->isRunning() && h->processEvent(event))
            return h;
    }
    return nullptr;
}

void KlyInputManagerImpl::endKeyInput(size_t index)
{
    // The pointer is taken before the index is given up, and `pressed` is written before the slot
    // is cleared, which would forget the widget.
    KeyInput* k = m_keys[index];
    m_keys.removeAt(index);
    if (k->widget.widget != nullptr)
        writePressed(k->widget.widget, false);
    k->widget.clear();
    destroy(k);
}

void KlyInputManagerImpl::handleKeyMsg(KlyEventHandle event)
{
    int32_t v[4];
    if (!readEvent(event, v, 4, "handleKeyMsg", "key"))
        return;
    int32_t display = v[0], keyId = v[1], status = v[2];
    uint32_t sequence = static_cast<uint32_t>(v[3]);
    if (m_scene == nullptr || display != m_scene->getSceneId())
        return;
    resolveProperties();
    // A character has no sequence of its own: it walks from the focus.
    if (status != 2)
        for (size_t i = 0; i < m_keys.size(); ++i)
        {
            KeyInput* k = m_keys[i];
            if (k->sequence != sequence)
                continue;
            // tookWidget is kept apart from the slot because the widget can be destroyed while its
            // key is held. The slot is empty then, but the key still counts as taken, and its
            // further events are swallowed here and not offered to whatever has the focus now.
            if (k->tookWidget)
            {
                if (k->widget.widget != nullptr)
                    keyReaction(k->widget.widget, keyId, status);
            }
            else if (k->handle != nullptr && drivesDialog(k->handle))
            {
                k->handle->processEvent(event);
            }
            // The removal shifts the list, so the loop must not go on after it; the return below
            // sees to that.
            if (status == 1)
                endKeyInput(i);
            return;
        }
    KlyWidgetModel* focused = m_scene->getFocusedWidget();
    KlyWidgetModel* start = focused != nullptr ? keyStart(focused) : nullptr;
    KlyWidgetModel* taker = nullptr;
    // A key that nobody holds climbs from the focus through all ancestors until one consumes it.
    // With no focus, or with everything above it disabled, start is null and the dialogs are asked
    // at once.
    for (KlyWidgetModel* w = start; w != nullptr && taker == nullptr; w = w->getParent())
        if (keyReaction(w, keyId, status))
            taker = w;
    KlyStateMachineHandle* handle = nullptr;
    if (taker != nullptr)
    {
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelDebug,
                         "[KlyInputManagerImpl::createActiveKeyInput] A widget takes the input");
        writePressed(taker, true);
    }
    else
    {
        handle = offerStateMachines(focused != nullptr ? start : nullptr, event);
        klyws::traceText(KLY_WidgetSet_InputManager, TraceLevelDebug,
                         handle != nullptr ? "[KlyInputManagerImpl::createActiveKeyInput] A Statemachine takes the input"
                                           : "[KlyInputManagerImpl::createActiveKeyInput] Noone took the input");
    }
    if (status == 2 || status == 1 || (taker == nullptr && handle == nullptr))
    {
        // Nothing to hold: a character, or a release that began elsewhere.
        if (status == 1 && taker != nullptr)
            writePressed(taker, false);
        return;
    }
    kly::UniquePtr<KeyInput> made = kly::makeUnique<KeyInput>();
    if (!made)
        return;
    made->sequence = sequence;
    made->widget.owner = this;
    // Holds the taker, so that repeats and the release of this sequence go to it even if the focus
    // has moved on by then.
    made->widget.set(taker);
    made->tookWidget = taker != nullptr;
    made->handle = handle;
    // The list keeps the bare pointer, and ownership passes to it only when the append worked. If
    // it failed, no release would find this key, so `pressed` is taken back right away.
    if (m_keys.tryAppend(made.get()))
        made.release();
    else
    {
        made->widget.clear();
        if (taker != nullptr)
            writePressed(taker, false);
    }
}

void KlyInputManagerImpl::handleRotaryMsg(KlyEventHandle event)
{
    int32_t v[3];
    if (!readEvent(event, v, 3, "handleRotaryMsg", "rotary"))
        return;
    if (m_scene == nullptr || v[0] != m_scene->getSceneId())
        return;
    resolveProperties();
    KlyWidgetModel* focused = m_scene->getFocusedWidget();
    KlyWidgetModel* start = focused != nullptr ? keyStart(focused) : nullptr;
    // A rotary step is complete in itself: nothing is held, and each one starts from the current
    // focus. The dialogs are asked only after the whole chain has declined.
    for (KlyWidgetModel* w = start; w != nullptr; w = w->getParent())
        if (rotaryReaction(w, v[1], v[2]))
            return;
    offerStateMachines(start, event);
}
