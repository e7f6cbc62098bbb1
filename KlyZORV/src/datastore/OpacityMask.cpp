/*
 * Keeps one bit per image pixel that tells whether the pixel has any alpha, so a point given in 0
 * to 1 coordinates can be tested for opacity. set drops the old bits, checks sizes and packs the
 * alpha bytes into 32-bit words; hit maps a point to a pixel and reads its bit. Without stored
 * bits, a point inside the range counts as opaque, which is how set with null pixels describes a
 * fully opaque image.
 */
#include "zorv/OpacityMask.h"

#include <string.h>

#include "memory/KlyMemoryManager.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

OpacityMask::OpacityMask(unsigned short typeId, KlyResourceLoader* owner)
    : KlyResourceData(typeId, owner), m_bits(nullptr), m_width(0), m_height(0), m_wordsPerRow(0)
{
}

OpacityMask::~OpacityMask()
{
    freeBits();
}

void OpacityMask::freeBits()
{
    KlyMemoryManager::freeMem(m_bits);
    m_bits = nullptr;
}

unsigned OpacityMask::getSize() const
{
    // 64-bit arithmetic keeps the product exact before it is capped at the 32-bit result.
    uint64_t bytes = static_cast<uint64_t>(m_wordsPerRow) * m_height * 4u;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(bytes);
}

bool OpacityMask::set(uint32_t width, uint32_t height, unsigned char const* pixels, uint64_t pixelBytes,
                      uint32_t rowStride, uint32_t pixelStride, uint32_t alphaOffset)
{
    freeBits();
    m_width = width;
    m_height = height;
    // Rows start on a word boundary: 33 pixels need (33 + 31) / 32 = 2 words. The 64-bit sum
    // cannot wrap for widths near the 32-bit limit.
    m_wordsPerRow = static_cast<uint32_t>((static_cast<uint64_t>(width) + 31u) / 32u);
    if (pixels == nullptr)
        return true;
    uint64_t bytes = static_cast<uint64_t>(m_wordsPerRow) * height * 4u;
    if (bytes == 0)
        return true;
    if (bytes > kMaxBytes)
    {
        traceText(KLY_ZORV_ResourceError, kly::tracing::TraceLevelError,
                  "[OpacityMask::set] The image is too large for an opacity mask\n");
        m_width = m_height = m_wordsPerRow = 0;
        return false;
    }
    // The last alpha byte read must lie inside the pixel data.
    uint64_t last = static_cast<uint64_t>(alphaOffset) + static_cast<uint64_t>(height - 1) * rowStride +
                    static_cast<uint64_t>(width - 1) * pixelStride;
    if (width == 0 || last >= pixelBytes)
    {
        traceText(KLY_ZORV_ResourceError, kly::tracing::TraceLevelError,
                  "[OpacityMask::set] The pixel data is smaller than the image\n");
        m_width = m_height = m_wordsPerRow = 0;
        return false;
    }
    m_bits = static_cast<uint32_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(bytes)));
    if (m_bits == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                  "[OpacityMask::set] Failed to allocate the opacity mask\n");
        return false;
    }
    memset(m_bits, 0, static_cast<size_t>(bytes));
    for (uint32_t y = 0; y < height; ++y)
    {
        unsigned char const* row = pixels + alphaOffset + static_cast<uint64_t>(y) * rowStride;
        uint32_t* words = m_bits + static_cast<uint64_t>(y) * m_wordsPerRow;
        for (uint32_t x = 0; x < width; ++x)
        {
            if (row[static_cast<uint64_t>(x) * pixelStride] > 0)
                words[x / 32u] |= 1u << (x % 32u);
        }
    }
    return true;
}

bool OpacityMask::hit(float u, float v) const
{
    // Written as negated comparisons so that NaN, for which each comparison is false, is rejected
    // as well.
    if (!(u >= 0.0f) || !(u < 1.0f) || !(v >= 0.0f) || !(v < 1.0f))
        return false;
    if (m_bits == nullptr)
        return true;
    // Rounding of u * width can reach width for u just below 1: the last
    // column and row take such points.
    uint32_t x = static_cast<uint32_t>(u * static_cast<float>(m_width));
    uint32_t y = static_cast<uint32_t>(v * static_cast<float>(m_height));
    if (x >= m_width)
        x = m_width - 1;
    if (y >= m_height)
        y = m_height - 1;
    // Pixel 37 of a row is bit 5 of word 1, the same layout that set writes.
    return (m_bits[static_cast<uint64_t>(y) * m_wordsPerRow + x / 32u] >> (x % 32u) & 1u) != 0;
}

} // namespace zorv
