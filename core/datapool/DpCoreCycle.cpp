// Change marks, observer lists and the update, fetch and commit cycle.
#include "DpCoreInternal.h"

#include <new>

#include "memory/KlyMemoryManager.h"

using kly::tracing::TraceLevelDebug;

namespace {

// Tests the level first, so the change and read marks below pay for one check and no message
// formatting while debug tracing is off.
void traceRef(char const* prefix, DpReference const& ref)
{
    if (!KLY_Dp_Core.isEnabled(TraceLevelDebug))
        return;
    klyres::trace(KLY_Dp_Core, TraceLevelDebug, prefix, "item:", static_cast<unsigned>(ref.item), "[",
                  static_cast<unsigned>(ref.element), "],ctx:", static_cast<unsigned>(ref.contextWord));
}

} // namespace

// Marks the item as observed on the side its context uses. The mark lasts for one notification:
// Fetch clears it when it hands the item out, so a reader has to read the item again, or call
// Observe, to hear of the next change.
void DpCore::priv_IndicateRead(DpReference const& ref)
{
    traceRef("[DpCore::priv_IndicateRead] for ", ref);
    *sideFlagPtr(ref.contextIndex, ref.item) |= FlagObserved;
}

// Records a change in up to three lists of the context: notifyList for its own reader, changeList
// for the next Commit, and the report list. A flag bit guards each list, so repeated changes queue
// the item once until the cycle clears the bit. Works on the context's flags and lists, so the
// context mutex has to be held.
void DpCore::priv_IndicateChange(DpReference const& ref)
{
    traceRef("[DpCore::priv_IndicateChange] for ", ref);
    unsigned h = ref.contextIndex;
    uint32_t i = ref.item;
    bool writerSide = usesWriterSide(h, i);
    uint8_t& f = writerSide ? m_writerFlags[i] : m_readerFlags[i];
    // Must be taken before FlagChanged is set below; afterwards the item would look changed
    // already and would never enter changeList.
    bool wasUnchanged = (f & FlagChanged) == 0;
    f |= FlagChanged;
    Context& ctx = m_contexts[h];
    if ((f & FlagObserved) && !(f & FlagNotify))
    {
        f |= FlagNotify;
        // Only a change made by the reading context itself goes straight to notifyList. A reader
        // in another context gets the item through Commit and its own Update.
        if (readerOf(i) == h && !(m_readerFlags[i] & FlagQueued))
        {
            m_readerFlags[i] |= FlagQueued;
            ctx.notifyList.append(i);
        }
    }
    // Commit clears both FlagChanged and FlagQueued on the writer side, so the first change after
    // a commit queues the item again and further ones before the next commit do not.
    if (writerSide && wasUnchanged && !(f & FlagQueued))
    {
        f |= FlagQueued;
        ctx.changeList.append(i);
    }
    // The report lists exist only while a report callback is set, so their presence doubles as the
    // switch for reporting.
    if (m_reportLists != nullptr && !(f & FlagReported))
    {
        f |= FlagReported;
        m_reportLists[h].append(i);
    }
}

// Sets the observed mark without reading the value. Notifications are raised from the reader's
// flags, so a context that does not read the item is refused.
KlyDatapoolStatus DpCore::Observe(DpReference const& ref)
{
    if (readerOf(ref.item) != ref.contextIndex)
        return KlyDatapoolStatus::InvalidContext;
    m_readerFlags[ref.item] |= FlagObserved;
    return KlyDatapoolStatus::OK;
}

// --- Observer lists -------------------------------------------------------

void DpCore::freeObserverList(uint32_t item)
{
    // While FlagObserverList is set, the reader cell holds a pointer to the list and the value
    // sits in the list's first field. The value has to move back into the cell before the block is
    // freed, and the flag has to go with it, or the cell would be misread.
    ObserverList* list = reinterpret_cast<ObserverList*>(m_readerCells[item]);
    m_readerCells[item] = list->value;
    m_readerFlags[item] &= static_cast<uint8_t>(~FlagObserverList);
    KlyMemoryManager::freeMem(list);
}

// Registers j as an observer of i; a change of i then also reaches j in Fetch and in the reports.
// Both items must be read by context h, since list and flags are covered by that one context's
// mutex. The list holds pairs of observer and count, so an observer added twice has to be removed
// twice.
void DpCore::priv_AddObserver(unsigned h, uint32_t i, uint32_t j)
{
    if (KLY_Dp_Core_Observer.isEnabled(TraceLevelDebug))
        klyres::trace(KLY_Dp_Core_Observer, TraceLevelDebug, static_cast<unsigned>(j), " observes ",
                      static_cast<unsigned>(i));
    if (i >= m_itemCount || j >= m_itemCount || i == j || readerOf(i) != h || readerOf(j) != h)
        return;
    if (m_readerFlags[i] & FlagObserverList)
    {
        ObserverList* list = reinterpret_cast<ObserverList*>(m_readerCells[i]);
        for (uint32_t p = 0; p < list->pairCount; ++p)
        {
            if (list->pairs[2 * p] == j)
            {
                ++list->pairs[2 * p + 1];
                return;
            }
        }
        // The list starts with room for two pairs and doubles when full: 2, 4, 8 and so on.
        if (list->pairCount == list->capacity)
        {
            uint32_t capacity = list->capacity * 2;
            void* grown = KlyMemoryManager::reallocMem(list, ObserverList::bytesFor(capacity));
            if (grown == nullptr)
            {
                // Works through the old block, which the cell still points to. All observers of i
                // are dropped with it, and the cell holds the plain value again.
                freeObserverList(i);  // the list is given up
                return;
            }
            list = static_cast<ObserverList*>(grown);
            list->capacity = capacity;
            // The block may have moved while growing, so the cell has to be pointed at its new
            // place.
            m_readerCells[i] = reinterpret_cast<Cell>(list);
        }
        list->pairs[2 * list->pairCount] = j;
        list->pairs[2 * list->pairCount + 1] = 1;
        ++list->pairCount;
        return;
    }
    ObserverList* list = static_cast<ObserverList*>(KlyMemoryManager::allocMem(ObserverList::bytesFor(2)));
    if (list == nullptr)
        return;
    // The value is saved into the list before the cell is overwritten with the list pointer. Until
    // then nothing has changed, so a failed allocation above leaves the item as it was, with j not
    // registered.
    list->value = m_readerCells[i];
    list->pairCount = 1;
    list->capacity = 2;
    list->pairs[0] = j;
    list->pairs[1] = 1;
    m_readerCells[i] = reinterpret_cast<Cell>(list);
    m_readerFlags[i] |= FlagObserverList;
}

// Takes back one registration of j. An unknown observer, an item without a list or an index out of
// range is ignored.
void DpCore::priv_RemoveObserver(unsigned h, uint32_t i, uint32_t j)
{
    if (KLY_Dp_Core_Observer.isEnabled(TraceLevelDebug))
        klyres::trace(KLY_Dp_Core_Observer, TraceLevelDebug, static_cast<unsigned>(j), " stops observing ",
                      static_cast<unsigned>(i));
    if (i >= m_itemCount || j >= m_itemCount || i == j || readerOf(i) != h || readerOf(j) != h ||
        !(m_readerFlags[i] & FlagObserverList))
        return;
    ObserverList* list = reinterpret_cast<ObserverList*>(m_readerCells[i]);
    for (uint32_t p = 0; p < list->pairCount; ++p)
    {
        if (list->pairs[2 * p] != j)
            continue;
        // At count zero the last pair fills the gap, so the order of observers is not kept.
        // Removing 7 from (7,1) (9,2) (4,1) lowers pairCount to 2 and leaves (4,1) (9,2).
        if (--list->pairs[2 * p + 1] < 1)
        {
            --list->pairCount;
            list->pairs[2 * p] = list->pairs[2 * list->pairCount];
            list->pairs[2 * p + 1] = list->pairs[2 * list->pairCount + 1];
        }
        break;
    }
    // An empty list is not kept: FlagObserverList set means at least one observer, and Fetch uses
    // the flag to decide whether expanding is needed.
    if (list->pairCount == 0)
        freeObserverList(i);
}

void DpCore::priv_ReplaceObserver(unsigned h, uint32_t oldObserved, uint32_t newObserved, uint32_t j)
{
    // Without this test, a sole observer that stays on the same item would have its list freed and
    // allocated again. The two calls below check their items separately, so one being out of range
    // does not stop the other.
    if (oldObserved == newObserved)
        return;
    priv_RemoveObserver(h, oldObserved, j);
    priv_AddObserver(h, newObserved, j);
}

// --- Callbacks ------------------------------------------------------------

void DpCore::wakeReader(unsigned h)
{
    // The context's own wake callback takes precedence; the global notify callback serves contexts
    // that have none and is told the context id, not the index.
    Context& rc = m_contexts[h];
    if (!rc.wake.isEmpty())
        rc.wake();
    else
        m_notify(contextId(h));
}

KlyDatapoolStatus DpCore::SetNotifyCallback(unsigned contextWord, WakeCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Context& ctx = m_contexts[h];
    KlyUserspaceMutexLock lock(ctx.mutex);
    bool pending = false;
    // Only the first wake callback of a context is told about a wake that is already pending.
    // Later commits stay silent while pending is set, so without this the new callback would hear
    // nothing until the next Update.
    if (ctx.wake.isEmpty())
    {
        // Commits of other contexts set pending under the reader mutex alone, so the context mutex
        // does not cover it.
        KlyUserspaceMutexLock reader(ctx.readerMutex);
        pending = ctx.pending != 0;
    }
    ctx.wake = callback;
    if (pending)
        ctx.wake();
    return KlyDatapoolStatus::OK;
}

unsigned DpCore::SetGlobalCallbacks(NotifyCallback const& notify, ReportCallback const& report)
{
    // The callbacks and report lists are used by each context under its own mutex, so holding all
    // of them keeps every context out during the exchange. The ascending order keeps two such
    // calls from blocking each other.
    for (uint32_t c = 0; c < m_contextCount; ++c)
        m_contexts[c].mutex.lock();
    m_notify = notify;
    m_report = report;
    if (m_report.isEmpty())
    {
        if (m_reportLists != nullptr)
        {
            // The lists were built by placement new in one raw block, so their destructors are run
            // by hand before it is freed.
            for (uint32_t c = 0; c < m_contextCount; ++c)
                m_reportLists[c].~KlyDpItemList();
            KlyMemoryManager::freeMem(m_reportLists);
            m_reportLists = nullptr;
        }
    }
    else if (m_reportLists == nullptr && m_contextCount > 0)
    {
        // If this fails, m_reportLists stays null and changes are simply not collected; the code
        // that uses the lists tests for that.
        void* block = KlyMemoryManager::callocMem(m_contextCount, sizeof(KlyDpItemList));
        if (block != nullptr)
        {
            m_reportLists = static_cast<KlyDpItemList*>(block);
            for (uint32_t c = 0; c < m_contextCount; ++c)
                new (&m_reportLists[c]) KlyDpItemList();
        }
    }
    // A context whose pending flag is already set gets no further wake from Commit, so the new
    // notify callback is told here. Contexts with a wake callback of their own are skipped.
    for (uint32_t c = 0; c < m_contextCount; ++c)
    {
        Context& ctx = m_contexts[c];
        if (!ctx.wake.isEmpty())
            continue;
        bool pending;
        {
            KlyUserspaceMutexLock reader(ctx.readerMutex);
            pending = ctx.pending != 0;
        }
        if (pending)
            m_notify(contextId(c));
    }
    for (uint32_t c = 0; c < m_contextCount; ++c)
        m_contexts[c].mutex.unlock();
    return 1;
}

KlyDatapoolStatus DpCore::SetScriptContext(unsigned contextWord, KlyCoreContext* context)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyUserspaceMutexLock lock(m_contexts[h].mutex);
    m_contexts[h].scriptContext = context;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::Enumerate(unsigned contextWord, bool asReader, bool asWriter,
                                    EnumerateCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // The word carries the index form, because the items passed to the callback are table indexes
    // and not ids.
    unsigned word = (contextWord & 0xFF) | KlyDpIndexForm;
    // Reads only the declaration tables, so no mutex is taken. An item the context both reads and
    // writes is passed once.
    for (uint32_t i = 0; i < m_itemCount; ++i)
        if ((asReader && readerOf(i) == h) || (asWriter && writerOf(i) == h))
            callback(word, i);
    return KlyDatapoolStatus::OK;
}

// --- Commit and update ----------------------------------------------------

KlyDatapoolStatus DpCore::Commit(unsigned contextWord)
{
    unsigned c;
    KlyDatapoolStatus st = priv_FindContext(contextWord, c);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Context& ctx = m_contexts[c];
    KlyDpItemList toWake;  // freed after the mutex is released
    KlyUserspaceMutexLock lock(ctx.mutex);
    if (!ctx.changeList.isEmpty())
    {
        // 255 stands for no further reader, so a usable reader index lies below it. This pass
        // finds the lowest one.
        unsigned next = 255;
        ctx.changeList.forEach([&](uint32_t i) {
            unsigned r = readerOf(i);
            if (r < next)
                next = r;
        });
        // Each round serves one reader and looks for the next higher index in the same pass.
        // Changed items with readers 5, 2, 5 and 7 give the rounds 2, 5, 7, so one reader mutex is
        // held at a time, in ascending order.
        while (next != 255)
        {
            unsigned h = next;
            next = 255;
            Context& rc = m_contexts[h];
            KlyDpItemList work;
            KlyUserspaceMutexLock reader(rc.readerMutex);
            ctx.changeList.forEach([&](uint32_t i) {
                unsigned r = readerOf(i);
                if (r != h)
                {
                    if (r > h && r < next)
                        next = r;
                    return;
                }
                // After the copy below, writer and shared cell may refer to the same block, so the
                // writer no longer owns a private copy and must detach before its next change.
                // Clearing FlagQueued lets that change enter changeList again.
                m_writerFlags[i] &= static_cast<uint8_t>(~(FlagPrivateCopy | FlagQueued));
                if (m_writerFlags[i] & FlagChanged)
                {
                    // If the reader has not fetched an earlier commit yet, its shared value is
                    // replaced; the reader sees only the latest one.
                    m_sharedFlags[i] |= FlagChanged;
                    m_writerFlags[i] &= static_cast<uint8_t>(~FlagChanged);
                    priv_CopyValue(m_sharedCells[i], m_writerCells[i], false, i);
                }
                // The shared FlagQueued means the item is on the reader's pending list already. It
                // is set only after a successful append, so that a later commit can try again.
                if (!(m_sharedFlags[i] & FlagQueued) && work.append(i))
                    m_sharedFlags[i] |= FlagQueued;
            });
            if (!work.isEmpty())
            {
                rc.pendingList.link(work);
                // The reader is woken only when pending goes from 0 to 1, so several commits
                // before its Update cause one wake.
                if (!rc.pending && toWake.append(h))
                    rc.pending = 1;
            }
        }
    }
    ctx.changeList.free();
    // Wakes wait until the loop is done, when no reader mutex is held; the committing context's
    // mutex still is.
    toWake.forEach([&](uint32_t h) { wakeReader(h); });
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::Update(unsigned contextWord)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Context& ctx = m_contexts[h];
    KlyDpItemList taken;  // freed after the mutex is released
    KlyUserspaceMutexLock lock(ctx.mutex);
    {
        KlyUserspaceMutexLock reader(ctx.readerMutex);
        // Reset under the same reader mutex that covers taking the list. A commit that comes later
        // finds 0 and wakes the reader again.
        ctx.pending = 0;
        ctx.pendingList.forEach([&](uint32_t i) {
            if (m_sharedFlags[i] & FlagChanged)
            {
                uint8_t& f = m_readerFlags[i];
                // The reader's cell takes over the shared content, so any private copy it had is
                // gone.
                f &= static_cast<uint8_t>(~FlagPrivateCopy);
                f |= FlagChanged;
                if (f & FlagObserved)
                    f |= FlagNotify;
                // Goes through priv_ValueCell because the reader cell may hold an observer list
                // instead of the value. The move hands the shared content over rather than sharing
                // it.
                priv_CopyValue(*priv_ValueCell(i), m_sharedCells[i], true, i);
            }
            // Done for unchanged items too: Commit can queue an item without FlagChanged, and a
            // queued mark left behind would keep it off later pending lists.
            m_sharedFlags[i] &= static_cast<uint8_t>(~(FlagChanged | FlagQueued));
        });
        taken.adopt(ctx.pendingList.take());
    }
    if (!taken.isEmpty())
    {
        if (m_reportLists != nullptr)
        {
            taken.forEach([&](uint32_t i) {
                uint8_t& f = m_readerFlags[i];
                if ((f & FlagChanged) && !(f & FlagReported))
                {
                    f |= FlagReported;
                    m_reportLists[h].append(i);
                }
            });
        }
        // Every taken item is passed on, observed or not; Fetch sorts out those without a
        // notification.
        ctx.notifyList.link(taken);
    }
    return KlyDatapoolStatus::OK;
}

// --- Fetch ----------------------------------------------------------------

// Adds to w, round by round, the observers of the queued items of w that
// have observer lists (context mutex held).
void DpCore::priv_ExpandObservers(unsigned h, KlyDpItemList& w, bool debug)
{
    KlyDpItemList current;
    // The current list starts as W itself: walk W's items, collecting the
    // next round into a list of its own.
    bool first = true;
    // With 5 observing 3 and 8 observing 5, a start of {3} yields {5}, which has observers and is
    // walked next, yielding {8}. The result is {3, 5, 8}. Items already queued are skipped, so
    // observers that form a circle do not loop forever.
    for (;;)
    {
        KlyDpItemList next;
        bool nextHasObservers = false;
        KlyDpItemList const& walk = first ? w : current;
        walk.forEach([&](uint32_t i) {
            if (!(m_readerFlags[i] & FlagObserverList))
                return;
            if (debug)
                klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] on ", static_cast<unsigned>(i));
            ObserverList const* list = reinterpret_cast<ObserverList const*>(m_readerCells[i]);
            for (uint32_t p = 0; p < list->pairCount; ++p)
            {
                uint32_t j = list->pairs[2 * p];
                uint8_t& fj = m_readerFlags[j];
                if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] yields ", static_cast<unsigned>(j));
                if (fj & FlagQueued)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] there is a pending notify for ",
                                      static_cast<unsigned>(j), " so no notification now");
                    continue;
                }
                if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                  " has no pending notification");
                // The change of i counts as a change of j, but j is only marked for notification
                // if somebody observes it.
                if (m_readerFlags[i] & FlagChanged)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " is now marked as changed");
                    fj |= FlagChanged;
                    if (fj & FlagObserved)
                        fj |= FlagNotify;
                }
                unsigned kj = kindOf(j);
                if (kj == KindVirtualScalar || kj == KindVirtualList)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " may request execution");
                    bool requested = m_virtuals.RequestExec(h, j, false);
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] execution of ",
                                      static_cast<unsigned>(j), requested ? " requested" : " is not necessary");
                }
                // An item that fails this test is not queued, so its own observers are not reached
                // through it.
                if ((fj & FlagNotify) && !(fj & FlagQueued))
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " may trigger a notification");
                    if (next.append(j))
                    {
                        fj |= FlagQueued;
                        if (fj & FlagObserverList)
                            nextHasObservers = true;
                    }
                }
                else if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                  " has no matching notification policy");
            }
        });
        // The round just walked joins w only now, because w must not grow while it is being
        // walked.
        if (!first)
            w.link(current);
        first = false;
        if (nextHasObservers)
        {
            current.adopt(next.take());
            continue;
        }
        w.link(next);
        break;
    }
}

KlyDatapoolStatus DpCore::Fetch(unsigned contextWord, FetchCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    bool debug = KLY_Dp_Core.isEnabled(TraceLevelDebug);
    Context& ctx = m_contexts[h];
    KlyDpItemList output;  // handed out after the mutex is released
    bool reports;
    {
        KlyUserspaceMutexLock lock(ctx.mutex);
        KlyDpItemList w;
        // The list is taken over whole, so changes marked from here on collect in a fresh one.
        w.adopt(ctx.notifyList.take());
        reports = m_reportLists != nullptr;

        bool expand = false;
        w.forEach([&](uint32_t i) {
            uint8_t& f = m_readerFlags[i];
            // Items that came through Update carry FlagNotify but are not queued yet; locally
            // changed ones are queued already. From here FlagQueued alone selects what is handed
            // out.
            if (f & FlagNotify)
                f |= FlagQueued;
            if ((f & FlagQueued) && (f & FlagObserverList))
                expand = true;
        });
        if (expand)
            priv_ExpandObservers(h, w, debug);

        w.forEach([&](uint32_t i) {
            uint8_t& f = m_readerFlags[i];
            // An item can be in w twice, from a local change and from Update. The first visit
            // clears FlagQueued, so the second one is dropped here.
            if (!(f & FlagQueued))
                return;
            if (f & FlagObserved)
                output.append(i);
            // Clearing FlagObserved ends the reader's interest until the item is read or observed
            // again.
            f &= static_cast<uint8_t>(~(FlagObserved | FlagChanged | FlagNotify | FlagQueued));
        });
        // The output is complete by now, so marks set while the requested items execute count for
        // the next Fetch.
        m_virtuals.RunRequests(contextWord, h);
        w.free();
    }

    if (!output.isEmpty())
    {
        uint32_t n = tableWord(m_itemMapCounts, h);
        // Callers using ids get the indexes translated in place; an item without an entry in the
        // context's map keeps its index. The output list is local, so this needs no lock.
        if (!(contextWord & KlyDpIndexForm) && n > 0)
        {
            uint32_t offset = tableWord(m_itemMapOffsets, h);
            output.forEachRun([&](uint32_t* items, unsigned count) {
                for (unsigned k = 0; k < count; ++k)
                {
                    uint32_t id;
                    if (lookupMap(m_image, offset, n, items[k], id))
                        items[k] = id;
                }
            });
        }
        // May call back several times, once per contiguous run, with the context mutex released.
        if (!callback.isEmpty())
            output.forEachRun([&](uint32_t* items, unsigned count) { callback(items, count); });
    }
    if (reports)
        priv_ProcessReports(contextWord, h);
    return KlyDatapoolStatus::OK;
}

void DpCore::priv_ProcessReports(unsigned contextWord, unsigned h)
{
    Context& ctx = m_contexts[h];
    ctx.mutex.lock();
    // Fetch saw the lists under an earlier lock. SetGlobalCallbacks may have removed them since,
    // so the test is repeated.
    if (m_reportLists == nullptr)
    {
        ctx.mutex.unlock();
        return;
    }
    KlyDpItemList w;
    w.adopt(m_reportLists[h].take());
    KlyDpItemList current;
    bool first = true;
    for (;;)
    {
        KlyDpItemList next;
        KlyDpItemList const& walk = first ? w : current;
        walk.forEach([&](uint32_t i) {
            if (!(m_readerFlags[i] & FlagObserverList))
                return;
            ObserverList const* list = reinterpret_cast<ObserverList const*>(m_readerCells[i]);
            for (uint32_t p = 0; p < list->pairCount; ++p)
            {
                uint32_t j = list->pairs[2 * p];
                // Unlike Fetch, reports follow observers whether or not they are observed or
                // changed themselves. FlagReported marks items already collected, which also ends
                // circles.
                if (!(m_readerFlags[j] & FlagReported) && next.append(j))
                    m_readerFlags[j] |= FlagReported;
            }
        });
        if (!first)
            w.link(current);
        first = false;
        if (next.isEmpty())
            break;
        current.adopt(next.take());
    }
    KlyDpItemList output;
    w.forEach([&](uint32_t i) {
        if (i < m_itemCount && (m_readerFlags[i] & FlagReported))
        {
            output.append(i);
            // Lets the next change report the item again, and drops a second entry of the same
            // item in this walk.
            m_readerFlags[i] &= static_cast<uint8_t>(~FlagReported);
        }
    });
    w.free();
    // Copied under the mutex, so the call below can run unlocked even if SetGlobalCallbacks
    // replaces the callback meanwhile.
    ReportCallback report = m_report;
    ctx.mutex.unlock();
    // Items are passed as table indexes here, whatever form contextWord has.
    output.forEachRun([&](uint32_t* items, unsigned count) { report(contextWord, items, count); });
}

KlyDatapoolStatus DpCore::Trigger(unsigned contextWord)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Context& ctx = m_contexts[h];
    KlyUserspaceMutexLock lock(ctx.mutex);
    // Nothing collected for notification or report means there is nothing to wake for, and the
    // call still succeeds.
    if (ctx.notifyList.isEmpty() && (m_reportLists == nullptr || m_reportLists[h].isEmpty()))
        return KlyDatapoolStatus::OK;
    bool wake = false;
    {
        KlyUserspaceMutexLock reader(ctx.readerMutex);
        // Shares the pending flag with Commit, so a wake already under way is not repeated. Only
        // Update clears the flag, so the woken side has to call it before another wake can come.
        if (!ctx.pending)
        {
            ctx.pending = 1;
            wake = true;
        }
    }
    if (wake)
        wakeReader(h);
    return KlyDatapoolStatus::OK;
}
