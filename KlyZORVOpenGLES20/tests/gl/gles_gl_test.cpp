// OpenGL ES on Mesa's software rasterizer (llvmpipe) through surfaceless
// pbuffers. A machine without EGL fails these tests: they never skip.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "GlHarness.h"
#include "QuadScene.h"

namespace {

using namespace zorv;
using namespace zorv::gles20;
using zorv::gles20::Texture;
using zorvtest::Image;

// Draws small scenes into a 64 x 48 surface and checks the pixels read back. The drawing tests
// build a QuadScene on the fixture's context, initialise it, queue clears and quads, and read
// frame() only after run() has returned 0. Expected images are put together by hand from filled
// rectangles, and some results are also compared with stored reference images. Tests that acquire
// resources of their own release them at the end and call run() once more, while scene and context
// still exist.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

std::string const kReferences = KLY_GLES_REFERENCE_DIR;

struct GlTest : zorvtest::GlContextTest
{
    GlTest() : GlContextTest(kWidth, kHeight) {}
};

TEST_F(GlTest, ContextOfTheRequestedConfiguration)
{
    // Major times ten plus minor puts the version in one number: EGL 1.4 gives 14 and 1.5 gives
    // 15, so one comparison covers both parts.
    EXPECT_GE(context->eglMajor() * 10 + context->eglMinor(), 14);
    EXPECT_EQ(context->configAttribute(gl::RED_SIZE), 8);
    EXPECT_EQ(context->configAttribute(gl::GREEN_SIZE), 8);
    EXPECT_EQ(context->configAttribute(gl::BLUE_SIZE), 8);
    EXPECT_EQ(context->configAttribute(gl::ALPHA_SIZE), 8);
    EXPECT_NE(context->capabilityFlags() & kCapElementIndexUint, 0u);
    RenderCapabilities caps;
    ASSERT_TRUE(context->getCapabilities(caps));
    EXPECT_GE(caps.maxVertexAttributes, 8u);
    Rect32 v;
    context->getWindowViewport(v);
    EXPECT_EQ(v.width, static_cast<int32_t>(kWidth));
    EXPECT_EQ(v.height, static_cast<int32_t>(kHeight));
    // An 8-8-8-0 request: llvmpipe offers no exact match for pbuffers, so the
    // first configuration it returns (at least 8 bits) is taken.
    RenderContextDescription rgb;
    rgb.colorMode = 3;
    RenderContextImpl* other = RenderContextImpl::create(heap, rgb, &display, 0, *systemGlesApi(),
                                                         RenderContextImpl::kPbufferSurface);
    ASSERT_NE(other, nullptr);
    EXPECT_GE(other->configAttribute(gl::GREEN_SIZE), 8);
    // The second context was created on the fixture's own display. It is destroyed before
    // makeCurrent(), so the next check fails if destroying one context also shuts down the display
    // the other still needs.
    RenderContextImpl::destroy(heap, other);
    EXPECT_TRUE(context->makeCurrent()) << "the shared display outlives the other context";
}

TEST_F(GlTest, DefaultViewPutsTheOriginTopLeft)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    scene.clear(nullptr, 0x000000FF);
    // One-pixel quads in the four corners, each in its own colour, expose a flip, a mirrored axis
    // or an offset of a single pixel.
    scene.colorQuad(0, 0, 1, 1, 0xFF0000FF);
    scene.colorQuad(kWidth - 1, 0, 1, 1, 0x00FF00FF);
    scene.colorQuad(0, kHeight - 1, 1, 1, 0x0000FFFF);
    scene.colorQuad(kWidth - 1, kHeight - 1, 1, 1, 0xFFFFFFFF);
    scene.colorQuad(10, 5, 20, 8, 0xFFFF00FF);
    ASSERT_EQ(scene.run(), 0u);
    Image expected = Image::filled(kWidth, kHeight, 0x000000FF);
    expected.fill(0, 0, 1, 1, 0xFF0000FF);
    expected.fill(kWidth - 1, 0, kWidth, 1, 0x00FF00FF);
    expected.fill(0, kHeight - 1, 1, kHeight, 0x0000FFFF);
    expected.fill(kWidth - 1, kHeight - 1, kWidth, kHeight, 0xFFFFFFFF);
    // colorQuad() takes a width and height, while fill() takes an exclusive end corner: the quad
    // at (10, 5) of 20 x 8 ends at (30, 13).
    expected.fill(10, 5, 30, 13, 0xFFFF00FF);
    EXPECT_IMAGE(zorvtest::compareImages("default_view", expected, frame()));
}

TEST_F(GlTest, BlendedQuadsOverTheClearColour)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    scene.clear(nullptr, 0x0000FFFF);
    scene.colorQuad(8, 8, 24, 16, 0xFF000080, true);
    // The same red, opaque and with blending off, must replace the blue completely, so the two
    // quads together show that the blend state is chosen for each quad.
    scene.colorQuad(32, 8, 24, 16, 0xFF0000FF, false);
    ASSERT_EQ(scene.run(), 0u);
    Image expected = Image::filled(kWidth, kHeight, 0x0000FFFF);
    // 0.502 red over blue: (128, 0, 127); alpha 0.502 + 1 * 0.498.
    expected.fill(8, 8, 32, 24, 0x80007FFF);
    expected.fill(32, 8, 56, 24, 0xFF0000FF);
    EXPECT_IMAGE(zorvtest::compareImages("blend", expected, frame()));
}

TEST_F(GlTest, TexturedQuadMatchesItsReference)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    // Rows top first: red, green / blue, white.
    uint8_t const texels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    Texture* t = scene.texture(2, 2, 5, texels);
    ASSERT_NE(t, nullptr);
    scene.clear(nullptr, 0x202020FF);
    scene.textureQuad(8, 8, 16, 16, t);
    scene.textureQuad(40, 16, 8, 8, t);
    ASSERT_EQ(scene.run(), 0u);
    // The GL name is checked after run(), not after texture(): the resource exists as an object
    // first and gets its GL texture when the queued work runs.
    EXPECT_NE(t->glName, 0u);
    Image actual = frame();
    Image expected = Image::filled(kWidth, kHeight, 0x202020FF);
    for (auto q : {std::vector<uint32_t>{8, 8, 16}, std::vector<uint32_t>{40, 16, 8}})
    {
        // h is the side of one texel on screen, half the quad's side: 8 pixels for the 16 x 16
        // quad and 4 for the 8 x 8 one. The expected image has hard edges between the four
        // colours.
        uint32_t x = q[0], y = q[1], h = q[2] / 2;
        expected.fill(x, y, x + h, y + h, 0xFF0000FF);
        expected.fill(x + h, y, x + 2 * h, y + h, 0x00FF00FF);
        expected.fill(x, y + h, x + h, y + 2 * h, 0x0000FFFF);
        expected.fill(x + h, y + h, x + 2 * h, y + 2 * h, 0xFFFFFFFF);
    }
    EXPECT_IMAGE(zorvtest::compareImages("textured_quads", expected, actual));
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "textured_quads", actual, 2, 8));
    scene.releaseTexture(t);
    scene.run();
}

TEST_F(GlTest, CubeMapProbeSeesTheFirstFaceAsNegativeX)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    // Six 1 x 1 faces in upload order: the first is negative X.
    uint8_t const faces[24] = {200, 10, 10, 255, 10, 200, 10, 255, 10, 10, 200, 255,
                               200, 200, 10, 255, 10, 200, 200, 255, 200, 10, 200, 255};
    // The 24 bytes are six faces of one four-byte texel. All six colours differ, so sampling
    // another face gives another colour.
    Texture* cube = scene.texture(1, 1, 5, faces, kTextureCubeMap);
    ASSERT_NE(cube, nullptr);
    // The probe is depth-tested, and a depth buffer is undefined until
    // cleared (Mesa's EGL on Windows offers no configuration without one).
    scene.clear(nullptr, 0x000000FF);
    scene.cubeProbe(cube);
    ASSERT_EQ(scene.run(), 0u);
    Image actual = frame();
    // 0xC80A0AFF is 200, 10, 10, 255, the first face's texel, and it has to fill the whole frame.
    EXPECT_IMAGE(zorvtest::compareImages("cube_probe", Image::filled(kWidth, kHeight, 0xC80A0AFF), actual));
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "cube_probe", actual));
    scene.releaseTexture(cube);
    scene.run();
}

TEST_F(GlTest, FramebufferTargetIsCompositedUpright)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    Framebuffer* target = scene.framebuffer(32, 32);
    ASSERT_NE(target, nullptr);
    // This first run creates the framebuffer in GL, so its name can be checked before anything is
    // drawn into it.
    ASSERT_EQ(scene.run(), 0u);
    ASSERT_NE(target->glName, 0u);
    // Into the framebuffer (layer 1, drawn first): blue with a green top half.
    scene.clear(target, 0x0000FFFF, 1);
    scene.colorQuad(0, 0, 32, 16, 0x00FF00FF, false, target);
    // Onto the window: the framebuffer's image at (16, 8).
    scene.clear(nullptr, 0x000000FF, 0);
    scene.framebufferQuad(16, 8, 32, 32, target);
    ASSERT_EQ(scene.run(), 0u);
    Image expected = Image::filled(kWidth, kHeight, 0x000000FF);
    // The green half was drawn at rows 0 to 15 of the target, so on the window it covers rows 8 to
    // 23. An image composited upside down would put it at rows 24 to 39.
    expected.fill(16, 8, 48, 24, 0x00FF00FF);
    expected.fill(16, 24, 48, 40, 0x0000FFFF);
    Image actual = frame();
    EXPECT_IMAGE(zorvtest::compareImages("framebuffer_target", expected, actual));
    EXPECT_IMAGE(zorvtest::compareWithReference(kReferences, "framebuffer_target", actual));
    scene.releaseFramebuffer(target);
    scene.run();
}

TEST_F(GlTest, ShaderErrorsLeaveTheProgramUnlinked)
{
    zorvtest::QuadScene scene(*context);
    ASSERT_TRUE(scene.init());
    // The vertex shader is valid and only the fragment text is not, so the failure has to show in
    // the fragment shader's log. Acquiring still returns a resource, as the source is not compiled
    // until run().
    ProgramResource* broken =
        scene.store().acquireProgram("void main() { gl_Position = vec4(0.0); }", "this is not GLSL", nullptr,
                                     scene.buffer());
    ASSERT_NE(broken, nullptr);
    // run() returns 0 even here: a failed compile is reported through the program's zero GL name
    // and the shader's log, not through this result.
    EXPECT_EQ(scene.run(), 0u);
    EXPECT_EQ(broken->glName, 0u);
    ASSERT_NE(broken->fragment->log, nullptr);
    EXPECT_NE(std::string(broken->fragment->log), "");
    scene.store().releaseProgram(broken, scene.buffer());
    scene.run();
}

} // namespace
