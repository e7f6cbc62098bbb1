// Presentation on Win32 windows: each presented frame is copied into the
// window's client area through a device context of the window
// (StretchDIBits of a top-down 32-bit DIB, one pixel for one pixel).

#include "KvgCore.h"

#include <windows.h>

#include "memory/KlyMemoryManager.h"

namespace kvg {

namespace {

struct Win32State
{
    HWND window;
};

} // namespace

bool nativeAttach(Surface* surface, uintptr_t window, int32_t& width, int32_t& height)
{
    HWND handle = reinterpret_cast<HWND>(window);
    RECT client;
    if (!IsWindow(handle) || !GetClientRect(handle, &client))
        return false;
    int32_t const w = client.right - client.left;
    int32_t const h = client.bottom - client.top;
    if (!sizeAllowed(w, h))
        return false;
    Win32State* state = make<Win32State>();
    if (!state)
        return false;
    state->window = handle;
    surface->native = state;
    width = w;
    height = h;
    return true;
}

bool nativePresent(Surface* surface)
{
    Win32State* state = static_cast<Win32State*>(surface->native);
    if (!state)
        return false;
    if (surface->width == 0 || surface->height == 0)
        return true;
    uint32_t* frame = opaqueFrame(surface);
    if (!frame)
        return false;
    // 0xFFRRGGBB words are the bytes B, G, R, X of a 32-bit DIB.
    BITMAPINFO info;
    ZeroMemory(&info, sizeof(info));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = surface->width;
    info.bmiHeader.biHeight = -surface->height;  // rows top first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bool ok = false;
    HDC dc = GetDC(state->window);
    if (dc)
    {
        int lines = StretchDIBits(dc, 0, 0, surface->width, surface->height, 0, 0, surface->width, surface->height,
                                  frame, &info, DIB_RGB_COLORS, SRCCOPY);
        ok = lines > 0;
        GdiFlush();
        ReleaseDC(state->window, dc);
    }
    kly_mem_free(frame);
    return ok;
}

void nativeDetach(Surface* surface)
{
    Win32State* state = static_cast<Win32State*>(surface->native);
    if (!state)
        return;
    unmake(state);
    surface->native = nullptr;
}

} // namespace kvg
