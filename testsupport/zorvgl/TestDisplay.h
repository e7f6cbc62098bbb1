#ifndef ZORVGL_TEST_DISPLAY_H
#define ZORVGL_TEST_DISPLAY_H

#include <stdint.h>
#include <string.h>

#include "KlyRendererDisplay.h"

namespace zorvtest {

// A display that answers fixed properties: a pbuffer's (no window, the
// default native display) or a window handed over by a host. Properties
// 0 and 1 are pointer-sized words.
class TestDisplay : public KlyRendererDisplay
{
public:
    uintptr_t window = 0;
    uintptr_t nativeDisplay = 0;
    int32_t width = 64;
    int32_t height = 64;
    // -1: property 3 cannot be read.
    int hardwareLayer = 0;
    bool windowReadable = true;
    int frames = 0;

    bool isCreated() override { return true; }
    void requestClose() override {}
    void release() override {}
    void onFrame() override { ++frames; }
    bool getProperty(uint32_t id, void* out, uint32_t size) override
    {
        if (out == nullptr)
            return false;
        switch (id)
        {
        case 0:
            return windowReadable && put(out, size, &window, sizeof(window));
        case 1:
            return put(out, size, &nativeDisplay, sizeof(nativeDisplay));
        case 3:
        {
            if (hardwareLayer < 0 || size < 1)
                return false;
            *static_cast<uint8_t*>(out) = static_cast<uint8_t>(hardwareLayer);
            return true;
        }
        case 5:
            return put(out, size, &width, 4);
        case 6:
            return put(out, size, &height, 4);
        default:
            return false;
        }
    }

private:
    static bool put(void* out, uint32_t size, void const* value, uint32_t n)
    {
        if (size < n)
            return false;
        memcpy(out, value, n);
        return true;
    }
};

} // namespace zorvtest

#endif
