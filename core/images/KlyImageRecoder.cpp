// The conversions between pixel codes of decoded images.

#include <string.h>

#include "trace/KlyProfilingScope.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageTraceChannels.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the pixel conversions read and write little-endian words"
#endif

namespace {

typedef unsigned char u8;

inline uint32_t load32(u8 const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store32(u8* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// 565 from 8-bit channels: low byte, then high byte.
inline void to565(u8 r, u8 g, u8 b, u8* out)
{
    out[0] = static_cast<u8>((b >> 3) | ((g >> 2) << 5));
    out[1] = static_cast<u8>((r & 0xF8) | (g >> 5));
}

inline void from565(u8 const* in, u8& r, u8& g, u8& b)
{
    u8 lo = in[0];
    u8 hi = in[1];
    r = static_cast<u8>(hi & 0xF8);
    g = static_cast<u8>((hi << 5) | (lo >> 3));
    b = static_cast<u8>(lo << 3);
}

// Runs op over n pixels of SB source and DB target bytes, eight at a time.
// Each op reads its whole pixel before writing, so source and target may
// be the same buffer when SB == DB.
template <unsigned SB, unsigned DB, typename Op>
void each(u8 const* src, u8* dst, uint64_t n, Op op)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8, src += 8 * SB, dst += 8 * DB)
    {
        op(src + 0 * SB, dst + 0 * DB);
        op(src + 1 * SB, dst + 1 * DB);
        op(src + 2 * SB, dst + 2 * DB);
        op(src + 3 * SB, dst + 3 * DB);
        op(src + 4 * SB, dst + 4 * DB);
        op(src + 5 * SB, dst + 5 * DB);
        op(src + 6 * SB, dst + 6 * DB);
        op(src + 7 * SB, dst + 7 * DB);
    }
    for (; i < n; ++i, src += SB, dst += DB)
        op(src, dst);
}

// Three bytes to four: t is the source pixel as a word (byte 0 lowest,
// the fourth byte undefined); f gives the target word.
template <typename F>
void expand3to4(u8 const* src, u8* dst, uint64_t n, F f)
{
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8, src += 24, dst += 32)
    {
        for (unsigned half = 0; half < 2; ++half)
        {
            u8 const* s = src + 12 * half;
            u8* d = dst + 16 * half;
            uint32_t w0 = load32(s);
            uint32_t w1 = load32(s + 4);
            uint32_t w2 = load32(s + 8);
            store32(d, f(w0));
            store32(d + 4, f((w0 >> 24) | (w1 << 8)));
            store32(d + 8, f((w1 >> 16) | (w2 << 16)));
            store32(d + 12, f(w2 >> 8));
        }
    }
    for (; i < n; ++i, src += 3, dst += 4)
        store32(dst, f(static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
                       (static_cast<uint32_t>(src[2]) << 16)));
}

void convert(unsigned from, unsigned to, u8 const* s, u8* d, uint64_t n)
{
    switch (from * 16 + to)
    {
    // 565 to 8-bit channels.
    case 0x23:
        each<2, 3>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b; from565(p, r, g, b); q[0] = b; q[1] = g; q[2] = r; });
        break;
    case 0x24:
        each<2, 3>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b; from565(p, r, g, b); q[0] = r; q[1] = g; q[2] = b; });
        break;
    case 0x25:
        each<2, 4>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b; from565(p, r, g, b); q[0] = r; q[1] = g; q[2] = b; q[3] = 255; });
        break;
    case 0x26:
        each<2, 4>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b; from565(p, r, g, b); q[0] = 255; q[1] = b; q[2] = g; q[3] = r; });
        break;
    // B, G, R.
    case 0x32:
        each<3, 2>(s, d, n, [](u8 const* p, u8* q) { to565(p[2], p[1], p[0], q); });
        break;
    case 0x34:
    case 0x43:
        each<3, 3>(s, d, n, [](u8 const* p, u8* q) { u8 a = p[0], b = p[1], c = p[2]; q[0] = c; q[1] = b; q[2] = a; });
        break;
    case 0x35:
        // B, G, R moved up a byte and reversed is R, G, B (bytes 0 and 2 of
        // the pixel swapped) in two steps.
        expand3to4(s, d, n, [](uint32_t t) { return __builtin_bswap32(t << 8) | 0xFF000000u; });
        break;
    case 0x36:
        expand3to4(s, d, n, [](uint32_t t) { return (t << 8) | 0xFFu; });
        break;
    // R, G, B.
    case 0x42:
        each<3, 2>(s, d, n, [](u8 const* p, u8* q) { to565(p[0], p[1], p[2], q); });
        break;
    case 0x45:
        expand3to4(s, d, n, [](uint32_t t) { return t | 0xFF000000u; });
        break;
    case 0x46:
        expand3to4(s, d, n, [](uint32_t t) { return __builtin_bswap32(t) | 0xFFu; });
        break;
    // 565 and alpha.
    case 0x78:
        each<3, 4>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b, a = p[2]; from565(p, r, g, b); q[0] = a; q[1] = b; q[2] = g; q[3] = r; });
        break;
    case 0x79:
        each<3, 4>(s, d, n, [](u8 const* p, u8* q) { u8 r, g, b, a = p[2]; from565(p, r, g, b); q[0] = r; q[1] = g; q[2] = b; q[3] = a; });
        break;
    // A, B, G, R.
    case 0x87:
        each<4, 3>(s, d, n, [](u8 const* p, u8* q) { u8 a = p[0]; to565(p[3], p[2], p[1], q); q[2] = a; });
        break;
    case 0x89:
    case 0x98:
        each<4, 4>(s, d, n, [](u8 const* p, u8* q) { store32(q, __builtin_bswap32(load32(p))); });
        break;
    // R, G, B, A.
    case 0x97:
        each<4, 3>(s, d, n, [](u8 const* p, u8* q) { u8 a = p[3]; to565(p[0], p[1], p[2], q); q[2] = a; });
        break;
    default:
        break;
    }
}

bool isConversion(unsigned from, unsigned to)
{
    switch (from * 16 + to)
    {
    case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x32: case 0x34: case 0x35: case 0x36:
    case 0x42: case 0x43: case 0x45: case 0x46:
    case 0x78: case 0x79:
    case 0x87: case 0x89:
    case 0x97: case 0x98:
        return true;
    default:
        return false;
    }
}

} // namespace

bool KlyImageDecoderImpl::recode(KlyImageInfo* image, int gray, int grayAlpha, int rgb, int rgba)
{
    KlyProfilingScope scope(KLYPRF_ImageDecoder_RecodeImage, kly::tracing::TraceLevelProfiling);
    if (image == nullptr)
        return false;
    int target;
    if (image->layout == KLY_IMAGE_LAYOUT_RGB)
        target = rgb;
    else if (image->layout == KLY_IMAGE_LAYOUT_RGBA)
        target = rgba;
    else
        return true;
    if (static_cast<int>(image->code) == target)
        return true;
    unsigned from = image->code;
    if (target < 0 || from > 9 || !isConversion(from, static_cast<unsigned>(target)))
        return false;

    unsigned sourceBpp = klyImageBytesPerPixel(image->layout, from);
    uint64_t n = static_cast<uint64_t>(image->width) * image->height;
    // The pixels must be where the record says they are.
    if (sourceBpp == 0 || static_cast<uint64_t>(image->bytesPerRow) != static_cast<uint64_t>(sourceBpp) * image->width)
        return false;
    if (n != 0 && (image->pixelData.isNull() || image->pixelData->getBufferSize() < n * sourceBpp))
        return false;

    // Only an image that alone holds its pixels is changed in place: a
    // shared buffer belongs to other images of the old code as well.
    bool alone = !image->pixelData.isNull() && image->pixelData->getRefCount() == 1;

    uint32_t layout = image->layout;
    uint32_t code = image->code;
    KlyImageRef<MemManagerImageDataProxy> pixels = image->pixelData;
    uint32_t width = image->width;
    uint32_t height = image->height;
    uint32_t bytesPerRow = image->bytesPerRow;
    uint32_t opaque = image->opaque;

    image->code = static_cast<uint32_t>(target);
    unsigned targetBpp = klyImageBytesPerPixel(image->layout, image->code);
    bool inPlace = alone && targetBpp == sourceBpp;
    if (!inPlace && n != 0 && !allocImage(image))
    {
        image->layout = layout;
        image->code = code;
        image->pixelData = pixels;
        image->width = width;
        image->height = height;
        image->bytesPerRow = bytesPerRow;
        image->opaque = opaque;
        return false;
    }
    if (n != 0)
    {
        u8 const* src = pixels->getBuffer();
        u8* dst = image->pixelData->getBuffer();
        convert(from, image->code, src, dst, n);
    }
    if (image->layout == KLY_IMAGE_LAYOUT_RGB && (image->code == KLY_PIXEL_RGBX || image->code == KLY_PIXEL_XBGR))
        image->layout = KLY_IMAGE_LAYOUT_RGBA;
    return true;
}
