/*
 * Gives the renderer one object to reach EGL through, so that tracing and locking sit in one place
 * instead of at the call sites. The methods keep EGL's own names, parameters and results; a
 * failure therefore shows as EGL_FALSE, a null string or an empty handle, and the caller then
 * reads eglGetError, for example through EGLUtils::checkError. The object stores no display,
 * surface or context: what is current is state that EGL keeps per thread.
 */
#ifndef KLY_EGL_COMMANDS_H
#define KLY_EGL_COMMANDS_H

// The renderer's EGL calls: each writes "name(arguments);" at Info on
// KLY_Renderer_EGLCommands (when enabled), then makes the call under the
// graphics call lock through the function table. Pointers and handles are
// written in the string class's pointer form, integers in decimal, tokens
// by their EGL name.

#include "KlyVgApi.h"

namespace kly {
namespace openvg {

class EGLCommands
{
public:
    // Keeps a reference, not a copy, so the table has to outlive this object and whatever holds
    // it.
    explicit EGLCommands(VgApi const& api) : m_api(api) {}
    VgApi const& api() const { return m_api; }

    // Reading the error also resets it to EGL_SUCCESS, and a later EGL call replaces it. Read it
    // once, straight after the call in question, and keep the value.
    EGLint eglGetError();
    EGLDisplay eglGetDisplay(EGLNativeDisplayType nativeDisplay);
    EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor);
    EGLBoolean eglTerminate(EGLDisplay display);
    char const* eglQueryString(EGLDisplay display, EGLint name);
    EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count);
    EGLBoolean eglChooseConfig(EGLDisplay display, EGLint const* attributes, EGLConfig* configs, EGLint size, EGLint* count);
    EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value);
    EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window, EGLint const* attributes);
    EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config, EGLint const* attributes);
    EGLSurface eglCreatePixmapSurface(EGLDisplay display, EGLConfig config, EGLNativePixmapType pixmap, EGLint const* attributes);
    EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface);
    EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value);
    // The bound API is per thread and decides which kind of context eglCreateContext makes and
    // eglGetCurrentContext reports.
    EGLBoolean eglBindAPI(EGLenum api);
    EGLenum eglQueryAPI();
    EGLBoolean eglWaitClient();
    EGLBoolean eglReleaseThread();
    EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay display, EGLenum type, EGLClientBuffer buffer, EGLConfig config, EGLint const* attributes);
    EGLBoolean eglSurfaceAttrib(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value);
    EGLBoolean eglBindTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer);
    EGLBoolean eglReleaseTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer);
    EGLBoolean eglSwapInterval(EGLDisplay display, EGLint interval);
    EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share, EGLint const* attributes);
    EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context);
    // EGL_NO_SURFACE twice with EGL_NO_CONTEXT unbinds the calling thread's context, as
    // KlyEGLSurfaceImpl::release does before destroying its handles.
    EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
    EGLContext eglGetCurrentContext();
    EGLSurface eglGetCurrentSurface(EGLint which);
    EGLDisplay eglGetCurrentDisplay();
    EGLBoolean eglQueryContext(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value);
    EGLBoolean eglWaitGL();
    EGLBoolean eglWaitNative(EGLint engine);
    EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface);
    EGLBoolean eglCopyBuffers(EGLDisplay display, EGLSurface surface, EGLNativePixmapType pixmap);
    __eglMustCastToProperFunctionPointerType eglGetProcAddress(char const* procedure);

private:
    VgApi const& m_api;
};

} // namespace openvg
} // namespace kly

#endif
