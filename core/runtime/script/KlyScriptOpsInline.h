#ifndef KLY_SCRIPT_OPS_INLINE_H
#define KLY_SCRIPT_OPS_INLINE_H

// The bodies of the operations that loops and expressions run most: integer
// pushes, jumps, integer locals, integer addition and comparison. The
// dispatch table's functions call them, and the execution loop of a memory
// stream runs them in place, without the call through the table.
#include "KlyScriptOperations.h"
#include "types/KlyTypeIds.h"

// The bodies are inlined into the execution loop's cases even where the
// compiler would call them (an environment access is a call otherwise).
#if defined(__GNUC__)
#define KLY_SCRIPT_OP_INLINE inline __attribute__((always_inline))
#else
#define KLY_SCRIPT_OP_INLINE inline
#endif

namespace klyscript {

inline void failOp(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

// The number types the stack knows by number move through its fast forms.
inline bool fastNumber(unsigned type, unsigned size)
{
    return (type == KLY_TYPE_BOOL && size == 1) || ((type == KLY_TYPE_INT32 || type == KLY_TYPE_FLOAT) && size == 4);
}

// A local of the current environment frame onto the operand stack; the
// index is on top of the operand stack.
inline bool envNumberRead(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && environment(frame).Number_Read(index, type, buffer) && s.Number_Push(type, size, buffer);
}
inline bool envOtherRead(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && readValue(environment(frame), index, type, &buffer, size) &&
           pushValue(s, type, &buffer, size);
}
inline bool envValueRead(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    return fastNumber(type, size) ? envNumberRead(frame, type, size) : envOtherRead(frame, type, size);
}

// Index on top, then the value: the value is written to that local.
inline bool envNumberWrite(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && s.Number_Pop(type, size, buffer) && environment(frame).Number_Write(index, type, buffer);
}
inline bool envOtherWrite(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    uint32_t index = 0;
    uint64_t buffer = 0;
    Stack& s = operands(frame);
    return popU32(s, index) && popValue(s, type, &buffer, size) &&
           writeValue(environment(frame), index, type, &buffer, size);
}
inline bool envValueWrite(KlyExecutionFrame* frame, unsigned type, unsigned size)
{
    return fastNumber(type, size) ? envNumberWrite(frame, type, size) : envOtherWrite(frame, type, size);
}

// A 4-byte value of the code pushed with a fixed type.
inline void pushCodeWord(KlyExecutionFrame* frame, unsigned type, char const* name, char const* message)
{
    uint32_t value = 0;
    bool ok = codeU32(frame, value) && (type == KLY_TYPE_DP_ID ? pushValue(operands(frame), type, &value, 4)
                                                                 : operands(frame).Number_Push(type, 4, value));
    failOp(frame, ok, name, message);
}

inline void opPushInteger(KlyExecutionFrame* frame)
{
    pushCodeWord(frame, KLY_TYPE_INT32, "PushInteger", "Failed to push integer value onto the stack.");
}

inline void opJump(KlyExecutionFrame* frame)
{
    uint32_t target = 0;
    if (codeU32(frame, target))
        codeJump(frame, target);
    else
        failOp(frame, false, "Jump", "Failed to execute jump operation.");
}

inline void opCondNJump(KlyExecutionFrame* frame)
{
    uint32_t target = 0;
    uint8_t condition = 0;
    bool ok = codeU32(frame, target) && popBool(operands(frame), condition);
    if (ok && condition == 0)
        codeJump(frame, target);
    failOp(frame, ok, "CondNJump", "Failed to execute conditional jump operation.");
}

template <unsigned Type, unsigned Size>
KLY_SCRIPT_OP_INLINE void opEnvRead(KlyExecutionFrame* frame)
{
    failOp(frame, envValueRead(frame, Type, Size), "EnvRead", "Failed to read value from the environment.");
}

template <unsigned Type, unsigned Size>
KLY_SCRIPT_OP_INLINE void opEnvWrite(KlyExecutionFrame* frame)
{
    failOp(frame, envValueWrite(frame, Type, Size), "EnvWrite", "Failed to write value to the environment.");
}

struct I32Kind
{
    typedef int32_t Value;
    static bool pop(Stack& s, Value& v) { return popI32(s, v); }
};
struct FloatKind
{
    typedef float Value;
    static bool pop(Stack& s, Value& v) { return popFloat(s, v); }
};
struct BoolKind
{
    typedef uint8_t Value;
    static bool pop(Stack& s, Value& v) { return popBool(s, v); }
};

inline bool pushResult(Stack& s, int32_t v)
{
    return pushI32(s, v);
}
inline bool pushResult(Stack& s, float v)
{
    return pushFloat(s, v);
}
inline bool pushResult(Stack& s, bool v)
{
    return pushBool(s, v);
}

// Takes right, then left; computes and pushes; ends with failOperation.
template <typename Kind, typename Op>
inline void binary(KlyExecutionFrame* frame, Op op, char const* name, char const* message)
{
    Stack& s = operands(frame);
    typename Kind::Value right = 0;
    typename Kind::Value left = 0;
    bool ok = Kind::pop(s, right) && Kind::pop(s, left);
    if (ok)
        ok = pushResult(s, op(frame, left, right));
    failOp(frame, ok, name, message);
}

// Two's complement wrap-around, computed on unsigned words.
inline int32_t wrap(uint32_t v)
{
    int32_t r;
    memcpy(&r, &v, 4);
    return r;
}

inline void opAddI32(KlyExecutionFrame* frame)
{
    binary<I32Kind>(
        frame, [](KlyExecutionFrame*, int32_t l, int32_t r) { return wrap(uint32_t(l) + uint32_t(r)); }, "Add",
        "Failed to execute addition.");
}

inline void opLessThanI32(KlyExecutionFrame* frame)
{
    binary<I32Kind>(
        frame, [](KlyExecutionFrame*, int32_t l, int32_t r) { return l < r; }, "LessThan",
        "Failed to execute 'less than' comparison.");
}

} // namespace klyscript

#endif
