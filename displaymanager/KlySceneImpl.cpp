/*
 * Keeps the dialogs of a scene as children of the scene widget and drives them in rounds.
 * setDialogs brings them into the order of a given list; dialogRound asks them for their state,
 * passes removals and hides on and sets the focused index; handleRound then lets m_observers apply
 * what was recorded. The children before m_offset belong to the scene itself, so a dialog position
 * is a child index minus m_offset. While m_staging is set, m_staged holds the valid dialog order
 * and the children lag behind until applyStaging. init must run before dialogs are added, as it
 * fixes m_offset.
 */
#include "KlySceneImpl.h"

#include <algorithm>

#include "KlyCoreContext.h"
#include "KlyDisplayManagerTrace.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyFocusManager.h"
#include "KlyStateMachineHandle.h"
#include "KlyViewFactory.h"
#include "KlyViewManagerImpl.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryObjects.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

namespace {

// Start value of both indexes of a reference, until the factory resolves them.
uint16_t const NoIndex = 0xFFFF;

void setRef(PropertyRef& ref, char const* type, char const* property)
{
    ref.typeName = type;
    ref.typeIndex = NoIndex;
    ref.propertyName = property;
    ref.propertyIndex = NoIndex;
}

// Writes only through resolved references.
void writeInt32(KlyPropertyContainer* container, KlyCoreContext* c, PropertyRef const& ref, int32_t value)
{
    if (container != nullptr && ref.isResolved())
        container->writeValue(c, ref.propertyIndex, KLY_TYPE_INT32, &value, sizeof value);
}

void writeBool(KlyPropertyContainer* container, KlyCoreContext* c, PropertyRef const& ref, bool value)
{
    uint8_t b = value ? 1 : 0;
    if (container != nullptr && ref.isResolved())
        container->writeValue(c, ref.propertyIndex, KLY_TYPE_BOOL, &b, 1);
}

// A null text leaves the former value in place, which createDialog relies on for a state machine
// without a name.
void writeText(KlyPropertyContainer* container, KlyCoreContext* c, PropertyRef const& ref, char const* text)
{
    if (container == nullptr || !ref.isResolved() || text == nullptr)
        return;
    kly::container::String s(text);
    container->writeObject(c, ref.propertyIndex, KLY_TYPE_STRING, &s);
}

} // namespace

// The references get their names first, since resolving starts from them. Without a factory they
// stay unresolved and the write helpers do nothing; viewManagerClass is not set then, but
// createDialog returns early on a null factory. AutoFocus and StateFocused are features, not
// widget classes, so they go through resolveFeatureProperties.
void KlyDialogManagerPolicy::init(KlyViewFactory* viewFactory)
{
    factory = viewFactory;
    setRef(scene[SceneName], "KlyVisualScene", "name");
    setRef(scene[SceneWidth], "KlyVisualScene", "width");
    setRef(scene[SceneHeight], "KlyVisualScene", "height");
    setRef(scene[SceneId], "KlyVisualScene", "sceneId");
    setRef(viewManager[ManagerName], "KlyViewManager", "name");
    setRef(viewManager[ManagerVisible], "KlyViewManager", "visible");
    setRef(viewManager[ManagerX], "KlyViewManager", "x");
    setRef(viewManager[ManagerY], "KlyViewManager", "y");
    setRef(viewManager[ManagerWidth], "KlyViewManager", "width");
    setRef(viewManager[ManagerHeight], "KlyViewManager", "height");
    setRef(autoFocus[InitFocus], "AutoFocus", "initFocus");
    setRef(autoFocus[FocusedIndex], "AutoFocus", "focusedIndex");
    setRef(autoFocus[FocusFlow], "AutoFocus", "focusFlow");
    setRef(stateFocused[Focusable], "StateFocused", "focusable");
    setRef(stateFocused[Focused], "StateFocused", "focused");
    if (factory == nullptr)
        return;
    viewManagerClass = factory->getWidgetClassIndex("KlyViewManager");
    factory->resolveProperties(scene, SceneRefCount);
    factory->resolveProperties(viewManager, ManagerRefCount);
    factory->resolveFeatureProperties(autoFocus, AutoFocusRefCount);
    factory->resolveFeatureProperties(stateFocused, StateFocusedRefCount);
}

// Works on its own copy of the record, so later changes to the caller's record do not arrive here;
// m_observers gets the address of that copy. A null record is replaced by a default one.
KlySceneImpl::KlySceneImpl(KlyCreationRecord* record, KlyWidgetModel* sceneWidget)
    : m_record(record != nullptr ? *record : KlyCreationRecord()),
      m_sceneWidget(sceneWidget),
      m_observers(&m_record),
      m_offset(0),
      m_configuration(nullptr),
      m_focusManager(nullptr),
      m_animator(nullptr),
      m_extension(nullptr),
      m_rendererLink(nullptr),
      m_inRound(false),
      m_dialogRoundRequested(false),
      m_staging(false),
      m_stagedReorder(true)
{
    KlyCoreContext* c = context();
    m_policy.init(c != nullptr ? c->getViewFactory() : nullptr);
    // Set before any dialog record is copied from m_record, so that the copies name this scene as
    // their root too.
    m_record.sceneRoot = this;
    m_offset = childCount();
}

// The dialog records belong to this object, so nothing made with one of them may use it beyond
// this point.
KlySceneImpl::~KlySceneImpl()
{
    m_sceneCallback.reset();
    for (KlyCreationRecord* r : m_dialogRecords)
        kly::memory::destroy(r);
}

// Finds or makes the record for a dialog's context. Null or the scene's own context gives m_record
// itself; another context gets a copy of m_record with its own widgetContext, which later calls
// reuse. The array stores pointers, not records, so an address handed out stays valid when the
// array grows. Null means that no memory was left.
KlyCreationRecord* KlySceneImpl::dialogRecord(KlyCoreContext* context)
{
    if (context == nullptr || context == m_record.widgetContext)
        return &m_record;
    for (KlyCreationRecord* r : m_dialogRecords)
    {
        if (r->widgetContext == context)
            return r;
    }
    KlyCreationRecord* r = kly::memory::make<KlyCreationRecord>(m_record);
    if (r == nullptr)
        return nullptr;
    r->widgetContext = context;
    if (!m_dialogRecords.tryAppend(r))
    {
        // A record missing from the list would not be freed by the destructor, so it goes at once.
        kly::memory::destroy(r);
        return nullptr;
    }
    return r;
}

// Copies made earlier do not follow m_record, so this has to run after its renderer link or touch
// resolver changes. Records made later copy the current values by themselves.
void KlySceneImpl::shareRecordWords()
{
    for (KlyCreationRecord* r : m_dialogRecords)
    {
        r->rendererLink = m_record.rendererLink;
        r->touchResolver = m_record.touchResolver;
    }
}

void KlySceneImpl::init(KlyCreationRecord const* record)
{
    (void)record;
    // The stream's own children of the scene widget came after the
    // construction; the dialogs follow them.
    m_offset = childCount();
}

uint32_t KlySceneImpl::childCount()
{
    return m_sceneWidget != nullptr ? m_sceneWidget->getChildCount(context()) : 0;
}

// 0 stands for a missing widget, an unresolved reference and a failed read alike, and is also the
// property's default, so a caller cannot tell these apart.
int32_t KlySceneImpl::getSceneId()
{
    int32_t id = 0;
    PropertyRef const& ref = m_policy.scene[KlyDialogManagerPolicy::SceneId];
    if (m_sceneWidget == nullptr || !ref.isResolved() ||
        m_sceneWidget->readValue(context(), ref.propertyIndex, KLY_TYPE_INT32, &id, sizeof id) != KlyPropertyStatus::OK)
        return 0;
    return id;
}

// Without staging, each child from m_offset on counts, even one for which dialogAt answers null.
// The comparison keeps the unsigned difference from wrapping: 1 child with an m_offset of 2 gives
// 0.
uint32_t KlySceneImpl::getDialogCount()
{
    if (m_staging)
        return static_cast<uint32_t>(m_staged.size());
    uint32_t n = childCount();
    return n > m_offset ? n - m_offset : 0;
}

// Null for a position past the end and, without staging, for a child that is no view manager, so
// loops up to getDialogCount have to check the answer.
KlyViewManagerImpl* KlySceneImpl::dialogAt(uint32_t position)
{
    if (m_staging)
        return position < m_staged.size() ? m_staged[position] : nullptr;
    if (m_sceneWidget == nullptr || position >= getDialogCount())
        return nullptr;
    KlyWidgetModel* child = m_sceneWidget->getChild(context(), m_offset + position);
    return klyViewManagerOf(m_policy.factory, child);
}

KlyViewManager* KlySceneImpl::getDialog(uint32_t index)
{
    return dialogAt(index);
}

// position is written on success only. dialog must not be null: without staging, null would match
// the first child that is no view manager.
bool KlySceneImpl::findDialog(KlyViewManager* dialog, uint32_t from, uint32_t& position)
{
    if (m_staging)
    {
        for (size_t p = from, n = m_staged.size(); p < n; ++p)
        {
            if (m_staged[p] == dialog)
            {
                position = static_cast<uint32_t>(p);
                return true;
            }
        }
        return false;
    }
    for (uint32_t p = from, n = getDialogCount(); p < n; ++p)
    {
        if (dialogAt(p) == dialog)
        {
            position = p;
            return true;
        }
    }
    return false;
}

// Sends the children from the smaller index up to, but not including, the larger one to the end,
// one at a time and in their order. Each removal closes the gap, so low stays the index to take
// from. With A B C D, a = 3 and b = 1, the steps are A C D B and A D B C: D has reached index 1.
// Swapping a and b makes no difference.
void KlySceneImpl::rotate(uint32_t a, uint32_t b)
{
    KlyCoreContext* c = context();
    uint32_t low = a < b ? a : b;
    uint32_t times = a < b ? b - a : a - b;
    for (uint32_t i = 0; i < times; ++i)
    {
        KlyWidgetModel* w = m_sceneWidget->getChild(c, low);
        if (w == nullptr)
            return;
        m_sceneWidget->removeChild(c, low);
        m_sceneWidget->addChild(c, w);
    }
}

// Appends the widget, then sends the dialogs from position on behind it, so the new one lands at
// position and the others keep their order. appendDialog can end the staging, so m_staging has to
// be tested after that call, not before.
bool KlySceneImpl::insertDialog(KlyWidgetModel* widget, uint32_t position)
{
    if (m_sceneWidget == nullptr || widget == nullptr || !appendDialog(widget))
        return false;
    if (m_staging)
    {
        KlyViewManagerImpl** s = m_staged.data();
        // The last entry moves to position and those after it shift by one: A B C D with position
        // 1 becomes A D B C.
        std::rotate(s + position, s + m_staged.size() - 1, s + m_staged.size());
    }
    else
        rotate(childCount() - 1, m_offset + position);
    return true;
}

// Brings the dialog at the larger index to the smaller one; those passed over go behind the last
// dialog. Moving from 2 to 1 in A B C D gives A C D B, so B and D change their relative order.
// setDialogs can live with that: it places from the front, and what lies behind is still to be
// placed or hidden.
void KlySceneImpl::moveDialog(uint32_t from, uint32_t to)
{
    if (!m_staging)
    {
        rotate(m_offset + from, m_offset + to);
        return;
    }
    // What rotate does to the children: those from the smaller index up to
    // the larger one go behind the rest.
    uint32_t low = from < to ? from : to;
    uint32_t high = from < to ? to : from;
    KlyViewManagerImpl** s = m_staged.data();
    std::rotate(s + low, s + high, s + m_staged.size());
}

// While staging, the widget becomes a child at once, at the end, and is listed in m_staged as
// well. Both must hold the same widgets, so a failed addChild takes the list entry back. A widget
// that cannot be staged ends the staging: the order so far is applied and the widget goes to the
// children directly.
bool KlySceneImpl::appendDialog(KlyWidgetModel* widget)
{
    if (m_sceneWidget == nullptr || widget == nullptr)
        return false;
    if (m_staging)
    {
        KlyViewManagerImpl* dialog = klyViewManagerOf(m_policy.factory, widget);
        if (dialog == nullptr || dialog->getWidget() != widget || !m_staged.tryAppend(dialog))
            applyStaging();
        else if (!m_sceneWidget->addChild(context(), widget))
        {
            m_staged.popBack();
            return false;
        }
        else
            return true;
    }
    return m_sceneWidget->addChild(context(), widget);
}

// Copies the current dialog order into m_staged, so that setDialogs can shuffle pointers instead
// of removing and adding children at each step. When memory is short or a child is no proper
// dialog, staging is not entered and the other methods work on the children themselves.
void KlySceneImpl::beginStaging()
{
    m_staged.clear();
    if (!m_stagedReorder || m_sceneWidget == nullptr)
        return;
    KlyCoreContext* c = context();
    uint32_t n = getDialogCount();
    if (!m_staged.tryReserve(n))
        return;
    for (uint32_t p = 0; p < n; ++p)
    {
        KlyWidgetModel* child = m_sceneWidget->getChild(c, m_offset + p);
        KlyViewManagerImpl* dialog = klyViewManagerOf(m_policy.factory, child);
        if (dialog == nullptr || dialog->getWidget() != child)
        {
            m_staged.clear();
            return;
        }
        m_staged.tryAppend(dialog);
    }
    // Set last: getDialogCount above has to count the children, and a list given up halfway must
    // not pass for the dialog order.
    m_staging = true;
}

// Brings the children into the staged order with few removals. With children A B C D and the
// staged order A C B D, the front A C is kept, D and B are taken out, and B D is appended. Without
// staging the call does nothing, so setDialogs can make it even if appendDialog ended the staging
// early.
void KlySceneImpl::applyStaging()
{
    if (!m_staging)
        return;
    m_staging = false;
    KlyCoreContext* c = context();
    uint32_t n = childCount();
    // The longest front of the staged order that the children already hold
    // in that order stays.
    size_t kept = 0;
    for (uint32_t i = m_offset; i < n && kept < m_staged.size(); ++i)
    {
        if (m_sceneWidget->getChild(c, i) == m_staged[kept]->getWidget())
            ++kept;
    }
    // The others are taken out (from the back: no gap closes in front of
    // one still to go; every widget is a child once, so the kept ones are
    // met in reverse order) and appended in the staged order.
    size_t next = kept;
    // i runs one above the child index because it is unsigned: counting the index itself down to
    // an m_offset of 0 would wrap instead of ending.
    for (uint32_t i = n; i > m_offset; --i)
    {
        if (next > 0 && m_sceneWidget->getChild(c, i - 1) == m_staged[next - 1]->getWidget())
            --next;
        else
            m_sceneWidget->removeChild(c, i - 1);
    }
    for (size_t k = kept; k < m_staged.size(); ++k)
        m_sceneWidget->addChild(c, m_staged[k]->getWidget());
    m_staged.clear();
}

// Builds a dialog widget with its two focus features and connects the state machine. It is not
// made a child of the scene here; setDialogs does that. A missing factory, record, widget or view
// manager gives null.
KlyViewManager* KlySceneImpl::createDialog(KlyStateMachineHandle* stateMachine, KlyCoreContext* context)
{
    KlyViewFactory* f = m_policy.factory;
    if (f == nullptr)
        return nullptr;
    KlyCreationRecord* record = dialogRecord(context);
    if (record == nullptr)
        return nullptr;
    // Taken from the record, because the parameter may be null.
    KlyCoreContext* c = record->widgetContext;
    KlyWidgetModel* widget = f->createWidget(m_policy.viewManagerClass, nullptr, record);
    if (widget == nullptr)
        return nullptr;
    PropertyRef const* vm = m_policy.viewManager;
    writeText(widget, c, vm[KlyDialogManagerPolicy::ManagerName], "DialogManager");
    writeInt32(widget, c, vm[KlyDialogManagerPolicy::ManagerX], 0);
    writeInt32(widget, c, vm[KlyDialogManagerPolicy::ManagerY], 0);
    writeInt32(widget, c, vm[KlyDialogManagerPolicy::ManagerWidth], 0);
    writeInt32(widget, c, vm[KlyDialogManagerPolicy::ManagerHeight], 0);
    writeBool(widget, c, vm[KlyDialogManagerPolicy::ManagerVisible], true);
    PropertyRef const* sf = m_policy.stateFocused;
    PropertyRef const* af = m_policy.autoFocus;
    KlyWidgetFeatureModel* stateFocused =
        f->createFeature(sf[KlyDialogManagerPolicy::Focusable].typeIndex, widget, record);
    KlyWidgetFeatureModel* autoFocus = f->createFeature(af[KlyDialogManagerPolicy::FocusedIndex].typeIndex, widget, record);
    // A missing feature is reported but does not stop the dialog, which is then returned without
    // the focus values.
    if (stateFocused == nullptr || autoFocus == nullptr)
    {
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("KlyDisplayManager");
        report.text.appendUTF8("Failure in resolving KlyScene properties");
    }
    else
    {
        writeBool(stateFocused, c, sf[KlyDialogManagerPolicy::Focused], true);
        writeInt32(stateFocused, c, sf[KlyDialogManagerPolicy::Focusable], 3);
        writeInt32(autoFocus, c, af[KlyDialogManagerPolicy::InitFocus], 0);
        writeInt32(autoFocus, c, af[KlyDialogManagerPolicy::FocusedIndex], 0);
        writeInt32(autoFocus, c, af[KlyDialogManagerPolicy::FocusFlow], 1);
    }
    // Replaces the name written above; without a state machine, or with a null name,
    // "DialogManager" stays.
    if (stateMachine != nullptr)
        writeText(widget, c, vm[KlyDialogManagerPolicy::ManagerName], stateMachine->getName());
    KlyViewManagerImpl* dialog = klyViewManagerOf(f, widget);
    if (dialog == nullptr)
    {
        // A widget without a view manager cannot be a dialog.
        klyres::trace(KLY_DisplayManager_Scene, TraceLevelError,
                      "[KlySceneImpl<Base,DialogManagerPolicy>::createDialog] the dialog widget has no view manager");
        // The widget has not been handed to anyone yet, so it is taken down here, with the record
        // it was made with.
        f->prepareWidgetForDeletion(widget, record);
        f->destroyView(widget, record);
        return nullptr;
    }
    dialog->setStateMachine(stateMachine);
    return dialog;
}

// The state machine is let go first. A window dialog that is not hidden merely enters NoView here;
// dialogRound passes it to remove once handleUpdates answers Stopped, so the dialog can outlive
// this call. A dialog that is not in the window goes to remove directly.
void KlySceneImpl::closeDialog(KlyViewManager* dialog)
{
    if (dialog == nullptr)
        return;
    dialog->setStateMachine(nullptr);
    // A hidden dialog is on its way out of the window (its hide is recorded
    // or applied) and no round would handle it again: it is removed.
    uint32_t position = 0;
    if (findDialog(dialog, 0, position) &&
        static_cast<KlyViewManagerImpl*>(dialog)->getState() != KlyViewManagerImpl::HiddenView)
        dialog->enterView(KlyViewManagerImpl::NoView);
    else
        remove(dialog->getWidget());
}

// Makes the window show the listed dialogs in list order and hides those behind them. With A B C
// in the window and the list C D, C moves to the front (C A B), D is inserted at 1 (C D A B), and
// A and B are hidden. An empty list hides every dialog found. Hidden dialogs remain children here;
// a later dialogRound hands them to hide.
void KlySceneImpl::setDialogs(KlyViewManager* const* dialogs, uint32_t count)
{
    beginStaging();
    bool orderChanged = false;
    uint32_t position = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyViewManager* d = dialogs != nullptr ? dialogs[i] : nullptr;
        if (d == nullptr)
        {
            // A null entry uses up a position and leaves the dialog there neither shown nor
            // hidden. A null array counts as all null: with count 3, the first three dialogs stay
            // as they are and the rest are hidden.
            ++position;
            continue;
        }
        // A dialog listed twice stays where its first entry put it.
        bool placed = false;
        for (uint32_t k = 0; k < i && !placed; ++k)
            placed = dialogs[k] == d;
        // position is not advanced, so the list A A B puts B at 1, not 2.
        if (placed)
            continue;
        KlyViewManagerImpl* dialog = static_cast<KlyViewManagerImpl*>(d);
        // Listed again before the hide of its hidden state was applied: the
        // hide is taken back (a show cancels it), so the dialog stays.
        if (m_observers.isPending(dialog->getWidget(), KlySceneObservers::OpHide))
            show(dialog->getWidget());
        // Taken anew for each entry, as added dialogs change the count.
        uint32_t n = getDialogCount();
        uint32_t found = 0;
        // A dialog of the window, wherever it stands (null entries advance
        // the position past dialogs left in place), is moved to the position
        // or the end, never added again.
        if (findDialog(dialog, 0, found))
        {
            // A position past the end is cut to the last one; n is at least 1 here, because the
            // dialog was found.
            uint32_t to = position < n ? position : n - 1;
            dialog->show();
            if (found > to)
                moveDialog(found, to);
            else if (found < to)
            {
                // To the end, then back to its position.
                moveDialog(found, found + 1);
                // With A B C D and A bound for 2, the first call gives B C D A and this one sends
                // D behind A: B C A D.
                moveDialog(n - 1, to);
            }
            // Only dialogs that were already in the window and moved count as a new order; added
            // ones are announced through add.
            orderChanged = orderChanged || found != to;
        }
        else if (position < n)
        {
            if (insertDialog(dialog->getWidget(), position))
            {
                dialog->show();
                add(dialog->getWidget());
            }
        }
        else if (appendDialog(dialog->getWidget()))
        {
            dialog->show();
            add(dialog->getWidget());
        }
        ++position;
    }
    for (uint32_t p = position, n = getDialogCount(); p < n; ++p)
    {
        KlyViewManagerImpl* d = dialogAt(p);
        if (d != nullptr)
            d->hide();
    }
    // The children must have their final order before reordered is called.
    applyStaging();
    if (orderChanged)
        reordered(m_sceneWidget);
}

// Handles the dialogs once and picks the one to get the focus. The walk uses a snapshot, because
// handling one dialog can take others out of the children and shift the positions behind them.
void KlySceneImpl::dialogRound()
{
    kly::memory::GrowArray<KlyViewManagerImpl*> snapshot;
    for (uint32_t p = 0, n = getDialogCount(); p < n; ++p)
    {
        KlyViewManagerImpl* d = dialogAt(p);
        if (d != nullptr && !snapshot.tryAppend(d))
            klyres::trace(KLY_DisplayManager_Scene, TraceLevelError,
                          "[KlySceneImpl<Base,DialogManagerPolicy>::handleSmallRound] no memory for the dialog list");
    }
    uint32_t stayed = 0;
    uint32_t candidate = 0;
    for (KlyViewManagerImpl* d : snapshot)
    {
        // A dialog whose removal or hide another dialog's animation start
        // applied during this round has left the window: it is not handled
        // again.
        if (d->getWidget() == nullptr || d->getWidget()->getParent() != m_sceneWidget)
            continue;
        KlyViewManagerImpl::State state = d->handleUpdates(&m_record);
        if (state == KlyViewManagerImpl::Stopped)
        {
            klyres::trace(KLY_DisplayManager_Scene, TraceLevelDebug,
                          "[KlySceneImpl<Base,DialogManagerPolicy>::handleSmallRound] removing popup ",
                          static_cast<void const*>(d));
            remove(d->getWidget());
        }
        else if (state == KlyViewManagerImpl::HiddenView)
        {
            klyres::trace(KLY_DisplayManager_Scene, TraceLevelDebug,
                          "[KlySceneImpl<Base,DialogManagerPolicy>::handleSmallRound] hide popup ",
                          static_cast<void const*>(d));
            hide(d->getWidget());
        }
        else
        {
            // Shown again before the hide of its hidden state was applied:
            // the hide is taken back (a show cancels it).
            if (m_observers.isPending(d->getWidget(), KlySceneObservers::OpHide))
                show(d->getWidget());
            // The last focusable dialog wins, as a later one overwrites candidate. stayed leaves
            // out removed and hidden dialogs, so the index fits the children once those are gone.
            // With m_offset 2 and four dialogs that are removed, focusable, not focusable and
            // focusable, candidate ends at 2 and the focused index is 4.
            if (d->isFocusable(&m_record))
                candidate = stayed;
            ++stayed;
        }
    }
    // When no dialog is focusable, candidate is still 0 and the index is m_offset, the place of
    // the first dialog.
    setFocusedIndex(static_cast<int32_t>(m_offset + candidate));
}

// Writes a child index, with m_offset already added, to the AutoFocus feature of the scene widget.
// A scene widget without that feature leaves the focus unchanged and gives an error trace.
void KlySceneImpl::setFocusedIndex(int32_t index)
{
    KlyCoreContext* c = context();
    PropertyRef const& ref = m_policy.autoFocus[KlyDialogManagerPolicy::FocusedIndex];
    KlyWidgetFeatureModel* feature =
        m_sceneWidget != nullptr && ref.typeIndex != NoIndex ? m_sceneWidget->hasFeature(c, ref.typeIndex) : nullptr;
    if (feature == nullptr)
    {
        klyres::trace(KLY_DisplayManager_Scene, TraceLevelError,
                      "[KlySceneImpl<Base,DialogManagerPolicy>::setFocusedIndex] Could not update focused index to ",
                      index, " feature missing");
        return;
    }
    // An unresolved reference is turned into an error status, so it ends in the same failure trace
    // as a refused write.
    KlyPropertyStatus status = ref.isResolved()
                                   ? feature->writeValue(c, ref.propertyIndex, KLY_TYPE_INT32, &index, sizeof index)
                                   : KlyPropertyStatus::IndexOutOfRange;
    if (status == KlyPropertyStatus::OK)
        klyres::trace(KLY_DisplayManager_Scene, TraceLevelDebug,
                      "[KlySceneImpl<Base,DialogManagerPolicy>::setFocusedIndex] Setting focus to: ", index);
    else
        klyres::trace(KLY_DisplayManager_Scene, TraceLevelError,
                      "[KlySceneImpl<Base,DialogManagerPolicy>::setFocusedIndex] Setting focus to: ", index,
                      " failed:", static_cast<unsigned>(status));
}

// Clean-up comes first, then the dialogs, then handleSmallRound, so removals and hides recorded by
// this dialogRound are handled in the same call. m_inRound stays set throughout, which makes
// handleDialogRound leave a request instead of starting a nested round.
uint32_t KlySceneImpl::handleRound()
{
    m_inRound = true;
    m_observers.processCleanUp();
    dialogRound();
    m_observers.handleSmallRound();
    if (m_dialogRoundRequested)
    {
        // A focus change reported during the round: its dialog round runs
        // once, now; what it records is applied in the next round.
        dialogRound();
        // Cleared after the extra round, so a request raised during it is dropped and cannot start
        // another.
        m_dialogRoundRequested = false;
    }
    m_inRound = false;
    return m_observers.requestProcessingStep();
}

// Runs the dialogs alone, without clean-up or handleSmallRound, so what it records waits for the
// next handleRound. Called from inside a round it leaves a request and returns 0, because a nested
// walk would change dialogs the outer one is still handling.
uint32_t KlySceneImpl::handleDialogRound()
{
    if (m_inRound)
    {
        m_dialogRoundRequested = true;
        return 0;
    }
    m_inRound = true;
    dialogRound();
    m_inRound = false;
    // A request left while this round ran is dropped; only handleRound answers one with an extra
    // round.
    m_dialogRoundRequested = false;
    return m_observers.requestProcessingStep();
}

// Closes the dialogs and has the scene widget's removal announced to m_observers. The dialogs are
// collected first, because closing one can change the positions of the others.
void KlySceneImpl::shutdownScene()
{
    kly::memory::GrowArray<KlyViewManagerImpl*> dialogs;
    for (uint32_t p = 0, n = getDialogCount(); p < n; ++p)
        if (KlyViewManagerImpl* d = dialogAt(p))
            dialogs.tryAppend(d);
    for (KlyViewManagerImpl* d : dialogs)
        closeDialog(d);
    m_observers.pretendRemoval(m_sceneWidget);
    // Dialogs that merely entered NoView need a round to be removed, so the rounds are run here.
    // The second one begins with processCleanUp, which thus runs again after the handleSmallRound
    // of the first.
    handleRound();
    handleRound();
}

void KlySceneImpl::setFocusedWidget(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    if (m_focusManager != nullptr)
    {
        // The focus manager takes the widget only.
        (void)record;
        m_focusManager->setFocusedWidget(widget);
    }
}

// Null also when there is no focus manager, so null alone does not tell that nothing has the
// focus.
KlyWidgetModel* KlySceneImpl::getFocusedWidget()
{
    return m_focusManager != nullptr ? m_focusManager->getFocusedWidget() : nullptr;
}
