#ifndef KLY_EGL_PBUFFER_SURFACE_H
#define KLY_EGL_PBUFFER_SURFACE_H

// A pbuffer surface over an OpenVG image (EGL_OPENVG_IMAGE client buffer).

#include <stdint.h>

#include "EGLCommands.h"

namespace kly {
namespace openvg {

class KlyEGLPBufferSurface
{
public:
    KlyEGLPBufferSurface(EGLClientBuffer buffer, EGLConfig config, EGLDisplay display, EGLCommands& commands);
    ~KlyEGLPBufferSurface();
    KlyEGLPBufferSurface(KlyEGLPBufferSurface const&) = delete;
    KlyEGLPBufferSurface& operator=(KlyEGLPBufferSurface const&) = delete;

    bool swap();
    // Makes the pbuffer current with the context that was current when it was made.
    bool makeCurrent();
    uint16_t height() const { return m_height; }
    bool valid() const { return m_valid; }
    void release();
    EGLClientBuffer clientBuffer() const { return m_buffer; }
    EGLSurface eglSurface() const { return m_surface; }
    EGLConfig config() const { return m_config; }

private:
    EGLSurface m_surface;
    EGLClientBuffer m_buffer;
    EGLDisplay m_display;
    EGLConfig m_config;
    EGLContext m_context;
    bool m_valid;
    uint16_t m_height;
    EGLCommands& m_commands;
};

} // namespace openvg
} // namespace kly

#endif
