#ifndef KLY_WINDOWS_INPUT_FAKE_H
#define KLY_WINDOWS_INPUT_FAKE_H

// A scripted stand-in for the system under the Windows window's common input
// code: key states, a settable clock, touch inputs per handle, a client
// origin for screen-to-client conversion, and a journal of the calls that
// change system state. Header-only; the targets that use it link
// KlyDisplayManagerWindows.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "KlyWindowsInput.h"

namespace klytest {

class FakeWindowsInputNative : public kly::wininput::WindowsInputNative
{
public:
    int16_t getKeyState(uint32_t virtualKey) override { return virtualKey < 256 ? keyStates[virtualKey] : 0; }
    uint32_t nowMs() override { return now; }
    bool multiTouchAvailable() override { return multiTouch; }
    bool registerTouchWindow(void*) override
    {
        calls.push_back("registerTouchWindow");
        return registerSucceeds;
    }
    void setTabletProperty(void*) override { calls.push_back("setTabletProperty"); }
    bool trackMouseLeave(void*, uint32_t& error) override
    {
        calls.push_back("trackMouseLeave");
        error = trackSucceeds ? 0 : 87;
        return trackSucceeds;
    }
    bool getTouchInputs(uintptr_t handle, uint32_t count, kly::wininput::TouchInput* out) override
    {
        requestedCounts.push_back(count);
        auto it = touchInputs.find(handle);
        if (it == touchInputs.end() || it->second.size() < count)
            return false;
        for (uint32_t i = 0; i < count; ++i)
            out[i] = it->second[i];
        return true;
    }
    void closeTouchInputHandle(uintptr_t handle) override { closedHandles.push_back(handle); }
    uintptr_t getMessageExtraInfo() override { return extraInfo; }
    bool screenToClient(void*, int32_t& x, int32_t& y) override
    {
        if (failConversions > 0)
        {
            --failConversions;
            return false;
        }
        x -= originX;
        y -= originY;
        return true;
    }
    bool adjustWindowRect(int32_t rect[4], uint32_t style) override
    {
        if (!adjustSucceeds)
            return false;
        bool framed = style == kly::wininput::kFramedStyle;
        rect[0] -= framed ? frame[0] : 0;
        rect[1] -= framed ? frame[1] : 0;
        rect[2] += framed ? frame[2] : 0;
        rect[3] += framed ? frame[3] : 0;
        return true;
    }

    // As the system reports it: the key byte sign-extended (0xFF80 while down).
    void press(uint32_t virtualKey) { keyStates[virtualKey] = static_cast<int16_t>((keyStates[virtualKey] & 1) | 0xFF80); }
    void release(uint32_t virtualKey) { keyStates[virtualKey] = static_cast<int16_t>(keyStates[virtualKey] & 1); }
    void toggle(uint32_t virtualKey, bool on)
    {
        keyStates[virtualKey] = static_cast<int16_t>((keyStates[virtualKey] & ~1) | (on ? 1 : 0));
    }

    int16_t keyStates[256] = {};
    uint32_t now = 1000;
    bool multiTouch = true;
    bool registerSucceeds = true;
    bool trackSucceeds = true;
    bool adjustSucceeds = true;
    std::map<uintptr_t, std::vector<kly::wininput::TouchInput>> touchInputs;
    std::vector<uint32_t> requestedCounts;
    std::vector<uintptr_t> closedHandles;
    uintptr_t extraInfo = 0;
    int failConversions = 0;
    int32_t originX = 0;
    int32_t originY = 0;
    // Left, top, right and bottom border of a framed window.
    int32_t frame[4] = {3, 26, 3, 3};
    std::vector<std::string> calls;
};

} // namespace klytest

#endif
