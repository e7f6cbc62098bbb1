/*
 * Supplies the GlesApi table of the process and the name of the EGL library, in one of two builds.
 * On Windows the first systemGlesApi call opens both DLLs, resolves their functions through
 * loadGlesApi and keeps the outcome for later calls; misses are traced singly and gathered into
 * one report. Elsewhere the table is filled from directly linked functions during static
 * initialization.
 */
#include "rendercontext/GlesApi.h"

#include "GlesTrace.h"

#if defined(_WIN32)
#include "container/KlyString.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlyDynamicModulePD.h"
#include "report/KlyReport.h"
#include <new>
#else
// Both macros must be defined before egl.h is included: they keep the X11 headers out, whose
// macros such as None and Bool clash with C++ names.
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

char const kEglLibrary[] = "libEGL.dll";
char const kGlesLibrary[] = "libGLESv2.dll";

// The pointers in api lead into the code of the two modules, so all three share one lifetime.
struct LoadedApi
{
    KlyDynamicModulePD egl;
    KlyDynamicModulePD gles;
    GlesApi api;
};

// The handle has to be a KlyDynamicModulePD passed as void*, as fill does with its two modules.
void* lookup(void* library, char const* name)
{
    return reinterpret_cast<void*>(static_cast<KlyDynamicModulePD const*>(library)->getFunction(name));
}

// The missing functions of one library after another: "libGLESv2.dll has no
// glA, glB".
struct MissingList
{
    kly::container::String text;
    char const* library = nullptr;
};

void noteMissing(void* context, char const* library, char const* name)
{
    MissingList& m = *static_cast<MissingList*>(context);
    traceTexts(KLY_ZORV_RenderContext, kly::tracing::TraceLevelError, "[systemGlesApi] ", library,
               " has no function ", name);
    // Compares addresses, not text, which works because fill passes the same array for each
    // function of a library. Misses eglA and eglB, then glC, give "libEGL.dll has no eglA, eglB;
    // libGLESv2.dll has no glC".
    if (m.library != library)
    {
        if (m.library != nullptr)
            m.text.appendUTF8("; ");
        m.text.appendUTF8(library);
        m.text.appendUTF8(" has no ");
        m.library = library;
    }
    else
    {
        m.text.appendUTF8(", ");
    }
    m.text.appendUTF8(name);
}

// The one report of a failed loading (sender "Renderer").
void reportUnavailable(kly::container::String const& reason)
{
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("Renderer");
    report.text.appendUTF8("OpenGL ES rendering is not available: ");
    report.text.append(reason);
}

// Opens both libraries and takes every function; reports what is missing.
bool fill(LoadedApi& l)
{
    KlyDynamicModulePD* libraries[2] = {&l.egl, &l.gles};
    char const* names[2] = {kEglLibrary, kGlesLibrary};
    for (unsigned i = 0; i < 2; ++i)
    {
        if (!libraries[i]->open(names[i]))
        {
            traceTexts(KLY_ZORV_RenderContext, kly::tracing::TraceLevelError, "[systemGlesApi] The library ",
                       names[i], " could not be loaded\n");
            kly::container::String reason;
            reason.appendUTF8(i == 0 ? "the EGL library " : "the OpenGL ES library ");
            reason.appendUTF8(names[i]);
            reason.appendUTF8(" could not be loaded.");
            reportUnavailable(reason);
            return false;
        }
    }
    MissingList missing;
    // A false result means noteMissing ran at least once, so the text is not empty when the full
    // stop is added.
    if (loadGlesApi(l.api, &lookup, &l.egl, kEglLibrary, &l.gles, kGlesLibrary, &noteMissing, &missing))
        return true;
    missing.text.appendUTF8(".");
    reportUnavailable(missing.text);
    return false;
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
        // Set before the work starts, so a failed load is neither repeated nor reported again on
        // later calls.
        tried = true;
        void* raw = kly_mem_malloc(sizeof(LoadedApi));
        if (raw != nullptr)
        {
            LoadedApi* l = new (raw) LoadedApi();
            if (fill(*l))
            {
                // The object is not freed after this, so callers may keep the returned pointer.
                loaded = l;
            }
            else
            {
                // Placement new needs the destructor called by hand, before the memory goes back.
                l->~LoadedApi();
                kly_mem_free(raw);
            }
        }
    }
    // Null after a failed load or allocation, so callers have to test the result.
    return loaded != nullptr ? &loaded->api : nullptr;
}

#else

char const* systemEglLibraryName()
{
    return "libEGL.so.1";
}

namespace {

// Changes only the pointer type; the signature and calling convention of the slot must still fit
// the linked function.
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
