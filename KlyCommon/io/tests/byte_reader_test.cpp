/*
 * Checks ByteReader against small byte arrays: number decoding, bounds, cursor movement,
 * sub-spans, texts and empty input. The sequential reads move a cursor, while the calls that take
 * an offset must leave it alone. Most tests pair a call that just fits with one that is a byte or
 * so too long, and then look at the position. Huge offsets and counts check that the bounds
 * arithmetic does not wrap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "io/KlyByteReader.h"

using kly::utils::io::ByteReader;

namespace {

// Exactly sized heap copies, so AddressSanitizer sees any read past the end.
std::vector<unsigned char> bytes(std::initializer_list<unsigned> list)
{
    std::vector<unsigned char> out;
    for (unsigned b : list)
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

TEST(ByteReader, NumbersAreLittleEndian)
{
    auto data = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF});
    ByteReader r(data.data(), data.size());
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int8_t i8 = 0;
    int32_t i32 = 0;
    ASSERT_TRUE(r.readU16(u16));
    EXPECT_EQ(0x0201u, u16);
    ASSERT_TRUE(r.readU32(u32));
    EXPECT_EQ(0x06050403u, u32);
    // Passes 07 08, so that the signed reads start at the first FF. The reads take 2 + 4 + 2 + 1 +
    // 4 bytes, all 13.
    ASSERT_TRUE(r.skip(2));
    ASSERT_TRUE(r.readI8(i8));
    EXPECT_EQ(-1, i8);
    // FE FF FF FF is 0xFFFFFFFE, which is -2 as a signed number.
    ASSERT_TRUE(r.readI32(i32));
    EXPECT_EQ(-2, i32);
    EXPECT_TRUE(r.atEnd());

    uint64_t u64 = 0;
    ByteReader again(data.data(), data.size());
    ASSERT_TRUE(again.readU64(u64));
    EXPECT_EQ(0x0807060504030201ull, u64);
}

TEST(ByteReader, BigEndianWordsAtOffsets)
{
    auto data = bytes({0x00, 0x12, 0x34, 0x56, 0x78});
    ByteReader r(data.data(), data.size());
    uint32_t w = 0;
    ASSERT_TRUE(r.readU32BEAt(1, w));
    EXPECT_EQ(0x12345678u, w);
    // A marker value: the two failing reads must leave it untouched. Offset 2 needs 6 bytes of 5,
    // and offset ~0 plus 4 would wrap to 3.
    w = 7;
    EXPECT_FALSE(r.readU32BEAt(2, w));
    EXPECT_FALSE(r.readU32BEAt(~0ull, w));
    EXPECT_EQ(7u, w);
    EXPECT_EQ(0u, r.position());
}

TEST(ByteReader, FloatsKeepTheirBits)
{
    // Both values are exact in binary, so they can be compared without a tolerance. The double
    // starts at offset 4, which is not a multiple of its size.
    float f = 1.5f;
    double d = -0.25;
    std::vector<unsigned char> data(12);
    std::memcpy(data.data(), &f, 4);  // the test machines are little-endian
    std::memcpy(data.data() + 4, &d, 8);
    ByteReader r(data.data(), data.size());
    float rf = 0;
    double rd = 0;
    ASSERT_TRUE(r.readF32(rf));
    ASSERT_TRUE(r.readF64(rd));
    EXPECT_EQ(1.5f, rf);
    EXPECT_EQ(-0.25, rd);
}

// A read that does not fit answers false and leaves the cursor where it was.
TEST(ByteReader, ShortReadsConsumeNothing)
{
    struct Row
    {
        size_t size;
        size_t start;
        int width;  // 1, 2, 4, 8 or -n for readBytes(n)
        bool fits;
    } const rows[] = {
        {4, 0, 4, true},  {4, 1, 4, false}, {4, 3, 2, false}, {4, 3, 1, true}, {4, 4, 1, false},
        {8, 1, 8, false}, {8, 0, 8, true},  {0, 0, 1, false}, {5, 2, -3, true}, {5, 2, -4, false},
    };
    for (auto const& row : rows)
    {
        std::vector<unsigned char> data(row.size, 0xAB);
        // An empty vector is passed as an explicit null with size 0, which covers that pairing
        // too.
        ByteReader r(data.empty() ? nullptr : data.data(), data.size());
        ASSERT_TRUE(r.seek(row.start));
        bool ok = false;
        unsigned char sink[8];
        switch (row.width)
        {
        case 1: { uint8_t v; ok = r.readU8(v); break; }
        case 2: { uint16_t v; ok = r.readU16(v); break; }
        case 4: { uint32_t v; ok = r.readU32(v); break; }
        case 8: { uint64_t v; ok = r.readU64(v); break; }
        // A negative width gives the byte count, so -3 reads 3 bytes; sink holds 8, more than the
        // rows ask for.
        default: ok = r.readBytes(sink, static_cast<size_t>(-row.width)); break;
        }
        EXPECT_EQ(row.fits, ok) << "size " << row.size << " start " << row.start << " width " << row.width;
        size_t moved = row.width > 0 ? static_cast<size_t>(row.width) : static_cast<size_t>(-row.width);
        // From start 5 - 3 = 2, three bytes fit and the cursor ends at 5; four do not, and it
        // stays at 2.
        EXPECT_EQ(row.fits ? row.start + moved : row.start, r.position());
    }
}

TEST(ByteReader, SeekSkipAndAlign)
{
    std::vector<unsigned char> data(10);
    ByteReader r(data.data(), data.size());
    // Seeking to the size itself is allowed and puts the cursor at the end; one further is
    // refused.
    EXPECT_TRUE(r.seek(10));
    EXPECT_FALSE(r.seek(11));
    EXPECT_EQ(10u, r.position());
    ASSERT_TRUE(r.seek(5));
    EXPECT_TRUE(r.align(4));
    EXPECT_EQ(8u, r.position());
    EXPECT_TRUE(r.align(4));  // already aligned
    EXPECT_EQ(8u, r.position());
    ASSERT_TRUE(r.seek(9));
    EXPECT_FALSE(r.align(4));  // 12 lies past the end
    EXPECT_EQ(9u, r.position());
    // Still at 9 of 10 after the failed align, so two bytes are too many and one just fits.
    EXPECT_FALSE(r.skip(2));
    EXPECT_TRUE(r.skip(1));
}

TEST(ByteReader, SubSpansAreBoundedByTheirParent)
{
    auto data = bytes({1, 2, 3, 4, 5, 6});
    ByteReader r(data.data(), data.size());
    ByteReader sub;
    ASSERT_TRUE(r.skip(1));
    // Covers the bytes 2, 3, 4 and moves the parent from 1 to 4. The sub-span has its own cursor,
    // starting at 0.
    ASSERT_TRUE(r.readSpan(3, sub));
    EXPECT_EQ(4u, r.position());
    EXPECT_EQ(3u, sub.size());
    uint32_t word = 0;
    EXPECT_FALSE(sub.readU32(word));  // only three bytes in the sub-span
    uint16_t half = 0;
    ASSERT_TRUE(sub.readU16(half));
    EXPECT_EQ(0x0302u, half);
    // The parent stands at 4 of 6, so two bytes are left for a request of three.
    EXPECT_FALSE(r.readSpan(3, sub));

    EXPECT_TRUE(r.subSpan(6, 0, sub));
    EXPECT_FALSE(r.subSpan(5, 2, sub));
    // UINT64_MAX + 2 would wrap to 1, and in the next call 2 + (UINT64_MAX - 1) would wrap to 0;
    // both would pass a plain sum test.
    EXPECT_FALSE(r.subSpan(UINT64_MAX, 2, sub));  // no wrap-around
    EXPECT_FALSE(r.subSpan(2, UINT64_MAX - 1, sub));
    ASSERT_TRUE(r.readU32At(2, word));
    EXPECT_EQ(0x06050403u, word);
    EXPECT_FALSE(r.readU32At(3, word));
    EXPECT_EQ(4u, r.position());
}

TEST(ByteReader, TextsMustEndInsideTheSpan)
{
    auto data = bytes({'a', 'b', 0, 'c', 'd'});
    ByteReader r(data.data(), data.size());
    char const* text = nullptr;
    size_t length = 0;
    ASSERT_TRUE(r.readCString(text, length));
    // The length leaves out the terminator, but the cursor passes it and lands on 3.
    EXPECT_EQ(2u, length);
    EXPECT_STREQ("ab", text);
    EXPECT_EQ(3u, r.position());
    EXPECT_FALSE(r.readCString(text, length));  // "cd" has no terminator
    EXPECT_EQ(3u, r.position());
    // Offset 5 is the end of the data, where not even an empty text has room for its terminator.
    EXPECT_FALSE(r.textAt(5, text, length));
    ASSERT_TRUE(r.textAt(1, text, length));
    EXPECT_EQ(1u, length);
}

TEST(ByteReader, FitsComputesWithoutOverflow)
{
    std::vector<unsigned char> data(16);
    ByteReader r(data.data(), data.size());
    EXPECT_TRUE(r.fits(4, 4));
    EXPECT_FALSE(r.fits(5, 4));
    // The product is 2^64 + 4, which leaves 4 in 64 bits and would seem to fit in 16.
    EXPECT_FALSE(r.fits(0x4000000000000001ull, 4));  // would wrap to 4 bytes
    EXPECT_TRUE(r.fits(UINT64_MAX, 0));
    // An empty range may start at the end, but not beyond it.
    EXPECT_TRUE(r.contains(16, 0));
    EXPECT_FALSE(r.contains(17, 0));
}

TEST(ByteReader, EmptyAndNullSpans)
{
    ByteReader empty;
    uint8_t b = 0;
    EXPECT_FALSE(empty.readU8(b));
    EXPECT_TRUE(empty.atEnd());
    // A null pointer cancels the given size, so later reads fail instead of reading through it.
    ByteReader nullWithSize(nullptr, 100);
    EXPECT_EQ(0u, nullWithSize.size());
    EXPECT_FALSE(nullWithSize.readU8(b));
}

} // namespace
