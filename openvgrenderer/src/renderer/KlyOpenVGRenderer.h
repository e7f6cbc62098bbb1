#ifndef KLY_OPENVG_RENDERER_OBJECT_H
#define KLY_OPENVG_RENDERER_OBJECT_H

// One scene drawn with OpenVG into one window: display and window surface,
// scene connector and abstractor, the render list, the frame pacer, the
// frames-per-second overlay and the remote frame-buffer read-back. Built at
// run level 754 on the main loop, started and stopped by tasks on the model
// work loop, where it then lives.

#include <mutex>
#include <stdint.h>

#include "KlyEGLSurfaceImpl.h"
#include "KlyOpenVGFont.h"
#include "KlyRenderer.h"
#include "KlyRendererDisplay.h"
#include "OpenVGSceneLink.h"
#include "SceneAbstractorImpl.h"
#include "util/KlyFunctor.h"
#include "zorv/FpsOutput.h"
#include "zorv/RendererPlugin.h"

class KlyCoreTimer;
class KlyRemoteFramebuffer;

namespace kly {
namespace openvg {

class KlyOpenVGRenderer;

// Runs a task at most maxFPS times a second on the core timer.
class FramePacer
{
public:
    FramePacer(int32_t maxFPS, KlyCoreTimer* timer, KlyFunctor0<void> const& task);
    void run();
    // Cancels a scheduled run.
    void cancel();
    uint32_t period() const { return m_period; }
    bool scheduled() const { return m_scheduled; }

private:
    void fire();
    KlyCoreTimer* m_timer;
    KlyFunctor0<void> m_task;
    uint32_t m_period;
    uint32_t m_last = 0;
    uint32_t m_handle = 0;
    bool m_scheduled = false;
    bool m_first = true;
};

// The renderer's refinement of touch answers: the touch scene drawn into an
// off-screen pbuffer of the scene's size, each widget in its touch colour.
class TouchEvaluator final : public KlyTouchEvaluator
{
public:
    TouchEvaluator(KlyRenderer& list, VgCalls& vg, EGLCommands& egl, KlySurfaceFactory& factory,
                   KlyEGLSurfaceImpl* window);
    ~TouchEvaluator();
    KlyWidgetModel* evaluate(uint16_t x, uint16_t y, KlyWidgetModel* found) override;
    // How often the touch scene was drawn.
    unsigned drawings() const { return m_drawings; }

private:
    bool makeSurface();
    KlyRenderer& m_list;
    VgCalls& m_vg;
    EGLCommands& m_egl;
    KlySurfaceFactory& m_factory;
    KlyEGLSurfaceImpl* m_window;
    VGImage m_image = VG_INVALID_HANDLE;
    KlyEGLPBufferSurface* m_surface = nullptr;
    bool m_failed = false;
    int32_t m_height = 0;
    unsigned m_drawings = 0;
};

class KlyOpenVGRenderer : public zorv::RendererInstance, public KlyOpenVGRendererObject
{
public:
    enum State
    {
        kCreated,
        kRunning,
        kStopping,
        kStopped
    };

    // The callbacks a display and other plug-ins reach (interface 71).
    class Callbacks : public RendererDisplayCallbacks
    {
    public:
        explicit Callbacks(KlyOpenVGRenderer& owner) : m_owner(owner) {}
        void requestShutdown(bool failed) override { m_owner.requestShutdown(failed); }
        bool isReady() override { return m_owner.isRunning(); }
        bool renderFrame() override { return m_owner.requestFrame(); }
        KlySceneRoot* getScene() override { return m_owner.m_scene; }

    private:
        KlyOpenVGRenderer& m_owner;
    };

    KlyOpenVGRenderer(KlySceneRoot* scene, KlyRemoteFramebuffer* remote, zorv::RendererConfig const& config,
                      KlyShutdownRequester* requester, KlyRendererDisplayFactory* displayFactory,
                      KlyImageResourceLoader* images, VgApi const& api = linkedVgApi());
    ~KlyOpenVGRenderer() override;

    // Draws no glyph cache: the plug-in's settings are not used.
    bool start(KlyWorkLoop* modelWorkLoop, zorv::GlyphCacheSettings const& glyphCache) override;
    void shutdown() override;
    void renew(uintptr_t) override;
    void disable() override;

    void requestShutdown(bool failed);
    bool isRunning() const { return m_state == kRunning; }
    bool requestFrame();
    void onProcessingResult();
    void onStepMarker() { m_stepInProgress = true; }

    // Scene link operations.
    void renderFrame() override;
    KlyWidgetModel* touchAt(uint16_t x, uint16_t y) override;
    bool adjustPoint(int32_t& x, int32_t& y) override;
    void collectRemoteScene(kly::memory::GrowArray<kly::container::String>& names,
                            kly::memory::GrowArray<int32_t>& quads) override;
    bool mapToScene(int32_t& x, int32_t& y) override;

    Callbacks& callbacks() { return m_callbacks; }
    State state() const { return m_state; }
    kly::container::String const& caption() const { return m_caption; }
    kly::container::String const& banner() const { return m_banner; }
    KlyRenderer& renderList() { return m_list; }
    FramePacer& pacer() { return m_pacer; }
    uint16_t surfaceHeight() const { return m_surfaceHeight; }
    KlyEGLSurfaceImpl* surface() const { return m_surface; }
    OpenVGSceneLink& link() { return m_link; }
    // The memory window of a headless display (0 with a real window).
    uintptr_t memoryWindow() const { return m_memoryWindow; }
    unsigned framesDrawn() const { return m_frames; }
    // The banner text height the overlay measured.
    int32_t bannerHeight() const { return m_bannerHeight; }

private:
    friend class Callbacks;
    bool init();
    void drawingState();
    void drawOverlay();
    void readBack();
    void destroyOverlay();

    Callbacks m_callbacks;
    KlySceneRoot* m_scene;
    KlyRemoteFramebuffer* m_remote;
    zorv::RendererConfig m_config;
    KlyShutdownRequester* m_requester;
    KlyRendererDisplayFactory* m_displayFactory;
    VgCalls m_vg;
    EGLCommands m_egl;
    RenderContext m_context;
    OpenVGSceneLink m_link;
    KlyOpenVGFont m_font;
    KlyRenderer m_list;
    zorv::KlyFpsOutput* m_fps;
    FramePacer m_pacer;
    KlySurfaceFactory m_surfaces;
    State m_state = kCreated;
    bool m_stepInProgress = false;
    // The processing-result and step-marker subscriptions that were made.
    bool m_subscribedResult = false;
    bool m_subscribedStep = false;
    uint16_t m_surfaceHeight;
    kly::memory::GrowArray<uint8_t> m_frameBuffer;
    kly::memory::GrowArray<uint8_t> m_lineBuffer;
    bool m_buffers = false;
    kly::container::String m_caption;
    kly::container::String m_banner;
    kly::container::String m_fontPath;
    KlyRendererDisplay* m_display = nullptr;
    KlyEGLSurfaceImpl* m_surface = nullptr;
    SceneConnectorImpl* m_connector = nullptr;
    TouchEvaluator* m_touch = nullptr;
    KlyWorkLoop* m_workLoop = nullptr;
    uintptr_t m_memoryWindow = 0;
    unsigned m_frames = 0;
    // Overlay objects, made on first use.
    VGPath m_textPath = VG_INVALID_HANDLE;
    VGPath m_backgroundPath = VG_INVALID_HANDLE;
    VGPath m_bannerPath = VG_INVALID_HANDLE;
    VGPaint m_overlayPaint = VG_INVALID_HANDLE;
    int32_t m_bannerHeight = 0;
    bool m_overlayFontTried = false;
    bool m_overlayFontUsable = false;
};

// The process-wide render lock: one frame at a time across all renderers.
std::mutex& renderLock();

} // namespace openvg
} // namespace kly

#endif
