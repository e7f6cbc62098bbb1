// Per-thread state: current contexts and errors of two threads, and two
// threads drawing into their own windows at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KvgTestScene.h"

using namespace kvgtest;

// The first thread leaves one OpenVG and one EGL error unread and reads them only after the second
// thread has ended, so anything the second thread did to shared state would show there.
TEST(KvgThreads, CurrentContextsAndErrorsArePerThread)
{
    Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    kvgSeti(VG_FILL_RULE, 0);  // an error kept by this thread's context
    EXPECT_FALSE(kvgEglBindAPI(0));  // and an EGL error of this thread
    // The new thread has bound nothing, so it starts with no EGL error and no context, and without
    // a context the OpenVG error query itself answers VG_NO_CONTEXT_ERROR.
    std::thread other([&] {
        EXPECT_EQ(EGL_SUCCESS, kvgEglGetError());
        EXPECT_EQ(EGL_NO_CONTEXT, kvgEglGetCurrentContext());
        EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
        EXPECT_TRUE(kvgEglBindAPI(EGL_OPENVG_API));
        // The context is current on the first thread.
        EXPECT_FALSE(kvgEglMakeCurrent(scene.display(), scene.surface(), scene.surface(), scene.context()));
        EXPECT_EQ(EGL_BAD_ACCESS, kvgEglGetError());
        kvgEglReleaseThread();
    });
    other.join();
    EXPECT_EQ(EGL_BAD_PARAMETER, kvgEglGetError());
    EXPECT_EQ(VG_ILLEGAL_ARGUMENT_ERROR, kvgGetError());
    EXPECT_EQ(scene.context(), kvgEglGetCurrentContext());
}

TEST(KvgThreads, TwoThreadsDrawIntoTheirWindowsAtOnce)
{
    EGLDisplay display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(kvgEglInitialize(display, nullptr, nullptr));
    std::atomic<int> failures{0};
    // Runs once on each thread with its own surface, context and paint; only the display and the
    // failure count are shared, hence the atomic. Red 1 gives a red window, red 0 a blue one.
    auto draw = [&](float red, uintptr_t window) {
        kvgEglBindAPI(EGL_OPENVG_API);
        EGLConfig config = configById(display, 1);
        EGLSurface surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
        EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (!kvgEglMakeCurrent(display, surface, surface, context))
        {
            ++failures;
            return;
        }
        VGPaint paint = colorPaint(red, 0, 1 - red, 1);
        kvgSetPaint(paint, VG_FILL_PATH);
        for (int i = 0; i < 200; ++i)
        {
            // The left edge cycles through 0 to 15. The last pass has i = 199, so 199 % 16 = 7 and
            // the rectangle covers columns 7 to 22, which includes the column 16 checked below.
            VGPath path = rectPath(static_cast<float>(i % 16), 0, 16, 32);
            kvgDrawPath(path, VG_FILL_PATH);
            kvgDestroyPath(path);
            if (!kvgEglSwapBuffers(display, surface))
                ++failures;
        }
        // OpenVG keeps the oldest error until it is read, so one query covers all 200 passes.
        if (kvgGetError() != VG_NO_ERROR)
            ++failures;
        kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        kvgEglDestroySurface(display, surface);
        kvgEglDestroyContext(display, context);
        kvgEglReleaseThread();
    };
    uintptr_t a = kvgCreateMemoryWindow(32, 32);
    uintptr_t b = kvgCreateMemoryWindow(32, 32);
    std::thread ta(draw, 1.0f, a);
    std::thread tb(draw, 0.0f, b);
    ta.join();
    tb.join();
    EXPECT_EQ(0, failures.load());
    std::vector<uint8_t> pa(32 * 32 * 4), pb(32 * 32 * 4);
    // 128 is one row, 32 pixels of 4 bytes. The rectangles span the full height, so the row order
    // does not matter to the checks.
    ASSERT_EQ(1, kvgReadMemoryWindow(a, pa.data(), 128));
    ASSERT_EQ(1, kvgReadMemoryWindow(b, pb.data(), 128));
    EXPECT_EQ(255, pa[16 * 4 + 0]);
    EXPECT_EQ(0, pa[16 * 4 + 2]);
    EXPECT_EQ(0, pb[16 * 4 + 0]);
    EXPECT_EQ(255, pb[16 * 4 + 2]);
    kvgEglTerminate(display);
    kvgDestroyMemoryWindow(a);
    kvgDestroyMemoryWindow(b);
}
