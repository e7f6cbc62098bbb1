/*
 * Holds the HLSL text of the model mesh program and hands it out with its binding table; the
 * composite program comes from the shared widget table instead. The text is compiled for each
 * variant, whose define lines choose textures, light counts and coordinate sets. In the pixel
 * stage the colour starts as the emissive part; with at least one light, the reflection cube and
 * then one term per light are added, and the light map scales the sum last. Without lights the
 * diffuse and specular inputs and the reflection cube have no part in the result.
 */
#include "widgets/D3d11ModelPrograms.h"

namespace zorv {
namespace d3d11 {

namespace {

// The sources keep to what every Direct3D compiler of the targets takes: no
// functions besides `main`, no conditional operator, light terms unrolled
// with #if and constant indices, the per-light work in macros over the
// locals of `main` (no macro argument handed on to another macro).

#define KLY_PHONG_PARAMETERS                                                                                           \
    "cbuffer cbShaderParameters : register(b0)\n"                                                                      \
    "{\n"                                                                                                              \
    "    float4 camPos;\n"                                                                                             \
    "    float4x4 modelViewProj;\n"                                                                                    \
    "    float4x4 object2World;\n"                                                                                     \
    "    float4x4 normal2World;\n"                                                                                     \
    "    float4 emissive;\n"                                                                                           \
    "    float4 diffuse;\n"                                                                                            \
    "    float4 specular;\n"                                                                                           \
    "};\n"

// The same stage signature in every variant.
#define KLY_PHONG_VARYINGS                                                                                             \
    "    float4 position : SV_POSITION;\n"                                                                             \
    "    float3 wPosition : POSITION0;\n"                                                                              \
    "    float3 normal : NORMAL0;\n"                                                                                   \
    "    float2 v_texcoord0 : TEXCOORD0;\n"                                                                            \
    "    float2 v_texcoord1 : TEXCOORD1;\n"                                                                            \
    "    float3 tangent : TANGENT0;\n"                                                                                 \
    "    float3 bitangent : BITANGENT0;\n"

// The matrices are uploaded transposed, so mul takes the vector on the left; swapping the
// arguments would apply the wrong matrix. Directions go in with w = 0, which drops the
// translation. The normal uses normal2World, but the tangent frame uses object2World, and the
// pixel stage normalizes all three after interpolation. Optional outputs are zeroed before the #if
// blocks because an output has to be written even where the variant lacks the input. Inputs are
// matched to the layout of modelInputElements by semantic, not by position, so BITANGENT may
// precede TANGENT there and follow it here.
char const kPhongVertex[] = KLY_PHONG_PARAMETERS
    R"(struct VertexIn
{
    float3 position : POSITION0;
    float3 normal : NORMAL0;
#if TEXCOORD0_ENABLED
    float2 texcoord0 : TEXCOORD0;
#endif
#if TEXCOORD1_ENABLED
    float2 texcoord1 : TEXCOORD1;
#endif
#if BINORMAL_AND_TANGENT_ENABLED
    float3 tangent : TANGENT0;
    float3 bitangent : BITANGENT0;
#endif
};
struct VertexOut
{
)" KLY_PHONG_VARYINGS R"(};
VertexOut main(VertexIn input)
{
    VertexOut output;
    float4 local = float4(input.position, 1.0);
    output.position = mul(local, modelViewProj);
    output.wPosition = mul(local, object2World).xyz;
    output.normal = mul(float4(input.normal, 0.0), normal2World).xyz;
    output.v_texcoord0 = float2(0.0, 0.0);
    output.v_texcoord1 = float2(0.0, 0.0);
    output.tangent = float3(0.0, 0.0, 0.0);
    output.bitangent = float3(0.0, 0.0, 0.0);
#if TEXCOORD0_ENABLED
    output.v_texcoord0 = input.texcoord0;
#endif
#if TEXCOORD1_ENABLED
    output.v_texcoord1 = input.texcoord1;
#endif
#if BINORMAL_AND_TANGENT_ENABLED
    output.tangent = mul(float4(input.tangent, 0.0), object2World).xyz;
    output.bitangent = mul(float4(input.bitangent, 0.0), object2World).xyz;
#endif
    return output;
}
)";

// KLY_DIRECTIONAL sets L and C, and KLY_PHONG reads them, so the two lines must stay in this
// order. KLY_PHONG opens its own braces, which lets its locals n and sp be declared again for the
// next light. The stored direction is the way the light travels, hence the negation; it is not
// normalized, so its length scales the term.
#define KLY_DIRECTIONAL_BLOCK(k)                                                                                       \
    "#if DIRECTIONAL_LIGHT_COUNT > " #k "\n"                                                                           \
    "    KLY_DIRECTIONAL(" #k ")\n"                                                                                    \
    "    KLY_PHONG\n"                                                                                                  \
    "#endif\n"
// The attenuation holds the coefficients of 1, d, d^2 and d^3, and their sum divides the radiance.
// With (1, 0, 1, 0) and a distance of 2 the sum is 1 + 4 = 5, so a fifth of the radiance arrives.
// A light therefore needs coefficients whose sum is not zero at the distances it is used for.
#define KLY_POINT_BLOCK(k)                                                                                             \
    "#if POINT_LIGHT_COUNT > " #k "\n"                                                                                 \
    "    KLY_POINT(" #k ")\n"                                                                                          \
    "    KLY_PHONG\n"                                                                                                  \
    "#endif\n"
// The angle is twice the angle off the axis, so the inner and outer cone values are full opening
// angles in radians. A fragment 0.3 off the axis has angle 0.6; with cones 0.4 and 0.8 the edge is
// 0.5 and the cone factor 1 - 0.25 * 2 = 0.5. The factor is 1 up to the inner angle and 0 from the
// outer one on, and the two must differ because their difference is a divisor. A fragment behind
// the light has c clamped to 0, which gives an angle of about pi.
#define KLY_SPOT_BLOCK(k)                                                                                              \
    "#if SPOT_LIGHT_COUNT > " #k "\n"                                                                                  \
    "    KLY_SPOT(" #k ")\n"                                                                                           \
    "    KLY_PHONG\n"                                                                                                  \
    "#endif\n"
// Expands a block for the indices 0 to 6, so seven has to agree with kModelMaxLights and the array
// sizes in cbCameraAndLights. With a light count of 3 the preprocessor of the shader keeps blocks
// 0, 1 and 2 and drops the other four. The indices are plain digits because the blocks turn them
// into text with #k.
#define KLY_SEVEN(block) block(0) block(1) block(2) block(3) block(4) block(5) block(6)

// Light terms: L towards the light, C its radiance at the fragment. The
// specular part counts only for a shininess above 0.01 and the whole term
// only for a light in front of the surface; such conditions are written as
// saturate(x * 1e30), 1 for x above 0 and 0 otherwise. The spot cone angle is
// 2 acos(cos) with acos of a cosine in [0, 1] as a cubic polynomial times
// sqrt(1 - x) (error under 7e-5 rad); the cone edge is a smoothstep.
char const kPhongPixel[] = KLY_PHONG_PARAMETERS
    R"(cbuffer cbCameraAndLights : register(b1)
{
    float4 directLightDir[7];
    float4 directLightIntensity[7];
    float4 pointLightPos[7];
    float4 pointLightIntensity[7];
    float4 pointLightAtt[7];
    float4 spotLightPos[7];
    float4 spotLightDir[7];
    float4 spotLightIntensity[7];
    float4 spotLightAtt[7];
    float4 spotLightCon[7];
};
#if DIFFUSE_TEXTURE_ENABLED
Texture2D diffuseTexture : register(t0);
SamplerState diffuseSampler : register(s0);
#endif
#if EMISSIVE_TEXTURE_ENABLED
Texture2D emissiveTexture : register(t1);
SamplerState emissiveSampler : register(s1);
#endif
#if SPECULAR_TEXTURE_ENABLED
Texture2D specularTexture : register(t2);
SamplerState specularSampler : register(s2);
#endif
#if NORMAL_MAP_ENABLED
Texture2D normalMapTexture : register(t3);
SamplerState normalMapSampler : register(s3);
#endif
#if OPACITY_MASK_ENABLED
Texture2D opacityTexture : register(t4);
SamplerState opacitySampler : register(s4);
#endif
#if REFLECTION_CUBE_ENABLED
TextureCube reflectionCubeTexture : register(t5);
SamplerState reflectionCubeSampler : register(s5);
#endif
#if LIGHT_MAP_ENABLED
Texture2D lightMapTexture : register(t6);
SamplerState lightMapSampler : register(s6);
#endif
struct PixelIn
{
)" KLY_PHONG_VARYINGS R"(};
struct PixelOut
{
    float4 color : SV_TARGET0;
#if TRANSPARENCY_ENABLED
    float depth : SV_DEPTH;
#endif
};
#define KLY_PHONG { float n = saturate(dot(L, N)); float3 sp = S * pow(saturate(dot(R, L)), max(s, 0.01)) * saturate((s - 0.01) * 1e30); color.rgb += (D * n + sp) * C * saturate(n * 1e30); }
#define KLY_DIRECTIONAL(i) L = -directLightDir[i].xyz; C = directLightIntensity[i].rgb;
#define KLY_POINT(i) p = pointLightPos[i].xyz - input.wPosition; d = length(p); a = dot(pointLightAtt[i], float4(1.0, d, d * d, d * d * d)); L = p / d; C = pointLightIntensity[i].rgb / a;
#define KLY_SPOT(i) p = spotLightPos[i].xyz - input.wPosition; d = length(p); a = dot(spotLightAtt[i], float4(1.0, d, d * d, d * d * d)); L = p / d; c = saturate(-dot(L, spotLightDir[i].xyz)); angle = 2.0 * pow(1.0 - c, 0.5) * (1.5707288 + c * (-0.2121144 + c * (0.0742610 - 0.0187293 * c))); edge = saturate((angle - spotLightCon[i].x) / (spotLightCon[i].y - spotLightCon[i].x)); cone = 1.0 - edge * edge * (3.0 - 2.0 * edge); C = spotLightIntensity[i].rgb * cone / a;
PixelOut main(PixelIn input)
{
    PixelOut output;
#if OPACITY_MASK_ENABLED
    float opacity = opacityTexture.Sample(opacitySampler, input.OPACITY_MASK_CHANNEL).a;
#else
    float opacity = emissive.a;
#endif
#if EMISSIVE_TEXTURE_ENABLED
    float3 E = emissiveTexture.Sample(emissiveSampler, input.EMISSIVE_TEXTURE_CHANNEL).rgb;
#else
    float3 E = emissive.rgb;
#endif
#if LIGHT_MAP_ENABLED
    float3 M = lightMapTexture.Sample(lightMapSampler, input.LIGHT_MAP_CHANNEL).rgb;
#else
    float3 M = float3(1.0, 1.0, 1.0);
#endif
    float4 color = float4(E, opacity);
#if DIRECTIONAL_LIGHT_COUNT > 0 || POINT_LIGHT_COUNT > 0 || SPOT_LIGHT_COUNT > 0
    float3 V = normalize(camPos.xyz - input.wPosition);
    float3 N = normalize(input.normal);
#if NORMAL_MAP_ENABLED && BINORMAL_AND_TANGENT_ENABLED
    float3 t = 2.0 * (normalMapTexture.Sample(normalMapSampler, input.NORMAL_MAP_CHANNEL).rgb - 0.5);
    N = normalize(t.x * normalize(input.tangent) + t.y * normalize(input.bitangent) + t.z * N);
#endif
#if DIFFUSE_TEXTURE_ENABLED
    float3 D = diffuseTexture.Sample(diffuseSampler, input.DIFFUSE_TEXTURE_CHANNEL).rgb;
#else
    float3 D = diffuse.rgb;
#endif
#if SPECULAR_TEXTURE_ENABLED
    float3 S = specularTexture.Sample(specularSampler, input.SPECULAR_TEXTURE_CHANNEL).rgb;
#else
    float3 S = specular.rgb;
#endif
    float s = specular.a;
    float3 R = -V - 2.0 * dot(N, -V) * N;
#if REFLECTION_CUBE_ENABLED
    color.rgb += reflectionCubeTexture.Sample(reflectionCubeSampler, R).rgb;
#endif
    float3 L = float3(0.0, 0.0, 0.0);
    float3 C = float3(0.0, 0.0, 0.0);
    float3 p = float3(0.0, 0.0, 0.0);
    float d = 0.0;
    float a = 1.0;
    float c = 0.0;
    float angle = 0.0;
    float edge = 0.0;
    float cone = 0.0;
)" KLY_SEVEN(KLY_DIRECTIONAL_BLOCK) KLY_SEVEN(KLY_POINT_BLOCK) KLY_SEVEN(KLY_SPOT_BLOCK) R"(#endif
    color.rgb = color.rgb * M;
    output.color = color;
#if TRANSPARENCY_ENABLED
    float dropped = saturate((0.01 - opacity) * 1e30);
    output.depth = input.position.z + (1.0 - input.position.z) * dropped;
#endif
    return output;
}
)";

#undef KLY_SEVEN
#undef KLY_SPOT_BLOCK
#undef KLY_POINT_BLOCK
#undef KLY_DIRECTIONAL_BLOCK
#undef KLY_PHONG_VARYINGS
#undef KLY_PHONG_PARAMETERS

// The block is read in both stages, so it is listed once for each, with the same offset and thus
// the same buffer. Lights, textures and samplers are not listed; ModelDrawCommand carries them in
// its own fields.
ProgramBinding const kPhongResources[] = {
    {"cbShaderParameters", kResourceConstantBuffer, 1, 0},
    {"cbShaderParameters", kResourceConstantBuffer, 2, 0},
};

// The last value is the number of entries in kPhongResources and has to follow it. With
// transparency the pixel source also writes depth: at opacity 0.005 the term (0.01 - 0.005) * 1e30
// saturates to 1 and the depth becomes 1, the far end, while at 0.5 it is 0 and the fragment keeps
// its own depth. A nearly invisible fragment thus leaves no near depth behind.
WidgetProgram const kPhong = {"ModelPhong", kPhongVertex, kPhongPixel, kPhongResources, 2};

} // namespace

WidgetProgram const& modelPhongProgram()
{
    return kPhong;
}

WidgetProgram const& modelCompositeProgram()
{
    return widgetProgram(kModelCompositeProgram);
}

} // namespace d3d11
} // namespace zorv
