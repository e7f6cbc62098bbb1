// A test plug-in that acts as a renderer: it takes the renderer display
// factory, creates a display through it on a work loop of its own at run
// level 100 and closes the window with a posted WM_CLOSE. Its shutdown
// requester ends the run (KLY_MID_RUN_SHUTDOWN); going down through level
// 100 it destroys the display on its loop. What happens goes to the test's
// journal (the function whose address the test hands over in
// KLY_TEST_JOURNAL).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <atomic>

#include "KlyExport.h"
#include "KlyInterfaceIds.h"
#include "KlyPluginJournal.h"
#include "KlyRendererDisplay.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"
#include "trace/KlyTraceServer.h"
#include "workloop/KlyWorkLoop.h"

namespace {

// Drives one window through its whole life as the run level moves. On the way up the plug-in holds
// the run at its own level, opens the display there and posts the close; on the way down it holds
// at the same level and takes the display apart. Window work goes to the loop's thread through
// onLoop, which blocks the caller until the work has finished, so the caller sees the final
// m_display when it goes on. The factory has to arrive through HandleInterface before the level is
// reached, or the journal gets a line instead of a window.
void journal(char const* what)
{
    klytest::pluginJournal(what);
}

constexpr uint16_t kDisplayLevel = 100;

// The display's channels of the display-manager plug-in, opened by name and
// written to the journal as "trace <text>" while the display lives.
char const* const kChannels[2] = {"KLY_Renderer_Display_TouchHandler", "KLY_Renderer_Display_Windows"};

// Picks the display's channels out of the traces it is handed by comparing names with strcmp,
// because the plug-in knows these channels by name only. Text from other channels is dropped.
class JournalOutput : public kly::tracing::TraceOutput
{
public:
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        for (char const* name : kChannels)
            if (strcmp(channel.getName(), name) == 0)
            {
                // The prefix takes 6 bytes and the terminator one, so at most 393 bytes of the
                // trace text fit; snprintf cuts the rest and still terminates the line.
                char line[400];
                snprintf(line, sizeof line, "trace %s", text.getUTF8());
                journal(line);
            }
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
};

class WindowTestPlugin : public KlyPlugin,
                         public KlyMsgReceiver,
                         public KlyShutdownRequester,
                         public RendererDisplayCallbacks
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    // The object arrives as a void pointer, so id and token must both match before the cast. The
    // first loader is kept and later ones are ignored.
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    bool initialize() override
    {
        if (m_loader == nullptr)
            return false;
        m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        return m_messenger != nullptr && m_messenger->SubscribeSysMsg(this);
    }
    // Unsubscribes while the messenger pointer is still there, then clears it. A shutdown request
    // that comes later finds null and publishes nothing.
    void shutdown() override
    {
        if (m_messenger != nullptr)
            m_messenger->UnsubscribeSysMsg(this);
        m_messenger = nullptr;
        m_loader = nullptr;
    }

    void HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object) override
    {
        if (token == KLY_INTERFACE_TOKEN && id == KLY_IID_RENDERER_DISPLAY_FACTORY && object != nullptr)
            m_factory = static_cast<KlyRendererDisplayFactory*>(object);
    }
    // Answers the level at which the run should stop next. Going up, 20 gives 100, and at 100 the
    // display is opened unless one exists; going down, 150 gives 100, and at 100 it is closed.
    // Otherwise the level comes back unchanged.
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        if (direction > 0 && level < kDisplayLevel)
            return kDisplayLevel;
        if (direction > 0 && level == kDisplayLevel && m_display == nullptr)
            open();
        if (direction < 0 && level > kDisplayLevel)
            return kDisplayLevel;
        if (direction < 0 && level == kDisplayLevel)
            close();
        return level;
    }

    // The window asks for the run to end: once.
    void requestShutdown(bool critical) override
    {
        // Reads and sets the flag in one step, so two requests at the same moment still give one
        // message. The display's destructor asks for shutdown again after the WM_CLOSE, and that
        // second request ends here.
        if (m_shutdownAsked.exchange(true))
            return;
        journal(critical ? "shutdown requested (critical)" : "shutdown requested");
        if (m_messenger == nullptr)
            return;
        KlyMsgHandle message = m_messenger->CreateMsg(KLY_MID_RUN_SHUTDOWN, 0);
        m_messenger->PublishMsg(message);
        m_messenger->DestroyMsg(message);
    }
    bool isReady() override { return false; }
    bool renderFrame() override { return false; }
    KlySceneRoot* getScene() override { return nullptr; }

private:
    // Runs a function on the plug-in's loop and waits for it.
    template <typename F> void onLoop(F f)
    {
        // The task lives on the caller's stack, so onLoop must not return while the loop can still
        // touch it. That is why finished() sets the event and not execute().
        struct Call : kly::Task
        {
            explicit Call(F& fn) : function(fn), done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
            ~Call() override { CloseHandle(done); }
            void execute() override { function(); }
            void finished() override { SetEvent(done); }
            F& function;
            HANDLE done;
        } call(f);
        // A refused task would never set the event, so the wait happens only when the loop took
        // it; in that case the function has not run.
        if (m_loop.PerformTask(&call, 16))
            WaitForSingleObject(call.done, INFINITE);
    }

    void open()
    {
        if (m_factory == nullptr)
        {
            journal("no display factory");
            return;
        }
        // Masks and output are set up before the display is made, so the traces of its creation
        // reach the journal too.
        for (char const* name : kChannels)
            kly::tracing::TraceServer::setChannelMask(name, kly::tracing::TraceLevelDebug | kly::tracing::TraceLevelError);
        kly::tracing::TraceServer::addOutput(m_output);
        if (!m_loop.Run("WindowTest@KLY"))
        {
            journal("no loop");
            return;
        }
        // A window belongs to the thread that creates it: its messages are dispatched there and
        // only that thread may destroy it. Creation and release therefore both run on the loop.
        onLoop([this] {
            KlyRendererDisplayDescription d;
            d.x = 20;
            d.y = 20;
            d.width = 200;
            d.height = 100;
            d.displayId = 5;
            d.windowFrame = 1;
            d.showWindow = 1;
            d.callbacks = this;
            d.shutdownRequester = this;
            d.workLoop = &m_loop;
            d.caption = kly::container::String("Kly end to end");
            m_display = m_factory->createDisplay(1, d);
            if (m_display == nullptr || !m_display->isCreated())
            {
                journal("display not created");
                return;
            }
            journal("display created");
            HWND window = nullptr;
            m_display->getProperty(0, &window, sizeof(window));
            // Posted and not sent, so the close is handled when the loop next dispatches messages,
            // after this function has stored m_display and returned.
            PostMessageW(window, WM_CLOSE, 0, 0);
        });
    }

    void close()
    {
        if (m_display == nullptr)
            return;
        // The window goes first, on its own thread, while the loop still runs. The output is
        // removed only after that, so traces of the release are still written to the journal.
        onLoop([this] {
            m_display->release();
            delete m_display;
            m_display = nullptr;
        });
        m_loop.Shutdown();
        kly::tracing::TraceServer::removeOutput(m_output);
        journal("display released");
    }

    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
    KlyRendererDisplayFactory* m_factory = nullptr;
    KlyRendererDisplay* m_display = nullptr;
    KlyWorkLoop m_loop;
    JournalOutput m_output;
    std::atomic<bool> m_shutdownAsked{false};
};

KlyPlugin* createWindowTestPlugin(unsigned, char const* const*)
{
    return kly_newPluginObject<WindowTestPlugin>();
}

} // namespace

extern "C" {

KLY_PLUGIN_EXPORT KlyPlugin* kly_createPlugin(unsigned argc, char const* const* argv)
{
    kly_preparePluginCreation(argc, argv);
    // Pairs the creating function with the matching deleting one. The holder's size must equal the
    // number of entries, and kly_destroyPlugin has to name the same holder type, since the pointer
    // handed out comes from KlyPluginHolder<1>.
    KlySubPluginEntry const entries[1] = {{&createWindowTestPlugin, &kly_deletePluginObject<WindowTestPlugin>}};
    return KlyPluginHolder<1>::create(entries, argc, argv);
}

KLY_PLUGIN_EXPORT void kly_destroyPlugin(KlyPlugin* plugin)
{
    KlyPluginHolder<1>::destroy(plugin);
}
}
