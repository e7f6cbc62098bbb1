#ifndef KLY_DP_CONTEXT_H
#define KLY_DP_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include "KlyDpItemList.h"
#include "memory/KlyAtomic.h"
#include "util/KlyFunctor.h"

class KlyCoreContext;

// Per-context data of a datapool core: the context mutex (its side of every
// item, its lists and callbacks) and the reader mutex (the shared copies of
// the items it reads, its pending list and flag), the change, pending,
// notify and execution-request lists, the wake callback and the script
// context.
struct DpContext
{
    KlyUserspaceMutex mutex;
    KlyUserspaceMutex readerMutex;
    KlyDpItemList changeList;
    KlyDpItemList pendingList;
    KlyDpItemList notifyList;
    KlyDpItemList execList;
    KlyFunctor0<void> wake;
    KlyCoreContext* scriptContext = nullptr;
    uint16_t scriptDepth = 0;
    uint8_t pending = 0;
};

// The observations of an item: the former cell value, then (observer,
// count) pairs. Lives in the item's reader-side cell while bit 8 is set.
struct DpObserverList
{
    uintptr_t value;
    uint32_t pairCount;
    uint32_t capacity;
    uint32_t pairs[1];  // 2 * capacity words

    static unsigned bytesFor(uint32_t capacity)
    {
        return static_cast<unsigned>(offsetof(DpObserverList, pairs) + 2u * capacity * sizeof(uint32_t));
    }
    // The largest capacity whose byte count bytesFor can still give.
    static uint32_t maxCapacity()
    {
        return static_cast<uint32_t>((0xFFFFFFFFu - offsetof(DpObserverList, pairs)) / (2u * sizeof(uint32_t)));
    }
};

#endif
