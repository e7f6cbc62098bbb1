#ifndef KLY_EGL_SURFACE_IMPL_H
#define KLY_EGL_SURFACE_IMPL_H

// The window surface that binds a display (its native window and display)
// to EGL and OpenVG, and the factory that makes it.

#include <stdint.h>

#include "EGLCommands.h"
#include "KlyEGLPBufferSurface.h"

class KlyRendererDisplay;

namespace kly {
namespace openvg {

// What the factory is given.
struct KlySurfaceDescription
{
    virtual ~KlySurfaceDescription() {}
    void* sharedSurface = nullptr;
    int32_t type = 1;  // 1: OpenVG window surface
    int32_t colorMode = 1;
    uint8_t hardwareLayer = 0;
    uint8_t multisampling = 0;
    uint8_t vsync = 0;
    uint8_t depth = 0;
};

class KlyEGLSurfaceImpl;

// The renderer-surface side of the window surface.
class KlyRendererSurfaceEGLImpl
{
public:
    explicit KlyRendererSurfaceEGLImpl(KlyEGLSurfaceImpl& owner) : m_owner(owner) {}
    bool Swap();
    // Makes the surface current unless both flags are false.
    bool makeCurrentIf(bool flag, bool force);
    // eglBindAPI(EGL_OPENVG_API) and eglMakeCurrent: EGL_SUCCESS or the checked error.
    EGLint MakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
    EGLContext context() const;

private:
    KlyEGLSurfaceImpl& m_owner;
};

class KlyEGLSurfaceImpl
{
public:
    // Initialises at once (initialised() tells whether it worked).
    KlyEGLSurfaceImpl(KlySurfaceDescription const& description, KlyRendererDisplay* display, EGLCommands& commands,
                      EGLNativeWindowType defaultNativeWindow);
    ~KlyEGLSurfaceImpl();
    KlyEGLSurfaceImpl(KlyEGLSurfaceImpl const&) = delete;
    KlyEGLSurfaceImpl& operator=(KlyEGLSurfaceImpl const&) = delete;

    bool swap();
    bool makeCurrent();
    uint16_t surfaceHeight() const { return m_height; }
    bool initialised() const { return m_initialised; }
    void release();
    EGLContext eglContext() const { return m_context; }
    EGLDisplay eglDisplay() const { return m_eglDisplay; }
    EGLConfig eglConfig() const { return m_config; }
    EGLSurface eglSurface() const { return m_window; }
    KlyRendererSurfaceEGLImpl& rendererSurface() { return m_rendererSurface; }

private:
    friend class KlyRendererSurfaceEGLImpl;
    bool initEGL();
    bool initialize();
    EGLConfig selectEGLConfiguration();
    bool createContext();
    bool createWindowSurface(EGLNativeWindowType window);
    bool finish(bool& lost);
    void destroySurfaceAndContext();

    KlyRendererSurfaceEGLImpl m_rendererSurface;
    int32_t m_colorMode;
    uint8_t m_hardwareLayer;
    uint8_t m_multisampling;
    uint8_t m_vsync;
    uint8_t m_depth;
    KlyRendererDisplay* m_display;
    EGLContext m_context = EGL_NO_CONTEXT;
    EGLDisplay m_eglDisplay = EGL_NO_DISPLAY;
    EGLSurface m_window = EGL_NO_SURFACE;
    EGLConfig m_config = nullptr;
    uint8_t m_hardwareLayerSupport = 1;
    uint16_t m_height = 0;
    bool m_initialised = false;
    bool m_displayCounted = false;
    EGLCommands& m_commands;
    EGLNativeWindowType m_defaultNativeWindow;
};

// Makes and destroys surfaces. The EGL display is shared by every surface:
// it is counted per surface and terminated with the last one.
class KlySurfaceFactory
{
public:
    virtual ~KlySurfaceFactory() {}
    // A window surface for type 1, else null.
    KlyEGLSurfaceImpl* createSurface(KlySurfaceDescription const& description, KlyRendererDisplay* display,
                                     EGLCommands& commands, EGLNativeWindowType defaultNativeWindow);
    void destroySurface(KlyEGLSurfaceImpl* surface);
    // A pbuffer surface over an OpenVG image (the size word is unused).
    KlyEGLPBufferSurface* createSurface(EGLClientBuffer buffer, EGLConfig config, EGLDisplay display,
                                        EGLCommands& commands, uint32_t size);
    void destroySurface(KlyEGLPBufferSurface* surface);

    // The shared display's count: acquire per surface, release terminates with the last.
    static void acquireDisplay(EGLDisplay display);
    static void releaseDisplay(EGLCommands& commands, EGLDisplay display);
};

} // namespace openvg
} // namespace kly

#endif
