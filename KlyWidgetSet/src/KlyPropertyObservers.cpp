// Observers of properties, the subscriptions of a property to its sources,
// the deferred notification at the next step marker and the observe walk.
#include "KlyPropertyContainerImpl.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDatapoolAccess.h"
#include "KlyPropertyContainerTrace.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "trace/KlyTraceServer.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

// Group and event of the step marker that every processing round starts with.
unsigned const StepMarkerGroup = 5;
unsigned const StepMarkerEvent = 1;
// Within this group the event number is the datapool item number itself, as subscribeItem and
// dropItem pass it.
unsigned const DatapoolGroup = 4;

// Folds a missing context and a missing event system into one null result, so callers test a
// single pointer.
KlyInternalEventSystemImpl* events(KlyCoreContext* context)
{
    return context != nullptr ? context->getEventSystem() : nullptr;
}

bool debugOn()
{
    return KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelDebug);
}

// The level is tested before the String is built, so with debug tracing off no text is put
// together. A null suffix ends the line after the index.
void traceIndex(char const* prefix, uint16_t index, char const* suffix)
{
    if (!debugOn())
        return;
    String line(prefix);
    line.append(static_cast<unsigned>(index));
    if (suffix != nullptr)
        line.appendUTF8(suffix);
    TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
}

// The arguments between and b are read only when two is true; callers with one number pass nullptr
// and 0. With index 3 and item 17 the line ends in "to 3 forwading subscribtion to datapool id
// :17".
void traceIndexNumbers(char const* prefix, uint16_t index, char const* text, uint32_t a, char const* between,
                       uint32_t b, bool two)
{
    if (!debugOn())
        return;
    String line(prefix);
    line.append(static_cast<unsigned>(index));
    line.appendUTF8(text);
    line.append(static_cast<unsigned>(a));
    if (two)
    {
        line.appendUTF8(between);
        line.append(static_cast<unsigned>(b));
    }
    TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
}

// The number has its own flag because 0 is a value that may have to be printed, so it can't stand
// for "no number".
void traceUnsubscribe(char const* text, bool withNumber = false, uint32_t number = 0, char const* tail = nullptr)
{
    if (!debugOn())
        return;
    String line("[KlyPropertyContainerImpl::unsubscribe] ");
    line.appendUTF8(text);
    if (withNumber)
        line.append(static_cast<unsigned>(number));
    if (tail != nullptr)
        line.appendUTF8(tail);
    TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
}

} // namespace

// --- source subscriptions ---------------------------------------------------------

bool KlyPropertyContainerImpl::subscribeLink(KlyCoreContext* context, Kly_WV_LinkProperty const& link,
                                             KlyPropertyRecord& record, uint16_t index)
{
    // An unset link has no source to follow, which counts as success, so the caller's ok flag
    // stays as it was.
    if (link.target == nullptr)
        return true;
    // The guard lives until the return and so spans the call into the target container. If it is
    // not ok, the link is reported as failed and the target is left alone.
    LinkGuard guard(context);
    if (!guard.ok)
        return false;
    KlyPropertyContainerImpl* self = this;
    // The functor keeps the index, not the record, and propertyChanged checks that index against
    // the count on each call. It also holds raw pointers to this container and the context, so
    // both must outlive the subscription.
    KlyFunctor0<void> changed = KlyFunctor0<void>::fromCallable([self, context, index]() {
        self->propertyChanged(context, index);
    });
    // The record's address serves as observer id, and dropLink passes the same value to remove the
    // entry. If two links of one record lead to the same target property, the second call finds
    // the first one's entry and they share it. The last argument is false, so wiring a link starts
    // no observe walk.
    return link.target->subscribe(context, link.propertyIndex, reinterpret_cast<uintptr_t>(&record), changed, false);
}

bool KlyPropertyContainerImpl::subscribeItem(KlyCoreContext* context, uint32_t item, KlyPropertyRecord& record,
                                             uint16_t index)
{
    KlyInternalEventSystemImpl* es = events(context);
    if (es == nullptr)
        return false;
    KlyPropertyContainerImpl* self = this;
    // The handle argument releases the delivered event after the call.
    KlyInternalEventSystemImpl::Handler handler =
        KlyInternalEventSystemImpl::Handler::fromCallable([self, context, index](KlyEventHandle) {
            self->propertyChanged(context, index);
        });
    // Group, item and record address together identify the subscription; dropItem has to pass the
    // same three.
    return es->Subscribe(SubscribeToEvent, DatapoolGroup, item, &record, handler);
}

void KlyPropertyContainerImpl::dropItem(KlyCoreContext* context, uint32_t item, KlyPropertyRecord& record)
{
    KlyInternalEventSystemImpl* es = events(context);
    if (es != nullptr)
        es->Unsubscribe(SubscribeToEvent, DatapoolGroup, item, &record);
}

// Ends what subscribeLink set up. With detach false the target stays in the link, so a later first
// observer can wire it again; with detach true the link is unset and later calls pass over it. The
// target is cleared last because the removal is called through it.
void KlyPropertyContainerImpl::dropLink(KlyCoreContext* context, Kly_WV_LinkProperty& link,
                                        KlyPropertyRecord& record, bool detach)
{
    if (link.target != nullptr)
    {
        LinkGuard guard(context);
        if (guard.ok)
            link.target->removeObserver(context, link.propertyIndex, reinterpret_cast<uintptr_t>(&record));
    }
    if (detach)
        link.target = nullptr;
}

// Takes back the step marker subscription made by propagateChange, which is keyed by the record's
// address.
void KlyPropertyContainerImpl::dropDeferred(KlyCoreContext* context, KlyPropertyRecord& record)
{
    KlyInternalEventSystemImpl* es = events(context);
    if (es != nullptr)
        es->Unsubscribe(SubscribeToEvent, StepMarkerGroup, StepMarkerEvent, &record);
}

// Wires one record to whatever its value is derived from, so that a change in a source ends in
// propertyChanged for this index. The flag ok is only cleared here, never set, so the caller has
// to start it at true. Each case needs its counterpart in unsubscribe.
void KlyPropertyContainerImpl::subscribeSources(KlyPropertyRecord& record, KlyCoreContext* context, uint16_t index,
                                                bool& ok)
{
    static char const* const prefix = "[KlyPropertyContainerImpl::subscribe] to ";
    // The meaning of this word depends on the kind: for a datapool item it is the item number
    // itself, for links, virtual properties and the list element kinds it is the address of a
    // descriptor.
    uintptr_t value = record.value;
    switch (record.implementationType())
    {
    // These kinds have no source to follow, so nothing is wired and ok is left untouched.
    case KlyPropertyImpl_None:
    case KlyPropertyImpl_Constant:
        return;
    // A script property can't be subscribed to, and the caller gets false.
    case KlyPropertyImpl_Script:
        ok = false;
        return;
    case KlyPropertyImpl_Link:
        traceIndex(prefix, index, " forwading subscribtion to other property");
        if (value != 0 && !subscribeLink(context, *reinterpret_cast<Kly_WV_LinkProperty*>(value), record, index))
            ok = false;
        return;
    case KlyPropertyImpl_DatapoolItem:
        traceIndexNumbers(prefix, index, " forwading subscribtion to datapool id :", static_cast<uint32_t>(value),
                          nullptr, 0, false);
        subscribeItem(context, static_cast<uint32_t>(value), record, index);
        return;
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
        traceIndex(prefix, index, " forwading subscribtion to trigger list");
        // Only a virtual property without a trigger script is wired here. The same test in
        // unsubscribe keeps both sides in step.
        if (value != 0 && reinterpret_cast<KlyVirtualProperty*>(value)->triggerScript == nullptr)
            subscribeVirtualProperty(record, context, false);
        return;
    case KlyPropertyImpl_LerDpC:
    {
        KlyLER_DP_C_Property* p = reinterpret_cast<KlyLER_DP_C_Property*>(value);
        if (p == nullptr)
            return;
        traceIndexNumbers(prefix, index, " forwading subscribtion to datapool id :", p->listItem, nullptr, 0, false);
        subscribeItem(context, p->listItem, record, index);
        return;
    }
    case KlyPropertyImpl_LerDpDp:
    {
        KlyLER_DP_DP_Property* p = reinterpret_cast<KlyLER_DP_DP_Property*>(value);
        if (p == nullptr)
            return;
        traceIndexNumbers(prefix, index, " forwading subscribtion to datapool id :", p->listItem, " and ",
                          p->indexItem, true);
        // Both items report the same index, so a change of the list or of the index item notifies
        // the same observers.
        subscribeItem(context, p->listItem, record, index);
        subscribeItem(context, p->indexItem, record, index);
        return;
    }
    case KlyPropertyImpl_LerWvDp:
    {
        KlyLER_WV_DP_Property* p = reinterpret_cast<KlyLER_WV_DP_Property*>(value);
        if (p == nullptr)
            return;
        traceIndex(prefix, index, " forwading subscribtion to widget variable and item");
        // A failed link clears ok but doesn't return early, so the index item is still subscribed.
        if (!subscribeLink(context, p->link, record, index))
            ok = false;
        subscribeItem(context, p->indexItem, record, index);
        return;
    }
    case KlyPropertyImpl_LerWvC:
    {
        KlyLER_WV_C_Property* p = reinterpret_cast<KlyLER_WV_C_Property*>(value);
        if (p == nullptr)
            return;
        traceIndex(prefix, index, " forwading subscribtion to widget variable and item");
        if (!subscribeLink(context, p->link, record, index))
            ok = false;
        return;
    }
    case KlyPropertyImpl_LerWvWv:
    {
        KlyLER_WV_WV_Property* p = reinterpret_cast<KlyLER_WV_WV_Property*>(value);
        if (p == nullptr)
            return;
        traceIndex(prefix, index, " forwading subscribtion to widget variable and item");
        // The two links are tried independently: if the list link fails, the index link is wired
        // all the same and ok stays false.
        if (!subscribeLink(context, p->listLink, record, index))
            ok = false;
        if (!subscribeLink(context, p->indexLink, record, index))
            ok = false;
        return;
    }
    case KlyPropertyImpl_LerDpWv:
    {
        KlyLER_DP_WV_Property* p = reinterpret_cast<KlyLER_DP_WV_Property*>(value);
        if (p == nullptr)
            return;
        traceIndex(prefix, index, " forwading subscribtion to widget variable and item");
        subscribeItem(context, p->listItem, record, index);
        if (!subscribeLink(context, p->indexLink, record, index))
            ok = false;
        return;
    }
    default:
        ok = false;
        return;
    }
}

// Undoes subscribeSources for the record's present kind and value, so it must run before either of
// them is replaced; afterwards the old sources could no longer be found. The detach flag is handed
// on to the links and to the virtual property.
void KlyPropertyContainerImpl::unsubscribe(KlyPropertyRecord& record, KlyCoreContext* context, bool detach)
{
    uintptr_t value = record.value;
    switch (record.implementationType())
    {
    // A constant has no source, but propagateChange may have left a notification waiting for the
    // step marker, and that is withdrawn here.
    case KlyPropertyImpl_Constant:
        dropDeferred(context, record);
        return;
    case KlyPropertyImpl_Link:
        traceUnsubscribe("removing subscription from other property");
        if (value != 0)
            dropLink(context, *reinterpret_cast<Kly_WV_LinkProperty*>(value), record, detach);
        return;
    case KlyPropertyImpl_DatapoolItem:
        traceUnsubscribe("removing subscription from datapool id :", true, static_cast<uint32_t>(value));
        dropItem(context, static_cast<uint32_t>(value), record);
        return;
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
        // Without detach only those virtual properties are released that subscribeSources would
        // have wired. With detach the ones with a trigger script are handled as well.
        if (value != 0 && (detach || reinterpret_cast<KlyVirtualProperty*>(value)->triggerScript == nullptr))
            unsubscribeVirtualProperty(record, context, detach);
        return;
    case KlyPropertyImpl_LerDpC:
    {
        KlyLER_DP_C_Property* p = reinterpret_cast<KlyLER_DP_C_Property*>(value);
        if (p == nullptr)
            return;
        traceUnsubscribe("removing subscribtion from datapool id :", true, p->listItem);
        dropItem(context, p->listItem, record);
        return;
    }
    case KlyPropertyImpl_LerDpDp:
    {
        KlyLER_DP_DP_Property* p = reinterpret_cast<KlyLER_DP_DP_Property*>(value);
        if (p == nullptr)
            return;
        // This line is built by hand because traceUnsubscribe takes only one number.
        if (debugOn())
        {
            String line("[KlyPropertyContainerImpl::unsubscribe] removing subscribtion from datapool id :");
            line.append(static_cast<unsigned>(p->listItem));
            line.appendUTF8(" and ");
            line.append(static_cast<unsigned>(p->indexItem));
            TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
        }
        dropItem(context, p->listItem, record);
        dropItem(context, p->indexItem, record);
        return;
    }
    case KlyPropertyImpl_LerWvDp:
    {
        KlyLER_WV_DP_Property* p = reinterpret_cast<KlyLER_WV_DP_Property*>(value);
        if (p == nullptr)
            return;
        traceUnsubscribe("removing subscription from widget variable and and id: ", true, p->indexItem);
        dropLink(context, p->link, record, detach);
        dropItem(context, p->indexItem, record);
        return;
    }
    case KlyPropertyImpl_LerWvC:
    {
        KlyLER_WV_C_Property* p = reinterpret_cast<KlyLER_WV_C_Property*>(value);
        if (p == nullptr)
            return;
        traceUnsubscribe("removing subscription from widget variable");
        dropLink(context, p->link, record, detach);
        return;
    }
    case KlyPropertyImpl_LerWvWv:
    {
        KlyLER_WV_WV_Property* p = reinterpret_cast<KlyLER_WV_WV_Property*>(value);
        if (p == nullptr)
            return;
        traceUnsubscribe("removing subscription at widget variables");
        dropLink(context, p->listLink, record, detach);
        dropLink(context, p->indexLink, record, detach);
        return;
    }
    case KlyPropertyImpl_LerDpWv:
    {
        KlyLER_DP_WV_Property* p = reinterpret_cast<KlyLER_DP_WV_Property*>(value);
        if (p == nullptr)
            return;
        traceUnsubscribe("removing subscribtion of item : ", true, p->listItem, " and widget variable");
        dropItem(context, p->listItem, record);
        dropLink(context, p->indexLink, record, detach);
        return;
    }
    // None and script properties end up here too; subscribeSources wires nothing for them, so
    // there is nothing to undo.
    default:
        return;
    }
}

// --- observers ---------------------------------------------------------------------

bool KlyPropertyContainerImpl::subscribe(KlyCoreContext* context, uint16_t index, uintptr_t observerId,
                                         KlyFunctor0<void> const& functor, bool observeNow)
{
    traceIndex("[subscribe] to ", index, nullptr);
    if (index >= m_count)
        return false;
    KlyPropertyRecord& r = m_records[index];
    // Such a record keeps no observer list. The call succeeds without storing the functor, and at
    // most one observe walk is made, whose result is not passed on.
    if (r.noObserver())
    {
        if (observeNow)
            observeRecord(r, context, 0);
        return true;
    }
    // Taken before the insertion changes the list head. Sources are wired once per record, for its
    // first observer; later ones share that wiring.
    bool first = r.observers == nullptr;
    KlyPropertyObserver* entry = r.observers;
    // An observer id occurs at most once per list, so subscribing again with the same id replaces
    // the functor instead of adding a second call.
    while (entry != nullptr && entry->observerId != observerId)
        entry = entry->next;
    if (entry != nullptr)
    {
        // The observer was removed during a running pass and now subscribes again before the
        // sweep. It goes back to Notifying, not Idle, so the running pass doesn't call it a second
        // time; the sweep then keeps it and sets it to Idle.
        if (entry->state == KlyPropertyObserver::RemovalRequested)
            entry->state = KlyPropertyObserver::Notifying;
        // The caller may hand in the very functor stored in this entry; assigning it to itself is
        // avoided.
        if (&entry->functor != &functor)
            entry->functor = functor;
    }
    else
    {
        // Memory and construction are separate steps, so each removal has to call the destructor
        // itself before freeMem.
        void* block = KlyMemoryManager::allocMem(sizeof(KlyPropertyObserver));
        if (block == nullptr)
        {
            if (KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelError))
                TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelError,
                                   String("[KlyPropertyContainerImpl::subscribe] Observer alloc failed"));
            return false;
        }
        entry = new (block) KlyPropertyObserver();
        entry->observerId = observerId;
        entry->functor = functor;
        entry->state = KlyPropertyObserver::Idle;
        // New entries go to the front. Subscribing A and then B means B is called first, and a
        // pass that is already moving along the list doesn't reach an entry added meanwhile.
        entry->next = r.observers;
        r.observers = entry;
    }
    // The entry is in the list before the sources are wired, so a source
    // that answers at once finds an observer.
    bool ok = true;
    if (first)
        subscribeSources(r, context, index, ok);
    // Depth 0 starts a new walk. Its result is dropped: the return value tells whether the sources
    // could be wired, not whether they could be observed.
    if (ok && observeNow)
        observeRecord(r, context, 0);
    return ok;
}

// Removes the entry at once when no pass is using it, otherwise leaves that to the sweep in
// notifyObservers. An unknown id or index is ignored, so removing twice does no harm.
void KlyPropertyContainerImpl::removeObserver(KlyCoreContext* context, uint16_t index, uintptr_t observerId)
{
    if (index >= m_count)
        return;
    KlyPropertyRecord& r = m_records[index];
    // Walking over the address of each next pointer lets the head be unlinked in the same way as
    // an entry in the middle.
    KlyPropertyObserver** link = &r.observers;
    while (*link != nullptr && (*link)->observerId != observerId)
        link = &(*link)->next;
    KlyPropertyObserver* entry = *link;
    if (entry == nullptr)
        return;
    // The entry's functor may be running right now, and the pass still reads its next pointer
    // afterwards. Freeing it here would pull both away, so it is only marked.
    if (entry->state != KlyPropertyObserver::Idle)
    {
        entry->state = KlyPropertyObserver::RemovalRequested;
        return;
    }
    *link = entry->next;
    entry->~KlyPropertyObserver();
    KlyMemoryManager::freeMem(entry);
    // The sources stay wired as long as one observer is left. The last one releases them, with
    // detach false so that the links keep their targets for the next subscriber.
    if (r.observers == nullptr)
        unsubscribe(r, context, false);
}

// Calls the observers of one record and afterwards tidies the list. The entry states carry the
// whole protocol: Idle means not yet called, Notifying means called or being called in this pass,
// RemovalRequested means to be freed by the sweep.
void KlyPropertyContainerImpl::notifyObservers(KlyPropertyRecord& record, KlyCoreContext* context)
{
    if (KLY_PropertyContainer_Property.isEnabled(kly::tracing::TraceLevelDebug))
    {
        String name;
        getPropertyName(name, context, indexOf(record));
        String line("[property_triggerd] ");
        line.append(name);
        TraceServer::trace(KLY_PropertyContainer_Property, kly::tracing::TraceLevelDebug, line);
    }
    if (record.observers == nullptr)
        return;
    // A pass already running on this record (an observer's call led here
    // again) has marked at least the entry it is calling: this pass calls
    // and leaves the sweep to it.
    bool nested = false;
    // The counter covers all records of this container, so a value above zero only makes the scan
    // worthwhile. The pass under way may belong to another record; the entry states decide.
    if (m_notifying != 0)
        for (KlyPropertyObserver* e = record.observers; e != nullptr; e = e->next)
            if (e->state != KlyPropertyObserver::Idle)
            {
                nested = true;
                break;
            }
    bool tracing = KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelDebug);
    ++m_notifying;
    // Each entry is called once per outermost pass: one that an outer or a
    // nested pass already called (or is calling) is passed over, so a
    // property whose observers lead back to it ends instead of recursing.
    for (KlyPropertyObserver* e = record.observers; e != nullptr; e = e->next)
    {
        if (e->state != KlyPropertyObserver::Idle)
            continue;
        // Marked before the call, so a functor that leads back here finds its own entry taken.
        // Take observers A and B: A's functor starts a nested pass, which skips A and calls B;
        // back in the outer pass B is no longer Idle and is skipped, so each ran once.
        e->state = KlyPropertyObserver::Notifying;
        if (tracing)
            TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug,
                               String("[KlyPropertyContainerImpl::notifyObservers] :  invoking observer."));
        // The entry survives its own removal during this call because removeObserver merely marks
        // it. The next pointer is read after the call, so Idle entries unlinked by the functor are
        // not visited.
        e->functor();
    }
    --m_notifying;
    if (nested)
        return;
    // Only the outermost pass gets here, when no functor of this list is running any more. It
    // frees the entries marked for removal and makes the others Idle again for the next change.
    KlyPropertyObserver** link = &record.observers;
    while (*link != nullptr)
    {
        KlyPropertyObserver* e = *link;
        if (e->state == KlyPropertyObserver::RemovalRequested)
        {
            *link = e->next;
            e->~KlyPropertyObserver();
            KlyMemoryManager::freeMem(e);
        }
        else
        {
            // The link advances only past an entry that is kept; after a removal it already points
            // to the successor.
            e->state = KlyPropertyObserver::Idle;
            link = &e->next;
        }
    }
    // Removals put off during the pass may have emptied the list, so the release of the sources
    // that removeObserver skipped is made up for here.
    if (record.observers == nullptr)
        unsubscribe(record, context, false);
}

// Announces a change of the record without calling observers on the spot: it asks for a processing
// step and subscribes to the step marker, whose handler is deferredNotify. Observers thus run
// outside the call that changed the value.
void KlyPropertyContainerImpl::propagateChange(KlyPropertyRecord& record, KlyCoreContext* context, uint16_t index)
{
    // With nobody to tell, neither a processing step nor a marker subscription is requested.
    if (record.observers == nullptr)
        return;
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyInternalEventSystemImpl* es = events(context);
    if (core == nullptr || es == nullptr)
    {
        if (KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelError))
            TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelError,
                               String("[KlyPropertyContainerImpl::propagateChange] CoreRuntime needed - but not "
                                      "available - error in integration"));
        return;
    }
    core->requestProcessingStep();
    KlyPropertyContainerImpl* self = this;
    KlyInternalEventSystemImpl::Handler handler =
        KlyInternalEventSystemImpl::Handler::fromCallable([self, context, index](KlyEventHandle) {
            self->deferredNotify(context, index);
        });
    es->Subscribe(SubscribeToEvent, StepMarkerGroup, StepMarkerEvent, &record, handler);
}

// Handler of the step marker. The index was captured when the change was announced, so it is
// checked against the count as it is now.
void KlyPropertyContainerImpl::deferredNotify(KlyCoreContext* context, uint16_t index)
{
    if (index >= m_count)
        return;
    KlyPropertyRecord& r = m_records[index];
    // The subscription is dropped before the observers run, which makes it serve one marker only.
    // An observer that changes this property again can then subscribe anew; dropping afterwards
    // would delete that new request.
    dropDeferred(context, r);
    notifyObservers(r, context);
}

// Called when a linked property or a datapool item reports a change. Unlike propagateChange it
// notifies at once, so a change runs through a chain of linked properties within one call.
void KlyPropertyContainerImpl::propertyChanged(KlyCoreContext* context, uint16_t index)
{
    if (index >= m_count)
        return;
    if (debugOn())
    {
        String name;
        getPropertyName(name, context, index);
        String line("[propertyChanged] : ");
        line.append(name);
        TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelDebug, line);
    }
    notifyObservers(m_records[index], context);
}

// --- observe walk --------------------------------------------------------------------

bool KlyPropertyContainerImpl::observe(KlyCoreContext* context, uint16_t index, uint32_t depth)
{
    if (index >= m_count)
        return false;
    // Depth 0 begins a new walk and resets the step count in the context; a caller that follows a
    // link must pass its own depth plus one.
    return observeRecord(m_records[index], context, depth);
}

// Follows the record to its sources, across containers if links lead there, and asks the datapool
// to observe each item found. The result is false if a source could not be observed or a limit was
// reached.
bool KlyPropertyContainerImpl::observeRecord(KlyPropertyRecord& record, KlyCoreContext* context, uint32_t depth)
{
    if (depth > MaxLinkDepth || context == nullptr)
        return false;
    // The walk fans out over the links of virtual properties: the steps of
    // one walk are bounded, so links that lead back to each other end.
    if (depth == 0)
        context->propertyWalkSteps = 0;
    else if (++context->propertyWalkSteps > MaxWalkSteps)
        return false;
    KlyDatapoolAccess* dp = context->datapoolAccess;
    unsigned word = context->getContextWord();
    // Without datapool access every item counts as not observed.
    auto item = [dp, word](uint32_t id) { return dp != nullptr && dp->observe(word, id) == KlyDatapoolStatus::OK; };
    // An unset link counts as observed, as there is nothing behind it. A set one fails if the
    // target rejects the index or its own walk fails.
    auto link = [context, depth](Kly_WV_LinkProperty const& l) {
        return l.target == nullptr || l.target->observe(context, l.propertyIndex, depth + 1);
    };
    uintptr_t value = record.value;
    switch (record.implementationType())
    {
    case KlyPropertyImpl_Constant:
        return true;
    case KlyPropertyImpl_DatapoolItem:
        return item(static_cast<uint32_t>(value));
    case KlyPropertyImpl_LerDpC:
        // The kinds fed by datapool items alone fail without a descriptor, whereas the kinds with
        // a link treat a missing one as nothing to observe.
        return value != 0 && item(reinterpret_cast<KlyLER_DP_C_Property*>(value)->listItem);
    case KlyPropertyImpl_LerDpDp:
    {
        KlyLER_DP_DP_Property* p = reinterpret_cast<KlyLER_DP_DP_Property*>(value);
        if (p == nullptr)
            return false;
        // Both results are fetched before they are combined. Writing the calls directly into the
        // && would skip the index item whenever the list item fails.
        bool a = item(p->listItem);
        bool b = item(p->indexItem);
        return a && b;
    }
    case KlyPropertyImpl_Link:
        return value == 0 || link(*reinterpret_cast<Kly_WV_LinkProperty*>(value));
    case KlyPropertyImpl_LerWvC:
        return value == 0 || link(reinterpret_cast<KlyLER_WV_C_Property*>(value)->link);
    case KlyPropertyImpl_LerWvDp:
    {
        KlyLER_WV_DP_Property* p = reinterpret_cast<KlyLER_WV_DP_Property*>(value);
        // With the list link unset, the index item is not observed either, and the result is still
        // true.
        if (p == nullptr || p->link.target == nullptr)
            return true;
        bool a = link(p->link);
        bool b = item(p->indexItem);
        return a && b;
    }
    case KlyPropertyImpl_LerWvWv:
    {
        KlyLER_WV_WV_Property* p = reinterpret_cast<KlyLER_WV_WV_Property*>(value);
        // One unset link is enough to skip both, because an element needs the list as well as the
        // index.
        if (p == nullptr || p->listLink.target == nullptr || p->indexLink.target == nullptr)
            return true;
        bool a = link(p->listLink);
        bool b = link(p->indexLink);
        return a && b;
    }
    case KlyPropertyImpl_LerDpWv:
    {
        KlyLER_DP_WV_Property* p = reinterpret_cast<KlyLER_DP_WV_Property*>(value);
        if (p == nullptr || p->indexLink.target == nullptr)
            return true;
        bool a = item(p->listItem);
        bool b = link(p->indexLink);
        return a && b;
    }
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(value);
        if (v == nullptr || v->triggerList == nullptr)
            return true;
        KlyTriggerListView list(v->triggerList);
        bool ok = true;
        // This test is looser than the one in item(): only the status Unknown counts as failure,
        // not everything other than OK. The loop goes on after a failure so that the remaining
        // items are still observed.
        for (uint32_t i = 0; i < list.itemCount(); ++i)
            if (dp == nullptr || dp->observe(word, list.item(i)) == KlyDatapoolStatus::Unknown)
                ok = false;
        // The links go one level deeper and count against the same step limit. As with the items,
        // a failure is remembered but doesn't end the loop.
        for (uint32_t i = 0; i < v->linkCount; ++i)
            if (v->links[i].target != nullptr &&
                !v->links[i].target->observe(context, v->links[i].propertyIndex, depth + 1))
                ok = false;
        return ok;
    }
    // None and script properties have nothing the walk could observe and report false.
    default:
        return false;
    }
}
