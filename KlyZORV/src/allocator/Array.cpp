/*
 * Allocates and grows raw arrays, with byte sizes computed in 64 bits so that an overflowing
 * request is refused instead of truncated.
 */
#include "zorv/Array.h"

namespace zorv {

namespace {
char const kArrayTag[] = "Array.cpp";
}

bool Array::init(Allocator& allocator, void*& entries, uint32_t count, uint32_t& capacity, uint32_t elementSize)
{
    entries = nullptr;
    capacity = 0;
    // An empty array is valid: null entries and a capacity of 0, with no allocation.
    if (count == 0)
        return true;
    uint64_t bytes = static_cast<uint64_t>(count) * elementSize;
    if (bytes == 0 || bytes > UINT32_MAX)
        return false;
    entries = allocator.allocate(static_cast<uint32_t>(bytes), kArrayTag, 23);
    if (entries == nullptr)
        return false;
    capacity = count;
    return true;
}

bool Array::reserve(Allocator& allocator, void*& entries, uint32_t required, uint32_t& capacity, uint32_t elementSize,
                    uint32_t growthStep)
{
    if (required <= capacity)
        return true;
    if (growthStep == 0)
        growthStep = 1;
    // Growth is rounded up to whole steps: from capacity 16, with 20 required and a step of 8,
    // missing is 4, steps is 1 and the new capacity is 24.
    uint64_t missing = required - capacity;
    uint64_t steps = (missing + growthStep - 1) / growthStep;
    uint64_t newCapacity = capacity + steps * growthStep;
    uint64_t bytes = newCapacity * elementSize;
    if (newCapacity > UINT32_MAX || bytes == 0 || bytes > UINT32_MAX)
        return false;
    void* grown = allocator.reallocate(entries, static_cast<uint32_t>(bytes), kArrayTag, 65);
    if (grown == nullptr)
        return false;
    entries = grown;
    capacity = static_cast<uint32_t>(newCapacity);
    return true;
}

} // namespace zorv
