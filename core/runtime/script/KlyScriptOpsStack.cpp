// Stack, jump and return operations: values from the code onto the operand
// stack, pops, jumps, the return and the debug id.
#include "KlyOpcodes.h"
#include "KlyScriptClosures.h"
#include "KlyScriptOpsInline.h"
#include "container/KlyString.h"
#include "types/KlyType.h"
#include "types/KlyTypeManager.h"

using namespace klyscript;
using kly::container::String;

namespace {

// Takes the outcome itself, so handlers call it at their end on success as well as on failure,
// with ok telling the two apart.
inline void fail(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

// Type and size come from the handler, so nothing is read from the code; the value lands in a
// local buffer and is dropped.
inline void popFixed(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint64_t buffer = 0;
    fail(frame, operands(frame).Number_Pop(type, size, buffer), "Pop", "Failed to pop value from the stack.");
}

} // namespace

void kly_op_eNoOp(KlyExecutionFrame*) {}

void kly_op_ePushDP(KlyExecutionFrame* frame)
{
    pushCodeWord(frame, KLY_TYPE_DP_ID, "PushDP", "Failed to push global property ID onto the stack.");
}

void kly_op_ePushInteger(KlyExecutionFrame* frame)
{
    opPushInteger(frame);
}

void kly_op_ePushFloat(KlyExecutionFrame* frame)
{
    // The word keeps its bit pattern and is not converted from an integer: 0x3F800000 in the code
    // stands for 1.0f.
    pushCodeWord(frame, KLY_TYPE_FLOAT, "PushFloat", "Failed to push float value onto the stack.");
}

void kly_op_ePushBool(KlyExecutionFrame* frame)
{
    uint8_t byte = 0;
    // Any nonzero byte counts as true, so a 2 in the code is pushed as true and not as 2.
    bool ok = codeU8(frame, byte) && pushBool(operands(frame), byte != 0);
    fail(frame, ok, "PushBool", "Failed to push bool onto the stack.");
}

void kly_op_ePushString(KlyExecutionFrame* frame)
{
    // The scratch string belongs to the frame and is shared by the string operations, so it is
    // emptied before the read and again after the push, whatever the outcome.
    String& text = *frame->scratchString;
    text.clear();
    bool ok = frame->stream->readString(text) && pushScratch(operands(frame), KLY_TYPE_STRING, text);
    text.clear();
    fail(frame, ok, "PushString", "Failed to push string onto the stack.");
}

void kly_op_ePushData(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    bool ok = codeU32(frame, type);
    if (ok && type == KLY_TYPE_EVENT_ID && frame->memoryStream != nullptr)
    {
        // An eventId (the data every created, cancelled or compared event
        // starts from) goes from code in memory onto the stack with one copy.
        KlyMemoryCodeStream& code = *frame->memoryStream;
        unsigned char const* bytes = nullptr;
        uint32_t count = 0;
        ok = code.readDataInPlace(bytes, count);
        // Followed by the creation of its event: the event is made from the
        // bytes in the code and the value never goes onto the stack.
        uint8_t next = 0;
        // The order of the tests matters: takeNextOperation is asked only once the next opcode is
        // known to be eCreateNewEvent. If it refuses, the value is pushed below and the opcode
        // stays in the stream to run as its own operation.
        if (ok && code.peekOpcode(next) && next == eCreateNewEvent && frame->interpreter->takeNextOperation())
        {
            // The peek left the opcode in the stream; it is consumed here so that the event is not
            // created a second time.
            code.fetchOpcode(next);
            createEventFromId(frame, bytes, count);
            return;
        }
        ok = ok && pushValue(operands(frame), type, count != 0 ? bytes : nullptr, count);
    }
    else
    {
        // A failed read of the type also ends up here; ok is then already false, so nothing more
        // is read or pushed and the failure is reported below.
        KlyChunkData& data = *frame->scratchData;
        data.Clear();
        // Only a type held as data takes the data object (a closure or a
        // text type would read it as something else).
        ok = ok && operands(frame).Scalar_HoldsData(type) && frame->stream->readData(data) &&
             pushObject(operands(frame), type, &data);
        data.Clear();
    }
    fail(frame, ok, "PushData", "Failed to push data onto the stack.");
}

void kly_op_ePushOther(KlyExecutionFrame* frame)
{
    // The code holds the size first, then the type, then a value of exactly that many bytes. A
    // size other than 1, 2 or 4 fails before any value is read.
    uint32_t size = 0;
    uint32_t type = 0;
    bool ok = codeU32(frame, size) && codeU32(frame, type);
    if (ok)
    {
        uint32_t value = 0;
        switch (size)
        {
        case 1:
        {
            uint8_t v = 0;
            ok = codeU8(frame, v);
            value = v;
            break;
        }
        case 2:
        {
            uint16_t v = 0;
            ok = codeU16(frame, v);
            value = v;
            break;
        }
        case 4:
            ok = codeU32(frame, value);
            break;
        default:
            ok = false;
            break;
        }
        // Only plain values: objects and resources never come from a
        // number in the code.
        if (ok)
        {
            // pushValue takes the first size bytes, so a short value must start at bytes[0] on
            // either byte order. With value 0x12 and size 1, a big-endian copy of the whole word
            // gives 00 00 00 12, and the first byte would be 0 without the rewrite below.
            uint8_t bytes[4];
            memcpy(bytes, &value, 4);
            if (size == 1)
                bytes[0] = static_cast<uint8_t>(value);
            else if (size == 2)
            {
                uint16_t v = static_cast<uint16_t>(value);
                memcpy(bytes, &v, 2);
            }
            ok = plainValueType(frame, type) && pushValue(operands(frame), type, bytes, size);
        }
    }
    fail(frame, ok, "PushOther", "Failed to push data onto the stack.");
}

void kly_op_ePushHandle(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint32_t id = 0;
    bool ok = codeU32(frame, type) && codeU32(frame, id);
    if (ok)
    {
        // The type itself must be a resource type with a manager.
        KlyType const* t = frame->interpreter->typeManager().getType(type);
        // The class is checked before the cast, since only a resource type may be read as
        // KlyTypeResource; an unknown type gives a null manager.
        KlyTypeResourceMgr* manager =
            t != nullptr && t->getClass() == KlyType::classResource
                ? static_cast<KlyTypeResource const*>(t)->getResourceMgr()
                : nullptr;
        // Reset so that a type without a manager is reported as a failure, although both words
        // were read.
        ok = false;
        if (manager != nullptr)
        {
            // The code carries only an id; the manager turns it into the resource value, and a
            // value of 0 makes the push fail.
            KlyResourceValue value = manager->getResource(id);
            KlyResourceHandle handle;
            handle.reset(value, manager);
            ok = value != 0 && pushObject(operands(frame), type, &handle);
        }
    }
    fail(frame, ok, "PushHandle", "Failed to push handle onto the stack.");
}

void kly_op_eJump(KlyExecutionFrame* frame)
{
    opJump(frame);
}

void kly_op_eCondNJump(KlyExecutionFrame* frame)
{
    opCondNJump(frame);
}

void kly_op_eReturn(KlyExecutionFrame* frame)
{
    // Ends execution through the stream and leaves the operand stack as it is.
    frame->stream->abort();
}

void kly_op_ePopBool(KlyExecutionFrame* frame)
{
    popFixed(frame, KLY_TYPE_BOOL, 1);
}

void kly_op_ePopIntegerI32(KlyExecutionFrame* frame)
{
    popFixed(frame, KLY_TYPE_INT32, 4);
}

void kly_op_ePopFloat(KlyExecutionFrame* frame)
{
    popFixed(frame, KLY_TYPE_FLOAT, 4);
}

void kly_op_ePopString(KlyExecutionFrame* frame)
{
    bool ok = popObject(operands(frame), KLY_TYPE_STRING, frame->scratchString);
    frame->scratchString->clear();
    fail(frame, ok, "PopString", "Failed to pop string from the stack.");
}

void kly_op_ePopData(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    // The type is checked before the pop because the value is received in a data object, which
    // suits only types held as data.
    bool ok = codeU32(frame, type) && operands(frame).Scalar_HoldsData(type) &&
              popObject(operands(frame), type, frame->scratchData);
    frame->scratchData->Clear();
    fail(frame, ok, "PopData", "Failed to pop data from the stack.");
}

void kly_op_ePopUIntPtr(KlyExecutionFrame* frame)
{
    uint32_t type = 0;
    uint64_t buffer = 0;
    // The width depends on the type, so it is asked for only after the type has been read.
    bool ok = codeU32(frame, type) &&
              popValue(operands(frame), type, &buffer, uintPtrWidth(frame, type));
    fail(frame, ok, "PopUIntPtr", "Failed to pop poiner from the stack.");
}

void kly_op_ePopOther(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t type = 0;
    uint32_t size = 0;
    uint64_t buffer = 0;
    // The type is on top, the size below it and the value last. The size comes from the operand
    // stack, so it is held to the 8 bytes of buffer before anything is copied there.
    bool ok = popU32(s, type) && popU32(s, size) && size <= 8 && popValue(s, type, &buffer, size);
    fail(frame, ok, "PopOther", "Failed to pop data from the stack.");
}

void kly_op_ePopHandle(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t type = 0;
    // The type comes from the operand stack here, whereas the push of a handle reads it from the
    // code.
    bool ok = popU32(s, type) && resourceType(frame, type);
    if (ok)
    {
        KlyResourceHandle handle;
        ok = popObject(s, type, &handle);
    }
    fail(frame, ok, "PopHandle", "Failed to pop handle from the stack.");
}

void kly_op_ePopClosure(KlyExecutionFrame* frame)
{
    // Starts null so that a failed pop does not hand destroyClosure an indeterminate pointer. A
    // popped closure is no longer on the stack, so this operation has to destroy it.
    KlyClosure* closure = nullptr;
    bool ok = popObject(operands(frame), KLY_TYPE_CLOSURE, &closure) && closure != nullptr;
    destroyClosure(closure);
    fail(frame, ok, "PopClosure", "Failed to pop closure from the stack.");
}

void kly_op_eDebugId(KlyExecutionFrame* frame)
{
    uint32_t id = 0;
    // A failed read keeps the previous debug id in the frame.
    if (codeU32(frame, id))
        frame->debugId = id;
    else
        fail(frame, false, "DebugId", "Failed to read debug id.");
}
