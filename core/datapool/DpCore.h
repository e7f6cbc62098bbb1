#ifndef KLY_DP_CORE_H
#define KLY_DP_CORE_H

#include <stdint.h>

#include "KlyActionInterpreter.h"
#include "KlyCoreContext.h"
#include "DpCellStore.h"
#include "DpCycle.h"
#include "DpListStore.h"
#include "DpScalarStore.h"
#include "DpVirtualStore.h"
#include "DpWindowedListStore.h"
#include "KlyDatapoolStatus.h"
#include "KlyDebugDatabase.h"
#include "KlyDpFileUsage.h"
#include "KlyDpItemList.h"
#include "KlyPlaceholderResolver.h"
#include "memory/KlyAtomic.h"
#include "types/KlyType.h"
#include "types/KlyTypeManager.h"
#include "util/KlyFunctor.h"

namespace kly {
namespace container {
class String;
}
}

// The datapool core of one model: the declaration model read in place from
// the mapped declaration file, the value cells of every item on the reader
// side, the writer side and the shared copy, the per-context mutexes and
// item lists, and the update, fetch and commit cycle between contexts.
//
// Locks: every context has a context mutex (its side of every item, its
// lists and callbacks) and a reader mutex (the shared copies of the items it
// reads, its pending list and flag). A context mutex is taken before a
// reader mutex; commit holds one reader mutex at a time in ascending context
// index; SetGlobalCallbacks alone holds all context mutexes, taken in
// ascending order. LoadDeclaration, Unload and Clear run while no context
// uses the datapool; Unload and Clear take each context mutex only to see
// that no script of an item is running, and refuse when one is.
//
// Value cells are pointer-sized: numbers of up to 32 bits live in their
// lowest-addressed bytes; 64-bit values, texts and element references are
// blocks of the memory manager that commit and update share between the
// cells of an item until a side changes them; read-only items refer into the
// mapped value files.
//
// The core is built on its parts: the validated declaration tables
// (DpDeclarationTables: counts, table lookups, resolution, access checks)
// and the cell store (DpCellStore: both sides' cells, flags and sources,
// the shared copies); the per-kind stores (DpScalarStore, DpListStore,
// DpWindowedListStore, DpVirtualStore) reach the core through DpStoreHost,
// the dispatch (DpCoreDispatch.cpp) picks the store by kind, and the cycle
// (DpCycle: change marks, observer lists, update, fetch, commit, the global
// callbacks) reaches tables, cells and contexts through DpCycleHost. DpCore
// itself keeps loading, resolution and locking, and forwards the rest.
class DpCore : private DpCellStore, private DpFamilies
{
public:
    typedef DpCellStore::Cell Cell;

    // Callbacks. Wake, notify and report callbacks are called with datapool
    // mutexes held (the committing or triggering context's mutex): they may
    // only post work to another thread's loop, never call into the datapool.
    typedef KlyFunctor0<void> WakeCallback;
    typedef KlyFunctor1<void, unsigned> NotifyCallback;               // context id
    typedef KlyFunctor2<void, uint32_t const*, unsigned> FetchCallback;  // items, count
    typedef KlyFunctor3<void, unsigned, uint32_t const*, unsigned> ReportCallback;
    typedef KlyFunctor2<void, unsigned, unsigned> EnumerateCallback;  // word, item
    typedef KlyDpFileUsageCallback FileUsageCallback;                 // file, +1/-1

    // Item kinds.
    enum Kind
    {
        KindScalar = 1,
        KindList = 2,
        KindWindowedList = 3,
        KindVirtualScalar = 4,
        KindVirtualList = 5,
        KindItemRef = 6,
        KindRefList = 7,
        KindElementRefConst = 8,
        KindElementRefItem = 9
    };

    // Item flag bits (one byte per side).
    enum Flag
    {
        FlagObserved = 1,
        FlagChanged = 2,
        FlagNotify = 4,
        FlagObserverList = 8,
        FlagPrivateCopy = 16,
        FlagReported = 32,
        FlagQueued = 64
    };

    static unsigned const HeaderSize = DpDeclarationTables::HeaderSize;
    static unsigned const ValueHeaderSize = 104;
    static unsigned const MaxHops = 20;
    static uint8_t const NoFile = DpCellStore::NoFile;

    DpCore();
    ~DpCore();
    DpCore(DpCore const&) = delete;
    DpCore& operator=(DpCore const&) = delete;

    // --- Declaration and values --------------------------------------------
    // Builds the model from a mapped declaration of size bytes. Every table
    // is checked against the size before anything is used; a malformed
    // declaration is refused with a report. A declaration that is loaded
    // already stays loaded when a second one is refused.
    bool LoadDeclaration(uint8_t const* image, uint32_t size, KlyTypeManager* typeManager,
                         KlyDebugDatabase* debugDatabase);
    // Loads one group of a mapped value file of size bytes into a context.
    KlyDatapoolStatus LoadValues(unsigned contextId, uint8_t const* image, uint32_t size,
                                 unsigned fileIndex, FileUsageCallback const& usage, unsigned group,
                                 bool loadAll);
    using DpDeclarationTables::GetDeclarationId;
    void Unload();
    void Clear();
    using DpDeclarationTables::isLoaded;

    // --- Cycle ------------------------------------------------------------
    KlyDatapoolStatus Update(unsigned contextWord) { return m_cycle.Update(contextWord); }
    KlyDatapoolStatus Commit(unsigned contextWord) { return m_cycle.Commit(contextWord); }
    KlyDatapoolStatus Fetch(unsigned contextWord, FetchCallback const& callback)
    {
        return m_cycle.Fetch(contextWord, callback);
    }
    KlyDatapoolStatus Trigger(unsigned contextWord) { return m_cycle.Trigger(contextWord); }
    KlyDatapoolStatus SetNotifyCallback(unsigned contextWord, WakeCallback const& callback)
    {
        return m_cycle.SetNotifyCallback(contextWord, callback);
    }
    unsigned SetGlobalCallbacks(NotifyCallback const& notify, ReportCallback const& report)
    {
        return m_cycle.SetGlobalCallbacks(notify, report);
    }
    KlyDatapoolStatus SetScriptContext(unsigned contextWord, KlyCoreContext* context);
    KlyDatapoolStatus Enumerate(unsigned contextWord, bool asReader, bool asWriter,
                                EnumerateCallback const& callback);
    // On a resolved, locked reference.
    KlyDatapoolStatus Observe(DpReference const& ref) { return m_cycle.Observe(ref); }

    // --- Resolution -------------------------------------------------------
    // Resolves the reference's context and item against the declaration
    // tables without a lock (they do not change while a declaration is
    // loaded): for queries that read the declaration only.
    KlyDatapoolStatus Resolve(DpReference& ref) const { return priv_Resolve(ref); }
    // A reference resolved with the given reference-following mode (0 as
    // named, 1 lists as themselves, 2 follow all) and its context mutex
    // held for the object's scope; the mutex is released when the object
    // goes. A failed resolution holds nothing and is the status. The pair
    // form resolves a target and a source of the same context under the
    // target's mutex.
    //
    //     DpCore::LockedReference locked(core, ref, mode);
    //     if (!locked.ok())
    //         return locked.status();
    //     return core.Observe(ref);
    class LockedReference
    {
    public:
        LockedReference(DpCore& core, DpReference& ref, unsigned mode)
            : m_core(core), m_ref(ref), m_status(core.priv_ResolveLocked(ref, mode))
        {
        }
        LockedReference(DpCore& core, DpReference& target, DpReference& source, unsigned targetMode,
                        unsigned sourceMode)
            : m_core(core), m_ref(target), m_status(core.priv_ResolvePairLocked(target, source, targetMode, sourceMode))
        {
        }
        ~LockedReference()
        {
            if (m_status == KlyDatapoolStatus::OK)
                m_core.priv_Unlock(m_ref);
        }
        LockedReference(LockedReference const&) = delete;
        LockedReference& operator=(LockedReference const&) = delete;

        KlyDatapoolStatus status() const { return m_status; }
        bool ok() const { return m_status == KlyDatapoolStatus::OK; }

    private:
        DpCore& m_core;
        DpReference& m_ref;
        KlyDatapoolStatus m_status;
    };

    // --- Operations on a resolved reference (context mutex held) ------------
    // Object forms: object points to a number of the family's width, a
    // kly::container::String, a KlyResourceHandle or two 32-bit words.
    KlyDatapoolStatus GetType(DpReference const& ref, bool referencesAsSuch, unsigned& typeId) const;
    KlyDatapoolStatus ReadObject(DpReference& ref, unsigned typeId, void* object);
    KlyDatapoolStatus WriteObject(DpReference& ref, unsigned typeId, void const* object);
    KlyDatapoolStatus ReadValue(DpReference& ref, unsigned typeId, void* buffer, unsigned size);
    KlyDatapoolStatus WriteValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size);
    KlyDatapoolStatus GetSize(DpReference& ref, unsigned typeId, unsigned& size);
    KlyDatapoolStatus Execute(DpReference& ref, unsigned typeId);
    KlyDatapoolStatus Assign(DpReference& target, DpReference& source);
    // List operations on plain lists and item-reference lists; clear and
    // length also on windowed lists (and length on virtual lists).
    KlyDatapoolStatus AppendObject(DpReference& ref, unsigned typeId, void const* object);
    KlyDatapoolStatus AppendValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size);
    KlyDatapoolStatus InsertObject(DpReference& ref, unsigned typeId, void const* object);
    KlyDatapoolStatus InsertValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size);
    KlyDatapoolStatus Remove(DpReference& ref, unsigned count);
    KlyDatapoolStatus ClearList(DpReference& ref);
    KlyDatapoolStatus GetLength(DpReference& ref, unsigned& length);
    // Windowed lists (kind 3): window ids are 8-bit; an unknown window reads
    // as start 0, count 0. EnumerateWindows calls the callback (window id,
    // start, count) for every window in window order, with the context
    // mutex held.
    typedef KlyFunctor3<void, unsigned, unsigned, unsigned> WindowCallback;
    KlyDatapoolStatus SetWindowedLength(DpReference& ref, unsigned length);
    KlyDatapoolStatus SetWindow(DpReference& ref, uint8_t window, unsigned start, unsigned count);
    KlyDatapoolStatus GetWindow(DpReference& ref, uint8_t window, unsigned& start, unsigned& count);
    KlyDatapoolStatus EnumerateWindows(DpReference& ref, WindowCallback const& callback);

    // --- Queries ----------------------------------------------------------
    unsigned GetNames(DpReference const& ref, kly::container::String& contextName,
                      kly::container::String& itemName);
    unsigned GetDebugRecord(DpReference const& ref, bool& found, uint32_t& word0, uint32_t& word1);
    using DpDeclarationTables::CheckFingerprint;
    using DpDeclarationTables::GetFingerprint;

    // --- Model queries for tests and the access object ----------------------
    using DpDeclarationTables::itemCount;
    using DpDeclarationTables::sharedCount;
    using DpDeclarationTables::contextCount;
    using DpDeclarationTables::classCount;
    using DpDeclarationTables::classOf;
    using DpDeclarationTables::kindOf;
    using DpDeclarationTables::readerOf;
    using DpDeclarationTables::writerOf;
    using DpDeclarationTables::isReadOnly;
    using DpDeclarationTables::contextId;
    using DpDeclarationTables::typeOf;
    // Storage code (0 to 42) of an item; resource codes give the manager.
    unsigned storageCode(uint32_t item, KlyTypeResourceMgr** manager = nullptr) const;

private:
    friend class DpCoreTestAccess;
    friend class DpStoreHost;
    friend class DpCycleHost;

    // --- Resolution (the tables resolve and check access) ------------------
    KlyDatapoolStatus priv_FollowReferences(DpReference& ref, unsigned mode);

    // The lock calls behind LockedReference.
    KlyDatapoolStatus priv_ResolveLocked(DpReference& ref, unsigned mode);
    KlyDatapoolStatus priv_ResolvePairLocked(DpReference& target, DpReference& source,
                                             unsigned targetMode, unsigned sourceMode);
    void priv_Unlock(DpReference const& ref);

    typedef DpContext Context;

    bool allocateModel();
    void initialCell(uint32_t item, Cell& cell) const;
    void loadFailed(bool outOfMemory);

    static KlyType const* followTypedef(KlyType const* type);
    static Family familyOfBase(KlyType const* type);
    Family familyOf(uint32_t item, KlyTypeResourceMgr** manager) const;

    Cell* sideCell(unsigned contextIndex, uint32_t item);
    // The value cell of the reader side (element 0 of an observer list).
    Cell* priv_ValueCell(uint32_t item);

    // Copies and releases of cells of every kind (commit, update, unload).
    void priv_CopyCell(Cell& destination, Cell& source, bool move, uint32_t item);
    void priv_CopyValue(Cell& destination, Cell& source, bool move, uint32_t item);
    void priv_ReleaseItem(uint32_t item);
    // Copy-on-write before the first change after an exchange. False when the
    // deep copy cannot be allocated (nothing changed then); replaced tells
    // whether the cell's content was replaced.
    bool priv_Detach(DpReference const& ref, Family family, bool copy, bool& replaced);
    static bool deepCopy(Family family, Cell source, Cell& copy);
    void freeBlock(uint32_t item, Cell cell);
    KlyDatapoolStatus priv_Execute(DpReference const& ref);
    // Runs byte code on the context's interpreter with the context mutex
    // released and the script depth raised; false without an interpreter or
    // when the script failed. With dropResults the operand stack is trimmed
    // back to its depth before the run (a function item returns nothing).
    bool priv_RunScript(unsigned contextIndex, uint8_t const* byteCode, uint32_t count, bool dropResults);
    KlyDatapoolStatus priv_ValidateReference(KlyDatapoolStatus status, unsigned contextIndex,
                                             uint32_t referencing, unsigned requiredType,
                                             uint32_t referenced) const;
    KlyDatapoolStatus priv_ReadRefWord(DpReference const& ref, unsigned kind, uint32_t words[2]);
    KlyDatapoolStatus priv_ReadIndexItem(DpReference const& ref, uint32_t& value);
    KlyDatapoolStatus checkWholeType(uint32_t item, unsigned typeId, Family& family,
                                     KlyTypeResourceMgr*& mgr) const;
    KlyDatapoolStatus checkListType(DpReference const& ref, unsigned typeId) const;
    KlyDatapoolStatus readWhole(DpReference& ref, unsigned typeId, int form, void* destination,
                                unsigned size);
    KlyDatapoolStatus writeWhole(DpReference& ref, unsigned typeId, int form, void const* source,
                                 unsigned size);

    // --- Dispatch over the stores (DpCoreDispatch.cpp) ------------------------
    // The copy-on-write replacement of any cell: lists by their store, the
    // rest by the scalar deep copy.
    bool deepCopy(uint32_t item, Family family, Cell source, Cell& copy);
    // Assignment of whole lists: clear the target, append every element of
    // the source.
    KlyDatapoolStatus listAssign(DpReference& target, DpReference& source, KlyType const* listType);

    // Data a read-only cell refers to, checked when it was loaded.
    static uint8_t const* entryTarget(Cell cell);
    void releaseFileUse(uint8_t* source);
    void freeContexts();

    // --- Scripts ---------------------------------------------------------
public:
    // True while a script of a virtual or function-typed item runs on any
    // context. Clear and Unload refuse to run then; the owner of the value
    // files must not unmap any of them either.
    bool isScriptRunning();

private:
    // Clear and Unload: true (with a trace) while a script runs.
    bool priv_virtual_RefuseRelease(char const* operation);

    Context* m_contexts;
    KlyDebugDatabase* m_debug;
    // Handed to the interpreter with every script: datapool scripts have no
    // placeholders to resolve.
    KlyNoPlaceholderResolver m_scriptResolver;
    FileUsageCallback m_usage;
    DpWindowedListStore m_wlists;
    DpVirtualStore m_virtuals;
    DpListStore m_lists;
    DpScalarStore m_scalars;
    DpCycle m_cycle;
};

// What tests read of a core's internal state (flag bytes, value sources,
// the context-id lookup); product code does not use it.
class DpCoreTestAccess
{
public:
    static KlyDatapoolStatus findContext(DpCore const& dp, unsigned contextId, unsigned& index)
    {
        return dp.priv_FindContext(contextId, index);
    }
    static uint8_t sideFlags(DpCore const& dp, unsigned contextIndex, uint32_t item)
    {
        return dp.sideFlags(contextIndex, item);
    }
    static uint8_t sharedFlags(DpCore const& dp, uint32_t item) { return dp.sharedFlags(item); }
    static uint8_t sourceFile(DpCore const& dp, unsigned contextIndex, uint32_t item)
    {
        return dp.sourceFile(contextIndex, item);
    }
};

#endif
