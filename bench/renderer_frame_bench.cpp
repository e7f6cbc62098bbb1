// A frame of the OpenGL ES renderer over an 800 x 480 scene of 500
// rectangles on a pbuffer (on Linux surfaceless Mesa llvmpipe, LP_NUM_THREADS
// fixed; on Windows Mesa's softpipe DLLs beside the program, run under
// tools/wine-window-test.sh with GALLIUM_DRIVER=softpipe):
// the whole frame from the processing result to the swap (walk, cache
// update, render, execute) against the render core drawing the same caches
// from a table filled once by hand (update, render, execute, swap). Both end
// in glFinish. Goal: the whole frame at most 1.3 times the drawing alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "MesaDrivers.h"
#include "RendererRig.h"
#include "rendercontext/GlesApi.h"

namespace {

using namespace renderertest;

constexpr int kWidgets = 500;

std::vector<uint8_t> scene()
{
    S s;
    s.addWidget(2, 6).addWidget(3, 6).overwrite({S::constantInt32(2, 800), S::constantInt32(3, 480)});
    for (int i = 0; i < kWidgets; ++i)
    {
        uint32_t rgba = 0x204060FFu + static_cast<uint32_t>(i % 7) * 0x11000000u;
        s.addWidget(4, 7)
            .overwrite({S::constantInt32(2, 40), S::constantInt32(3, 20), S::constantInt32(4, (i * 37) % 760),
                        S::constantInt32(5, (i * 23) % 460), color(6, rgba)})
            .gotoParent();
    }
    s.gotoParent().gotoParent();
    return s.bytes();
}

struct Frame
{
    Rig* rig = nullptr;
    bool ready = false;
    Frame()
    {
#if !defined(_WIN32)
        setenv("EGL_PLATFORM", "surfaceless", 0);
        setenv("LP_NUM_THREADS", "2", 0);
#endif
        zorvtest::keepMesaDriversLoaded();
        rig = new Rig(false, false, true, 0, scene());
        rig->config.width = 800;
        rig->config.height = 480;
        ready = rig->start();
        if (ready)
            rig->renderer->onRenderFrame();
    }
    ~Frame()
    {
        if (ready)
            rig->renderer->shutdown();
        delete rig;
    }
};

// Every frame ends when the GL has drawn it.
void finish()
{
    zorv::systemGlesApi()->glFinish();
}

Frame& frame()
{
    static Frame f;
    return f;
}

void BM_RendererFrame(benchmark::State& state)
{
    Frame& f = frame();
    if (!f.ready)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    for (auto _ : state)
    {
        f.rig->renderer->onRenderFrame();
        finish();
    }
    state.counters["failures"] = f.rig->failures;
}
BENCHMARK(BM_RendererFrame)->Unit(benchmark::kMicrosecond);

// The caches the renderer's own frames brought up to date, put into a table
// once; each iteration only draws them.
void BM_RenderCoreOnCaches(benchmark::State& state)
{
    Frame& f = frame();
    if (!f.ready)
    {
        state.SkipWithError("no EGL pbuffer");
        return;
    }
    zorv::HeapAllocator heap;
    zorv::WidgetTable* walked = nullptr;
    zorv::WidgetTable::create(heap, walked);
    uint32_t counter = 0xFFFD;
    int32_t const offset[2] = {0, 0};
    KlyCreationRecord* record = f.rig->scene.getCreationRecord();
    f.rig->renderer->caches().traverse(f.rig->scene.root, record != nullptr ? record->widgetContext : f.rig->core.ctx(),
                                       *walked, nullptr, zorv::Matrix4::identity(), counter,
                                       zorv::ClipRect{0, 0, 0x7FFF, 0x7FFF}, offset, zorv::kFlagVisible,
                                       zorv::Color4{1, 1, 1, 1});
    std::vector<zorv::WidgetCache*> caches(walked->all.entries, walked->all.entries + walked->all.count);
    zorv::WidgetTable::destroy(heap, walked);
    if (caches.size() < static_cast<size_t>(kWidgets))
    {
        state.SkipWithError("scene not cached");
        return;
    }
    bool good = true;
    for (auto _ : state)
    {
        zorv::WidgetTable* table = nullptr;
        zorv::WidgetTable::create(heap, table);
        for (zorv::WidgetCache* c : caches)
            table->add(c->type, c);
        good = f.rig->renderer->drawTable(*table) && good;
        finish();
        zorv::WidgetTable::destroy(heap, table);
    }
    state.counters["widgets"] = static_cast<double>(caches.size());
    if (!good)
        state.SkipWithError("a frame failed");
}
BENCHMARK(BM_RenderCoreOnCaches)->Unit(benchmark::kMicrosecond);

} // namespace
