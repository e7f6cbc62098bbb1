// The Direct3D 11 renderer on a Win32 window: whole frames of a scene of
// three rectangles (two opaque, one blended over the first), read back for
// the viewer before the present.
#include <gtest/gtest.h>

#include <string>

#include "D3dRendererRig.h"
#include "ReferenceImage.h"
#include "script_test_support.h"

using zorvd3dtest::RendererRig;

namespace {

// A read-back frame as an image of the reference harness (rows top first).
zorvtest::Image frameImage(zorvtest::RemoteFramebufferDouble::Frame const& f)
{
    zorvtest::Image image;
    image.width = f.info.width;
    image.height = f.info.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y)
        std::copy_n(f.pixels.data() + static_cast<size_t>(y) * f.info.stride, 4 * image.width, image.at(0, y));
    return image;
}

TEST(D3d11RendererWindowTest, WholeFramesOfARectangleSceneReachTheViewer)
{
    RendererRig rig(true);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.renderer->initialised());
    scripttest::ReportCapture reports;
    for (int i = 0; i < 3; ++i)
        rig.step();
    EXPECT_EQ(rig.failures, 0);
    // The widget names the viewer takes are read without a failed read.
    for (std::string const& text : reports.texts())
        EXPECT_EQ(text.find("Failed to read property."), std::string::npos) << text;
    ASSERT_EQ(rig.remote.frames.size(), 3u);
    auto const& frame = rig.remote.frames.back();
    EXPECT_EQ(frame.sceneKey, 3u);
    EXPECT_EQ(frame.info.width, 100);
    EXPECT_EQ(frame.info.height, 50);
    EXPECT_EQ(frame.info.format, 9);
    ASSERT_GE(frame.info.stride, 400u);
    ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(frame.info.stride) * 50);

    // The viewer accepts scene 3: the view and every rectangle come with
    // their screen quads (corners top-left, top-right, bottom-right,
    // bottom-left), in traversal order.
    std::vector<int32_t> const quads = {
        0,  0,  100, 0,  100, 50, 0,  50,  // view
        0,  0,  20,  0,  20,  20, 0,  20,  // red
        50, 20, 80,  20, 80,  30, 50, 30,  // green
        10, 10, 30,  10, 30,  30, 10, 30,  // blue
    };
    EXPECT_EQ(frame.quads, quads);

    // Transparent clear; the opaque red and green fills; the blue one at
    // alpha 0x80 blended over red and over the clear colour.
    zorvtest::Image expected = zorvtest::Image::filled(100, 50, 0);
    expected.fill(0, 0, 20, 20, 0xFF0000FFu);
    expected.fill(50, 20, 80, 30, 0x00FF00FFu);
    expected.fill(10, 10, 30, 30, 0x00008080u);
    expected.fill(10, 10, 20, 20, 0x7F0080FFu);
    zorvtest::Image const actual = frameImage(frame);
    zorvtest::Comparison const computed = zorvtest::compareImages("renderer_frame", expected, actual);
    EXPECT_TRUE(computed.equal) << computed.text;
    zorvtest::Comparison const reference =
        zorvtest::compareWithReference(KLY_D3D11_REFERENCE_DIR, "renderer_frame", actual);
    EXPECT_TRUE(reference.equal) << reference.text;

    // Every frame shows the same picture.
    EXPECT_EQ(rig.remote.frames[0].pixels, frame.pixels);
    EXPECT_EQ(rig.remote.frames[1].pixels, frame.pixels);
    rig.renderer->shutdown();
    EXPECT_EQ(rig.renderer->memory().resourceHeap().usedBytes(), 0u);
}

} // namespace
