/*
 * Brings up a display, a render context and a data store for a scene and turns the scene into
 * frames. start leads to init, which records and executes one setup buffer after another.
 * onRenderFrame then walks the widget tree into a table, lets the render core record into a
 * command buffer, sorts that buffer and executes it against the context. Command buffers and
 * widget tables come from the frame allocator and are given back before endFrame. m_initialised
 * gates drawing, while m_context decides whether there is anything to tear down, so a
 * half-finished init can still be released.
 */
#include "renderer/D3d11Renderer.h"

#include <new>
#include <stdio.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyRemoteFramebuffer.h"
#include "KlyResourcer.h"
#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "loader/KlyInterfaceToken.h"
#include "KlyInterfaceIds.h"
#include "commands/SendToRemoteFBCommand.h"
#include "commands/SwapBuffersCommand.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyLog.h"
#include "rendercontext/RenderContextImpl.h"
#include "renderer/D3d11RendererTrace.h"
#include "system/KlyTime.h"
#include "trace/KlyProfilingScope.h"
#include "zorv/LabelProcessor.h"
#include "zorv/TouchResolver.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "renderer/D3d11Renderer";
unsigned const kProfiling = 16;
// The depth range of the render context before its capabilities are known.
uint32_t const kDefaultDepthRange = 0xFFFE;

RenderContext* createSystemContext(void*, Allocator& allocator, KlyRendererDisplay* display)
{
    return RenderContextImpl::create(allocator, display);
}

void destroySystemContext(void*, Allocator& allocator, RenderContext* context)
{
    RenderContextImpl::destroy(allocator, context);
}

KlyCoreContext* recordContextOf(KlyCreationRecord const* record)
{
    return record != nullptr ? record->widgetContext : nullptr;
}

void appendNumber(kly::container::String& s, unsigned long value)
{
    // The largest 64-bit value has 20 digits, so with the terminator 21 of the 24 bytes are used
    // at most.
    char digits[24];
    snprintf(digits, sizeof digits, "%lu", value);
    s.appendUTF8(digits);
}

void traceAllocationFailure(char const* prefix, unsigned line)
{
    if (!KLY_ZORV_OutOfMemory.isEnabled(TraceLevelError))
        return;
    kly::container::String s;
    s.appendUTF8(prefix);
    s.appendUTF8("Allocation failure [");
    s.appendUTF8(kTag);
    s.appendUTF8(":");
    appendNumber(s, line);
    s.appendUTF8("]");
    kly::tracing::TraceServer::trace(KLY_ZORV_OutOfMemory, TraceLevelError, s);
}

} // namespace

RenderContextFactory RenderContextFactory::system()
{
    RenderContextFactory f;
    f.create = createSystemContext;
    f.destroy = destroySystemContext;
    return f;
}

// m_core keeps working with the four widget renderers passed here, so they must stay declared
// before it in the class: members are constructed in declaration order and destroyed in reverse.
// m_memory belongs to the base class and therefore exists before m_store takes its heap.
Renderer::Renderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
                   KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
                   FormatRecognizerTable& recognizers, RenderContextFactory contexts)
    : RendererFront(scene, remote, config, requester, displayFactory, recognizers, "DirectXRenderer"),
      m_contexts(contexts), m_context(nullptr), m_store(m_memory.resourceHeap()),
      m_core(m_rectangles, m_images, m_labels, m_models), m_initialised(0)
{
}

Renderer::~Renderer()
{
    // The scene outlives its renderer: its widgets lose their caches now.
    leaveScene();
    // After an earlier shutdown this finds m_context null and returns at once, so the subsystems
    // are released a single time. It calls release on the display but leaves the object, which is
    // deleted below.
    releaseSubsystems();
    m_pendingRelease.dropAll();
    delete m_display;
    m_display = nullptr;
    m_memory.frame().releaseAll();
}

// --- start and stop --------------------------------------------------------------

bool Renderer::start(KlyWorkLoop* modelWorkLoop, GlyphCacheSettings const&)
{
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling ZORVDirectX11::start");
    subscribeFrames(modelWorkLoop);
    KlyCoreRuntime* core = this->core();
    KlyResourcer* resourcer =
        core != nullptr ? static_cast<KlyResourcer*>(core->getInterface(KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN))
                        : nullptr;
    if (resourcer != nullptr)
        m_store.modelPath = resourcer->getBasePath();
    // The model path and frame size have to be in the store before init, which runs the store's
    // own setup.
    m_store.frameWidth = m_config.width;
    m_store.frameHeight = m_config.height;
    if (!init())
        return false;
    // Widgets the scene held before this renderer listened were never
    // announced: they get their caches now.
    cacheScene();
    return true;
}

void Renderer::shutdown()
{
    unsubscribeFrames();
    // The caches' GPU objects go before the data store shuts down.
    removeScene();
    // This clears m_context, after which canExecute answers false. Buffers that release widget
    // caches must therefore have been executed by now.
    releaseSubsystems();
    m_memory.frame().releaseAll();
}

// --- subsystems -----------------------------------------------------------------

bool Renderer::createDisplayAndContext()
{
    // The replacement is made before the old display is released and deleted. If none can be made,
    // the old one goes all the same and m_display ends up null.
    KlyRendererDisplay* display = makeDisplay(0, 0);
    if (m_display != nullptr)
    {
        m_display->release();
        delete m_display;
    }
    m_display = display;
    if (m_display == nullptr || m_contexts.create == nullptr)
        return false;
    // releaseSubsystems hands the same heap to destroy; the two calls must keep naming the same
    // allocator.
    m_context = m_contexts.create(m_contexts.data, m_memory.widgetCacheHeap(), m_display);
    return m_context != nullptr;
}

CommandStatus Renderer::execute(CommandBuffer& buffer, Allocator& allocator)
{
    CommandStatus status = 0;
    CommandBuffer::execute(status, buffer, &m_store, &m_execution, m_context, &allocator);
    return status;
}

bool Renderer::initStore(CommandBuffer& buffer, Allocator& allocator)
{
    return m_store.init(m_config.resourceCacheSize, buffer, allocator);
}

bool Renderer::initCore(CommandBuffer& buffer, Allocator& allocator)
{
    return m_core.init(m_store, m_loader, buffer, allocator);
}

bool Renderer::initOverlay(CommandBuffer& buffer, Allocator& allocator)
{
    return m_overlay.init(m_store, *m_fonts, static_cast<uint32_t>(m_config.height), buffer, allocator);
}

// Records one initialisation step into a buffer of its own and runs it at
// once; true when both succeeded.
bool Renderer::runBuffer(bool (Renderer::*step)(CommandBuffer&, Allocator&))
{
    LinearAllocator& frame = m_memory.frame();
    CommandBuffer* buffer = nullptr;
    if (!CommandBuffer::create(frame, buffer))
        return false;
    bool ok = (this->*step)(*buffer, frame);
    // Runs even when the step failed, so whatever it had recorded up to then is still carried out.
    // The failure is kept in ok and decides the result.
    CommandStatus status = execute(*buffer, frame);
    CommandBuffer::destroy(frame, buffer);
    return ok && status == kCommandDone;
}

// Each setup buffer is executed before the next step records, and the chain of && skips what
// follows the first failure. Nothing is undone here: once the context exists, releaseSubsystems
// can take down a partial start.
bool Renderer::init()
{
    m_initialised = 0;
    if (!createDisplayAndContext())
        return false;
    LinearAllocator& frame = m_memory.frame();
    if (!frame.beginFrame())
        return false;
    // Decoded images arrive as 4-byte pixels.
    bool ok = makeLoaderAndFonts(true);
    // The label renderer gets its fonts before initCore, which is where it is initialised.
    if (ok)
        m_labels.setFontSource(m_fonts);
    ok = ok && runBuffer(&Renderer::initStore);
    ok = ok && runBuffer(&Renderer::initCore);
    ok = ok && runBuffer(&Renderer::initOverlay);
    ok = ok && makeTouchResolver();
    // Reached on failure too, so that the beginFrame above is closed on either path.
    frame.endFrame();
    m_initialised = ok ? 1 : 0;
    return ok;
}

// Tears down in three buffers: pending caches and overlay, then the widget renderers, then the
// data store. Each is executed before the next is recorded, so the store still stands while its
// users release what they hold in it. A buffer that cannot be created skips its own group and the
// later ones still run.
void Renderer::releaseSubsystems()
{
    m_initialised = 0;
    if (m_context == nullptr)
        return;
    LinearAllocator& frame = m_memory.frame();
    if (frame.beginFrame())
    {
        releaseTouchResolver();
        CommandBuffer* buffer = nullptr;
        if (CommandBuffer::create(frame, buffer))
        {
            releasePendingCaches(*buffer);
            m_overlay.release(m_store, *buffer, frame);
            execute(*buffer, frame);
            CommandBuffer::destroy(frame, buffer);
        }
        if (CommandBuffer::create(frame, buffer))
        {
            m_core.shutdown(m_store, *buffer, frame);
            execute(*buffer, frame);
            CommandBuffer::destroy(frame, buffer);
        }
        if (CommandBuffer::create(frame, buffer))
        {
            m_store.shutdown(*buffer, frame);
            execute(*buffer, frame);
            CommandBuffer::destroy(frame, buffer);
        }
        // The label renderer lets go of the fonts before they are released.
        m_labels.setFontSource(nullptr);
        releaseFontsAndLoader();
        frame.endFrame();
    }
    // The context goes after the buffers, which execute against it, and before the display, on
    // whose window it was made. It is destroyed even when the frame allocator could not begin.
    m_contexts.destroy(m_contexts.data, m_memory.widgetCacheHeap(), m_context);
    m_context = nullptr;
    if (m_display != nullptr)
        m_display->release();
}

// --- frames ---------------------------------------------------------------------

void Renderer::onRenderFrame()
{
    KlyProfilingScope rendering(KLYPRF_Rendering, kProfiling);
    traceText(KLY_ZORV_Init, TraceLevelInfo, "Calling ZORVDirectX11::onRenderFrame");
    if (m_initialised == 0)
    {
        traceText(KLY_ZORV_Info, TraceLevelError,
                  "[Renderer::onRenderFrame] Warning: Renderer subsystems have not been intialized properly yet. "
                  "Skipping rendering!\n");
        return;
    }
    LinearAllocator& frame = m_memory.frame();
    if (!frame.beginFrame())
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[Renderer::onRenderFrame] Warning: Unable to initialize frame allocator. Skipping rendering!\n");
        return;
    }
    // Starts out as critical, so a frame without a command buffer is concluded as a critical
    // failure.
    bool critical = true;
    bool good = false;
    CommandBuffer* buffer = nullptr;
    if (CommandBuffer::create(frame, buffer))
    {
        critical = !processFrame(*buffer, frame, good);
        CommandBuffer::destroy(frame, buffer);
    }
    else
    {
        traceAllocationFailure("[Renderer::onRenderFrame] ", __LINE__);
    }
    // Checked once the command buffer has been given back and before endFrame closes the frame.
    traceFrameLeak(frame);
    frame.endFrame();
    concludeFrame(critical, good);
}

// Records and runs one frame. Every renderer runs and the swap (with the
// read-back before it) is recorded whatever a widget did: a widget that
// fails is left out and the others are shown. good tells whether every
// widget and command succeeded; false only when the frame was critical.
bool Renderer::processFrame(CommandBuffer& buffer, LinearAllocator& frame, bool& good)
{
    good = false;
    WidgetTable* table = nullptr;
    {
        KlyProfilingScope preProcess(KLYPRF_Rendering_PreProcess, kProfiling);
        m_statistics.mark(0);
        if (!WidgetTable::create(frame, table))
        {
            traceAllocationFailure("", __LINE__);
            return false;
        }
        if (m_touch != nullptr)
            m_touch->clear();
        releasePendingCaches(buffer);
        uint32_t const sceneKey = m_scene != nullptr ? static_cast<uint32_t>(m_scene->getSceneId()) : 0;
        bool accepts = false, requested = false;
        if (m_remote != nullptr)
        {
            accepts = m_remote->acceptsScene(sceneKey);
            // The window flag is tested first, so the remote side is asked for a request only when
            // read-back is configured.
            requested = (m_config.windowFlags & kWindowEnableRemoteFramebuffer) != 0 && m_remote->isRequested();
        }
        {
            KlyProfilingScope traverse(KLYPRF_3dRenderer_TraverseWidgetTree, kProfiling);
            if (m_scene != nullptr)
            {
                uint32_t range = m_store.capabilities().depthRange;
                // The counter starts one below the range. With a range of 0, as before the
                // capabilities are known, the default 0xFFFE gives 65533.
                uint32_t counter = (range != 0 ? range : kDefaultDepthRange) - 1;
                int32_t const offset[2] = {0, 0};
                // Names are collected only for a read-back that is both requested and accepted.
                // One that is requested but not accepted is still recorded below, with
                // acceptsScene 0.
                uint32_t flags = static_cast<uint32_t>(kFlagVisible) |
                                 (accepts && requested ? static_cast<uint32_t>(kFlagCollectNames) : 0u);
                // The root starts from neutral values: no transform, no offset, opaque white and a
                // clip reaching to 32767, the largest signed 16-bit number.
                m_caches.traverse(m_scene->getWidget(), recordContextOf(m_scene->getCreationRecord()), *table, m_touch,
                                  Matrix4::identity(), counter, ClipRect{0, 0, 0x7FFF, 0x7FFF}, offset, flags,
                                  Color4{1.0f, 1.0f, 1.0f, 1.0f});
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
        // Two separate results, so that render has run even after a failed update.
        good = updated && rendered;
        if (m_statistics.isEnabled())
            updateStatistics(*table, buffer, frame);
        uint32_t interval = (m_config.windowFlags & kWindowDisableVSync) != 0 ? 0 : 1;
        if (SwapBuffersCommand::record(buffer, interval, 0) == nullptr)
            good = false;
        if (requested)
        {
            // Key 1 runs before the swap's 0: the back buffer is read
            // before it is presented.
            SendToRemoteFBCommand* readBack = SendToRemoteFBCommand::record(buffer);
            if (readBack == nullptr)
            {
                good = false;
            }
            else
            {
                readBack->remote = m_remote;
                readBack->frameWidth = static_cast<uint16_t>(m_config.width);
                readBack->frameHeight = static_cast<uint16_t>(m_config.height);
                readBack->sceneKey = sceneKey;
                readBack->colorMode = m_config.colorMode;
                // The command holds a pointer to the table, which is why the table is destroyed
                // only after execution.
                readBack->table = table;
                readBack->acceptsScene = accepts ? 1 : 0;
            }
        }
        m_statistics.mark(1);
    }
    // Ends inside the swap command.
    ProfileScope::record(KLYPRF_Rendering_Render, 1);
    {
        KlyProfilingScope schedule(KLYPRF_3dRenderer_Schedule, kProfiling);
        // Has to come before execute: the read-back was recorded after the swap and gets ahead of
        // it only through its key.
        CommandBuffer::sort(buffer);
    }
    CommandStatus status = 0;
    {
        KlyProfilingScope executeScope(KLYPRF_3dRenderer_Execute, kProfiling);
        ExecutionContext execution;
        CommandBuffer::execute(status, buffer, &m_store, &execution, m_context, &frame);
    }
    // A non-zero status without the critical bit makes the frame not good, yet true is returned
    // below. With that bit set the caller treats the frame as critical.
    if (status != 0)
        good = false;
    m_statistics.mark(2);
    WidgetTable::destroy(frame, table);
    return (status & kCommandCritical) == 0;
}

void Renderer::updateStatistics(WidgetTable& table, CommandBuffer& buffer, Allocator& frame)
{
    // The overlay's line order: buffer, texture, total memory, persistent
    // memory, CPU, GPU, frame time, version.
    kly::container::String lines[OverlayRenderer::kLineCount];
    m_store.getBufferManager().getStatisticsText(lines[0]);
    m_store.getTextureManager().getStatisticsText(lines[1]);
    m_memory.getTotalMemoryText(lines[2]);
    m_memory.getPersistentMemoryText(lines[3]);
    m_statistics.getCpuTimeText(lines[4]);
    m_statistics.getGpuTimeText(lines[5]);
    m_statistics.getFrameTimeText(lines[6]);
    m_statistics.getVersionText(lines[7]);
    // showFPS is a set of bits: 1 draws the overlay, 2 writes the log, and 3 does both.
    if ((m_config.showFPS & 1u) != 0)
    {
        ViewCache* view = RenderCore::frameView(table, m_store);
        // The overlay is drawn only when there is a view and its new text was taken over. A
        // failure here leaves the frame's result untouched.
        if (view != nullptr && m_overlay.update(lines, m_store, buffer, frame))
            m_overlay.draw(*view, m_store, buffer);
    }
    if ((m_config.showFPS & 2u) != 0)
    {
        unsigned now = static_cast<unsigned>(KlyTime::getCurrentTime());
        kly::log::message(kly::log::LogInfo, "%u: %s %s %s", now, lines[4].getUTF8(), lines[5].getUTF8(),
                          lines[6].getUTF8());
        kly::log::message(kly::log::LogInfo, "%u: %s", now, lines[0].getUTF8());
    }
}

void Renderer::release(WidgetCache& cache, CommandBuffer& buffer)
{
    m_core.releaseWidgetCache(cache, m_store, buffer);
}

} // namespace d3d11
} // namespace zorv
