// The Phong variants of a key table and the composite program compile with
// the system compiler at shader models 5.0 and 4.0, with the defines the
// pipelines hand over, and bind their resources where the draws expect.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "ZorvTestAllocator.h"
#include "commands/TextureCommands.h"
#include "datastore/ShaderResourceTable.h"
#include "rendercontext/D3d11Api.h"
#include "widgets/D3d11ModelPipelines.h"
#include "widgets/D3d11ModelPrograms.h"

using namespace zorv::d3d11;

namespace {

// Vertex-format bits: 2 tangents, 3 bitangents, 4 and 5 coordinate sets.
constexpr uint32_t kEveryAttribute = 0x3Cu;

// Packs a key from its parts: texture bits 0 to 6, channel bits 7 to 12, then the light counts in
// four-bit fields at 13, 17 and 21, and the opaque flag at 25. The counts are not masked, so each
// must stay below 16 or it spills into the next field. All textures, channel 1, seven lights of
// each kind and transparent give the material 0x00EEFFFF.
uint64_t materialKey(uint32_t textures, uint32_t channel, uint32_t directional, uint32_t point, uint32_t spot,
                     bool transparent, uint32_t vertexFormat)
{
    uint32_t material = textures & 0x7Fu;
    // Moves all six textures that have a channel bit to set 1 together; the reflection cube has
    // none.
    if (channel != 0)
        material |= 0x3Fu << 7;
    material |= directional << 13 | spot << 17 | point << 21;
    // The bit stands for opaque, hence the inverted test.
    if (!transparent)
        material |= 1u << 25;
    return (static_cast<uint64_t>(material) << 32) | vertexFormat;
}

// The result of one compilation. The caller releases the code blob, which starts out null and is
// set by the compiler.
struct Compiled
{
    HRESULT hr;
    std::string errors;
    ID3DBlob* code;
};

// Compiles one stage of a source with a key's defines, as the program
// commands do: the #define lines become the macro list.
Compiled compile(char const* source, uint64_t key, char const* profile)
{
    char text[1024];
    EXPECT_GT(writeModelDefines(key, text, sizeof text), 0u);
    zorvtest::GuardedAllocator frame;
    // The macro list comes from the frame allocator and is freed below, after the compiler has
    // read it.
    D3D_SHADER_MACRO* macros = definesToMacros(text, frame);
    EXPECT_NE(macros, nullptr);
    Compiled out = {E_FAIL, std::string(), nullptr};
    ID3DBlob* errors = nullptr;
    out.hr = systemD3d11Api().compile(source, strlen(source), "ModelPhong", macros, nullptr, "main", profile, 0, 0,
                                      &out.code, &errors);
    // The compiler can return messages with a successful result too, as for warnings, so the blob
    // is released whatever hr says.
    if (errors != nullptr)
    {
        out.errors.assign(static_cast<char const*>(errors->GetBufferPointer()), errors->GetBufferSize());
        errors->Release();
    }
    frame.free(macros);
    return out;
}

// How many lights of each kind a variant is compiled for.
struct LightSet
{
    uint32_t directional, point, spot;
};

// Walks 2 profiles x 128 texture sets x 5 light sets x 2 transparencies x 2 channels, which is
// 5120 compilations. The first failure ends the test.
TEST(D3d11ModelProgramsTest, EveryPixelVariantOfTheKeyTableCompiles)
{
    // No lights, each kind alone, and all kinds at the cap of seven.
    LightSet const lights[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {7, 7, 7}};
    for (char const* profile : {"ps_5_0", "ps_4_0"})
        for (uint32_t textures = 0; textures < 128; ++textures)
            for (LightSet const& l : lights)
                for (bool transparent : {false, true})
                    for (uint32_t channel : {0u, 1u})
                    {
                        uint64_t const key = materialKey(textures, channel, l.directional, l.point, l.spot,
                                                         transparent, kEveryAttribute);
                        // Printed and flushed before the compilation, so that the last line of
                        // output names the key if the compiler crashes or hangs.
                        printf("%s key %016llx\n", profile, static_cast<unsigned long long>(key));
                        fflush(stdout);
                        Compiled c = compile(modelPhongProgram().pixelSource, key, profile);
                        ASSERT_EQ(c.hr, S_OK) << profile << " key " << std::hex << key << "\n" << c.errors;
                        c.code->Release();
                    }
}

TEST(D3d11ModelProgramsTest, TheVertexStageCompilesForEveryVertexFormat)
{
    // The counter 0 to 15 shifted left by 2 runs through every mix of the four attribute bits: 5
    // becomes 0x14, which is one tangent bit and coordinate set 0.
    for (char const* profile : {"vs_5_0", "vs_4_0"})
        for (uint32_t format = 0; format < 16; ++format)
        {
            uint64_t const key = materialKey(0, 0, 1, 0, 0, false, format << 2);
            printf("%s vertex format %02x\n", profile, format << 2);
            fflush(stdout);
            Compiled c = compile(modelPhongProgram().vertexSource, key, profile);
            ASSERT_EQ(c.hr, S_OK) << profile << " format " << (format << 2) << "\n" << c.errors;
            c.code->Release();
        }
}

// One resource a stage is expected to bind. The kind is compared with what resourceKindOfInput
// makes of the reflected type.
struct Binding
{
    char const* name;
    uint32_t kind;
    uint32_t registerIndex;
    uint32_t bytes; // of a constant buffer, 0 otherwise
};

// Every resource of a compiled stage by name, kind and register; the size
// of each constant buffer.
void expectBindings(ID3DBlob* code, std::vector<Binding> const& expected, char const* what)
{
    ID3D11ShaderReflection* reflection = nullptr;
    // A failed ASSERT in this helper returns from the helper alone; the calling test carries on.
    ASSERT_EQ(systemD3d11Api().reflect(code->GetBufferPointer(), code->GetBufferSize(), IID_ID3D11ShaderReflection,
                                       reinterpret_cast<void**>(&reflection)),
              S_OK);
    // One mark per expected entry, so that a resource the compiler dropped is reported after the
    // loop.
    std::vector<bool> found(expected.size(), false);
    D3D11_SHADER_INPUT_BIND_DESC b;
    // The loop has no count to go by: it ends when reflection refuses an index past the last
    // resource. A resource with a name outside the list is passed over.
    for (UINT i = 0; SUCCEEDED(reflection->GetResourceBindingDesc(i, &b)); ++i)
    {
        for (size_t e = 0; e < expected.size(); ++e)
        {
            if (strcmp(expected[e].name, b.Name) != 0)
                continue;
            found[e] = true;
            EXPECT_EQ(resourceKindOfInput(b.Type), expected[e].kind) << what << " " << b.Name;
            EXPECT_EQ(b.BindPoint, expected[e].registerIndex) << what << " " << b.Name;
            // Zero means that no size is checked, which is how textures and samplers skip this
            // step.
            if (expected[e].bytes != 0)
            {
                D3D11_SHADER_BUFFER_DESC desc;
                ASSERT_EQ(reflection->GetConstantBufferByName(b.Name)->GetDesc(&desc), S_OK);
                EXPECT_EQ(desc.Size, expected[e].bytes) << what << " " << b.Name;
            }
        }
    }
    reflection->Release();
    for (size_t e = 0; e < expected.size(); ++e)
        EXPECT_TRUE(found[e]) << what << " lacks " << expected[e].name;
}

// The fullest variant binds the seven textures and samplers in slot order
// (diffuse, emissive, specular, normal map, opacity, reflection cube, light
// map) and both parameter blocks at their sizes.
TEST(D3d11ModelProgramsTest, TheFullestVariantBindsEveryResourceInSlotOrder)
{
    // Everything on: seven textures on set 1, seven lights of each kind, transparent, and all
    // vertex attributes. Nothing is left out by a define, so each binding should survive
    // compilation.
    uint64_t const key = materialKey(0x7F, 1, 7, 7, 7, true, kEveryAttribute);
    char const* const profiles[][2] = {{"vs_5_0", "ps_5_0"}, {"vs_4_0", "ps_4_0"}};
    for (auto const& profile : profiles)
    {
        Compiled vs = compile(modelPhongProgram().vertexSource, key, profile[0]);
        ASSERT_EQ(vs.hr, S_OK) << vs.errors;
        expectBindings(vs.code, {{"cbShaderParameters", kResourceConstantBuffer, 0, 256}}, profile[0]);
        vs.code->Release();
        Compiled ps = compile(modelPhongProgram().pixelSource, key, profile[1]);
        ASSERT_EQ(ps.hr, S_OK) << ps.errors;
        char const* const textures[] = {"diffuseTexture", "emissiveTexture", "specularTexture", "normalMapTexture",
                                        "opacityTexture", "reflectionCubeTexture", "lightMapTexture"};
        char const* const samplers[] = {"diffuseSampler", "emissiveSampler", "specularSampler", "normalMapSampler",
                                        "opacitySampler", "reflectionCubeSampler", "lightMapSampler"};
        // Both stages see cbShaderParameters at register 0; the camera and light block is expected
        // in the pixel stage at register 1.
        std::vector<Binding> expected = {{"cbShaderParameters", kResourceConstantBuffer, 0, 256},
                                         {"cbCameraAndLights", kResourceConstantBuffer, 1, kLightBufferBytes}};
        // Textures and samplers have separate register ranges in Direct3D 11, so a texture and its
        // sampler can share a slot number.
        for (uint32_t slot = 0; slot < 7; ++slot)
        {
            expected.push_back({textures[slot], kResourceTexture, slot, 0});
            expected.push_back({samplers[slot], kResourceSampler, slot, 0});
        }
        expectBindings(ps.code, expected, profile[1]);
        ps.code->Release();
    }
}

TEST(D3d11ModelProgramsTest, CompositeProgramCompilesAndBindsItsResources)
{
    WidgetProgram const& p = modelCompositeProgram();
    char const* const profiles[][2] = {{"vs_5_0", "ps_5_0"}, {"vs_4_0", "ps_4_0"}};
    for (auto const& profile : profiles)
    {
        char const* const sources[2] = {p.vertexSource, p.pixelSource};
        for (uint32_t stage = 0; stage < 2; ++stage)
        {
            ID3DBlob* code = nullptr;
            ID3DBlob* errors = nullptr;
            // This program has no variants, so it is compiled without macros.
            HRESULT const hr = systemD3d11Api().compile(sources[stage], strlen(sources[stage]), p.name, nullptr,
                                                        nullptr, "main", profile[stage], 0, 0, &code, &errors);
            std::string text;
            if (errors != nullptr)
            {
                text.assign(static_cast<char const*>(errors->GetBufferPointer()), errors->GetBufferSize());
                errors->Release();
            }
            ASSERT_EQ(hr, S_OK) << profile[stage] << "\n" << text;
            std::vector<Binding> expected;
            for (uint32_t r = 0; r < p.resourceCount; ++r)
                if (p.resources[r].stage == stage + 1)
                {
                    // Only the parameter block has its size checked, at 80 bytes; the other
                    // entries pass 0.
                    bool const params = strcmp(p.resources[r].name, "cbModelParams") == 0;
                    expected.push_back({p.resources[r].name, p.resources[r].kind, p.resources[r].registerIndex,
                                        params ? 80u : 0u});
                }
            expectBindings(code, expected, profile[stage]);
            code->Release();
        }
    }
}

} // namespace
