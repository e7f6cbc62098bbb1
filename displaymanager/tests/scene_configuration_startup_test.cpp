// The start-up configuration sends the three scene configuration messages
// (one of them without its value) to a plug-in that stores them in a scene
// configuration map and reads them back typed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "main/KlyMain.h"

namespace fs = std::filesystem;

// Runs the whole path from configuration text to the map: kly_main loads the plug-in, sends the
// lines as messages, and the plug-in's journal is compared once the run has ended.
TEST(SceneConfigurationStartup, MessageLinesReachTheMap)
{
    fs::path dir = fs::path(::testing::TempDir()) / "scene_configuration_startup";
    // Leftovers of an earlier run are removed, so only the file written below can be read.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string plugin = klytest::programDirectory() + klytest::separator() + "KlySceneConfigPlugin";
    std::string cfg = "INIT LOAD FW_PATH \"" + plugin + "\"\n"
                      "STARTUP 1 MESSAGE 511 STRBUF main STRBUF renderer STRBUF OpenGLRenderer\n"
                      "STARTUP 1 MESSAGE 512 STRBUF main STRBUF maxFPS INT32 30\n"
                      "STARTUP 1 MESSAGE 513 STRBUF main STRBUF showWindow UINT8 1\n"
                      "STARTUP 1 MESSAGE 512 STRBUF main STRBUF sceneId\n"
                      "STARTUP 1 MESSAGE 512 STRBUF main STRBUF showWindowFrame INT32 256\n"
                      "STARTUP 65535 MESSAGE 101\n";
    std::string file = (dir / "klyStartup.cfg").string();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before kly_main opens it.
    std::ofstream(file, std::ios::binary) << cfg;

    klytest::PluginTestScope scope;
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    EXPECT_TRUE(kly_main(romfs, KlyMainPluginParams{nullptr, nullptr}, kly::container::String(file.c_str()), KlyPath(), 0,
                         nullptr));
    // The journal follows the order of the lines. The sceneId line lacks its value and is refused,
    // yet the next one is still handled; its 256 comes back whole because it is read as Int32.
    EXPECT_EQ((std::vector<std::string>{"main.renderer text OpenGLRenderer", "main.maxFPS int32 30",
                                        "main.showWindow bool true", "512 refused",
                                        "main.showWindowFrame int32 256"}),
              klytest::journal());
}
