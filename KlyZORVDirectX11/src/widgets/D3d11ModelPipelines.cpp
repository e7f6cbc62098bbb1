#include "widgets/D3d11ModelPipelines.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "zorv/ModelRenderer.h"

namespace zorv {
namespace d3d11 {

namespace {

uint32_t clampLights(uint32_t count)
{
    return count > kModelMaxLights ? kModelMaxLights : count;
}

D3D11_INPUT_ELEMENT_DESC element(char const* name, uint32_t index, DXGI_FORMAT format, uint32_t offset)
{
    D3D11_INPUT_ELEMENT_DESC e;
    e.SemanticName = name;
    e.SemanticIndex = index;
    e.Format = format;
    e.InputSlot = 0;
    e.AlignedByteOffset = offset;
    e.InputSlotClass = D3D11_INPUT_PER_VERTEX_DATA;
    e.InstanceDataStepRate = 0;
    return e;
}

} // namespace

Matrix4 makePerspective(float fovRadians, float aspect, float nearPlane, float farPlane)
{
    Matrix4 r;
    memset(&r, 0, sizeof r);
    float const f = 1.0f / tanf(tanf(fovRadians / 2.0f));
    r.at(0, 0) = f / aspect;
    r.at(1, 1) = f;
    r.at(2, 2) = farPlane / (nearPlane - farPlane);
    r.at(3, 2) = -1.0f;
    r.at(2, 3) = nearPlane * farPlane / (nearPlane - farPlane);
    return r;
}

uint32_t writeModelDefines(uint64_t key, char* out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    uint32_t const m = ModelMaterialKey::material(key);
    uint32_t const v = ModelMaterialKey::vertexFormat(key);
    struct Line
    {
        char const* format;
        char const* name;
        int value;
    };
    Line const lines[20] = {
        {"#define %s %i\n", "DIFFUSE_TEXTURE_ENABLED", static_cast<int>((m >> 1) & 1u)},
        {"#define %s %i\n", "SPECULAR_TEXTURE_ENABLED", static_cast<int>((m >> 2) & 1u)},
        {"#define %s %i\n", "EMISSIVE_TEXTURE_ENABLED", static_cast<int>(m & 1u)},
        {"#define %s %i\n", "OPACITY_MASK_ENABLED", static_cast<int>((m >> 5) & 1u)},
        {"#define %s %i\n", "REFLECTION_CUBE_ENABLED", static_cast<int>((m >> 6) & 1u)},
        {"#define %s %i\n", "LIGHT_MAP_ENABLED", static_cast<int>((m >> 4) & 1u)},
        {"#define %s %i\n", "NORMAL_MAP_ENABLED", static_cast<int>((m >> 3) & 1u)},
        {"#define %s %i\n", "DIRECTIONAL_LIGHT_COUNT", static_cast<int>(clampLights(ModelMaterialKey::directionalLights(key)))},
        {"#define %s %i\n", "SPOT_LIGHT_COUNT", static_cast<int>(clampLights(ModelMaterialKey::spotLights(key)))},
        {"#define %s %i\n", "POINT_LIGHT_COUNT", static_cast<int>(clampLights(ModelMaterialKey::pointLights(key)))},
        {"#define %s %i\n", "TEXCOORD0_ENABLED", static_cast<int>((v >> 4) & 1u)},
        {"#define %s %i\n", "TEXCOORD1_ENABLED", static_cast<int>((v >> 5) & 1u)},
        {"#define %s %i\n", "BINORMAL_AND_TANGENT_ENABLED", ModelMaterialKey::tangentFrame(key) ? 1 : 0},
        {"#define %s %i\n", "TRANSPARENCY_ENABLED", ModelMaterialKey::opaque(key) ? 0 : 1},
        {"#define %s v_texcoord%i\n", "DIFFUSE_TEXTURE_CHANNEL", static_cast<int>((m >> 8) & 1u)},
        {"#define %s v_texcoord%i\n", "EMISSIVE_TEXTURE_CHANNEL", static_cast<int>((m >> 7) & 1u)},
        {"#define %s v_texcoord%i\n", "SPECULAR_TEXTURE_CHANNEL", static_cast<int>((m >> 9) & 1u)},
        {"#define %s v_texcoord%i\n", "NORMAL_MAP_CHANNEL", static_cast<int>((m >> 10) & 1u)},
        {"#define %s v_texcoord%i\n", "LIGHT_MAP_CHANNEL", static_cast<int>((m >> 11) & 1u)},
        {"#define %s v_texcoord%i\n", "OPACITY_MASK_CHANNEL", static_cast<int>((m >> 12) & 1u)}};
    uint32_t used = 0;
    for (Line const& line : lines)
    {
        int n = snprintf(out + used, size - used, line.format, line.name, line.value);
        if (n < 0 || static_cast<uint32_t>(n) >= size - used)
        {
            out[0] = 0;
            return 0;
        }
        used += static_cast<uint32_t>(n);
    }
    return used;
}

uint32_t modelInputElements(uint32_t vertexFormat, D3D11_INPUT_ELEMENT_DESC out[kMaxModelInputElements])
{
    uint32_t n = 0;
    out[n++] = element("POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0);
    out[n++] = element("NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 12);
    uint32_t offset = 24;
    if ((vertexFormat & 12u) == 12u)
    {
        out[n++] = element("BITANGENT", 0, DXGI_FORMAT_R32G32B32_FLOAT, 24);
        out[n++] = element("TANGENT", 0, DXGI_FORMAT_R32G32B32_FLOAT, 36);
        offset = 48;
    }
    for (uint32_t set = 0; set < 2; ++set)
    {
        if ((vertexFormat & (16u << set)) == 0)
            continue;
        out[n++] = element("TEXCOORD", set, DXGI_FORMAT_R32G32_FLOAT, offset);
        offset += 8;
    }
    return n;
}

LightCounts fillLightBlock(TraversalCache const& traversal, float* block)
{
    // One array: seven float4 (28 floats).
    uint32_t const kArray = kModelMaxLights * 4;
    auto put = [block, kArray](uint32_t array, uint32_t i, float const* v, uint32_t n, float w) {
        float* at = block + array * kArray + i * 4;
        for (uint32_t c = 0; c < n; ++c)
            at[c] = v[c];
        if (n == 3)
            at[3] = w;
    };
    memset(block, 0, kLightBufferBytes);
    LightCounts counts;
    counts.directional = clampLights(traversal.directionalLights.count);
    counts.point = clampLights(traversal.pointLights.count);
    counts.spot = clampLights(traversal.spotLights.count);
    for (uint32_t i = 0; i < counts.directional; ++i)
    {
        DirectionalLightEntry const& l = traversal.directionalLights.entries[i];
        put(0, i, l.direction, 3, 0.0f);
        put(1, i, l.radiance, 3, 0.0f);
    }
    for (uint32_t i = 0; i < counts.point; ++i)
    {
        PointLightEntry const& l = traversal.pointLights.entries[i];
        put(2, i, l.position, 3, 0.0f);
        put(3, i, l.radiance, 3, 0.0f);
        put(4, i, l.attenuation, 4, 0.0f);
    }
    for (uint32_t i = 0; i < counts.spot; ++i)
    {
        SpotLightEntry const& l = traversal.spotLights.entries[i];
        put(5, i, l.position, 3, 1.0f);
        put(6, i, l.direction, 3, 0.0f);
        put(7, i, l.radiance, 3, 0.0f);
        put(8, i, l.attenuation, 4, 0.0f);
        float const cone[4] = {l.innerCone, l.outerCone, 0.0f, 0.0f};
        put(9, i, cone, 4, 0.0f);
    }
    return counts;
}

} // namespace d3d11
} // namespace zorv
