// Opacity-mask geometry: width, height, strides and alpha offset from the
// input over the input's remaining bytes as pixels, then hits at points
// from the input. Every read stays inside the pixel bytes; a hit answers
// the bit of the clamped pixel.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "zorv/OpacityMask.h"

namespace {

uint32_t word(uint8_t const* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 20)
        return 0;
    uint32_t width = word(data) % 4096;
    uint32_t height = word(data + 4) % 4096;
    uint32_t rowStride = word(data + 8);
    uint32_t pixelStride = word(data + 12) % 16;
    uint32_t alphaOffset = word(data + 16) % 16;
    // The pixels in a block of their own, so reads past them are caught.
    std::vector<unsigned char> pixels(data + 20, data + size);
    zorv::OpacityMask mask(1, nullptr);
    bool ok = mask.set(width, height, pixels.empty() ? nullptr : pixels.data(), pixels.size(), rowStride,
                       pixelStride, alphaOffset);
    if (!ok)
        return 0;
    for (size_t i = 20; i + 8 <= size; i += 8)
    {
        float u, v;
        memcpy(&u, data + i, 4);
        memcpy(&v, data + i + 4, 4);
        bool hit = mask.hit(u, v);
        if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f))
            check(!hit);
        else if (mask.bits() == nullptr)
            check(hit);
    }
    return 0;
}
