// Path drawing against computed expectations and reference images: fills,
// every segment kind, strokes, gradients, patterns.

#include <gtest/gtest.h>

#include <cmath>

#include "KvgTestScene.h"

using namespace kvgtest;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kClear = 0x00000000u;

bool near(uint32_t a, uint32_t b, int tolerance = 2)
{
    for (int s = 0; s < 32; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > tolerance)
            return false;
    return true;
}

// Pixel at VG coordinates (y up) of a 64 x 64 scene.
uint32_t at(zorvtest::Image const& image, uint32_t x, uint32_t vgY) { return pixel(image, x, 63 - vgY); }

void fillWith(VGPaint paint) { kvgSetPaint(paint, VG_FILL_PATH | VG_STROKE_PATH); }

} // namespace

TEST(KvgDraw, EvenOddRingsOfSmallCounterClockwiseArcs)
{
    Scene scene(64, 64);
    ASSERT_TRUE(scene.ready());
    // Two circles around (32, 32), radius 24 and 12, each of eight arcs.
    std::vector<VGubyte> segments;
    std::vector<float> coords;
    for (float r : {24.0f, 12.0f})
    {
        segments.push_back(VG_MOVE_TO_ABS);
        coords.insert(coords.end(), {32 + r, 32});
        for (int i = 1; i <= 8; ++i)
        {
            double a = i * M_PI / 4;
            segments.push_back(VG_SCCWARC_TO_ABS);
            coords.insert(coords.end(), {r, r, 0, static_cast<float>(32 + r * std::cos(a)),
                                         static_cast<float>(32 + r * std::sin(a))});
        }
        segments.push_back(VG_CLOSE_PATH);
    }
    VGPath path = makePath(segments, coords);
    fillWith(colorPaint(1, 0, 0, 1));
    kvgSeti(VG_FILL_RULE, VG_EVEN_ODD);
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image image = scene.read();
    EXPECT_EQ(kClear, at(image, 32, 32));  // the inner disc is a hole
    EXPECT_EQ(kRed, at(image, 32 + 18, 32));
    EXPECT_EQ(kRed, at(image, 32, 32 - 18));
    EXPECT_EQ(kClear, at(image, 32 + 18, 32 + 18));  // outside the outer circle
    EXPECT_TRUE(matchesReference("kvg_rings", image));
    // Non-zero: both circles turn the same way, the hole fills.
    kvgSeti(VG_FILL_RULE, VG_NON_ZERO);
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(kRed, at(scene.read(), 32, 32));
}

struct SegmentCase
{
    char const* name;
    std::vector<VGubyte> segments;
    std::vector<float> coords;
    // A point inside the filled shape and one outside it (VG coordinates).
    uint32_t inX, inY, outX, outY;
};

class KvgSegments : public ::testing::TestWithParam<SegmentCase>
{
};

TEST_P(KvgSegments, FillsTheShapeOfEachSegmentKind)
{
    SegmentCase const& c = GetParam();
    Scene scene(64, 64);
    ASSERT_TRUE(scene.ready());
    VGPath path = makePath(c.segments, c.coords);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    fillWith(colorPaint(1, 0, 0, 1));
    kvgDrawPath(path, VG_FILL_PATH);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image image = scene.read();
    EXPECT_EQ(kRed, at(image, c.inX, c.inY)) << c.name;
    EXPECT_EQ(kClear, at(image, c.outX, c.outY)) << c.name;
    EXPECT_TRUE(matchesReference(std::string("kvg_segment_") + c.name, image, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KvgSegments,
    ::testing::Values(
        // Lines: a triangle, absolute and relative.
        SegmentCase{"line_abs", {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH},
                    {8, 8, 56, 8, 8, 56}, 16, 16, 48, 48},
        SegmentCase{"line_rel", {VG_MOVE_TO_REL, VG_LINE_TO_REL, VG_LINE_TO_REL, VG_CLOSE_PATH},
                    {8, 8, 48, 0, -48, 48}, 16, 16, 48, 48},
        // Horizontal and vertical lines: a rectangle 10..40 x 20..50.
        SegmentCase{"hvline_abs", {VG_MOVE_TO_ABS, VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_HLINE_TO_ABS, VG_CLOSE_PATH},
                    {10, 20, 40, 50, 10}, 39, 49, 41, 30},
        SegmentCase{"hvline_rel", {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH},
                    {10, 20, 30, 30, -30}, 11, 21, 30, 51},
        // A quadratic bulge above the line y = 8: its apex is at y = 32.
        SegmentCase{"quad", {VG_MOVE_TO_ABS, VG_QUAD_TO_ABS, VG_CLOSE_PATH}, {8, 8, 32, 56, 56, 8}, 32, 30, 32, 34},
        // The smooth quad reflects the control point: a wave, up then down.
        SegmentCase{"squad", {VG_MOVE_TO_ABS, VG_QUAD_TO_ABS, VG_SQUAD_TO_ABS, VG_CLOSE_PATH},
                    {0, 32, 16, 56, 32, 32, 64, 32}, 16, 40, 48, 40},
        // A cubic hump: apex at y = 8 + 0.75 * 48 = 44.
        SegmentCase{"cubic", {VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS, VG_CLOSE_PATH}, {8, 8, 8, 56, 56, 56, 56, 8},
                    32, 42, 32, 46},
        SegmentCase{"cubic_rel", {VG_MOVE_TO_ABS, VG_CUBIC_TO_REL, VG_CLOSE_PATH}, {8, 8, 0, 48, 48, 48, 48, 0},
                    32, 42, 32, 46},
        // The smooth cubic mirrors the second control point: a wave.
        SegmentCase{"scubic", {VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS, VG_SCUBIC_TO_ABS, VG_CLOSE_PATH},
                    {0, 32, 0, 56, 32, 56, 32, 32, 64, 8, 64, 32}, 16, 40, 48, 40},
        // Arcs from (16, 32) to (48, 32), radius 20: counter-clockwise runs
        // below the chord, clockwise above; the large arcs bulge further.
        SegmentCase{"sccwarc", {VG_MOVE_TO_ABS, VG_SCCWARC_TO_ABS, VG_CLOSE_PATH}, {16, 32, 20, 20, 0, 48, 32},
                    32, 30, 32, 34},
        SegmentCase{"scwarc", {VG_MOVE_TO_ABS, VG_SCWARC_TO_ABS, VG_CLOSE_PATH}, {16, 32, 20, 20, 0, 48, 32},
                    32, 34, 32, 30},
        SegmentCase{"lccwarc", {VG_MOVE_TO_ABS, VG_LCCWARC_TO_ABS, VG_CLOSE_PATH}, {16, 32, 20, 20, 0, 48, 32},
                    32, 14, 32, 56},
        SegmentCase{"lcwarc", {VG_MOVE_TO_ABS, VG_LCWARC_TO_ABS, VG_CLOSE_PATH}, {16, 32, 20, 20, 0, 48, 32},
                    32, 50, 32, 8},
        // Radii too small are scaled up: a half circle of radius 16 above.
        SegmentCase{"arc_scaled", {VG_MOVE_TO_ABS, VG_SCWARC_TO_REL, VG_CLOSE_PATH}, {16, 32, 2, 2, 0, 32, 0},
                    32, 46, 32, 18},
        // A rotated ellipse (radii 24 and 8 at 90 degrees): tall, not wide.
        SegmentCase{"arc_rotated", {VG_MOVE_TO_ABS, VG_SCCWARC_TO_ABS, VG_SCCWARC_TO_ABS, VG_CLOSE_PATH},
                    {32, 8, 24, 8, 90, 32, 56, 24, 8, 90, 32, 8}, 32, 50, 44, 32}),
    [](::testing::TestParamInfo<SegmentCase> const& info) { return std::string(info.param.name); });

TEST(KvgDraw, StrokesCapsJoinsMiterLimitAndDashes)
{
    Scene scene(64, 64);
    ASSERT_TRUE(scene.ready());
    kvgSetPaint(colorPaint(0, 0, 1, 1), VG_STROKE_PATH);
    kvgSetf(VG_STROKE_LINE_WIDTH, 6);
    VGPath line = makePath({VG_MOVE_TO_ABS, VG_HLINE_TO_ABS}, {12, 0, 52});
    struct Row
    {
        VGCapStyle cap;
        float y;
    } rows[] = {{VG_CAP_BUTT, 56}, {VG_CAP_ROUND, 46}, {VG_CAP_SQUARE, 36}};
    for (Row const& r : rows)
    {
        kvgSeti(VG_STROKE_CAP_STYLE, r.cap);
        kvgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
        kvgLoadMatrix(std::vector<float>{1, 0, 0, 0, 1, 0, 0, r.y, 1}.data());
        kvgDrawPath(line, VG_STROKE_PATH);
    }
    // A sharp corner: a miter below the limit, then beveled by a low limit.
    VGPath corner = makePath({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS}, {4, 4, 14, 24, 24, 4});
    kvgSeti(VG_STROKE_CAP_STYLE, VG_CAP_BUTT);
    kvgSetf(VG_STROKE_LINE_WIDTH, 4);
    kvgLoadMatrix(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}.data());
    kvgSeti(VG_STROKE_JOIN_STYLE, VG_JOIN_MITER);
    kvgSetf(VG_STROKE_MITER_LIMIT, 10);
    kvgDrawPath(corner, VG_STROKE_PATH);
    kvgTranslate(20, 0);
    kvgSetf(VG_STROKE_MITER_LIMIT, 1);
    kvgDrawPath(corner, VG_STROKE_PATH);
    kvgTranslate(20, 0);
    kvgSeti(VG_STROKE_JOIN_STYLE, VG_JOIN_ROUND);
    kvgDrawPath(corner, VG_STROKE_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image image = scene.read();
    uint32_t const blue = 0x0000FFFFu;
    // Butt ends at x = 12; round and square reach 3 further.
    EXPECT_EQ(kClear, at(image, 10, 56));
    EXPECT_EQ(blue, at(image, 10, 36));
    EXPECT_EQ(blue, at(image, 13, 56));
    // The miter tip reaches 4.5 above the corner at y = 24; the bevel stops below 25.
    EXPECT_GE(at(image, 14, 26) & 0xFF, 0x80u);
    EXPECT_EQ(kClear, at(image, 34, 26));
    EXPECT_TRUE(matchesReference("kvg_strokes", image, 8));
}

TEST(KvgDraw, DashesContinueAcrossSubpathsUnlessThePhaseResets)
{
    Scene scene(64, 16);
    ASSERT_TRUE(scene.ready());
    kvgSetPaint(colorPaint(1, 0, 0, 1), VG_STROKE_PATH);
    kvgSetf(VG_STROKE_LINE_WIDTH, 4);
    VGfloat const dash[] = {6, 4, 99};  // the odd last entry is dropped
    kvgSetfv(VG_STROKE_DASH_PATTERN, 3, dash);
    kvgSetf(VG_STROKE_DASH_PHASE, 0);
    // Two subpaths of length 8: the second starts 8 into the pattern (in a gap) without reset.
    VGPath path = makePath({VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_MOVE_TO_ABS, VG_HLINE_TO_REL}, {0, 4, 8, 20, 4, 8});
    kvgDrawPath(path, VG_STROKE_PATH);
    kvgSeti(VG_STROKE_DASH_PHASE_RESET, VG_TRUE);
    kvgTranslate(0, 8);
    kvgDrawPath(path, VG_STROKE_PATH);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image image = scene.read();
    auto px = [&](uint32_t x, uint32_t vgY) { return pixel(image, x, 15 - vgY); };
    // First subpath: dash 0..6, gap 6..8, same in both rows.
    EXPECT_EQ(kRed, px(3, 4));
    EXPECT_EQ(kClear, px(7, 4));
    // Second subpath at x 20..28: continued, its pattern starts at 8 (gap to 10, dash 10..16 -> x 22..28).
    EXPECT_EQ(kClear, px(21, 4));
    EXPECT_EQ(kRed, px(25, 4));
    // Reset: dash from x = 20 to 26, gap after.
    EXPECT_EQ(kRed, px(21, 12));
    EXPECT_EQ(kClear, px(27, 12));
}

struct SpreadCase
{
    VGColorRampSpreadMode mode;
    uint32_t grayAt4;   // before the ramp's start
    uint32_t grayAt56;  // past its end
};

class KvgSpread : public ::testing::TestWithParam<SpreadCase>
{
};

TEST_P(KvgSpread, LinearGradientSpreadsPastItsEnds)
{
    Scene scene(64, 8);
    ASSERT_TRUE(scene.ready());
    VGPaint paint = kvgCreatePaint();
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_LINEAR_GRADIENT);
    VGfloat const points[] = {16, 0, 48, 0};
    kvgSetParameterfv(paint, VG_PAINT_LINEAR_GRADIENT, 4, points);
    VGfloat const stops[] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    kvgSetParameterfv(paint, VG_PAINT_COLOR_RAMP_STOPS, 10, stops);
    kvgSetParameteri(paint, VG_PAINT_COLOR_RAMP_SPREAD_MODE, GetParam().mode);
    kvgSetPaint(paint, VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 0, 64, 8), VG_FILL_PATH);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image image = scene.read();
    auto gray = [](uint32_t g) { return (g << 24) | (g << 16) | (g << 8) | 0xFF; };
    EXPECT_TRUE(near(gray(GetParam().grayAt4), pixel(image, 4, 4), 3)) << std::hex << pixel(image, 4, 4);
    // x = 32.5 (pixel centre) is t = 0.52.
    EXPECT_TRUE(near(0x858585FFu, pixel(image, 32, 4), 3)) << std::hex << pixel(image, 32, 4);
    EXPECT_TRUE(near(gray(GetParam().grayAt56), pixel(image, 56, 4), 3)) << std::hex << pixel(image, 56, 4);
}

// At x = 4.5, t = -0.36: pad holds black, repeat wraps to 0.64, reflect to
// 0.36; at x = 56.5, t = 1.27: white, 0.27 and 0.73.
INSTANTIATE_TEST_SUITE_P(Modes, KvgSpread,
                         ::testing::Values(SpreadCase{VG_COLOR_RAMP_SPREAD_PAD, 0, 255},
                                           SpreadCase{VG_COLOR_RAMP_SPREAD_REPEAT, 163, 68},
                                           SpreadCase{VG_COLOR_RAMP_SPREAD_REFLECT, 92, 187}));

TEST(KvgDraw, RadialGradientFocusOutsideAndDegenerateGradients)
{
    Scene scene(64, 64);
    ASSERT_TRUE(scene.ready());
    VGPaint paint = kvgCreatePaint();
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_RADIAL_GRADIENT);
    VGfloat const stops[] = {0, 1, 1, 0, 1, 0.5f, 0, 1, 0, 1, 1, 0, 0, 1, 1};
    kvgSetParameterfv(paint, VG_PAINT_COLOR_RAMP_STOPS, 15, stops);
    // Focus far outside the circle: moved onto its edge.
    VGfloat const radial[] = {32, 32, 120, 32, 24};
    kvgSetParameterfv(paint, VG_PAINT_RADIAL_GRADIENT, 5, radial);
    kvgSetPaint(paint, VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 0, 64, 64), VG_FILL_PATH);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    EXPECT_TRUE(matchesReference("kvg_radial_focus", scene.read(), 8));

    // Degenerate gradients paint the last stop everywhere.
    VGfloat const zeroRadius[] = {32, 32, 32, 32, 0};
    kvgSetParameterfv(paint, VG_PAINT_RADIAL_GRADIENT, 5, zeroRadius);
    kvgDrawPath(rectPath(0, 0, 32, 64), VG_FILL_PATH);
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_LINEAR_GRADIENT);
    VGfloat const samePoint[] = {10, 10, 10, 10};
    kvgSetParameterfv(paint, VG_PAINT_LINEAR_GRADIENT, 4, samePoint);
    kvgDrawPath(rectPath(32, 0, 32, 64), VG_FILL_PATH);
    zorvtest::Image image = scene.read();
    EXPECT_EQ(0x0000FFFFu, pixel(image, 5, 5));
    EXPECT_EQ(0x0000FFFFu, pixel(image, 60, 60));
}

TEST(KvgDraw, RampStopsOutOfOrderOrRangeAreSkippedAndAtMost32Kept)
{
    Scene scene(64, 8);
    ASSERT_TRUE(scene.ready());
    VGPaint paint = kvgCreatePaint();
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_LINEAR_GRADIENT);
    VGfloat const points[] = {0, 0, 64, 0};
    kvgSetParameterfv(paint, VG_PAINT_LINEAR_GRADIENT, 4, points);
    // 1.5 and the decreasing 0.2 are skipped: red to green remains.
    VGfloat const stops[] = {0, 1, 0, 0, 1, 1.5f, 0, 0, 1, 1, 0.5f, 1, 0, 0, 1, 0.2f, 0, 0, 1, 1, 1, 0, 1, 0, 1};
    kvgSetParameterfv(paint, VG_PAINT_COLOR_RAMP_STOPS, 25, stops);
    kvgSetPaint(paint, VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 0, 64, 8), VG_FILL_PATH);
    zorvtest::Image image = scene.read();
    EXPECT_EQ(0xFF0000FFu, pixel(image, 16, 4));
    EXPECT_TRUE(near(0x00FF00FFu, pixel(image, 63, 4), 8));
    // 40 stops: the first 32 are kept, no error.
    std::vector<VGfloat> many;
    for (int i = 0; i < 40; ++i)
        many.insert(many.end(), {i < 32 ? i / 31.0f : 1.0f, 0, 0, i < 32 ? 1.0f : 0.0f, 1});
    kvgSetParameterfv(paint, VG_PAINT_COLOR_RAMP_STOPS, static_cast<VGint>(many.size()), many.data());
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    kvgDrawPath(rectPath(0, 0, 64, 8), VG_FILL_PATH);
    EXPECT_EQ(0x0000FFFFu, pixel(scene.read(), 63, 4));
}

class KvgTiling : public ::testing::TestWithParam<VGTilingMode>
{
};

TEST_P(KvgTiling, PatternTilesInEachMode)
{
    Scene scene(64, 64);
    ASSERT_TRUE(scene.ready());
    // An 8 x 8 pattern: left half red, right half blue, top row green.
    std::vector<uint32_t> pixels(64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            pixels[static_cast<size_t>(y) * 8 + x] = y == 7 ? 0x00FF00FFu : (x < 4 ? 0xFF0000FFu : 0x0000FFFFu);
    VGImage image = kvgCreateImage(VG_sRGBA_8888, 8, 8, VG_IMAGE_QUALITY_NONANTIALIASED);
    kvgImageSubData(image, pixels.data(), 32, VG_sRGBA_8888, 0, 0, 8, 8);
    VGPaint paint = kvgCreatePaint();
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_PATTERN);
    kvgSetParameteri(paint, VG_PAINT_PATTERN_TILING_MODE, GetParam());
    kvgPaintPattern(paint, image);
    VGfloat const tile[] = {1, 1, 0, 1};
    kvgSetfv(VG_TILE_FILL_COLOR, 4, tile);
    kvgSeti(VG_IMAGE_QUALITY, VG_IMAGE_QUALITY_NONANTIALIASED);
    kvgSetPaint(paint, VG_FILL_PATH);
    // The pattern at (24, 24), scaled by 2.
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_FILL_PAINT_TO_USER);
    kvgTranslate(24, 24);
    kvgScale(2, 2);
    kvgDrawPath(rectPath(0, 0, 64, 64), VG_FILL_PATH);
    ASSERT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0xFF0000FFu, at(out, 26, 26));
    EXPECT_EQ(0x0000FFFFu, at(out, 37, 26));
    char const* names[] = {"fill", "pad", "repeat", "reflect"};
    EXPECT_TRUE(matchesReference(std::string("kvg_tiling_") + names[GetParam() - VG_TILE_FILL], out));
}

INSTANTIATE_TEST_SUITE_P(Modes, KvgTiling, ::testing::Values(VG_TILE_FILL, VG_TILE_PAD, VG_TILE_REPEAT, VG_TILE_REFLECT));

TEST(KvgDraw, NonFiniteDataOrASingularMatrixDrawsNothingAndTheSurfaceStaysUsable)
{
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    kvgSetPaint(colorPaint(1, 0, 0, 1), VG_FILL_PATH);
    VGPath bad = makePath({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS}, {0, 0, NAN, 16, 16, INFINITY});
    kvgDrawPath(bad, VG_FILL_PATH);
    kvgScale(0, 1);
    kvgDrawPath(rectPath(0, 0, 16, 16), VG_FILL_PATH);
    EXPECT_EQ(kClear, pixel(scene.read(), 8, 8));
    kvgLoadMatrix(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}.data());
    // An arc whose radii scale up to an ellipse 1e37 high, and coordinates
    // beyond cairo's fixed-point range: nothing is drawn (and quickly).
    kvgDrawPath(makePath({VG_MOVE_TO_ABS, VG_SCCWARC_TO_ABS, VG_CLOSE_PATH}, {8, 2, 1.5e-36f, 3, 3, 3, 3}),
                VG_FILL_PATH);
    kvgDrawPath(rectPath(-1e7f, -1e7f, 2e7f, 2e7f), VG_FILL_PATH);
    EXPECT_EQ(kClear, pixel(scene.read(), 8, 8));
    kvgSetf(VG_STROKE_LINE_WIDTH, 1e30f);
    kvgDrawPath(rectPath(0, 0, 16, 16), VG_FILL_PATH | VG_STROKE_PATH);
    kvgSetf(VG_STROKE_LINE_WIDTH, 1);
    kvgDrawPath(rectPath(0, 0, 16, 16), VG_FILL_PATH);
    EXPECT_EQ(kRed, pixel(scene.read(), 8, 8));
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
}

TEST(KvgDraw, NonAntialiasedQualityLeavesNoPartialPixels)
{
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    kvgSetPaint(colorPaint(1, 0, 0, 1), VG_FILL_PATH);
    kvgSeti(VG_RENDERING_QUALITY, VG_RENDERING_QUALITY_NONANTIALIASED);
    kvgDrawPath(makePath({VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH}, {0.3f, 0.7f, 15.2f, 3.1f, 7.7f, 15.4f}),
                VG_FILL_PATH);
    zorvtest::Image image = scene.read();
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
        {
            uint32_t p = pixel(image, x, y);
            EXPECT_TRUE(p == kRed || p == kClear) << x << "," << y << " " << std::hex << p;
        }
}
