#ifndef ZORV_RENDERER_FRONT_H
#define ZORV_RENDERER_FRONT_H

#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "memory/KlyGrowArray.h"
#include "zorv/Allocator.h"
#include "zorv/Command.h"
#include "zorv/RendererConfig.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ResourceLoader.h"
#include "zorv/WidgetCacheContainer.h"

class KlyCoreContext;
class KlyCoreRuntime;
class KlyRemoteFramebuffer;
class KlySceneRoot;
class KlyWidgetModel;
class KlyWorkLoop;

// The parts of a renderer's frame and removal that do not depend on the
// graphics API: both renderer back-ends keep only their API calls and run
// these. Nothing here holds process-wide state.
namespace zorv {

class ResourceLoaderFontSource;
class TouchResolver;

// How a renderer answers the outcome of its frames. A frame whose widgets
// could not all be updated or drawn still swaps and shows the others; the
// first of a run of such frames traces one warning. Only a critical frame
// (its command buffer could not be made, or a command ended critical) fails:
// it traces the critical text each time and asks for the failure callback
// once per run of critical frames.
class FrameFailurePolicy
{
public:
    FrameFailurePolicy() : m_warned(false), m_reported(false) {}

    // critical: the frame failed; good: every widget and command succeeded.
    // True when the caller is to call the failure callback now.
    bool conclude(bool critical, bool good);
    // A new start: the next failing frame warns and reports again.
    void reset()
    {
        m_warned = false;
        m_reported = false;
    }

private:
    bool m_warned;
    bool m_reported;
};

// Caches of removed widgets whose GPU objects could not be released at the
// removal (no frame memory or command buffer): they already left their
// widgets and wait here for the next frame's command buffer.
class CacheReleaseQueue
{
public:
    // Room for this many caches is taken at once, so that a removal that
    // finds no memory can still defer the releases of a small subtree.
    static constexpr uint32_t kRoomKept = 32;

    explicit CacheReleaseQueue(WidgetCacheContainer& caches) : m_caches(caches) { m_waiting.tryReserve(kRoomKept); }
    ~CacheReleaseQueue() { dropAll(); }
    CacheReleaseQueue(CacheReleaseQueue const&) = delete;
    CacheReleaseQueue& operator=(CacheReleaseQueue const&) = delete;

    // A release callback for WidgetCacheContainer::destroyCaches (data: the
    // queue). When even the queue cannot grow the cache is freed at once and
    // its GPU objects stay with the data store until it shuts down.
    static bool keep(WidgetCache& cache, void* queue);

    // Hands each waiting cache to release(cache) and frees it.
    template <class Release>
    void drain(Release release)
    {
        for (WidgetCache* cache : m_waiting)
        {
            release(*cache);
            m_caches.destroyCache(cache);
        }
        m_waiting.clear();
    }
    // Frees the waiting caches without releasing anything (their GPU
    // objects went with the data store).
    void dropAll();
    uint32_t size() const { return static_cast<uint32_t>(m_waiting.size()); }

private:
    WidgetCacheContainer& m_caches;
    kly::memory::GrowArray<WidgetCache*> m_waiting;
};

// "[Renderer::remove] Forcing shutdown!\n" on the out-of-memory channel.
void traceRemovalOutOfMemory();

// Removes the caches of a widget's subtree: the widgets leave the touch
// resolver and lose their caches, whose GPU objects are released through a
// command buffer of the frame allocator. When no frame memory or command
// buffer can be had the caches go to the queue for the next frame, the out
// of memory text is traced and true is answered: the caller then reports
// the failure.
//
// Back: void release(WidgetCache&, CommandBuffer&) records a cache's
// releases; void executeBuffer(CommandBuffer&, LinearAllocator&) runs them (only
// called when executable is true: without a context nothing may reach the
// device, and the recorded releases go with the frame's memory).
template <class Back>
bool removeWidgetCaches(Back& back, bool executable, WidgetCacheContainer& caches, CacheReleaseQueue& queue,
                        LinearAllocator& frame, TouchResolver* touch, KlyWidgetModel* widget, KlyCoreContext* context)
{
    struct Target
    {
        Back* back;
        CommandBuffer* buffer;
        static bool release(WidgetCache& cache, void* data)
        {
            Target* t = static_cast<Target*>(data);
            t->back->release(cache, *t->buffer);
            return true;
        }
    };
    bool const framed = frame.beginFrame();
    CommandBuffer* buffer = nullptr;
    if (framed && CommandBuffer::create(frame, buffer))
    {
        Target target = {&back, buffer};
        caches.destroyCaches(widget, context, touch, &Target::release, &target);
        if (executable)
            back.executeBuffer(*buffer, frame);
        CommandBuffer::destroy(frame, buffer);
        frame.endFrame();
        return false;
    }
    traceRemovalOutOfMemory();
    caches.destroyCaches(widget, context, touch, &CacheReleaseQueue::keep, &queue);
    if (framed)
        frame.endFrame();
    return true;
}

// What a renderer is before its graphics API: the scene it draws and listens
// to, the display callbacks, the memory, the widget caches, the resource
// loader with its font source, the touch resolver, the frame statistics,
// the subscription to the core runtime's processing results, the frame
// failure policy and the removal of caches. A back-end derives from it and
// adds its context, data store, widget renderers and frame.
class RendererFront : public KlySceneListener, public RendererDisplayCallbacks, public RendererInstance
{
public:
    ~RendererFront() override;

    // One frame (the processing-result event and paint requests).
    virtual void onRenderFrame() = 0;
    // For the shared removal: records a cache's releases, runs a buffer.
    virtual void release(WidgetCache& cache, CommandBuffer& buffer) = 0;
    virtual void executeBuffer(CommandBuffer& buffer, LinearAllocator& frame) = 0;

    // Scene listener.
    void widgetShown(KlyWidgetModel*, KlyCreationRecord const*) override {}
    void widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    void widgetReordered(KlyWidgetModel*, KlyCreationRecord const*) override {}

    // Display callbacks.
    void requestShutdown(bool failed) override;
    bool isReady() override { return true; }
    bool renderFrame() override
    {
        onRenderFrame();
        return true;
    }
    KlySceneRoot* getScene() override { return m_scene; }

    KlyRendererDisplay* display() const { return m_display; }
    TouchResolver* touchResolver() const { return m_touch; }
    WidgetCacheContainer& caches() { return m_caches; }
    RendererMemory& memory() { return m_memory; }
    FrameStatistics& statistics() { return m_statistics; }
    uint32_t cachesAwaitingRelease() const { return m_pendingRelease.size(); }

protected:
    RendererFront(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
                  KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
                  FormatRecognizerTable& recognizers, char const* statisticsName);

    // Whether recorded releases may run (a context exists).
    virtual bool canExecute() const = 0;

    // The scene's widgets lose their caches and the renderer stops
    // listening (the scene outlives its renderer).
    void leaveScene();
    // Frames at the end of every processing step of the scene's core.
    void subscribeFrames(KlyWorkLoop* modelWorkLoop);
    void unsubscribeFrames();
    // Widgets the scene held before this renderer listened were never
    // announced: they get their caches.
    void cacheScene();
    void removeSubtree(KlyWidgetModel* widget, KlyCoreContext* context);
    void removeScene();
    void reportFailure();
    void concludeFrame(bool critical, bool good)
    {
        if (m_failures.conclude(critical, good))
            reportFailure();
    }
    void releasePendingCaches(CommandBuffer& buffer);
    // "Warning: Leaking " + bytes + " bytes per frame\n" when the frame
    // kept memory.
    void traceFrameLeak(LinearAllocator& frame);
    // A display of the type for the configuration and the scene's name.
    KlyRendererDisplay* makeDisplay(uint32_t type, uint32_t option);
    // The resource loader (decoded images as 4-byte pixels when asked) and
    // its font source, when not made yet; false when either failed.
    bool makeLoaderAndFonts(bool fourBytePixels);
    // The touch resolver, handed to the scene; false when it failed.
    bool makeTouchResolver();
    void releaseTouchResolver();
    void releaseFontsAndLoader();
    KlyCoreRuntime* core() const;
    KlyCoreContext* recordContext() const;

    KlySceneRoot* m_scene;
    KlyRemoteFramebuffer* m_remote;
    RendererConfig const& m_config;
    KlyShutdownRequester* m_requester;
    KlyRendererDisplayFactory* m_displayFactory;
    FormatRecognizerTable& m_recognizers;
    RendererMemory m_memory;
    WidgetCacheContainer m_caches;
    ResourceLoaderImpl* m_loader;
    ResourceLoaderFontSource* m_fonts;
    KlyRendererDisplay* m_display;
    TouchResolver* m_touch;
    FrameStatistics m_statistics;
    KlyWorkLoop* m_workLoop;
    bool m_subscribed;
    FrameFailurePolicy m_failures;
    // Caches of removed widgets whose GPU releases wait for the next frame.
    CacheReleaseQueue m_pendingRelease;
};

} // namespace zorv

#endif
