// The value cells of both sides and the shared copies.
#include "DpCellStore.h"

#include <string.h>

#include "DpCoreInternal.h"

using kly_dp::allocArray;

// Allocates and frees the parallel arrays behind the datapool's cells. Reader arrays span all
// items, writer and shared arrays only the first m_sharedCount, and the same item number indexes
// them all. The pointers start null, which DpCore tests to see whether there are flags to walk.
DpCellStore::DpCellStore()
    : m_readerCells(nullptr), m_readerFlags(nullptr), m_readerSource(nullptr), m_writerCells(nullptr),
      m_writerFlags(nullptr), m_writerSource(nullptr), m_sharedCells(nullptr), m_sharedFlags(nullptr)
{
}

bool DpCellStore::allocateCells()
{
    uint32_t const items = m_itemCount, shared = m_sharedCount;
    if (items > 0)
    {
        m_readerCells = allocArray<Cell>(items);
        m_readerFlags = allocArray<uint8_t>(items);
        m_readerSource = allocArray<uint8_t>(items);
        if (m_readerCells == nullptr || m_readerFlags == nullptr || m_readerSource == nullptr)
            return false;
        // Zero would name value file 0, so the source bytes need their own fill.
        memset(m_readerSource, NoFile, items);
    }
    if (shared > 0)
    {
        m_writerCells = allocArray<Cell>(shared);
        m_writerFlags = allocArray<uint8_t>(shared);
        m_writerSource = allocArray<uint8_t>(shared);
        m_sharedCells = allocArray<Cell>(shared);
        m_sharedFlags = allocArray<uint8_t>(shared);
        if (m_writerCells == nullptr || m_writerFlags == nullptr || m_writerSource == nullptr ||
            m_sharedCells == nullptr || m_sharedFlags == nullptr)
            return false;
        memset(m_writerSource, NoFile, shared);
    }
    return true;
}

void DpCellStore::freeCells()
{
    // Frees only the arrays. Observer lists hang off reader cells, so they have to be freed first,
    // as DpCore::Unload does.
    KlyMemoryManager::freeMem(m_readerCells);
    KlyMemoryManager::freeMem(m_readerFlags);
    KlyMemoryManager::freeMem(m_readerSource);
    KlyMemoryManager::freeMem(m_writerCells);
    KlyMemoryManager::freeMem(m_writerFlags);
    KlyMemoryManager::freeMem(m_writerSource);
    KlyMemoryManager::freeMem(m_sharedCells);
    KlyMemoryManager::freeMem(m_sharedFlags);
    // Nulling the pointers keeps a later call from freeing the same blocks again.
    m_readerCells = m_writerCells = m_sharedCells = nullptr;
    m_readerFlags = m_readerSource = m_writerFlags = m_writerSource = m_sharedFlags = nullptr;
}
