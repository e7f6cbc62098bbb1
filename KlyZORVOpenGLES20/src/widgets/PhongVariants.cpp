/*
 * Builds one GLSL program per material key from shared Phong texts and caches it with its pipeline
 * state and binding tables. A 64-bit key drives everything: its preamble switches the shader
 * parts, and the same key decides the vertex layout, the blending and the lengths of the light
 * arrays. createDrawCommand asks variant for the cached entry, variant falls back to createVariant
 * on a miss, and the new entry goes into the hash table under its key. init must run before the
 * first lookup, and shutdown hands back every cached object while the store and command buffer are
 * still usable.
 */
#include "widgets/PhongVariants.h"

#include <new>
#include <stdio.h>
#include <string.h>

#include "GlesTrace.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "ModelDrawCommandFactory.cpp";

// The third field is the draw's texture slot (slot offset = 4 x slot).
SamplerDescriptor const kPhongSamplers[kPhongTextureSlots] = {
    {"u_tDiffuse0", gl::SAMPLER_2D, kPhongDiffuseSlot},
    {"u_tEmissive0", gl::SAMPLER_2D, kPhongEmissiveSlot},
    {"u_tSpecular0", gl::SAMPLER_2D, kPhongSpecularSlot},
    {"u_tNormalMap0", gl::SAMPLER_2D, kPhongNormalMapSlot},
    {"u_tLightMap0", gl::SAMPLER_2D, kPhongLightMapSlot},
    {"u_tOpacityMask0", gl::SAMPLER_2D, kPhongOpacityMaskSlot},
    {"u_tReflectionCube0", gl::SAMPLER_CUBE, kPhongReflectionSlot}};

// Orders two keys by comparison and not by subtraction, since a 64-bit difference would be cut
// down when returned as int and unequal keys could then look equal.
int compareKeys(void const* a, void const* b)
{
    uint64_t x = *static_cast<uint64_t const*>(a), y = *static_cast<uint64_t const*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Adapts hashKey to the pointer signature the table expects. It must hash the same eight bytes
// that compareKeys compares, so that equal keys land in the same place.
uint32_t hashKeyPointer(void const* key)
{
    return ModelDrawCommandFactory::hashKey(*static_cast<uint64_t const*>(key));
}

} // namespace

// Twelve empty lines start each text, as every shader text of the renderer
// does; the preamble's defines come before them.
char const* const kPhongVertexShader =
    "\n\n\n\n\n\n\n\n\n\n\n\n"
    "attribute vec3 a_position0;\n"
    "attribute vec3 a_normal0;\n"
    "#if BINORMAL_AND_TANGENT_ENABLED\n"
    "attribute vec3 a_bitangent0;\n"
    "attribute vec3 a_tangent0;\n"
    "varying vec3 v_tangent;\n"
    "varying vec3 v_bitangent;\n"
    "#endif\n"
    "#if TEXCOORD0_ENABLED\n"
    "attribute vec2 a_texcoord0;\n"
    "#endif\n"
    "#if TEXCOORD1_ENABLED\n"
    "attribute vec2 a_texcoord1;\n"
    "#endif\n"
    "uniform mat4 u_modelViewProjMat;\n"
    "uniform mat4 u_object2World;\n"
    "uniform mat4 u_normal2World;\n"
    "varying vec3 v_worldPosition;\n"
    "varying vec3 v_normal;\n"
    "varying vec2 v_texcoord0;\n"
    "varying vec2 v_texcoord1;\n"
    "void main()\n"
    "{\n"
    "    v_worldPosition = (u_object2World * vec4(a_position0, 1.0)).xyz;\n"
    "    v_normal = (u_normal2World * vec4(a_normal0, 0.0)).xyz;\n"
    "#if BINORMAL_AND_TANGENT_ENABLED\n"
    "    v_tangent = (u_object2World * vec4(a_tangent0, 0.0)).xyz;\n"
    "    v_bitangent = (u_object2World * vec4(a_bitangent0, 0.0)).xyz;\n"
    "#endif\n"
    "#if TEXCOORD0_ENABLED\n"
    "    v_texcoord0 = a_texcoord0;\n"
    "#else\n"
    "    v_texcoord0 = vec2(0.0);\n"
    "#endif\n"
    "#if TEXCOORD1_ENABLED\n"
    "    v_texcoord1 = a_texcoord1;\n"
    "#else\n"
    "    v_texcoord1 = vec2(0.0);\n"
    "#endif\n"
    "    gl_Position = u_modelViewProjMat * vec4(a_position0, 1.0);\n"
    "}\n";

// Starts from the emissive colour, adds the reflection and each light's share, then multiplies by
// the light map. Light falloff divides by a cubic in the distance, floored at 0.0001 to avoid
// dividing by zero: factors (1, 0, 1, 0) at distance 2 give 1 + 4 = 5. Spot lights compare the
// full cone angle, twice the angle off the axis, in radians: a point 30 degrees off gives about
// 1.047, and the light fades out between u_spotLightCon x and y. kd, ks and shininess exist only
// when the key has a light, so code outside the light blocks cannot use them.
char const* const kPhongFragmentShader =
    "\n\n\n\n\n\n\n\n\n\n\n\n"
    "precision mediump float;\n"
    "uniform vec4 u_camPos;\n"
    "uniform vec4 u_cEmissive;\n"
    "uniform vec4 u_cDiffuse;\n"
    "uniform vec4 u_cSpecular;\n"
    "#if DIRECTIONAL_LIGHT_COUNT > 0\n"
    "uniform vec4 u_directLightDir[DIRECTIONAL_LIGHT_COUNT];\n"
    "uniform vec4 u_directLightIntensity[DIRECTIONAL_LIGHT_COUNT];\n"
    "#endif\n"
    "#if POINT_LIGHT_COUNT > 0\n"
    "uniform vec4 u_pointLightPos[POINT_LIGHT_COUNT];\n"
    "uniform vec4 u_pointLightIntensity[POINT_LIGHT_COUNT];\n"
    "uniform vec4 u_pointLightAtt[POINT_LIGHT_COUNT];\n"
    "#endif\n"
    "#if SPOT_LIGHT_COUNT > 0\n"
    "uniform vec4 u_spotLightPos[SPOT_LIGHT_COUNT];\n"
    "uniform vec4 u_spotLightIntensity[SPOT_LIGHT_COUNT];\n"
    "uniform vec4 u_spotLightDir[SPOT_LIGHT_COUNT];\n"
    "uniform vec4 u_spotLightAtt[SPOT_LIGHT_COUNT];\n"
    "uniform vec4 u_spotLightCon[SPOT_LIGHT_COUNT];\n"
    "#endif\n"
    "#if DIFFUSE_TEXTURE_ENABLED\n"
    "uniform sampler2D u_tDiffuse0;\n"
    "#endif\n"
    "#if EMISSIVE_TEXTURE_ENABLED\n"
    "uniform sampler2D u_tEmissive0;\n"
    "#endif\n"
    "#if SPECULAR_TEXTURE_ENABLED\n"
    "uniform sampler2D u_tSpecular0;\n"
    "#endif\n"
    "#if NORMAL_MAP_ENABLED && BINORMAL_AND_TANGENT_ENABLED\n"
    "uniform sampler2D u_tNormalMap0;\n"
    "#endif\n"
    "#if LIGHT_MAP_ENABLED\n"
    "uniform sampler2D u_tLightMap0;\n"
    "#endif\n"
    "#if OPACITY_MASK_ENABLED\n"
    "uniform sampler2D u_tOpacityMask0;\n"
    "#endif\n"
    "#if REFLECTION_CUBE_ENABLED\n"
    "uniform samplerCube u_tReflectionCube0;\n"
    "#endif\n"
    "varying vec3 v_worldPosition;\n"
    "varying vec3 v_normal;\n"
    "varying vec2 v_texcoord0;\n"
    "varying vec2 v_texcoord1;\n"
    "#if BINORMAL_AND_TANGENT_ENABLED\n"
    "varying vec3 v_tangent;\n"
    "varying vec3 v_bitangent;\n"
    "#endif\n"
    "vec3 phong(vec3 n, vec3 r, vec3 l, vec3 radiance, vec3 kd, vec3 ks, float shininess)\n"
    "{\n"
    "    float nl = clamp(dot(n, l), 0.0, 1.0);\n"
    "    if (nl <= 0.0)\n"
    "        return vec3(0.0);\n"
    "    float rl = clamp(dot(r, l), 0.0, 1.0);\n"
    "    return (kd * nl + ks * pow(max(rl, 0.000001), shininess)) * radiance;\n"
    "}\n"
    "float attenuation(vec4 a, float d)\n"
    "{\n"
    "    return max(dot(a, vec4(1.0, d, d * d, d * d * d)), 0.0001);\n"
    "}\n"
    "void main()\n"
    "{\n"
    "#if OPACITY_MASK_ENABLED\n"
    "    float opacity = texture2D(u_tOpacityMask0, OPACITY_MASK_CHANNEL).a;\n"
    "#else\n"
    "    float opacity = u_cEmissive.w;\n"
    "#endif\n"
    "#if TRANSPARENCY_ENABLED\n"
    "    if (opacity < 0.01)\n"
    "        discard;\n"
    "#endif\n"
    "#if EMISSIVE_TEXTURE_ENABLED\n"
    "    vec3 color = texture2D(u_tEmissive0, EMISSIVE_TEXTURE_CHANNEL).rgb;\n"
    "#else\n"
    "    vec3 color = u_cEmissive.rgb;\n"
    "#endif\n"
    "    vec3 v = normalize(u_camPos.xyz - v_worldPosition);\n"
    "    vec3 n = normalize(v_normal);\n"
    "#if NORMAL_MAP_ENABLED && BINORMAL_AND_TANGENT_ENABLED\n"
    "    mat3 tbn = mat3(normalize(v_tangent), normalize(v_bitangent), n);\n"
    "    n = normalize(tbn * (2.0 * (texture2D(u_tNormalMap0, NORMAL_MAP_CHANNEL).rgb - 0.5)));\n"
    "#endif\n"
    "    vec3 r = -reflect(v, n);\n"
    "#if REFLECTION_CUBE_ENABLED\n"
    "    color += textureCube(u_tReflectionCube0, r).rgb;\n"
    "#endif\n"
    "#if DIRECTIONAL_LIGHT_COUNT > 0 || POINT_LIGHT_COUNT > 0 || SPOT_LIGHT_COUNT > 0\n"
    "#if DIFFUSE_TEXTURE_ENABLED\n"
    "    vec3 kd = texture2D(u_tDiffuse0, DIFFUSE_TEXTURE_CHANNEL).rgb;\n"
    "#else\n"
    "    vec3 kd = u_cDiffuse.rgb;\n"
    "#endif\n"
    "#if SPECULAR_TEXTURE_ENABLED\n"
    "    vec3 ks = texture2D(u_tSpecular0, SPECULAR_TEXTURE_CHANNEL).rgb;\n"
    "#else\n"
    "    vec3 ks = u_cSpecular.rgb;\n"
    "#endif\n"
    "    float shininess = u_cSpecular.w;\n"
    "#endif\n"
    "#if DIRECTIONAL_LIGHT_COUNT > 0\n"
    "    for (int i = 0; i < DIRECTIONAL_LIGHT_COUNT; ++i)\n"
    "        color += phong(n, r, -u_directLightDir[i].xyz, u_directLightIntensity[i].rgb, kd, ks, shininess);\n"
    "#endif\n"
    "#if POINT_LIGHT_COUNT > 0\n"
    "    for (int i = 0; i < POINT_LIGHT_COUNT; ++i)\n"
    "    {\n"
    "        vec3 toLight = u_pointLightPos[i].xyz - v_worldPosition;\n"
    "        float d = length(toLight);\n"
    "        vec3 l = toLight / max(d, 0.000001);\n"
    "        color += phong(n, r, l, u_pointLightIntensity[i].rgb / attenuation(u_pointLightAtt[i], d), kd, ks,\n"
    "                       shininess);\n"
    "    }\n"
    "#endif\n"
    "#if SPOT_LIGHT_COUNT > 0\n"
    "    for (int i = 0; i < SPOT_LIGHT_COUNT; ++i)\n"
    "    {\n"
    "        vec3 toLight = u_spotLightPos[i].xyz - v_worldPosition;\n"
    "        float d = length(toLight);\n"
    "        vec3 l = toLight / max(d, 0.000001);\n"
    "        float angle = 2.0 * acos(clamp(max(0.0, -dot(l, u_spotLightDir[i].xyz)), -1.0, 1.0));\n"
    "        float factor = 1.0 - smoothstep(u_spotLightCon[i].x, u_spotLightCon[i].y, angle);\n"
    "        if (factor > 0.0)\n"
    "            color += phong(n, r, l, u_spotLightIntensity[i].rgb * factor / attenuation(u_spotLightAtt[i], d),\n"
    "                           kd, ks, shininess);\n"
    "    }\n"
    "#endif\n"
    "#if LIGHT_MAP_ENABLED\n"
    "    color *= texture2D(u_tLightMap0, LIGHT_MAP_CHANNEL).rgb;\n"
    "#endif\n"
    "    gl_FragColor = vec4(color, opacity);\n"
    "}\n";

// Passes the key through writeMaterialDefines with a fixed list, so that one key gives the same
// preamble text each time. The shader texts test these names with #if, so the defines have to
// stand in front of both texts.
uint32_t writePhongPreamble(uint64_t key, char* out, uint32_t size)
{
    // The array is sized by kMaterialDefineCount, so one entry too many fails to compile, but a
    // missing one is silently filled with the enum's zero value. A new define must therefore be
    // added here as well.
    static MaterialDefine const kOrder[kMaterialDefineCount] = {
        kDefineDiffuseTexture,   kDefineSpecularTexture,  kDefineEmissiveTexture,   kDefineLightMap,
        kDefineNormalMap,        kDefineOpacityMask,      kDefineReflectionCube,    kDefineTransparency,
        kDefineDirectionalLights, kDefineSpotLights,      kDefinePointLights,       kDefineDiffuseChannel,
        kDefineEmissiveChannel,  kDefineSpecularChannel,  kDefineNormalMapChannel,  kDefineLightMapChannel,
        kDefineOpacityMaskChannel, kDefineTexCoord0,      kDefineTexCoord1,         kDefineTangentFrame};
    return writeMaterialDefines(key, kOrder, kMaterialDefineCount, out, size);
}

// Takes the key's bytes by shifting, lowest first, so the result does not depend on the byte order
// of the machine. For key 1 the first round turns 0x811c9dc5 into 0x811c9dc4 before the
// multiplication; the seven zero bytes that follow only multiply.
uint32_t ModelDrawCommandFactory::hashKey(uint64_t key)
{
    uint32_t h = 0x811c9dc5u;
    for (unsigned i = 0; i < 8; ++i)
    {
        h ^= static_cast<uint32_t>((key >> (8 * i)) & 0xFFu);
        h *= 16777619u;
    }
    // The multiplications wrap modulo 2 to the 32, which unsigned arithmetic defines and the hash
    // relies on.
    return h;
}

// Takes the table's memory from the store's allocator; shutdown has to return it to the same one.
// Until this has succeeded, variant finds no valid table and returns null.
bool ModelDrawCommandFactory::init(DataStore& store)
{
    return m_table.init(store.allocator(), &compareKeys, &hashKeyPointer);
}

// Frees a complete variant as well as one whose creation stopped halfway, which is why each
// pointer is tested. The binding tables and the pipeline state were made from the program, so they
// go first and the program last. The table entry is not removed here: callers pass a variant that
// was never inserted, or drop the whole table afterwards.
void ModelDrawCommandFactory::destroyVariant(PhongVariant* v, DataStore& store, CommandBuffer& buffer)
{
    if (v->samplers != nullptr)
        store.destroyTextureBindingTable(v->samplers, buffer);
    if (v->uniforms != nullptr)
        store.destroyUniformBindingTable(v->uniforms, buffer);
    if (v->pso != nullptr)
        store.releasePipelineState(v->pso, buffer);
    if (v->program != nullptr)
        store.releaseProgram(v->program, buffer);
    // The object was built by placement new in allocator memory, so its destructor is called by
    // hand and the memory goes back to that allocator; delete would not match.
    v->~PhongVariant();
    store.allocator().free(v);
}

// Destroys all cached variants, so draw commands that still carry their pipeline or binding tables
// must not be used afterwards.
void ModelDrawCommandFactory::shutdown(DataStore& store, CommandBuffer& buffer)
{
    if (!m_table.isValid())
        return;
    // The cast holds because node is the first member of PhongVariant, so both share one address.
    // The callback frees the node it is given, so the walk must not touch a node after handing it
    // over.
    m_table.forEach([&](HashNode* n) { destroyVariant(reinterpret_cast<PhongVariant*>(n), store, buffer); });
    m_table.destroy(store.allocator());
    // Puts the factory back in the state it had before init, leaving no pointer to the freed
    // table.
    m_table = HashTable();
}

// Builds the program first, then the pipeline state, then the binding tables, because each later
// object needs the program. A failure only clears ok and skips the remaining steps; the single
// check at the end does the cleanup. Returns the variant already in the table, or null with
// nothing kept.
PhongVariant* ModelDrawCommandFactory::createVariant(uint64_t key, DataStore& store, CommandBuffer& buffer)
{
    // Each variant writes its defines into its own buffer: variants of
    // renderers on other threads never share one.
    char preamble[kPreambleSize];
    // A length of 0 means the defines did not fit. Stopping before any allocation leaves nothing
    // to undo.
    if (writePhongPreamble(key, preamble, sizeof preamble) == 0)
        return nullptr;
    void* raw = store.allocator().allocate(sizeof(PhongVariant), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    PhongVariant* v = new (raw) PhongVariant();
    // Zeroes all pointers, so that destroyVariant can tell which objects were made if a later step
    // fails.
    memset(v, 0, sizeof *v);
    v->key = key;
    // The node points at the key stored inside the same variant, not at the parameter, which dies
    // with this call. The variant must therefore stay at its address and its key unchanged while
    // it is in the table.
    v->node.key = &v->key;
    v->program = store.acquireProgram(kPhongVertexShader, kPhongFragmentShader, preamble, buffer);
    bool ok = v->program != nullptr;

    // Vertex layout: position and normal, the tangent frame, then the
    // texture coordinate sets at the next free offsets.
    VertexAttributeDescriptor attributes[6];
    // At most six attributes are written: position, normal, two for the tangent frame and two
    // coordinate sets. The array has no spare entry.
    uint32_t count = 0, offset = 0;
    attributes[count++] = {"a_position0", gl::FLOAT_VEC3, 0, 0};
    attributes[count++] = {"a_normal0", gl::FLOAT_VEC3, 0, 12};
    offset = 24;
    // The tangent frame takes bytes 24 to 47, two vectors of 12 bytes each, and pushes the
    // coordinate sets behind it. The vertex data of the mesh must be packed in the same way.
    if (MaterialKey::tangentFrame(key))
    {
        attributes[count++] = {"a_bitangent0", gl::FLOAT_VEC3, 0, 24};
        attributes[count++] = {"a_tangent0", gl::FLOAT_VEC3, 0, 36};
        offset = 48;
    }
    if (MaterialKey::texCoordSet(key, 0))
    {
        attributes[count++] = {"a_texcoord0", gl::FLOAT_VEC2, 0, offset};
        offset += 8;
    }
    // The offset depends on what came before: with tangent frame and set 0 it is 48 + 8 = 56, with
    // set 0 alone 32, and with neither 24.
    if (MaterialKey::texCoordSet(key, 1))
        attributes[count++] = {"a_texcoord1", gl::FLOAT_VEC2, 0, offset};
    if (ok)
    {
        // Blending is the opposite of the key's opaque flag, so opaque and transparent materials
        // get different pipeline states.
        PipelineStateDescription d =
            describePipeline(v->program, attributes, count, gl::TRIANGLES, !MaterialKey::opaque(key), false);
        v->pso = store.acquirePipelineState(d, buffer);
        ok = v->pso != nullptr;
    }

    // The light arrays hold as many entries as the key's counts; arrays of
    // no lights are not in the program.
    uint32_t directional = MaterialKey::clampLights(MaterialKey::directionalLights(key));
    // The counts are clamped because they become array lengths. Each light array has 112 bytes in
    // the uniform data, for example 256 to 367 for the directional directions, which is room for
    // seven vec4 of 16 bytes.
    uint32_t point = MaterialKey::clampLights(MaterialKey::pointLights(key));
    uint32_t spot = MaterialKey::clampLights(MaterialKey::spotLights(key));
    // Seventeen is the exact maximum: 7 that are always present, 2 for directional, 3 for point
    // and 5 for spot lights. A new uniform needs a larger array.
    UniformDescriptor uniforms[17];
    uint32_t n = 0;
    // The last field is the byte offset in the draw's uniform data. It stays the same for every
    // key, so code that fills the data need not know which light kinds the variant has.
    uniforms[n++] = {"u_camPos", gl::FLOAT_VEC4, 1, kPhongCamPos};
    uniforms[n++] = {"u_modelViewProjMat", gl::FLOAT_MAT4, 1, kPhongModelViewProj};
    uniforms[n++] = {"u_object2World", gl::FLOAT_MAT4, 1, kPhongObject2World};
    uniforms[n++] = {"u_normal2World", gl::FLOAT_MAT4, 1, kPhongNormal2World};
    uniforms[n++] = {"u_cEmissive", gl::FLOAT_VEC4, 1, kPhongEmissive};
    uniforms[n++] = {"u_cDiffuse", gl::FLOAT_VEC4, 1, kPhongDiffuse};
    uniforms[n++] = {"u_cSpecular", gl::FLOAT_VEC4, 1, kPhongSpecular};
    if (directional > 0)
    {
        uniforms[n++] = {"u_directLightDir", gl::FLOAT_VEC4, directional, kPhongDirectLightDir};
        uniforms[n++] = {"u_directLightIntensity", gl::FLOAT_VEC4, directional, kPhongDirectLightIntensity};
    }
    if (point > 0)
    {
        uniforms[n++] = {"u_pointLightPos", gl::FLOAT_VEC4, point, kPhongPointLightPos};
        uniforms[n++] = {"u_pointLightIntensity", gl::FLOAT_VEC4, point, kPhongPointLightIntensity};
        uniforms[n++] = {"u_pointLightAtt", gl::FLOAT_VEC4, point, kPhongPointLightAtt};
    }
    if (spot > 0)
    {
        uniforms[n++] = {"u_spotLightPos", gl::FLOAT_VEC4, spot, kPhongSpotLightPos};
        uniforms[n++] = {"u_spotLightIntensity", gl::FLOAT_VEC4, spot, kPhongSpotLightIntensity};
        uniforms[n++] = {"u_spotLightDir", gl::FLOAT_VEC4, spot, kPhongSpotLightDir};
        uniforms[n++] = {"u_spotLightAtt", gl::FLOAT_VEC4, spot, kPhongSpotLightAtt};
        uniforms[n++] = {"u_spotLightCon", gl::FLOAT_VEC4, spot, kPhongSpotLightCon};
    }
    if (ok)
    {
        v->uniforms = store.createUniformBindingTable(v->program, uniforms, n, buffer);
        // All seven samplers are listed whatever the key enables, which keeps a texture's slot the
        // same in every variant. Both tables are requested before either is tested, so one may
        // exist when the other fails.
        v->samplers = store.createTextureBindingTable(v->program, kPhongSamplers, kPhongTextureSlots, buffer);
        ok = v->uniforms != nullptr && v->samplers != nullptr;
    }
    // insert has to return this very node; any other result means the variant was not stored and
    // counts as failure. Because of the short circuit a variant that failed earlier never reaches
    // the table, so destroying it leaves no entry pointing at freed memory.
    if (!ok || m_table.insert(store.allocator(), &v->node) != &v->node)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ModelDrawCommandFactory::createDrawCommand] Could not create a shader variant.\n");
        destroyVariant(v, store, buffer);
        return nullptr;
    }
    return v;
}

// Looks the key up and builds the variant on a miss. A failed build is not remembered, so the next
// call with that key tries again. The factory keeps ownership, and the pointer stays good until
// shutdown.
PhongVariant* ModelDrawCommandFactory::variant(uint64_t key, DataStore& store, CommandBuffer& buffer)
{
    if (!m_table.isValid())
        return nullptr;
    HashNode* found = m_table.find(&key);
    if (found != nullptr)
        return reinterpret_cast<PhongVariant*>(found);
    return createVariant(key, store, buffer);
}

// Gives the new draw the variant's pipeline state and binding tables, which the factory still
// owns. The caller has yet to supply vertices, textures, uniform values and the range. If the draw
// cannot be allocated, the variant stays cached for the next attempt.
DrawCommand* ModelDrawCommandFactory::createDrawCommand(uint64_t key, DataStore& store, CommandBuffer& buffer,
                                                        Allocator& allocator)
{
    PhongVariant* v = variant(key, store, buffer);
    if (v == nullptr)
        return nullptr;
    DrawCommand* d = DrawCommand::create(1, kPhongTextureSlots, kPhongUniformBytes, allocator);
    if (d == nullptr)
        return nullptr;
    d->setPipelineState(v->pso);
    d->setUniformBindings(v->uniforms);
    d->setTextureBindings(v->samplers);
    return d;
}

} // namespace gles20
} // namespace zorv
