#ifndef ZORV_ARRAY_H
#define ZORV_ARRAY_H

#include <stdint.h>

#include "zorv/Allocator.h"

namespace zorv {

// The growable-array routines of every render-core array: the owner keeps
// the entries pointer, the count and the capacity; memory comes from an
// Allocator.
struct Array
{
    // count 0: null entries, capacity 0, true. Otherwise count * elementSize
    // bytes; on failure capacity 0 and false.
    static bool init(Allocator& allocator, void*& entries, uint32_t count, uint32_t& capacity, uint32_t elementSize);
    // True at once when required fits; otherwise grows the capacity by whole
    // growth steps until it does. On failure nothing changes and the result
    // is false.
    static bool reserve(Allocator& allocator, void*& entries, uint32_t required, uint32_t& capacity,
                        uint32_t elementSize, uint32_t growthStep);

    template <typename T>
    static bool init(Allocator& allocator, T*& entries, uint32_t count, uint32_t& capacity)
    {
        void* raw = entries;
        bool ok = init(allocator, raw, count, capacity, sizeof(T));
        entries = static_cast<T*>(raw);
        return ok;
    }
    template <typename T>
    static bool reserve(Allocator& allocator, T*& entries, uint32_t required, uint32_t& capacity, uint32_t growthStep)
    {
        void* raw = entries;
        bool ok = reserve(allocator, raw, required, capacity, sizeof(T), growthStep);
        entries = static_cast<T*>(raw);
        return ok;
    }
    // Appends one entry (growth step growthStep); false when it cannot grow.
    template <typename T>
    static bool append(Allocator& allocator, T*& entries, uint32_t& count, uint32_t& capacity, T const& value,
                       uint32_t growthStep)
    {
        if (count == UINT32_MAX || !reserve(allocator, entries, count + 1, capacity, growthStep))
            return false;
        entries[count++] = value;
        return true;
    }
};

} // namespace zorv

#endif
