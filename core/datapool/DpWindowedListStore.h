#ifndef KLY_DP_WINDOWED_LIST_STORE_H
#define KLY_DP_WINDOWED_LIST_STORE_H

#include <stdint.h>

#include "DpStoreHost.h"
#include "container/KlyChunkArray.h"

// The store of windowed-list items (kind 3) of a core: length, windows,
// element reads and writes, clear, element sizes, and the copy and release
// of their records. A cell holds null (the empty list) or a DpWListRecord.
// Element operations take a resolved reference with an element index; form
// 0 is an object (a number of the element width, a String, a
// KlyResourceHandle), form 1 a buffer of size bytes. Lists of data, and of
// resources without a manager, hold nothing: Unknown. Every operation runs
// with the reference's context mutex held.
class DpWindowedListStore
{
public:
    typedef DpStoreHost::Cell Cell;

    explicit DpWindowedListStore(DpCore& core) : m_host(core) {}
    DpWindowedListStore(DpWindowedListStore const&) = delete;
    DpWindowedListStore& operator=(DpWindowedListStore const&) = delete;

    KlyDatapoolStatus GetLength(DpReference const& ref, unsigned& length);
    KlyDatapoolStatus SetLength(DpReference const& ref, unsigned length);
    KlyDatapoolStatus GetWindow(DpReference const& ref, uint8_t window, unsigned& start, unsigned& count);
    // (window id, start, count) of every window in window order.
    KlyDatapoolStatus GetWindows(DpReference const& ref, KlyChunkArray<uint32_t>& windows);
    KlyDatapoolStatus SetWindow(DpReference const& ref, uint8_t window, unsigned start, unsigned count);
    KlyDatapoolStatus Read(DpReference const& ref, int form, void* destination, unsigned size);
    KlyDatapoolStatus Write(DpReference const& ref, int form, void const* source, unsigned size);
    KlyDatapoolStatus Clear(DpReference const& ref);
    KlyDatapoolStatus GetElementSize(DpReference const& ref, unsigned& size);
    // The deep copy of a windowed-list cell (copy-on-write); false when
    // memory runs out.
    bool Copy(uint32_t item, Cell source, Cell& copy);
    // Frees a windowed list with its texts or resource references.
    void Free(uint32_t item, Cell cell);
    // Frees each distinct list among an item's cells once; the cells become null.
    void ReleaseCells(uint32_t item, Cell* const* cells, unsigned count);

private:
    DpStoreHost m_host;
};

#endif
