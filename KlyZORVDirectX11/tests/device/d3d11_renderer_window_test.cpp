// The Direct3D 11 renderer on a Win32 window: a scene with a rectangle
// drawn by whole frames, read back for the viewer before the present.
#include <gtest/gtest.h>

#include "D3dRendererRig.h"

using zorvd3dtest::RendererRig;

namespace {

struct Pixel
{
    int x, y;
    uint8_t rgba[4];
};

TEST(D3d11RendererWindowTest, FramesOfARectangleSceneReachTheViewer)
{
    RendererRig rig(true);
    ASSERT_TRUE(rig.renderer->start(nullptr));
    ASSERT_TRUE(rig.renderer->initialised());
    for (int i = 0; i < 3; ++i)
        rig.step();
    EXPECT_EQ(rig.failures, 0);
    ASSERT_EQ(rig.remote.frames.size(), 3u);
    auto const& frame = rig.remote.frames.back();
    EXPECT_EQ(frame.sceneKey, 3u);
    EXPECT_EQ(frame.info.width, 100);
    EXPECT_EQ(frame.info.height, 50);
    EXPECT_EQ(frame.info.format, 9);
    // The viewer accepts scene 3: the rectangle comes with its screen quad.
    EXPECT_FALSE(frame.quads.empty());
    Pixel const pixels[] = {
        {0, 0, {255, 0, 0, 255}}, {19, 19, {255, 0, 0, 255}}, {10, 5, {255, 0, 0, 255}}, {20, 19, {0, 0, 0, 0}},
        {19, 20, {0, 0, 0, 0}},   {20, 20, {0, 0, 0, 0}},     {55, 30, {0, 0, 0, 0}},   {99, 49, {0, 0, 0, 0}},
    };
    for (Pixel const& p : pixels)
    {
        SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
        uint8_t const* at = frame.pixels.data() + static_cast<size_t>(p.y) * frame.info.stride + 4 * p.x;
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(at[c], p.rgba[c]) << "channel " << c;
    }
    // Every frame shows the same picture.
    EXPECT_EQ(rig.remote.frames[0].pixels, frame.pixels);
    rig.renderer->shutdown();
    EXPECT_EQ(rig.renderer->memory().resourceHeap().usedBytes(), 0u);
}

} // namespace
