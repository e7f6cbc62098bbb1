// Format strings, number texts, substring indexes and colours from a script
// through the built-in functions that need no core, on a parameter stack of
// their own.
//
// Input: records of (selector byte, then the arguments the selected
// function takes: words for integers and floats, a length byte and that
// many bytes for a text, a byte for a bool).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "KlyBuiltinFunctions.h"
#include "KlyFuzzInput.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

namespace {

// Reads straight from the base's read position p and remaining count n, which have to move
// together.
struct Input : klytest::FuzzInput
{
    std::string text()
    {
        size_t len = byte();
        // A length byte beyond the end takes what is left: length 200 with 3 bytes remaining gives
        // a text of 3 bytes, so p never passes the end of the input.
        if (len > n)
            len = n;
        std::string s(reinterpret_cast<char const*>(p), len);
        p += len;
        n -= len;
        return s;
    }
};

// The word goes onto the stack bit for bit, so 0xFFFFFFFF becomes the integer -1.
void pushI32(KlyParameterStackImpl& s, uint32_t v)
{
    s.Scalar_PushValue(KLY_TYPE_INT32, &v, 4);
}
// Takes the bit pattern, not a number, so that infinities, NaNs and denormals are reachable:
// 0x7F800000 is positive infinity.
void pushFloat(KlyParameterStackImpl& s, uint32_t bits)
{
    s.Scalar_PushValue(KLY_TYPE_FLOAT, &bits, 4);
}
void pushBool(KlyParameterStackImpl& s, uint8_t v)
{
    // Only the lowest bit counts, which keeps the stored byte at 0 or 1: 6 gives 0 and 7 gives 1.
    uint8_t b = v & 1u;
    s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
}
void pushText(KlyParameterStackImpl& s, std::string const& t)
{
    // Texts end at their first NUL, as script texts do.
    kly::container::String str;
    str.fromUTF8(t.c_str());
    s.Scalar_PushObject(KLY_TYPE_STRING, &str);
}

// Empties the stack from the top. A text has to leave as an object, into a String that then
// releases it; the rest leaves as plain bytes.
void clear(KlyParameterStackImpl& s)
{
    while (s.GetLength() > 0)
    {
        unsigned type = 0;
        s.GetTypeId(s.GetLength() - 1, type);
        if (type == KLY_TYPE_STRING)
        {
            kly::container::String t;
            s.Scalar_PopObject(type, &t);
            continue;
        }
        uint64_t b = 0;
        // A refused pop leaves the length as it was, so without the break the loop would not end.
        if (!s.Scalar_PopValue(type, &b, type == KLY_TYPE_BOOL ? 1 : 4))
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // The type manager is shared by all runs, while the stack is new in each.
    static KlyTypeManagerImpl types;
    KlyParameterStackImpl stack(types);
    Input in{{data, size}};
    // The position of a name is the case label that pushes its arguments, so the list and the
    // switch have to change together.
    static char const* const names[] = {"format_int", "format_float", "formatInteger", "formatFloat",
                                        "string2int", "string2float", "substring", "string2string",
                                        "hsba2color", "rgba2color", "color2string", "character2unicode",
                                        "getTextLength", "int2string", "float2string", "round",
                                        "nearbyint", "trunc", "abs", "atan2i"};
    unsigned const count = sizeof(names) / sizeof(names[0]);
    // At most 64 calls, so that a long input cannot make a run arbitrarily slow.
    for (int calls = 0; in.n > 0 && calls < 64; ++calls)
    {
        // For example, byte 25 gives 25 % 20 = 5, string2float, which takes a single text.
        unsigned which = in.byte() % count;
        switch (which)
        {
        case 0:
            // Arguments are pushed in declared order, as the function expects the last one on top.
            pushText(stack, in.text());
            pushI32(stack, in.word());
            break;
        case 1:
            pushText(stack, in.text());
            pushBool(stack, in.byte());
            pushFloat(stack, in.word());
            break;
        case 2:
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            pushBool(stack, in.byte());
            pushBool(stack, in.byte());
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            break;
        case 3:
            for (int i = 0; i < 4; ++i)
                pushI32(stack, in.word());
            pushBool(stack, in.byte());
            pushBool(stack, in.byte());
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            pushFloat(stack, in.word());
            break;
        case 4:
        case 5:
        case 11:
        case 12:
            pushText(stack, in.text());
            break;
        case 6:
            pushText(stack, in.text());
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            break;
        case 7:
            pushText(stack, in.text());
            pushI32(stack, in.word());
            break;
        case 8:
        case 9:
            for (int i = 0; i < 4; ++i)
                pushI32(stack, in.word());
            break;
        case 10:
        {
            uint32_t c = in.word();
            stack.Scalar_PushValue(KLY_TYPE_COLOR, &c, 4);
            break;
        }
        case 13:
        case 18:
            pushI32(stack, in.word());
            break;
        case 19:
            pushI32(stack, in.word());
            pushI32(stack, in.word());
            break;
        default:
            // Covers 14 to 17: float2string, round, nearbyint and trunc, with one float each.
            pushFloat(stack, in.word());
            break;
        }
        // The found function is called at once, so every name in the list has to be a registered
        // built-in, and one that accepts a null target.
        klyFindBuiltin(names[which])(nullptr, stack);
        // Removes the result, or arguments the function refused, so that the next call finds
        // nothing but its own arguments.
        clear(stack);
    }
    clear(stack);
    return 0;
}
