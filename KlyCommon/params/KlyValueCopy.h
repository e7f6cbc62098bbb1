#ifndef KLY_VALUE_COPY_H
#define KLY_VALUE_COPY_H

// Value helpers shared by the parameter stack and the event records: fixed
// values kept in a 64-bit slot, and owned copies of texts and byte runs.
// Internal to the base library.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"

namespace kly {
namespace valuecopy {

template <typename T>
inline T slotGet(uint64_t slot)
{
    T v;
    memcpy(&v, &slot, sizeof v);
    return v;
}

template <typename T>
inline uint64_t slotMake(T v)
{
    uint64_t slot = 0;
    memcpy(&slot, &v, sizeof v);
    return slot;
}

// The first width bytes at value as a slot (the rest zero). Loading through a
// value of the exact width keeps the copy in registers.
inline uint64_t slotFrom(void const* value, unsigned width)
{
    switch (width)
    {
    case 1:
        return slotMake(*static_cast<uint8_t const*>(value));
    case 2:
    {
        uint16_t v;
        memcpy(&v, value, sizeof v);
        return slotMake(v);
    }
    case 4:
    {
        uint32_t v;
        memcpy(&v, value, sizeof v);
        return slotMake(v);
    }
    default:
    {
        uint64_t v;
        memcpy(&v, value, sizeof v);
        return v;
    }
    }
}

// A copy of a text from a caller's buffer: it ends at its NUL or after size
// bytes, whichever comes first, and keeps its valid UTF-8 prefix. An empty
// text gives null. False when the text is invalid from its first byte or
// memory runs out.
inline bool copyText(char const* text, unsigned size, char*& out)
{
    out = nullptr;
    size_t n = 0;
    while (n < size && text[n] != 0)
        ++n;
    if (n == 0)
        return true;
    kly::container::String s;
    if (n < size)
    {
        s.fromUTF8(text);
    }
    else
    {
        char* bounded = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(n) + 1));
        if (bounded == nullptr)
            return false;
        memcpy(bounded, text, n);
        bounded[n] = 0;
        s.fromUTF8(bounded);
        KlyMemoryManager::freeMem(bounded);
    }
    if (s.isEmpty())
        return false;
    out = static_cast<char*>(s.yieldData());
    return out != nullptr;
}

inline bool copyString(kly::container::String const& s, char*& out)
{
    out = nullptr;
    if (s.isEmpty())
        return true;
    out = kly_mem_strdup(s.getUTF8());
    return out != nullptr;
}

// A chunk tree of n bytes; null for n = 0.
inline bool copyBytes(void const* bytes, unsigned n, void*& root)
{
    root = nullptr;
    if (n == 0)
        return true;
    KlyChunkData data;
    if (data.FromBuffer(bytes, n) != n)
        return false;
    root = data.YieldData();
    return true;
}

} // namespace valuecopy
} // namespace kly

#endif
