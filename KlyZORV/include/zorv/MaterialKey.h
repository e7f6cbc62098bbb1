#ifndef ZORV_MATERIAL_KEY_H
#define ZORV_MATERIAL_KEY_H

#include <stdint.h>

namespace zorv {

// The 64-bit material key of a mesh draw (ModelRenderer::shaderKey), which
// both back-ends choose their Phong variants by. Low word: the mesh's vertex
// layout (bit 2 tangents, bit 3 bitangents, bits 4 and 5 texture coordinate
// sets 0 and 1). High word: bits 0-6 one per texture (Texture below), bits
// 7-12 the coordinate set of the first six textures, bits 13, 17 and 21
// four-bit directional, spot and point light counts, bit 25 opaque.
struct MaterialKey
{
    enum Texture : uint32_t
    {
        kEmissive = 0,
        kDiffuse = 1,
        kSpecular = 2,
        kNormalMap = 3,
        kLightMap = 4,
        kOpacityMask = 5,
        kReflection = 6
    };
    static constexpr uint32_t kChannelShift = 7;
    static constexpr uint32_t kDirectionalShift = 13;
    static constexpr uint32_t kSpotShift = 17;
    static constexpr uint32_t kPointShift = 21;
    static constexpr uint32_t kOpaqueBit = 1u << 25;
    // The most lights of one kind a variant takes.
    static constexpr uint32_t kMaxLights = 7;

    static uint32_t vertexFormat(uint64_t key) { return static_cast<uint32_t>(key); }
    static uint32_t material(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
    static bool hasTexture(uint64_t key, Texture t) { return ((material(key) >> t) & 1u) != 0; }
    // The coordinate set (0 or 1) a texture other than the reflection cube
    // is sampled at.
    static uint32_t channel(uint64_t key, Texture t) { return (material(key) >> (kChannelShift + t)) & 1u; }
    static uint32_t directionalLights(uint64_t key) { return (material(key) >> kDirectionalShift) & 15u; }
    static uint32_t spotLights(uint64_t key) { return (material(key) >> kSpotShift) & 15u; }
    static uint32_t pointLights(uint64_t key) { return (material(key) >> kPointShift) & 15u; }
    static bool opaque(uint64_t key) { return (material(key) & kOpaqueBit) != 0; }
    // Tangents and bitangents both present.
    static bool tangentFrame(uint64_t key) { return (vertexFormat(key) & 12u) == 12u; }
    static bool texCoordSet(uint64_t key, uint32_t set) { return (vertexFormat(key) & (16u << set)) != 0; }
    static uint32_t clampLights(uint32_t count) { return count > kMaxLights ? kMaxLights : count; }
};

// The #define lines a Phong variant is compiled with. Every back-end writes
// all twenty, in an order of its own.
enum MaterialDefine : uint32_t
{
    kDefineDiffuseTexture,
    kDefineSpecularTexture,
    kDefineEmissiveTexture,
    kDefineOpacityMask,
    kDefineReflectionCube,
    kDefineLightMap,
    kDefineNormalMap,
    kDefineDirectionalLights,
    kDefineSpotLights,
    kDefinePointLights,
    kDefineTexCoord0,
    kDefineTexCoord1,
    kDefineTangentFrame,
    kDefineTransparency,
    kDefineDiffuseChannel,
    kDefineEmissiveChannel,
    kDefineSpecularChannel,
    kDefineNormalMapChannel,
    kDefineLightMapChannel,
    kDefineOpacityMaskChannel,
    kMaterialDefineCount
};

// Writes the lines of `order` for a key: "#define NAME value\n", the
// channels as "#define NAME v_texcoordN\n", light counts clamped to 7. The
// length written, or 0 when the buffer is too small (out then holds an
// empty text).
uint32_t writeMaterialDefines(uint64_t key, MaterialDefine const* order, uint32_t count, char* out, uint32_t size);

} // namespace zorv

#endif
