// 2D widget scenes on Mesa's llvmpipe through a surfaceless pbuffer:
// rectangles, images, nine-patches, labels and the statistics overlay,
// checked analytically or against reference images.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "GlHarness.h"
#include "ZorvBidiLabelScene.h"
#include "KlyTextEngineImpl.h"
#include "ZorvMemoryImages.h"
#include "ZorvRemoteFramebufferDouble.h"
#include "ZorvWidgetBuilder.h"
#include "commands/FrameCommands.h"
#include "widgets/ImageRenderer.h"
#include "widgets/LabelRenderer.h"
#include "widgets/OverlayRenderer.h"
#include "widgets/RectangleRenderer.h"

namespace {

using namespace zorv;
using namespace zorv::gles20;
using zorvtest::Image;
using zorv::gles20::DataStore;
using zorv::gles20::Texture;
using zorv::gles20::LabelRenderer;
using zorv::gles20::ImageRenderer;

// Draws rectangle, image, label and overlay widgets through their renderers and checks the frame
// read back, by computed pixels or against reference images. The usual path is to init the
// renderer and run() so that its resources exist, build the widgets, clear, update where the
// renderer has that step, render, run() again and read frame(). These calls record into the
// fixture's command buffer, and the drawing happens in run(). Release and shutdown take the same
// buffer, so a last run() follows them while the renderer is still in scope.
constexpr uint32_t kWidth = 96;
constexpr uint32_t kHeight = 64;
std::string const kReferences = KLY_GLES_REFERENCE_DIR;

// Real fonts by path: the labels' DejaVu Sans at 14 pixels, the overlay's
// PT Sans Narrow for its font file.
class RealFonts : public FontSource
{
public:
    // The allocator is kept by reference and must outlive this object. The text engine belongs to
    // this object: textEngine() only lends it, and it is gone once the destructor has run, so a
    // font source is declared before the renderer that uses it.
    explicit RealFonts(Allocator& a) : m_allocator(a) { engine = KlyTextEngineImpl::create(); }
    ~RealFonts() override { KlyTextEngineImpl::destroy(engine); }
    // The handle is not looked up but passed on as the font size, so a label built with 14 gets
    // DejaVu Sans at 14 pixels.
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        return createFontFileResource(m_allocator, kly::container::String(KLY_FONT_DEJAVU_SANS),
                                      static_cast<uint32_t>(handle));
    }
    // The requested file name is ignored and only the size counts: the font is PT Sans Narrow
    // whatever the caller asks for.
    KlyFontResource* acquireFontFile(char const*, uint32_t size) override
    {
        return createFontFileResource(m_allocator, kly::container::String(KLY_FONT_PT_SANS_NARROW), size);
    }
    KlyTextEngine* textEngine() override { return engine; }
    KlyTextEngineImpl* engine;

private:
    Allocator& m_allocator;
};

struct WidgetsGl : zorvtest::GlStoreTest
{
    WidgetsGl() : GlStoreTest(kWidth, kHeight) {}
    RenderView& view() { return *store->defaultView(); }
};

// Room for eight statistics lines of a 480-pixel-high display.
struct OverlayGl : zorvtest::GlStoreTest
{
    OverlayGl() : GlStoreTest(360, 120) {}
    RenderView& view() { return *store->defaultView(); }
};

// Compares one pixel with a colour written as 0xRRGGBBAA. The shift runs 24, 16, 8, 0 for channels
// 0 to 3, so 0x808080FF is expected as 128, 128, 128, 255. The default tolerance of 2 leaves room
// for rounding in blending and filtering.
void expectPixel(Image const& img, uint32_t x, uint32_t y, uint32_t rgba, int tolerance = 2)
{
    uint8_t const* p = img.at(x, y);
    for (int c = 0; c < 4; ++c)
    {
        int want = static_cast<int>((rgba >> (24 - 8 * c)) & 0xFF);
        EXPECT_NEAR(p[c], want, tolerance) << "pixel " << x << "," << y << " channel " << c;
    }
}

} // namespace

TEST_F(WidgetsGl, OpaqueAndHalfRectanglesWithBordersAndClip)
{
    zorv::gles20::RectangleRenderer rects;
    ASSERT_TRUE(rects.init(*store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    zorvtest::WidgetBuilder w;
    w.rectangle(4, 4, 30, 20, 0xFF0000FF, 3, 0x0000FFFF);
    w.rectangle(40, 4, 20, 20, 0x00FF0080);
    // Fill and border are both half transparent, so they must not overlap. White under one layer
    // becomes 127, but under two it would become about 63, and the border would stand out as a
    // darker frame.
    w.rectangle(8, 30, 20, 20, 0x00000080, 2, 0x00000080);
    zorvtest::WidgetBuilder::clipTo(w.rectangle(64, 30, 24, 24, 0x000000FF), 70, 36, 80, 46);
    std::vector<WidgetCache*> all = w.all();
    clear(0xFFFFFFFF);
    ASSERT_TRUE(rects.render(all.data(), static_cast<uint32_t>(all.size()), view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image expected = Image::filled(kWidth, kHeight, 0xFFFFFFFF);
    expected.fill(4, 4, 34, 24, 0x0000FFFF);
    // The border lies inside the widget's rectangle: 30 x 20 at (4, 4) ends at (34, 24), and 3
    // pixels off each side leave the fill from (7, 7) to (31, 21).
    expected.fill(7, 7, 31, 21, 0xFF0000FF);
    // 0.502 green over white.
    expected.fill(40, 4, 60, 24, 0x7FFF7FFF);
    // Half-black fill and border: the same darkening everywhere.
    expected.fill(8, 30, 28, 50, 0x7F7F7FFF);
    // The 24 x 24 rectangle starts at (64, 30), but only the 10 x 10 pixels inside the clip may
    // change.
    expected.fill(70, 36, 80, 46, 0x000000FF);
    EXPECT_IMAGE(zorvtest::compareImages("widget_rectangles", expected, frame()));
    rects.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(WidgetsGl, ImagesInEveryModeAndAPaddedRgbImage)
{
    zorvtest::MemoryImageLoader loader;
    // RGB, width 3, stride 12: rows red green blue / white black gray.
    std::vector<uint8_t> padded = {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9,
                                   255, 255, 255, 0, 0, 0, 128, 128, 128, 9, 9, 9};
    // Each row has nine bytes of pixels and three of padding. If the stride were ignored, the
    // second row would start with the padding's (9, 9, 9) instead of white.
    loader.images[1] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 3, 2, 12, padded);
    std::vector<uint8_t> redBlue = {255, 0, 0, 0, 0, 255};
    loader.images[2] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 2, 1, 6, redBlue);
    zorv::gles20::ImageRenderer images;
    ASSERT_TRUE(images.init(*store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    zorvtest::WidgetBuilder w;
    w.image(2, 2, 3, 2, 1, 0);          // original size
    w.image(10, 10, 20, 10, 2, 1);      // fit
    w.image(40, 10, 20, 20, 2, 2, 1, 1); // keep aspect, centred: 20 x 10 at y 15
    w.image(70, 10, 8, 8, 1, 0, 1, 1);  // original size, centred in a larger widget
    std::vector<WidgetCache*> all = w.all();
    clear(0x000000FF);
    // The loader is passed to update() and not to render(), so the images have to be brought in
    // here before they can be drawn.
    ASSERT_TRUE(images.update(all.data(), 4, &loader, view(), *store, *buffer, frameHeap));
    ASSERT_TRUE(images.render(all.data(), 4, view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image f = frame();
    uint32_t const grid[2][3] = {{0xFF0000FF, 0x00FF00FF, 0x0000FFFF}, {0xFFFFFFFF, 0x000000FF, 0x808080FF}};
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x)
            expectPixel(f, 2 + x, 2 + y, grid[y][x]);
    // The image covers x 10 to 29 here. The probes sit near its two ends, away from the middle,
    // where filtering may mix red and blue.
    expectPixel(f, 11, 15, 0xFF0000FF);
    expectPixel(f, 28, 15, 0x0000FFFF);
    // The 20 x 10 image leaves (20 - 10) / 2 = 5 rows free above and below it. Rows 12 and 27 lie
    // in these bands and must keep the clear colour, while row 20 crosses the image.
    expectPixel(f, 41, 12, 0x000000FF);
    expectPixel(f, 41, 20, 0xFF0000FF);
    expectPixel(f, 58, 20, 0x0000FFFF);
    expectPixel(f, 41, 27, 0x000000FF);
    // 3 x 2 centred in 8 x 8: at (72.5, 13) .. offset by (2.5, 3).
    expectPixel(f, 70, 10, 0x000000FF);
    expectPixel(f, 73, 14, 0x000000FF, 255); // a texel edge: any colour
    // The image ends at x 75.5 and y 15, so the widget's last pixel must still be background: the
    // image was centred and not stretched.
    expectPixel(f, 77, 17, 0x000000FF);
    // The widgets' own resources are released first, while the renderer is still set up, and
    // shutdown then gives up what the renderer holds itself.
    images.release(all.data(), 4, *store, *buffer);
    images.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(WidgetsGl, NinePatchCornersKeepTheirColours)
{
    zorvtest::MemoryImageLoader loader;
    // 9 x 9: 3 x 3 corners red, green, blue, yellow; the rest white.
    std::vector<uint8_t> px(9 * 9 * 4, 255);
    // Paints a 3 x 3 block into the 9 x 9 image from a 0xRRGGBBAA colour. The cast keeps the low
    // byte of each shifted value. Pixels left out stay at 255 in all channels, opaque white.
    auto corner = [&](uint32_t x0, uint32_t y0, uint32_t rgba) {
        for (uint32_t y = y0; y < y0 + 3; ++y)
            for (uint32_t x = x0; x < x0 + 3; ++x)
                for (int c = 0; c < 4; ++c)
                    px[(y * 9 + x) * 4 + c] = static_cast<uint8_t>(rgba >> (24 - 8 * c));
    };
    corner(0, 0, 0xFF0000FF);
    corner(6, 0, 0x00FF00FF);
    corner(0, 6, 0x0000FFFF);
    corner(6, 6, 0xFFFF00FF);
    // The range 3 to 6 on both axes is the middle third, the part that may stretch. The coloured
    // corners lie wholly outside it.
    loader.images[5] = zorvtest::makeMemoryImage(KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 9, 9, 36, px, true, {{3, 6}},
                                                 {{3, 6}});
    zorv::gles20::ImageRenderer images;
    ASSERT_TRUE(images.init(*store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    zorvtest::WidgetBuilder w;
    w.image(40, 10, 27, 27, 5, 1);
    std::vector<WidgetCache*> all = w.all();
    clear(0x000000FF);
    ASSERT_TRUE(images.update(all.data(), 1, &loader, view(), *store, *buffer, frameHeap));
    ASSERT_TRUE(images.render(all.data(), 1, view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image f = frame();
    // The widget covers x 40 to 66 and y 10 to 36. Corners kept at 3 pixels cover x 40 to 42 and
    // 64 to 66, so 41 and 65 are their middles; rows 11 and 35 follow in the same way.
    expectPixel(f, 41, 11, 0xFF0000FF);
    expectPixel(f, 65, 11, 0x00FF00FF);
    expectPixel(f, 41, 35, 0x0000FFFF);
    expectPixel(f, 65, 35, 0xFFFF00FF);
    // The widget's centre comes from the stretched white middle, so no corner colour may reach it.
    expectPixel(f, 53, 23, 0xFFFFFFFF);
    images.release(all.data(), 1, *store, *buffer);
    images.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(WidgetsGl, LabelsInDejaVuMatchTheirReference)
{
    RealFonts fonts(heap);
    ASSERT_NE(fonts.engine, nullptr);
    zorv::gles20::LabelRenderer labels(256, 512, 1000);
    // The font source is set before init(). It is lent by address, so it has to stay alive as long
    // as the renderer uses it.
    labels.setFontSource(&fonts);
    ASSERT_TRUE(labels.init(*store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    zorvtest::WidgetBuilder w;
    w.label(2, 2, 90, 20, "Kly 2D", 14, 0x000000FF);
    w.label(2, 24, 90, 20, "Labels", 14, 0xC00000FF);
    std::vector<WidgetCache*> all = w.all();
    clear(0xFFFFFFFF);
    // Labels load no images here, so the loader argument is null. The fonts come from the source
    // set above.
    ASSERT_TRUE(labels.update(all.data(), 2, nullptr, view(), *store, *buffer, frameHeap));
    ASSERT_TRUE(labels.render(all.data(), 2, view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image f = frame();
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "labels_dejavu", f, 2, 4));
    labels.release(all.data(), 2, *store, *buffer);
    labels.shutdown(*store, *buffer, frameHeap);
    run();
}

// The label scene every back-end shares: this frame is the reference the
// Direct3D 11 frame under wine is compared with.
struct SharedSceneGl : zorvtest::GlStoreTest
{
    SharedSceneGl() : GlStoreTest(zorvtest::kBidiSceneWidth, zorvtest::kBidiSceneHeight) {}
};

TEST_F(SharedSceneGl, LatinAndArabicLabelsMatchTheSharedReference)
{
    zorvtest::BidiSceneFonts fonts(heap);
    ASSERT_NE(fonts.engine, nullptr);
    zorv::gles20::LabelRenderer labels(256, 512, 1000);
    labels.setFontSource(&fonts);
    ASSERT_TRUE(labels.init(*store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    zorvtest::WidgetBuilder w;
    zorvtest::addBidiLabels(w);
    std::vector<WidgetCache*> all = w.all();
    clear(0xFFFFFFFF);
    RenderView& view = *store->defaultView();
    ASSERT_TRUE(labels.update(all.data(), all.size(), nullptr, view, *store, *buffer, frameHeap));
    ASSERT_TRUE(labels.render(all.data(), all.size(), view, *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image f = frame();
    // Both labels have ink: the Arabic one is shaped, not blank.
    size_t inkTop = 0, inkBottom = 0;
    // Ink is a pixel whose red is below 128 on the white ground. Row 28 divides the two labels,
    // and the conditional picks which counter the increment applies to. A separate count for each
    // half keeps one label from making up for a blank one.
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
            if (f.at(x, y)[0] < 128)
                ++(y < 28 ? inkTop : inkBottom);
    EXPECT_GT(inkTop, 50u);
    EXPECT_GT(inkBottom, 50u);
    // This reference comes from the directory shared between back-ends, not from the one the other
    // tests here use.
    EXPECT_IMAGE(zorvtest::compareWithReference(KLY_ZORV_SHARED_REFERENCE_DIR, zorvtest::kBidiSceneReference, f, 2, 4));
    labels.release(all.data(), all.size(), *store, *buffer);
    labels.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(OverlayGl, OverlayInPtSansNarrowOnAHalfDarkBox)
{
    RealFonts fonts(heap);
    zorv::gles20::OverlayRenderer overlay;
    // 480 is the display height the overlay is set up for, not the height of this fixture's
    // surface, which is 120.
    ASSERT_TRUE(overlay.init(*store, fonts, 480, *buffer, frameHeap));
    ASSERT_TRUE(overlay.fontTable().isLoaded());
    ASSERT_EQ(run(), 0u);
    // A fixed statistics text in the overlay's own phrasing: the three-space
    // gaps, descenders ("y", "p", "Q", brackets) on the baseline of their
    // line.
    kly::container::String lines[8];
    char const* const texts[8] = {"Number   of   used   vertex buffers    7   size   7.95 kb",
                                  "Number   of   used   textures   6   size   228.44 kb",
                                  "Total memory   238kb",
                                  "Persistent  memory   232kb",
                                  "CPU Time [ms]   0.000000",
                                  "GPU Time  [ms]   0.000000",
                                  "Frame Time [ms]   16.500000",
                                  "OpenGLRenderer   QW Varnok KLY 6.3.1.115240"};
    for (int i = 0; i < 8; ++i)
        lines[i].appendUTF8(texts[i]);
    clear(0xFFFFFFFF);
    ASSERT_TRUE(overlay.update(lines, *store, *buffer, frameHeap));
    ASSERT_TRUE(overlay.render(view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    Image f = frame();
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "overlay_pt_sans_narrow", f, 2, 4));
    // Inside the box where no glyph is, white is darkened by exactly half:
    // most of the box's pixels are 127 or 128.
    float const* box = overlay.box();
    // Stops on a box without width before its edges are turned into pixel loops.
    ASSERT_LT(box[0], box[2]);
    uint32_t half = 0, total = 0;
    // The box's float edges are truncated to whole pixels. Half of 255 is 127.5, which may be
    // stored as 127 or 128, so both count, but only where green equals red. Pixels covered by
    // glyphs count in the total alone.
    for (uint32_t y = static_cast<uint32_t>(box[1]); y < static_cast<uint32_t>(box[3]); ++y)
        for (uint32_t x = static_cast<uint32_t>(box[0]); x < static_cast<uint32_t>(box[2]); ++x, ++total)
            half += (f.at(x, y)[0] == 127 || f.at(x, y)[0] == 128) && f.at(x, y)[1] == f.at(x, y)[0] ? 1 : 0;
    // Doubling the count tests for a strict majority without a division, and an empty box fails as
    // well, since 0 is not greater than 0.
    EXPECT_GT(half * 2, total) << half << " of " << total;
    overlay.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(WidgetsGl, OverlayAtHeight2000StillStarts)
{
    RealFonts fonts(heap);
    zorv::gles20::OverlayRenderer overlay;
    EXPECT_TRUE(overlay.init(*store, fonts, 2000, *buffer, frameHeap));
    // The size follows from the height passed to init(): the surface is only 64 pixels high, yet
    // the font is expected at 40.
    EXPECT_EQ(overlay.fontTable().fontSize(), 40u);
    run();
    overlay.shutdown(*store, *buffer, frameHeap);
    run();
}

TEST_F(WidgetsGl, ReadBackEqualsTheFrameBeforeTheSwap)
{
    zorv::gles20::RectangleRenderer rects;
    ASSERT_TRUE(rects.init(*store, *buffer, frameHeap));
    run();
    zorvtest::WidgetBuilder w;
    w.rectangle(10, 10, 20, 10, 0x00FF00FF);
    std::vector<WidgetCache*> all = w.all();
    clear(0x000000FF);
    ASSERT_TRUE(rects.render(all.data(), 1, view(), *store, *buffer, frameHeap));
    ASSERT_EQ(run(), 0u);
    // The frame is read before the send command is recorded, and nothing is drawn in between, so
    // both images show the same pixels.
    Image drawn = frame();
    zorvtest::RemoteFramebufferDouble remote;
    // record() puts the command into the buffer and returns it to be filled in. The target has to
    // be set before run() executes the command, and the double must live until then.
    SendToRemoteFBCommand* send = SendToRemoteFBCommand::record(*buffer);
    ASSERT_NE(send, nullptr);
    send->remote = &remote;
    ASSERT_EQ(run(), 0u);
    ASSERT_EQ(remote.frames.size(), 1u);
    // The pixels handed to the double pass through fromGL() to become an Image like the one from
    // frame(), so that the two can be compared.
    Image sent = Image::fromGL(kWidth, kHeight, remote.frames[0].pixels);
    EXPECT_IMAGE(zorvtest::compareImages("read_back", drawn, sent, 0));
    rects.shutdown(*store, *buffer, frameHeap);
    run();
}
