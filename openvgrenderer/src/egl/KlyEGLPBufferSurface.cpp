/*
 * Wraps an OpenVG image in an EGL pbuffer so that rendering can go into the image. Creation
 * happens entirely in the constructor, and m_valid records whether it worked; swap, makeCurrent
 * and the destructor act only while it is set. The object uses the caller's EGLCommands until it
 * is destroyed, so that must live longer.
 */
#include "KlyEGLPBufferSurface.h"

#include "EGLUtils.h"
#include "KlyOpenVGTrace.h"
#include "container/KlyString.h"

namespace kly {
namespace openvg {

namespace {

void traceError(char const* text)
{
    if (surfaceTrace().isEnabled(kly::tracing::TraceLevelError))
    {
        kly::container::String s;
        s.appendUTF8(text);
        kly::tracing::TraceServer::trace(surfaceTrace(), kly::tracing::TraceLevelError, s);
    }
}

} // namespace

KlyEGLPBufferSurface::KlyEGLPBufferSurface(EGLClientBuffer buffer, EGLConfig config, EGLDisplay display,
                                           EGLCommands& commands)
    : m_surface(EGL_NO_SURFACE),
      m_buffer(buffer),
      m_display(display),
      m_config(config),
      m_context(EGL_NO_CONTEXT),
      m_valid(false),
      m_height(0),
      m_commands(commands)
{
    traceError("[KlyEGLPBufferSurface] Create PBufferSurface.");
    // The context is borrowed: the creator must have the intended one current at this point, and
    // it is not destroyed here.
    m_context = m_commands.eglGetCurrentContext();
    m_surface = m_commands.eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, buffer, config, nullptr);
    EGLUtils::checkError(m_commands, "[KlyEGLPBufferSurface::createPBufferSurface] error in Create Surface.");
    // The handle decides success, not the error code read above.
    if (m_surface != EGL_NO_SURFACE)
    {
        m_valid = true;
        m_height = EGLUtils::getSurfaceHeight(m_commands, m_display, m_surface);
    }
}

KlyEGLPBufferSurface::~KlyEGLPBufferSurface()
{
    if (m_valid)
        release();
}

bool KlyEGLPBufferSurface::swap() { return m_valid && m_commands.eglSwapBuffers(m_display, m_surface); }

bool KlyEGLPBufferSurface::makeCurrent()
{
    return m_valid && m_commands.eglMakeCurrent(m_display, m_surface, m_surface, m_context);
}

// Clearing m_valid keeps the destructor from destroying the surface again after an explicit
// release; m_height keeps its last value.
void KlyEGLPBufferSurface::release()
{
    traceError("[KlyEGLPBufferSurface] Release PBufferSurface.");
    m_commands.eglDestroySurface(m_display, m_surface);
    EGLUtils::checkError(m_commands, "[KlyEGLPBufferSurface::createPBufferSurface] error in Release Surface.");
    m_surface = EGL_NO_SURFACE;
    m_valid = false;
}

} // namespace openvg
} // namespace kly
