/*
 * Turns a camera, a material key, a vertex format and a list of lights into the plain values a
 * model draw needs, without touching the device. Nothing is kept between calls, so the functions
 * can run in any order. They are still tied to the shader source: the defines choose its branches,
 * the element names have to be its input semantics, and the light block has to follow the layout
 * of its constant buffer.
 */
#include "widgets/D3d11ModelPipelines.h"

#include <math.h>
#include <string.h>

#include "zorv/ModelRenderer.h"

namespace zorv {
namespace d3d11 {

namespace {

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
    // At 90 degrees the inner tangent is 1 and f is 1 / tan(1), about 0.64; a single tangent would
    // give 1.
    float const f = 1.0f / tanf(tanf(fovRadians / 2.0f));
    r.at(0, 0) = f / aspect;
    r.at(1, 1) = f;
    // w is -z, so a point at view z = -nearPlane comes out at depth 0 and one at -farPlane at
    // farPlane / farPlane = 1.
    r.at(2, 2) = farPlane / (nearPlane - farPlane);
    r.at(3, 2) = -1.0f;
    r.at(2, 3) = nearPlane * farPlane / (nearPlane - farPlane);
    return r;
}

uint32_t writeModelDefines(uint64_t key, char* out, uint32_t size)
{
    static MaterialDefine const kOrder[kMaterialDefineCount] = {
        kDefineDiffuseTexture,  kDefineSpecularTexture,  kDefineEmissiveTexture,   kDefineOpacityMask,
        kDefineReflectionCube,  kDefineLightMap,         kDefineNormalMap,         kDefineDirectionalLights,
        kDefineSpotLights,      kDefinePointLights,      kDefineTexCoord0,         kDefineTexCoord1,
        kDefineTangentFrame,    kDefineTransparency,     kDefineDiffuseChannel,    kDefineEmissiveChannel,
        kDefineSpecularChannel, kDefineNormalMapChannel, kDefineLightMapChannel,   kDefineOpacityMaskChannel};
    return writeMaterialDefines(key, kOrder, kMaterialDefineCount, out, size);
}

uint32_t modelInputElements(uint32_t vertexFormat, D3D11_INPUT_ELEMENT_DESC out[kMaxModelInputElements])
{
    uint32_t n = 0;
    out[n++] = element("POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0);
    out[n++] = element("NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 12);
    uint32_t offset = 24;
    // Both bits must be set; with just one of them the tangent frame is left out and the
    // coordinate sets start at 24.
    if ((vertexFormat & 12u) == 12u)
    {
        out[n++] = element("BITANGENT", 0, DXGI_FORMAT_R32G32B32_FLOAT, 24);
        out[n++] = element("TANGENT", 0, DXGI_FORMAT_R32G32B32_FLOAT, 36);
        offset = 48;
    }
    for (uint32_t set = 0; set < 2; ++set)
    {
        // Format 60 (12 + 16 + 32) puts the sets at 48 and 56, six elements in all; format 32 has
        // set 1 alone, at 24.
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
    // Light 2 of array 5 starts at float 5 * 28 + 2 * 4 = 148. w fills the fourth component for
    // three-float input; four-float input brings its own.
    auto put = [block, kArray](uint32_t array, uint32_t i, float const* v, uint32_t n, float w) {
        float* at = block + array * kArray + i * 4;
        for (uint32_t c = 0; c < n; ++c)
            at[c] = v[c];
        if (n == 3)
            at[3] = w;
    };
    memset(block, 0, kLightBufferBytes);
    LightCounts counts;
    // The clamp keeps each loop inside its own arrays: an eighth light would land in the first
    // entry of the next array.
    counts.directional = MaterialKey::clampLights(traversal.directionalLights.count);
    counts.point = MaterialKey::clampLights(traversal.pointLights.count);
    counts.spot = MaterialKey::clampLights(traversal.spotLights.count);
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
