/*
 * Gives tests a real Win32 window to render into and copies GPU textures and buffers back to CPU
 * memory. TestDisplay creates its window in the constructor and hands out the handle through
 * getProperty(). The read functions share one path: describe a staging copy of the resource, copy
 * on the GPU, map it, and pack the bytes into a vector that stays empty on failure.
 */
#include "D3dTestDisplay.h"

#include <string.h>

namespace zorvd3dtest {

namespace {

wchar_t const kClassName[] = L"KLY_D3D11_TEST_WINDOW";

LRESULT CALLBACK testWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

void registerClassOnce()
{
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    // The class stays registered for the whole process, and a second RegisterClassW with the same
    // name would fail, so later displays stop here.
    if (GetClassInfoW(GetModuleHandleW(nullptr), kClassName, &wc))
        return;
    wc.lpfnWndProc = testWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);
}

} // namespace

TestDisplay::TestDisplay(int width, int height, bool withWindow) : m_window(nullptr)
{
    if (!withWindow)
        return;
    registerClassOnce();
    RECT rect = {0, 0, width, height};
    // Turns the wanted client size into a window size; a bare WS_POPUP has no frame, so 100 x 50
    // stays 100 x 50.
    AdjustWindowRectEx(&rect, WS_POPUP, FALSE, 0);
    m_window = CreateWindowExW(0, kClassName, L"Kly D3D11 test", WS_POPUP, 0, 0, rect.right - rect.left,
                               rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

TestDisplay::~TestDisplay()
{
    if (m_window != nullptr)
        DestroyWindow(m_window);
}

bool TestDisplay::getProperty(uint32_t id, void* out, uint32_t size)
{
    // A larger buffer is accepted, but only the first sizeof(HWND) bytes are written.
    if (id != 0 || out == nullptr || size < sizeof(HWND) || m_window == nullptr)
        return false;
    memcpy(out, &m_window, sizeof(HWND));
    return true;
}

std::vector<uint8_t> readBack(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture,
                              unsigned bytesPerTexel)
{
    std::vector<uint8_t> pixels;
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    // The copy holds just one mip level and one slice, and a staging resource may have no bind
    // flags.
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = nullptr;
    if (FAILED(device->CreateTexture2D(&desc, nullptr, &staging)) || staging == nullptr)
        return pixels;
    context->CopySubresourceRegion(staging, 0, 0, 0, 0, texture, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped;
    if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped)))
    {
        size_t const row = static_cast<size_t>(desc.Width) * bytesPerTexel;
        pixels.resize(row * desc.Height);
        // RowPitch can exceed the packed row: 20 RGBA texels take 80 bytes, yet rows may lie 256
        // bytes apart, so each row is copied by itself.
        for (UINT y = 0; y < desc.Height; ++y)
            memcpy(pixels.data() + y * row, static_cast<uint8_t const*>(mapped.pData) + y * mapped.RowPitch, row);
        context->Unmap(staging, 0);
    }
    staging->Release();
    return pixels;
}

std::vector<uint8_t> readBuffer(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Buffer* buffer)
{
    std::vector<uint8_t> bytes;
    D3D11_BUFFER_DESC desc;
    buffer->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Buffer* staging = nullptr;
    if (FAILED(device->CreateBuffer(&desc, nullptr, &staging)) || staging == nullptr)
        return bytes;
    // CopyResource needs equal sizes, which is why ByteWidth is kept from the source.
    context->CopyResource(staging, buffer);
    D3D11_MAPPED_SUBRESOURCE mapped;
    // Without the DO_NOT_WAIT flag, Map blocks until the GPU has finished the copy.
    if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped)))
    {
        bytes.assign(static_cast<uint8_t const*>(mapped.pData), static_cast<uint8_t const*>(mapped.pData) + desc.ByteWidth);
        context->Unmap(staging, 0);
    }
    staging->Release();
    return bytes;
}

zorvtest::Image readImage(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture)
{
    zorvtest::Image image;
    if (texture == nullptr)
        return image;
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    image.width = desc.Width;
    image.height = desc.Height;
    // If the read fails, the image keeps its size but has no pixels.
    image.pixels = readBack(device, context, texture, 4);
    return image;
}

} // namespace zorvd3dtest
