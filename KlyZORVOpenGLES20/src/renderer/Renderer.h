#ifndef ZORV_GLES_RENDERER_H
#define ZORV_GLES_RENDERER_H

#include <stdint.h>

#include "KlyRendererDisplay.h"
#include "KlySceneListener.h"
#include "datastore/GlesDataStore.h"
#include "memory/KlyGrowArray.h"
#include "rendercontext/RenderContext.h"
#include "rendercore/RenderCore.h"
#include "widgets/ImageRenderer.h"
#include "widgets/LabelRenderer.h"
#include "widgets/ModelRendererGL.h"
#include "widgets/OverlayRenderer.h"
#include "widgets/RectangleRenderer.h"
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

namespace gles20 {

// Makes and frees the render context of a renderer. The default makes the
// EGL context on the display's window, or on a pbuffer of the display's
// size when the display has no native window.
struct RenderContextFactory
{
    RenderContext* (*create)(void* data, Allocator& allocator, RenderContextDescription const& description,
                             KlyRendererDisplay* display, gl::NativeWindow window) = nullptr;
    void (*destroy)(void* data, Allocator& allocator, RenderContext* context) = nullptr;
    void* data = nullptr;

    static RenderContextFactory system();
};

// Draws one scene with OpenGL ES 2.0: one frame per processing step of the
// core runtime that owns the scene, on that core's work loop. Keeps the
// widget caches in step with the scene through the scene listener (the
// renderer front).
class Renderer : public RendererFront
{
public:
    Renderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, RendererConfig const& config,
             KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
             FormatRecognizerTable& recognizers, RenderContextFactory contexts = RenderContextFactory::system());
    ~Renderer() override;

    // Subscribes to the processing results, takes the glyph-cache settings
    // for every context of the run (a renew's too), makes display, context
    // and subsystems and caches the widgets the scene already holds. False
    // when a subsystem could not be made.
    bool start(KlyWorkLoop* modelWorkLoop, GlyphCacheSettings const& glyphCache) override;
    // Unsubscribes, releases the subsystems and the display.
    void shutdown() override;
    void renew(uintptr_t nativeWindow) override { renewContextsAndEnableRendering(nativeWindow); }
    void disable() override { disableRenderingAndCleanup(); }
    // 516: new contexts on the native window, every widget cached again
    // (before the start: the window is kept for the start).
    void renewContextsAndEnableRendering(gl::NativeWindow window);
    // 517: every cache destroyed, subsystems released; frames are skipped.
    void disableRenderingAndCleanup();
    // One frame (the processing-result event and paint requests).
    void onRenderFrame() override;
    // The drawing half of a frame over a table the caller filled with caches
    // an earlier frame brought up to date: update, render, swap and execute,
    // without the walk of the scene. False when the frame failed.
    bool drawTable(WidgetTable& table);

    bool hasContext() const { return m_context != nullptr; }
    RenderContext* context() const { return m_context; }
    DataStore& dataStore() { return m_store; }

    void release(WidgetCache& cache, CommandBuffer& buffer) override;
    void executeBuffer(CommandBuffer& buffer, LinearAllocator& frame) override;

private:
    bool canExecute() const override { return m_context != nullptr; }
    bool initSubsystems(gl::NativeWindow window);
    bool createDisplayAndContext(gl::NativeWindow window);
    void releaseSubsystems();
    bool processFrame(CommandBuffer& buffer, LinearAllocator& frame, bool& good);
    void submitStatistics(WidgetTable& table, CommandBuffer& buffer, Allocator& frame);
    bool runBuffer(bool (Renderer::*step)(CommandBuffer&, Allocator&));
    bool initStore(CommandBuffer& buffer, Allocator& allocator);
    bool initCore(CommandBuffer& buffer, Allocator& allocator);
    bool initOverlay(CommandBuffer& buffer, Allocator& allocator);

    RenderContextFactory m_contexts;
    RenderContext* m_context;
    DataStore m_store;
    RectangleRenderer m_rectangles;
    ImageRenderer m_images;
    LabelRenderer m_labels;
    ModelRenderer m_models;
    RenderCore m_core;
    RenderState m_state;
    OverlayRenderer m_overlay;
    bool m_overlayReady;
    // The native window of the last renew; a renew before the start only
    // leaves it for the start.
    gl::NativeWindow m_window;
    bool m_started;
};

} // namespace gles20
} // namespace zorv

#endif
