// The renderer on Mesa's llvmpipe: a display without a native window gets a
// pbuffer, and one processing step draws the scene's red rectangle over the
// clear colour, read back before the swap.

#include <gtest/gtest.h>

#include "MesaDrivers.h"
#include "RendererRig.h"

using namespace renderertest;

TEST(GlesRendererGl, RectangleThroughTheRendererOnAPbuffer)
{
    zorvtest::keepMesaDriversLoaded();
    Rig rig(false, true, true);
    ASSERT_TRUE(rig.start()) << "no EGL pbuffer: Mesa's EGL and llvmpipe are needed";
    rig.step();
    ASSERT_EQ(1u, rig.remote.frames.size());
    auto const& f = rig.remote.frames[0];
    ASSERT_EQ(100u, f.info.width);
    ASSERT_EQ(50u, f.info.height);
    ASSERT_EQ(static_cast<size_t>(f.info.stride) * 50u, f.pixels.size());
    // The rectangle covers x 0..19 and y 0..19 from the top.
    bool const topFirst = f.info.rowOrder == KLY_REMOTE_FRAME_TOP_ROW_FIRST;
    auto pixel = [&](uint32_t x, uint32_t yTop) {
        uint32_t row = topFirst ? yTop : 49 - yTop;
        uint8_t const* p = &f.pixels[row * f.info.stride + x * 4];
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    };
    struct Probe
    {
        uint32_t x, y;
        bool red;
    } const probes[] = {{0, 0, true}, {10, 10, true}, {19, 19, true}, {20, 10, false}, {10, 20, false}, {90, 45, false}};
    uint32_t background = pixel(90, 45);
    for (Probe const& p : probes)
    {
        uint32_t v = pixel(p.x, p.y);
        if (p.red)
        {
            EXPECT_NEAR(255, int(v >> 24), 2) << p.x << "," << p.y;
            EXPECT_NEAR(0, int((v >> 16) & 0xFF), 2) << p.x << "," << p.y;
            EXPECT_NEAR(0, int((v >> 8) & 0xFF), 2) << p.x << "," << p.y;
        }
        else
        {
            EXPECT_EQ(background, v) << p.x << "," << p.y;
        }
    }
    EXPECT_LT(int(background >> 24), 128) << "background is not red";
    EXPECT_EQ(0, rig.failures);
    rig.renderer->shutdown();
}
