// Image resource objects: costs, the format table, raster drawing and touch
// masks, vector images from a .bvg fixture.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "KlyBvg.h"
#include "KlyImageFixtures.h"
#include "KlyMappedFileData.h"
#include "KlyResourceAlloc.h"
#include "KlyOpenVGImageObjects.h"
#include "KlyVectorImageData.h"
#include "KlyVectorImageDecoderImpl.h"
#include "KvgTestScene.h"

using namespace kly::openvg;

namespace {

// A decoded .bvg fixture.
class Decoded
{
public:
    // Runs the real decoding path: the fixture's bytes go to a file in the temporary folder, the
    // file is mapped, and the decoder fills m_data from it. Failures are reported with EXPECT,
    // since a constructor cannot use ASSERT, so a test must check record() for null before using
    // it.
    explicit Decoded(klytest::BvgFile const& file) : m_data(KLY_RESOURCE_NO_TYPE, nullptr)
    {
        // Every fixture uses the same file name, so keep only one Decoded alive at a time: a
        // second would rewrite the file the first has mapped.
        std::string path = ::testing::TempDir() + "fixture.bvg";
        klytest::ImageBytes bytes = file.bytes();
        EXPECT_TRUE(klytest::writeImageFile(path, bytes));
        kly::container::String name(path.c_str());
        m_file = klyres::createData<KlyMappedFileData>(KLY_RESOURCE_NO_TYPE, nullptr, name);
        // The .bvg format has to be added before the decoder is asked for an image.
        m_decoder.addDecoder(&m_bvg);
        EXPECT_EQ(0u, m_decoder.internal_createImage(m_file, &m_data));
    }
    // Frees what createData made. The record must not be used after this point.
    ~Decoded() { KlyResourceData::destroyAndFree(m_file); }
    KlyVectorImageRecord const* record() const { return m_data.record; }

private:
    KlyBvg m_bvg;
    KlyVectorImageDecoderImpl m_decoder;
    KlyMappedFileData* m_file;
    KlyVectorImageData m_data;
};

klytest::BvgFile::Path rect(float x, float y, float w, float h)
{
    klytest::BvgFile::Path p;
    p.segments = {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH};
    // rect(2, 2, 12, 12) goes (2, 2), (14, 2), (14, 14), (2, 14); the close draws the left side.
    p.coordinates = {x, y, w, h, -w};
    return p;
}

// A plain colour paint: the type keeps its default and geometry carries red, green, blue and
// alpha.
klytest::BvgFile::Paint color(float r, float g, float b, float a)
{
    klytest::BvgFile::Paint p;
    p.geometry[0] = r;
    p.geometry[1] = g;
    p.geometry[2] = b;
    p.geometry[3] = a;
    return p;
}

} // namespace

TEST(OpenVGImages, Costs)
{
    // Width is rounded up to a multiple of 16 and height to a multiple of 4: 100 x 10 counts as
    // 112 x 12. At 32 bits that is 5376 bytes, plus a fixed 200.
    EXPECT_EQ(5576u, KlyOpenVGRasterImage::costOf(VG_sRGBA_8888, 100, 10));
    EXPECT_EQ((16u * 112 * 12 + 7) / 8 + 200, KlyOpenVGRasterImage::costOf(VG_sRGB_565, 100, 10));
    EXPECT_EQ((8u * 16 * 4 + 7) / 8 + 200, KlyOpenVGRasterImage::costOf(VG_sL_8, 1, 1));
    // One-bit alpha is charged at 4 bits per pixel: 4 * 64 / 8 + 200 = 232.
    EXPECT_EQ((4u * 16 * 4 + 7) / 8 + 200, KlyOpenVGRasterImage::costOf(VG_A_1, 16, 4));
    klytest::BvgFile f;
    f.paints = {color(1, 0, 0, 1), color(0, 1, 0, 1), klytest::BvgFile::Paint()};
    f.paints[2].type = VG_PAINT_TYPE_LINEAR_GRADIENT;
    f.ramps = {{2, 0}};
    // Two stops of five numbers each, an offset and then a colour: red at 0, blue at 1.
    f.stops = {0, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    f.paths = {rect(0, 0, 1, 1), rect(1, 1, 1, 1), rect(2, 2, 1, 1)};
    Decoded d(f);
    ASSERT_NE(nullptr, d.record());
    // The cost comes from the record alone; no scene is set up and no image is built in this test.
    EXPECT_EQ(2310u, KlyOpenVGVectorImage::costOf(d.record()));
}

TEST(OpenVGImages, FormatTableByLayoutAndCode)
{
    // Neither number decides alone: code 5 gives sRGB_565 with layout 2 but sABGR_8888 with layout
    // 5, while under layout 9 the code makes the difference.
    struct Case
    {
        uint32_t layout, code;
        VGImageFormat format;
    } cases[] = {{0, 0, VG_sL_8}, {1, 1, VG_sABGR_8888}, {2, 5, VG_sRGB_565}, {9, 8, VG_sRGBA_8888},
                 {9, 9, VG_sABGR_8888}, {5, 5, VG_sABGR_8888}};
    for (Case const& c : cases)
        EXPECT_EQ(c.format, KlyOpenVGRasterImage::formatOf(c.layout, c.code)) << c.layout << "/" << c.code;
}

TEST(OpenVGImages, RasterDrawingWholeOrPartAndGrayAlpha)
{
    kvgtest::Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    // Gray and alpha, 2 x 2: (200, 255) everywhere but one half-transparent pixel.
    uint8_t const pixels[8] = {200, 255, 200, 255, 200, 255, 100, 128};
    KlyRasterSource source;
    source.width = 2;
    source.height = 2;
    // Layout 1 has two bytes per pixel, gray then alpha. Gray is spread over three channels, so
    // (200, 255) reads back as C8C8C8FF.
    source.layout = 1;
    source.pixels = pixels;
    KlyOpenVGRasterImage image(vg, source);
    ASSERT_NE(VG_INVALID_HANDLE, image.image());
    EXPECT_EQ(VG_sABGR_8888, image.format());
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    image.draw(0, 0, 2, 2);
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0xC8C8C8FFu, kvgtest::pixel(out, 0, 7));  // first row of the source at the bottom
    EXPECT_NEAR(100, out.at(1, 6)[0], 2);
    EXPECT_NEAR(128, out.at(1, 6)[3], 2);
    // A part: through a child image, never more than the image.
    scene.clear(0, 0, 0, 0);
    // Asks for 5 x 5 from (1, 1) of a 2 x 2 image, which leaves one pixel, the half-transparent
    // one. It is drawn at the origin, and its right neighbour stays empty.
    image.draw(1, 1, 5, 5);
    out = scene.read();
    EXPECT_NEAR(128, out.at(0, 7)[3], 2);
    EXPECT_EQ(0u, kvgtest::pixel(out, 1, 7));
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
}

TEST(OpenVGImages, TouchMaskIsExactlyTheOpaquePixels)
{
    kvgtest::Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    // 4 x 4 abgr words; alphas 255, 128, 127, 0 along each row.
    std::vector<uint32_t> words(16);
    uint32_t const alphas[4] = {255, 128, 127, 0};
    for (int i = 0; i < 16; ++i)
        words[i] = (alphas[i % 4] << 24) | 0x00336699u;
    // Layout and code keep their defaults, under which the words are read with alpha in the top
    // byte.
    KlyRasterSource source;
    source.width = 4;
    source.height = 4;
    source.pixels = reinterpret_cast<uint8_t const*>(words.data());
    KlyOpenVGRasterImage image(vg, source);
    VGPaint touch = kvgtest::colorPaint(1, 0, 0, 1);
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    image.drawTouch(0, 0, 4, 4, touch);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    // Alpha 128 is drawn and 127 is not. Drawn pixels have the full touch colour, with neither the
    // image's colour nor its alpha mixed in. All rows are alike, so the vertical flip does not
    // matter here.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            EXPECT_EQ(alphas[x] >= 128 ? 0xFF0000FFu : 0u, kvgtest::pixel(out, x, y)) << x << "," << y;
}

TEST(OpenVGImages, VectorImageDrawsItsRecordsOnce)
{
    kvgtest::Scene scene(32, 32);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    klytest::BvgFile f;
    f.paints = {color(1, 0, 0, 1), color(0, 0, 1, 1), klytest::BvgFile::Paint()};
    f.paints[2].type = VG_PAINT_TYPE_LINEAR_GRADIENT;
    f.paints[2].ramp = 5;  // out of range: the default paint (black)
    f.paths = {rect(2, 2, 12, 12), rect(18, 2, 12, 12), rect(2, 18, 12, 12)};
    f.paths[0].fillPaint = 0;
    // Fill index = paint count: stroked only, with the stroke paint.
    f.paths[1].fillPaint = 3;
    f.paths[1].strokePaint = 1;
    f.paths[1].lineWidth = 2;
    f.paths[2].fillPaint = 2;
    Decoded d(f);
    ASSERT_NE(nullptr, d.record());
    // Declared after d, so the image is destroyed before the record it was built from.
    KlyOpenVGVectorImage image(vg, d.record());
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    image.draw(0, 0, 32, 32);
    EXPECT_TRUE(image.built());
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    // Captures out by reference, so it reads whichever frame was stored last. It takes y upwards
    // as OpenVG does: y 8 is row 23 of the picture.
    auto at = [&](uint32_t x, uint32_t vgY) { return kvgtest::pixel(out, x, 31 - vgY); };
    EXPECT_EQ(0xFF0000FFu, at(8, 8));
    EXPECT_EQ(0u, at(24, 8));           // the stroked rectangle's inside stays empty
    EXPECT_EQ(0x0000FFFFu, at(18, 8));  // its border
    EXPECT_EQ(0x000000FFu, at(8, 24));  // the bad ramp: default paint
    // Drawn again from the caches: the same picture.
    scene.clear(0, 0, 0, 0);
    image.draw(0, 0, 32, 32);
    // Reads the scene directly, since out still holds the first frame at this point.
    EXPECT_EQ(0xFF0000FFu, kvgtest::pixel(scene.read(), 8, 23));
    // Touch drawing: every drawn mode in the touch paint.
    scene.clear(0, 0, 0, 0);
    image.drawTouch(0, 0, 32, 32, kvgtest::colorPaint(0, 1, 0, 1));
    out = scene.read();
    EXPECT_EQ(0x00FF00FFu, at(8, 8));
    EXPECT_EQ(0x00FF00FFu, at(18, 8));
    // Touch drawing keeps each path's drawn mode: the stroked rectangle stays hollow, so its
    // inside does not count as touched.
    EXPECT_EQ(0u, at(24, 8));
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
}
