/*
 * Implements the native window of a scene and its link to input. A factory chooses the touch
 * configuration and builds the display, whose create() registers a window class, places the window
 * and passes the object along to it. WM_CREATE stores that pointer in the window's user data,
 * where windowProc() finds it for later messages and passes them to handle(). From there painting
 * goes to the callbacks, closing to the shutdown requester, and keys and touch to the common input
 * code. That code reaches the system through an adapter whose touch functions are looked up at run
 * time.
 */
#include "KlyWindowsDisplay.h"

#include <string.h>

#include "KlyCoreContext.h"
#include "KlySceneRoot.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::container::String;
using namespace kly::wininput;
using Line = kly::wininput::TraceLine;

// The common input code has its own copies of these system constants so that it builds without the
// Windows headers. A copy that differs stops the build here instead of mapping keys wrongly at run
// time.
static_assert(VkLButton == VK_LBUTTON && VkShift == VK_SHIFT && VkControl == VK_CONTROL && VkMenu == VK_MENU &&
                  VkCapital == VK_CAPITAL && VkLShift == VK_LSHIFT && VkRMenu == VK_RMENU && VkLeft == VK_LEFT &&
                  VkUp == VK_UP && VkRight == VK_RIGHT && VkDown == VK_DOWN && VkNumpad0 == VK_NUMPAD0 &&
                  VkDivide == VK_DIVIDE && VkSeparator == VK_SEPARATOR && VkF12 == VK_F12 &&
                  VkBrowserBack == VK_BROWSER_BACK && VkVolumeMute == VK_VOLUME_MUTE &&
                  VkVolumeUp == VK_VOLUME_UP && VkLaunchApp2 == VK_LAUNCH_APP2 && VkNumlock == VK_NUMLOCK,
              "virtual keys");
static_assert(MsgMouseMove == WM_MOUSEMOVE && MsgLButtonDown == WM_LBUTTONDOWN && MsgLButtonUp == WM_LBUTTONUP &&
                  MsgTouch == WM_TOUCH && MsgMouseLeave == WM_MOUSELEAVE,
              "messages");
static_assert(TouchFlagMove == TOUCHEVENTF_MOVE && TouchFlagDown == TOUCHEVENTF_DOWN && TouchFlagUp == TOUCHEVENTF_UP,
              "touch flags");
// Neither style contains WS_THICKFRAME, so the user cannot drag the window to another size. This
// fits m_width and m_height being set only in create().
static_assert(kFramedStyle == (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX) && kFramelessStyle == (WS_POPUP | WS_SYSMENU),
              "styles");

namespace {

constexpr unsigned kDebug = kly::tracing::TraceLevelDebug;
constexpr unsigned kError = kly::tracing::TraceLevelError;

bool on(unsigned level)
{
    return KLY_Renderer_Display_Windows.isEnabled(level);
}

void traceWindow(char const* text, HWND window, unsigned level = kDebug)
{
    if (on(level))
        (Line() << text << static_cast<void const*>(window)).to(KLY_Renderer_Display_Windows, level);
}

// Writes all of the value or nothing. A larger buffer is accepted and its remaining bytes are left
// alone; memcpy avoids any demand on the alignment of out.
template <typename T> bool putValue(void* out, uint32_t size, T value)
{
    if (size < sizeof(T))
        return false;
    memcpy(out, &value, sizeof(T));
    return true;
}

} // namespace

// ------------------------------------------------------------ look-ups

void* WinApiCallBase::lookUp(char const* module, char const* name)
{
    // Each char is widened by itself, which suits ASCII names such as "user32.dll". At most 63 are
    // copied, so the terminator fits.
    wchar_t wide[64];
    size_t i = 0;
    for (; module[i] != 0 && i + 1 < sizeof(wide) / sizeof(wide[0]); ++i)
        wide[i] = static_cast<wchar_t>(module[i]);
    wide[i] = 0;
    // Finds only modules already loaded into the process and takes no reference, so there is
    // nothing to free afterwards.
    HMODULE handle = GetModuleHandleW(wide);
    if (handle == nullptr)
    {
        if (KLY_Renderer_Display_TouchHandler.isEnabled(kError))
            (Line() << "WinApiCall::WinApiCall<>: can't open module '" << module << "'")
                .to(KLY_Renderer_Display_TouchHandler, kError);
        return nullptr;
    }
    FARPROC function = GetProcAddress(handle, name);
    if (function == nullptr)
    {
        if (KLY_Renderer_Display_TouchHandler.isEnabled(kly::tracing::TraceLevelWarning))
            (Line() << "WinApiCall::WinApiCall<>: can't look up symbol '" << name << "' in module '" << module << "'")
                .to(KLY_Renderer_Display_TouchHandler, kly::tracing::TraceLevelWarning);
        return nullptr;
    }
    return reinterpret_cast<void*>(function);
}

KlyWinTouchApi::KlyWinTouchApi()
    : registerTouchWindow("user32.dll", "RegisterTouchWindow"), getTouchInputInfo("user32.dll", "GetTouchInputInfo"),
      closeTouchInputHandle("user32.dll", "CloseTouchInputHandle"),
      getMessageExtraInfo("user32.dll", "GetMessageExtraInfo")
{
}

bool KlyWinTouchApi::complete() const
{
    return registerTouchWindow.exists() && getTouchInputInfo.exists() && closeTouchInputHandle.exists() &&
           getMessageExtraInfo.exists();
}

// ------------------------------------------------------- system calls

int16_t KlyWin32InputNative::getKeyState(uint32_t virtualKey)
{
    // Gives the state as of the messages this thread has taken from its queue, not the state of
    // the hardware right now. It therefore fits the key message being handled.
    return GetKeyState(static_cast<int>(virtualKey));
}

uint32_t KlyWin32InputNative::nowMs()
{
    // Wraps to 0 after about 49.7 days, so two values may only be compared through their unsigned
    // difference.
    return GetTickCount();
}

bool KlyWin32InputNative::multiTouchAvailable()
{
    return m_api->complete();
}

bool KlyWin32InputNative::registerTouchWindow(void* window)
{
    // The function is missing on systems without touch support, and get() would then return null,
    // so exists() comes first. TWF_WANTPALM turns palm rejection off, which spares contacts the
    // delay that it adds.
    return m_api->registerTouchWindow.exists() &&
           m_api->registerTouchWindow.get()(static_cast<HWND>(window), TWF_WANTPALM) != FALSE;
}

void KlyWin32InputNative::setTabletProperty(void* window)
{
    // The tablet service reads this window property to decide which of its pen and touch gestures
    // apply to the window. The atom is needed only around the SetPropW call and is given back
    // right after it.
    wchar_t const* name = L"MicrosoftTabletPenServiceProperty";
    ATOM atom = GlobalAddAtomW(name);
    SetPropW(static_cast<HWND>(window), name, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x01010019)));
    GlobalDeleteAtom(atom);
}

// One request yields one WM_MOUSELEAVE at most, after which tracking has to be requested again.
// The error is written only on failure.
bool KlyWin32InputNative::trackMouseLeave(void* window, uint32_t& error)
{
    TRACKMOUSEEVENT track;
    track.cbSize = sizeof(track);
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = static_cast<HWND>(window);
    track.dwHoverTime = 0;
    if (TrackMouseEvent(&track))
        return true;
    error = GetLastError();
    return false;
}

bool KlyWin32InputNative::getTouchInputs(uintptr_t handle, uint32_t count, TouchInput* out)
{
    // The array below has a fixed size, so a larger count is refused before the system could write
    // past its end.
    if (!m_api->getTouchInputInfo.exists() || count > kMaxTouchInputs)
        return false;
    TOUCHINPUT inputs[kMaxTouchInputs];
    if (!m_api->getTouchInputInfo.get()(reinterpret_cast<HTOUCHINPUT>(handle), count, inputs,
                                        static_cast<int>(sizeof(TOUCHINPUT))))
        return false;
    // Reached only when the system filled the array, so out stays untouched on failure. The
    // coordinates remain in hundredths of a screen pixel.
    convert(inputs, count, out);
    return true;
}

void KlyWin32InputNative::convert(TOUCHINPUT const* inputs, uint32_t count, TouchInput* out)
{
    for (uint32_t i = 0; i < count; ++i)
        out[i] = {static_cast<int32_t>(inputs[i].x), static_cast<int32_t>(inputs[i].y),
                  static_cast<uint32_t>(inputs[i].dwID), static_cast<uint32_t>(inputs[i].dwFlags)};
}

void KlyWin32InputNative::closeTouchInputHandle(uintptr_t handle)
{
    if (m_api->closeTouchInputHandle.exists())
        m_api->closeTouchInputHandle.get()(reinterpret_cast<HTOUCHINPUT>(handle));
}

uintptr_t KlyWin32InputNative::getMessageExtraInfo()
{
    // A missing function reads as 0, which lies outside the range that marks mouse messages made
    // from touch.
    return m_api->getMessageExtraInfo.exists() ? static_cast<uintptr_t>(m_api->getMessageExtraInfo.get()()) : 0;
}

bool KlyWin32InputNative::screenToClient(void* window, int32_t& x, int32_t& y)
{
    // Works on a copy, so the caller's x and y change only when the conversion succeeds.
    POINT p = {x, y};
    if (!ScreenToClient(static_cast<HWND>(window), &p))
        return false;
    x = p.x;
    y = p.y;
    return true;
}

bool KlyWin32InputNative::adjustWindowRect(int32_t rect[4], uint32_t style)
{
    RECT r = {rect[0], rect[1], rect[2], rect[3]};
    // FALSE and 0 stand for no menu and no extended style. They have to match the CreateWindowExW
    // call in create(), or the measured frame would differ from the real one.
    if (!AdjustWindowRectEx(&r, style, FALSE, 0))
        return false;
    rect[0] = r.left;
    rect[1] = r.top;
    rect[2] = r.right;
    rect[3] = r.bottom;
    return true;
}

// ------------------------------------------------------------- display

KlyWindowsDisplay::KlyWindowsDisplay(KlyRendererDisplayDescription const& description, WindowsInputNative& native,
                                     TouchConfiguration const& touchConfiguration)
    : m_instance(nullptr), m_window(nullptr), m_dc(nullptr), m_classRegistered(false), m_erasedOnce(false),
      m_width(0), m_height(0), m_className(), m_keys(native), m_description(description), m_native(&native),
      m_touch(native, touchConfiguration), m_created(false)
{
    // No window exists yet at this point. The handles start out null so that release() can run on
    // a display whose create() failed or was never called.
    m_keys.clearModifiers();
}

// Destroying the window sends messages to windowProc() before DestroyWindow returns. Doing it in
// the destructor body means that the members handle() uses are still alive.
KlyWindowsDisplay::~KlyWindowsDisplay()
{
    if (m_description.shutdownRequester != nullptr)
        m_description.shutdownRequester->requestShutdown(false);
    release();
}

// Pairs with the allocMem() and placement new in createDisplay(), so that a plain delete hands the
// block back to the allocator it came from.
void KlyWindowsDisplay::operator delete(void* block)
{
    KlyMemoryManager::freeMem(block);
}

bool KlyWindowsDisplay::registerClass()
{
    m_instance = GetModuleHandleW(nullptr);
    // The name contains the address of this object, so several displays in one process register
    // different classes and do not collide.
    windowClassName(reinterpret_cast<uintptr_t>(this), reinterpret_cast<uint16_t*>(m_className),
                    sizeof(m_className) / sizeof(m_className[0]));
    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof(wc));
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &KlyWindowsDisplay::windowProc;
    wc.hInstance = m_instance;
    wc.hIcon = LoadIconW(m_instance, MAKEINTRESOURCEW(101));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = m_className;
    if (RegisterClassExW(&wc) == 0)
    {
        DWORD error = GetLastError();
        if (on(kError))
            (Line() << "Failed To Register The Window Class: Error = " << static_cast<unsigned long>(error))
                .to(KLY_Renderer_Display_Windows, kError);
        return false;
    }
    // Set only after success, so release() never unregisters a class that this object did not
    // register.
    m_classRegistered = true;
    return true;
}

bool KlyWindowsDisplay::create()
{
    // Stays false on every early return below and becomes true only as the last step.
    m_created = false;
    if (!registerClass())
        return false;
    // The virtual screen spans all monitors, so a window may be placed on any of them.
    int32_t virtualWidth = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    int32_t virtualHeight = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    bool framed = m_description.windowFrame == 1;
    Borders b;
    // When the frame cannot be measured, the window is placed as if it had no borders.
    if (!windowBorders(*m_native, framed, virtualWidth, virtualHeight, b))
        b = {0, 0, 0, 0};
    WindowGeometry g = windowGeometry(m_description.x, m_description.y, m_description.width, m_description.height,
                                      virtualWidth, virtualHeight, b);
    m_width = g.width;
    m_height = g.height;
    uint32_t style = framed ? kFramedStyle : kFramelessStyle;
    // CreateWindowExW expects the outer rectangle, so the client rectangle is grown by the frame.
    // With borders of 3, 26, 3 and 3, a client area of 13, 46, 333, 286 becomes 10, 20, 336, 289,
    // a window of 326 by 269. If the adjustment fails, the client rectangle is used as it is.
    int32_t rect[4] = {g.client.left, g.client.top, g.client.right, g.client.bottom};
    m_native->adjustWindowRect(rect, style);
    // 63 units at most; the conversion never ends inside a surrogate pair.
    wchar_t title[64];
    m_description.caption.toUTF16(reinterpret_cast<unsigned short*>(title), 64);
    // The last argument reaches onCreate() through lpCreateParams. WM_CREATE is handled before
    // this call returns, while m_window is still null, so onCreate() has to work with the handle
    // it is passed.
    HWND window = CreateWindowExW(0, m_className, title, style, rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1],
                                  nullptr, nullptr, m_instance, this);
    if (window == nullptr)
    {
        // Read before release(), whose own system calls could replace the error code.
        DWORD error = GetLastError();
        release();
        if (on(kError))
            (Line() << "CreateWindowEx() failed with GetLastError = " << static_cast<unsigned long>(error))
                .to(KLY_Renderer_Display_Windows, kError);
        return false;
    }
    // Stored before GetDC() so that release() can destroy the window if that call fails.
    m_window = window;
    m_dc = GetDC(window);
    if (m_dc == nullptr)
    {
        DWORD error = GetLastError();
        release();
        if (on(kError))
            (Line() << "GetDC() failed with GetLastError = " << static_cast<unsigned long>(error))
                .to(KLY_Renderer_Display_Windows, kError);
        return false;
    }
    // These calls send messages such as WM_ACTIVATE directly to windowProc(), so handle() can run
    // before create() has finished.
    if (m_description.showWindow == 1)
    {
        ShowWindow(window, SW_SHOWNORMAL);
        SetForegroundWindow(window);
        SetFocus(window);
    }
    // The touch handler gets its event system once, here, while the key handlers look theirs up
    // for each message. If the scene or its context is not there yet, the touch handler stays
    // without a window and handles no messages.
    if (m_description.callbacks != nullptr)
    {
        KlySceneRoot* scene = m_description.callbacks->getScene();
        KlyCoreContext* context = scene != nullptr ? scene->getWidgetContext() : nullptr;
        KlyInternalEventSystemImpl* events = context != nullptr ? context->getEventSystem() : nullptr;
        if (events != nullptr)
            m_touch.setWindow(events, scene->getSceneId(), window);
    }
    m_created = true;
    return true;
}

void KlyWindowsDisplay::requestClose()
{
    if (m_description.shutdownRequester != nullptr)
        m_description.shutdownRequester->requestShutdown(false);
}

// The order matters: the device context belongs to the window, and a class cannot be unregistered
// while one of its windows exists. Each handle is cleared after its step, so a second call, such
// as the destructor's after a failed create(), does nothing.
void KlyWindowsDisplay::release()
{
    if (m_dc != nullptr)
    {
        if (!ReleaseDC(m_window, m_dc) && on(kError))
            (Line() << "Could not release device context").to(KLY_Renderer_Display_Windows, kError);
        m_dc = nullptr;
    }
    if (m_window != nullptr)
    {
        if (!DestroyWindow(m_window) && on(kError))
            (Line() << "Could not release window handle").to(KLY_Renderer_Display_Windows, kError);
        m_window = nullptr;
    }
    if (m_classRegistered)
    {
        if (!UnregisterClassW(m_className, m_instance) && on(kError))
            (Line() << "Could not unregister window class").to(KLY_Renderer_Display_Windows, kError);
        m_classRegistered = false;
    }
}

bool KlyWindowsDisplay::getProperty(uint32_t id, void* out, uint32_t size)
{
    if (out == nullptr)
        return false;
    // Ids 0 and 1 hand out handles that the display still owns and gives back in release(), so the
    // caller must not destroy them. An unknown id or a buffer that is too small gives false.
    switch (id)
    {
    case 0:
        return putValue(out, size, m_window);
    case 1:
        return putValue(out, size, m_dc);
    case 3:
        return putValue(out, size, static_cast<uint8_t>(0));
    case 4:
        if (size < 4)
            return false;
        return putValue(out, size, static_cast<int32_t>(m_dc != nullptr ? GetDeviceCaps(m_dc, COLORRES) : 0));
    case 5:
        return putValue(out, size, m_width);
    case 6:
        return putValue(out, size, m_height);
    case 7:
        return kly::display::captionProperty(m_description.caption, out, size);
    default:
        return false;
    }
}

LRESULT CALLBACK KlyWindowsDisplay::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Has to come first, because the user data that the other messages rely on is set while
    // handling this one.
    if (message == WM_CREATE)
        return onCreate(window, lParam);
    KlyWindowsDisplay* display = reinterpret_cast<KlyWindowsDisplay*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages, WM_NCCREATE among them, arrive before WM_CREATE and find no display stored
    // yet.
    if (display == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    return display->handle(window, message, wParam, lParam);
}

LRESULT KlyWindowsDisplay::onCreate(HWND window, LPARAM lParam)
{
    CREATESTRUCTW const* create = reinterpret_cast<CREATESTRUCTW const*>(lParam);
    void* parameter = create != nullptr ? create->lpCreateParams : nullptr;
    // Stored before the check below, so the pointer is in place even when the callbacks turn out
    // to be missing.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(parameter));
    KlyWindowsDisplay* display = static_cast<KlyWindowsDisplay*>(parameter);
    if (display != nullptr && display->m_description.callbacks != nullptr)
    {
        if (on(kDebug))
            (Line() << "Handle WM_CREATE: hWnd = " << static_cast<void const*>(window)
                    << ", create->lpCreateParams = " << static_cast<void const*>(parameter) << " succeeded.")
                .to(KLY_Renderer_Display_Windows, kDebug);
        return 0;
    }
    if (on(kError))
    {
        (Line() << "Renderer configuration is broken - could not access display or display callbacks.")
            .to(KLY_Renderer_Display_Windows, kError);
        (Line() << "Handle WM_CREATE: hWnd = " << static_cast<void const*>(window)
                << ", create->lpCreateParams = " << static_cast<void const*>(parameter) << " failed.")
            .to(KLY_Renderer_Display_Windows, kError);
    }
    return 1;
}

// Works in two steps: the first switch looks up the scene for the messages that need it, and the
// second acts on the message. Returning 0 marks a message as done; the rest goes to the default
// procedure.
LRESULT KlyWindowsDisplay::handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    bool shown = m_description.showWindow == 1;
    RendererDisplayCallbacks* callbacks = m_description.callbacks;
    KlySceneRoot* scene = nullptr;
    KlyEventSystem* events = nullptr;
    int32_t displayId = 0;
    switch (message)
    {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_MOUSEWHEEL:
        // The scene is asked for only once the callbacks are ready. Until then it stays null and
        // the key, character and wheel cases below publish nothing.
        if (callbacks != nullptr && callbacks->isReady())
            scene = callbacks->getScene();
        if (scene != nullptr)
        {
            KlyCoreContext* context = scene->getWidgetContext();
            // A scene without a context leaves events null although scene is set, so the cases
            // below may pass on a null event system.
            events = context != nullptr ? context->getEventSystem() : nullptr;
            displayId = scene->getSceneId();
        }
        break;
    default:
        break;
    }
    switch (message)
    {
    case WM_ACTIVATE:
        if (on(kDebug))
            (Line() << "Handle WM_ACTIVATE: wParm = " << static_cast<unsigned long long>(wParam))
                .to(KLY_Renderer_Display_Windows, kDebug);
        // The low word is 1 or 2 when the window becomes active and 0 when it loses activation, so
        // a repaint is requested only on gaining it. The mask leaves out the high word, which
        // tells whether the window is minimized.
        if (shown && (wParam & 0x3) != 0)
        {
            traceWindow("Handle WM_ACTIVATE: invalidate update region hWnd = ", window);
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    case WM_PAINT:
        traceWindow("Handle WM_PAINT: hWnd = ", window);
        if (shown && callbacks != nullptr)
        {
            if (callbacks->renderFrame())
            {
                // Rendering does not go through BeginPaint, so the region has to be marked as
                // painted here. Otherwise the system would keep sending WM_PAINT. When rendering
                // fails, the default procedure validates the region instead.
                ValidateRect(window, nullptr);
                if (on(kDebug))
                    (Line() << "Handle WM_PAINT: render to display.").to(KLY_Renderer_Display_Windows, kDebug);
                return 0;
            }
            if (on(kDebug))
                (Line() << "Handle WM_PAINT: renderSceneToScreen() failed, pass to defaultWindowProc.")
                    .to(KLY_Renderer_Display_Windows, kDebug);
        }
        else if (on(kDebug))
            (Line() << "Handle WM_PAINT: pass to defaultWindowProc.").to(KLY_Renderer_Display_Windows, kDebug);
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_CLOSE:
        traceWindow("Handle WM_CLOSE: hWnd = ", window);
        // Only asks for the shutdown. The default procedure would destroy the window at once,
        // while here it has to live until release().
        if (m_description.shutdownRequester != nullptr)
            m_description.shutdownRequester->requestShutdown(false);
        return 0;
    case WM_ERASEBKGND:
        traceWindow("Handle WM_ERASEBKGND: hWnd = ", window);
        // The first erase goes to the system, which fills the window with the black class brush.
        // Later ones report the background as erased, so no black shows between rendered frames.
        if (m_erasedOnce)
            return 1;
        if (on(kDebug))
            (Line() << "WM_ERASEBKGND first time seen for this hWnd = " << static_cast<void const*>(window)
                    << "--> pass to system")
                .to(KLY_Renderer_Display_Windows, kDebug);
        m_erasedOnce = true;
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_KEYDOWN:
        // Keys and characters count as handled even when they are dropped, so they never reach the
        // default procedure.
        if (shown && scene != nullptr)
            m_keys.keyDown(events, displayId, wParam, lParam);
        return 0;
    case WM_KEYUP:
        if (shown && scene != nullptr)
            m_keys.keyUp(events, displayId, wParam, lParam);
        return 0;
    case WM_CHAR:
        if (shown && scene != nullptr)
            m_keys.character(events, displayId, wParam, lParam);
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_TOUCH:
    case WM_MOUSELEAVE:
        if (!shown)
            return 0;
        // False means the message is not for the touch handler, for example WM_TOUCH without
        // multi-touch. The default procedure then also closes the touch input handle.
        if (m_touch.processMessage(message, wParam, lParam))
            return 0;
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_MOUSEWHEEL:
        // Unlike a key, a wheel message that cannot be used goes to the default procedure, which
        // offers it to a parent window.
        if (shown && scene != nullptr)
        {
            m_keys.wheel(events, displayId, wParam, lParam);
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// ------------------------------------------------------------- factory

KlyWindowsDisplayFactory::KlyWindowsDisplayFactory() : m_api(), m_system(m_api), m_native(&m_system), m_mapper(nullptr)
{
}

// Uses the caller's adapter in place of the built-in one. Only its address is kept, here and in
// the displays, so it has to outlive them all.
KlyWindowsDisplayFactory::KlyWindowsDisplayFactory(WindowsInputNative& native)
    : m_api(), m_system(m_api), m_native(&native), m_mapper(nullptr)
{
}

KlyRendererDisplay* KlyWindowsDisplayFactory::createDisplay(uint32_t, KlyRendererDisplayDescription const& description)
{
    if (m_mapper == nullptr)
    {
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("KlyRendererDisplayFactory");
        report.text.appendUTF8("Could not find touchConfigMapper");
        return nullptr;
    }
    // Used when the mapper has no entry for this display: moves need at least 2 pixels and 40 ms.
    TouchConfiguration configuration = {2, 40};
    TouchConfiguration const* mapped = m_mapper->get(static_cast<uint32_t>(description.displayId));
    if (mapped != nullptr)
        configuration = *mapped;
    void* raw = KlyMemoryManager::allocMem(sizeof(KlyWindowsDisplay));
    if (raw == nullptr)
        return nullptr;
    KlyWindowsDisplay* display = new (raw) KlyWindowsDisplay(description, *m_native, configuration);
    // The outcome is recorded in m_created and not in the returned pointer, so a display that is
    // not null may still have no window.
    display->create();
    return display;
}

Borders KlyWindowsDisplayFactory::borders(bool windowFrame)
{
    Borders b;
    // Measures against the same virtual screen and with the same fallback to zero borders as
    // create(), so the usable size agrees with the size windows are clipped to.
    if (!windowBorders(*m_native, windowFrame, GetSystemMetrics(SM_CXVIRTUALSCREEN),
                       GetSystemMetrics(SM_CYVIRTUALSCREEN), b))
        b = {0, 0, 0, 0};
    return b;
}

int32_t KlyWindowsDisplayFactory::getUsableWidth(bool windowFrame)
{
    Borders b = borders(windowFrame);
    // With a virtual screen 1024 wide and side borders of 3 each, 1018 is left for the client
    // area.
    return GetSystemMetrics(SM_CXVIRTUALSCREEN) - b.left - b.right;
}

int32_t KlyWindowsDisplayFactory::getUsableHeight(bool windowFrame)
{
    Borders b = borders(windowFrame);
    // The top border includes the caption, so a framed window loses more here: 768 - 26 - 3 leaves
    // 739.
    return GetSystemMetrics(SM_CYVIRTUALSCREEN) - b.top - b.bottom;
}
