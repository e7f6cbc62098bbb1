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

inline bool popI32(Stack& s, int32_t& value)
{
    return popValue(s, KLY_TYPE_INT32, &value, 4);
}
inline bool popU32(Stack& s, uint32_t& value)
{
    return popValue(s, KLY_TYPE_INT32, &value, 4);
}
inline bool popFloat(Stack& s, float& value)
{
    return popValue(s, KLY_TYPE_FLOAT, &value, 4);
}
inline bool popBool(Stack& s, uint8_t& value)
{
    return popValue(s, KLY_TYPE_BOOL, &value, 1);
}
inline bool pushI32(Stack& s, int32_t value)
{
    return pushValue(s, KLY_TYPE_INT32, &value, 4);
}
inline bool pushFloat(Stack& s, float value)
{
    return pushValue(s, KLY_TYPE_FLOAT, &value, 4);
}
inline bool pushBool(Stack& s, bool value)
{
    uint8_t byte = value ? 1 : 0;
    return pushValue(s, KLY_TYPE_BOOL, &byte, 1);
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
void* allocClosureBlock();
// release() and the block back to the memory manager; nothing for null.
void destroyClosure(KlyClosure* closure);

} // namespace klyscript

#endif
