// The model caches of the generic model renderer over recording managers:
// creation, resizing, reloading, shared textures, failures and release.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Qw3dWriter.h"
#include "ZorvFakeBackend.h"
#include "ZorvModelLoader.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/ModelRenderer.h"
#include "zorv/ZorvTrace.h"

using namespace zorv;
using namespace zorv::scenegraph;
using zorvtest::Qw3dWriter;

namespace {

// Records what the generic half hands to the back-end.
class RecordingModelRenderer : public zorv::ModelRenderer
{
public:
    // The widget is recorded before the result is chosen, so a composite that fails is still
    // listed.
    bool compositeWidget(WidgetCache const& widget, ModelCache&, void*) override
    {
        composites.push_back(widget.drawOrder);
        return !failComposite;
    }
    // Copies out the values the tests compare. With no sub-mesh in the scene, firstTexture and
    // reflection keep what an earlier scene left, so a test that draws repeatedly has to reset
    // them.
    void drawScene(WidgetCache const& widget, ModelCache&, int32_t const viewport[4], TraversalCache const& t,
                   void*) override
    {
        scenes.push_back(widget.drawOrder);
        lastViewport = {viewport[0], viewport[1], viewport[2], viewport[3]};
        subMeshes.push_back(t.subMeshes.count);
        cameras.push_back(t.cameras.count);
        if (t.subMeshes.count > 0)
        {
            firstTexture = t.subMeshes.entries[0].textures[SubMeshEntry::Diffuse].handle;
            reflection = t.subMeshes.entries[0].textures[SubMeshEntry::Reflection].handle;
        }
    }
    std::vector<uint32_t> composites;
    std::vector<uint32_t> scenes;
    std::vector<uint32_t> subMeshes;
    std::vector<uint32_t> cameras;
    std::vector<int32_t> lastViewport;
    void* firstTexture = nullptr;
    void* reflection = nullptr;
    // Makes compositeWidget() report failure; drawScene() is not affected.
    bool failComposite = false;
};

KlyResourceDataRef image2x2()
{
    // Two rows of two four-byte pixels: 8 bytes a row, 16 in all.
    std::vector<uint8_t> px(16, 200);
    return zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 2, 2, 8, px);
}

// When files is given it replaces file entirely, which is why the cube map test can pass an empty
// name with its six faces.
std::vector<uint8_t> cubeWithTexture(std::string const& file, uint16_t flags = 0x0111,
                                     std::vector<std::string> files = {}, unsigned slot = 1)
{
    return Qw3dWriter::texturedCube(files.empty() ? std::vector<std::string>{file} : files, flags, slot);
}

class ModelCacheTest : public ::testing::Test
{
protected:
    // The managers are built from alloc, budget and log, so those members must stay declared ahead
    // of them.
    ModelCacheTest()
        : textures(alloc, budget, log), buffers(alloc, log), framebuffers(alloc, log)
    {
    }
    void SetUp() override
    {
        budget = {0, TextureBudget::kDefaultLimit};
        ASSERT_TRUE(textures.init());
        ASSERT_TRUE(framebuffers.init());
        ASSERT_TRUE(CommandBuffer::create(frame, buffer));
        context = {&alloc, &textures, &framebuffers, &buffers, true, false, false};
        // Handle 7 is the plain cube most tests use. Its image sits in a directory named after the
        // model without its extension: models/cube.qw3d looks in models/cube/.
        loader.models[7] = {"models/cube.qw3d", Qw3dWriter::cube()};
        loader.files["models/cube/checker.png"] = image2x2();
    }
    void TearDown() override
    {
        // The order matters. Releasing the caches lets go of the textures, which may stay cached
        // by path, so the texture manager has to be shut down afterwards. Both steps can queue
        // commands, hence a run() after each while the buffer still exists. Only then can the live
        // lists and both allocators be expected to be empty.
        std::vector<WidgetCache*> all = widgets.all();
        renderer.release(all.data(), static_cast<uint32_t>(all.size()), context, *buffer);
        run();
        textures.shutdown(buffer);
        run();
        CommandBuffer::destroy(frame, buffer);
        framebuffers.destroyTable();
        EXPECT_TRUE(buffers.live.empty());
        EXPECT_TRUE(framebuffers.live.empty());
        EXPECT_TRUE(textures.live.empty());
        EXPECT_EQ(frame.liveBlocks(), 0u);
        EXPECT_EQ(alloc.liveBlocks(), 0u);
        EXPECT_EQ(alloc.guardErrors(), 0u);
    }
    // Runs the frame's commands: the free-memory commands hand the upload
    // blocks back to the frame allocator.
    void run()
    {
        CommandStatus status = 0;
        CommandBuffer::sort(*buffer);
        CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &frame);
    }
    bool update(std::vector<WidgetCache*> const& list)
    {
        // The context is handed over on every call, so a test can change one of its fields and see
        // the effect at the next update. The commands run even when the update fails, which keeps
        // the frame allocator balanced.
        bool ok = renderer.update(list.data(), static_cast<uint32_t>(list.size()), &loader, context, *buffer, frame);
        run();
        return ok;
    }
    bool render(std::vector<WidgetCache*> const& list)
    {
        // Goes through the caches that update() left on the widgets, so tests call update() first.
        bool ok = renderer.render(list.data(), static_cast<uint32_t>(list.size()), nullptr, frame);
        run();
        return ok;
    }

    zorvtest::GuardedAllocator alloc;
    zorvtest::GuardedAllocator frame;
    zorvtest::BackendLog log;
    TextureBudget budget;
    zorvtest::FakeTextureManager textures;
    zorvtest::FakeBufferManager buffers;
    zorvtest::FakeFramebufferManager framebuffers;
    CommandBuffer* buffer = nullptr;
    ModelResourceContext context;
    zorvtest::MemoryModelLoader loader;
    zorvtest::WidgetBuilder widgets;
    RecordingModelRenderer renderer;
};

TEST_F(ModelCacheTest, AWidgetOfNoWidthIsSkippedInUpdateAndRender)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_Warning});
    WidgetCache& w = widgets.model(0, 0, 0, 100, 7);
    // Both calls still return true: a widget without width is passed over with a warning and does
    // not fail the frame.
    EXPECT_TRUE(update({&w}));
    EXPECT_TRUE(render({&w}));
    EXPECT_EQ(ModelRenderer::modelCache(w), nullptr);
    EXPECT_EQ(log.count("createFramebuffer"), 0u);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_Warning, 2,
                           "[ModelRenderer::update] Ignoring widget with invalid dimensions (0, 100).\n"));
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_Warning, 2,
                           "[ModelRenderer::render] Ignoring widget with invalid dimensions (0, 100).\n"));
    EXPECT_TRUE(renderer.composites.empty());
}

TEST_F(ModelCacheTest, TheCubeLoadsItsTextureFromTheModelsDirectoryAndDraws)
{
    WidgetCache& w = widgets.model(10, 20, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    ModelCache* c = ModelRenderer::modelCache(w);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->scene, nullptr);
    EXPECT_EQ(c->modelHandle, 7u);
    EXPECT_EQ(c->width, 64u);
    EXPECT_EQ(c->height, 48u);
    EXPECT_EQ(loader.imagePaths, std::vector<std::string>{"models/cube/checker.png"});
    EXPECT_TRUE(log.contains("createTexture models/cube/checker.png"));
    // One vertex and one index buffer: 24 vertices of 32 bytes, 36 16-bit
    // indices.
    EXPECT_TRUE(log.contains("createBuffer 768"));
    EXPECT_TRUE(log.contains("createBuffer 72"));
    EXPECT_EQ(log.count("createFramebuffer"), 1u);

    ASSERT_TRUE(render({&w}));
    EXPECT_EQ(renderer.composites, std::vector<uint32_t>{w.drawOrder});
    EXPECT_EQ(renderer.subMeshes, std::vector<uint32_t>{1});
    EXPECT_EQ(renderer.cameras, std::vector<uint32_t>{1});
    // The viewport starts at 0, 0 although the widget lies at 10, 20. Only the widget's size
    // reaches the scene's viewport.
    EXPECT_EQ(renderer.lastViewport, (std::vector<int32_t>{0, 0, 64, 48}));
    EXPECT_NE(renderer.firstTexture, nullptr);

    // A second frame loads nothing again.
    size_t calls = log.calls.size();
    ASSERT_TRUE(update({&w}));
    EXPECT_EQ(log.calls.size(), calls);
    EXPECT_EQ(loader.modelLoads, 1u);
}

TEST_F(ModelCacheTest, EveryDecodedPixelCodeBecomesATexture)
{
    // The codes the decoder hands over: gray, gray with alpha, rgb (as it is
    // for one renderer, as four-byte RGBX with the rgba layout for the other,
    // which asks for it), rgba, and the blue-first orders. A back-end that
    // takes RGBA only gets every image widened.
    struct Case
    {
        char const* name;
        uint32_t layout;
        uint32_t code;
        std::vector<uint8_t> pixels; // two pixels
        bool rgbaOnly;
        // The number the texture descriptor must carry. It also fixes the bytes per pixel: formats
        // 1, 3, 4 and 5 take 1, 2, 3 and 4 bytes, so two pixels in format 5 make 8 bytes.
        uint32_t format; // 0: no texture
        std::vector<uint8_t> uploaded;
    };
    uint32_t const L = KLY_IMAGE_LAYOUT_GRAY, LA = KLY_IMAGE_LAYOUT_GRAY_ALPHA, RGB = KLY_IMAGE_LAYOUT_RGB,
                   RGBA = KLY_IMAGE_LAYOUT_RGBA;
    // Widening repeats gray into three channels and sets a missing alpha to 255: gray 10 becomes
    // 10, 10, 10, 255, while gray 10 with alpha 1 becomes 10, 10, 10, 1. Blue-first pixels are
    // reordered and come out with four bytes even when the back-end takes RGB, so 1, 2, 3 in BGR
    // becomes 3, 2, 1, 255. The 16-bit 565 code gives no texture at all.
    Case const cases[] = {
        {"gray", L, KLY_PIXEL_GRAY, {10, 20}, false, 1, {10, 20}},
        {"gray, rgba only", L, KLY_PIXEL_GRAY, {10, 20}, true, 5, {10, 10, 10, 255, 20, 20, 20, 255}},
        {"gray alpha", LA, KLY_PIXEL_GRAY_ALPHA, {10, 1, 20, 2}, false, 3, {10, 1, 20, 2}},
        {"gray alpha, rgba only", LA, KLY_PIXEL_GRAY_ALPHA, {10, 1, 20, 2}, true, 5, {10, 10, 10, 1, 20, 20, 20, 2}},
        {"rgb", RGB, KLY_PIXEL_RGB, {1, 2, 3, 4, 5, 6}, false, 4, {1, 2, 3, 4, 5, 6}},
        {"rgb, rgba only", RGB, KLY_PIXEL_RGB, {1, 2, 3, 4, 5, 6}, true, 5, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"recoded rgbx", RGBA, KLY_PIXEL_RGBX, {1, 2, 3, 255, 4, 5, 6, 255}, false, 5, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"recoded rgbx, rgba only", RGBA, KLY_PIXEL_RGBX, {1, 2, 3, 255, 4, 5, 6, 255}, true, 5,
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"recoded xbgr", RGBA, KLY_PIXEL_XBGR, {255, 3, 2, 1, 255, 6, 5, 4}, false, 5, {1, 2, 3, 255, 4, 5, 6, 255}},
        {"rgba", RGBA, KLY_PIXEL_RGBA, {1, 2, 3, 9, 4, 5, 6, 8}, false, 5, {1, 2, 3, 9, 4, 5, 6, 8}},
        {"rgba, rgba only", RGBA, KLY_PIXEL_RGBA, {1, 2, 3, 9, 4, 5, 6, 8}, true, 5, {1, 2, 3, 9, 4, 5, 6, 8}},
        {"bgr", RGB, KLY_PIXEL_BGR, {1, 2, 3, 4, 5, 6}, false, 5, {3, 2, 1, 255, 6, 5, 4, 255}},
        {"abgr", RGBA, KLY_PIXEL_ABGR, {9, 1, 2, 3, 8, 4, 5, 6}, true, 5, {3, 2, 1, 9, 6, 5, 4, 8}},
        {"565", RGB, KLY_PIXEL_RGB565, {1, 2, 3, 4}, false, 0, {}},
    };
    uint32_t created = 0, format = 0;
    std::vector<uint8_t> uploaded;
    // Called by the fake manager when a texture is created. The argument levels is an array of
    // pointers, one per level, and the first is the full-size image. Its bytes are copied so that
    // they can be compared after update() has returned, whatever became of the upload memory by
    // then.
    textures.onCreate = [&](TextureDescriptor const& d, void const* levels) {
        ++created;
        format = d.format;
        uint8_t const* first = static_cast<uint8_t const*>(static_cast<void const* const*>(levels)[0]);
        uploaded.assign(first, first + d.width * d.height * ModelRenderer::bytesPerPixel(d.format));
    };
    uintptr_t model = 100;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A model of its own per case: textures stay cached by their path.
        std::string const dir = "case" + std::to_string(model);
        loader.models[model] = {dir + ".qw3d", cubeWithTexture("paint.png")};
        // Two pixels in a single row, so the row length equals the size of the whole pixel array.
        loader.files[dir + "/paint.png"] =
            zorvtest::makeMemoryImage(c.layout, c.code, 2, 1, static_cast<uint32_t>(c.pixels.size()), c.pixels);
        context.rgbaTexturesOnly = c.rgbaOnly;
        // Reset for each case, since the hook is not called where no texture is made and the
        // previous case's values would remain.
        created = 0;
        uploaded.clear();
        // The increment comes after use: this widget takes the handle registered above, and the
        // next case gets a fresh one with its own directory.
        WidgetCache& w = widgets.model(0, 0, 16, 16, model++);
        ASSERT_TRUE(update({&w}));
        ASSERT_NE(ModelRenderer::modelCache(w), nullptr);
        // The model itself still loads and has a cache; just the texture is absent. The log keeps
        // the earlier cases' entries, so the search uses this case's own path.
        if (c.format == 0)
        {
            EXPECT_EQ(created, 0u);
            EXPECT_FALSE(log.contains("createTexture " + dir + "/paint.png"));
            continue;
        }
        ASSERT_EQ(created, 1u);
        EXPECT_TRUE(log.contains("createTexture " + dir + "/paint.png"));
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(uploaded, c.uploaded);
    }
}

TEST_F(ModelCacheTest, ResizingRecreatesOnlyTheFramebuffer)
{
    WidgetCache& w = widgets.model(0, 0, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    // Kept to show that the very same scene object survives the resize.
    Scene* scene = ModelRenderer::modelCache(w)->scene;
    log.calls.clear();
    w.width = 80;
    ASSERT_TRUE(update({&w}));
    // The old framebuffer goes before the new one is made, and neither a mesh buffer nor a texture
    // is touched.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"destroyFramebuffer", "createFramebuffer"}));
    EXPECT_EQ(ModelRenderer::modelCache(w)->scene, scene);
    EXPECT_EQ(ModelRenderer::modelCache(w)->width, 80u);
    EXPECT_EQ(loader.modelLoads, 1u);
}

TEST_F(ModelCacheTest, AFramebufferThatCannotBeResizedFreesTheCache)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    WidgetCache& w = widgets.model(0, 0, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    // As the old framebuffer is destroyed before its successor is created, a failure here leaves
    // the cache with nothing to draw into. The whole cache is then dropped, mesh buffers included,
    // and update() still returns true.
    framebuffers.failCreate = true;
    w.height = 50;
    EXPECT_TRUE(update({&w}));
    EXPECT_EQ(ModelRenderer::modelCache(w), nullptr);
    EXPECT_TRUE(buffers.live.empty());
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4,
                           "[ModelRenderer::updateFramebuffer] Cannot create framebuffer.\n"));
    // Without a framebuffer no cache is made either.
    EXPECT_TRUE(update({&w}));
    EXPECT_EQ(ModelRenderer::modelCache(w), nullptr);
}

TEST_F(ModelCacheTest, ChangingTheModelUnloadsTheOldSceneFirst)
{
    // The same cube with another texture. Its buffers have the same sizes as the old ones, so the
    // order of the log entries is what tells the unloading from the loading.
    loader.models[8] = {"other/box.qw3d", cubeWithTexture("paint.png")};
    loader.files["other/box/paint.png"] = image2x2();
    WidgetCache& w = widgets.model(0, 0, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    log.calls.clear();
    w.model.resource = 8;
    ASSERT_TRUE(update({&w}));
    // The old mesh buffers go before the new ones are made; the released
    // texture stays cached by its path.
    std::vector<std::string> expected = {"destroyBuffer 768", "destroyBuffer 72", "createTexture other/box/paint.png",
                                         "createBuffer 768", "createBuffer 72"};
    EXPECT_EQ(log.calls, expected);
    EXPECT_EQ(ModelRenderer::modelCache(w)->modelHandle, 8u);
    // The new paint.png is in use, while the first model's checker.png is merely cached.
    EXPECT_EQ(textures.getStatistics().usedCount, 1u);
    EXPECT_EQ(textures.getStatistics().cachedCount, 1u);
}

TEST_F(ModelCacheTest, TwoWidgetsShareTheTextureOfOnePath)
{
    WidgetCache& a = widgets.model(0, 0, 64, 48, 7);
    WidgetCache& b = widgets.model(70, 0, 32, 32, 7);
    // The second widget finds the texture by its path, so the image is read once. Framebuffers are
    // not shared, as each widget has a size of its own.
    ASSERT_TRUE(update({&a, &b}));
    EXPECT_EQ(log.count("createTexture"), 1u);
    EXPECT_EQ(loader.imagePaths.size(), 1u);
    EXPECT_EQ(log.count("createFramebuffer"), 2u);
    std::vector<WidgetCache*> first = {&a};
    // TearDown() passes this widget to release() again, so a widget whose cache is already gone
    // has to be accepted.
    renderer.release(first.data(), 1, context, *buffer);
    run();
    // The other widget still holds it.
    EXPECT_EQ(textures.getStatistics().usedCount, 1u);
}

TEST_F(ModelCacheTest, AFailedLoadKeepsAnEmptySceneAndIsRetried)
{
    loader.failModels = true;
    WidgetCache& w = widgets.model(0, 0, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    ModelCache* c = ModelRenderer::modelCache(w);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->scene, nullptr);
    // The handle stays 0 instead of 7. Since that differs from the handle the widget asks for, the
    // next update tries the load again.
    EXPECT_EQ(c->modelHandle, 0u);
    EXPECT_EQ(c->scene->root(), nullptr);
    // An empty scene is still composited and drawn, with no sub-meshes.
    ASSERT_TRUE(render({&w}));
    EXPECT_EQ(renderer.composites.size(), 1u);
    EXPECT_EQ(renderer.subMeshes, std::vector<uint32_t>{0});
    loader.failModels = false;
    ASSERT_TRUE(update({&w}));
    // The failed attempt counts as a load too. The cache is filled in place, so the pointer c
    // taken before the retry remains valid.
    EXPECT_EQ(loader.modelLoads, 2u);
    EXPECT_EQ(c->modelHandle, 7u);
    EXPECT_NE(c->scene->root(), nullptr);
}

struct TextureNameCase
{
    char const* name;
    // The answer expected from isSafeTextureName(): true when the name may be joined to the
    // model's texture directory.
    bool safe;
};

TEST_F(ModelCacheTest, TextureNamesOutsideTheDirectoryAreRefused)
{
    // Two dots are refused as a path part of their own but accepted inside a name, as in a..b.png.
    // Going down and then up too far is refused as well: sub/../../x.png ends above the directory.
    // Absolute paths, the three names with backslashes and the empty name are refused too.
    TextureNameCase const cases[] = {{"paint.png", true},        {"sub/paint.png", true},
                                     {"a..b.png", true},         {"../paint.png", false},
                                     {"sub/../../x.png", false}, {"/etc/passwd", false},
                                     {"\\\\host\\x.png", false}, {"C:\\x.png", false},
                                     {"sub\\..\\x.png", false},  {"", false}};
    for (TextureNameCase const& c : cases)
        EXPECT_EQ(ModelRenderer::isSafeTextureName(c.name), c.safe) << c.name;

    // Joined to models/evil/, this name would lead to models/secret.png, which the loader does
    // have. An empty imagePaths therefore shows that the name was turned down before any load, not
    // that the file was missing.
    loader.models[9] = {"models/evil.qw3d", cubeWithTexture("../secret.png")};
    loader.files["models/secret.png"] = image2x2();
    WidgetCache& w = widgets.model(0, 0, 64, 48, 9);
    ASSERT_TRUE(update({&w}));
    EXPECT_TRUE(loader.imagePaths.empty());
    EXPECT_EQ(log.count("createTexture"), 0u);
    // The mesh is still drawn, untextured.
    ASSERT_TRUE(render({&w}));
    EXPECT_EQ(renderer.subMeshes, std::vector<uint32_t>{1});
    EXPECT_EQ(renderer.firstTexture, nullptr);
}

TEST_F(ModelCacheTest, ACubeMapLoadsItsSixFacesInOrder)
{
    std::vector<std::string> faces = {"px.png", "nx.png", "py.png", "ny.png", "pz.png", "nz.png"};
    // With six names given, the empty first argument is not used.
    loader.models[12] = {"env/sky.qw3d", cubeWithTexture("", 0x0200, faces, 7)};
    for (auto const& f : faces)
        loader.files["env/sky/" + f] = image2x2();
    WidgetCache& w = widgets.model(0, 0, 16, 16, 12);
    ASSERT_TRUE(update({&w}));
    std::vector<std::string> expected;
    for (auto const& f : faces)
        expected.push_back("env/sky/" + f);
    EXPECT_EQ(loader.imagePaths, expected);
    // One cube texture under the first face's path.
    EXPECT_EQ(log.calls[0], "createFramebuffer");
    EXPECT_EQ(log.count("createTexture"), 1u);
    EXPECT_TRUE(log.contains("createTexture env/sky/px.png"));
    ASSERT_NE(textures.usedHead(), nullptr);
    // The mask picks out the cube map flag, so other flags on the texture do not matter.
    EXPECT_EQ(textures.usedHead()->descriptor.flags & kModelTextureCubeMap, kModelTextureCubeMap);
    ASSERT_TRUE(render({&w}));
    // The texture written to slot 7 arrives in the entry's Reflection place, and its handle is the
    // manager's texture record.
    EXPECT_EQ(renderer.reflection, textures.usedHead());

    // A face of another size: no texture at all.
    std::vector<uint8_t> px(36, 1);
    // The odd face is nz.png, the last of the six: 3 by 3 pixels of four bytes, 12 bytes a row and
    // 36 in all. Five matching faces come before it, and still no texture may be made from them.
    loader.files["env/odd/nz.png"] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 3, 3, 12, px);
    for (size_t i = 0; i + 1 < faces.size(); ++i)
        loader.files["env/odd/" + faces[i]] = image2x2();
    loader.models[13] = {"env/odd.qw3d", cubeWithTexture("", 0x0200, faces, 7)};
    WidgetCache& odd = widgets.model(0, 0, 16, 16, 13);
    // Drops the entry of the first cube map, which would otherwise be counted below.
    log.calls.clear();
    ASSERT_TRUE(update({&odd}));
    EXPECT_EQ(log.count("createTexture"), 0u);
}

TEST_F(ModelCacheTest, TextureDirectories)
{
    // The extension is cut at the last dot of the last path part, and a slash is added. A dot in a
    // directory name does not count, so a.b/car stays whole, and car.v2.qw3d loses .qw3d but keeps
    // .v2.
    struct Case
    {
        char const* model;
        char const* directory;
    } const cases[] = {{"models/car.qw3d", "models/car/"},
                       {"car.qw3d", "car/"},
                       {"a.b/car", "a.b/car/"},
                       {"x/y.z/car.v2.qw3d", "x/y.z/car.v2/"}};
    for (Case const& c : cases)
    {
        kly::container::String out;
        ASSERT_TRUE(ModelRenderer::textureDirectory(c.model, out)) << c.model;
        EXPECT_STREQ(out.getUTF8(), c.directory);
    }
    kly::container::String out;
    // Nothing is left of the name once the extension is cut, so there is no directory to give.
    EXPECT_FALSE(ModelRenderer::textureDirectory("models/.qw3d", out));
}

TEST_F(ModelCacheTest, AMissingTextureImageIsTracedAndDrawnAsAbsent)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_ResourceError});
    // Removes the images but not the models, so the cube loads and only its texture fails.
    loader.files.clear();
    WidgetCache& w = widgets.model(0, 0, 64, 48, 7);
    ASSERT_TRUE(update({&w}));
    EXPECT_EQ(log.count("createTexture"), 0u);
    // The run of spaces is part of the message, and the comparison needs it exactly.
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_ResourceError, 2,
                           std::string("[ModelRenderer::loadImageAndCreateTexture] Failed to load") +
                               std::string(106, ' ') + "a texture for a 3d model\n"));
    ASSERT_TRUE(render({&w}));
    EXPECT_EQ(renderer.subMeshes, std::vector<uint32_t>{1});
    EXPECT_EQ(renderer.firstTexture, nullptr);
}

// A texture that cannot be made says why, once: out of frame memory for its
// creation command, or refused by the back-end with memory to spare. The
// model is drawn without it.
TEST_F(ModelCacheTest, ATextureThatCannotBeMadeSaysWhyOnce)
{
    std::string const noCommand = std::string("[ModelRenderer::loadImageAndCreateTexture]") + std::string(110, ' ') +
                                  "Could not allocate memory for command. Texture of the 3d model will be invisible\n";
    std::string const noHandle = std::string("[ModelRenderer::loadImageAndCreateTexture]") + std::string(122, ' ') +
                                 "Failed to create the GPU texture handle. Texture of the 3d model will be invisible\n";
    struct Case
    {
        char const* name;
        bool frameRunsOut;
        unsigned channel;
        // The message that must appear once, and below it the one that must not appear at all.
        // Both point to the strings above, which outlive the table.
        std::string const* text;
        std::string const* notText;
        // The mesh's buffers need frame memory too: with the frame out of
        // memory the cube has no sub-mesh to draw.
        uint32_t subMeshes;
    };
    Case const cases[] = {
        {"frame memory runs out at the command", true, KLY_TRACE_ID_ZORV_OutOfMemory, &noCommand, &noHandle, 0},
        {"the back-end refuses", false, KLY_TRACE_ID_ZORV_ResourceError, &noHandle, &noCommand, 1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory, &KLY_ZORV_ResourceError});
        renderer.composites.clear();
        renderer.scenes.clear();
        renderer.subMeshes.clear();
        // The recorder changes this only when a scene has sub-meshes. The first case draws none,
        // so a leftover value would go unnoticed without the reset.
        renderer.firstTexture = nullptr;
        textures.failCreate = !c.frameRunsOut;
        // The frame allocator starts failing only when the texture is being created. What was
        // allocated earlier in the update succeeds, and the next request, the one for the command,
        // is refused.
        textures.onCreate = [&](TextureDescriptor const&, void const*) {
            if (c.frameRunsOut)
                frame.failAfter(0);
        };
        WidgetCache& w = widgets.model(0, 0, 16, 16, 7);
        EXPECT_TRUE(update({&w}));
        // Lifts the limit before rendering, so that the failure is confined to the update.
        frame.failAfter(-1);
        textures.failCreate = false;
        textures.onCreate = nullptr;
        // Both cases ask for the same path. The second creation is logged only because the first
        // left no cached texture behind.
        EXPECT_EQ(log.count("createTexture models/cube/checker.png"), 1u);
        log.calls.clear();
        std::vector<std::string> const texts = traces.texts();
        // Captured traces read as channel, level and text joined by colons, so the whole string
        // checks all three at once.
        std::string const said = std::to_string(c.channel) + ":2:" + *c.text;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), said), 1) << ::testing::PrintToString(texts);
        for (std::string const& t : texts)
            EXPECT_EQ(t.find(*c.notText), std::string::npos) << t;
        EXPECT_EQ(textures.usedHead(), nullptr);

        ASSERT_TRUE(render({&w}));
        EXPECT_EQ(renderer.composites, std::vector<uint32_t>{w.drawOrder});
        EXPECT_EQ(renderer.scenes, std::vector<uint32_t>{w.drawOrder});
        EXPECT_EQ(renderer.subMeshes, std::vector<uint32_t>{c.subMeshes});
        EXPECT_EQ(renderer.firstTexture, nullptr);
    }
}

TEST_F(ModelCacheTest, IndicesBeyond16BitsNeed32BitSupport)
{
    Qw3dWriter::MeshData big = Qw3dWriter::cubeMesh();
    // 70,001 vertices: the extra ones are copies of the first.
    uint32_t const vertices = 70001;
    for (unsigned a = 0; a < 6; ++a)
    {
        if (big.arrays[a].empty())
            continue;
        // Floats per vertex, derived from the cube itself: 24 vertices with 72 position values
        // give 3.
        size_t width = big.arrays[a].size() / big.vertexCount;
        while (big.arrays[a].size() < vertices * width)
            big.arrays[a].insert(big.arrays[a].end(), big.arrays[a].begin(), big.arrays[a].begin() + width);
    }
    big.vertexCount = vertices;
    // Index 70000 names the last of the 70,001 vertices and lies above 65535, so the mesh cannot
    // use 16-bit indices.
    big.indices[0] = 70000;
    loader.models[11] = {"big.qw3d", Qw3dWriter::meshAtRoot("Big", 4, big, "BigInstance", 5, 100)};

    // Each round makes a new widget and so a new cache, built under the current setting. With
    // support the 36 indices take 4 bytes each, 144 in all. Without it the model still loads, but
    // the mesh gets no buffers and its user data stays null.
    for (bool wide : {true, false})
    {
        SCOPED_TRACE(wide);
        log.calls.clear();
        context.supports32BitIndices = wide;
        WidgetCache& m = widgets.model(0, 0, 8, 8, 11);
        ASSERT_TRUE(update({&m}));
        EXPECT_EQ(log.contains("createBuffer 144"), wide) << "36 32-bit indices";
        Mesh* mesh = static_cast<Mesh*>(ModelRenderer::modelCache(m)->scene->findObject(KindMesh, "Big"));
        ASSERT_NE(mesh, nullptr);
        EXPECT_EQ(mesh->userData() != nullptr, wide);
    }
}

TEST_F(ModelCacheTest, AFailedCompositeStopsFurtherCompositesOfTheFrame)
{
    WidgetCache& a = widgets.model(0, 0, 16, 16, 7);
    WidgetCache& b = widgets.model(20, 0, 16, 16, 7);
    ASSERT_TRUE(update({&a, &b}));
    // The first failure ends compositing for the frame: a is tried and recorded, b is not tried,
    // and render() returns false.
    renderer.failComposite = true;
    EXPECT_FALSE(render({&a, &b}));
    EXPECT_EQ(renderer.composites, std::vector<uint32_t>{a.drawOrder});
    // The scenes of both are still drawn.
    EXPECT_EQ(renderer.scenes.size(), 2u);
}

TEST_F(ModelCacheTest, OutOfMemoryForTheCacheIsTraced)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_OutOfMemory, &KLY_ZORV_Warning});
    WidgetCache& w = widgets.model(0, 0, 16, 16, 7);
    // Only the long-lived allocator fails, from its first request on; the frame allocator still
    // works. The limit is lifted again before the checks and the teardown.
    alloc.failAfter(0);
    EXPECT_TRUE(update({&w}));
    alloc.failAfter(-1);
    EXPECT_EQ(ModelRenderer::modelCache(w), nullptr);
    // Two traces are expected: one from the place where memory ran out, and one from update(),
    // which carries on without the cache and returns true.
    EXPECT_TRUE(
        traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, 4, "[ModelRenderer::createModelCache] Out of memory.\n"));
    EXPECT_TRUE(
        traces.has(KLY_TRACE_ID_ZORV_Warning, 2, "[ModelRenderer::update] Failed to create a model cache.\n"));
}

TEST_F(ModelCacheTest, AnimationRunsAtTheWidgetsTime)
{
    WidgetCache& w = widgets.model(0, 0, 16, 16, 7);
    ASSERT_TRUE(update({&w}));
    Scene* scene = ModelRenderer::modelCache(w)->scene;
    Node* cube = static_cast<Node*>(scene->findObject(KindNode, "CubeNode"));
    ASSERT_NE(cube, nullptr);
    // A copy, because render() changes the node's transform in place.
    Matrix4 before = cube->localTransform();
    w.animationEnabled = false;
    // The time is set while animation is off and must have no effect. Switching animation on at
    // that same time then moves the cube, so the flag alone makes the difference.
    w.animationTime = 1000;
    ASSERT_TRUE(render({&w}));
    EXPECT_EQ(memcmp(before.m, cube->localTransform().m, sizeof before.m), 0);
    w.animationEnabled = true;
    ASSERT_TRUE(render({&w}));
    EXPECT_NE(memcmp(before.m, cube->localTransform().m, sizeof before.m), 0);
}

} // namespace
