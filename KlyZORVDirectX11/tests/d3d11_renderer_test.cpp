// The Direct3D 11 renderer object on a recording render context: start-up
// failures, the swap and read-back of a frame, failing presents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "D3dRendererRig.h"
#include "ZorvTraceCapture.h"
#include "memory/KlyLog.h"
#include "renderer/D3d11RendererTrace.h"
#include "zorv/RendererConfig.h"

using zorvd3dtest::RendererRig;

namespace {

long indexOf(std::vector<std::string> const& log, std::string const& prefix)
{
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<long>(i);
    return -1;
}

TEST(D3d11RendererTest, WithoutADisplayTheRendererStaysUninitialisedAndSkipsEveryFrame)
{
    RendererRig rig(false);
    rig.displays.fail = true;
    zorvtest::TraceCapture traces({&KLY_ZORV_Init, &KLY_ZORV_Info});
    EXPECT_FALSE(rig.renderer->start(nullptr));
    EXPECT_FALSE(rig.renderer->initialised());
    EXPECT_EQ(rig.displays.lastType, 0u);
    rig.step();
    rig.step();
    std::string const warning =
        "[Renderer::onRenderFrame] Warning: Renderer subsystems have not been intialized properly yet. Skipping "
        "rendering!\n";
    auto texts = traces.texts();
    auto countOf = [&](std::string const& text) {
        return std::count_if(texts.begin(), texts.end(), [&](std::string const& t) {
            return t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0;
        });
    };
    EXPECT_EQ(countOf("Calling ZORVDirectX11::start"), 1);
    EXPECT_EQ(countOf("Calling ZORVDirectX11::onRenderFrame"), 2);
    EXPECT_EQ(countOf(warning), 2);
    EXPECT_EQ(rig.contexts.current, nullptr);
    EXPECT_EQ(rig.failures, 0);
    EXPECT_TRUE(rig.remote.frames.empty());
}

TEST(D3d11RendererTest, TheSwapPresentsWithTheConfiguredIntervalAfterTheReadBack)
{
    struct Case
    {
        uint32_t flags;
        char const* present;
        bool readBack;
    };
    Case const cases[] = {
        {zorv::kWindowEnableRemoteFramebuffer, "present(1, 0)", true},
        {zorv::kWindowEnableRemoteFramebuffer | zorv::kWindowDisableVSync, "present(0, 0)", true},
        // No viewer asks without the remote-frame-buffer flag: no read-back.
        {0, "present(1, 0)", false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.present);
        RendererRig rig(false, c.flags);
        // The recording back buffer cannot be copied: the read-back is seen
        // by its call and fails without ending anything.
        rig.contexts.scripts.push_back({"getBackBuffer", {E_FAIL}});
        ASSERT_TRUE(rig.renderer->start(nullptr));
        EXPECT_TRUE(rig.renderer->initialised());
        EXPECT_EQ(rig.displays.last.verticalSync, (c.flags & zorv::kWindowDisableVSync) != 0 ? 0 : 1);
        rig.log().clear();
        rig.step();
        auto const& log = rig.log();
        long present = indexOf(log, "present(");
        ASSERT_GE(present, 0);
        EXPECT_EQ(log[present], c.present);
        EXPECT_EQ(rig.contexts.current->count("present("), 1u);
        // The widgets were drawn before the present.
        long draw = indexOf(log, "drawInstanced(");
        EXPECT_GE(draw, 0);
        EXPECT_LT(draw, present);
        long readBack = indexOf(log, "getBackBuffer(");
        if (c.readBack)
        {
            EXPECT_GE(readBack, 0);
            EXPECT_LT(readBack, present);
        }
        else
        {
            EXPECT_EQ(readBack, -1);
        }
        EXPECT_EQ(rig.failures, 0);
    }
}

TEST(D3d11RendererTest, NoViewerNoReadBack)
{
    RendererRig rig(false);
    rig.remote.requested = false;
    ASSERT_TRUE(rig.renderer->start(nullptr));
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("getBackBuffer("), 0u);
    EXPECT_EQ(rig.contexts.current->count("present("), 1u);
    EXPECT_TRUE(rig.remote.frames.empty());
}

TEST(D3d11RendererTest, AFailedPresentIsNotCriticalAndTheRunGoesOn)
{
    RendererRig rig(false, 0);
    rig.contexts.scripts.push_back({"present", {E_FAIL}});
    ASSERT_TRUE(rig.renderer->start(nullptr));
    rig.step();
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), 2u);
    EXPECT_EQ(rig.failures, 0);
}

TEST(D3d11RendererTest, AFailedReadBackEndsTheFrameWithoutEndingTheRun)
{
    // The read-back's failure is status 1: the frame is shown, nothing ends.
    RendererRig rig(false);
    rig.contexts.scripts.push_back({"getBackBuffer", {E_FAIL}});
    ASSERT_TRUE(rig.renderer->start(nullptr));
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), 1u);
    EXPECT_TRUE(rig.remote.frames.empty());
    EXPECT_EQ(rig.failures, 0);
}

TEST(D3d11RendererTest, ShutdownReleasesEveryObjectAndFramesAreSkippedAfterIt)
{
    RendererRig rig(false, 0);
    ASSERT_TRUE(rig.renderer->start(nullptr));
    rig.step();
    rig.renderer->shutdown();
    EXPECT_FALSE(rig.renderer->initialised());
    EXPECT_EQ(rig.renderer->context(), nullptr);
    EXPECT_EQ(rig.scene.touch, nullptr);
    size_t presents = rig.contexts.current->count("present(");
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), presents);
    EXPECT_EQ(rig.renderer->memory().resourceHeap().usedBytes(), 0u);
}

struct LogLines
{
    std::vector<std::string> lines;
    LogLines() { kly::log::setHook(&LogLines::take, this); }
    ~LogLines() { kly::log::setHook(nullptr, nullptr); }
    static void take(void* data, int level, char const* text)
    {
        if (level == kly::log::LogInfo)
            static_cast<LogLines*>(data)->lines.push_back(text);
    }
};

TEST(D3d11RendererTest, ShowFpsWritesTwoLogLinesPerFrameWithBitOne)
{
    struct Case
    {
        uint32_t showFPS;
        size_t lines;
    };
    Case const cases[] = {{0, 0}, {1, 0}, {2, 2}, {3, 2}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.showFPS);
        RendererRig rig(false, 0, c.showFPS);
        ASSERT_TRUE(rig.renderer->start(nullptr));
        EXPECT_EQ(rig.renderer->statistics().isEnabled(), c.showFPS != 0);
        LogLines log;
        rig.step();
        rig.step();
        ASSERT_EQ(log.lines.size(), 2 * c.lines);
        for (size_t i = 0; i < log.lines.size(); ++i)
        {
            std::string const& line = log.lines[i];
            size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            EXPECT_GT(colon, 0u) << line;
            EXPECT_EQ(line.find_first_not_of("0123456789"), colon) << line;
        }
        EXPECT_EQ(rig.failures, 0);
    }
}

} // namespace
