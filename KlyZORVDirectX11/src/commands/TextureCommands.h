#ifndef ZORV_D3D11_TEXTURE_COMMANDS_H
#define ZORV_D3D11_TEXTURE_COMMANDS_H

#include <d3d11.h>

#include "datastore/D3d11TextureSizes.h"
#include "zorv/Command.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace d3d11 {

// Texture description flags beyond the generated mip chain.
static constexpr uint32_t kTextureDynamic = 1u << 2;
static constexpr uint32_t kTextureCube = 1u << 3;

// A texture of this back-end: the generic record, a copy of the
// description, the Direct3D texture and its shader resource view (both
// none until the creation command ran).
struct Texture : TextureRecord
{
    TextureDescription description;
    ID3D11Texture2D* texture;
    ID3D11ShaderResourceView* view;
};

// A frame buffer: its description and the three views (the textures are
// reached through the views).
struct Framebuffer : FramebufferRecord
{
    FramebufferDescription description;
    ID3D11ShaderResourceView* shaderResourceView;
    ID3D11RenderTargetView* renderTargetView;
    ID3D11DepthStencilView* depthStencilView;
};

// DXGI format of a render-core format code; DXGI_FORMAT_UNKNOWN for codes
// without one (3, 4, 11 and unknown codes).
DXGI_FORMAT dxgiFormat(uint32_t format);

// Creation and upload commands of a texture, their subresource entries in
// the same allocation. Data pointers and pitches are copied; the pixels
// must stay valid until the command buffer has executed. None when the
// allocation fails.
Command* createTextureCommand(Texture* texture, void const* const* data, uint32_t const* pitches, uint32_t count,
                              Allocator& allocator);
Command* updateTextureCommand(Texture* texture, void const* const* data, uint32_t const* pitches, uint32_t count,
                              Allocator& allocator);
// Releases the texture's objects, then hands the record to release.
typedef void (*TextureFreeFunction)(void* manager, Texture* texture);
Command* releaseTextureCommand(Texture* texture, TextureFreeFunction release, void* manager, Allocator& allocator);

// Frame-buffer commands; the destruction frees the record through
// recordAllocator.
Command* createFramebufferCommand(Framebuffer* framebuffer, Allocator& allocator);
Command* destroyFramebufferCommand(Framebuffer* framebuffer, Allocator& recordAllocator, Allocator& allocator);

// A defines text of "#define NAME VALUE\n" lines as a macro list ending in
// a pair of nulls, in one zeroed block of the frame allocator (the text is
// copied into it). Null for a null text or when the block cannot be had;
// a line without a blank after its name is skipped.
D3D_SHADER_MACRO* definesToMacros(char const* defines, Allocator& frame);

} // namespace d3d11
} // namespace zorv

#endif
