#ifndef KLY_HASH_H
#define KLY_HASH_H

#include <stdint.h>

// The text hash of the whole system: djb2 (h = 5381, then h = h * 33 + byte)
// in 32-bit unsigned arithmetic. One convention per build, shared by
// String::hash, kly_hashCString and the text keys of KlyMap, so that maps
// mixing them never miss: the Windows builds add each byte as a signed 8-bit
// value, the device (POSIX) builds as an unsigned value. ASCII texts hash
// the same on every build.
#if defined(_WIN32)
#  define KLY_HASH_SIGNED_BYTES 1
#else
#  define KLY_HASH_SIGNED_BYTES 0
#endif

inline uint32_t kly_hashAddByte(uint32_t h, unsigned char byte)
{
#if KLY_HASH_SIGNED_BYTES
    return h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(byte)));
#else
    return h * 33u + byte;
#endif
}

// Hash of count bytes (no terminator involved).
inline uint32_t kly_hashBytes(void const* data, unsigned count)
{
    unsigned char const* p = static_cast<unsigned char const*>(data);
    uint32_t h = 5381u;
    for (unsigned i = 0; i < count; ++i)
        h = kly_hashAddByte(h, p[i]);
    return h;
}

// Hash of a NUL-terminated text; a null text gives 0, an empty text 5381.
inline uint32_t kly_hashCString(char const* text)
{
    if (text == nullptr)
        return 0;
    uint32_t h = 5381u;
    for (unsigned char const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p)
        h = kly_hashAddByte(h, *p);
    return h;
}

#endif
