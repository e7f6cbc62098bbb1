#ifndef ZORV_D3D11_SHADER_RESOURCE_TABLE_H
#define ZORV_D3D11_SHADER_RESOURCE_TABLE_H

#include <stdint.h>

#include <d3d11.h>
#include <d3dcommon.h>

namespace zorv {

class Allocator;
struct CommandBuffer;

namespace d3d11 {

class RenderContext;

static constexpr uint32_t kRegisterNotFound = 0xFFFFFFFFu;

// One resource of a program: FNV-1a hash of its name, the register found by
// reflection (kRegisterNotFound until then), kind (0 constant buffer,
// 1 texture, 2 sampler, 3 other), stage (1 vertex, 2 pixel) and the
// caller's offset of the resource in its draw command's resource array.
struct ShaderResourceEntry
{
    uint32_t nameHash;
    uint32_t registerIndex;
    uint32_t kind;
    uint32_t stage;
    uint32_t offset;
};

// A header and, right behind it in the same block, the entries sorted by
// stage and then kind.
struct ShaderResourceTable
{
    ShaderResourceEntry* entries;
    uint32_t count;
};

struct ShaderResourceDescriptor
{
    char const* name;
    uint32_t kind;
    uint32_t stage;
    uint32_t offset;
};

// The kind a reflected binding's input type has in a table.
uint32_t resourceKindOfInput(D3D_SHADER_INPUT_TYPE type);

// A table of the descriptors with every register unknown; none when the
// block cannot be had.
ShaderResourceTable* allocateShaderResourceTable(Allocator& allocator, ShaderResourceDescriptor const* descriptors,
                                                 uint32_t count);
// Sets the registers of the entries of `stage` that the compiled code
// binds (first entry of the same stage, kind and name hash); none is
// touched when the code cannot be reflected.
void reflectShaderResources(ShaderResourceTable& table, RenderContext& context, ID3DBlob* code, uint32_t stage);

// Makes a table and queues, in the last group, the command that reflects
// the program's two shaders into it. The code slots are read when the
// command runs (the program is compiled by a first-group command). None,
// with nothing left allocated, when the table or the command cannot be
// had.
ShaderResourceTable* createShaderResourceTable(Allocator& allocator, ID3DBlob* const* vertexCode,
                                               ID3DBlob* const* pixelCode, ShaderResourceDescriptor const* descriptors,
                                               uint32_t count, CommandBuffer& commands);
// Queues the table's release in the last group; when the command cannot be
// had the failure is traced and the table stays.
void destroyShaderResourceTable(Allocator& allocator, ShaderResourceTable* table, CommandBuffer& commands);

} // namespace d3d11
} // namespace zorv

#endif
