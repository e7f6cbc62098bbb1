// Images: every format through upload and drawing, child images, copies
// into A_1, MULTIPLY drawing, the colour transform under scissoring, the
// read-back formats and row order, images as render targets.

#include <gtest/gtest.h>

#include <cstring>

#include "KvgTestScene.h"

using namespace kvgtest;

namespace {

bool near(uint32_t a, uint32_t b, int tolerance = 2)
{
    for (int s = 0; s < 32; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > tolerance)
            return false;
    return true;
}

void identity()
{
    VGfloat const m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    kvgLoadMatrix(m);
}

} // namespace

struct FormatCase
{
    char const* name;
    VGImageFormat format;
    std::vector<uint8_t> row;  // one 8-pixel row of data, repeated for all rows
    uint32_t first, second;    // expected 0xRRGGBBAA of pixels 0 and 1
};

class KvgFormats : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(KvgFormats, UploadsAndDrawsEachFormat)
{
    FormatCase const& c = GetParam();
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    VGImage image = kvgCreateImage(c.format, 8, 8, VG_IMAGE_QUALITY_NONANTIALIASED);
    ASSERT_NE(VG_INVALID_HANDLE, image);
    std::vector<uint32_t> storage(64, 0);  // aligned
    uint8_t* data = reinterpret_cast<uint8_t*>(storage.data());
    for (int y = 0; y < 8; ++y)
        std::memcpy(data + y * 32, c.row.data(), c.row.size());
    kvgImageSubData(image, data, 32, c.format, 0, 0, 8, 8);
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    kvgTranslate(4, 4);
    kvgDrawImage(image);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_TRUE(near(c.first, pixel(out, 4, 8))) << c.name << " " << std::hex << pixel(out, 4, 8);
    EXPECT_TRUE(near(c.second, pixel(out, 5, 8))) << c.name << " " << std::hex << pixel(out, 5, 8);
    EXPECT_EQ(0u, pixel(out, 2, 8));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KvgFormats,
    ::testing::Values(
        // 32-bit words in memory order (little endian): R G B A as a word 0xRRGGBBAA.
        FormatCase{"sRGBA_8888", VG_sRGBA_8888, {0x80, 0x33, 0x22, 0x11, 0xFF, 0x00, 0x00, 0xFF}, 0x11223380u, 0xFF0000FFu},
        FormatCase{"sABGR_8888", VG_sABGR_8888, {0x11, 0x22, 0x33, 0x80, 0x00, 0x00, 0xFF, 0xFF}, 0x11223380u, 0x0000FFFFu},
        FormatCase{"sRGB_565", VG_sRGB_565, {0x00, 0xF8, 0xE0, 0x07}, 0xFF0000FFu, 0x00FF00FFu},
        FormatCase{"sL_8", VG_sL_8, {0x80, 0x10}, 0x808080FFu, 0x101010FFu},
        FormatCase{"A_8", VG_A_8, {0x80, 0xFF}, 0xFFFFFF80u, 0xFFFFFFFFu},
        FormatCase{"A_1", VG_A_1, {0x02}, 0x00000000u, 0xFFFFFFFFu}),
    [](::testing::TestParamInfo<FormatCase> const& info) { return std::string(info.param.name); });

TEST(KvgImages, ChildImagesShareTheirParentsPixels)
{
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    VGImage parent = kvgCreateImage(VG_sRGBA_8888, 8, 8, VG_IMAGE_QUALITY_NONANTIALIASED);
    // Bottom half red, top half blue (VG rows go up).
    std::vector<uint32_t> pixels(64);
    for (int i = 0; i < 64; ++i)
        pixels[i] = i < 32 ? 0xFF0000FFu : 0x0000FFFFu;
    kvgImageSubData(parent, pixels.data(), 32, VG_sRGBA_8888, 0, 0, 8, 8);
    VGImage top = kvgChildImage(parent, 2, 4, 4, 4);
    ASSERT_NE(VG_INVALID_HANDLE, top);
    VGImage inner = kvgChildImage(top, 1, 1, 2, 2);  // a child of a child
    ASSERT_NE(VG_INVALID_HANDLE, inner);
    // Writing through the grandchild changes the parent.
    uint32_t const green[4] = {0x00FF00FFu, 0x00FF00FFu, 0x00FF00FFu, 0x00FF00FFu};
    kvgImageSubData(inner, green, 8, VG_sRGBA_8888, 0, 0, 2, 2);
    kvgDestroyImage(parent);  // the children keep the storage
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    kvgDrawImage(top);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0x0000FFFFu, pixel(out, 0, 15));  // the child's bottom-left: parent (2, 4), blue
    EXPECT_EQ(0x00FF00FFu, pixel(out, 1, 14));  // the grandchild at (1, 1) of the child
    EXPECT_EQ(0x00FF00FFu, pixel(out, 2, 13));
    EXPECT_EQ(0x0000FFFFu, pixel(out, 3, 12));
    EXPECT_EQ(0u, pixel(out, 4, 15));
    // Out of the parent: illegal.
    kvgChildImage(top, 2, 2, 4, 1);
    EXPECT_EQ(VG_ILLEGAL_ARGUMENT_ERROR, kvgGetError());
}

TEST(KvgImages, CopiesIntoA1ThresholdAlphaAtOneHalf)
{
    Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    VGImage src = kvgCreateImage(VG_sRGBA_8888, 4, 1, VG_IMAGE_QUALITY_FASTER);
    uint32_t const alphas[4] = {0xFFFFFF7Fu, 0xFFFFFF80u, 0x00000000u, 0x123456FFu};
    kvgImageSubData(src, alphas, 16, VG_sRGBA_8888, 0, 0, 4, 1);
    VGImage mask = kvgCreateImage(VG_A_1, 4, 1, VG_IMAGE_QUALITY_FASTER);
    kvgCopyImage(mask, 0, 0, src, 0, 0, 4, 1, VG_FALSE);
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    kvgDrawImage(mask);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0u, pixel(out, 0, 7));
    EXPECT_EQ(0xFFFFFFFFu, pixel(out, 1, 7));
    EXPECT_EQ(0u, pixel(out, 2, 7));
    EXPECT_EQ(0xFFFFFFFFu, pixel(out, 3, 7));
    // Overlapping copy within one image reads the old pixels.
    kvgCopyImage(src, 1, 0, src, 0, 0, 3, 1, VG_FALSE);
    VGImage check = kvgCreateImage(VG_A_1, 4, 1, VG_IMAGE_QUALITY_FASTER);
    kvgCopyImage(check, 0, 0, src, 0, 0, 4, 1, VG_FALSE);
    scene.clear(0, 0, 0, 0);
    kvgDrawImage(check);
    out = scene.read();
    EXPECT_EQ(0u, pixel(out, 0, 7));
    EXPECT_EQ(0u, pixel(out, 1, 7));
    EXPECT_EQ(0xFFFFFFFFu, pixel(out, 2, 7));
    EXPECT_EQ(0u, pixel(out, 3, 7));
}

TEST(KvgImages, MultiplyAndColourTransformUnderScissor)
{
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    VGImage image = kvgCreateImage(VG_sRGBA_8888, 16, 16, VG_IMAGE_QUALITY_FASTER);
    std::vector<uint32_t> white(256, 0xFFFFFFFFu);
    kvgImageSubData(image, white.data(), 64, VG_sRGBA_8888, 0, 0, 16, 16);
    kvgSetPaint(colorPaint(1, 0.5f, 0, 1), VG_FILL_PATH);
    kvgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_MULTIPLY);
    // Scissor: the left half only.
    VGint const rect[4] = {0, 0, 8, 16};
    kvgSetiv(VG_SCISSOR_RECTS, 4, rect);
    kvgSeti(VG_SCISSORING, VG_TRUE);
    // Colour transform: green halved, blue biased by 0.25.
    VGfloat const transform[8] = {1, 0.5f, 1, 1, 0, 0, 0.25f, 0};
    kvgSetfv(VG_COLOR_TRANSFORM_VALUES, 8, transform);
    kvgSeti(VG_COLOR_TRANSFORM, VG_TRUE);
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    kvgDrawImage(image);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_TRUE(near(0xFF4040FFu, pixel(out, 3, 3))) << std::hex << pixel(out, 3, 3);
    EXPECT_EQ(0u, pixel(out, 12, 3));
    EXPECT_TRUE(matchesReference("kvg_multiply_scissor", out));
    // Scissoring on with no rectangles draws nothing.
    kvgSeti(VG_SCISSORING, VG_FALSE);
    scene.clear(0, 0, 0, 0);
    kvgSetiv(VG_SCISSOR_RECTS, 0, nullptr);
    kvgSeti(VG_SCISSORING, VG_TRUE);
    kvgDrawImage(image);
    EXPECT_EQ(0u, pixel(scene.read(), 3, 3));
}

TEST(KvgImages, SubDataClipsAndTakesNegativeStrides)
{
    Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    VGImage image = kvgCreateImage(VG_sRGBA_8888, 4, 4, VG_IMAGE_QUALITY_FASTER);
    // Two rows: row 0 red, row 1 blue; with a negative stride the data runs
    // from the second row backwards.
    uint32_t rows[2][4] = {{0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu},
                           {0x0000FFFFu, 0x0000FFFFu, 0x0000FFFFu, 0x0000FFFFu}};
    kvgImageSubData(image, rows[1], -16, VG_sRGBA_8888, -2, 0, 4, 2);  // x clipped by 2
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    kvgDrawImage(image);
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0x0000FFFFu, pixel(out, 0, 7));  // image row 0 from rows[1]
    EXPECT_EQ(0xFF0000FFu, pixel(out, 1, 6));  // image row 1 from rows[0]
    EXPECT_EQ(0u, pixel(out, 2, 7));           // clipped columns stay empty
}

struct ReadCase
{
    VGImageFormat format;
    uint32_t word;  // the red 0x11, green 0x22, blue 0x33, alpha 0x80 pixel as this format's word
};

class KvgReadFormats : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(KvgReadFormats, ReadsBackUnpremultipliedBottomRowFirst)
{
    Scene scene(4, 2);
    ASSERT_TRUE(scene.ready());
    VGfloat const color[4] = {0x11 / 255.0f, 0x22 / 255.0f, 0x33 / 255.0f, 0x80 / 255.0f};
    kvgSetfv(VG_CLEAR_COLOR, 4, color);
    kvgClear(0, 0, 4, 1);  // the bottom row only
    uint32_t words[8] = {};
    kvgReadPixels(words, 16, GetParam().format, 0, 0, 4, 2);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    EXPECT_TRUE(near(GetParam().word, words[0])) << std::hex << words[0];
    EXPECT_EQ(0u, words[4]);
    // Clipped: reading from x = -1 leaves the first word alone.
    uint32_t clipped[2] = {0xDEADBEEFu, 0};
    kvgReadPixels(clipped, 8, GetParam().format, -1, 0, 2, 1);
    EXPECT_EQ(0xDEADBEEFu, clipped[0]);
    EXPECT_TRUE(near(GetParam().word, clipped[1]));
}

INSTANTIATE_TEST_SUITE_P(Formats, KvgReadFormats,
                         ::testing::Values(ReadCase{VG_sRGBA_8888, 0x11223380u}, ReadCase{VG_sABGR_8888, 0x80332211u},
                                           ReadCase{VG_sARGB_8888, 0x80112233u}));

TEST(KvgImages, SurfacesWithoutAlphaReadBackQuantisedAndOpaque)
{
    struct Case
    {
        EGLint config;
        uint32_t expected;
    } cases[] = {
        {2, 0x6E7A80FFu},  // RGB888: half over black, alpha 255
        {3, 0x6B7984FFu},  // RGB565: the same quantised to 5/6/5 bits
    };
    for (Case const& c : cases)
    {
        Scene scene(2, 2, c.config);
        ASSERT_TRUE(scene.ready());
        scene.clear(0, 0, 0, 0);
        kvgSetPaint(colorPaint(0.86f, 0.96f, 1.0f, 0.5f), VG_FILL_PATH);
        kvgDrawPath(rectPath(0, 0, 2, 2), VG_FILL_PATH);
        uint32_t word = 0;
        kvgReadPixels(&word, 4, VG_sRGBA_8888, 0, 0, 1, 1);
        EXPECT_TRUE(near(c.expected, word)) << c.config << " " << std::hex << word;
    }
}

TEST(KvgImages, AnImageAsRenderTargetIsInUseUntilItsSurfaceGoes)
{
    Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    VGImage image = kvgCreateImage(VG_sRGBA_8888, 8, 8, VG_IMAGE_QUALITY_FASTER);
    EGLSurface target = kvgEglCreatePbufferFromClientBuffer(
        scene.display(), EGL_OPENVG_IMAGE, reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(image)),
        configById(scene.display(), 1), nullptr);
    ASSERT_NE(EGL_NO_SURFACE, target);
    // A second binding is refused, as is a config of another format.
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreatePbufferFromClientBuffer(
                                  scene.display(), EGL_OPENVG_IMAGE,
                                  reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(image)),
                                  configById(scene.display(), 1), nullptr));
    EXPECT_EQ(EGL_BAD_ACCESS, kvgEglGetError());
    VGImage child = kvgChildImage(image, 0, 0, 4, 4);
    EXPECT_EQ(VG_IMAGE_IN_USE_ERROR, kvgGetError());  // its parent is a render target
    EXPECT_EQ(VG_INVALID_HANDLE, child);
    kvgDrawImage(image);
    EXPECT_EQ(VG_IMAGE_IN_USE_ERROR, kvgGetError());
    // Draw into the image through its surface.
    ASSERT_TRUE(kvgEglMakeCurrent(scene.display(), target, target, scene.context()));
    kvgSetPaint(colorPaint(0, 1, 0, 1), VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 0, 4, 8), VG_FILL_PATH);
    ASSERT_TRUE(kvgEglMakeCurrent(scene.display(), scene.surface(), scene.surface(), scene.context()));
    ASSERT_TRUE(kvgEglDestroySurface(scene.display(), target));
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    identity();
    kvgDrawImage(image);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0x00FF00FFu, pixel(out, 1, 1));
    EXPECT_EQ(0u, pixel(out, 6, 1));
    // A child image is a part of its parent's storage: refused.
    VGImage part = kvgChildImage(image, 0, 0, 4, 4);
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreatePbufferFromClientBuffer(
                                  scene.display(), EGL_OPENVG_IMAGE,
                                  reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(part)),
                                  configById(scene.display(), 1), nullptr));
    EXPECT_EQ(EGL_BAD_ACCESS, kvgEglGetError());
    VGImage gray = kvgCreateImage(VG_sL_8, 4, 4, VG_IMAGE_QUALITY_FASTER);
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreatePbufferFromClientBuffer(
                                  scene.display(), EGL_OPENVG_IMAGE,
                                  reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(gray)),
                                  configById(scene.display(), 1), nullptr));
    EXPECT_EQ(EGL_BAD_MATCH, kvgEglGetError());
}
