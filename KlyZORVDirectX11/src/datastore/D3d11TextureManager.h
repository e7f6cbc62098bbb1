#ifndef ZORV_D3D11_TEXTURE_MANAGER_H
#define ZORV_D3D11_TEXTURE_MANAGER_H

#include "commands/TextureCommands.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace d3d11 {

// The Direct3D 11 half of the render core's texture manager. Creation and
// updates are commands of the command buffer's first group; a texture with
// a cache key pointer is released in the first group, one without in the
// last.
class TextureManager : public zorv::TextureManager
{
public:
    TextureManager(Allocator& allocator, TextureBudget& budget)
        : zorv::TextureManager(allocator, budget), m_allocator(allocator)
    {
    }
    ~TextureManager() override {}

    uint32_t descriptorByteSize(TextureDescriptor const& descriptor) override;
    // context: CommandBuffer*.
    bool destroyTexture(TextureRecord* texture, void* context) override;
    // data: a LevelData*; context: CommandBuffer*.
    bool updateTexture(TextureRecord* texture, void const* data, void* context) override;
    // a: a LevelData* (null: no initial data); b: CommandBuffer*.
    TextureRecord* createTexture(TextureDescriptor const& descriptor, TextureResourceKey const& key, void* a, void* b,
                                 void* c) override;

    // Pointers and row pitches of a texture's subresources.
    using LevelData = TextureLevels;

    // The back-end's description of a render-core descriptor: six slices
    // for a cube map, else one.
    static TextureDescription describe(TextureDescriptor const& descriptor);
    // Subresources that initial data covers: the slices when the chain is
    // generated, else levels x slices.
    static uint32_t dataCount(TextureDescription const& description);

    static ID3D11ShaderResourceView* view(TextureRecord const* t) { return static_cast<Texture const*>(t)->view; }

private:
    static void freeRecord(void* manager, Texture* texture);

    Allocator& m_allocator;
};

} // namespace d3d11
} // namespace zorv

#endif
