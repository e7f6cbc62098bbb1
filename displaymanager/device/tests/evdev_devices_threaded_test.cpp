/*
 * Runs a touch device over a FIFO and checks that its touches arrive on a thread other than the
 * test's, and that none arrive once it is stopped. The test writes evdev events into the FIFO, the
 * device gets its work loop through the core, and its touches land in a sink. The sink's mutex
 * guards the list that the device's thread fills and the test thread polls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KlyEvdevDevices.h"
#include "KlyEvdevWriter.h"
#include "KlyInterfaceDoubles.h"
#include "workloop/KlyWorkLoop.h"

namespace {

// A core runtime whose work loop is a real one.
struct LoopCore : klytest::StubCoreRuntime
{
    KlyWorkLoop* loop = nullptr;
    KlyWorkLoop* getWorkLoop() override { return loop; }
};

struct CountingSink : KlyTouchEventSink
{
    std::mutex mutex;
    std::vector<int32_t> statuses;
    std::thread::id thread;
    void publishTouch(uint32_t, int32_t const v[5]) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(v[1]);
        thread = std::this_thread::get_id();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }
};

// Looks up to 400 times with 5 ms sleeps, so it gives up after about two seconds and returns false
// instead of hanging when touches stay away.
bool waitFor(CountingSink& sink, size_t n)
{
    for (int i = 0; i < 400 && sink.count() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sink.count() >= n;
}

} // namespace

// The device reads on the core's loop; stop from the main thread while a
// writer streams moves: nothing of the device runs afterwards.
TEST(EvdevThreaded, ReadsOnTheCoresLoopAndNothingRunsAfterStop)
{
    klytest::EvdevFifo fifo(::testing::TempDir() + "threaded.fifo");
    KlyTouchCalibration cal = {800, 480, 4095, 0, 4095, 0, 0, 0};
    KlyInputDevice* device = klyCreateTouchDevice(0, 1, fifo.path().c_str(), 7, cal);
    ASSERT_NE(device, nullptr);
    fifo.dropKeeper();
    KlyWorkLoop loop(1);
    ASSERT_TRUE(loop.Run("Evdev@KLY"));
    LoopCore core;
    // getWorkLoop returns null until this is set, so it comes before the device is given the core.
    core.loop = &loop;
    CountingSink sink;
    device->setCore(&core);
    device->setSink(&sink);
    device->start();
    klytest::EvdevWriter tap;
    tap.abs(3, 100).abs(2, 100).key(KlyBtnTouch, 1).syn();
    ASSERT_TRUE(fifo.write(tap));
    ASSERT_TRUE(waitFor(sink, 2));
    EXPECT_NE(sink.thread, std::this_thread::get_id());
    std::atomic<bool> writing(true);
    std::thread writer([&]() {
        klytest::EvdevWriter move;
        // x stays within 0 to 4095 and differs from the one before: 4095 + 7 = 4102 wraps to 6.
        for (int32_t x = 0; writing.load(); x = (x + 7) % 4096)
        {
            move.clear();
            move.abs(3, x).syn();
            fifo.write(move);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(waitFor(sink, 20));
    device->stop();
    size_t after = sink.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.count(), after);
    writing.store(false);
    // The writer uses fifo and writing by reference, so it must be joined before they go out of
    // scope.
    writer.join();
    loop.Shutdown();
    klyDeleteInputDevice(device);
}
