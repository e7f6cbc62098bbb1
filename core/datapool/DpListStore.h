#ifndef KLY_DP_LIST_STORE_H
#define KLY_DP_LIST_STORE_H

#include <stdint.h>

#include "DpStoreHost.h"
#include "KlyDpFileUsage.h"

// The store of plain lists (kind 2), item-reference lists (kind 7) and
// script lists (lists of a function type) of a core. Element operations take
// a resolved reference with an element index; form 0 is an object (a number
// of the element width, a String, a KlyResourceHandle), form 1 a buffer of
// size bytes. A change that cannot get memory answers OutOfMemory and leaves
// the list as it was. Every operation runs with the reference's context
// mutex held.
class DpListStore
{
public:
    typedef DpStoreHost::Cell Cell;
    typedef KlyDpFileUsageCallback FileUsageCallback;

    explicit DpListStore(DpCore& core) : m_host(core) {}
    DpListStore(DpListStore const&) = delete;
    DpListStore& operator=(DpListStore const&) = delete;

    KlyDatapoolStatus GetLength(DpReference const& ref, unsigned& count);
    KlyDatapoolStatus Read(DpReference const& ref, int form, void* destination, unsigned size);
    KlyDatapoolStatus Write(DpReference const& ref, int form, void const* source, unsigned size);
    KlyDatapoolStatus Append(DpReference const& ref, int form, void const* source, unsigned size);
    KlyDatapoolStatus Insert(DpReference const& ref, int form, void const* source, unsigned size);
    KlyDatapoolStatus Remove(DpReference const& ref, unsigned count);
    KlyDatapoolStatus Clear(DpReference const& ref);
    KlyDatapoolStatus GetElementSize(DpReference const& ref, unsigned& size);
    // entry: the value's 32-bit entry inside [fileBegin, fileEnd); a record
    // that leads outside the file is refused with a trace.
    void Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage, uint8_t const* entry,
              uint8_t const* fileBegin, uint8_t const* fileEnd);
    // The deep copy of a list cell (copy-on-write); false when memory runs out.
    bool Copy(uint32_t item, Cell source, Cell& copy);
    // Frees a list with its texts or resource references; cells that refer
    // into a value file own nothing.
    void Free(uint32_t item, Cell cell);
    // Frees each distinct list among an item's cells once; the cells become null.
    void ReleaseCells(uint32_t item, Cell* const* cells, unsigned count);
    // Runs the script of one element of a script list.
    KlyDatapoolStatus Execute(DpReference const& ref, uint32_t element);

    // Dispatch of element operations on kinds 2 and 7 once kind and type id
    // are checked: buffers, bool values, lists without storage.
    KlyDatapoolStatus ReadElement(DpReference& ref, int form, void* destination, unsigned size);
    KlyDatapoolStatus WriteElement(DpReference& ref, int form, void const* source, unsigned size);
    KlyDatapoolStatus AddElement(DpReference& ref, unsigned typeId, bool append, int form, void const* source,
                                 unsigned size);
    KlyDatapoolStatus ElementSize(DpReference& ref, unsigned& size);
    KlyDatapoolStatus ExecuteElement(DpReference& ref);

private:
    KlyDatapoolStatus Add(DpReference const& ref, bool append, int form, void const* source, unsigned size);

    DpStoreHost m_host;
};

#endif
