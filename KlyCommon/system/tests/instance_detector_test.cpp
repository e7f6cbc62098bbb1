/*
 * Checks how detectors opened under one name see each other. On Windows the first detector becomes
 * the first instance and its callback is counted for every later open; elsewhere open answers
 * false and the status stays not open. The Windows test needs a running work loop before the first
 * open, and its notification count adds up over the whole test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "container/KlyString.h"
#include "pd/KlyInstanceDetectorPD.h"
#include "pd/KlyThreadPD.h"
#include "workloop/KlyWorkLoop.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

#if defined(_WIN32)

// Atomic because the test thread polls it while the notification may arrive on the loop's thread.
std::atomic<int> s_notified(0);
void onNotified() { ++s_notified; }

// Polls for up to about 5 seconds (500 times 10 ms), then compares for equality, so a surplus
// notification fails as well as a lost one.
bool waitFor(int count)
{
    for (int i = 0; i < 500 && s_notified.load() < count; ++i)
        KlyThreadPD::sleepMs(10);
    KlyThreadPD::sleepMs(50); // no further notification may follow
    return s_notified.load() == count;
}

// The process id keeps test programs that run at the same time from detecting each other.
std::string uniqueName(char const* base)
{
    return std::string(base) + std::to_string(GetCurrentProcessId());
}

TEST(InstanceDetector, FirstInstanceHearsOfEveryLaterOne)
{
    s_notified = 0;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Detector@KLY"));
    std::string name = uniqueName("Kly/Test/Instance");
    kly::container::String text(name.c_str());

    KlyInstanceDetectorPD first;
    EXPECT_EQ(first.getStatus(), KlyInstanceDetectorPD::StatusNotOpen);
    ASSERT_TRUE(first.open(text, &loop, KlyFunctor0<void>(&onNotified)));
    EXPECT_EQ(first.getStatus(), KlyInstanceDetectorPD::StatusFirstInstance);
    // A second open of the same detector changes nothing.
    EXPECT_FALSE(first.open(text, &loop, KlyFunctor0<void>(&onNotified)));
    EXPECT_EQ(first.getStatus(), KlyInstanceDetectorPD::StatusFirstInstance);

    {
        KlyInstanceDetectorPD second;
        ASSERT_TRUE(second.open(text, nullptr, KlyFunctor0<void>()));
        EXPECT_EQ(second.getStatus(), KlyInstanceDetectorPD::StatusOtherInstanceRunning);
        EXPECT_TRUE(waitFor(1));
    }
    {
        // Backslashes name the same event as slashes.
        std::string backslashed = name;
        for (char& c : backslashed)
            if (c == '/')
                c = '\\';
        KlyInstanceDetectorPD third;
        ASSERT_TRUE(third.open(kly::container::String(backslashed.c_str()), nullptr, KlyFunctor0<void>()));
        EXPECT_EQ(third.getStatus(), KlyInstanceDetectorPD::StatusOtherInstanceRunning);
        // The count includes the notification from the second detector, hence 2 and not 1.
        EXPECT_TRUE(waitFor(2));
    }
    first.close();
    EXPECT_EQ(first.getStatus(), KlyInstanceDetectorPD::StatusNotOpen);
    loop.Shutdown();
}

#else

TEST(InstanceDetector, DeviceBuildNeverDetectsAnotherInstance)
{
    KlyWorkLoop loop;
    KlyInstanceDetectorPD a;
    KlyInstanceDetectorPD b;
    kly::container::String name("KlyTestInstance");
    EXPECT_FALSE(a.open(name, &loop, KlyFunctor0<void>()));
    EXPECT_FALSE(b.open(name, &loop, KlyFunctor0<void>()));
    EXPECT_EQ(a.getStatus(), KlyInstanceDetectorPD::StatusNotOpen);
    EXPECT_EQ(b.getStatus(), KlyInstanceDetectorPD::StatusNotOpen);
    a.close();
    EXPECT_EQ(a.getStatus(), KlyInstanceDetectorPD::StatusNotOpen);
}

#endif

} // namespace
