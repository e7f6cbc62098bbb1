// The Windows renderer window on a real window system (wine with an Xvfb of
// the test's own): displays made on a work loop's thread, their geometry,
// class, caption and properties, the window procedure's answers, and the
// raw input events that posted messages and touch input produce.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KlyCoreContext.h"
#include "KlyInputEvents.h"
#include "KlyInterfaceDoubles.h"
#include "KlyTraceRecorder.h"
#include "KlyWindowsDisplay.h"
#include "events/KlyInternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"

using namespace kly::wininput;

namespace {

// Runs a function on the loop's thread and waits for it.
class LoopTask : public kly::Task
{
public:
    // Compares real windows with the computed geometry, the property table, the traces and the raw
    // events that come out of the scene's event system. The fixture puts a factory over a system
    // whose touch input and clock the tests feed, makes displays on the loop's thread and deletes
    // them there before the loop stops. runOn carries window work to that thread and waits, so
    // results come back through captured references. Messages are either sent, which handles them
    // before the call returns, or posted and then collected by polling. Events are compared as
    // text after take() has delivered and drained them.
    explicit LoopTask(std::function<void()> f) : m_function(std::move(f)) {}
    void execute() override { m_function(); }
    // The loop's last touch of the task: only then may the waiting caller
    // let it go.
    void finished() override { m_done.set_value(); }
    // May be called once per task: a promise hands out its future a single time and throws on the
    // second request.
    void wait() { m_done.get_future().wait(); }

private:
    std::function<void()> m_function;
    std::promise<void> m_done;
};

// If the loop refuses the task, the assertion leaves this function before the wait, which nothing
// would end. It leaves only runOn and not the calling test, and it needs a void function, so
// callers get their results through captured variables.
void runOn(KlyWorkLoop& loop, std::function<void()> f)
{
    LoopTask task(std::move(f));
    ASSERT_TRUE(loop.PerformTask(&task, 16));
    task.wait();
}

// Keeps copies of the configurations, so the caller's object may go away after set(). The pointers
// that get() returns stay valid when other ids are added, because map elements do not move. An id
// without an entry gets the default, and setting null changes nothing.
class MapTouchConfig : public TouchConfigMapper
{
public:
    TouchConfiguration const* get(uint32_t displayId) override
    {
        auto it = m_map.find(displayId);
        return it != m_map.end() ? &it->second : &m_default;
    }
    void set(uint32_t displayId, TouchConfiguration const* configuration) override
    {
        if (configuration != nullptr)
            m_map[displayId] = *configuration;
    }

private:
    std::map<uint32_t, TouchConfiguration> m_map;
    TouchConfiguration m_default = {2, 40};
};

class Scene : public klytest::NullSceneRoot
{
public:
    // The display description uses 42 as its display id as well, so the 42 in the expected event
    // texts does not show which of the two it came from.
    int32_t getSceneId() override { return 42; }
};

class Callbacks : public RendererDisplayCallbacks
{
public:
    void requestShutdown(bool failed) override { shutdowns.push_back(failed); }
    bool isReady() override { return true; }
    bool renderFrame() override
    {
        ++frames;
        return frameSucceeds;
    }
    KlySceneRoot* getScene() override { return scene; }

    KlySceneRoot* scene = nullptr;
    // Counted on the loop's thread by the window procedure and read on the test's thread, hence
    // atomic.
    std::atomic<int> frames{0};
    bool frameSucceeds = true;
    std::vector<bool> shutdowns;
};

class Requester : public KlyShutdownRequester
{
public:
    void requestShutdown(bool critical) override { calls.push_back(critical); }
    std::vector<bool> calls;
};

// The real system, with touch input fed by the test: the inputs of a
// handle are the test's TOUCHINPUT arrays and the clock is the test's.
class FedTouchSystem : public KlyWin32InputNative
{
public:
    explicit FedTouchSystem(KlyWinTouchApi const& api) : KlyWin32InputNative(api) {}
    // Claims touch support whatever the machine has, so the handler takes its touch path on a
    // system without a touch screen.
    bool multiTouchAvailable() override { return true; }
    bool registerTouchWindow(void*) override { return true; }
    uint32_t nowMs() override { return now; }
    // Fails for an unknown handle or when more inputs are asked for than were fed. Otherwise the
    // fed TOUCHINPUT values pass through the production convert(), so its handling of them is
    // covered too.
    bool getTouchInputs(uintptr_t handle, uint32_t count, TouchInput* out) override
    {
        auto it = fed.find(handle);
        if (it == fed.end() || it->second.size() < count)
            return false;
        convert(it->second.data(), count, out);
        return true;
    }
    void closeTouchInputHandle(uintptr_t handle) override { closed.push_back(handle); }
    // Windows marks mouse messages that it makes from touch or pen in the extra information; 0
    // carries no such mark.
    uintptr_t getMessageExtraInfo() override { return 0; }

    std::map<uintptr_t, std::vector<TOUCHINPUT>> fed;
    std::vector<uintptr_t> closed;
    uint32_t now = 5000;
};

struct WindowTest : ::testing::Test
{
    // Members are built in the order of their declaration, and the recorder, the system and the
    // factory each take a reference to one declared before them, so that order must stay. The
    // window finds the event system through the callbacks' scene and its widget context, which is
    // wired up here.
    WindowTest() : loop(7), events(false), recorder(events, 10, 12), system(api), factory(system)
    {
        context.internalEventSystem = &events;
        scene.record.widgetContext = &context;
        callbacks.scene = &scene;
        factory.setTouchConfigMapper(&mapper);
    }
    void SetUp() override { ASSERT_TRUE(loop.Run("Window@KLY")); }
    void TearDown() override
    {
        // DestroyWindow works only on the thread that created the window, so the displays must be
        // deleted on the loop and before it shuts down.
        runOn(loop, [&] {
            for (KlyRendererDisplay* d : displays)
                delete d;
            displays.clear();
        });
        loop.Shutdown();
    }

    KlyRendererDisplayDescription description(int32_t x, int32_t y, uint16_t w, uint16_t h, bool framed)
    {
        KlyRendererDisplayDescription d;
        d.x = x;
        d.y = y;
        d.width = w;
        d.height = h;
        d.displayId = 42;
        d.windowFrame = framed ? 1 : 0;
        d.showWindow = 1;
        d.callbacks = &callbacks;
        d.shutdownRequester = &requester;
        d.workLoop = &loop;
        d.caption = kly::container::String("Kly window");
        return d;
    }
    // Remembers each display that is not null for TearDown, even one whose window failed. Tests
    // that need the window therefore check isCreated() themselves.
    KlyWindowsDisplay* create(KlyRendererDisplayDescription const& d)
    {
        KlyRendererDisplay* display = nullptr;
        runOn(loop, [&] { display = factory.createDisplay(1, d); });
        if (display != nullptr)
            displays.push_back(display);
        return static_cast<KlyWindowsDisplay*>(display);
    }
    LRESULT send(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        LRESULT result = 0;
        // On the window's own thread SendMessageW calls the window procedure directly, past the
        // message queue. Its effects are complete when send() returns, so a following take() needs
        // no polling.
        runOn(loop, [&] { result = SendMessageW(window, message, wParam, lParam); });
        return result;
    }
    // The raw events published so far, delivered on the loop's thread.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        // Delivery comes before the recorder is drained; otherwise events still queued would turn
        // up only in a later call. Each call returns just what is new since the last one.
        runOn(loop, [&] {
            events.DeliverEvents();
            out = recorder.take();
        });
        return out;
    }
    // Waits until posted messages produced `count` events (or 5 s passed).
    std::vector<std::string> takeAtLeast(size_t count, std::function<bool(std::string const&)> keep)
    {
        // Polls up to 500 times with 10 ms between tries and drops events that the filter refuses.
        // A batch is added whole, so the result can hold more than `count` events, and a
        // comparison with an exact list then fails on the surplus. On a timeout the shorter list
        // is returned.
        std::vector<std::string> all;
        for (int i = 0; i < 500 && all.size() < count; ++i)
        {
            for (std::string const& e : take())
                if (keep(e))
                    all.push_back(e);
            if (all.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return all;
    }

    KlyWorkLoop loop;
    KlyInternalEventSystemImpl events;
    klytest::MappedEventRecorder recorder;
    KlyCoreContext context;
    Scene scene;
    Callbacks callbacks;
    Requester requester;
    MapTouchConfig mapper;
    KlyWinTouchApi api;
    FedTouchSystem system;
    KlyWindowsDisplayFactory factory;
    std::vector<KlyRendererDisplay*> displays;
};

std::wstring classOf(HWND window)
{
    wchar_t name[256] = {0};
    GetClassNameW(window, name, 256);
    return name;
}

TEST_F(WindowTest, RectanglesFollowTheComputedGeometryFramedAndFrameless)
{
    int32_t vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    int32_t vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_GT(vw, 0);
    struct Row
    {
        // The third row hangs over the corner of the screen: it starts 100 before the right edge
        // with a width of 300, so it would end 200 past it, and 150 past the bottom. The last two
        // ask for sizes near the top of the 16-bit range, to see oversized requests with and
        // without a frame.
        int32_t x, y;
        uint16_t w, h;
        bool framed;
    } const rows[] = {{40, 30, 320, 200, true}, {40, 30, 320, 200, false}, {vw - 100, vh - 50, 300, 200, true},
                      {0, 0, 60000, 60000, false}, {0, 0, 60000, 60000, true}};
    std::vector<std::wstring> classes;
    for (Row const& r : rows)
    {
        KlyWindowsDisplay* d = create(description(r.x, r.y, r.w, r.h, r.framed));
        ASSERT_NE(nullptr, d);
        ASSERT_TRUE(d->isCreated());
        Borders b;
        // The expectation comes from the same helpers and the same system, so no frame size of a
        // certain theme is written into the test. What is checked is that the real window follows
        // the computed numbers.
        ASSERT_TRUE(windowBorders(system, r.framed, vw, vh, b));
        WindowGeometry g = windowGeometry(r.x, r.y, r.w, r.h, vw, vh, b);
        RECT client;
        ASSERT_TRUE(GetClientRect(d->window(), &client));
        EXPECT_EQ(g.width, client.right - client.left) << r.x << "," << r.framed;
        EXPECT_EQ(g.height, client.bottom - client.top);
        // GetClientRect reports a rectangle that starts at 0,0, so the place of the client area on
        // the screen has to be found by converting its origin.
        POINT origin = {0, 0};
        ClientToScreen(d->window(), &origin);
        EXPECT_EQ(g.client.left, origin.x);
        EXPECT_EQ(g.client.top, origin.y);
        RECT outer;
        ASSERT_TRUE(GetWindowRect(d->window(), &outer));
        RECT expected = {g.client.left, g.client.top, g.client.right, g.client.bottom};
        // Grows the expected client rectangle by the frame of the style, without a menu, which
        // must give the outer rectangle that the system reports.
        AdjustWindowRectEx(&expected, r.framed ? kFramedStyle : kFramelessStyle, FALSE, 0);
        EXPECT_EQ(expected.left, outer.left);
        EXPECT_EQ(expected.top, outer.top);
        EXPECT_EQ(expected.right, outer.right);
        EXPECT_EQ(expected.bottom, outer.bottom);
        if (!r.framed)
        {
            EXPECT_EQ(g.client.left, outer.left);
        }
        int32_t width = 0, height = 0;
        EXPECT_TRUE(d->getProperty(5, &width, 4));
        EXPECT_TRUE(d->getProperty(6, &height, 4));
        EXPECT_EQ(g.width, width);
        EXPECT_EQ(g.height, height);
        classes.push_back(classOf(d->window()));
        EXPECT_EQ(std::wstring(d->className()), classes.back());
    }
    // One class per display.
    for (size_t i = 0; i < classes.size(); ++i)
        for (size_t j = i + 1; j < classes.size(); ++j)
            EXPECT_NE(classes[i], classes[j]);
    Borders framed;
    ASSERT_TRUE(windowBorders(system, true, vw, vh, framed));
    // The usable size is the virtual screen less the borders on both sides: with borders of 4 on a
    // width of 1024 it would be 1024 - 4 - 4 = 1016. Without a frame nothing is taken off.
    EXPECT_EQ(vw - framed.left - framed.right, factory.getUsableWidth(true));
    EXPECT_EQ(vh - framed.top - framed.bottom, factory.getUsableHeight(true));
    EXPECT_EQ(vw, factory.getUsableWidth(false));
    EXPECT_EQ(vh, factory.getUsableHeight(false));
    // The title bar belongs to the top border, which makes it larger than the bottom one.
    EXPECT_GT(framed.top, framed.bottom);
}

TEST_F(WindowTest, CaptionAndPropertyTable)
{
    KlyRendererDisplayDescription d = description(10, 10, 200, 100, true);
    // 62 letters, then U+1F600 (a surrogate pair): 64 units do not fit 63.
    std::string caption(62, 'k');
    caption += "\xF0\x9F\x98\x80";
    d.caption = kly::container::String(caption.c_str());
    KlyWindowsDisplay* display = create(d);
    ASSERT_TRUE(display->isCreated());
    wchar_t title[128] = {0};
    runOn(loop, [&] { GetWindowTextW(display->window(), title, 128); });
    // A plain cut at 63 units would keep the first half of the surrogate pair, so the title stops
    // before the pair, at 62.
    EXPECT_EQ(std::wstring(62, L'k'), std::wstring(title));

    HWND window = nullptr;
    EXPECT_TRUE(display->getProperty(0, &window, sizeof(HWND)));
    EXPECT_EQ(display->window(), window);
    HDC dc = nullptr;
    EXPECT_TRUE(display->getProperty(1, &dc, sizeof(HDC)));
    EXPECT_NE(nullptr, dc);
    uint32_t small = 0;
    // In a 32-bit build a handle has 4 bytes, so 4 would be the right size there and must not be
    // refused.
    if (sizeof(HWND) > 4)
    {
        EXPECT_FALSE(display->getProperty(0, &small, 4));
    }
    // Starts at 7 so that the 0 expected below proves that property 3 was written.
    uint8_t layer = 7;
    EXPECT_FALSE(display->getProperty(2, &layer, 1));
    EXPECT_TRUE(display->getProperty(3, &layer, 1));
    EXPECT_EQ(0, layer);
    int32_t colour = 0;
    EXPECT_TRUE(display->getProperty(4, &colour, 4));
    EXPECT_GT(colour, 0);
    // A size that does not match the value, an unknown id and a null target are each refused.
    EXPECT_FALSE(display->getProperty(5, &colour, 3));
    EXPECT_FALSE(display->getProperty(99, &colour, 4));
    EXPECT_FALSE(display->getProperty(5, nullptr, 4));

    // The caption as UTF-8 into the buffer whose address is given, cut
    // between characters and terminated inside the size.
    char buffer[80];
    // Filled with a visible letter, so a missing terminator would show up as extra characters in
    // the comparison.
    memset(buffer, 'x', sizeof(buffer));
    char* address = buffer;
    EXPECT_FALSE(display->getProperty(7, &address, 0));
    // The caption has 62 + 4 = 66 bytes in UTF-8. A size of 65 leaves 64 for text, which would
    // hold only two of the last character's four bytes, so that character is dropped whole. With
    // 80 all of it fits, which shows that the display keeps the full caption although the window
    // title was cut.
    EXPECT_TRUE(display->getProperty(7, &address, 65));
    EXPECT_EQ(std::string(62, 'k'), std::string(buffer));
    EXPECT_TRUE(display->getProperty(7, &address, 80));
    EXPECT_EQ(caption, std::string(buffer));
}

TEST_F(WindowTest, CloseAsksForShutdownAndTheWindowLives)
{
    KlyWindowsDisplay* d = create(description(10, 10, 100, 80, false));
    ASSERT_TRUE(d->isCreated());
    // The default handling of WM_CLOSE destroys the window. The answer 0, one uncritical request
    // and a living window show that the message was not passed on.
    EXPECT_EQ(0, send(d->window(), WM_CLOSE, 0, 0));
    EXPECT_EQ(std::vector<bool>({false}), requester.calls);
    EXPECT_TRUE(IsWindow(d->window()));
}

TEST_F(WindowTest, EraseOncePaintAfterFrames)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_Windows});
    KlyWindowsDisplay* d = create(description(10, 10, 100, 80, true));
    ASSERT_TRUE(d->isCreated());
    HDC dc = nullptr;
    d->getProperty(1, &dc, sizeof(dc));
    // Drops the traces of the creation, among them the one for the first erase, so the search
    // below sees only what the two messages here produce.
    traces.clear();
    // The window has seen its first erase while it was shown.
    EXPECT_EQ(1, send(d->window(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
    EXPECT_EQ(1, send(d->window(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
    for (auto const& t : traces.texts())
        EXPECT_EQ(std::string::npos, t.find("first time seen")) << t;

    int before = callbacks.frames;
    RECT update;
    // Without an invalid region there would be nothing to paint. FALSE leaves the background
    // alone, so no erase is asked for.
    runOn(loop, [&] { InvalidateRect(d->window(), nullptr, FALSE); });
    EXPECT_EQ(0, send(d->window(), WM_PAINT, 0, 0));
    // The loop may dispatch the system's own paint messages meanwhile.
    EXPECT_LE(before + 1, callbacks.frames);
    BOOL pending = TRUE;
    // GetUpdateRect answers false when no region is left to paint. If the handler left the region
    // invalid, Windows would keep producing WM_PAINT.
    runOn(loop, [&] { pending = GetUpdateRect(d->window(), &update, FALSE); });
    EXPECT_FALSE(pending);
    EXPECT_TRUE(traces.contains("Handle WM_PAINT: render to display."));

    // The frame is still tried and counted, but its failure sends the message on to the default
    // procedure.
    callbacks.frameSucceeds = false;
    runOn(loop, [&] { InvalidateRect(d->window(), nullptr, FALSE); });
    before = callbacks.frames;
    send(d->window(), WM_PAINT, 0, 0);
    EXPECT_LE(before + 1, callbacks.frames);
    EXPECT_TRUE(traces.contains("Handle WM_PAINT: renderSceneToScreen() failed, pass to defaultWindowProc."));
}

TEST_F(WindowTest, TheFirstEraseOfANewWindowGoesToTheSystem)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_Windows});
    KlyRendererDisplayDescription desc = description(10, 10, 100, 80, true);
    // A window that is shown gets its first erase during creation. Kept hidden, it leaves that
    // first erase to the test, whose answer is the system's own and is therefore not checked.
    desc.showWindow = 0;
    KlyWindowsDisplay* d = create(desc);
    ASSERT_TRUE(d->isCreated());
    EXPECT_FALSE(IsWindowVisible(d->window()));
    HDC dc = nullptr;
    d->getProperty(1, &dc, sizeof(dc));
    send(d->window(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    EXPECT_EQ(1, send(d->window(), WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
    int seen = 0;
    // Counts only texts that begin with the phrase, so two erases must give exactly one such
    // trace.
    for (auto const& t : traces.texts())
        seen += t.find("WM_ERASEBKGND first time seen for this hWnd = ") == 0 ? 1 : 0;
    EXPECT_EQ(1, seen);
    // Not shown: no frames, no input.
    int before = callbacks.frames;
    send(d->window(), WM_PAINT, 0, 0);
    EXPECT_EQ(before, callbacks.frames);
    EXPECT_TRUE(traces.contains("Handle WM_PAINT: pass to defaultWindowProc."));
    send(d->window(), WM_KEYDOWN, VK_LEFT, 0);
    send(d->window(), WM_LBUTTONDOWN, 0, 0);
    EXPECT_TRUE(take().empty());
}

// Character events are key events, prefix 10, whose last number is 2, as in "10:122(42,2)"; 0 and
// 1 there are key down and key up. A wheel event such as "12:0(42,-2)" ends in "-2)" and passes.
// The size check comes first because compare would throw on a start position past the end.
bool notCharacter(std::string const& e)
{
    return !(e.size() > 3 && e.compare(e.size() - 3, 3, ",2)") == 0 && e.compare(0, 3, "10:") == 0);
}

bool isCharacter(std::string const& e)
{
    return !notCharacter(e);
}

TEST_F(WindowTest, PostedKeysCharactersAndWheelGiveRawEvents)
{
    KlyWindowsDisplay* d = create(description(10, 10, 100, 80, true));
    ASSERT_TRUE(d->isCreated());
    HWND w = d->window();
    take();
    runOn(loop, [&] {
        BYTE keys[256] = {0};
        // The key state belongs to the thread, so it has to be set on the loop. WM_KEYDOWN names
        // only VK_SHIFT for either shift key; the high bit on VK_RSHIFT says that the right one is
        // held, which leads to 146 in the expected events. The letter stays 65 with shift held.
        keys[VK_SHIFT] = 0x80;
        keys[VK_RSHIFT] = 0x80;
        SetKeyboardState(keys);
        PostMessageW(w, WM_KEYDOWN, VK_SHIFT, 0);
        PostMessageW(w, WM_KEYDOWN, 'A', 0);
        PostMessageW(w, WM_KEYUP, VK_SHIFT, 0);
        PostMessageW(w, WM_KEYDOWN, VK_F5, 0);
    });
    std::vector<std::string> keys = takeAtLeast(4, notCharacter);
    EXPECT_EQ((std::vector<std::string>{"10:146(42,0)", "10:65(42,0)", "10:146(42,1)", "10:22(42,0)"}), keys);
    runOn(loop, [&] {
        BYTE keys[256] = {0};
        // The low bit means toggled on, not held down. Caps lock does not change the key code, so
        // B gives 66.
        keys[VK_CAPITAL] = 0x01;
        SetKeyboardState(keys);
        PostMessageW(w, WM_KEYDOWN, 'B', 0);
    });
    EXPECT_EQ((std::vector<std::string>{"10:66(42,0)"}), takeAtLeast(1, notCharacter));
    // The loop translates posted key-downs into characters as well: let
    // those pass before the characters of our own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    take();
    runOn(loop, [&] {
        BYTE keys[256] = {0};
        SetKeyboardState(keys);
        // The joiner 0x200D and the repeated q, with bit 30 set for a key that was already down,
        // give no events. The next two units form one character: 0x10000 + 0x3D * 0x400 + 0x200 =
        // 0x1F600, which is 128512. The z, 122, shows that nothing of the pair is left over for
        // the character after it.
        PostMessageW(w, WM_CHAR, 0x200D, 0);
        PostMessageW(w, WM_CHAR, 'q', 1 << 30);
        PostMessageW(w, WM_CHAR, 0xD83D, 0);
        PostMessageW(w, WM_CHAR, 0xDE00, 0);
        PostMessageW(w, WM_CHAR, 'z', 0);
    });
    EXPECT_EQ((std::vector<std::string>{"10:128512(42,2)", "10:122(42,2)"}), takeAtLeast(2, isCharacter));
    runOn(loop, [&] {
        // The distance is the signed high word of wParam, and going through uint16_t keeps the
        // sign out of the other bits. -240 / 120 gives -2 steps; 60 / 120 gives 0, and that event
        // is published all the same.
        PostMessageW(w, WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<uint16_t>(-240)) << 16, 0);
        PostMessageW(w, WM_MOUSEWHEEL, static_cast<WPARAM>(60) << 16, 0);
    });
    EXPECT_EQ((std::vector<std::string>{"12:0(42,-2)", "12:0(42,0)"}), takeAtLeast(2, notCharacter));
}

TEST_F(WindowTest, PostedMouseMessagesAreContactZero)
{
    KlyWindowsDisplay* d = create(description(100, 100, 200, 150, true));
    ASSERT_TRUE(d->isCreated());
    HWND w = d->window();
    runOn(loop, [&] {
        POINT p = {50, 50};
        ClientToScreen(w, &p);
        SetCursorPos(p.x, p.y);
    });
    // The pointer entered the window on its own: let it leave so the
    // messages below start outside.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send(w, WM_MOUSELEAVE, 0, 0);
    take();
    // Packs the position as mouse messages carry it, with y in the high word and x in the low
    // word. It is meant for small positive values.
    auto at = [](int x, int y) { return static_cast<LPARAM>((y << 16) | x); };
    runOn(loop, [&] {
        BYTE keys[256] = {0};
        // Makes the first move arrive with the button already held, so that one message has to
        // yield three events: enter, press and move, all at 50,50.
        keys[VK_LBUTTON] = 0x80;
        SetKeyboardState(keys);
        // Sent, so the keyboard state is read before the loop looks at the
        // window system's own pointer again.
        SendMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, at(50, 50));
        PostMessageW(w, WM_MOUSEMOVE, MK_LBUTTON, at(52, 51));
        PostMessageW(w, WM_LBUTTONUP, 0, at(53, 51));
        PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, at(54, 52));
        PostMessageW(w, WM_MOUSELEAVE, 0, 0);
    });
    // The second number in the brackets is the kind: 4 enter, 0 press, 1 move, 2 release, 5 leave.
    // WM_MOUSELEAVE carries no position, so the release of the button still held and the leave
    // both use the last known place, 54,52.
    std::vector<std::string> expected = {"11:0(42,4,50,50,0)", "11:0(42,0,50,50,0)", "11:0(42,1,50,50,0)",
                                         "11:0(42,1,52,51,0)", "11:0(42,2,53,51,0)", "11:0(42,0,54,52,0)",
                                         "11:0(42,2,54,52,0)", "11:0(42,5,54,52,0)"};
    EXPECT_EQ(expected, takeAtLeast(expected.size(), notCharacter));
}

TEST_F(WindowTest, TouchMessagesThroughTheFedSystem)
{
    TouchConfiguration defaults = {2, 40};
    mapper.set(42, &defaults);
    KlyWindowsDisplay* d = create(description(100, 100, 200, 150, true));
    ASSERT_TRUE(d->isCreated());
    ASSERT_TRUE(d->touchHandler().multiTouch());
    HWND w = d->window();
    POINT origin = {0, 0};
    runOn(loop, [&] { ClientToScreen(w, &origin); });
    auto input = [&](int x, int y, DWORD flags) {
        TOUCHINPUT t;
        memset(&t, 0, sizeof(t));
        // Touch input comes in hundredths of a pixel in screen coordinates, hence the window's
        // origin and the factor 100. The point 20,30 in the window must come back as 20,30 in the
        // events.
        t.x = (origin.x + x) * 100;
        t.y = (origin.y + y) * 100;
        t.dwID = 9;
        t.dwFlags = flags;
        return std::vector<TOUCHINPUT>{t};
    };
    system.fed[0x71] = input(20, 30, TOUCHEVENTF_DOWN);
    system.fed[0x72] = input(25, 30, TOUCHEVENTF_MOVE);
    system.fed[0x73] = input(22, 31, TOUCHEVENTF_MOVE);
    system.fed[0x74] = input(22, 31, TOUCHEVENTF_UP);
    take();
    // The low word of wParam is the number of inputs and lParam is the handle under which they
    // were fed.
    EXPECT_EQ(0, send(w, WM_TOUCH, 1, 0x71));
    // The press is at 5000 and this move at 5030. It goes 5 pixels, past the minimum distance of
    // 2, but only 30 of the 40 ms have gone by, so no event for 25,30 is expected. At 5040 the
    // next move, to 22,31, is let through.
    system.now += 30;
    send(w, WM_TOUCH, 1, 0x72);
    system.now += 10;
    send(w, WM_TOUCH, 1, 0x73);
    send(w, WM_TOUCH, 1, 0x74);
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,20,30,0)", "11:0(42,0,20,30,0)", "11:0(42,1,22,31,0)",
                                        "11:0(42,2,22,31,0)", "11:0(42,5,22,31,0)"}),
              take());
    // Every handle is closed once and in order, including that of the move that gave no event.
    EXPECT_EQ((std::vector<uintptr_t>{0x71, 0x72, 0x73, 0x74}), system.closed);
}

TEST_F(WindowTest, TheMappersConfigurationReachesTheTouchHandler)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_TouchHandler});
    TouchConfiguration c = {7, 11};
    mapper.set(5, &c);
    KlyRendererDisplayDescription desc = description(10, 10, 100, 80, true);
    desc.displayId = 5;
    create(desc);
    // Id 6 has no entry in the mapper, so this second display must report the default values 2 and
    // 40.
    desc.displayId = 6;
    create(desc);
    EXPECT_TRUE(traces.contains("TouchHandler::TouchHandler: TouchInputMinDistance=7, TouchInputMinDelay=11"));
    EXPECT_TRUE(traces.contains("TouchHandler::TouchHandler: TouchInputMinDistance=2, TouchInputMinDelay=40"));
}

TEST_F(WindowTest, WithoutAMapperThereIsNoDisplay)
{
    klytest::ReportRecorder reports;
    // A factory of its own that never gets a mapper; the fixture's factory already has one.
    KlyWindowsDisplayFactory bare(system);
    KlyRendererDisplay* display = nullptr;
    runOn(loop, [&] { display = bare.createDisplay(1, description(0, 0, 10, 10, true)); });
    EXPECT_EQ(nullptr, display);
    ASSERT_EQ(1u, reports.reports().size());
    EXPECT_EQ(1, reports.reports()[0].type);
    EXPECT_EQ("KlyRendererDisplayFactory", reports.reports()[0].sender);
    EXPECT_EQ("Could not find touchConfigMapper", reports.reports()[0].text);
}

TEST_F(WindowTest, ReleaseFreesHandlesAndClass)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_Windows});
    KlyWindowsDisplay* d = create(description(10, 10, 100, 80, true));
    ASSERT_TRUE(d->isCreated());
    HWND w = d->window();
    std::wstring name = d->className();
    runOn(loop, [&] { d->release(); });
    EXPECT_FALSE(IsWindow(w));
    WNDCLASSEXW info;
    info.cbSize = sizeof(info);
    // The lookup must fail because the class is gone; had the display left it registered, this
    // module would still find it by name.
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), name.c_str(), &info));
    // Starts as a value that is not null, so the null below proves that the property is still
    // answered after the release and written as an empty handle.
    HWND none = reinterpret_cast<HWND>(1);
    EXPECT_TRUE(d->getProperty(0, &none, sizeof(none)));
    EXPECT_EQ(nullptr, none);
    // A second release must find nothing left to free and trace no error. The destructor relies on
    // this too, as it releases again.
    runOn(loop, [&] { d->release(); });
    for (auto const& l : traces.lines())
        EXPECT_NE(kly::tracing::TraceLevelError, l.level) << l.text;
    // Destroying the display asks for shutdown once more.
    requester.calls.clear();
    // The list is emptied together with the delete, or TearDown would delete the same display a
    // second time.
    runOn(loop, [&] {
        delete d;
        displays.clear();
    });
    EXPECT_EQ(std::vector<bool>({false}), requester.calls);
}

TEST_F(WindowTest, AWindowWithoutCallbacksIsTracedAndTakesNoInput)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Display_Windows});
    KlyRendererDisplayDescription desc = description(10, 10, 100, 80, true);
    desc.callbacks = nullptr;
    KlyWindowsDisplay* d = create(desc);
    ASSERT_NE(nullptr, d);
    // The create message answers 1, which does not stop the creation.
    EXPECT_TRUE(d->isCreated());
    EXPECT_TRUE(traces.contains("Renderer configuration is broken - could not access display or display callbacks."));
    EXPECT_TRUE(traces.containsStart("Handle WM_CREATE: hWnd = "));
    bool failed = false;
    // Looks for one trace that both contains " failed." and has the error level; either of them
    // alone does not count.
    for (auto const& l : traces.lines())
        failed = failed || (l.text.find(" failed.") != std::string::npos && l.level == kly::tracing::TraceLevelError);
    EXPECT_TRUE(failed);
    take();
    // The scene, and with it the event system, is reached through the callbacks. Without them key,
    // button and wheel messages have nowhere to go and must be dropped without a crash.
    send(d->window(), WM_KEYDOWN, VK_LEFT, 0);
    send(d->window(), WM_LBUTTONDOWN, 0, 0);
    send(d->window(), WM_MOUSEWHEEL, 120 << 16, 0);
    EXPECT_TRUE(take().empty());
}

} // namespace
