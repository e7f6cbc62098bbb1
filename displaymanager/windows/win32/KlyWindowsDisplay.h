#ifndef KLY_WINDOWS_DISPLAY_H
#define KLY_WINDOWS_DISPLAY_H

#include <stddef.h>
#include <stdint.h>

#include <windows.h>

#include "KlyRendererDisplay.h"
#include "KlyTouchConfigMapper.h"
#include "KlyWinApiCall.h"
#include "KlyWindowsInput.h"

// The system under the window's common input code: Win32 calls, with the
// touch functions that were found at load.
class KlyWin32InputNative : public kly::wininput::WindowsInputNative
{
public:
    explicit KlyWin32InputNative(KlyWinTouchApi const& api) : m_api(&api) {}
    int16_t getKeyState(uint32_t virtualKey) override;
    uint32_t nowMs() override;
    bool multiTouchAvailable() override;
    bool registerTouchWindow(void* window) override;
    void setTabletProperty(void* window) override;
    bool trackMouseLeave(void* window, uint32_t& error) override;
    bool getTouchInputs(uintptr_t handle, uint32_t count, kly::wininput::TouchInput* out) override;
    void closeTouchInputHandle(uintptr_t handle) override;
    uintptr_t getMessageExtraInfo() override;
    bool screenToClient(void* window, int32_t& x, int32_t& y) override;
    bool adjustWindowRect(int32_t rect[4], uint32_t style) override;

    // The system's touch inputs as the handler reads them.
    static void convert(TOUCHINPUT const* inputs, uint32_t count, kly::wininput::TouchInput* out);

private:
    KlyWinTouchApi const* m_api;
};

// A renderer's top-level window with its device context. Its window
// procedure paints through the renderer's callbacks, publishes key,
// character, wheel, mouse and touch input on the scene's event system and
// turns closing the window into a shutdown request.
class KlyWindowsDisplay : public KlyRendererDisplay
{
public:
    KlyWindowsDisplay(KlyRendererDisplayDescription const& description, kly::wininput::WindowsInputNative& native,
                      TouchConfiguration const& touchConfiguration);
    // Asks for shutdown, releases the window and its class.
    ~KlyWindowsDisplay() override;
    static void* operator new(size_t, void* place) { return place; }
    static void operator delete(void* block);

    // Registers the class and creates and shows the window; the result is
    // the created flag.
    bool create();

    bool isCreated() override { return m_created; }
    void requestClose() override;
    void release() override;
    void onFrame() override {}
    bool getProperty(uint32_t id, void* out, uint32_t size) override;

    HWND window() const { return m_window; }
    wchar_t const* className() const { return m_className; }
    kly::wininput::TouchHandler const& touchHandler() const { return m_touch; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT onCreate(HWND window, LPARAM lParam);
    LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool registerClass();

    HINSTANCE m_instance;
    HWND m_window;
    HDC m_dc;
    bool m_classRegistered;
    bool m_erasedOnce;
    int32_t m_width;
    int32_t m_height;
    wchar_t m_className[256];
    kly::wininput::KeyboardInput m_keys;
    KlyRendererDisplayDescription m_description;
    kly::wininput::WindowsInputNative* m_native;
    kly::wininput::TouchHandler m_touch;
    bool m_created;
};

// The renderer display factory of Windows builds (interface 77).
class KlyWindowsDisplayFactory : public KlyRendererDisplayFactory
{
public:
    // Looks the touch functions up in the loaded "user32.dll".
    KlyWindowsDisplayFactory();
    // Displays use `native` under their input code (tests replace the
    // system that way).
    explicit KlyWindowsDisplayFactory(kly::wininput::WindowsInputNative& native);
    ~KlyWindowsDisplayFactory() override {}

    // A display even when its window failed (isCreated then answers false);
    // null without a touch configuration mapper or memory.
    KlyRendererDisplay* createDisplay(uint32_t type, KlyRendererDisplayDescription const& description) override;
    int32_t getUsableWidth(bool windowFrame) override;
    int32_t getUsableHeight(bool windowFrame) override;
    void setTouchConfigMapper(TouchConfigMapper* mapper) override { m_mapper = mapper; }

    TouchConfigMapper* touchConfigMapper() const { return m_mapper; }
    KlyWinTouchApi const& touchApi() const { return m_api; }

private:
    kly::wininput::Borders borders(bool windowFrame);

    KlyWinTouchApi m_api;
    KlyWin32InputNative m_system;
    kly::wininput::WindowsInputNative* m_native;
    TouchConfigMapper* m_mapper;
};

#endif
