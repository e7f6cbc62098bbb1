#ifndef KLY_SCRIPT_OPERATIONS_H
#define KLY_SCRIPT_OPERATIONS_H

#include <stdint.h>
#include <string.h>

#include "KlyActionInterpreterImpl.h"
#include "KlyCodeStream.h"
#include "KlyExecutionFrame.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

class KlyClosure;
class KlyType;
class KlyTypeResourceMgr;

// The dispatch table: one operation per opcode, eNumOperations entries.
KlyScriptOperation const* kly_script_operations();

// The operations of each family, in the order of the opcode table.
#define KLY_SCRIPT_DECLARE_OP(name) void kly_op_##name(KlyExecutionFrame* frame);

// Shared helpers of the operation families.
namespace klyscript {

typedef KlyParameterStackImpl Stack;

// The interpreter's stacks are plain KlyParameterStackImpl members, so the
// operations call the stack without going through its virtual table.
// Operand reads of the code: straight from a memory stream, else through
// the stream's interface.
inline bool codeU32(KlyExecutionFrame* frame, uint32_t& value)
{
    return frame->memoryStream != nullptr ? frame->memoryStream->KlyMemoryCodeStream::readU32(value)
                                          : frame->stream->readU32(value);
}
inline bool codeU16(KlyExecutionFrame* frame, uint16_t& value)
{
    return frame->memoryStream != nullptr ? frame->memoryStream->KlyMemoryCodeStream::readU16(value)
                                          : frame->stream->readU16(value);
}
inline bool codeU8(KlyExecutionFrame* frame, uint8_t& value)
{
    return frame->memoryStream != nullptr ? frame->memoryStream->KlyMemoryCodeStream::readU8(value)
                                          : frame->stream->readU8(value);
}
inline void codeJump(KlyExecutionFrame* frame, uint32_t offset)
{
    if (frame->memoryStream != nullptr)
        frame->memoryStream->KlyMemoryCodeStream::jump(offset);
    else
        frame->stream->jump(offset);
}

inline Stack& operands(KlyExecutionFrame* frame)
{
    return frame->interpreter->operandStack();
}
inline Stack& environment(KlyExecutionFrame* frame)
{
    return frame->interpreter->environmentStack();
}
inline bool pushValue(Stack& s, unsigned type, void const* value, unsigned size)
{
    return s.Stack::Scalar_PushValue(type, value, size);
}
inline bool popValue(Stack& s, unsigned type, void* value, unsigned size)
{
    return s.Stack::Scalar_PopValue(type, value, size);
}
inline bool readValue(Stack& s, unsigned index, unsigned type, void* value, unsigned size)
{
    return s.Stack::Scalar_ReadValue(index, type, value, size);
}
inline bool writeValue(Stack& s, unsigned index, unsigned type, void const* value, unsigned size)
{
    return s.Stack::Scalar_WriteValue(index, type, value, size);
}
// Every object goes onto a stack by the address of the variable that holds
// it: a string, a data object, a resource handle or a closure pointer.
inline bool pushObject(Stack& s, unsigned type, void const* addressOfVariable)
{
    return s.Stack::Scalar_PushObject(type, addressOfVariable);
}
inline bool popObject(Stack& s, unsigned type, void* addressOfVariable)
{
    return s.Stack::Scalar_PopObject(type, addressOfVariable);
}
inline bool readObject(Stack& s, unsigned index, unsigned type, void* addressOfVariable)
{
    return s.Stack::Scalar_ReadObject(index, type, addressOfVariable);
}
inline bool writeObject(Stack& s, unsigned index, unsigned type, void const* addressOfVariable)
{
    return s.Stack::Scalar_WriteObject(index, type, addressOfVariable);
}
// Pushes a scratch object that its caller clears right after: a string's
// buffer moves into the entry (the string is left empty), other objects are
// copied.
inline bool pushScratch(Stack& s, unsigned type, kly::container::String& text)
{
    return s.Stack::Scalar_PushStringTaken(type, text);
}
template <typename Object>
inline bool pushScratch(Stack& s, unsigned type, Object& object)
{
    return pushObject(s, type, &object);
}

// The fixed number kinds go through the stack's fast number forms.
inline bool popI32(Stack& s, int32_t& value)
{
    uint64_t bits = 0;
    bool ok = s.Number_Pop(KLY_TYPE_INT32, 4, bits);
    uint32_t low = static_cast<uint32_t>(bits);
    memcpy(&value, &low, 4);
    return ok;
}
inline bool popU32(Stack& s, uint32_t& value)
{
    uint64_t bits = 0;
    bool ok = s.Number_Pop(KLY_TYPE_INT32, 4, bits);
    value = static_cast<uint32_t>(bits);
    return ok;
}
inline bool popFloat(Stack& s, float& value)
{
    uint64_t bits = 0;
    bool ok = s.Number_Pop(KLY_TYPE_FLOAT, 4, bits);
    uint32_t low = static_cast<uint32_t>(bits);
    memcpy(&value, &low, 4);
    return ok;
}
inline bool popBool(Stack& s, uint8_t& value)
{
    uint64_t bits = 0;
    bool ok = s.Number_Pop(KLY_TYPE_BOOL, 1, bits);
    value = static_cast<uint8_t>(bits);
    return ok;
}
inline bool pushI32(Stack& s, int32_t value)
{
    uint32_t low;
    memcpy(&low, &value, 4);
    return s.Number_Push(KLY_TYPE_INT32, 4, low);
}
inline bool pushFloat(Stack& s, float value)
{
    uint32_t low;
    memcpy(&low, &value, 4);
    return s.Number_Push(KLY_TYPE_FLOAT, 4, low);
}
inline bool pushBool(Stack& s, bool value)
{
    return s.Number_Push(KLY_TYPE_BOOL, 1, value ? 1u : 0u);
}

// The type behind typedefs, or null for an unknown id.
KlyType const* baseType(KlyExecutionFrame* frame, unsigned type);
// True when the type is a resource type (after typedefs); manager receives
// its resource manager (possibly null).
bool resourceType(KlyExecutionFrame* frame, unsigned type, KlyTypeResourceMgr** manager = nullptr);
// The width at which UIntPtr operations move a value of the type: pointer
// width for the pointer kinds (uintptr_t, propertyContainer, widget and
// their typedefs), 4 bytes for any other type.
unsigned uintPtrWidth(KlyExecutionFrame* frame, unsigned type);
// True for the plain value types that ePushOther may push: bool, the
// integers, the floats, uintptr_t and typedefs of them.
bool plainValueType(KlyExecutionFrame* frame, unsigned type);

// A block that every closure kind fits; null when memory runs out.
// The event creation of eCreateNewEvent from the bytes of an eventId
// value, ending as that operation ends.
void createEventFromId(KlyExecutionFrame* frame, unsigned char const* bytes, unsigned size);

void* allocClosureBlock();
// release() and the block back to the memory manager; nothing for null.
void destroyClosure(KlyClosure* closure);

} // namespace klyscript

#endif
