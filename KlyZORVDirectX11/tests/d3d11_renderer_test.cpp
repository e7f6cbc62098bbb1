// The Direct3D 11 renderer object on a recording render context: start-up
// failures, the swap and read-back of a frame, failing presents.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "D3dRendererRig.h"
#include "KlyTestMemory.h"
#include "ZorvTraceCapture.h"
#include "commands/SwapBuffersCommand.h"
#include "memory/KlyLog.h"
#include "renderer/D3d11RendererTrace.h"
#include "zorv/RendererConfig.h"

using zorvd3dtest::RendererRig;

namespace {

// Finds the first entry that starts with the prefix, or -1. The result is signed so that -1 can be
// told from index 0. Callers keep the opening parenthesis in the prefix: "draw(" does not match
// "drawInstanced(4".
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
    // Set before start(), which is where the display is asked for.
    rig.displays.fail = true;
    zorvtest::TraceCapture traces({&KLY_ZORV_Init, &KLY_ZORV_Info});
    EXPECT_FALSE(rig.start());
    EXPECT_FALSE(rig.renderer->initialised());
    EXPECT_EQ(rig.displays.lastType, 0u);
    rig.step();
    rig.step();
    std::string const warning =
        "[Renderer::onRenderFrame] Warning: Renderer subsystems have not been intialized properly yet. Skipping "
        "rendering!\n";
    auto texts = traces.texts();
    // Compares only the end of each captured text, because a capture puts the trace id and level
    // in front of the message. A shorter text is ruled out first, which keeps the subtraction from
    // wrapping below zero.
    auto countOf = [&](std::string const& text) {
        return std::count_if(texts.begin(), texts.end(), [&](std::string const& t) {
            return t.size() >= text.size() && t.compare(t.size() - text.size(), text.size(), text) == 0;
        });
    };
    EXPECT_EQ(countOf("Calling ZORVDirectX11::start"), 1);
    EXPECT_EQ(countOf("Calling ZORVDirectX11::onRenderFrame"), 2);
    // Two steps give two warnings: the skip is reported for each frame, not once per run.
    EXPECT_EQ(countOf(warning), 2);
    // No render context was made, so the recording log must not be read through this pointer here.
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
    // The interval is 1 unless the no-vsync flag is set. The second case combines both flags to
    // show that the read-back does not depend on the interval.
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
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(rig.renderer->initialised());
        EXPECT_EQ(rig.displays.last.verticalSync, (c.flags & zorv::kWindowDisableVSync) != 0 ? 0 : 1);
        // Drops the start-up calls, so the positions found below all belong to a single frame.
        rig.log().clear();
        rig.step();
        auto const& log = rig.log();
        long present = indexOf(log, "present(");
        // Has to stop the test on failure: -1 used as an index in the next line would convert to a
        // huge unsigned value.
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
    // Only the viewer's request is withdrawn. The frame is still presented once, so the request
    // decides about the read-back and not about the swap.
    rig.remote.requested = false;
    ASSERT_TRUE(rig.start());
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("getBackBuffer("), 0u);
    EXPECT_EQ(rig.contexts.current->count("present("), 1u);
    EXPECT_TRUE(rig.remote.frames.empty());
}

TEST(D3d11RendererTest, AFailedPresentIsNotCriticalAndTheRunGoesOn)
{
    RendererRig rig(false, 0);
    // Scripts are queued on the factory side before start(), because contexts.current does not
    // exist until the renderer has created its context.
    rig.contexts.scripts.push_back({"present", {E_FAIL}});
    ASSERT_TRUE(rig.start());
    rig.step();
    rig.step();
    // The second present is the proof that the run goes on: a failure treated as critical would
    // also show up in rig.failures.
    EXPECT_EQ(rig.contexts.current->count("present("), 2u);
    EXPECT_EQ(rig.failures, 0);
}

// The swap reports any failed present as status 1, never as critical.
TEST(D3d11RendererTest, TheSwapCommandReportsAFailedPresentAsStatusOne)
{
    struct Case
    {
        HRESULT present;
        zorv::CommandStatus status;
    };
    // A removed device gets the same status as a plain E_FAIL, so the command's caller cannot tell
    // the two apart by status.
    Case const cases[] = {{S_OK, zorv::kCommandDone},
                          {E_FAIL, zorv::kCommandFailed},
                          {DXGI_ERROR_DEVICE_REMOVED, zorv::kCommandFailed}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(static_cast<unsigned long>(c.present));
        zorvd3dtest::RecordingRenderContext context;
        context.script("present", {c.present});
        zorv::HeapAllocator heap;
        zorv::LinearAllocator frame(heap);
        // The command buffer and its commands live in frame memory, so the frame has to be open
        // before create() and record().
        ASSERT_TRUE(frame.beginFrame());
        zorv::CommandBuffer* buffer = nullptr;
        ASSERT_TRUE(zorv::CommandBuffer::create(frame, buffer));
        ASSERT_NE(zorv::d3d11::SwapBuffersCommand::record(*buffer, 1, 0), nullptr);
        // A filler value, so that a status which execute() left unwritten does not pass for a real
        // result.
        zorv::CommandStatus status = 0xFF;
        zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr,
                                     static_cast<zorv::d3d11::RenderContext*>(&context), &frame);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(context.log, std::vector<std::string>{"present(1, 0)"});
        // Goes before endFrame(), since the buffer's memory belongs to the frame and has to be
        // returned while the frame is open.
        zorv::CommandBuffer::destroy(frame, buffer);
        frame.endFrame();
    }
}

TEST(D3d11RendererTest, AFailedReadBackEndsTheFrameWithoutEndingTheRun)
{
    // The read-back's failure is status 1: the frame is shown, nothing ends.
    RendererRig rig(false);
    // With the read-back failing, the frame still reaches present, but no remote frame is
    // delivered.
    rig.contexts.scripts.push_back({"getBackBuffer", {E_FAIL}});
    ASSERT_TRUE(rig.start());
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), 1u);
    EXPECT_TRUE(rig.remote.frames.empty());
    EXPECT_EQ(rig.failures, 0);
}

TEST(D3d11RendererTest, ShutdownReleasesEveryObjectAndFramesAreSkippedAfterIt)
{
    RendererRig rig(false, 0);
    ASSERT_TRUE(rig.start());
    rig.step();
    rig.renderer->shutdown();
    EXPECT_FALSE(rig.renderer->initialised());
    EXPECT_EQ(rig.renderer->context(), nullptr);
    EXPECT_EQ(rig.scene.touch, nullptr);
    // The recording context can still be read after shutdown, although the renderer no longer
    // holds one. Its count is taken now, so the step below must add nothing to it.
    size_t presents = rig.contexts.current->count("present(");
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), presents);
    // Zero used bytes shows that every resource allocation was returned during shutdown, not left
    // for the destructor.
    EXPECT_EQ(rig.renderer->memory().resourceHeap().usedBytes(), 0u);
}

// Collects info-level log lines while it is in scope. The hook keeps a raw pointer to this object,
// so the object must not be copied or moved, and the destructor removes the hook before the lines
// are destroyed. A second live instance would replace the first one's hook.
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

long lastIndexOf(std::vector<std::string> const& log, std::string const& prefix)
{
    // The test reads i before decrementing it, so the loop visits size - 1 down to 0 and is not
    // entered for an empty log. A plain i >= 0 would hold forever with an unsigned index.
    for (size_t i = log.size(); i-- > 0;)
        if (log[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<long>(i);
    return -1;
}

// showFPS bit 0 draws the statistics overlay over the widgets, bit 1 writes
// two log lines per frame.
TEST(D3d11RendererTest, ShowFpsDrawsTheOverlayWithBitZeroAndWritesLogLinesWithBitOne)
{
    struct Case
    {
        uint32_t showFPS;
        bool overlay;
        size_t lines;
    };
    Case const cases[] = {{0, false, 0}, {1, true, 0}, {2, false, 2}, {3, true, 2}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.showFPS);
        RendererRig rig(false, 0, c.showFPS);
        ASSERT_TRUE(rig.start());
        // Either bit enables the statistics; the bits differ only in where the numbers go.
        EXPECT_EQ(rig.renderer->statistics().isEnabled(), c.showFPS != 0);
        // Hooked after start(), so start-up messages are not counted among the frame lines.
        LogLines log;
        rig.step();
        // Only the render log is cleared between the two steps. The text lines therefore cover two
        // frames, the draw calls one: showFPS 3 expects 2 * 2 = 4 lines but a single overlay.
        rig.log().clear();
        rig.step();
        ASSERT_EQ(log.lines.size(), 2 * c.lines);
        for (size_t i = 0; i < log.lines.size(); ++i)
        {
            std::string const& line = log.lines[i];
            // Each line must begin with a number and then ": ". For "17: x" the colon and the
            // first non-digit are both at 2; a line starting with the colon fails the check for
            // more than 0.
            size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            EXPECT_GT(colon, 0u) << line;
            EXPECT_EQ(line.find_first_not_of("0123456789"), colon) << line;
        }
        // The overlay is its background quad and then its glyphs, after
        // every widget and before the present.
        auto const& frame = rig.log();
        long const background = indexOf(frame, "draw(4, 0)");
        long const present = indexOf(frame, "present(");
        ASSERT_GE(present, 0);
        if (c.overlay)
        {
            ASSERT_GE(background, 0);
            // The widgets use drawInstanced, so the two plain draws are the overlay's background
            // and glyphs.
            EXPECT_EQ(rig.contexts.current->count("draw("), 2u);
            EXPECT_GT(background, lastIndexOf(frame, "drawInstanced("));
            long const glyphs = lastIndexOf(frame, "draw(");
            EXPECT_GT(glyphs, background);
            EXPECT_LT(glyphs, present);
            // An empty glyph draw would satisfy the order checks above, so it is ruled out
            // separately.
            EXPECT_NE(frame[glyphs], "draw(0, 0)");
        }
        else
        {
            EXPECT_EQ(rig.contexts.current->count("draw("), 0u);
        }
        EXPECT_EQ(rig.failures, 0);
    }
}

// Frame memory still held when the frame ends is reported for that frame;
// a frame that returns all of it reports nothing.
TEST(D3d11RendererTest, FrameMemoryKeptPastTheFrameIsReportedAsALeak)
{
    // showFPS 3 turns on overlay and log lines together, so the clean first frame also covers the
    // frame memory they use.
    RendererRig rig(false, 0, 3);
    ASSERT_TRUE(rig.start());
    zorvtest::TraceCapture traces({&KLY_ZORV_MemoryLeak});
    rig.step();
    EXPECT_TRUE(traces.texts().empty());
    // One frame keeps 100 bytes of its allocator, the next returns all.
    bool leak = true;
    // Present happens inside the frame, while the frame allocator is open, so a block taken here
    // and not returned is still held when the frame ends.
    rig.contexts.current->onPresent = [&]() {
        if (leak)
            rig.renderer->memory().frame().allocate(100, "test", __LINE__);
        leak = false;
    };
    rig.step();
    rig.step();
    std::string const warning =
        std::to_string(KLY_ZORV_MemoryLeak.getId()) + ":" + std::to_string(kly::tracing::TraceLevelWarning) +
        ":Warning: Leaking 100 bytes per frame\n";
    // The whole list is compared, so this also proves that the second, clean frame added no
    // warning.
    EXPECT_EQ(traces.texts(), std::vector<std::string>{warning});
    EXPECT_EQ(rig.failures, 0);
}

// A frame whose allocator cannot start is skipped; it does not end the run,
// and the next frame draws again. (Its warning cannot be seen here: with
// no memory at all the trace text cannot be made either.)
TEST(D3d11RendererTest, AFrameWithoutFrameMemoryIsSkippedWithoutEndingTheRun)
{
    RendererRig rig(false, 0);
    ASSERT_TRUE(rig.start());
    // Gives up the memory the allocator kept, so the coming frame has to ask for memory again and
    // meets the failure.
    rig.renderer->memory().frame().releaseAll();
    rig.log().clear();
    {
        // The inner scope limits the failure to the one frame; the checks after it may need memory
        // themselves.
        klytest::FailAfter noMemory(0);
        // Called directly instead of through rig.step(), so that only the renderer's own work runs
        // without memory.
        rig.renderer->onRenderFrame();
    }
    EXPECT_TRUE(rig.log().empty());
    EXPECT_EQ(rig.failures, 0);
    rig.step();
    EXPECT_EQ(rig.contexts.current->count("present("), 1u);
    EXPECT_EQ(rig.failures, 0);
}


} // namespace
