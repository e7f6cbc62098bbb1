/*
 * Implements the renderer's graphics back-end on EGL and OpenGL ES 2, calling both through the
 * function table m_api. A context starts in create(), where init() opens the display, picks a
 * config, creates context and surface, makes them current and probes extensions; release() undoes
 * this in reverse. The remaining methods turn engine requests into GL calls and need this context
 * current on the calling thread. State outside GL is small: a process-wide table counting the
 * users of each EGL display, plus caches of the active texture unit and of sampler uniforms that
 * spare repeated calls.
 */
#include "rendercontext/RenderContextImpl.h"

#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "KlyRendererDisplay.h"
#include "container/KlyString.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "zorv/Allocator.h"

using kly::container::String;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {

char const kTag[] = "RenderContextImpl.cpp";

// Render contexts of one native display share its EGL display connection;
// the last one to go terminates it.
struct DisplayUse
{
    gl::EGLDisplay display;
    // Zero marks the slot as free, so display is only meaningful while this is above zero.
    uint32_t users;
};
static constexpr unsigned kMaxDisplays = 32;
// Guards g_displays, which contexts on different threads may reach at once.
KlyUserspaceMutex g_displayMutex;
DisplayUse g_displays[kMaxDisplays];

// Counts one more user of the display, taking a free slot for a display not seen before. It
// returns false when the display is new and all 32 slots are in use; the caller is then not
// counted and must not call releaseDisplay() for it.
bool acquireDisplay(gl::EGLDisplay display)
{
    KlyUserspaceMutexLock lock(g_displayMutex);
    DisplayUse* freeSlot = nullptr;
    for (auto& d : g_displays)
    {
        if (d.users != 0 && d.display == display)
        {
            ++d.users;
            return true;
        }
        // Only the first free slot is remembered and the scan goes on, because the display may sit
        // further back. With slot 0 free and the display in slot 3, stopping early would give it a
        // second entry and split its count.
        if (d.users == 0 && freeSlot == nullptr)
            freeSlot = &d;
    }
    if (freeSlot == nullptr)
        return false;
    freeSlot->display = display;
    freeSlot->users = 1;
    return true;
}

// True when the caller was the last user.
bool releaseDisplay(gl::EGLDisplay display)
{
    KlyUserspaceMutexLock lock(g_displayMutex);
    for (auto& d : g_displays)
    {
        if (d.users != 0 && d.display == display)
        {
            if (--d.users == 0)
            {
                d.display = nullptr;
                return true;
            }
            return false;
        }
    }
    // A display without an entry has no other counted user, so the caller is told to terminate it.
    return true;
}

// Fills red, green, blue and alpha bits for a colour mode: 2 gives 5/6/5/0, 3 gives 8/8/8/0 and
// every other value 8/8/8/8. initEGLConfig() uses the result both as the request to EGL and as the
// exact sizes to look for.
void colorSizes(uint32_t mode, int32_t sizes[4])
{
    if (mode == 2)
    {
        sizes[0] = 5;
        sizes[1] = 6;
        sizes[2] = 5;
        sizes[3] = 0;
    }
    else
    {
        sizes[0] = sizes[1] = sizes[2] = 8;
        sizes[3] = mode == 3 ? 0 : 8;
    }
}

// A display property of at most 8 bytes.
bool readProperty(KlyRendererDisplay* display, uint32_t id, void* out, uint32_t size)
{
    return display != nullptr && display->getProperty(id, out, size);
}

void appendHandle(String& s, void const* handle)
{
    s.append(handle);
}

// Appends the info log of a shader or program (getIv and getLog are the
// object kind's query and log calls); logs of 1 MB and more are left out.
template <typename GetIv, typename GetLog>
void appendInfoLog(gl::GLuint object, GetIv getIv, GetLog getLog, String& log)
{
    gl::GLint length = 0;
    getIv(object, gl::INFO_LOG_LENGTH, &length);
    // GL's length includes the terminating zero, so 0 means that there is no log.
    if (length <= 0 || length >= 0x100000)
        return;
    // One byte more than GL asked for keeps room for the terminator written below. A reported
    // length of 40 gives a 41-byte buffer, whose last index is 40.
    char* text = static_cast<char*>(kly_mem_malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr)
        return;
    gl::GLsizei written = 0;
    getLog(object, length + 1, &written, text);
    // Terminates at the count the driver reported, or at index 0 if that count lies outside the
    // buffer, so a failed log call appends an empty text instead of uninitialized memory.
    text[written >= 0 && written <= length ? written : 0] = 0;
    log.appendUTF8(text);
    kly_mem_free(text);
}

} // namespace

// Maps the EGL error codes 0x3001 to 0x300E to fixed texts that the caller must not free. Other
// values, including EGL_SUCCESS (0x3000), give the default text. Callers pass eglGetError()
// directly, which also resets the thread's error, so a second query after the same failure would
// no longer show it.
char const* eglErrorText(int32_t code)
{
    switch (code)
    {
    case 0x3001:
        return "[EGL_NOT_INITIALIZED]: EGL is not initialized, or could not be initialized, for the specified EGL "
               "display connection.\n";
    case 0x3002:
        return "[EGL_BAD_ACCESS]: EGL cannot access a requested resource (for example a context is bound in another "
               "thread).\n";
    case 0x3003:
        return "[EGL_BAD_ALLOC]: EGL failed to allocate resources for the requested operation.\n";
    case 0x3004:
        return "[EGL_BAD_ATTRIBUTE]: An unrecognized attribute or attribute value was passed in the attribute list.\n";
    case 0x3005:
        return "[EGL_BAD_CONFIG]: An EGLConfig argument does not name a valid EGL frame buffer configuration.\n";
    case 0x3006:
        return "[EGL_BAD_CONTEXT]: An EGLContext argument does not name a valid EGL rendering context.\n";
    case 0x3007:
        return "[EGL_BAD_CURRENT_SURFACE]: The current surface of the calling thread is a window, pixel buffer or "
               "pixmap that is no longer valid.\n";
    case 0x3008:
        return "[EGL_BAD_DISPLAY]: An EGLDisplay argument does not name a valid EGL display connection.\n";
    case 0x3009:
        return "[EGL_BAD_MATCH]: Arguments are inconsistent (for example, a valid context requires buffers not "
               "supplied by a valid surface).\n";
    case 0x300A:
        return "[EGL_BAD_NATIVE_PIXMAP]: A NativePixmapType argument does not refer to a valid native pixmap.\n";
    case 0x300B:
        return "[EGL_BAD_NATIVE_WINDOW]: A NativeWindowType argument does not refer to a valid native window.\n";
    case 0x300C:
        return "[EGL_BAD_PARAMETER]: One or more argument values are invalid.\n";
    case 0x300D:
        return "[EGL_BAD_SURFACE]: An EGLSurface argument does not name a valid surface (window, pixel buffer or "
               "pixmap) configured for GL rendering.\n";
    case 0x300E:
        return "[EGL_CONTEXT_LOST]: A power management event has occurred. The application must destroy all "
               "contexts and reinitialise OpenGL ES state and objects to continue rendering.\n";
    default:
        return "Unknown error code.";
    }
}

// Counts the floats in one element of an attribute, so a matrix yields all its cells: 9 for a
// mat3, 16 for a mat4. A result of 0 makes bindVertexAttribute() refuse the attribute.
uint32_t attributeComponents(uint32_t type)
{
    switch (type)
    {
    case gl::FLOAT_VEC2:
        return 2;
    case gl::FLOAT_VEC3:
        return 3;
    case gl::FLOAT_VEC4:
    case gl::FLOAT_MAT2:
        return 4;
    case gl::FLOAT_MAT3:
        return 9;
    case gl::FLOAT_MAT4:
        return 16;
    default:
        return 0;
    }
}

// Culling, polygon offset and scissor are off through the zero fill. The two face values are still
// set, so a caller that only switches cullEnable on gets back faces culled with counter-clockwise
// fronts.
RasterizerState defaultRasterizerState()
{
    RasterizerState s;
    memset(&s, 0, sizeof(s));
    s.cullFace = gl::BACK;
    s.frontFace = gl::CCW;
    return s;
}

// Blending stays disabled by the zero fill, and setBlendState() then returns before it sends any
// factor. If a caller enables it, the factors replace the colour and keep the destination alpha.
BlendState opaqueBlendState()
{
    BlendState s;
    memset(&s, 0, sizeof(s));
    s.rgbEquation = s.alphaEquation = gl::FUNC_ADD;
    s.srcRgb = gl::ONE;
    s.srcAlpha = gl::ZERO;
    s.dstRgb = gl::ZERO;
    s.dstAlpha = gl::ONE;
    return s;
}

// Ordinary transparency for colours not premultiplied by alpha. With source alpha 0.25, a source
// value of 1.0 over 0.2 gives 0.25 + 0.2 * 0.75 = 0.4. Alpha uses ONE as its source factor so that
// coverage adds up: 0.25 over 0.5 gives 0.25 + 0.5 * 0.75 = 0.625.
BlendState alphaBlendState()
{
    BlendState s;
    memset(&s, 0, sizeof(s));
    s.enable = 1;
    s.rgbEquation = s.alphaEquation = gl::FUNC_ADD;
    s.srcRgb = gl::SRC_ALPHA;
    s.srcAlpha = gl::ONE;
    s.dstRgb = gl::ONE_MINUS_SRC_ALPHA;
    s.dstAlpha = gl::ONE_MINUS_SRC_ALPHA;
    return s;
}

DepthStencilState defaultDepthStencilState()
{
    DepthStencilState s;
    memset(&s, 0, sizeof(s));
    s.depthEnable = 1;
    s.depthFunction = gl::LESS;
    // Passes each fragment and leaves the stencil buffer unchanged. The mask of -1 becomes all
    // ones once setDepthStencilState() casts it to unsigned, so each stencil bit takes part in the
    // comparison. The test itself is off until stencilEnable is set.
    StencilFace f = {gl::ALWAYS, 0, -1, gl::KEEP, gl::KEEP, gl::KEEP};
    s.front = f;
    s.back = f;
    return s;
}

// ---------------------------------------------------------------------------

RenderContextImpl* RenderContextImpl::create(Allocator& allocator, RenderContextDescription const& description,
                                             KlyRendererDisplay* display, gl::NativeWindow window)
{
    // Takes the system's function table and hands over to the overload below, which does the work
    // with whatever table and surface kind it is given.
    GlesApi const* api = systemGlesApi();
    if (api == nullptr)
    {
        // The loading reported why, once; every later creation only traces.
        traceTexts(KLY_ZORV_RenderContext, TraceLevelError, "[RenderContextImpl::create] The EGL library ",
                   systemEglLibraryName(), " or one of its functions is missing\n");
        return nullptr;
    }
    return create(allocator, description, display, window, *api, kWindowSurface);
}

RenderContextImpl* RenderContextImpl::create(Allocator& allocator, RenderContextDescription const& description,
                                             KlyRendererDisplay* display, gl::NativeWindow window,
                                             GlesApi const& api, SurfaceKind surface)
{
    // The object lives in memory from the caller's allocator and is built by placement new, so it
    // must go through destroy() with the same allocator, not through delete.
    void* raw = allocator.allocate(sizeof(RenderContextImpl), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    RenderContextImpl* context = new (raw) RenderContextImpl(api, surface);
    // init() may stop halfway. The destructor runs release(), which copes with a partly built
    // context, so init() needs no cleanup of its own on most error paths.
    if (!context->init(description, display, window))
    {
        traceText(KLY_ZORV_RenderContext, TraceLevelError, "Failed to initialize the render context\n");
        context->~RenderContextImpl();
        allocator.free(raw);
        return nullptr;
    }
    return context;
}

// Destructor first, memory second: release() still reads the members. A null context is accepted
// and ignored.
void RenderContextImpl::destroy(Allocator& allocator, RenderContextImpl* context)
{
    if (context == nullptr)
        return;
    context->~RenderContextImpl();
    allocator.free(context);
}

// Only stores values and touches neither EGL nor GL, so it cannot fail. The active unit starts at
// 0xFFFFFFFF, which matches no real unit and makes the first texture bind select its unit
// explicitly.
RenderContextImpl::RenderContextImpl(GlesApi const& api, SurfaceKind surface)
    : m_api(api), m_surfaceKind(surface), m_context(nullptr), m_display(nullptr), m_config(nullptr), m_major(0),
      m_minor(0), m_surface(nullptr), m_swapInterval(1), m_getProgramBinary(nullptr), m_programBinary(nullptr),
      m_capabilities(0), m_windowWidth(0), m_windowHeight(0), m_colorMode(0), m_hardwareLayerId(0),
      m_multisampling(0), m_depthBuffer(0), m_displayCounted(false), m_activeUnit(0xFFFFFFFFu), m_currentProgram(0)
{
    for (unsigned i = 0; i < kSamplerCache; ++i)
    {
        // GL locations of real uniforms are 0 or higher, so -1 marks an empty cache slot.
        m_samplerLocations[i] = -1;
        m_samplerUnits[i] = 0;
    }
}

RenderContextImpl::~RenderContextImpl()
{
    release();
}

// Reports only the index and depth extension bits; the non-power-of-two bit that probeExtensions()
// may set is masked out. The attribute limit is queried from GL on each call, which needs a
// current context, and stays 0 if the query writes nothing.
bool RenderContextImpl::getCapabilities(RenderCapabilities& out)
{
    out.flags = m_capabilities & (kCapElementIndexUint | kCapDepth24 | kCapDepth32);
    out.largestIndex = 0xFFFE;
    gl::GLint attributes = 0;
    m_api.glGetIntegerv(gl::MAX_VERTEX_ATTRIBS, &attributes);
    out.maxVertexAttributes = attributes > 0 ? static_cast<uint32_t>(attributes) : 0;
    return true;
}

void RenderContextImpl::traceEglError(char const* prefix)
{
    traceTexts(KLY_ZORV_CriticalFailure, TraceLevelError, prefix, eglErrorText(m_api.eglGetError()));
}

// Builds everything in the order EGL demands: display, config and context, surface, make current,
// then the calls that need a current context. Returning false leaves what was already created in
// the members for release() to clean up.
bool RenderContextImpl::init(RenderContextDescription const& description, KlyRendererDisplay* display,
                             gl::NativeWindow window)
{
    // Properties 0 and 1 are pointer-sized words.
    uintptr_t nativeWindow = window;
    uintptr_t nativeDisplay = 0;
    // A window passed in by the caller wins; property 0 is read only when that handle is 0.
    // Property 1, the native display, is required in both cases.
    if (nativeWindow == 0 && !readProperty(display, 0, &nativeWindow, sizeof(nativeWindow)))
        return false;
    if (!readProperty(display, 1, &nativeDisplay, sizeof(nativeDisplay)))
        return false;
    uint8_t layerWanted = 1;
    // An unreadable property counts as a wish for the hardware layer, which adds the LEVEL
    // attribute to the config request.
    if (!readProperty(display, 3, &layerWanted, 1))
        layerWanted = 1;

    // These must be stored before createContext(), because initEGLConfig() reads them from the
    // members. The multisampling value may come out lower than requested.
    m_colorMode = description.colorMode;
    m_hardwareLayerId = description.hardwareLayerId;
    m_multisampling = description.multisampling;
    m_depthBuffer = description.depthBuffer;

    m_display = m_api.eglGetDisplay(reinterpret_cast<gl::NativeDisplay>(nativeDisplay));
    // Falls back to the default display when the platform has no connection for the given native
    // display.
    if (m_display == nullptr)
        m_display = m_api.eglGetDisplay(nullptr);
    if (m_display == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[RenderContextImpl::init] EGL display failed\n");
        return false;
    }
    gl::EGLint major = 0;
    gl::EGLint minor = 0;
    if (m_api.eglInitialize(m_display, &major, &minor) != gl::EGL_TRUE_)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[RenderContextImpl::init] Could not initialize EGL\n");
        // Clearing the handle makes release() return at once. This context was never counted, and
        // a terminate here could close a connection other contexts are using.
        m_display = nullptr;
        return false;
    }
    m_major = major;
    m_minor = minor;
    // Counted straight after eglInitialize() succeeds, so that each later failure is balanced by
    // release(). Counting any later would leave error paths that terminate a display still in use
    // by others.
    m_displayCounted = acquireDisplay(m_display);
    // The bound API is per-thread EGL state and decides what kind of context eglCreateContext()
    // makes, so it has to be set before createContext().
    if (m_api.eglBindAPI(gl::OPENGL_ES_API) != gl::EGL_TRUE_)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[RenderContextImpl::init] Failed to bind EGL_OPENGL_ESAPI\n");
        return false;
    }
    if (!createContext(layerWanted != 0))
        return false;

    int32_t width = 0;
    int32_t height = 0;
    // The size has to be known before initEGLSurface(), since a pbuffer surface is created with
    // it. If a property cannot be read, the results are not checked and the size starts from 0.
    readProperty(display, 5, &width, sizeof(width));
    readProperty(display, 6, &height, sizeof(height));
    m_windowWidth = width;
    m_windowHeight = height;
    if (!initEGLSurface(nativeWindow))
        return false;
    m_swapInterval = description.verticalSync != 0 ? 1 : 0;

    if (m_api.eglMakeCurrent(m_display, m_surface, m_surface, m_context) != gl::EGL_TRUE_)
    {
        // Without a current context nothing of the back-end can run: the
        // creation fails rather than reporting success.
        traceEglError("[RenderContextImpl::init] eglMakeCurrent failed: ");
        return false;
    }
    // The swap interval applies to the surface of the current context, and glGetString() in
    // probeExtensions() needs a current context too, so both come after eglMakeCurrent().
    m_api.eglSwapInterval(m_display, m_swapInterval);
    probeExtensions();
    return true;
}

// Returns -1 when no config has been chosen yet or when EGL rejects the attribute, so callers need
// no separate error check.
int32_t RenderContextImpl::configAttribute(int32_t attribute) const
{
    gl::EGLint value = -1;
    if (m_display == nullptr || m_config == nullptr ||
        m_api.eglGetConfigAttrib(m_display, m_config, attribute, &value) != gl::EGL_TRUE_)
        return -1;
    return value;
}

// Asks EGL for up to 8 candidates and stores the best one in m_config. It depends on the current
// m_multisampling, which is why createContext() calls it again after each reduction. On failure
// m_config is null.
bool RenderContextImpl::initEGLConfig(bool hardwareLayerWanted)
{
    int32_t sizes[4];
    colorSizes(m_colorMode, sizes);
    // With depth and layer both requested, 10 pairs and the closing NONE fill 21 of the 32
    // entries. Further pairs must stay within the array and come before NONE.
    gl::EGLint attributes[32];
    unsigned n = 0;
    attributes[n++] = gl::SURFACE_TYPE;
    // The config must support the kind of surface that initEGLSurface() will create with it.
    attributes[n++] = m_surfaceKind == kPbufferSurface ? gl::PBUFFER_BIT : gl::WINDOW_BIT;
    attributes[n++] = gl::RENDERABLE_TYPE;
    attributes[n++] = gl::OPENGL_ES2_BIT;
    attributes[n++] = gl::RED_SIZE;
    attributes[n++] = sizes[0];
    attributes[n++] = gl::GREEN_SIZE;
    attributes[n++] = sizes[1];
    attributes[n++] = gl::BLUE_SIZE;
    attributes[n++] = sizes[2];
    attributes[n++] = gl::ALPHA_SIZE;
    attributes[n++] = sizes[3];
    if (m_depthBuffer != 0)
    {
        // A minimum, not an exact size: EGL may offer configs with a deeper depth buffer.
        attributes[n++] = gl::DEPTH_SIZE;
        attributes[n++] = 16;
    }
    if (hardwareLayerWanted)
    {
        attributes[n++] = gl::LEVEL;
        attributes[n++] = m_hardwareLayerId;
    }
    attributes[n++] = gl::SAMPLE_BUFFERS;
    // Level 1 asks for 2 samples and level 2 for 4, each with one sample buffer. Any other level
    // asks for none.
    attributes[n++] = m_multisampling == 1 || m_multisampling == 2 ? 1 : 0;
    attributes[n++] = gl::SAMPLES;
    attributes[n++] = m_multisampling == 1 ? 2 : (m_multisampling == 2 ? 4 : 0);
    attributes[n++] = gl::NONE;

    gl::EGLConfig configs[8] = {};
    gl::EGLint count = 0;
    // Success with no config is possible, because EGL returns true even if nothing matches; hence
    // the separate test of count.
    if (m_api.eglChooseConfig(m_display, attributes, configs, 8, &count) != gl::EGL_TRUE_ || count <= 0)
    {
        String s;
        s.appendUTF8("[RenderContext::initEGLConfig] No valid OGLES configuration found, num_config = ");
        s.append(static_cast<int>(count));
        s.appendUTF8("\n Error: ");
        s.appendUTF8(eglErrorText(m_api.eglGetError()));
        if (KLY_ZORV_CriticalFailure.isEnabled(TraceLevelError))
            kly::tracing::TraceServer::trace(KLY_ZORV_CriticalFailure, TraceLevelError, s);
        m_config = nullptr;
        return false;
    }
    if (count > 8)
        count = 8;
    // Used when none of the candidates has exactly the requested channel sizes: a config with more
    // bits still renders.
    m_config = configs[0];
    static gl::EGLint const kChannels[4] = {gl::RED_SIZE, gl::GREEN_SIZE, gl::BLUE_SIZE, gl::ALPHA_SIZE};
    // EGL treats colour sizes as minimums and sorts deeper configs first, so a request for 5/6/5/0
    // may list an 8/8/8/8 config at the front. This loop takes the first candidate whose four
    // channels are all equal to the request.
    for (gl::EGLint i = 0; i < count; ++i)
    {
        bool match = true;
        for (unsigned c = 0; c < 4 && match; ++c)
        {
            gl::EGLint value = -1;
            if (m_api.eglGetConfigAttrib(m_display, configs[i], kChannels[c], &value) != gl::EGL_TRUE_)
            {
                if (KLY_ZORV_CriticalFailure.isEnabled(TraceLevelError))
                {
                    String s;
                    s.appendUTF8("[RenderContext::checkConfigAttrib] eglGetConfigAttrib failed for config = ");
                    appendHandle(s, configs[i]);
                    kly::tracing::TraceServer::trace(KLY_ZORV_CriticalFailure, TraceLevelError, s);
                }
                // A config that cannot be queried is passed over, and the search goes on with the
                // next one.
                match = false;
            }
            else if (value != sizes[c])
            {
                match = false;
            }
        }
        if (match)
        {
            m_config = configs[i];
            break;
        }
    }
    return true;
}

// Tries to get a config and a context, lowering the multisampling level by one after each failure
// until level 0 fails too. Starting at level 2, it tries 4 samples, then 2, then none. On success
// m_config and m_context belong together, and m_multisampling holds the level that worked.
bool RenderContextImpl::createContext(bool hardwareLayerWanted)
{
    for (;;)
    {
        bool chosen = initEGLConfig(hardwareLayerWanted);
        if (m_context != nullptr)
        {
            if (m_api.eglDestroyContext(m_display, m_context) != gl::EGL_TRUE_)
            {
                traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                          "[RenderContextImpl::init] Failed to delete an existing context\n");
                return false;
            }
            m_context = nullptr;
        }
        if (chosen)
        {
            // Version 2 corresponds to the OPENGL_ES2_BIT requested in the config; without this
            // attribute EGL would create an OpenGL ES 1 context.
            static gl::EGLint const kAttributes[] = {gl::CONTEXT_CLIENT_VERSION, 2, gl::NONE};
            m_context = m_api.eglCreateContext(m_display, m_config, nullptr, kAttributes);
            if (m_context != nullptr)
                return true;
        }
        // Level 0 has nothing left to give up. Testing before the decrement also keeps the level
        // from passing below zero and the loop from running on.
        if (m_multisampling == 0)
        {
            traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                      "[RenderContextImpl::init] Failed to create an EGL context\n");
            return false;
        }
        --m_multisampling;
        if (KLY_ZORV_Info.isEnabled(TraceLevelInfo))
        {
            String s;
            s.appendUTF8("[RenderContextImpl::init] Decreased multisampling to ");
            s.append(static_cast<unsigned>(m_multisampling));
            kly::tracing::TraceServer::trace(KLY_ZORV_Info, TraceLevelInfo, s);
        }
    }
}

// Creates a pbuffer of the window size or a window surface, using the config the context was made
// with, as EGL wants both to be compatible. Failure is traced and leaves m_surface null.
bool RenderContextImpl::initEGLSurface(gl::NativeWindow window)
{
    if (m_surfaceKind == kPbufferSurface)
    {
        gl::EGLint attributes[] = {gl::WIDTH, m_windowWidth, gl::HEIGHT, m_windowHeight, gl::NONE};
        m_surface = m_api.eglCreatePbufferSurface(m_display, m_config, attributes);
    }
    else
    {
        m_surface = m_api.eglCreateWindowSurface(m_display, m_config, window, nullptr);
        // Second attempt with window handle 0, for platforms where EGL picks the native window
        // itself.
        if (m_surface == nullptr)
            m_surface = m_api.eglCreateWindowSurface(m_display, m_config, 0, nullptr);
    }
    if (m_surface != nullptr)
        return true;
    if (KLY_ZORV_CriticalFailure.isEnabled(TraceLevelError))
    {
        String s;
        s.appendUTF8("[RenderContext::initEGLSurface] eglCreateWindowSurface(");
        appendHandle(s, m_display);
        s.appendUTF8(", ");
        appendHandle(s, m_config);
        s.appendUTF8(", 0x0).");
        kly::tracing::TraceServer::trace(KLY_ZORV_CriticalFailure, TraceLevelError, s);
    }
    traceText(KLY_ZORV_CriticalFailure, TraceLevelError, eglErrorText(m_api.eglGetError()));
    return false;
}

// Records which optional features the driver names in its extension string. Without such a string
// the function pointers stay null and no capability bit is set, so the renderer sees a plain ES 2
// device.
void RenderContextImpl::probeExtensions()
{
    char const* text = reinterpret_cast<char const*>(m_api.glGetString(gl::EXTENSIONS));
    if (text == nullptr)
        return;
    // The extension string is tested first because eglGetProcAddress() may return a non-null
    // pointer even for a function the driver does not support.
    if (strstr(text, "GL_OES_get_program_binary") != nullptr)
    {
        m_getProgramBinary = reinterpret_cast<BinaryGet>(m_api.eglGetProcAddress("glGetProgramBinaryOES"));
        m_programBinary = reinterpret_cast<BinaryLoad>(m_api.eglGetProcAddress("glProgramBinaryOES"));
    }
    // The position in this table is the bit number in m_capabilities: a match on the second name
    // sets 1 << 1 = 2. The order therefore has to agree with the kCap constants that
    // getCapabilities() masks with.
    static char const* const kNames[4] = {"GL_OES_element_index_uint", "GL_OES_depth24", "GL_OES_depth32",
                                          "ARB_texture_non_power_of_two"};
    for (unsigned i = 0; i < 4; ++i)
        if (strstr(text, kNames[i]) != nullptr)
            m_capabilities |= 1u << i;
}

// Tears down whatever init() achieved. A null m_display means nothing is open, so calling it
// twice, or after an early failure, does nothing.
void RenderContextImpl::release()
{
    if (m_display == nullptr)
        return;
    // The context is unbound first, because EGL only marks a current context or surface for
    // deletion and frees it once it is no longer current.
    if (m_context != nullptr || m_surface != nullptr)
        m_api.eglMakeCurrent(m_display, nullptr, nullptr, nullptr);
    if (m_context != nullptr)
        m_api.eglDestroyContext(m_display, m_context);
    if (m_surface != nullptr)
        m_api.eglDestroySurface(m_display, m_surface);
    // Other render contexts of the same native display keep the connection.
    if (!m_displayCounted || releaseDisplay(m_display))
        m_api.eglTerminate(m_display);
    // Resetting the members makes a repeated release() return at its first test, so the display's
    // count is not lowered twice.
    m_displayCounted = false;
    m_context = nullptr;
    m_surface = nullptr;
    m_display = nullptr;
    m_config = nullptr;
}

// Returns the number of counted contexts on a display, or 0 if it has no entry.
uint32_t RenderContextImpl::displayUsers(gl::EGLDisplay display)
{
    KlyUserspaceMutexLock lock(g_displayMutex);
    for (auto const& d : g_displays)
        if (d.users != 0 && d.display == display)
            return d.users;
    return 0;
}

// Shows the finished frame. The false result is not traced here, so the caller has to query and
// handle the EGL error.
bool RenderContextImpl::swapBuffers()
{
    return m_api.eglSwapBuffers(m_display, m_surface) == gl::EGL_TRUE_;
}

void RenderContextImpl::updateDisplay(KlyRendererDisplay* display)
{
    if (display != nullptr)
        display->onFrame();
}

// A context can be current on one thread at a time. To move rendering to another thread, the old
// one calls releaseCurrent() before the new one calls this; otherwise EGL refuses and false is
// returned.
bool RenderContextImpl::makeCurrent()
{
    if (m_api.eglMakeCurrent(m_display, m_surface, m_surface, m_context) == gl::EGL_TRUE_)
        return true;
    traceText(KLY_ZORV_CriticalFailure, TraceLevelError, eglErrorText(m_api.eglGetError()));
    return false;
}

void RenderContextImpl::releaseCurrent()
{
    m_api.eglMakeCurrent(m_display, nullptr, nullptr, nullptr);
}

// Clears the buffers named in mask over the whole framebuffer. Clear values are sent only for the
// buffers in mask, so color may be null without the colour bit. The framebuffer stays bound
// afterwards.
void RenderContextImpl::clear(uint32_t framebuffer, uint32_t mask, float const color[4], float depth,
                              uint32_t stencil)
{
    bool scissor = m_api.glIsEnabled(gl::SCISSOR_TEST) != 0;
    // glClear() is limited by the scissor rectangle, so the test is switched off for the call and
    // put back afterwards. The state set by setRasterState() thus survives a clear.
    if (scissor)
        m_api.glDisable(gl::SCISSOR_TEST);
    m_api.glBindFramebuffer(gl::FRAMEBUFFER, framebuffer);
    if (mask & gl::COLOR_BUFFER_BIT)
        m_api.glClearColor(color[0], color[1], color[2], color[3]);
    if (mask & gl::DEPTH_BUFFER_BIT)
        m_api.glClearDepthf(depth);
    if (mask & gl::STENCIL_BUFFER_BIT)
        m_api.glClearStencil(static_cast<gl::GLint>(stencil));
    m_api.glClear(mask);
    if (scissor)
        m_api.glEnable(gl::SCISSOR_TEST);
}

// Attaches level 0 of a 2D texture and the two renderbuffers, where 0 stands for no depth or no
// stencil buffer. On success the new framebuffer is left bound; on failure framebuffer 0 is bound
// and 0 returned. The attachments still belong to the caller.
uint32_t RenderContextImpl::createFramebuffer(uint32_t colorTexture, uint32_t depthRenderbuffer,
                                              uint32_t stencilRenderbuffer)
{
    gl::GLuint fb = 0;
    m_api.glGenFramebuffers(1, &fb);
    m_api.glBindFramebuffer(gl::FRAMEBUFFER, fb);
    m_api.glFramebufferTexture2D(gl::FRAMEBUFFER, gl::COLOR_ATTACHMENT0, gl::TEXTURE_2D, colorTexture, 0);
    m_api.glFramebufferRenderbuffer(gl::FRAMEBUFFER, gl::DEPTH_ATTACHMENT, gl::RENDERBUFFER, depthRenderbuffer);
    m_api.glFramebufferRenderbuffer(gl::FRAMEBUFFER, gl::STENCIL_ATTACHMENT, gl::RENDERBUFFER, stencilRenderbuffer);
    // Completeness can only be judged after all attachments are in place; it fails, for instance,
    // on sizes or formats the driver cannot combine.
    if (fb == 0 || m_api.glCheckFramebufferStatus(gl::FRAMEBUFFER) != gl::FRAMEBUFFER_COMPLETE)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[RenderContextImpl:: createFramebuffer]: Could not generate framebuffer.\n");
        m_api.glBindFramebuffer(gl::FRAMEBUFFER, 0);
        if (fb != 0)
            m_api.glDeleteFramebuffers(1, &fb);
        return 0;
    }
    return fb;
}

void RenderContextImpl::deleteFramebuffer(uint32_t framebuffer)
{
    if (framebuffer != 0)
        m_api.glDeleteFramebuffers(1, &framebuffer);
}

uint32_t RenderContextImpl::createDepthRenderbuffer(uint32_t width, uint32_t height, uint32_t format)
{
    // Format 0 means that no buffer is wanted. The 0 returned can be passed straight to
    // createFramebuffer(), which then attaches nothing at that point.
    if (format == 0)
        return 0;
    gl::GLuint rb = 0;
    m_api.glGenRenderbuffers(1, &rb);
    m_api.glBindRenderbuffer(gl::RENDERBUFFER, rb);
    m_api.glRenderbufferStorage(gl::RENDERBUFFER, format, static_cast<gl::GLsizei>(width),
                                static_cast<gl::GLsizei>(height));
    return rb;
}

void RenderContextImpl::deleteDepthRenderbuffer(uint32_t renderbuffer)
{
    if (renderbuffer != 0)
        m_api.glDeleteRenderbuffers(1, &renderbuffer);
}

// Depth and stencil renderbuffers differ only in the format given, so both kinds share one
// implementation for creation and for deletion.
uint32_t RenderContextImpl::createStencilRenderbuffer(uint32_t width, uint32_t height, uint32_t format)
{
    return createDepthRenderbuffer(width, height, format);
}

void RenderContextImpl::deleteStencilRenderbuffer(uint32_t renderbuffer)
{
    deleteDepthRenderbuffer(renderbuffer);
}

// Reads from the lower left corner of the framebuffer bound at the time, bottom row first. The
// destination must hold width * height * 4 bytes: 100 by 50 pixels need 20000. The pack alignment
// of 1 remains set in the context.
void RenderContextImpl::readPixels(uint32_t width, uint32_t height, void* destination)
{
    m_api.glPixelStorei(gl::PACK_ALIGNMENT, 1);
    m_api.glReadPixels(0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height), gl::RGBA,
                       gl::UNSIGNED_BYTE, destination);
}

// Returns a compiled shader owned by the caller, or 0. On a compile error the driver's log is
// appended to log if one is given, and the shader is deleted.
uint32_t RenderContextImpl::compileShader(uint32_t type, char const* source, char const* prefix, String* log)
{
    gl::GLuint shader = m_api.glCreateShader(type);
    if (shader == 0)
        return 0;
    if (prefix != nullptr)
    {
        char const* strings[2] = {prefix, source};
        // GL joins the two strings as if they were one source, so the prefix can add defines
        // without copying the text. A directive that must come first, such as a version line,
        // belongs in the prefix when there is one. Null lengths mean that both strings are
        // zero-terminated.
        m_api.glShaderSource(shader, 2, strings, nullptr);
    }
    else
    {
        m_api.glShaderSource(shader, 1, &source, nullptr);
    }
    m_api.glCompileShader(shader);
    gl::GLint ok = 0;
    m_api.glGetShaderiv(shader, gl::COMPILE_STATUS, &ok);
    if (ok != 0)
        return shader;
    // The log has to be fetched before the shader is deleted, because it goes with the object.
    if (log != nullptr)
        appendInfoLog(shader, m_api.glGetShaderiv, m_api.glGetShaderInfoLog, *log);
    m_api.glDeleteShader(shader);
    return 0;
}

uint32_t RenderContextImpl::createVertexShader(char const* source, char const* prefix, String* log)
{
    return compileShader(gl::VERTEX_SHADER, source, prefix, log);
}

uint32_t RenderContextImpl::createFragmentShader(char const* source, char const* prefix, String* log)
{
    return compileShader(gl::FRAGMENT_SHADER, source, prefix, log);
}

// Returns a linked program owned by the caller, or 0 with the driver's log appended. The shaders
// stay the caller's to delete. No attribute locations are fixed before linking, so the linker
// assigns them and bindVertexAttribute() has to look them up.
uint32_t RenderContextImpl::linkProgram(uint32_t vertexShader, uint32_t fragmentShader, String* log)
{
    gl::GLuint program = m_api.glCreateProgram();
    if (program == 0)
        return 0;
    m_api.glAttachShader(program, vertexShader);
    m_api.glAttachShader(program, fragmentShader);
    m_api.glLinkProgram(program);
    gl::GLint ok = 0;
    m_api.glGetProgramiv(program, gl::LINK_STATUS, &ok);
    if (ok != 0)
        return program;
    if (log != nullptr)
        appendInfoLog(program, m_api.glGetProgramiv, m_api.glGetProgramInfoLog, *log);
    m_api.glDeleteProgram(program);
    return 0;
}

void RenderContextImpl::deleteShader(uint32_t shader)
{
    if (shader != 0)
        m_api.glDeleteShader(shader);
}

void RenderContextImpl::deleteProgram(uint32_t program)
{
    if (program != 0)
        m_api.glDeleteProgram(program);
}

namespace {

// The exact name, or the name with the index suffix GL gives arrays.
bool sameOrArrayName(char const* active, char const* wanted)
{
    // Compares the first n characters, then looks at what follows. For the wanted name "bones",
    // both "bones" and "bones[0]" match, while "bones2" passes the first test and fails on the
    // remaining "2".
    size_t n = strlen(wanted);
    if (strncmp(active, wanted, n) != 0)
        return false;
    return active[n] == 0 || strcmp(active + n, "[0]") == 0;
}

} // namespace

// Searches the program's active attributes for the requested name and combines its location and
// size with the stream and offset of the request. On false the binding is left unchanged. An
// attribute declared in the shader but not used there may have been removed by the linker and is
// then reported as unknown.
bool RenderContextImpl::bindVertexAttribute(uint32_t program, VertexAttributeDescriptor const& request,
                                            VertexAttributeBinding& binding)
{
    gl::GLint count = 0;
    m_api.glGetProgramiv(program, gl::ACTIVE_ATTRIBUTES, &count);
    for (gl::GLint i = 0; i < count; ++i)
    {
        char name[512];
        name[0] = 0;
        gl::GLsizei length = 0;
        gl::GLint size = 0;
        gl::GLenum type = 0;
        m_api.glGetActiveAttrib(program, static_cast<gl::GLuint>(i), sizeof(name), &length, &size, &type, name);
        name[sizeof(name) - 1] = 0;
        if (!sameOrArrayName(name, request.name))
            continue;
        uint32_t components = attributeComponents(type);
        if (components == 0)
            return false;
        gl::GLint location = m_api.glGetAttribLocation(program, request.name);
        if (location < 0)
            return false;
        binding.offset = request.offset;
        binding.componentType = gl::FLOAT;
        binding.stream = request.stream;
        binding.location = location;
        // An array counts all its elements: a vec4 array of 3 gives 4 * 3 = 12 floats. A size of 0
        // is treated as one element.
        binding.components = components * static_cast<uint32_t>(size > 0 ? size : 1);
        return true;
    }
    traceTexts(KLY_ZORV_RenderContext, TraceLevelWarning, "The vertex attribute ", request.name,
               " is unknown in the program.\n");
    return false;
}

int32_t RenderContextImpl::getActiveUniformCount(uint32_t program)
{
    gl::GLint count = 0;
    m_api.glGetProgramiv(program, gl::ACTIVE_UNIFORMS, &count);
    return count;
}

// The name is emptied before the call and terminated after it, so the caller gets a valid string
// even if GL writes nothing or cuts the name to nameSize. In a failed query size and type come
// back as 0.
void RenderContextImpl::getActiveUniform(uint32_t program, uint32_t index, char* name, uint32_t nameSize,
                                         int32_t& size, uint32_t& type)
{
    gl::GLsizei length = 0;
    gl::GLint s = 0;
    gl::GLenum t = 0;
    if (nameSize > 0)
        name[0] = 0;
    m_api.glGetActiveUniform(program, index, static_cast<gl::GLsizei>(nameSize), &length, &s, &t, name);
    if (nameSize > 0)
        name[nameSize - 1] = 0;
    size = s;
    type = t;
}

int32_t RenderContextImpl::getUniformLocation(uint32_t program, char const* name)
{
    // GL gives -1 for a name that is not an active uniform, and the glUniform calls silently
    // ignore that location.
    return m_api.glGetUniformLocation(program, name);
}

// Fills one record for each request, in the same order. The request's position becomes its texture
// unit, so the third request uses unit 2. Missing uniforms cause a warning, not a failure: the
// method returns true in either case.
bool RenderContextImpl::bindTextureUniforms(uint32_t program, SamplerRequest const* requests,
                                            TextureSamplerBinding* records, uint32_t count)
{
    gl::GLint uniforms = 0;
    m_api.glGetProgramiv(program, gl::ACTIVE_UNIFORMS, &uniforms);
    for (uint32_t r = 0; r < count; ++r)
    {
        TextureSamplerBinding& record = records[r];
        // Defaults for a uniform that is not found. bindTexture2D() reads target 0 as a 2D texture
        // and skips the sampler uniform when the location is negative, so such a record can still
        // be used.
        record.target = 0;
        record.location = -1;
        record.word = 0;
        record.unit = r;
        bool bound = false;
        for (gl::GLint i = 0; i < uniforms; ++i)
        {
            char name[512];
            name[0] = 0;
            gl::GLsizei length = 0;
            gl::GLint size = 0;
            gl::GLenum type = 0;
            m_api.glGetActiveUniform(program, static_cast<gl::GLuint>(i), sizeof(name), &length, &size, &type, name);
            name[sizeof(name) - 1] = 0;
            // Needs the exact name, unlike the attribute lookup: a sampler array that GL lists
            // with the suffix "[0]" matches only if the request carries it as well.
            if (strcmp(name, requests[r].name) != 0)
                continue;
            gl::GLint location = m_api.glGetUniformLocation(program, requests[r].name);
            if (location != -1)
            {
                record.location = location;
                record.word = requests[r].word;
                record.unit = r;
                // Any type other than SAMPLER_2D is taken to be a cube map.
                record.target = type == gl::SAMPLER_2D ? gl::TEXTURE_2D : gl::TEXTURE_CUBE_MAP;
                bound = true;
            }
            break;
        }
        if (!bound)
            traceTexts(KLY_ZORV_RenderContext, TraceLevelWarning, "Warning: Unknown texture uniform:",
                       requests[r].name, "\n");
    }
    return true;
}

// Creates a name and lets updateVertexBuffer() allocate and fill it. With null data GL reserves
// the storage and leaves its contents undefined.
uint32_t RenderContextImpl::createVertexBuffer(uint32_t size, void const* data, uint32_t usage)
{
    gl::GLuint buffer = 0;
    m_api.glGenBuffers(1, &buffer);
    if (buffer == 0)
        return 0;
    return updateVertexBuffer(buffer, size, data, usage);
}

uint32_t RenderContextImpl::updateVertexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage)
{
    m_api.glBindBuffer(gl::ARRAY_BUFFER, buffer);
    // Replaces the whole storage, so the size may differ from before and earlier contents are
    // lost. The buffer stays bound to ARRAY_BUFFER.
    m_api.glBufferData(gl::ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(size), data, usage);
    return buffer;
}

void RenderContextImpl::deleteVertexBuffer(uint32_t buffer)
{
    if (buffer != 0)
        m_api.glDeleteBuffers(1, &buffer);
}

uint32_t RenderContextImpl::createIndexBuffer(uint32_t size, void const* data)
{
    gl::GLuint buffer = 0;
    m_api.glGenBuffers(1, &buffer);
    if (buffer == 0)
        return 0;
    m_api.glBindBuffer(gl::ELEMENT_ARRAY_BUFFER, buffer);
    // New index buffers are declared as rarely changing; updateIndexBuffer() lets the caller
    // choose another usage.
    m_api.glBufferData(gl::ELEMENT_ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(size), data, gl::STATIC_DRAW);
    return buffer;
}

uint32_t RenderContextImpl::updateIndexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage)
{
    m_api.glBindBuffer(gl::ELEMENT_ARRAY_BUFFER, buffer);
    m_api.glBufferData(gl::ELEMENT_ARRAY_BUFFER, static_cast<gl::GLsizeiptr>(size), data, usage);
    return buffer;
}

void RenderContextImpl::deleteIndexBuffer(uint32_t buffer)
{
    // GL keeps all buffer names in one namespace, whatever target they were bound to, so the
    // deletion is the same.
    deleteVertexBuffer(buffer);
}

// Binds and reports whether the framebuffer can be drawn to. It stays bound even when the result
// is false.
bool RenderContextImpl::bindFramebuffer(uint32_t framebuffer)
{
    m_api.glBindFramebuffer(gl::FRAMEBUFFER, framebuffer);
    return m_api.glCheckFramebufferStatus(gl::FRAMEBUFFER) == gl::FRAMEBUFFER_COMPLETE;
}

void RenderContextImpl::useProgram(uint32_t program)
{
    m_api.glUseProgram(program);
    m_currentProgram = program;
    // Sampler uniforms belong to a program, and the same location can mean something else in the
    // next one. Without emptying the cache, bindTexture2D() could skip a glUniform1i() call that
    // the new program needs.
    for (unsigned i = 0; i < kSamplerCache; ++i)
        m_samplerLocations[i] = -1;
}

// Face settings are sent only while culling is on, and the offset only when one of its two values
// is non-zero. This switches the scissor test; the rectangle comes from setScissor().
void RenderContextImpl::setRasterState(RasterizerState const& s)
{
    if (s.cullEnable != 0)
    {
        m_api.glEnable(gl::CULL_FACE);
        m_api.glFrontFace(s.frontFace);
        m_api.glCullFace(s.cullFace);
    }
    else
    {
        m_api.glDisable(gl::CULL_FACE);
    }
    if (s.polygonOffsetFactor != 0.0f || s.polygonOffsetUnits != 0.0f)
    {
        m_api.glEnable(gl::POLYGON_OFFSET_FILL);
        m_api.glPolygonOffset(s.polygonOffsetFactor, s.polygonOffsetUnits);
    }
    else
    {
        m_api.glDisable(gl::POLYGON_OFFSET_FILL);
    }
    if (s.scissorEnable != 0)
        m_api.glEnable(gl::SCISSOR_TEST);
    else
        m_api.glDisable(gl::SCISSOR_TEST);
}

void RenderContextImpl::setBlendState(BlendState const& s)
{
    // With blending off, GL ignores equations, factors and constant colour, so they are not sent.
    // They are all sent again when blending is next enabled.
    if (s.enable == 0)
    {
        m_api.glDisable(gl::BLEND);
        return;
    }
    m_api.glEnable(gl::BLEND);
    m_api.glBlendEquationSeparate(s.rgbEquation, s.alphaEquation);
    m_api.glBlendFuncSeparate(s.srcRgb, s.dstRgb, s.srcAlpha, s.dstAlpha);
    m_api.glBlendColor(s.color[0], s.color[1], s.color[2], s.color[3]);
}

void RenderContextImpl::setDepthStencilState(DepthStencilState const& s)
{
    if (s.depthEnable != 0)
    {
        m_api.glEnable(gl::DEPTH_TEST);
        m_api.glDepthFunc(s.depthFunction);
    }
    else
    {
        // In GL, switching the depth test off also stops depth writes.
        m_api.glDisable(gl::DEPTH_TEST);
    }
    if (s.stencilEnable == 0)
    {
        m_api.glDisable(gl::STENCIL_TEST);
        return;
    }
    m_api.glEnable(gl::STENCIL_TEST);
    // Front and back faces are set separately, so two-sided stencil techniques work in a single
    // pass.
    m_api.glStencilFuncSeparate(gl::FRONT, s.front.function, s.front.reference,
                                static_cast<gl::GLuint>(s.front.readMask));
    m_api.glStencilOpSeparate(gl::FRONT, s.front.stencilFail, s.front.depthFail, s.front.pass);
    m_api.glStencilFuncSeparate(gl::BACK, s.back.function, s.back.reference, static_cast<gl::GLuint>(s.back.readMask));
    m_api.glStencilOpSeparate(gl::BACK, s.back.stencilFail, s.back.depthFail, s.back.pass);
}

void RenderContextImpl::setVertexAttribute(uint32_t buffer, uint32_t index, uint32_t size, uint32_t type,
                                           uint32_t stride, uint32_t offset)
{
    // glVertexAttribPointer() captures the buffer bound to ARRAY_BUFFER at that moment, so the
    // bind has to come first. With a buffer bound, the pointer argument is a byte offset into it.
    m_api.glBindBuffer(gl::ARRAY_BUFFER, buffer);
    m_api.glEnableVertexAttribArray(index);
    // The 0 after type turns normalization off: an unsigned byte of 255 reaches the shader as
    // 255.0, not 1.0.
    m_api.glVertexAttribPointer(index, static_cast<gl::GLint>(size), type, 0, static_cast<gl::GLsizei>(stride),
                                reinterpret_cast<void const*>(static_cast<uintptr_t>(offset)));
}

void RenderContextImpl::disableVertexAttribute(uint32_t index)
{
    // An enabled array stays enabled across programs, so attributes the next draw does not use
    // should be switched off here.
    m_api.glDisableVertexAttribArray(index);
}

void RenderContextImpl::setUniformMatrix4(int32_t location, uint32_t count, float const* data)
{
    // This and the other uniform setters write to the program in use, so useProgram() has to come
    // first. Here count is in matrices of 16 floats, stored column by column, as OpenGL ES 2
    // accepts no transposing.
    m_api.glUniformMatrix4fv(location, static_cast<gl::GLsizei>(count), 0, data);
}

void RenderContextImpl::setUniform4(int32_t location, uint32_t count, float const* data)
{
    // Count is the number of vectors, not of floats: 3 reads 12 floats from data. The setters
    // below work the same way with 3, 2 and 1 floats per element.
    m_api.glUniform4fv(location, static_cast<gl::GLsizei>(count), data);
}

void RenderContextImpl::setUniform3(int32_t location, uint32_t count, float const* data)
{
    m_api.glUniform3fv(location, static_cast<gl::GLsizei>(count), data);
}

void RenderContextImpl::setUniform2(int32_t location, uint32_t count, float const* data)
{
    m_api.glUniform2fv(location, static_cast<gl::GLsizei>(count), data);
}

void RenderContextImpl::setUniform1(int32_t location, uint32_t count, float const* data)
{
    m_api.glUniform1fv(location, static_cast<gl::GLsizei>(count), data);
}

void RenderContextImpl::bindTextureCube(uint32_t texture, TextureSamplerBinding const& binding,
                                        SamplerState const& sampler, uint32_t apply)
{
    // The binding's target already tells cube maps from 2D textures, so one implementation serves
    // both.
    bindTexture2D(texture, binding, sampler, apply);
}

// Selects the unit, binds the texture, optionally sets its sampling parameters and points the
// program's sampler uniform at the unit. The program the binding was made for must be in use.
void RenderContextImpl::bindTexture2D(uint32_t texture, TextureSamplerBinding const& binding,
                                      SamplerState const& sampler, uint32_t apply)
{
    uint32_t target = binding.target != 0 ? binding.target : static_cast<uint32_t>(gl::TEXTURE_2D);
    // Relies on m_activeUnit matching GL's state, so any other code that calls glActiveTexture()
    // must update it too. Otherwise the texture would land on the wrong unit.
    if (m_activeUnit != binding.unit)
    {
        m_api.glActiveTexture(gl::TEXTURE0 + binding.unit);
        m_activeUnit = binding.unit;
    }
    m_api.glBindTexture(target, texture);
    // In OpenGL ES 2 these parameters are stored in the texture object and outlast the bind, so
    // they need sending only when they change. Values of apply other than 1 leave them as they
    // are.
    if (apply == 1)
    {
        m_api.glTexParameteri(target, gl::TEXTURE_WRAP_S, static_cast<gl::GLint>(sampler.wrapS));
        m_api.glTexParameteri(target, gl::TEXTURE_WRAP_T, static_cast<gl::GLint>(sampler.wrapT));
        m_api.glTexParameteri(target, gl::TEXTURE_MAG_FILTER, static_cast<gl::GLint>(sampler.magFilter));
        m_api.glTexParameteri(target, gl::TEXTURE_MIN_FILTER, static_cast<gl::GLint>(sampler.minFilter));
    }
    if (binding.location < 0)
        return;
    // The sampler uniform keeps its unit in the program: set it only when it
    // changes.
    unsigned slot = static_cast<unsigned>(binding.location) % kSamplerCache;
    // Two locations that lie kSamplerCache apart share a slot. Comparing the stored location as
    // well as the unit means that such a clash costs a repeated call but does not skip a needed
    // one.
    if (m_samplerLocations[slot] == binding.location && m_samplerUnits[slot] == binding.unit)
        return;
    m_api.glUniform1i(binding.location, static_cast<gl::GLint>(binding.unit));
    m_samplerLocations[slot] = binding.location;
    m_samplerUnits[slot] = binding.unit;
}

void RenderContextImpl::setViewport(Rect32 const& v)
{
    m_api.glViewport(v.x, v.y, v.width, v.height);
}

// Asks GL rather than a stored copy, so it also reflects viewport changes made elsewhere.
void RenderContextImpl::getViewport(Rect32& v)
{
    gl::GLint values[4] = {0, 0, 0, 0};
    m_api.glGetIntegerv(gl::VIEWPORT, values);
    v.x = values[0];
    v.y = values[1];
    v.width = values[2];
    v.height = values[3];
}

void RenderContextImpl::setScissor(Rect32 const& s)
{
    m_api.glScissor(s.x, s.y, s.width, s.height);
}

void RenderContextImpl::drawArrays(uint32_t mode, uint32_t first, uint32_t count)
{
    m_api.glDrawArrays(mode, static_cast<gl::GLint>(first), static_cast<gl::GLsizei>(count));
}

void RenderContextImpl::drawElements(uint32_t indexBuffer, uint32_t indexType, uint32_t mode, uint32_t count,
                                     uint32_t first)
{
    // The caller gives first as an index number, GL wants bytes: first 6 with UNSIGNED_SHORT gives
    // offset 12. An unknown type leaves the factor at 0, and GL rejects such a draw with an error.
    uintptr_t bytes = 0;
    if (indexType == gl::UNSIGNED_BYTE)
        bytes = 1;
    else if (indexType == gl::UNSIGNED_SHORT)
        bytes = 2;
    else if (indexType == gl::UNSIGNED_INT)
        bytes = 4;
    m_api.glBindBuffer(gl::ELEMENT_ARRAY_BUFFER, indexBuffer);
    m_api.glDrawElements(mode, static_cast<gl::GLsizei>(count), indexType,
                         reinterpret_cast<void const*>(static_cast<uintptr_t>(first) * bytes));
}

// Clears errors left by earlier calls, so that the check in specifyTexture2D() does not blame the
// texture for an old OUT_OF_MEMORY. The limit of 32 ends the loop even if GL keeps reporting
// errors, as can happen without a usable context.
void RenderContextImpl::drainErrors()
{
    for (unsigned i = 0; i < 32 && m_api.glGetError() != gl::NO_ERROR_; ++i)
    {
    }
}

// Defines the storage of an existing texture, with null data leaving the contents undefined.
// Levels 0 uploads the base image and has GL compute the mipmaps; otherwise data must hold one
// pointer per level. Callers run drainErrors() first. It returns 0 only for lack of memory, and it
// does not delete the texture then.
uint32_t RenderContextImpl::specifyTexture2D(uint32_t texture, uint32_t width, uint32_t height, uint32_t levels,
                                             uint32_t format, uint32_t type, void const* const* data)
{
    m_api.glBindTexture(gl::TEXTURE_2D, texture);
    // Rows are taken as tightly packed. An RGB image 5 pixels wide has rows of 15 bytes; with GL's
    // default alignment of 4 it would read them as 16 and skew the image.
    m_api.glPixelStorei(gl::UNPACK_ALIGNMENT, 1);
    if (levels == 0)
    {
        m_api.glTexImage2D(gl::TEXTURE_2D, 0, static_cast<gl::GLint>(format), static_cast<gl::GLsizei>(width),
                           static_cast<gl::GLsizei>(height), 0, format, type, data != nullptr ? data[0] : nullptr);
        m_api.glGenerateMipmap(gl::TEXTURE_2D);
    }
    else
    {
        // Levels beyond the 32nd would shift the size by 32 bits or more.
        for (uint32_t level = 0; level < levels && level < 32; ++level)
        {
            // Each level halves the size, and GL requires at least 1 in each direction. For 256 by
            // 64, level 7 gives 2 and 0, and the 0 is raised to 1.
            uint32_t w = width >> level;
            uint32_t h = height >> level;
            m_api.glTexImage2D(gl::TEXTURE_2D, static_cast<gl::GLint>(level), static_cast<gl::GLint>(format),
                               static_cast<gl::GLsizei>(w > 0 ? w : 1), static_cast<gl::GLsizei>(h > 0 ? h : 1), 0,
                               format, type, data != nullptr ? data[level] : nullptr);
        }
    }
    if (m_api.glGetError() == gl::OUT_OF_MEMORY)
    {
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("Renderer");
        report.text.appendUTF8("Creating texture failed. Possible reason might be an oversized image. The current "
                               "texture has the size ");
        report.text.append(width);
        report.text.appendUTF8(" / ");
        report.text.append(height);
        return 0;
    }
    return texture;
}

uint32_t RenderContextImpl::createTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format,
                                          uint32_t type, void const* const* data)
{
    drainErrors();
    gl::GLuint texture = 0;
    m_api.glGenTextures(1, &texture);
    if (texture == 0)
        return 0;
    if (specifyTexture2D(texture, width, height, levels, format, type, data) == 0)
    {
        // A texture without storage would draw black: it goes at once.
        m_api.glDeleteTextures(1, &texture);
        return 0;
    }
    return texture;
}

// Uploads the base image only. GL's default minification filter expects mipmaps, so the texture
// needs a filter without them, such as through bindTexture2D() with apply 1, before it can be
// sampled.
uint32_t RenderContextImpl::createTextureSingleLevel(uint32_t width, uint32_t height, uint32_t format, uint32_t type,
                                                     void const* data)
{
    gl::GLuint texture = 0;
    m_api.glGenTextures(1, &texture);
    if (texture == 0)
        return 0;
    m_api.glBindTexture(gl::TEXTURE_2D, texture);
    m_api.glTexImage2D(gl::TEXTURE_2D, 0, static_cast<gl::GLint>(format), static_cast<gl::GLsizei>(width),
                       static_cast<gl::GLsizei>(height), 0, format, type, data);
    return texture;
}

uint32_t RenderContextImpl::createCubeTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format,
                                              uint32_t type, void const* const* data)
{
    // Unlike 2D textures, cube maps need the pointer array, since each face's entry is read from
    // it below.
    if (data == nullptr)
        return 0;
    // This is the order in which callers supply the faces, and it differs from the order of GL's
    // constants: negative X comes first, and negative Y follows positive Y. Changing it would swap
    // faces of existing data.
    static gl::GLenum const kFaces[6] = {gl::TEXTURE_CUBE_MAP_NEGATIVE_X, gl::TEXTURE_CUBE_MAP_POSITIVE_X,
                                         gl::TEXTURE_CUBE_MAP_POSITIVE_Y, gl::TEXTURE_CUBE_MAP_NEGATIVE_Y,
                                         gl::TEXTURE_CUBE_MAP_POSITIVE_Z, gl::TEXTURE_CUBE_MAP_NEGATIVE_Z};
    gl::GLuint texture = 0;
    m_api.glGenTextures(1, &texture);
    if (texture == 0)
        return 0;
    m_api.glBindTexture(gl::TEXTURE_CUBE_MAP, texture);
    m_api.glPixelStorei(gl::UNPACK_ALIGNMENT, 1);
    // Level count 0 still uploads the base level. The limit of 32 keeps the shifts below within
    // the 32 bits of the size.
    uint32_t count = levels == 0 ? 1 : (levels < 32 ? levels : 32);
    for (uint32_t level = 0; level < count; ++level)
    {
        uint32_t w = width >> level;
        uint32_t h = height >> level;
        // The six faces of a level lie together in data, so face 3 of level 2 is at 2 * 6 + 3 =
        // 15.
        for (unsigned f = 0; f < 6; ++f)
            m_api.glTexImage2D(kFaces[f], static_cast<gl::GLint>(level), static_cast<gl::GLint>(format),
                               static_cast<gl::GLsizei>(w > 0 ? w : 1), static_cast<gl::GLsizei>(h > 0 ? h : 1), 0,
                               format, type, data[level * 6 + f]);
    }
    m_api.glGenerateMipmap(gl::TEXTURE_CUBE_MAP);
    return texture;
}

// Gives an existing texture new size, format and contents. On false the texture is not deleted, so
// the caller still owns the name.
bool RenderContextImpl::updateTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t levels,
                                      uint32_t format, uint32_t type, void const* const* data)
{
    if (data == nullptr)
        return false;
    drainErrors();
    return specifyTexture2D(texture, width, height, levels, format, type, data) != 0;
}

void RenderContextImpl::deleteTexture2D(uint32_t texture)
{
    if (texture != 0)
        m_api.glDeleteTextures(1, &texture);
}

void RenderContextImpl::deleteTextureCube(uint32_t texture)
{
    deleteTexture2D(texture);
}

// Returns the size that init() read from the display's properties; it does not ask the surface.
void RenderContextImpl::getWindowViewport(Rect32& v)
{
    v.x = 0;
    v.y = 0;
    v.width = m_windowWidth;
    v.height = m_windowHeight;
}

void RenderContextImpl::getDefaultFramebuffer(uint32_t& framebuffer)
{
    // With EGL, framebuffer 0 is the surface made current with the context.
    framebuffer = 0;
}

// Returns the size of the driver's binary alone, without the 4-byte format header that
// getProgramBinary() puts in front of it. A failed query gives 0.
uint32_t RenderContextImpl::getProgramBinaryLength(uint32_t program)
{
    gl::GLint length = 0;
    m_api.glGetProgramiv(program, gl::PROGRAM_BINARY_LENGTH_OES, &length);
    return length > 0 ? static_cast<uint32_t>(length) : 0;
}

// Writes a block of 4 bytes holding the binary format, followed by the driver's data. A buffer of
// 1004 bytes leaves the driver 1000. Without support, or with a buffer under 4 bytes, nothing is
// written.
void RenderContextImpl::getProgramBinary(uint32_t program, void* buffer, uint32_t size)
{
    if (!isProgramBinarySupported() || buffer == nullptr || size < 4)
        return;
    uint32_t format = 0;
    int32_t written = 0;
    m_getProgramBinary(program, static_cast<int32_t>(size - 4), &written, &format,
                       static_cast<unsigned char*>(buffer) + 4);
    // The format is known only after the driver call, so the header is filled in last. Copying
    // bytes avoids any demand on the buffer's alignment.
    memcpy(buffer, &format, 4);
}

// Reads the block written by getProgramBinary() and returns a ready program owned by the caller,
// or 0. Drivers may reject a binary, for example after a driver update, so the caller needs a way
// to build the program from source.
uint32_t RenderContextImpl::loadProgramBinary(void const* block, uint32_t size)
{
    if (!isProgramBinarySupported() || block == nullptr || size < 4)
        return 0;
    uint32_t format = 0;
    memcpy(&format, block, 4);
    gl::GLuint program = m_api.glCreateProgram();
    if (program == 0)
        return 0;
    m_programBinary(program, format, static_cast<unsigned char const*>(block) + 4, static_cast<int32_t>(size - 4));
    gl::GLint ok = 0;
    // Loading a binary takes the place of linking, so a rejected one shows up in the link status.
    m_api.glGetProgramiv(program, gl::LINK_STATUS, &ok);
    if (ok != 0)
        return program;
    m_api.glDeleteProgram(program);
    return 0;
}

bool RenderContextImpl::isProgramBinarySupported()
{
    // Both pointers must be present, as a binary that can be saved but not loaded, or the reverse,
    // is of no use. They are set only when probeExtensions() found the extension.
    return m_getProgramBinary != nullptr && m_programBinary != nullptr;
}

} // namespace zorv
