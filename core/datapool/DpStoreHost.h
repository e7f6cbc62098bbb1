#ifndef KLY_DP_STORE_HOST_H
#define KLY_DP_STORE_HOST_H

#include <stdint.h>

#include "DpDeclarationTables.h"
#include "memory/KlyAtomic.h"

class DpCore;
class KlyCoreContext;
class KlyDpItemList;
class KlyType;
class KlyTypeResourceMgr;

// The storage families of item values (an item's storage code by group).
struct DpFamilies
{
    enum Family
    {
        FamilyNone = 0,
        Family8,
        Family16,
        Family32,
        Family64,
        FamilyResource,
        FamilyString,
        FamilyData,
        FamilyScript,
        FamilyItemRef,
        FamilyElementRef
    };
};

// What a per-kind store may use of the core it belongs to: the core's model
// queries, the access checks of the declaration tables, the side cells of
// the cell store, the read and change marks of the cycle, and the
// copy-on-write of a side's cell before its first change. The calls are
// inline (DpCoreInternal.h), so the stores' per-item paths cost no more
// than the core's own did.
class DpStoreHost
{
public:
    typedef uintptr_t Cell;

    explicit DpStoreHost(DpCore& core) : m_core(core) {}

    // The model queries (kinds, types, storage codes, counts).
    inline DpCore const& core() const;
    inline KlyDatapoolStatus checkRead(DpReference const& ref) const;
    inline KlyDatapoolStatus checkWrite(DpReference const& ref) const;
    // The cell of the side that the context index works on.
    inline Cell* sideCell(unsigned contextIndex, uint32_t item);
    inline void indicateRead(DpReference const& ref);
    inline void indicateChange(DpReference const& ref);
    // A private copy of a list-like cell (its store copies it) before the
    // side's first change after an exchange (without copy: the cell is
    // emptied instead). False when the copy cannot be allocated; replaced
    // tells whether the cell's content was replaced.
    inline bool detach(DpReference const& ref, bool copy, bool& replaced);
    // The same for a value of the given family (64-bit values and texts are
    // copied, the rest live in the cell).
    inline bool detach(DpReference const& ref, DpFamilies::Family family, bool copy, bool& replaced);
    // Frees what a cell of the item owns (nothing for read-only items).
    inline void freeBlock(uint32_t item, Cell cell);
    // The data a read-only cell refers to, checked when it was loaded.
    static inline uint8_t const* entryTarget(Cell cell);

    // Types: the item's storage family, the element type rules of element
    // operations.
    inline DpFamilies::Family familyOf(uint32_t item, KlyTypeResourceMgr** manager) const;
    static inline KlyType const* followTypedef(KlyType const* type);
    inline KlyDatapoolStatus checkListType(DpReference const& ref, unsigned typeId) const;

    // The cell store: the side's flag byte and source byte, the item's
    // reader-side value cell, its writer-side and shared cells (shared items
    // only) and the flag bytes of both sides.
    inline uint8_t* sideFlagPtr(unsigned contextIndex, uint32_t item);
    inline uint8_t* sideSourcePtr(unsigned contextIndex, uint32_t item);
    inline Cell* valueCell(uint32_t item);
    inline Cell* writerCell(uint32_t item);
    inline Cell* sharedCell(uint32_t item);
    inline uint8_t const* readerFlagPtr(uint32_t item) const;
    inline uint8_t const* writerFlagPtr(uint32_t item) const;

    // The contexts: whether they exist, each one's mutex, script context and
    // execution-request list; scripts run on the context's interpreter.
    inline bool hasContexts() const;
    inline KlyUserspaceMutex& contextMutex(unsigned contextIndex);
    inline KlyCoreContext* scriptContext(unsigned contextIndex) const;
    inline KlyDpItemList& execList(unsigned contextIndex);
    inline bool runScript(unsigned contextIndex, uint8_t const* byteCode, uint32_t count);

    // Observations of one item by another on a context.
    inline void addObserver(unsigned contextIndex, uint32_t observed, uint32_t observer);
    inline void removeObserver(unsigned contextIndex, uint32_t observed, uint32_t observer);
    inline void replaceObserver(unsigned contextIndex, uint32_t oldObserved, uint32_t newObserved,
                                uint32_t observer);
    // The check of an item reference stored into an item: the referenced
    // item exists, is another item, belongs to the context and has the
    // required type (status first: a failure passes through).
    inline KlyDatapoolStatus validateReference(KlyDatapoolStatus status, unsigned contextIndex,
                                               uint32_t referencing, unsigned requiredType,
                                               uint32_t referenced) const;
    // Gives back the use of the value file a side's source byte names.
    inline void releaseFileUse(uint8_t* source);

private:
    DpCore& m_core;
};

#endif
