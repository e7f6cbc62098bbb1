// Presentation on X11 windows: the layer opens its own connection to
// $DISPLAY and copies each presented frame into the window with XPutImage.

#include "KvgCore.h"

#if defined(KVG_HAS_X11)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

#include "memory/KlyMemoryManager.h"

namespace kvg {

namespace {

struct XState
{
    ::Display* connection;
    Window window;
    GC gc;
    Visual* visual;
    int depth;
};

int g_xError = 0;
int recordError(::Display*, XErrorEvent* event)
{
    g_xError = event->error_code;
    return 0;
}

// Runs f with X errors recorded instead of ending the process; true when
// no error arrived.
template <typename F>
bool guarded(::Display* connection, F f)
{
    XSync(connection, False);
    g_xError = 0;
    XErrorHandler previous = XSetErrorHandler(recordError);
    f();
    XSync(connection, False);
    XSetErrorHandler(previous);
    return g_xError == 0;
}

} // namespace

bool x11Attach(Surface* surface, uintptr_t window, int32_t& width, int32_t& height)
{
    char const* name = getenv("DISPLAY");
    if (!name || !*name || window > 0xFFFFFFFFu)
        return false;
    ::Display* connection = XOpenDisplay(name);
    if (!connection)
        return false;
    XWindowAttributes attributes;
    Status status = 0;
    bool ok = guarded(connection, [&]() { status = XGetWindowAttributes(connection, static_cast<Window>(window), &attributes); });
    if (!ok || !status || attributes.depth < 24 || attributes.visual->c_class != TrueColor ||
        !sizeAllowed(attributes.width, attributes.height))
    {
        XCloseDisplay(connection);
        return false;
    }
    XState* state = make<XState>();
    if (!state)
    {
        XCloseDisplay(connection);
        return false;
    }
    state->connection = connection;
    state->window = static_cast<Window>(window);
    state->gc = XCreateGC(connection, state->window, 0, nullptr);
    state->visual = attributes.visual;
    state->depth = attributes.depth;
    surface->x11 = state;
    width = attributes.width;
    height = attributes.height;
    return true;
}

bool x11Present(Surface* surface)
{
    XState* state = static_cast<XState*>(surface->x11);
    if (!state)
        return false;
    // The back buffer's rows as a 32-bit image of the window's visual; the
    // colour of a surface without alpha is already over black.
    int stride = cairo_image_surface_get_stride(surface->back);
    size_t bytes = static_cast<size_t>(stride) * surface->height;
    char* copy = static_cast<char*>(kly_mem_malloc(bytes ? bytes : 1));
    if (!copy)
        return false;
    uint8_t const* data = cairo_image_surface_get_data(surface->back);
    for (int32_t y = 0; y < surface->height; ++y)
    {
        uint32_t const* in = reinterpret_cast<uint32_t const*>(data + static_cast<size_t>(y) * stride);
        uint32_t* out = reinterpret_cast<uint32_t*>(copy + static_cast<size_t>(y) * stride);
        for (int32_t x = 0; x < surface->width; ++x)
            out[x] = quantizeForConfig(surface->config, in[x]) | 0xFF000000u;
    }
    XImage* image = XCreateImage(state->connection, state->visual, static_cast<unsigned>(state->depth), ZPixmap, 0,
                                 copy, static_cast<unsigned>(surface->width), static_cast<unsigned>(surface->height),
                                 32, stride);
    if (!image)
    {
        kly_mem_free(copy);
        return false;
    }
    bool ok = guarded(state->connection, [&]() {
        XPutImage(state->connection, state->window, state->gc, image, 0, 0, 0, 0,
                  static_cast<unsigned>(surface->width), static_cast<unsigned>(surface->height));
    });
    image->data = nullptr;  // ours, not Xlib's
    XDestroyImage(image);
    kly_mem_free(copy);
    return ok;
}

void x11Detach(Surface* surface)
{
    XState* state = static_cast<XState*>(surface->x11);
    if (!state)
        return;
    XFreeGC(state->connection, state->gc);
    XCloseDisplay(state->connection);
    unmake(state);
    surface->x11 = nullptr;
}

} // namespace kvg

#else

namespace kvg {

bool x11Attach(Surface*, uintptr_t, int32_t&, int32_t&) { return false; }
bool x11Present(Surface*) { return false; }
void x11Detach(Surface*) {}

} // namespace kvg

#endif
