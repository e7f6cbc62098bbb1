#ifndef KLY_DP_CELL_STORE_H
#define KLY_DP_CELL_STORE_H

#include <stdint.h>

#include "DpDeclarationTables.h"

// The value cells of a datapool's items, laid out by the declaration: one
// reader-side cell, flag byte and source byte per item; for each shared item
// (the first B) a writer-side cell, flag and source and a shared copy with
// its flags. A context works on the writer side of the shared items it does
// not read, on the reader side otherwise. A source byte names the value file
// a side's cell came from.
class DpCellStore : public DpDeclarationTables
{
protected:
    typedef uintptr_t Cell;
    static uint8_t const NoFile = 0xFF;

    DpCellStore();
    ~DpCellStore() {}

    // Zeroed cells and flags, every source NoFile. False when memory runs
    // out; what was allocated stays for freeCells.
    bool allocateCells();
    void freeCells();

    bool usesWriterSide(unsigned contextIndex, uint32_t item) const
    {
        return item < m_sharedCount && readerOf(item) != contextIndex;
    }
    uint8_t* sideFlagPtr(unsigned contextIndex, uint32_t item)
    {
        return usesWriterSide(contextIndex, item) ? &m_writerFlags[item] : &m_readerFlags[item];
    }
    uint8_t* sideSourcePtr(unsigned contextIndex, uint32_t item)
    {
        return usesWriterSide(contextIndex, item) ? &m_writerSource[item] : &m_readerSource[item];
    }
    // The flag byte of the side that the context index works on.
    uint8_t sideFlags(unsigned contextIndex, uint32_t item) const
    {
        if (item >= m_itemCount)
            return 0;
        return usesWriterSide(contextIndex, item) ? m_writerFlags[item] : m_readerFlags[item];
    }
    uint8_t sharedFlags(uint32_t item) const { return item < m_sharedCount ? m_sharedFlags[item] : 0; }
    // The value file a side's cell came from (NoFile: none).
    uint8_t sourceFile(unsigned contextIndex, uint32_t item) const
    {
        if (item >= m_itemCount)
            return NoFile;
        return usesWriterSide(contextIndex, item) ? m_writerSource[item] : m_readerSource[item];
    }

    Cell* m_readerCells;
    uint8_t* m_readerFlags;
    uint8_t* m_readerSource;
    Cell* m_writerCells;
    uint8_t* m_writerFlags;
    uint8_t* m_writerSource;
    Cell* m_sharedCells;
    uint8_t* m_sharedFlags;
};

#endif
