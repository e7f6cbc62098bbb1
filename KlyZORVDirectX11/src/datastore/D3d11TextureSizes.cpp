/*
 * Works out how much memory textures and framebuffers take from their descriptions. Sums are kept
 * in 64 bits and held at the largest 32-bit value instead of wrapping.
 */
#include "datastore/D3d11TextureSizes.h"

#include "zorv/ModelRenderer.h"

namespace zorv {
namespace d3d11 {

uint32_t formatBytesPerPixel(uint32_t format)
{
    // The render core's table of its format codes.
    return ModelRenderer::bytesPerPixel(format);
}

uint32_t textureMipCount(TextureDescription const& description)
{
    if ((description.flags & kTextureGenerateMips) == 0)
        return description.mipLevels;
    // Halves the larger side until it is 1: 256 x 64 gives 8 halvings and so 9 levels. A size of 0
    // x 0 still counts as one level.
    uint32_t largest = description.width > description.height ? description.width : description.height;
    uint32_t count = 1;
    while (largest > 1)
    {
        largest >>= 1;
        ++count;
    }
    return count;
}

uint32_t textureByteSize(TextureDescription const& description)
{
    uint32_t const levels = textureMipCount(description);
    uint64_t const texel = formatBytesPerPixel(description.format);
    uint64_t total = 0;
    // The bound of 32 keeps the shifts defined, since a 32-bit value must not be shifted by 32 or
    // more.
    for (uint32_t l = 0; l < levels && l < 32; ++l)
    {
        // A side never drops below one texel. At 4 bytes per texel, 4 x 2 with 3 levels and one
        // slice gives 32 + 8 + 4 = 44.
        uint64_t const w = (description.width >> l) > 0 ? (description.width >> l) : 1;
        uint64_t const h = (description.height >> l) > 0 ? (description.height >> l) : 1;
        total += w * h * texel * description.arraySize;
    }
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t framebufferByteSize(FramebufferDescription const& description)
{
    TextureDescription color = {1, description.width, description.height, 0, 1, description.colorFormat};
    TextureDescription depth = {1, description.width, description.height, 0, 1, description.depthFormat};
    // Each part is already capped, but two capped parts can exceed 32 bits together, hence the
    // wide sum and second cap. At 4 bytes for each format, 1280 x 720 gives 2 x 3686400 = 7372800.
    uint64_t const total = static_cast<uint64_t>(textureByteSize(color)) + textureByteSize(depth);
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

} // namespace d3d11
} // namespace zorv
