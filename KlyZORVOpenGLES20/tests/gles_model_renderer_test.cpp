// The GLES2 model renderer over a recording render context: the Phong
// preamble and variants, the scene pass's commands, layers and viewport,
// the light limits and the projection.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "GlesTestBackend.h"
#include "Qw3dWriter.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "widgets/ModelRendererGL.h"

using namespace glestest;
using zorvtest::Qw3dWriter;
using GlModelRenderer = zorv::gles20::ModelRenderer;

namespace {

// Packs a variant key: material bits in the high 32, vertex format in the low 32. The cast comes
// before the shift, since shifting a 32-bit value by 32 is undefined. key(1u << 25, 3) is
// 0x0200000000000003.
uint64_t key(uint32_t material, uint32_t vertexFormat)
{
    return static_cast<uint64_t>(material) << 32 | vertexFormat;
}

std::string preamble(uint64_t k)
{
    char text[1024];
    EXPECT_GT(zorv::gles20::writePhongPreamble(k, text, sizeof text), 0u);
    return text;
}

TEST(PhongVariants, PreamblesListTheTwentySwitchesInOrder)
{
    // No texture, channel or light bit is set and vertex format 3 brings none of the three
    // optional inputs, so those switches are 0 and the channels stay on v_texcoord0. Bit 25 is
    // set, and TRANSPARENCY_ENABLED is 0.
    EXPECT_EQ(preamble(key(1u << 25, 3)), "#define DIFFUSE_TEXTURE_ENABLED 0\n"
                                          "#define SPECULAR_TEXTURE_ENABLED 0\n"
                                          "#define EMISSIVE_TEXTURE_ENABLED 0\n"
                                          "#define LIGHT_MAP_ENABLED 0\n"
                                          "#define NORMAL_MAP_ENABLED 0\n"
                                          "#define OPACITY_MASK_ENABLED 0\n"
                                          "#define REFLECTION_CUBE_ENABLED 0\n"
                                          "#define TRANSPARENCY_ENABLED 0\n"
                                          "#define DIRECTIONAL_LIGHT_COUNT 0\n"
                                          "#define SPOT_LIGHT_COUNT 0\n"
                                          "#define POINT_LIGHT_COUNT 0\n"
                                          "#define DIFFUSE_TEXTURE_CHANNEL v_texcoord0\n"
                                          "#define EMISSIVE_TEXTURE_CHANNEL v_texcoord0\n"
                                          "#define SPECULAR_TEXTURE_CHANNEL v_texcoord0\n"
                                          "#define NORMAL_MAP_CHANNEL v_texcoord0\n"
                                          "#define LIGHT_MAP_CHANNEL v_texcoord0\n"
                                          "#define OPACITY_MASK_CHANNEL v_texcoord0\n"
                                          "#define TEXCOORD0_ENABLED 0\n"
                                          "#define TEXCOORD1_ENABLED 0\n"
                                          "#define BINORMAL_AND_TANGENT_ENABLED 0\n");
    // Every texture, every channel on set 1, 1 directional, 2 spot and 3
    // point lights, translucent; the full vertex layout.
    uint32_t m = 0x7Fu | (0x3Fu << 7) | (1u << 13) | (2u << 17) | (3u << 21);
    // Bits 0 to 6 turn on the textures, 7 to 12 move their channels to set 1, and the light counts
    // start at bits 13, 17 and 21. Bit 25 is clear here, and TRANSPARENCY_ENABLED comes out as 1.
    EXPECT_EQ(preamble(key(m, 63)), "#define DIFFUSE_TEXTURE_ENABLED 1\n"
                                    "#define SPECULAR_TEXTURE_ENABLED 1\n"
                                    "#define EMISSIVE_TEXTURE_ENABLED 1\n"
                                    "#define LIGHT_MAP_ENABLED 1\n"
                                    "#define NORMAL_MAP_ENABLED 1\n"
                                    "#define OPACITY_MASK_ENABLED 1\n"
                                    "#define REFLECTION_CUBE_ENABLED 1\n"
                                    "#define TRANSPARENCY_ENABLED 1\n"
                                    "#define DIRECTIONAL_LIGHT_COUNT 1\n"
                                    "#define SPOT_LIGHT_COUNT 2\n"
                                    "#define POINT_LIGHT_COUNT 3\n"
                                    "#define DIFFUSE_TEXTURE_CHANNEL v_texcoord1\n"
                                    "#define EMISSIVE_TEXTURE_CHANNEL v_texcoord1\n"
                                    "#define SPECULAR_TEXTURE_CHANNEL v_texcoord1\n"
                                    "#define NORMAL_MAP_CHANNEL v_texcoord1\n"
                                    "#define LIGHT_MAP_CHANNEL v_texcoord1\n"
                                    "#define OPACITY_MASK_CHANNEL v_texcoord1\n"
                                    "#define TEXCOORD0_ENABLED 1\n"
                                    "#define TEXCOORD1_ENABLED 1\n"
                                    "#define BINORMAL_AND_TANGENT_ENABLED 1\n");
    // Only the opacity-mask channel differs: two texts.
    EXPECT_NE(preamble(key(1u << 5, 19)), preamble(key((1u << 5) | (1u << 12), 19)));
    // Light counts above 7 (4-bit fields) are held to the arrays' room.
    EXPECT_NE(preamble(key(15u << 21, 3)).find("#define POINT_LIGHT_COUNT 7\n"), std::string::npos);
    // A buffer too small gives nothing rather than a cut text.
    char small[64];
    EXPECT_EQ(zorv::gles20::writePhongPreamble(0, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
}

TEST(PhongVariants, KeysHashWithFnv1aOverTheirBytes)
{
    // The zero key does not hash to 0: its eight zero bytes change nothing in the XOR step, but
    // each still multiplies the start value by the prime.
    EXPECT_EQ(ModelDrawCommandFactory::hashKey(0), 0x9be17165u);
    EXPECT_EQ(ModelDrawCommandFactory::hashKey(key((1u << 25) | (1u << 1), 19)), 0x3100479au);
}

TEST(PhongVariants, VariantsAreMadeOncePerKeyWithTheirLightArrays)
{
    Backend b;
    ModelDrawCommandFactory f;
    ASSERT_TRUE(f.init(b.store));
    uint64_t three = key((3u << 21) | (1u << 25), 19);
    PhongVariant* v = f.variant(three, b.store, *b.buffer);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(f.variant(three, b.store, *b.buffer), v);
    // Bit 12 alone makes another variant although bit 5, the opacity mask itself, is clear: the
    // key counts as a whole, not by its effect on the shader.
    EXPECT_NE(f.variant(key((3u << 21) | (1u << 25) | (1u << 12), 19), b.store, *b.buffer), v);
    EXPECT_EQ(f.variantCount(), 2u);
    bool found = false;
    for (uint32_t i = 0; i < v->uniforms->count; ++i)
    {
        EXPECT_STRNE(v->uniforms->entries[i].name, "u_directLightDir") << "no directional lights in the key";
        if (strcmp(v->uniforms->entries[i].name, "u_pointLightPos") == 0)
        {
            found = true;
            EXPECT_EQ(v->uniforms->entries[i].count, 3u);
            // The offset is 480 here with three lights and again in the scene test with seven, so
            // the array's place does not move with the light count.
            EXPECT_EQ(v->uniforms->entries[i].offset, 480u);
        }
    }
    EXPECT_TRUE(found);
    // The key turns on no texture, yet seven samplers are listed, the last at slot offset 6 x 4 =
    // 24.
    EXPECT_EQ(v->samplers->count, 7u);
    EXPECT_EQ(v->samplers->entries[6].slotOffset, 24u);
    DrawCommand* d = f.createDrawCommand(three, b.store, *b.buffer, *b.buffer->allocator);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->uniformDataSize(), 1376u);
    d->~DrawCommand();
    b.buffer->allocator->free(d);
    b.run();
    // Shutdown is given the command buffer for its releases, so another run follows it. The run
    // before carries out what making the variants had queued.
    f.shutdown(b.store, *b.buffer);
    b.run();
    EXPECT_EQ(f.variantCount(), 0u);
}

TEST(ModelRendererGL, TheFocalScaleTakesTheTangentTwice)
{
    // 1 / tan(tan(fov / 2)): for 90 degrees 1 / tan(1), not 1.
    EXPECT_NEAR(GlModelRenderer::doubledTangentFocalScale(90.0f), 1.0 / tan(1.0), 1e-5);
    // For 60 degrees the inner tangent is 0.577 and the outer one 0.651, which gives about 1.535
    // where a single tangent would give 1.732.
    EXPECT_NEAR(GlModelRenderer::doubledTangentFocalScale(60.0f), 1.0 / tan(tan(3.1415927 / 6)), 1e-5);
    // Near is 1 and far 11, so the depth terms are 11 / 10 = 1.1. A point at z = -1 gets 1.1 - 1.1
    // = 0 and one at z = -11 gets (12.1 - 1.1) / 11 = 1: depth runs from 0 to 1, not from -1 as is
    // usual in GL. The negative y scale turns the picture upside down.
    Matrix4 p = GlModelRenderer::projection(2.0f, 2.0f, 1.0f, 11.0f);
    EXPECT_FLOAT_EQ(p.at(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(p.at(1, 1), -2.0f);
    EXPECT_FLOAT_EQ(p.at(2, 2), -1.1f);
    EXPECT_FLOAT_EQ(p.at(2, 3), -1.1f);
    EXPECT_FLOAT_EQ(p.at(3, 2), -1.0f);
    // A camera at (1, 2, 3) looking along +X with +Y up: a point one unit
    // ahead lies on the view's -Z axis.
    float eye[3] = {1, 2, 3}, dir[3] = {1, 0, 0}, up[3] = {0, 1, 0};
    Matrix4 v = GlModelRenderer::lookAt(eye, dir, up);
    // Applies the matrix to (2, 2, 3), the eye moved one unit along dir. at() takes the row, then
    // the column, and column 3 holds the translation.
    float x = v.at(0, 0) * 2 + v.at(0, 1) * 2 + v.at(0, 2) * 3 + v.at(0, 3);
    float y = v.at(1, 0) * 2 + v.at(1, 1) * 2 + v.at(1, 2) * 3 + v.at(1, 3);
    float z = v.at(2, 0) * 2 + v.at(2, 1) * 2 + v.at(2, 2) * 3 + v.at(2, 3);
    EXPECT_NEAR(x, 0, 1e-6);
    EXPECT_NEAR(y, 0, 1e-6);
    EXPECT_NEAR(z, -1, 1e-6);
}

// The cube with extra point lights.
std::vector<uint8_t> cubeWithPointLights(unsigned lights)
{
    // Ids tie the records together: material 3 is used by the cube, object 5 stands in CubeNode,
    // object 1 in CameraNode, and light 10 + i in node 200 + i. An id changed in one place must be
    // changed in the other too.
    Qw3dWriter w;
    w.header(6, 3, 100);
    w.table("CTBL", 1);
    w.camera("Camera", 1, 0.1f, 100.0f, 45.0f);
    w.end();
    w.table("MATB", 1);
    w.material("Red", 3, 0xFF0000FFu, 0x000000FFu, 0xFFFFFF80u, 0, 20.0f, {});
    w.end();
    w.meshAndInstance("CubeMesh", 4, Qw3dWriter::cubeMesh(), "Cube", 5, {3});
    w.table("LTBL", lights);
    for (unsigned i = 0; i < lights; ++i)
        w.light("Lamp" + std::to_string(i), 10 + i, 2, {1, 1, 1, 1}, {1, 0, 0, 0}, 0, 0);
    w.end();
    // The count must match the nodes written below: Root, CubeNode and CameraNode plus one for
    // each light, so 12 for nine lights.
    w.table("SCNC", 3 + lights);
    Qw3dWriter::NodeData root;
    root.children = {101, 102};
    for (unsigned i = 0; i < lights; ++i)
        root.children.push_back(200 + i);
    w.node("Root", 100, root);
    Qw3dWriter::NodeData cube;
    cube.object = 5;
    w.node("CubeNode", 101, cube);
    Qw3dWriter::NodeData camera;
    camera.object = 1;
    camera.vectors[0] = -5;
    w.node("CameraNode", 102, camera);
    for (unsigned i = 0; i < lights; ++i)
    {
        Qw3dWriter::NodeData lamp;
        lamp.object = 10 + i;
        // Each lamp gets its index as y, so a test can tell from the uniform data which lights
        // were kept.
        lamp.vectors[1] = static_cast<float>(i);
        w.node("LampNode" + std::to_string(i), 200 + i, lamp);
    }
    w.end();
    w.finish();
    return w.bytes;
}

// Gives a test a model renderer that is ready to record frames. The run that ends the set-up
// carries out what init queued, which keeps those commands out of the frame a test looks at.
struct SceneCommands : ::testing::Test
{
    Backend b;
    zorvtest::MemoryModelLoader loader;
    zorvtest::WidgetBuilder widgets;
    GlModelRenderer models;

    void SetUp() override
    {
        RenderCapabilities caps = {kCapElementIndexUint, 0xFFFE, 16};
        b.store.setCapabilities(caps);
        ASSERT_TRUE(models.init(b.store, *b.buffer, b.frame));
        b.run();
    }
    void TearDown() override
    {
        std::vector<WidgetCache*> all = widgets.all();
        // The widgets' caches are released before the renderer is shut down, and the run at the
        // end carries out what both steps have queued.
        models.release(all.data(), static_cast<uint32_t>(all.size()), b.store, *b.buffer);
        models.shutdown(b.store, *b.buffer, b.frame);
        b.run();
    }
    // Records one frame without running it.
    void record(WidgetCache& w)
    {
        WidgetCache* list[1] = {&w};
        RenderView& view = *b.store.defaultView();
        // A failed ASSERT_TRUE leaves only this helper; the calling test goes on with whatever was
        // recorded.
        ASSERT_TRUE(models.update(list, 1, &loader, view, b.store, *b.buffer, b.frame));
        ASSERT_TRUE(models.render(list, 1, view, b.store, *b.buffer, b.frame));
    }
    std::vector<CommandRef> draws() const
    {
        // Copies the entries in the order they were recorded. The order of execution follows from
        // their keys instead.
        return std::vector<CommandRef>(b.buffer->draw.entries, b.buffer->draw.entries + b.buffer->draw.count);
    }
};

TEST_F(SceneCommands, NinePointLightsLightWithSevenAndPassesRunAboveTheView)
{
    loader.models[3] = {"lamps.qw3d", cubeWithPointLights(9)};
    WidgetCache& w = widgets.model(10, 10, 40, 30, 3);
    record(w);
    RenderView& view = *b.store.defaultView();
    std::vector<CommandRef> d = draws();
    ASSERT_EQ(d.size(), 2u) << "one composite, one Phong draw";
    // Recorded first: the composite in the view's layer; the scene pass is
    // a layer above, so it sorts (runs) before the composite reads it.
    uint8_t compositeLayer = static_cast<uint8_t>(d[0].high >> 24);
    uint8_t phongLayer = static_cast<uint8_t>(d[1].high >> 24);
    EXPECT_EQ(compositeLayer, view.layer);
    EXPECT_EQ(phongLayer, GlModelRenderer::sceneLayer(view.layer));
    // The two halves are joined because the layer, in the top 8 bits of high, must outweigh the
    // bits below it. The greater key runs first.
    EXPECT_GT((static_cast<uint64_t>(d[1].high) << 32) | d[1].low, (static_cast<uint64_t>(d[0].high) << 32) | d[0].low);
    std::swap(d[0], d[1]);
    // The Phong draw's variant has 7 point lights, and its viewport is the
    // framebuffer's (40 x 30) with GL rows counted in the framebuffer.
    DrawCommand* phong = static_cast<DrawCommand*>(d[0].command);
    RenderState::DrawDescription desc;
    // The height passed is the framebuffer's 30. Counted in the window's 480 rows, the viewport's
    // y would be 480 - 30 = 450 instead of 0.
    phong->describe(desc, 30);
    EXPECT_EQ(desc.viewport.x, 0);
    EXPECT_EQ(desc.viewport.y, 0);
    EXPECT_EQ(desc.viewport.width, 40);
    EXPECT_EQ(desc.viewport.height, 30);
    EXPECT_EQ(desc.count, 36u);
    bool sevenLights = false;
    for (uint32_t i = 0; i < desc.uniforms->count; ++i)
        if (strcmp(desc.uniforms->entries[i].name, "u_pointLightPos") == 0)
            sevenLights = desc.uniforms->entries[i].count == 7;
    EXPECT_TRUE(sevenLights);
    // The eighth light (y = 7) is not in the data; the seventh (y = 6) is.
    float const* pos = reinterpret_cast<float const*>(desc.uniformData + 480);
    // Each light takes four floats, so the seventh starts at float 24: its y is at 25 and its w at
    // 27.
    EXPECT_FLOAT_EQ(pos[6 * 4 + 1], 6.0f);
    EXPECT_FLOAT_EQ(pos[6 * 4 + 3], 1.0f);
    // The composite shows the framebuffer's colour texture on the widget.
    DrawCommand* composite = static_cast<DrawCommand*>(d[1].command);
    composite->describe(desc, view.viewport[3]);
    EXPECT_EQ(desc.count, 4u);
    // The scene's clear (colour, depth and stencil to 0, 1, 0) runs in the
    // setup queue, before every draw.
    b.rc.log.clear();
    EXPECT_EQ(b.run(), 0u);
    // Both start at the log's size, meaning not found, and keep their first match. A missing clear
    // fails the first check below, since no index is greater than the size, and a missing draw
    // fails the second.
    size_t clear = b.rc.log.size(), firstDraw = b.rc.log.size();
    for (size_t i = 0; i < b.rc.log.size(); ++i)
    {
        std::string const& call = b.rc.log[i];
        if (clear == b.rc.log.size() && call.rfind("clear(", 0) == 0 &&
            call.find(", 17664, 0, 0, 0, 0, 1, 0)") != std::string::npos)
            clear = i;
        if (firstDraw == b.rc.log.size() && call.rfind("draw", 0) == 0)
            firstDraw = i;
    }
    EXPECT_LT(clear, firstDraw);
    EXPECT_LT(firstDraw, b.rc.log.size());
}

TEST_F(SceneCommands, SecondFrameMakesNoNewVariant)
{
    loader.models[3] = {"lamps.qw3d", cubeWithPointLights(1)};
    WidgetCache& w = widgets.model(0, 0, 16, 16, 3);
    record(w);
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(models.variants().variantCount(), 1u);
    // The same widget and model give the same key, so this frame must find the variant of the
    // first. A new one for each frame would mean compiling shaders over and over.
    record(w);
    EXPECT_EQ(b.run(), 0u);
    EXPECT_EQ(models.variants().variantCount(), 1u);
}

} // namespace
