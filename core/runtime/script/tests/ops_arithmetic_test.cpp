// Arithmetic, comparisons, logic, equality and concatenation.
#include "script_test_support.h"

#include <cmath>
#include <limits>

using namespace scripttest;

namespace {

// One binary operation: the left operand is pushed first, so the right one lies on top when the
// operation runs.
struct I32Case
{
    char const* op;
    int32_t left, right, result;
    bool divisionByZero;
};

// Results wrap at 32 bits: Max + 1 gives Min, and 65536 * 65536 = 2^32 gives 0. Division truncates
// toward zero (-7 / 2 = -3) and the remainder takes the sign of the left operand (-7 % 2 = -1, 7 %
// -2 = 1). A zero divisor gives Max and a report; Min / -1, whose quotient does not fit, gives Min
// with remainder 0 and no report.
TEST(ArithmeticOps, IntegerArithmetic)
{
    int32_t const Min = std::numeric_limits<int32_t>::min();
    int32_t const Max = std::numeric_limits<int32_t>::max();
    I32Case const cases[] = {
        {"eAddI32", 2, 3, 5, false},
        {"eAddI32", Max, 1, Min, false},
        {"eSubI32", Min, 1, Max, false},
        {"eMulI32", 65536, 65536, 0, false},
        {"eMulI32", -3, 7, -21, false},
        {"eDivI32", 7, 2, 3, false},
        {"eDivI32", -7, 2, -3, false},
        {"eDivI32", 5, 0, Max, true},
        {"eDivI32", Min, -1, Min, false},
        {"eModuloI32", -7, 2, -1, false},
        {"eModuloI32", 7, -2, 1, false},
        {"eModuloI32", 5, 0, Max, true},
        {"eModuloI32", Min, -1, 0, false},
    };
    for (I32Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        // The 99 is pushed behind the operation to show that the script goes on, also after a
        // division by zero. Two values must then lie on the stack: the result and this marker.
        EXPECT_TRUE(core.run(ScriptAssembler().pushInt(c.left).pushInt(c.right).op(c.op).pushInt(99)));
        ASSERT_EQ(2u, core.depth()) << c.op << " " << c.left << " " << c.right;
        // Drops the marker so that the result is on top for the pop.
        core.cutTo(1);
        int32_t v = 0;
        ASSERT_TRUE(core.popI32(v));
        EXPECT_EQ(c.result, v) << c.op << " " << c.left << " " << c.right;
        EXPECT_EQ(c.divisionByZero ? "Division by zero." : "", lastScriptError(reports)) << c.op;
    }
}

// A zero divisor gives positive infinity whatever the signs are, so -5 / 0, 1 / -0 and 0 / 0 all
// differ from the IEEE results of negative infinity, negative infinity and NaN. A NaN divisor is
// not zero: it yields NaN and no report.
TEST(ArithmeticOps, FloatArithmeticAndDivisionByZero)
{
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        char const* op;
        float left, right, result;
        bool divisionByZero;
    } const cases[] = {
        {"eAddFloat", 1.5f, 2.25f, 3.75f, false}, {"eSubFloat", 1.0f, 3.0f, -2.0f, false},
        {"eMulFloat", 1.5f, -2.0f, -3.0f, false}, {"eDivFloat", 1.0f, 4.0f, 0.25f, false},
        {"eDivFloat", 5.0f, 0.0f, inf, true},     {"eDivFloat", -5.0f, 0.0f, inf, true},
        {"eDivFloat", 1.0f, -0.0f, inf, true},    {"eDivFloat", 0.0f, 0.0f, inf, true},
        {"eDivFloat", 1.0f, nan, nan, false},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        EXPECT_TRUE(core.run(ScriptAssembler().pushFloat(c.left).pushFloat(c.right).op(c.op)));
        float v = 0;
        ASSERT_TRUE(core.popFloat(v)) << c.op;
        // NaN is unequal to itself, so comparing it with EXPECT_EQ would fail even for the right
        // result.
        if (std::isnan(c.result))
            EXPECT_TRUE(std::isnan(v)) << c.op;
        else
            EXPECT_EQ(c.result, v) << c.op << " " << c.left << " " << c.right;
        EXPECT_EQ(c.divisionByZero ? "Division by zero." : "", lastScriptError(reports)) << c.op;
    }
}

// With a NaN on either side each of these comparisons is false, even "less than or equal" and
// equality of NaN with itself. The two zeros count as equal although their bits differ.
TEST(ArithmeticOps, ComparisonsAndNaN)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        char const* op;
        bool floats;
        // Integer rows share these float fields; their values are small whole numbers, which a
        // float holds exactly, so the cast back to int32_t loses nothing.
        float left, right;
        bool result;
    } const cases[] = {
        {"eLessThanI32", false, -2, 1, true},         {"eLessThanI32", false, 1, 1, false},
        {"eGreaterThanI32", false, 3, -3, true},      {"eLessThanEqualI32", false, 1, 1, true},
        {"eGreaterThanEqualI32", false, 0, 1, false}, {"eEqualIntegerI32", false, 4, 4, true},
        {"eLessThanFloat", true, 1, 2, true},         {"eLessThanFloat", true, nan, 2, false},
        {"eGreaterThanFloat", true, 2, nan, false},   {"eLessThanEqualFloat", true, nan, nan, false},
        {"eGreaterThanEqualFloat", true, nan, 1, false}, {"eEqualFloat", true, nan, nan, false},
        {"eEqualFloat", true, 0.0f, -0.0f, true},     {"eGreaterThanEqualFloat", true, 2, 2, true},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        ScriptAssembler a;
        if (c.floats)
            a.pushFloat(c.left).pushFloat(c.right);
        else
            a.pushInt(int32_t(c.left)).pushInt(int32_t(c.right));
        EXPECT_TRUE(core.run(a.op(c.op)));
        // Starts as the opposite of the expected value, so a pop that writes nothing cannot pass.
        bool v = !c.result;
        ASSERT_TRUE(core.popBool(v)) << c.op;
        EXPECT_EQ(c.result, v) << c.op << " " << c.left << " " << c.right;
    }
}

// Ordering goes by character code, so "B" (0x42) comes before "a" (0x61). Ignoring case covers
// only the ASCII letters: the two-byte forms of Ä and ä stay different, and so do '[' (0x5B) and
// '{' (0x7B), which lie 0x20 apart just like a letter and its other case. Folding by that bit
// alone would make them equal.
TEST(ArithmeticOps, StringComparisonsAndEquality)
{
    struct Case
    {
        char const* op;
        char const* left;
        char const* right;
        bool result;
    } const cases[] = {
        {"eLessThanString", "a", "b", true},
        {"eLessThanString", "B", "a", true},
        {"eGreaterThanString", "ab", "a", true},
        {"eLessThanString", "", "a", true},
        {"eLessThanEqualString", "a", "a", true},
        {"eGreaterThanEqualString", "a", "b", false},
        {"eEqualString", "abc", "abc", true},
        {"eEqualString", "abc", "abd", false},
        {"eEqualStringIgnoreCaseASCII", "ABC", "abc", true},
        {"eEqualStringIgnoreCaseASCII", "\xC3\x84", "\xC3\xA4", false},
        {"eEqualStringIgnoreCaseASCII", "abc", "abcd", false},
        {"eEqualStringIgnoreCaseASCII", "", "", true},
        {"eEqualStringIgnoreCaseASCII", "a[", "A{", false},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        EXPECT_TRUE(core.run(ScriptAssembler().pushString(c.left).pushString(c.right).op(c.op)));
        bool v = !c.result;
        ASSERT_TRUE(core.popBool(v)) << c.op;
        EXPECT_EQ(c.result, v) << c.op << " '" << c.left << "' '" << c.right << "'";
        // The operation takes both strings and leaves just the boolean, which has been popped by
        // now.
        EXPECT_EQ(0u, core.depth());
    }
}

TEST(ArithmeticOps, UnaryAndLogicalOperations)
{
    ScriptCore core;
    // The positive counterpart of the smallest integer does not fit into 32 bits, so negation
    // wraps back to the same value.
    ASSERT_TRUE(core.run(ScriptAssembler().pushInt(std::numeric_limits<int32_t>::min()).op("eNegateI32")));
    int32_t i = 0;
    ASSERT_TRUE(core.popI32(i));
    EXPECT_EQ(std::numeric_limits<int32_t>::min(), i);
    ASSERT_TRUE(core.run(ScriptAssembler().pushFloat(0.0f).op("eNegateFloat")));
    float f = 0;
    ASSERT_TRUE(core.popFloat(f));
    // Negating 0 must give -0. An equality check could not tell the two zeros apart, so the sign
    // bit is tested; computing 0 - x instead would give +0 and fail.
    EXPECT_TRUE(std::signbit(f));
    struct Case
    {
        char const* op;
        // Any nonzero byte counts as true. The pair 1 and 2 shows it: a bitwise "and" would give
        // 0, while eAnd must give true, and eEqualBool must find 2 and 1 equal.
        uint8_t left, right;
        bool result;
    } const cases[] = {{"eOr", 1, 0, true}, {"eOr", 0, 0, false}, {"eAnd", 1, 2, true}, {"eAnd", 2, 0, false},
                       {"eEqualBool", 2, 1, true}, {"eEqualBool", 0, 1, false}};
    for (Case const& c : cases)
    {
        ScriptCore k;
        // Raw bytes above 1 come from outside the byte code.
        ASSERT_TRUE(k.stack().Scalar_PushValue(KLY_TYPE_BOOL, &c.left, 1));
        ASSERT_TRUE(k.stack().Scalar_PushValue(KLY_TYPE_BOOL, &c.right, 1));
        EXPECT_TRUE(k.run(ScriptAssembler().op(c.op)));
        bool v = !c.result;
        ASSERT_TRUE(k.popBool(v)) << c.op;
        EXPECT_EQ(c.result, v) << c.op << " " << int(c.left) << " " << int(c.right);
        // Both operands are taken, also when the left one decides.
        EXPECT_EQ(0u, k.depth()) << c.op;
    }
    ASSERT_TRUE(core.run(ScriptAssembler().pushBool(false).op("eNot")));
    // Starts as false, the opposite of what eNot must deliver.
    bool b = false;
    ASSERT_TRUE(core.popBool(b));
    EXPECT_TRUE(b);
}

// Operands are taken from the top down, and a failing operation does not put back what it has
// already taken. For eAddI32 on an int below a float, the float on top is refused and both values
// stay; with the float below, the int is already gone when the float is refused, so one value
// stays.
TEST(ArithmeticOps, OperandsOfTheWrongKindFail)
{
    struct Case
    {
        ScriptAssembler script;
        char const* error;
        // Number of values on the stack after the failure.
        unsigned left;
    };
    std::vector<Case> cases;
    cases.push_back({ScriptAssembler().pushInt(1).pushFloat(1).op("eAddI32"), "Failed to execute addition.", 2});
    cases.push_back({ScriptAssembler().pushFloat(1).pushInt(1).op("eAddI32"), "Failed to execute addition.", 1});
    cases.push_back({ScriptAssembler().pushInt(1).op("eNot"), "Failed to execute 'not' operation.", 1});
    cases.push_back({ScriptAssembler().pushString("a").pushInt(1).op("eGreaterThanEqualString"),
                     "Failed to execute 'greater than equal' string comparison.", 2});
    cases.push_back({ScriptAssembler().pushInt(1).pushString("a").op("eConcatenateStrings"),
                     "Failed to concatenate strings.", 1});
    // eEqualOther takes the type and then the size from the top before it looks at the values.
    // Sizes 0 and 9 are refused for a 32-bit integer, which leaves the two compared values in
    // place.
    cases.push_back({ScriptAssembler().pushInt(1).pushInt(1).pushInt(0).pushInt(KLY_TYPE_INT32).op("eEqualOther"),
                     "Failed to compare values.", 2});
    cases.push_back({ScriptAssembler().pushInt(1).pushInt(1).pushInt(9).pushInt(KLY_TYPE_INT32).op("eEqualOther"),
                     "Failed to compare values.", 2});
    // Data compared as a type that is not held as data: the operands stay.
    cases.push_back({ScriptAssembler().pushInt(4).pushInt(4).op("eEqualData").u32(KLY_TYPE_INT32),
                     "Failed to compare data.", 2});
    cases.push_back({ScriptAssembler().pushString("a").pushString("a").op("eEqualData").u32(KLY_TYPE_STRING),
                     "Failed to compare data.", 2});
    // Data from the code pushed as a type that is not held as data.
    cases.push_back({ScriptAssembler().op("ePushData").u32(KLY_TYPE_CLOSURE).data({1, 2, 3, 4, 5, 6, 7, 8}),
                     "Failed to push data onto the stack.", 0});
    cases.push_back({ScriptAssembler().op("ePushData").u32(KLY_TYPE_STRING).data({0x61, 0}),
                     "Failed to push data onto the stack.", 0});
    // The integer is refused as data and remains on the stack.
    cases.push_back({ScriptAssembler().pushInt(4).op("ePopData").u32(KLY_TYPE_INT32),
                     "Failed to pop data from the stack.", 1});
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        // A failed operation still makes run answer true, so the failure shows only in the report
        // and in the stack depth.
        EXPECT_TRUE(core.run(c.script));
        EXPECT_EQ(c.error, lastScriptError(reports)) << klytest::disassembleScript(c.script.code());
        EXPECT_EQ(c.left, core.depth()) << klytest::disassembleScript(c.script.code());
    }
}

// One core serves all scripts here, so each result is popped before the next script runs.
TEST(ArithmeticOps, EqualOtherDataAndConcatenation)
{
    ScriptCore core;
    ASSERT_TRUE(core.run(
        ScriptAssembler().pushInt(7).pushInt(7).pushInt(4).pushInt(KLY_TYPE_INT32).op("eEqualOther")));
    bool b = false;
    ASSERT_TRUE(core.popBool(b));
    EXPECT_TRUE(b);
    ScriptAssembler data;
    data.op("ePushData").u32(KLY_TYPE_DATA).data({1, 2}).op("ePushData").u32(KLY_TYPE_DATA).data({1, 2});
    data.op("eEqualData").u32(KLY_TYPE_DATA);
    ASSERT_TRUE(core.run(data));
    ASSERT_TRUE(core.popBool(b));
    EXPECT_TRUE(b);
    // The first two bytes agree, so only the differing length can make the comparison false.
    ASSERT_TRUE(core.run(ScriptAssembler()
                             .op("ePushData").u32(KLY_TYPE_DATA).data({1, 2})
                             .op("ePushData").u32(KLY_TYPE_DATA).data({1, 2, 3})
                             .op("eEqualData").u32(KLY_TYPE_DATA)));
    ASSERT_TRUE(core.popBool(b));
    EXPECT_FALSE(b);
    // Covers an empty string on either side and on both; the left operand comes first in the
    // result, so "ab" and "cd" give "abcd".
    for (auto const& c : std::vector<std::vector<std::string>>{{"ab", "cd"}, {"", "x"}, {"x", ""}, {"", ""}})
    {
        ASSERT_TRUE(core.run(ScriptAssembler().pushString(c[0]).pushString(c[1]).op("eConcatenateStrings")));
        std::string s;
        ASSERT_TRUE(core.popString(s));
        EXPECT_EQ(c[0] + c[1], s);
    }
}

} // namespace
