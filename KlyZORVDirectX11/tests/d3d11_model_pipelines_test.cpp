// The Phong variant parts of a material key: projection, #define lines and
// input elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "widgets/D3d11ModelPipelines.h"
#include "zorv/ModelRenderer.h"

using namespace zorv::d3d11;

namespace {

// Joins the two halves of a key: the material bits in the upper 32, the vertex format in the lower
// 32. The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
uint64_t key(uint32_t material, uint32_t vertexFormat)
{
    return (static_cast<uint64_t>(material) << 32) | vertexFormat;
}

// Returns the #define text of a key. A writer that returns 0 is reported as a failure, but the
// calling test goes on with whatever text the buffer holds.
std::string defines(uint64_t k)
{
    char text[1024];
    EXPECT_GT(writeModelDefines(k, text, sizeof text), 0u);
    return text;
}

bool has(std::string const& text, std::string const& line)
{
    // The added newline anchors the match at the end of the line, so a count of 1 is not found in
    // a line that says 15.
    return text.find(line + "\n") != std::string::npos;
}

TEST(D3d11ModelPipelinesTest, PerspectiveAppliesTheTangentTwice)
{
    float const pi = 3.14159265f;
    // With near 1 and far 101 the depth terms are far / (near - far) and near * far / (near -
    // far), equal here because near is 1. A point at z = -1 gets depth 0 and one at z = -101 gets
    // (102.01 - 1.01) / 101 = 1.
    zorv::Matrix4 const m = makePerspective(pi / 2.0f, 2.0f, 1.0f, 101.0f);
    // tan(45 degrees) = 1, tan(1 rad) = 1.5574: f = 0.642.
    EXPECT_NEAR(m.at(1, 1), 0.642f, 0.001f);
    // The aspect ratio of 2 halves the horizontal scale: 0.642 / 2 = 0.321.
    EXPECT_NEAR(m.at(0, 0), 0.321f, 0.001f);
    EXPECT_FLOAT_EQ(m.at(2, 2), 101.0f / -100.0f);
    EXPECT_FLOAT_EQ(m.at(3, 2), -1.0f);
    EXPECT_FLOAT_EQ(m.at(2, 3), 101.0f / -100.0f);
    EXPECT_FLOAT_EQ(m.at(3, 3), 0.0f);
    EXPECT_FLOAT_EQ(m.at(0, 1), 0.0f);
}

TEST(D3d11ModelPipelinesTest, DefinesFollowTheKey)
{
    struct Case
    {
        // Bits 0 to 6 switch the textures on. Bits 7 to 12 move the first six of them to
        // coordinate set 1, so a texture's channel bit is its own bit plus 7: diffuse has bits 1
        // and 8. The reflection cube, bit 6, has no channel bit. Bit 25 means opaque, so a key
        // without it expects TRANSPARENCY_ENABLED 1.
        uint32_t material;
        uint32_t vertexFormat;
        // The lines this row is about; the others in the text are not checked.
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        // A diffuse texture on set 1, two directional lights, opaque.
        {(1u << 1) | (1u << 8) | (2u << 13) | (1u << 25), 1u << 5,
         {"#define DIFFUSE_TEXTURE_ENABLED 1", "#define DIRECTIONAL_LIGHT_COUNT 2",
          "#define DIFFUSE_TEXTURE_CHANNEL v_texcoord1", "#define TRANSPARENCY_ENABLED 0",
          "#define TEXCOORD1_ENABLED 1", "#define TEXCOORD0_ENABLED 0", "#define SPECULAR_TEXTURE_ENABLED 0"}},
        {1u, 0, {"#define EMISSIVE_TEXTURE_ENABLED 1", "#define TRANSPARENCY_ENABLED 1"}},
        {1u << 2, 0, {"#define SPECULAR_TEXTURE_ENABLED 1"}},
        {1u << 3, 0, {"#define NORMAL_MAP_ENABLED 1"}},
        {1u << 4, 0, {"#define LIGHT_MAP_ENABLED 1"}},
        {1u << 5, 0, {"#define OPACITY_MASK_ENABLED 1"}},
        {1u << 6, 0, {"#define REFLECTION_CUBE_ENABLED 1"}},
        {1u << 7, 0, {"#define EMISSIVE_TEXTURE_CHANNEL v_texcoord1"}},
        {1u << 9, 0, {"#define SPECULAR_TEXTURE_CHANNEL v_texcoord1"}},
        {1u << 10, 0, {"#define NORMAL_MAP_CHANNEL v_texcoord1"}},
        {1u << 11, 0, {"#define LIGHT_MAP_CHANNEL v_texcoord1"}},
        {1u << 12, 0, {"#define OPACITY_MASK_CHANNEL v_texcoord1"}},
        // Nine point lights give seven; fifteen spots give seven.
        {(9u << 21) | (15u << 17), 0, {"#define POINT_LIGHT_COUNT 7", "#define SPOT_LIGHT_COUNT 7"}},
        // Only both tangent bits make the tangent frame.
        {0, 4u, {"#define BINORMAL_AND_TANGENT_ENABLED 0"}},
        {0, 12u | 16u, {"#define BINORMAL_AND_TANGENT_ENABLED 1", "#define TEXCOORD0_ENABLED 1"}},
    };
    for (Case const& c : cases)
    {
        std::string const text = defines(key(c.material, c.vertexFormat));
        SCOPED_TRACE(text);
        for (std::string const& line : c.lines)
            EXPECT_TRUE(has(text, line)) << line;
    }
    // Twenty lines, in a fixed order.
    std::string const text = defines(0);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    // 34 is the length of that first line with its newline.
    EXPECT_EQ(text.compare(0, 34, "#define DIFFUSE_TEXTURE_ENABLED 0\n"), 0);
    EXPECT_LT(text.find("TRANSPARENCY_ENABLED"), text.find("DIFFUSE_TEXTURE_CHANNEL"));
}

TEST(D3d11ModelPipelinesTest, ABufferTooSmallGivesNoDefines)
{
    // The initial "x" shows that a failed call empties the buffer and does not just leave it
    // alone. Twenty lines cannot fit in 64 bytes.
    char text[64] = "x";
    EXPECT_EQ(writeModelDefines(0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
}

TEST(D3d11ModelPipelinesTest, InputElementsFollowTheVertexFormat)
{
    struct Case
    {
        uint32_t format;
        std::vector<std::string> names;
        std::vector<uint32_t> offsets;
    };
    // Offsets are packed in element order: position, normal, bitangent and tangent take 12 bytes
    // each and a coordinate set takes 8. With everything on this gives 0, 12, 24, 36, 48 and 56.
    // The last row has just one tangent bit, so no tangent frame appears and TEXCOORD0 moves up to
    // 24.
    Case const cases[] = {
        {0, {"POSITION0", "NORMAL0"}, {0, 12}},
        {16u, {"POSITION0", "NORMAL0", "TEXCOORD0"}, {0, 12, 24}},
        {32u, {"POSITION0", "NORMAL0", "TEXCOORD1"}, {0, 12, 24}},
        {12u | 16u | 32u, {"POSITION0", "NORMAL0", "BITANGENT0", "TANGENT0", "TEXCOORD0", "TEXCOORD1"},
         {0, 12, 24, 36, 48, 56}},
        {8u | 16u, {"POSITION0", "NORMAL0", "TEXCOORD0"}, {0, 12, 24}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.format);
        D3D11_INPUT_ELEMENT_DESC e[kMaxModelInputElements];
        uint32_t n = modelInputElements(c.format, e);
        // Must stop the test on a mismatch, since the loop indexes names and offsets by n.
        ASSERT_EQ(n, c.names.size());
        for (uint32_t i = 0; i < n; ++i)
        {
            EXPECT_EQ(std::string(e[i].SemanticName) + std::to_string(e[i].SemanticIndex), c.names[i]);
            EXPECT_EQ(e[i].AlignedByteOffset, c.offsets[i]);
            EXPECT_EQ(e[i].InputSlot, 0u);
            EXPECT_EQ(e[i].InputSlotClass, D3D11_INPUT_PER_VERTEX_DATA);
            EXPECT_EQ(e[i].Format, c.names[i].compare(0, 8, "TEXCOORD") == 0 ? DXGI_FORMAT_R32G32_FLOAT
                                                                              : DXGI_FORMAT_R32G32B32_FLOAT);
        }
    }
}

TEST(D3d11ModelPipelinesTest, TheLightBlockTakesSevenOfEachKindInListOrder)
{
    std::vector<zorv::DirectionalLightEntry> directional(2);
    directional[0] = {{1, 2, 3}, {0, -1, 0}};
    directional[1] = {{4, 5, 6}, {1, 0, 0}};
    // Two more than the seven the block takes. The index is stored as the x position, so the order
    // of the copied lights can be read back.
    std::vector<zorv::PointLightEntry> point(9);
    for (size_t i = 0; i < point.size(); ++i)
        point[i] = {{float(i), 0, 0}, {0.5f, 0.5f, 0.5f}, {1, 0.1f, 0.01f, 0.001f}};
    std::vector<zorv::SpotLightEntry> spot(1);
    spot[0] = {{7, 8, 9}, {0, 0, -1}, {1, 1, 1}, {1, 0, 0, 0}, 0.9f, 0.8f};
    zorv::TraversalCache t;
    t.directionalLights.entries = directional.data();
    t.directionalLights.count = 2;
    t.pointLights.entries = point.data();
    t.pointLights.count = 9;
    t.spotLights.entries = spot.data();
    t.spotLights.count = 1;
    // The 42s make unwritten floats visible: an unused light slot reads as zero only if the fill
    // clears it.
    std::vector<float> block(kLightBufferFloats, 42.0f);
    LightCounts counts = fillLightBlock(t, block.data());
    EXPECT_EQ(counts.directional, 2u);
    EXPECT_EQ(counts.point, 7u);
    EXPECT_EQ(counts.spot, 1u);
    // Each array holds 7 entries of 4 floats, 28 in all. Array 1, entry 1 therefore starts at
    // float 28 + 4 = 32.
    auto at = [&](uint32_t array, uint32_t i) { return std::vector<float>(&block[array * 28 + i * 4], &block[array * 28 + i * 4 + 4]); };
    EXPECT_EQ(at(0, 0), (std::vector<float>{0, -1, 0, 0}));
    EXPECT_EQ(at(1, 1), (std::vector<float>{4, 5, 6, 0}));
    EXPECT_EQ(at(0, 2), (std::vector<float>{0, 0, 0, 0}));
    // The seventh and last point light taken, with x = 6. Its fourth component is 0, while the
    // spot light's position below carries 1.
    EXPECT_EQ(at(2, 6), (std::vector<float>{6, 0, 0, 0}));
    EXPECT_EQ(at(4, 0), (std::vector<float>{1, 0.1f, 0.01f, 0.001f}));
    EXPECT_EQ(at(5, 0), (std::vector<float>{7, 8, 9, 1}));
    EXPECT_EQ(at(6, 0), (std::vector<float>{0, 0, -1, 0}));
    EXPECT_EQ(at(9, 0), (std::vector<float>{0.9f, 0.8f, 0, 0}));
    EXPECT_EQ(at(5, 1), (std::vector<float>{0, 0, 0, 0}));
    // The key of a sub-mesh lit by them says seven point lights too.
    char text[1024];
    // The key is built from the count the fill returned, 7, and not from the nine lights in the
    // list, so shader and block agree.
    ASSERT_GT(writeModelDefines(key(static_cast<uint32_t>(counts.point) << 21, 0), text, sizeof text), 0u);
    EXPECT_TRUE(has(text, "#define POINT_LIGHT_COUNT 7"));
}

} // namespace
