// Change marks, observer lists and the update, fetch and commit cycle.
#include "DpCycle.h"

#include "DpCoreInternal.h"

#include <new>

#include "memory/KlyMemoryManager.h"

using kly::tracing::TraceLevelDebug;

// Carries item changes from the context that writes an item to the one that reads it. A change
// marked by IndicateChange waits in the writer's change list until Commit copies the value to the
// shared cells and wakes the reader. Update then copies it to the reader's side, and Fetch hands
// out the observed items, including those reached through observer lists. Report lists collect
// changes separately for one global callback. The context mutex guards a context's change and
// notify lists, the reader mutex its pending list and shared values; where both are needed, the
// context mutex is taken first.
void DpCycle::TraceRef(char const* prefix, DpReference const& ref)
{
    if (!KLY_Dp_Core.isEnabled(TraceLevelDebug))
        return;
    klyres::trace(KLY_Dp_Core, TraceLevelDebug, prefix, "item:", static_cast<unsigned>(ref.item), "[",
                  static_cast<unsigned>(ref.element), "],ctx:", static_cast<unsigned>(ref.contextWord));
}

// Takes no lock itself, yet appends to lists that Commit, Update and Fetch take apart under the
// context mutex, so the caller has to hold that mutex. Values are not touched here; only flags and
// list entries change.
void DpCycle::IndicateChange(DpReference const& ref)
{
    TraceRef("[DpCore::priv_IndicateChange] for ", ref);
    unsigned h = ref.contextIndex;
    uint32_t i = ref.item;
    bool writerSide = m_host.usesWriterSide(h, i);
    uint8_t& f = writerSide ? m_host.writerFlags()[i] : m_host.readerFlags()[i];
    // Has to be read before the mark is set on the next line, since it decides below whether the
    // item goes into the change list.
    bool wasUnchanged = (f & DpCore::FlagChanged) == 0;
    f |= DpCore::FlagChanged;
    DpContext& ctx = m_host.context(h);
    if ((f & DpCore::FlagObserved) && !(f & DpCore::FlagNotify))
    {
        f |= DpCore::FlagNotify;
        // Only the item's reader gets a notify entry. The queued bit is tested and set in the
        // reader flags even when f refers to the writer flags, because Fetch looks at the reader
        // flags alone.
        if (m_host.core().readerOf(i) == h && !(m_host.readerFlags()[i] & DpCore::FlagQueued))
        {
            m_host.readerFlags()[i] |= DpCore::FlagQueued;
            ctx.notifyList.append(i);
        }
    }
    // Only writer-side changes need a commit. The queued bit keeps an item from entering the
    // change list twice: three writes before one Commit leave a single entry, and Commit clears
    // the bit again.
    if (writerSide && wasUnchanged && !(f & DpCore::FlagQueued))
    {
        f |= DpCore::FlagQueued;
        ctx.changeList.append(i);
    }
    if (m_reportLists != nullptr && !(f & DpCore::FlagReported))
    {
        f |= DpCore::FlagReported;
        m_reportLists[h].append(i);
    }
}

// Arms a single notification: Fetch clears the observed bit when it delivers the item, so a reader
// that wants the next change has to call this again. Contexts other than the item's reader are
// refused.
KlyDatapoolStatus DpCycle::Observe(DpReference const& ref)
{
    if (m_host.core().readerOf(ref.item) != ref.contextIndex)
        return KlyDatapoolStatus::InvalidContext;
    m_host.readerFlags()[ref.item] |= DpCore::FlagObserved;
    return KlyDatapoolStatus::OK;
}

// --- Observer lists -------------------------------------------------------

void DpCycle::FreeObserverList(uint32_t item)
{
    DpObserverList* list = reinterpret_cast<DpObserverList*>(m_host.readerCells()[item]);
    m_host.readerCells()[item] = list->value;
    m_host.readerFlags()[item] &= static_cast<uint8_t>(~DpCore::FlagObserverList);
    KlyMemoryManager::freeMem(list);
}

// Makes j an observer of i. While i has observers, its reader cell points to a list block that
// also keeps the real value. Each observer has one pair of item and count, so adding j twice gives
// the count 2 and takes two removals to undo. Both items must have h as their reader, and an item
// cannot observe itself; other requests are dropped silently.
void DpCycle::AddObserver(unsigned h, uint32_t i, uint32_t j)
{
    if (KLY_Dp_Core_Observer.isEnabled(TraceLevelDebug))
        klyres::trace(KLY_Dp_Core_Observer, TraceLevelDebug, static_cast<unsigned>(j), " observes ",
                      static_cast<unsigned>(i));
    if (i >= m_host.core().itemCount() || j >= m_host.core().itemCount() || i == j || m_host.core().readerOf(i) != h || m_host.core().readerOf(j) != h)
        return;
    if (m_host.readerFlags()[i] & DpCore::FlagObserverList)
    {
        DpObserverList* list = reinterpret_cast<DpObserverList*>(m_host.readerCells()[i]);
        for (uint32_t p = 0; p < list->pairCount; ++p)
        {
            if (list->pairs[2 * p] == j)
            {
                ++list->pairs[2 * p + 1];
                return;
            }
        }
        if (list->pairCount == list->capacity)
        {
            // A doubling whose byte count would not fit fails like an
            // allocation.
            uint32_t capacity = list->capacity * 2;
            // The bound is tested on the old capacity, so a product that wrapped around is never
            // used for an allocation. Lists start with room for 2 pairs: the third distinct
            // observer grows the block to 4, the fifth to 8.
            void* grown = list->capacity <= DpObserverList::maxCapacity() / 2
                              ? KlyMemoryManager::reallocMem(list, DpObserverList::bytesFor(capacity))
                              : nullptr;
            if (grown == nullptr)
            {
                FreeObserverList(i);  // the list is given up
                return;
            }
            list = static_cast<DpObserverList*>(grown);
            list->capacity = capacity;
            // Growing may move the block, so the cell has to be pointed at the new address.
            m_host.readerCells()[i] = reinterpret_cast<Cell>(list);
        }
        list->pairs[2 * list->pairCount] = j;
        list->pairs[2 * list->pairCount + 1] = 1;
        ++list->pairCount;
        return;
    }
    DpObserverList* list = static_cast<DpObserverList*>(KlyMemoryManager::allocMem(DpObserverList::bytesFor(2)));
    // Without memory the item simply stays unobserved; cell and flag have not been changed yet.
    if (list == nullptr)
        return;
    list->value = m_host.readerCells()[i];
    list->pairCount = 1;
    list->capacity = 2;
    list->pairs[0] = j;
    list->pairs[1] = 1;
    m_host.readerCells()[i] = reinterpret_cast<Cell>(list);
    m_host.readerFlags()[i] |= DpCore::FlagObserverList;
}

// Undoes one AddObserver call. An observer that was never added leaves the list as it is.
void DpCycle::RemoveObserver(unsigned h, uint32_t i, uint32_t j)
{
    if (KLY_Dp_Core_Observer.isEnabled(TraceLevelDebug))
        klyres::trace(KLY_Dp_Core_Observer, TraceLevelDebug, static_cast<unsigned>(j), " stops observing ",
                      static_cast<unsigned>(i));
    if (i >= m_host.core().itemCount() || j >= m_host.core().itemCount() || i == j || m_host.core().readerOf(i) != h || m_host.core().readerOf(j) != h ||
        !(m_host.readerFlags()[i] & DpCore::FlagObserverList))
        return;
    DpObserverList* list = reinterpret_cast<DpObserverList*>(m_host.readerCells()[i]);
    for (uint32_t p = 0; p < list->pairCount; ++p)
    {
        if (list->pairs[2 * p] != j)
            continue;
        // A pair whose count reaches zero is overwritten by the last one, so the order of
        // observers is not kept. With the pairs (5,1), (7,2), (9,1), removing 5 leaves (9,1),
        // (7,2); removing 7 instead only lowers its count to 1.
        if (--list->pairs[2 * p + 1] < 1)
        {
            --list->pairCount;
            list->pairs[2 * p] = list->pairs[2 * list->pairCount];
            list->pairs[2 * p + 1] = list->pairs[2 * list->pairCount + 1];
        }
        break;
    }
    if (list->pairCount == 0)
        FreeObserverList(i);
}

void DpCycle::ReplaceObserver(unsigned h, uint32_t oldObserved, uint32_t newObserved, uint32_t j)
{
    // Stopping here keeps the count as it is and spares a list with one observer from being freed
    // and built again.
    if (oldObserved == newObserved)
        return;
    RemoveObserver(h, oldObserved, j);
    AddObserver(h, newObserved, j);
}

// The lists were built by placement new in one block, so each destructor is called by hand before
// the block is freed. SetGlobalCallbacks calls this with every context mutex held, which keeps
// other contexts from appending meanwhile.
void DpCycle::FreeReportLists()
{
    if (m_reportLists != nullptr)
    {
        for (uint32_t c = 0; c < m_host.core().contextCount(); ++c)
            m_reportLists[c].~KlyDpItemList();
        KlyMemoryManager::freeMem(m_reportLists);
        m_reportLists = nullptr;
    }
}

// --- Callbacks ------------------------------------------------------------

// The reader's own callback is read and called under its reader mutex,
// which SetNotifyCallback also holds while it changes the callback: a
// committing thread never sees a callback half written, and once
// SetNotifyCallback has returned the old callback is neither running nor
// called again, so its owner may go. Callbacks only queue work.
void DpCycle::WakeReader(unsigned h)
{
    DpContext& rc = m_host.context(h);
    {
        KlyUserspaceMutexLock reader(rc.readerMutex);
        if (!rc.wake.isEmpty())
        {
            rc.wake();
            return;
        }
    }
    // Reached with the reader mutex released. Commit and Trigger, which call this, hold a context
    // mutex, and that is enough to keep m_notify in place, since SetGlobalCallbacks needs all of
    // them to replace it.
    m_notify(m_host.core().contextId(h));
}

KlyDatapoolStatus DpCycle::SetNotifyCallback(unsigned contextWord, WakeCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = m_host.findContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpContext& ctx = m_host.context(h);
    KlyUserspaceMutexLock lock(ctx.mutex);
    KlyUserspaceMutexLock reader(ctx.readerMutex);
    // A wake raised while the context had no callback of its own went to the global one. If the
    // reader has not run Update since, the new callback is called at once so that the wake is not
    // lost to it.
    bool pending = ctx.wake.isEmpty() && ctx.pending != 0;
    ctx.wake = callback;
    if (pending)
        ctx.wake();
    return KlyDatapoolStatus::OK;
}

// Holding every context mutex, locked in ascending order, lets any other method read the global
// callbacks and the report list pointer while holding just one of them.
unsigned DpCycle::SetGlobalCallbacks(NotifyCallback const& notify, ReportCallback const& report)
{
    for (uint32_t c = 0; c < m_host.core().contextCount(); ++c)
        m_host.context(c).mutex.lock();
    m_notify = notify;
    m_report = report;
    if (m_report.isEmpty())
        FreeReportLists();
    else if (m_reportLists == nullptr && m_host.core().contextCount() > 0)
    {
        void* block = KlyMemoryManager::callocMem(m_host.core().contextCount(), sizeof(KlyDpItemList));
        if (block != nullptr)
        {
            m_reportLists = static_cast<KlyDpItemList*>(block);
            for (uint32_t c = 0; c < m_host.core().contextCount(); ++c)
                new (&m_reportLists[c]) KlyDpItemList();
        }
    }
    for (uint32_t c = 0; c < m_host.core().contextCount(); ++c)
    {
        DpContext& ctx = m_host.context(c);
        // The context mutex is enough for reading the callback here, because SetNotifyCallback
        // holds it as well when writing.
        if (!ctx.wake.isEmpty())
            continue;
        bool pending;
        {
            KlyUserspaceMutexLock reader(ctx.readerMutex);
            pending = ctx.pending != 0;
        }
        // Repeats the wake for contexts that are still waiting for an Update. All context mutexes
        // are held during the call, so the callback must not wait for a thread that needs one of
        // them.
        if (pending)
            m_notify(m_host.core().contextId(c));
    }
    for (uint32_t c = 0; c < m_host.core().contextCount(); ++c)
        m_host.context(c).mutex.unlock();
    return 1;
}

// --- Commit and update ----------------------------------------------------

KlyDatapoolStatus DpCycle::Commit(unsigned contextWord)
{
    unsigned c;
    KlyDatapoolStatus st = m_host.findContext(contextWord, c);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpContext& ctx = m_host.context(c);
    KlyDpItemList toWake;  // freed after the mutex is released
    KlyUserspaceMutexLock lock(ctx.mutex);
    if (!ctx.changeList.isEmpty())
    {
        // 255 means that no reader is left. The list is scanned once per distinct reader, and each
        // pass also finds the next one: with items read by contexts 4, 1, 4 and 2, the first scan
        // yields 1, and the passes then run for 1, 2 and 4.
        unsigned next = 255;
        ctx.changeList.forEach([&](uint32_t i) {
            unsigned r = m_host.core().readerOf(i);
            if (r < next)
                next = r;
        });
        while (next != 255)
        {
            unsigned h = next;
            next = 255;
            DpContext& rc = m_host.context(h);
            KlyDpItemList work;
            KlyUserspaceMutexLock reader(rc.readerMutex);
            ctx.changeList.forEach([&](uint32_t i) {
                unsigned r = m_host.core().readerOf(i);
                if (r != h)
                {
                    if (r > h && r < next)
                        next = r;
                    return;
                }
                // Clearing the queued bit lets a later IndicateChange enter the item again.
                m_host.writerFlags()[i] &= static_cast<uint8_t>(~(DpCore::FlagPrivateCopy | DpCore::FlagQueued));
                // An entry without the changed mark is passed on to the reader, but its value is
                // not copied, so the shared cell keeps what it had.
                if (m_host.writerFlags()[i] & DpCore::FlagChanged)
                {
                    m_host.sharedFlags()[i] |= DpCore::FlagChanged;
                    m_host.writerFlags()[i] &= static_cast<uint8_t>(~DpCore::FlagChanged);
                    m_host.copyValue(m_host.sharedCells()[i], m_host.writerCells()[i], false, i);
                }
                // If the shared queued bit is still set, the item waits in the pending list from
                // an earlier commit. Two commits before one Update thus give one entry, and the
                // reader gets the later value. The bit is set only after a successful append, so a
                // failed one can be made up for by a later commit of the item.
                if (!(m_host.sharedFlags()[i] & DpCore::FlagQueued) && work.append(i))
                    m_host.sharedFlags()[i] |= DpCore::FlagQueued;
            });
            if (!work.isEmpty())
            {
                rc.pendingList.link(work);
                // The pending mark limits wakes to one until the reader runs Update. It is set
                // only if the reader could be noted for waking; otherwise the next commit with
                // work for it tries again.
                if (!rc.pending && toWake.append(h))
                    rc.pending = 1;
            }
        }
    }
    // Each pass above reads the whole list, so it can only be emptied here.
    ctx.changeList.free();
    // WakeReader locks the reader mutex itself, so this waits until the loop has released them
    // all. The writer's context mutex stays held and protects the global callback.
    toWake.forEach([&](uint32_t h) { WakeReader(h); });
    return KlyDatapoolStatus::OK;
}

// Brings committed values to the reader's side. Nothing is delivered yet: the items move to the
// notify list, where Fetch picks them up.
KlyDatapoolStatus DpCycle::Update(unsigned contextWord)
{
    unsigned h;
    KlyDatapoolStatus st = m_host.findContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpContext& ctx = m_host.context(h);
    KlyDpItemList taken;  // freed after the mutex is released
    KlyUserspaceMutexLock lock(ctx.mutex);
    {
        KlyUserspaceMutexLock reader(ctx.readerMutex);
        // Reset under the same mutex that Commit holds when it tests the mark, so a commit
        // arriving after this block wakes the reader again.
        ctx.pending = 0;
        ctx.pendingList.forEach([&](uint32_t i) {
            if (m_host.sharedFlags()[i] & DpCore::FlagChanged)
            {
                uint8_t& f = m_host.readerFlags()[i];
                // The incoming value replaces the reader's own copy, so the private mark goes.
                f &= static_cast<uint8_t>(~DpCore::FlagPrivateCopy);
                f |= DpCore::FlagChanged;
                if (f & DpCore::FlagObserved)
                    f |= DpCore::FlagNotify;
                // The reader cell may hold a pointer to an observer list instead of the value, so
                // the destination comes from valueCell and not from the cell itself.
                m_host.copyValue(*m_host.valueCell(i), m_host.sharedCells()[i], true, i);
            }
            // With both bits cleared, the next commit of the item queues it afresh.
            m_host.sharedFlags()[i] &= static_cast<uint8_t>(~(DpCore::FlagChanged | DpCore::FlagQueued));
        });
        taken.adopt(ctx.pendingList.take());
    }
    if (!taken.isEmpty())
    {
        if (m_reportLists != nullptr)
        {
            taken.forEach([&](uint32_t i) {
                uint8_t& f = m_host.readerFlags()[i];
                if ((f & DpCore::FlagChanged) && !(f & DpCore::FlagReported))
                {
                    f |= DpCore::FlagReported;
                    m_reportLists[h].append(i);
                }
            });
        }
        // All items taken are passed on, whether observed or not; Fetch sorts them by their flags.
        // An item already in the notify list can therefore appear there twice.
        ctx.notifyList.link(taken);
    }
    return KlyDatapoolStatus::OK;
}

// --- Fetch ----------------------------------------------------------------

// Adds to w, round by round, the observers of the queued items of w that
// have observer lists (context mutex held).
void DpCycle::ExpandObservers(unsigned h, KlyDpItemList& w, bool debug)
{
    KlyDpItemList current;
    // The current list starts as W itself: walk W's items, collecting the
    // next round into a list of its own.
    bool first = true;
    for (;;)
    {
        KlyDpItemList next;
        bool nextHasObservers = false;
        KlyDpItemList const& walk = first ? w : current;
        walk.forEach([&](uint32_t i) {
            if (!(m_host.readerFlags()[i] & DpCore::FlagObserverList))
                return;
            if (debug)
                klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] on ", static_cast<unsigned>(i));
            DpObserverList const* list = reinterpret_cast<DpObserverList const*>(m_host.readerCells()[i]);
            for (uint32_t p = 0; p < list->pairCount; ++p)
            {
                uint32_t j = list->pairs[2 * p];
                uint8_t& fj = m_host.readerFlags()[j];
                if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] yields ", static_cast<unsigned>(j));
                if (fj & DpCore::FlagQueued)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] there is a pending notify for ",
                                      static_cast<unsigned>(j), " so no notification now");
                    continue;
                }
                if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                  " has no pending notification");
                // An observer counts as changed when what it observes has changed, and it gets a
                // notification only if it is itself observed. Without one it is not added below,
                // and the chain stops there.
                if (m_host.readerFlags()[i] & DpCore::FlagChanged)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " is now marked as changed");
                    fj |= DpCore::FlagChanged;
                    if (fj & DpCore::FlagObserved)
                        fj |= DpCore::FlagNotify;
                }
                unsigned kj = m_host.core().kindOf(j);
                if (kj == DpCore::KindVirtualScalar || kj == DpCore::KindVirtualList)
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " may request execution");
                    bool requested = m_host.requestExec(h, j, false);
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] execution of ",
                                      static_cast<unsigned>(j), requested ? " requested" : " is not necessary");
                }
                // fj is a reference, so this sees the flags as they stand after requestExec and
                // not as they were at the first test.
                if ((fj & DpCore::FlagNotify) && !(fj & DpCore::FlagQueued))
                {
                    if (debug)
                        klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                      " may trigger a notification");
                    if (next.append(j))
                    {
                        fj |= DpCore::FlagQueued;
                        if (fj & DpCore::FlagObserverList)
                            nextHasObservers = true;
                    }
                }
                else if (debug)
                    klyres::trace(KLY_Dp_Core, TraceLevelDebug, "[DpCore::Fetch] ", static_cast<unsigned>(j),
                                  " has no matching notification policy");
            }
        });
        // In the first round the walked list is w itself, and there is nothing to add back.
        // Linking happens after the walk, so no list grows while it is being read.
        if (!first)
            w.link(current);
        first = false;
        if (nextHasObservers)
        {
            current.adopt(next.take());
            continue;
        }
        // No item of the last round has observers, so they join w without being walked.
        w.link(next);
        break;
    }
}

// Delivers the notifications that are due and rearms nothing. Selection happens under the context
// mutex, while both callbacks run after it has been released.
KlyDatapoolStatus DpCycle::Fetch(unsigned contextWord, FetchCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = m_host.findContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    bool debug = KLY_Dp_Core.isEnabled(TraceLevelDebug);
    DpContext& ctx = m_host.context(h);
    KlyDpItemList output;  // handed out after the mutex is released
    bool reports;
    {
        KlyUserspaceMutexLock lock(ctx.mutex);
        KlyDpItemList w;
        w.adopt(ctx.notifyList.take());
        reports = m_reportLists != nullptr;

        bool expand = false;
        w.forEach([&](uint32_t i) {
            uint8_t& f = m_host.readerFlags()[i];
            // From here on the queued bit means selected for this fetch. Items that came from
            // Update without a notify mark do not get it.
            if (f & DpCore::FlagNotify)
                f |= DpCore::FlagQueued;
            if ((f & DpCore::FlagQueued) && (f & DpCore::FlagObserverList))
                expand = true;
        });
        if (expand)
            ExpandObservers(h, w, debug);

        w.forEach([&](uint32_t i) {
            uint8_t& f = m_host.readerFlags()[i];
            // Clearing the bit below also removes duplicates: the second entry of an item finds it
            // gone and is skipped. Items that were not selected keep their flags.
            if (!(f & DpCore::FlagQueued))
                return;
            if (f & DpCore::FlagObserved)
                output.append(i);
            f &= static_cast<uint8_t>(~(DpCore::FlagObserved | DpCore::FlagChanged | DpCore::FlagNotify | DpCore::FlagQueued));
        });
        // Runs after the flags have been reset, so that marks set by a request are not wiped by
        // the loop above.
        m_host.runRequests(contextWord, h);
        w.free();
    }

    if (!output.isEmpty())
    {
        uint32_t n = m_host.itemMapCount(h);
        // Callers using the index form of the context word get plain indices. For others the
        // indices are replaced by item ids in place, and an index without an id stays as it is.
        if (!(contextWord & KlyDpIndexForm) && n > 0)
        {
            uint32_t offset = m_host.itemMapOffset(h);
            output.forEachRun([&](uint32_t* items, unsigned count) {
                for (unsigned k = 0; k < count; ++k)
                {
                    uint32_t id;
                    if (m_host.lookupItemId(offset, n, items[k], id))
                        items[k] = id;
                }
            });
        }
        if (!callback.isEmpty())
            output.forEachRun([&](uint32_t* items, unsigned count) { callback(items, count); });
    }
    // The answer was read under the mutex, but the lists may have been freed since, so
    // ProcessReports checks the pointer again.
    if (reports)
        ProcessReports(contextWord, h);
    return KlyDatapoolStatus::OK;
}

// Collects the reported items and everything that observes them, directly or through others.
// Unlike Fetch, it asks neither for an armed notification nor for a changed mark, and it hands out
// indices without turning them into ids.
void DpCycle::ProcessReports(unsigned contextWord, unsigned h)
{
    DpContext& ctx = m_host.context(h);
    ctx.mutex.lock();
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
            if (!(m_host.readerFlags()[i] & DpCore::FlagObserverList))
                return;
            DpObserverList const* list = reinterpret_cast<DpObserverList const*>(m_host.readerCells()[i]);
            for (uint32_t p = 0; p < list->pairCount; ++p)
            {
                uint32_t j = list->pairs[2 * p];
                // The reported bit marks items already collected, so an item observed by way of
                // two paths is added once and circles come to an end.
                if (!(m_host.readerFlags()[j] & DpCore::FlagReported) && next.append(j))
                    m_host.readerFlags()[j] |= DpCore::FlagReported;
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
        // Taking the bit away as the item is output keeps a second entry from being reported and
        // lets the next change report it again.
        if (i < m_host.core().itemCount() && (m_host.readerFlags()[i] & DpCore::FlagReported))
        {
            output.append(i);
            m_host.readerFlags()[i] &= static_cast<uint8_t>(~DpCore::FlagReported);
        }
    });
    w.free();
    // Copied under the mutex because SetGlobalCallbacks may replace the member as soon as it is
    // released; the call itself is made without the lock.
    ReportCallback report = m_report;
    ctx.mutex.unlock();
    output.forEachRun([&](uint32_t* items, unsigned count) { report(contextWord, items, count); });
}

// Wakes the reader for work already on its own side, which no commit would announce. With empty
// notify and report lists it does nothing and still returns OK.
KlyDatapoolStatus DpCycle::Trigger(unsigned contextWord)
{
    unsigned h;
    KlyDatapoolStatus st = m_host.findContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpContext& ctx = m_host.context(h);
    KlyUserspaceMutexLock lock(ctx.mutex);
    if (ctx.notifyList.isEmpty() && (m_reportLists == nullptr || m_reportLists[h].isEmpty()))
        return KlyDatapoolStatus::OK;
    bool wake = false;
    {
        KlyUserspaceMutexLock reader(ctx.readerMutex);
        // Shares the mark with Commit: if a wake is already outstanding, no second one is sent.
        if (!ctx.pending)
        {
            ctx.pending = 1;
            wake = true;
        }
    }
    // Done outside the block above, since WakeReader takes the reader mutex itself.
    if (wake)
        WakeReader(h);
    return KlyDatapoolStatus::OK;
}
