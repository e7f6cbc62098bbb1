#ifndef ZORV_D3D11_MODEL_DRAW_COMMANDS_H
#define ZORV_D3D11_MODEL_DRAW_COMMANDS_H

#include <stdint.h>

#include "commands/WidgetPrograms.h"
#include "datastore/D3d11BufferManager.h"
#include "datastore/PipelineStateObjectTable.h"
#include "datastore/StateTables.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"

namespace zorv {
namespace d3d11 {

class DataStore;
struct Framebuffer;

// One mesh of a model drawn with its Phong pipeline into the model's frame
// buffer: the 256-byte cbShaderParameters block (camPos, modelViewProj,
// object2World, normal2World (matrices transposed), emissive with the
// opacity in a, diffuse, specular with the shininess in a) goes into the
// shared parameter buffer, which both stages read at b0, the light buffer
// at b1 of the pixel stage; seven textures and samplers in slot order
// (diffuse, emissive, specular, normal map, opacity mask, reflection cube,
// light map), none where the material has none. A pipeline whose program
// did not compile draws nothing: the mesh is skipped with a trace and the
// command fails (status 1).
class ModelDrawCommand : public Command
{
public:
    static constexpr uint32_t kTextureSlots = 7;
    // Index type 7: 32-bit indices; any other: 16-bit ones.
    static constexpr uint32_t kIndexType32 = 7;

    struct Fields
    {
        PipelineStateEntry* pipeline;
        Framebuffer* target;
        int32_t viewport[4];
        Buffer* vertices;
        uint32_t stride;
        Buffer* indices;
        uint32_t firstIndex;
        uint32_t indexCount;
        uint32_t indexType;
        Buffer* lights;
        Buffer* parameters;
        TextureRecord* textures[kTextureSlots];
        SamplerStateTable::Entry* samplers[kTextureSlots];
        float block[64];
    };

    explicit ModelDrawCommand(Fields const& fields) : m_fields(fields) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
    Fields& fields() { return m_fields; }

private:
    Fields m_fields;
};

// The pipeline of a material key's Phong variant: the program with the
// key's #define lines in both stages, the input elements of its vertex
// format, opaque blending for opaque keys and alpha blending otherwise, the
// default rasterizer without culling and the default depth-stencil state.
// None when a part cannot be made (every part taken is given back).
// `program` is the Phong program unless a caller hands another source.
PipelineStateEntry* createModelPipeline(uint64_t key, DataStore& store, CommandBuffer& commands,
                                        WidgetProgram const* program = nullptr);

// The model pipelines of one renderer, one per material key, made on first
// use and kept until shutdown, and the 256-byte parameter buffer
// (cbShaderParameters) every mesh draw rewrites.
class ModelPipelineTable
{
public:
    // The parameter buffer (dynamic, made by a first-group command) and the
    // table; false when either cannot be made.
    bool init(DataStore& store, CommandBuffer& commands);
    // Gives back every pipeline, frees the entries, the table and the
    // parameter buffer.
    void shutdown(DataStore& store, CommandBuffer& commands);

    // The key's pipeline, made and kept when new; none when it cannot be
    // made or kept (then nothing of it stays).
    PipelineStateEntry* pipeline(uint64_t key, DataStore& store, CommandBuffer& commands);

    // A draw command holding the key's pipeline and the parameter buffer
    // (the caller fills the rest), from the command buffer's allocator;
    // none when the pipeline or the command cannot be made.
    ModelDrawCommand* create(uint64_t key, DataStore& store, CommandBuffer& commands);

    Buffer* parameterBuffer() const { return m_parameters; }
    uint32_t count() const { return m_table.count(); }

    static constexpr uint32_t kParameterBytes = 256;

private:
    struct Entry
    {
        LinkedHashEntry header;
        uint64_t key;
        PipelineStateEntry* pipeline;
    };

    LinkedHashTable m_table;
    Buffer* m_parameters = nullptr;
};

} // namespace d3d11
} // namespace zorv

#endif
