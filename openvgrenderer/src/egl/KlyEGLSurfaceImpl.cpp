/*
 * Sets up, presents and tears down an EGL window surface with its OpenVG context. The constructor
 * runs initEGL, which goes from display to initialisation, API binding, configuration, context and
 * window surface, and then makes them current, starting over a limited number of times if the
 * context is lost. After that makeCurrent and swap serve the frames, and release undoes the steps
 * in reverse. Surfaces on the same EGLDisplay share a process-wide, mutex-guarded count kept by
 * the factory, so that eglTerminate waits for the last counted user.
 */
#include "KlyEGLSurfaceImpl.h"

#include <mutex>
#include <new>

#include "EGLUtils.h"
#include "KlyEGLInfoOutput.h"
#include "KlyOpenVGTrace.h"
#include "KlyRendererDisplay.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"

namespace kly {
namespace openvg {

using kly::container::String;
using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceServer;

namespace {

// Turns of the set-up loop when the context is lost each time.
constexpr int kMaxInitTurns = 3;

// The string is built after the level test, so a disabled channel costs no text handling.
void trace(unsigned level, char const* text)
{
    if (surfaceTrace().isEnabled(level))
    {
        String s;
        s.appendUTF8(text);
        TraceServer::trace(surfaceTrace(), level, s);
    }
}

// Callers that assemble a String test the level themselves first, to avoid the work of building
// it; the test here covers those that do not.
void trace(unsigned level, String const& text)
{
    if (surfaceTrace().isEnabled(level))
        TraceServer::trace(surfaceTrace(), level, text);
}

// Compares for equality, where eglChooseConfig treats colour sizes as minimums. A value that
// cannot be read counts as a mismatch, so the configuration is passed over and the search goes on.
bool checkConfigAttrib(EGLCommands& commands, EGLDisplay display, EGLConfig config, EGLint attribute, EGLint expected)
{
    EGLint value = 0;
    if (!commands.eglGetConfigAttrib(display, config, attribute, &value))
    {
        if (eglUtilsTrace().isEnabled(TraceLevelError))
        {
            String s;
            s.appendUTF8("[Kly3DEGLManagerOpenGL::checkConfigAttrib] eglGetConfigAttrib failed for config = ");
            s.append(static_cast<void const*>(config));
            TraceServer::trace(eglUtilsTrace(), TraceLevelError, s);
        }
        return false;
    }
    return value == expected;
}

// One entry per display in use. The count starts at 1 and the entry is removed when it reaches 0,
// so a stored count is at least 1.
struct DisplayCount
{
    EGLDisplay display;
    uint32_t count;
};

std::mutex& countMutex()
{
    static std::mutex m;
    return m;
}

// Touch this list only with countMutex held, as acquireDisplay and releaseDisplay do; surfaces on
// different threads may share it.
kly::memory::GrowArray<DisplayCount>& counts()
{
    static kly::memory::GrowArray<DisplayCount> c;
    return c;
}

} // namespace

kly::tracing::TraceChannel& surfaceTrace()
{
    static kly::tracing::TraceChannel channel("KLY_Renderer_Surface", KLY_TRACE_ID_Renderer_Surface, 0);
    return channel;
}

bool KlyRendererSurfaceEGLImpl::Swap() { return m_owner.swap(); }

// With both arguments false nothing is done and the result is still true, so true does not prove
// that the context is current.
bool KlyRendererSurfaceEGLImpl::makeCurrentIf(bool flag, bool force)
{
    if (!flag && !force)
        return true;
    return m_owner.makeCurrent();
}

// Returns an EGL error code instead of a boolean so that finish can tell EGL_CONTEXT_LOST from
// other failures.
EGLint KlyRendererSurfaceEGLImpl::MakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context)
{
    EGLCommands& commands = m_owner.m_commands;
    // The bound API is per-thread state, so it is set on each call instead of relying on the
    // binding made in initEGL, which holds just for the thread that ran it.
    commands.eglBindAPI(EGL_OPENVG_API);
    if (commands.eglMakeCurrent(display, draw, read, context))
        return EGL_SUCCESS;
    return EGLUtils::checkError(commands, "[KlyRendererSurfaceEGLImpl::MakeCurrent] Unable to make context current.");
}

EGLContext KlyRendererSurfaceEGLImpl::context() const { return m_owner.m_context; }

// The result of initEGL is not passed on, so a constructed object may have no usable surface; swap
// then returns false because m_initialised is not set.
KlyEGLSurfaceImpl::KlyEGLSurfaceImpl(KlySurfaceDescription const& description, KlyRendererDisplay* display,
                                     EGLCommands& commands, EGLNativeWindowType defaultNativeWindow)
    : m_rendererSurface(*this),
      m_colorMode(description.colorMode),
      m_hardwareLayer(description.hardwareLayer),
      m_multisampling(description.multisampling),
      m_vsync(description.vsync),
      m_depth(description.depth),
      m_display(display),
      m_commands(commands),
      m_defaultNativeWindow(defaultNativeWindow)
{
    initEGL();
    // The height is read once, at construction; makeCurrent and swap do not refresh it.
    if (m_window != EGL_NO_SURFACE)
        m_height = EGLUtils::getSurfaceHeight(m_commands, m_eglDisplay, m_window);
}

KlyEGLSurfaceImpl::~KlyEGLSurfaceImpl() { release(); }

// Returns true with the surface current on the calling thread. On failure, handles already made
// stay in the members, and release cleans them up later.
bool KlyEGLSurfaceImpl::initEGL()
{
    uintptr_t nativeWindow = 0;
    void* nativeDisplay = nullptr;
    if (!m_display || !m_display->getProperty(0, &nativeWindow, sizeof(nativeWindow)) ||
        !m_display->getProperty(1, &nativeDisplay, sizeof(nativeDisplay)))
    {
        trace(TraceLevelError, "[KlyEGLSurfaceImpl::initEGL] No EGL compatible native display implementation present!");
        return false;
    }
    // Support is assumed when it cannot be read. The value is set again after a failed read, in
    // case the call wrote to it.
    uint8_t support = 1;
    if (!m_display->getProperty(3, &support, 1))
    {
        trace(TraceLevelError, "[KlyEGLSurfaceImpl::initEGL] cannot read HW layer support info");
        support = 1;
    }
    m_hardwareLayerSupport = support;
    // A display without a native window (headless runs) is given the
    // surface's default one for the first try.
    EGLNativeWindowType window = nativeWindow ? nativeWindow : m_defaultNativeWindow;
    for (int turn = 0; turn < kMaxInitTurns; ++turn)
    {
        // The display's own native handle is tried first and the platform default second; set-up
        // gives up when neither yields an EGL display.
        m_eglDisplay = m_commands.eglGetDisplay(static_cast<EGLNativeDisplayType>(nativeDisplay));
        if (m_eglDisplay == EGL_NO_DISPLAY)
            m_eglDisplay = m_commands.eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (m_eglDisplay == EGL_NO_DISPLAY)
        {
            trace(TraceLevelError, "[KlyEGLSurfaceImpl::createDisplay] No display present!");
            break;
        }
        if (!initialize())
            break;
        if (!m_commands.eglBindAPI(EGL_OPENVG_API))
            break;
        // createContext may return true without a context, after lowering m_multisampling for
        // another try. Starting from 2, the loop asks for 4, then 2, then 0 samples, and a failure
        // at 0 returns false and ends set-up. The lowered value stays in the member, so a later
        // turn starts from it.
        while (m_context == EGL_NO_CONTEXT)
            if (!createContext())
                return false;
        bool lost = false;
        // finish reports a lost context through the flag and still returns true, so a loss leads
        // to another turn while other failures leave the loop.
        if (!createWindowSurface(window) || !finish(lost))
            break;
        if (lost)
        {
            // The turn's surface and context go before the next turn.
            destroySurfaceAndContext();
            continue;
        }
        m_initialised = true;
        // The interval applies to the surface bound to the current context, so this has to come
        // after finish has made it current.
        m_commands.eglSwapInterval(m_eglDisplay, m_vsync ? 1 : 0);
        KlyEGLInfoOutput::writeSurface(m_commands, m_eglDisplay, m_window);
        return true;
    }
    // Reached from the breaks above and after the last lost turn. A failing step may already have
    // read and so cleared the EGL error; its own trace is then the one that names the cause.
    EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::initEGL] Failed to bind OpenGL ES API.");
    return false;
}

// May run once per turn of the set-up loop; EGL allows eglInitialize on a display that is already
// initialised.
bool KlyEGLSurfaceImpl::initialize()
{
    EGLint major = 0, minor = 0;
    bool ok = m_commands.eglInitialize(m_eglDisplay, &major, &minor) != EGL_FALSE;
    if (!ok)
    {
        trace(TraceLevelError, "[KlyEGLSurfaceImpl::initialize] error in eglInitialize.");
        EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::initialize] error in eglInitialize.");
        return false;
    }
    // The flag limits this object to one count per lifetime of the surface, however many turns are
    // needed, which matches the single releaseDisplay in release.
    if (!m_displayCounted)
    {
        KlySurfaceFactory::acquireDisplay(m_eglDisplay);
        m_displayCounted = true;
    }
    if (surfaceTrace().isEnabled(TraceLevelInfo))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::initialize] EGL ");
        s.append(static_cast<int>(major));
        s.appendUTF8(".");
        s.append(static_cast<int>(minor));
        s.appendUTF8(" initialized.");
        trace(TraceLevelInfo, s);
        String v;
        v.appendUTF8("[KlyEGLSurfaceImpl::initialize] Using EGL with version string ");
        char const* version = m_commands.eglQueryString(m_eglDisplay, EGL_VERSION);
        v.appendUTF8(version ? version : "");
        trace(TraceLevelInfo, v);
    }
    // eglGetError reports on the latest EGL call: the eglQueryString above when Info tracing is
    // on, otherwise eglInitialize. An error there fails this step even though the display was
    // initialised.
    return EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::initialize] EGL error before eglInitialize.") ==
           EGL_SUCCESS;
}

// Asks EGL for up to eight candidates and prefers one whose colour sizes match exactly. Null means
// that the call failed or nothing matched.
EGLConfig KlyEGLSurfaceImpl::selectEGLConfiguration()
{
    // Modes other than 2 and 3 keep 8 bits for each channel. Mode 2 asks for 5, 6, 5 and no alpha;
    // mode 3 keeps 8 bits per colour and drops alpha.
    EGLint r = 8, g = 8, b = 8, a = 8;
    char const* mode = "[KlyEGLSurfaceImpl::selectEGLConfiguration] colorMode = don't care";
    if (m_colorMode == 1)
        mode = "[KlyEGLSurfaceImpl::selectEGLConfiguration] colorMode = RGBA8888";
    else if (m_colorMode == 2)
    {
        r = 5, g = 6, b = 5, a = 0;
        mode = "[KlyEGLSurfaceImpl::selectEGLConfiguration] colorMode = RGB565";
    }
    else if (m_colorMode == 3)
    {
        a = 0;
        mode = "[KlyEGLSurfaceImpl::selectEGLConfiguration] colorMode = RGB888";
    }
    trace(TraceLevelInfo, mode);
    // The longest list has 11 pairs, with depth and level both present: 22 entries plus the
    // closing EGL_NONE make 23 of the 32. Check this sum when adding attributes.
    EGLint attributes[32];
    int n = 0;
    auto add = [&](EGLint name, EGLint value) {
        attributes[n++] = name;
        attributes[n++] = value;
    };
    add(EGL_SURFACE_TYPE, EGL_WINDOW_BIT);
    add(EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT);
    add(EGL_TRANSPARENT_TYPE, EGL_DONT_CARE);
    add(EGL_RED_SIZE, r);
    add(EGL_GREEN_SIZE, g);
    add(EGL_BLUE_SIZE, b);
    add(EGL_ALPHA_SIZE, a);
    if (m_depth)
        add(EGL_DEPTH_SIZE, 16);
    // EGL matches the level exactly, so a display without layer support must not be asked for one;
    // leaving the attribute out selects EGL's default level, 0.
    if (m_hardwareLayerSupport)
        add(EGL_LEVEL, m_hardwareLayer);
    // Level 1 asks for 2 samples and level 2 for 4; other values ask for none. createContext steps
    // the level down when no context can be made.
    EGLint buffers = 0, samples = 0;
    char const* sampling = "[KlyEGLSurfaceImpl::selectEGLConfiguration] Using 0x multisampling.";
    if (m_multisampling == 1)
    {
        buffers = 1, samples = 2;
        sampling = "[KlyEGLSurfaceImpl::selectEGLConfiguration] Using 2x multisampling.";
    }
    else if (m_multisampling == 2)
    {
        buffers = 1, samples = 4;
        sampling = "[KlyEGLSurfaceImpl::selectEGLConfiguration] Using 4x multisampling.";
    }
    trace(TraceLevelInfo, sampling);
    add(EGL_SAMPLE_BUFFERS, buffers);
    add(EGL_SAMPLES, samples);
    // EGL reads the list up to this terminator, so it must follow the last pair added.
    attributes[n] = EGL_NONE;
    EGLConfig configs[8] = {};
    EGLint count = 0;
    // No match is not an EGL error: the call can succeed with a count of 0, so both the result and
    // the count are tested.
    if (!m_commands.eglChooseConfig(m_eglDisplay, attributes, configs, 8, &count) || count <= 0)
    {
        if (surfaceTrace().isEnabled(TraceLevelDebug))
        {
            String s;
            s.appendUTF8("[KlyEGLSurfaceImpl::selectEGLConfiguration] No valid OGLES configuration found, num_config = ");
            s.append(static_cast<int>(count));
            trace(TraceLevelDebug, s);
        }
        EGLUtils::checkError(m_commands,
                             "[KlyEGLSurfaceImpl::selectEGLConfiguration] No valid OGLES configuration found, num_config.");
        return nullptr;
    }
    if (surfaceTrace().isEnabled(TraceLevelInfo))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::selectEGLConfiguration] Valid OGLES configuration found: ");
        s.append(static_cast<void const*>(configs));
        s.appendUTF8(" / ");
        s.append(static_cast<int>(count));
        trace(TraceLevelInfo, s);
    }
    // Keeps the loop below inside the array of eight.
    if (count > 8)
        count = 8;
    // Sizes are minimums to eglChooseConfig, and it sorts deeper colour first, so a request for 5,
    // 6, 5, 0 can list an 8, 8, 8, 8 configuration ahead of the exact one. The loop looks for the
    // exact one.
    for (EGLint i = 0; i < count; ++i)
        if (checkConfigAttrib(m_commands, m_eglDisplay, configs[i], EGL_RED_SIZE, r) &&
            checkConfigAttrib(m_commands, m_eglDisplay, configs[i], EGL_GREEN_SIZE, g) &&
            checkConfigAttrib(m_commands, m_eglDisplay, configs[i], EGL_BLUE_SIZE, b) &&
            checkConfigAttrib(m_commands, m_eglDisplay, configs[i], EGL_ALPHA_SIZE, a))
            return configs[i];
    // Without an exact match, EGL's own first choice is used; it still meets the requested
    // minimums.
    return configs[0];
}

// False means give up. True means either that m_context is set or that the multisampling level was
// lowered and the caller should call again, so the caller has to look at m_context as well.
bool KlyEGLSurfaceImpl::createContext()
{
    m_config = selectEGLConfiguration();
    if (EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::createContext] EGL error select configuration.") !=
        EGL_SUCCESS)
        return false;
    // A null configuration can get this far, because an empty match is no EGL error and a real one
    // was already read during selection. eglCreateContext is then left to refuse it, which leads
    // to the step down below.
    if (m_config)
        KlyEGLInfoOutput::writeConfig(m_commands, m_eglDisplay, m_config);
    // initEGL calls with no context held; for a call that does hold one, the old context is
    // destroyed here so that its handle is not lost.
    if (m_context != EGL_NO_CONTEXT)
    {
        m_commands.eglDestroyContext(m_eglDisplay, m_context);
        m_context = EGL_NO_CONTEXT;
    }
    EGLint const attributes[] = {EGL_NONE};
    m_context = m_commands.eglCreateContext(m_eglDisplay, m_config, EGL_NO_CONTEXT, attributes);
    if (m_context == EGL_NO_CONTEXT)
    {
        trace(TraceLevelInfo, "[KlyEGLSurfaceImpl::createContext] Creating context failed, trying another one...");
        if (m_multisampling == 0)
        {
            trace(TraceLevelError, "[KlyEGLSurfaceImpl::createContext] Unable to create a context.");
            EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::createContext] Unable to create a context.");
            return false;
        }
        // The next call selects a configuration again with this lower level, so m_config changes
        // along with the sample count.
        --m_multisampling;
        return true;
    }
    if (surfaceTrace().isEnabled(TraceLevelInfo))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::createContext] Created new context ");
        s.append(static_cast<void const*>(m_context));
        trace(TraceLevelInfo, s);
    }
    trace(TraceLevelInfo, "[KlyEGLSurfaceImpl::createContext] Creating context succeeded.");
    return true;
}

// Needs the m_config that createContext chose, so that surface and context are compatible. On
// failure m_window is EGL_NO_SURFACE and the context stays until release.
bool KlyEGLSurfaceImpl::createWindowSurface(EGLNativeWindowType window)
{
    m_window = m_commands.eglCreateWindowSurface(m_eglDisplay, m_config, window, nullptr);
    if (m_window == EGL_NO_SURFACE)
    {
        if (surfaceTrace().isEnabled(TraceLevelInfo))
        {
            String s;
            s.appendUTF8("[KlyEGLSurfaceImpl::createWindowSurface] eglCreateWindowSurface(");
            s.append(static_cast<void const*>(m_eglDisplay));
            s.appendUTF8(", ");
            s.append(static_cast<void const*>(m_config));
            s.appendUTF8(", 0x0).");
            trace(TraceLevelInfo, s);
        }
        // The second try passes a zero window handle, which leaves it to the platform whether it
        // can supply a window itself.
        m_window = m_commands.eglCreateWindowSurface(m_eglDisplay, m_config, 0, nullptr);
    }
    if (m_window == EGL_NO_SURFACE)
    {
        trace(TraceLevelError, "[KlyEGLSurfaceImpl::createWindowSurface] Unable to create surface.");
        EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::initEGL] Unable to create surface.");
        return false;
    }
    if (surfaceTrace().isEnabled(TraceLevelInfo))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::createWindowSurface] Creating window surface succeeded: m_eglWindow = ");
        s.append(static_cast<void const*>(m_window));
        trace(TraceLevelInfo, s);
    }
    return true;
}

// Three outcomes in two values: true with lost clear means current, true with lost set means start
// over, and false means stop.
bool KlyEGLSurfaceImpl::finish(bool& lost)
{
    lost = false;
    EGLint result = m_rendererSurface.MakeCurrent(m_eglDisplay, m_window, m_window, m_context);
    if (result == EGL_SUCCESS)
        return true;
    if (result == EGL_CONTEXT_LOST)
    {
        trace(TraceLevelInfo, "[KlyEGLSurfaceImpl::finish] Context lost, trying again...");
        lost = true;
        return true;
    }
    trace(TraceLevelError, "[KlyEGLSurfaceImpl::finish] Unable to make context current.");
    return false;
}

// Both handles are cleared afterwards, so a second call does nothing and the next turn's
// createContext loop sees that it has no context. m_eglDisplay must still be the display that the
// handles came from.
void KlyEGLSurfaceImpl::destroySurfaceAndContext()
{
    if (m_window != EGL_NO_SURFACE)
        m_commands.eglDestroySurface(m_eglDisplay, m_window);
    if (m_context != EGL_NO_CONTEXT)
        m_commands.eglDestroyContext(m_eglDisplay, m_context);
    m_window = EGL_NO_SURFACE;
    m_context = EGL_NO_CONTEXT;
}

// Unlike initEGL, this does not rebuild a lost context; it returns false and leaves the handles as
// they are.
bool KlyEGLSurfaceImpl::makeCurrent()
{
    EGLint result = m_rendererSurface.MakeCurrent(m_eglDisplay, m_window, m_window, m_context);
    if (result == EGL_SUCCESS)
        return true;
    if (surfaceTrace().isEnabled(TraceLevelError))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::makeCurrent] KlyEGLSurfaceImpl::MakeCurrent failed. Error = ");
        // Written in decimal: EGL_CONTEXT_LOST, 0x300E, shows as 12302.
        s.append(static_cast<int>(result));
        trace(TraceLevelError, s);
    }
    return false;
}

// Refuses to present until initEGL has run to its end, and again after release.
bool KlyEGLSurfaceImpl::swap()
{
    if (!m_initialised)
        return false;
    if (!m_commands.eglSwapBuffers(m_eglDisplay, m_window))
    {
        trace(TraceLevelError, "[KlyEGLSurfaceImpl::Swap] Unable to swap buffers.");
        EGLUtils::checkError(m_commands, "[KlyEGLSurfaceImpl::Swap] Unable to swap buffers.");
        return false;
    }
    if (surfaceTrace().isEnabled(TraceLevelInfo))
    {
        String s;
        s.appendUTF8("[KlyEGLSurfaceImpl::Swap]");
        s.append(static_cast<void const*>(m_window));
        trace(TraceLevelInfo, s);
    }
    // The display is told of a frame after a successful swap and not for a failed one.
    if (m_display)
        m_display->onFrame();
    return true;
}

// The order matters: unbind, destroy the surface and context, then give up the display, since the
// last release may terminate it and its handles with it. The cleared handles and flag make a
// second call harmless, so an explicit release can be followed by the destructor.
void KlyEGLSurfaceImpl::release()
{
    if (m_context != EGL_NO_CONTEXT || m_window != EGL_NO_SURFACE)
    {
        // EGL puts off destroying a surface or context that is still current, so both are unbound
        // from this thread first.
        m_commands.eglMakeCurrent(m_eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        destroySurfaceAndContext();
    }
    if (m_displayCounted)
    {
        KlySurfaceFactory::releaseDisplay(m_commands, m_eglDisplay);
        m_displayCounted = false;
    }
    m_eglDisplay = EGL_NO_DISPLAY;
    m_initialised = false;
}

// Null means a type other than 1 or no memory. A non-null result says nothing about EGL set-up,
// which may have failed inside the constructor.
KlyEGLSurfaceImpl* KlySurfaceFactory::createSurface(KlySurfaceDescription const& description,
                                                    KlyRendererDisplay* display, EGLCommands& commands,
                                                    EGLNativeWindowType defaultNativeWindow)
{
    if (description.type != 1)
        return nullptr;
    trace(TraceLevelInfo, "[KlySurfaceFactory::createSurface] Creating surface for OpenVG");
    void* block = kly_mem_malloc(sizeof(KlyEGLSurfaceImpl));
    if (!block)
        return nullptr;
    // Built in memory from kly_mem_malloc, so it must go back through destroySurface; a plain
    // delete would hand the block to the wrong allocator.
    return new (block) KlyEGLSurfaceImpl(description, display, commands, defaultNativeWindow);
}

void KlySurfaceFactory::destroySurface(KlyEGLSurfaceImpl* surface)
{
    if (!surface)
        return;
    // Placement new needs an explicit destructor call, and it has to run before the block is freed
    // because it releases the EGL handles held there.
    surface->~KlyEGLSurfaceImpl();
    kly_mem_free(surface);
}

// The last argument is accepted and ignored. As with the window surface, a non-null result may
// still have failed in EGL; valid() tells.
KlyEGLPBufferSurface* KlySurfaceFactory::createSurface(EGLClientBuffer buffer, EGLConfig config, EGLDisplay display,
                                                       EGLCommands& commands, uint32_t)
{
    trace(TraceLevelInfo, "[KlySurfaceFactory::createSurface] Creating PBufferSurface");
    void* block = kly_mem_malloc(sizeof(KlyEGLPBufferSurface));
    if (!block)
        return nullptr;
    return new (block) KlyEGLPBufferSurface(buffer, config, display, commands);
}

// Takes surfaces from the pbuffer overload of createSurface; null is ignored.
void KlySurfaceFactory::destroySurface(KlyEGLPBufferSurface* surface)
{
    if (!surface)
        return;
    surface->~KlyEGLPBufferSurface();
    kly_mem_free(surface);
}

// Called once per surface after eglInitialize succeeds, and paired with one releaseDisplay. Two
// surfaces on one display share a single entry with a count of 2.
void KlySurfaceFactory::acquireDisplay(EGLDisplay display)
{
    std::lock_guard<std::mutex> lock(countMutex());
    for (DisplayCount& c : counts())
        if (c.display == display)
        {
            ++c.count;
            return;
        }
    (void)counts().tryAppend(DisplayCount{display, 1});
}

// With a count of 2, the first release leaves 1 and the display stays up; the second reaches 0,
// removes the entry and terminates the display. A display without an entry is left alone.
void KlySurfaceFactory::releaseDisplay(EGLCommands& commands, EGLDisplay display)
{
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(countMutex());
        kly::memory::GrowArray<DisplayCount>& c = counts();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i].display == display)
            {
                last = --c[i].count == 0;
                if (last)
                {
                    // Order does not matter in this list, so the last entry fills the gap instead
                    // of shifting the rest. When the entry is itself the last, it is copied onto
                    // itself and then dropped.
                    c[i] = c.back();
                    c.popBack();
                }
                break;
            }
    }
    // Called after the inner block has let go of countMutex, so that mutex is not held while
    // EGLCommands takes the graphics call lock.
    if (last)
        commands.eglTerminate(display);
}

} // namespace openvg
} // namespace kly
