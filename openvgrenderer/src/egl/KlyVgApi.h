/*
 * Separates the renderer from the graphics library by holding every entry point as a plain
 * function pointer. Code that draws receives a table by reference and calls through its members,
 * so another table can take its place without relinking. The table itself takes no lock and keeps
 * no state; for the OpenVG part, VgCalls adds the locking around each pointer.
 */
#ifndef KLY_VG_API_H
#define KLY_VG_API_H

// The one function table through which the OpenVG renderer reaches the 31
// OpenVG and 34 EGL functions it uses. The linked table calls the vector
// graphics layer; tests hand in recording or scripted tables.

#include "kvg/KvgEGL.h"
#include "kvg/KvgVG.h"

namespace kly {
namespace openvg {

// The members have no defaults and are filled by position, so adding, removing or moving one needs
// the same change in linkedVgApi(). An initialiser that stops early leaves the remaining pointers
// null, and locked() calls a pointer without testing it.
struct VgApi
{
    // OpenVG, in the order the renderer lists them.
    void (*appendPathData)(VGPath, VGint, VGubyte const*, void const*);
    // A child image shares its parent's pixels instead of copying them, so drawing into one shows
    // in the other where they overlap.
    VGImage (*childImage)(VGImage, VGint, VGint, VGint, VGint);
    void (*clear)(VGint, VGint, VGint, VGint);
    void (*clearPath)(VGPath, VGbitfield);
    void (*copyImage)(VGImage, VGint, VGint, VGImage, VGint, VGint, VGint, VGint, VGboolean);
    VGImage (*createImage)(VGImageFormat, VGint, VGint, VGbitfield);
    VGPaint (*createPaint)();
    VGPath (*createPath)(VGint, VGPathDatatype, VGfloat, VGfloat, VGint, VGint, VGbitfield);
    void (*destroyImage)(VGImage);
    void (*destroyPaint)(VGPaint);
    void (*destroyPath)(VGPath);
    void (*drawImage)(VGImage);
    void (*drawPath)(VGPath, VGbitfield);
    // Returns the oldest error since the last query and resets it, so an error left unread is
    // later taken for that of another call.
    VGErrorCode (*getError)();
    // Writes nine floats, a 3 by 3 matrix column by column; loadMatrix and multMatrix read the
    // same layout.
    void (*getMatrix)(VGfloat*);
    void (*imageSubData)(VGImage, void const*, VGint, VGImageFormat, VGint, VGint, VGint, VGint);
    void (*loadMatrix)(VGfloat const*);
    void (*multMatrix)(VGfloat const*);
    void (*paintPattern)(VGPaint, VGImage);
    void (*readPixels)(void*, VGint, VGImageFormat, VGint, VGint, VGint, VGint);
    // One way only: a capability removed from a path cannot be given back.
    void (*removePathCapabilities)(VGPath, VGbitfield);
    void (*scale)(VGfloat, VGfloat);
    void (*setColor)(VGPaint, VGuint);
    void (*setPaint)(VGPaint, VGbitfield);
    void (*setParameterfv)(VGHandle, VGint, VGint, VGfloat const*);
    void (*setParameteri)(VGHandle, VGint, VGint);
    void (*setf)(VGParamType, VGfloat);
    void (*setfv)(VGParamType, VGint, VGfloat const*);
    void (*seti)(VGParamType, VGint);
    void (*setiv)(VGParamType, VGint, VGint const*);
    void (*translate)(VGfloat, VGfloat);

    // EGL, in the slot order of EGLCommands.
    EGLint (*eglGetError)();
    EGLDisplay (*eglGetDisplay)(EGLNativeDisplayType);
    EGLBoolean (*eglInitialize)(EGLDisplay, EGLint*, EGLint*);
    // Ends the display for all its users, whatever the number of eglInitialize calls; hence the
    // per-surface count in KlySurfaceFactory.
    EGLBoolean (*eglTerminate)(EGLDisplay);
    char const* (*eglQueryString)(EGLDisplay, EGLint);
    EGLBoolean (*eglGetConfigs)(EGLDisplay, EGLConfig*, EGLint, EGLint*);
    // Can succeed with no match, so the count written through the last argument must be checked as
    // well as the result.
    EGLBoolean (*eglChooseConfig)(EGLDisplay, EGLint const*, EGLConfig*, EGLint, EGLint*);
    EGLBoolean (*eglGetConfigAttrib)(EGLDisplay, EGLConfig, EGLint, EGLint*);
    EGLSurface (*eglCreateWindowSurface)(EGLDisplay, EGLConfig, EGLNativeWindowType, EGLint const*);
    EGLSurface (*eglCreatePbufferSurface)(EGLDisplay, EGLConfig, EGLint const*);
    EGLSurface (*eglCreatePixmapSurface)(EGLDisplay, EGLConfig, EGLNativePixmapType, EGLint const*);
    EGLBoolean (*eglDestroySurface)(EGLDisplay, EGLSurface);
    EGLBoolean (*eglQuerySurface)(EGLDisplay, EGLSurface, EGLint, EGLint*);
    // Sets the current API for the calling thread only; context creation and the current-context
    // queries depend on it.
    EGLBoolean (*eglBindAPI)(EGLenum);
    EGLenum (*eglQueryAPI)();
    EGLBoolean (*eglWaitClient)();
    EGLBoolean (*eglReleaseThread)();
    EGLSurface (*eglCreatePbufferFromClientBuffer)(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, EGLint const*);
    EGLBoolean (*eglSurfaceAttrib)(EGLDisplay, EGLSurface, EGLint, EGLint);
    EGLBoolean (*eglBindTexImage)(EGLDisplay, EGLSurface, EGLint);
    EGLBoolean (*eglReleaseTexImage)(EGLDisplay, EGLSurface, EGLint);
    EGLBoolean (*eglSwapInterval)(EGLDisplay, EGLint);
    EGLContext (*eglCreateContext)(EGLDisplay, EGLConfig, EGLContext, EGLint const*);
    EGLBoolean (*eglDestroyContext)(EGLDisplay, EGLContext);
    EGLBoolean (*eglMakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
    EGLContext (*eglGetCurrentContext)();
    EGLSurface (*eglGetCurrentSurface)(EGLint);
    EGLDisplay (*eglGetCurrentDisplay)();
    EGLBoolean (*eglQueryContext)(EGLDisplay, EGLContext, EGLint, EGLint*);
    EGLBoolean (*eglWaitGL)();
    EGLBoolean (*eglWaitNative)(EGLint);
    EGLBoolean (*eglSwapBuffers)(EGLDisplay, EGLSurface);
    EGLBoolean (*eglCopyBuffers)(EGLDisplay, EGLSurface, EGLNativePixmapType);
    __eglMustCastToProperFunctionPointerType (*eglGetProcAddress)(char const*);
};

// The table of the vector graphics layer (libKlyVG.so).
VgApi const& linkedVgApi();

} // namespace openvg
} // namespace kly

#endif
