/*
 * Drives the views of one widget through showing, hiding and changing, with optional animations
 * taken from the view records. show, hide and enterView only note a wish in m_visibility or
 * m_requestedId; handleUpdates acts on it, taking one branch per round. That branch may create a
 * view, start animations and switch m_state. A finished animation merely sets
 * m_animationCompleted, and the next round cleans up and moves on. During a view change the old
 * and the new view exist side by side as m_currentView and m_upcomingView, until removeOldView
 * drops the old one and promotes the new one.
 */
#include "KlyViewManagerImpl.h"

#include <string.h>

#include "KlyActionInterpreter.h"
#include "KlyAnimator.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDisplayManagerTrace.h"
#include "KlySceneImpl.h"
#include "KlyStateMachineHandle.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

using kly::dm::described;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// Means "no view" in the id members. In a transition entry it marks the open side: an entry whose
// target is NoId takes a view off, one whose source is NoId brings a view on.
uint16_t const NoId = 0xFFFF;

// View records are read in place: the view factory checked every record,
// its entries and their conditions against the file's end when it loaded
// the file.
struct RecordView
{
    unsigned char const* record = nullptr;
    uint16_t counts[3] = {0, 0, 0};
    unsigned char const* entries = nullptr;

    // A null record leaves the counts at 0, so loops bounded by them never run. entry() has no
    // check of its own and needs an i below counts[kind].
    explicit RecordView(void const* r) : record(static_cast<unsigned char const*>(r))
    {
        if (record == nullptr)
            return;
        uint32_t length = 0;
        // The header takes 12 bytes: a 32-bit length at offset 0, then the three 16-bit counts at
        // 4, 6 and 8. memcpy keeps the reads valid at any alignment.
        memcpy(&length, record, 4);
        memcpy(&counts[0], record + 4, 2);
        memcpy(&counts[1], record + 6, 2);
        memcpy(&counts[2], record + 8, 2);
        // The entries follow the header and the length bytes, rounded up to a multiple of 4 from
        // the record's start. A length of 5 gives (12 + 5 + 3) & ~3 = 20, a length of 8 also gives
        // 20.
        entries = record + ((12 + static_cast<size_t>(length) + 3) & ~static_cast<size_t>(3));
    }
    // The entries of the three kinds lie back to back in the order of EntryKind, so the counts of
    // the earlier kinds are skipped first.
    unsigned char const* entry(unsigned kind, unsigned i) const
    {
        size_t index = i;
        for (unsigned k = 0; k < kind; ++k)
            index += counts[k];
        // With counts {2, 1, 1}, the first popup-hide entry has index 2 + 1 + 0 = 3 and starts 36
        // bytes into the entries.
        return entries + 12 * index;
    }
};

// Entries are read by byte offset: source view at 0, target view at 2 and condition length at 4,
// each 16 bits wide. The 32-bit value at 8 is the distance from the entry to its condition code.
uint16_t u16At(void const* entry, size_t offset)
{
    uint16_t v = 0;
    memcpy(&v, static_cast<unsigned char const*>(entry) + offset, 2);
    return v;
}

uint32_t u32At(void const* entry, size_t offset)
{
    uint32_t v = 0;
    memcpy(&v, static_cast<unsigned char const*>(entry) + offset, 4);
    return v;
}

// The values index RecordView::counts and give the storage order of the entries, so they can't be
// renumbered without changing the record format.
enum EntryKind
{
    KindTransition = 0,
    KindPopupShow = 1,
    KindPopupHide = 2
};

} // namespace

// The table is indexed by the numeric state, so its order has to follow the State enum. Values
// from 10 up yield "unknown" instead of reading past the table.
char const* KlyViewManagerImpl::stateName(unsigned state)
{
    static char const* const names[] = {"Not Started",
                                        "Popup On Animation",
                                        "Popup Show Animation",
                                        "View On/ViewOff Animation",
                                        "Show View",
                                        "Hidden View",
                                        "View Transition Animation",
                                        "Popup Off Animation",
                                        "Popup Hide Animation",
                                        "Stopped"};
    return state < 10 ? names[state] : "unknown";
}

char const* KlyViewManagerImpl::visibilityName(unsigned visibility)
{
    static char const* const names[] = {"Visible", "To be Hidden", "To be Shown", "Invisible"};
    return visibility < 4 ? names[visibility] : "unknown";
}

KlyViewManagerImpl::KlyViewManagerImpl(KlyCreationRecord* record, KlyWidgetModel* widget)
    : m_stateMachine(nullptr),
      m_widget(widget),
      m_currentView(nullptr),
      m_upcomingView(nullptr),
      m_currentId(NoId),
      m_requestedId(NoId),
      m_upcomingId(NoId),
      m_visibility(Invisible),
      m_focusedIndexRef{"AutoFocus", NoId, "focusedIndex", NoId},
      m_focusableRef{"StateFocused", NoId, "focusable", NoId},
      m_state(NotStarted),
      m_animationCompleted(false),
      m_sceneChanged(false),
      m_runningAnimations(0),
      m_generation(0),
      m_observedView(nullptr)
{
    for (KlyWidgetModel*& a : m_animations)
        a = nullptr;
    // The copy serves as the default record when handleUpdates is called with null, and it
    // supplies the scene root for scene().
    if (record != nullptr)
        m_record = *record;
    KlyViewFactory* f = factory();
    // Without a factory both references stay unresolved. setFocusedIndex and focusFeature test for
    // that and then do nothing, so views still work, only without focus handling.
    if (f != nullptr)
    {
        f->resolveFeatureProperties(&m_focusedIndexRef, 1);
        f->resolveFeatureProperties(&m_focusableRef, 1);
    }
}

KlyViewManagerImpl::~KlyViewManagerImpl()
{
    // The views are the widget's children and go with it (children first,
    // so they are gone already): nothing of theirs is touched here. Views
    // removed earlier were let go of when they were removed.
}

KlyViewFactory* KlyViewManagerImpl::factory() const
{
    return context() != nullptr ? context()->getViewFactory() : nullptr;
}

KlySceneImpl* KlyViewManagerImpl::scene() const
{
    // Every scene root of this system is the display manager's.
    return static_cast<KlySceneImpl*>(m_record.sceneRoot);
}

// Only the wish is stored. If several views are entered before the next round, the last one wins
// and the others are never created.
void KlyViewManagerImpl::enterView(uint16_t viewId)
{
    m_requestedId = viewId;
    if (m_stateMachine != nullptr)
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::enterView] view:",
                      static_cast<unsigned>(viewId), " in sm:", m_stateMachine->getStateMachineId());
}

void KlyViewManagerImpl::leaveView(uint16_t viewId)
{
    if (m_stateMachine != nullptr)
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::leaveView] view:",
                      static_cast<unsigned>(viewId), " in sm:", m_stateMachine->getStateMachineId());
}

void KlyViewManagerImpl::setStateMachine(KlyStateMachineHandle* handle)
{
    m_stateMachine = handle;
    // With the request cleared, a later hide ends in Stopped instead of HiddenView, because no
    // view is wanted any more.
    if (handle == nullptr)
        m_requestedId = NoId;
}

bool KlyViewManagerImpl::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    if (id == 0)
    {
        // Id 0 stands for the current view. While startViewChange evaluates conditions that is
        // still the old view, since m_currentView changes only in removeOldView. Without a view a
        // null pointer is pushed.
        KlyWidgetModel* view = m_currentView;
        return stack.Scalar_PushValue(KLY_TYPE_WIDGET, &view, sizeof view);
    }
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelError, "[ViewManager::resolvePlaceholder] couldn't resolve ",
                  id);
    return false;
}

void KlyViewManagerImpl::switchTo(State state)
{
    klyres::trace(KLY_DisplayManager_ViewManager_State, TraceLevelInfo, "Switching ", static_cast<void const*>(this),
                  " from:", stateName(m_state), " to state:", stateName(state));
    m_state = state;
}

// A hide that no round has handled yet is simply taken back: ToBeHidden returns to Visible, and
// nothing is animated. Only a manager that is Invisible or already ToBeShown asks for a show.
void KlyViewManagerImpl::show()
{
    m_visibility = (m_visibility == ToBeShown || m_visibility == Invisible) ? ToBeShown : Visible;
}

// Mirrors show(): a show not yet handled falls back to Invisible without any view being created,
// while a visible manager becomes ToBeHidden for the next round.
void KlyViewManagerImpl::hide()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::hide] viewmanager :",
                  static_cast<void const*>(this));
    m_visibility = (m_visibility == ToBeShown || m_visibility == Invisible) ? Invisible : ToBeHidden;
}

// While an animation runs, the request is compared with the view being headed for, otherwise with
// the one in place. Changing from 3 to 7, a request for 7 is not pending, but a new request for 3
// or 9 is and interrupts the animation.
bool KlyViewManagerImpl::viewChangePending() const
{
    switch (m_state)
    {
    case PopupOnAnimation:
    case PopupShowAnimation:
    case ViewOnOffAnimation:
    case ViewTransitionAnimation:
    case PopupOffAnimation:
    case PopupHideAnimation:
        return m_requestedId != m_upcomingId;
    default:
        return m_requestedId != m_currentId;
    }
}

void KlyViewManagerImpl::traceState(char const* prefix)
{
    // Every round passes here twice per dialog: with the channel off the
    // names are not even looked up.
    if (!KLY_DisplayManager_ViewManager.isEnabled(TraceLevelDebug))
        return;
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, prefix, static_cast<void const*>(this),
                  " in state:", stateName(m_state), " vis:", visibilityName(m_visibility),
                  " cur:", static_cast<unsigned>(m_currentId), " next:", static_cast<unsigned>(m_requestedId),
                  m_animationCompleted ? " animation completed" : " noanimation completed");
}

KlyViewManagerImpl::State KlyViewManagerImpl::handleUpdates(KlyCreationRecord* record)
{
    if (record == nullptr)
        record = &m_record;
    traceState("[ViewManager::handleUpdates] Entering with, ");
    // A completion goes before any show, hide or change. Those wishes aren't lost: they stay in
    // m_visibility and m_requestedId and are picked up by a later round.
    if (m_animationCompleted)
        animationCompleted(record);
    else if (m_visibility == ToBeHidden)
    {
        hideRequest(record);
        // Checked after hideRequest, because that may have replaced m_currentView with the
        // upcoming view, and it is this one that must no longer be observed.
        if (m_currentView != nullptr)
            stopObservingFocus(m_currentView);
    }
    else if (m_visibility == ToBeShown)
    {
        showRequest(record);
        if (m_currentView != nullptr)
            observeFocus(m_currentView);
    }
    else if (m_visibility == Visible && viewChangePending())
    {
        // The old view is let go of before the change starts, since startViewChange subscribes to
        // the new view and only one view is tracked in m_observedView.
        if (m_currentView != nullptr)
            stopObservingFocus(m_currentView);
        viewChange(record);
    }
    KlyCoreContext* c = context();
    if (KLY_DisplayManager_ViewManager.isEnabled(TraceLevelDebug) && m_widget != nullptr)
    {
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug,
                      "[ViewManager::handleUpdates] viewcontainer Contents:");
        for (uint32_t i = 0, n = m_widget->getChildCount(c); i < n; ++i)
            klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, described(m_widget->getChild(c, i), c));
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::handleUpdates].");
    }
    traceState("[ViewManager::handleUpdates] done, leaving ");
    return m_state;
}

void KlyViewManagerImpl::hideRequest(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo, "[ViewManager::handleUpdates] viewmanager:",
                  static_cast<void const*>(this), " shall be hidden");
    switch (m_state)
    {
    case NotStarted:
        switchTo(Stopped);
        return;
    case PopupOnAnimation:
    case PopupShowAnimation:
        stopAnimations(PopupAnimation, PopupAnimation);
        removePopupAnimation();
        popupHide(record);
        return;
    case ViewOnOffAnimation:
        stopAnimations(ViewOffAnimation, ViewOnAnimation);
        removeViewOnOffAnimations();
        // Promotes the upcoming view before hiding, so popupHide works on the view the change was
        // heading for. Hidden midway from 3 to 7, it searches the popup-hide entries of 7.
        removeOldView();
        popupHide(record);
        return;
    case ViewTransitionAnimation:
        stopAnimations(TransitionAnimation, TransitionAnimation);
        removeTransitionAnimation();
        removeOldView();
        popupHide(record);
        return;
    case PopupOffAnimation:
    case PopupHideAnimation:
        return;
    default:
        popupHide(record);
        return;
    }
}

void KlyViewManagerImpl::showRequest(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo, "[ViewManager::handleUpdates] view manager:",
                  static_cast<void const*>(this), " shall be shown of manager ", static_cast<void const*>(this));
    switch (m_state)
    {
    case PopupOnAnimation:
    case PopupShowAnimation:
        return;
    case ViewOnOffAnimation:
        stopAnimations(ViewOffAnimation, ViewOnAnimation);
        removeViewOnOffAnimations();
        removeOldView();
        break;
    case ViewTransitionAnimation:
        stopAnimations(TransitionAnimation, TransitionAnimation);
        removeTransitionAnimation();
        removeOldView();
        break;
    case PopupOffAnimation:
    case PopupHideAnimation:
        // A show during the hide animation cuts that animation short. The view was kept until its
        // end, so popupShow can add the same view to the scene again.
        stopAnimations(PopupAnimation, PopupAnimation);
        removePopupAnimation();
        break;
    default:
        break;
    }
    // Only the first show has to create a view here; later ones go through popupShow, which reuses
    // the current view if there is one.
    if (m_state == NotStarted)
        showFirstView(record);
    else
        popupShow(record);
}

void KlyViewManagerImpl::viewChange(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::handleUpdates] view change while in state:", stateName(m_state));
    switch (m_state)
    {
    case NotStarted:
        showFirstView(record);
        return;
    case PopupOnAnimation:
    case PopupShowAnimation:
    case PopupHideAnimation:
        stopAnimations(PopupAnimation, PopupAnimation);
        removePopupAnimation();
        startViewChange(record);
        return;
    case ViewOnOffAnimation:
        stopAnimations(ViewOffAnimation, ViewOnAnimation);
        // The interrupted change is completed at once, without its animations, so that the next
        // change starts from a single current view and an empty upcoming slot.
        removeViewOnOffAnimations();
        removeOldView();
        startViewChange(record);
        return;
    case ShowView:
        startViewChange(record);
        return;
    case ViewTransitionAnimation:
        stopAnimations(TransitionAnimation, TransitionAnimation);
        removeTransitionAnimation();
        removeOldView();
        m_animationCompleted = false;
        startViewChange(record);
        return;
    default:
        return;
    }
}

void KlyViewManagerImpl::animationCompleted(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug,
                  "[ViewManager::handleUpdates] animation completed while in state:", stateName(m_state));
    // Cleared before the state is handled, because settle may start a new change whose
    // animationsStarted sets the flag again; clearing it afterwards would lose that completion.
    m_animationCompleted = false;
    switch (m_state)
    {
    case PopupOnAnimation:
    case PopupShowAnimation:
        removePopupAnimation();
        settle(record);
        return;
    case ViewOnOffAnimation:
        removeViewOnOffAnimations();
        removeOldView();
        settle(record);
        return;
    case ViewTransitionAnimation:
        removeTransitionAnimation();
        removeOldView();
        settle(record);
        return;
    case PopupHideAnimation:
        removePopupAnimation();
        popupRemoval();
        return;
    default:
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelError,
                      "Errornous animation completion while in state ", static_cast<unsigned>(m_state));
        return;
    }
}

// Ends an animation state. If another view was requested in the meantime, the next change begins
// in this same round and ShowView is not entered first.
void KlyViewManagerImpl::settle(KlyCreationRecord* record)
{
    if (m_currentId == m_requestedId)
        switchTo(ShowView);
    else
        startViewChange(record);
}

void KlyViewManagerImpl::showFirstView(KlyCreationRecord* record)
{
    // Nothing to show yet. When called from showRequest, m_visibility stays ToBeShown, so each
    // following round tries again until enterView has named a view.
    if (m_requestedId == NoId)
        return;
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::createView] initial view ",
                  static_cast<unsigned>(m_requestedId), " in manager ", static_cast<void const*>(this));
    // All three ids agree from here on, so viewChangePending reports nothing, neither during the
    // popup animation nor after it, until a different view is entered.
    m_currentId = m_upcomingId = m_requestedId;
    m_currentView = newView(m_requestedId, record);
    m_visibility = Visible;
    void const* entry = findEntry(m_requestedId, KindPopupShow, record);
    if (entry != nullptr)
    {
        m_animations[PopupAnimation] = startAnimation(entry, record);
        switchTo(PopupOnAnimation);
        animationsStarted();
    }
    else
        switchTo(ShowView);
}

void KlyViewManagerImpl::popupShow(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::executePopupShow] search for a popup on animation of manager ",
                  static_cast<void const*>(this));
    m_visibility = Visible;
    if (m_currentView != nullptr)
    {
        if (scene() != nullptr)
            scene()->add(m_currentView);
        // Showing again brings back the view that was there. Setting the request to its id makes
        // findEntry below use that view's entries and leaves no change pending.
        m_requestedId = m_upcomingId = m_currentId;
    }
    void const* entry = findEntry(m_requestedId, KindPopupShow, record);
    if (entry != nullptr)
    {
        m_animations[PopupAnimation] = startAnimation(entry, record);
        switchTo(PopupShowAnimation);
        animationsStarted();
    }
    else
        switchTo(ShowView);
}

void KlyViewManagerImpl::popupHide(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::executePopupHide] search for a popup off animation of manager ",
                  static_cast<void const*>(this));
    // Set before the animation has run, so that a show() during it becomes ToBeShown and
    // showRequest can interrupt the hiding.
    m_visibility = Invisible;
    // The current view's entries are searched, not those of the requested one, since the current
    // view is what is on screen.
    void const* entry = findEntry(m_currentId, KindPopupHide, record);
    if (entry != nullptr)
    {
        m_animations[PopupAnimation] = startAnimation(entry, record);
        switchTo(PopupHideAnimation);
        animationsStarted();
    }
    else
        switchTo(m_requestedId == NoId ? Stopped : HiddenView);
}

// Runs after the hide animation. As long as a view is still requested, the old one is kept for the
// next show; only with the request at NoId is it removed and the manager stopped.
void KlyViewManagerImpl::popupRemoval()
{
    if (m_requestedId != NoId)
    {
        switchTo(HiddenView);
        return;
    }
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::handleUpdates] Popup removal requested of manager ", static_cast<void const*>(this));
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo, "[ViewManager::handleUpdates] removing view from:",
                  static_cast<unsigned>(m_currentId), " at index: 0 of manager ", static_cast<void const*>(this));
    removeOldView();
    switchTo(Stopped);
}

// Creates the requested view beside the current one and picks the animation from the current
// view's transitions. From 3 to 7, an entry {3, NoId} plays a view-off together with a view-on
// {NoId, 7} from the record of 7, while an entry {3, 7} plays one joint transition.
void KlyViewManagerImpl::startViewChange(KlyCreationRecord* record)
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::createUpcomingView] createing view ",
                  static_cast<unsigned>(m_requestedId), " in manager ", static_cast<void const*>(this));
    m_upcomingView = newView(m_requestedId, record);
    m_upcomingId = m_requestedId;
    if (m_upcomingView != nullptr)
        observeFocus(m_upcomingView);
    KlyViewFactory* f = factory();
    RecordView current(f != nullptr && m_currentId != NoId ? f->getView(m_currentId) : nullptr);
    // The first entry that fits and whose condition holds wins, so the order in the record decides
    // between a view-off and a direct transition.
    for (unsigned i = 0; i < current.counts[KindTransition]; ++i)
    {
        unsigned char const* e = current.entry(KindTransition, i);
        uint16_t from = u16At(e, 0);
        uint16_t to = u16At(e, 2);
        if (to == NoId && from != NoId && condition(e, record))
        {
            m_animations[ViewOffAnimation] = startAnimation(e, record);
            // The view-on half is described by the new view, so its record is searched separately.
            // The search stops at the first entry whose condition holds.
            RecordView next(f != nullptr && m_requestedId != NoId ? f->getView(m_requestedId) : nullptr);
            void const* on = nullptr;
            for (unsigned k = 0; k < next.counts[KindTransition] && on == nullptr; ++k)
            {
                unsigned char const* n = next.entry(KindTransition, k);
                if (u16At(n, 0) == NoId && u16At(n, 2) != NoId && condition(n, record))
                    on = n;
            }
            if (on != nullptr)
                m_animations[ViewOnAnimation] = startAnimation(on, record);
            else
            {
                // A stand-in without animation, so the view-on slot is filled.
                // It joins the widget's children like every animation, so it
                // goes with the dialog's subtree when the dialog goes first.
                uint16_t container = f != nullptr ? f->getWidgetClassIndex("KlyContainer") : NoId;
                KlyWidgetModel* empty = f != nullptr ? f->createWidget(container, m_widget, record) : nullptr;
                if (empty != nullptr && m_widget != nullptr)
                    m_widget->addChild(context(), empty);
                m_animations[ViewOnAnimation] = empty;
                if (empty != nullptr && scene() != nullptr)
                    scene()->add(empty);
            }
            // The focused index is 1 while both views exist; removeOldView writes 0 again once
            // only the new one is left.
            setFocusedIndex(1);
            switchTo(ViewOnOffAnimation);
            animationsStarted();
            return;
        }
        if (to == m_requestedId && condition(e, record))
        {
            m_animations[TransitionAnimation] = startAnimation(e, record);
            setFocusedIndex(1);
            switchTo(ViewTransitionAnimation);
            animationsStarted();
            return;
        }
    }
    // No entry fits, so the views are swapped at once and the change is finished within this
    // round.
    removeOldView();
    switchTo(ShowView);
}

// Makes the view a child of m_widget and adds it to the scene. For NoId, or when the factory can't
// create the view, it returns null, so callers must cope with an empty view slot.
KlyWidgetModel* KlyViewManagerImpl::newView(uint16_t viewId, KlyCreationRecord* record)
{
    KlyViewFactory* f = factory();
    if (viewId == NoId || f == nullptr)
        return nullptr;
    KlyWidgetModel* view = f->createView(viewId, record);
    if (view == nullptr)
        return nullptr;
    KlyCoreContext* c = context();
    if (m_widget != nullptr && !m_widget->addChild(c, view))
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelError,
                      "[ViewManager::handleUpdates] could not add view:", static_cast<unsigned>(viewId),
                      " to manager ", static_cast<void const*>(this));
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::handleUpdates] adding view:",
                  static_cast<unsigned>(viewId), " at index: ",
                  m_widget != nullptr ? static_cast<int>(m_widget->getChildCount(c)) - 1 : -1, " of manager ",
                  static_cast<void const*>(this));
    if (scene() != nullptr)
        scene()->add(view);
    return view;
}

// Returns the first entry of the kind whose condition holds, or null. Null means no animation, and
// the callers then switch to the final state directly.
void const* KlyViewManagerImpl::findEntry(uint16_t viewId, unsigned kind, KlyCreationRecord* record)
{
    KlyViewFactory* f = factory();
    if (viewId == NoId || f == nullptr)
        return nullptr;
    RecordView view(f->getView(viewId));
    for (unsigned i = 0; i < view.counts[kind]; ++i)
    {
        unsigned char const* e = view.entry(kind, i);
        if (condition(e, record))
            return e;
    }
    return nullptr;
}

bool KlyViewManagerImpl::condition(void const* entry, KlyCreationRecord* record)
{
    uint16_t length = u16At(entry, 4);
    // An entry without condition code always applies.
    if (length == 0)
        return true;
    KlyCoreContext* c = record != nullptr && record->widgetContext != nullptr ? record->widgetContext : context();
    KlyActionInterpreter* interpreter = c != nullptr ? c->getActionInterpreter() : nullptr;
    bool holds = false;
    bool broken = true;
    if (interpreter != nullptr)
    {
        // The condition runs on a frame of its own: what the stack held
        // before is neither read nor disturbed.
        KlyParameterStackImpl& stack = interpreter->operandStack();
        if (stack.StashPush())
        {
            // The stored offset counts from the start of the entry, not from the start of the
            // record.
            unsigned char const* code = static_cast<unsigned char const*>(entry) + u32At(entry, 8);
            interpreter->execute(code, length, this, c);
            uint8_t value = 0;
            // The code has to leave exactly one value, a bool. Anything else counts as broken, and
            // the entry is then treated as not applying.
            if (stack.GetLength() == 1 && stack.Scalar_PopValue(KLY_TYPE_BOOL, &value, 1))
            {
                broken = false;
                holds = value != 0;
            }
            // Balances the successful StashPush on the good and the broken path alike; without it
            // the caller's frame would stay stashed.
            stack.StashPop();
        }
    }
    if (broken)
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelError,
                      "[ViewManager::executeCondition] broken Condition Stream in Transition of manager ",
                      static_cast<void const*>(this));
    return holds;
}

KlyWidgetModel* KlyViewManagerImpl::startAnimation(void const* entry, KlyCreationRecord* record)
{
    KlySceneImpl* s = scene();
    // Removals made since the last start are applied to the scene first, before the new animation
    // is created and added.
    if (m_sceneChanged)
    {
        if (s != nullptr)
            s->applyManipulations();
        m_sceneChanged = false;
    }
    KlyViewFactory* f = factory();
    KlyWidgetModel* animation = f != nullptr ? f->instantiate(entry, m_widget, record) : nullptr;
    if (animation != nullptr)
    {
        if (s != nullptr)
            s->add(animation);
        KlyAnimator* animator = s != nullptr ? s->getAnimator() : nullptr;
        if (animator != nullptr)
        {
            // Counted before play, so that a completion reported from within that call would
            // already find a count to lower. If play refuses, the count is taken back.
            ++m_runningAnimations;
            KlyViewManagerImpl* self = this;
            // The callback keeps the generation of its start. Once stopAnimations has moved from 4
            // to 5, a late completion still carrying 4 is ignored, even if a newer animation is
            // running by then.
            uint32_t generation = m_generation;
            if (!animator->play(animation, KlyAnimator::CompletionCallback::fromCallable(
                                               [self, generation](KlyWidgetModel*) { self->onAnimationDone(generation); })))
                --m_runningAnimations;
        }
    }
    KlyCoreContext* c = context();
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug,
                  "[ViewManager::startTransitionAnimation] Animation added at index: ",
                  m_widget != nullptr ? static_cast<int>(m_widget->getChildCount(c)) - 1 : -1);
    return animation;
}

// Only counts down and sets the flag; views and scene are left alone until handleUpdates runs.
// With a view-off and a view-on playing, the count goes from 2 to 1 to 0, and only the last step
// marks completion.
void KlyViewManagerImpl::onAnimationDone(uint32_t generation)
{
    if (generation != m_generation || m_runningAnimations == 0)
        return;
    if (--m_runningAnimations == 0)
        m_animationCompleted = true;
}

// Must follow the last startAnimation of a state, as it derives the flag afresh from the final
// count. If nothing could be played the count is 0 and the state counts as completed at once.
void KlyViewManagerImpl::animationsStarted()
{
    m_animationCompleted = m_runningAnimations == 0;
    if (!m_animationCompleted)
        return;
    // Nothing will report a completion: the next round finishes the
    // animation state.
    KlyCoreRuntime* core = context() != nullptr ? context()->getCoreRuntime() : nullptr;
    if (core != nullptr)
        core->requestProcessingStep();
}

void KlyViewManagerImpl::stopAnimation(KlyWidgetModel* animation, KlyAnimator*& animator)
{
    if (animation != nullptr && animator != nullptr)
        animator->cancelEnd(animation);
}

// A state with a single animation passes the same slot twice, and the second stop is then skipped.
void KlyViewManagerImpl::stopAnimations(Animation first, Animation second)
{
    KlyAnimator* animator = scene() != nullptr ? scene()->getAnimator() : nullptr;
    stopAnimation(m_animations[first], animator);
    if (second != first)
        stopAnimation(m_animations[second], animator);
    // Flushed before the resets below: a completion delivered in here still carries the current
    // generation and could set the flag, which is then cleared again.
    if (animator != nullptr)
        animator->flushCommands();
    // The stopped animations are done with: their completions (now or
    // later) no longer count, and no completion is left pending.
    ++m_generation;
    m_runningAnimations = 0;
    m_animationCompleted = false;
}

// Takes the slot by reference and empties it even when there is no scene, so no member keeps
// pointing to a removed widget.
void KlyViewManagerImpl::removeWidget(KlyWidgetModel*& widget)
{
    if (widget != nullptr && scene() != nullptr)
        scene()->remove(widget);
    widget = nullptr;
    // Tells the next startAnimation to have the scene apply its pending manipulations first.
    m_sceneChanged = true;
}

void KlyViewManagerImpl::removeOldView()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo, "[ViewManager::handleUpdates] removing old view from:",
                  static_cast<unsigned>(m_currentId), " at index: 0 of manager ", static_cast<void const*>(this));
    if (m_currentView != nullptr)
    {
        // Done before the removal, because unsubscribing needs the view's feature and removeWidget
        // sets m_currentView to null.
        stopObservingFocus(m_currentView);
        removeWidget(m_currentView);
    }
    // The upcoming view moves up even if it is null, which leaves the manager without a view, as
    // popupRemoval intends. An observed upcoming view stays observed, since only its role changes.
    m_currentView = m_upcomingView;
    m_currentId = m_upcomingId;
    m_upcomingView = nullptr;
    m_upcomingId = NoId;
    setFocusedIndex(0);
}

void KlyViewManagerImpl::removePopupAnimation()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::handleUpdates] removing popoup animation from:", static_cast<unsigned>(m_currentId),
                  " at index: 1 of manager ", static_cast<void const*>(this));
    removeWidget(m_animations[PopupAnimation]);
}

void KlyViewManagerImpl::removeTransitionAnimation()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::handleUpdates] removing transition animation from:", static_cast<unsigned>(m_currentId),
                  " at index: 2 of manager ", static_cast<void const*>(this));
    removeWidget(m_animations[TransitionAnimation]);
}

void KlyViewManagerImpl::removeViewOnOffAnimations()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelInfo,
                  "[ViewManager::handleUpdates] removing view on and off animation from:",
                  static_cast<unsigned>(m_currentId), " at index: 3 and 2 of manager ", static_cast<void const*>(this));
    removeWidget(m_animations[ViewOffAnimation]);
    removeWidget(m_animations[ViewOnAnimation]);
}

void KlyViewManagerImpl::setFocusedIndex(int32_t value)
{
    KlyCoreContext* c = context();
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::setFocusedIndex] ",
                  described(m_widget, c), "[ ", value, " ]");
    if (m_widget == nullptr || !m_focusedIndexRef.isResolved())
        return;
    KlyWidgetFeatureModel* autoFocus = m_widget->hasFeature(c, m_focusedIndexRef.typeIndex);
    if (autoFocus != nullptr)
        autoFocus->writeValue(c, m_focusedIndexRef.propertyIndex, KLY_TYPE_INT32, &value, sizeof value);
}

// Returns null for a missing view, an unresolved reference or a view without the feature, so
// callers need only one check.
KlyWidgetFeatureModel* KlyViewManagerImpl::focusFeature(KlyWidgetModel* view)
{
    if (view == nullptr || !m_focusableRef.isResolved())
        return nullptr;
    return view->hasFeature(context(), m_focusableRef.typeIndex);
}

void KlyViewManagerImpl::observeFocus(KlyWidgetModel* view)
{
    KlyWidgetFeatureModel* feature = focusFeature(view);
    if (feature == nullptr)
        return;
    // At most one view is tracked. Observing the upcoming view therefore ends the subscription on
    // the previous one.
    if (m_observedView != nullptr && m_observedView != view)
        stopObservingFocus(m_observedView);
    KlyViewManagerImpl* self = this;
    // The address of this manager is the subscription key, and stopObservingFocus must pass the
    // same one to find it. m_observedView changes only if the subscription succeeded.
    if (feature->subscribe(context(), m_focusableRef.propertyIndex, reinterpret_cast<uintptr_t>(this),
                           KlyFunctor0<void>::fromCallable([self]() { self->onFocusableChanged(); }), false))
        m_observedView = view;
}

void KlyViewManagerImpl::stopObservingFocus(KlyWidgetModel* view)
{
    KlyWidgetFeatureModel* feature = focusFeature(view);
    if (feature != nullptr)
        feature->removeObserver(context(), m_focusableRef.propertyIndex, reinterpret_cast<uintptr_t>(this));
    // Another view may be the observed one, for example the upcoming view while the old one is
    // being removed, and its entry must then survive.
    if (m_observedView == view)
        m_observedView = nullptr;
}

void KlyViewManagerImpl::onFocusableChanged()
{
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::callUpdateFocusSubscription] ",
                  described(m_currentView, context()));
    // Starts a dialog round on the scene, so that a changed focusable value is taken into account
    // without waiting for other events.
    if (scene() != nullptr)
        scene()->handleDialogRound();
}

bool KlyViewManagerImpl::isFocusable(KlyCreationRecord* record)
{
    (void)record;
    // During a change the new view decides, even though the old one is still present.
    KlyWidgetModel* view = m_upcomingView != nullptr ? m_upcomingView : m_currentView;
    if (view == nullptr)
        return false;
    KlyCoreContext* c = context();
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::isFocusable] ", described(view, c));
    KlyWidgetFeatureModel* feature = focusFeature(view);
    if (feature == nullptr)
    {
        klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug,
                      "[ViewManager::isFocusable] result no focusable feature ", described(view, c));
        return false;
    }
    // A failed read counts as 0 and so as not focusable.
    int32_t value = 0;
    if (feature->readValue(c, m_focusableRef.propertyIndex, KLY_TYPE_INT32, &value, sizeof value) !=
        KlyPropertyStatus::OK)
        value = 0;
    klyres::trace(KLY_DisplayManager_ViewManager, TraceLevelDebug, "[ViewManager::isFocusable] result: ", value);
    // Only 1, 2 and 3 make the view focusable; 0, negative values and anything from 4 up do not.
    return value >= 1 && value <= 3;
}
