/*
 * Connects a scene to its renderer: it keeps caches for the scene's widgets, builds the resource
 * loader, font source, touch resolver and display, and passes failures to the configured callback
 * and shutdown requester. Once registered as a scene listener, it turns widget events into calls
 * on m_caches. Removal also gets m_pendingRelease, whose entries releasePendingCaches releases
 * when a CommandBuffer is at hand. Fonts and touch resolver are constructed with the loader, so
 * makeLoaderAndFonts comes before makeTouchResolver and teardown runs the other way round.
 * leaveScene and unsubscribeFrames go through m_scene, so the scene must still be alive when they
 * are called.
 */
#include "zorv/RendererFront.h"

#include <new>
#include <stdio.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "events/KlyInternalEventSystem.h"
#include "zorv/LabelProcessor.h"
#include "zorv/TouchResolver.h"
#include "zorv/WidgetPropertyReader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {

char const kTag[] = "RendererFront.cpp";
// The processing-result event of the core runtime's internal event system.
unsigned const kProcessingGroup = 5;
unsigned const kProcessingResult = 2;

KlyCoreContext* widgetContextOf(KlySceneRoot* scene)
{
    return scene != nullptr ? scene->getWidgetContext() : nullptr;
}

KlyCoreContext* contextOf(KlyCreationRecord const* record)
{
    return record != nullptr ? record->widgetContext : nullptr;
}

} // namespace

// Returns true only for the first critical frame of a run; a frame that is not critical ends the
// run. Four calls with critical, critical, not critical, critical give true, false, false, true.
// The warning has its own flag: it is traced once and comes again only after a good frame.
bool FrameFailurePolicy::conclude(bool critical, bool good)
{
    if (!critical && !good)
    {
        if (!m_warned)
            traceText(KLY_ZORV_Warning, TraceLevelWarning,
                      "[Renderer::onRenderFrame] A widget could not be updated or drawn: it is left out\n");
        m_warned = true;
    }
    else if (good)
    {
        m_warned = false;
    }
    if (!critical)
    {
        m_reported = false;
        return false;
    }
    traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "Critical failure during command execution. SHUT DOWN!");
    bool const report = !m_reported;
    m_reported = true;
    return report;
}

bool CacheReleaseQueue::keep(WidgetCache& cache, void* queue)
{
    return !static_cast<CacheReleaseQueue*>(queue)->m_waiting.tryAppend(&cache);
}

void CacheReleaseQueue::dropAll()
{
    for (WidgetCache* cache : m_waiting)
        m_caches.destroyCache(cache);
    // destroyCache has ended the caches by now, so the pointers must not stay in the queue for a
    // later drain.
    m_waiting.clear();
}

void traceRemovalOutOfMemory()
{
    traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[Renderer::remove] Forcing shutdown!\n");
}

// --- renderer front -----------------------------------------------------------

RendererFront::RendererFront(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
                             KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
                             FormatRecognizerTable& recognizers, char const* statisticsName)
    : m_scene(scene), m_remote(remote), m_config(config), m_requester(requester), m_displayFactory(displayFactory),
      m_recognizers(recognizers),
      m_caches(m_memory.widgetCacheHeap(), this,
               widgetContextOf(scene) != nullptr ? widgetContextOf(scene)->getViewFactory() : nullptr),
      m_loader(nullptr), m_fonts(nullptr), m_display(nullptr), m_touch(nullptr),
      m_statistics(config.showFPS != 0, statisticsName), m_workLoop(nullptr), m_subscribed(false),
      m_pendingRelease(m_caches)
{
    // The counterpart is in leaveScene. The destructor does not unregister, so leaveScene has to
    // run before this object goes away.
    if (m_scene != nullptr)
        m_scene->addSceneListener(this);
}

RendererFront::~RendererFront() {}

KlyCoreRuntime* RendererFront::core() const
{
    KlyCoreContext* context = widgetContextOf(m_scene);
    return context != nullptr ? context->getCoreRuntime() : nullptr;
}

KlyCoreContext* RendererFront::recordContext() const
{
    return m_scene != nullptr ? contextOf(m_scene->getCreationRecord()) : nullptr;
}

void RendererFront::leaveScene()
{
    if (m_scene == nullptr)
        return;
    // Unregistering comes first so that no scene event arrives while the caches are being removed.
    // m_scene stays set, and releaseTouchResolver can still reach the scene through it.
    m_scene->removeSceneListener(this);
    removeScene();
}

void RendererFront::subscribeFrames(KlyWorkLoop* modelWorkLoop)
{
    // Stored even when no subscription follows, because makeDisplay passes it on in the display
    // description.
    m_workLoop = modelWorkLoop;
    KlyCoreRuntime* runtime = core();
    KlyInternalEventSystemImpl* events = runtime != nullptr ? runtime->getEventSystem() : nullptr;
    // The flag keeps a second call from subscribing twice, and it takes the result of
    // SubscribeNotify, so a refused subscription can be tried again. The callback captures this,
    // hence unsubscribeFrames must run before destruction.
    if (events != nullptr && !m_subscribed)
        m_subscribed = events->SubscribeNotify(SubscribeToEvent, kProcessingGroup, kProcessingResult, this,
                                               KlyFunctor0<void>::fromCallable([this]() { onRenderFrame(); }));
}

void RendererFront::unsubscribeFrames()
{
    KlyCoreRuntime* runtime = core();
    KlyInternalEventSystemImpl* events = runtime != nullptr ? runtime->getEventSystem() : nullptr;
    if (events != nullptr && m_subscribed)
        events->Unsubscribe(SubscribeToEvent, kProcessingGroup, kProcessingResult, this);
    // Cleared even when the runtime or its event system is already gone, so that a later
    // subscribeFrames starts afresh.
    m_subscribed = false;
}

void RendererFront::cacheScene()
{
    if (m_scene == nullptr)
        return;
    uint32_t counter = 0;
    m_caches.createCaches(m_scene->getWidget(), recordContext(), counter);
}

void RendererFront::removeScene()
{
    if (m_scene != nullptr)
        removeSubtree(m_scene->getWidget(), recordContext());
}

void RendererFront::widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    uint32_t counter = 0;
    m_caches.createCaches(widget, contextOf(record), counter);
}

void RendererFront::widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    m_caches.invalidateLabels(widget, contextOf(record), m_touch);
}

void RendererFront::widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record)
{
    removeSubtree(widget, contextOf(record));
}

void RendererFront::removeSubtree(KlyWidgetModel* widget, KlyCoreContext* context)
{
    // A true result leads to the failure callback. m_touch is still null here if makeTouchResolver
    // has not run or has failed.
    if (removeWidgetCaches(*this, canExecute(), m_caches, m_pendingRelease, m_memory.frame(), m_touch, widget,
                           context))
        reportFailure();
}

void RendererFront::releasePendingCaches(CommandBuffer& buffer)
{
    m_pendingRelease.drain([this, &buffer](WidgetCache& cache) { release(cache, buffer); });
}

void RendererFront::requestShutdown(bool failed)
{
    if (m_requester != nullptr)
        m_requester->requestShutdown(failed);
}

void RendererFront::reportFailure()
{
    if (m_config.failureFunction != nullptr)
        m_config.failureFunction(m_config.failureContext);
}

void RendererFront::traceFrameLeak(LinearAllocator& frame)
{
    uint32_t leaked = frame.bytesInUse();
    if (leaked == 0 || !KLY_ZORV_MemoryLeak.isEnabled(TraceLevelWarning))
        return;
    // The longest text fits: 34 fixed characters, at most 10 digits for a 32-bit count and the
    // terminator make 45 bytes.
    char text[64];
    snprintf(text, sizeof text, "Warning: Leaking %lu bytes per frame\n", static_cast<unsigned long>(leaked));
    traceText(KLY_ZORV_MemoryLeak, TraceLevelWarning, text);
}

KlyRendererDisplay* RendererFront::makeDisplay(uint32_t type, uint32_t option)
{
    if (m_displayFactory == nullptr)
        return nullptr;
    KlyRendererDisplayDescription d;
    describeWindow(m_config, d);
    d.callbacks = this;
    d.shutdownRequester = m_requester;
    d.workLoop = m_workLoop;
    // Stays empty without a scene, so the caption is then made from the configuration and an empty
    // name.
    kly::container::String sceneName;
    if (m_scene != nullptr)
    {
        uint16_t nameIndex = m_caches.reader().propertyIndex(WidgetPropertyReader::kName);
        m_caches.reader().text(m_scene->getWidget(), widgetContextOf(m_scene), nameIndex, sceneName);
    }
    d.caption = WindowCaption::make(m_config, sceneName.getUTF8());
    d.option = option;
    return m_displayFactory->createDisplay(type, d);
}

// Can be called again: whatever already exists is kept. A loader whose init fails is destroyed and
// its pointer reset, so the next call starts from nothing. The pixel size flag therefore matters
// only to the call that really creates the loader.
bool RendererFront::makeLoaderAndFonts(bool fourBytePixels)
{
    Allocator& heap = m_memory.widgetCacheHeap();
    if (m_loader == nullptr)
    {
        void* block = heap.allocate(sizeof(ResourceLoaderImpl), kTag, __LINE__);
        m_loader = block != nullptr ? new (block) ResourceLoaderImpl(m_recognizers) : nullptr;
        if (m_loader == nullptr || !m_loader->init(heap, core(), m_config.resourceCacheSize, fourBytePixels))
        {
            if (m_loader != nullptr)
            {
                m_loader->~ResourceLoaderImpl();
                heap.free(m_loader);
            }
            m_loader = nullptr;
            return false;
        }
    }
    if (m_fonts == nullptr)
    {
        // If this allocation fails the loader stays, and a repeated call has only the font source
        // left to make.
        void* block = heap.allocate(sizeof(ResourceLoaderFontSource), kTag, __LINE__);
        m_fonts = block != nullptr ? new (block) ResourceLoaderFontSource(*m_loader, heap) : nullptr;
    }
    return m_fonts != nullptr;
}

// Hands the resolver to the scene only after init has succeeded, so the scene does not get a
// half-built one. It is constructed with the current m_loader, which is why the loader has to
// exist beforehand.
bool RendererFront::makeTouchResolver()
{
    if (m_touch != nullptr)
        return true;
    Allocator& heap = m_memory.widgetCacheHeap();
    void* block = heap.allocate(sizeof(TouchResolver), kTag, __LINE__);
    m_touch = block != nullptr ? new (block) TouchResolver(heap, m_loader) : nullptr;
    if (m_touch == nullptr || !m_touch->init())
    {
        if (m_touch != nullptr)
        {
            m_touch->~TouchResolver();
            heap.free(m_touch);
        }
        m_touch = nullptr;
        return false;
    }
    if (m_scene != nullptr)
        m_scene->setTouchResolver(static_cast<KlyTouchResolver*>(m_touch));
    return true;
}

void RendererFront::releaseTouchResolver()
{
    if (m_touch == nullptr)
        return;
    // The scene lets go of its pointer before the object behind it is destroyed.
    if (m_scene != nullptr)
        m_scene->setTouchResolver(nullptr);
    m_touch->~TouchResolver();
    m_memory.widgetCacheHeap().free(m_touch);
    m_touch = nullptr;
}

void RendererFront::releaseFontsAndLoader()
{
    Allocator& heap = m_memory.widgetCacheHeap();
    // The font source was built on a reference to the loader and has to go first.
    if (m_fonts != nullptr)
    {
        m_fonts->~ResourceLoaderFontSource();
        heap.free(m_fonts);
        m_fonts = nullptr;
    }
    if (m_loader != nullptr)
    {
        // The loader got this heap in init and needs it again to shut down, so shutdown comes
        // before the destructor and the freeing of the block.
        m_loader->shutdown(heap);
        m_loader->~ResourceLoaderImpl();
        heap.free(m_loader);
        m_loader = nullptr;
    }
}

} // namespace zorv
