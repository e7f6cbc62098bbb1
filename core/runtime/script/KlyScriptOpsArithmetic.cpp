// Arithmetic, comparison, logic and string operations on the operand stack.
// A binary operation takes the right operand (on top) first, then the left
// one, and pushes left op right.
#include <math.h>

#include "KlyScriptOpsInline.h"
#include "container/KlyChunkData.h"
#include "container/KlyString.h"

using namespace klyscript;
using kly::container::String;

namespace {

// Carries out the script operators: a handler pops its operands, computes in C++ types and pushes
// the result. The number and bool handlers are mostly produced by macros that pass a small lambda
// to binary, the string comparisons share stringBinary, and the rest pop and push on their own.
// Strings and data objects pass through scratch objects that belong to the frame and are shared
// between operations, so a handler empties them before it returns. A failed pop ends the && chain
// it stands in, and the outcome then goes to the interpreter through fail.
inline void fail(KlyExecutionFrame* frame, bool ok, char const* name, char const* message)
{
    KlyActionInterpreterImpl::failOperation(frame, ok, name, message);
}

// Stands in for the result when an int32 is divided, or reduced modulo, by zero; it is the largest
// int32_t.
int32_t const kDivZeroI32 = 2147483647;

// Truncates toward zero, as C++ does: -7 / 2 gives -3. A zero divisor is reported as a script
// error, and the caller still gets a value to go on with.
inline int32_t divI32(KlyExecutionFrame* frame, int32_t l, int32_t r)
{
    if (r == 0)
    {
        KlyActionInterpreterImpl::reportScriptError("Division by zero.", frame);
        return kDivZeroI32;
    }
    // The true quotient, 2147483648, does not fit an int32_t, and the division would be undefined
    // behaviour. INT32_MIN is the wrapped result, the same one eNegateI32 gives for this value.
    if (l == INT32_MIN && r == -1)
        return INT32_MIN;
    return l / r;
}

// The result takes the sign of the left operand: -7 modulo 3 gives -1. A zero divisor is handled
// as in divI32, with the same substitute value.
inline int32_t modI32(KlyExecutionFrame* frame, int32_t l, int32_t r)
{
    if (r == 0)
    {
        KlyActionInterpreterImpl::reportScriptError("Division by zero.", frame);
        return kDivZeroI32;
    }
    // Every integer leaves remainder 0 here, and answering early keeps INT32_MIN % -1, which is
    // undefined behaviour, from being evaluated.
    if (r == -1)
        return 0;
    return l % r;
}

inline float divFloat(KlyExecutionFrame* frame, float l, float r)
{
    // Negative zero compares equal to 0.0f, so it takes this branch too. The substitute is
    // positive whatever the sign of l.
    if (r == 0.0f)
    {
        KlyActionInterpreterImpl::reportScriptError("Division by zero.", frame);
        return HUGE_VALF;
    }
    return l / r;
}

// Takes right into the second scratch string, then left into the first;
// both are emptied afterwards.
template <typename Op>
inline void stringBinary(KlyExecutionFrame* frame, Op op, char const* name, char const* message)
{
    Stack& s = operands(frame);
    String& left = *frame->scratchString;
    String& right = *frame->scratchString2;
    bool ok = popObject(s, KLY_TYPE_STRING, &right) && popObject(s, KLY_TYPE_STRING, &left);
    // op sees the strings only when both pops worked. If just the right one was popped, it is gone
    // from the stack and is discarded by the clear below.
    bool result = ok && op(left, right);
    left.clear();
    right.clear();
    if (ok)
        ok = pushBool(s, result);
    fail(frame, ok, name, message);
}

// Folds only A to Z and compares every other character by its exact code, so accented letters that
// differ in case count as different.
inline bool equalIgnoringAsciiCase(String const& a, String const& b)
{
    // Folding an ASCII letter does not change how much room it takes, so strings of different size
    // cannot match.
    if (a.getSize() != b.getSize())
        return false;
    String::iterator_t ia;
    String::iterator_t ib;
    bool moreA = a.initIteration(ia, 0);
    bool moreB = b.initIteration(ib, 0);
    unsigned ca = 0;
    unsigned cb = 0;
    while (moreA && moreB)
    {
        bool gotA = a.nextUnicode(ia, ca);
        bool gotB = b.nextUnicode(ib, cb);
        // One string ran out before the other.
        if (gotA != gotB)
            return false;
        // Both ended at the same step without a mismatch.
        if (!gotA)
            return true;
        // Upper and lower case ASCII letters lie 0x20 apart: 'A' is 0x41 and becomes 0x61, 'a'.
        if (ca >= 'A' && ca <= 'Z')
            ca += 0x20;
        if (cb >= 'A' && cb <= 'Z')
            cb += 0x20;
        if (ca != cb)
            return false;
    }
    // Reached only when at least one iteration did not start, since the loop itself leaves by
    // return. The strings are then equal only if neither started.
    return moreA == moreB;
}

} // namespace

// expr may use l, r and the frame f, which the division helpers need for their error report; the
// cast to void quiets the unused parameter warning elsewhere. The lambda's return type follows
// expr: l > r makes it bool, divI32 makes it int32_t.
#define KLY_I32_OP(opname, trace, message, expr)                                                             \
    void kly_op_##opname(KlyExecutionFrame* frame)                                                            \
    {                                                                                                         \
        binary<I32Kind>(                                                                                      \
            frame, [](KlyExecutionFrame* f, int32_t l, int32_t r) { (void)f; return expr; }, trace, message); \
    }
// Same pattern with float operands. A sum stays a float, while a comparison makes the lambda
// return bool.
#define KLY_FLOAT_OP(opname, trace, message, expr)                                                        \
    void kly_op_##opname(KlyExecutionFrame* frame)                                                         \
    {                                                                                                      \
        binary<FloatKind>(                                                                                 \
            frame, [](KlyExecutionFrame* f, float l, float r) { (void)f; return expr; }, trace, message); \
    }
// The operands arrive as raw bytes that may hold values other than 0 and 1, so an expr has to test
// them against 0. Both are values already by then, so || and && here skip no script code.
#define KLY_BOOL_OP(opname, trace, message, expr)                                                             \
    void kly_op_##opname(KlyExecutionFrame* frame)                                                             \
    {                                                                                                          \
        binary<BoolKind>(                                                                                      \
            frame, [](KlyExecutionFrame* f, uint8_t l, uint8_t r) { (void)f; return expr; }, trace, message); \
    }

// The body is shared through opAddI32, so a change to integer addition belongs there; eLessThanI32
// is built the same way with opLessThanI32.
void kly_op_eAddI32(KlyExecutionFrame* frame)
{
    opAddI32(frame);
}
// The integer forms compute in uint32_t because signed overflow is undefined while unsigned
// arithmetic wraps: 0x80000000 - 1 gives the bits 0x7FFFFFFF. Division and modulo have cases of
// their own and go through the helpers above.
KLY_FLOAT_OP(eAddFloat, "Add", "Failed to execute addition.", l + r)
KLY_I32_OP(eSubI32, "Sub", "Failed to execute subtraction.", wrap(uint32_t(l) - uint32_t(r)))
KLY_FLOAT_OP(eSubFloat, "Sub", "Failed to execute subtraction.", l - r)
KLY_I32_OP(eMulI32, "Mul", "Failed to execute multiplication.", wrap(uint32_t(l) * uint32_t(r)))
KLY_FLOAT_OP(eMulFloat, "Mul", "Failed to execute multiplication.", l * r)
KLY_I32_OP(eDivI32, "Div", "Failed to execute division.", divI32(f, l, r))
KLY_FLOAT_OP(eDivFloat, "Div", "Failed to execute division.", divFloat(f, l, r))
KLY_I32_OP(eModuloI32, "Modulo", "Failed to execute modulo operation.", modI32(f, l, r))

void kly_op_eLessThanI32(KlyExecutionFrame* frame)
{
    opLessThanI32(frame);
}
// By the rules of IEEE floats, a NaN on either side makes each of these ordered comparisons false.
KLY_FLOAT_OP(eLessThanFloat, "LessThan", "Failed to execute 'less than' comparison.", l < r)
KLY_I32_OP(eGreaterThanI32, "greaterThan", "Failed to execute 'greater than' comparison.", l > r)
KLY_FLOAT_OP(eGreaterThanFloat, "greaterThan", "Failed to execute 'greater than' comparison.", l > r)
KLY_I32_OP(eLessThanEqualI32, "lessThanEqual", "Failed to execute 'less than equal' comparison.", l <= r)
KLY_FLOAT_OP(eLessThanEqualFloat, "lessThanEqual", "Failed to execute 'less than equal' comparison.", l <= r)
KLY_I32_OP(eGreaterThanEqualI32, "greaterThanEqual", "Failed to execute 'greater than equal' comparison.", l >= r)
KLY_FLOAT_OP(eGreaterThanEqualFloat, "greaterThanEqual", "Failed to execute 'greater than equal' comparison.",
             l >= r)

KLY_BOOL_OP(eOr, "Or", "Failed to execute 'logical or' operation.", l != 0 || r != 0)
KLY_BOOL_OP(eAnd, "And", "Failed to execute 'logical and' operation.", l != 0 && r != 0)
// Truth values: any non-zero byte is true.
KLY_BOOL_OP(eEqualBool, "Equal", "Failed to compare values.", (l != 0) == (r != 0))
KLY_I32_OP(eEqualIntegerI32, "Equal", "Failed to compare values.", l == r)
KLY_FLOAT_OP(eEqualFloat, "Equal", "Failed to compare values.", l == r)

void kly_op_eLessThanString(KlyExecutionFrame* frame)
{
    // The sign of compare carries the order; the four ordering operations differ only in how they
    // test it against 0.
    stringBinary(
        frame, [](String const& l, String const& r) { return l.compare(r) < 0; }, "LessThanString",
        "Failed to execute 'less than' string comparison.");
}

void kly_op_eGreaterThanString(KlyExecutionFrame* frame)
{
    stringBinary(
        frame, [](String const& l, String const& r) { return l.compare(r) > 0; }, "GreaterThanString",
        "Failed to execute 'greater than' string comparison.");
}

void kly_op_eLessThanEqualString(KlyExecutionFrame* frame)
{
    stringBinary(
        frame, [](String const& l, String const& r) { return l.compare(r) <= 0; }, "LessThanEqualString",
        "Failed to execute 'less than equal' string comparison.");
}

void kly_op_eGreaterThanEqualString(KlyExecutionFrame* frame)
{
    stringBinary(
        frame, [](String const& l, String const& r) { return l.compare(r) >= 0; }, "GreaterThanEqualString",
        "Failed to execute 'greater than equal' string comparison.");
}

void kly_op_eEqualString(KlyExecutionFrame* frame)
{
    stringBinary(
        frame, [](String const& l, String const& r) { return l.equals(r); }, "EqualString",
        "Failed to compare strings.");
}

void kly_op_eEqualStringIgnoreCaseASCII(KlyExecutionFrame* frame)
{
    stringBinary(frame, equalIgnoringAsciiCase, "EqualStringIgnoreCaseASCII",
                 "Failed to compare string values ignoring case.");
}

// Subtracts from unsigned zero, so INT32_MIN maps to itself instead of overflowing, and 5 becomes
// 0xFFFFFFFB, which is -5.
void kly_op_eNegateI32(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    int32_t v = 0;
    bool ok = popI32(s, v) && pushI32(s, wrap(0u - uint32_t(v)));
    fail(frame, ok, "Negate", "Failed to execute negation.");
}

void kly_op_eNegateFloat(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    float v = 0;
    bool ok = popFloat(s, v);
    if (ok)
    {
        uint32_t bits;
        memcpy(&bits, &v, 4);
        // Flipping the sign bit turns 1.0f, 0x3F800000, into 0xBF800000, and also turns 0.0f into
        // -0.0f, which 0 - v would not. The memcpy calls reach the bits without breaking the
        // aliasing rules.
        bits ^= 0x80000000u;
        memcpy(&v, &bits, 4);
        ok = pushFloat(s, v);
    }
    fail(frame, ok, "Negate", "Failed to execute negation.");
}

// Any non-zero byte counts as true, so 2 gives false; the pushed value is a proper bool.
void kly_op_eNot(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint8_t v = 0;
    bool ok = popBool(s, v) && pushBool(s, v == 0);
    fail(frame, ok, "Not", "Failed to execute 'not' operation.");
}

void kly_op_eEqualData(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    KlyChunkData& left = *frame->scratchData;
    KlyChunkData& right = *frame->scratchData2;
    uint32_t type = 0;
    // The type comes from the code: only a type held as data pops into the
    // scratch data objects (a number would be written over them).
    bool ok = codeU32(frame, type) && s.Scalar_HoldsData(type) && popObject(s, type, &right) &&
              popObject(s, type, &left);
    // Must be computed before the two Clear calls, which also run after a failed pop so that no
    // data lingers in the frame's scratch objects.
    bool equal = ok && left == right;
    left.Clear();
    right.Clear();
    if (ok)
        ok = pushBool(s, equal);
    fail(frame, ok, "EqualData", "Failed to compare data.");
}

// The type id lies on top, then the size, then the right and left values. Bytes are compared, not
// numbers: for a float type 0.0 and -0.0 differ here, though eEqualFloat finds them equal. Sizes
// above 8 are refused because the local buffers hold 8 bytes.
void kly_op_eEqualOther(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    uint32_t type = 0;
    uint32_t size = 0;
    uint8_t right[8] = {0};
    uint8_t left[8] = {0};
    // A size of 0 names no value the stack could hold.
    bool ok = popU32(s, type) && popU32(s, size) && size != 0 && size <= 8 && popValue(s, type, right, size) &&
              popValue(s, type, left, size);
    if (ok)
        ok = pushBool(s, memcmp(left, right, size) == 0);
    fail(frame, ok, "EqualOther", "Failed to compare values.");
}

// Builds the result in the left scratch string: "ab" and "cd" leave "abcd" there. With an empty
// right operand, append is skipped and left is already the result.
void kly_op_eConcatenateStrings(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    String& left = *frame->scratchString;
    String& right = *frame->scratchString2;
    bool ok = popObject(s, KLY_TYPE_STRING, &right) && popObject(s, KLY_TYPE_STRING, &left) &&
              (right.isEmpty() || left.append(right));
    fail(frame, ok, "ConcatenateStrings", "Failed to concatenate strings.");
    if (ok)
        pushObject(s, KLY_TYPE_STRING, &left);
    left.clear();
    right.clear();
}
