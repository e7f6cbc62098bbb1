#include "rendercontext/GlesApi.h"

#include "GlesTrace.h"

#if defined(_WIN32)
#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlyDynamicModulePD.h"
#include <new>
#else
#define EGL_NO_X11 1
#define MESA_EGL_NO_X11_HEADERS 1
#include <EGL/egl.h>
#include <GLES2/gl2.h>
#endif

namespace zorv {

#if defined(_WIN32)

char const* systemEglLibraryName()
{
    return "libEGL.dll";
}

namespace {

struct LoadedApi
{
    KlyDynamicModulePD egl;
    KlyDynamicModulePD gles;
    GlesApi api;
    bool ready;
};

template <typename F>
bool take(KlyDynamicModulePD const& module, char const* name, F& slot)
{
    slot = reinterpret_cast<F>(module.getFunction(name));
    return slot != nullptr;
}

bool fill(LoadedApi& l)
{
    if (!l.egl.open("libEGL.dll") || !l.gles.open("libGLESv2.dll"))
        return false;
    GlesApi& a = l.api;
    KlyDynamicModulePD const& e = l.egl;
    KlyDynamicModulePD const& g = l.gles;
    bool ok = true;
#define ZORV_TAKE(m, name) ok = take(m, #name, a.name) && ok
    ZORV_TAKE(e, eglGetDisplay);
    ZORV_TAKE(e, eglInitialize);
    ZORV_TAKE(e, eglTerminate);
    ZORV_TAKE(e, eglBindAPI);
    ZORV_TAKE(e, eglChooseConfig);
    ZORV_TAKE(e, eglGetConfigAttrib);
    ZORV_TAKE(e, eglCreateContext);
    ZORV_TAKE(e, eglDestroyContext);
    ZORV_TAKE(e, eglCreateWindowSurface);
    ZORV_TAKE(e, eglCreatePbufferSurface);
    ZORV_TAKE(e, eglDestroySurface);
    ZORV_TAKE(e, eglMakeCurrent);
    ZORV_TAKE(e, eglSwapBuffers);
    ZORV_TAKE(e, eglSwapInterval);
    ZORV_TAKE(e, eglGetError);
    ZORV_TAKE(e, eglGetProcAddress);
#define ZORV_GL(name) ZORV_TAKE(g, name)
#include "rendercontext/GlesApiNames.inc"
#undef ZORV_GL
#undef ZORV_TAKE
    return ok;
}

KlyUserspaceMutex g_loadMutex;

} // namespace

GlesApi const* systemGlesApi()
{
    // Renderers start on the work loops of their scenes: the first loading
    // happens once, under a lock.
    KlyUserspaceMutexLock lock(g_loadMutex);
    static LoadedApi* loaded = nullptr;
    static bool tried = false;
    if (!tried)
    {
        tried = true;
        void* raw = kly_mem_malloc(sizeof(LoadedApi));
        if (raw != nullptr)
        {
            LoadedApi* l = new (raw) LoadedApi();
            l->ready = fill(*l);
            if (l->ready)
            {
                loaded = l;
            }
            else
            {
                l->~LoadedApi();
                kly_mem_free(raw);
            }
        }
    }
    return loaded != nullptr ? &loaded->api : nullptr;
}

#else

char const* systemEglLibraryName()
{
    return "libEGL.so.1";
}

namespace {

template <typename To, typename From>
To fn(From f)
{
    return reinterpret_cast<To>(f);
}

GlesApi makeLinked()
{
    GlesApi a;
#define ZORV_LINK(name) a.name = fn<decltype(a.name)>(&::name)
    ZORV_LINK(eglGetDisplay);
    ZORV_LINK(eglInitialize);
    ZORV_LINK(eglTerminate);
    ZORV_LINK(eglBindAPI);
    ZORV_LINK(eglChooseConfig);
    ZORV_LINK(eglGetConfigAttrib);
    ZORV_LINK(eglCreateContext);
    ZORV_LINK(eglDestroyContext);
    ZORV_LINK(eglCreateWindowSurface);
    ZORV_LINK(eglCreatePbufferSurface);
    ZORV_LINK(eglDestroySurface);
    ZORV_LINK(eglMakeCurrent);
    ZORV_LINK(eglSwapBuffers);
    ZORV_LINK(eglSwapInterval);
    ZORV_LINK(eglGetError);
    ZORV_LINK(eglGetProcAddress);
#define ZORV_GL(name) ZORV_LINK(name)
#include "rendercontext/GlesApiNames.inc"
#undef ZORV_GL
#undef ZORV_LINK
    return a;
}

// Constant data: the addresses of the linked functions.
GlesApi const kLinked = makeLinked();

} // namespace

GlesApi const* systemGlesApi()
{
    return &kLinked;
}

#endif

} // namespace zorv
