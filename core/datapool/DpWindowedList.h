#ifndef KLY_DP_WINDOWED_LIST_H
#define KLY_DP_WINDOWED_LIST_H

#include <stdint.h>

#include "container/KlyChunkArray.h"
#include "types/KlyType.h"

// What the value cell of a windowed list points to (a null cell is the empty
// list: length 0, no windows). On 32-bit targets these are four 32-bit
// words; on 64-bit targets the three array roots are pointer-sized.
struct DpWListRecord
{
    uint32_t length;  // list indices 0 to length - 1 exist
    void* windows;    // KlyChunkArray<uint32_t>: id, start, count per window, in creation order
    void* elements;   // KlyChunkArray of the element width: the elements of every window, window after window
    void* valid;      // KlyChunkArray<uint8_t>: one byte per element, 0 = no value
};

// How the elements of one element family are stored, released, initialised
// and copied.
struct DpWListPolicy
{
    enum Kind : uint8_t
    {
        Plain,     // numbers of 1, 2, 4 or 8 bytes: nothing to release or copy
        Text,      // a UTF-8 buffer of the memory manager that the element owns; null = ""
        Resource   // a resource value of which the element holds one reference
    };

    uint8_t width;
    Kind kind;
    KlyTypeResourceMgr* manager;

    static DpWListPolicy numbers(unsigned width)
    {
        return DpWListPolicy{static_cast<uint8_t>(width), Plain, nullptr};
    }
    static DpWListPolicy texts() { return DpWListPolicy{sizeof(uintptr_t), Text, nullptr}; }
    static DpWListPolicy resources(KlyTypeResourceMgr* manager)
    {
        return DpWListPolicy{sizeof(KlyResourceValue), Resource, manager};
    }
};

// A short-lived working object over one windowed-list record.
//
// The list's length is known, but only the elements inside its windows are
// stored. A window is a range of list indices (start, count) with an 8-bit
// id, unique within the list, so a list has at most 256 windows. The
// elements of the windows lie in one array, window after window in window
// order; a valid byte per element says whether it holds a value. An index
// that lies in several windows is read and written through the first of
// them in window order.
//
// Building the object takes the record's array roots; GiveBack (or the
// destructor) writes them back and hands over the record, which operations
// may have allocated or freed. A borrowed list only reads: every change is
// refused and nothing is freed.
//
// Window positions and totals are computed in 64 bits: a window must lie
// inside the 32-bit index space, and all windows together hold at most
// MaxElements elements; a window that does not fit is refused.
class DpWindowedList
{
public:
    static unsigned const MaxElements = KlyChunkArray<uint8_t>::MaxCount;
    static unsigned const MaxWindows = 256;

    // Outcome of SetLength and SetWindow. Failed and NoMemory leave the
    // list as it was.
    enum Result
    {
        Failed = 0,  // refused
        NoMemory,
        Unchanged,
        Changed
    };
    // Outcome of element reads and writes.
    enum Access
    {
        OutOfRange,  // index not below the length
        Miss,        // in no window, or no value at its position
        Found,       // read or stored
        Refused      // a write to a borrowed list
    };

    DpWindowedList(DpWListRecord* record, DpWListPolicy const& policy, bool borrowed);
    ~DpWindowedList();
    DpWindowedList(DpWindowedList const&) = delete;
    DpWindowedList& operator=(DpWindowedList const&) = delete;

    // Writes the array roots into the record and returns it (null for the
    // empty list); the object is empty afterwards.
    DpWListRecord* GiveBack();

    bool IsBorrowed() const { return m_borrowed; }
    uint32_t GetLength() const { return m_record != nullptr ? m_record->length : 0u; }
    unsigned GetWindowCount() const { return m_windows.GetCount() / 3; }
    // Element positions of all windows together.
    unsigned GetTotal() const { return m_valid.GetCount(); }

    // The position of index in the first window that contains it.
    bool Locate(uint32_t index, uint32_t& position) const;
    // The same among the windows that come after the window with id window.
    bool LocateAfter(uint8_t window, uint32_t index, uint32_t& position) const;

    // Start and count of the window with this id; 0 and 0 when there is none.
    void GetWindow(uint8_t id, uint32_t& start, uint32_t& count) const;
    // Copies the window words (id, start, count per window) into out.
    bool GetWindows(KlyChunkArray<uint32_t>& out) const;

    // Sets the length (allocating the record of an empty list: NoMemory).
    // Windows that reach beyond the new length lose the values of the
    // indices from the new length on; the windows themselves stay.
    Result SetLength(uint32_t length);
    // Creates (appended after the others), moves, resizes or deletes (count
    // 0) the window with this id. A new window, a new count or a deleted
    // window clears every element of the list; moving a window keeps the
    // values of the indices that stay inside it, hands the values that leave
    // it to a later window that contains their index and takes the values
    // that enter it from such a window. Refused (Failed, nothing changed): a
    // borrowed list; count 0 on the empty list; a window reaching beyond the
    // 32-bit index space; more than MaxElements elements in all windows.
    // NoMemory: memory ran out.
    Result SetWindow(uint8_t id, uint32_t start, uint32_t count);
    // Whether SetWindow would take the window (memory and borrowing aside).
    bool Accepts(uint8_t id, uint32_t start, uint32_t count) const;

    // Copies the element of index (policy's width: the number, the text
    // pointer or the resource value, all still owned by the list) to
    // element.
    Access Read(uint32_t index, void* element) const;
    // Stores element at the position of index and marks it valid; the list
    // takes over the text or resource reference. A valid previous element
    // is released first.
    Access Write(uint32_t index, void const* element);

    // Makes this empty list a deep copy of source (texts copied, resource
    // references taken). False (this still empty) when memory runs out.
    bool CopyFrom(DpWindowedList const& source);
    // Releases every element and frees the arrays and the record; the list
    // becomes empty. A borrowed list is left as it is.
    void Free();

private:
    struct WindowInfo;
    bool findWindow(uint8_t id, WindowInfo& info) const;
    bool elementGet(uint32_t position, void* out) const;
    bool elementSet(uint32_t position, void const* in);
    bool elementsResize(unsigned count);
    bool elementsAssign(DpWindowedList const& other);
    void elementsFree();
    unsigned elementsCount() const;
    void releaseAt(uint32_t position);
    void releaseAll();
    void initialiseAll();
    bool clearValid();
    void exchange(uint32_t a, uint32_t b);
    void moveWindow(uint8_t id, uint32_t offset, uint32_t count, uint32_t oldStart, uint32_t newStart);
    bool ensureRecord();

    DpWListRecord* m_record;
    DpWListPolicy m_policy;
    bool m_borrowed;
    KlyChunkArray<uint32_t> m_windows;
    KlyChunkArray<uint8_t> m_valid;
    void* m_elements;  // root of the elements array (element type by width)
};

#endif
