// kly_main end to end with KlyCore and KlyDisplayManager on the sample model
// whose start-up configuration declares a type 0 touch screen on a named
// pipe for the scene's display (1): a tap written once the run is at level
// 1000 is read on the core's work loop, mapped by the core's input handler
// and taken by the main machine, which traces its mapped position; the end
// of input is traced once and the run ends with success. A second touch
// screen on a display no scene has is never bound: its start and its stop
// trace their errors once each. Linux builds.

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KlyEvdevWriter.h"
#include "KlySampleModel.h"
#include "main/KlyMain.h"
#include "startup_test_support.h"

namespace fs = std::filesystem;

namespace {

size_t count(std::vector<std::string> const& lines, std::string const& text)
{
    size_t n = 0;
    for (size_t at = klytest::find(lines, text); at != std::string::npos; at = klytest::find(lines, text, at + 1))
        ++n;
    return n;
}

TEST(DisplayManagerEvdevStartup, ATapOnThePipeReachesTheMainMachine)
{
    fs::path dir = fs::path(::testing::TempDir()) / "display_manager_evdev_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    klytest::EvdevFifo fifo((dir / "touch.fifo").string());
    klytest::EvdevFifo unbound((dir / "unbound.fifo").string());
    klytest::SampleModel sample;
    sample.corePlugin = klytest::plugin("KlyCore");
    sample.displayManagerPlugin = klytest::plugin("KlyDisplayManager");
    sample.withViews = true;
    sample.endAtTopLevel = false;
    sample.evdevTap = true;
    sample.displayId = 1;
    sample.tapDevice = fifo.path();
    ASSERT_TRUE(sample.write(dir.string()));
    // User 1 runs the model on a loop of its own, as in the sample.
    klytest::StartupConfigWriter config = sample.configuration();
    typedef klytest::StartupConfigWriter W;
    config.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    // Display 9 has no scene, so no core binds the device.
    config.startup(0, 550, {W::u32(0), W::u32(9), W::text(unbound.path()), W::u32(11), W::u32(800), W::u32(480),
                            W::i32(4095), W::i32(0), W::i32(4095), W::i32(0)});
    ASSERT_TRUE(config.writeFile((dir / sample.config()).string()));
    EXPECT_FALSE(fs::exists(dir / sample.tapRecords()));
    std::ofstream((dir / "KlyTracer.conf").string(), std::ios::binary)
        << "DefaultTraceMask = 0\nKLY_InputDevice = 15\nKLY_CoreRuntime = 7\nKLY_CoreRuntime_Event = 7\n"
           "KLY_RunManager = 7\n";
    klytest::NamedLines& traces =
        klytest::NamedLines::instance({"KLY_InputDevice", "KLY_CoreRuntime", "KLY_CoreRuntime_Event", "KLY_RunManager"});
    // The tap is written once level 1000 is published, then the pipe's
    // writer closes: the device sees the end of input.
    std::atomic<bool> written(false);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
        {
            if (klytest::find(traces.copy(), "publishing new runlevel 1000 with direction 1") != std::string::npos)
            {
                klytest::EvdevWriter tap;
                tap.abs(3, 2048).abs(2, 2048).key(330, 1).syn().key(330, 0).syn();
                written = fifo.write(tap);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fifo.closeWriter();
    });
    klytest::PluginTestScope scope;
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    bool ran = kly_main(romfs, KlyMainPluginParams{nullptr, nullptr},
                        kly::container::String((dir / sample.config()).string().c_str()), KlyPath(), 0, nullptr);
    writer.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(written);
    std::vector<std::string> lines = traces.copy();
    EXPECT_NE(std::string::npos, klytest::find(lines, "[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] : 0 DM:0x1"));
    size_t level = klytest::find(lines, "publishing new runlevel 1000 with direction 1");
    ASSERT_NE(std::string::npos, level);
    // The device's reports, after the level, in order.
    size_t press = klytest::find(lines, "[KlyTouchScreen::sendEvent] sent:  s:0 x:400 y:240", level);
    ASSERT_NE(std::string::npos, press);
    size_t release = klytest::find(lines, "[KlyTouchScreen::sendEvent] sent:  s:2 x:400 y:240", press);
    EXPECT_NE(std::string::npos, release);
    // The input handler's mapped touches of display 1 at the mapped
    // position: new (0), press (1), release (3) and gone (5).
    for (char const* mapped : {"TouchEvent<id:10>1, 0, 400, 240", "TouchEvent<id:10>1, 1, 400, 240", "TouchEvent<id:10>1, 3, 400, 240",
                               "TouchEvent<id:10>1, 5, 400, 240"})
        EXPECT_EQ(1u, count(lines, mapped)) << mapped;
    // The main machine takes the press once.
    EXPECT_EQ(1u, count(lines, "traceString 'Sample evdev tap 400 240'"));
    EXPECT_EQ(1u, count(lines, "[KlyInputDevice::readEvents] end of input, reading stopped: " + fifo.path()));
    EXPECT_NE(std::string::npos, klytest::find(lines, "[KlyInputDevice::KLY_MID_KLY_TOUCH_SCREEN] : 0 DM:0x9"));
    // Only the unbound device fails to start, and its stop going down
    // through 1000 says why; freeing it later says nothing.
    EXPECT_EQ(1u, count(lines, "[KlyInputDevice::start] Cannot start"));
    EXPECT_EQ(1u, count(lines, "[KlyInputDevice::start] no core to start"));
    EXPECT_EQ(std::string::npos, klytest::find(lines, "Contact unknown"));
}

} // namespace

#endif
