// The raw event values: widths and bytes per type id, the sender's type id
// for parameters that are not transferred, and the scan that tells whether
// an event's values have all arrived.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "KlyIPCValueCodec.h"

using namespace kly::ipc;

namespace {

std::vector<uint8_t> number(uint32_t type, uint64_t bits)
{
    kly::memory::GrowArray<uint8_t> out;
    EXPECT_TRUE(appendNumber(type, bits, out));
    return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(ValueCodec, BytesPerTypeId)
{
    float f = 1.5f;
    uint32_t fbits;
    memcpy(&fbits, &f, 4);
    struct Row
    {
        uint32_t type;
        uint64_t bits;
        std::vector<uint8_t> bytes;
    };
    std::vector<Row> const rows = {
        {0, 1, {1}},
        {1, 0xAB, {0xAB}},
        {5, 0xFF, {0xFF}},
        {2, 0x1234, {0x12, 0x34}},
        {6, 0xFFFE, {0xFF, 0xFE}},
        {3, 0x01020304, {1, 2, 3, 4}},
        {7, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {28, 0x11223344, {0x11, 0x22, 0x33, 0x44}},
        {9, fbits, {0x3F, 0xC0, 0, 0}},
        {4, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, 42, {0, 0, 0, 0, 0, 0, 0, 42}},
        {10, 0x3FF8000000000000ull, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(r.bytes, number(r.type, r.bits));
        Value v;
        size_t used = 0;
        ASSERT_TRUE(readValue(r.type, r.bytes.data(), r.bytes.size(), v, used));
        EXPECT_EQ(r.bytes.size(), used);
        EXPECT_EQ(r.bits, v.bits);
        EXPECT_EQ(r.type, wireTypeId(r.type));
    }
    kly::memory::GrowArray<uint8_t> text;
    ASSERT_TRUE(appendText("hé", text));
    EXPECT_EQ(std::vector<uint8_t>({'h', 0xC3, 0xA9, 0}), std::vector<uint8_t>(text.begin(), text.end()));
    // Parameters without a value on the wire go as 41.
    for (uint32_t t : {12u, 13u, 29u, 39u, 50u, 51u, 52u})
    {
        EXPECT_EQ(kTypeNotTransferred, wireTypeId(t));
        EXPECT_LT(valueWidth(t), 0);
    }
}

TEST(ValueCodec, EventValuesInOrder)
{
    // [uint8, string, int64]: 1 byte, the text and 00, 8 bytes.
    kly::memory::GrowArray<uint8_t> out;
    ASSERT_TRUE(appendNumber(1, 7, out));
    ASSERT_TRUE(appendText("abc", out));
    ASSERT_TRUE(appendNumber(8, 0x0102030405060708ull, out));
    std::vector<uint8_t> expected = {7, 'a', 'b', 'c', 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.end()));

    int32_t const types[] = {1, 11, 41, 8};
    size_t used = 0;
    EXPECT_EQ(ValueScan::Complete, scanValues(types, 4, expected.data(), expected.size(), 65536, used));
    EXPECT_EQ(expected.size(), used);
    for (size_t cut = 0; cut < expected.size(); ++cut)
        EXPECT_EQ(ValueScan::NeedMore, scanValues(types, 4, expected.data(), cut, 65536, used)) << cut;
    // Values that cannot fit the limit, and type ids of no known size.
    EXPECT_EQ(ValueScan::Invalid, scanValues(types, 4, expected.data(), expected.size(), 4, used));
    int32_t const unknown[] = {13};
    EXPECT_EQ(ValueScan::Invalid, scanValues(unknown, 1, expected.data(), expected.size(), 65536, used));
    int32_t const negative[] = {-1};
    EXPECT_EQ(ValueScan::Invalid, scanValues(negative, 1, expected.data(), expected.size(), 65536, used));
    // Only parameters that are not transferred: nothing to read.
    int32_t const none[] = {41, 41};
    EXPECT_EQ(ValueScan::Complete, scanValues(none, 2, nullptr, 0, 65536, used));
    EXPECT_EQ(0u, used);
}

} // namespace
