// The built-in script functions on a parameter stack of their own: each
// gets its arguments pushed in declared order and leaves its result.

// The references of the formats are the C99 printf of the mingw runtime,
// as the formatter's own "%f", "%e" and "%g" are.
#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
#define __USE_MINGW_ANSI_STDIO 1
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KlyBuiltinFormat.h"
#include "KlyBuiltinFunctions.h"
#include "KlyTestMemory.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "system/KlyTime.h"
#include "types/KlyTypeIds.h"

namespace {

using kly::container::String;

// While one of these lives, every report raised through KlyReport is kept as a line of text for
// the test to compare. The list is static because the callback is a static function with no object
// to reach. Two objects alive at once would share it: the second empties it, and whichever dies
// first removes the callback for both.
struct Reports
{
    Reports() { KlyReport::setReporterCallback(KlyReporterFunctor(&Reports::on)); all().clear(); }
    // Puts an empty functor back, so that reports raised after the test no longer land in the
    // list.
    ~Reports() { KlyReport::setReporterCallback(KlyReporterFunctor()); }
    static std::vector<std::string>& all()
    {
        static std::vector<std::string> r;
        return r;
    }
    static void on(KlyReportMsgData const& r)
    {
        // Gives "type sender: text" with the type as a number, which is why the expected lines of
        // the deprecation tests begin with "3 ".
        all().push_back(std::to_string(static_cast<int>(r.type)) + " " + r.sender.getUTF8() + ": " + r.text.getUTF8());
    }
};

// Fixture with a fresh stack for each test. The push helpers return void because gtest's ASSERT
// macros need that; a failed one leaves only the helper, and the test goes on. The pop helpers
// return a value, so they use EXPECT and start from an odd marker value that a failed pop leaves
// to be seen.
class Builtins : public ::testing::Test
{
protected:
    Builtins() : stack(types) {}
    // Empties what a test left behind, from the top down, so that a test that stopped early still
    // gives its strings back.
    ~Builtins() override
    {
        while (stack.GetLength() > 0)
        {
            unsigned t = 0;
            stack.GetTypeId(stack.GetLength() - 1, t);
            if (t == KLY_TYPE_STRING)
            {
                String s;
                // A string is an object, not plain bytes, so it has to be popped into a String,
                // whose destructor then releases it.
                stack.Scalar_PopObject(t, &s);
            }
            else
            {
                uint64_t b = 0;
                // The size of the value is not looked up: 8, 4 and 1 bytes are tried until one pop
                // succeeds. The loop ends only with an empty stack, so a leftover of a new type
                // has to fit one of these sizes or get a branch of its own.
                stack.Scalar_PopValue(t, &b, 8) || stack.Scalar_PopValue(t, &b, 4) || stack.Scalar_PopValue(t, &b, 1);
            }
        }
    }

    void i32(int32_t v) { ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_INT32, &v, 4)); }
    void f32(float v) { ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_FLOAT, &v, 4)); }
    void b8(bool v)
    {
        uint8_t b = v ? 1 : 0;
        ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1));
    }
    void str(char const* v)
    {
        String s(v);
        ASSERT_TRUE(stack.Scalar_PushObject(KLY_TYPE_STRING, &s));
    }
    void color(uint32_t v) { ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_COLOR, &v, 4)); }

    // Finds the function by its script name, so the lookup is tested along with the function. The
    // arguments must already be on the stack, the last declared one on top. An unknown name fails
    // here but returns only from this helper, leaving the arguments where they are.
    void call(char const* name)
    {
        KlyUserActionFunction f = klyFindBuiltin(name);
        ASSERT_NE(f, nullptr) << name;
        f(nullptr, stack);
    }
    std::string popString()
    {
        String s;
        EXPECT_TRUE(stack.Scalar_PopObject(KLY_TYPE_STRING, &s));
        // An empty String becomes an empty std::string without asking for its text, so "" stands
        // both for an empty result and for a failed pop; the EXPECT above tells them apart.
        return s.isEmpty() ? std::string() : std::string(s.getUTF8());
    }
    int32_t popI32()
    {
        int32_t v = 0x55555555;
        EXPECT_TRUE(stack.Scalar_PopValue(KLY_TYPE_INT32, &v, 4));
        return v;
    }
    float popFloat()
    {
        float v = -1234.5f;
        EXPECT_TRUE(stack.Scalar_PopValue(KLY_TYPE_FLOAT, &v, 4));
        return v;
    }
    // Gives the exact bits of the float, for results that must match to the last digit. Unlike ==,
    // this tells -0.0 from 0.0. The copy through memcpy avoids reading a float through an integer
    // pointer.
    uint32_t popFloatBits()
    {
        float v = popFloat();
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    }
    uint32_t popColor()
    {
        uint32_t v = 0x55555555;
        EXPECT_TRUE(stack.Scalar_PopValue(KLY_TYPE_COLOR, &v, 4));
        return v;
    }
    bool popBool()
    {
        uint8_t v = 7;
        EXPECT_TRUE(stack.Scalar_PopValue(KLY_TYPE_BOOL, &v, 1));
        return v != 0;
    }

    // Must stay declared before the stack: members are built in this order and the stack's
    // constructor takes the type manager. They are destroyed in reverse, so the manager also
    // outlives the stack.
    KlyTypeManagerImpl types;
    KlyParameterStackImpl stack;
};

// Compares each name with all those before it, so a duplicate is found wherever it stands. The
// first and last names are pinned as well, which catches an entry added at either end or a count
// that no longer matches the table.
TEST_F(Builtins, TableHoldsTheFiftySevenNamesOnce)
{
    KlyCoreBuiltin const* table = klyBuiltinFunctions();
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
    {
        ASSERT_NE(table[i].implementation, nullptr);
        for (unsigned j = 0; j < i; ++j)
            EXPECT_STRNE(table[i].name, table[j].name);
    }
    EXPECT_STREQ(table[0].name, "language");
    EXPECT_STREQ(table[KlyCoreBuiltinCount - 1].name, "has_list_window");
}

// One call of formatInteger, with the fields in the order the arguments are pushed. A null
// expected text means that only the length of the result is checked.
struct IntFormatCase
{
    int32_t minLen, maxLen;
    bool showAbs, alwaysSign;
    int32_t fill, base, value;
    char const* expected;
};

TEST_F(Builtins, FormatIntegerCasesAndDeprecationReport)
{
    // The lengths count the sign: 42 with a forced sign, zero fill and minimum 5 is "+0042", and
    // -2147483648 needs 11 places, so a maximum of 10 loses its last digit. Base 16 writes the
    // magnitude without a sign, -255 being "FF". An absolute value with a forced sign gives "+7"
    // for -7, and base 8 gives an empty text.
    IntFormatCase const cases[] = {
        {5, 10, false, true, 1, 10, 42, "+0042"},
        {0, 3, false, false, 0, 10, 12345, "123"},
        {8, 8, false, false, 0, 16, -255, "      FF"},
        {0, 10, false, false, 0, 2, 5, "101"},
        {0, 10, false, false, 0, 2, 0, "0"},
        {0, 11, false, false, 0, 10, -2147483647 - 1, "-2147483648"},
        {0, 10, false, false, 0, 10, -2147483647 - 1, "-214748364"},
        {0, 10, true, false, 0, 10, -7, "7"},
        {0, 10, true, true, 0, 10, -7, "+7"},
        {4, 10, false, false, 0, 10, -7, "  -7"},
        {4, 10, false, false, 1, 10, -7, "-007"},
        {0, 0, false, true, 0, 10, 5, ""},
        {0, 10, false, false, 0, 8, 5, ""},
        // A minimum length beyond every sane text is capped.
        {2000000000, 2000000000, false, false, 0, 10, 1, nullptr},
    };
    for (IntFormatCase const& c : cases)
    {
        // Made anew for each case, so the list starts empty and the count of one below proves that
        // each single call reports its deprecation.
        Reports reports;
        i32(c.minLen);
        i32(c.maxLen);
        b8(c.showAbs);
        b8(c.alwaysSign);
        i32(c.fill);
        i32(c.base);
        i32(c.value);
        call("formatInteger");
        std::string got = popString();
        if (c.expected != nullptr)
            EXPECT_EQ(got, c.expected) << c.value << " base " << c.base;
        else
            EXPECT_EQ(got.size(), 1024u);
        EXPECT_EQ(stack.GetLength(), 0u);
        ASSERT_EQ(Reports::all().size(), 1u);
        EXPECT_EQ(Reports::all()[0], "3 KlyCoreRuntime: Usage of deprecated function \"formatInteger\"");
    }
}

// Arguments are taken from the top: 42, 10, 0 and false go, then the string stands where a bool is
// due. The function takes nothing further and pushes an empty text, so the string and the 1 below
// it are still there afterwards. The deprecation is reported all the same.
TEST_F(Builtins, FormatIntegerStopsAtTheFirstArgumentItCannotTake)
{
    Reports reports;
    i32(1);     // stays
    str("x");   // where showAbsoluteValue should be
    b8(false);
    i32(0);
    i32(10);
    i32(42);
    call("formatInteger");
    EXPECT_EQ(popString(), "");
    EXPECT_EQ(popString(), "x");
    EXPECT_EQ(popI32(), 1);
    EXPECT_EQ(Reports::all().size(), 1u);
}

// One call of formatFloat, again with the fields in push order.
struct FloatFormatCase
{
    int32_t minLen, maxLen, minPrec, maxPrec;
    bool showAbs, alwaysSign;
    int32_t rounding, fill;
    float value;
    char const* expected;
};

TEST_F(Builtins, FormatFloatCases)
{
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // The rounding argument decides 2.5 at no decimals: 1 gives "3", 0 gives "2". The minimum
    // precision keeps zeros: 9.96 at one decimal is "10" with minimum 0 and "10.0" with minimum 1.
    // Digits are cut at the maximum length, but NaN and INF are written whole or not at all: NaN
    // in 2 places is empty, and -INF in 3 keeps only its sign, as INF does not fit the 2 places
    // left.
    FloatFormatCase const cases[] = {
        {0, 10, 1, 3, false, false, 1, 0, 3.14159f, "3.142"},
        {6, 10, 2, 2, false, false, 0, 1, -2.5f, "-02.50"},
        {0, 10, 0, 1, false, false, 1, 0, 9.96f, "10"},
        {0, 10, 1, 1, false, false, 1, 0, 9.96f, "10.0"},
        {0, 2, 0, 6, false, false, 0, 0, 1234.5f, "12"},
        {0, 1, 0, 6, false, false, 0, 0, -3.0f, "-"},
        {0, 10, 0, 6, false, false, 0, 0, nan, "NaN"},
        {0, 2, 0, 6, false, false, 0, 0, nan, ""},
        {5, 10, 0, 6, false, false, 0, 0, nan, "  NaN"},
        {0, 10, 0, 6, false, true, 0, 0, inf, "+INF"},
        {0, 10, 0, 6, false, false, 0, 0, -inf, "-INF"},
        {0, 3, 0, 6, false, false, 0, 0, -inf, "-"},
        {0, 10, 0, 0, false, false, 1, 0, 2.5f, "3"},
        {0, 10, 0, 0, false, false, 0, 0, 2.5f, "2"},
        {0, 10, 3, 3, true, false, 0, 0, -1.5f, "1.500"},
        {0, 10, 0, 2, false, false, 1, 0, 0.999f, "1.00"},
        {0, 10, 0, 2, false, false, 1, 0, 99.999f, "100"},
    };
    for (FloatFormatCase const& c : cases)
    {
        Reports reports;
        i32(c.minLen);
        i32(c.maxLen);
        i32(c.minPrec);
        i32(c.maxPrec);
        b8(c.showAbs);
        b8(c.alwaysSign);
        i32(c.rounding);
        i32(c.fill);
        f32(c.value);
        call("formatFloat");
        EXPECT_EQ(popString(), c.expected) << c.value << " max " << c.maxLen;
        ASSERT_EQ(Reports::all().size(), 1u);
        EXPECT_EQ(Reports::all()[0], "3 KlyCoreRuntime: Usage of deprecated function \"formatFloat\"");
    }
}

TEST_F(Builtins, FormatIntPrintfStyle)
{
    // At most one conversion is accepted, and it must suit a plain int. "%*d" and "%.*d" would
    // need a second argument, "%s" and "%n" a pointer, "%ld" another size; these, a second
    // conversion and a lone "%" give an empty text. "%%" does not count as a conversion, and a
    // format with none comes back unchanged.
    struct Case
    {
        char const* format;
        int32_t value;
        char const* expected;
    } const cases[] = {
        {"%05d", 42, "00042"},
        {"%d", -2147483647 - 1, "-2147483648"},
        {"Speed: %+d km/h", 50, "Speed: +50 km/h"},
        {"%x|%X|%o|%u", 255, ""},          // two conversions
        {"%#x", 255, "0xff"},
        {"%u", -1, "4294967295"},
        {"%c", 65, "A"},
        {"100%% %i", 3, "100% 3"},
        {"no conversion", 3, "no conversion"},
        {"%*d", 3, ""},
        {"%.*d", 3, ""},
        {"%n", 3, ""},
        {"%s", 3, ""},
        {"%ld", 3, ""},
        {"%f", 3, ""},
        {"%", 3, ""},
        {"%-6d|", 12, "12    |"},
    };
    for (Case const& c : cases)
    {
        str(c.format);
        i32(c.value);
        call("format_int");
        EXPECT_EQ(popString(), c.expected) << c.format;
        EXPECT_EQ(stack.GetLength(), 0u);
    }
    // printf's text is cut at 127 bytes; a width above 2147483647 fails.
    str("%200d");
    i32(-42);
    call("format_int");
    // -42 stands at the end of 200 columns, behind 197 blanks, so the first 127 bytes are all
    // blanks.
    EXPECT_EQ(popString(), std::string(127, ' '));
    str("%2147483648d");
    i32(7);
    call("format_int");
    EXPECT_EQ(popString(), "");
    // The cut keeps whole characters: 126 ASCII bytes and a euro sign.
    str((std::string(126, 'a') + "\xE2\x82\xAC%d").c_str());
    i32(1);
    call("format_int");
    // The euro sign takes 3 bytes, from the 127th to the 129th. Only its first byte would fit, so
    // the whole character is dropped and the result is 126 bytes, not 127.
    EXPECT_EQ(popString(), std::string(126, 'a'));
}

// Every flag set, widths and precisions around the digit counts and past
// the output limit, in a short frame and behind 100 bytes of text: the
// result is the C library's snprintf of the same text cut at 127 bytes.
struct PrintfCase
{
    std::string frame, flags, width, precision;
    char letter;
    // The ">" behind the conversion shows whether the text after it is still written when there is
    // room and left out when the limit is reached.
    std::string text() const { return frame + "%" + flags + width + precision + letter + ">"; }
};

// Builds every combination of two frames, 32 flag sets and the given widths, precisions and
// letters. The integer test gets 2 * 32 * 9 * 11 * 7 = 44352 formats from it, each run with up to
// 12 values, so one more entry in a list costs many thousand calls.
std::vector<PrintfCase> printfTable(std::vector<char const*> const& widths, std::vector<char const*> const& precisions,
                                    char const* letters)
{
    char const flags[] = {'-', '+', ' ', '#', '0'};
    std::vector<PrintfCase> cases;
    for (std::string frame : {std::string("<"), std::string(100, 'b')})
        for (unsigned set = 0; set < 32; ++set)
            for (char const* width : widths)
                for (char const* precision : precisions)
                    for (char const* letter = letters; *letter != '\0'; ++letter)
                    {
                        PrintfCase c{frame, "", width, precision, *letter};
                        // Bit f of the set selects flags[f]: set 18 is binary 10010, bits 1 and 4,
                        // which gives "+0".
                        for (unsigned f = 0; f < 5; ++f)
                            if ((set & (1u << f)) != 0)
                                c.flags += flags[f];
                        cases.push_back(c);
                    }
    return cases;
}

#ifdef _WIN32
std::string without(std::string flags, char flag)
{
    flags.erase(std::remove(flags.begin(), flags.end(), flag), flags.end());
    return flags;
}
#endif

// Brings a reference text to the formatter's limit with a plain byte cut. That is enough here,
// since the texts compared through it are ASCII and no character can be split.
std::string cutAt127(char const* text)
{
    // The copy ends at the first NUL. For "%c" of 0 the reference therefore stops there and loses
    // the ">" too, and the formatter has to end its result at the same place.
    std::string s(text);
    return s.size() > klybuiltin::FormatOutputLimit ? s.substr(0, klybuiltin::FormatOutputLimit) : s;
}

TEST(FormatPrintf, IntegersAreSnprintfCutAt127)
{
    std::vector<PrintfCase> const table =
        printfTable({"", "1", "5", "126", "127", "128", "129", "200", "300"},
                    {"", ".", ".0", ".1", ".3", ".12", ".126", ".127", ".128", ".200", ".300"}, "diuxXoc");
    int32_t const values[] = {0, 1, -1, 7, 8, 42, -42, 65, 255, 4096, -2147483647 - 1, 2147483647};
    for (PrintfCase const& c : table)
    {
        std::string const format = c.text();
        // Chooses the type the value is passed to snprintf with, since a variadic argument must
        // match its conversion: unsigned for u, x, X and o, int for d, i and c.
        bool isUnsigned = c.letter != 'd' && c.letter != 'i' && c.letter != 'c';
        for (int32_t value : values)
        {
            // A byte of "%c" above 0x7F is no whole UTF-8 character: the
            // result, cut to whole characters, drops it where it ends.
            if (c.letter == 'c' && (value & 0x80) != 0)
                continue;
            // Only the reference is asked for in other words on Windows. The formatter still gets
            // the text of c itself, so the expected behaviour is C99 on each platform.
            PrintfCase asked = c;
#ifdef _WIN32
            // Where the mingw printf departs from C99 the reference asks for
            // the same text another way: " " does nothing to "%u" (mingw
            // writes a blank), and "%#.0o" of 0 is "0" (the precision grows
            // to give the leading 0; mingw writes nothing), as "%.1o" is.
            if (c.letter == 'u')
                asked.flags = without(asked.flags, ' ');
            if (c.letter == 'o' && value == 0 && c.flags.find('#') != std::string::npos &&
                (c.precision == "." || c.precision == ".0"))
            {
                asked.flags = without(asked.flags, '#');
                asked.precision = ".1";
            }
#endif
            // Large enough for the whole uncut text: 100 bytes of frame, at most 300 of width or
            // precision, a sign or prefix and the ">". The cut must come from cutAt127, not from
            // this buffer.
            char reference[1024];
            if (isUnsigned)
                snprintf(reference, sizeof(reference), asked.text().c_str(), static_cast<unsigned>(value));
            else
                snprintf(reference, sizeof(reference), asked.text().c_str(), static_cast<int>(value));
            char result[klybuiltin::FormatOutputLimit + 1];
            unsigned n = klybuiltin::formatInt(result, format.c_str(), value);
            // Stops at the first mismatch, since one wrong rule would otherwise fail in thousands
            // of combinations. The length n is used rather than a terminator, so a wrong length
            // fails as well.
            ASSERT_EQ(cutAt127(reference), std::string(result, n)) << format << " " << value;
        }
    }
    // A repeated flag and flags in another order.
    for (char const* format : {"%--5d", "%0-5d", "%+ d", "% +d", "%#08x", "%00#o", "%0#10.4X", "%--200d|", "%0-0200x|"})
        for (int32_t value : values)
        {
            char reference[1024];
            snprintf(reference, sizeof(reference), format, static_cast<unsigned>(value));
            char result[klybuiltin::FormatOutputLimit + 1];
            unsigned n = klybuiltin::formatInt(result, format, value);
            EXPECT_EQ(cutAt127(reference), std::string(result, n)) << format << " " << value;
        }
}

TEST(FormatPrintf, FloatsAreSnprintfCutAt127)
{
    std::vector<PrintfCase> const table =
        printfTable({"", "5", "127", "128", "200", "300"},
                    {"", ".", ".0", ".1", ".6", ".13", ".127", ".128", ".150", ".200", ".300"}, "fFeEgGaA");
    // Besides ordinary numbers these are the edges of float: both zeros, the largest value, the
    // smallest normal one (1.17549435e-38), a subnormal (1e-45), both infinities and NaN.
    float const values[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.5f,
                            0.1f,
                            3.14159f,
                            123456.789f,
                            1e20f,
                            3.4028235e38f,
                            1.17549435e-38f,
                            1e-45f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    for (PrintfCase const& c : table)
        for (float value : values)
        {
            std::string const format = c.text();
            PrintfCase asked = c;
#ifdef _WIN32
            // "0" does nothing beside "-" (C99); the mingw printf pads "%a"
            // with zeros there.
            if (asked.flags.find('-') != std::string::npos)
                asked.flags = without(asked.flags, '0');
#endif
            char reference[1024];
            // A float passed to a variadic function becomes a double anyway; the cast spells that
            // out. The third argument of formatFloatPrintf below asks for the dot, as the
            // reference is compared with it.
            snprintf(reference, sizeof(reference), asked.text().c_str(), static_cast<double>(value));
            char result[klybuiltin::FormatOutputLimit + 1];
            unsigned n = klybuiltin::formatFloatPrintf(result, format.c_str(), true, value);
            ASSERT_EQ(cutAt127(reference), std::string(result, n)) << format << " " << value;
        }
}

// Widths and precisions up to 2147483647 give their cut text (made without
// writing the padding whole); above it printf fails and so does the format.
TEST(FormatPrintf, WidthsAndPrecisionsUpToTheLargestInt)
{
    // Prefixes and signs count towards the 127 bytes: "0x" leaves room for 125 zeros, "-42" for
    // 124 blanks, and the "|" behind them is never reached. The number with 23 digits must fail
    // and not wrap round to a small width. "%c" of 0 ends the text at the NUL: "%-5c|" is empty,
    // while "a%3c|" keeps the two blanks before it.
    struct Case
    {
        char const* format;
        int32_t value;
        std::string expected;
    } const ints[] = {
        {"%200d", -42, std::string(127, ' ')},
        {"%-200d|", -42, "-42" + std::string(124, ' ')},
        {"%0200d", -42, "-" + std::string(126, '0')},
        {"%2147483647d", 7, std::string(127, ' ')},
        {"ab%-2147483647d", 7, "ab7" + std::string(124, ' ')},
        {"%+.2147483647d", 7, "+" + std::string(126, '0')},
        {"%#.2147483647x", 7, "0x" + std::string(125, '0')},
        {"%2147483647c", 65, std::string(127, ' ')},
        {"%2147483648d", 7, ""},
        {"%.2147483648d", 7, ""},
        {"%99999999999999999999999d", 7, ""},
        {"%-5c|", 0, ""},
        {"a%3c|", 0, "a  "},
    };
    for (Case const& c : ints)
    {
        char result[klybuiltin::FormatOutputLimit + 1];
        unsigned n = klybuiltin::formatInt(result, c.format, c.value);
        EXPECT_EQ(c.expected, std::string(result, n)) << c.format;
    }
    // With precision 2147483640 the text of 1.0 in "%e" is 1 + 1 + 2147483640 + 4 = 2147483646
    // characters, one less than the width, hence the single blank in front. "%g" drops trailing
    // zeros unless "#" is given, so 0.5 stays short there. 4294967297 is 2^32 + 1 and would pass
    // for a width of 1 if the parser wrapped at 32 bits.
    struct FloatCase
    {
        char const* format;
        float value;
        std::string expected;
    } const floats[] = {
        {"%.2147483647f", 1.0f, "1." + std::string(125, '0')},
        {"%2147483647.2147483640e", 1.0f, " 1." + std::string(124, '0')},
        {"%-.2147483647e", 1.0f, "1." + std::string(125, '0')},
        {"%#.2147483647g", 0.5f, "0.5" + std::string(124, '0')},
        {"%.2147483647g|", 0.5f, "0.5|"},
        {"%+.2147483647a", 1.0f, "+0x1." + std::string(122, '0')},
        {"%02147483647f", -1.0f, "-" + std::string(126, '0')},
        {"%2147483648f", 1.0f, ""},
        {"%.2147483648a", 1.0f, ""},
        {"%4294967297f", 1.0f, ""},
    };
    for (FloatCase const& c : floats)
    {
        char result[klybuiltin::FormatOutputLimit + 1];
        unsigned n = klybuiltin::formatFloatPrintf(result, c.format, true, c.value);
        EXPECT_EQ(c.expected, std::string(result, n)) << c.format;
    }
}

// format_int writes its result into the block of its format argument: a
// result longer than the format grows it (the one allocation of the call),
// a shorter one needs none. When the block cannot grow nothing is pushed,
// as when the copy of the result could not be made; nothing leaks.
TEST_F(Builtins, FormatIntUnderAllocationFailure)
{
    struct Case
    {
        char const* format;
        int32_t value;
        char const* expected;
        // True where the result is longer than its format: "%05d" has 4 characters and "00042" has
        // 5, whereas "value: 7" is shorter than "value: %d".
        bool grows;
    } const cases[] = {
        {"%05d", 42, "00042", true},
        {"value: %d", 7, "value: 7", false},
        {"%d", -2147483647 - 1, "-2147483648", true},
        {"%s", 1, "", false},
    };
    // The stack's own storage is taken once, outside the balance.
    str("%d");
    i32(1);
    call("format_int");
    popString();
    for (Case const& c : cases)
        for (long allowed = 0; allowed < 3; ++allowed)
        {
            SCOPED_TRACE(c.format);
            SCOPED_TRACE(allowed);
            // Starts before the arguments are pushed and is read after the result is popped, so
            // the blocks of both are counted.
            klytest::MemoryBalance balance;
            str(c.format);
            i32(c.value);
            {
                // Covers the call alone. Pushing the format allocates too, and would otherwise use
                // up the allowance or fail before the function runs.
                klytest::FailAfter fail(allowed);
                call("format_int");
            }
            // Growing takes one allocation, so an allowance of 1 or 2 must already give the full
            // text; only 0 leaves the stack empty. The arguments are gone in either case.
            if (c.grows && allowed == 0)
                EXPECT_EQ(0u, stack.GetLength());
            else
            {
                ASSERT_EQ(1u, stack.GetLength());
                EXPECT_EQ(c.expected, popString());
            }
            EXPECT_EQ(0, balance.leaked());
        }
}

// A format argument whose block already holds the result gets it written in
// place; one that does not is grown. Both give the same text for the same
// format and value; the block with room needs no allocation at all, and
// under allocation failure either pushes its result or (when it had to grow)
// nothing, leaking nothing.
TEST_F(Builtins, FormatIntInPlaceAndGrownGiveTheSameText)
{
    // The formats fall on both sides of the limit of an exact block: "%d" and "%126d" have to grow
    // it, while "value: %+d" gives 9 characters for 10 and "%s" gives none.
    struct Case
    {
        char const* format;
        int32_t value;
    } const cases[] = {
        {"%05d", 42},
        {"%d", -2147483647 - 1},
        {"%-12x|", 48879},
        {"value: %+d", 7},
        {"%s", 1},
        {"%126d", 5},
    };
    // The stack's own storage is taken once, outside the balance.
    str("%d");
    i32(1);
    call("format_int");
    popString();
    // An exact block (as a copied text has) and one with room for any result.
    auto push = [&](char const* format, unsigned room) {
        unsigned n = static_cast<unsigned>(strlen(format)) + 1;
        // Takes the larger of the two sizes: room 0 gives a block that just holds the format and
        // its terminator, room 128 one that holds the longest result.
        char* block = static_cast<char*>(KlyMemoryManager::allocMem(n > room ? n : room));
        ASSERT_NE(block, nullptr);
        memcpy(block, format, n);
        String text;
        // The string takes over the block instead of copying it, and the push below hands it on to
        // the stack. A copied text would have an exact block, and the spare room under test would
        // be lost.
        text.occupyData(block, false);
        ASSERT_TRUE(stack.Scalar_PushStringTaken(KLY_TYPE_STRING, text));
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.format);
        std::string results[2];
        for (unsigned roomy = 0; roomy < 2; ++roomy)
        {
            push(c.format, roomy != 0 ? klybuiltin::FormatOutputLimit + 1 : 0);
            i32(c.value);
            bool allocated = false;
            {
                // With every allocation refused, a refused request is the sign that the call
                // wanted memory. A roomy block must not cause one.
                klytest::FailAfter none(0);
                call("format_int");
                allocated = kly_mem_test_refused() > 0;
            }
            if (roomy != 0)
            {
                EXPECT_FALSE(allocated);
            }
            if (stack.GetLength() == 0)
            {
                // Only a block that had to grow gives nothing.
                EXPECT_TRUE(allocated);
                // The same call again with memory available, so that the exact block also yields a
                // text to compare with the roomy one.
                push(c.format, roomy != 0 ? klybuiltin::FormatOutputLimit + 1 : 0);
                i32(c.value);
                call("format_int");
            }
            ASSERT_EQ(1u, stack.GetLength());
            results[roomy] = popString();
        }
        EXPECT_EQ(results[0], results[1]);
        // Now the text is known, and each allowance must give either that text or, for an exact
        // block only, nothing.
        for (long allowed = 0; allowed < 3; ++allowed)
            for (unsigned roomy = 0; roomy < 2; ++roomy)
            {
                SCOPED_TRACE(allowed);
                SCOPED_TRACE(roomy);
                klytest::MemoryBalance balance;
                push(c.format, roomy != 0 ? klybuiltin::FormatOutputLimit + 1 : 0);
                i32(c.value);
                {
                    klytest::FailAfter fail(allowed);
                    call("format_int");
                }
                if (stack.GetLength() == 1)
                {
                    EXPECT_EQ(results[0], popString());
                }
                else
                {
                    EXPECT_EQ(0u, roomy);
                }
                EXPECT_EQ(0, balance.leaked());
            }
    }
}

TEST_F(Builtins, FormatFloatPrintfStyleAndTheComma)
{
    // Without the dot every "." of the finished text turns into a comma, the one in the format's
    // own words too: "v. %.1f" gives "v, 2,5". "%.0a" rounds ties to even: 1.5 becomes 0x2p+0, and
    // 2.5, which is 1.25 * 2, becomes 0x1p+1. Infinity is padded with blanks even under the "0"
    // flag, and "%lf" is accepted although format_int refuses "%ld".
    struct Case
    {
        char const* format;
        bool dot;
        float value;
        char const* expected;
    } const cases[] = {
        {"%.2f", false, 3.14159f, "3,14"},
        {"%.2f", true, 3.14159f, "3.14"},
        {"v. %.1f", false, 2.5f, "v, 2,5"},
        {"%e", true, 12345.678f, "1.234568e+04"},
        {"%E", true, 0.0f, "0.000000E+00"},
        {"%g", true, 0.0001f, "0.0001"},
        {"%G", true, 1e-10f, "1E-10"},
        {"%a", true, 1.0f, "0x1p+0"},
        {"%A", true, -0.5f, "-0X1P-1"},
        {"%lf", true, 1.5f, "1.500000"},
        {"%8.3F|", true, -1.0f, "  -1.000|"},
        {"%.1a", true, 1.5f, "0x1.8p+0"},
        {"%.0a", true, 1.5f, "0x2p+0"},
        {"%.0a", true, 2.5f, "0x1p+1"},
        {"%a", true, 0.1f, "0x1.99999ap-4"},
        {"%.3a", true, 0.1f, "0x1.99ap-4"},
        {"%#a", true, 2.0f, "0x1.p+1"},
        {"%+012a", true, 3.0f, "+0x0001.8p+1"},
        {"%-9a|", true, 0.0f, "0x0p+0   |"},
        {"%a", true, -0.0f, "-0x0p+0"},
        {"%.2A", true, 1e-40f, "0X1.17P-133"},
        {"%f", true, std::numeric_limits<float>::infinity(), "inf"},
        {"%08.2E", true, -std::numeric_limits<float>::infinity(), "    -INF"},
        {"%+f", true, std::numeric_limits<float>::quiet_NaN(), "+nan"},
        {"%-5F|", true, -std::numeric_limits<float>::quiet_NaN(), "-NAN |"},
        {"%e", true, 1e-30f, "1.000000e-30"},
        {"%g", true, 1e20f, "1e+20"},
        {"%f %f", true, 1.0f, ""},
        {"%d", true, 1.0f, ""},
        {"%*f", true, 1.0f, ""},
    };
    for (Case const& c : cases)
    {
        str(c.format);
        b8(c.dot);
        f32(c.value);
        call("format_float");
        EXPECT_EQ(popString(), c.expected) << c.format;
    }
    str("%.200f");
    b8(true);
    f32(1.0f);
    call("format_float");
    // The full text would have 202 characters, "1." and 200 zeros.
    EXPECT_EQ(popString().size(), 127u);
}

TEST_F(Builtins, ConversionsOfNumbersAndTexts)
{
    i32(-17);
    call("int2string");
    EXPECT_EQ(popString(), "-17");
    f32(1.5f);
    call("float2string");
    EXPECT_EQ(popString(), "1.500000");
    i32(-3);
    call("int2float");
    EXPECT_EQ(popFloat(), -3.0f);

    // Leading white space and one sign are skipped, then digits are read up to the first other
    // character. No digits give 0, as in "- 5" where a blank follows the sign, and numbers out of
    // range stop at the nearest int32 limit.
    struct IntCase
    {
        char const* text;
        int32_t expected;
    } const ints[] = {
        {"  42abc", 42}, {"abc", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
        {"\t-12", -12}, {"+7", 7}, {"", 0}, {"- 5", 0},
    };
    for (IntCase const& c : ints)
    {
        str(c.text);
        call("string2int");
        EXPECT_EQ(popI32(), c.expected) << c.text;
    }
    // Only the first 49 bytes count: the 50th digit is not read.
    str((std::string(48, '0') + "12").c_str());
    call("string2int");
    // After 48 zeros the "1" is the 49th byte and the "2" the 50th, so 1 is read and not 12.
    EXPECT_EQ(popI32(), 1);

    str(" 2.5e1x");
    call("string2float");
    EXPECT_EQ(popFloat(), 25.0f);
    str("x");
    call("string2float");
    EXPECT_EQ(popFloat(), 0.0f);

    // The literal is split because a hex escape takes every hex digit that follows: "\xAC5" would
    // be read as one escape. The three bytes are U+20AC, which is 8364.
    str("\xE2\x82\xAC" "5");
    call("character2unicode");
    EXPECT_EQ(popI32(), 8364);
    str("");
    call("character2unicode");
    EXPECT_EQ(popI32(), 0);
    str("a\xE2\x82\xAC" "b");
    call("getTextLength");
    // Characters are counted, not bytes: the text has 5 bytes and 3 characters.
    EXPECT_EQ(popI32(), 3);
}

TEST_F(Builtins, Substrings)
{
    // Positions count characters and the end is exclusive. A negative position i stands for length
    // + 1 + i: in "abc", -1 is 3 (the end) and -2 is 2, so (-2, -1) gives "c". A start of -5 falls
    // before the text and gives nothing, as does a start behind the end, while an end of 10 is
    // held to the length.
    struct Case
    {
        char const* text;
        int32_t start, end;
        char const* expected;
    } const cases[] = {
        {"abc", 0, -1, "abc"}, {"abc", 0, -2, "ab"}, {"abc", 1, 10, "bc"}, {"abc", -2, -1, "c"},
        {"abc", 2, 1, ""},     {"abc", -5, 2, ""},   {"", 0, -1, ""},      {"\xE2\x82\xAC" "ab", 0, 1, "\xE2\x82\xAC"},
    };
    for (Case const& c : cases)
    {
        str(c.text);
        i32(c.start);
        i32(c.end);
        call("substring");
        EXPECT_EQ(popString(), c.expected) << c.text << " " << c.start << " " << c.end;
    }
    str("hello");
    i32(2);
    call("string2string");
    // The number is how many characters are kept from the front.
    EXPECT_EQ(popString(), "he");
}

TEST_F(Builtins, RoundingFunctions)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // The functions differ on halves: "round" goes away from zero (-2.5 to -3), whereas
    // "nearbyint" goes upwards (2.5 to 3, -2.5 to -2), unlike the C function of that name, which
    // by default goes to even. NaN gives 0 and values out of range give the int32 limits.
    // 2147483520 is the largest float below 2^31 and must pass unchanged.
    struct Case
    {
        char const* name;
        float value;
        int32_t expected;
    } const cases[] = {
        {"round", 2.5f, 3},        {"round", -2.5f, -3},     {"nearbyint", 2.5f, 3}, {"nearbyint", -2.5f, -2},
        {"trunc", -1.7f, -1},      {"trunc", 1.7f, 1},       {"floor", -1.5f, -2},   {"ceil", -1.5f, -1},
        {"round", nan, 0},         {"floor", nan, 0},        {"round", 3e9f, 2147483647},
        {"ceil", -3e9f, -2147483647 - 1},                    {"trunc", 2147483520.0f, 2147483520},
    };
    for (Case const& c : cases)
    {
        f32(c.value);
        call(c.name);
        EXPECT_EQ(popI32(), c.expected) << c.name << " " << c.value;
    }
}

TEST_F(Builtins, MathBitPatternsAndAbs)
{
    f32(1.0f);
    call("deg2rad");
    // Compared bit by bit, so that a change of the constant or of the precision it is multiplied
    // in shows up even in the last place.
    EXPECT_EQ(popFloatBits(), 0x3C8EFA35u);
    f32(1.0f);
    call("rad2deg");
    EXPECT_EQ(popFloatBits(), 0x42652EE1u);
    f32(180.0f);
    call("deg2rad");
    EXPECT_EQ(popFloatBits(), 0x40490FDBu);
    i32(-2147483647 - 1);
    call("abs");
    // 2147483648 does not fit an int32, so the smallest value comes back as it is.
    EXPECT_EQ(popI32(), -2147483647 - 1);
    i32(-5);
    call("abs");
    EXPECT_EQ(popI32(), 5);
    f32(-2.0f);
    call("absf");
    EXPECT_EQ(popFloat(), 2.0f);
    f32(2.0f);
    f32(10.0f);
    call("powf");
    // Proves the order of the arguments, base first: the other way round it would be 10 * 10 =
    // 100. The atan2 cases do the same for y before x, where a swap would give -pi/4.
    EXPECT_EQ(popFloat(), 1024.0f);
    f32(1.0f);
    f32(-1.0f);
    call("atan2f");
    EXPECT_EQ(popFloatBits(), 0x4016CBE4u); // 3*pi/4
    i32(1);
    i32(-1);
    call("atan2i");
    EXPECT_EQ(popFloatBits(), 0x4016CBE4u);
    f32(0.5f);
    call("sinf");
    EXPECT_EQ(popFloatBits(), 0x3EF57744u);
    f32(100.0f);
    call("log10f");
    EXPECT_EQ(popFloat(), 2.0f);
    f32(-1.0f);
    call("sqrtf");
    EXPECT_TRUE(std::isnan(popFloat()));
}

TEST_F(Builtins, Colours)
{
    // Colours are laid out as red, green, blue, alpha from the high byte down. Half brightness is
    // 127.5 and is cut to 0x7F. Saturation 150 counts as 100, and alpha is held to 0..255, so 300
    // gives 0xFF and -1 gives 0. Hue 720 is the same as 0, and -30 gives the colour of 30, not
    // that of 330.
    struct Hsb
    {
        int32_t h, s, b, a;
        uint32_t expected;
    } const hsb[] = {
        {0, 100, 100, 255, 0xFF0000FFu},   {120, 100, 50, 128, 0x007F0080u}, {0, 0, 100, 300, 0xFFFFFFFFu},
        {-30, 100, 100, 255, 0xFF7F00FFu}, {30, 150, 100, 255, 0xFF7F00FFu}, {720, 100, 100, -1, 0xFF000000u},
    };
    for (Hsb const& c : hsb)
    {
        i32(c.h);
        i32(c.s);
        i32(c.b);
        i32(c.a);
        call("hsba2color");
        EXPECT_EQ(popColor(), c.expected) << c.h << " " << c.s;
    }
    i32(255);
    i32(0);
    i32(0);
    i32(255);
    call("rgba2color");
    uint32_t red = popColor();
    EXPECT_EQ(red, 0xFF0000FFu);
    color(red);
    call("color2string");
    EXPECT_EQ(popString(), "#ff0000ff");
    i32(256);
    i32(0);
    i32(0);
    i32(0);
    call("rgba2color");
    // Here a component keeps its low 8 bits and is not held to a range as the alpha of hsba2color
    // is: 256 becomes 0, and -1 below becomes 0xFF.
    EXPECT_EQ(popColor(), 0u);
    i32(-1);
    i32(0);
    i32(0);
    i32(0);
    call("rgba2color");
    EXPECT_EQ(popColor(), 0xFF000000u);
}

// When the argument on top has the wrong type, a function must leave the stack as it was and still
// push a zero or empty result of its declared type, so that whatever reads the result finds one.
TEST_F(Builtins, FailedTakesGiveZeroResults)
{
    struct Case
    {
        char const* name;
        unsigned resultType;
    } const cases[] = {
        {"int2string", KLY_TYPE_STRING}, {"string2string", KLY_TYPE_STRING}, {"format_int", KLY_TYPE_STRING},
        {"format_float", KLY_TYPE_STRING}, {"float2string", KLY_TYPE_STRING}, {"color2string", KLY_TYPE_STRING},
        {"substring", KLY_TYPE_STRING}, {"localtime_year", KLY_TYPE_INT32}, {"round", KLY_TYPE_INT32},
        {"string2int", KLY_TYPE_INT32}, {"character2unicode", KLY_TYPE_INT32}, {"abs", KLY_TYPE_INT32},
        {"getTextLength", KLY_TYPE_INT32}, {"hsba2color", KLY_TYPE_COLOR}, {"rgba2color", KLY_TYPE_COLOR},
        {"sinf", KLY_TYPE_FLOAT}, {"powf", KLY_TYPE_FLOAT}, {"atan2i", KLY_TYPE_FLOAT},
        {"int2float", KLY_TYPE_FLOAT}, {"string2float", KLY_TYPE_FLOAT}, {"deg2rad", KLY_TYPE_FLOAT},
    };
    for (Case const& c : cases)
    {
        // A colour where every function expects something else (string
        // functions get a colour, the others too).
        color(0x12345678u);
        b8(true);
        call(c.name);
        // The colour, the bool and the result: nothing was taken although the call failed. The
        // result is at index 2, as indices count from the bottom.
        ASSERT_EQ(stack.GetLength(), 3u) << c.name;
        unsigned type = 99;
        stack.GetTypeId(2, type);
        EXPECT_EQ(type, c.resultType) << c.name;
        if (c.resultType == KLY_TYPE_STRING)
            EXPECT_EQ(popString(), "") << c.name;
        else if (c.resultType == KLY_TYPE_INT32)
            EXPECT_EQ(popI32(), 0) << c.name;
        else if (c.resultType == KLY_TYPE_COLOR)
            EXPECT_EQ(popColor(), 0u) << c.name;
        else
            EXPECT_EQ(popFloatBits(), 0u) << c.name;
        EXPECT_TRUE(popBool());
        EXPECT_EQ(popColor(), 0x12345678u);
    }
}

TEST_F(Builtins, LocaltimeFieldsAndRandom)
{
    // 2016-02-29 13:14:15 UTC; the fields follow the build's calendar.
    int32_t stamp = 1456751655;
    // The pointers and the names below are matched by index, so both lists must keep the same
    // order. Comparing with KlyTime itself keeps the test independent of the time zone it runs in.
    unsigned (*fields[])(unsigned) = {&KlyTime::getTimeStampSecond, &KlyTime::getTimeStampMinute,
                                      &KlyTime::getTimeStampHour,   &KlyTime::getTimeStampDay,
                                      &KlyTime::getTimeStampWeekday, &KlyTime::getTimeStampMonth,
                                      &KlyTime::getTimeStampYear};
    char const* names[] = {"localtime_second", "localtime_minute", "localtime_hour", "localtime_day",
                           "localtime_weekday", "localtime_month", "localtime_year"};
    for (unsigned i = 0; i < 7; ++i)
    {
        i32(stamp);
        call(names[i]);
        EXPECT_EQ(popI32(), static_cast<int32_t>(fields[i](static_cast<unsigned>(stamp)))) << names[i];
    }
    i32(stamp);
    call("localtime_second");
    // Checked against a plain number as well: the stamp leaves 855 seconds in its hour, which is
    // 14 minutes and 15 seconds.
    EXPECT_EQ(popI32(), 15);
    i32(stamp);
    call("localtime_minute");
    EXPECT_EQ(popI32(), 14);

    i32(1234);
    call("seed_rand");
    EXPECT_EQ(stack.GetLength(), 0u);
    call("rand");
    int32_t first = popI32();
    i32(1234);
    call("seed_rand");
    call("rand");
    // Only the repetition is checked, that the same seed gives the same first number. The number
    // itself is not pinned.
    EXPECT_EQ(popI32(), first);
}

} // namespace
