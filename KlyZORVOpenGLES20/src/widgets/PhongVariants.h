#ifndef ZORV_GLES_PHONG_VARIANTS_H
#define ZORV_GLES_PHONG_VARIANTS_H

#include <stdint.h>

#include "commands/Commands.h"
#include "zorv/HashTable.h"
#include "zorv/MaterialKey.h"

namespace zorv {
namespace gles20 {

// The Phong shader texts (GLSL ES 1.00); the variant preamble switches
// their parts.
extern char const* const kPhongVertexShader;
extern char const* const kPhongFragmentShader;

// Byte offsets of the Phong uniform data.
enum PhongUniformOffsets : uint32_t
{
    kPhongCamPos = 0,
    kPhongModelViewProj = 16,
    kPhongObject2World = 80,
    kPhongNormal2World = 144,
    kPhongEmissive = 208,
    kPhongDiffuse = 224,
    kPhongSpecular = 240,
    kPhongDirectLightDir = 256,
    kPhongDirectLightIntensity = 368,
    kPhongPointLightPos = 480,
    kPhongPointLightIntensity = 592,
    kPhongPointLightAtt = 704,
    kPhongSpotLightPos = 816,
    kPhongSpotLightIntensity = 928,
    kPhongSpotLightDir = 1040,
    kPhongSpotLightAtt = 1152,
    kPhongSpotLightCon = 1264,
    kPhongUniformBytes = 1376
};

// Texture slots of a Phong draw, in sampler order.
enum PhongTextureSlot : uint32_t
{
    kPhongDiffuseSlot = 0,
    kPhongEmissiveSlot = 1,
    kPhongSpecularSlot = 2,
    kPhongNormalMapSlot = 3,
    kPhongLightMapSlot = 4,
    kPhongOpacityMaskSlot = 5,
    kPhongReflectionSlot = 6,
    kPhongTextureSlots = 7
};

// The most lights of one kind a draw takes.
static constexpr uint32_t kPhongMaxLights = MaterialKey::kMaxLights;

// Writes the twenty #define lines of a variant into out (at most size
// bytes with the terminating zero). The length written, or 0 when the
// buffer is too small (out then holds an empty text).
uint32_t writePhongPreamble(uint64_t key, char* out, uint32_t size);

// One compiled Phong program with its pipeline state and binding tables.
struct PhongVariant
{
    HashNode node;
    uint64_t key;
    ProgramResource* program;
    PipelineState* pso;
    UniformBindingTable* uniforms;
    TextureBindingTable* samplers;
};

// Creates and caches a Phong variant per material key.
class ModelDrawCommandFactory
{
public:
    static constexpr uint32_t kPreambleSize = 1024;

    bool init(DataStore& store);
    void shutdown(DataStore& store, CommandBuffer& buffer);
    // The variant of the key, made on first use; null when it cannot be.
    PhongVariant* variant(uint64_t key, DataStore& store, CommandBuffer& buffer);
    // A draw bound to the key's variant with room for the Phong uniform
    // data and seven textures; null when either cannot be made.
    DrawCommand* createDrawCommand(uint64_t key, DataStore& store, CommandBuffer& buffer, Allocator& allocator);
    uint32_t variantCount() const { return m_table.count(); }

    // FNV-1a over the key's eight bytes.
    static uint32_t hashKey(uint64_t key);

private:
    PhongVariant* createVariant(uint64_t key, DataStore& store, CommandBuffer& buffer);
    void destroyVariant(PhongVariant* v, DataStore& store, CommandBuffer& buffer);

    HashTable m_table;
};

} // namespace gles20
} // namespace zorv

#endif
