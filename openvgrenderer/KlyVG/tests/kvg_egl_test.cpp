// EGL: configuration choice and attributes, query strings, surfaces and
// their refusals, memory windows and swaps, terminate, hooks, errors.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "KvgTestScene.h"

using namespace kvgtest;

namespace {

// Exercises the EGL layer through its public calls, from choosing configurations to presenting
// frames. The fixture gives each test an initialised display with OpenVG bound, and afterwards
// releases whatever is current and terminates the display. Tests look configurations up by id,
// create surfaces and contexts on them, and compare both results and error codes. The error code
// is state shared by the calls, so it has to be read straight after the call under test. Memory
// windows stand in for native ones, which lets a test read back what a swap presented.
class Egl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
        ASSERT_TRUE(kvgEglInitialize(display, nullptr, nullptr));
        // Bound again for each test because a test may end with no API bound, as the one calling
        // kvgEglReleaseThread does.
        ASSERT_TRUE(kvgEglBindAPI(EGL_OPENVG_API));
    }
    // Releasing comes before terminating because a context that is still current outlives
    // kvgEglTerminate. The hooks are set without naming a display, so they are reset separately.
    void TearDown() override
    {
        kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        kvgEglTerminate(display);
        kvgHostResetHooks();
    }
    // Returns the ids of the matching configurations in the order EGL gave them. The caller leaves
    // out the closing EGL_NONE, which is added here to the function's own copy of the list.
    std::vector<EGLint> choose(std::vector<EGLint> attributes)
    {
        attributes.push_back(EGL_NONE);
        EGLConfig configs[8];
        // Starting at -1 means a call that fails without writing count leaves the loop unentered
        // and the result empty, while the expectation below reports the failure.
        EGLint count = -1;
        EXPECT_TRUE(kvgEglChooseConfig(display, attributes.data(), configs, 8, &count));
        std::vector<EGLint> ids;
        for (EGLint i = 0; i < count; ++i)
        {
            EGLint id = 0;
            kvgEglGetConfigAttrib(display, configs[i], EGL_CONFIG_ID, &id);
            ids.push_back(id);
        }
        return ids;
    }
    EGLDisplay display = EGL_NO_DISPLAY;
};

} // namespace

TEST_F(Egl, DisplayInitialisesAsVersionOneFour)
{
    // The native display value makes no difference: an arbitrary one yields the same handle as
    // EGL_DEFAULT_DISPLAY.
    EXPECT_EQ(display, kvgEglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(0x1234)));
    EGLint major = 0, minor = 0;
    // SetUp has already initialised this display; a second call succeeds and still reports the
    // version.
    EXPECT_TRUE(kvgEglInitialize(display, &major, &minor));
    EXPECT_EQ(1, major);
    EXPECT_EQ(4, minor);
    EXPECT_STREQ("Kly", kvgEglQueryString(display, EGL_VENDOR));
    EXPECT_STREQ("1.4 Kly", kvgEglQueryString(display, EGL_VERSION));
    EXPECT_STREQ("OpenVG", kvgEglQueryString(display, EGL_CLIENT_APIS));
    EXPECT_STREQ("", kvgEglQueryString(display, EGL_EXTENSIONS));
    // EGL_WIDTH is a valid EGL token but does not name a string, so the query returns null and
    // sets an error.
    EXPECT_EQ(nullptr, kvgEglQueryString(display, EGL_WIDTH));
    EXPECT_EQ(EGL_BAD_PARAMETER, kvgEglGetError());
    EXPECT_FALSE(kvgEglInitialize(reinterpret_cast<EGLDisplay>(7), nullptr, nullptr));
    EXPECT_EQ(EGL_BAD_DISPLAY, kvgEglGetError());
    EXPECT_EQ(nullptr, kvgEglGetProcAddress("vgCreatePath"));
    // The binding made in SetUp is what is reported here; OpenGL ES is then refused as an API to
    // bind.
    EXPECT_EQ(static_cast<EGLenum>(EGL_OPENVG_API), kvgEglQueryAPI());
    EXPECT_FALSE(kvgEglBindAPI(EGL_OPENGL_ES_API));
    EXPECT_EQ(EGL_BAD_PARAMETER, kvgEglGetError());
    EXPECT_EQ(EGL_SUCCESS, kvgEglGetError());  // read once, then cleared
}

// Each case pairs an attribute list with the ids expected back, and the order of the ids counts.
// Configuration 3 is the 16-bit one, and 1 is the only one that satisfies a request for alpha. An
// empty id list means that nothing matched, which is still a successful call.
TEST_F(Egl, ConfigurationsAreMatchedAndSortedAsEglSays)
{
    struct Case
    {
        std::vector<EGLint> attributes;
        std::vector<EGLint> ids;
    } cases[] = {
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT}, {3, 2, 1}},  // no colour asked: the smaller buffer first
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_ALPHA_SIZE, 1}, {1}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_RED_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_BLUE_SIZE, 5, EGL_ALPHA_SIZE, 0},
         {2, 1, 3}},  // more bits of the asked colours first, then the smaller buffer
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_RED_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_SURFACE_TYPE, EGL_WINDOW_BIT}, {1}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_CONFIG_ID, 3}, {3}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_RED_SIZE, EGL_DONT_CARE}, {3, 2, 1}},
        {{}, {}},  // the default renderable type is OpenGL ES
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_SAMPLE_BUFFERS, 1, EGL_SAMPLES, 4}, {}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_DEPTH_SIZE, 16}, {}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_LEVEL, 1}, {}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_SURFACE_TYPE, EGL_PIXMAP_BIT}, {}},
        {{EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_TRANSPARENT_TYPE, EGL_DONT_CARE}, {3, 2, 1}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.ids, choose(c.attributes));
    // An attribute EGL does not know is an error, unlike a known one that no configuration
    // satisfies. The null array does not hide it.
    EGLint const unknown[] = {0x1234, 1, EGL_NONE};
    EGLint count = 0;
    EXPECT_FALSE(kvgEglChooseConfig(display, unknown, nullptr, 0, &count));
    EXPECT_EQ(EGL_BAD_ATTRIBUTE, kvgEglGetError());
    // With a null array the call only reports how many configurations there are.
    EXPECT_TRUE(kvgEglGetConfigs(display, nullptr, 0, &count));
    EXPECT_EQ(3, count);
}

TEST_F(Egl, EveryAttributeOfTheConfigurationDumpIsReadable)
{
    EGLint const attributes[] = {
        EGL_CONFIG_ID, EGL_BUFFER_SIZE, EGL_LUMINANCE_SIZE, EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE,
        EGL_ALPHA_SIZE, EGL_ALPHA_MASK_SIZE, EGL_BIND_TO_TEXTURE_RGB, EGL_BIND_TO_TEXTURE_RGBA,
        EGL_COLOR_BUFFER_TYPE, EGL_CONFIG_CAVEAT, EGL_DEPTH_SIZE, EGL_LEVEL, EGL_NATIVE_RENDERABLE,
        EGL_NATIVE_VISUAL_ID, EGL_NATIVE_VISUAL_TYPE, EGL_RENDERABLE_TYPE, EGL_SURFACE_TYPE, EGL_TRANSPARENT_TYPE,
        EGL_TRANSPARENT_RED_VALUE, EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_BLUE_VALUE, EGL_SAMPLES,
        EGL_SAMPLE_BUFFERS, EGL_STENCIL_SIZE, EGL_MAX_PBUFFER_WIDTH, EGL_MAX_SWAP_INTERVAL, EGL_CONFORMANT};
    EGLConfig config = configById(display, 3);
    for (EGLint a : attributes)
    {
        // The value -99 is a marker: if a call returned true without writing a result, the marker
        // would survive and the check below would fail.
        EGLint value = -99;
        EXPECT_TRUE(kvgEglGetConfigAttrib(display, config, a, &value)) << std::hex << a;
        EXPECT_NE(-99, value);
    }
    EGLint value = 0;
    kvgEglGetConfigAttrib(display, config, EGL_RED_SIZE, &value);
    EXPECT_EQ(5, value);
    kvgEglGetConfigAttrib(display, config, EGL_BUFFER_SIZE, &value);
    // 16 is the sum of the colour bits, 5 + 6 + 5, with no alpha.
    EXPECT_EQ(16, value);
    kvgEglGetConfigAttrib(display, config, EGL_RENDERABLE_TYPE, &value);
    // The renderable type is a bit mask, so equality also proves that no other client API is
    // offered.
    EXPECT_EQ(EGL_OPENVG_BIT, value);
    // EGL_WIDTH belongs to surfaces, not to configurations. The next check keeps the attribute
    // valid and makes the configuration handle wrong instead, so the two errors are told apart.
    EXPECT_FALSE(kvgEglGetConfigAttrib(display, config, EGL_WIDTH, &value));
    EXPECT_EQ(EGL_BAD_ATTRIBUTE, kvgEglGetError());
    EXPECT_FALSE(kvgEglGetConfigAttrib(display, reinterpret_cast<EGLConfig>(9), EGL_RED_SIZE, &value));
    EXPECT_EQ(EGL_BAD_CONFIG, kvgEglGetError());
}

TEST_F(Egl, SurfaceRefusalsGiveTheStandardErrors)
{
    EGLConfig config = configById(display, 1);
    uintptr_t window = kvgCreateMemoryWindow(8, 8);
    ASSERT_NE(0u, window);
    // The shift leaves only the top bit, 63 places down in a 64-bit build, so this checks that
    // memory window handles have that bit set.
    EXPECT_NE(0u, window >> (sizeof(uintptr_t) * 8 - 1));
    EGLSurface surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
    ASSERT_NE(EGL_NO_SURFACE, surface);
    EGLint const linear[] = {EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_LINEAR, EGL_NONE};
    EGLint const premultiplied[] = {EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_NONE};
    EGLint const junk[] = {EGL_LEVEL, 0, EGL_NONE};
    // A height of 1 keeps the pixel count small, so the width alone is the reason for the refusal.
    EGLint const huge[] = {EGL_WIDTH, 8193, EGL_HEIGHT, 1, EGL_NONE};
    EGLint const negative[] = {EGL_WIDTH, -1, EGL_NONE};
    EGLint const texture[] = {EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA, EGL_NONE};
    // A second window with no surface on it: the attribute cases must fail for their attributes,
    // not because the window is in use.
    uintptr_t other = kvgCreateMemoryWindow(4, 4);
    // Each call sets the error: it is read right after it.
    struct Run
    {
        char const* name;
        std::function<EGLSurface()> call;
        EGLint error;
    };
    // The calls are wrapped in functions so that none runs while the table is being built;
    // otherwise later calls would overwrite the error of earlier ones. The lambdas capture by
    // reference, so the locals above must outlive the loop.
    std::vector<Run> runs = {
        {"window 0", [&] { return kvgEglCreateWindowSurface(display, config, 0, nullptr); }, EGL_BAD_NATIVE_WINDOW},
        {"unknown memory window", [&] { return kvgEglCreateWindowSurface(display, config, window + 100, nullptr); },
         EGL_BAD_NATIVE_WINDOW},
        {"window in use", [&] { return kvgEglCreateWindowSurface(display, config, window, nullptr); }, EGL_BAD_ALLOC},
        {"linear colour space", [&] { return kvgEglCreateWindowSurface(display, config, other, linear); },
         EGL_BAD_MATCH},
        {"premultiplied", [&] { return kvgEglCreateWindowSurface(display, config, other, premultiplied); },
         EGL_BAD_MATCH},
        {"unknown attribute", [&] { return kvgEglCreateWindowSurface(display, config, other, junk); },
         EGL_BAD_ATTRIBUTE},
        {"bad config", [&] { return kvgEglCreateWindowSurface(display, nullptr, other, nullptr); }, EGL_BAD_CONFIG},
        {"pbuffer too wide", [&] { return kvgEglCreatePbufferSurface(display, config, huge); }, EGL_BAD_ALLOC},
        {"pbuffer negative", [&] { return kvgEglCreatePbufferSurface(display, config, negative); }, EGL_BAD_PARAMETER},
        {"pbuffer texture", [&] { return kvgEglCreatePbufferSurface(display, config, texture); }, EGL_BAD_MATCH},
        {"pixmap", [&] { return kvgEglCreatePixmapSurface(display, config, 1, nullptr); }, EGL_BAD_MATCH},
        {"client buffer type",
         [&] { return kvgEglCreatePbufferFromClientBuffer(display, 0x1234, nullptr, config, nullptr); },
         EGL_BAD_PARAMETER},
        {"client buffer not an image",
         [&] { return kvgEglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, nullptr, config, nullptr); },
         EGL_BAD_PARAMETER},
    };
    for (Run const& r : runs)
    {
        EXPECT_EQ(EGL_NO_SURFACE, r.call()) << r.name;
        EXPECT_EQ(r.error, kvgEglGetError()) << r.name;
    }
    EXPECT_FALSE(kvgEglCopyBuffers(display, surface, 1));
    EXPECT_EQ(EGL_BAD_NATIVE_PIXMAP, kvgEglGetError());
    EXPECT_FALSE(kvgEglBindTexImage(display, surface, EGL_BACK_BUFFER));
    EXPECT_EQ(EGL_BAD_MATCH, kvgEglGetError());
    EXPECT_FALSE(kvgEglReleaseTexImage(display, surface, EGL_BACK_BUFFER));
    EXPECT_EQ(EGL_BAD_MATCH, kvgEglGetError());
    // A window cannot be destroyed while a surface uses it. Once the surface is gone, the same
    // call succeeds below.
    EXPECT_EQ(0, kvgDestroyMemoryWindow(window));  // in use
    EXPECT_TRUE(kvgEglDestroySurface(display, surface));
    EXPECT_FALSE(kvgEglDestroySurface(display, surface));
    EXPECT_EQ(EGL_BAD_SURFACE, kvgEglGetError());
    EXPECT_EQ(1, kvgDestroyMemoryWindow(window));
    // This also shows that the refused creations above did not leave the window marked as in use.
    EXPECT_EQ(1, kvgDestroyMemoryWindow(other));
    EXPECT_EQ(0, kvgDestroyMemoryWindow(other));
    // A zero side and an oversized one both give 0, the value that surface creation refuses as a
    // native window.
    EXPECT_EQ(0u, kvgCreateMemoryWindow(0, 4));
    EXPECT_EQ(0u, kvgCreateMemoryWindow(9000, 4));
}

TEST_F(Egl, QueriesOfSurfacesAndContexts)
{
    EGLConfig config = configById(display, 3);
    EGLint const size[] = {EGL_WIDTH, 20, EGL_HEIGHT, 10, EGL_NONE};
    EGLSurface surface = kvgEglCreatePbufferSurface(display, config, size);
    EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(EGL_NO_CONTEXT, context);
    struct Case
    {
        EGLint attribute, value;
    } cases[] = {{EGL_WIDTH, 20}, {EGL_HEIGHT, 10}, {EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED},
                 {EGL_CONFIG_ID, 3}, {EGL_RENDER_BUFFER, EGL_BACK_BUFFER}};
    for (Case const& c : cases)
    {
        EGLint value = 0;
        EXPECT_TRUE(kvgEglQuerySurface(display, surface, c.attribute, &value));
        EXPECT_EQ(c.value, value);
    }
    EGLint value = 0;
    for (EGLint a : {EGL_CONFORMANT, EGL_MAX_PBUFFER_WIDTH, EGL_SAMPLES, EGL_STENCIL_SIZE, EGL_LARGEST_PBUFFER})
    {
        EXPECT_FALSE(kvgEglQuerySurface(display, surface, a, &value));
        EXPECT_EQ(EGL_BAD_ATTRIBUTE, kvgEglGetError());
    }
    EXPECT_TRUE(kvgEglQueryContext(display, context, EGL_CONTEXT_CLIENT_TYPE, &value));
    EXPECT_EQ(EGL_OPENVG_API, value);
    EXPECT_TRUE(kvgEglQueryContext(display, context, EGL_RENDER_BUFFER, &value));
    // The context is not current on a surface yet, so it has no render buffer to name.
    EXPECT_EQ(EGL_NONE, value);
    // A client version is an OpenGL ES attribute, and OpenVG contexts do not accept it.
    EGLint const gles[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EXPECT_EQ(EGL_NO_CONTEXT, kvgEglCreateContext(display, config, EGL_NO_CONTEXT, gles));
    EXPECT_EQ(EGL_BAD_ATTRIBUTE, kvgEglGetError());
    // Surfaces and contexts of different configurations do not match.
    EGLContext rgba = kvgEglCreateContext(display, configById(display, 1), EGL_NO_CONTEXT, nullptr);
    // The surface was made with configuration 3 and this context with 1.
    EXPECT_FALSE(kvgEglMakeCurrent(display, surface, surface, rgba));
    EXPECT_EQ(EGL_BAD_MATCH, kvgEglGetError());
    ASSERT_TRUE(kvgEglMakeCurrent(display, surface, surface, context));
    EXPECT_EQ(context, kvgEglGetCurrentContext());
    EXPECT_EQ(surface, kvgEglGetCurrentSurface(EGL_DRAW));
    EXPECT_EQ(display, kvgEglGetCurrentDisplay());
    EXPECT_TRUE(kvgEglSwapInterval(display, 1));
    EXPECT_TRUE(kvgEglSwapBuffers(display, surface));  // a pbuffer: nothing to present
    // Setting the behaviour the surface already has is accepted; asking for a destroyed back
    // buffer is a mismatch.
    EXPECT_TRUE(kvgEglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED));
    EXPECT_FALSE(kvgEglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_DESTROYED));
    EXPECT_EQ(EGL_BAD_MATCH, kvgEglGetError());
    EXPECT_TRUE(kvgEglWaitClient());
    EXPECT_TRUE(kvgEglWaitGL());
    EXPECT_TRUE(kvgEglWaitNative(EGL_CORE_NATIVE_ENGINE));
    // Releasing the thread drops both the current context and the bound API, as the two checks
    // below confirm.
    EXPECT_TRUE(kvgEglReleaseThread());
    EXPECT_EQ(EGL_NO_CONTEXT, kvgEglGetCurrentContext());
    EXPECT_EQ(static_cast<EGLenum>(EGL_NONE), kvgEglQueryAPI());
}

TEST_F(Egl, SwapPresentsToTheMemoryWindowAndKeepsTheBackBuffer)
{
    EGLConfig config = configById(display, 1);
    uintptr_t window = kvgCreateMemoryWindow(4, 2);
    EGLSurface surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
    EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_TRUE(kvgEglMakeCurrent(display, surface, surface, context));
    // The buffer holds 4 x 2 pixels of 4 bytes, so a row takes 16. The 0xEE filling ensures that
    // the zeros expected below were really written by the read.
    std::vector<uint8_t> rgba(4 * 2 * 4, 0xEE);
    ASSERT_EQ(1, kvgReadMemoryWindow(window, rgba.data(), 16));
    EXPECT_EQ(std::vector<uint8_t>(32, 0), rgba);  // transparent black before the first swap
    VGfloat const red[4] = {1, 0, 0, 0.5f};
    kvgSetfv(VG_CLEAR_COLOR, 4, red);
    kvgClear(0, 1, 2, 1);  // the top-left quarter (VG y up)
    // The clear has only changed the back buffer, so the window still reads as transparent.
    EXPECT_EQ(1, kvgReadMemoryWindow(window, rgba.data(), 16));
    EXPECT_EQ(0, rgba[3]);  // not presented yet
    ASSERT_TRUE(kvgEglSwapBuffers(display, surface));
    VGfloat const blue[4] = {0, 0, 1, 1};
    kvgSetfv(VG_CLEAR_COLOR, 4, blue);
    // One pixel at the bottom right: the second row from the top, column 3, which starts at byte
    // 16 + 3 * 4 = 28.
    kvgClear(3, 0, 1, 1);
    ASSERT_TRUE(kvgEglSwapBuffers(display, surface));
    ASSERT_EQ(1, kvgReadMemoryWindow(window, rgba.data(), 16));
    // Rows top first, unpremultiplied; the red survives the second swap.
    EXPECT_EQ(255, rgba[0]);
    // An alpha of 0.5 is 127.5 in eight bits, so either rounding passes. Red above stays at 255
    // because it is not multiplied by alpha; premultiplied it would be about 128.
    EXPECT_NEAR(128, rgba[3], 1);
    // Column 2 of the top row lies just outside the red clear, which covered columns 0 and 1.
    EXPECT_EQ(0, rgba[2 * 4 + 3]);
    EXPECT_EQ(255, rgba[16 + 3 * 4 + 2]);
    EXPECT_EQ(255, rgba[16 + 3 * 4 + 3]);
    // A stride of 15 is one byte short of a row of four pixels.
    EXPECT_EQ(0, kvgReadMemoryWindow(window, rgba.data(), 15));
    // Swapping a surface that is not current is refused.
    uintptr_t second = kvgCreateMemoryWindow(2, 2);
    EGLSurface idle = kvgEglCreateWindowSurface(display, config, second, nullptr);
    EXPECT_FALSE(kvgEglSwapBuffers(display, idle));
    EXPECT_EQ(EGL_BAD_SURFACE, kvgEglGetError());
    // Both steps are needed before the windows can be destroyed: the release lets go of the
    // current surface, and terminating drops the remaining ones. TearDown repeats the two calls.
    kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    kvgEglTerminate(display);
    EXPECT_EQ(1, kvgDestroyMemoryWindow(window));
    EXPECT_EQ(1, kvgDestroyMemoryWindow(second));
}

TEST_F(Egl, TerminateWhileCurrentKeepsTheCurrentContextUntilReleased)
{
    Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VGPath path = rectPath(0, 0, 4, 4);
    // From here on, calls that need an initialised display fail, but the context stays current on
    // this thread.
    ASSERT_TRUE(kvgEglTerminate(display));
    EXPECT_EQ(nullptr, kvgEglQueryString(display, EGL_VENDOR));
    EXPECT_EQ(EGL_NOT_INITIALIZED, kvgEglGetError());
    // Still current: drawing works on.
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    // Opaque black is the default OpenVG paint, so this pixel shows that the path was really
    // filled after the terminate.
    EXPECT_EQ(0x000000FFu, pixel(scene.read(), 1, 1));
    // Making something current needs an initialised display, whereas releasing with no surface and
    // no context, as below, is allowed.
    EXPECT_FALSE(kvgEglMakeCurrent(display, scene.surface(), scene.surface(), scene.context()));
    EXPECT_EQ(EGL_NOT_INITIALIZED, kvgEglGetError());
    EXPECT_TRUE(kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
    // Released: the surface and context are gone for good.
    ASSERT_TRUE(kvgEglInitialize(display, nullptr, nullptr));
    // Initialising again does not revive old handles: the surface and then the context are
    // reported as bad.
    EXPECT_FALSE(kvgEglDestroySurface(display, scene.surface()));
    EXPECT_EQ(EGL_BAD_SURFACE, kvgEglGetError());
    EXPECT_FALSE(kvgEglDestroyContext(display, scene.context()));
    EXPECT_EQ(EGL_BAD_CONTEXT, kvgEglGetError());
}

TEST_F(Egl, HooksFailCallsAndLoseTheContextOnce)
{
    EGLConfig config = configById(display, 1);
    // Only the next creation fails; the one after it succeeds with the same arguments.
    kvgHostFailCall("eglCreateContext", 1);
    EXPECT_EQ(EGL_NO_CONTEXT, kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr));
    EXPECT_EQ(EGL_BAD_ALLOC, kvgEglGetError());
    EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_NE(EGL_NO_CONTEXT, context);
    EGLint const size[] = {EGL_WIDTH, 2, EGL_HEIGHT, 2, EGL_NONE};
    EGLSurface surface = kvgEglCreatePbufferSurface(display, config, size);
    // The loss is reported by one kvgEglMakeCurrent. The same context is accepted on the next try,
    // so the test need not create a new one.
    kvgHostLoseContextOnce();
    EXPECT_FALSE(kvgEglMakeCurrent(display, surface, surface, context));
    EXPECT_EQ(EGL_CONTEXT_LOST, kvgEglGetError());
    EXPECT_TRUE(kvgEglMakeCurrent(display, surface, surface, context));
    kvgHostFailCall("eglGetDisplay", 1);
    EXPECT_EQ(EGL_NO_DISPLAY, kvgEglGetDisplay(EGL_DEFAULT_DISPLAY));
    EXPECT_EQ(display, kvgEglGetDisplay(EGL_DEFAULT_DISPLAY));
    // A failed call followed by a good one: the error is EGL_SUCCESS again.
    EXPECT_FALSE(kvgEglBindAPI(0));
    // A successful call resets the error even if nobody has read the earlier failure.
    EXPECT_TRUE(kvgEglBindAPI(EGL_OPENVG_API));
    EXPECT_EQ(EGL_SUCCESS, kvgEglGetError());
}
