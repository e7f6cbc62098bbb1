#ifndef ZORV_D3D11_RENDERER_H
#define ZORV_D3D11_RENDERER_H

#include <stdint.h>

#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "datastore/D3d11DataStore.h"
#include "rendercore/D3d11RenderCore.h"
#include "widgets/D3d11ImageRenderer.h"
#include "widgets/D3d11LabelRenderer.h"
#include "widgets/D3d11ModelRenderer.h"
#include "widgets/D3d11OverlayRenderer.h"
#include "widgets/D3d11RectangleRenderer.h"
#include "widgets/D3d11WidgetRenderer.h"
#include "zorv/Allocator.h"
#include "zorv/RendererConfig.h"
#include "zorv/RendererFront.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ResourceLoader.h"
#include "zorv/WidgetCacheContainer.h"

class KlyRemoteFramebuffer;
class KlySceneRoot;
class KlyWorkLoop;

namespace zorv {

class ResourceLoaderFontSource;
class TouchResolver;

namespace d3d11 {

class RenderContext;

// Makes and frees the render context of a renderer on its display. The
// system one is the device and swap chain on the display's window; tests
// hand in recording or failing contexts.
struct RenderContextFactory
{
    RenderContext* (*create)(void* data, Allocator& allocator, KlyRendererDisplay* display) = nullptr;
    void (*destroy)(void* data, Allocator& allocator, RenderContext* context) = nullptr;
    void* data = nullptr;

    static RenderContextFactory system();
};

// An empty context handed to every command execution of the renderer.
class ExecutionContext
{
public:
    virtual ~ExecutionContext() {}
};

// Draws one scene with Direct3D 11: a frame at the end of every processing
// step of the core runtime that owns the scene and on every repaint the
// display asks for, on that core's work loop. Keeps the widget caches in
// step with the scene through the scene listener (the renderer front).
class Renderer : public RendererFront
{
public:
    Renderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
             KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
             FormatRecognizerTable& recognizers, RenderContextFactory contexts = RenderContextFactory::system());
    ~Renderer() override;

    // Subscribes to the processing results, takes the model path and the
    // frame size and brings the subsystems up; false when one failed (every
    // frame is then skipped with a warning). The glyph cache keeps its fixed
    // settings: the plug-in's are not taken over.
    bool start(KlyWorkLoop* modelWorkLoop, GlyphCacheSettings const& glyphCache) override;
    // Unsubscribes and releases the subsystems, the context and the display.
    void shutdown() override;
    // Rendering switches change nothing in this renderer.
    void renew(uintptr_t) override {}
    void disable() override {}
    // One frame.
    void onRenderFrame() override;

    bool initialised() const { return m_initialised != 0; }
    RenderContext* context() const { return m_context; }
    DataStore& dataStore() { return m_store; }

    void release(WidgetCache& cache, CommandBuffer& buffer) override;
    void executeBuffer(CommandBuffer& buffer, LinearAllocator& frame) override { execute(buffer, frame); }

private:
    bool canExecute() const override { return m_context != nullptr; }
    bool init();
    bool createDisplayAndContext();
    bool runBuffer(bool (Renderer::*step)(CommandBuffer&, Allocator&));
    bool initStore(CommandBuffer& buffer, Allocator& allocator);
    bool initCore(CommandBuffer& buffer, Allocator& allocator);
    bool initOverlay(CommandBuffer& buffer, Allocator& allocator);
    CommandStatus execute(CommandBuffer& buffer, Allocator& allocator);
    bool processFrame(CommandBuffer& buffer, LinearAllocator& frame, bool& good);
    void updateStatistics(WidgetTable& table, CommandBuffer& buffer, Allocator& frame);
    void releaseSubsystems();

    RenderContextFactory m_contexts;
    ExecutionContext m_execution;
    RenderContext* m_context;
    DataStore m_store;
    RectangleRenderer m_rectangles;
    ImageRenderer m_images;
    LabelRenderer m_labels;
    ModelRenderer m_models;
    RenderCore m_core;
    uint32_t m_initialised;
    OverlayRenderer m_overlay;
};

} // namespace d3d11
} // namespace zorv

#endif
