// Label, image and overlay renderers: logic on the recording render
// context, pictures on wine's Direct3D over llvmpipe (an Xvfb of the
// test's own). Text comes from the scripted text engine, and for the label
// scene all back-ends share from the real one with Debian's fonts.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "D3d11Trace.h"
#include "D3dStoreRig.h"
#include "D3dFrameImage.h"
#include "D3dTestDisplay.h"
#include "KlyFontResourceDouble.h"
#include "RecordingRenderContext.h"
#include "ReferenceImage.h"
#include "ZorvBidiLabelScene.h"
#include "ZorvMemoryImages.h"
#include "ZorvScriptedTextEngine.h"
#include "ZorvTraceCapture.h"
#include "ZorvWidgetBuilder.h"
#include "rendercontext/RenderContextImpl.h"
#include "rendercore/D3d11RenderCore.h"
#include "widgets/D3d11ImageRenderer.h"
#include "zorv/ImageGeometry.h"
#include "widgets/D3d11LabelRenderer.h"
#include "widgets/D3d11OverlayRenderer.h"
#include "widgets/D3d11RectangleRenderer.h"

using namespace zorv::d3d11;
using zorv::WidgetCache;
using zorvd3dtest::RecordingRenderContext;
using zorvd3dtest::StoreRig;
using zorvtest::Image;
using zorvtest::WidgetBuilder;

namespace {

class FakeFonts : public zorv::FontSource
{
public:
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        if (handle == 0)
            return nullptr;
        font.addRef();
        return &font;
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override
    {
        font.addRef();
        return &font;
    }
    KlyTextEngine* textEngine() override { return withEngine ? &engine : nullptr; }
    klytest::FontResourceDouble font{"fake.ttf", 12};
    zorvtest::ScriptedTextEngine engine;
    bool withEngine = true;
};

size_t countSince(RecordingRenderContext const& rc, size_t from, std::string const& prefix)
{
    size_t n = 0;
    for (size_t i = from; i < rc.log.size(); ++i)
        n += rc.log[i].compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// Labels: one texture and buffer per atlas, one draw per label and atlas
// it uses, none for a label without glyphs.
TEST(D3d11LabelRendererTest, AtlasesAreSynchronisedAndEachLabelDrawsPerAtlas)
{
    RecordingRenderContext rc;
    StoreRig rig(rc);
    FakeFonts fonts;
    fonts.engine.scripts['X'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    fonts.engine.scripts['Y'] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    LabelRenderer labels(128, 128, 10);
    labels.setFontSource(&fonts);
    ASSERT_TRUE(labels.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache& view = *rig.store->defaultViewCache();

    WidgetBuilder w;
    w.label(0, 0, 100, 20, "ab");
    WidgetCache& two = w.label(0, 40, 300, 200, "XY");
    w.label(0, 80, 100, 20, "");
    WidgetBuilder::clipTo(two, 0, 0, 50, 50);
    std::vector<WidgetCache*> all = w.all();
    size_t mark = rc.log.size();
    ASSERT_TRUE(labels.update(all.data(), 3, nullptr, view, *rig.store, *rig.commands, rig.frame));
    ASSERT_TRUE(labels.render(all.data(), 3, view, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(labels.atlasCount(), 2u);
    // Two one-channel dynamic atlas textures; one draw for "ab", two for
    // "XY" (one per atlas), none for "".
    EXPECT_EQ(countSince(rc, mark, "createTexture2D(128x128 levels 1 slices 1 format 61 usage 2"), 2u);
    EXPECT_EQ(countSince(rc, mark, "draw("), 3u);
    // The clipped label's draws set its clip rectangle.
    EXPECT_EQ(countSince(rc, mark, "setScissorRect(0 0 50 50)"), 2u);

    // An unchanged frame uploads nothing and draws the same.
    mark = rc.log.size();
    ASSERT_TRUE(labels.update(all.data(), 3, nullptr, view, *rig.store, *rig.commands, rig.frame));
    ASSERT_TRUE(labels.render(all.data(), 3, view, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(countSince(rc, mark, "updateTexture"), 0u);
    EXPECT_EQ(countSince(rc, mark, "draw("), 3u);

    // A label command that cannot be allocated is traced; the others draw.
    {
        zorvtest::TraceCapture capture({&KLY_ZORV_OutOfMemory});
        rig.frame.failAfter(0);
        EXPECT_FALSE(labels.render(all.data(), 3, view, *rig.store, *rig.commands, rig.frame));
        rig.frame.failAfter(-1);
        EXPECT_TRUE(capture.has(KLY_TRACE_ID_ZORV_OutOfMemory, kly::tracing::TraceLevelError,
                                "[LabelRenderer::drawLabel]: Could not allocate memory for command.\n"));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    labels.release(all.data(), 3, *rig.store, *rig.commands);
    labels.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(fonts.engine.liveResults, 0);
}

// When the glyph cache drops from three atlases to two, texture 2 and
// vertex buffer 2 are released in the next update.
TEST(D3d11LabelRendererTest, AtlasesThatGoAwayAreReleased)
{
    RecordingRenderContext rc;
    StoreRig rig(rc);
    FakeFonts fonts;
    for (char c : {'X', 'Y', 'Z'})
        fonts.engine.scripts[static_cast<uint32_t>(c)] = zorvtest::ScriptedTextEngine::Script{100, 100, 0, 100, false};
    LabelRenderer labels(128, 128, 1);
    labels.setFontSource(&fonts);
    ASSERT_TRUE(labels.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache& view = *rig.store->defaultViewCache();
    WidgetBuilder w;
    WidgetCache& label = w.label(0, 0, 400, 200, "XYZ");
    // A second label whose text changes every frame makes every pass lay
    // out again, which is when released glyphs age out.
    WidgetCache& changing = w.label(0, 300, 400, 200, "X");
    std::vector<WidgetCache*> all = w.all();
    ASSERT_TRUE(labels.update(all.data(), 2, nullptr, view, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    ASSERT_EQ(labels.generic().glyphCache().atlasCount(), 3u);
    ASSERT_NE(labels.atlasTexture(2), nullptr);
    ASSERT_NE(labels.atlasVertices(2), nullptr);

    w.setText(label, "XY");
    for (int frame = 0; frame < 20 && labels.generic().glyphCache().atlasCount() > 2; ++frame)
    {
        w.setText(changing, frame % 2 == 0 ? "Y" : "X");
        ASSERT_TRUE(labels.update(all.data(), 2, nullptr, view, *rig.store, *rig.commands, rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    ASSERT_EQ(labels.generic().glyphCache().atlasCount(), 2u);
    // The next update releases the third atlas's texture and buffer.
    w.setText(changing, "XY");
    ASSERT_TRUE(labels.update(all.data(), 2, nullptr, view, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(labels.atlasTexture(2), nullptr);
    EXPECT_EQ(labels.atlasVertices(2), nullptr);
    EXPECT_NE(labels.atlasTexture(1), nullptr);
    labels.release(all.data(), 2, *rig.store, *rig.commands);
    labels.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

// Images: RGBA textures cached under the resource; a new resource releases
// the old texture and the nine-patch buffers before loading; the opaque
// pipeline only for an opaque image at accumulated alpha exactly 1.
TEST(D3d11ImageRendererTest, CachesTexturesAndPicksBlendingByAlpha)
{
    RecordingRenderContext rc;
    StoreRig rig(rc);
    ImageRenderer images;
    ASSERT_TRUE(images.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache& view = *rig.store->defaultViewCache();
    zorvtest::MemoryImageLoader loader;
    loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 2, 2, 6,
                                                 std::vector<uint8_t>(12, 9));
    // A 6 x 6 nine-patch image stretching its middle row and column.
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 6, 6, 24,
                                                 std::vector<uint8_t>(144, 200), false, {{2, 4}}, {{2, 4}});

    struct Case
    {
        char const* name;
        float alpha;
        bool opaqueClass;
    };
    Case const cases[] = {{"alpha 1", 1.0f, true}, {"alpha 0.999", 0.999f, false}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        WidgetBuilder w;
        WidgetCache& widget = w.image(0, 0, 20, 20, 1);
        widget.color.a = c.alpha;
        std::vector<WidgetCache*> all = w.all();
        size_t const mark = rc.log.size();
        ASSERT_TRUE(images.update(all.data(), 1, &loader, view, *rig.store, *rig.commands, rig.frame));
        ASSERT_NE(ImageRenderer::imageCache(widget), nullptr);
        EXPECT_EQ(widget.renderData[ImageRenderer::kMarkerWord], reinterpret_cast<void*>(1));
        ASSERT_TRUE(images.render(all.data(), 1, view, *rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.commands->draw.count, 1u);
        EXPECT_EQ(rig.commands->draw.entries[0].high & 0xFFFFFFu, c.opaqueClass ? 1u : 0u);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        // The second widget of the same image finds the cached texture.
        EXPECT_LE(countSince(rc, mark, "createTexture2D(2x2 levels 1 slices 1 format 28"), 1u);
        EXPECT_EQ(countSince(rc, mark, "draw(4, 0)"), 1u);

        // A new resource: the old texture goes before the new one is made,
        // and the nine-patch grid is drawn indexed.
        widget.image.resource = 2;
        size_t const swap = rc.log.size();
        ASSERT_TRUE(images.update(all.data(), 1, &loader, view, *rig.store, *rig.commands, rig.frame));
        ASSERT_TRUE(images.render(all.data(), 1, view, *rig.store, *rig.commands, rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        ImageCache const* cache = ImageRenderer::imageCache(widget);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->resource, 2u);
        EXPECT_NE(cache->ninePatchVertices, nullptr);
        EXPECT_EQ(cache->indexCount, zorv::NinePatchHelper::indexCount(4, 4));
        EXPECT_EQ(countSince(rc, swap, "drawIndexed(" + std::to_string(cache->indexCount) + ", 0, 0)"), 1u);
        // Back to the first image: the grid's buffers are released first.
        widget.image.resource = 1;
        size_t const back = rc.log.size();
        ASSERT_TRUE(images.update(all.data(), 1, &loader, view, *rig.store, *rig.commands, rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        EXPECT_EQ(ImageRenderer::imageCache(widget)->ninePatchVertices, nullptr);
        EXPECT_GE(countSince(rc, back, "releaseObject"), 2u);
        images.release(all.data(), 1, *rig.store, *rig.commands);
        EXPECT_EQ(widget.renderData[ImageRenderer::kCacheWord], nullptr);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    images.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

// Nine-patch grids follow their widgets: two widgets of one image each get a
// grid of their own size (the second finds the texture cached), a resized
// widget gets its grid rebuilt, and a grid whose ranges cannot be built is
// not drawn.
TEST(D3d11ImageRendererTest, EachWidgetGetsTheGridOfItsSize)
{
    RecordingRenderContext rc;
    StoreRig rig(rc);
    ImageRenderer images;
    ASSERT_TRUE(images.init(*rig.store, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache& view = *rig.store->defaultViewCache();
    zorvtest::MemoryImageLoader loader;
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 6, 6, 24,
                                                 std::vector<uint8_t>(144, 200), false, {{2, 4}}, {{2, 4}});
    // A range past the image's last pixel: no grid can be built.
    loader.images[3] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 6, 6, 24,
                                                 std::vector<uint8_t>(144, 200), false, {{2, 9}}, {});
    WidgetBuilder w;
    WidgetCache& first = w.image(0, 0, 20, 20, 2);
    WidgetCache& second = w.image(0, 0, 40, 10, 2);
    std::vector<WidgetCache*> all = w.all();
    auto frame = [&]() {
        size_t const mark = rc.log.size();
        EXPECT_TRUE(images.update(all.data(), static_cast<uint32_t>(all.size()), &loader, view, *rig.store,
                                  *rig.commands, rig.frame));
        EXPECT_TRUE(images.render(all.data(), static_cast<uint32_t>(all.size()), view, *rig.store, *rig.commands,
                                  rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        return mark;
    };
    auto gridOf = [](WidgetCache const& widget) { return ImageRenderer::imageCache(widget); };

    size_t mark = frame();
    EXPECT_EQ(countSince(rc, mark, "createTexture2D("), 1u);
    std::string const indexed = "drawIndexed(" + std::to_string(zorv::NinePatchHelper::indexCount(4, 4)) + ", 0, 0)";
    EXPECT_EQ(countSince(rc, mark, indexed), 2u);
    for (WidgetCache* widget : all)
    {
        ImageCache const* c = gridOf(*widget);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->ninePatchVertices, nullptr);
        EXPECT_EQ(c->grid.width, widget->width);
        EXPECT_EQ(c->grid.height, widget->height);
    }
    EXPECT_NE(gridOf(first)->ninePatchVertices, gridOf(second)->ninePatchVertices);

    // Unchanged: no grid is built again.
    mark = frame();
    EXPECT_EQ(countSince(rc, mark, "createBuffer("), 0u);
    // The second widget grows: its grid alone is rebuilt.
    second.width = 60;
    mark = frame();
    EXPECT_EQ(countSince(rc, mark, "createBuffer("), 2u);
    EXPECT_EQ(gridOf(second)->grid.width, 60);
    EXPECT_EQ(gridOf(first)->grid.width, 20);
    EXPECT_EQ(countSince(rc, mark, indexed), 2u);

    // A grid that cannot be built: that widget is not drawn at all.
    second.image.resource = 3;
    mark = frame();
    EXPECT_EQ(gridOf(second)->grid.failed, 1u);
    EXPECT_EQ(countSince(rc, mark, indexed), 1u);
    EXPECT_EQ(countSince(rc, mark, "draw(4, 0)"), 0u);

    images.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    images.shutdown(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

// The overlay: nothing for an empty text; a text growing inside the spare
// eighth rewrites the glyph buffer, beyond it the buffer is made anew;
// without a text engine it comes up empty.
TEST(D3d11OverlayRendererTest, GlyphBufferKeepsAnEighthOfSpareRoom)
{
    RecordingRenderContext rc;
    StoreRig rig(rc);
    FakeFonts fonts;
    OverlayRenderer overlay;
    ASSERT_TRUE(overlay.init(*rig.store, fonts, 480, *rig.commands, rig.frame));
    ASSERT_EQ(rig.run(), zorv::kCommandDone);
    ViewCache& view = *rig.store->defaultViewCache();

    kly::container::String lines[8];
    ASSERT_TRUE(overlay.update(lines, *rig.store, *rig.commands, rig.frame));
    EXPECT_EQ(overlay.textLength(), 8u); // the eight line feeds
    lines[0].appendUTF8("abcdefgh");
    size_t mark = rc.log.size();
    ASSERT_TRUE(overlay.update(lines, *rig.store, *rig.commands, rig.frame));
    uint32_t const size = 96u * 16u;
    EXPECT_EQ(overlay.glyphCapacity(), size + size / 8);
    ASSERT_TRUE(overlay.draw(view, *rig.store, *rig.commands));
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
    EXPECT_EQ(countSince(rc, mark, "createBuffer(" + std::to_string(size + size / 8)), 1u);
    EXPECT_EQ(countSince(rc, mark, "draw(4, 0)"), 1u);

    struct Step
    {
        char const* add;
        size_t created;
    };
    // 16 characters: capacity 1728 bytes = 18 characters.
    Step const steps[] = {{"i", 0}, {"j", 0}, {"k", 1}};
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.add);
        lines[0].appendUTF8(s.add);
        mark = rc.log.size();
        ASSERT_TRUE(overlay.update(lines, *rig.store, *rig.commands, rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
        EXPECT_EQ(countSince(rc, mark, "createBuffer("), s.created);
    }
    overlay.release(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);

    FakeFonts noEngine;
    noEngine.withEngine = false;
    OverlayRenderer empty;
    EXPECT_TRUE(empty.init(*rig.store, noEngine, 480, *rig.commands, rig.frame));
    ASSERT_TRUE(empty.update(lines, *rig.store, *rig.commands, rig.frame));
    ASSERT_TRUE(empty.draw(view, *rig.store, *rig.commands));
    EXPECT_EQ(rig.commands->draw.count, 0u);
    empty.release(*rig.store, *rig.commands, rig.frame);
    EXPECT_EQ(rig.run(), zorv::kCommandDone);
}

// On the device: images (RGB, a gray image drawn gray, a nine-patch),
// labels and the overlay over rectangles, through the render core.
TEST(D3d11WidgetSceneTest, ImagesLabelsAndTheOverlayOverAScene)
{
    zorvd3dtest::TestDisplay display(96, 64);
    zorvtest::GuardedAllocator allocator;
    RenderContextImpl* context = RenderContextImpl::create(allocator, &display);
    ASSERT_NE(context, nullptr);
    {
        StoreRig rig(*context);
        FakeFonts fonts;
        fonts.engine.scripts['X'] = zorvtest::ScriptedTextEngine::Script{8, 8, 0, 8, false};
        RectangleRenderer rects;
        ImageRenderer images;
        LabelRenderer labels(128, 128, 10);
        labels.setFontSource(&fonts);
        NullWidgetRenderer models;
        RenderCore core(rects, images, labels, models);
        OverlayRenderer overlay;
        ASSERT_TRUE(core.init(*rig.store, nullptr, *rig.commands, rig.frame));
        ASSERT_TRUE(overlay.init(*rig.store, fonts, 64, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);

        zorvtest::MemoryImageLoader loader;
        std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
        loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 2, 2, 6, rgb);
        loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_GRAY, KLY_PIXEL_GRAY, 2, 2, 2,
                                                     std::vector<uint8_t>(4, 128));
        std::vector<uint8_t> patch(6 * 6 * 4, 0);
        for (size_t i = 0; i < patch.size(); i += 4)
        {
            patch[i + 2] = 255;
            patch[i + 3] = 255;
        }
        loader.images[3] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 6, 6, 24, patch, true,
                                                     {{2, 4}}, {{2, 4}});

        WidgetBuilder w;
        w.rectangle(0, 0, 96, 64, 0x404040FF);
        w.image(4, 4, 16, 16, 1);
        w.image(24, 4, 16, 16, 2);
        w.image(44, 4, 30, 20, 3);
        w.label(4, 30, 60, 20, "XX", 1, 0xFF0000FF);
        zorv::WidgetTable* table = nullptr;
        ASSERT_TRUE(zorv::WidgetTable::create(rig.frame, table));
        ASSERT_TRUE(w.fill(*table));
        ASSERT_TRUE(core.update(*table, &loader, *rig.store, *rig.commands, rig.frame));
        ASSERT_TRUE(core.render(*table, *rig.store, *rig.commands, rig.frame));
        kly::container::String lines[8];
        lines[0].appendUTF8("!");
        ASSERT_TRUE(overlay.update(lines, *rig.store, *rig.commands, rig.frame));
        ASSERT_TRUE(overlay.draw(*rig.store->defaultViewCache(), *rig.store, *rig.commands));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);

        Image const actual = zorvd3dtest::backBufferImage(*context, 96, 64);
        ASSERT_EQ(actual.pixels.size(), 96u * 64u * 4u);
        // The gray image is drawn gray, the nine-patch blue edge to edge.
        uint8_t const* gray = actual.at(32, 12);
        EXPECT_NEAR(gray[0], 128, 2);
        EXPECT_NEAR(gray[1], 128, 2);
        EXPECT_NEAR(gray[2], 128, 2);
        uint8_t const* patchPixel = actual.at(45, 5);
        EXPECT_EQ(patchPixel[2], 255);
        EXPECT_EQ(patchPixel[0], 0);
        uint8_t const* patchEnd = actual.at(72, 22);
        EXPECT_EQ(patchEnd[2], 255);
        zorvtest::Comparison const ref = zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, "widget_frame", actual);
        EXPECT_TRUE(ref.equal) << ref.text;

        zorv::WidgetTable::destroy(rig.frame, table);
        std::vector<WidgetCache*> all = w.all();
        for (WidgetCache* c : all)
            core.releaseWidgetCache(*c, *rig.store, *rig.commands);
        overlay.release(*rig.store, *rig.commands, rig.frame);
        core.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    RenderContextImpl::destroy(allocator, context);
}

// On the device: the label scene every back-end shares, Latin and Arabic
// in the real fonts through the render core, against the OpenGL ES frame of
// the same scene on Linux (the render core's shared reference).
TEST(D3d11WidgetSceneTest, LatinAndArabicLabelsMatchTheGlesFrame)
{
    uint32_t const width = zorvtest::kBidiSceneWidth, height = zorvtest::kBidiSceneHeight;
    zorvd3dtest::TestDisplay display(width, height);
    zorvtest::GuardedAllocator allocator;
    RenderContextImpl* context = RenderContextImpl::create(allocator, &display);
    ASSERT_NE(context, nullptr);
    {
        StoreRig rig(*context);
        zorvtest::BidiSceneFonts fonts(allocator);
        ASSERT_NE(fonts.engine, nullptr);
        RectangleRenderer rects;
        NullWidgetRenderer images, models;
        LabelRenderer labels(256, 512, 1000);
        labels.setFontSource(&fonts);
        RenderCore core(rects, images, labels, models);
        ASSERT_TRUE(core.init(*rig.store, nullptr, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);

        WidgetBuilder w;
        w.rectangle(0, 0, static_cast<int>(width), static_cast<int>(height), 0xFFFFFFFF);
        zorvtest::addBidiLabels(w);
        zorv::WidgetTable* table = nullptr;
        ASSERT_TRUE(zorv::WidgetTable::create(rig.frame, table));
        ASSERT_TRUE(w.fill(*table));
        ASSERT_TRUE(core.update(*table, nullptr, *rig.store, *rig.commands, rig.frame));
        ASSERT_TRUE(core.render(*table, *rig.store, *rig.commands, rig.frame));
        EXPECT_EQ(rig.run(), zorv::kCommandDone);

        Image const actual = zorvd3dtest::backBufferImage(*context, width, height);
        ASSERT_EQ(actual.pixels.size(), size_t(width) * height * 4u);
        zorvtest::Comparison const ref = zorvtest::compareWithReference(
            KLY_ZORV_SHARED_REFERENCE_DIR, zorvtest::kBidiSceneReference, actual, 2, 4);
        EXPECT_TRUE(ref.equal) << ref.text;

        zorv::WidgetTable::destroy(rig.frame, table);
        std::vector<WidgetCache*> all = w.all();
        for (WidgetCache* c : all)
            core.releaseWidgetCache(*c, *rig.store, *rig.commands);
        core.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    RenderContextImpl::destroy(allocator, context);
}

} // namespace
