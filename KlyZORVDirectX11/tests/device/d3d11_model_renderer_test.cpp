// The model renderer on a real device (wine's Direct3D over llvmpipe): the
// test support's QW3D cube, lit by a point light beside the camera, drawn
// into the widget's frame buffer and composited onto the pass; the frame is
// stable and the second frame makes no new pipeline. The scene pass's sort
// keys and mesh samplers, from a traversal made by hand. A cube lit by one
// directional light, composited among rectangles through the render core,
// against a reference image, also with a translucent sub-mesh.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "D3dDeviceFixture.h"
#include "D3dFrameImage.h"
#include "D3dStoreRig.h"
#include "D3dTestDisplay.h"
#include "Qw3dWriter.h"
#include "ReferenceImage.h"
#include "ZorvMemoryImages.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "commands/TextureCommands.h"
#include "datastore/ViewCache.h"
#include "rendercontext/RenderContextImpl.h"
#include "rendercore/D3d11RenderCore.h"
#include "widgets/D3d11RectangleRenderer.h"
#include "widgets/D3d11ModelRenderer.h"

using namespace zorv::d3d11;
using zorvtest::Qw3dWriter;

namespace {

// A cube seen by a camera at x = -5 looking along +x.
enum class Lighting
{
    // A shiny red cube (shininess 20) lit by a point light at x = -4.
    LampBesideCamera,
    // A matte red cube lit by one directional light shining along +x (the
    // node turns the light's -y by a quarter turn about z).
    SunAlongX,
};
// With `translucentFront` the face towards the camera is a sub-mesh of its
// own with a green material of opacity 0.5, so the back face shows through.
std::vector<uint8_t> cubeScene(Lighting lighting, bool translucentFront = false)
{
    bool const sun = lighting == Lighting::SunAlongX;
    Qw3dWriter w;
    w.header(6, 3, 100);
    w.table("CTBL", 1);
    w.camera("Camera", 1, 0.1f, 100.0f, 45.0f);
    w.end();
    w.table("MATB", 2);
    w.material("Red", 3, 0xFF0000FFu, 0x000000FFu, sun ? 0u : 0xFFFFFF80u, 0, sun ? 0.0f : 20.0f, {});
    w.material("Glass", 4, 0x00FF00FFu, 0x000000FFu, 0x00000000u, 0xFFFFFF80u, 0.0f, {});
    w.end();
    Qw3dWriter::MeshData mesh = Qw3dWriter::cubeMesh();
    std::vector<uint32_t> materials = {3};
    if (translucentFront)
    {
        // Faces in index order: +x, -x (towards the camera), then the rest.
        mesh.ranges = {0, 6, 6, 6, 12, 24};
        materials = {3, 4, 3};
    }
    w.meshAndInstance("CubeMesh", 5, mesh, "Cube", 6, materials);
    w.table("LTBL", 1);
    w.light("Light", 10, sun ? 1 : 2, {1, 1, 1, 1}, {1, 0, 0, 0}, 0, 0);
    w.end();
    w.table("SCNC", 4);
    Qw3dWriter::NodeData root;
    root.children = {101, 102, 103};
    w.node("Root", 100, root);
    Qw3dWriter::NodeData cube;
    cube.object = 6;
    w.node("CubeNode", 101, cube);
    Qw3dWriter::NodeData camera;
    camera.object = 1;
    camera.vectors[0] = -5;
    w.node("CameraNode", 102, camera);
    Qw3dWriter::NodeData light;
    light.object = 10;
    if (sun)
        light.vectors[5] = 1.5707964f;
    else
        light.vectors[0] = -4;
    w.node("LightNode", 103, light);
    w.end();
    w.finish();
    return w.bytes;
}

class D3d11ModelRendererTest : public zorvd3dtest::DeviceFixture
{
};

// The codes the renderer's image loader hands over (gray, gray with alpha,
// rgb as four-byte RGBX with the rgba layout, rgba) all become RGBA
// textures on the device: it samples no one-, two- or three-byte formats.
TEST_F(D3d11ModelRendererTest, ModelTexturesOfEveryDecodedCodeReachTheDevice)
{
    struct Case
    {
        char const* name;
        uint32_t layout;
        uint32_t code;
        std::vector<uint8_t> pixels; // two pixels
    };
    Case const cases[] = {
        {"gray", KLY_IMAGE_LAYOUT_GRAY, KLY_PIXEL_GRAY, {10, 20}},
        {"gray alpha", KLY_IMAGE_LAYOUT_GRAY_ALPHA, KLY_PIXEL_GRAY_ALPHA, {10, 1, 20, 2}},
        {"recoded rgbx", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBX, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"rgba", KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, {1, 2, 3, 9, 4, 5, 6, 8}},
    };
    zorvtest::MemoryModelLoader loader;
    zorvtest::WidgetBuilder widgets;
    zorvd3dtest::StoreRig rig(*m_context);
    ModelRenderer models;
    ASSERT_TRUE(models.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache* pass = rig.store->defaultViewCache();
    ASSERT_NE(pass, nullptr);
    uintptr_t model = 10;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string const dir = "case" + std::to_string(model);
        loader.models[model] = {dir + ".qw3d", Qw3dWriter::texturedCube({"paint.png"})};
        loader.files[dir + "/paint.png"] =
            zorvtest::makeMemoryImage(c.layout, c.code, 2, 1, static_cast<uint32_t>(c.pixels.size()), c.pixels);
        zorv::WidgetCache& w = widgets.model(0, 0, 16, 16, model++);
        zorv::WidgetCache* list[1] = {&w};
        ASSERT_TRUE(models.update(list, 1, &loader, *pass, *rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        zorv::TextureManager& textures = rig.store->getTextureManager();
        std::string const path = dir + "/paint.png";
        zorv::TextureResourceKey const key = zorv::TextureResourceKey::fromName(path.c_str());
        Texture* t = static_cast<Texture*>(textures.findCached(key));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->description.format, 5u);
        EXPECT_NE(t->view, nullptr);
        textures.release(t, rig.commands);
    }
    std::vector<zorv::WidgetCache*> all = widgets.all();
    models.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
    models.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

TEST_F(D3d11ModelRendererTest, TheLitCubeIsCompositedOverTheClearColour)
{
    zorvtest::MemoryModelLoader loader;
    loader.models[3] = {"cube.qw3d", cubeScene(Lighting::LampBesideCamera)};
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& w = widgets.model(0, 0, 16, 16, 3);
    std::vector<zorvtest::Image> frames;
    {
        zorvd3dtest::StoreRig rig(*m_context);
        ModelRenderer models;
        ASSERT_TRUE(models.init(*rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        ViewCache* pass = rig.store->defaultViewCache();
        ASSERT_NE(pass, nullptr);
        for (int frame = 0; frame < 2; ++frame)
        {
            float const clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            m_context->clearRenderTarget(m_context->getDefaultRenderTargetView(), clear);
            m_context->clearDepthStencil(m_context->getDefaultDepthStencilView(), 3, 1.0f, 0);
            zorv::WidgetCache* list[1] = {&w};
            ASSERT_TRUE(models.update(list, 1, &loader, *pass, *rig.store, *rig.commands, rig.frame));
            ASSERT_TRUE(models.render(list, 1, *pass, *rig.store, *rig.commands, rig.frame));
            ASSERT_EQ(rig.run(), zorv::kCommandDone);
            EXPECT_EQ(models.pipelines().count(), 1u) << "frame " << frame;
            frames.push_back(zorvd3dtest::backBufferImage(*m_context, 16, 16));
        }
        std::vector<zorv::WidgetCache*> all = widgets.all();
        models.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
        models.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    ASSERT_EQ(frames.size(), 2u);
    zorvtest::Image const& image = frames[0];
    ASSERT_EQ(image.pixels.size(), 16u * 16u * 4u);
    for (uint32_t y = 0; y < 16; y += 3)
    {
        for (uint32_t x = 0; x < 16; x += 3)
        {
            uint8_t const* p = image.at(x, y);
            printf("(%3u %3u %3u) ", p[0], p[1], p[2]);
        }
        printf("\n");
    }
    // The lit red face in the middle with the white specular highlight
    // (shininess 20) at its centre, facing the camera and the lamp.
    uint8_t const* centre = image.at(8, 8);
    EXPECT_EQ(centre[0], 255);
    EXPECT_GT(centre[1], 30);
    EXPECT_EQ(centre[1], centre[2]);
    uint8_t const* edge = image.at(3, 3);
    EXPECT_GT(edge[0], 200);
    EXPECT_LT(edge[1], 10);
    EXPECT_LT(edge[1], centre[1]);
    // Around the cube the frame buffer is transparent: the clear colour
    // shows through the blended composite.
    uint8_t const* corner = image.at(0, 0);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[1], 0);
    EXPECT_EQ(corner[2], 255);
    EXPECT_EQ(frames[0].pixels, frames[1].pixels);
}

// The keys the scene pass and the composite are sorted by, and the mesh
// samplers by wrap mode. Meshes of the model's frame buffer come before the
// composite that shows it in the pass; in the frame buffer the opaque meshes
// come first, then the translucent ones (opacity 0.5, or an
// opacity mask) back to front. A wrap mode other than clamp (0) or mirror
// (1) on either axis binds no sampler.
TEST_F(D3d11ModelRendererTest, ScenePassKeysAndSamplers)
{
    zorvtest::MemoryModelLoader loader;
    loader.models[3] = {"cube.qw3d", cubeScene(Lighting::LampBesideCamera)};
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& w = widgets.model(0, 0, 16, 16, 3);
    w.drawOrder = 0x10007;
    zorvd3dtest::StoreRig rig(*m_context);
    ModelRenderer models;
    ASSERT_TRUE(models.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache* pass = rig.store->defaultViewCache();
    ASSERT_NE(pass, nullptr);
    zorv::WidgetCache* list[1] = {&w};
    ASSERT_TRUE(models.update(list, 1, &loader, *pass, *rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    zorv::ModelCache* cache = zorv::ModelRenderer::modelCache(w);
    ASSERT_NE(cache, nullptr);
    Framebuffer* target = static_cast<Framebuffer*>(cache->framebuffer);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(target->slot, pass->renderTarget->slot);

    struct Mesh
    {
        char const* what;
        float opacity;
        bool mask;
        float z;
        uint8_t wrapS;
        uint8_t wrapT;
        bool opaque;
        D3D11_TEXTURE_ADDRESS_MODE u, v; // of the diffuse sampler, when bound
        bool sampler;
    };
    auto const CLAMP = D3D11_TEXTURE_ADDRESS_CLAMP;
    auto const MIRROR = D3D11_TEXTURE_ADDRESS_MIRROR;
    Mesh const meshes[] = {
        {"translucent near", 0.5f, false, -2, 0, 0, false, CLAMP, CLAMP, true},
        {"opaque far", 1.0f, false, -9, 1, 0, true, MIRROR, CLAMP, true},
        {"translucent far", 0.5f, false, -9, 0, 1, false, CLAMP, MIRROR, true},
        {"opaque near", 1.0f, false, -2, 1, 1, true, MIRROR, MIRROR, true},
        {"opacity mask, middle", 1.0f, true, -5, 2, 0, false, CLAMP, CLAMP, false},
        {"opaque middle, vertical wrap 2", 1.0f, false, -5, 0, 2, true, CLAMP, CLAMP, false},
    };
    size_t const n = sizeof meshes / sizeof meshes[0];
    // Every entry draws the loaded cube's buffers.
    zorv::TraversalCache walked;
    ASSERT_NE(cache->scene, nullptr);
    ASSERT_TRUE(zorv::ModelRenderer::fillTraversalCache(*cache->scene, zorv::Matrix4::identity(), rig.frame, walked));
    ASSERT_EQ(walked.subMeshes.count, 1u);
    zorv::SubMeshEntry const cube = walked.subMeshes.entries[0];
    walked.release(rig.frame);
    // Texture handles are only looked at, never drawn with (cleared below).
    static int fakeTextures[2];
    std::vector<zorv::SubMeshEntry> entries(n);
    for (size_t i = 0; i < n; ++i)
    {
        zorv::SubMeshEntry& e = entries[i];
        memset(&e, 0, sizeof e);
        e.layout = cube.layout;
        e.vertexBuffer = cube.vertexBuffer;
        e.indexBuffer = cube.indexBuffer;
        e.indexSize = cube.indexSize;
        e.indexCount = cube.indexCount;
        e.objectToWorld = zorv::Matrix4::identity();
        e.normalMatrix = zorv::Matrix4::identity();
        e.boundsMin[2] = meshes[i].z - 0.5f;
        e.boundsMax[2] = meshes[i].z + 0.5f;
        e.opacity = meshes[i].opacity;
        e.textures[zorv::SubMeshEntry::Diffuse] = {&fakeTextures[0], meshes[i].wrapS, meshes[i].wrapT};
        if (meshes[i].mask)
            e.textures[zorv::SubMeshEntry::OpacityMask] = {&fakeTextures[1], 0, 0};
    }
    zorv::CameraEntry camera = {{0, 0, 0}, {0, 0, -1}, {0, 1, 0}, 45.0f, 0.0f, 1.0f, 11.0f};
    zorv::TraversalCache traversal;
    traversal.cameras.entries = &camera;
    traversal.cameras.count = 1;
    traversal.subMeshes.entries = entries.data();
    traversal.subMeshes.count = static_cast<uint32_t>(n);

    ModelRenderer::Frame frame = {pass, rig.store.get(), rig.commands, &rig.frame};
    int32_t const viewport[4] = {0, 0, 16, 16};
    ASSERT_EQ(rig.commands->draw.count, 0u);
    models.drawScene(w, *cache, viewport, traversal, &frame);
    ASSERT_TRUE(models.compositeWidget(w, *cache, &frame));
    zorv::DrawQueue& draw = rig.commands->draw;
    ASSERT_EQ(draw.count, n + 1);
    std::vector<zorv::Command*> appended;
    for (uint32_t i = 0; i < draw.count; ++i)
        appended.push_back(draw.entries[i].command);

    for (size_t i = 0; i < n; ++i)
    {
        SCOPED_TRACE(meshes[i].what);
        zorv::CommandRef const& ref = draw.entries[i];
        EXPECT_EQ(ref.high >> 24, target->slot) << "the model frame buffer's layer";
        EXPECT_EQ(ref.high & 0xFFFFFFu, meshes[i].opaque ? 1u : 0u);
        ModelDrawCommand::Fields& f = static_cast<ModelDrawCommand*>(ref.command)->fields();
        EXPECT_EQ(f.target, target);
        EXPECT_EQ(f.textures[0], reinterpret_cast<zorv::TextureRecord*>(&fakeTextures[0]));
        if (meshes[i].sampler)
        {
            ASSERT_NE(f.samplers[0], nullptr);
            EXPECT_EQ(f.samplers[0]->description.AddressU, meshes[i].u);
            EXPECT_EQ(f.samplers[0]->description.AddressV, meshes[i].v);
            EXPECT_EQ(f.samplers[0]->description.Filter, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
        }
        else
        {
            EXPECT_EQ(f.samplers[0], nullptr);
        }
        EXPECT_EQ(f.samplers[1], nullptr) << "no emissive texture, no sampler";
    }
    zorv::CommandRef const& composite = draw.entries[n];
    EXPECT_EQ(composite.high >> 24, pass->renderTarget->slot) << "the pass's layer";
    EXPECT_EQ(composite.high & 0xFFFFFFu, 0u) << "blended";
    EXPECT_EQ(composite.low >> 16, 7u) << "the widget's z (low 16 bits)";

    zorv::CommandBuffer::sort(*rig.commands);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < draw.count; ++i)
    {
        size_t const at = std::find(appended.begin(), appended.end(), draw.entries[i].command) - appended.begin();
        order.push_back(at < n ? meshes[at].what : "composite");
    }
    ASSERT_EQ(order.size(), n + 1);
    std::vector<std::string> opaque(order.begin(), order.begin() + 3);
    std::sort(opaque.begin(), opaque.end());
    std::vector<std::string> const opaqueMeshes = {"opaque far", "opaque middle, vertical wrap 2", "opaque near"};
    EXPECT_EQ(opaque, opaqueMeshes);
    std::vector<std::string> const blended(order.begin() + 3, order.end());
    std::vector<std::string> const backToFront = {"translucent far", "opacity mask, middle", "translucent near",
                                                  "composite"};
    EXPECT_EQ(blended, backToFront);

    // The draws run with no texture (the handles are not textures).
    for (size_t i = 0; i < n; ++i)
        for (auto& t : static_cast<ModelDrawCommand*>(appended[i])->fields().textures)
            t = nullptr;
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    std::vector<zorv::WidgetCache*> all = widgets.all();
    models.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
    models.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

class D3d11ModelFrameTest : public ::testing::Test
{
protected:
    static constexpr uint32_t kWidth = 48;
    static constexpr uint32_t kHeight = 32;
    void SetUp() override
    {
        m_context = RenderContextImpl::create(m_allocator, &m_display);
        ASSERT_NE(m_context, nullptr);
    }
    void TearDown() override { RenderContextImpl::destroy(m_allocator, m_context); }

    zorvd3dtest::TestDisplay m_display{kWidth, kHeight};
    zorvtest::GuardedAllocator m_allocator;
    RenderContextImpl* m_context = nullptr;
};

// A whole frame through the render core: a grey background, a green bar on
// the left, the cube's widget (12, 4, 24 x 24) and a yellow rectangle in
// front of the widget's lower right corner. The model's frame buffer is
// transparent around the cube, so the background shows there; the yellow
// rectangle covers the cube where they overlap.
TEST_F(D3d11ModelFrameTest, ASunlitCubeAmongRectangles)
{
    struct Case
    {
        char const* reference;
        bool translucentFront;
    };
    Case const cases[] = {{"model_among_widgets", false}, {"model_translucent_face", true}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.reference);
        zorvtest::MemoryModelLoader loader;
        loader.models[3] = {"cube.qw3d", cubeScene(Lighting::SunAlongX, c.translucentFront)};
        zorvd3dtest::StoreRig rig(*m_context);
        RectangleRenderer rects;
        NullWidgetRenderer images, labels;
        ModelRenderer models;
        RenderCore core(rects, images, labels, models);
        ASSERT_TRUE(core.init(*rig.store, &loader, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);

        zorvtest::WidgetBuilder builder;
        builder.rectangle(0, 0, kWidth, kHeight, 0x404040FFu);
        builder.rectangle(2, 2, 6, 28, 0x00C000FFu);
        builder.model(12, 4, 24, 24, 3);
        builder.rectangle(27, 19, 14, 10, 0xFFFF00FFu);
        zorv::WidgetTable* table = nullptr;
        ASSERT_TRUE(zorv::WidgetTable::create(rig.frame, table));
        ASSERT_TRUE(builder.fill(*table));
        ASSERT_TRUE(core.update(*table, &loader, *rig.store, *rig.commands, rig.frame));
        ASSERT_TRUE(core.render(*table, *rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        zorvtest::Image const actual = zorvd3dtest::backBufferImage(*m_context, kWidth, kHeight);
        ASSERT_EQ(actual.pixels.size(), size_t(kWidth * kHeight * 4));
        for (uint32_t y = 0; y < kHeight; y += 4)
        {
            for (uint32_t x = 0; x < kWidth; x += 4)
            {
                uint8_t const* p = actual.at(x, y);
                printf("%02x%02x%02x ", p[0], p[1], p[2]);
            }
            printf("\n");
        }

        auto rgb = [&actual](uint32_t x, uint32_t y) {
            uint8_t const* p = actual.at(x, y);
            return std::vector<int>{p[0], p[1], p[2]};
        };
        EXPECT_EQ(rgb(1, 1), (std::vector<int>{0x40, 0x40, 0x40})) << "background";
        EXPECT_EQ(rgb(13, 5), (std::vector<int>{0x40, 0x40, 0x40})) << "background through the model's clear";
        EXPECT_EQ(rgb(4, 16), (std::vector<int>{0, 0xC0, 0})) << "the green bar";
        EXPECT_EQ(rgb(29, 21), (std::vector<int>{0xFF, 0xFF, 0})) << "the yellow rectangle in front of the cube";
        std::vector<int> const centre = rgb(24, 16);
        if (c.translucentFront)
        {
            // Half the lit green face over the unlit (black) back face.
            EXPECT_NEAR(centre[0], 0, 2);
            EXPECT_NEAR(centre[1], 127, 3);
            EXPECT_NEAR(centre[2], 0, 2);
        }
        else
        {
            // The face towards the camera, lit head-on.
            EXPECT_EQ(centre, (std::vector<int>{0xFF, 0, 0}));
        }
        zorvtest::Comparison const ref = zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, c.reference, actual);
        EXPECT_TRUE(ref.equal) << ref.text;

        zorv::WidgetTable::destroy(rig.frame, table);
        std::vector<zorv::WidgetCache*> all = builder.all();
        models.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
        core.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
}

} // namespace
