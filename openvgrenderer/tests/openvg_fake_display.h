/*
 * Gives surface tests a display whose property answers come from public fields, set before the
 * surface is built, and whose onFrame only counts.
 */
#ifndef OPENVG_FAKE_DISPLAY_H
#define OPENVG_FAKE_DISPLAY_H

#include <stdint.h>
#include <string.h>

#include "KlyRendererDisplay.h"

namespace vgdisplaytest {

// A display with scripted property results over a memory window.
class FakeDisplay : public KlyRendererDisplay
{
public:
    uintptr_t window = 0;
    bool failWindow = false, failDisplay = false, failLayer = false;
    uint8_t layerSupport = 0;
    int frames = 0;
    bool isCreated() override { return true; }
    void requestClose() override {}
    void release() override {}
    void onFrame() override { ++frames; }
    // An id is answered only when the size matches exactly; otherwise the result is false and out
    // is left untouched.
    bool getProperty(uint32_t id, void* out, uint32_t size) override
    {
        if (id == 0 && !failWindow && size == sizeof(uintptr_t))
        {
            memcpy(out, &window, sizeof(window));
            return true;
        }
        if (id == 1 && !failDisplay && size == sizeof(void*))
        {
            // Property 1 succeeds with a null pointer, which differs from the failure that
            // failDisplay causes.
            void* none = nullptr;
            memcpy(out, &none, sizeof(none));
            return true;
        }
        if (id == 3 && !failLayer && size == 1)
        {
            *static_cast<uint8_t*>(out) = layerSupport;
            return true;
        }
        return false;
    }
};

} // namespace vgdisplaytest

#endif
