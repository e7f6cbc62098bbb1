// The behaviour both renderer back-ends share through the renderer front,
// as one table of typed tests. A back-end instantiates it with a rig type F
// that offers:
//   F(bool withLabel)          scene > view 100 x 50 > touchable rectangle
//                              20 x 20 [> label "abc"], the text engine a
//                              zorvtest::TextEngineDouble (lays nothing out)
//   bool start(); void step(); void shutdown();
//   size_t presents();         swaps / presents recorded so far
//   size_t draws();            draw calls recorded so far
//   void clearLog();
//   void critical(bool on);    makes the following frames critical
//   int failures();            failure callbacks so far
//   KlyWidgetModel* view(); KlyWidgetModel* rectangle();
//   void remove(KlyWidgetModel*); void hide(KlyWidgetModel*);
//   bool renderFrame(); void requestShutdown(bool);
//   std::vector<bool> const& shutdownRequests();
//   uint32_t awaiting();       caches waiting for their release
//   zorv::RendererMemory& memory(); zorv::TouchResolver* touch();
//   static std::vector<kly::tracing::TraceChannel*> frameChannels();
#ifndef ZORV_RENDERER_FRONT_CASES_H
#define ZORV_RENDERER_FRONT_CASES_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "ZorvRendererRigParts.h"
#include "zorv/TouchResolver.h"
#include "zorv/WidgetCacheContainer.h"
#include "zorv/ZorvTrace.h"

namespace zorvtest {

template <class F>
class RendererFrontTest : public ::testing::Test
{
};

TYPED_TEST_SUITE_P(RendererFrontTest);

inline size_t countStarting(std::vector<std::string> const& texts, std::string const& start)
{
    size_t n = 0;
    for (auto const& t : texts)
        n += t.compare(0, start.size(), start) == 0;
    return n;
}

// A label the text engine answers null for is left out: every frame swaps
// and still draws the rectangle, one warning for the run of failing frames,
// no failure callback.
TYPED_TEST_P(RendererFrontTest, ALabelNotLaidOutLeavesOnlyTheLabelOut)
{
    TypeParam rig(true);
    ASSERT_TRUE(rig.start());
    klytest::TraceRecorder traces({&KLY_ZORV_Warning, &KLY_ZORV_CriticalFailure});
    rig.clearLog();
    for (int i = 0; i < 3; ++i)
        rig.step();
    EXPECT_EQ(rig.presents(), 3u);
    EXPECT_GE(rig.draws(), 3u);
    EXPECT_EQ(countStarting(traces.texts(), "[Renderer::onRenderFrame] A widget could not be updated or drawn"), 1u);
    EXPECT_EQ(countStarting(traces.texts(), "Critical failure"), 0u);
    EXPECT_EQ(rig.failures(), 0);
    rig.shutdown();
}

// Critical frames: the critical text each time, the failure callback once
// per run of critical frames.
TYPED_TEST_P(RendererFrontTest, CriticalFramesCallTheFailureCallbackOncePerEpisode)
{
    TypeParam rig(false);
    ASSERT_TRUE(rig.start());
    rig.step();
    klytest::TraceRecorder traces({&KLY_ZORV_CriticalFailure});
    // Episodes: two critical frames, a good one, one critical frame.
    struct Step
    {
        bool critical;
        int failures;
    } const steps[] = {{true, 1}, {true, 1}, {false, 1}, {true, 2}, {false, 2}};
    for (Step const& s : steps)
    {
        rig.critical(s.critical);
        rig.step();
        EXPECT_EQ(rig.failures(), s.failures);
    }
    EXPECT_EQ(countStarting(traces.texts(), "Critical failure during command execution. SHUT DOWN!"), 3u);
    rig.shutdown();
}

// A removal that gets no frame memory: the widgets leave the touch resolver
// and lose their caches at once, the failure is reported, and the caches'
// GPU objects are released with the next frame (the caches' memory too).
// With memory the release happens at once.
TYPED_TEST_P(RendererFrontTest, ARemovalWithoutFrameMemoryReleasesTheCachesWithTheNextFrame)
{
    for (bool frameAvailable : {true, false})
    {
        SCOPED_TRACE(frameAvailable ? "frame available" : "no frame");
        TypeParam rig(false);
        ASSERT_TRUE(rig.start());
        rig.step();
        KlyWidgetModel* view = rig.view();
        KlyWidgetModel* rectangle = rig.rectangle();
        ASSERT_NE(rectangle, nullptr);
        ASSERT_NE(rig.touch(), nullptr);
        EXPECT_EQ(rig.touch()->count(), 1u);
        uint32_t const before = rig.memory().widgetCacheHeap().usedBytes();
        if (frameAvailable)
        {
            rig.remove(view);
            EXPECT_EQ(rig.failures(), 0);
        }
        else
        {
            // Without blocks the removal needs a new one, which cannot be had.
            rig.memory().frame().releaseAll();
            klytest::FailAfter noMemory(0);
            rig.remove(view);
        }
        EXPECT_EQ(zorv::WidgetCacheContainer::cacheOf(view), nullptr);
        EXPECT_EQ(zorv::WidgetCacheContainer::cacheOf(rectangle), nullptr);
        EXPECT_EQ(rig.touch()->count(), 0u);
        if (frameAvailable)
        {
            EXPECT_EQ(rig.awaiting(), 0u);
            EXPECT_LT(rig.memory().widgetCacheHeap().usedBytes(), before);
            continue;
        }
        EXPECT_EQ(rig.failures(), 1);
        EXPECT_EQ(rig.awaiting(), 2u);
        uint32_t const waiting = rig.memory().widgetCacheHeap().usedBytes();
        rig.step();
        EXPECT_EQ(rig.awaiting(), 0u);
        EXPECT_LT(rig.memory().widgetCacheHeap().usedBytes(), waiting);
        EXPECT_EQ(rig.failures(), 1);
        rig.shutdown();
    }
}

// Hiding a label, a repaint the display asks for and a shutdown request
// from the display.
TYPED_TEST_P(RendererFrontTest, HideRepaintAndShutdownRequest)
{
    TypeParam rig(true);
    ASSERT_TRUE(rig.start());
    rig.step();
    rig.hide(rig.view());
    size_t const presents = rig.presents();
    EXPECT_TRUE(rig.renderFrame());
    EXPECT_EQ(rig.presents(), presents + 1);
    rig.requestShutdown(false);
    rig.requestShutdown(true);
    EXPECT_EQ(rig.shutdownRequests(), (std::vector<bool>{false, true}));
    EXPECT_EQ(rig.failures(), 0);
    rig.shutdown();
}

// With profiling on, every frame channel gets a begin and an end record in
// every frame, in pairs.
TYPED_TEST_P(RendererFrontTest, EveryFrameChannelHasBeginAndEndPairs)
{
    TypeParam rig(false);
    ASSERT_TRUE(rig.start());
    std::vector<kly::tracing::TraceChannel*> channels = TypeParam::frameChannels();
    klytest::TraceRecorder traces(channels, kly::tracing::TraceLevelProfiling);
    int const frames = 2;
    for (int i = 0; i < frames; ++i)
        rig.step();
    std::map<std::string, std::vector<std::string>> perChannel;
    for (auto const& l : traces.lines())
        perChannel[l.channel].push_back(l.text);
    for (auto* c : channels)
    {
        SCOPED_TRACE(c->getName());
        std::vector<std::string> expected;
        for (int i = 0; i < frames; ++i)
        {
            expected.push_back("profile 1");
            expected.push_back("profile 0");
        }
        EXPECT_EQ(perChannel[c->getName()], expected);
    }
    rig.shutdown();
}

REGISTER_TYPED_TEST_SUITE_P(RendererFrontTest, ALabelNotLaidOutLeavesOnlyTheLabelOut,
                            CriticalFramesCallTheFailureCallbackOncePerEpisode,
                            ARemovalWithoutFrameMemoryReleasesTheCachesWithTheNextFrame,
                            HideRepaintAndShutdownRequest, EveryFrameChannelHasBeginAndEndPairs);

} // namespace zorvtest

#endif
