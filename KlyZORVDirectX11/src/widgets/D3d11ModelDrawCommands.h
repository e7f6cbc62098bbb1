#ifndef ZORV_D3D11_MODEL_DRAW_COMMANDS_H
#define ZORV_D3D11_MODEL_DRAW_COMMANDS_H

#include <stdint.h>

#include "datastore/D3d11BufferManager.h"
#include "datastore/PipelineStateObjectTable.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"

namespace zorv {
namespace d3d11 {

class DataStore;

// The pipeline of a material key's Phong variant: the program with the
// key's #define lines in both stages, the input elements of its vertex
// format, opaque blending for opaque keys and alpha blending otherwise, the
// default rasterizer without culling and the default depth-stencil state.
// None when a part cannot be made (every part taken is given back).
PipelineStateEntry* createModelPipeline(uint64_t key, DataStore& store, CommandBuffer& commands);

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
