// End to end on a window system (wine with an Xvfb of the test's own):
// kly_main loads KlyDisplayManager and a test plug-in that creates a display
// through the published renderer display factory on a loop of its own. The
// touch configuration of the start-up file reaches the display's touch
// handler, and a posted WM_CLOSE ends the run through the plug-in's
// shutdown requester with success.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "main/KlyMain.h"

namespace fs = std::filesystem;

TEST(WindowsStartup, AWindowThroughTheFactoryClosesTheRun)
{
    fs::path dir = fs::path(::testing::TempDir()) / "windows_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string base = klytest::programDirectory() + klytest::separator();
    std::string cfg = "INIT LOAD FW_PATH \"" + base + "KlyDisplayManager\"\n"
                      "INIT LOAD FW_PATH \"" + base + "KlyWindowTestPlugin\"\n"
                      "STARTUP 1 MESSAGE 550 UINT32 7 UINT32 5 STRBUF none UINT32 0 UINT32 0 UINT32 0 "
                      "INT32 0 INT32 0 INT32 0 INT32 0 UINT32 7 UINT32 11\n";
    std::string file = (dir / "klyStartup.cfg").string();
    std::ofstream(file, std::ios::binary) << cfg;

    klytest::PluginTestScope scope;
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    EXPECT_TRUE(kly_main(romfs, KlyMainPluginParams{nullptr, nullptr}, kly::container::String(file.c_str()), KlyPath(), 0,
                         nullptr));
    std::vector<std::string> steps;
    bool configured = false;
    bool closed = false;
    for (std::string const& line : klytest::journal())
    {
        if (line.compare(0, 6, "trace ") != 0)
            steps.push_back(line);
        configured = configured || line == "trace TouchHandler::TouchHandler: TouchInputMinDistance=7, TouchInputMinDelay=11";
        closed = closed || line.find("trace Handle WM_CLOSE: hWnd = ") == 0;
    }
    EXPECT_EQ((std::vector<std::string>{"display created", "shutdown requested", "display released"}), steps);
    EXPECT_TRUE(configured);
    EXPECT_TRUE(closed);
}
