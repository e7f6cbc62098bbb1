// The sample's host: the native window the renderers draw into. At run level
// 0 it publishes the host interface (KLY_IID_ANDROID); when an X display is
// there it answers an 800 x 480 window of its own ("[KlySampleHost] window
// 0x..."), else window 0, so the renderer draws into a pbuffer ("[KlySampleHost]
// no X display: pbuffer").

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "KlyAndroid.h"
#include "KlyExport.h"
#include "KlyInterfaceIds.h"
#include "container/KlyString.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginCreation.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyTraceServer.h"

#if defined(KLY_SAMPLE_HOST_X11)
#include <X11/Xlib.h>
#endif

namespace {

kly::tracing::TraceChannel s_trace("KLY_SampleHost", 2901, 0);

void info(char const* text)
{
    // Always on standard error as well: the main job shows which surface
    // the run draws into.
    fprintf(stderr, "%s\n", text);
    if (s_trace.isEnabled(kly::tracing::TraceLevelInfo))
        kly::tracing::TraceServer::trace(s_trace, kly::tracing::TraceLevelInfo, kly::container::String(text));
}

class SampleHost : public KlyPlugin, public KlyMsgReceiver, public KlyAndroid
{
public:
    ~SampleHost() override { closeWindow(); }

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_MESSENGER)
            m_messenger = static_cast<KlyMessenger*>(object);
    }
    bool initialize() override { return m_messenger != nullptr && m_messenger->SubscribeSysMsg(this); }
    void shutdown() override
    {
        if (m_messenger != nullptr)
            m_messenger->UnsubscribeSysMsg(this);
        closeWindow();
    }

    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        if (direction > 0 && level == 0 && !m_published && m_messenger != nullptr)
        {
            openWindow();
            m_published = m_messenger->PublishInterface(KLY_IID_ANDROID, KLY_INTERFACE_TOKEN, 0,
                                                        static_cast<KlyAndroid*>(this));
        }
        return level;
    }

    uintptr_t getNativeWindow() override { return m_window; }

private:
    void openWindow()
    {
#if defined(KLY_SAMPLE_HOST_X11)
        char const* name = getenv("DISPLAY");
        m_display = name != nullptr && name[0] != 0 ? XOpenDisplay(nullptr) : nullptr;
        if (m_display != nullptr)
        {
            int screen = DefaultScreen(m_display);
            Window w = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, 800, 480, 0,
                                           BlackPixel(m_display, screen), BlackPixel(m_display, screen));
            XStoreName(m_display, w, "Kly sample");
            XMapWindow(m_display, w);
            XFlush(m_display);
            m_window = static_cast<uintptr_t>(w);
            char text[64];
            snprintf(text, sizeof text, "[KlySampleHost] window 0x%lx", static_cast<unsigned long>(w));
            info(text);
            return;
        }
#endif
        m_window = 0;
#if !defined(_WIN32)
        // No window system for EGL either: Mesa's surfaceless platform, unless
        // the caller chose one.
        setenv("EGL_PLATFORM", "surfaceless", 0);
#endif
        info("[KlySampleHost] no X display: pbuffer");
    }
    void closeWindow()
    {
#if defined(KLY_SAMPLE_HOST_X11)
        if (m_display != nullptr)
        {
            if (m_window != 0)
                XDestroyWindow(m_display, static_cast<Window>(m_window));
            XCloseDisplay(m_display);
            m_display = nullptr;
        }
#endif
        m_window = 0;
    }

    KlyMessenger* m_messenger = nullptr;
    bool m_published = false;
    uintptr_t m_window = 0;
#if defined(KLY_SAMPLE_HOST_X11)
    Display* m_display = nullptr;
#endif
};

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    return new SampleHost();
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    delete static_cast<SampleHost*>(plugin);
}
}
