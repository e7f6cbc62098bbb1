// The renderer in a window of an Xvfb the test starts and stops by its
// process id: the frame read back before the swap is what the window shows
// after it, with the scene's red rectangle at the top left.
#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <string>
#include <thread>

#include "MesaDrivers.h"
#include "RendererRig.h"
#include "XTestHost.h"

using namespace renderertest;

TEST(GlesRendererWindow, FrameInAnXvfbWindow)
{
    zorvtest::keepMesaDriversLoaded();
    zorvtest::XTestHost host(100, 50);
    ASSERT_TRUE(host.ready()) << host.error();
    setenv("DISPLAY", host.displayName().c_str(), 1);
    {
        Rig rig(false, true, true, host.getNativeWindow());
        rig.config.multisampling = 0;
        ASSERT_TRUE(rig.start()) << "no EGL window surface on " << host.displayName();
        rig.step();
        ASSERT_EQ(1u, rig.remote.frames.size());
        auto const& f = rig.remote.frames[0];
        ASSERT_EQ(100u, f.info.width);
        bool const topFirst = f.info.rowOrder == KLY_REMOTE_FRAME_TOP_ROW_FIRST;
        // The window once the X server took the presented frame.
        std::string window;
        bool same = false;
        for (int attempt = 0; attempt < 100 && !same; ++attempt)
        {
            ASSERT_TRUE(host.readWindow(window));
            same = window.size() == 100u * 50u * 4u;
            for (uint32_t y = 0; same && y < 50; ++y)
            {
                uint32_t row = topFirst ? y : 49 - y;
                for (uint32_t x = 0; same && x < 100; ++x)
                    for (int c = 0; c < 3; ++c)
                        same = same && static_cast<uint8_t>(window[(y * 100 + x) * 4 + c]) ==
                                           f.pixels[row * f.info.stride + x * 4 + c];
            }
            if (!same)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(same) << "the window differs from the frame read back before the swap";
        uint8_t const* red = reinterpret_cast<uint8_t const*>(window.data()) + (10 * 100 + 10) * 4;
        EXPECT_NEAR(255, red[0], 2);
        EXPECT_NEAR(0, red[1], 2);
        rig.renderer->shutdown();
    }
}
