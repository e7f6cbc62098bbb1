/*
 * Draws one scene through OpenVG into an EGL surface and answers touch queries against it. start()
 * builds the connector, abstractor and layer list, subscribes to the processing events and lets
 * init() open the display and surface. Scene changes arrive in onProcessingResult() or
 * requestFrame(), pass through the pacer and end in renderFrame(), which draws the layers, swaps
 * and, when a remote viewer asked, reads the picture back. Frames and touch scenes take the same
 * render lock. shutdown() undoes start() while the surface still exists, and the destructor frees
 * what is left.
 */
#include "KlyOpenVGRenderer.h"

#include <mutex>
#include <stdio.h>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyFontResource.h"
#include "KlyImageResourceLoader.h"
#include "KlyInterfaceIds.h"
#include "KlyTextEngine.h"
#include "path/KlyPath.h"
#include "KlyModelContext.h"
#include "KlyOpenVGTrace.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyResourcer.h"
#include "KlySceneRoot.h"
#include "SceneConnectorImpl.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"
#include "kvg/KvgHost.h"
#include "loader/KlyInterfaceToken.h"
#include "system/KlyTime.h"
#include "system/KlyVersion.h"
#include "trace/KlyProfilingScope.h"
#include "zorv/RendererConfig.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace kly {
namespace openvg {

namespace {

unsigned const kProcessingGroup = 5;
unsigned const kProcessingResult = 2;
unsigned const kStepMarker = 1;

void trace(unsigned level, char const* text)
{
    kly::tracing::TraceChannel& channel = rendererTrace();
    // Tested before the string is built, so a disabled level costs no conversion.
    if (!channel.isEnabled(level))
        return;
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(channel, level, s);
}

KlyCoreRuntime* coreOf(KlySceneRoot* scene)
{
    KlyCoreContext* context = scene != nullptr ? scene->getWidgetContext() : nullptr;
    return context != nullptr ? context->getCoreRuntime() : nullptr;
}

// Asks the runtime for the resourcer interface first and falls back to the model context. The
// result can still be null, so users of m_context.resourcer test it.
KlyResourcer* resourcerOf(KlySceneRoot* scene)
{
    KlyCoreRuntime* core = coreOf(scene);
    if (core == nullptr)
        return nullptr;
    KlyResourcer* r = static_cast<KlyResourcer*>(core->getInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN));
    if (r == nullptr && core->getModelContext() != nullptr)
        r = core->getModelContext()->getResourcer();
    return r;
}

KlyCoreTimer* timerOf(KlySceneRoot* scene)
{
    KlyCoreRuntime* core = coreOf(scene);
    return core != nullptr ? static_cast<KlyCoreTimer*>(core->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN))
                           : nullptr;
}

// Appends zero bytes without emptying the buffer first, so it expects a fresh one. A size of zero
// counts as failure, which keeps m_buffers false for a scene without area.
bool resize(kly::memory::GrowArray<uint8_t>& buffer, size_t bytes)
{
    if (bytes == 0 || !buffer.tryReserve(bytes))
        return false;
    for (size_t i = 0; i < bytes; ++i)
        buffer.tryAppend(0);
    return true;
}

} // namespace

// One mutex for the renderers of this code, created on first use. It is not recursive:
// renderFrame() and TouchEvaluator::evaluate() both take it, so neither may be called while it is
// held.
std::mutex& renderLock()
{
    static std::mutex lock;
    return lock;
}

// --- pacer ------------------------------------------------------------------------

FramePacer::FramePacer(int32_t maxFPS, KlyCoreTimer* timer, KlyFunctor0<void> const& task)
    : m_timer(timer), m_task(task), m_period(maxFPS > 0 ? 1000u / static_cast<uint32_t>(maxFPS) : 0u)
{
}

// Runs when the delayed timer expires. The handle is forgotten before the task starts, so a
// cancel() from inside the task does not touch a timer that has already fired, and a run() can
// schedule the next one.
void FramePacer::fire()
{
    m_handle = 0;
    m_last = KlyTime::getCurrentTime();
    m_scheduled = false;
    m_task();
}

// Runs the task at once when the period since the last run has passed. Otherwise it sets one timer
// for the rest of the period, and further calls join that pending run.
void FramePacer::run()
{
    // The period is in whole milliseconds: 60 frames per second give 1000 / 60 = 16. No limit, or
    // one above 1000, gives 0 and therefore no pacing.
    if (m_period == 0 || m_timer == nullptr)
    {
        m_task();
        return;
    }
    uint32_t const now = KlyTime::getCurrentTime();
    if (m_first)
    {
        m_first = false;
        m_last = now;
        m_task();
        return;
    }
    // Unsigned subtraction keeps the elapsed time right when the clock wraps around.
    if (now - m_last < m_period)
    {
        if (m_scheduled)
            return;
        // With the last run at 1000, a period of 16 and now at 1005, the delay is 1000 + 16 - 1005
        // = 11 ms.
        uint32_t handle = m_timer->createTimer(m_last + m_period - now,
                                               KlyFunctor0<void>::fromCallable([this]() { fire(); }));
        // A zero handle means no timer was made. m_scheduled then stays false, so the next run()
        // tries again instead of waiting for a timer that does not exist.
        if (handle != 0)
        {
            m_handle = handle;
            m_scheduled = true;
        }
        return;
    }
    // A timer may still be pending although its period is over. It is dropped here, otherwise the
    // task would run a second time right after this one.
    cancel();
    m_last = now;
    m_task();
}

void FramePacer::cancel()
{
    if (m_handle != 0 && m_timer != nullptr)
        m_timer->cancelTimer(m_handle);
    m_handle = 0;
    m_scheduled = false;
}

// --- touch ------------------------------------------------------------------------

TouchEvaluator::TouchEvaluator(KlyRenderer& list, VgCalls& vg, EGLCommands& egl, KlySurfaceFactory& factory,
                               KlyEGLSurfaceImpl* window)
    : m_list(list), m_vg(vg), m_egl(egl), m_factory(factory), m_window(window)
{
}

TouchEvaluator::~TouchEvaluator()
{
    // The surface was created on top of the image, so it goes first.
    if (m_surface != nullptr)
        m_factory.destroySurface(m_surface);
    if (m_image != VG_INVALID_HANDLE)
        m_vg.vgDestroyImage(m_image);
}

// Creates the off-screen surface on the first touch that needs it and reuses it afterwards. A
// window that is not initialised yet is no lasting failure, so a later touch may try again.
bool TouchEvaluator::makeSurface()
{
    if (m_surface != nullptr)
        return m_surface->valid();
    if (m_failed || m_window == nullptr || !m_window->initialised())
        return false;
    // Set before the attempt and cleared only at its end. Each early return below therefore leaves
    // it set, and a setup that failed is not repeated for every touch.
    m_failed = true;
    // The touch colours need 8 bits in each colour channel.
    EGLint red = 0, green = 0, blue = 0;
    m_egl.eglGetConfigAttrib(m_window->eglDisplay(), m_window->eglConfig(), EGL_RED_SIZE, &red);
    m_egl.eglGetConfigAttrib(m_window->eglDisplay(), m_window->eglConfig(), EGL_GREEN_SIZE, &green);
    m_egl.eglGetConfigAttrib(m_window->eglDisplay(), m_window->eglConfig(), EGL_BLUE_SIZE, &blue);
    if (red != 8 || green != 8 || blue != 8)
        return false;
    // Creating an OpenVG image needs a current context, and the window's is used.
    m_window->makeCurrent();
    m_image = m_vg.vgCreateImage(VG_sRGBA_8888, m_list.width(), m_list.height(), VG_IMAGE_QUALITY_NONANTIALIASED);
    if (m_image == VG_INVALID_HANDLE)
        return false;
    // EGL takes the OpenVG image handle as a client buffer, so whatever is drawn into this surface
    // lands in m_image.
    m_surface = m_factory.createSurface(reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(m_image)),
                                        m_window->eglConfig(), m_window->eglDisplay(), m_egl, 0);
    if (m_surface == nullptr || !m_surface->valid())
        return false;
    m_height = m_list.height();
    m_failed = false;
    return true;
}

// Settles a touch by colour: widgets are drawn off-screen in colours that identify them, and the
// pixel under the finger names the widget. When the list needs no such scene, or the surface
// cannot be had, the abstractor's candidate is returned unchanged.
KlyWidgetModel* TouchEvaluator::evaluate(uint16_t x, uint16_t y, KlyWidgetModel* found)
{
    if (!m_list.needsTouchScene(found))
    {
        trace(kly::tracing::TraceLevelInfo, "Touch hint: No touch scene needed.");
        return found;
    }
    trace(kly::tracing::TraceLevelInfo,
          "Touch hint: Evaluated widget by the scene abstractor may not be the correct touched one -> Further "
          "evaluation in off-screen touch scene has to be done which can have performance impact.");
    // The touch scene draws like a frame: vector images fill the caches all
    // renderers share on their first drawing, so it holds the render lock.
    std::lock_guard<std::mutex> hold(renderLock());
    if (!makeSurface())
        return found;
    // A point outside the touch image hits nothing. The test also keeps the row computed below
    // from going negative.
    if (x >= m_list.width() || y >= m_height)
        return nullptr;
    m_list.processChanges(false);
    if (!m_surface->makeCurrent())
    {
        // Nothing to read from: the abstractor's answer stands.
        if (m_window != nullptr)
            m_window->makeCurrent();
        return found;
    }
    // The image keeps its content between touches, so it is drawn again only when the list reports
    // it as outdated.
    if (m_list.dirty())
    {
        m_list.drawTouchScene();
        ++m_drawings;
    }
    uint32_t pixel = 0;
    // OpenVG counts rows from the bottom, touches count from the top: with a height of 480, touch
    // row 0 is read from row 479.
    m_vg.vgReadPixels(&pixel, 4, VG_sARGB_8888, x, m_height - 1 - y, 1, 1);
    // Later OpenVG calls expect the window's surface, so it is made current again before
    // returning.
    if (m_window != nullptr)
        m_window->makeCurrent();
    // In this format the low 16 bits are green and blue. A pixel of 0xFF000102 gives 0x0102, which
    // is 258.
    return m_list.touchWidget(pixel & 0xFFFFu);
}

// --- renderer ---------------------------------------------------------------------

KlyOpenVGRenderer::KlyOpenVGRenderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote,
                                     zorv::RendererConfig const& config, KlyShutdownRequester* requester,
                                     KlyRendererDisplayFactory* displayFactory, KlyImageResourceLoader* images,
                                     VgApi const& api)
    : m_callbacks(*this), m_scene(scene), m_remote(remote), m_config(config), m_requester(requester),
      m_displayFactory(displayFactory), m_vg(api), m_egl(api), m_context(m_vg), m_link(scene, this), m_font(m_vg),
      m_list(scene, m_context), m_fps(zorv::createFpsOutput(config.showFPS)),
      m_pacer(config.maxFPS, timerOf(scene), KlyFunctor0<void>::fromCallable([this]() { renderFrame(); })),
      m_surfaceHeight(static_cast<uint16_t>(config.height))
{
    m_context.resourcer = resourcerOf(scene);
    m_context.images = images;
    m_context.font = &m_font;
    zorv::VisualSceneProperties properties;
    properties.resolve(scene);
    kly::container::String name;
    properties.readText(scene, zorv::VisualSceneProperties::kName, name);
    m_caption = zorv::WindowCaption::make(m_config, name.getUTF8());
    char banner[128];
    snprintf(banner, sizeof banner, "%s %s - OpenVG 1.1 Renderer (0x%x)", zorv::WindowCaption::kProductText,
             kly_get_version_string(), static_cast<unsigned>(config.sceneId));
    m_banner.appendUTF8(banner);
    if (m_context.resourcer != nullptr)
    {
        KlyPath font(m_context.resourcer->getBasePath(), kly::container::String("monitoring/PT_Sans_Narrow.ttf"));
        m_fontPath.append(font.getString());
    }
    // Read-back buffers are needed only for the remote framebuffer: one whole picture at four
    // bytes per pixel, and one row used for swapping. If either is missing, m_buffers stays false
    // and no frame is read back.
    if ((m_config.windowFlags & zorv::kWindowEnableRemoteFramebuffer) != 0 && m_remote != nullptr)
    {
        size_t const w = static_cast<uint16_t>(config.width), h = static_cast<uint16_t>(config.height);
        m_buffers = resize(m_frameBuffer, w * h * 4) && resize(m_lineBuffer, w * 4);
        if (!m_buffers)
            trace(TraceLevelError, "[KlyOpenVGRenderer::KlyOpenVGRenderer] Critical: m_Varnok_frameBuffer or "
                                   "m_Varnok_lineBuffer is NULL.");
    }
}

KlyOpenVGRenderer::~KlyOpenVGRenderer()
{
    // Comes first because it needs the surface and the link. The clear and release after it also
    // cover a renderer that was never started, for which shutdown() skips its main part.
    shutdown();
    m_list.clear();
    m_context.release();
    if (m_fps != nullptr)
        zorv::destroyFpsOutput(m_fps);
    m_fps = nullptr;
    delete m_connector;
    m_connector = nullptr;
    delete m_display;
    m_display = nullptr;
    // The EGL surface was created on this window, so it may go only after shutdown() has destroyed
    // the surface.
    if (m_memoryWindow != 0)
        kvgDestroyMemoryWindow(m_memoryWindow);
}

void KlyOpenVGRenderer::requestShutdown(bool failed)
{
    if (m_requester != nullptr)
        m_requester->requestShutdown(failed);
}

// Builds everything in dependency order: the connector, the abstractor that needs it, then the
// list that needs both. Without an event system it returns before anything has been acquired.
bool KlyOpenVGRenderer::start(KlyWorkLoop* modelWorkLoop, zorv::GlyphCacheSettings const&)
{
    KlyCoreRuntime* core = coreOf(m_scene);
    KlyInternalEventSystemImpl* events = core != nullptr ? core->getEventSystem() : nullptr;
    if (events == nullptr)
        return false;
    m_workLoop = modelWorkLoop;
    // Set before anything is acquired, because shutdown() cleans up only in this state. A start
    // that fails halfway is thus still undone completely.
    m_state = kRunning;
    // Paired with the release in shutdown(), which tests the same two pointers.
    if (m_context.images != nullptr && m_context.resourcer != nullptr)
        m_context.images->retain(m_context.resourcer);
    m_connector = m_link.createConnector(static_cast<uint16_t>(m_config.width), static_cast<uint16_t>(m_config.height),
                                         SceneConnectorImpl::CapabilityOpenVGSet);
    SceneAbstractorImpl* abstractor =
        m_connector != nullptr ? m_link.createAbstractor(m_connector, &m_list, 0, m_config.editModeActive != 0) : nullptr;
    m_list.init(m_config.width, m_config.height, m_config.resourceCacheSize, m_connector,
                static_cast<OpenVGSceneAbstractor*>(abstractor));
    m_font.setTextEngine(static_cast<KlyTextEngine*>(core->getInterface(KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN)));
    if (m_connector != nullptr && abstractor != nullptr && m_scene != nullptr)
    {
        m_scene->addSceneListener(m_connector->sceneListener());
        // The widgets already in the scene: each child of the scene widget
        // enters as an added subtree (a walk starts below the scene widget).
        KlyWidgetModel* root = m_connector->getSceneRoot();
        uint16_t n = root != nullptr ? m_connector->getChildCount(root) : 0;
        for (uint16_t i = 0; i < n; ++i)
        {
            KlyWidgetModel* child = m_connector->getChild(root, i);
            if (child != nullptr)
                m_connector->sceneListener()->widgetAdded(child, m_connector->creationRecord());
        }
    }
    // One flag per subscription: shutdown undoes exactly those that were made.
    m_subscribedResult = events->SubscribeNotify(SubscribeToEvent, kProcessingGroup, kProcessingResult, this,
                                                 KlyFunctor0<void>::fromCallable([this]() { onProcessingResult(); }));
    // The address of m_stepInProgress serves as the subscriber here, while the result event uses
    // this. Unsubscribing has to pass the same pointers again.
    m_subscribedStep = events->SubscribeNotify(SubscribeToEvent, kProcessingGroup, kStepMarker, &m_stepInProgress,
                                               KlyFunctor0<void>::fromCallable([this]() { onStepMarker(); }));
    if (!init())
    {
        requestShutdown(false);
        return false;
    }
    // Reading the error also clears it, so errors left over from setup are not blamed on the first
    // frame.
    m_vg.vgGetError();
    drawingState();
    return true;
}

// Opens the display, then the EGL surface on it, then the touch evaluator that borrows this
// surface. Each failure is traced and returns false, which makes start() request a shutdown.
bool KlyOpenVGRenderer::init()
{
    if (m_displayFactory == nullptr)
    {
        trace(TraceLevelError, "[KlyOpenVGRenderer::init] Unable to create KlyOpenVGDisplay");
        return false;
    }
    KlyRendererDisplayDescription d;
    zorv::describeWindow(m_config, d);
    d.callbacks = &m_callbacks;
    d.shutdownRequester = m_requester;
    d.workLoop = m_workLoop;
    d.caption = m_caption;
    d.option = 2;
    m_display = m_displayFactory->createDisplay(1, d);
    if (m_display == nullptr)
    {
        trace(TraceLevelError, "[KlyOpenVGRenderer::init] Unable to create KlyOpenVGDisplay");
        return false;
    }
    if (!m_display->isCreated())
    {
        m_display->release();
        delete m_display;
        m_display = nullptr;
        trace(TraceLevelError, "[KlyOpenVGRenderer::init] Unable to create window");
        return false;
    }
    m_config.colorMode = 1;
    // Headless displays answer 0 for the native window: a memory window of
    // the scene's size stands in.
    if (m_memoryWindow == 0)
        m_memoryWindow = kvgCreateMemoryWindow(m_config.width, m_config.height);
    KlySurfaceDescription s;
    s.type = 1;
    s.colorMode = 1;
    s.vsync = d.verticalSync;
    m_surface = m_surfaces.createSurface(s, m_display, m_egl, static_cast<EGLNativeWindowType>(m_memoryWindow));
    if (m_surface == nullptr || !m_surface->initialised())
    {
        if (m_surface != nullptr)
            m_surfaces.destroySurface(m_surface);
        m_surface = nullptr;
        trace(TraceLevelError, "[KlyOpenVGRenderer::init] Unable to init OpenVG");
        m_display->release();
        return false;
    }
    // The real surface height can differ from the configured one. mapToScene() and readBack() work
    // with this value.
    m_surfaceHeight = m_surface->surfaceHeight();
    m_touch = new (std::nothrow) TouchEvaluator(m_list, m_vg, m_egl, m_surfaces, m_surface);
    if (m_link.abstractor() != nullptr)
        m_link.abstractor()->setTouchHandler(m_touch);
    return true;
}

// Sets the stroke defaults and coordinate system that drawing relies on. It is repeated for each
// frame and for the overlay, because layers and the overlay may leave other settings or a shifted
// matrix behind.
void KlyOpenVGRenderer::drawingState()
{
    m_vg.vgSeti(VG_STROKE_CAP_STYLE, VG_CAP_BUTT);
    m_vg.vgSeti(VG_STROKE_JOIN_STYLE, VG_JOIN_MITER);
    m_vg.vgSetf(VG_STROKE_MITER_LIMIT, 4.0f);
    m_vg.vgSetf(VG_STROKE_LINE_WIDTH, 1.0f);
    m_vg.vgSeti(VG_RENDERING_QUALITY, VG_RENDERING_QUALITY_BETTER);
    // Matrices are given column by column. This one maps y to height - y, turning the scene's
    // top-down rows into OpenVG's bottom-up ones: at a height of 480, y = 10 lands at 470.
    float const flip[9] = {1, 0, 0, 0, -1, 0, 0, static_cast<float>(m_config.height), 1};
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    m_vg.vgLoadMatrix(flip);
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    m_vg.vgLoadMatrix(flip);
    // Path mode is left selected on purpose: vgTranslate() in drawOverlay() acts on whichever
    // matrix is selected.
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    m_vg.vgSeti(VG_COLOR_TRANSFORM, VG_FALSE);
}

kly::tracing::TraceChannel& renderingProfile()
{
    static kly::tracing::TraceChannel channel("KLYPRF_Rendering", 76, 0);
    return channel;
}

kly::tracing::TraceChannel& preProcessProfile()
{
    static kly::tracing::TraceChannel channel("KLYPRF_Rendering_PreProcess", 77, 0);
    return channel;
}

// Takes over the changes of a finished processing step and asks for a frame if something changed
// or a remote viewer waits. After shutdown has begun, changes are still taken over but no frame
// follows.
void KlyOpenVGRenderer::onProcessingResult()
{
    KlyProfilingScope rendering(renderingProfile(), kly::tracing::TraceLevelProfiling);
    KlyProfilingScope preProcess(preProcessProfile(), kly::tracing::TraceLevelProfiling);
    // Taking over changes can touch OpenVG objects, which belong to this surface's context.
    if (m_surface != nullptr && m_surface->initialised())
        m_surface->makeCurrent();
    m_list.processChanges(true);
    if (m_state == kRunning)
    {
        bool const viewer = m_buffers && m_remote != nullptr && m_remote->isRequested();
        if (m_list.changed() || viewer)
            m_pacer.run();
    }
    // Cleared last, so a requestFrame() made during the step only marks the list as changed. The
    // test above then picks that mark up, and the step leads to one pacer run instead of two.
    m_stepInProgress = false;
}

// Marks the list as changed even when no frame can be run now, so the request is not lost while a
// processing step is under way. The result tells whether the renderer is running.
bool KlyOpenVGRenderer::requestFrame()
{
    m_list.setChanged(true);
    if (m_state == kRunning && !m_stepInProgress)
        m_pacer.run();
    return isRunning();
}

void KlyOpenVGRenderer::renderFrame()
{
    std::lock_guard<std::mutex> hold(renderLock());
    bool const viewer = m_buffers && m_remote != nullptr && m_remote->isRequested();
    // Tested again here because the pacer may call this long after the request, when the state,
    // the changes or the surface can be different.
    if (m_state != kRunning || !(m_list.changed() || viewer) || m_surface == nullptr || !m_surface->initialised())
        return;
    zorv::ProfileScope::record(KLYPRF_Rendering_Render, 1);
    m_surface->makeCurrent();
    if (m_fps != nullptr)
    {
        m_fps->renderReset();
        m_fps->renderBegin();
    }
    // Undoes the shift that the previous frame's overlay left in the path matrix.
    drawingState();
    float const clear[4] = {0, 0, 0, 0};
    m_vg.vgSetfv(VG_CLEAR_COLOR, 4, clear);
    m_vg.vgClear(0, 0, m_config.width, m_config.height);
    for (int i = 0; i < KlyRenderer::kLayers; ++i)
        if (m_list.hasLayer(i))
            m_list.drawLayer(i);
    if (m_fps != nullptr)
    {
        // The render time is closed before the overlay is drawn, so the displayed figures do not
        // include the cost of displaying them. update() runs first so that the overlay shows this
        // frame's numbers.
        m_fps->renderEnd();
        m_fps->update();
        if (m_config.showFPS == 1 || m_config.showFPS == 3)
            drawOverlay();
        m_fps->print();
        m_fps->swapReset();
        m_fps->swapBegin();
    }
    zorv::ProfileScope::record(KLYPRF_Rendering_Render, 0);
    {
        zorv::ProfileScope swap(KLYPRF_Rendering_SwapBuffer);
        m_surface->swap();
        if (m_fps != nullptr)
            m_fps->swapEnd();
    }
    m_list.setChanged(false);
    ++m_frames;
    // Uses the answer from the start of the frame, so a viewer that asks in the meantime is served
    // by a later one.
    if (viewer)
        readBack();
}

// Copies the picture into m_frameBuffer, turns it upside down and sends it with the names and
// quads of the scene. The buffer was sized from the configuration, and the height is capped to it,
// so the read fits.
void KlyOpenVGRenderer::readBack()
{
    uint32_t const w = static_cast<uint16_t>(m_config.width);
    // The surface may be shorter than the configuration: never past it.
    uint32_t const h = m_surfaceHeight < static_cast<uint16_t>(m_config.height) ? m_surfaceHeight
                                                                               : static_cast<uint16_t>(m_config.height);
    if (!m_buffers || w == 0 || h == 0)
        return;
    m_surface->makeCurrent();
    uint8_t* pixels = m_frameBuffer.data();
    m_vg.vgReadPixels(pixels, static_cast<VGint>(w * 4), VG_sABGR_8888, 0, 0, static_cast<VGint>(w),
                      static_cast<VGint>(h));
    if (w > 1 || h > 1)
    {
        uint8_t* line = m_lineBuffer.data();
        // OpenVG delivers the bottom row first, while the frame is announced as top row first.
        // Rows are swapped in pairs from the outside in: with 5 rows, 0 and 4 then 1 and 3 change
        // places, and row 2 stays.
        for (uint32_t i = 0; i < h / 2; ++i)
        {
            uint8_t* a = pixels + i * w * 4;
            uint8_t* b = pixels + (h - 1 - i) * w * 4;
            memcpy(line, a, w * 4);
            memcpy(a, b, w * 4);
            memcpy(b, line, w * 4);
        }
    }
    uint32_t const key = m_config.sceneId;
    KlyChunkStringArray names;
    KlyChunkArray<uint32_t> quads;
    // Collected only when the receiver accepts this scene; otherwise both lists are sent empty.
    if (m_remote->acceptsScene(key))
    {
        kly::memory::GrowArray<kly::container::String> n;
        kly::memory::GrowArray<int32_t> q;
        collectRemoteScene(n, q);
        for (kly::container::String const& s : n)
            names.AppendStringEx(s);
        for (int32_t v : q)
            quads.Append(static_cast<uint32_t>(v));
    }
    KlyRemoteFrameInfo frame;
    frame.format = 9;
    frame.width = static_cast<uint16_t>(w);
    frame.height = static_cast<uint16_t>(h);
    frame.stride = w * 4;
    frame.rowOrder = KLY_REMOTE_FRAME_TOP_ROW_FIRST;
    // Points into m_frameBuffer, which the next read-back overwrites.
    frame.pixels = pixels;
    if (m_scene != nullptr)
        m_scene->callSceneCallback();
    m_remote->sendFrame(key, frame, names, quads);
}

// Draws a shaded bar along the bottom edge with the frame figures on the left and the product
// banner on the right. Banner, bar and paint are built once and kept, while the figures are laid
// out anew on each call.
void KlyOpenVGRenderer::drawOverlay()
{
    zorv::KlyFpsBasicRender* fps = static_cast<zorv::KlyFpsBasicRender*>(m_fps);
    if (!m_overlayFontTried)
    {
        m_overlayFontTried = true;
        // The file is opened only to learn whether it can be read. The outcome is remembered, so a
        // missing font is reported once and not for every frame.
        FILE* f = m_fontPath.isEmpty() ? nullptr : fopen(m_fontPath.getUTF8(), "rb");
        m_overlayFontUsable = f != nullptr;
        if (f != nullptr)
            fclose(f);
        else
            zorv::traceText(KLY_Renderer, TraceLevelError,
                            "[KlyFpsBasicRender::initializeFontResourceHandle] font resource retrieval failed "
                            "with error code 3");
    }
    if (!m_overlayFontUsable || fps == nullptr)
        return;
    // The size follows the window height.
    uint32_t const lines = static_cast<uint16_t>(m_config.height) / 40u;
    // One fortieth of the height, held between 10 and 40: a height of 480 gives 12, 300 gives 7
    // and is raised to 10, 2000 gives 50 and is lowered to 40.
    KlyFontFile font(m_fontPath, lines < 10 ? 10 : (lines > 40 ? 40 : lines));
    int32_t const w = static_cast<uint16_t>(m_config.width), h = static_cast<uint16_t>(m_config.height);
    drawingState();
    // The figures' path is reused. Clearing removes its old segments and also resets its
    // capabilities, so appending has to be granted again.
    if (m_textPath == VG_INVALID_HANDLE)
        m_textPath = m_vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0,
                                       VG_PATH_CAPABILITY_APPEND_TO);
    else
        m_vg.vgClearPath(m_textPath, VG_PATH_CAPABILITY_APPEND_TO);
    KlyOpenVGTextDescription d;
    d.boxWidth = w;
    d.boxHeight = h - 2;
    d.maxLineCount = 1;
    d.verticalAlignment = 2;
    int32_t width = 0;
    // Has to precede the bar below, whose size comes from the banner height measured here.
    if (m_bannerPath == VG_INVALID_HANDLE && !m_banner.isEmpty())
    {
        m_bannerPath = m_vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0,
                                         VG_PATH_CAPABILITY_APPEND_TO);
        d.text = m_banner;
        d.path = m_bannerPath;
        d.horizontalAlignment = 2;
        if (m_bannerPath != VG_INVALID_HANDLE)
            m_font.drawText(&font, KLY_RESOURCE_OK, d, width, m_bannerHeight);
    }
    if (m_backgroundPath == VG_INVALID_HANDLE)
    {
        m_backgroundPath = m_vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32, 1.0f, 0.0f, 6, 6,
                                             VG_PATH_CAPABILITY_APPEND_TO);
        if (m_backgroundPath != VG_INVALID_HANDLE)
        {
            VGubyte const segments[] = {VG_MOVE_TO_ABS,  VG_HLINE_TO_REL, VG_VLINE_TO_REL,
                                        VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_CLOSE_PATH};
            int32_t const g = m_bannerHeight;
            // A rectangle over the full width, from two units above the banner down to the lower
            // edge. With h = 480 and g = 14 it starts at y = 464, runs w to the right and 16 down
            // to 480, then returns to x = 0 and y = 464.
            int32_t const coords[] = {0, h - g - 2, w, g + 2, 0, h - g - 2};
            m_vg.vgAppendPathData(m_backgroundPath, 6, segments, coords);
            // The bar is complete, so the right to append is given up.
            m_vg.vgRemovePathCapabilities(m_backgroundPath, VG_PATH_CAPABILITY_APPEND_TO);
        }
    }
    if (m_overlayPaint == VG_INVALID_HANDLE)
        m_overlayPaint = m_vg.vgCreatePaint();
    if (m_textPath == VG_INVALID_HANDLE || m_overlayPaint == VG_INVALID_HANDLE)
        return;
    // The description is used a second time: box and vertical alignment stay, while text, path and
    // horizontal alignment are replaced.
    d.text = kly::container::String(fps->text());
    d.path = m_textPath;
    d.horizontalAlignment = 0;
    int32_t textHeight = 0;
    m_font.drawText(&font, KLY_RESOURCE_OK, d, width, textHeight);
    m_vg.vgSetPaint(m_overlayPaint, VG_FILL_PATH | VG_STROKE_PATH);
    float const shade[4] = {0, 0, 0, 0.35f};
    m_vg.vgSetParameterfv(m_overlayPaint, VG_PAINT_COLOR, 4, shade);
    if (m_backgroundPath != VG_INVALID_HANDLE)
        m_vg.vgDrawPath(m_backgroundPath, VG_FILL_PATH);
    m_vg.vgSetColor(m_overlayPaint, 0xFFFFFFFFu);
    // Shifts add up in the matrix: -2 keeps the banner off the right edge, and +4 on top gives +2,
    // which keeps the figures off the left edge. The shift remains until drawingState() loads the
    // matrix again.
    m_vg.vgTranslate(-2, 0);
    if (m_bannerPath != VG_INVALID_HANDLE)
        m_vg.vgDrawPath(m_bannerPath, VG_FILL_PATH);
    m_vg.vgTranslate(4, 0);
    m_vg.vgDrawPath(m_textPath, VG_FILL_PATH);
}

// Must run while the surface's context still exists. The handles are reset, so a second call does
// nothing and drawOverlay() would build the objects anew.
void KlyOpenVGRenderer::destroyOverlay()
{
    for (VGPath* p : {&m_textPath, &m_backgroundPath, &m_bannerPath})
    {
        if (*p != VG_INVALID_HANDLE)
            m_vg.vgDestroyPath(*p);
        *p = VG_INVALID_HANDLE;
    }
    if (m_overlayPaint != VG_INVALID_HANDLE)
        m_vg.vgDestroyPaint(m_overlayPaint);
    m_overlayPaint = VG_INVALID_HANDLE;
}

// Takes the renderer apart in the reverse sense of start(). The main part runs once, guarded by
// the state, so the destructor can call this again after an explicit shutdown.
void KlyOpenVGRenderer::shutdown()
{
    if (m_state == kRunning)
    {
        // Set first, so renderFrame() and requestFrame() refuse new work during the teardown.
        // Cancelling the pacer then removes a timer that would call back into this object.
        m_state = kStopping;
        m_pacer.cancel();
        destroyOverlay();
        m_link.detachConnector();
        // The abstractor must let go of the evaluator before it is deleted. The evaluator in turn
        // borrows the window surface, so it goes before that surface.
        if (m_link.abstractor() != nullptr)
            m_link.abstractor()->setTouchHandler(nullptr);
        delete m_touch;
        m_touch = nullptr;
        // Render objects hold paths, paints and images of this surface's context.
        m_list.clear();
        m_context.release();
        // The resourcer's image objects go with the last renderer of its scenes.
        if (m_context.images != nullptr && m_context.resourcer != nullptr)
            m_context.images->release(m_context.resourcer);
        // Follows the removal of everything that was created in its context.
        if (m_surface != nullptr)
        {
            m_surface->release();
            m_surfaces.destroySurface(m_surface);
            m_surface = nullptr;
        }
        if (m_display != nullptr)
            m_display->release();
        m_state = kStopped;
        KlyCoreRuntime* core = coreOf(m_scene);
        KlyInternalEventSystemImpl* events = core != nullptr ? core->getEventSystem() : nullptr;
        // Only subscriptions that succeeded are undone, with the same subscriber pointers start()
        // used.
        if (events != nullptr && m_subscribedResult)
            events->Unsubscribe(SubscribeToEvent, kProcessingGroup, kProcessingResult, this);
        if (events != nullptr && m_subscribedStep)
            events->Unsubscribe(SubscribeToEvent, kProcessingGroup, kStepMarker, &m_stepInProgress);
        m_subscribedResult = m_subscribedStep = false;
    }
    // Outside the state check, so it also runs for a renderer that was never started.
    if (m_fps != nullptr)
        m_fps->shutdown();
}

void KlyOpenVGRenderer::renew(uintptr_t)
{
    trace(TraceLevelWarning, "[KlyOpenVGRenderer::renewContextsAndEnableRendering] Not implemented for OpenVG");
}

void KlyOpenVGRenderer::disable()
{
    trace(TraceLevelWarning, "[KlyOpenVGRenderer::disableRenderingAndCleanup] Not implemented for OpenVG");
}

KlyWidgetModel* KlyOpenVGRenderer::touchAt(uint16_t x, uint16_t y)
{
    SceneAbstractorImpl* a = m_link.abstractor();
    return a != nullptr ? a->evaluateTouch(x, y) : nullptr;
}

// Turns a window row into a scene row. The scene is drawn against the lower edge of the surface,
// so a taller surface has unused rows above it, and points there are refused.
bool KlyOpenVGRenderer::mapToScene(int32_t& x, int32_t& y)
{
    int32_t const s = m_surfaceHeight, h = m_config.height;
    if (h < s && y < s - h)
        return false;
    // With a surface of 600 and a scene of 480, row 130 becomes 130 + 480 - 600 = 10, while row
    // 100 lies in the upper 120 rows and was rejected above.
    y = y + h - s;
    (void)x;
    return true;
}

bool KlyOpenVGRenderer::adjustPoint(int32_t& x, int32_t& y)
{
    // Works on copies, so the caller's point stays as it was when it lies outside the scene.
    int32_t mx = x, my = y;
    if (!mapToScene(mx, my))
        return false;
    x = mx;
    y = my;
    return true;
}

void KlyOpenVGRenderer::collectRemoteScene(kly::memory::GrowArray<kly::container::String>& names,
                                           kly::memory::GrowArray<int32_t>& quads)
{
    SceneAbstractorImpl* a = m_link.abstractor();
    // Without an abstractor both lists stay as the caller passed them.
    if (a != nullptr)
        a->collectNamesAndQuads(names, quads);
}

} // namespace openvg
} // namespace kly
