// One writer keeps replacing values while several readers read them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KlySceneConfigurationMap.h"

// Runs one writer thread against three reader threads on a single configuration map and counts
// contradictions in an atomic that is judged after the threads are joined. Scene "main" is filled
// before the threads start, so the readers use it without a null check. The writer raises the done
// flag after its last write, which ends the readers' loops.
TEST(SceneConfigurationThreaded, OneWriterSeveralReaders)
{
    KlySceneConfigurationMap map;
    ASSERT_TRUE(map.setInt32("main", "maxFPS", 0));
    ASSERT_TRUE(map.setText("main", "windowCaption", "caption 0"));
    std::atomic<bool> done(false);
    std::atomic<int> bad(0);
    std::thread writer([&] {
        for (int i = 1; i <= 2000; ++i)
        {
            map.setInt32("main", "maxFPS", i);
            map.setText("main", "windowCaption", ("caption " + std::to_string(i)).c_str());
            map.setUInt8(("scene" + std::to_string(i % 17)).c_str(), "showWindow", static_cast<uint8_t>(i));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
    {
        readers.emplace_back([&] {
            int last = 0;
            while (!done)
            {
                KlySceneConfiguration* main = map.findScene("main");
                int fps = main->getInt32("maxFPS", -1);
                // With one writer counting up, a value below the previous one, or the -1 default,
                // means a lost or stale read.
                if (fps < last)
                    ++bad;
                last = fps;
                char const* caption = main->getText("windowCaption", nullptr);
                if (caption == nullptr || std::strncmp(caption, "caption ", 8) != 0)
                    ++bad;
                KlySceneConfiguration* other = map.findScene("scene3");
                if (other != nullptr)
                    (void)other->getBool("showWindow", false);
            }
        });
    }
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(map.findScene("main")->getInt32("maxFPS", 0), 2000);
    // i % 17 names scene0 to scene16, so 17 scenes plus "main" give 18.
    EXPECT_EQ(map.getSceneCount(), 18u);
}
