#ifndef ZORVGL_X_TEST_HOST_H
#define ZORVGL_X_TEST_HOST_H

#include <stdint.h>

#include <string>

#include "KlyAndroid.h"

namespace zorvtest {

// A host application for window tests: starts its own Xvfb (stopped again by
// its process id), opens a window on it and publishes the window through
// the host interface (502).
class XTestHost : public KlyAndroid
{
public:
    XTestHost(uint32_t width, uint32_t height);
    ~XTestHost();

    // Whether Xvfb runs and the window exists; error() tells otherwise.
    bool ready() const { return m_window != 0; }
    std::string const& error() const { return m_error; }
    std::string displayName() const { return ":" + std::to_string(m_number); }
    uintptr_t getNativeWindow() override { return m_window; }
    void* nativeDisplay() const { return m_display; }
    // The window's pixels as RGBA rows top first (alpha 255).
    bool readWindow(std::string& rgba);

private:
    long m_server;
    int m_number;
    void* m_display;
    uintptr_t m_window;
    uint32_t m_width;
    uint32_t m_height;
    std::string m_error;
};

} // namespace zorvtest

#endif
