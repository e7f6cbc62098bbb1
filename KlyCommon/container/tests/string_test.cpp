/*
 * Checks the String container from the outside, mostly with tables of inputs and expected results,
 * covering UTF-8, UTF-16 and Latin-1 conversion, number formatting, substrings, comparison,
 * hashing and iteration. Where the public interface can't show who owns a buffer or how large it
 * is, the tests copy the object's raw bytes into a mirror struct and read the fields there. Each
 * test runs in a fixture whose memory counter is checked after the test body has returned, so a
 * leaked buffer fails the test that caused it. Several tables run a case twice, once replacing old
 * content and once appending, because both paths must agree on what they accept.
 */
#include "container/KlyString.h"
#include "container/KlyChunkArray.h"
#include "container/KlyHash.h"
#include "memory/KlyMemoryManager.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kly::container::String;

namespace {

// The field layout every deliverable shares.
struct StringFields
{
    // Null for a string that is empty. Otherwise it points to a buffer the string owns or to a
    // borrowed text, and capacity tells which.
    char* data;
    // 0 with a non-null data pointer marks a borrowed text, which must be neither written nor
    // freed. 0xFFFFFFFF marks a buffer taken over from a caller, owned but of unknown capacity.
    uint32_t capacity;
    // Bytes including the terminator, so an empty string has 1. 0xFFFFFFFF means not counted yet;
    // getSize() then counts and stores the result.
    uint32_t size;
    // Non-zero makes integer appends write 0x-prefixed hexadecimal. It belongs to the string
    // object and does not travel with the text in moveData.
    unsigned char hexadecimal;
};
// Compares the total size only. Reordering two fields of equal size in String would still compile
// and make fieldsOf return swapped values, so the mirror must be changed together with the class.
static_assert(sizeof(StringFields) == sizeof(String), "String layout");

// Returns a snapshot: pointer and counters are copied as they are at the call, so a test has to
// call it again after every operation whose effect it wants to see.
StringFields fieldsOf(String const& s)
{
    StringFields f;
    // Copying the bytes reads the fields without access to them by name and without a cast that
    // would break the aliasing rules.
    memcpy(&f, &s, sizeof f);
    return f;
}

std::string textOf(String const& s)
{
    return std::string(s.getUTF8());
}

// Runs toUTF16 into a buffer of the given size and returns the units before the terminator. The
// count toUTF16 itself reports, which includes the terminator, goes to result if the caller passes
// a pointer.
std::u16string units(String const& s, unsigned bufferUnits, unsigned* result = nullptr)
{
    // The filler is non-zero, so a missing terminator shows up as extra units in the returned
    // text. The additional element keeps the buffer non-empty even for bufferUnits 0.
    std::vector<unsigned short> buffer(bufferUnits + 1, 0xEEEE);
    unsigned r = s.toUTF16(buffer.data(), bufferUnits);
    if (result)
        *result = r;
    std::u16string out;
    // The bound stops the loop when no terminator was written within the units that were offered.
    for (unsigned i = 0; i < bufferUnits && buffer[i] != 0; ++i)
        out.push_back(static_cast<char16_t>(buffer[i]));
    return out;
}

// A string grown by appending to the given size (terminator included).
void growTo(String& s, unsigned size)
{
    ASSERT_TRUE(s.fromUTF8("a"));
    ASSERT_TRUE(s.appendUTF8(std::string(size - 2, 'x').c_str()));
    ASSERT_EQ(size, s.getSize());
}

// Every test checks that it gives back all the memory it took.
class StringTest : public ::testing::Test
{
protected:
    // Runs after the test body has returned, when its local strings are already destroyed, so
    // whatever is still counted here was really lost.
    void TearDown() override { EXPECT_EQ(0, m_balance.leaked()); }
    klytest::MemoryBalance m_balance;
};

} // namespace

// Pins the empty state: no allocation, yet getUTF8() gives a valid "" and the size is 1 for the
// terminator. 5381 is the djb2 start value, the hash of no bytes at all.
TEST_F(StringTest, NewStringIsEmptyAndOwnsNothing)
{
    String s;
    StringFields f = fieldsOf(s);
    EXPECT_EQ(nullptr, f.data);
    EXPECT_EQ(0u, f.capacity);
    EXPECT_EQ(1u, f.size);
    EXPECT_EQ(0, f.hexadecimal);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_STREQ("", s.getUTF8());
    EXPECT_EQ(1u, s.getSize());
    EXPECT_EQ(0u, s.getLength());
    EXPECT_EQ(5381u, s.hash());
    // A text whose first byte is 0 is the empty string, too.
    EXPECT_TRUE(s.fromUTF8(""));
    EXPECT_EQ(nullptr, fieldsOf(s).data);
}

TEST_F(StringTest, BufferKeepsUpTo128BytesOfSlackAndAdds64OnChange)
{
    String s;
    ASSERT_TRUE(s.fromUTF8("abc"));
    // A small text gets a buffer of 16 bytes, although "abc" needs only 4.
    EXPECT_EQ(16u, fieldsOf(s).capacity);
    EXPECT_EQ(4u, fieldsOf(s).size);
    ASSERT_TRUE(s.appendUTF8("0123456789ABC"));
    EXPECT_EQ(17u, s.getSize());
    // 4 + 13 = 17 bytes no longer fit into 16, so the new buffer has 17 + 64 = 81.
    EXPECT_EQ(81u, fieldsOf(s).capacity);

    struct Case
    {
        unsigned grownSize, grownCapacity, newLength, newCapacity;
        bool keepsBuffer;
    };
    // In the first row the string has 200 bytes and the new text needs 11, leaving 189 unused,
    // more than 128, so it moves to 11 + 64 = 75. In the second, 139 - 11 = 128 is just within the
    // limit. In the last, 82 bytes exceed 81 and the new buffer has 82 + 64 = 146.
    Case const cases[] = {
        {136, 200, 10, 75, false}, // 189 bytes of slack: shrunk
        {75, 139, 10, 139, true},  // 128 bytes of slack: kept
        {17, 81, 10, 81, true},
        {17, 81, 80, 81, true},    // exactly fills the buffer
        {17, 81, 81, 146, false},  // does not fit
    };
    for (Case const& c : cases)
    {
        // Packs both numbers into one, so the row with size 136 and length 10 is reported as
        // 136010.
        SCOPED_TRACE(c.grownSize * 1000 + c.newLength);
        String t;
        growTo(t, c.grownSize);
        ASSERT_EQ(c.grownCapacity, fieldsOf(t).capacity);
        // Taken before the change, because only the pointer tells a kept buffer from a new one
        // that happens to have the same capacity.
        char* before = fieldsOf(t).data;
        ASSERT_TRUE(t.fromUTF8(std::string(c.newLength, 'y').c_str()));
        EXPECT_EQ(c.newCapacity, fieldsOf(t).capacity);
        EXPECT_EQ(c.newLength + 1, t.getSize());
        EXPECT_EQ(c.keepsBuffer, fieldsOf(t).data == before);
        EXPECT_EQ(std::string(c.newLength, 'y'), textOf(t));
        // assign follows the same rule as the from family.
        String u;
        growTo(u, c.grownSize);
        ASSERT_TRUE(u.assign(t));
        EXPECT_EQ(c.newCapacity, fieldsOf(u).capacity);
    }
}

// Decoding stops at the first malformed sequence and keeps what came before it. The result is
// false only if a non-empty input yields nothing; null and "" are valid ways to say empty and
// return true.
TEST_F(StringTest, FromUTF8KeepsTheValidPrefix)
{
    struct Case
    {
        char const* input;
        bool result;
        char const* text;
    };
    // Literals such as "ab\xC0" "cd" are split because a hex escape takes in every hex digit that
    // follows. The checks cover lead and continuation bytes, not the decoded value: C0, C1, F8 and
    // FF are refused as lead bytes, while three-byte overlongs, surrogates and values above
    // 0x10FFFF go through.
    Case const cases[] = {
        {"ab\xC0" "cd", true, "ab"},
        {"\xFF" "abc", false, ""},
        {"\x80", false, ""},
        {"a\xE2\x82", true, "a"},            // character cut by the terminator
        {"a\xE2\x82x", true, "a"},           // missing continuation byte
        {"\xE2\x82\xAC!", true, "\xE2\x82\xAC!"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"x\xF8\x80\x80\x80\x80", true, "x"},
        {"\xC1\xBF", false, ""},             // overlong two-byte form
        {"\xE0\x80\xAF", true, "\xE0\x80\xAF"}, // overlong three-byte: taken
        {"\xED\xA0\x80", true, "\xED\xA0\x80"}, // encoded surrogate: taken
        {"\xF5\x80\x80\x80", true, "\xF5\x80\x80\x80"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.input);
        String s;
        // Old content makes sure that a refused input empties the string instead of leaving "old"
        // behind.
        ASSERT_TRUE(s.fromUTF8("old"));
        EXPECT_EQ(c.result, s.fromUTF8(c.input));
        EXPECT_EQ(std::string(c.text), textOf(s));
        EXPECT_EQ(c.result, !s.isEmpty());
        EXPECT_EQ(strlen(c.text) + 1, s.getSize());

        // A refused append, unlike a refused assignment, leaves the existing text alone.
        String a("keep");
        EXPECT_EQ(c.result, a.appendUTF8(c.input));
        EXPECT_EQ("keep" + std::string(c.text), textOf(a));
    }
    String s("x");
    EXPECT_TRUE(s.appendUTF8(nullptr));
    EXPECT_TRUE(s.appendUTF8(""));
    EXPECT_EQ("x", textOf(s));
    EXPECT_TRUE(s.fromUTF8(nullptr));
    EXPECT_TRUE(s.isEmpty());
}

TEST_F(StringTest, AppendUnicodeEncodesOneCodePoint)
{
    struct Case
    {
        unsigned codePoint;
        bool result;
        char const* bytes;
    };
    // The rows sit on the limits of the encoding lengths: 0x7F is the last one-byte value, 0x7FF
    // the last of two bytes and 0xFFFF the last of three. Values above 0x10FFFF turn into '?' and
    // count as success. 0 is refused, since it would be a terminator inside the text.
    Case const cases[] = {
        {0x41, true, "A"},
        {0x7F, true, "\x7F"},
        {0x80, true, "\xC2\x80"},
        {0xE9, true, "\xC3\xA9"},
        {0x7FF, true, "\xDF\xBF"},
        {0x800, true, "\xE0\xA0\x80"},
        {0x20AC, true, "\xE2\x82\xAC"},
        {0xD800, true, "\xED\xA0\x80"},
        {0xFFFF, true, "\xEF\xBF\xBF"},
        {0x1F600, true, "\xF0\x9F\x98\x80"},
        {0x10FFFF, true, "\xF4\x8F\xBF\xBF"},
        {0x110000, true, "?"},
        {0, false, ""},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.codePoint);
        String s("<");
        EXPECT_EQ(c.result, s.appendUnicode(c.codePoint));
        EXPECT_EQ("<" + std::string(c.bytes), textOf(s));

        // Five bytes hold the longest case, four encoded bytes plus the terminator. The returned
        // count includes that terminator, so code point 0 gives 1 and an empty text.
        char buffer[5] = {'z', 'z', 'z', 'z', 'z'};
        EXPECT_EQ(strlen(c.bytes) + 1, String::getUTF8FromUnicode(buffer, c.codePoint));
        EXPECT_STREQ(c.bytes, buffer);
    }
}

TEST_F(StringTest, NumbersFollowTheHexadecimalFlag)
{
    // A long has 32 or 64 bits depending on the platform, and a negative one prints its full width
    // in hexadecimal, so the expected text for -1l depends on it.
    bool const longIs64 = sizeof(long) == 8;
    struct Case
    {
        bool hex;
        std::function<bool(String&)> append;
        std::string expected;
    };
    // Each lambda holds its own append call, so the literal's type selects the overload just as it
    // would in client code. With the flag set, negative numbers appear as their two's complement
    // bits without a sign.
    Case const cases[] = {
        {false, [](String& s) { return s.append(255ul); }, "255"},
        {true, [](String& s) { return s.append(255ul); }, "0xff"},
        {false, [](String& s) { return s.append(-42l); }, "-42"},
        {true, [](String& s) { return s.append(-1l); },
         longIs64 ? "0xffffffffffffffff" : "0xffffffff"},
        {false, [](String& s) { return s.append(-9000000000ll); }, "-9000000000"},
        {true, [](String& s) { return s.append(0xABCDEF0123ll); }, "0xabcdef0123"},
        {false, [](String& s) { return s.append(18446744073709551615ull); },
         "18446744073709551615"},
        {true, [](String& s) { return s.append(18446744073709551615ull); },
         "0xffffffffffffffff"},
        // 32-bit numbers: the same text on every target.
        {false, [](String& s) { return s.append(int32_t(-2147483647 - 1)); }, "-2147483648"},
        {true, [](String& s) { return s.append(int32_t(-1)); }, "0xffffffff"},
        {false, [](String& s) { return s.append(uint32_t(4000000000u)); }, "4000000000"},
        {true, [](String& s) { return s.append(uint32_t(48879)); }, "0xbeef"},
        {false, [](String& s) { return s.append(0); }, "0"},
        {true, [](String& s) { return s.append(0); }, "0x0"},
        {false, [](String& s) { return s.append(static_cast<short>(-7)); }, "-7"},
        {false, [](String& s) { return s.append(static_cast<uint8_t>(200)); }, "200"},
        // Floating point and pointers ignore the flag.
        {false, [](String& s) { return s.append(1.5); }, "1.500000"},
        {true, [](String& s) { return s.append(0.25f); }, "0.250000"},
        {false, [](String& s) { return s.append(-2.0); }, "-2.000000"},
        {false, [](String& s) { return s.append(static_cast<void const*>(nullptr)); }, "0x0"},
        {true, [](String& s) { return s.append(reinterpret_cast<void const*>(uintptr_t(0xBEEF12))); },
         "0xbeef12"},
        {false, [](String& s) { return s.append(reinterpret_cast<void*>(uintptr_t(0xA0))); },
         "0xa0"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        Case const& c = cases[i];
        SCOPED_TRACE(i);
        String s("n=");
        // Set after construction, which shows that the flag affects later appends only: the "n="
        // already in the string stays.
        s.hexadecimal = c.hex ? 1 : 0;
        EXPECT_TRUE(c.append(s));
        EXPECT_EQ("n=" + c.expected, textOf(s));
        EXPECT_EQ(c.hex ? 1 : 0, s.hexadecimal) << "appending must not change the flag";
    }
    // Output beyond the 50-character buffer is cut.
    String big;
    // 1e300 has 301 digits before the decimal point. Of the 50 characters one is the terminator,
    // so 49 remain, and the append still reports success. Only ten leading digits are compared,
    // since a double cannot represent the power of ten exactly.
    ASSERT_TRUE(big.append(1e300));
    EXPECT_EQ(49u, big.getLength());
    EXPECT_EQ(0, strncmp(big.getUTF8(), "1000000000", 10));
}

TEST_F(StringTest, FromSubstringCountsCodePoints)
{
    struct Case
    {
        char const* source;
        int start, end;
        char const* expected;
    };
    // The end is exclusive. A negative index n stands for length + 1 + n, so -1 is the position
    // after the last code point: for "abcdef", -3 and -1 become 4 and 6 and give "ef". An end
    // beyond the text is cut to it, but a start still before the text after that conversion gives
    // an empty result, as with -100.
    Case const cases[] = {
        {"abcdef", 1, 3, "bc"},
        {"abcdef", 0, -1, "abcdef"},
        {"abcdef", -3, -1, "ef"},
        {"abcdef", 4, 2, ""},
        {"abcdef", 2, 2, ""},
        {"abcdef", 0, 100, "abcdef"},
        {"abcdef", 10, 20, ""},
        {"abcdef", -100, -1, ""},
        {"abcdef", 5, -1, "f"},
        {"abcdef", 0, -2, "abcde"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", 1, 4, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", -3, -2, "\xF0\x9F\x98\x80"},
        {"", 0, -1, ""},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.start) + "," +
                     std::to_string(c.end));
        String source(c.source);
        String s("previous");
        EXPECT_TRUE(s.fromSubstring(source, c.start, c.end));
        EXPECT_EQ(std::string(c.expected), textOf(s));
        // An empty result must drop the buffer, not keep one that holds just a terminator.
        EXPECT_EQ(c.expected[0] == 0, fieldsOf(s).data == nullptr);
        // The same with the string as its own source.
        String self(c.source);
        EXPECT_TRUE(self.fromSubstring(self, c.start, c.end));
        EXPECT_EQ(std::string(c.expected), textOf(self));
    }
}

// When source and target are the same string, an owned buffer can be reused by moving the bytes to
// its front. A borrowed text must not be written, so even a prefix, which moves nothing, needs a
// copy: the terminator has to go somewhere.
TEST_F(StringTest, SubstringOfItselfMovesInsideTheBufferAndCopiesABorrowedText)
{
    String s("abcdef");
    char* buffer = fieldsOf(s).data;
    ASSERT_TRUE(s.fromSubstring(s, 2, -1));
    EXPECT_EQ("cdef", textOf(s));
    EXPECT_EQ(buffer, fieldsOf(s).data);

    char text[] = "borrowed";
    String b(text, true);
    ASSERT_TRUE(b.fromSubstring(b, 0, 3));
    EXPECT_EQ("bor", textOf(b));
    EXPECT_STREQ("borrowed", text);
    EXPECT_NE(static_cast<char*>(text), fieldsOf(b).data);
}

// The size limits the bytes including the terminator, and the result counts what was written,
// terminator included. A character that does not fit completely is left out.
TEST_F(StringTest, ToUTF8CopiesWholeCharactersOnly)
{
    String s("h\xC3\xA9\xF0\x9F\x98\x80");
    struct Case
    {
        unsigned size, result;
        char const* expected;
    };
    // The text takes 1 + 2 + 4 bytes plus terminator, 8 in all. With 3 bytes the two-byte
    // character no longer fits beside the terminator, so only "h" is written; with 7 the four-byte
    // one is missing by a single byte.
    Case const cases[] = {
        {0, 0, nullptr}, {1, 1, ""}, {2, 2, "h"}, {3, 2, "h"}, {4, 4, "h\xC3\xA9"},
        {7, 4, "h\xC3\xA9"}, {8, 8, "h\xC3\xA9\xF0\x9F\x98\x80"}, {100, 8, "h\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.size);
        char buffer[101];
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(c.result, s.toUTF8(buffer, c.size));
        if (c.expected != nullptr)
        {
            EXPECT_STREQ(c.expected, buffer);
        }
        else
        {
            // With size 0 there is no room even for a terminator, so the buffer must stay
            // untouched.
            EXPECT_EQ('Z', buffer[0]);
        }
    }
    EXPECT_EQ(0u, s.toUTF8(nullptr, 10));
    char buffer[4] = "xyz";
    EXPECT_EQ(1u, String().toUTF8(buffer, 4));
    EXPECT_STREQ("", buffer);
    // The edge case of the two-character text with a 4-byte buffer.
    String h("h\xC3\xA9");
    EXPECT_EQ(4u, h.toUTF8(buffer, 4));
    EXPECT_STREQ("h\xC3\xA9", buffer);
}

TEST_F(StringTest, ToUTF16WritesWholeCodePointsBeforeTheLastUnit)
{
    String s("a\xF0\x9F\x98\x80" "b");
    struct Case
    {
        unsigned units, result;
        std::u16string expected;
    };
    // The text needs 1 + 2 + 1 units plus terminator. With 3 units only one is free after "a" and
    // the terminator, and half a surrogate pair must not be written, so the result equals that for
    // 2 units.
    Case const cases[] = {
        {1, 1, u""}, {2, 2, u"a"}, {3, 2, u"a"}, {4, 4, u"a\U0001F600"},
        {5, 5, u"a\U0001F600b"}, {10, 5, u"a\U0001F600b"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.units);
        unsigned result = 0;
        EXPECT_EQ(c.expected, units(s, c.units, &result));
        EXPECT_EQ(c.result, result);
    }
    unsigned result = 99;
    String emoji("\xF0\x9F\x98\x80");
    EXPECT_EQ(u"", units(emoji, 2, &result));
    EXPECT_EQ(1u, result);
    unsigned short one = 7;
    EXPECT_EQ(0u, s.toUTF16(&one, 0));
    EXPECT_EQ(0u, s.toUTF16(nullptr, 5));
    // Code points UTF-16 cannot carry become '?'.
    String odd("\xED\xA0\x80\xF5\x80\x80\x80");
    EXPECT_EQ(u"??", units(odd, 10));
    // Each replaced code point counts as one unit, even the one above 0xFFFF, so the length
    // matches what toUTF16 writes.
    EXPECT_EQ(2u, odd.getLengthUTF16());
}

// Mirrors the UTF-8 rule: decoding ends at an unpaired high surrogate and reports failure only if
// nothing came before it. The valid pair decodes as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
TEST_F(StringTest, FromUTF16DecodesSurrogatePairs)
{
    struct Case
    {
        std::vector<unsigned short> input;
        bool result;
        char const* text;
    };
    Case const cases[] = {
        {{0xD800, 0}, false, ""},
        {{0xD800, 0x41, 0}, false, ""},
        {{0xD83D, 0xDE00, 0}, true, "\xF0\x9F\x98\x80"},
        {{0x41, 0xD800, 0x42, 0}, true, "A"},       // an unpaired high surrogate ends the text
        {{0xDC00, 0x42, 0}, true, "\xED\xB0\x80" "B"}, // a lone low surrogate passes
        {{0xE9, 0x20AC, 0}, true, "\xC3\xA9\xE2\x82\xAC"},
        {{0}, true, ""},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text);
        String s("old");
        EXPECT_EQ(c.result, s.fromUTF16(c.input.data()));
        EXPECT_EQ(std::string(c.text), textOf(s));

        String a("keep");
        EXPECT_EQ(c.result, a.appendUTF16(c.input.data()));
        EXPECT_EQ("keep" + std::string(c.text), textOf(a));

        String built(c.input.data());
        EXPECT_EQ(std::string(c.text), textOf(built));
        // The text compares equal to the input up to where decoding stopped.
        EXPECT_TRUE(built.equalsUTF16(c.input.data()));
    }
    String s;
    EXPECT_TRUE(s.fromUTF16(nullptr));
    EXPECT_TRUE(s.appendUTF16(nullptr));
    EXPECT_TRUE(s.isEmpty());
}

// The ASCII methods treat each byte as the code point of the same value, so bytes from 0x80 up
// become two UTF-8 bytes. In the other direction, code points above 0xFF become '?'.
TEST_F(StringTest, Latin1ConversionsInBothDirections)
{
    String s;
    ASSERT_TRUE(s.fromASCII("caf\xE9 \xFF"));
    EXPECT_EQ("caf\xC3\xA9 \xC3\xBF", textOf(s));
    EXPECT_EQ(6u, s.getLength());
    EXPECT_TRUE(s.equalsASCII("caf\xE9 \xFF"));
    ASSERT_TRUE(s.appendUnicode(0x20AC));
    ASSERT_TRUE(s.appendASCII("\xB5"));

    struct Case
    {
        unsigned size, result;
        char const* expected;
    };
    // After the two appends the text has 8 code points, each one byte in Latin-1, plus the
    // terminator: 9, although its UTF-8 form is longer.
    Case const cases[] = {
        {0, 0, nullptr}, {1, 1, ""}, {4, 4, "caf"}, {9, 9, "caf\xE9 \xFF?\xB5"},
        {20, 9, "caf\xE9 \xFF?\xB5"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.size);
        char buffer[21];
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(c.result, s.toASCII(buffer, c.size));
        if (c.expected)
        {
            EXPECT_STREQ(c.expected, buffer);
        }
    }
    String empty;
    EXPECT_TRUE(empty.fromASCII(""));
    EXPECT_TRUE(empty.isEmpty());
    char buffer[3] = "ab";
    EXPECT_EQ(1u, empty.toASCII(buffer, 3));
    EXPECT_STREQ("", buffer);
}

TEST_F(StringTest, ComparisonsOrderEmptyFirstAndBytesUnsigned)
{
    struct Case
    {
        char const* a;
        char const* b;
        int expected;
    };
    // Results are exactly -1, 0 or 1, not just a sign. The row with 0xC3 against 'z' fails if
    // bytes are compared as signed char, where 0xC3 would be negative.
    Case const cases[] = {
        {"a", "b", -1}, {"b", "a", 1}, {"abc", "abc", 0}, {"", "a", -1}, {"a", "", 1},
        {"", "", 0}, {"ab", "abc", -1}, {"\xC3\xA9", "z", 1}, {"Z", "a", -1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + "|" + c.b);
        String a(c.a);
        String b(c.b);
        EXPECT_EQ(c.expected, a.compare(b));
        EXPECT_EQ(c.expected, a.compareUTF8(c.b));
        EXPECT_EQ(c.expected == 0, a.equals(b));
        EXPECT_EQ(c.expected == 0, a.equalsUTF8(c.b));
        // Code-point comparisons agree with the byte order for UTF-8.
        unsigned short buffer[16];
        b.toUTF16(buffer, 16);
        EXPECT_EQ(c.expected, a.compareUTF16(buffer));
        EXPECT_EQ(c.expected == 0, a.equalsUTF16(buffer));
    }
    String empty;
    String a("a");
    // A null argument compares like an empty text in all three encodings.
    EXPECT_EQ(0, empty.compareUTF8(nullptr));
    EXPECT_TRUE(empty.equalsUTF8(nullptr));
    EXPECT_EQ(1, a.compareUTF8(nullptr));
    EXPECT_FALSE(a.equalsUTF8(nullptr));
    EXPECT_EQ(0, empty.compareASCII(nullptr));
    EXPECT_EQ(1, a.compareASCII(nullptr));
    EXPECT_EQ(0, empty.compareUTF16(nullptr));
    // Latin-1 bytes are code points, unlike raw UTF-8 bytes.
    String e("\xC3\xA9");
    EXPECT_EQ(0, e.compareASCII("\xE9"));
    // 0xFF stands for U+00FF here, which is above U+00E9. Compared as raw bytes 0xC3 against 0xFF
    // would give the same answer, but the equality with 0xE9 just above would not hold.
    EXPECT_EQ(-1, e.compareASCII("\xFF"));
    EXPECT_EQ(1, e.compareASCII("z"));
    // A borrowed text equals an owned copy of it.
    char text[] = "same";
    String borrowed(text, true);
    String owned("same");
    EXPECT_TRUE(borrowed.equals(owned));
    EXPECT_EQ(0, owned.compare(borrowed));
}

TEST_F(StringTest, HashIsDjb2WithTheBuildsByteConvention)
{
    EXPECT_EQ(5381u, String().hash());
    // Each step is hash * 33 + byte, starting at 5381: 'a' gives 177670, 'b' 5863208 and 'c'
    // 193485963.
    EXPECT_EQ(193485963u, String("abc").hash());
#if defined(_WIN32)
    // Here bytes count as signed: 0xC3 is -61 and 0xA9 is -87, so 177573 - 61 = 177512 and 177512
    // * 33 - 87 = 5857809.
    EXPECT_EQ(5857809u, String("\xC3\xA9").hash());
#else
    // Here bytes count as unsigned: 177573 + 195 = 177768 and 177768 * 33 + 169 = 5866513. Texts
    // beyond ASCII therefore hash differently per platform, so such hashes cannot be exchanged
    // between them.
    EXPECT_EQ(5866513u, String("\xC3\xA9").hash());
#endif
    char const* texts[] = {"a", "\xF0\x9F\x98\x80 text", "KlyTracer.conf"};
    // A String and the plain C text must hash alike, or a lookup with one would miss an entry
    // stored under the other.
    for (char const* t : texts)
        EXPECT_EQ(kly_hashCString(t), String(t).hash()) << t;
}

TEST_F(StringTest, IterationByCodePoint)
{
    String s("a\xC3\xA9\xF0\x9F\x98\x80");
    unsigned const expected[] = {0x61, 0xE9, 0x1F600};
    // Runs to 3, one past the last code point, where initIteration must fail and set the iterator
    // to null. nextUnicode has to cope with that null iterator, as the calls after the inner loop
    // show.
    for (unsigned start = 0; start <= 3; ++start)
    {
        SCOPED_TRACE(start);
        String::iterator_t it = nullptr;
        EXPECT_EQ(start < 3, s.initIteration(it, start));
        EXPECT_EQ(start < 3, it != nullptr);
        unsigned cp = 99;
        for (unsigned i = start; i < 3; ++i)
        {
            ASSERT_TRUE(s.nextUnicode(it, cp));
            EXPECT_EQ(expected[i], cp);
        }
        EXPECT_FALSE(s.nextUnicode(it, cp));
        EXPECT_EQ(0u, cp);
        // A second call after the end must still return false instead of running past the
        // terminator.
        EXPECT_FALSE(s.nextUnicode(it, cp));
    }
    String empty;
    // Starts non-null, so the check below proves that a failed initIteration resets the iterator.
    String::iterator_t it = "x";
    EXPECT_FALSE(empty.initIteration(it, 0));
    EXPECT_EQ(nullptr, it);
}

TEST_F(StringTest, LengthsInCodePointsAndUTF16Units)
{
    struct Case
    {
        char const* text;
        unsigned size, length, length16;
    };
    // Size counts bytes with the terminator, both lengths leave it out. They differ only above
    // 0xFFFF, where a code point takes two UTF-16 units: two such characters give 9, 2 and 4.
    Case const cases[] = {
        {"", 1, 0, 0},
        {"abc", 4, 3, 3},
        {"\xC3\xA9\xE2\x82\xAC", 6, 2, 2},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 9, 2, 4},
    };
    for (Case const& c : cases)
    {
        String s(c.text);
        EXPECT_EQ(c.size, s.getSize()) << c.text;
        EXPECT_EQ(c.length, s.getLength()) << c.text;
        EXPECT_EQ(c.length16, s.getLengthUTF16()) << c.text;
    }
}

TEST_F(StringTest, RemoveAndReplaceCodePoints)
{
    struct Case
    {
        char const* text;
        unsigned from, to;
        char const* expected;
    };
    // A replacement of 0 removes the character. The encoded widths of both code points decide how
    // the text changes: '-' to 0xE9 adds a byte per hit, so "a-b-c" goes from 5 bytes to 7, while
    // 0x1F600 to 0x20AC saves one.
    Case const cases[] = {
        {"abcabc", 'b', 0, "acac"},
        {"abc", 'x', 0, "abc"},
        {"aaa", 'a', 0, ""},
        {"a-b-c", '-', 0xE9, "a\xC3\xA9" "b\xC3\xA9" "c"},          // grows
        {"\xC3\xA9t\xC3\xA9", 0xE9, 'e', "ete"},                    // shrinks in place
        {"x\xF0\x9F\x98\x80y", 0x1F600, 0x20AC, "x\xE2\x82\xAC" "y"},
        {"ab", 'a', 0x110000, "?b"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text);
        String s(c.text);
        EXPECT_TRUE(s.replaceUnicode(c.from, c.to));
        EXPECT_EQ(std::string(c.expected), textOf(s));
        EXPECT_EQ(c.expected[0] == 0, fieldsOf(s).data == nullptr);
        if (c.to == 0)
        {
            String r(c.text);
            EXPECT_TRUE(r.removeUnicode(c.from));
            EXPECT_EQ(std::string(c.expected), textOf(r));
        }
    }
    // Without an occurrence nothing is rebuilt: a borrowed text stays
    // borrowed.
    char text[] = "abc";
    String b(text, true);
    EXPECT_TRUE(b.removeUnicode('z'));
    EXPECT_EQ(static_cast<char*>(text), fieldsOf(b).data);
    // Even a replacement of equal width needs an own buffer here, since writing in place would
    // alter the borrowed text.
    EXPECT_TRUE(b.replaceUnicode('b', 'B'));
    EXPECT_EQ("aBc", textOf(b));
    EXPECT_STREQ("abc", text);
}

// Both helpers look at the first character only. 0 stands for null, empty and malformed input
// alike, so a caller cannot tell the end of a text from a broken character by the result.
TEST_F(StringTest, StaticCharacterHelpers)
{
    struct Case
    {
        char const* text;
        unsigned size, codePoint;
    };
    Case const cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"a", 1, 'a'},
        {"\xC3\xA9x", 2, 0xE9},
        {"\xC3", 0, 0},
        {"\xC3" "A", 0, 0},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xE2\x82", 0, 0},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF0\x9F\x98" "A", 0, 0},
        {"\x80", 0, 0},
        {"\xC0\x80", 0, 0},
        {"\xF8\x80\x80\x80", 0, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.size, String::getCharSizeFromUTF8(c.text));
        EXPECT_EQ(c.codePoint, String::getUnicodeFromUTF8(c.text));
    }
}

TEST_F(StringTest, BorrowedTextIsNeverFreedOrChanged)
{
    char text[] = "constant";
    {
        String s;
        s.occupyData(text, true);
        StringFields f = fieldsOf(s);
        EXPECT_EQ(static_cast<char*>(text), f.data);
        EXPECT_EQ(0u, f.capacity);
        // Borrowing does not measure the text. The first getSize() call counts 8 characters plus
        // terminator and stores 9, which the next lines confirm.
        EXPECT_EQ(0xFFFFFFFFu, f.size);
        EXPECT_EQ(9u, s.getSize());
        EXPECT_EQ(9u, fieldsOf(s).size);
        s.clear();
        EXPECT_TRUE(s.isEmpty());
    }
    {
        String s(text, true);
        ASSERT_TRUE(s.appendUTF8("!"));
        EXPECT_EQ("constant!", textOf(s));
        // Changing a borrowed text copies it first, and the copy is sized like a first buffer: 10
        // bytes needed, 16 allocated.
        EXPECT_EQ(16u, fieldsOf(s).capacity);
        // A copy never borrows.
        String b(text, true);
        String copy(b);
        // The source of a copy may outlive neither its text nor the copy, so copy construction and
        // assignment both allocate.
        EXPECT_NE(static_cast<char*>(text), fieldsOf(copy).data);
        EXPECT_NE(0u, fieldsOf(copy).capacity);
        String assigned;
        assigned = b;
        EXPECT_NE(static_cast<char*>(text), fieldsOf(assigned).data);
    }
    EXPECT_STREQ("constant", text);
    // Points at the terminator of "constant", so the borrowed text is empty although the pointer
    // is not null.
    String empty(text + 8, true);
    EXPECT_TRUE(empty.isEmpty());
}

TEST_F(StringTest, TakenOverBuffersAreFreedAndGrowByTheRule)
{
    // The buffer has to come from the memory manager, because the string becomes responsible for
    // giving it back.
    char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(6));
    memcpy(buffer, "hello", 6);
    String s;
    s.occupyData(buffer, false);
    EXPECT_EQ(0xFFFFFFFFu, fieldsOf(s).capacity);
    EXPECT_EQ(0xFFFFFFFFu, fieldsOf(s).size);
    EXPECT_EQ(5u, s.getLength());
    ASSERT_TRUE(s.appendUTF8(" world"));
    EXPECT_EQ("hello world", textOf(s));
    // With the capacity unknown, the append cannot rely on spare room and moves the 12 bytes to a
    // buffer of its own; the adopted one is released.
    EXPECT_EQ(16u, fieldsOf(s).capacity);

    // A clear frees the adopted buffer (the fixture sees the balance).
    char* other = static_cast<char*>(KlyMemoryManager::allocMem(4));
    memcpy(other, "abc", 4);
    String t(other, false);
    t.clear();

    // An empty buffer handed over is freed, not lost.
    char* blank = static_cast<char*>(KlyMemoryManager::allocMem(8));
    blank[0] = 0;
    String u;
    u.occupyData(blank, false);
    EXPECT_TRUE(u.isEmpty());
}

TEST_F(StringTest, YieldAndMoveHandBuffersOver)
{
    String s("text");
    char* buffer = fieldsOf(s).data;
    // An owned buffer is handed out as it is, without a copy, and the string is empty afterwards.
    // A second call therefore returns null.
    void* yielded = s.yieldData();
    EXPECT_EQ(buffer, yielded);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(1u, s.getSize());
    EXPECT_EQ(nullptr, s.yieldData());
    s.occupyData(yielded, false); // hand it back for freeing

    // The caller of yieldData always owns the result, even for a borrowed
    // text.
    char text[] = "borrowed";
    String b(text, true);
    char* copy = static_cast<char*>(b.yieldData());
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(static_cast<char*>(text), copy);
    EXPECT_STREQ("borrowed", copy);
    EXPECT_TRUE(b.isEmpty());
    KlyMemoryManager::freeMem(copy);

    String from("moved");
    from.hexadecimal = 1;
    String to("old");
    char* movedBuffer = fieldsOf(from).data;
    // The buffer changes hands without a copy, and the one that held "old" has to be freed, which
    // the fixture checks. The source ends empty, and both strings keep their own hexadecimal flag.
    to.moveData(from);
    EXPECT_EQ(movedBuffer, fieldsOf(to).data);
    EXPECT_EQ("moved", textOf(to));
    EXPECT_TRUE(from.isEmpty());
    EXPECT_EQ(1, from.hexadecimal);
    EXPECT_EQ(0, to.hexadecimal);
    // Moving a string to itself must change nothing; clearing the target first would destroy the
    // text.
    to.moveData(to);
    EXPECT_EQ("moved", textOf(to));
}

TEST_F(StringTest, AppendingAStringToItself)
{
    String owned("abc");
    ASSERT_TRUE(owned.append(owned));
    EXPECT_EQ("abcabc", textOf(owned));
    // The first append gave 6 characters, and five more doublings give 192, which is 64 times
    // "abc".
    for (int i = 0; i < 5; ++i) // crosses reallocations
        ASSERT_TRUE(owned.append(owned));
    std::string expected;
    for (int i = 0; i < 64; ++i)
        expected += "abc";
    EXPECT_EQ(expected, textOf(owned));

    char text[] = "xy";
    String borrowed(text, true);
    ASSERT_TRUE(borrowed.append(borrowed));
    EXPECT_EQ("xyxy", textOf(borrowed));
    EXPECT_STREQ("xy", text);

    String part("0123456789");
    // The argument points into the string's own buffer. The first byte appended overwrites the
    // terminator that ends it, so its length must be fixed before copying, and if the buffer is
    // replaced, the old one must live until the copy is done.
    ASSERT_TRUE(part.appendUTF8(part.getUTF8() + 5));
    EXPECT_EQ("012345678956789", textOf(part));
    String latin;
    ASSERT_TRUE(latin.fromASCII("ab"));
    ASSERT_TRUE(latin.appendASCII(latin.getUTF8()));
    EXPECT_EQ("abab", textOf(latin));
    // The source overlaps the target here, shifted by one byte, so replacing the text must not
    // clear it before reading.
    ASSERT_TRUE(latin.fromASCII(latin.getUTF8() + 1));
    EXPECT_EQ("bab", textOf(latin));
    ASSERT_TRUE(latin.fromUTF8(latin.getUTF8() + 1));
    EXPECT_EQ("ab", textOf(latin));

    String empty;
    EXPECT_TRUE(empty.append(empty));
    EXPECT_TRUE(empty.isEmpty());
    String a("a");
    EXPECT_TRUE(a.append(empty));
    EXPECT_TRUE(empty.append(a));
    EXPECT_EQ("a", textOf(empty));
    // Appending to an empty string must copy; sharing the buffer would free it twice.
    EXPECT_NE(fieldsOf(a).data, fieldsOf(empty).data);
}

// Pins what is left after a failed allocation. Operations that had to replace an owned buffer end
// with an empty string, while borrowed texts and strings without a buffer keep what they had.
// Callers can't count on the old text after a failure.
TEST_F(StringTest, AllocationFailureLeavesTheStringEmptyOrUnchanged)
{
    char borrowedText[] = "borrowed";
    String const other("other");
    enum Outcome { Empty, Unchanged };
    struct Case
    {
        char const* name;
        std::function<void(String&)> setup;
        std::function<bool(String&)> operation;
        Outcome outcome;
    };
    // The setups make sure an allocation is really needed. growTo(s, 200) gives 264 bytes, so a
    // text of 4 bytes leaves 260 unused and forces a smaller buffer; 14 characters plus terminator
    // fill 15 of 16 bytes, so five more digits overflow.
    Case const cases[] = {
        {"fromUTF8 into empty", [](String&) {},
         [](String& s) { return s.fromUTF8("new"); }, Empty},
        {"fromUTF8 needing a new buffer", [](String& s) { growTo(s, 200); },
         [](String& s) { return s.fromUTF8("new"); }, Empty},
        {"fromUTF16", [](String& s) { growTo(s, 200); },
         [](String& s) { static unsigned short const t[] = {0x41, 0}; return s.fromUTF16(t); }, Empty},
        {"fromASCII", [](String& s) { growTo(s, 200); },
         [](String& s) { return s.fromASCII("\xE9"); }, Empty},
        {"assign", [](String&) {},
         [&](String& s) { return s.assign(other); }, Empty},
        {"fromSubstring", [](String& s) { growTo(s, 200); },
         [&](String& s) { return s.fromSubstring(other, 1, 3); }, Empty},
        {"append growing an owned buffer", [](String& s) { s.fromUTF8("abc"); },
         [](String& s) { return s.appendUTF8("0123456789abcdef"); }, Empty},
        {"append of a number to a full buffer", [](String& s) { s.fromUTF8("0123456789abcd"); },
         [](String& s) { return s.append(12345ul); }, Empty},
        {"replaceUnicode growing", [](String& s) { s.fromUTF8("aaaaaaaaaaaaaaa"); },
         [](String& s) { return s.replaceUnicode('a', 0x20AC); }, Empty},
        {"append to a borrowed text",
         [&](String& s) { s.occupyData(borrowedText, true); },
         [](String& s) { return s.appendUTF8("!"); }, Unchanged},
        {"append to an empty string", [](String&) {},
         [](String& s) { return s.appendUnicode('x'); }, Unchanged},
        {"yieldData of a borrowed text",
         [&](String& s) { s.occupyData(borrowedText, true); },
         [](String& s) { return s.yieldData() != nullptr; }, Unchanged},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        String s;
        c.setup(s);
        std::string before = textOf(s);
        bool result;
        {
            // The guard lives only in this block, around the operation, so the setup and the
            // checks run without it.
            klytest::FailAfter fail(0);
            result = c.operation(s);
        }
        EXPECT_FALSE(result);
        if (c.outcome == Empty)
        {
            EXPECT_TRUE(s.isEmpty());
        }
        else
        {
            EXPECT_EQ(before, textOf(s));
        }
    }
    EXPECT_STREQ("borrowed", borrowedText);

    // Operations that keep their buffer need no memory.
    String kept("abc");
    klytest::FailAfter fail(0);
    // 12 characters plus terminator make 13 bytes, which fit into the 16 already there. The
    // following calls reuse the same buffer, so they succeed while allocations fail.
    EXPECT_TRUE(kept.appendUTF8("defghijkl"));
    EXPECT_TRUE(kept.fromUTF8("xyz"));
    EXPECT_TRUE(kept.replaceUnicode('y', 'Y'));
    EXPECT_TRUE(kept.fromSubstring(kept, 1, -1));
    EXPECT_EQ("Yz", textOf(kept));
    // A constructor has no result to report failure with, so an empty string is the only sign of
    // it.
    String copy(kept);
    EXPECT_TRUE(copy.isEmpty());
}

// Unlike fromUTF8, the result tells only whether the start lies inside the array: a start on a
// continuation byte or a NUL gives true with an empty text. An array without elements has no valid
// start, so even 0 fails.
TEST_F(StringTest, FromArrayTakesTheValidPrefixFromAnOffset)
{
    // 58 ASCII bytes, then euro signs: characters straddle the chunks.
    std::string longText(58, 'a');
    for (int i = 0; i < 30; ++i)
        longText += "\xE2\x82\xAC";
    struct Case
    {
        std::string bytes;
        unsigned start;
        bool result;
        std::string expected;
    };
    // The length 10 is passed explicitly because the bytes contain a NUL, where the plain
    // constructor would stop. The parts are "h", a two-byte character, "llo", the NUL at index 6
    // and "xyz" from 7 to 9, so 10 is the first start out of range.
    Case const cases[] = {
        {std::string("h\xC3\xA9llo\0xyz", 10), 0, true, "h\xC3\xA9llo"},
        {std::string("h\xC3\xA9llo\0xyz", 10), 7, true, "xyz"},
        {std::string("h\xC3\xA9llo\0xyz", 10), 9, true, "z"},
        {std::string("h\xC3\xA9llo\0xyz", 10), 10, false, ""},
        {std::string("h\xC3\xA9llo\0xyz", 10), 2, true, ""},  // continuation byte first
        {std::string("h\xC3\xA9llo\0xyz", 10), 6, true, ""},  // NUL first
        {"ab\xC3", 0, true, "ab"},                               // character cut by the end
        {"ab\xFF" "cd", 0, true, "ab"},
        {"", 0, false, ""},
        {longText, 0, true, longText},
        {longText, 58, true, longText.substr(58)},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.bytes.substr(0, 12) + " @" + std::to_string(c.start));
        KlyChunkArray<unsigned char> array;
        ASSERT_TRUE(array.Insert(0, reinterpret_cast<unsigned char const*>(c.bytes.data()),
                                 static_cast<unsigned>(c.bytes.size())));
        // The old content must be gone even when the start is out of range, whereas the append
        // below keeps its "x" in that case.
        String s("previous");
        EXPECT_EQ(c.result, s.fromArrayUTF8(array, c.start));
        EXPECT_EQ(c.expected, textOf(s));
        EXPECT_EQ(c.expected.empty(), s.isEmpty());

        // Appending: an empty string behaves as fromArrayUTF8, an out of
        // range start leaves the string as it was.
        String empty;
        EXPECT_EQ(c.result, empty.appendArrayUTF8(array, c.start));
        EXPECT_EQ(c.expected, textOf(empty));
        String a("x");
        EXPECT_EQ(c.result, a.appendArrayUTF8(array, c.start));
        EXPECT_EQ("x" + c.expected, textOf(a));
    }
}
