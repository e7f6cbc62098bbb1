/*
 * Drives a scene from its widgets to the screen. The context, store, widget renderers and overlay
 * are built together by initSubsystems, from start or from a later renew, and a non-null m_context
 * is the sign that they can be used. Each frame walks the widget tree into a table, turns the
 * table into commands, sorts them and executes them against the context, with m_state carried from
 * one execution to the next. Buffers and tables live in the frame allocator, so that work is
 * enclosed by beginFrame and endFrame.
 */
#include "renderer/Renderer.h"

#include <new>
#include <stdio.h>

#include "GlesTrace.h"
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyInterfaceIds.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyResourcer.h"
#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "commands/FrameCommands.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyLog.h"
#include "rendercontext/RenderContextImpl.h"
#include "renderer/RendererTrace.h"
#include "system/KlyTime.h"
#include "trace/KlyProfilingScope.h"
#include "zorv/LabelProcessor.h"
#include "zorv/TouchResolver.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace gles20 {

namespace {

char const kTag[] = "Renderer.cpp";
unsigned const kProfiling = 16;
// The largest index value of the render context, the draw order counter's
// start when the capabilities are not known.
uint32_t const kDefaultLargestIndex = 0xFFFE;

// The first argument is the factory's data, which the system functions do not need. The window
// found through the display only decides the surface kind; create still gets the window as it was
// passed, even when that is 0.
RenderContext* createSystemContext(void*, Allocator& allocator, RenderContextDescription const& description,
                                   KlyRendererDisplay* display, gl::NativeWindow window)
{
    GlesApi const* api = systemGlesApi();
    if (api == nullptr)
        return RenderContextImpl::create(allocator, description, display, window);
    gl::NativeWindow own = window;
    if (own == 0 && display != nullptr)
        display->getProperty(0, &own, sizeof own);
    // A display without a native window (a host that offers none): the
    // frame goes to a pbuffer of the display's size.
    RenderContextImpl::SurfaceKind kind = own == 0 ? RenderContextImpl::kPbufferSurface : RenderContextImpl::kWindowSurface;
    return RenderContextImpl::create(allocator, description, display, window, *api, kind);
}

void destroySystemContext(void*, Allocator& allocator, RenderContext* context)
{
    // The cast holds because the factory pairs this function with createSystemContext, which makes
    // RenderContextImpl objects and nothing else.
    RenderContextImpl::destroy(allocator, static_cast<RenderContextImpl*>(context));
}

void appendNumber(kly::container::String& s, unsigned long value)
{
    // A 64-bit value has at most 20 decimal digits, so 24 bytes leave room for them and the
    // terminating zero.
    char digits[24];
    snprintf(digits, sizeof digits, "%lu", value);
    s.appendUTF8(digits);
}

} // namespace

RenderContextFactory RenderContextFactory::system()
{
    RenderContextFactory f;
    f.create = createSystemContext;
    f.destroy = destroySystemContext;
    return f;
}

// Only ties the members together: m_core gets references to the four widget renderers, and no
// context is made until initSubsystems runs.
Renderer::Renderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
                   KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
                   FormatRecognizerTable& recognizers, RenderContextFactory contexts)
    : RendererFront(scene, remote, config, requester, displayFactory, recognizers, "OpenGLRenderer"),
      m_contexts(contexts), m_context(nullptr), m_store(m_memory.resourceHeap()),
      m_core(m_rectangles, m_images, m_labels, m_models), m_overlayReady(false), m_window(0), m_started(false)
{
}

Renderer::~Renderer()
{
    // The scene outlives its renderer: its widgets lose their caches now.
    leaveScene();
    // The context was created with m_display, so it has to go before the display is deleted below.
    releaseSubsystems();
    // Without a context releaseSubsystems returns at once and releases no pending caches, so some
    // can still be waiting here.
    m_pendingRelease.dropAll();
    // The display's destructor asks for a shutdown that is not critical.
    delete m_display;
    m_display = nullptr;
    m_memory.frame().releaseAll();
}

// --- start and stop --------------------------------------------------------------

bool Renderer::start(KlyWorkLoop* modelWorkLoop, GlyphCacheSettings const& glyphCache)
{
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling ZORVOpenGLES20::start");
    subscribeFrames(modelWorkLoop);
    // From here on a renew may build the subsystems itself; before this it only stores its window.
    m_started = true;
    // Every glyph cache of this run, also one a renew makes, has these.
    m_labels.setGlyphCache(glyphCache.width, glyphCache.height, glyphCache.count);
    // A renew that came before the start left only its window: the
    // subsystems are made here once, on the model work loop.
    if (m_context == nullptr && !initSubsystems(m_window))
        return false;
    // Widgets the scene held before this renderer listened were never
    // announced: they get their caches now.
    cacheScene();
    return true;
}

void Renderer::shutdown()
{
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling gles20::Renderer::shutdown");
    // Frames stop first, so that none is asked for while the subsystems are being taken down.
    unsubscribeFrames();
    m_started = false;
    // Caches and their GPU objects go with the subsystems.
    removeScene();
    releaseSubsystems();
    // The display object itself stays: the destructor deletes it, and a later
    // createDisplayAndContext takes it up again instead of making a new one.
    if (m_display != nullptr)
        m_display->release();
    m_memory.frame().releaseAll();
}

// The window is stored in every case, but the subsystems are built only between start and shutdown
// and only when there is no context. A running renderer therefore keeps its present surface: to
// move it to another window, disableRenderingAndCleanup has to come first.
void Renderer::renewContextsAndEnableRendering(gl::NativeWindow window)
{
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling gles20::Renderer::renewContextsAndEnableRendering");
    m_window = window;
    if (m_context != nullptr || !m_started)
        return;
    if (initSubsystems(window))
        cacheScene();
}

// Unlike shutdown, this leaves m_started and the frame subscription alone. Frames that arrive
// meanwhile are skipped for want of a context, and the next renew builds everything again.
void Renderer::disableRenderingAndCleanup()
{
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling gles20::Renderer::disableRenderingAndCleanup");
    removeScene();
    releaseSubsystems();
    // The state belonged to the context that has just gone, and a new one must not start from it.
    m_state.reset();
}

// --- subsystems -----------------------------------------------------------------

bool Renderer::createDisplayAndContext(gl::NativeWindow window)
{
    if (m_display == nullptr)
        m_display = makeDisplay(1, 1);
    if (m_display == nullptr || m_contexts.create == nullptr)
        return false;
    RenderContextDescription description;
    description.colorMode = m_config.colorMode;
    // The casts keep only the low 8 bits, so the configured values have to lie within 0 to 255;
    // 256 would arrive as 0.
    description.hardwareLayerId = static_cast<uint8_t>(m_config.hwLayerId);
    description.multisampling = static_cast<uint8_t>(m_config.multisampling);
    // The flag switches synchronisation off, hence the reversed values: 0 when it is set, 1 when
    // it is not.
    description.verticalSync = (m_config.windowFlags & kWindowDisableVSync) != 0 ? 0 : 1;
    description.depthBuffer = 1;
    description.swapThread = (m_config.windowFlags & kWindowSwapThread) != 0 ? 1 : 0;
    // The context comes from the widget cache heap, and releaseSubsystems has to name the same
    // heap when it destroys it.
    m_context = m_contexts.create(m_contexts.data, m_memory.widgetCacheHeap(), description, m_display, window);
    return m_context != nullptr;
}

// The allocator is not needed here, but the signature has to match the step pointer that runBuffer
// takes.
bool Renderer::initStore(CommandBuffer& buffer, Allocator&)
{
    return m_store.init(buffer, m_config.resourceCacheSize);
}

bool Renderer::initCore(CommandBuffer& buffer, Allocator& allocator)
{
    return m_core.init(m_store, m_loader, buffer, allocator);
}

bool Renderer::initOverlay(CommandBuffer& buffer, Allocator& allocator)
{
    // The result is kept because releaseSubsystems shuts down, and submitStatistics draws, only an
    // overlay that came up.
    m_overlayReady = m_overlay.init(m_store, *m_fonts, static_cast<uint32_t>(m_config.height), buffer, allocator);
    return m_overlayReady;
}

// Records one initialisation step into a buffer of the frame allocator and
// runs it at once; true when both succeeded.
bool Renderer::runBuffer(bool (Renderer::*step)(CommandBuffer&, Allocator&))
{
    LinearAllocator& frame = m_memory.frame();
    CommandBuffer* buffer = nullptr;
    if (!CommandBuffer::create(frame, buffer))
        return false;
    bool ok = (this->*step)(*buffer, frame);
    // What the step recorded is executed even if the step itself failed. Any status other than 0
    // counts as a failure, critical or not. The caller must have opened the frame allocator and
    // have a context.
    CommandStatus status = 0;
    executeCommands(status, *buffer, *m_context, m_store, m_state, frame);
    CommandBuffer::destroy(frame, buffer);
    return ok && status == 0;
}

bool Renderer::initSubsystems(gl::NativeWindow window)
{
    if (!createDisplayAndContext(window))
        return false;
    LinearAllocator& frame = m_memory.frame();
    if (!frame.beginFrame())
        return false;
    bool ok = makeLoaderAndFonts(false);
    // Has to come before initCore, which initialises the label renderer along with the others.
    if (ok)
        m_labels.setFontSource(m_fonts);
    // Each step runs only if those before it succeeded. The store leads because the core and the
    // overlay are initialised with it, and as runBuffer executes at once, the commands of one step
    // are done before the next begins.
    ok = ok && runBuffer(&Renderer::initStore);
    ok = ok && runBuffer(&Renderer::initCore);
    ok = ok && runBuffer(&Renderer::initOverlay);
    ok = ok && makeTouchResolver();
    ok = ok && m_state.init(m_store);
    // Reached after a failure too, since the frame opened above has to be closed either way.
    frame.endFrame();
    return ok;
}

// Without a context there is nothing to do, so a second call is harmless, as when the destructor
// follows shutdown. If the frame allocator cannot open a frame, the orderly shutdown is left out
// but the context is still destroyed.
void Renderer::releaseSubsystems()
{
    if (m_context == nullptr)
        return;
    LinearAllocator& frame = m_memory.frame();
    if (frame.beginFrame())
    {
        m_state.release(m_store);
        releaseTouchResolver();
        CommandBuffer* buffer = nullptr;
        if (CommandBuffer::create(frame, buffer))
        {
            releasePendingCaches(*buffer);
            if (m_overlayReady)
                m_overlay.shutdown(m_store, *buffer, frame);
            m_overlayReady = false;
            // The core and the overlay are shut down with the store as an argument, so the store
            // goes last.
            m_core.shutdown(m_store, *buffer, frame);
            m_store.shutdown(*buffer, frame);
            CommandStatus status = 0;
            // The shutdowns above only record their commands; they have to be executed here, while
            // the context still exists.
            executeCommands(status, *buffer, *m_context, m_store, m_state, frame);
            CommandBuffer::destroy(frame, buffer);
        }
        // The label renderer lets go of the fonts before they are released, so that it is not left
        // with a dangling pointer.
        m_labels.setFontSource(nullptr);
        releaseFontsAndLoader();
        frame.endFrame();
    }
    m_contexts.destroy(m_contexts.data, m_memory.widgetCacheHeap(), m_context);
    // The null pointer makes onRenderFrame and drawTable return early and lets a renew or a start
    // build anew.
    m_context = nullptr;
}

// --- frames ---------------------------------------------------------------------

void Renderer::onRenderFrame()
{
    KlyProfilingScope rendering(KLYPRF_Rendering, kProfiling);
    if (m_context == nullptr)
    {
        traceText(KLY_ZORV_Info, TraceLevelInfo,
                  "[Renderer::onRenderFrame] Warning: Renderer subsystems have not been intialized properly yet. "
                  "Skipping rendering!\n");
        return;
    }
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling ZORVOpenGLES20::onRenderFrame");
    LinearAllocator& frame = m_memory.frame();
    if (!frame.beginFrame())
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[Renderer::onRenderFrame] Warning: Unable to initialize frame allocator. Skipping rendering!\n");
        return;
    }
    // Starts out as critical, so that a frame whose command buffer cannot be created is reported
    // to concludeFrame as a critical failure.
    bool critical = true;
    bool good = false;
    CommandBuffer* buffer = nullptr;
    if (CommandBuffer::create(frame, buffer))
    {
        critical = !processFrame(*buffer, frame, good);
        CommandBuffer::destroy(frame, buffer);
    }
    // The buffer has been given back by now, so whatever the frame allocator still holds was left
    // behind by someone.
    traceFrameLeak(frame);
    frame.endFrame();
    m_context->updateDisplay(m_display);
    concludeFrame(critical, good);
}

// Reports on two levels: the return value is false only for a critical failure, such as no memory
// for the widget table, while good turns false when some part of the frame failed. A widget
// renderer that fails gives true with good false.
bool Renderer::processFrame(CommandBuffer& buffer, LinearAllocator& frame, bool& good)
{
    m_statistics.mark(0);
    good = false;
    WidgetTable* table = nullptr;
    bool namesAccepted = false, requested = false;
    {
        KlyProfilingScope preProcess(KLYPRF_Rendering_PreProcess, kProfiling);
        // The traversal below is handed m_touch again, so what the last frame left in it has to go
        // first.
        if (m_touch != nullptr)
            m_touch->clear();
        if (!WidgetTable::create(frame, table))
        {
            kly::container::String s;
            s.appendUTF8("Allocation failure [");
            s.appendUTF8(__FILE__);
            s.appendUTF8(":");
            appendNumber(s, __LINE__);
            s.appendUTF8("]");
            if (KLY_ZORV_OutOfMemory.isEnabled(TraceLevelError))
                kly::tracing::TraceServer::trace(KLY_ZORV_OutOfMemory, TraceLevelError, s);
            return false;
        }
        releasePendingCaches(buffer);
        uint32_t const sceneId = m_scene != nullptr ? static_cast<uint32_t>(m_scene->getSceneId()) : 0;
        if (m_remote != nullptr)
        {
            namesAccepted = m_remote->acceptsScene(sceneId);
            // The read-back needs both the window flag and a pending request. Names are collected
            // only if the remote side also accepts this scene; otherwise the read-back still
            // happens, with acceptsScene set to 0.
            requested = (m_config.windowFlags & kWindowEnableRemoteFramebuffer) != 0 && m_remote->isRequested();
        }
        {
            KlyProfilingScope traverse(KLYPRF_3dRenderer_TraverseWidgetTree, kProfiling);
            if (m_scene != nullptr)
            {
                uint32_t largest = m_store.capabilities().largestIndex;
                // A largest index of 0 means the capabilities are not known. The default then
                // gives 0xFFFE - 1 = 65533, and a reported 65535 gives 65534.
                uint32_t counter = (largest != 0 ? largest : kDefaultLargestIndex) - 1;
                int32_t const offset[2] = {0, 0};
                uint32_t flags = static_cast<uint32_t>(kFlagVisible) |
                                 (namesAccepted && requested ? static_cast<uint32_t>(kFlagCollectNames) : 0u);
                KlyCreationRecord* record = m_scene->getCreationRecord();
                // The root starts from neutral values: identity matrix, no offset, opaque white
                // and a clip rectangle reaching to 32767 both ways.
                m_caches.traverse(m_scene->getWidget(), record != nullptr ? record->widgetContext : nullptr, *table,
                                  m_touch, Matrix4::identity(), counter, ClipRect{0, 0, 0x7FFF, 0x7FFF}, offset,
                                  flags, Color4{1.0f, 1.0f, 1.0f, 1.0f});
            }
        }
        bool updated, rendered;
        {
            KlyProfilingScope update(KLYPRF_3dRenderer_Update, kProfiling);
            updated = m_core.update(*table, m_loader, m_store, buffer, frame);
        }
        {
            KlyProfilingScope render(KLYPRF_3dRenderer_Render, kProfiling);
            rendered = m_core.render(*table, m_store, buffer, frame);
        }
        // render has run even if update failed, so good combines two finished passes.
        good = updated && rendered;
        m_statistics.mark(1);
        // A frame with a failing widget still shows the others: the swap
        // and the read-back are recorded for every frame. Either one that
        // cannot be allocated fails the frame, and nothing empty is queued.
        SendToRemoteFBCommand* readBack = nullptr;
        if (requested)
        {
            readBack = SendToRemoteFBCommand::record(buffer);
            if (readBack == nullptr)
            {
                good = false;
            }
            else
            {
                readBack->windowWidth = static_cast<uint16_t>(m_config.width);
                readBack->windowHeight = static_cast<uint16_t>(m_config.height);
                readBack->windowFlags = m_config.windowFlags;
                readBack->colorMode = m_config.colorMode;
                readBack->remote = m_remote;
                readBack->sceneKey = sceneId;
                readBack->acceptsScene = namesAccepted ? 1 : 0;
                // The command only points to the table, which is why the table is destroyed after
                // executeCommands and not before.
                readBack->table = table;
            }
        }
        if (m_statistics.isEnabled())
            submitStatistics(*table, buffer, frame);
        if (!SwapBuffersCommand::record(buffer))
            good = false;
        KlyProfilingScope schedule(KLYPRF_3dRenderer_Schedule, kProfiling);
        // Sorting comes after the last command is recorded, as anything added later would miss its
        // place in the order.
        CommandBuffer::sort(buffer);
    }
    // Ends inside the swap command.
    ProfileScope::record(KLYPRF_Rendering_Render, 1);
    CommandStatus status = 0;
    {
        KlyProfilingScope execute(KLYPRF_3dRenderer_Execute, kProfiling);
        executeCommands(status, buffer, *m_context, m_store, m_state, frame);
    }
    // A status that is not 0 but lacks the critical bit spoils good and nothing else; a critical
    // one is reported through the return value.
    if ((status & kCommandCritical) == 0 && status != 0)
        good = false;
    m_statistics.mark(2);
    WidgetTable::destroy(frame, table);
    return (status & kCommandCritical) == 0;
}

// Draws a table the caller has filled, without traversal, statistics or read-back. Here a failed
// update skips render and swap, unlike in processFrame, yet the commands recorded up to then are
// still executed. Any status other than 0 makes the result false.
bool Renderer::drawTable(WidgetTable& table)
{
    if (m_context == nullptr)
        return false;
    LinearAllocator& frame = m_memory.frame();
    if (!frame.beginFrame())
        return false;
    bool good = false;
    CommandBuffer* buffer = nullptr;
    if (CommandBuffer::create(frame, buffer))
    {
        good = m_core.update(table, m_loader, m_store, *buffer, frame) && m_core.render(table, m_store, *buffer, frame) &&
               SwapBuffersCommand::record(*buffer);
        CommandBuffer::sort(*buffer);
        CommandStatus status = 0;
        executeCommands(status, *buffer, *m_context, m_store, m_state, frame);
        good = good && status == 0;
        CommandBuffer::destroy(frame, buffer);
    }
    frame.endFrame();
    m_context->updateDisplay(m_display);
    return good;
}

void Renderer::submitStatistics(WidgetTable& table, CommandBuffer& buffer, Allocator& frame)
{
    kly::container::String lines[OverlayRenderer::kLineCount];
    // buffer, texture, total memory, persistent memory, CPU, GPU, frame
    // time, version.
    m_store.bufferManager().getStatisticsText(lines[0]);
    m_store.textureManager().getStatisticsText(lines[1]);
    m_memory.getTotalMemoryText(lines[2]);
    m_memory.getPersistentMemoryText(lines[3]);
    m_statistics.getCpuTimeText(lines[4]);
    m_statistics.getGpuTimeText(lines[5]);
    m_statistics.getFrameTimeText(lines[6]);
    m_statistics.getVersionText(lines[7]);
    // showFPS is a set of bits: 1 draws the overlay, 2 writes to the log and 3 does both.
    if ((m_config.showFPS & 1u) != 0 && m_overlayReady)
    {
        // The same lookup as in RenderCore::render, so the text goes into the view the widgets are
        // drawn into.
        RenderView* view = RenderCore::frameView(table, m_store);
        if (view != nullptr && m_overlay.update(lines, m_store, buffer, frame))
            m_overlay.render(*view, m_store, buffer, frame);
    }
    if ((m_config.showFPS & 2u) != 0)
    {
        // The time is taken once, so that the four messages of a frame carry the same stamp and
        // can be matched up.
        unsigned now = static_cast<unsigned>(KlyTime::getCurrentTime());
        kly::log::message(kly::log::LogInfo, "%u: %s %s %s", now, lines[4].getUTF8(), lines[5].getUTF8(), lines[6].getUTF8());
        kly::log::message(kly::log::LogInfo, "%u: %s  %s", now, lines[2].getUTF8(), lines[3].getUTF8());
        kly::log::message(kly::log::LogInfo, "%u: %s", now, lines[1].getUTF8());
        kly::log::message(kly::log::LogInfo, "%u: %s", now, lines[0].getUTF8());
    }
}

void Renderer::release(WidgetCache& cache, CommandBuffer& buffer)
{
    m_core.release(cache, m_store, buffer);
}

// Runs the buffer at once and keeps the status to itself. The context is used without a check, so
// this may be called only while the subsystems exist.
void Renderer::executeBuffer(CommandBuffer& buffer, LinearAllocator& frame)
{
    CommandStatus status = 0;
    executeCommands(status, buffer, *m_context, m_store, m_state, frame);
}

} // namespace gles20
} // namespace zorv
