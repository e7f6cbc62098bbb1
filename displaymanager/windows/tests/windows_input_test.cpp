// The Windows window's common input code over a scripted system: key codes
// and modifier sides, the character filter, wheel steps, window geometry,
// contact slots with the movement filter and the mouse sequence.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KlyInputEvents.h"
#include "KlyTraceRecorder.h"
#include "KlyWindowsInput.h"
#include "KlyWindowsInputFake.h"
#include "events/KlyInternalEventSystem.h"

using namespace kly::wininput;

namespace {

// Collects published events as text. In "11:0(42,4,100,50,0)" the first value in brackets is the
// display id, followed by the action, x, y and the contact index. In the touch tests action 4 is
// entering, 0 press, 1 move, 2 release, 5 leaving and 3 hovering. Key events end in 0 for down, 1
// for up and 2 for a character. The system is declared before the recorder because the recorder's
// constructor takes it.
struct Events
{
    Events() : system(false), recorder(system, 10, 12) {}
    std::vector<std::string> take()
    {
        // Pending events are delivered first, so each take() returns what was published since the
        // previous one.
        system.DeliverEvents();
        return recorder.take();
    }
    KlyInternalEventSystemImpl system;
    klytest::MappedEventRecorder recorder;
};

struct KeyRow
{
    uint32_t virtualKey;
    uint32_t code;
};

// The table as the window documents it, row by row.
std::vector<KeyRow> fixedRows()
{
    std::vector<KeyRow> rows = {{0x08, 128}, {0x09, 129}, {0x0D, 130}, {0x13, 131}, {0x14, 132}, {0x1B, 133},
                                {0x21, 134}, {0x22, 135}, {0x23, 136}, {0x24, 137}, {0x25, 138}, {0x27, 139},
                                {0x26, 140}, {0x28, 141}, {0x2D, 142}, {0x90, 143}, {0x91, 144}, {0xA0, 145},
                                {0xA1, 146}, {0xA2, 147}, {0xA3, 148}, {0xA4, 149}, {0xA5, 150}, {0x6F, 15},
                                {0x6D, 16},  {0x6C, 17},  {0xAE, 160}, {0xAF, 159}, {0x20, 32},  {0x30, 48},
                                {0x39, 57},  {0x2E, 46},  {0x6A, 106}, {0x6B, 107}, {0x6E, 110}, {0x7C, 124},
                                {0x7F, 127}, {0x5B, 91},  {0x5C, 92},  {0x00, 0},   {0x07, 0},   {0x80, 0},
                                {0xB8, 0},   {0xFF, 0},   {0x1F, 0}};
    // Ten digits from 0x60 map to 5 to 14, so 0x69 gives 14, just below the 15 listed for 0x6F.
    for (uint32_t i = 0; i <= 9; ++i)
        rows.push_back({0x60 + i, 5 + i});
    // Twelve keys from 0x70 to 0x7B map to 18 to 29.
    for (uint32_t i = 0; i < 12; ++i)
        rows.push_back({0x70 + i, 18 + i});
    // This run ends with 173 giving 158, and the next one starts with 176 giving 161. The two keys
    // between them are listed singly above because their codes are crossed: 174 gives 160 and 175
    // gives 159.
    for (uint32_t i = 0; i < 8; ++i)
        rows.push_back({166 + i, 151 + i});
    for (uint32_t i = 0; i < 8; ++i)
        rows.push_back({176 + i, 161 + i});
    return rows;
}

// One ModifierKeys object serves all rows, and both directions must give the same code whatever
// was translated before. A key above the byte range, 0x1234, gives 0 like the unmapped ones.
TEST(WindowsKeys, EveryFixedRowOfTheTable)
{
    klytest::FakeWindowsInputNative native;
    ModifierKeys mods;
    for (KeyRow const& row : fixedRows())
    {
        EXPECT_EQ(row.code, translateKey(row.virtualKey, true, mods, native)) << "vk " << row.virtualKey;
        EXPECT_EQ(row.code, translateKey(row.virtualKey, false, mods, native)) << "vk " << row.virtualKey;
    }
    EXPECT_EQ(0u, translateKey(0x1234, true, mods, native));
}

// Windows reports Shift, Control and Alt under a generic key. The side comes from the key states
// on the way down, but on the way up that key is already released, so the side has to be
// remembered in the ModifierKeys.
TEST(WindowsKeys, GenericModifiersTakeTheSideThatIsDown)
{
    struct Row
    {
        uint32_t generic, left, right, leftCode, rightCode;
    } const rows[] = {{VkShift, VkLShift, VkRShift, 145, 146},
                      {VkControl, VkLControl, VkRControl, 147, 148},
                      {VkMenu, VkLMenu, VkRMenu, 149, 150}};
    for (Row const& r : rows)
    {
        klytest::FakeWindowsInputNative native;
        ModifierKeys mods;
        native.press(r.left);
        EXPECT_EQ(r.leftCode, translateKey(r.generic, true, mods, native));
        EXPECT_TRUE(mods.isPressed(r.left));
        // Released before the up is translated, as in a real key-up. The fake no longer shows the
        // key held, so 145 for left Shift can only come from the remembered state.
        native.release(r.left);
        EXPECT_EQ(r.leftCode, translateKey(r.generic, false, mods, native));
        EXPECT_FALSE(mods.isPressed(r.left));

        native.press(r.right);
        EXPECT_EQ(r.rightCode, translateKey(r.generic, true, mods, native));
        EXPECT_TRUE(mods.isPressed(r.right));
        EXPECT_FALSE(mods.isPressed(r.left));
        native.release(r.right);
        EXPECT_EQ(r.rightCode, translateKey(r.generic, false, mods, native));
        EXPECT_FALSE(mods.isPressed(r.right));

        // Both held: the left one is taken and released first.
        native.press(r.left);
        native.press(r.right);
        // One down is followed by two ups while the fake keeps both keys held. For Shift the
        // results are 145, then 145 and 146.
        EXPECT_EQ(r.leftCode, translateKey(r.generic, true, mods, native));
        EXPECT_EQ(r.leftCode, translateKey(r.generic, false, mods, native));
        EXPECT_EQ(r.rightCode, translateKey(r.generic, false, mods, native));
    }
}

// Shift and the Caps Lock toggle cancel each other: exactly one of them gives the upper-case code,
// both or none the lower-case one, which is 32 higher (65 becomes 97).
TEST(WindowsKeys, LettersFollowShiftAndTheCapsLockToggle)
{
    klytest::FakeWindowsInputNative native;
    ModifierKeys mods;
    EXPECT_EQ(97u, translateKey('A', true, mods, native));
    EXPECT_EQ(122u, translateKey('Z', true, mods, native));
    native.press(VkShift);
    EXPECT_EQ(65u, translateKey('A', true, mods, native));
    native.toggle(VkCapital, true);
    EXPECT_EQ(97u, translateKey('A', true, mods, native));
    native.release(VkShift);
    native.toggle(VkCapital, true);
    EXPECT_EQ(90u, translateKey('Z', true, mods, native));
    // Caps Lock held down but not toggled on: still lower case.
    native.keyStates[VkCapital] = static_cast<int16_t>(0xFF80);
    // 0xFF80 has the top bit set, which means held, and the lowest bit clear, which means not
    // toggled. Only the lowest bit may count for Caps Lock.
    EXPECT_EQ(97u, translateKey('A', true, mods, native));
}

// Bit 30 of the last argument says that the key was already down. A repeated keyDown() is still
// published, while character() drops such repeats. The unmapped key 0x07 is published with code 0
// instead of being dropped.
TEST(WindowsKeys, KeyDownUpAndRepeatsArePublished)
{
    klytest::FakeWindowsInputNative native;
    Events ev;
    KeyboardInput input(native);
    input.keyDown(&ev.system, 7, VkReturn, 0);
    input.keyDown(&ev.system, 7, VkReturn, 1 << 30);
    input.keyUp(&ev.system, 7, VkReturn, 0);
    input.keyDown(&ev.system, 7, 0x07, 0);
    EXPECT_EQ((std::vector<std::string>{"10:130(7,0)", "10:130(7,0)", "10:130(7,1)", "10:0(7,0)"}), ev.take());
    // Without an event system nothing is published and nothing breaks.
    input.keyDown(nullptr, 7, VkReturn, 0);
    EXPECT_TRUE(ev.take().empty());
}

// The rows sit on both sides of range ends, so a bound that is off by one shows up: 0x2064 is
// filtered, 0x2065 passes and 0x2066 is filtered again.
TEST(WindowsCharacters, FilterTable)
{
    struct Row
    {
        uint32_t codePoint;
        bool filtered;
    } const rows[] = {{0x00, true},     {0x1F, true},     {0x20, false},    {0x7E, false},    {0x7F, true},
                      {0xA0, true},     {0xA1, false},    {0xAD, true},     {0x1160, true},   {0x200B, true},
                      {0x200D, true},   {0x200F, true},   {0x2010, false},  {0x2028, true},   {0x202E, true},
                      {0x2060, true},   {0x2064, true},   {0x2065, false},  {0x2066, true},   {0x206F, true},
                      {0xFE00, true},   {0xFE0F, true},   {0xFEFF, true},   {0xFFF9, true},   {0xFFFB, true},
                      {0xFFFC, false},  {0xE0000, true},  {0xE0001, true},  {0xE007F, true},  {0xE0080, false},
                      {0x1F600, false}, {0xE4, false}};
    for (Row const& r : rows)
        EXPECT_EQ(r.filtered, isFilteredCharacter(r.codePoint)) << std::hex << r.codePoint;
}

// KeyboardInput carries state between these calls, because a code point above 0xFFFF arrives as
// two units in two messages. The order of the calls is therefore part of the test.
TEST(WindowsCharacters, PublishedCharacters)
{
    klytest::FakeWindowsInputNative native;
    Events ev;
    KeyboardInput input(native);
    input.character(&ev.system, 3, 0x61, 0);
    input.character(&ev.system, 3, 0x61, 1 << 30); // auto-repeat
    input.character(&ev.system, 3, 0x200D, 0);
    input.character(&ev.system, 3, 0xAD, 0);
    input.character(&ev.system, 3, 0xFEFF, 0);
    // A pair gives one event with the whole code point.
    input.character(&ev.system, 3, 0xD83D, 0);
    // 0xD83D contributes 0x3D << 10 and 0xDE00 contributes 0x200. With 0x10000 added that is
    // 0x1F600, the 128512 expected below.
    input.character(&ev.system, 3, 0xDE00, 0);
    // U+E0001 arrives as a pair and is filtered.
    input.character(&ev.system, 3, 0xDB40, 0);
    // The pair combines to 0xE0001, so the filter has to see the joined code point; neither half
    // alone would match that row.
    input.character(&ev.system, 3, 0xDC01, 0);
    // Lone halves are no characters; a first half followed by a plain unit
    // gives the plain unit only.
    input.character(&ev.system, 3, 0xDE00, 0);
    input.character(&ev.system, 3, 0xD83D, 0);
    input.character(&ev.system, 3, 0xE4, 0);
    EXPECT_EQ((std::vector<std::string>{"10:97(3,2)", "10:128512(3,2)", "10:228(3,2)"}), ev.take());
}

// One wheel step is 120 units and the quotient is cut toward zero, so -239 gives -1 and not -2,
// and -32768 gives -273.
TEST(WindowsWheel, StepsTruncateTowardZero)
{
    // The delta sits in the high word. Going through uint16_t first keeps a negative delta from
    // spreading its sign into the upper half of a 64-bit value. The 0x8 in the low word must not
    // affect the result.
    auto wp = [](int16_t delta) { return static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16 | 0x8; };
    EXPECT_EQ(0, wheelSteps(wp(60)));
    EXPECT_EQ(-2, wheelSteps(wp(-240)));
    EXPECT_EQ(1, wheelSteps(wp(120)));
    EXPECT_EQ(-1, wheelSteps(wp(-239)));
    EXPECT_EQ(-273, wheelSteps(wp(-32768)));
    klytest::FakeWindowsInputNative native;
    Events ev;
    KeyboardInput input(native);
    // Half a step is still published, with a count of 0.
    input.wheel(&ev.system, 9, wp(60), 0);
    input.wheel(&ev.system, 9, wp(-240), 0);
    EXPECT_EQ((std::vector<std::string>{"12:0(9,0)", "12:0(9,-2)"}), ev.take());
}

// Borders are measured first, then windowGeometry() computes the client rectangle from them. With
// borders of 3, 26, 3 and 3 on a 1024 by 768 screen, the usable client size is 1018 by 739. A
// framed window at 900 would end at 900 + 3 + 320 = 1223, past the limit of 1021, so its left edge
// moves to 1021 - 320 = 701.
TEST(WindowsGeometry, ClippedMovedInAndFrameless)
{
    klytest::FakeWindowsInputNative native;
    Borders framed{};
    ASSERT_TRUE(windowBorders(native, true, 1024, 768, framed));
    EXPECT_EQ(3, framed.left);
    EXPECT_EQ(26, framed.top);
    EXPECT_EQ(3, framed.right);
    EXPECT_EQ(3, framed.bottom);
    Borders none{};
    ASSERT_TRUE(windowBorders(native, false, 1024, 768, none));
    EXPECT_EQ(0, none.left + none.top + none.right + none.bottom);
    native.adjustSucceeds = false;
    EXPECT_FALSE(windowBorders(native, true, 1024, 768, framed));

    struct Row
    {
        int32_t x, y;
        uint32_t w, h;
        bool framed;
        int32_t width, height, left, top, right, bottom;
    } const rows[] = {
        // Fits: the client starts inside the borders.
        {10, 20, 320, 240, true, 320, 240, 13, 46, 333, 286},
        {10, 20, 320, 240, false, 320, 240, 10, 20, 330, 260},
        // Larger than the screen: clipped to the usable size and placed at
        // the far borders.
        {0, 0, 5000, 5000, true, 1018, 739, 3, 26, 1021, 765},
        {0, 0, 5000, 5000, false, 1024, 768, 0, 0, 1024, 768},
        // The right and bottom edges would leave the screen: moved in.
        {900, 700, 320, 240, true, 320, 240, 701, 525, 1021, 765},
        {900, 700, 320, 240, false, 320, 240, 704, 528, 1024, 768},
    };
    for (Row const& r : rows)
    {
        Borders b{};
        // The failure case above switched this off, and every row needs measured borders again.
        native.adjustSucceeds = true;
        ASSERT_TRUE(windowBorders(native, r.framed, 1024, 768, b));
        WindowGeometry g = windowGeometry(r.x, r.y, r.w, r.h, 1024, 768, b);
        EXPECT_EQ(r.width, g.width) << r.x << "," << r.y;
        EXPECT_EQ(r.height, g.height);
        EXPECT_EQ(r.left, g.client.left);
        EXPECT_EQ(r.top, g.client.top);
        EXPECT_EQ(r.right, g.client.right);
        EXPECT_EQ(r.bottom, g.client.bottom);
    }
}

// The address is written in lower-case hex without leading zeros. Digits lost from the upper half
// could give two windows the same class name.
TEST(WindowsGeometry, ClassNameCarriesTheWholeAddress)
{
    uint16_t name[64];
    windowClassName(static_cast<uintptr_t>(0xabc0), name, 64);
    std::string text;
    for (uint16_t const* p = name; *p != 0; ++p)
        text += static_cast<char>(*p);
    EXPECT_EQ("KLY_RENDERER_WINDOW_0xabc0", text);
    // The longer address does not fit into a 32-bit uintptr_t, so it is tried on 64-bit builds
    // only.
    if (sizeof(uintptr_t) == 8)
    {
        windowClassName(static_cast<uintptr_t>(0x7ffe12345678ull), name, 64);
        text.clear();
        for (uint16_t const* p = name; *p != 0; ++p)
            text += static_cast<char>(*p);
        EXPECT_EQ("KLY_RENDERER_WINDOW_0x7ffe12345678", text);
    }
    // The capacity includes the terminator: of five units, the last one written is the zero at
    // index 4.
    windowClassName(0x1, name, 5);
    EXPECT_EQ(0, name[4]);
}

// Runs a TouchHandler on the fake system with display id 42. The handler is declared after the
// fake and the event system it is given, so it is destroyed before them.
struct TouchFixture : ::testing::Test
{
    TouchFixture() {}
    // Has to be called before touch(), since each test picks its own minimum distance in pixels
    // and delay in milliseconds.
    void make(TouchConfiguration const& configuration)
    {
        handler.reset(new TouchHandler(native, configuration));
        handler->setWindow(&ev.system, 42, reinterpret_cast<void*>(0x10));
    }
    // One WM_TOUCH with the given inputs under a new handle.
    bool touch(std::vector<TouchInput> const& inputs, uint32_t count = 0)
    {
        // Each message gets a fresh handle, counting up from 0x501, so a test can check which
        // handles were closed and in what order.
        uintptr_t handle = ++lastHandle;
        native.touchInputs[handle] = inputs;
        uint32_t n = count != 0 ? count : static_cast<uint32_t>(inputs.size());
        return handler->processMessage(MsgTouch, n, static_cast<intptr_t>(handle));
    }
    // Touch positions are in hundredths of a pixel, hence the factor of 100; a test that needs a
    // finer step builds the TouchInput itself.
    static TouchInput in(uint32_t id, int32_t x, int32_t y, uint32_t flags) { return {x * 100, y * 100, id, flags}; }
    // Mouse messages pack x into the low word and y into the high word.
    static intptr_t pos(int x, int y) { return static_cast<intptr_t>((y << 16) | x); }

    klytest::FakeWindowsInputNative native;
    Events ev;
    std::unique_ptr<TouchHandler> handler;
    uintptr_t lastHandle = 0x500;
};

// The first move covers 5 pixels but comes after 30 ms, so it is dropped and must not restart the
// delay. Ten milliseconds later the time since the press is 40 ms, and x has gone from 100 to 102,
// which is enough although y changed by 1 only. The release at the end is not filtered.
TEST_F(TouchFixture, DefaultsDropAMoveAt30msAndPassOneAt40msWith2Pixels)
{
    make({2, 40});
    EXPECT_TRUE(touch({in(7, 100, 50, TouchFlagDown)}));
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,100,50,0)", "11:0(42,0,100,50,0)"}), ev.take());
    native.now += 30;
    touch({in(7, 105, 50, TouchFlagMove)});
    EXPECT_TRUE(ev.take().empty());
    native.now += 10;
    touch({in(7, 102, 51, TouchFlagMove)});
    EXPECT_EQ((std::vector<std::string>{"11:0(42,1,102,51,0)"}), ev.take());
    // 40 ms later, but less than 2 pixels in both directions: dropped.
    native.now += 40;
    touch({in(7, 103, 52, TouchFlagMove)});
    EXPECT_TRUE(ev.take().empty());
    touch({in(7, 103, 52, TouchFlagUp)});
    EXPECT_EQ((std::vector<std::string>{"11:0(42,2,103,52,0)", "11:0(42,5,103,52,0)"}), ev.take());
    EXPECT_EQ(-1, handler->slot(0).id);
    // Five messages, five closed handles: the two whose moves were dropped are closed as well.
    EXPECT_EQ(std::vector<uintptr_t>({0x501, 0x502, 0x503, 0x504, 0x505}), native.closedHandles);
}

// The clock stands still throughout, so a delay of 0 must accept an elapsed time of 0. Positions
// are compared in raw units: 1100 to 1101 is a change and is published, although both are pixel
// 11.
TEST_F(TouchFixture, ZeroDistanceAndDelayPassEveryChangedPosition)
{
    make({0, 0});
    touch({in(1, 10, 10, TouchFlagDown)});
    ev.take();
    touch({in(1, 10, 10, TouchFlagMove)}); // unchanged raw position: nothing
    touch({in(1, 11, 10, TouchFlagMove)});
    touch({{1101, 1000, 1, TouchFlagMove}}); // raw change inside the same pixel
    EXPECT_EQ((std::vector<std::string>{"11:0(42,1,11,10,0)", "11:0(42,1,11,10,0)"}), ev.take());
}

TEST_F(TouchFixture, ElevenInputsAreCutToTenAndAnEleventhContactPublishesNothing)
{
    make({0, 0});
    klytest::TraceRecorder traces({&KLY_Renderer_Display_TouchHandler});
    std::vector<TouchInput> inputs;
    for (uint32_t i = 0; i < 11; ++i)
        inputs.push_back(in(100 + i, static_cast<int32_t>(i), 1, TouchFlagDown));
    touch(inputs);
    // The count is cut before the inputs are asked for, not afterwards.
    EXPECT_EQ(10u, native.requestedCounts.back());
    EXPECT_TRUE(traces.contains("TouchHandler::handleTouch: got more inputs (11) than can handle (10)"));
    std::vector<std::string> events = ev.take();
    // Ten contacts give an entering and a press event each. Index 18 is thus the entering event of
    // the tenth contact, at x = 9 with contact index 9.
    ASSERT_EQ(20u, events.size());
    EXPECT_EQ("11:0(42,4,9,1,9)", events[18]);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(static_cast<int64_t>(100 + i), handler->slot(i).id);
    // An eleventh simultaneous contact in a later message finds no slot.
    touch({in(555, 1, 1, TouchFlagDown)});
    EXPECT_TRUE(ev.take().empty());
    EXPECT_TRUE(traces.contains("TouchHandler::addContact: contact with id 555 not found"));
    // A contact that never got a slot stays silent for its whole life, through its moves and its
    // release.
    touch({in(555, 2, 2, TouchFlagMove), in(555, 2, 2, TouchFlagUp)});
    EXPECT_TRUE(ev.take().empty());
    EXPECT_TRUE(traces.contains("TouchHandler::removeContact: contact with id 555 not found"));
}

// The second down reuses slot 0 and publishes entering and press again at the new position. Taking
// a second slot would leave one occupied after the single up.
TEST_F(TouchFixture, ARepeatedDownOfOneIdKeepsItsSlot)
{
    make({0, 0});
    touch({in(8, 1, 1, TouchFlagDown)});
    touch({in(8, 5, 5, TouchFlagDown)});
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,1,1,0)", "11:0(42,0,1,1,0)", "11:0(42,4,5,5,0)",
                                        "11:0(42,0,5,5,0)"}),
              ev.take());
    EXPECT_EQ(-1, handler->slot(1).id);
    touch({in(8, 5, 5, TouchFlagUp)});
    ev.take();
    for (uint32_t i = 0; i < kMaxContacts; ++i)
        EXPECT_EQ(-1, handler->slot(i).id);
}

// Elapsed time has to be an unsigned difference: 0x20 - 0xFFFFFFF0 wraps to 0x30, which is 48 ms
// and passes the delay of 40. A plain comparison of the two times would drop the move.
TEST_F(TouchFixture, TheFilterSurvivesAClockWrap)
{
    make({2, 40});
    native.now = 0xFFFFFFF0u;
    touch({in(3, 10, 10, TouchFlagDown)});
    ev.take();
    native.now = 0x00000020u; // 48 ms later
    touch({in(3, 20, 20, TouchFlagMove)});
    EXPECT_EQ((std::vector<std::string>{"11:0(42,1,20,20,0)"}), ev.take());
    native.now = 0x00000030u; // 16 ms later
    touch({in(3, 30, 30, TouchFlagMove)});
    EXPECT_TRUE(ev.take().empty());
}

TEST_F(TouchFixture, FailedConversionsSkipTheInputAndKeepTheSlot)
{
    make({0, 0});
    klytest::TraceRecorder traces({&KLY_Renderer_Display_TouchHandler});
    native.originX = 50;
    native.originY = 50;
    // With the client origin at 50, x = 40 would be -10 and is published as 0, while y = 70
    // becomes 20.
    touch({in(4, 40, 70, TouchFlagDown)});
    // Negative client positions become 0.
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,0,20,0)", "11:0(42,0,0,20,0)"}), ev.take());
    // Fails a single conversion. The release is lost with it, so the slot must keep id 4 for the
    // second release to find.
    native.failConversions = 1;
    touch({in(4, 60, 70, TouchFlagUp)});
    EXPECT_TRUE(ev.take().empty());
    EXPECT_TRUE(traces.contains("TouchHandler::handleInputs: ScreenToClient for (6000,7000) failed!"));
    EXPECT_EQ(4, handler->slot(0).id);
    touch({in(4, 60, 70, TouchFlagUp)});
    EXPECT_EQ((std::vector<std::string>{"11:0(42,2,10,20,0)", "11:0(42,5,10,20,0)"}), ev.take());
    // Unreadable inputs and inputs without a known flag.
    native.touchInputs.clear();
    // No inputs are stored under this handle. The message still counts as handled, and its handle
    // is closed although reading it failed.
    EXPECT_TRUE(handler->processMessage(MsgTouch, 2, 0x999));
    EXPECT_TRUE(traces.contains("TouchHandler::processMessage: GetTouchInputInfo() failed!"));
    EXPECT_EQ(0x999u, native.closedHandles.back());
    touch({in(4, 1, 1, 0x10)});
    EXPECT_TRUE(traces.contains("TouchHandler::handleInputs: received none of press/release/move for id 4"));
}

// A first move with the button already held has to yield the full sequence of entering, press and
// move, because no button message will come for a press made outside the window.
TEST_F(TouchFixture, MouseEnteringWithTheButtonHeldAndLeavingPressed)
{
    make({2, 40});
    native.press(VkLButton);
    EXPECT_TRUE(handler->processMessage(MsgMouseMove, 0, pos(5, 6)));
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,5,6,0)", "11:0(42,0,5,6,0)", "11:0(42,1,5,6,0)"}), ev.take());
    // Passes with no step of the clock despite the 40 ms delay, so the touch filter does not hold
    // back mouse moves.
    handler->processMessage(MsgMouseMove, 0, pos(7, 8));
    // The leave message carries no position. The release and the leaving event therefore repeat
    // the last one, 7,8, and the release comes first.
    EXPECT_TRUE(handler->processMessage(MsgMouseLeave, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"11:0(42,1,7,8,0)", "11:0(42,2,7,8,0)", "11:0(42,5,7,8,0)"}), ev.take());
    // A leave while outside sends nothing; hover then press and release.
    handler->processMessage(MsgMouseLeave, 0, 0);
    native.release(VkLButton);
    // The low word 65535 is published as 65535 and not as -1, so the coordinates are read
    // unsigned.
    handler->processMessage(MsgMouseMove, 0, pos(65535, 2));
    handler->processMessage(MsgLButtonDown, 0, pos(65535, 2));
    handler->processMessage(MsgLButtonUp, 0, pos(1, 2));
    EXPECT_EQ((std::vector<std::string>{"11:0(42,4,65535,2,0)", "11:0(42,3,65535,2,0)", "11:0(42,0,65535,2,0)",
                                        "11:0(42,2,1,2,0)"}),
              ev.take());
}

// Windows also sends mouse messages for touch input and marks them in the extra info. Publishing
// them would report one finger twice. The whole sequence from press to button up is swallowed,
// including the move between them.
TEST_F(TouchFixture, APressMadeFromTouchIsIgnoredUntilItsButtonUp)
{
    make({2, 40});
    handler->processMessage(MsgMouseMove, 0, pos(1, 1));
    ev.take();
    native.extraInfo = 0xFF515780u;
    handler->processMessage(MsgLButtonDown, 0, pos(2, 2));
    handler->processMessage(MsgMouseMove, 0, pos(3, 3));
    handler->processMessage(MsgLButtonUp, 0, pos(3, 3));
    EXPECT_TRUE(ev.take().empty());
    native.extraInfo = 0xFF515800u; // outside the range: a real mouse press
    handler->processMessage(MsgLButtonDown, 0, pos(4, 4));
    // Only the press is published: the pointer entered with the first move and the ignored
    // messages did not make it leave.
    EXPECT_EQ((std::vector<std::string>{"11:0(42,0,4,4,0)"}), ev.take());
}

TEST(TouchHandlerSetup, WindowRegistrationAndUnhandledMessages)
{
    klytest::FakeWindowsInputNative native;
    klytest::TraceRecorder traces({&KLY_Renderer_Display_TouchHandler});
    TouchHandler handler(native, {5, 7});
    EXPECT_TRUE(traces.contains("TouchHandler::TouchHandler: multitouch available: 1"));
    EXPECT_TRUE(traces.contains("TouchHandler::TouchHandler: TouchInputMinDistance=5, TouchInputMinDelay=7"));
    // Without a window nothing is handled.
    EXPECT_FALSE(handler.processMessage(MsgMouseMove, 0, 0));
    native.registerSucceeds = false;
    native.trackSucceeds = false;
    // Both failures are traced and neither stops the set-up, as the recorded calls show all three
    // steps in order.
    handler.setWindow(nullptr, 1, reinterpret_cast<void*>(0x20));
    EXPECT_EQ((std::vector<std::string>{"registerTouchWindow", "setTabletProperty", "trackMouseLeave"}), native.calls);
    EXPECT_TRUE(traces.contains("TouchHandler::setWindow: Can't register as touch window!"));
    EXPECT_TRUE(traces.contains(
        "TouchHandler::trackMouseLeave: Can't track mouse event for mouse leaving the window: error = 87"));
    // No event system: handled, nothing published.
    EXPECT_TRUE(handler.processMessage(MsgLButtonDown, 0, 0));
    EXPECT_FALSE(handler.processMessage(0x0100, 0, 0));

    // Without multi-touch the handler neither registers the window for touch nor sets the tablet
    // property, but it still needs to track the mouse leaving.
    klytest::FakeWindowsInputNative single;
    single.multiTouch = false;
    TouchHandler mouseOnly(single, {2, 40});
    mouseOnly.setWindow(nullptr, 1, reinterpret_cast<void*>(0x20));
    EXPECT_EQ((std::vector<std::string>{"trackMouseLeave"}), single.calls);
    // WM_TOUCH goes to the default window procedure without multi-touch.
    EXPECT_FALSE(mouseOnly.processMessage(MsgTouch, 1, 1));
    single.extraInfo = 0xFF515780u; // not looked at without multi-touch
    Events ev;
    mouseOnly.setWindow(&ev.system, 2, reinterpret_cast<void*>(0x20));
    mouseOnly.processMessage(MsgLButtonDown, 0, 0);
    EXPECT_EQ((std::vector<std::string>{"11:0(2,0,0,0,0)"}), ev.take());
}

} // namespace
