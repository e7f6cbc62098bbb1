#ifndef ZORV_GLES_RENDERER_UTILS_H
#define ZORV_GLES_RENDERER_UTILS_H

#include <stdint.h>

#include "KlyResourceData.h"
#include "datastore/GlesDataStore.h"

class KlyImageInfo;

namespace zorv {
namespace gles20 {

// The name of an OpenGL ES type value for diagnostics, "Unknown type" for
// values without one.
char const* glUniformTypeName(uint32_t type);

struct RendererUtils
{
    // The texture of a decoded image under the key: the texture manager's
    // cached one or a new upload of pixels (rows tightly packed). The image
    // stays referenced until the frame's commands ran. Description flags:
    // the caller's flags and bit 0 of the image's flag word; one level
    // unless the caller asks for the full mip chain (bit 1). Null when the
    // image holder cannot be kept (its pending slot is reserved first) or
    // the texture cannot be made; keeperRefused (when given) tells whether
    // it was the image holder's memory that could not be had.
    static Texture* createTexture(KlyImageInfo const& image, KlyResourceDataRef const& data, void const* pixels,
                                  uint32_t format, TextureResourceKey const& key, uint32_t flags, DataStore& store,
                                  CommandBuffer& buffer, bool* keeperRefused = nullptr);
};

} // namespace gles20
} // namespace zorv

#endif
