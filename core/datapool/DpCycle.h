#ifndef KLY_DP_CYCLE_H
#define KLY_DP_CYCLE_H

#include <stdint.h>

#include "DpContext.h"
#include "DpDeclarationTables.h"
#include "util/KlyFunctor.h"

class DpCore;

// What the cycle may use of its core: the model queries and the context
// lookup of the declaration tables, the cells and flag bytes of the cell
// store, the contexts, the copy of a value between cells, and the
// virtual items' execution requests. The calls are inline
// (DpCoreInternal.h).
class DpCycleHost
{
public:
    typedef uintptr_t Cell;

    explicit DpCycleHost(DpCore& core) : m_core(core) {}

    inline DpCore const& core() const;
    inline KlyDatapoolStatus findContext(unsigned contextWord, unsigned& index) const;
    // The item ids of a context's items (index form to id form).
    inline uint32_t itemMapCount(unsigned contextIndex) const;
    inline uint32_t itemMapOffset(unsigned contextIndex) const;
    inline bool lookupItemId(uint32_t offset, uint32_t count, uint32_t index, uint32_t& id) const;

    inline bool usesWriterSide(unsigned contextIndex, uint32_t item) const;
    inline uint8_t* sideFlagPtr(unsigned contextIndex, uint32_t item);
    inline uint8_t* readerFlags();
    inline uint8_t* writerFlags();
    inline uint8_t* sharedFlags();
    // The reader-side cells (an observer list while its flag is set), the
    // writer-side and shared cells of the shared items.
    inline Cell* readerCells();
    inline Cell* writerCells();
    inline Cell* sharedCells();
    // The value cell of the reader side (element 0 of an observer list).
    inline Cell* valueCell(uint32_t item);
    inline DpContext& context(unsigned contextIndex);
    inline void copyValue(Cell& destination, Cell& source, bool move, uint32_t item);
    inline bool requestExec(unsigned contextIndex, uint32_t item, bool load);
    inline void runRequests(unsigned contextWord, unsigned contextIndex);

private:
    DpCore& m_core;
};

// The update, fetch and commit cycle of a core between its contexts, with
// the change marks and observer lists it works on and the global notify
// and report callbacks. Locks as the core describes: a context mutex before
// a reader mutex; commit holds one reader mutex at a time in ascending
// context index; SetGlobalCallbacks alone holds all context mutexes.
class DpCycle
{
public:
    typedef uintptr_t Cell;
    typedef KlyFunctor0<void> WakeCallback;
    typedef KlyFunctor1<void, unsigned> NotifyCallback;               // context id
    typedef KlyFunctor2<void, uint32_t const*, unsigned> FetchCallback;  // items, count
    typedef KlyFunctor3<void, unsigned, uint32_t const*, unsigned> ReportCallback;

    explicit DpCycle(DpCore& core) : m_host(core), m_reportLists(nullptr) {}
    DpCycle(DpCycle const&) = delete;
    DpCycle& operator=(DpCycle const&) = delete;

    KlyDatapoolStatus Update(unsigned contextWord);
    KlyDatapoolStatus Commit(unsigned contextWord);
    KlyDatapoolStatus Fetch(unsigned contextWord, FetchCallback const& callback);
    KlyDatapoolStatus Trigger(unsigned contextWord);
    KlyDatapoolStatus SetNotifyCallback(unsigned contextWord, WakeCallback const& callback);
    unsigned SetGlobalCallbacks(NotifyCallback const& notify, ReportCallback const& report);
    // The report lists go with the contexts (Unload, Clear).
    void FreeReportLists();

    // --- Change marks and observers (context mutex held) ---------------------
    KlyDatapoolStatus Observe(DpReference const& ref);
    void IndicateChange(DpReference const& ref);
    // Inline (DpCoreInternal.h): every read of an item marks it.
    inline void IndicateRead(DpReference const& ref);
    void AddObserver(unsigned h, uint32_t observed, uint32_t observer);
    void RemoveObserver(unsigned h, uint32_t observed, uint32_t observer);
    void ReplaceObserver(unsigned h, uint32_t oldObserved, uint32_t newObserved, uint32_t observer);
    // Gives up an item's observer list; its value goes back into the cell.
    void FreeObserverList(uint32_t item);

private:
    // The debug trace of a change mark or read mark of the reference.
    static void TraceRef(char const* prefix, DpReference const& ref);
    void WakeReader(unsigned h);
    void ProcessReports(unsigned contextWord, unsigned h);
    void ExpandObservers(unsigned h, KlyDpItemList& w, bool debug);

    DpCycleHost m_host;
    KlyDpItemList* m_reportLists;
    NotifyCallback m_notify;
    ReportCallback m_report;
};

#endif
