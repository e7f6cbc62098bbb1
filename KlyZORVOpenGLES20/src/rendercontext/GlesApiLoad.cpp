/*
 * Fills a GlesApi table by asking a caller-supplied lookup for each function by name. loadGlesApi
 * sends the EGL names to one library handle and the names of the include list to the other, while
 * Loader stores each result and remembers whether one was absent.
 */
#include "rendercontext/GlesApi.h"

namespace zorv {

namespace {

struct Loader
{
    GlesLookup lookup;
    GlesMissing missing;
    void* context;
    bool ok;

    template <typename F>
    void take(void* library, char const* libraryName, char const* name, F& slot)
    {
        // The slot is written even when the lookup gives null, so a table from a failed load can
        // hold null pointers.
        slot = reinterpret_cast<F>(lookup(library, name));
        if (slot != nullptr)
            return;
        // The load goes on after a miss, so one pass tells the callback about each absent
        // function.
        ok = false;
        if (missing != nullptr)
            missing(context, libraryName, name);
    }
};

} // namespace

bool loadGlesApi(GlesApi& a, GlesLookup lookup, void* egl, char const* eglName, void* gles, char const* glesName,
                 GlesMissing missing, void* context)
{
    Loader l = {lookup, missing, context, true};
#define ZORV_TAKE(library, libraryName, name) l.take(library, libraryName, #name, a.name)
    ZORV_TAKE(egl, eglName, eglGetDisplay);
    ZORV_TAKE(egl, eglName, eglInitialize);
    ZORV_TAKE(egl, eglName, eglTerminate);
    ZORV_TAKE(egl, eglName, eglBindAPI);
    ZORV_TAKE(egl, eglName, eglChooseConfig);
    ZORV_TAKE(egl, eglName, eglGetConfigAttrib);
    ZORV_TAKE(egl, eglName, eglCreateContext);
    ZORV_TAKE(egl, eglName, eglDestroyContext);
    ZORV_TAKE(egl, eglName, eglCreateWindowSurface);
    ZORV_TAKE(egl, eglName, eglCreatePbufferSurface);
    ZORV_TAKE(egl, eglName, eglDestroySurface);
    ZORV_TAKE(egl, eglName, eglMakeCurrent);
    ZORV_TAKE(egl, eglName, eglSwapBuffers);
    ZORV_TAKE(egl, eglName, eglSwapInterval);
    ZORV_TAKE(egl, eglName, eglGetError);
    ZORV_TAKE(egl, eglName, eglGetProcAddress);
#define ZORV_GL(name) ZORV_TAKE(gles, glesName, name)
#include "rendercontext/GlesApiNames.inc"
#undef ZORV_GL
#undef ZORV_TAKE
    return l.ok;
}

} // namespace zorv
