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

// Shows finished frames in an X11 window that already exists. nativeAttach opens a connection,
// checks the window and keeps what drawing needs in surface->native; nativePresent draws with it
// and nativeDetach releases it. The attribute query and the image copy run through guarded, which
// turns an X error into a false return. Without KVG_HAS_X11, attaching and presenting simply
// return false.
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
    // Errors of earlier requests are delivered to the previous handler first, so they are not
    // counted against f.
    XSync(connection, False);
    g_xError = 0;
    XErrorHandler previous = XSetErrorHandler(recordError);
    f();
    // Xlib queues requests and errors arrive later; without this round trip an error caused by f
    // would reach the restored handler instead.
    XSync(connection, False);
    XSetErrorHandler(previous);
    return g_xError == 0;
}

} // namespace

bool nativeAttach(Surface* surface, uintptr_t window, int32_t& width, int32_t& height)
{
    char const* name = getenv("DISPLAY");
    // X ids fit in 32 bits, so a wider value is refused rather than cut down to another id.
    if (!name || !*name || window > 0xFFFFFFFFu)
        return false;
    ::Display* connection = XOpenDisplay(name);
    if (!connection)
        return false;
    XWindowAttributes attributes;
    Status status = 0;
    bool ok = guarded(connection, [&]() { status = XGetWindowAttributes(connection, static_cast<Window>(window), &attributes); });
    // The order matters: attributes is filled in only when the query succeeded, so its visual must
    // not be read before ok and status.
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
    surface->native = state;
    width = attributes.width;
    height = attributes.height;
    return true;
}

bool nativePresent(Surface* surface)
{
    XState* state = static_cast<XState*>(surface->native);
    if (!state)
        return false;
    // The frame as a 32-bit image of the window's visual.
    uint32_t* frame = opaqueFrame(surface);
    if (!frame)
        return false;
    // The image borrows frame without copying it. Rows are packed: a width of 10 gives 40 bytes
    // per line.
    XImage* image = XCreateImage(state->connection, state->visual, static_cast<unsigned>(state->depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(frame), static_cast<unsigned>(surface->width),
                                 static_cast<unsigned>(surface->height), 32, surface->width * 4);
    if (!image)
    {
        kly_mem_free(frame);
        return false;
    }
    bool ok = guarded(state->connection, [&]() {
        XPutImage(state->connection, state->window, state->gc, image, 0, 0, 0, 0,
                  static_cast<unsigned>(surface->width), static_cast<unsigned>(surface->height));
    });
    // XDestroyImage would otherwise free the pixels itself, but they have to go back through
    // kly_mem_free.
    image->data = nullptr;  // ours, not Xlib's
    XDestroyImage(image);
    kly_mem_free(frame);
    return ok;
}

void nativeDetach(Surface* surface)
{
    XState* state = static_cast<XState*>(surface->native);
    if (!state)
        return;
    // The GC is freed while its connection is still open, and state goes last because both calls
    // read it.
    XFreeGC(state->connection, state->gc);
    XCloseDisplay(state->connection);
    unmake(state);
    surface->native = nullptr;
}

} // namespace kvg

#else

namespace kvg {

bool nativeAttach(Surface*, uintptr_t, int32_t&, int32_t&) { return false; }
bool nativePresent(Surface*) { return false; }
void nativeDetach(Surface*) {}

} // namespace kvg

#endif
