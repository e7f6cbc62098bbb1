// The OpenVG render list against hand-written drawing, in the same run: a
// frame of 500 bordered rounded rectangles and 50 labels drawn through the
// render list's layers against the same ring, fill and text paths drawn by
// a plain loop, each on its own and both in turns (the ratio that a busy
// machine does not skew); a repeated touch-scene lookup on an unchanged
// scene (the pixel read alone) against a frame.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KlyInputFixtures.h"
#include "KlyOpenVGFont.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyTextEngineImpl.h"
#include "openvg_render_fixture.h"

namespace {

using namespace vgrendertest;

int32_t const kCount = 500;
int32_t const kLabels = 50;
unsigned short const kFontType = 40;

// Resolves every font resource to DejaVu Sans at 16 pixels.
class FontResourcer : public klytest::BasePathResourcer
{
public:
    FontResourcer()
    {
        KlyFontResourceData* f = klyres::createData<KlyFontResourceData>(this, nullptr);
        if (f != nullptr)
            f->set(16, kly::container::String(KLY_FONT_DEJAVU_SANS));
        font.reset(f);
    }
    unsigned short findType(char const* name) override
    {
        return std::string(name) == "font" ? kFontType : 65535;
    }
    KlyResourceDataRef& getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue, unsigned short type,
                                              unsigned& status) override
    {
        status = type == kFontType ? KLY_RESOURCE_OK : KLY_RESOURCE_LOADER_FAILED;
        if (type == kFontType)
            out = font;
        return out;
    }
    KlyResourceDataRef font;
};

// The label boxes: five columns of ten, over the rectangles.
void labelBox(int32_t i, int32_t& x, int32_t& y)
{
    x = (i % 5) * 160 + 8;
    y = (i / 5) * 48 + 8;
}
int32_t const kLabelWidth = 144, kLabelHeight = 32;

std::string labelText(int32_t i)
{
    return "Label " + std::to_string(i);
}

struct Scene500
{
    Scene500() : s(nullptr, 800, 480), engine(KlyTextEngineImpl::create()), font(s.vg)
    {
        font.setTextEngine(engine);
        s.context.font = &font;
        s.context.resourcer = &resourcer;
        for (int32_t i = 0; i < kCount; ++i)
        {
            FakeWidget& r = s.add(s.m.rectangle, (i % 25) * 32, (i / 25) * 24, 30, 22, 0x3080C0FFu);
            s.border(r, 2, 0xFFFFFFFFu);
            s.rounded(r, 8, 8);
        }
        KlyResourceHandle handle;
        handle.reset(1, &resourcer);
        for (int32_t i = 0; i < kLabels; ++i)
        {
            int32_t x = 0, y = 0;
            labelBox(i, x, y);
            FakeWidget& l = s.add(s.m.label, x, y, kLabelWidth, kLabelHeight);
            l.props.strings[s.m.widgetProperty(s.m.label, "text")] = labelText(i);
            l.props.colours[s.m.widgetProperty(s.m.label, "textColor")] = 0xFFFFFFFFu;
            l.props.fonts[s.m.widgetProperty(s.m.label, "font")] = handle;
        }
        s.process();
    }
    ~Scene500()
    {
        s.list.clear();
        font.clear();
        KlyTextEngineImpl::destroy(engine);
    }
    // The widgets' font handles go back to the resourcer: it outlives them.
    FontResourcer resourcer;
    DrawnScene s;
    KlyTextEngineImpl* engine;
    KlyOpenVGFont font;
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

// The same rings and fills, and the same text outlines from the same font,
// drawn with one matrix per shape and three paints by a loop.
struct LoopFrame
{
    explicit LoopFrame(Scene500& scene) : s(scene.s), vg(scene.s.vg)
    {
        for (int32_t i = 0; i < kCount; ++i)
        {
            int32_t x = (i % 25) * 32, y = (i / 25) * 24;
            VGPath ring = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
            VGPath fill = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
            box(ring, 0, 0, 30, 22, 6);
            box(ring, 2, 2, 26, 18, 4);
            box(fill, 2, 2, 26, 18, 4);
            rings.push_back(ring);
            fills.push_back(fill);
            at(x, y);
        }
        for (int32_t i = 0; i < kLabels; ++i)
        {
            int32_t x = 0, y = 0;
            labelBox(i, x, y);
            KlyOpenVGTextDescription d;
            d.text.appendUTF8(labelText(i).c_str());
            d.boxWidth = kLabelWidth;
            d.boxHeight = kLabelHeight;
            d.path = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 1,
                                     VG_PATH_CAPABILITY_APPEND_TO);
            kly::openvg::KlyFontFile file(static_cast<KlyFontResourceData const*>(scene.resourcer.font.get())->getPath(),
                                          16);
            int32_t w = 0, h = 0;
            scene.font.drawText(&file, KLY_RESOURCE_OK, d, w, h);
            texts.push_back(d.path);
            at(x, y);
        }
        vg.vgSetColor(text, 0xFFFFFFFFu);
        vg.vgSetColor(white, 0xFFFFFFFFu);
        vg.vgSetColor(blue, 0x3080C0FFu);
    }
    ~LoopFrame()
    {
        for (std::vector<VGPath> const* paths : {&rings, &fills, &texts})
            for (VGPath p : *paths)
                vg.vgDestroyPath(p);
        for (VGPaint p : {white, blue, text})
            vg.vgDestroyPaint(p);
    }
    void box(VGPath p, float bx, float by, float w, float h, float r)
    {
        VGubyte const seg[] = {VG_MOVE_TO_ABS,    VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                               VG_SCCWARC_TO_REL, VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                               VG_SCCWARC_TO_REL, VG_CLOSE_PATH};
        float const c[] = {bx + r, by, w - 2 * r, r, r, 0, r, r, h - 2 * r, r, r, 0, -r, r,
                           -(w - 2 * r), r, r, 0, -r, -r, -(h - 2 * r), r, r, 0, r, -r};
        vg.vgAppendPathData(p, 10, seg, c);
    }
    void at(int32_t x, int32_t y)
    {
        float const m[9] = {1, 0, 0, 0, -1, 0, static_cast<float>(x), static_cast<float>(480 - y), 1};
        matrices.insert(matrices.end(), m, m + 9);
    }
    void draw()
    {
        s.gl.clear(0, 0, 0, 0);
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
        vg.vgSeti(VG_FILL_RULE, VG_NON_ZERO);
        vg.vgSetPaint(text, VG_FILL_PATH);
        for (int32_t i = 0; i < kLabels; ++i)
        {
            vg.vgLoadMatrix(&matrices[static_cast<size_t>(kCount + i) * 9]);
            vg.vgDrawPath(texts[static_cast<size_t>(i)], VG_FILL_PATH);
        }
    }
    // The loop must draw what the render list draws, or the ratio means nothing.
    bool drawsTheSame()
    {
        draw();
        zorvtest::Image const mine = s.gl.read();
        drawFrame(s);
        zorvtest::Image const list = s.gl.read();
        return mine.pixels == list.pixels;
    }

    DrawnScene& s;
    VgCalls& vg;
    std::vector<VGPath> rings, fills, texts;
    std::vector<float> matrices;
    VGPaint white = vg.vgCreatePaint(), blue = vg.vgCreatePaint(), text = vg.vgCreatePaint();
};

void BM_HandWrittenFrame(benchmark::State& state)
{
    Scene500 scene;
    LoopFrame loop(scene);
    if (!loop.drawsTheSame())
        state.SkipWithError("the hand-written frame differs from the render list's frame");
    for (auto _ : state)
        loop.draw();
}
BENCHMARK(BM_HandWrittenFrame)->Unit(benchmark::kMicrosecond);

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both frames in turns, each timed on this thread's clock, so a busy machine
// slows both alike: the counter "ratio" is the median of the per-pair ratios
// render list / loop.
void BM_FramePairs(benchmark::State& state)
{
    Scene500 scene;
    LoopFrame loop(scene);
    if (!loop.drawsTheSame())
        state.SkipWithError("the hand-written frame differs from the render list's frame");
    std::vector<double> ratios;
    bool listFirst = true;
    for (auto _ : state)
    {
        double list = 0, mine = 0;
        for (int turn = 0; turn < 2; ++turn)
        {
            double const t0 = threadSeconds();
            if ((turn == 0) == listFirst)
                drawFrame(scene.s);
            else
                loop.draw();
            (((turn == 0) == listFirst) ? list : mine) = threadSeconds() - t0;
        }
        listFirst = !listFirst;
        if (mine > 0)
            ratios.push_back(list / mine);
    }
    if (!ratios.empty())
    {
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio"] = ratios[ratios.size() / 2];
    }
}
BENCHMARK(BM_FramePairs)->Unit(benchmark::kMicrosecond);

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
