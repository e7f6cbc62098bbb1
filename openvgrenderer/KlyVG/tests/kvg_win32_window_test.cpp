// A window surface on a Win32 window, run under wine with an X server of its
// own: each swap copies the frame into the window, and the window's client
// area read back through its device context equals the frame a memory window
// of the same size was given.

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "KvgTestScene.h"

using namespace kvgtest;

namespace {

// The memory window and the Win32 window must share this size, since their frames are compared
// pixel by pixel; drawScene also has literal coordinates that suit 64 x 48.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

// Everything is left to the default procedure, which paints nothing of its own here because the
// class has no background brush; what is read back is therefore what the swap copied.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// A shown top-level popup window whose client area has the given size.
class TestWindow
{
public:
    // A WS_POPUP window without border or caption has a client area as large as the window, so
    // width and height can be passed on unadjusted.
    TestWindow(int32_t width, int32_t height)
    {
        static wchar_t const kClass[] = L"KLY_KVG_TEST_WINDOW";
        WNDCLASSW wc;
        ZeroMemory(&wc, sizeof(wc));
        // A window class is registered once per process and outlives its windows, so the second
        // TestWindow finds it here and skips the registration.
        if (!GetClassInfoW(GetModuleHandleW(nullptr), kClass, &wc))
        {
            wc.lpfnWndProc = windowProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = kClass;
            RegisterClassW(&wc);
        }
        m_window = CreateWindowExW(0, kClass, L"kvg window test", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        if (m_window != nullptr)
        {
            ShowWindow(m_window, SW_SHOWNORMAL);
            UpdateWindow(m_window);
            pump();
        }
    }
    ~TestWindow() { destroy(); }

    bool ready() const { return m_window != nullptr; }
    EGLNativeWindowType id() const { return reinterpret_cast<EGLNativeWindowType>(m_window); }
    // Clearing the handle makes a second call harmless, such as the one from the destructor after
    // a test has destroyed the window itself. It also makes id() null, so a test that needs the
    // old handle must save it first.
    void destroy()
    {
        if (m_window != nullptr)
            DestroyWindow(m_window);
        m_window = nullptr;
        pump();
    }
    void resize(int32_t width, int32_t height)
    {
        // SWP_NOMOVE makes the two zeros for the position count for nothing; only the size
        // changes.
        SetWindowPos(m_window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        pump();
    }
    static void pump()
    {
        MSG message;
        // With no window given, messages of every window of this thread are taken, and the loop
        // ends as soon as the queue is empty. It needs no live window, so destroy() can still call
        // it.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // The client area's top-left width x height pixels through the window's
    // device context, RGBA rows top first.
    zorvtest::Image read(int32_t width, int32_t height) const
    {
        // Stays empty if a step below fails, so callers check the width before they look at
        // pixels.
        zorvtest::Image image;
        HDC dc = GetDC(m_window);
        if (dc == nullptr)
            return image;
        BITMAPINFO info;
        ZeroMemory(&info, sizeof(info));
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height asks for a bitmap whose first row in memory is the top one; a positive
        // one would give the rows bottom first.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HDC memory = CreateCompatibleDC(dc);
        if (bitmap != nullptr && memory != nullptr)
        {
            HGDIOBJ previous = SelectObject(memory, bitmap);
            if (BitBlt(memory, 0, 0, width, height, dc, 0, 0, SRCCOPY))
            {
                // GDI may batch its calls, so the copy has to be flushed before the bitmap's
                // memory is read directly.
                GdiFlush();
                image.width = static_cast<uint32_t>(width);
                image.height = static_cast<uint32_t>(height);
                image.pixels.resize(static_cast<size_t>(width) * height * 4);
                uint8_t const* in = static_cast<uint8_t const*>(bits);
                // Rows of 32-bit pixels need no padding, so one index runs through the whole
                // bitmap. Its bytes are blue, green, red and an unused one: 00 80 FF becomes FF 80
                // 00, and alpha is set to 255 as overBlack does.
                for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
                {
                    image.pixels[i * 4 + 0] = in[i * 4 + 2];
                    image.pixels[i * 4 + 1] = in[i * 4 + 1];
                    image.pixels[i * 4 + 2] = in[i * 4 + 0];
                    image.pixels[i * 4 + 3] = 255;
                }
            }
            // A bitmap cannot be deleted while it is selected into a device context, so the
            // previous one goes back first.
            SelectObject(memory, previous);
        }
        if (memory != nullptr)
            DeleteDC(memory);
        if (bitmap != nullptr)
            DeleteObject(bitmap);
        ReleaseDC(m_window, dc);
        return image;
    }

private:
    HWND m_window = nullptr;
};

// An initialised display with a context of the configuration.
struct Layer
{
    // A constructor cannot use the ASSERT macros, so a failed step just leaves the remaining
    // members at their empty values; tests notice through the surface that current() returns.
    explicit Layer(EGLint configId)
    {
        display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (!kvgEglInitialize(display, nullptr, nullptr) || !kvgEglBindAPI(EGL_OPENVG_API))
            return;
        config = configById(display, configId);
        if (config != nullptr)
            context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    }
    // The context is released first, because terminating a display does not free a context or
    // surface that is still current.
    ~Layer()
    {
        kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        kvgEglTerminate(display);
    }
    // Gives EGL_NO_SURFACE both when the surface cannot be made and when it cannot be bound, so a
    // test needs one check. The surface stays bound to the calling thread for the drawing that
    // follows.
    EGLSurface current(EGLNativeWindowType window) const
    {
        EGLSurface surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
        if (surface != EGL_NO_SURFACE && !kvgEglMakeCurrent(display, surface, surface, context))
            return EGL_NO_SURFACE;
        return surface;
    }
    EGLint query(EGLSurface surface, EGLint attribute) const
    {
        // No surface has a width or height of -1, so a failed query cannot pass for a size.
        EGLint value = -1;
        kvgEglQuerySurface(display, surface, attribute, &value);
        return value;
    }

    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
};

// Orange in the top-left quarter (a flipped or mirrored copy shows), a
// horizontal ramp over the middle (channel order and rounding), a
// translucent stroke across everything, on the given background.
void drawScene(float backgroundAlpha)
{
    VGfloat const background[4] = {0.1f, 0.3f, 0.5f, backgroundAlpha};
    kvgSetfv(VG_CLEAR_COLOR, 4, background);
    kvgClear(0, 0, kWidth, kHeight);
    kvgSetPaint(colorPaint(1, 0.5f, 0, 1), VG_FILL_PATH);
    // OpenVG counts y upwards from the bottom, so the rectangle from y = 24 to 48 is the upper
    // half of the window.
    kvgDrawPath(rectPath(0, kHeight / 2, kWidth / 2, kHeight / 2), VG_FILL_PATH);
    VGPaint ramp = kvgCreatePaint();
    kvgSetParameteri(ramp, VG_PAINT_TYPE, VG_PAINT_TYPE_LINEAR_GRADIENT);
    VGfloat const line[4] = {0, 0, static_cast<float>(kWidth), 0};
    kvgSetParameterfv(ramp, VG_PAINT_LINEAR_GRADIENT, 4, line);
    // Each stop is five numbers, the offset and then RGBA: red at offset 0, a blue with a little
    // green at offset 1. The line above runs from x = 0 to 64 at constant y, so the colour changes
    // only from left to right.
    VGfloat const stops[10] = {0, 1, 0, 0, 1, 1, 0, 0.2f, 1, 1};
    kvgSetParameterfv(ramp, VG_PAINT_COLOR_RAMP_STOPS, 10, stops);
    kvgSetPaint(ramp, VG_FILL_PATH);
    kvgDrawPath(rectPath(0, 12, kWidth, 10), VG_FILL_PATH);
    kvgSetPaint(colorPaint(0.2f, 1, 0.4f, 0.6f), VG_STROKE_PATH);
    kvgSetf(VG_STROKE_LINE_WIDTH, 3);
    // The two control points, (20, 60) and (44, -10), lie outside the 48 rows and bend the curve
    // strongly between its ends near opposite corners.
    kvgDrawPath(makePath({VG_MOVE_TO_ABS, VG_CUBIC_TO_ABS}, {2, 2, 20, 60, 44, -10, 62, 46}), VG_STROKE_PATH);
    kvgDestroyPaint(ramp);
}

// What a window shows of a memory window's frame: its colour over black.
zorvtest::Image overBlack(std::vector<uint8_t> const& rgba)
{
    zorvtest::Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels = rgba;
    for (size_t i = 0; i < image.pixels.size(); i += 4)
    {
        unsigned a = image.pixels[i + 3];
        // Adding 127 rounds the division to the nearest value: 200 at alpha 128 gives (25600 +
        // 127) / 255 = 100. At alpha 255 the colour comes out unchanged.
        for (int c = 0; c < 3; ++c)
            image.pixels[i + c] = static_cast<uint8_t>((image.pixels[i + c] * a + 127) / 255);
        image.pixels[i + 3] = 255;
    }
    return image;
}

// The name serves twice, as the suffix of the test's name and as part of the name given to the
// image comparison, so it has to be unique and hold only letters, digits and underscores.
struct FrameCase
{
    char const* name;
    EGLint configId;
    float backgroundAlpha;
};

class KvgWin32Frames : public ::testing::TestWithParam<FrameCase>
{
};

// Draws the same scene twice, first into a memory window for the expected frame and then into a
// real window, and compares the two after blending the first over black.
TEST_P(KvgWin32Frames, TheWindowShowsTheMemoryWindowsFrame)
{
    FrameCase const& c = GetParam();
    std::vector<uint8_t> memory(static_cast<size_t>(kWidth) * kHeight * 4);
    {
        // The inner block ends the scene before the layer below starts: its destructor terminates
        // the default display, which the layer then initialises again.
        Scene scene(kWidth, kHeight, c.configId, true);
        ASSERT_TRUE(scene.ready());
        drawScene(c.backgroundAlpha);
        ASSERT_TRUE(kvgEglSwapBuffers(scene.display(), scene.surface()));
        ASSERT_TRUE(kvgReadMemoryWindow(scene.window(), memory.data(), kWidth * 4));
    }
    TestWindow window(kWidth, kHeight);
    ASSERT_TRUE(window.ready()) << GetLastError();
    // Declared after the window, so it is destroyed first and the display ends while the window
    // still exists.
    Layer layer(c.configId);
    EGLSurface surface = layer.current(window.id());
    ASSERT_NE(EGL_NO_SURFACE, surface) << std::hex << kvgEglGetError();
    EXPECT_EQ(kWidth, layer.query(surface, EGL_WIDTH));
    EXPECT_EQ(kHeight, layer.query(surface, EGL_HEIGHT));
    drawScene(c.backgroundAlpha);
    ASSERT_TRUE(kvgEglSwapBuffers(layer.display, surface)) << std::hex << kvgEglGetError();
    zorvtest::Image shown = window.read(kWidth, kHeight);
    ASSERT_EQ(static_cast<uint32_t>(kWidth), shown.width);
    // Equal up to the rounding of the memory window's unpremultiplied copy.
    zorvtest::Comparison same = zorvtest::compareImages(std::string("kvg_win32_") + c.name, overBlack(memory), shown, 1);
    EXPECT_TRUE(same.equal) << same.text;
}

INSTANTIATE_TEST_SUITE_P(Configs, KvgWin32Frames,
                         ::testing::Values(FrameCase{"rgba8888", 1, 1.0f}, FrameCase{"rgba8888_translucent", 1, 0.5f},
                                           FrameCase{"rgb888", 2, 1.0f}, FrameCase{"rgb565", 3, 1.0f}),
                         [](::testing::TestParamInfo<FrameCase> const& info) { return info.param.name; });

TEST(KvgWin32, AResizedWindowKeepsTheSurfaceSizeUntilTheNextSurface)
{
    TestWindow window(kWidth, kHeight);
    ASSERT_TRUE(window.ready());
    Layer layer(2);
    EGLSurface first = layer.current(window.id());
    ASSERT_NE(EGL_NO_SURFACE, first);
    // The window grows from 64 x 48 to 96 x 72 behind the surface's back.
    window.resize(kWidth + 32, kHeight + 24);
    EXPECT_EQ(kWidth, layer.query(first, EGL_WIDTH));
    EXPECT_EQ(kHeight, layer.query(first, EGL_HEIGHT));
    drawScene(1.0f);
    ASSERT_TRUE(kvgEglSwapBuffers(layer.display, first));
    // The frame lands at the top left, its own size.
    zorvtest::Image shown = window.read(kWidth, kHeight);
    ASSERT_EQ(static_cast<uint32_t>(kWidth), shown.width);
    EXPECT_EQ(255, shown.at(4, 4)[0]);
    // Half intensity is 127.5 of 255, so both 127 and 128 are accepted.
    EXPECT_NEAR(128, shown.at(4, 4)[1], 1);
    EXPECT_EQ(0, shown.at(4, 4)[2]);
    // A current surface is only marked for destruction, and EGL allows a window one surface at a
    // time, so the first must be released and destroyed before the second is made.
    ASSERT_TRUE(kvgEglMakeCurrent(layer.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    ASSERT_TRUE(kvgEglDestroySurface(layer.display, first));
    EGLSurface second = layer.current(window.id());
    ASSERT_NE(EGL_NO_SURFACE, second);
    EXPECT_EQ(kWidth + 32, layer.query(second, EGL_WIDTH));
    EXPECT_EQ(kHeight + 24, layer.query(second, EGL_HEIGHT));
}

TEST(KvgWin32, AWindowThatIsGoneIsRefused)
{
    Layer layer(1);
    TestWindow window(kWidth, kHeight);
    ASSERT_TRUE(window.ready());
    EGLSurface surface = layer.current(window.id());
    ASSERT_NE(EGL_NO_SURFACE, surface);
    // Saved now, since destroy() clears the handle inside the window object.
    EGLNativeWindowType gone = window.id();
    window.destroy();
    // The swap cannot reach the window; the surface stays until destroyed.
    EXPECT_FALSE(kvgEglSwapBuffers(layer.display, surface));
    EXPECT_EQ(EGL_BAD_NATIVE_WINDOW, kvgEglGetError());
    EXPECT_EQ(kWidth, layer.query(surface, EGL_WIDTH));
    ASSERT_TRUE(kvgEglMakeCurrent(layer.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_TRUE(kvgEglDestroySurface(layer.display, surface));
    // A new surface on the handle is refused at once.
    EXPECT_EQ(EGL_NO_SURFACE, kvgEglCreateWindowSurface(layer.display, layer.config, gone, nullptr));
    EXPECT_EQ(EGL_BAD_NATIVE_WINDOW, kvgEglGetError());
}

} // namespace
