/*
 * Turns a packed 64-bit material key into a text of #define lines. writeMaterialDefines walks the
 * caller's list, takes the name of an entry from kDefines and its value from defineValue, which
 * reads the key through the MaterialKey accessors. The caller's list sets the order of the lines,
 * and the result is either the whole text or an empty string.
 */
#include "zorv/MaterialKey.h"

#include <stdio.h>

namespace zorv {

namespace {

struct DefineInfo
{
    char const* name;
    // A texture's coordinate set, written as the varying's name.
    bool channel;
};

// Indexed by MaterialDefine, so the rows must stand in the order of that enum; a new define needs
// a row here and a case in defineValue.
DefineInfo const kDefines[kMaterialDefineCount] = {
    {"DIFFUSE_TEXTURE_ENABLED", false},
    {"SPECULAR_TEXTURE_ENABLED", false},
    {"EMISSIVE_TEXTURE_ENABLED", false},
    {"OPACITY_MASK_ENABLED", false},
    {"REFLECTION_CUBE_ENABLED", false},
    {"LIGHT_MAP_ENABLED", false},
    {"NORMAL_MAP_ENABLED", false},
    {"DIRECTIONAL_LIGHT_COUNT", false},
    {"SPOT_LIGHT_COUNT", false},
    {"POINT_LIGHT_COUNT", false},
    {"TEXCOORD0_ENABLED", false},
    {"TEXCOORD1_ENABLED", false},
    {"BINORMAL_AND_TANGENT_ENABLED", false},
    {"TRANSPARENCY_ENABLED", false},
    {"DIFFUSE_TEXTURE_CHANNEL", true},
    {"EMISSIVE_TEXTURE_CHANNEL", true},
    {"SPECULAR_TEXTURE_CHANNEL", true},
    {"NORMAL_MAP_CHANNEL", true},
    {"LIGHT_MAP_CHANNEL", true},
    {"OPACITY_MASK_CHANNEL", true},
};

uint32_t defineValue(uint64_t key, MaterialDefine d)
{
    typedef MaterialKey K;
    switch (d)
    {
    case kDefineDiffuseTexture: return K::hasTexture(key, K::kDiffuse) ? 1u : 0u;
    case kDefineSpecularTexture: return K::hasTexture(key, K::kSpecular) ? 1u : 0u;
    case kDefineEmissiveTexture: return K::hasTexture(key, K::kEmissive) ? 1u : 0u;
    case kDefineOpacityMask: return K::hasTexture(key, K::kOpacityMask) ? 1u : 0u;
    case kDefineReflectionCube: return K::hasTexture(key, K::kReflection) ? 1u : 0u;
    case kDefineLightMap: return K::hasTexture(key, K::kLightMap) ? 1u : 0u;
    case kDefineNormalMap: return K::hasTexture(key, K::kNormalMap) ? 1u : 0u;
    case kDefineDirectionalLights: return K::clampLights(K::directionalLights(key));
    case kDefineSpotLights: return K::clampLights(K::spotLights(key));
    case kDefinePointLights: return K::clampLights(K::pointLights(key));
    case kDefineTexCoord0: return K::texCoordSet(key, 0) ? 1u : 0u;
    case kDefineTexCoord1: return K::texCoordSet(key, 1) ? 1u : 0u;
    case kDefineTangentFrame: return K::tangentFrame(key) ? 1u : 0u;
    // Inverted: the key stores opacity, the define asks for transparency.
    case kDefineTransparency: return K::opaque(key) ? 0u : 1u;
    case kDefineDiffuseChannel: return K::channel(key, K::kDiffuse);
    case kDefineEmissiveChannel: return K::channel(key, K::kEmissive);
    case kDefineSpecularChannel: return K::channel(key, K::kSpecular);
    case kDefineNormalMapChannel: return K::channel(key, K::kNormalMap);
    case kDefineLightMapChannel: return K::channel(key, K::kLightMap);
    case kDefineOpacityMaskChannel: return K::channel(key, K::kOpacityMask);
    default: return 0;
    }
}

} // namespace

uint32_t writeMaterialDefines(uint64_t key, MaterialDefine const* order, uint32_t count, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = 0;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Checked before the value is used as an index into kDefines; such an entry is skipped
        // without a line.
        if (order[i] >= kMaterialDefineCount)
            continue;
        DefineInfo const& d = kDefines[order[i]];
        // Both formats take the same two arguments. Coordinate set 1 gives "#define
        // DIFFUSE_TEXTURE_CHANNEL v_texcoord1", while a light count of 2 is written as the plain
        // number.
        int const n = snprintf(out + used, size - used, d.channel ? "#define %s v_texcoord%u\n" : "#define %s %u\n",
                               d.name, defineValue(key, order[i]));
        // snprintf returns the length without the terminator, so equality already means a cut
        // line. "#define TEXCOORD0_ENABLED 1" and its newline are 28 characters: 28 bytes left
        // fail, 29 are enough.
        if (n < 0 || static_cast<uint32_t>(n) >= size - used)
        {
            // Drops the lines written so far as well, so that no caller gets a partial set of
            // defines.
            out[0] = 0;
            return 0;
        }
        used += static_cast<uint32_t>(n);
    }
    return used;
}

} // namespace zorv
