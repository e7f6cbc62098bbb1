// A window surface on an X window: the swapped frame shows in the window
// of an Xvfb the test starts and stops by its process id.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "KvgTestScene.h"
#include "XTestHost.h"

using namespace kvgtest;

TEST(KvgX11, TheSwappedFrameShowsInTheWindow)
{
    zorvtest::XTestHost host(48, 32);
    ASSERT_TRUE(host.ready()) << host.error();
    // The server's display name is known only once the host runs, and it must be in the
    // environment before the layer looks for a server.
    setenv("DISPLAY", host.displayName().c_str(), 1);
    EGLDisplay display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(kvgEglInitialize(display, nullptr, nullptr));
    ASSERT_TRUE(kvgEglBindAPI(EGL_OPENVG_API));
    EGLConfig config = configById(display, 2);
    EGLSurface surface = kvgEglCreateWindowSurface(display, config, host.getNativeWindow(), nullptr);
    ASSERT_NE(EGL_NO_SURFACE, surface) << std::hex << kvgEglGetError();
    EGLint width = 0, height = 0;
    kvgEglQuerySurface(display, surface, EGL_WIDTH, &width);
    kvgEglQuerySurface(display, surface, EGL_HEIGHT, &height);
    // No size was passed in, so these numbers can only come from the X window.
    EXPECT_EQ(48, width);
    EXPECT_EQ(32, height);
    EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_TRUE(kvgEglMakeCurrent(display, surface, surface, context));
    VGfloat const blue[4] = {0, 0, 1, 1};
    kvgSetfv(VG_CLEAR_COLOR, 4, blue);
    kvgClear(0, 0, 48, 32);
    kvgSetPaint(colorPaint(1, 0.5f, 0, 1), VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 16, 24, 16), VG_FILL_PATH);  // the top-left quarter
    ASSERT_TRUE(kvgEglSwapBuffers(display, surface));
    std::string rgba;
    ASSERT_TRUE(host.readWindow(rgba));
    ASSERT_EQ(48u * 32u * 4u, rgba.size());
    auto at = [&](int x, int y) {
        // Each byte goes through uint8_t first, because a signed char such as 0x80 would otherwise
        // widen to a negative number and spill into the other channels. Pixel (40, 28) starts at
        // byte (28 * 48 + 40) * 4 = 5536.
        size_t i = (static_cast<size_t>(y) * 48 + x) * 4;
        return (static_cast<uint32_t>(static_cast<uint8_t>(rgba[i])) << 16) |
               (static_cast<uint32_t>(static_cast<uint8_t>(rgba[i + 1])) << 8) | static_cast<uint8_t>(rgba[i + 2]);
    };
    EXPECT_EQ(0xFF8080u, at(4, 4) | 0x000080u) << std::hex << at(4, 4);
    // This point lies right of and below the rectangle, so it shows the clear colour.
    EXPECT_EQ(0x0000FFu, at(40, 28)) << std::hex << at(40, 28);
    kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    // The display ends while the X server still runs; the host, declared first, is destroyed after
    // this.
    kvgEglTerminate(display);
}

// Initialising the display succeeds without an X server; the refusal comes only when a window
// surface is asked for.
TEST(KvgX11, WithoutAServerAWindowIsRefused)
{
    setenv("DISPLAY", ":4093", 1);
    EGLDisplay display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(kvgEglInitialize(display, nullptr, nullptr));
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreateWindowSurface(display, configById(display, 1), 0x200001, nullptr));
    // Reading the error also resets it, so the second check below sees the error of its own call.
    EXPECT_EQ(EGL_BAD_NATIVE_WINDOW, kvgEglGetError());
    // The second case has no DISPLAY at all, instead of one that names an unreachable server, on
    // the same initialised display.
    unsetenv("DISPLAY");
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreateWindowSurface(display, configById(display, 1), 0x200001, nullptr));
    EXPECT_EQ(EGL_BAD_NATIVE_WINDOW, kvgEglGetError());
    kvgEglTerminate(display);
}
