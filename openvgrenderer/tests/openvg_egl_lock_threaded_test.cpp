// The graphics call lock under two threads drawing through their own
// contexts at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EGLCommands.h"
#include "KlyVgCalls.h"
#include "KvgTestScene.h"

using namespace kly::openvg;

// Two threads each clear and read back a pbuffer of their own 300 times, so state leaking from one
// context to the other shows as a wrong red byte. The main thread initialises the shared display
// before they start and terminates it only after both have joined.
TEST(OpenVGEglLock, TwoThreadsCallThroughTheLock)
{
    EGLCommands commands(linkedVgApi());
    EGLDisplay display = commands.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(commands.eglInitialize(display, nullptr, nullptr));
    // Atomic because both threads add to it; the main thread checks the total after the joins.
    std::atomic<int> failures{0};
    auto run = [&](float red) {
        EGLCommands egl(linkedVgApi());
        VgCalls vg(linkedVgApi());
        // EGL keeps the bound API per thread, so each thread must bind OpenVG before creating its
        // context.
        egl.eglBindAPI(EGL_OPENVG_API);
        EGLConfig config = kvgtest::configById(display, 1);
        EGLint const size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        EGLSurface surface = egl.eglCreatePbufferSurface(display, config, size);
        EGLContext context = egl.eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (!egl.eglMakeCurrent(display, surface, surface, context))
        {
            ++failures;
            return;
        }
        VGfloat const color[4] = {red, 0, 0, 1};
        for (int i = 0; i < 300; ++i)
        {
            vg.vgSetfv(VG_CLEAR_COLOR, 4, color);
            vg.vgClear(0, 0, 16, 16);
            uint32_t word = 0;
            vg.vgReadPixels(&word, 4, VG_sRGBA_8888, 0, 0, 1, 1);
            // Red is the top byte: the thread given 1.0 expects 255 and the other expects 0.
            if ((word >> 24) != static_cast<uint32_t>(red * 255))
                ++failures;
        }
        // A surface or context that is still current would only be marked for deletion, so it is
        // unbound first.
        egl.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        egl.eglDestroySurface(display, surface);
        egl.eglDestroyContext(display, context);
        egl.eglReleaseThread();
    };
    std::thread a(run, 1.0f), b(run, 0.0f);
    a.join();
    b.join();
    EXPECT_EQ(0, failures.load());
    commands.eglTerminate(display);
}
