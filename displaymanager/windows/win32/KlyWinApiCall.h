#ifndef KLY_WIN_API_CALL_H
#define KLY_WIN_API_CALL_H

#include <windows.h>

// A function of an already loaded system library, looked up at run time, so
// the module runs where the function is missing.
class WinApiCallBase
{
protected:
    // Looks `name` up in `module`; traces a missing module (Error) or
    // function (Warning) on KLY_Renderer_Display_TouchHandler.
    static void* lookUp(char const* module, char const* name);
};

template <typename Fn> class WinApiCall : private WinApiCallBase
{
public:
    WinApiCall(char const* module, char const* name)
        : m_function(reinterpret_cast<Fn>(lookUp(module, name)))
    {
    }
    bool exists() const { return m_function != nullptr; }
    Fn get() const { return m_function; }

private:
    Fn m_function;
};

// The four touch-related functions of "user32.dll".
struct KlyWinTouchApi
{
    typedef BOOL(WINAPI* RegisterTouchWindowFn)(HWND, ULONG);
    typedef BOOL(WINAPI* GetTouchInputInfoFn)(HTOUCHINPUT, UINT, PTOUCHINPUT, int);
    typedef BOOL(WINAPI* CloseTouchInputHandleFn)(HTOUCHINPUT);
    typedef LPARAM(WINAPI* GetMessageExtraInfoFn)();

    KlyWinTouchApi();
    // Multi-touch needs all four.
    bool complete() const;

    WinApiCall<RegisterTouchWindowFn> registerTouchWindow;
    WinApiCall<GetTouchInputInfoFn> getTouchInputInfo;
    WinApiCall<CloseTouchInputHandleFn> closeTouchInputHandle;
    WinApiCall<GetMessageExtraInfoFn> getMessageExtraInfo;
};

#endif
