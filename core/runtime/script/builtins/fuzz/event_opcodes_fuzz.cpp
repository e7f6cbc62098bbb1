// Scripts of event operations on a running core: eventId data of any
// length, events created on either event system, parameters of any type id
// and size appended and read back, handles of any type, sends now and
// later, cancels; the core then steps so that what was sent is delivered.
//
// Input: records of (selector byte, then the operands the selected piece
// takes); the pieces are assembled into one script.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "../../../tests/core_runtime_test_support.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyFuzzInput.h"
#include "KlyInterfaceIds.h"
#include "KlyOpcodes.h"
#include "KlyTypeManagerImpl.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"
#include "types/KlyTypeIds.h"

namespace {

struct Input : klytest::FuzzInput
{
    std::vector<uint8_t> bytes()
    {
        // Lengths 0 to 16 lie on both sides of a full eventId, which has nine bytes: four for the
        // group, four for the event and a flag.
        size_t len = byte() % 17;
        // Near the end of the input the data is cut to the bytes that remain.
        if (len > n)
            len = n;
        std::vector<uint8_t> b(p, p + len);
        p += len;
        n -= len;
        return b;
    }
};

// Byte code of the pieces (little-endian operands, as the interpreter
// reads them).
struct Encoder
{
    // Grows in the order of the calls. Each writer returns the encoder, so a chain reads like the
    // script it makes.
    std::vector<uint8_t> bytes;
    Encoder& op(unsigned opcode)
    {
        bytes.push_back(static_cast<uint8_t>(opcode));
        return *this;
    }
    Encoder& u32(uint32_t v)
    {
        // Lowest byte first: 0x01020304 is written as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Encoder& data(std::vector<uint8_t> const& b)
    {
        // Writes the length and then the bytes. The opcode and the type id have to be there
        // already, as in op(ePushData).u32(type).data(b).
        u32(static_cast<uint32_t>(b.size()));
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Encoder& pushInt(int32_t v) { return op(ePushInteger).u32(static_cast<uint32_t>(v)); }
    Encoder& pushFloat(float f)
    {
        uint32_t v;
        // Copies the bits of the float; a conversion to an integer would turn 0.5 into 0.
        memcpy(&v, &f, 4);
        return op(ePushFloat).u32(v);
    }
    Encoder& pushBool(bool b)
    {
        op(ePushBool);
        bytes.push_back(b ? 1 : 0);
        return *this;
    }
    Encoder& pushString(std::string const& t)
    {
        // The length includes the closing NUL: "a" is written as length 2, then 'a' and 0.
        op(ePushString).u32(static_cast<uint32_t>(t.size() + 1));
        bytes.insert(bytes.end(), t.begin(), t.end());
        bytes.push_back(0);
        return *this;
    }
    std::vector<uint8_t> const& code() const { return bytes; }
};

// Type ids worth trying: the known ones and whatever the input says.
uint32_t typeId(Input& in)
{
    static uint32_t const known[] = {KLY_TYPE_BOOL,  KLY_TYPE_INT32, KLY_TYPE_FLOAT,   KLY_TYPE_STRING,
                                     KLY_TYPE_DATA,  KLY_TYPE_UINTPTR, KLY_TYPE_FONT,  KLY_TYPE_IMAGE,
                                     KLY_TYPE_EVENT, KLY_TYPE_EVENT_ID, KLY_TYPE_CLOSURE, KLY_TYPE_WIDGET};
    uint8_t b = in.byte();
    // 200 of the 256 byte values pick from the twelve known ids, for example 13 % 12 = 1,
    // KLY_TYPE_INT32. The others take a whole further word as the id, so unknown types occur too.
    if (b < 200)
        return known[b % (sizeof(known) / sizeof(known[0]))];
    return in.word();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // One clock for all runs; its time is not reset between them.
    static KlyManualClock clock;
    Input in{{data, size}};
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    klytest::CoreTestModelContext context;
    KlyCoreRuntimeImpl* core = KlyCoreRuntimeImpl::create(1, &context, nullptr, &types, &loop, nullptr);
    if (core == nullptr)
        return 0;
    // The timer refers to the core and the loop, so it has to be gone before either of them.
    std::unique_ptr<KlyCoreTimerImpl> timer(
        new KlyCoreTimerImpl(loop, core, KlyCoreTimerDispatcher(core, &KlyCoreRuntimeImpl::prepareStep)));
    core->registerInterface(static_cast<KlyCoreTimer*>(timer.get()), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
    core->start();

    Encoder a;
    // At most 48 pieces, which bounds the length of the script and the time of a run.
    for (int pieces = 0; in.n > 0 && pieces < 48; ++pieces)
    {
        switch (in.byte() % 14)
        {
        case 0:
            a.op(ePushData).u32(KLY_TYPE_EVENT_ID).data(in.bytes()).op(eCreateNewEvent);
            break;
        case 1:
            a.op(ePushData).u32(KLY_TYPE_EVENT_ID).data(in.bytes()).op(eLetCurrentEvent);
            break;
        case 2:
            a.pushInt(static_cast<int32_t>(in.word())).op(eEventAppendI32);
            break;
        case 3:
            a.pushString(std::string(1, static_cast<char>('a' + in.byte() % 26))).op(eEventAppendString);
            break;
        case 4:
            a.pushFloat(0.5f).op(eEventAppendFloat).pushBool(in.byte() & 1).op(eEventAppendBool);
            break;
        case 5:
        {
            // Widths 0 to 9 include 0 and sizes above 8. The value pushed is an integer whatever
            // type id follows, so value, size and type often disagree.
            uint32_t width = in.byte() % 10;
            a.pushInt(static_cast<int32_t>(in.word())).pushInt(static_cast<int32_t>(width))
                .pushInt(static_cast<int32_t>(typeId(in))).op(eEventAppendOther);
            break;
        }
        case 6:
            // The two type ids are drawn separately, so the handle on the stack and the type named
            // to the append may differ.
            a.op(ePushHandle).u32(typeId(in)).u32(in.byte()).pushInt(static_cast<int32_t>(typeId(in)))
                .op(eEventAppendHandle);
            break;
        case 7:
            // Indexes 0 to 5 reach past the parameters of an event that has had few appends.
            a.pushInt(in.byte() % 6).op((in.byte() & 1) ? eEventReadI32 : eEventReadString);
            break;
        case 8:
            a.pushInt(in.byte() % 6).pushInt(in.byte() % 10).pushInt(static_cast<int32_t>(typeId(in)))
                .op(eEventReadOther);
            break;
        case 9:
            a.pushInt(in.byte() % 6).pushInt(static_cast<int32_t>(typeId(in))).op(eEventReadHandle);
            break;
        case 10:
            a.op(eEventSend);
            break;
        case 11:
            // A delay of at most 255 ms stays below the 300 ms by which the clock moves after the
            // script, so a delayed send that was not cancelled is due by then.
            a.pushInt(in.byte()).op(eEventSendDelayed);
            break;
        case 12:
            a.op(ePushData).u32(KLY_TYPE_EVENT_ID).data(in.bytes()).op(eEventCancel);
            break;
        default:
            a.pushInt(in.byte() % 6).op((in.byte() & 1) ? eEventReadBool : eEventReadFloat);
            break;
        }
    }
    // Refers to the encoder's own buffer, so nothing may be appended until the script has run.
    std::vector<uint8_t> const& code = a.code();
    klytest::RecordingPlaceholderResolver resolver;
    KlyActionInterpreterImpl* interpreter = static_cast<KlyActionInterpreterImpl*>(core->getCoreContext()->actionInterpreter);
    interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &resolver, core->getCoreContext());
    // What the script left behind goes with the interpreter's stacks.
    clock.advanceMs(300);
    // Timeouts come before the step: they publish the delayed events that are due, and the step
    // then delivers them.
    timer->executeTimeouts();
    core->processStep();
    core->shutdown();
    // The core lets go of the timer while it still exists; then the timer goes, and last the core
    // it was built on.
    core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
    timer.reset();
    KlyCoreRuntimeImpl::destroy(core);
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
