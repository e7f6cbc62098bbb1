#ifndef KLY_DP_CORE_INTERNAL_H
#define KLY_DP_CORE_INTERNAL_H

#include <string.h>

#include "DpCore.h"
#include "KlyDatapoolTrace.h"

// Per-context data of a DpCore.
struct DpCore::Context
{
    KlyUserspaceMutex mutex;
    KlyUserspaceMutex readerMutex;
    KlyDpItemList changeList;
    KlyDpItemList pendingList;
    KlyDpItemList notifyList;
    KlyDpItemList execList;
    WakeCallback wake;
    KlyCoreContext* scriptContext = nullptr;
    uint16_t scriptDepth = 0;
    uint8_t pending = 0;
};

// The observations of an item: the former cell value, then (observer,
// count) pairs. Lives in the item's reader-side cell while bit 8 is set.
struct DpCore::ObserverList
{
    Cell value;
    uint32_t pairCount;
    uint32_t capacity;
    uint32_t pairs[1];  // 2 * capacity words

    static unsigned bytesFor(uint32_t capacity)
    {
        return static_cast<unsigned>(offsetof(ObserverList, pairs) + 2u * capacity * sizeof(uint32_t));
    }
};

namespace kly_dp {

inline uint32_t rd32(void const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(void const* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Where a self-relative offset stored at entry leads, when the target and
// `need` bytes after it lie inside [begin, end); else null.
inline uint8_t const* relativeTarget(uint8_t const* entry, uint8_t const* begin, uint8_t const* end,
                                     uint64_t need)
{
    int32_t offset = static_cast<int32_t>(rd32(entry));
    int64_t at = static_cast<int64_t>(entry - begin) + offset;
    if (at < 0 || static_cast<uint64_t>(at) + need > static_cast<uint64_t>(end - begin))
        return nullptr;
    return begin + at;
}

} // namespace kly_dp

#endif
