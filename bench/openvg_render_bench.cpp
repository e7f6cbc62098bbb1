// The OpenVG render list against hand-written drawing, in the same run: a
// frame of 500 bordered rounded rectangles drawn through the render list's
// layers against the same ring and fill paths drawn by a plain loop; a
// repeated touch-scene lookup on an unchanged scene (the pixel read alone)
// against a frame.

#include <benchmark/benchmark.h>

#include <vector>

#include "openvg_render_fixture.h"

namespace {

using namespace vgrendertest;

int32_t const kCount = 500;

struct Scene500
{
    Scene500() : s(nullptr, 800, 480)
    {
        for (int32_t i = 0; i < kCount; ++i)
        {
            FakeWidget& r = s.add(s.m.rectangle, (i % 25) * 32, (i / 25) * 24, 30, 22, 0x3080C0FFu);
            s.border(r, 2, 0xFFFFFFFFu);
            s.rounded(r, 8, 8);
        }
        s.process();
    }
    DrawnScene s;
};

void drawFrame(DrawnScene& s)
{
    s.gl.clear(0, 0, 0, 0);
    for (int i = 0; i < KlyRenderer::kLayers; ++i)
        if (s.list.hasLayer(i))
            s.list.drawLayer(i);
}

void BM_RenderListFrame(benchmark::State& state)
{
    Scene500 scene;
    for (auto _ : state)
        drawFrame(scene.s);
}
BENCHMARK(BM_RenderListFrame)->Unit(benchmark::kMicrosecond);

// The same rings and fills as integer paths, drawn with one matrix and two
// paints by a loop.
void BM_HandWrittenFrame(benchmark::State& state)
{
    Scene500 scene;
    VgCalls& vg = scene.s.vg;
    std::vector<VGPath> rings, fills;
    std::vector<float> matrices;
    for (int32_t i = 0; i < kCount; ++i)
    {
        int32_t x = (i % 25) * 32, y = (i / 25) * 24;
        VGPath ring = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
        VGPath fill = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
        auto box = [&](VGPath p, float bx, float by, float w, float h, float r) {
            VGubyte const seg[] = {VG_MOVE_TO_ABS,    VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                                   VG_SCCWARC_TO_REL, VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                                   VG_SCCWARC_TO_REL, VG_CLOSE_PATH};
            float const c[] = {bx + r, by, w - 2 * r, r, r, 0, r, r, h - 2 * r, r, r, 0, -r, r,
                               -(w - 2 * r), r, r, 0, -r, -r, -(h - 2 * r), r, r, 0, r, -r};
            vg.vgAppendPathData(p, 10, seg, c);
        };
        box(ring, 0, 0, 30, 22, 6);
        box(ring, 2, 2, 26, 18, 4);
        box(fill, 2, 2, 26, 18, 4);
        rings.push_back(ring);
        fills.push_back(fill);
        float const m[9] = {1, 0, 0, 0, -1, 0, static_cast<float>(x), static_cast<float>(480 - y), 1};
        matrices.insert(matrices.end(), m, m + 9);
    }
    VGPaint white = vg.vgCreatePaint(), blue = vg.vgCreatePaint();
    vg.vgSetColor(white, 0xFFFFFFFFu);
    vg.vgSetColor(blue, 0x3080C0FFu);
    for (auto _ : state)
    {
        scene.s.gl.clear(0, 0, 0, 0);
        vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
        vg.vgSeti(VG_FILL_RULE, VG_EVEN_ODD);
        for (int32_t i = 0; i < kCount; ++i)
        {
            vg.vgLoadMatrix(&matrices[static_cast<size_t>(i) * 9]);
            vg.vgSetPaint(white, VG_FILL_PATH);
            vg.vgDrawPath(rings[static_cast<size_t>(i)], VG_FILL_PATH);
            vg.vgSetPaint(blue, VG_FILL_PATH);
            vg.vgDrawPath(fills[static_cast<size_t>(i)], VG_FILL_PATH);
        }
    }
    for (size_t i = 0; i < rings.size(); ++i)
    {
        vg.vgDestroyPath(rings[i]);
        vg.vgDestroyPath(fills[i]);
    }
    vg.vgDestroyPaint(white);
    vg.vgDestroyPaint(blue);
}
BENCHMARK(BM_HandWrittenFrame)->Unit(benchmark::kMicrosecond);

// A touch after the touch scene was drawn once: the changes are taken (none)
// and one pixel is read.
void BM_SecondTouch(benchmark::State& state)
{
    Scene500 scene;
    scene.s.list.drawTouchScene();
    for (auto _ : state)
    {
        scene.s.list.processChanges(false);
        uint32_t pixel = 0;
        scene.s.vg.vgReadPixels(&pixel, 4, VG_sARGB_8888, 100, 300, 1, 1);
        benchmark::DoNotOptimize(scene.s.list.touchWidget(pixel & 0xFFFFu));
    }
}
BENCHMARK(BM_SecondTouch)->Unit(benchmark::kMicrosecond);

} // namespace
