// Image geometry from outside input: width, height, stride, pixel format,
// scale mode, alignments, widget size and stretch ranges (as an image file
// carries them) through placement, the nine-patch checks and build, and
// the row repacking over the input's remaining bytes. Nothing reads past
// its buffer; a grid that passes the checks has addressable indices.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/ImageGeometry.h"

namespace {

struct Reader
{
    uint8_t const* p;
    size_t n;
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4 && n > 0; ++i, ++p, --n)
            v |= uint32_t(*p) << (8 * i);
        return v;
    }
    uint8_t u8()
    {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Reader r = {data, size};
    uint32_t width = r.u32() % 4096, height = r.u32() % 4096;
    uint32_t stride = r.u32() % 65536;
    uint32_t format = r.u8() % 6;
    int32_t mode = r.u8() % 4, ha = r.u8() % 3, va = r.u8() % 3;
    float ww = static_cast<float>(r.u32() % 8192), wh = static_cast<float>(r.u32() % 8192);
    uint32_t hn = r.u8() % 24, vn = r.u8() % 24;
    std::vector<zorv::StretchRange> h(hn), v(vn);
    for (auto& s : h)
        s = zorv::StretchRange{r.u32() % 4200, r.u32() % 4200};
    for (auto& s : v)
        s = zorv::StretchRange{r.u32() % 4200, r.u32() % 4200};

    float p[4];
    zorv::TexCoordTransform t;
    zorv::ImagePlacement::compute(p, width, height, ww, wh, mode, ha, va, t);
    check(t.scaleU <= 1.0f && t.scaleV <= 1.0f);

    zorvtest::GuardedAllocator a;
    zorv::NinePatchHelper np(zorv::StretchRanges{h.data(), hn}, zorv::StretchRanges{v.data(), vn});
    if (np.validate(width, height))
    {
        uint32_t cols = 0, rows = 0;
        np.gridSize(width, height, cols, rows);
        check(static_cast<uint64_t>(cols) * rows <= zorv::NinePatchHelper::kMaxGridVertices);
        zorv::NinePatchVertex* vx = np.getNinePatchVertexBuffer(width, height, ww, wh, cols, rows, a);
        uint32_t count = zorv::NinePatchHelper::indexCount(cols, rows);
        uint16_t* idx = zorv::NinePatchHelper::getNinePatchIndexBuffer(count, cols, rows, a);
        if (vx != nullptr)
            for (uint32_t i = 0; i < cols * rows; ++i)
                check(vx[i].x >= 0.0f && vx[i].x <= 1.0f && vx[i].y >= 0.0f && vx[i].y <= 1.0f);
        if (idx != nullptr)
            for (uint32_t i = 0; i < count; ++i)
                check(idx[i] < cols * rows);
        a.free(vx);
        a.free(idx);
    }

    // Repacking: the pixel buffer is the input's remaining bytes, whatever
    // the width, height and stride claim; rows that it does not hold are
    // refused, never read.
    uint32_t bpp = format == 0 ? 1 : (format == 1 ? 2 : (format == 2 ? 3 : 4));
    std::vector<uint8_t> pixels(r.p, r.p + r.n);
    if (pixels.empty())
        pixels.resize(1);
    bool repacked = false;
    void const* out = zorv::packImageRows(pixels.data(), r.n, width, height, bpp, stride, a, repacked);
    uint64_t row = static_cast<uint64_t>(width) * bpp;
    if (out != nullptr && height > 0)
        check(static_cast<uint64_t>(stride) * (height - 1) + row <= r.n);
    if (repacked)
    {
        check(memcmp(out, pixels.data(), static_cast<size_t>(row)) == 0);
        a.free(const_cast<void*>(out));
    }
    check(a.liveBlocks() == 0 && a.guardErrors() == 0);
    return 0;
}
