// The renderer in a Win32 window (under wine, on an Xvfb of the test's own
// run): the frame read back for the viewer before the swap is what the
// window shows after it, with the scene's red rectangle at the top left.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <vector>

#include "RendererRig.h"

using namespace renderertest;

namespace {

// Runs the renderer on a real Win32 window and checks that the window ends up showing the frame
// captured before the swap. The test hands the window's handle to the rig, runs one step, then
// polls: it pumps messages, copies the client area through GDI and compares red, green and blue
// until they match or the attempts run out. The window is declared before the rig and so is
// destroyed after it, which keeps the handle valid for the renderer.
uint32_t const kWidth = 100;
uint32_t const kHeight = 50;

// Empties this thread's message queue without blocking: PeekMessageW returns zero once nothing is
// left, where GetMessageW would wait for the next message.
void pumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// A borderless, shown window whose client area is kWidth x kHeight.
struct TestWindow
{
    HWND handle = nullptr;

    TestWindow()
    {
        WNDCLASSW c = {};
        c.lpfnWndProc = DefWindowProcW;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = L"KlyGlesWindowTest";
        RegisterClassW(&c);
        // A WS_POPUP window has no caption or border, so the size given here is also the size of
        // the client area.
        handle = CreateWindowExW(0, c.lpszClassName, L"gles", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, nullptr,
                                 nullptr, c.hInstance, nullptr);
        pumpMessages();
    }
    ~TestWindow()
    {
        if (handle != nullptr)
            DestroyWindow(handle);
        pumpMessages();
    }

    // The client area's pixels, rows top first, as R, G, B, A.
    bool read(std::vector<uint8_t>& rgba) const
    {
        HDC window = GetDC(handle);
        if (window == nullptr)
            return false;
        HDC memory = CreateCompatibleDC(window);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = static_cast<LONG>(kWidth);
        // A negative height makes the bitmap top-down, so its first row is the top one. At 32 bits
        // a pixel the rows have no padding.
        info.bmiHeader.biHeight = -static_cast<LONG>(kHeight);
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bool ok = bitmap != nullptr && bits != nullptr;
        if (ok)
        {
            HGDIOBJ old = SelectObject(memory, bitmap);
            ok = BitBlt(memory, 0, 0, kWidth, kHeight, window, 0, 0, SRCCOPY) != 0;
            // GDI may batch its calls, so the copy has to be flushed before the bitmap's memory is
            // read directly.
            GdiFlush();
            uint8_t const* bgra = static_cast<uint8_t const*>(bits);
            rgba.resize(kWidth * kHeight * 4);
            for (uint32_t i = 0; i < kWidth * kHeight; ++i)
            {
                // The bitmap stores blue first. Its fourth byte carries no alpha under BI_RGB, so
                // alpha is set to 255.
                rgba[i * 4 + 0] = bgra[i * 4 + 2];
                rgba[i * 4 + 1] = bgra[i * 4 + 1];
                rgba[i * 4 + 2] = bgra[i * 4 + 0];
                rgba[i * 4 + 3] = 255;
            }
            // A bitmap still selected into a device context cannot be deleted, so the old one goes
            // back first.
            SelectObject(memory, old);
        }
        if (bitmap != nullptr)
            DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(handle, window);
        return ok;
    }
};

TEST(GlesRendererWin32Window, FrameInAWin32Window)
{
    TestWindow window;
    ASSERT_NE(window.handle, nullptr);
    Rig rig(false, true, true, reinterpret_cast<uintptr_t>(window.handle));
    rig.config.multisampling = 0;
    ASSERT_TRUE(rig.start()) << "no EGL window surface on the Win32 window";
    rig.step();
    ASSERT_EQ(1u, rig.remote.frames.size());
    auto const& f = rig.remote.frames[0];
    ASSERT_EQ(kWidth, f.info.width);
    ASSERT_EQ(kHeight, f.info.height);
    bool const topFirst = f.info.rowOrder == KLY_REMOTE_FRAME_TOP_ROW_FIRST;
    // The window once the presented frame reached it.
    std::vector<uint8_t> shown;
    bool same = false;
    // Presenting may reach the window late, so a mismatch is retried after 20 ms, for about two
    // seconds at most.
    for (int attempt = 0; attempt < 100 && !same; ++attempt)
    {
        pumpMessages();
        ASSERT_TRUE(window.read(shown));
        same = true;
        for (uint32_t y = 0; same && y < kHeight; ++y)
        {
            // With the bottom row first, window row 0 is frame row 49. The frame's rows are
            // stepped by its stride, which may be larger than 400 bytes.
            uint32_t row = topFirst ? y : kHeight - 1 - y;
            for (uint32_t x = 0; same && x < kWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    same = same && shown[(y * kWidth + x) * 4 + c] == f.pixels[row * f.info.stride + x * 4 + c];
        }
        if (!same)
            Sleep(20);
    }
    EXPECT_TRUE(same) << "the window differs from the frame read back before the swap";
    // Pixel (10, 10) lies inside the red rectangle, so two equally blank images cannot pass.
    uint8_t const* red = shown.data() + (10 * kWidth + 10) * 4;
    EXPECT_NEAR(255, red[0], 2);
    EXPECT_NEAR(0, red[1], 2);
    EXPECT_EQ(rig.failures, 0);
    rig.renderer->shutdown();
}

} // namespace
