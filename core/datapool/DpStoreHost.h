#ifndef KLY_DP_STORE_HOST_H
#define KLY_DP_STORE_HOST_H

#include <stdint.h>

#include "DpDeclarationTables.h"

class DpCore;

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
    // A private copy of the side's cell before its first change after an
    // exchange (without copy: the cell is emptied instead). False when the
    // copy cannot be allocated; replaced tells whether the cell's content
    // was replaced.
    inline bool detach(DpReference const& ref, bool copy, bool& replaced);

private:
    DpCore& m_core;
};

#endif
