// 3D models on Mesa's llvmpipe through a surfaceless pbuffer: a model read
// through the QW3D reader is checked for its objects and node tree, then
// drawn by the model renderer (scene pass into the widget's framebuffer,
// composite onto the window) and compared with reference images.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "GlHarness.h"
#include "Qw3dWriter.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "io/KlyMemoryStream.h"
#include "widgets/ModelRendererGL.h"
#include "zorv/QW3DReader.h"

namespace {

using namespace zorv;
using namespace zorv::gles20;
using zorvtest::Image;
using zorvtest::Qw3dWriter;
using GlModelRenderer = zorv::gles20::ModelRenderer;
using zorv::gles20::DataStore;
using zorv::gles20::Texture;

constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;
std::string const kReferences = KLY_GLES_REFERENCE_DIR;

using ModelOptions = Qw3dWriter::LitMesh;

KlyResourceDataRef checker()
{
    // 4 x 4, 2 x 2 squares of yellow and blue.
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
        {
            bool yellow = ((x / 2) + (y / 2)) % 2 == 0;
            uint8_t p[4] = {static_cast<uint8_t>(yellow ? 240 : 40), static_cast<uint8_t>(yellow ? 200 : 80),
                            static_cast<uint8_t>(yellow ? 30 : 220), 255};
            px.insert(px.end(), p, p + 4);
        }
    return zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 4, 4, 16, px);
}

struct ModelGl : zorvtest::GlStoreTest
{
    GlModelRenderer* models = nullptr;
    zorvtest::MemoryModelLoader loader;
    zorvtest::WidgetBuilder widgets;

    ModelGl() : GlStoreTest(kWidth, kHeight) {}
    void SetUp() override
    {
        GlStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        models = new GlModelRenderer();
        ASSERT_TRUE(models->init(*store, *buffer, frameHeap));
        ASSERT_EQ(run(), 0u);
        loader.files["models/cube/checker.png"] = checker();
    }
    void releaseRenderers() override
    {
        if (models == nullptr)
            return;
        std::vector<WidgetCache*> all = widgets.all();
        models->release(all.data(), static_cast<uint32_t>(all.size()), *store, *buffer);
        models->shutdown(*store, *buffer, frameHeap);
        run();
    }
    void TearDown() override
    {
        GlStoreTest::TearDown();
        delete models;
    }
    // One frame of the model widgets over a cleared window.
    void drawFrame(uint32_t background)
    {
        std::vector<WidgetCache*> all = widgets.all();
        RenderView& view = *store->defaultView();
        clear(background);
        ASSERT_TRUE(models->update(all.data(), static_cast<uint32_t>(all.size()), &loader, view, *store, *buffer,
                                   frameHeap));
        ASSERT_TRUE(models->render(all.data(), static_cast<uint32_t>(all.size()), view, *store, *buffer, frameHeap));
        ASSERT_EQ(run(), 0u);
    }
};

bool isBackground(Image const& img, uint32_t x, uint32_t y, uint32_t rgba)
{
    uint8_t const* p = img.at(x, y);
    for (int c = 0; c < 4; ++c)
        if (abs(p[c] - static_cast<int>((rgba >> (24 - 8 * c)) & 0xFF)) > 2)
            return false;
    return true;
}

} // namespace

TEST_F(ModelGl, TheHarnessReadsTheCubeAndChecksItsObjectsAndTree)
{
    std::vector<uint8_t> bytes = Qw3dWriter::litMesh(ModelOptions());
    scenegraph::NameCounters counters;
    scenegraph::Scene* scene = scenegraph::Scene::create(heap, counters);
    ASSERT_NE(scene, nullptr);
    kly::utils::io::Memory stream(kly::container::String("cube"));
    stream.open();
    stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
    ASSERT_EQ(QW3DReader::read(stream, *scene, nullptr), kly::utils::io::Success);
    uint32_t const census[8][2] = {{scenegraph::KindCamera, 1},  {scenegraph::KindLight, 2},
                                   {scenegraph::KindMaterial, 1}, {scenegraph::KindTexture, 1},
                                   {scenegraph::KindMesh, 1},     {scenegraph::KindMeshInstance, 1},
                                   {scenegraph::KindNode, 5},     {scenegraph::KindAnimation, 0}};
    for (auto const& c : census)
        EXPECT_EQ(scene->table(c[0]).count(), c[1]) << "kind " << c[0];
    ASSERT_NE(scene->root(), nullptr);
    EXPECT_STREQ(scene->root()->name(), "Root");
    std::vector<std::string> children;
    for (uint32_t i = 0; i < scene->root()->childCount(); ++i)
        children.push_back(scene->root()->child(i)->name());
    EXPECT_EQ(children, (std::vector<std::string>{"MeshNode", "CameraNode", "SunNode", "LampNode"}));
    EXPECT_EQ(scene->root()->child(0)->object, scene->findObject(scenegraph::KindMeshInstance, "Instance"));
    scenegraph::Scene::destroy(scene);
}

TEST_F(ModelGl, EveryPhongVariantCompilesAndLinks)
{
    // Every texture combination with 0, 1 and 7 lights of each kind, on
    // the full vertex layout, alternately opaque and translucent.
    std::vector<PhongVariant*> variants;
    for (uint32_t lights : {0u, 1u, 7u})
        for (uint32_t textures = 0; textures < 128; ++textures)
        {
            uint32_t material = textures | (lights << 13) | (lights << 17) | (lights << 21) |
                                ((textures & 1) != 0 ? 1u << 25 : 0u);
            uint64_t key = static_cast<uint64_t>(material) << 32 | 63u;
            PhongVariant* v = models->variants().variant(key, *store, *buffer);
            ASSERT_NE(v, nullptr);
            variants.push_back(v);
            // Run in batches: the frame allocator holds the commands.
            if (variants.size() % 32 == 0)
            {
                ASSERT_EQ(run(), 0u);
            }
        }
    ASSERT_EQ(run(), 0u);
    for (PhongVariant* v : variants)
    {
        ASSERT_NE(v->program->glName, 0u) << "key " << std::hex << v->key << ": "
                                          << (v->program->log != nullptr ? v->program->log : "")
                                          << (v->program->fragment->log != nullptr ? v->program->fragment->log : "")
                                          << (v->program->vertex->log != nullptr ? v->program->vertex->log : "");
    }
    EXPECT_EQ(models->variants().variantCount(), 384u);
}

TEST_F(ModelGl, ATexturedCubeAndASphereLitAndComposited)
{
    loader.models[1] = {"models/cube.qw3d", Qw3dWriter::litMesh(ModelOptions())};
    ModelOptions sphere;
    sphere.mesh = Qw3dWriter::sphereMesh(16, 24);
    sphere.textured = false;
    sphere.diffuse = 0xD04040FFu;
    sphere.emissive = 0x100808FFu;
    sphere.rotation[0] = sphere.rotation[1] = 0;
    loader.models[2] = {"models/sphere.qw3d", Qw3dWriter::litMesh(sphere)};
    widgets.model(2, 8, 48, 48, 1);
    widgets.model(52, 12, 40, 40, 2);
    drawFrame(0xFFFFFFFFu);
    Image f = frame();
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "model_cube_sphere", f, 3, 4));
    // Where no model pixel is, the window shows through: the framebuffers
    // were cleared to transparent black.
    EXPECT_TRUE(isBackground(f, 3, 9, 0xFFFFFFFFu));
    EXPECT_TRUE(isBackground(f, 53, 13, 0xFFFFFFFFu));
    // The middle of each widget shows its model.
    EXPECT_FALSE(isBackground(f, 26, 32, 0xFFFFFFFFu));
    EXPECT_FALSE(isBackground(f, 72, 32, 0xFFFFFFFFu));
    uint8_t const* s = f.at(72, 32);
    EXPECT_GT(s[0], s[2]) << "the sphere is red";
    // Lit from above: the upper half is the brighter one, so the image is
    // shown the right way up.
    EXPECT_GT(f.at(72, 26)[0], f.at(72, 38)[0] + 30);
}

TEST_F(ModelGl, ATranslucentSubMeshShows)
{
    ModelOptions o;
    o.textured = false;
    o.diffuse = 0x000000FFu;
    o.emissive = 0xFF0000FFu;
    o.transparency = 0xFFFFFF80u;
    o.specular = 0;
    // The front face 0.2 past the near plane: its depth key (672) is below
    // the widget's draw order (1000), so in the composite's layer the draw
    // would sort after the composite and never show.
    o.rotation[0] = o.rotation[1] = 0;
    o.cameraDistance = 1.7f;
    loader.models[1] = {"models/glass.qw3d", Qw3dWriter::litMesh(o)};
    widgets.model(24, 8, 48, 48, 1);
    drawFrame(0xFFFFFFFFu);
    Image f = frame();
    // Red at part opacity over white: the window shows through, tinted.
    uint8_t const* p = f.at(48, 32);
    EXPECT_GT(p[0], p[1] + 20);
    EXPECT_GT(p[1], 60);
    EXPECT_LT(p[1], 240);
    EXPECT_NEAR(p[1], p[2], 3);
}

TEST_F(ModelGl, AWidgetSmallerThanTheWindowIsNotCutOff)
{
    // A cube near enough to fill the camera's view: every pixel of the
    // widget is drawn, none outside it.
    ModelOptions o;
    o.textured = false;
    o.rotation[0] = o.rotation[1] = 0;
    o.diffuse = 0x000000FFu;
    o.emissive = 0x00FF00FFu;
    o.specular = 0;
    o.scaling = 3.0f;
    o.cameraDistance = 3.5f;
    loader.models[1] = {"models/wall.qw3d", Qw3dWriter::litMesh(o)};
    widgets.model(50, 20, 40, 30, 1);
    drawFrame(0x000000FFu);
    Image f = frame();
    uint32_t const inside[4][2] = {{50, 20}, {89, 20}, {50, 49}, {89, 49}};
    for (auto const& p : inside)
        EXPECT_FALSE(isBackground(f, p[0], p[1], 0x000000FFu)) << p[0] << "," << p[1];
    uint32_t const outside[4][2] = {{49, 20}, {90, 20}, {50, 19}, {50, 50}};
    for (auto const& p : outside)
        EXPECT_TRUE(isBackground(f, p[0], p[1], 0x000000FFu)) << p[0] << "," << p[1];
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "model_small_widget", f, 3, 4));
}
