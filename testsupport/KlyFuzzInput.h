#ifndef KLY_FUZZ_INPUT_H
#define KLY_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

namespace klytest {

// The bytes of a fuzz input, taken from the front; past the end every byte
// reads as 0, so a short input still drives a whole run.
struct FuzzInput
{
    uint8_t const* p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    // Four bytes, least significant first.
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
};

} // namespace klytest

#endif
