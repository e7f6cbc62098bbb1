// Labels and images with real resources: a DejaVu Sans font resource and PNG
// images written by the test-support writer, drawn by the render list into a
// memory window. Each frame is compared with its reference image beside the
// tests, and probes say what the frame must show.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../core/images/tests/image_test_support.h"
#include "KlyImageResourceLoader.h"
#include "KlyOpenVGFont.h"
#include "KlyTextEngineImpl.h"
#include "kvg/KvgEGL.h"
#include "loader/KlyInterfaceToken.h"
#include "openvg_render_fixture.h"

using namespace kly::openvg;
using klytest::FakeWidget;
using namespace vgrendertest;

namespace {

uint32_t const kWhite = 0xFFFFFFFFu;

// A 32 x 16 image of four 16 x 8 quadrants: red, green over blue, white.
klytest::ImageBytes quadrants()
{
    klytest::PngImage png;
    png.colorType = 6;
    png.width = 32;
    png.height = 16;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
        {
            uint32_t c = y < 8 ? (x < 16 ? kRed : kGreen) : (x < 16 ? kBlue : kWhite);
            for (int shift = 24; shift >= 0; shift -= 8)
                png.rows.push_back(static_cast<uint8_t>(c >> shift));
        }
    return klytest::writePng(png);
}

// The model of the tests: record 0 the quadrant image, record 1 DejaVu Sans
// at 20 pixels.
struct Resources
{
    Resources() : model(files(folder), {"quadrants.png"}, {}, {}, {{"DejaVuSans.ttf", 20}})
    {
        model.resourcer.registerInterface(static_cast<KlyImageDecoder*>(&model.decoder), KLY_IID_IMAGE_DECODER,
                                          KLY_INTERFACE_TOKEN);
    }
    static imgtest::TempFolder const& files(imgtest::TempFolder& folder)
    {
        folder.write("quadrants.png", quadrants());
        std::filesystem::copy_file(KLY_FONT_DEJAVU_SANS, folder.file("DejaVuSans.ttf"));
        return folder;
    }
    // A handle of its own reference to record i.
    KlyResourceHandle handle(unsigned record)
    {
        KlyResourceHandle h;
        h.reset(model.resourcer.getResource(record), &model.resourcer);
        return h;
    }

    imgtest::TempFolder folder;
    imgtest::ImageModel model;
};

// A scene in a memory window whose render list loads images through the
// image resource loader and draws text with the font and the text engine.
struct ContentScene : DrawnScene
{
    ContentScene(Resources& r, int32_t width, int32_t height)
        : DrawnScene(nullptr, width, height, true), resources(r), loader(vg), font(vg),
          engine(KlyTextEngineImpl::create())
    {
        font.setTextEngine(engine);
        context.resourcer = &r.model.resourcer;
        context.images = &loader;
        context.font = &font;
        list.init(width, height, 0, &connector, abstractor.get());
    }
    ~ContentScene()
    {
        list.clear();
        font.clear();
        loader.shutdown(&resources.model.resourcer);
        KlyTextEngineImpl::destroy(engine);
    }
    FakeWidget& label(int32_t x, int32_t y, int32_t w, int32_t h, char const* text, int32_t horizontal)
    {
        FakeWidget& l = add(m.label, x, y, w, h);
        l.props.count = 16;
        l.props.strings[m.widgetProperty(m.label, "text")] = text;
        l.props.colours[m.widgetProperty(m.label, "textColor")] = kRed;
        l.props.fonts[m.widgetProperty(m.label, "font")] = resources.handle(1);
        l.props.numbers[m.widgetProperty(m.label, "horizontalAlign")] = horizontal;
        l.props.numbers[m.widgetProperty(m.label, "verticalAlign")] = 0;
        return l;
    }
    FakeWidget& image(int32_t x, int32_t y, int32_t w, int32_t h, int32_t mode, int32_t horizontal, int32_t vertical)
    {
        FakeWidget& i = add(m.image, x, y, w, h);
        i.props.count = 16;
        i.props.images[m.widgetProperty(m.image, "image")] = resources.handle(0);
        i.props.numbers[m.widgetProperty(m.image, "horizontalAlign")] = horizontal;
        i.props.numbers[m.widgetProperty(m.image, "verticalAlign")] = vertical;
        m.feature(i, "ScaleMode").props.numbers[m.featureProperty("ScaleMode", "scaleMode")] = mode;
        return i;
    }
    // Draws every layer, presents the frame and reads the memory window.
    zorvtest::Image frame()
    {
        gl.clear(0, 0, 0, 0);
        for (int i = 0; i < KlyRenderer::kLayers; ++i)
            if (list.hasLayer(i))
                list.drawLayer(i);
        zorvtest::Image out;
        EXPECT_EQ(EGL_TRUE, kvgEglSwapBuffers(gl.display(), gl.surface()));
        out.width = static_cast<uint32_t>(list.width());
        out.height = static_cast<uint32_t>(list.height());
        out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
        EXPECT_EQ(1, kvgReadMemoryWindow(gl.window(), out.pixels.data(), static_cast<int32_t>(out.width * 4)));
        return out;
    }

    Resources& resources;
    KlyImageResourceLoader loader;
    KlyOpenVGFont font;
    KlyTextEngineImpl* engine;
};

struct Probe
{
    int32_t x, y;
    uint32_t rgba;
};

void expectProbes(zorvtest::Image const& image, std::vector<Probe> const& probes)
{
    for (Probe const& p : probes)
        EXPECT_EQ(kvgtest::pixel(image, static_cast<uint32_t>(p.x), static_cast<uint32_t>(p.y)), p.rgba)
            << p.x << "," << p.y;
}

// Pixels of the frame that are not transparent, inside or outside a box.
void countDrawn(zorvtest::Image const& image, int32_t x, int32_t y, int32_t w, int32_t h, unsigned& inside,
                unsigned& outside)
{
    inside = outside = 0;
    for (uint32_t py = 0; py < image.height; ++py)
        for (uint32_t px = 0; px < image.width; ++px)
        {
            if (image.at(px, py)[3] == 0)
                continue;
            bool in = int32_t(px) >= x && int32_t(px) < x + w && int32_t(py) >= y && int32_t(py) < y + h;
            ++(in ? inside : outside);
        }
}

} // namespace

TEST(OpenVGRenderContent, LabelsWithBorderRoundingAndOverflow)
{
    // Labels at (10, 6) in a 120 x 56 frame, red text in DejaVu Sans 20.
    struct Case
    {
        char const* reference;
        int32_t w, h;
        char const* text;
        int32_t horizontal;
        int32_t thickness;
        int32_t arc;
        bool scissored;
        std::vector<Probe> probes;
    } const cases[] = {
        // Border ring in blue around the centred text.
        {"openvg_label_bordered", 100, 44, "Kly", 1, 3, 0, false, {{10, 6, kBlue}, {109, 49, kBlue}, {14, 28, 0}}},
        // Rounded: the corners of the ring stay empty, its straight parts are drawn.
        {"openvg_label_rounded", 100, 44, "Kly", 1, 3, 20, false,
         {{10, 6, 0}, {109, 49, 0}, {60, 6, kBlue}, {10, 28, kBlue}}},
        // Text taller than the widget: cut at the widget's inner box, the
        // ring and everything around the widget untouched.
        {"openvg_label_overflow", 60, 16, "Kly OpenVG renderer", 0, 2, 0, true,
         {{10, 14, kBlue}, {69, 14, kBlue}, {30, 6, kBlue}, {30, 21, kBlue}}},
    };
    Resources resources;
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.reference);
        ContentScene s(resources, 120, 56);
        ASSERT_TRUE(s.gl.ready());
        FakeWidget& l = s.label(10, 6, k.w, k.h, k.text, k.horizontal);
        s.border(l, k.thickness, kBlue);
        if (k.arc != 0)
            s.rounded(l, k.arc, k.arc);
        s.process();
        LabelObject* o = static_cast<LabelObject*>(s.list.findRenderObject(&l));
        ASSERT_NE(o, nullptr);
        EXPECT_GT(o->textWidth, 20);
        EXPECT_GT(o->textHeight, 10);
        zorvtest::Image frame = s.frame();
        EXPECT_EQ(o->scissored, k.scissored);
        expectProbes(frame, k.probes);
        // Red text inside the ring, nothing outside the widget.
        unsigned inside = 0, outside = 0;
        countDrawn(frame, 10, 6, k.w, k.h, inside, outside);
        EXPECT_EQ(outside, 0u);
        unsigned red = 0;
        for (int32_t y = 6 + k.thickness; y < 6 + k.h - k.thickness; ++y)
            for (int32_t x = 10 + k.thickness; x < 10 + k.w - k.thickness; ++x)
                red += kvgtest::pixel(frame, static_cast<uint32_t>(x), static_cast<uint32_t>(y)) == kRed ? 1 : 0;
        EXPECT_GT(red, 20u);
        zorvtest::Comparison c = zorvtest::compareWithReference(OPENVG_REFERENCE_DIR, k.reference, frame, 2, 24);
        EXPECT_TRUE(c.equal) << c.text;
    }
}

TEST(OpenVGRenderContent, ImagesInEachScaleModeAndLayout)
{
    // The 32 x 16 quadrant image (red, green / blue, white) in widgets at
    // (4, 4) of a 48 x 48 frame; probes at quadrant centres.
    struct Case
    {
        char const* reference;
        int32_t w, h, mode, horizontal, vertical;
        std::vector<Probe> probes;
    } const cases[] = {
        // Wider and shorter than the box, centred: 4 columns cut on each
        // side, 4 rows down.
        {"openvg_image_wider_shorter", 24, 24, 0, 1, 0,
         {{8, 12, kRed}, {24, 12, kGreen}, {8, 20, kBlue}, {24, 20, kWhite}, {8, 6, 0}, {8, 26, 0}}},
        // Narrower and shorter, right and bottom: at (8, 24) in the box.
        {"openvg_image_narrower_shorter", 40, 40, 0, 2, 2,
         {{10, 30, 0}, {16, 32, kRed}, {40, 32, kGreen}, {16, 40, kBlue}, {40, 40, kWhite}, {16, 26, 0}}},
        // Narrower and taller, centred: 4 rows cut at the top and bottom.
        {"openvg_image_narrower_taller", 40, 8, 0, 1, 0,
         {{6, 6, 0}, {12, 5, kRed}, {36, 5, kGreen}, {12, 10, kBlue}, {36, 10, kWhite}, {12, 13, 0}}},
        // Wider and taller, centred and bottom: the middle 16 columns of the
        // lower half.
        {"openvg_image_wider_taller", 16, 8, 0, 1, 2,
         {{6, 8, kBlue}, {16, 8, kWhite}, {10, 13, 0}, {21, 8, 0}}},
        // Stretched over the whole box.
        {"openvg_image_stretched", 24, 24, 1, 1, 0,
         {{5, 5, kRed}, {26, 5, kGreen}, {5, 26, kBlue}, {26, 26, kWhite}}},
        // Kept in aspect: 40 x 20, centred vertically at y 10 of the box.
        {"openvg_image_keep_ratio", 40, 40, 2, 1, 0,
         {{10, 10, 0}, {10, 18, kRed}, {38, 18, kGreen}, {10, 30, kBlue}, {38, 30, kWhite}, {10, 38, 0}}},
        // Kept in aspect in a box narrower than the image but wider than the
        // scaled image: 16 x 8, centred horizontally at x 6 of the box (not
        // moved to its left edge).
        {"openvg_image_keep_ratio_narrow", 28, 8, 2, 1, 0,
         {{6, 8, 0}, {12, 6, kRed}, {20, 6, kGreen}, {12, 10, kBlue}, {20, 10, kWhite}, {29, 8, 0}}},
    };
    Resources resources;
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.reference);
        ContentScene s(resources, 48, 48);
        ASSERT_TRUE(s.gl.ready());
        FakeWidget& i = s.image(4, 4, k.w, k.h, k.mode, k.horizontal, k.vertical);
        s.process();
        ImageObject* o = static_cast<ImageObject*>(s.list.findRenderObject(&i));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->imageWidth, 32u);
        EXPECT_EQ(o->imageHeight, 16u);
        zorvtest::Image frame = s.frame();
        expectProbes(frame, k.probes);
        unsigned inside = 0, outside = 0;
        countDrawn(frame, 4, 4, k.w, k.h, inside, outside);
        EXPECT_EQ(outside, 0u);
        EXPECT_GT(inside, 0u);
        zorvtest::Comparison c = zorvtest::compareWithReference(OPENVG_REFERENCE_DIR, k.reference, frame, 2, 8);
        EXPECT_TRUE(c.equal) << c.text;
    }
}

// A fill pattern of the 32 x 16 quadrant image over a 64 x 16 rectangle:
// the tile mode decides what lies right of the image (x 32 .. 63).
TEST(OpenVGRenderContent, FillPatternInEachTileMode)
{
    struct Case
    {
        char const* what;
        int32_t mode;
        int32_t tiling;
    } const cases[] = {
        {"0 repeat", 0, VG_TILE_REPEAT}, {"1 reflect", 1, VG_TILE_REFLECT}, {"2 pad", 2, VG_TILE_PAD},
        {"3 fill", 3, VG_TILE_FILL},     {"other repeat", 7, VG_TILE_REPEAT},
    };
    Resources resources;
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        ContentScene s(resources, 80, 16);
        ASSERT_TRUE(s.gl.ready());
        FakeWidget& r = s.add(s.m.rectangle, 0, 0, 64, 16, kRed);
        klytest::FakeFeature& f = s.m.feature(r, "FillPatternFeature");
        f.props.images[s.m.featureProperty("FillPatternFeature", "fillPattern")] = resources.handle(0);
        f.props.numbers[s.m.featureProperty("FillPatternFeature", "fillTileMode")] = k.mode;
        s.process();
        RectangleObject* o = static_cast<RectangleObject*>(s.list.findRenderObject(&r));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->fill().kind, FillPaint::kPattern);
        EXPECT_EQ(o->fill().tiling, k.tiling);
        EXPECT_FALSE(o->fill().isEmpty());
        zorvtest::Image frame = s.frame();
        auto at = [&](int32_t x, int32_t y) { return kvgtest::pixel(frame, uint32_t(x), uint32_t(y)); };
        for (int32_t y : {4, 12})
            for (int32_t x : {4, 20})
            {
                uint32_t right = at(32 + x, y);
                switch (k.tiling)
                {
                case VG_TILE_REPEAT: EXPECT_EQ(right, at(x, y)) << x << "," << y; break;
                case VG_TILE_REFLECT: EXPECT_EQ(right, at(31 - x, y)) << x << "," << y; break;
                case VG_TILE_PAD: EXPECT_EQ(right, at(31, y)) << x << "," << y; break;
                default: EXPECT_EQ(right, 0u) << x << "," << y; break;
                }
            }
        // The image itself in its own place: two colours per row.
        EXPECT_NE(at(4, 4), at(20, 4));
        EXPECT_NE(at(4, 4), 0u);
        EXPECT_EQ(at(70, 8), 0u);
    }
}
