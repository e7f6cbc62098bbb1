#ifndef ZORV_D3D11_TEXTURE_SIZES_H
#define ZORV_D3D11_TEXTURE_SIZES_H

#include <stdint.h>

namespace zorv {
namespace d3d11 {

// What a texture of this back-end is created from (the render core's
// format codes).
struct TextureDescription
{
    uint32_t arraySize;
    uint32_t width;
    uint32_t height;
    // Bit 1: the full mip chain is generated.
    uint32_t flags;
    uint32_t mipLevels;
    uint32_t format;
};

static constexpr uint32_t kTextureGenerateMips = 1u << 1;

struct FramebufferDescription
{
    uint32_t width;
    uint32_t height;
    uint32_t colorFormat;
    uint32_t depthFormat;
};

// Bytes per texel of a format code; 0 for a code without a size.
uint32_t formatBytesPerPixel(uint32_t format);
// Mip levels the texture holds: the full chain with bit 1, else the
// description's count.
uint32_t textureMipCount(TextureDescription const& description);
// Bytes of every level and slice (64-bit sums cut to 32 bits only at the end).
uint32_t textureByteSize(TextureDescription const& description);
// One level of the colour format plus one of the depth format.
uint32_t framebufferByteSize(FramebufferDescription const& description);

} // namespace d3d11
} // namespace zorv

#endif
