#include "KlySampleModel.h"

#include <string.h>

#include <stdio.h>
#include <filesystem>
#include <vector>

#include "KlyDatapoolFileWriter.h"
#include "KlyImageFixtures.h"
#if !defined(_WIN32)
#include "KlyEvdevWriter.h"
#endif
#include "KlyKdbgWriter.h"
#include "KlyPathGestureWriter.h"
#include "KlyPropertyStreamWriter.h"
#include "KlyQwsmWriter.h"
#include "KlyResourceConfigWriter.h"
#include "KlyTypesFileWriter.h"
#include "KlyViewFileWriter.h"
#include "KlyOpcodes.h"
#include "Qw3dWriter.h"

namespace klytest {

namespace {

// The types file's list of colours (the OpenVG scene's gradients).
unsigned const kSampleColorList = 29;

bool writeBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

std::string join(std::string const& folder, std::string const& name)
{
    return (std::filesystem::path(folder) / name).string();
}

// The sample's script: a virtual item whose trigger script runs when the
// values load. It doubles the input item (21) into the result item, then
// formats the result into a sentence with the built-in "format_int" and
// traces it with "trace_string". The byte code is written from the opcode
// numbers directly, so the generator needs no test framework.
class SampleCode
{
public:
    SampleCode& op(KlyOpcode opcode)
    {
        bytes.push_back(static_cast<uint8_t>(opcode));
        return *this;
    }
    SampleCode& u32(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    // A jump taken when the condition on the stack is false; its target is
    // set by land(). Targets count from the first byte of the script, so
    // code that goes behind other code of the same script starts at that
    // offset (base).
    explicit SampleCode(size_t scriptOffset = 0) : base(scriptOffset) {}
    size_t jumpUnless()
    {
        op(eCondNJump);
        u32(0);
        return bytes.size() - 4;
    }
    // The jump at `at` lands here.
    void land(size_t at)
    {
        uint32_t end = static_cast<uint32_t>(base + bytes.size());
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(end >> (8 * i));
    }
    SampleCode& text(std::string const& utf8)
    {
        u32(static_cast<uint32_t>(utf8.size() + 1));
        bytes.insert(bytes.end(), utf8.begin(), utf8.end());
        bytes.push_back(0);
        return *this;
    }
    size_t base;
    std::vector<uint8_t> bytes;
};

uint32_t actionIndex(QwsmWriter& machines, char const* name)
{
    for (size_t i = 0; i < machines.actions.size(); ++i)
        if (machines.actions[i] == name)
            return static_cast<uint32_t>(i);
    machines.actions.push_back(name);
    return static_cast<uint32_t>(machines.actions.size() - 1);
}

// The tick is a model event (group 2): group 7 carries the mapped key
// events, which the widget set's input manager reads as such.
uint32_t const TickGroup = 2;
uint32_t const TickEvent = 1;
uint32_t const EventIdType = 35;  // the type of an event id on the operand stack

// The enter action of both ticking states: an internal event (flag 0) of
// the machine's own tick, delayed by 200 ms on the core timer.
std::vector<uint8_t> sendTickCode()
{
    SampleCode code;
    code.op(ePushData).u32(EventIdType).u32(9).u32(TickGroup).u32(TickEvent).bytes.push_back(0);
    code.op(eCreateNewEvent);
    code.op(ePushInteger).u32(200).op(eEventSendDelayed);
    return code.bytes;
}

// Traces the format filled with the item's value: format_int, then
// trace_string.
void traceFormatted(SampleCode& code, QwsmWriter& machines, char const* format, uint32_t item)
{
    uint32_t formatInt = actionIndex(machines, "format_int");
    uint32_t traceString = actionIndex(machines, "trace_string");
    code.op(ePushString).text(format);
    code.op(eDpReadIntegerI32).u32(item);
    code.op(eMkClosureForeignFunction).u32(formatInt).op(eExecuteClosure);
    code.op(eMkClosureForeignFunction).u32(traceString).op(eExecuteClosure);
}

// The tick transition's action: counts the tick in the counter item,
// traces "Sample tick <n>" and asks for run level 0 after the last tick.
std::vector<uint8_t> countTickCode(uint32_t counter, QwsmWriter& machines, unsigned lastTick)
{
    SampleCode code;
    code.op(eDpReadIntegerI32).u32(counter).op(ePushInteger).u32(1).op(eAddI32);
    code.op(eDpWriteIntegerI32).u32(counter);
    traceFormatted(code, machines, "Sample tick %d", counter);
    // Resolved after the two above, so the action table keeps its order.
    uint32_t requestRunlevel = actionIndex(machines, "request_runlevel");
    code.op(eDpReadIntegerI32).u32(counter).op(ePushInteger).u32(lastTick).op(eEqualIntegerI32);
    size_t jump = code.jumpUnless();
    code.op(ePushInteger).u32(0);
    code.op(eMkClosureForeignFunction).u32(requestRunlevel).op(eExecuteClosure);
    code.land(jump);
    code.op(eReturn);
    return code.bytes;
}

uint32_t const MappedTouchGroup = 8;

// Pushes the current event if it is the mapped touch of the tap's device
// (the transition's own event), then reads its Int32 value at index.
void readTapValue(SampleCode& code, uint32_t index)
{
    code.op(ePushData).u32(EventIdType).u32(9).u32(MappedTouchGroup).u32(SampleModel::tapEventId).bytes.push_back(0);
    code.op(eLetCurrentEvent).op(ePopBool);
    code.op(ePushInteger).u32(index).op(eEventReadI32);
}

// The action of the main machine's mapped-touch transition: on a press
// (mapped status 1) it traces "Sample evdev tap <x> <y>" with the mapped
// position (values 3 and 4 of the mapped touch event).
std::vector<uint8_t> tapCode(QwsmWriter& machines)
{
    uint32_t formatInt = actionIndex(machines, "format_int");
    uint32_t traceString = actionIndex(machines, "trace_string");
    SampleCode code;
    readTapValue(code, 2);
    code.op(ePushInteger).u32(1).op(eEqualIntegerI32);
    size_t jump = code.jumpUnless();
    code.op(ePushString).text("Sample evdev tap %d %%d");
    readTapValue(code, 3);
    code.op(eMkClosureForeignFunction).u32(formatInt).op(eExecuteClosure);
    readTapValue(code, 4);
    code.op(eMkClosureForeignFunction).u32(formatInt).op(eExecuteClosure);
    code.op(eMkClosureForeignFunction).u32(traceString).op(eExecuteClosure);
    code.land(jump);
    code.op(eReturn);
    return code.bytes;
}

uint32_t const OutsideGroup = 2;
uint32_t const OutsideEvent = 100;
uint32_t const OutsideAnswer = 101;

// Pushes an eventId value: group, event and the flag (0 internal, 1 the
// model's external event system).
void pushEventId(SampleCode& code, uint32_t group, uint32_t event, uint8_t flag)
{
    code.op(ePushData).u32(EventIdType).u32(9).u32(group).u32(event).bytes.push_back(flag);
}

// Pushes the current event's first parameter (an Int32).
void pushOutsideValue(SampleCode& code)
{
    pushEventId(code, OutsideGroup, OutsideEvent, 0);
    code.op(eLetCurrentEvent).op(ePopBool);
    code.op(ePushInteger).u32(0).op(eEventReadI32);
}

// The answer to the outside event (2, 100) N: traces "Outside event N" and
// sends (2, 101) 2N into the model's external event system.
std::vector<uint8_t> outsideEventCode(QwsmWriter& machines)
{
    SampleCode code;
    uint32_t formatInt = actionIndex(machines, "format_int");
    uint32_t traceString = actionIndex(machines, "trace_string");
    code.op(ePushString).text("Outside event %d");
    pushOutsideValue(code);
    code.op(eMkClosureForeignFunction).u32(formatInt).op(eExecuteClosure);
    code.op(eMkClosureForeignFunction).u32(traceString).op(eExecuteClosure);
    pushEventId(code, OutsideGroup, OutsideAnswer, 1);
    code.op(eCreateNewEvent);
    pushOutsideValue(code);
    code.op(ePushInteger).u32(2).op(eMulI32);
    code.op(eEventAppendI32).op(eEventSend);
    code.op(eReturn);
    return code.bytes;
}

uint32_t const PopupMachine = 1;  // the popup's state machine id
uint32_t const PopupStack = 0;
uint32_t const PopupTimeoutMs = 300;
uint32_t const PropertyInt32Type = 7;     // KLY_TYPE_INT32
uint32_t const PropertyNoValueType = 41;  // KLY_TYPE_INVALID: a reaction has no value

// A call of a popup-stack function with Int32 arguments.
std::vector<uint8_t> popupStackCall(QwsmWriter& machines, char const* function, std::vector<uint32_t> const& args)
{
    uint32_t id = actionIndex(machines, function);
    SampleCode code;
    for (uint32_t a : args)
        code.op(ePushInteger).u32(a);
    code.op(eMkClosureForeignFunction).u32(id).op(eExecuteClosure);
    code.op(eReturn);
    return code.bytes;
}

// A property-stream script object: its byte count, then the code.
std::vector<uint8_t> scriptObject(std::vector<uint8_t> const& code)
{
    SampleCode object;
    object.u32(static_cast<uint32_t>(code.size()));
    object.bytes.insert(object.bytes.end(), code.begin(), code.end());
    return object.bytes;
}

// The popup "Popup" (state machine 1): it starts in "PopupShown", whose
// WaitTimer mediator runs its reaction after 300 ms: the reaction pops the
// popup off its PriorityStack.
void addPopup(QwsmWriter& w, bool dialog, std::string const& mediatorType)
{
    klytest::PropertyStreamWriter timer;
    timer.overwrite(2);
    timer.constU32(0, PropertyInt32Type, PopupTimeoutMs);
    timer.script(1, PropertyNoValueType, static_cast<uint32_t>(w.propertyStreams.size()));
    w.propertyStreams.push_back(
        scriptObject(popupStackCall(w, "popDynamicStateMachine", {PopupStack, PopupMachine})));
    w.mediatorTypes.push_back(mediatorType);
    w.mediators.push_back({static_cast<uint32_t>(w.mediatorTypes.size() - 1), timer.bytes(), "PopupTimer"});

    QwsmWriter::StateMachine popup;
    popup.name = "Popup";
    popup.kind = 2;
    popup.context = 1;
    popup.root.name = "PopupRoot";
    QwsmWriter::Transition start;
    start.targetName = "PopupShown";
    start.flags = 0;
    popup.root.transitions.push_back(start);
    QwsmWriter::State shown;
    shown.name = "PopupShown";
    shown.mediators = {static_cast<uint32_t>(w.mediators.size() - 1)};
    if (dialog)
    {
        shown.flags = 0x0400;  // the state shows a dialog
        shown.dialogId = 2;
    }
    popup.root.children.push_back(shown);
    w.stateMachines.push_back(popup);
}

uint32_t const SampleKeyType = 200;  // function(int32 keyId) -> bool, a key reaction
uint32_t const SampleKeyGroup = 7;
uint32_t const SampleKeyEvent = 20;
int32_t const SampleKeyId = 13;
uint32_t const SampleTouchType = 201;  // function(int32 touchId, x, y, fingerId) -> bool
uint32_t const SampleTouchGroup = 8;
uint32_t const SampleTouchEvent = 11;  // not the recorded tap's 10, which the main machine takes

// Sends one mapped touch of contact 7 at the delay: display 0, touch id 0,
// status, position, finger 0, sequence 7.
void sendTouch(SampleCode& code, int32_t status, int32_t x, int32_t y, uint32_t delay)
{
    pushEventId(code, SampleTouchGroup, SampleTouchEvent, 0);
    code.op(eCreateNewEvent);
    for (int32_t value : {0, 0, status, x, y, 0, 7})
        code.op(ePushInteger).u32(static_cast<uint32_t>(value)).op(eEventAppendI32);
    code.op(ePushInteger).u32(delay).op(eEventSendDelayed);
}

// Raw input while view 1 shows, on the scene's display. On the first entry
// into Busy (after the first tick) a key pressed and released twice, 150
// and 190 ms after the entry (as the 150-ms transition ends, and before the
// next tick): the focus that the first key's reaction moves is resolved in
// between even when a loaded machine draws the transition's frames late. On
// the second entry (after the third tick), from 172 ms one event a
// millisecond until 194 ms: a tap on Button1, a 300-px swipe right on the
// flick area and a stroke right on the path area. The code goes into its
// script at scriptOffset.
std::vector<uint8_t> sampleInputCode(uint32_t counter, size_t scriptOffset)
{
    SampleCode code(scriptOffset);
    code.op(eDpReadIntegerI32).u32(counter).op(ePushInteger).u32(1).op(eEqualIntegerI32);
    size_t keys = code.jumpUnless();
    for (int32_t sequence = 1; sequence <= 2; ++sequence)
        for (int32_t status = 0; status <= 1; ++status)
        {
            uint32_t delay = static_cast<uint32_t>(110 + 40 * sequence + status);
            pushEventId(code, SampleKeyGroup, SampleKeyEvent, 0);
            code.op(eCreateNewEvent);
            // Display, key id, status (0 pressed, 1 released), sequence.
            for (int32_t value : {0, SampleKeyId, status, sequence})
                code.op(ePushInteger).u32(static_cast<uint32_t>(value)).op(eEventAppendI32);
            code.op(ePushInteger).u32(delay).op(eEventSendDelayed);
        }
    code.land(keys);
    code.op(eDpReadIntegerI32).u32(counter).op(ePushInteger).u32(3).op(eEqualIntegerI32);
    size_t jump = code.jumpUnless();
    // A tap on Button1 (the first of the focus box at 0, 0, 100 x 40):
    // contact, press, release.
    sendTouch(code, 0, 50, 20, 172);
    sendTouch(code, 1, 50, 20, 173);
    sendTouch(code, 3, 50, 20, 174);
    // The swipe on the flick area (400, 300, 400 x 80): 420 to 720 in two
    // moves.
    sendTouch(code, 0, 420, 340, 175);
    sendTouch(code, 1, 420, 340, 176);
    sendTouch(code, 2, 570, 340, 177);
    sendTouch(code, 2, 720, 340, 178);
    sendTouch(code, 3, 720, 340, 179);
    // The stroke on the path area (400, 390, 400 x 80): 420 to 720 in 12
    // moves.
    sendTouch(code, 0, 420, 430, 180);
    sendTouch(code, 1, 420, 430, 181);
    for (uint32_t m = 1; m <= 12; ++m)
        sendTouch(code, 2, static_cast<int32_t>(420 + 25 * m), 430, 181 + m);
    sendTouch(code, 3, 720, 430, 194);
    code.land(jump);
    return code.bytes;
}

// The sample's main machine "Main" of user 1 (record context 1): its start
// transition enters "Idle"; "Idle" and "Busy" each send the tick delayed
// on entry and move to the other on the tick, counting it. Its root
// activates popup stack 0, and the start transition pushes the popup onto
// it.
QwsmWriter sampleMachines(uint32_t counter, bool popupDialog, bool views, bool tap, unsigned lastTick,
                          bool answersOutside, bool focus, std::string const& popupMediatorType)
{
    QwsmWriter w;
    w.actions = {"rand", "int2string", "language"};
    QwsmWriter::StateMachine main;
    main.name = "Main";
    main.context = 1;
    main.events = {{TickEvent, TickGroup}};
    main.root.name = "MainRoot";
    QwsmWriter::Transition start;
    start.targetName = "Idle";
    start.flags = 0;  // the start transition
    start.hasAction = true;
    start.action = popupStackCall(w, "pushDynamicStateMachine", {PopupStack, PopupMachine, 1});
    main.root.transitions.push_back(start);
    if (tap)
    {
        // The tap's mapped touches: an internal transition of the root.
        main.events.push_back({SampleModel::tapEventId, MappedTouchGroup});
        QwsmWriter::Transition touch;
        touch.flags = 4;  // internal: no state is left or entered
        touch.eventId = SampleModel::tapEventId;
        touch.groupId = MappedTouchGroup;
        touch.hasAction = true;
        touch.action = tapCode(w);
        main.root.transitions.push_back(touch);
    }
    main.root.flags = 0x0800;  // the state activates its popup stack
    main.root.popupStack = static_cast<uint8_t>(PopupStack);
    main.popupStacks = {PopupStack};
    std::vector<uint8_t> count = countTickCode(counter, w, lastTick);
    if (answersOutside)
    {
        // An internal transition of the root: the ticking goes on.
        main.events.push_back({OutsideEvent, OutsideGroup});
        QwsmWriter::Transition outside;
        outside.eventId = OutsideEvent;
        outside.groupId = OutsideGroup;
        outside.flags = 4;
        outside.hasAction = true;
        outside.action = outsideEventCode(w);
        main.root.transitions.push_back(outside);
    }
    for (char const* name : {"Idle", "Busy"})
    {
        QwsmWriter::State s;
        s.name = name;
        if (views)
        {
            s.flags = 0x0400;  // the state shows a view of the main dialog
            s.dialogId = std::string(name) == "Idle" ? 0 : 1;
        }
        s.hasEnter = true;
        s.enter = sendTickCode();
        if (focus && std::string(name) == "Busy")
        {
            // Entering Busy moves the focus of its view on by one.
            SampleCode call;
            call.op(eMkClosureForeignFunction).u32(actionIndex(w, "focusNext")).op(eExecuteClosure);
            s.enter.insert(s.enter.end(), call.bytes.begin(), call.bytes.end());
            std::vector<uint8_t> input = sampleInputCode(counter, s.enter.size());
            s.enter.insert(s.enter.end(), input.begin(), input.end());
        }
        QwsmWriter::Transition tick;
        tick.targetName = std::string(name) == "Idle" ? "Busy" : "Idle";
        tick.eventId = TickEvent;
        tick.groupId = TickGroup;
        tick.hasAction = true;
        tick.action = count;
        s.transitions.push_back(tick);
        main.root.children.push_back(s);
    }
    w.stateMachines.push_back(main);
    w.mediatorTypes = {"ChangeMediatorState"};
    w.namedTypes = {"PriorityStack"};
    w.popupStacks = {0};
    addPopup(w, popupDialog, popupMediatorType);
    w.eventNames = {{TickEvent, "evTick"}};
    if (answersOutside)
        w.eventNames[OutsideEvent] = "evOutside";
    return w;
}

// The OpenVG scene's label font: record 1, the sample's fonts/DejaVuSans.ttf
// (copied there by the build) at 28 pixels.
// Answers the font type.
uint16_t addOpenVGSceneFont(ResourceConfigWriter& resources)
{
    uint16_t fontType = resources.addType("font");
    resources.addRecord({{fontType, AttributeBlockWriter(2).text(0, "fonts/DejaVuSans.ttf").integer(1, 28).bytes()}});
    return fontType;
}

// The OpenVG scene's images: record 2 a PNG of 2 x 2 yellow and purple
// checks (8 x 4 pixels), record 3 a vector image of an orange triangle
// (10 x 10), written into images/.
bool addOpenVGSceneImages(ResourceConfigWriter& resources, uint16_t imageType, std::string const& folder)
{
    std::error_code error;
    std::filesystem::create_directories(join(folder, "images"), error);
    uint16_t vectorType = resources.addType("vectorimage");
    resources.addRecord({{imageType, AttributeBlockWriter(1).text(0, "images/checks.png").bytes()}});
    resources.addRecord({{vectorType, AttributeBlockWriter(1).text(0, "images/triangle.bvg").bytes()}});
    bool ok = true;
#if defined(KLY_HAVE_PNG_JPEG)
    PngImage png;
    png.width = 8;
    png.height = 4;
    for (uint32_t y = 0; y < png.height; ++y)
        for (uint32_t x = 0; x < png.width; ++x)
            for (uint8_t b : ((x / 2 + y / 2) % 2 == 0 ? std::vector<uint8_t>{0xFF, 0xD0, 0x00, 0xFF}
                                                       : std::vector<uint8_t>{0x80, 0x00, 0xC0, 0xFF}))
                png.rows.push_back(b);
    ok = writeBytes(join(folder, "images/checks.png"), writePng(png));
#endif
    BvgFile bvg;
    BvgFile::Path triangle;
    triangle.segments = {2, 4, 4, 0};  // move to, line to, line to (absolute), close
    triangle.coordinates = {5, 0, 10, 10, 0, 10};
    BvgFile::Paint orange;
    float const colour[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    memcpy(orange.geometry, colour, sizeof colour);
    bvg.paths = {triangle};
    bvg.paints = {orange};
    return ok && writeBytes(join(folder, "images/triangle.bvg"), bvg.bytes());
}

// The second main machine of user 1: its start transition enters "Shown";
// its scene is "OpenVGScene".
void addOpenVGSceneMachine(QwsmWriter& w)
{
    QwsmWriter::StateMachine machine;
    machine.name = "OpenVGScene";
    machine.context = 1;
    machine.root.name = "OpenVGSceneRoot";
    QwsmWriter::Transition start;
    start.targetName = "Shown";
    start.flags = 0;
    machine.root.transitions.push_back(start);
    QwsmWriter::State shown;
    shown.name = "Shown";
    machine.root.children.push_back(shown);
    w.stateMachines.push_back(machine);
}

// A virtual item's record: no observed items, no events, then the trigger,
// read, write and length scripts, each a byte count and its code.
std::vector<uint8_t> virtualItemRecord(std::vector<uint8_t> const& trigger, std::vector<uint8_t> const& read,
                                       std::vector<uint32_t> const& observed = {})
{
    std::vector<uint8_t> none;
    std::vector<uint8_t> const* scripts[4] = {&trigger, &read, &none, &none};
    std::vector<uint8_t> b(40, 0);
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    size_t at[4];
    for (int s = 0; s < 4; ++s)
    {
        at[s] = b.size();
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(scripts[s]->size() >> (8 * i)));
        b.insert(b.end(), scripts[s]->begin(), scripts[s]->end());
    }
    put(0, 24);       // observed items: offset to an empty list
    put(4, 28);       // events: offset to an empty list
    put(24, 0);
    put(28, 40 - 28);
    put(32, 0);
    put(36, 40 - 36);
    for (int s = 0; s < 4; ++s)
        put(8 + 4 * s, static_cast<uint32_t>(at[s] - (8 + 4 * s)));
    if (!observed.empty())
    {
        // The observed items' table: its count, then its entries at the end.
        b.resize((b.size() + 3) & ~size_t(3), 0);
        put(24, static_cast<uint32_t>(observed.size()));
        put(28, static_cast<uint32_t>(b.size() - 28));
        for (uint32_t item : observed)
        {
            b.resize(b.size() + 4);
            put(b.size() - 4, item);
        }
    }
    return b;
}

// Adds the script items of context 1 to the sample: the input (21), the
// result and the virtual item whose trigger writes the result and traces
// "The sample's doubled counter is 42.".
uint32_t const Int32Type = 7;

void addSampleScript(DatapoolDeclarationWriter& declaration, DatapoolValueWriter& values, QwsmWriter& machines)
{
    uint16_t number = declaration.addClass(Int32Type, 1 /* scalar */, 0, 0);
    uint32_t input = declaration.addItem(number);
    uint32_t result = declaration.addItem(number);
    uint32_t trigger = declaration.addItem(declaration.addClass(Int32Type, 4 /* virtual scalar */, 0, 0));
    SampleCode code;
    code.op(ePopBool);  // the trigger's argument
    code.op(eDpReadIntegerI32).u32(input).op(ePushInteger).u32(2).op(eMulI32);
    code.op(eDpWriteIntegerI32).u32(result);
    traceFormatted(code, machines, "The sample's doubled counter is %d.", result);
    code.op(ePushBool).bytes.push_back(1);
    code.op(eReturn);
    SampleCode read;
    read.op(eDpReadIntegerI32).u32(result);
    values.raw(input, 21);
    values.data(trigger, virtualItemRecord(code.bytes, read.bytes));
}

// Context 3 ("Remote") of the sample: the remote input (written by context 3,
// read by context 1), the tick counter as context 3 reads it (written by
// context 1: each tick copies the counter there) and a virtual item of
// context 1 that observes the remote input and traces "Remote input <n>"
// when it changes to a value other than 0; the remote image and its echo.
// Must add the last items.
void addRemoteItems(DatapoolDeclarationWriter& declaration, DatapoolValueWriter& values, QwsmWriter& machines,
                    uint32_t counter)
{
    uint32_t remote = declaration.addItem(declaration.addClass(Int32Type, 1 /* scalar */, 0, 1));
    uint32_t remoteCounter = declaration.addItem(declaration.addClass(Int32Type, 1 /* scalar */, 1, 0));
    values.raw(remote, 0).raw(remoteCounter, 0);
    SampleCode copy;
    copy.op(eDpReadIntegerI32).u32(counter).op(eDpWriteIntegerI32).u32(remoteCounter);
    for (QwsmWriter::StateMachine& m : machines.stateMachines)
        for (QwsmWriter::State& s : m.root.children)
            for (QwsmWriter::Transition& t : s.transitions)
                if (t.eventId == TickEvent && t.groupId == TickGroup && !t.action.empty() && t.action.back() == eReturn)
                    t.action.insert(t.action.end() - 1, copy.bytes.begin(), copy.bytes.end());
    SampleCode code;
    code.op(ePopBool);  // the trigger's argument
    code.op(eDpReadIntegerI32).u32(remote).op(ePushInteger).u32(0).op(eEqualIntegerI32);
    size_t traced = code.jumpUnless();
    code.op(ePushBool).bytes.push_back(1);
    code.op(eReturn);
    code.land(traced);
    traceFormatted(code, machines, "Remote input %d", remote);
    code.op(ePushBool).bytes.push_back(1);
    code.op(eReturn);
    SampleCode read;
    read.op(eDpReadIntegerI32).u32(remote);
    uint32_t trigger = declaration.addItem(declaration.addClass(Int32Type, 4 /* virtual scalar */, 0, 0));
    values.data(trigger, virtualItemRecord(code.bytes, read.bytes, {remote}));
    // The remote image (written by context 3, read by 1) and its echo
    // (written by 1, read by 3): a virtual item of context 1 observes the
    // remote image and copies it into the echo.
    uint32_t const imageType = 39;  // KLY_TYPE_IMAGE
    uint32_t remoteImage = declaration.addItem(declaration.addClass(imageType, 1 /* scalar */, 0, 1));
    uint32_t echoImage = declaration.addItem(declaration.addClass(imageType, 1 /* scalar */, 1, 0));
    SampleCode echo;
    echo.op(ePopBool);  // the trigger's argument
    echo.op(ePushInteger).u32(imageType).op(eDpReadHandle).u32(remoteImage);
    echo.op(ePushInteger).u32(imageType).op(eDpWriteHandle).u32(echoImage);
    echo.op(ePushBool).bytes.push_back(1);
    echo.op(eReturn);
    SampleCode echoRead;
    echoRead.op(eDpReadIntegerI32).u32(remote);
    uint32_t echoTrigger = declaration.addItem(declaration.addClass(Int32Type, 4 /* virtual scalar */, 0, 0));
    values.data(echoTrigger, virtualItemRecord(echo.bytes, echoRead.bytes, {remoteImage}));
    // Items that cross contexts need shared cells: every item has them (the
    // shared items are the first sharedCount ones).
    declaration.sharedCount = echoTrigger + 1;
}

// The renderer showcase's files and resource records (from the record the
// resources hold next): +0 images/badge.png (64 x 64, four colour
// quadrants), +1 images/panel.9.png (a 24 x 24 frame, 6-pixel dark blue
// edge around light blue, stretchable from pixel 8 to 15 both ways, in its
// 1-pixel marker border), +2 images/photo.jpg (96 x 64, a smooth colour
// ramp), +3 DejaVu Sans at 20 pixels, +4 Amiri at 26, +5 DejaVu Sans at
// 14, +6 models/cube.qw3d (a lit cube, textured with models/cube/checker.png,
// whose animation turns it about y once in 3 s). Answers the first
// record.
uint32_t addShowcaseResources(ResourceConfigWriter& resources, uint16_t imageType, uint16_t fontType,
                              std::string const& folder, bool& ok)
{
    std::error_code error;
    std::filesystem::create_directories(join(folder, "images"), error);
    std::filesystem::create_directories(join(folder, "models"), error);
    uint16_t modelType = resources.addType("model");
    uint32_t first = resources.addRecord({{imageType, AttributeBlockWriter(1).text(0, "images/badge.png").bytes()}});
    for (char const* file : {"images/panel.9.png", "images/photo.jpg"})
        resources.addRecord({{imageType, AttributeBlockWriter(1).text(0, file).bytes()}});
    resources.addRecord({{fontType, AttributeBlockWriter(2).text(0, "fonts/DejaVuSans.ttf").integer(1, 20).bytes()}});
    resources.addRecord({{fontType, AttributeBlockWriter(2).text(0, "fonts/Amiri-Regular.ttf").integer(1, 26).bytes()}});
    resources.addRecord({{fontType, AttributeBlockWriter(2).text(0, "fonts/DejaVuSans.ttf").integer(1, 14).bytes()}});
    resources.addRecord({{modelType, AttributeBlockWriter(1).text(0, "models/cube.qw3d").bytes()}});
#if defined(KLY_HAVE_PNG_JPEG)
    PngImage badge;
    badge.width = badge.height = 64;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
        {
            static uint8_t const quadrants[4][3] = {
                {0xF0, 0x40, 0x40}, {0xF0, 0xD0, 0x30}, {0x30, 0x90, 0xF0}, {0x40, 0xC0, 0x60}};
            uint8_t const* c = quadrants[(y / 32) * 2 + x / 32];
            badge.rows.insert(badge.rows.end(), {c[0], c[1], c[2], 0xFF});
        }
    ok = ok && writeBytes(join(folder, "images/badge.png"), writePng(badge));
    // The nine-patch file: the image inside a 1-pixel border whose black
    // pixels on the top and left rows mark the stretchable columns and rows.
    PngImage panel;
    panel.width = panel.height = 26;
    for (uint32_t y = 0; y < 26; ++y)
        for (uint32_t x = 0; x < 26; ++x)
        {
            bool border = x == 0 || y == 0 || x == 25 || y == 25;
            bool marker = (y == 0 && x >= 9 && x <= 16) || (x == 0 && y >= 9 && y <= 16);
            bool edge = x < 7 || y < 7 || x > 18 || y > 18;
            if (border)
                panel.rows.insert(panel.rows.end(), {0, 0, 0, static_cast<uint8_t>(marker ? 0xFF : 0)});
            else if (edge)
                panel.rows.insert(panel.rows.end(), {0x10, 0x40, 0xA0, 0xFF});
            else
                panel.rows.insert(panel.rows.end(), {0x80, 0xC0, 0xFF, 0xFF});
        }
    ok = ok && writeBytes(join(folder, "images/panel.9.png"), writePng(panel));
    std::vector<uint8_t> photo;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 96; ++x)
            photo.insert(photo.end(), {static_cast<uint8_t>(40 + x * 2), static_cast<uint8_t>(60 + y * 2),
                                       static_cast<uint8_t>(200 - x)});
    ok = ok && writeBytes(join(folder, "images/photo.jpg"), writeJpeg(96, 64, false, photo, 95));
    // The cube's texture: 4 x 4 orange and white checks.
    std::filesystem::create_directories(join(folder, "models/cube"), error);
    PngImage checker;
    checker.width = checker.height = 4;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
        {
            uint8_t orange[4] = {0xF0, 0x80, 0x20, 0xFF}, white[4] = {0xF0, 0xF0, 0xF0, 0xFF};
            uint8_t const* c = (x + y) % 2 == 0 ? orange : white;
            checker.rows.insert(checker.rows.end(), c, c + 4);
        }
    ok = ok && writeBytes(join(folder, "models/cube/checker.png"), writePng(checker));
#endif
    // A full turn about y in 3 s (24 degrees a 200-ms tick).
    zorvtest::Qw3dWriter::LitMesh cube;
    cube.turnDegrees = 360.0f;
    cube.turnMilliseconds = 3000;
    ok = ok && writeBytes(join(folder, "models/cube.qw3d"), zorvtest::Qw3dWriter::litMesh(cube));
    return first;
}

// The showcase's items of context 1, after every other: the tick text
// ("Tick <n>") and the cube's animation time (200 ms a tick), both written
// by each tick.
void addShowcaseItems(DatapoolDeclarationWriter& declaration, DatapoolValueWriter& values, QwsmWriter& machines,
                      uint32_t counter, uint32_t& tickText, uint32_t& cubeTime)
{
    tickText = declaration.addItem(declaration.addClass(11 /* string */, 1 /* scalar */, 0, 0));
    cubeTime = declaration.addItem(declaration.addClass(Int32Type, 1 /* scalar */, 0, 0));
    values.text(tickText, "Tick 0").raw(cubeTime, 0);
    SampleCode write;
    write.op(ePushString).text("Tick %d");
    write.op(eDpReadIntegerI32).u32(counter);
    write.op(eMkClosureForeignFunction).u32(actionIndex(machines, "format_int")).op(eExecuteClosure);
    write.op(eDpWriteString).u32(tickText);
    write.op(eDpReadIntegerI32).u32(counter).op(ePushInteger).u32(200).op(eMulI32);
    write.op(eDpWriteIntegerI32).u32(cubeTime);
    for (QwsmWriter::StateMachine& m : machines.stateMachines)
        for (QwsmWriter::State& st : m.root.children)
            for (QwsmWriter::Transition& t : st.transitions)
                if (t.eventId == TickEvent && t.groupId == TickGroup && !t.action.empty() && t.action.back() == eReturn)
                    t.action.insert(t.action.end() - 1, write.bytes.begin(), write.bytes.end());
}

} // namespace

namespace {

// A button's key reaction: traces "Sample key <name>", moves the focus on
// and answers whether its argument is the sample's key.
void addKeyReaction(ViewFileWriter& w, ViewStreamBuilder& widget, uint16_t keyPressed, std::string const& name,
                    SampleReactionFunctions const& functions)
{
    SampleCode code;
    code.op(ePushString).text("Sample key " + name);
    code.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(functions.traceString)).op(eExecuteClosure);
    code.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(functions.focusNext)).op(eExecuteClosure);
    code.op(ePushInteger).u32(static_cast<uint32_t>(SampleKeyId)).op(eEqualIntegerI32);
    uint32_t script = static_cast<uint32_t>(w.addConstant(ViewStreamBuilder::scriptObject(code.bytes)));
    widget.addFeature(keyPressed, 1).overwrite({ViewStreamBuilder::script(0, SampleKeyType, script)}).gotoParent();
}

// The input features of the widget set, as the input manager names them
// (it reacts only when the view file declares them all); the indices of
// StateTouched and TouchPressed.
void addInputFeatureClasses(ViewFileWriter& w, uint16_t& stateTouched, uint16_t& touchPressed)
{
    typedef ViewStreamBuilder S;
    S touchedDefaults;
    touchedDefaults
        .overwrite({S::constantBool(0, false), S::constantBool(1, false), S::constantInt32(2, 0), S::constantInt32(3, 0)})
        .gotoParent();
    stateTouched = static_cast<uint16_t>(
        w.addFeature("StateTouched", {"touchable", "touched", "touchPolicy", "touchBehavior"}, touchedDefaults.bytes()));
    touchPressed = static_cast<uint16_t>(w.addFeature("TouchPressed", {"touchPressed"}));
    char const* const others[][2] = {
        {"TouchShortReleased", "touchShortReleased"}, {"TouchGrabLost", "onTouchGrabLost"},
        {"TouchMove", "touchMoved"},                  {"TouchStatusChanged", "touchStatusChanged"},
        {"Rotary", "rotaryReaction"},                 {"StatePressed", "pressed"},
        {"KeyUnicode", "keyUnicode"},                 {"KeyShortReleased", "keyShortReleased"},
        {"KeyStatusChanged", "keyStatusChanged"},     {"StateEnabled", "enabled"},
        {"MoveIn", "moveIn"},                         {"MoveOver", "moveOver"},
        {"MoveOut", "moveOut"},                       {"Moveable", "moveDirection"}};
    for (auto const& f : others)
        w.addFeature(f[0], {f[1]});
}

uint32_t const SampleFlickType = 202;  // function(float speed, int32 directionX, directionY) -> void
uint32_t const SamplePathType = 203;   // function(int32 gestureId) -> void
uint32_t const SampleAnimationPlayType = 204;       // function(int32 animationTime, bool forward) -> void
uint32_t const SampleAnimationTerminateType = 205;  // function(int32 animationTime, int32 reason) -> void

// The gesture features of the widget set, as the gesture manager names
// them (it starts only when the view file declares them all); the indices of
// Gestures, GestureFlick and Path.
void addGestureFeatureClasses(ViewFileWriter& w, uint16_t& gestures, uint16_t& flick, uint16_t& path)
{
    gestures = static_cast<uint16_t>(w.addFeature("Gestures", {}));
    w.addFeature("GestureHold", {"holdDuration", "onGestureHold"});
    w.addFeature("GestureLongHold", {"longHoldDuration", "onGestureLongHold"});
    flick = static_cast<uint16_t>(w.addFeature("GestureFlick", {"onGestureFlick", "flickMaxTime", "flickMinLength"}));
    w.addFeature("GesturePinch", {"onGesturePinchStart", "onGesturePinchUpdate", "onGesturePinchEnd", "pinchThreshold"});
    w.addFeature("GestureRotate",
                 {"onGestureRotateStart", "onGestureRotateUpdate", "onGestureRotateEnd", "rotateThreshold"});
    path = static_cast<uint16_t>(
        w.addFeature("Path", {"onPath", "onPathStart", "onPathNotRecognized", "pathMinXBox", "pathMinYBox"}));
}

// A gesture reaction's script: keeps the Int32 argument the code above it
// left on top, then traces the text with it ("Sample flick %d").
std::vector<uint8_t> traceArgumentCode(SampleCode code, char const* format, SampleReactionFunctions const& functions)
{
    code.op(eEnvPushIntegerI32);
    code.op(ePushString).text(format);
    code.op(ePushInteger).u32(0).op(eEnvReadIntegerI32);
    code.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(functions.formatInt)).op(eExecuteClosure);
    code.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(functions.traceString)).op(eExecuteClosure);
    code.op(eEnvPopIntegerI32);
    return code.bytes;
}

// The flick and path areas of view 1: touchable containers with Gestures;
// a flick traces "Sample flick <directionX>", a recognised path
// "Sample path <gesture id>".
void addGestureAreas(ViewFileWriter& w, ViewStreamBuilder& root, uint16_t container, uint16_t stateTouched,
                     SampleReactionFunctions const& functions)
{
    typedef ViewStreamBuilder S;
    uint16_t gestures = 0, flick = 0, path = 0;
    addGestureFeatureClasses(w, gestures, flick, path);
    SampleCode dropDirectionY;
    dropDirectionY.op(ePopIntegerI32);
    uint32_t onFlick = static_cast<uint32_t>(
        w.addConstant(S::scriptObject(traceArgumentCode(dropDirectionY, "Sample flick %d", functions))));
    uint32_t onPath =
        static_cast<uint32_t>(w.addConstant(S::scriptObject(traceArgumentCode(SampleCode(), "Sample path %d", functions))));
    // A touchable container with Gestures and the recogniser's feature.
    auto area = [&](char const* name, int32_t y, uint16_t feature, uint16_t slots, std::vector<S::Property> const& props) {
        root.addWidget(container, 6)
            .overwrite({S::constantString(0, name), S::constantInt32(2, 400), S::constantInt32(3, y),
                        S::constantInt32(4, 400), S::constantInt32(5, 80)})
            .addFeature(stateTouched, 4).overwrite({S::constantBool(0, true)}).gotoParent()
            .addFeature(gestures, 0).gotoParent()
            .addFeature(feature, slots).overwrite(props).gotoParent()
            .gotoParent();
    };
    area("FlickArea", 300, flick, 3,
         {S::script(0, SampleFlickType, onFlick), S::constantInt32(1, 400), S::constantInt32(2, 100)});
    area("PathArea", 390, path, 5, {S::script(0, SamplePathType, onPath), S::constantInt32(3, 0), S::constantInt32(4, 0)});
}

// A button's touch reaction: touchable, and a press traces
// "Sample tap <name>" and takes the touch.
void addTapReaction(ViewFileWriter& w, ViewStreamBuilder& widget, uint16_t stateTouched, uint16_t touchPressed,
                    std::string const& name, SampleReactionFunctions const& functions)
{
    typedef ViewStreamBuilder S;
    SampleCode code;
    code.op(ePushString).text("Sample tap " + name);
    code.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(functions.traceString)).op(eExecuteClosure);
    code.op(ePushBool).bytes.push_back(1);
    uint32_t script = static_cast<uint32_t>(w.addConstant(S::scriptObject(code.bytes)));
    widget.addFeature(stateTouched, 4).overwrite({S::constantBool(0, true)}).gotoParent();
    widget.addFeature(touchPressed, 1).overwrite({S::script(0, SampleTouchType, script)}).gotoParent();
}

// The children that view 1 of the sample gets with the widget set: an AutoFocus container (flow 1)
// of the focusable buttons "Button1" to "Button3" in a box layout, a
// three-column grid of six rectangles and a vertical list 200 high of five
// rows 50 high over 20 items, whose scrollIndex is the tick counter. With
// the reactions' functions, the buttons react to keys and taps, and the
// flick and path areas follow.
std::vector<uint8_t> sampleFocusLayoutView(ViewFileWriter& w, uint16_t container, uint16_t autoFocus,
                                           uint16_t stateFocused, uint32_t counter,
                                           SampleReactionFunctions const& reactions)
{
    bool keys = reactions.traceString >= 0 && reactions.focusNext >= 0;
    uint16_t keyPressed = keys ? static_cast<uint16_t>(w.addFeature("KeyPressed", {"keyPressed"})) : 0;
    uint16_t stateTouched = 0, touchPressed = 0;
    if (keys)
        addInputFeatureClasses(w, stateTouched, touchPressed);
    typedef ViewStreamBuilder S;
    S boxDefaults;
    boxDefaults.overwrite({S::constantInt32(0, 10), S::constantInt32(1, 0)}).gotoParent();
    uint16_t box = static_cast<uint16_t>(w.addFeature("LayoutPolicyBox", {"gap", "layoutDirection"}, boxDefaults.bytes()));
    S gridDefaults;
    gridDefaults.overwrite({S::constantInt32(0, 4), S::constantInt32(1, 4), S::constantInt32(2, -1), S::constantInt32(3, 3)})
        .gotoParent();
    uint16_t grid = static_cast<uint16_t>(w.addFeature(
        "LayoutPolicyGrid", {"horizontalGap", "verticalGap", "numRows", "numColumns"}, gridDefaults.bytes()));
    std::vector<std::string> const listProps = {"layoutDirection", "scrollOffset",  "scrollOffsetRebase", "firstListIndex",
                                                "scrollIndex",     "scrollValue",   "scrollValueMax",     "scrollValueMin",
                                                "bounceValue",     "bounceValueMax", "segments",          "listLength",
                                                "wrapAround"};
    S listDefaults;
    listDefaults
        .overwrite({S::constantInt32(0, 1), S::constantInt32(1, 0), S::constantBool(2, false), S::constantInt32(3, 0),
                    S::constantInt32(4, 0), S::constantInt32(5, 0), S::constantInt32(6, 0), S::constantInt32(7, 0),
                    S::constantInt32(8, 0), S::constantInt32(9, 0), S::constantInt32(10, 1), S::constantInt32(11, 20),
                    S::constantBool(12, false)})
        .gotoParent();
    uint16_t list = static_cast<uint16_t>(w.addFeature("LayoutPolicyList", listProps, listDefaults.bytes()));
    S itemDefaults;
    itemDefaults.overwrite({S::constantInt32(0, 0)}).gotoParent();
    uint16_t item = static_cast<uint16_t>(w.addFeature("LayoutPolicyListItem", {"listIndex"}, itemDefaults.bytes()));

    uint16_t const slots = 6;
    S root;
    // The focus box.
    root.addWidget(container, slots)
        .overwrite({S::constantString(0, "FocusBox"), S::constantInt32(4, 0), S::constantInt32(5, 0)})
        .addFeature(stateFocused, 2).overwrite({S::constantInt32(0, 3), S::constantBool(1, false)}).gotoParent()
        .addFeature(autoFocus, 5).overwrite({S::constantInt32(0, 0), S::constantInt32(1, 0), S::constantInt32(2, 1)})
        .gotoParent()
        .addFeature(box, 2).gotoParent();
    for (int b = 1; b <= 3; ++b)
    {
        std::string name = "Button" + std::to_string(b);
        root.addWidget(container, slots)
            .overwrite({S::constantString(0, name), S::constantInt32(4, 100), S::constantInt32(5, 40)})
            .addFeature(stateFocused, 2).overwrite({S::constantInt32(0, 3), S::constantBool(1, false)}).gotoParent();
        if (keys)
        {
            addKeyReaction(w, root, keyPressed, name, reactions);
            addTapReaction(w, root, stateTouched, touchPressed, name, reactions);
        }
        root.gotoParent();
    }
    root.gotoParent();
    // The grid.
    root.addWidget(container, slots)
        .overwrite({S::constantString(0, "Grid"), S::constantInt32(3, 100), S::constantInt32(4, 300), S::constantInt32(5, 200)})
        .addFeature(grid, 4).gotoParent();
    for (int r = 1; r <= 6; ++r)
        root.addWidget(container, slots).overwrite({S::constantString(0, "Cell" + std::to_string(r))}).gotoParent();
    root.gotoParent();
    // The list.
    root.addWidget(container, slots)
        .overwrite({S::constantString(0, "List"), S::constantInt32(3, 300), S::constantInt32(4, 200), S::constantInt32(5, 200)})
        .addFeature(list, 13).overwrite({S::datapoolItem(4, 7, counter)}).gotoParent();
    for (int r = 1; r <= 5; ++r)
        root.addWidget(container, slots)
            .overwrite({S::constantString(0, "Row" + std::to_string(r)), S::constantInt32(4, 200), S::constantInt32(5, 50)})
            .addFeature(item, 1).gotoParent()
            .gotoParent();
    root.gotoParent();
    if (keys)
        addGestureAreas(w, root, container, stateTouched, reactions);
    return root.bytes();
}

// The scene "OpenVGScene" (sceneId 2) over the classes of the sample: a
// 0x204080FF background over the whole scene; plain rectangles 0x00C000FF
// at (600, 40) and 0xFF0000FF at (600, 340), 120 x 80 each; a rounded
// rectangle with a white 6-pixel border; a rectangle rotated by 30 degrees
// about its centre; the white label "Kly OpenVG" in the font of resource
// record 1.
// The widget class and features the OpenVG scene connector looks up besides
// those the scenes use, so that all of its references resolve. StateTouched
// is left out when the input features already declare it (with the
// connector's touchBehavior): a second class of that name would hide the
// input manager's properties.
void addOpenVGConnectorTypes(ViewFileWriter& w, uint16_t visual, bool stateTouchedDeclared)
{
    w.addClass("KlyCustomEffect", ViewFileWriter::None, {"name", "enabled"});
    for (auto const& f : std::vector<std::pair<char const*, std::vector<std::string>>>{
             {"ViewPort", {"xOffset", "yOffset"}},
             {"StateTouched", {"touchBehavior"}},
             {"Translation", {"translationEnabled", "translationX", "translationY", "translationZ"}},
             {"Scaling", {"scalingEnabled", "scalingX", "scalingY", "scalingZ"}},
             {"Shearing", {"shearingEnabled", "shearingXbyY", "shearingXbyZ", "shearingYbyX", "shearingYbyZ",
                           "shearingZbyX", "shearingZbyY"}},
             {"Coloration", {"colorationEnabled", "colorationColor"}}})
        if (!stateTouchedDeclared || std::string(f.first) != "StateTouched")
            w.addFeature(f.first, f.second);
}

// A constant list (type listType) of 32-bit elements.
ViewStreamBuilder::Property constantList(uint16_t index, unsigned listType, std::vector<uint32_t> const& elements)
{
    ViewStreamBuilder::Property p{index, ViewStreamBuilder::header(1, listType), {}};
    uint32_t count = static_cast<uint32_t>(elements.size());
    for (uint32_t word : std::vector<uint32_t>{count})
        for (unsigned i = 0; i < 4; ++i)
            p.body.push_back(static_cast<uint8_t>(word >> (8 * i)));
    for (uint32_t word : elements)
        for (unsigned i = 0; i < 4; ++i)
            p.body.push_back(static_cast<uint8_t>(word >> (8 * i)));
    return p;
}

uint32_t floatBits(float value)
{
    uint32_t bits = 0;
    memcpy(&bits, &value, 4);
    return bits;
}

ViewStreamBuilder::Property constantFloat(uint16_t index, float value)
{
    uint32_t bits = floatBits(value);
    return {index, ViewStreamBuilder::header(1, 9),
            {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
             static_cast<uint8_t>(bits >> 24)}};
}

// The OpenVG scene's gradients and images: a linear gradient (white,
// orange, dark red over 0, 0.5, 1) on the bordered rounded rectangle; a
// radial gradient (yellow centre to blue) at (360, 40, 180, 180); the PNG
// of record 2 as a repeated pattern at (80, 220, 240, 140) and as an image
// in keep-aspect mode at (600, 140, 120, 180); the vector image of record 3
// at (440, 370, 100, 100).
struct OpenVGFills
{
    uint16_t linear, radial, pattern, scaleMode;
};

ViewStreamBuilder& addLinearGradient(ViewStreamBuilder& widget, OpenVGFills const& f)
{
    typedef ViewStreamBuilder S;
    return widget.addFeature(f.linear, 7)
        .overwrite({constantFloat(0, 0), constantFloat(1, 0), constantFloat(2, 240), constantFloat(3, 140),
                    S::constantInt32(4, 0), constantList(5, 24, {floatBits(0), floatBits(0.5f), floatBits(1)}),
                    constantList(6, kSampleColorList, {0xFFFFFFFFu, 0xE0A020FFu, 0x801010FFu})})
        .gotoParent();
}

void addOpenVGSceneFills(ViewStreamBuilder& stream, OpenVGFills const& f, uint16_t rectangle, uint16_t image)
{
    typedef ViewStreamBuilder S;
    auto resource = [](uint16_t index, uint32_t record) {
        return S::Property{index, S::header(1, 39), {static_cast<uint8_t>(record), 0, 0, 0}};
    };
    auto place = [](int32_t x, int32_t y, int32_t width, int32_t height, std::vector<S::Property> more = {}) {
        std::vector<S::Property> p{S::constantInt32(2, x), S::constantInt32(3, y), S::constantInt32(4, width),
                                   S::constantInt32(5, height)};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    };
    stream.addWidget(rectangle, 7)
        .overwrite(place(360, 40, 180, 180))
        .addFeature(f.radial, 8)
        .overwrite({constantFloat(0, 90), constantFloat(1, 90), constantFloat(2, 60), constantFloat(3, 60),
                    constantFloat(4, 90), S::constantInt32(5, 0), constantList(6, 24, {floatBits(0), floatBits(1)}),
                    constantList(7, kSampleColorList, {0xFFF060FFu, 0x2040C0FFu})})
        .gotoParent()
        .gotoParent();
    stream.addWidget(rectangle, 7)
        .overwrite(place(80, 220, 240, 140))
        .addFeature(f.pattern, 2)
        .overwrite({resource(0, 2), S::constantInt32(1, 0)})
        .gotoParent()
        .gotoParent();
    // The PNG kept in aspect (scale mode 2), the vector image stretched (1).
    struct Placed
    {
        int32_t x, y, width, height;
        uint32_t record;
        int32_t scaleMode;
    } const images[] = {{600, 140, 120, 180, 2, 2}, {440, 370, 100, 100, 3, 1}};
    for (Placed const& i : images)
        stream.addWidget(image, 9)
            .overwrite(place(i.x, i.y, i.width, i.height, {resource(6, i.record)}))
            .addFeature(f.scaleMode, 1)
            .overwrite({S::constantInt32(0, i.scaleMode)})
            .gotoParent()
            .gotoParent();
}

// The features that both scenes use, declared once.
struct SharedFeatures
{
    uint16_t rotation, scaleMode, truncation, multiLine;
};

SharedFeatures addSharedFeatures(ViewFileWriter& w)
{
    SharedFeatures f;
    f.rotation = static_cast<uint16_t>(
        w.addFeature("Rotation", {"rotationEnabled", "rotationAngleX", "rotationAngleY", "rotationAngleZ"}));
    f.scaleMode = static_cast<uint16_t>(w.addFeature("ScaleMode", {"scaleMode"}));
    f.truncation = static_cast<uint16_t>(w.addFeature("TextTruncation", {"truncationSymbol", "truncationPolicy"}));
    f.multiLine = static_cast<uint16_t>(w.addFeature("MultiLine", {"lineGap", "maxLineCount"}));
    return f;
}

void addOpenVGScene(ViewFileWriter& w, uint16_t scene, uint16_t autoFocus, uint16_t rectangle, uint16_t border,
                    uint16_t label, uint16_t image, SharedFeatures const& shared)
{
    typedef ViewStreamBuilder S;
    uint16_t rounded = static_cast<uint16_t>(w.addFeature("RoundedFeature", {"arcHeight", "arcWidth"}));
    uint16_t rotation = shared.rotation;
    uint16_t pivot = static_cast<uint16_t>(w.addFeature("Pivot", {"pivotX", "pivotY", "pivotZ"}));
    OpenVGFills fills;
    fills.scaleMode = shared.scaleMode;
    fills.linear = static_cast<uint16_t>(w.addFeature("LinearFillGradientFeature", {"fillGradientStartX", "fillGradientStartY", "fillGradientEndX",
                                               "fillGradientEndY", "fillGradientSpreadMode", "fillGradientRamp",
                                               "fillGradientColors"}));
    fills.radial = static_cast<uint16_t>(w.addFeature("RadialFillGradientFeature", {"fillGradientCenterX", "fillGradientCenterY", "fillGradientFocusX",
                                               "fillGradientFocusY", "fillGradientRadius", "fillGradientSpreadMode",
                                               "fillGradientRamp", "fillGradientColors"}));
    fills.pattern = static_cast<uint16_t>(w.addFeature("FillPatternFeature", {"fillPattern", "fillTileMode"}));
    auto color = [](uint16_t index, uint32_t rgba) {
        return S::Property{index, S::header(1, 28),
                           {static_cast<uint8_t>(rgba), static_cast<uint8_t>(rgba >> 8),
                            static_cast<uint8_t>(rgba >> 16), static_cast<uint8_t>(rgba >> 24)}};
    };
    auto real = [](uint16_t index, float value) {
        uint8_t b[4];
        memcpy(b, &value, 4);
        return S::Property{index, S::header(1, 9), {b[0], b[1], b[2], b[3]}};
    };
    auto box = [&](S& s, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t rgba) -> S& {
        return s.addWidget(rectangle, 7).overwrite({S::constantInt32(2, x), S::constantInt32(3, y),
                                                    S::constantInt32(4, width), S::constantInt32(5, height),
                                                    color(6, rgba)});
    };
    S stream;
    // AutoFocus as on "Main": the scene's focus rounds find their feature.
    stream.addWidget(scene, 18)
        .overwrite({S::constantString(0, "OpenVGScene"), S::constantInt32(8, 2)})
        .addFeature(autoFocus, 5)
        .gotoParent();
    box(stream, 0, 0, 800, 480, 0x204080FFu).gotoParent();
    box(stream, 600, 40, 120, 80, 0x00C000FFu).gotoParent();
    box(stream, 600, 340, 120, 80, 0xFF0000FFu).gotoParent();
    box(stream, 80, 60, 240, 140, 0xE0A020FFu)
        .addFeature(border, 3)
        .overwrite({S::constantInt32(0, 6), color(1, 0xFFFFFFFFu)})
        .gotoParent()
        .addFeature(rounded, 2)
        .overwrite({S::constantInt32(0, 40), S::constantInt32(1, 40)})
        .gotoParent();
    addLinearGradient(stream, fills).gotoParent();
    addOpenVGSceneFills(stream, fills, rectangle, image);
    box(stream, 360, 260, 160, 60, 0x30C0C0FFu)
        .addFeature(rotation, 4)
        .overwrite({S::constantBool(0, true), real(1, 0), real(2, 0), real(3, 30)})
        .gotoParent()
        .addFeature(pivot, 3)
        .overwrite({real(0, 80), real(1, 30), real(2, 0)})
        .gotoParent()
        .gotoParent();
    // The white label in the font of resource record 1, centred.
    stream.addWidget(label, 11)
        .overwrite({S::constantInt32(2, 80), S::constantInt32(3, 380), S::constantInt32(4, 300), S::constantInt32(5, 60),
                    S::constantString(6, "Kly OpenVG"), color(7, 0xFFFFFFFFu), S::Property{8, S::header(1, 37), {1, 0, 0, 0}},
                    S::constantInt32(9, 1), S::constantInt32(10, 0)})
        .gotoParent();
    stream.gotoParent();
    w.addScene("OpenVGScene", stream.bytes());
}

// The showcase's widgets, in drawing order: images, labels and the cube.
struct ShowcaseClasses
{
    uint16_t image, label, model, modelExtension;
    SharedFeatures features;
};

void addShowcase(ViewStreamBuilder& root, ShowcaseClasses const& c, SampleShowcase const& showcase)
{
    typedef ViewStreamBuilder S;
    std::vector<SampleShowcasePlace> places = sampleShowcase();
    auto place = [&places](char const* name, std::vector<S::Property> more) {
        for (SampleShowcasePlace const& p : places)
            if (std::string(p.name) == name)
            {
                std::vector<S::Property> props{S::constantString(0, name), S::constantInt32(2, p.x),
                                               S::constantInt32(3, p.y), S::constantInt32(4, p.width),
                                               S::constantInt32(5, p.height)};
                props.insert(props.end(), more.begin(), more.end());
                return props;
            }
        return std::vector<S::Property>{};
    };
    uint32_t first = static_cast<uint32_t>(showcase.firstRecord);
    auto resource = [](uint16_t index, unsigned type, uint32_t record) {
        return S::Property{index, S::header(1, type),
                           {static_cast<uint8_t>(record), static_cast<uint8_t>(record >> 8), 0, 0}};
    };
    auto white = S::Property{7, S::header(1, 28), {0xFF, 0xFF, 0xFF, 0xFF}};
    // The PNG and the JPEG at their own size, the nine-patch stretched.
    struct Image
    {
        char const* name;
        uint32_t record;
        int32_t scaleMode;
    } const images[] = {{"ShowcasePng", first, 0}, {"ShowcaseNinePatch", first + 1, 1}, {"ShowcaseJpeg", first + 2, 0}};
    for (Image const& i : images)
        root.addWidget(c.image, 9)
            .overwrite(place(i.name, {resource(6, 39, i.record)}))
            .addFeature(c.features.scaleMode, 1)
            .overwrite({S::constantInt32(0, i.scaleMode)})
            .gotoParent()
            .gotoParent();
    // Labels: text 6, colour 7, font 8, horizontal 9 and vertical 10
    // alignment (0 start, 1 centre, 2 end).
    root.addWidget(c.label, 11)
        .overwrite(place("ShowcaseLatin", {S::constantString(6, "Kly draws text"), white, resource(8, 37, first + 3),
                                           S::constantInt32(9, 0), S::constantInt32(10, 1)}))
        .gotoParent();
    root.addWidget(c.label, 11)
        .overwrite(place("ShowcaseArabic",
                         {S::constantString(6, "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85"),
                          S::Property{7, S::header(1, 28), {0xFF, 0x60, 0xE0, 0xFF}}, resource(8, 37, first + 4),
                          S::constantInt32(9, 2), S::constantInt32(10, 1)}))
        .gotoParent();
    // Two lines at most, then "..." where the text is cut.
    root.addWidget(c.label, 11)
        .overwrite(place("ShowcaseWrapped",
                         {S::constantString(6, "A long text wraps onto a second line and is cut at its end"),
                          S::Property{7, S::header(1, 28), {0xFF, 0x90, 0xF0, 0xC0}}, resource(8, 37, first + 5),
                          S::constantInt32(9, 0), S::constantInt32(10, 0)}))
        .addFeature(c.features.multiLine, 2)
        .overwrite({S::constantInt32(0, 0), S::constantInt32(1, 2)})
        .gotoParent()
        .addFeature(c.features.truncation, 2)
        .overwrite({S::constantString(0, "..."), S::constantInt32(1, 1)})
        .gotoParent()
        .gotoParent();
    root.addWidget(c.label, 11)
        .overwrite(place("ShowcaseTick", {S::datapoolItem(6, 11, showcase.tickText),
                                          S::Property{7, S::header(1, 28), {0xFF, 0x40, 0xF0, 0xFF}},
                                          resource(8, 37, first + 3), S::constantInt32(9, 0), S::constantInt32(10, 1)}))
        .gotoParent();
    // The cube turns with the ticks: its animation plays at the time item.
    root.addWidget(c.model, 7)
        .overwrite(place("ShowcaseCube", {resource(6, 47, first + 6)}))
        .addFeature(c.modelExtension, 2)
        .overwrite({S::constantBool(0, true), S::datapoolItem(1, 7, showcase.cubeTime)})
        .gotoParent()
        .gotoParent();
}

} // namespace

std::vector<SampleShowcasePlace> sampleShowcase()
{
    return {{"ShowcasePng", 620, 10, 64, 64},     {"ShowcaseJpeg", 694, 10, 96, 64},
            {"ShowcaseNinePatch", 620, 84, 170, 50}, {"ShowcaseLatin", 620, 144, 170, 28},
            {"ShowcaseArabic", 620, 172, 170, 50},  {"ShowcaseWrapped", 620, 222, 170, 40},
            {"ShowcaseTick", 620, 266, 170, 28},    {"ShowcaseCube", 290, 362, 110, 118}};
}

std::vector<uint8_t> sampleViewFile(bool animated, int32_t sceneId, int32_t focusLayoutCounter, bool openvgScene,
                                    SampleReactionFunctions reactions, bool widgets3D, SampleShowcase showcase)
{
    typedef ViewStreamBuilder S;
    ViewFileWriter w;
    std::vector<std::string> const widget = {"name", "visible", "x", "y", "width", "height"};
    // Every property starts with a value, so writes and reads find it.
    S widgetDefaults;
    widgetDefaults
        .overwrite({S::constantString(0, ""), S::constantBool(1, true), S::constantInt32(2, 0), S::constantInt32(3, 0),
                    S::constantInt32(4, 800), S::constantInt32(5, 480)})
        .gotoParent();
    uint16_t abstract =
        static_cast<uint16_t>(w.addClass("KlyAbstractWidget", ViewFileWriter::None, widget, widgetDefaults.bytes()));
    // The visual widgets' base, as the standard widget set names it: the
    // descriptors' base types lead from the containers and rectangles
    // through it to the widget properties above.
    uint16_t visual = static_cast<uint16_t>(w.addClass("KlyAbstractVisualWidget", abstract, {}));
    uint16_t container = static_cast<uint16_t>(w.addClass("KlyContainer", visual, {}));
    w.addClass("KlyViewManager", container, {});
    uint16_t view = static_cast<uint16_t>(w.addClass("KlyView", container, {}));
    S rectangleDefaults;
    rectangleDefaults.overwrite({S::Property{6, S::header(1, 28), {0xFF, 0xA9, 0xA9, 0xA9}}}).gotoParent();
    uint16_t rectangle =
        static_cast<uint16_t>(w.addClass("KlyRectangle", visual, {"fillColor"}, rectangleDefaults.bytes()));
    S imageDefaults;
    imageDefaults.overwrite({S::constantInt32(7, 0), S::constantInt32(8, 1)}).gotoParent();
    uint16_t image = static_cast<uint16_t>(
        w.addClass("KlyImage", visual, {"image", "horizontalAlign", "verticalAlign"}, imageDefaults.bytes()));
    // The widget set's application window, which its input manager looks
    // up (both forwards on, as the widget set defines them).
    if (animated)
    {
        S windowDefaults;
        windowDefaults.overwrite({S::constantBool(9, true), S::constantBool(10, true)}).gotoParent();
        w.addClass("KlyApplicationWindowWidget", image, {"forwardTouch", "forwardKey"}, windowDefaults.bytes());
    }
    // The OpenVG scene's label class.
    uint16_t label = openvgScene ? static_cast<uint16_t>(w.addClass("KlyLabel", visual, {"text", "textColor", "font",
                                                                                         "horizontalAlign", "verticalAlign"}))
                                 : 0xFFFF;
    S instantiatorDefaults;
    instantiatorDefaults.overwrite({S::constantInt32(6, 0)}).gotoParent();
    uint16_t instantiator = static_cast<uint16_t>(
        w.addClass("KlyInstantiator", visual, {"numItems", "lineMapping"}, instantiatorDefaults.bytes()));
    // The 3D widget set's model widget and its feature, which the renderers
    // look up.
    uint16_t model = 0xFFFF, modelExtension = 0xFFFF;
    if (widgets3D)
    {
        model = static_cast<uint16_t>(w.addClass("KlyModel", visual, {"model"}));
        S extensionDefaults;
        extensionDefaults.overwrite({S::constantBool(0, false), S::constantInt32(1, 0)}).gotoParent();
        modelExtension = static_cast<uint16_t>(
            w.addFeature("ModelExtension", {"animationEnabled", "animationTime"}, extensionDefaults.bytes()));
    }
    // The widget set's layout margins, which its layout policies look up.
    if (animated)
    {
        S marginDefaults;
        marginDefaults
            .overwrite({S::constantInt32(0, 0), S::constantInt32(1, 0), S::constantInt32(2, 0), S::constantInt32(3, 0)})
            .gotoParent();
        w.addFeature("LayoutMargins", {"leftMargin", "topMargin", "rightMargin", "bottomMargin"}, marginDefaults.bytes());
    }
    S indexDefaults;
    indexDefaults.overwrite({S::constantInt32(0, -1)}).gotoParent();
    uint16_t lineIndex = static_cast<uint16_t>(w.addFeature("LineIndex", {"lineIndex"}, indexDefaults.bytes()));
    uint16_t lineTemplateIndex =
        static_cast<uint16_t>(w.addFeature("LineTemplateIndex", {"lineTemplateIndex"}, indexDefaults.bytes()));
    S multistateDefaults;
    multistateDefaults.overwrite({S::constantInt32(0, 0)}).gotoParent();
    uint16_t multistate = static_cast<uint16_t>(
        w.addFeature("Multistate", {"containerIndex", "containerMapping"}, multistateDefaults.bytes()));
    S sceneDefaults;
    sceneDefaults.overwrite({S::constantInt32(8, sceneId)}).gotoParent();
    uint16_t scene = static_cast<uint16_t>(
        w.addClass("KlyVisualScene", abstract,
                   {"projectName", "windowCaption", "sceneId", "maxFPS", "hwLayerId", "colorMode", "multisampling",
                    "enableRemoteFramebuffer", "showWindowFrame", "showWindow", "disableVSync", "showFPS"},
                   sceneDefaults.bytes()));
    // AutoFocus with every property the widget set's focus policy resolves:
    // focusNext and focusPrev too, both false.
    S autoFocusDefaults;
    autoFocusDefaults
        .overwrite({S::constantInt32(0, 0), S::constantInt32(1, 0), S::constantInt32(2, 1), S::constantBool(3, false),
                    S::constantBool(4, false)})
        .gotoParent();
    uint16_t autoFocus = static_cast<uint16_t>(w.addFeature(
        "AutoFocus", {"initFocus", "focusedIndex", "focusFlow", "focusNext", "focusPrev"}, autoFocusDefaults.bytes()));
    S stateFocusedDefaults;
    stateFocusedDefaults.overwrite({S::constantInt32(0, 3), S::constantBool(1, false)}).gotoParent();
    uint16_t stateFocused = static_cast<uint16_t>(
        w.addFeature("StateFocused", {"focusable", "focused"}, stateFocusedDefaults.bytes()));
    uint16_t border = static_cast<uint16_t>(w.addFeature("Border", {"borderThickness", "borderColor", "borderStyle"}));
    // A colour constant (0xRRGGBBAA, stored little-endian).
    auto color = [](uint16_t index, uint32_t rgba) {
        return S::Property{index, S::header(1, 28),
                           {static_cast<uint8_t>(rgba), static_cast<uint8_t>(rgba >> 8),
                            static_cast<uint8_t>(rgba >> 16), static_cast<uint8_t>(rgba >> 24)}};
    };
    uint16_t const widgetSlots = 6;
    S sceneStream;
    // The scene widget's name is the key of its scene configuration.
    sceneStream.addWidget(scene, widgetSlots + 12)
        .overwrite({S::constantString(0, "Main")})
        .addFeature(autoFocus, 5)
        .gotoParent()
        .gotoParent();
    w.addScene("Main", sceneStream.bytes());
    SharedFeatures shared = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    if (openvgScene)
    {
        shared = addSharedFeatures(w);
        addOpenVGScene(w, scene, autoFocus, rectangle, border, label, image, shared);
    }
    bool withShowcase = showcase.firstRecord >= 0 && openvgScene && model != 0xFFFF;
    ShowcaseClasses showcaseClasses = {image, label, model, modelExtension, shared};
    S animation;
    if (animated)
    {
        // The transition's animation: one parallel animation of two 150-ms
        // interpolations (0 -> 100 and a colour).
        S enabledDefaults;
        enabledDefaults.overwrite({S::constantBool(6, true)}).gotoParent();
        uint16_t logic = static_cast<uint16_t>(w.addClass("KlyAbstractLogicWidget", abstract, {}));
        uint16_t abstractAnimation =
            static_cast<uint16_t>(w.addClass("KlyAbstractAnimation", logic, {"enabled"}, enabledDefaults.bytes()));
        S containerDefaults;
        S::Property scale{9, S::header(1, 9), {0x00, 0x00, 0x80, 0x3F}};  // 1.0f
        containerDefaults.overwrite({S::constantInt32(7, 1), S::constantBool(8, false), scale}).gotoParent();
        uint16_t animationContainer = static_cast<uint16_t>(
            w.addClass("KlyAnimationContainer", abstractAnimation,
                       {"repeat", "alternating", "scale", "onPlay", "onPause", "onTerminate"}, containerDefaults.bytes()));
        uint16_t parallel = static_cast<uint16_t>(w.addClass("KlyParallelAnimation", animationContainer, {}));
        S curveDefaults;
        curveDefaults
            .overwrite({S::constantInt32(7, 0), S::constantInt32(8, 150), S::constantInt32(9, 1), S::constantBool(10, false),
                        S::constantBool(11, false)})
            .gotoParent();
        uint16_t fixed = static_cast<uint16_t>(w.addClass("KlyDelayedFixedCurve", abstractAnimation,
                                                          {"delay", "duration", "repeat", "alternating", "relative"},
                                                          curveDefaults.bytes()));
        S linearDefaults;
        linearDefaults.overwrite({S::constantInt32(12, 0), S::constantInt32(13, 100), S::constantInt32(14, 0)}).gotoParent();
        uint16_t linear = static_cast<uint16_t>(
            w.addClass("KlyLinearInterpolationS32", fixed, {"start", "end", "target"}, linearDefaults.bytes()));
        S::Property black{12, S::header(1, 28), {0xFF, 0x00, 0x00, 0x00}};  // 0x000000FF
        S::Property white{13, S::header(1, 28), {0xFF, 0xFF, 0xFF, 0xFF}};
        S::Property target{14, S::header(1, 28), {0xFF, 0x00, 0x00, 0x00}};
        S colourDefaults;
        colourDefaults.overwrite({black, white, target}).gotoParent();
        uint16_t colour = static_cast<uint16_t>(
            w.addClass("KlyLinearInterpolationColor", fixed, {"start", "end", "target"}, colourDefaults.bytes()));
        // The logo's x follows the curve: the curve's target is a link to
        // the x of view 1's logo (curve > animation > view manager > view 1,
        // the upcoming view after the old one > its first child).
        uint32_t logoX = static_cast<uint32_t>(w.addConstant(S::linkPath({0xFFFF, 0xFFFF, 1, 0}, 0xFFFF, 2)));
        // With the reactions' functions, the container's onPlay traces
        // "Sample animation started" and its onTerminate "Sample animation
        // ended, reason <reason>".
        std::vector<S::Property> hooks;
        if (reactions.traceString >= 0 && reactions.formatInt >= 0)
        {
            SampleCode started;
            started.op(ePushString).text("Sample animation started");
            started.op(eMkClosureForeignFunction).u32(static_cast<uint32_t>(reactions.traceString)).op(eExecuteClosure);
            uint32_t onPlay = static_cast<uint32_t>(w.addConstant(S::scriptObject(started.bytes)));
            uint32_t onTerminate = static_cast<uint32_t>(w.addConstant(
                S::scriptObject(traceArgumentCode(SampleCode(), "Sample animation ended, reason %d", reactions))));
            hooks = {S::script(10, SampleAnimationPlayType, onPlay), S::script(12, SampleAnimationTerminateType, onTerminate)};
        }
        animation.addWidget(parallel, widgetSlots + 7);
        if (!hooks.empty())
            animation.overwrite(hooks);
        animation.addWidget(linear, widgetSlots + 9)
            .overwrite({S::constantString(0, "SampleLogoX"), S::link(14, 7, logoX)})
            .gotoParent()
            .addWidget(colour, widgetSlots + 9)
            .overwrite({S::constantString(0, "SampleRectangleColor")})
            .gotoParent()
            .gotoParent()
            .gotoParent();
    }
    else
    {
        animation.addWidget(container, widgetSlots).gotoParent().gotoParent();
    }
    bool focusLayout = focusLayoutCounter >= 0;
    std::vector<uint8_t> focusLayoutChildren;
    if (focusLayout)
        focusLayoutChildren =
            sampleFocusLayoutView(w, container, autoFocus, stateFocused, static_cast<uint32_t>(focusLayoutCounter),
                                  reactions);
    for (uint16_t v = 0; v < 3; ++v)
    {
        S root;
        root.addWidget(view, widgetSlots)
            .addFeature(stateFocused, 2)
            .overwrite({S::constantInt32(0, 3), S::constantBool(1, false)})
            .gotoParent();
        if (v == 0)
        {
            // What the renderer draws of "Idle": a red rectangle with a blue
            // border and a green one.
            root.addWidget(rectangle, widgetSlots + 1)
                .overwrite({S::constantInt32(2, 40), S::constantInt32(3, 40), S::constantInt32(4, 200),
                            S::constantInt32(5, 120), color(6, 0xE03020FFu)})
                .addFeature(border, 3)
                .overwrite({S::constantInt32(0, 8), color(1, 0x2040E0FFu)})
                .gotoParent()
                .gotoParent();
            root.addWidget(rectangle, widgetSlots + 1)
                .overwrite({S::constantInt32(2, 300), S::constantInt32(3, 160), S::constantInt32(4, 300),
                            S::constantInt32(5, 200), color(6, 0x30C050FFu)})
                .gotoParent();
        }
        if (v == 1)
        {
            // "Busy": the logo (the model's 2 x 2 image resource, scaled to
            // 64 x 64), moved by the transition's curve.
            S::Property logo{6, S::header(1, 39), {0, 0, 0, 0}};
            root.addWidget(image, widgetSlots + 3)
                .overwrite({S::constantString(0, "SampleLogo"), S::constantInt32(2, 0), S::constantInt32(3, 200),
                            S::constantInt32(4, 64), S::constantInt32(5, 64), logo})
                .gotoParent();
            // A Multistate panel: of its three rectangles only the one at
            // containerIndex 1 (green) stays visible.
            root.addWidget(container, widgetSlots)
                .overwrite({S::constantString(0, "SamplePanel"), S::constantInt32(2, 500), S::constantInt32(3, 40),
                            S::constantInt32(4, 200), S::constantInt32(5, 120)})
                .addFeature(multistate, 2)
                .overwrite({S::constantInt32(0, 1)})
                .gotoParent();
            for (uint32_t rgba : {0xE03020FFu, 0x30C050FFu, 0x2040E0FFu})
                root.addWidget(rectangle, widgetSlots + 1)
                    .overwrite({S::constantInt32(4, 200), S::constantInt32(5, 120), color(6, rgba)})
                    .gotoParent();
            root.gotoParent();
            // A 5-line instantiator over two line templates (a light and a
            // dark bar), each line numbered by its features.
            root.addWidget(instantiator, widgetSlots + 2)
                .overwrite({S::constantString(0, "SampleLines"), S::constantInt32(2, 40), S::constantInt32(3, 300),
                            S::constantInt32(4, 300), S::constantInt32(5, 150), S::constantInt32(6, 5)});
            for (uint32_t rgba : {0xC0C0C0FFu, 0x606060FFu})
                root.addWidget(rectangle, widgetSlots + 1)
                    .overwrite({S::constantInt32(4, 300), S::constantInt32(5, 30), color(6, rgba)})
                    .addFeature(lineIndex, 1)
                    .gotoParent()
                    .addFeature(lineTemplateIndex, 1)
                    .gotoParent()
                    .gotoParent();
            root.gotoParent();
        }
        if (v == 1 && focusLayout)
            root.raw(focusLayoutChildren);
        // Both views end with the showcase, so that it stands through the
        // ticks.
        if (v != 2 && withShowcase)
            addShowcase(root, showcaseClasses, showcase);
        root.gotoParent();
        std::vector<ViewFileWriter::Entry> transitions;
        if (v == 0)
            transitions.push_back({0, 1, {}, animation.bytes()});
        w.addView(root.bytes(), transitions);
        w.addViewName("View" + std::to_string(v));
    }
    if (openvgScene)
        addOpenVGConnectorTypes(w, visual,
                                focusLayout && reactions.traceString >= 0 && reactions.focusNext >= 0);
    return w.bytes();
}

namespace {
// The host and the OpenVG renderer; the scene "OpenVGScene" drawn by it.
void addOpenVGRendererConfiguration(StartupConfigWriter& c, std::string const& host)
{
    typedef StartupConfigWriter W;
    if (!host.empty())
        c.load(host);
    c.load("KlyOpenVGRenderer");
    c.comment("The scene \"OpenVGScene\" is drawn by the OpenVG renderer, 800 x 480, at most 30 frames a second, "
              "statistics in the log, frames for a remote viewer.");
    // "Main" names the OpenGL ES renderer, which this configuration does not load.
    c.startup(1, 511, {W::text("Main"), W::text("renderer"), W::text("OpenGLRenderer")});
    char const* scene = "OpenVGScene";
    c.startup(1, 511, {W::text(scene), W::text("renderer"), W::text("OpenVGRenderer")});
    c.startup(1, 512, {W::text(scene), W::text("width"), W::i32(800)});
    c.startup(1, 512, {W::text(scene), W::text("height"), W::i32(480)});
    c.startup(1, 512, {W::text(scene), W::text("showFPS"), W::i32(3)});
    c.startup(1, 512, {W::text(scene), W::text("maxFPS"), W::i32(30)});
    c.startup(1, 513, {W::text(scene), W::text("enableRemoteFramebuffer"), W::u8(1)});
}
} // namespace

StartupConfigWriter SampleModel::configuration() const
{
    typedef StartupConfigWriter W;
    uint32_t id = messageModelId != 0 ? messageModelId : modelId;
    W c;
    c.comment("A sample model: a types file, a datapool, resources with an image, state machines and a debug "
              "database.");
    c.load(corePlugin);
    if (withViews)
        c.load(displayManagerPlugin);
    if (withViews && withWidgetSet)
        c.load(widgetSetPlugin);
    if (withViews && withRenderer && openvgRenderer)
        addOpenVGRendererConfiguration(c, hostPlugin);
    else if (withViews && withRenderer)
    {
        if (!hostPlugin.empty())
            c.load(hostPlugin);
        c.load(rendererPlugin);
        if (rendererName == "OpenGLRenderer")
            c.comment("The scene \"Main\" is drawn by the OpenGL ES renderer, 800 x 480, statistics on screen and in "
                      "the log, frames for a remote viewer.");
        else
            c.comment("The scene \"Main\" is drawn by " + rendererName + ", 800 x 480, statistics on screen and in "
                      "the log.");
        c.startup(1, 511, {W::text("Main"), W::text("renderer"), W::text(rendererName)});
        c.startup(1, 512, {W::text("Main"), W::text("width"), W::i32(800)});
        c.startup(1, 512, {W::text("Main"), W::text("height"), W::i32(480)});
        c.startup(1, 512, {W::text("Main"), W::text("showFPS"), W::i32(3)});
        // A viewer of the service port gets the frames (KlyStartup
        // --remotefb waits for the first one).
        if (rendererName == "OpenGLRenderer")
            c.startup(1, 513, {W::text("Main"), W::text("enableRemoteFramebuffer"), W::u8(1)});
    }
    c.comment("The types file first: the type manager is published before the model's messages at level 1.");
    if (withTypesFile)
        c.startup(0, 317, {W::modelPath(types())});
    c.startup(1, 300, {W::u32(modelId)});
    c.startup(1, 308, {W::u32(id), W::modelPath(declaration())});
    c.startup(1, 309, {W::u32(id), W::modelPath(values())});
    c.startup(1, 311, {W::u32(id), W::modelPath(stateMachines())});
    c.startup(1, 312, {W::u32(id), W::modelPath(withResourceModel ? resources() : "missing.klyr")});
    c.startup(1, 318, {W::u32(id), W::modelPath(debugDatabase())});
    c.startup(1, 320, {W::u32(id), W::text(enabledMachine)});
    if (withViews && openvgScene && openvgRenderer)
        c.startup(1, 320, {W::u32(id), W::text("OpenVGScene")});
    if (withViews)
    {
        c.comment("The view file, once the display manager's widget library is out (level 1).");
        c.startup(2, 450, {W::u32(id), W::modelPath(viewFile())});
    }
    if (withViews && evdevTap)
    {
        c.comment("A type 0 touch screen on the scene's display (event id 10, 800 x 480, raw 0..4095 both ways).");
        c.startup(0, 550,
                  {W::u32(0), W::u32(displayId), tapDevice.empty() ? W::modelPath(tapRecords()) : W::text(tapDevice),
                   W::u32(tapEventId), W::u32(800), W::u32(480), W::i32(4095), W::i32(0), W::i32(4095), W::i32(0)});
    }
    if (endAtTopLevel)
    {
        c.comment("At the top level: start the way down again, so the run ends by itself.");
        c.startup(65535, 101);
    }
    return c;
}

bool SampleModel::write(std::string const& folder) const
{
    bool ok = true;
    TypesFileWriter typesFile;
    typesFile.base(7, "int32_t").resource(124, "vectorimage");
    if (withViews && openvgScene)
        typesFile.list(kSampleColorList, 28);  // the gradients' colour lists
    if (withViews && withWidgetSet)
        typesFile.function(SampleKeyType, 0 /* bool */, {7})
            .function(SampleTouchType, 0, {7, 7, 7, 7})
            .function(SampleFlickType, 42 /* void */, {9 /* float */, 7, 7})
            .function(SamplePathType, 42, {7})
            .function(SampleAnimationPlayType, 42, {7, 0})
            .function(SampleAnimationTerminateType, 42, {7, 7});
    ok = ok && typesFile.writeFile(join(folder, SampleModel::types()));

    DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    uint16_t cls = declaration.addClass(3, 1, 0, 0);  // uint32_t scalar of context 1
    declaration.addItem(cls);
    declaration.addItem(cls);
    DatapoolValueWriter value;
    value.identity = declaration.identity;
    value.contextId = 1;
    // The main machine's tick counter (an int32 scalar, 0 at the start),
    // read and written by context 1; the monitor watches it there.
    if (withRemoteContext)
    {
        declaration.withFingerprints = true;
        declaration.addContext(3);
    }
    uint32_t counter = declaration.addItem(declaration.addClass(Int32Type, 1 /* scalar */, 0, 0));
    value.group().raw(0, 42).raw(1, 7).raw(counter, 0);
    QwsmWriter machines =
        sampleMachines(counter, popupDialog, withViews, withViews && evdevTap, ticksBeforeEnd, answersOutsideEvents,
                       withViews && withWidgetSet, popupMediatorType);
    if (withScript)
        addSampleScript(declaration, value, machines);
    if (withViews && openvgScene)
        addOpenVGSceneMachine(machines);
    if (withRemoteContext)
        addRemoteItems(declaration, value, machines, counter);
    bool showcase = rendererShowcase && withViews && openvgScene && withWidgetSet && with3DWidgetSet;
    SampleShowcase showcaseItems;
    if (showcase)
        addShowcaseItems(declaration, value, machines, counter, showcaseItems.tickText, showcaseItems.cubeTime);
    for (std::string const& name : declaredFunctions)
        actionIndex(machines, name.c_str());
    ok = ok && writeBytes(join(folder, SampleModel::declaration()), declaration.bytes());
    std::error_code error;
    std::filesystem::create_directories(join(folder, values()), error);
    ok = ok && writeBytes(join(join(folder, values()), "model.bvf"), value.bytes());

    ResourceConfigWriter resources;
    for (unsigned i = 0; i < typesBeforeImage; ++i)
        resources.addType("sample_type_" + std::to_string(i));
    uint16_t imageType = resources.addType("image");
    resources.addRecord({{imageType, AttributeBlockWriter(1).text(0, image()).bytes()}});
    if (withViews && openvgScene)
    {
        uint16_t fontType = addOpenVGSceneFont(resources);
        ok = ok && addOpenVGSceneImages(resources, imageType, folder);
        if (showcase)
            showcaseItems.firstRecord =
                static_cast<int32_t>(addShowcaseResources(resources, imageType, fontType, folder, ok));
    }
    ok = ok && resources.writeFile(join(folder, SampleModel::resources()));
    // A 2 x 2 colour image.
    std::string ppm = "P6\n2 2\n255\n";
    std::vector<uint8_t> pixels(ppm.begin(), ppm.end());
    for (uint8_t b : {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255})
        pixels.push_back(b);
    ok = ok && writeBytes(join(folder, image()), pixels);

    std::vector<uint8_t> qwsm = machines.bytes();
    if (corruptStateMachineModel)
        qwsm[3] = 'X';  // no longer "QWSM"
    ok = ok && writeBytes(join(folder, stateMachines()), qwsm);

    SampleReactionFunctions reactions;
    if (withViews && withWidgetSet)
    {
        reactions.traceString = static_cast<int32_t>(actionIndex(machines, "trace_string"));
        reactions.focusNext = static_cast<int32_t>(actionIndex(machines, "focusNext"));
        reactions.formatInt = static_cast<int32_t>(actionIndex(machines, "format_int"));
    }
    if (withViews)
        ok = ok && writeBytes(join(folder, viewFile()), sampleViewFile(withWidgetSet, static_cast<int32_t>(displayId),
                                                                        withWidgetSet ? static_cast<int32_t>(counter) : -1,
                                                                        openvgScene, reactions, with3DWidgetSet, showcaseItems));

#if !defined(_WIN32)
    if (withViews && evdevTap && tapDevice.empty())
    {
        // A tap at raw 2048, 2048: press, then release.
        EvdevWriter tap;
        tap.abs(3, 2048).abs(2, 2048).key(330, 1).syn().key(330, 0).syn();
        std::filesystem::create_directories(join(folder, "input"), error);
        ok = ok && writeBytes(join(folder, tapRecords()), tap.bytes);
    }
#endif

    if (withViews && withWidgetSet)
    {
        // The drawn-path network of view 1's path area: class 0 right, 1 down.
        std::filesystem::create_directories(join(folder, "gestures"), error);
        ok = ok && writeBytes(join(join(folder, "gestures"), "path_gestures.bgf"), rightDownGestures().bytes());
    }

    KdbgWriter debug;
    debug.addString("counter");
    debug.addId({KdbgWriter::text("The sample's counter")});
    ok = ok && debug.writeFile(join(folder, debugDatabase()));

    return ok && configuration().writeFile(join(folder, config()));
}

} // namespace klytest
