// The vector graphics layer against cairo drawn directly, in the same run:
// 1,000 bordered, filled rectangles (paths made once), an 8,000-segment
// curved path filled, and an 800 x 480 read-back against a hand-written
// unpremultiply loop.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <vector>

#include "KvgTestScene.h"
#include "kvg/KvgEGL.h"
#include "kvg/KvgVG.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 480;

// A current context on a pbuffer of the layer (test support).
struct Layer : kvgtest::Scene
{
    // The scene has the same 800 x 480 size as the cairo surfaces and the read-back buffers, so
    // the two sides of each pair work on equal areas.
    Layer() : kvgtest::Scene(kWidth, kHeight) {}
};

struct Rect
{
    float x, y, w, h;
};

// Steps by 37 and 53 units and wraps, so rectangle 21 lands at x = 777 % 760 = 17 and y = 1113 %
// 440 = 233. With x at most 759 and y at most 439, the fills end by 789 and 463, inside the
// surface.
std::vector<Rect> rects()
{
    std::vector<Rect> out;
    for (int i = 0; i < 1000; ++i)
        out.push_back({static_cast<float>((i * 37) % 760), static_cast<float>((i * 53) % 440), 30, 24});
    return out;
}

// A closed curve of n cubic segments around the centre.
std::vector<float> curve(int n)
{
    // The start point is (600, 240), radius 200 at angle 0. Six floats per segment follow, so n =
    // 8000 gives 48,002 values; both curve benchmarks index the result by this layout.
    std::vector<float> c = {400 + 200, 240};
    for (int i = 1; i <= n; ++i)
    {
        double a0 = (i - 1) * 2 * M_PI / n, a1 = i * 2 * M_PI / n;
        // The radius swings between 180 and 220 forty times per turn. A segment starts at the
        // angle where the one before ended, which keeps the outline unbroken. The control points
        // sit 0.0002 rad inside the ends, about a quarter of the 0.000785 rad step at n = 8000;
        // above roughly 15,700 segments they would pass each other.
        double r0 = 200 + 20 * std::sin(a0 * 40), r1 = 200 + 20 * std::sin(a1 * 40);
        c.insert(c.end(), {static_cast<float>(400 + r0 * std::cos(a0 + 0.0002)),
                           static_cast<float>(240 + r0 * std::sin(a0 + 0.0002)),
                           static_cast<float>(400 + r1 * std::cos(a1 - 0.0002)),
                           static_cast<float>(240 + r1 * std::sin(a1 - 0.0002)),
                           static_cast<float>(400 + r1 * std::cos(a1)), static_cast<float>(240 + r1 * std::sin(a1))});
    }
    return c;
}

void BM_LayerRectangles(benchmark::State& state)
{
    Layer layer;
    std::vector<VGPath> paths;
    for (Rect const& r : rects())
    {
        VGPath p = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
        // The five commands consume exactly the five coordinates below: two for the move, one for
        // each line and none for the close, which draws the fourth side.
        VGubyte const segments[] = {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH};
        float const coords[] = {r.x, r.y, r.w, r.h, -r.w};
        kvgAppendPathData(p, 5, segments, coords);
        paths.push_back(p);
    }
    VGPaint fill = kvgCreatePaint(), stroke = kvgCreatePaint();
    kvgSetColor(fill, 0x3060C0FFu);
    kvgSetColor(stroke, 0x000000FFu);
    kvgSetPaint(fill, VG_FILL_PATH);
    kvgSetPaint(stroke, VG_STROKE_PATH);
    kvgSetf(VG_STROKE_LINE_WIDTH, 2);
    for (auto _ : state)
        for (VGPath p : paths)
            kvgDrawPath(p, VG_FILL_PATH | VG_STROKE_PATH);
}
BENCHMARK(BM_LayerRectangles)->Unit(benchmark::kMillisecond);

void BM_CairoRectangles(benchmark::State& state)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(s);
    std::vector<Rect> rs = rects();
    cairo_set_line_width(cr, 2);
    for (auto _ : state)
        for (Rect const& r : rs)
        {
            // Rectangles are given from a bottom-left origin, cairo's is top-left: y = 53 with
            // height 24 becomes 480 - 53 - 24 = 403.
            cairo_rectangle(cr, r.x, kHeight - r.y - r.h, r.w, r.h);
            cairo_set_source_rgba(cr, 0x30 / 255.0, 0x60 / 255.0, 0xC0 / 255.0, 1);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
            // cairo_stroke clears the path that cairo_fill_preserve kept, so the rectangle has to
            // be added again in each turn and its cost is timed.
            cairo_stroke(cr);
        }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
BENCHMARK(BM_CairoRectangles)->Unit(benchmark::kMillisecond);

void BM_LayerCurvedPath(benchmark::State& state)
{
    Layer layer;
    std::vector<float> c = curve(8000);
    std::vector<VGubyte> segments(8000, VG_CUBIC_TO_ABS);
    segments.insert(segments.begin(), VG_MOVE_TO_ABS);
    segments.push_back(VG_CLOSE_PATH);
    VGPath p = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    kvgAppendPathData(p, static_cast<VGint>(segments.size()), segments.data(), c.data());
    for (auto _ : state)
        kvgDrawPath(p, VG_FILL_PATH);
}
BENCHMARK(BM_LayerCurvedPath)->Unit(benchmark::kMillisecond);

void BM_CairoCurvedPath(benchmark::State& state)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    cairo_t* cr = cairo_create(s);
    std::vector<float> c = curve(8000);
    cairo_matrix_t flip;
    // Maps y to 480 - y, the same flip the rectangles do by hand.
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, kHeight);
    for (auto _ : state)
    {
        cairo_set_matrix(cr, &flip);
        cairo_move_to(cr, c[0], c[1]);
        for (size_t i = 2; i + 5 < c.size(); i += 6)
            cairo_curve_to(cr, c[i], c[i + 1], c[i + 2], c[i + 3], c[i + 4], c[i + 5]);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        // Even-odd and opaque black are OpenVG's defaults, and the layer benchmark sets neither a
        // fill rule nor a paint.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}
BENCHMARK(BM_CairoCurvedPath)->Unit(benchmark::kMillisecond);

void BM_LayerReadPixels(benchmark::State& state)
{
    Layer layer;
    VGfloat const color[4] = {0.2f, 0.4f, 0.6f, 0.5f};
    kvgSetfv(VG_CLEAR_COLOR, 4, color);
    kvgClear(0, 0, kWidth, kHeight);
    std::vector<uint32_t> out(static_cast<size_t>(kWidth) * kHeight);
    for (auto _ : state)
    {
        kvgReadPixels(out.data(), kWidth * 4, VG_sRGBA_8888, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LayerReadPixels)->Unit(benchmark::kMillisecond);

void BM_HandReadPixels(benchmark::State& state)
{
    // This is the layer benchmark's clear colour premultiplied: 0.5 alpha gives 0x80, and 0.2, 0.4
    // and 0.6 halved give 0x1A, 0x33 and 0x4D.
    std::vector<uint32_t> in(static_cast<size_t>(kWidth) * kHeight, 0x801A334Du), out(in.size());
    for (auto _ : state)
    {
        for (int y = 0; y < kHeight; ++y)
        {
            uint32_t const* row = &in[static_cast<size_t>(kHeight - 1 - y) * kWidth];
            uint32_t* dst = &out[static_cast<size_t>(y) * kWidth];
            for (int x = 0; x < kWidth; ++x)
            {
                uint32_t p = row[x], a = p >> 24;
                // Rounded division by alpha, with zero alpha giving 0 instead of dividing by it.
                // For red, (26 * 255 + 64) / 128 = 52. Channels must not exceed alpha, or the
                // result passes 255 and spills into its neighbour when shifted.
                auto u = [a](uint32_t c) { return a ? (c * 255 + a / 2) / a : 0; };
                dst[x] = (u((p >> 16) & 0xFF) << 24) | (u((p >> 8) & 0xFF) << 16) | (u(p & 0xFF) << 8) | a;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HandReadPixels)->Unit(benchmark::kMillisecond);

} // namespace
