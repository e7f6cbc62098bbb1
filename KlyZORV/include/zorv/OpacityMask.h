#ifndef ZORV_OPACITY_MASK_H
#define ZORV_OPACITY_MASK_H

#include <stdint.h>

#include "KlyResourceData.h"

namespace zorv {

// Whether each pixel of an image is opaque: one bit per pixel, rows of
// 32-bit words. No bit rows means fully opaque.
class OpacityMask : public KlyResourceData
{
public:
    // Masks whose bit rows would need more bytes than this are refused.
    static constexpr uint64_t kMaxBytes = 64u * 1024u * 1024u;

    OpacityMask(unsigned short typeId, KlyResourceLoader* owner);
    ~OpacityMask() override;

    // The bytes of the bit rows.
    unsigned getSize() const override;
    bool equals(KlyResourceData const&) const override { return false; }

    // Pixel bytes null: a fully opaque mask. The alpha byte of pixel (x, y)
    // is pixels[alphaOffset + y * rowStride + x * pixelStride]; above 0 is
    // opaque. pixelBytes is the number of readable bytes at pixels: a mask
    // whose last alpha byte lies beyond it is refused.
    bool set(uint32_t width, uint32_t height, unsigned char const* pixels, uint64_t pixelBytes, uint32_t rowStride,
             uint32_t pixelStride, uint32_t alphaOffset);
    // u, v relative positions in 0..1 (1 excluded).
    bool hit(float u, float v) const;
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t wordsPerRow() const { return m_wordsPerRow; }
    uint32_t const* bits() const { return m_bits; }

private:
    void freeBits();

    uint32_t* m_bits;
    uint32_t m_width;
    uint32_t m_height;
    uint32_t m_wordsPerRow;
};

} // namespace zorv

#endif
