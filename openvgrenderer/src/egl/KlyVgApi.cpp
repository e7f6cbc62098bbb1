/*
 * Builds one constant table of the kvg entry points and hands out a reference to it. The table is
 * made on the first call and lives until the process ends, so a holder such as VgCalls can keep
 * the reference.
 */
#include "KlyVgApi.h"

namespace kly {
namespace openvg {

VgApi const& linkedVgApi()
{
    // Entries are matched to the members of VgApi by position alone. The compiler rejects a swap
    // only when the signatures differ: kvgLoadMatrix and kvgMultMatrix could trade places
    // unnoticed.
    static VgApi const api = {
        kvgAppendPathData, kvgChildImage, kvgClear, kvgClearPath, kvgCopyImage, kvgCreateImage, kvgCreatePaint,
        kvgCreatePath, kvgDestroyImage, kvgDestroyPaint, kvgDestroyPath, kvgDrawImage, kvgDrawPath, kvgGetError,
        kvgGetMatrix, kvgImageSubData, kvgLoadMatrix, kvgMultMatrix, kvgPaintPattern, kvgReadPixels,
        kvgRemovePathCapabilities, kvgScale, kvgSetColor, kvgSetPaint, kvgSetParameterfv, kvgSetParameteri, kvgSetf,
        kvgSetfv, kvgSeti, kvgSetiv, kvgTranslate,
        kvgEglGetError, kvgEglGetDisplay, kvgEglInitialize, kvgEglTerminate, kvgEglQueryString, kvgEglGetConfigs,
        kvgEglChooseConfig, kvgEglGetConfigAttrib, kvgEglCreateWindowSurface, kvgEglCreatePbufferSurface,
        kvgEglCreatePixmapSurface, kvgEglDestroySurface, kvgEglQuerySurface, kvgEglBindAPI, kvgEglQueryAPI,
        kvgEglWaitClient, kvgEglReleaseThread, kvgEglCreatePbufferFromClientBuffer, kvgEglSurfaceAttrib,
        kvgEglBindTexImage, kvgEglReleaseTexImage, kvgEglSwapInterval, kvgEglCreateContext, kvgEglDestroyContext,
        kvgEglMakeCurrent, kvgEglGetCurrentContext, kvgEglGetCurrentSurface, kvgEglGetCurrentDisplay,
        kvgEglQueryContext, kvgEglWaitGL, kvgEglWaitNative, kvgEglSwapBuffers, kvgEglCopyBuffers,
        kvgEglGetProcAddress,
    };
    return api;
}

} // namespace openvg
} // namespace kly
