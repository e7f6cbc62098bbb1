/*
 * Drives the frame-rate outputs with a manual clock that is not passed to them but still sets the
 * times they measure, so it is made before they are. Frames are reported by update, durations by
 * setTimes or by begin and end pairs; the average, the instantaneous value and the text are then
 * read back. The last test covers creation by mode, shutdown before destruction and letting go of
 * a font.
 */
#include <gtest/gtest.h>

#include <string>

#include "ZorvTraceCapture.h"
#include "system/KlyManualClock.h"
#include "zorv/FpsOutput.h"
#include "zorv/ZorvTrace.h"

TEST(FpsOutput, AverageOverOneSecondAfterWarmUp)
{
    KlyManualClock clock(0);
    clock.setMs(5000);
    zorv::KlyFpsBasicRender fps;
    // Two warm-up updates, then 29 more inside the window.
    fps.update();
    EXPECT_EQ(fps.average(), 0u);
    EXPECT_NE(std::string(fps.text()).find("(--)"), std::string::npos);
    fps.update();
    for (int i = 0; i < 29; ++i)
    {
        // 1000 / 30 is 33 in integers, so 29 steps reach 957 ms and the window stays open.
        clock.advanceMs(1000 / 30);
        fps.update();
        EXPECT_EQ(fps.average(), 0u) << i;
    }
    clock.setMs(6000);
    fps.update(); // the 30th counted frame, exactly 1000 ms after the start
    EXPECT_EQ(fps.average(), 30u);
    EXPECT_STREQ(fps.text(), "FPS (avg) =    0 (30), render time:   0 ms, swapbuffer time:  0 ms\n");
    // The average stays until the next full second.
    clock.advanceMs(500);
    fps.update();
    EXPECT_EQ(fps.average(), 30u);
}

TEST(FpsOutput, InstantaneousValue)
{
    KlyManualClock clock(0);
    zorv::KlyFpsBasicRender fps;
    struct Row
    {
        uint32_t render, swap, instant;
    };
    // The value is 1000 / (render + swap), cut to an integer: 1000 / 16 gives 62 and 1000 / 2000
    // gives 0. A sum of 0 answers 0 instead of dividing.
    Row rows[] = {{10, 6, 62}, {0, 0, 0}, {1, 0, 1000}, {1000, 1000, 0}};
    for (auto const& r : rows)
    {
        fps.setTimes(r.render, r.swap);
        fps.update();
        EXPECT_EQ(fps.instantaneous(), r.instant) << r.render << "+" << r.swap;
    }
    fps.setTimes(10, 6);
    fps.update();
    EXPECT_STREQ(fps.text(), "FPS (avg) =   62 (--), render time:  10 ms, swapbuffer time:  6 ms\n");
}

TEST(FpsOutput, RenderAndSwapTimesFromTheClock)
{
    KlyManualClock clock(0);
    zorv::KlyFpsBasicRender fps;
    fps.renderBegin();
    clock.advanceMs(7);
    fps.renderEnd();
    fps.swapBegin();
    clock.advanceMs(3);
    fps.swapEnd();
    EXPECT_EQ(fps.renderTime(), 7u);
    EXPECT_EQ(fps.swapTime(), 3u);
    fps.renderReset();
    fps.swapReset();
    EXPECT_EQ(fps.renderTime() + fps.swapTime(), 0u);
}

TEST(FpsOutput, OutputsKeepTheirOwnWindows)
{
    KlyManualClock clock(0);
    clock.setMs(100);
    zorv::KlyFpsBasicRender a, b;
    for (int i = 0; i < 12; ++i)
        a.update();
    clock.setMs(1100);
    a.update();
    b.update(); // b's window starts now
    // 13 updates less the 2 warm-up ones make 11.
    EXPECT_EQ(a.average(), 11u);
    EXPECT_EQ(b.average(), 0u);
}

TEST(FpsOutput, WindowStartNearTheWrapResets)
{
    KlyManualClock clock(0);
    // One second later lies past the 32-bit range. Wrapped, that end would be 989, which the
    // current time already exceeds, yet no average may appear.
    clock.setMs(0xFFFFFFFFull - 10);
    zorv::KlyFpsBasicRender fps;
    for (int i = 0; i < 5; ++i)
        fps.update();
    EXPECT_EQ(fps.average(), 0u);
}

TEST(FpsOutput, FactoryAndShutdown)
{
    zorvtest::TraceCapture trace({&KLY_Renderer});
    for (uint32_t mode : {0u, 1u, 2u, 3u, 7u})
    {
        zorv::KlyFpsOutput* out = zorv::createFpsOutput(mode);
        ASSERT_NE(out, nullptr);
        out->update();
        out->shutdown();
        zorv::destroyFpsOutput(out);
    }
    EXPECT_TRUE(trace.has(179, 8, "[KlyFpsBasicRender::shutdown]"));
    zorv::KlyFpsScreenRender screen;
    KlyResourceDataRef none;
    // The loader pointer is the screen's own address, with no loader object behind it.
    screen.setFont(reinterpret_cast<zorv::ResourceLoaderImpl*>(&screen), 5, none);
    EXPECT_TRUE(screen.holdsFont());
    screen.shutdown();
    EXPECT_FALSE(screen.holdsFont());
}
