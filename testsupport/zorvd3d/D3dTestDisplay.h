#ifndef ZORV_D3D_TEST_DISPLAY_H
#define ZORV_D3D_TEST_DISPLAY_H

#include <stdint.h>

#include <vector>

#include <d3d11.h>
#include <windows.h>

#include "KlyRendererDisplay.h"
#include "ReferenceImage.h"

namespace zorvd3dtest {

// A renderer display owning a plain Win32 window of a given client size,
// made on the calling thread. Property 0 is the window handle (a buffer of
// sizeof(HWND) or more); every other property is refused. withWindow false
// gives a display that answers no property.
class TestDisplay : public KlyRendererDisplay
{
public:
    TestDisplay(int width, int height, bool withWindow = true);
    ~TestDisplay() override;

    bool isCreated() override { return m_window != nullptr; }
    void requestClose() override {}
    void release() override {}
    void onFrame() override {}
    bool getProperty(uint32_t id, void* out, uint32_t size) override;

    HWND window() const { return m_window; }

private:
    HWND m_window;
};

// The pixels of a 2D texture's first subresource, copied through a staging
// texture: width x height texels of the texture's format, rows packed.
std::vector<uint8_t> readBack(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture,
                              unsigned bytesPerTexel);

// An R8G8B8A8 texture's first subresource as an image of the shared
// reference-image harness (rows top first, as Direct3D stores them).
zorvtest::Image readImage(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Texture2D* texture);

// The bytes of a buffer, copied through a staging buffer.
std::vector<uint8_t> readBuffer(ID3D11Device* device, ID3D11DeviceContext* context, ID3D11Buffer* buffer);

} // namespace zorvd3dtest

#endif
