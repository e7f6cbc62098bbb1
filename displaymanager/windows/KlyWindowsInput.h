#ifndef KLY_WINDOWS_INPUT_H
#define KLY_WINDOWS_INPUT_H

// The platform-independent part of the Windows renderer window: key codes
// with modifier sides, the character filter, wheel steps, window geometry
// and the touch handler (mouse as contact 0, up to ten touch contacts with
// a movement filter). Everything that needs the system goes through
// `WindowsInputNative`; the Win32 file implements it with system calls and
// tests replace it. Builds on every configuration.

#include <stdint.h>

// Traces go to KLY_Renderer_Display_TouchHandler and
// KLY_Renderer_Display_Windows of the display manager's channels.
#include "KlyDisplayManagerTraceChannels.h"
#include "KlyTouchConfigMapper.h"
#include "container/KlyString.h"

class KlyEventSystem;

namespace kly {
namespace wininput {

// One trace line built from texts and numbers, then traced:
//   (TraceLine() << "count " << n).to(channel, level);
class TraceLine
{
public:
    TraceLine& operator<<(char const* text)
    {
        m_text.appendUTF8(text);
        return *this;
    }
    template <typename T> TraceLine& operator<<(T value)
    {
        m_text.append(value);
        return *this;
    }
    void to(kly::tracing::TraceChannel const& channel, unsigned level)
    {
        kly::tracing::TraceServer::trace(channel, level, m_text);
    }

private:
    kly::container::String m_text;
};

// Raw input event groups (receipt id = event id, Int32 parameters).
constexpr uint32_t kGroupKey = 10;
constexpr uint32_t kGroupTouch = 11;
constexpr uint32_t kGroupWheel = 12;

// Key status of group 10.
constexpr int32_t kKeyPressed = 0;
constexpr int32_t kKeyReleased = 1;
constexpr int32_t kKeyCharacter = 2;

// Touch status of group 11.
constexpr int32_t kTouchPress = 0;
constexpr int32_t kTouchMove = 1;
constexpr int32_t kTouchRelease = 2;
constexpr int32_t kTouchHover = 3;
constexpr int32_t kTouchAppeared = 4;
constexpr int32_t kTouchGone = 5;

// The system's virtual keys, messages and flags this code reads (the Win32
// file checks them against the system headers).
enum VirtualKey : uint32_t
{
    VkLButton = 0x01,
    VkBack = 0x08,
    VkTab = 0x09,
    VkReturn = 0x0D,
    VkShift = 0x10,
    VkControl = 0x11,
    VkMenu = 0x12,
    VkPause = 0x13,
    VkCapital = 0x14,
    VkEscape = 0x1B,
    VkPrior = 0x21,
    VkNext = 0x22,
    VkEnd = 0x23,
    VkHome = 0x24,
    VkLeft = 0x25,
    VkUp = 0x26,
    VkRight = 0x27,
    VkDown = 0x28,
    VkInsert = 0x2D,
    VkNumpad0 = 0x60,
    VkNumpad9 = 0x69,
    VkSeparator = 0x6C,
    VkSubtract = 0x6D,
    VkDivide = 0x6F,
    VkF1 = 0x70,
    VkF12 = 0x7B,
    VkNumlock = 0x90,
    VkScroll = 0x91,
    VkLShift = 0xA0,
    VkRShift = 0xA1,
    VkLControl = 0xA2,
    VkRControl = 0xA3,
    VkLMenu = 0xA4,
    VkRMenu = 0xA5,
    VkBrowserBack = 0xA6,
    VkVolumeMute = 0xAD,
    VkVolumeDown = 0xAE,
    VkVolumeUp = 0xAF,
    VkMediaNextTrack = 0xB0,
    VkLaunchApp2 = 0xB7
};

enum Message : uint32_t
{
    MsgMouseMove = 0x0200,
    MsgLButtonDown = 0x0201,
    MsgLButtonUp = 0x0202,
    MsgTouch = 0x0240,
    MsgMouseLeave = 0x02A3
};

enum TouchFlag : uint32_t
{
    TouchFlagMove = 0x1,
    TouchFlagDown = 0x2,
    TouchFlagUp = 0x4
};

// Window styles of the framed and the frameless window.
constexpr uint32_t kFramedStyle = 0x00CA0000u;    // caption, system menu, minimize box
constexpr uint32_t kFramelessStyle = 0x80080000u; // popup, system menu

// Touch inputs one message is handled with.
constexpr uint32_t kMaxTouchInputs = 10;
// Contact slots; index kMaxContacts means "no slot".
constexpr uint32_t kMaxContacts = 10;

// One touch input as the handler reads it: position in hundredths of a
// screen pixel.
struct TouchInput
{
    int32_t x;
    int32_t y;
    uint32_t id;
    uint32_t flags;
};

// What the common code asks of the system.
class WindowsInputNative
{
public:
    virtual ~WindowsInputNative() {}
    // `GetKeyState`: negative while the key is down, bit 0 the toggle.
    virtual int16_t getKeyState(uint32_t virtualKey) = 0;
    // A millisecond clock (it wraps).
    virtual uint32_t nowMs() = 0;
    // All four touch functions were found.
    virtual bool multiTouchAvailable() = 0;
    virtual bool registerTouchWindow(void* window) = 0;
    // The tablet service property that turns off press-and-hold, feedback
    // and flicks and asks for multi-touch data.
    virtual void setTabletProperty(void* window) = 0;
    // Asks for a leave message; false with the system's error.
    virtual bool trackMouseLeave(void* window, uint32_t& error) = 0;
    // Reads `count` (at most kMaxTouchInputs) inputs of a touch-input handle.
    virtual bool getTouchInputs(uintptr_t handle, uint32_t count, TouchInput* out) = 0;
    virtual void closeTouchInputHandle(uintptr_t handle) = 0;
    virtual uintptr_t getMessageExtraInfo() = 0;
    // Screen pixels to client pixels of the window.
    virtual bool screenToClient(void* window, int32_t& x, int32_t& y) = 0;
    // The window rectangle of a client rectangle {left, top, right, bottom}
    // for a style without menu or extended style.
    virtual bool adjustWindowRect(int32_t rect[4], uint32_t style) = 0;
};

// ---------------------------------------------------------------- keys

// The key-code table's kinds of entry.
enum KeyKind : uint8_t
{
    KeyNone,   // key code 0
    KeyFixed,  // the table's code
    KeyLetter, // upper or lower case by Shift and Caps Lock
    KeyGeneric // Shift, Control or Menu without side
};

struct KeyEntry
{
    KeyKind kind;
    uint8_t code;
};

// The key-code table, by virtual key.
struct KeyTable
{
    KeyEntry entries[256];
};
extern KeyTable const kKeyTable;

// The entry of a virtual key (0 to 255; others have none).
inline KeyEntry keyEntry(uint32_t virtualKey)
{
    return virtualKey < 256 ? kKeyTable.entries[virtualKey] : KeyEntry{KeyNone, 0};
}

// The pressed state of the six side-specific modifier keys of one window.
class ModifierKeys
{
public:
    ModifierKeys() { clear(); }
    void clear();
    // The key code of a generic modifier (VkShift, VkControl, VkMenu) on
    // key down or up, resolving its side.
    uint32_t resolve(uint32_t generic, bool down, WindowsInputNative& native);
    bool isPressed(uint32_t sideKey) const;

private:
    struct Entry
    {
        bool pressed;
        uint32_t virtualKey;
    };
    Entry* find(uint32_t sideKey);
    Entry m_entries[6];
};

// The code of a letter entry: upper case when exactly one of Shift held and
// Caps Lock toggled on, else lower case. Both states are read at each key.
inline uint32_t letterCode(uint32_t upperCase, WindowsInputNative& native)
{
    bool shift = (native.getKeyState(VkShift) & 0x80) != 0;
    // Caps Lock counts by its toggle bit: holding the key is not "on".
    bool caps = (native.getKeyState(VkCapital) & 0x01) != 0;
    return upperCase + (shift != caps ? 0u : 32u);
}

// The key code of a virtual key on key down (`down`) or up. Entries without
// a key carry code 0, so they answer with the fixed ones in one test.
inline uint32_t translateKey(uint32_t virtualKey, bool down, ModifierKeys& modifiers, WindowsInputNative& native)
{
    static_assert(KeyNone < KeyFixed && KeyFixed < KeyLetter && KeyFixed < KeyGeneric, "kinds in test order");
    KeyEntry e = keyEntry(virtualKey);
    if (e.kind <= KeyFixed)
        return e.code;
    if (e.kind == KeyLetter)
        return letterCode(e.code, native);
    return modifiers.resolve(virtualKey, down, native);
}

// True for the code points `WM_CHAR` never publishes (controls, invisible
// formatting, variation selectors, tags).
bool isFilteredCharacter(uint32_t codePoint);

// Wheel steps of a `WM_MOUSEWHEEL` wParam: the signed high word / 120,
// truncated toward zero.
int32_t wheelSteps(uintptr_t wParam);

// Publishes one raw event (receipt = event id, Int32 parameters); false
// when it could not be made.
bool publishRaw(KlyEventSystem* events, uint32_t group, uint32_t id, int32_t const* values, uint32_t count);

// The keyboard, character and wheel entries of one window.
class KeyboardInput
{
public:
    explicit KeyboardInput(WindowsInputNative& native) : m_native(&native), m_highSurrogate(0) {}
    void keyDown(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t lParam);
    void keyUp(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t lParam);
    // A UTF-16 unit; the two halves of a pair give one event.
    void character(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t lParam);
    void wheel(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t lParam);
    void clearModifiers() { m_modifiers.clear(); }
    ModifierKeys const& modifiers() const { return m_modifiers; }

private:
    WindowsInputNative* m_native;
    ModifierKeys m_modifiers;
    uint32_t m_highSurrogate;
};

// ------------------------------------------------------------ geometry

struct Borders
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

struct Rect
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The borders of a framed window on a virtual screen of the given size
// (all 0 without frame); false when the system could not compute them.
bool windowBorders(WindowsInputNative& native, bool framed, int32_t virtualWidth, int32_t virtualHeight,
                   Borders& out);

struct WindowGeometry
{
    int32_t width;
    int32_t height;
    Rect client;
};

// Client size clipped to the usable size and the client rectangle kept on
// the virtual screen.
WindowGeometry windowGeometry(int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t virtualWidth,
                              int32_t virtualHeight, Borders const& borders);

// "KLY_RENDERER_WINDOW_0x" and the address in lower-case hexadecimal, as
// UTF-16 with a terminator, into at most `units` units.
void windowClassName(uintptr_t address, uint16_t* out, uint32_t units);

// ---------------------------------------------------------------- touch

// Mouse and touch input of one window, published as touch events.
class TouchHandler
{
public:
    TouchHandler(WindowsInputNative& native, ::TouchConfiguration const& configuration);
    void setWindow(KlyEventSystem* events, int32_t displayId, void* window);
    // True when the message was handled.
    bool processMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

    struct Slot
    {
        int32_t rawX;
        int32_t rawY;
        int64_t id; // -1 free
        int32_t x;
        int32_t y;
        uint32_t time;
    };
    Slot const& slot(uint32_t index) const { return m_slots[index]; }
    bool multiTouch() const { return m_multiTouch; }
    ::TouchConfiguration const& configuration() const { return m_configuration; }
    void* window() const { return m_window; }

private:
    void handleTouch(uint32_t count, uintptr_t handle);
    void handleInputs(uint32_t count);
    bool clientPosition(TouchInput const& input, int32_t& x, int32_t& y);
    uint32_t contactIndex(uint32_t id) const;
    void contactDown(TouchInput const& input, uint32_t now);
    void contactMove(TouchInput const& input, uint32_t now);
    void contactUp(TouchInput const& input);
    void mouseDown(int32_t x, int32_t y);
    void mouseUp(int32_t x, int32_t y);
    void mouseMove(int32_t x, int32_t y);
    void mouseLeave();
    void trackMouseLeave();
    void send(int32_t status, int32_t x, int32_t y, uint32_t contact);

    WindowsInputNative* m_native;
    bool m_multiTouch;
    bool m_pressed;
    bool m_inside;
    bool m_fromTouch;
    KlyEventSystem* m_events;
    int32_t m_displayId;
    void* m_window;
    int32_t m_lastX;
    int32_t m_lastY;
    Slot m_slots[kMaxContacts];
    ::TouchConfiguration m_configuration;
    TouchInput m_inputs[kMaxTouchInputs];
};

} // namespace wininput
} // namespace kly

#endif
