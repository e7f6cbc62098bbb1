/*
 * Turns Windows messages into raw key, character, wheel and touch events, and works out the
 * borders, placement and class name of the renderer window. Key messages go through a constant
 * table; the side of Shift, Control and Menu comes from the system's key state on press and from
 * remembered state on release. Mouse and touch messages enter through processMessage, which
 * handles nothing until setWindow has supplied a window. The mouse publishes as contact 0, while
 * each touch id is mapped to one of ten slots holding its last published position and time. Both
 * paths end in publishRaw, which builds and publishes a single event.
 */
#include "KlyWindowsInput.h"

#include "container/KlyString.h"
#include "events/KlyEvent.h"

namespace kly {
namespace wininput {

namespace {

using kly::tracing::TraceChannel;

using Line = TraceLine;

constexpr unsigned kDebug = kly::tracing::TraceLevelDebug;
constexpr unsigned kError = kly::tracing::TraceLevelError;
constexpr unsigned kWarning = kly::tracing::TraceLevelWarning;

bool on(TraceChannel const& channel, unsigned level)
{
    return channel.isEnabled(level);
}

// Later writes replace earlier ones, so the order matters: the broad range 32 to 127 comes first,
// then letters and named keys overwrite their entries. VkLeft (0x25), for example, first gets code
// 37 and ends with 138.
constexpr KeyTable makeKeyTable()
{
    KeyTable t{};
    for (uint32_t vk = 0; vk < 256; ++vk)
        t.entries[vk] = {KeyNone, 0};
    for (uint32_t vk = 32; vk < 128; ++vk)
        t.entries[vk] = {KeyFixed, static_cast<uint8_t>(vk)};
    for (uint32_t vk = 'A'; vk <= 'Z'; ++vk)
        t.entries[vk] = {KeyLetter, static_cast<uint8_t>(vk)};
    t.entries[VkBack] = {KeyFixed, 128};
    t.entries[VkTab] = {KeyFixed, 129};
    t.entries[VkReturn] = {KeyFixed, 130};
    t.entries[VkPause] = {KeyFixed, 131};
    t.entries[VkCapital] = {KeyFixed, 132};
    t.entries[VkEscape] = {KeyFixed, 133};
    t.entries[VkPrior] = {KeyFixed, 134};
    t.entries[VkNext] = {KeyFixed, 135};
    t.entries[VkEnd] = {KeyFixed, 136};
    t.entries[VkHome] = {KeyFixed, 137};
    t.entries[VkLeft] = {KeyFixed, 138};
    t.entries[VkRight] = {KeyFixed, 139};
    t.entries[VkUp] = {KeyFixed, 140};
    t.entries[VkDown] = {KeyFixed, 141};
    t.entries[VkInsert] = {KeyFixed, 142};
    t.entries[VkNumlock] = {KeyFixed, 143};
    t.entries[VkScroll] = {KeyFixed, 144};
    // The three generic entries need a kind above KeyFixed, because translateKey then calls
    // resolve. Their own codes are not what a key event carries; resolve returns the code of a
    // side-specific entry.
    t.entries[VkShift] = {KeyGeneric, 145};
    t.entries[VkControl] = {KeyGeneric, 147};
    t.entries[VkMenu] = {KeyGeneric, 149};
    // Relies on the six side keys being consecutive from VkLShift: left and right Shift give 145
    // and 146, Control 147 and 148, Menu 149 and 150.
    for (uint32_t i = 0; i < 6; ++i)
        t.entries[VkLShift + i] = {KeyFixed, static_cast<uint8_t>(145 + i)};
    // Numpad digits get 5 to 14, apart from the digit row, which keeps its codes 48 to 57.
    for (uint32_t vk = VkNumpad0; vk <= VkNumpad9; ++vk)
        t.entries[vk] = {KeyFixed, static_cast<uint8_t>(5 + vk - VkNumpad0)};
    t.entries[VkDivide] = {KeyFixed, 15};
    t.entries[VkSubtract] = {KeyFixed, 16};
    t.entries[VkSeparator] = {KeyFixed, 17};
    for (uint32_t vk = VkF1; vk <= VkF12; ++vk)
        t.entries[vk] = {KeyFixed, static_cast<uint8_t>(18 + vk - VkF1)};
    for (uint32_t vk = VkBrowserBack; vk <= VkVolumeMute; ++vk)
        t.entries[vk] = {KeyFixed, static_cast<uint8_t>(151 + vk - VkBrowserBack)};
    // The two volume codes run against the virtual-key order, so they cannot join the loop above,
    // which ends with VkVolumeMute at 158.
    t.entries[VkVolumeDown] = {KeyFixed, 160};
    t.entries[VkVolumeUp] = {KeyFixed, 159};
    for (uint32_t vk = VkMediaNextTrack; vk <= VkLaunchApp2; ++vk)
        t.entries[vk] = {KeyFixed, static_cast<uint8_t>(161 + vk - VkMediaNextTrack)};
    return t;
}


void traceMessage(char const* what, uintptr_t wParam)
{
    // The level is tested before the line is built, so a disabled channel costs no string work on
    // each message.
    if (on(KLY_Renderer_Display_Windows, kDebug))
        (Line() << what << static_cast<unsigned long long>(wParam)).to(KLY_Renderer_Display_Windows, kDebug);
}

int64_t absDiff(int32_t a, int32_t b)
{
    // Widening before the subtraction keeps distant values from overflowing: INT32_MIN and
    // INT32_MAX are 4294967295 apart, which does not fit in 32 bits.
    int64_t d = static_cast<int64_t>(a) - b;
    return d < 0 ? -d : d;
}

} // namespace

// Constant-initialised: no code runs before the first look-up.
KeyTable const kKeyTable = makeKeyTable();

void ModifierKeys::clear()
{
    // Look-ups compare the stored virtual key, not the position, so all six must be listed here;
    // resolve dereferences the result of find without a null test.
    uint32_t const keys[6] = {VkLShift, VkRShift, VkLControl, VkRControl, VkLMenu, VkRMenu};
    for (uint32_t i = 0; i < 6; ++i)
        m_entries[i] = {false, keys[i]};
}

ModifierKeys::Entry* ModifierKeys::find(uint32_t sideKey)
{
    for (Entry& e : m_entries)
        if (e.virtualKey == sideKey)
            return &e;
    return nullptr;
}

bool ModifierKeys::isPressed(uint32_t sideKey) const
{
    for (Entry const& e : m_entries)
        if (e.virtualKey == sideKey)
            return e.pressed;
    return false;
}

// A generic key message names no side, so a press asks the system which side is down and remembers
// it, and a release answers from that memory. Right Shift down finds 0xA0 up and 0xA1 down, marks
// the right entry and returns 146; its release finds the left entry clear and returns 146 again.
uint32_t ModifierKeys::resolve(uint32_t generic, bool down, WindowsInputNative& native)
{
    uint32_t left = VkLShift;
    if (generic == VkControl)
        left = VkLControl;
    else if (generic == VkMenu)
        left = VkLMenu;
    // Holds because each right key directly follows its left key in VirtualKey, as 0xA2 and 0xA3
    // do for Control.
    uint32_t right = left + 1;
    uint32_t leftCode = keyEntry(left).code;
    uint32_t rightCode = keyEntry(right).code;
    Entry* l = find(left);
    Entry* r = find(right);
    if (down)
    {
        if (native.getKeyState(left) < 0)
        {
            l->pressed = true;
            return leftCode;
        }
        // When neither side reads as down, the right code is still returned but no entry is marked
        // as pressed.
        if (native.getKeyState(right) < 0)
            r->pressed = true;
        return rightCode;
    }
    if (l->pressed)
    {
        l->pressed = false;
        return leftCode;
    }
    r->pressed = false;
    return rightCode;
}

bool isFilteredCharacter(uint32_t c)
{
    // Control characters such as Return (0x0D) and Backspace (0x08) stop here, so those keys
    // arrive only as key events. The space, 0x20, is the first code point that passes.
    return c <= 0x1F || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1160 || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           (c >= 0xE0000 && c <= 0xE007F);
}

int32_t wheelSteps(uintptr_t wParam)
{
    // The step through uint16_t and int16_t restores the sign of the high word: 0xFF88 becomes
    // -120 and gives -1 step. A delta of 60 gives 0, and no remainder is carried to the next
    // message.
    int16_t delta = static_cast<int16_t>(static_cast<uint16_t>((wParam >> 16) & 0xFFFF));
    return delta / 120;
}

// The id serves as both receipt and event id. The caller's array must hold at least count values,
// which are appended in order, so their position is what tells a receiver their meaning.
bool publishRaw(KlyEventSystem* events, uint32_t group, uint32_t id, int32_t const* values, uint32_t count)
{
    if (events == nullptr)
        return false;
    KlyEventTractor* t = events->Create(*events, group, id, id);
    if (t == nullptr)
        return false;
    // Declared before e, so on every return path below it is destroyed after e.
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    for (uint32_t i = 0; i < count; ++i)
        if (!events->AppendValue(e, 7, &values[i], 4))
            return false;
    return events->Publish(e, nullptr);
}

void KeyboardInput::keyDown(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t)
{
    traceMessage("Handle WM_KEYDOWN: wParam = ", wParam);
    // Translation runs before publishing and updates m_modifiers, so the modifier state stays
    // current even when events is null. A key without a table entry is published with code 0.
    uint32_t code = translateKey(static_cast<uint32_t>(wParam), true, m_modifiers, *m_native);
    int32_t values[2] = {displayId, kKeyPressed};
    publishRaw(events, kGroupKey, code, values, 2);
}

void KeyboardInput::keyUp(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t)
{
    traceMessage("Handle WM_KEYUP: wParam = ", wParam);
    uint32_t code = translateKey(static_cast<uint32_t>(wParam), false, m_modifiers, *m_native);
    int32_t values[2] = {displayId, kKeyReleased};
    publishRaw(events, kGroupKey, code, values, 2);
}

void KeyboardInput::character(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t lParam)
{
    traceMessage("Handle WM_CHAR: wParam = ", wParam);
    uint32_t unit = static_cast<uint32_t>(wParam);
    // Bit 30 of lParam says the key was already down before this message, so characters from a
    // held key are published once.
    bool repeat = (static_cast<uintptr_t>(lParam) & (1u << 30)) != 0;
    uint32_t pending = m_highSurrogate;
    // Cleared before any return, so a stored first half can pair only with the very next unit; a
    // repeat or an ordinary character in between drops it.
    m_highSurrogate = 0;
    if (repeat)
        return;
    uint32_t codePoint = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF)
    {
        // The first half of a pair waits for the second.
        m_highSurrogate = unit;
        return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF)
    {
        if (pending == 0)
            return; // a lone second half is no character
        // Each half carries ten bits. For 0xD83D and 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        codePoint = 0x10000u + ((pending - 0xD800u) << 10) + (unit - 0xDC00u);
    }
    // The filter runs on the joined code point, since its range 0xE0000 to 0xE007F can only be
    // reached through a pair.
    if (isFilteredCharacter(codePoint))
        return;
    int32_t values[2] = {displayId, kKeyCharacter};
    publishRaw(events, kGroupKey, codePoint, values, 2);
}

void KeyboardInput::wheel(KlyEventSystem* events, int32_t displayId, uintptr_t wParam, intptr_t)
{
    int32_t values[2] = {displayId, wheelSteps(wParam)};
    publishRaw(events, kGroupWheel, 0, values, 2);
}

bool windowBorders(WindowsInputNative& native, bool framed, int32_t virtualWidth, int32_t virtualHeight,
                   Borders& out)
{
    // Set first, so a frameless window and a failed system call both leave zero borders in out.
    out = {0, 0, 0, 0};
    if (!framed)
        return true;
    // The system grows a client rectangle into its window rectangle, and the growth on each side
    // is the border. If {0, 0, 1920, 1080} becomes {-3, -26, 1923, 1083}, the borders are left 3,
    // top 26, right 3 and bottom 3.
    int32_t rect[4] = {0, 0, virtualWidth, virtualHeight};
    if (!native.adjustWindowRect(rect, kFramedStyle))
        return false;
    out.left = -rect[0];
    out.top = -rect[1];
    out.right = rect[2] - virtualWidth;
    out.bottom = rect[3] - virtualHeight;
    return true;
}

WindowGeometry windowGeometry(int32_t x, int32_t y, uint32_t width, uint32_t height, int32_t virtualWidth,
                              int32_t virtualHeight, Borders const& b)
{
    // The sums are done in 64 bits so that large positions and sizes cannot overflow. Borders
    // wider than the screen would make the usable size negative, hence the clamp to 0.
    int64_t usableWidth = static_cast<int64_t>(virtualWidth) - b.left - b.right;
    int64_t usableHeight = static_cast<int64_t>(virtualHeight) - b.top - b.bottom;
    if (usableWidth < 0)
        usableWidth = 0;
    if (usableHeight < 0)
        usableHeight = 0;
    WindowGeometry g;
    g.width = static_cast<int32_t>(width < usableWidth ? width : usableWidth);
    g.height = static_cast<int32_t>(height < usableHeight ? height : usableHeight);
    // x and y place the outer edge of the frame, so the client area starts one border further in:
    // x 100, width 800 and a left border of 3 give right 903 and left 103.
    int64_t right = static_cast<int64_t>(x) + g.width + b.left;
    // A window reaching past the right edge is pushed back until its border touches that edge.
    // With a screen of 1920, borders of 3, x 1500 and width 800, the outer edge would be 2306, so
    // right becomes 1917 and left 1117. The vertical case works alike.
    if (!(static_cast<int64_t>(x) + g.width + b.right + b.left < virtualWidth))
        right = static_cast<int64_t>(virtualWidth) - b.right;
    int64_t bottom = static_cast<int64_t>(y) + g.height + b.top;
    if (!(static_cast<int64_t>(y) + g.height + b.bottom + b.top < virtualHeight))
        bottom = static_cast<int64_t>(virtualHeight) - b.bottom;
    g.client.right = static_cast<int32_t>(right);
    g.client.bottom = static_cast<int32_t>(bottom);
    // Left and top are derived from right and bottom, so a pushed-back window moves and keeps its
    // size.
    g.client.left = g.client.right - g.width;
    g.client.top = g.client.bottom - g.height;
    return g;
}

void windowClassName(uintptr_t address, uint16_t* out, uint32_t units)
{
    if (out == nullptr || units == 0)
        return;
    char text[64] = "KLY_RENDERER_WINDOW_0x";
    // The length of the prefix above; both must change together. With 16 digits for a 64-bit
    // address the text reaches 38 characters, within the 64 of the buffer.
    uint32_t n = 22;
    char digits[2 * sizeof(uintptr_t)];
    uint32_t d = 0;
    // Digits come out lowest first and are reversed below. The test is at the end so that address
    // 0 still yields one digit.
    do
    {
        digits[d++] = "0123456789abcdef"[address & 0xF];
        address >>= 4;
    } while (address != 0);
    while (d > 0)
        text[n++] = digits[--d];
    uint32_t i = 0;
    // The condition i + 1 < units keeps one unit for the terminator, so a short buffer gets a cut
    // but terminated name: 5 units hold "KLY_" and the 0.
    for (; i < n && i + 1 < units; ++i)
        out[i] = static_cast<uint16_t>(text[i]);
    out[i] = 0;
}

// Keeps a pointer to native, which must outlive the handler, but copies the configuration.
// Multi-touch availability is asked once here and steers every later decision.
TouchHandler::TouchHandler(WindowsInputNative& native, ::TouchConfiguration const& configuration)
    : m_native(&native), m_multiTouch(native.multiTouchAvailable()), m_pressed(false), m_inside(false),
      m_fromTouch(false), m_events(nullptr), m_displayId(0), m_window(nullptr), m_lastX(0), m_lastY(0),
      m_configuration(configuration), m_inputs()
{
    // The third value is the id; -1 marks the slot as free for contactDown.
    for (Slot& s : m_slots)
        s = {0, 0, -1, 0, 0, 0};
    if (on(KLY_Renderer_Display_TouchHandler, kDebug))
    {
        (Line() << "TouchHandler::TouchHandler: multitouch available: " << (m_multiTouch ? 1 : 0))
            .to(KLY_Renderer_Display_TouchHandler, kDebug);
        (Line() << "TouchHandler::TouchHandler: TouchInputMinDistance=" << m_configuration.minMoveDistance
                << ", TouchInputMinDelay=" << m_configuration.minMoveDelay)
            .to(KLY_Renderer_Display_TouchHandler, kDebug);
    }
}

void TouchHandler::setWindow(KlyEventSystem* events, int32_t displayId, void* window)
{
    // The window must be stored before trackMouseLeave runs, because that reads m_window. A failed
    // touch registration is only traced, and mouse input still works.
    m_events = events;
    m_displayId = displayId;
    m_window = window;
    if (m_multiTouch)
    {
        if (!m_native->registerTouchWindow(window) && on(KLY_Renderer_Display_TouchHandler, kError))
            (Line() << "TouchHandler::setWindow: Can't register as touch window!")
                .to(KLY_Renderer_Display_TouchHandler, kError);
        m_native->setTabletProperty(window);
    }
    trackMouseLeave();
}

// The system's tracking request ends once the leave message is delivered, so mouseMove asks again
// each time the pointer comes back in.
void TouchHandler::trackMouseLeave()
{
    uint32_t error = 0;
    if (!m_native->trackMouseLeave(m_window, error) && on(KLY_Renderer_Display_TouchHandler, kError))
        (Line() << "TouchHandler::trackMouseLeave: Can't track mouse event for mouse leaving the window: error = "
                << error)
            .to(KLY_Renderer_Display_TouchHandler, kError);
}

bool TouchHandler::processMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (m_window == nullptr)
        return false;
    int32_t x = static_cast<int32_t>(static_cast<uintptr_t>(lParam) & 0xFFFF);
    int32_t y = static_cast<int32_t>((static_cast<uintptr_t>(lParam) >> 16) & 0xFFFF);
    switch (message)
    {
    case MsgTouch:
        // Returning false here leaves the message and its touch handle to the caller; once
        // handleTouch runs, it closes the handle itself.
        if (!m_multiTouch)
            return false;
        handleTouch(static_cast<uint32_t>(wParam & 0xFFFF), static_cast<uintptr_t>(lParam));
        return true;
    case MsgMouseMove:
        mouseMove(x, y);
        return true;
    case MsgLButtonDown:
        mouseDown(x, y);
        return true;
    case MsgLButtonUp:
        mouseUp(x, y);
        return true;
    case MsgMouseLeave:
        mouseLeave();
        return true;
    default:
        return false;
    }
}

void TouchHandler::send(int32_t status, int32_t x, int32_t y, uint32_t contact)
{
    if (m_events == nullptr)
        return;
    // The order is display, status, x, y, contact. Mouse callers pass contact 0, touch callers
    // their slot index.
    int32_t values[5] = {m_displayId, status, x, y, static_cast<int32_t>(contact)};
    publishRaw(m_events, kGroupTouch, 0, values, 5);
}

void TouchHandler::mouseDown(int32_t x, int32_t y)
{
    uintptr_t extra = m_multiTouch ? m_native->getMessageExtraInfo() : 0;
    // The low byte is masked out because only the upper bits carry the mark. Without this test one
    // finger press would be published twice, as a touch contact and as the mouse. The flag then
    // silences mouse moves until the matching up or a leave.
    if (m_multiTouch && (extra & 0xFFFFFF00u) == 0xFF515700u)
    {
        // The system made this press from touch or pen input, which arrives
        // as touch input of its own.
        m_fromTouch = true;
        return;
    }
    if (on(KLY_Renderer_Display_TouchHandler, kDebug))
        (Line() << "MouseDown.").to(KLY_Renderer_Display_TouchHandler, kDebug);
    m_pressed = true;
    send(kTouchPress, x, y, 0);
    m_lastX = x;
    m_lastY = y;
}

void TouchHandler::mouseUp(int32_t x, int32_t y)
{
    if (m_fromTouch)
    {
        m_fromTouch = false;
        return;
    }
    if (on(KLY_Renderer_Display_TouchHandler, kDebug))
        (Line() << "MouseUp. x: " << x << " y: " << y).to(KLY_Renderer_Display_TouchHandler, kDebug);
    m_pressed = false;
    send(kTouchRelease, x, y, 0);
    m_lastX = x;
    m_lastY = y;
}

void TouchHandler::mouseMove(int32_t x, int32_t y)
{
    if (m_fromTouch)
        return;
    // The first move after entering announces the contact before any press, move or hover is sent
    // for it.
    if (!m_inside)
    {
        send(kTouchAppeared, x, y, 0);
        m_inside = true;
        if ((m_native->getKeyState(VkLButton) & 0x80) != 0)
        {
            // mouseLeave closed the earlier press with a release, so a drag that comes back needs
            // a new press. Setting m_pressed makes the event below a move and not a hover.
            send(kTouchPress, x, y, 0);
            m_pressed = true;
        }
        trackMouseLeave();
    }
    send(m_pressed ? kTouchMove : kTouchHover, x, y, 0);
    m_lastX = x;
    m_lastY = y;
}

void TouchHandler::mouseLeave()
{
    if (m_fromTouch)
    {
        m_fromTouch = false;
        return;
    }
    if (!m_inside)
        return;
    if (m_pressed)
    {
        // A leave message brings no position, so the last one seen is used. The release goes out
        // before the gone status, so a receiver never sees a pressed contact vanish.
        send(kTouchRelease, m_lastX, m_lastY, 0);
        m_pressed = false;
    }
    send(kTouchGone, m_lastX, m_lastY, 0);
    m_inside = false;
}

void TouchHandler::handleTouch(uint32_t count, uintptr_t handle)
{
    if (on(KLY_Renderer_Display_TouchHandler, kDebug))
        (Line() << "TouchHandler::handleTouch: got WM_TOUCH: nInputs=" << count
                << ", handle=" << reinterpret_cast<void const*>(handle))
            .to(KLY_Renderer_Display_TouchHandler, kDebug);
    if (count > kMaxTouchInputs)
    {
        if (on(KLY_Renderer_Display_TouchHandler, kWarning))
            (Line() << "TouchHandler::handleTouch: got more inputs (" << count << ") than can handle ("
                    << kMaxTouchInputs << ")")
                .to(KLY_Renderer_Display_TouchHandler, kWarning);
        // m_inputs has room for kMaxTouchInputs entries, so the count must be cut before the read;
        // inputs beyond the tenth are dropped.
        count = kMaxTouchInputs;
    }
    if (m_native->getTouchInputs(handle, count, m_inputs))
        handleInputs(count);
    else if (on(KLY_Renderer_Display_TouchHandler, kDebug))
        (Line() << "TouchHandler::processMessage: GetTouchInputInfo() failed!")
            .to(KLY_Renderer_Display_TouchHandler, kDebug);
    // Runs whether or not the read succeeded, since the handle has to be given back once per
    // message.
    m_native->closeTouchInputHandle(handle);
}

void TouchHandler::handleInputs(uint32_t count)
{
    // Read once, so all contacts of one message share the same time.
    uint32_t now = m_native->nowMs();
    bool traced = on(KLY_Renderer_Display_TouchHandler, kDebug);
    for (uint32_t i = 0; i < count && i < kMaxTouchInputs; ++i)
    {
        TouchInput const& input = m_inputs[i];
        if (traced)
            (Line() << "TouchHandler::handleInputs: input " << i << ": id:" << input.id << "@(" << input.x << ","
                    << input.y << "), flags=" << input.flags)
                .to(KLY_Renderer_Display_TouchHandler, kDebug);
        // The order decides when several flags are set: an input with both down and move counts as
        // a down, so its slot exists before moves arrive.
        if ((input.flags & TouchFlagDown) != 0)
            contactDown(input, now);
        else if ((input.flags & TouchFlagUp) != 0)
            contactUp(input);
        else if ((input.flags & TouchFlagMove) != 0)
            contactMove(input, now);
        else if (on(KLY_Renderer_Display_TouchHandler, kError))
            (Line() << "TouchHandler::handleInputs: received none of press/release/move for id " << input.id)
                .to(KLY_Renderer_Display_TouchHandler, kError);
    }
}

bool TouchHandler::clientPosition(TouchInput const& input, int32_t& x, int32_t& y)
{
    // Hundredths of a pixel are cut to whole pixels, 12345 to 123, and then converted in place to
    // client coordinates. Positions left of or above the client area are clamped to 0; there is no
    // upper limit.
    x = input.x / 100;
    y = input.y / 100;
    if (!m_native->screenToClient(m_window, x, y))
    {
        if (on(KLY_Renderer_Display_TouchHandler, kError))
            (Line() << "TouchHandler::handleInputs: ScreenToClient for (" << input.x << "," << input.y
                    << ") failed!")
                .to(KLY_Renderer_Display_TouchHandler, kError);
        return false;
    }
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 0;
    return true;
}

uint32_t TouchHandler::contactIndex(uint32_t id) const
{
    for (uint32_t i = 0; i < kMaxContacts; ++i)
        if (m_slots[i].id == static_cast<int64_t>(id))
            return i;
    return kMaxContacts;
}

void TouchHandler::contactDown(TouchInput const& input, uint32_t now)
{
    int32_t x = 0, y = 0;
    if (!clientPosition(input, x, y))
        return;
    // A contact whose up was lost keeps its slot, so repeated downs of one
    // id cannot fill the slots.
    uint32_t index = contactIndex(input.id);
    // Runs only while no slot is known for the id, and stops at the first free one, so the lowest
    // free index is reused.
    for (uint32_t i = 0; i < kMaxContacts && index == kMaxContacts; ++i)
        if (m_slots[i].id < 0)
            index = i;
    if (index == kMaxContacts)
    {
        // Raw contact indices are 0 to 9: an 11th contact publishes nothing.
        if (on(KLY_Renderer_Display_TouchHandler, kError))
            (Line() << "TouchHandler::addContact: contact with id " << input.id << " not found")
                .to(KLY_Renderer_Display_TouchHandler, kError);
        return;
    }
    // The time is set too, so the delay filter in contactMove already applies to the first move
    // after the press.
    m_slots[index] = {input.x, input.y, static_cast<int64_t>(input.id), x, y, now};
    send(kTouchAppeared, x, y, index);
    send(kTouchPress, x, y, index);
}

// Publishes a move only after enough time and distance. rawX and rawY follow every input received,
// while x, y and time change only on publishing, so small steps add up: with a minimum distance of
// 5 and steps of 2 pixels, the third step is sent at 6.
void TouchHandler::contactMove(TouchInput const& input, uint32_t now)
{
    uint32_t index = contactIndex(input.id);
    if (index == kMaxContacts)
        return;
    Slot& s = m_slots[index];
    if (s.rawX == input.x && s.rawY == input.y)
        return;
    s.rawX = input.x;
    s.rawY = input.y;
    int32_t x = 0, y = 0;
    if (!clientPosition(input, x, y))
        return;
    // Elapsed time, so a wrapping clock does not hold moves back.
    if (s.time != 0 && now - s.time < m_configuration.minMoveDelay)
        return;
    int64_t distance = m_configuration.minMoveDistance;
    // A move is dropped only when both axes stay below the minimum: for 5, a shift of (4, 4) is
    // dropped and (5, 0) is sent. A minimum of 0 drops nothing here.
    if (absDiff(x, s.x) < distance && absDiff(y, s.y) < distance)
        return;
    s.x = x;
    s.y = y;
    s.time = now;
    send(kTouchMove, x, y, index);
}

void TouchHandler::contactUp(TouchInput const& input)
{
    int32_t x = 0, y = 0;
    if (!clientPosition(input, x, y))
        return;
    uint32_t index = contactIndex(input.id);
    if (index == kMaxContacts)
    {
        if (on(KLY_Renderer_Display_TouchHandler, kError))
            (Line() << "TouchHandler::removeContact: contact with id " << input.id << " not found")
                .to(KLY_Renderer_Display_TouchHandler, kError);
        return;
    }
    // The release carries the current position, so a last movement held back by the filter in
    // contactMove still reaches the receiver.
    send(kTouchRelease, x, y, index);
    send(kTouchGone, x, y, index);
    // Freed only after both events, which still need the index. Clearing the id is enough, because
    // contactDown overwrites the whole slot.
    m_slots[index].id = -1;
}

} // namespace wininput
} // namespace kly
