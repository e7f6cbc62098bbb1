// The EGL side of the vector graphics layer: the one display, its three
// configurations, window and pbuffer surfaces, contexts and the per-thread
// current state and error.

#include <string.h>

#include "KvgCore.h"

namespace kvg {

// Software EGL in which surfaces own or share a Cairo image that drawing targets and a swap copies
// out. Each exported call holds the one display's mutex, checks its arguments, and looks up
// integer handles in a shared object table. Most calls then leave an error code in per-thread
// state. Making a context current ties thread, context and surface together, and deleting
// something still bound only marks it until releaseCurrent finishes the job. The configuration at
// index i has id i + 1, which is also its handle, so order and ids must stay in step.
Config const kConfigs[3] = {
    {1, 8, 8, 8, 8},
    {2, 8, 8, 8, 0},
    {3, 5, 6, 5, 0},
};

namespace {

// The handle is a fixed token compared by value in checkDisplay. It is not an address and must not
// be dereferenced.
EGLDisplay const kDisplayHandle = reinterpret_cast<EGLDisplay>(static_cast<uintptr_t>(1));

// Scope object that an entry point creates first. Members are initialised in declaration order, so
// lock must stay ahead of failing: hookFails reads and counts down state in the display. A call is
// counted here even if its arguments are rejected later.
struct Call
{
    explicit Call(char const* name) : lock(display().mutex), failing(hookFails(name)) {}
    std::lock_guard<std::mutex> lock;
    bool failing;
};

// Records the error for the calling thread and hands back result, so a caller can write the
// failure value of its own return type in one statement.
template <typename R>
R fail(EGLint error, R result)
{
    thread().error = error;
    return result;
}
// Success also overwrites the thread's error, so a failure can be read only until the next call
// that ends here.
EGLBoolean ok()
{
    thread().error = EGL_SUCCESS;
    return EGL_TRUE;
}

// Sets the error itself, so callers just return their failure value. The handle is tested before
// the initialised state. Pass false for needInitialized in calls that must work before
// eglInitialize or after eglTerminate.
bool checkDisplay(EGLDisplay dpy, bool needInitialized = true)
{
    if (dpy != kDisplayHandle)
    {
        thread().error = EGL_BAD_DISPLAY;
        return false;
    }
    if (needInitialized && !display().initialized)
    {
        thread().error = EGL_NOT_INITIALIZED;
        return false;
    }
    return true;
}

// Turns a handle back into a table entry. Handles are the ids 1 to 3, so id 2 gives kConfigs[1];
// anything else gives null, which callers report as EGL_BAD_CONFIG.
Config const* configOf(EGLConfig config)
{
    uintptr_t id = reinterpret_cast<uintptr_t>(config);
    if (id < 1 || id > 3)
        return nullptr;
    return &kConfigs[id - 1];
}
EGLConfig handleOf(Config const* config) { return reinterpret_cast<EGLConfig>(static_cast<uintptr_t>(config->id)); }

// Table handles are 32 bits wide. A wider value becomes 0, the value the table returns when an add
// fails, instead of being cut down to bits that might equal a live handle.
uint32_t handleValue(void* handle)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}
void* asHandle(uint32_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

// Gives null for an unknown handle or one of another kind. A surface waiting for deletion is still
// found, so callers that must refuse it test deletePending themselves.
Surface* findSurface(EGLSurface surface)
{
    return static_cast<Surface*>(display().eglObjects.find(handleValue(surface), Kind::Surface));
}
Context* findContext(EGLContext context)
{
    return static_cast<Context*>(display().eglObjects.find(handleValue(context), Kind::Context));
}

// The value of a configuration attribute; false for an unknown attribute.
bool configAttribute(Config const& c, EGLint attribute, EGLint& value)
{
    switch (attribute)
    {
    // The sum of the channel sizes: 32 for id 1, 24 for id 2 and 5 + 6 + 5 + 0 = 16 for id 3.
    case EGL_BUFFER_SIZE: value = c.red + c.green + c.blue + c.alpha; return true;
    case EGL_RED_SIZE: value = c.red; return true;
    case EGL_GREEN_SIZE: value = c.green; return true;
    case EGL_BLUE_SIZE: value = c.blue; return true;
    case EGL_ALPHA_SIZE: value = c.alpha; return true;
    case EGL_CONFIG_ID: value = c.id; return true;
    case EGL_CONFIG_CAVEAT: value = EGL_NONE; return true;
    case EGL_COLOR_BUFFER_TYPE: value = EGL_RGB_BUFFER; return true;
    // There is no pixmap bit, in line with eglCreatePixmapSurface, which ends in EGL_BAD_MATCH for
    // a valid configuration.
    case EGL_SURFACE_TYPE: value = EGL_WINDOW_BIT | EGL_PBUFFER_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT; return true;
    case EGL_RENDERABLE_TYPE:
    case EGL_CONFORMANT: value = EGL_OPENVG_BIT; return true;
    case EGL_TRANSPARENT_TYPE: value = EGL_NONE; return true;
    // These limits are the ones sizeAllowed enforces, so what is advertised and what is accepted
    // come from the same constants.
    case EGL_MAX_PBUFFER_WIDTH:
    case EGL_MAX_PBUFFER_HEIGHT: value = kMaxSide; return true;
    case EGL_MAX_PBUFFER_PIXELS: value = kMaxPixels; return true;
    case EGL_MAX_SWAP_INTERVAL: value = 1; return true;
    case EGL_NATIVE_RENDERABLE: value = EGL_TRUE; return true;
    case EGL_DEPTH_SIZE:
    case EGL_STENCIL_SIZE:
    case EGL_LEVEL:
    case EGL_SAMPLES:
    case EGL_SAMPLE_BUFFERS:
    case EGL_LUMINANCE_SIZE:
    case EGL_ALPHA_MASK_SIZE:
    case EGL_NATIVE_VISUAL_ID:
    case EGL_NATIVE_VISUAL_TYPE:
    case EGL_TRANSPARENT_RED_VALUE:
    case EGL_TRANSPARENT_GREEN_VALUE:
    case EGL_TRANSPARENT_BLUE_VALUE:
    case EGL_BIND_TO_TEXTURE_RGB:
    case EGL_BIND_TO_TEXTURE_RGBA:
    case EGL_MIN_SWAP_INTERVAL: value = 0; return true;
    default: return false;
    }
}

// How an attribute of eglChooseConfig is matched.
enum class Match { AtLeast, Exact, Mask, Ignore };
// Gives the comparison rule for an attribute and the value assumed when the caller's list leaves
// it out. False means the attribute has no rule, and then rule and fallback are left unset.
bool matchRule(EGLint attribute, Match& rule, EGLint& fallback)
{
    switch (attribute)
    {
    case EGL_BUFFER_SIZE: case EGL_RED_SIZE: case EGL_GREEN_SIZE: case EGL_BLUE_SIZE: case EGL_ALPHA_SIZE:
    case EGL_LUMINANCE_SIZE: case EGL_ALPHA_MASK_SIZE: case EGL_DEPTH_SIZE: case EGL_STENCIL_SIZE:
    case EGL_SAMPLES: case EGL_SAMPLE_BUFFERS:
        rule = Match::AtLeast; fallback = 0; return true;
    case EGL_CONFIG_ID: case EGL_CONFIG_CAVEAT: case EGL_NATIVE_RENDERABLE: case EGL_NATIVE_VISUAL_TYPE:
    case EGL_BIND_TO_TEXTURE_RGB: case EGL_BIND_TO_TEXTURE_RGBA: case EGL_MIN_SWAP_INTERVAL:
    case EGL_MAX_SWAP_INTERVAL: case EGL_TRANSPARENT_RED_VALUE: case EGL_TRANSPARENT_GREEN_VALUE:
    case EGL_TRANSPARENT_BLUE_VALUE:
        rule = Match::Exact; fallback = EGL_DONT_CARE; return true;
    case EGL_LEVEL: rule = Match::Exact; fallback = 0; return true;
    case EGL_COLOR_BUFFER_TYPE: rule = Match::Exact; fallback = EGL_RGB_BUFFER; return true;
    case EGL_TRANSPARENT_TYPE: rule = Match::Exact; fallback = EGL_NONE; return true;
    case EGL_SURFACE_TYPE: rule = Match::Mask; fallback = EGL_WINDOW_BIT; return true;
    // The configurations offer only EGL_OPENVG_BIT, so a request that leaves this attribute out
    // falls back to OpenGL ES and matches nothing. Callers must ask for EGL_OPENVG_BIT.
    case EGL_RENDERABLE_TYPE: rule = Match::Mask; fallback = EGL_OPENGL_ES_BIT; return true;
    case EGL_CONFORMANT: rule = Match::Mask; fallback = 0; return true;
    case EGL_MAX_PBUFFER_WIDTH: case EGL_MAX_PBUFFER_HEIGHT: case EGL_MAX_PBUFFER_PIXELS: case EGL_NATIVE_VISUAL_ID:
    case EGL_MATCH_NATIVE_PIXMAP:
        rule = Match::Ignore; fallback = EGL_DONT_CARE; return true;
    default: return false;
    }
}

// The index into this array is also the index into wanted in eglChooseConfig. Each entry needs a
// case in both matchRule and configAttribute, because their results are not checked there.
constexpr EGLint kChooseAttributes[] = {
    EGL_BUFFER_SIZE, EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE, EGL_LUMINANCE_SIZE,
    EGL_ALPHA_MASK_SIZE, EGL_DEPTH_SIZE, EGL_STENCIL_SIZE, EGL_SAMPLES, EGL_SAMPLE_BUFFERS, EGL_CONFIG_ID,
    EGL_CONFIG_CAVEAT, EGL_NATIVE_RENDERABLE, EGL_NATIVE_VISUAL_TYPE, EGL_BIND_TO_TEXTURE_RGB,
    EGL_BIND_TO_TEXTURE_RGBA, EGL_MIN_SWAP_INTERVAL, EGL_MAX_SWAP_INTERVAL, EGL_TRANSPARENT_RED_VALUE,
    EGL_TRANSPARENT_GREEN_VALUE, EGL_TRANSPARENT_BLUE_VALUE, EGL_LEVEL, EGL_COLOR_BUFFER_TYPE,
    EGL_TRANSPARENT_TYPE, EGL_SURFACE_TYPE, EGL_RENDERABLE_TYPE, EGL_CONFORMANT};
constexpr int kChooseCount = sizeof(kChooseAttributes) / sizeof(kChooseAttributes[0]);

// Undoes whatever the surface's kind claimed outside itself, then frees the drawing state, the
// pixels and the object. It does not touch the handle table, so addSurface can also use it for a
// surface that never got a handle.
void releaseSurface(Surface* surface)
{
    if (surface->kind == SurfaceKind::MemoryWindow)
    {
        if (MemoryWindow* window = findWindow(surface->window))
            window->inUse = false;
    }
    else if (surface->kind == SurfaceKind::NativeWindow)
        nativeDetach(surface);
    else if (surface->kind == SurfaceKind::ImagePbuffer)
    {
        // The count belongs to the shared image storage, so it must be lowered before the
        // reference in back is dropped below, which may free that storage. The test for zero keeps
        // the unsigned count from wrapping.
        uint32_t count = boundCount(surface->back);
        setBoundCount(surface->back, count ? count - 1 : 0);
    }
    if (surface->cr)
        cairo_destroy(surface->cr);
    // For an image pbuffer this drops only the surface's own reference; the pixels live on while
    // the image still holds one.
    cairo_surface_destroy(surface->back);
    unmake(surface);
}

// The handle goes first, so no lookup can return a surface that is being torn down. Call it only
// when boundContexts is 0, otherwise a context would keep a dangling draw pointer.
void destroySurfaceNow(uint32_t handle, Surface* surface)
{
    display().eglObjects.remove(handle);
    releaseSurface(surface);
}

// Frees a context that is not current to any thread. VG objects are not tied to a single context:
// they stay until the last context goes, for example when contextCount drops from 1 to 0.
void destroyContextNow(uint32_t handle, Context* context)
{
    display().eglObjects.remove(handle);
    unmake(context);
    Display& d = display();
    if (d.contextCount > 0 && --d.contextCount == 0)
        destroyAllVgObjects();
}

// Unbinds the calling thread's context, finishing deletions that waited for it.
void releaseCurrent()
{
    // Draw surface and handle are copied out before the context's fields are cleared, because a
    // pending surface can be deleted only after it is unbound, and that needs its handle.
    ThreadState& t = thread();
    Context* context = t.context;
    if (!context)
        return;
    t.context = nullptr;
    context->current = false;
    Surface* surface = context->draw;
    uint32_t surfaceHandle = context->drawHandle;
    context->draw = nullptr;
    context->drawHandle = 0;
    if (surface)
    {
        // The count drops before the test, so a surface marked by eglDestroySurface or
        // eglTerminate is destroyed here, once its last binding is gone.
        --surface->boundContexts;
        if (surface->deletePending && surface->boundContexts == 0)
            destroySurfaceNow(surfaceHandle, surface);
    }
    // This must come last, since it frees the context. The thread's pointer to it was cleared at
    // the top.
    if (context->deletePending)
        destroyContextNow(context->handle, context);
}

// Reads a surface attribute list; false sets the error.
struct SurfaceAttributes
{
    // Zero stands for a size left out of the list, so a pbuffer without EGL_WIDTH or EGL_HEIGHT is
    // empty in that direction.
    EGLint width = 0, height = 0;
};
// Walks name and value pairs up to EGL_NONE; a null list counts as empty. With pbuffer false, the
// size and texture attributes are refused. Known values that are not supported give EGL_BAD_MATCH,
// unknown ones EGL_BAD_ATTRIBUTE. On failure out may already be partly filled.
bool readSurfaceAttributes(EGLint const* list, bool pbuffer, SurfaceAttributes& out)
{
    for (EGLint const* a = list; a && a[0] != EGL_NONE; a += 2)
    {
        EGLint value = a[1];
        switch (a[0])
        {
        case EGL_RENDER_BUFFER:
            if (value != EGL_BACK_BUFFER && !(pbuffer && value == EGL_SINGLE_BUFFER))
                return fail(EGL_BAD_ATTRIBUTE, false);
            break;
        case EGL_VG_COLORSPACE:
            // Linear colour is a valid EGL request that no configuration here can meet, hence a
            // mismatch and not a bad attribute. The premultiplied alpha format below is treated
            // the same way.
            if (value == EGL_VG_COLORSPACE_LINEAR)
                return fail(EGL_BAD_MATCH, false);
            if (value != EGL_VG_COLORSPACE_sRGB)
                return fail(EGL_BAD_ATTRIBUTE, false);
            break;
        case EGL_VG_ALPHA_FORMAT:
            if (value == EGL_VG_ALPHA_FORMAT_PRE)
                return fail(EGL_BAD_MATCH, false);
            if (value != EGL_VG_ALPHA_FORMAT_NONPRE)
                return fail(EGL_BAD_ATTRIBUTE, false);
            break;
        case EGL_WIDTH:
        case EGL_HEIGHT:
            if (!pbuffer)
                return fail(EGL_BAD_ATTRIBUTE, false);
            if (value < 0)
                return fail(EGL_BAD_PARAMETER, false);
            (a[0] == EGL_WIDTH ? out.width : out.height) = value;
            break;
        case EGL_LARGEST_PBUFFER:
        case EGL_MIPMAP_TEXTURE:
            if (!pbuffer)
                return fail(EGL_BAD_ATTRIBUTE, false);
            break;
        case EGL_TEXTURE_FORMAT:
        case EGL_TEXTURE_TARGET:
            if (!pbuffer)
                return fail(EGL_BAD_ATTRIBUTE, false);
            if (value != EGL_NO_TEXTURE)
                return fail(EGL_BAD_MATCH, false);
            break;
        default:
            return fail(EGL_BAD_ATTRIBUTE, false);
        }
    }
    return true;
}

// Takes ownership of the surface. If the table has no room, releaseSurface undoes the claim on the
// window or image, so callers must have set kind, window, native and back before this call.
EGLSurface addSurface(Surface* surface)
{
    uint32_t handle = display().eglObjects.add(Kind::Surface, surface);
    if (!handle)
    {
        releaseSurface(surface);
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    }
    ok();
    return asHandle(handle);
}

// Allocates the surface and its pixels, which Cairo clears to transparent black. Returns null with
// nothing left behind on failure; setting the thread's error and undoing any window attachment is
// up to the caller.
Surface* newSurface(Config const* config, SurfaceKind kind, int32_t width, int32_t height)
{
    Surface* surface = make<Surface>();
    if (!surface)
        return nullptr;
    surface->kind = kind;
    surface->config = config;
    surface->width = width;
    surface->height = height;
    surface->back = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo reports failure through the status of a non-null surface, so a null test would miss
    // it. Destroying such an error surface is allowed.
    if (cairo_surface_status(surface->back) != CAIRO_STATUS_SUCCESS)
    {
        cairo_surface_destroy(surface->back);
        unmake(surface);
        return nullptr;
    }
    return surface;
}

} // namespace

// Built on first use, and C++ makes that first construction thread-safe. Its mutex guards the
// object table, windows, counters and hooks, so take the lock before using them.
Display& display()
{
    static Display d;
    return d;
}

// Each thread has its own error, bound API and current context, so one thread cannot read or clear
// another's error.
ThreadState& thread()
{
    static thread_local ThreadState t;
    return t;
}

// Counts down only for calls whose name equals the armed one. With a countdown of 3 the first two
// matching calls leave 2 and 1 and pass, the third reaches 0 and fails, and the 0 then disarms the
// hook. The display's mutex must be held.
bool hookFails(char const* name)
{
    Display& d = display();
    if (d.failCountdown == 0 || strcmp(d.failName, name) != 0)
        return false;
    return --d.failCountdown == 0;
}

// Zero sizes are allowed. Both sides are bounded before the area, and the product is formed in 64
// bits so that it cannot overflow int32_t.
bool sizeAllowed(int32_t width, int32_t height)
{
    return width >= 0 && height >= 0 && width <= kMaxSide && height <= kMaxSide &&
           static_cast<int64_t>(width) * height <= kMaxPixels;
}

// Returns a pointer into the windows array. It holds only until a window is added or removed, so
// do not keep it past the locked call.
MemoryWindow* findWindow(uintptr_t id)
{
    for (MemoryWindow& w : display().windows)
        if (w.id == id)
            return &w;
    return nullptr;
}

// Returns a newly allocated, tightly packed copy that the caller must free, or null when out of
// memory. Pending Cairo drawing has to be flushed first, as present does before it calls
// nativePresent.
uint32_t* opaqueFrame(Surface const* surface)
{
    size_t const pixels = static_cast<size_t>(surface->width) * surface->height;
    // An empty surface still asks for 4 bytes, so a null result means a failed allocation and not
    // a size of zero.
    uint32_t* frame = static_cast<uint32_t*>(kly_mem_malloc(pixels ? pixels * 4 : 4));
    if (!frame)
        return nullptr;
    uint8_t const* data = cairo_image_surface_get_data(surface->back);
    int stride = cairo_image_surface_get_stride(surface->back);
    for (int32_t y = 0; y < surface->height; ++y)
    {
        // Cairo's stride is in bytes and may include padding, so rows are located by stride on the
        // input and by width in the packed output.
        uint32_t const* in = reinterpret_cast<uint32_t const*>(data + static_cast<size_t>(y) * stride);
        uint32_t* out = frame + static_cast<size_t>(y) * surface->width;
        for (int32_t x = 0; x < surface->width; ++x)
            out[x] = quantizeForConfig(surface->config, in[x]) | 0xFF000000u;
    }
    return frame;
}

// Copies the back image to where the window's pixels are kept and leaves the back image unchanged,
// which is why swap behaviour is reported as preserved. Pbuffers have nothing to show and succeed
// at once.
bool present(Surface* surface)
{
    // Direct reads of the pixel data are valid only after a flush, because Cairo may still hold
    // drawing back.
    cairo_surface_flush(surface->back);
    if (surface->kind == SurfaceKind::NativeWindow)
        return nativePresent(surface);
    if (surface->kind != SurfaceKind::MemoryWindow)
        return true;
    MemoryWindow* window = findWindow(surface->window);
    if (!window)
        return false;
    uint8_t const* data = cairo_image_surface_get_data(surface->back);
    int stride = cairo_image_surface_get_stride(surface->back);
    for (int32_t y = 0; y < surface->height; ++y)
    {
        uint32_t const* row = reinterpret_cast<uint32_t const*>(data + static_cast<size_t>(y) * stride);
        uint8_t* out = window->front + static_cast<size_t>(y) * window->width * 4;
        for (int32_t x = 0; x < surface->width; ++x)
        {
            // Cairo stores premultiplied colour in one 32-bit ARGB word, while the window holds
            // plain R, G, B, A bytes. An unpremultiplied 0x80FF0000 is written as FF 00 00 80.
            // Shifting, instead of copying the word, keeps the byte order the same on every
            // platform.
            uint32_t p = unpremultiply(quantizeForConfig(surface->config, row[x]));
            out[x * 4 + 0] = static_cast<uint8_t>(p >> 16);
            out[x * 4 + 1] = static_cast<uint8_t>(p >> 8);
            out[x * 4 + 2] = static_cast<uint8_t>(p);
            out[x * 4 + 3] = static_cast<uint8_t>(p >> 24);
        }
    }
    return true;
}

} // namespace kvg

using namespace kvg;

extern "C" {

// Reading the error resets it, so a second call in a row returns EGL_SUCCESS. It takes the lock
// directly and not through Call, so the failure hook does not count it.
EGLint kvgEglGetError(void)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    EGLint error = thread().error;
    thread().error = EGL_SUCCESS;
    return error;
}

// The native display argument is ignored: every caller gets the same handle.
EGLDisplay kvgEglGetDisplay(EGLNativeDisplayType)
{
    Call call("eglGetDisplay");
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_NO_DISPLAY);
    ok();
    return kDisplayHandle;
}

// Calling it again on an initialised display just succeeds and reports 1.4 again. Either version
// pointer may be null.
EGLBoolean kvgEglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor)
{
    Call call("eglInitialize");
    if (!checkDisplay(dpy, false))
        return EGL_FALSE;
    if (call.failing)
        return fail(EGL_NOT_INITIALIZED, EGL_FALSE);
    display().initialized = true;
    if (major)
        *major = 1;
    if (minor)
        *minor = 4;
    return ok();
}

// Works on a display that was never initialised. Objects still bound are only marked, and
// eglMakeCurrent refuses them even after a new eglInitialize, so they can merely be released.
EGLBoolean kvgEglTerminate(EGLDisplay dpy)
{
    Call call("eglTerminate");
    if (!checkDisplay(dpy, false))
        return EGL_FALSE;
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_FALSE);
    Display& d = display();
    d.initialized = false;
    // Objects current to a thread stay usable there until released; the rest go now.
    struct Pending
    {
        uint32_t handle;
        void* object;
    };
    // Handles are gathered first and destroyed afterwards, because destroying removes entries from
    // the table that each is still walking.
    kly::memory::GrowArray<Pending> contexts, surfaces;
    d.eglObjects.each(Kind::Context, [&](uint32_t h, void* o) { (void)contexts.tryAppend(Pending{h, o}); });
    d.eglObjects.each(Kind::Surface, [&](uint32_t h, void* o) { (void)surfaces.tryAppend(Pending{h, o}); });
    for (Pending& p : contexts)
    {
        Context* c = static_cast<Context*>(p.object);
        // A current context is still referenced by its thread's state, so freeing it here would
        // leave that thread with a dangling pointer. releaseCurrent deletes it later.
        if (c->current)
            c->deletePending = true;
        else
            destroyContextNow(p.handle, c);
    }
    for (Pending& p : surfaces)
    {
        Surface* s = static_cast<Surface*>(p.object);
        if (s->boundContexts)
            s->deletePending = true;
        else
            destroySurfaceNow(p.handle, s);
    }
    return ok();
}

char const* kvgEglQueryString(EGLDisplay dpy, EGLint name)
{
    Call call("eglQueryString");
    if (!checkDisplay(dpy))
        return nullptr;
    char const* text = nullptr;
    switch (name)
    {
    case EGL_VENDOR: text = "Kly"; break;
    case EGL_VERSION: text = "1.4 Kly"; break;
    case EGL_CLIENT_APIS: text = "OpenVG"; break;
    case EGL_EXTENSIONS: text = ""; break;
    default: return fail(EGL_BAD_PARAMETER, static_cast<char const*>(nullptr));
    }
    ok();
    return text;
}

EGLBoolean kvgEglGetConfigs(EGLDisplay dpy, EGLConfig* configs, EGLint configSize, EGLint* numConfig)
{
    Call call("eglGetConfigs");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    if (!numConfig)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    // Without an output array the call reports how many configurations exist, and configSize plays
    // no part.
    if (!configs)
    {
        *numConfig = 3;
        return ok();
    }
    EGLint n = 0;
    // Writes no more than configSize handles. A size of zero or less writes none and reports 0.
    for (; n < configSize && n < 3; ++n)
        configs[n] = handleOf(&kConfigs[n]);
    *numConfig = n;
    return ok();
}

// Fills in defaults, overlays the caller's list, filters the three configurations and sorts what
// is left. No match is still a success, with a count of 0.
EGLBoolean kvgEglChooseConfig(EGLDisplay dpy, EGLint const* attribList, EGLConfig* configs, EGLint configSize,
                              EGLint* numConfig)
{
    Call call("eglChooseConfig");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    if (!numConfig)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    // Runs parallel to kChooseAttributes: wanted[i] is the value requested for
    // kChooseAttributes[i].
    EGLint wanted[kChooseCount];
    for (int i = 0; i < kChooseCount; ++i)
    {
        Match rule;
        matchRule(kChooseAttributes[i], rule, wanted[i]);
    }
    for (EGLint const* a = attribList; a && a[0] != EGL_NONE; a += 2)
    {
        int i = 0;
        // Attributes outside the table fail the whole call. If one is listed twice, the later
        // value replaces the earlier.
        while (i < kChooseCount && kChooseAttributes[i] != a[0])
            ++i;
        if (i == kChooseCount)
            return fail(EGL_BAD_ATTRIBUTE, EGL_FALSE);
        wanted[i] = a[1];
    }
    // Match, then sort: caveat and buffer type are equal for all, then more
    // bits of the requested colour channels, then the smaller buffer, then the id.
    Config const* found[3];
    EGLint bits[3];
    int count = 0;
    for (Config const& c : kConfigs)
    {
        bool matches = true;
        EGLint colourBits = 0;
        for (int i = 0; i < kChooseCount && matches; ++i)
        {
            Match rule;
            EGLint fallback;
            matchRule(kChooseAttributes[i], rule, fallback);
            EGLint want = wanted[i];
            EGLint have = 0;
            configAttribute(c, kChooseAttributes[i], have);
            if (rule == Match::Ignore || (want == EGL_DONT_CARE && rule != Match::Mask))
                continue;
            // Asking for an alpha size of 8 keeps id 1 and drops ids 2 and 3, whose alpha size is
            // 0.
            if (rule == Match::AtLeast)
                matches = have >= want;
            else if (rule == Match::Exact)
                matches = have == want;
            else
                matches = (have & want) == want;
            EGLint attribute = kChooseAttributes[i];
            // Only channels requested with a size above zero count towards the ranking. Asking for
            // red 1 alone gives ids 1 and 2 eight bits each and id 3 five.
            if ((attribute == EGL_RED_SIZE || attribute == EGL_GREEN_SIZE || attribute == EGL_BLUE_SIZE ||
                 attribute == EGL_ALPHA_SIZE) &&
                want > 0)
                colourBits += have;
        }
        if (matches)
        {
            // found and bits are parallel arrays, so the sort below must move both together.
            found[count] = &c;
            bits[count] = colourBits;
            ++count;
        }
    }
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0; --j)
        {
            Config const* a = found[j - 1];
            Config const* b = found[j];
            EGLint sizeA = a->red + a->green + a->blue + a->alpha;
            EGLint sizeB = b->red + b->green + b->blue + b->alpha;
            // With red, green and blue of 1 requested, ids 1 and 2 tie at 24 bits and the smaller
            // buffer puts 2 first, giving 2, 1, 3. With no channel requested all tie at 0 and size
            // alone gives 3, 2, 1. Equal entries are not swapped, which keeps them in id order.
            bool swap = bits[j] > bits[j - 1] || (bits[j] == bits[j - 1] && sizeB < sizeA);
            if (!swap)
                break;
            Config const* t = found[j - 1];
            found[j - 1] = found[j];
            found[j] = t;
            EGLint tb = bits[j - 1];
            bits[j - 1] = bits[j];
            bits[j] = tb;
        }
    if (!configs)
    {
        *numConfig = count;
        return ok();
    }
    EGLint n = 0;
    for (; n < configSize && n < count; ++n)
        configs[n] = handleOf(found[n]);
    *numConfig = n;
    return ok();
}

EGLBoolean kvgEglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint* value)
{
    Call call("eglGetConfigAttrib");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Config const* c = configOf(config);
    if (!c)
        return fail(EGL_BAD_CONFIG, EGL_FALSE);
    EGLint v = 0;
    if (!configAttribute(*c, attribute, v))
        return fail(EGL_BAD_ATTRIBUTE, EGL_FALSE);
    if (!value)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    *value = v;
    return ok();
}

// Handles two kinds of window, told apart by the top bit of the value: memory windows made by
// kvgCreateMemoryWindow, and native ones. Each surface gets a back image of the window's size at
// this moment.
EGLSurface kvgEglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win,
                                     EGLint const* attribList)
{
    Call call("eglCreateWindowSurface");
    if (!checkDisplay(dpy))
        return EGL_NO_SURFACE;
    Config const* c = configOf(config);
    if (!c)
        return fail(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    SurfaceAttributes attributes;
    if (!readSurfaceAttributes(attribList, false, attributes))
        return EGL_NO_SURFACE;
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    if (win == 0)
        return fail(EGL_BAD_NATIVE_WINDOW, EGL_NO_SURFACE);
    bool memory = (win & (static_cast<uintptr_t>(1) << (sizeof(uintptr_t) * 8 - 1))) != 0;
    if (memory)
    {
        MemoryWindow* window = findWindow(win);
        if (!window)
            return fail(EGL_BAD_NATIVE_WINDOW, EGL_NO_SURFACE);
        // A memory window serves one surface at a time; releaseSurface clears the mark so it can
        // be used again.
        if (window->inUse)
            return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
        Surface* surface = newSurface(c, SurfaceKind::MemoryWindow, window->width, window->height);
        if (!surface)
            return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
        surface->window = win;
        EGLSurface handle = addSurface(surface);
        // The window is claimed only once the surface has a handle, so a failed creation leaves it
        // free.
        if (handle != EGL_NO_SURFACE)
            window->inUse = true;
        return handle;
    }
    int32_t width = 0, height = 0;
    // The window has to be attached first to learn its size, before a real surface of that size
    // can be made. The probe holds the native state until then.
    Surface probe;
    if (!nativeAttach(&probe, win, width, height))
        return fail(EGL_BAD_NATIVE_WINDOW, EGL_NO_SURFACE);
    Surface* surface = newSurface(c, SurfaceKind::NativeWindow, width, height);
    if (!surface)
    {
        // No surface took over the attachment, so it is undone through the probe. After the
        // hand-over below, releaseSurface does this instead.
        nativeDetach(&probe);
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    }
    surface->window = win;
    surface->native = probe.native;
    return addSurface(surface);
}

EGLSurface kvgEglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config, EGLint const* attribList)
{
    Call call("eglCreatePbufferSurface");
    if (!checkDisplay(dpy))
        return EGL_NO_SURFACE;
    Config const* c = configOf(config);
    if (!c)
        return fail(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    SurfaceAttributes attributes;
    if (!readSurfaceAttributes(attribList, true, attributes))
        return EGL_NO_SURFACE;
    // A size over the limits is reported as an allocation failure, while a negative size was
    // already refused as a bad parameter by readSurfaceAttributes.
    if (call.failing || !sizeAllowed(attributes.width, attributes.height))
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    Surface* surface = newSurface(c, SurfaceKind::Pbuffer, attributes.width, attributes.height);
    if (!surface)
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    return addSurface(surface);
}

EGLSurface kvgEglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config, EGLNativePixmapType, EGLint const*)
{
    Call call("eglCreatePixmapSurface");
    if (!checkDisplay(dpy))
        return EGL_NO_SURFACE;
    if (!configOf(config))
        return fail(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    // No configuration supports pixmaps.
    return fail(EGL_BAD_MATCH, EGL_NO_SURFACE);
}

// The handle of a bound surface counts as destroyed at once, so a second call gives
// EGL_BAD_SURFACE, but the pixels stay until the context lets go.
EGLBoolean kvgEglDestroySurface(EGLDisplay dpy, EGLSurface surface)
{
    Call call("eglDestroySurface");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Surface* s = findSurface(surface);
    if (!s || s->deletePending)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    if (s->boundContexts)
        s->deletePending = true;
    else
        destroySurfaceNow(handleValue(surface), s);
    return ok();
}

EGLBoolean kvgEglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint* value)
{
    Call call("eglQuerySurface");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Surface* s = findSurface(surface);
    if (!s)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    EGLint v;
    switch (attribute)
    {
    case EGL_WIDTH: v = s->width; break;
    case EGL_HEIGHT: v = s->height; break;
    case EGL_SWAP_BEHAVIOR: v = EGL_BUFFER_PRESERVED; break;
    case EGL_CONFIG_ID: v = s->config->id; break;
    case EGL_RENDER_BUFFER: v = EGL_BACK_BUFFER; break;
    // An unknown attribute is reported ahead of a null value pointer, and nothing is written in
    // either case.
    default: return fail(EGL_BAD_ATTRIBUTE, EGL_FALSE);
    }
    if (!value)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    *value = v;
    return ok();
}

EGLBoolean kvgEglBindAPI(EGLenum api)
{
    Call call("eglBindAPI");
    if (api != EGL_OPENVG_API || call.failing)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    // The choice is per thread and is required by eglCreateContext; eglReleaseThread sets it back
    // to EGL_NONE.
    thread().api = api;
    return ok();
}

EGLenum kvgEglQueryAPI(void)
{
    Call call("eglQueryAPI");
    ok();
    return thread().api;
}

EGLBoolean kvgEglWaitClient(void)
{
    Call call("eglWaitClient");
    return ok();
}

// Afterwards the thread must call eglBindAPI again before it can create a context, since the bound
// API is now EGL_NONE.
EGLBoolean kvgEglReleaseThread(void)
{
    Call call("eglReleaseThread");
    releaseCurrent();
    thread().api = EGL_NONE;
    return ok();
}

// Makes a surface that draws straight into a VG image's storage, without copying pixels. The
// argument checks come first, so nothing has to be undone until the image's bound count is raised.
EGLSurface kvgEglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum buftype, EGLClientBuffer buffer,
                                               EGLConfig config, EGLint const* attribList)
{
    Call call("eglCreatePbufferFromClientBuffer");
    if (!checkDisplay(dpy))
        return EGL_NO_SURFACE;
    if (buftype != EGL_OPENVG_IMAGE)
        return fail(EGL_BAD_PARAMETER, EGL_NO_SURFACE);
    Config const* c = configOf(config);
    if (!c)
        return fail(EGL_BAD_CONFIG, EGL_NO_SURFACE);
    Image* image = findImage(handleValue(buffer));
    if (!image)
        return fail(EGL_BAD_PARAMETER, EGL_NO_SURFACE);
    SurfaceAttributes attributes;
    // This narrows the list to texture attributes before the shared reader runs, which would
    // otherwise accept a width and height that must come from the image.
    for (EGLint const* a = attribList; a && a[0] != EGL_NONE; a += 2)
        if (a[0] != EGL_TEXTURE_FORMAT && a[0] != EGL_TEXTURE_TARGET && a[0] != EGL_MIPMAP_TEXTURE)
            return fail(EGL_BAD_ATTRIBUTE, EGL_NO_SURFACE);
    if (!readSurfaceAttributes(attribList, true, attributes))
        return EGL_NO_SURFACE;
    // An image already bound, one sharing storage with a bound image, or a
    // child image (a part of another's storage) cannot be a render target.
    if (boundCount(image->root) != 0 || image->ox != 0 || image->oy != 0 ||
        image->width != cairo_image_surface_get_width(image->root) ||
        image->height != cairo_image_surface_get_height(image->root))
        return fail(EGL_BAD_ACCESS, EGL_NO_SURFACE);
    // The image's layout must fit the configuration: 8888 formats with alpha pair with id 1 and
    // 565 with id 3. Id 2 has neither 8 alpha bits nor 5 red bits, so it matches no image.
    bool rgba = image->format == VG_sRGBA_8888 || image->format == VG_sABGR_8888;
    bool matches = (rgba && c->alpha == 8) || (image->format == VG_sRGB_565 && c->red == 5);
    if (!matches)
        return fail(EGL_BAD_MATCH, EGL_NO_SURFACE);
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    Surface* surface = make<Surface>();
    if (!surface)
        return fail(EGL_BAD_ALLOC, EGL_NO_SURFACE);
    surface->kind = SurfaceKind::ImagePbuffer;
    surface->config = c;
    surface->width = image->width;
    surface->height = image->height;
    surface->ox = image->ox;
    surface->oy = image->oy;
    // Holding a reference of its own keeps the storage alive for the surface even if the image
    // lets go of it first.
    surface->back = cairo_surface_reference(image->root);
    // The count must go up before addSurface, whose failure path runs releaseSurface and lowers it
    // again.
    setBoundCount(image->root, boundCount(image->root) + 1);
    return addSurface(surface);
}

// Accepts only values that describe how surfaces already behave, so nothing is stored. Known but
// unsupported values give EGL_BAD_MATCH, others EGL_BAD_PARAMETER.
EGLBoolean kvgEglSurfaceAttrib(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint value)
{
    Call call("eglSurfaceAttrib");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    if (!findSurface(surface))
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    switch (attribute)
    {
    case EGL_SWAP_BEHAVIOR:
        if (value == EGL_BUFFER_PRESERVED)
            return ok();
        return fail(value == EGL_BUFFER_DESTROYED ? EGL_BAD_MATCH : EGL_BAD_PARAMETER, EGL_FALSE);
    case EGL_MULTISAMPLE_RESOLVE:
        if (value == EGL_MULTISAMPLE_RESOLVE_DEFAULT)
            return ok();
        return fail(value == EGL_MULTISAMPLE_RESOLVE_BOX ? EGL_BAD_MATCH : EGL_BAD_PARAMETER, EGL_FALSE);
    case EGL_MIPMAP_LEVEL: return ok();
    default: return fail(EGL_BAD_ATTRIBUTE, EGL_FALSE);
    }
}

// Shared by the bind and release calls, whose Call object must already hold the lock. It ends in
// an error on each path, and the order of the checks decides which one is reported.
static EGLBoolean texImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer)
{
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    if (!findSurface(surface))
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    if (buffer != EGL_BACK_BUFFER)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    // No surface has a texture format.
    return fail(EGL_BAD_MATCH, EGL_FALSE);
}

EGLBoolean kvgEglBindTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer)
{
    Call call("eglBindTexImage");
    return texImage(dpy, surface, buffer);
}

EGLBoolean kvgEglReleaseTexImage(EGLDisplay dpy, EGLSurface surface, EGLint buffer)
{
    Call call("eglReleaseTexImage");
    return texImage(dpy, surface, buffer);
}

// The interval is ignored, but EGL still requires a current context with a surface, so both are
// checked.
EGLBoolean kvgEglSwapInterval(EGLDisplay dpy, EGLint)
{
    Call call("eglSwapInterval");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Context* c = thread().context;
    if (!c)
        return fail(EGL_BAD_CONTEXT, EGL_FALSE);
    if (!c->draw)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    return ok();
}

// Creates a context that is not yet bound to anything. The calling thread must have chosen OpenVG
// through eglBindAPI, and any attribute in the list is refused.
EGLContext kvgEglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext shareContext, EGLint const* attribList)
{
    Call call("eglCreateContext");
    if (!checkDisplay(dpy))
        return EGL_NO_CONTEXT;
    Config const* c = configOf(config);
    if (!c)
        return fail(EGL_BAD_CONFIG, EGL_NO_CONTEXT);
    if (thread().api != EGL_OPENVG_API)
        return fail(EGL_BAD_MATCH, EGL_NO_CONTEXT);
    // The share context is only checked for existence; no link to it is kept.
    if (shareContext != EGL_NO_CONTEXT && !findContext(shareContext))
        return fail(EGL_BAD_CONTEXT, EGL_NO_CONTEXT);
    if (attribList && attribList[0] != EGL_NONE)
        return fail(EGL_BAD_ATTRIBUTE, EGL_NO_CONTEXT);
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_NO_CONTEXT);
    Context* context = make<Context>();
    if (!context)
        return fail(EGL_BAD_ALLOC, EGL_NO_CONTEXT);
    context->config = c;
    uint32_t handle = display().eglObjects.add(Kind::Context, context);
    if (!handle)
    {
        // A plain unmake is right here. destroyContextNow would lower contextCount, which has not
        // been raised for this context.
        unmake(context);
        return fail(EGL_BAD_ALLOC, EGL_NO_CONTEXT);
    }
    // The context keeps its own handle so that releaseCurrent can delete it and
    // eglGetCurrentContext can return it without searching the table.
    context->handle = handle;
    ++display().contextCount;
    ok();
    return asHandle(handle);
}

EGLBoolean kvgEglDestroyContext(EGLDisplay dpy, EGLContext ctx)
{
    Call call("eglDestroyContext");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Context* c = findContext(ctx);
    if (!c || c->deletePending)
        return fail(EGL_BAD_CONTEXT, EGL_FALSE);
    if (c->current)
        c->deletePending = true;
    else
        destroyContextNow(handleValue(ctx), c);
    return ok();
}

// Everything is checked before anything changes, so a failed call leaves the old binding as it
// was. A context is current to one thread at a time, and a surface is bound to one context at a
// time.
EGLBoolean kvgEglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx)
{
    Call call("eglMakeCurrent");
    bool releasing = ctx == EGL_NO_CONTEXT;
    // Releasing works on a terminated display, so a thread can let go of
    // what eglTerminate left current.
    if (!checkDisplay(dpy, !releasing))
        return EGL_FALSE;
    if (releasing)
    {
        if (draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE)
            return fail(EGL_BAD_MATCH, EGL_FALSE);
        releaseCurrent();
        return ok();
    }
    Context* c = findContext(ctx);
    if (!c || c->deletePending)
        return fail(EGL_BAD_CONTEXT, EGL_FALSE);
    if (draw != read)
        return fail(EGL_BAD_MATCH, EGL_FALSE);
    Surface* s = findSurface(draw);
    if (!s || s->deletePending)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    if (s->config != c->config)
        return fail(EGL_BAD_MATCH, EGL_FALSE);
    ThreadState& t = thread();
    // Current but not to this thread means that another thread holds it.
    if (c->current && t.context != c)
        return fail(EGL_BAD_ACCESS, EGL_FALSE);
    // The one binding allowed is the pair this thread already has; it is let through so that
    // repeating the call succeeds.
    if (s->boundContexts && !(t.context == c && c->draw == s))
        return fail(EGL_BAD_ACCESS, EGL_FALSE);
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_FALSE);
    Display& d = display();
    // Tested after all other checks, so the one-time loss is used up only by a call that would
    // otherwise have gone through.
    if (d.loseContext)
    {
        d.loseContext = false;
        return fail(EGL_CONTEXT_LOST, EGL_FALSE);
    }
    if (t.context == c && c->draw == s)
        return ok();
    // Must run before the new links are set, because it clears the thread's context and that
    // context's draw surface. It also covers the same context moving to another surface, and
    // completes deletions the old binding held back.
    releaseCurrent();
    t.context = c;
    c->current = true;
    c->draw = s;
    c->drawHandle = handleValue(draw);
    ++s->boundContexts;
    return ok();
}

EGLContext kvgEglGetCurrentContext(void)
{
    Call call("eglGetCurrentContext");
    ok();
    Context* c = thread().context;
    return c ? asHandle(c->handle) : EGL_NO_CONTEXT;
}

// Draw and read surfaces must be the same in eglMakeCurrent, so one stored handle answers both
// questions.
EGLSurface kvgEglGetCurrentSurface(EGLint readdraw)
{
    Call call("eglGetCurrentSurface");
    if (readdraw != EGL_DRAW && readdraw != EGL_READ)
        return fail(EGL_BAD_PARAMETER, EGL_NO_SURFACE);
    ok();
    Context* c = thread().context;
    return c ? asHandle(c->drawHandle) : EGL_NO_SURFACE;
}

EGLDisplay kvgEglGetCurrentDisplay(void)
{
    Call call("eglGetCurrentDisplay");
    ok();
    return thread().context ? kDisplayHandle : EGL_NO_DISPLAY;
}

EGLBoolean kvgEglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute, EGLint* value)
{
    Call call("eglQueryContext");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Context* c = findContext(ctx);
    if (!c)
        return fail(EGL_BAD_CONTEXT, EGL_FALSE);
    EGLint v;
    switch (attribute)
    {
    case EGL_CONFIG_ID: v = c->config->id; break;
    case EGL_CONTEXT_CLIENT_TYPE: v = EGL_OPENVG_API; break;
    // A context that is not current has no draw surface and reports EGL_NONE.
    case EGL_RENDER_BUFFER: v = c->draw ? EGL_BACK_BUFFER : EGL_NONE; break;
    default: return fail(EGL_BAD_ATTRIBUTE, EGL_FALSE);
    }
    if (!value)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    *value = v;
    return ok();
}

EGLBoolean kvgEglWaitGL(void)
{
    Call call("eglWaitGL");
    return ok();
}

EGLBoolean kvgEglWaitNative(EGLint engine)
{
    Call call("eglWaitNative");
    if (engine != EGL_CORE_NATIVE_ENGINE)
        return fail(EGL_BAD_PARAMETER, EGL_FALSE);
    return ok();
}

// Only the surface current to the calling thread can be swapped. One marked for deletion still can
// be, as long as it stays bound.
EGLBoolean kvgEglSwapBuffers(EGLDisplay dpy, EGLSurface surface)
{
    Call call("eglSwapBuffers");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    Surface* s = findSurface(surface);
    if (!s)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    Context* c = thread().context;
    if (!c || c->draw != s)
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    if (call.failing)
        return fail(EGL_BAD_ALLOC, EGL_FALSE);
    if (!present(s))
        return fail(EGL_BAD_NATIVE_WINDOW, EGL_FALSE);
    return ok();
}

EGLBoolean kvgEglCopyBuffers(EGLDisplay dpy, EGLSurface surface, EGLNativePixmapType)
{
    Call call("eglCopyBuffers");
    if (!checkDisplay(dpy))
        return EGL_FALSE;
    if (!findSurface(surface))
        return fail(EGL_BAD_SURFACE, EGL_FALSE);
    return fail(EGL_BAD_NATIVE_PIXMAP, EGL_FALSE);
}

__eglMustCastToProperFunctionPointerType kvgEglGetProcAddress(char const*)
{
    Call call("eglGetProcAddress");
    ok();
    return nullptr;
}

// Creates an off-screen window whose pixels the host can read back. Returns 0 on failure, a value
// eglCreateWindowSurface rejects. Empty sizes are refused here, although sizeAllowed would accept
// them.
uintptr_t kvgCreateMemoryWindow(int32_t width, int32_t height)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    if (width <= 0 || height <= 0 || !sizeAllowed(width, height))
        return 0;
    Display& d = display();
    MemoryWindow window;
    window.width = width;
    window.height = height;
    // Zeroed memory makes the window read as transparent black until the first swap.
    window.front = static_cast<uint8_t*>(kly_mem_calloc(static_cast<size_t>(width) * height, 4));
    if (!window.front)
        return 0;
    // The top bit marks the id as a memory window for eglCreateWindowSurface. On a 64-bit platform
    // a counter of 5 gives 0x8000000000000005.
    window.id = (static_cast<uintptr_t>(1) << (sizeof(uintptr_t) * 8 - 1)) | d.nextWindow;
    if (!d.windows.tryAppend(window))
    {
        kly_mem_free(window.front);
        return 0;
    }
    // The counter never goes back when a window is destroyed, so an old id does not come to mean a
    // newer window.
    ++d.nextWindow;
    return window.id;
}

// Copies what the last swap delivered, not drawing still in the back image. The stride is in
// bytes: a window 100 pixels wide needs at least 400, and any padding beyond that is left
// untouched.
int kvgReadMemoryWindow(uintptr_t id, uint8_t* rgba, int32_t stride)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    MemoryWindow* window = findWindow(id);
    if (!window || !rgba || stride < window->width * 4)
        return 0;
    for (int32_t y = 0; y < window->height; ++y)
        memcpy(rgba + static_cast<size_t>(y) * stride, window->front + static_cast<size_t>(y) * window->width * 4,
               static_cast<size_t>(window->width) * 4);
    return 1;
}

int kvgDestroyMemoryWindow(uintptr_t id)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    Display& d = display();
    for (size_t i = 0; i < d.windows.size(); ++i)
    {
        if (d.windows[i].id != id)
            continue;
        // A surface still presents into this memory, so the window stays until that surface is
        // released.
        if (d.windows[i].inUse)
            return 0;
        kly_mem_free(d.windows[i].front);
        // The last entry fills the gap, so removal is cheap but the order of windows is not kept.
        d.windows[i] = d.windows.back();
        d.windows.popBack();
        return 1;
    }
    return 0;
}

// Arms a failure for the nth later call with that name, such as "eglSwapBuffers" with 2 to let one
// pass and fail the next. Only one name is armed at a time, and nth of 0 leaves the hook off.
void kvgHostFailCall(char const* functionName, uint32_t nth)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    Display& d = display();
    // The old hook is cleared before the arguments are checked, so a null or overlong name disarms
    // it.
    d.failName[0] = 0;
    d.failCountdown = 0;
    // A name as long as the buffer is refused too, because strcpy below also writes the
    // terminating zero.
    if (!functionName || strlen(functionName) >= sizeof(d.failName))
        return;
    strcpy(d.failName, functionName);
    d.failCountdown = nth;
}

// The flag stays set until an otherwise valid eglMakeCurrent reports EGL_CONTEXT_LOST and clears
// it; the next attempt can then succeed.
void kvgHostLoseContextOnce(void)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    display().loseContext = true;
}

// Clears the armed failure and a context loss not yet delivered. Windows, surfaces and contexts
// are left alone.
void kvgHostResetHooks(void)
{
    std::lock_guard<std::mutex> lock(display().mutex);
    Display& d = display();
    d.failName[0] = 0;
    d.failCountdown = 0;
    d.loseContext = false;
}

} // extern "C"
