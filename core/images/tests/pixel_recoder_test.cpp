// The conversions between pixel codes, bit for bit.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "KlyImageDecoderImpl.h"

namespace {

// Checks the recoder against a second, independent description of the byte layouts. The
// parameterised test encodes nine pixels in a source code, lets the decoder convert them, and
// compares the whole buffer with what encode gives for the target code, after from565 has applied
// the loss of a 565 source. The edge tests then cover the buffer itself: whether it is shared,
// reused in place, left alone when nothing changes, or left alone when a pair of codes has no
// conversion.
typedef std::array<uint8_t, 4> Rgba;

// The bytes of one pixel in a code, written from the byte layouts of the
// codes (565 low byte first: red in bits 11..15, green 5..10, blue 0..4).
std::vector<uint8_t> encode(unsigned code, Rgba p)
{
    uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
    // For {255, 128, 1} the fields are 31, 32 and 0, so v is 0xF800 | 0x0400 = 0xFC00, stored as
    // the bytes 0x00, 0xFC.
    uint16_t v = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    uint8_t lo = static_cast<uint8_t>(v & 0xFF), hi = static_cast<uint8_t>(v >> 8);
    switch (code)
    {
    case 2: return {lo, hi};
    case 3: return {b, g, r};
    case 4: return {r, g, b};
    // Codes 5 and 6 have a fourth byte but take no alpha from the pixel: it is a constant 255,
    // which is why the recoded image is expected to be marked opaque.
    case 5: return {r, g, b, 255};
    case 6: return {255, b, g, r};
    case 7: return {lo, hi, a};
    case 8: return {a, b, g, r};
    case 9: return {r, g, b, a};
    // An unknown code gives no bytes, so the size check in makeImage fails instead of comparing
    // wrong data.
    default: return {};
    }
}

// What a pixel of a 565 code reads as in 8-bit channels: the high bits of
// each field, green's two lowest bits from blue's two highest.
Rgba from565(Rgba p)
{
    uint8_t r = p[0] & 0xF8;
    uint8_t g6 = p[1] >> 2;
    uint8_t b5 = p[2] >> 3;
    // For {250, 5, 130} green has the field 1 and blue the field 16, so green reads as 4 | 2 = 6,
    // not 5, while blue reads as 128.
    uint8_t g = static_cast<uint8_t>((g6 << 2) | (b5 >> 3));
    uint8_t b = static_cast<uint8_t>(b5 << 3);
    return {r, g, b, p[3]};
}

// Nine pixels: one past the eight that a pass of the loops converts.
std::vector<Rgba> ninePixels()
{
    return {Rgba{255, 128, 1, 0},   Rgba{0, 0, 0, 255},     Rgba{255, 255, 255, 255},
            Rgba{17, 34, 51, 68},   Rgba{200, 100, 50, 25}, Rgba{1, 2, 3, 4},
            Rgba{250, 5, 130, 129}, Rgba{99, 199, 249, 9},  Rgba{123, 45, 67, 89}};
}

struct Conversion
{
    unsigned from;
    unsigned to;
};

// Holds for the colour codes 2 to 9 that these tests pass in; the gray codes 0 and 1 have layouts
// of their own.
uint32_t layoutOf(unsigned code)
{
    return code >= 7 ? 3u : 2u;
}

// The helper has to return void, because a fatal gtest assertion leaves its function with a plain
// return.
class Recode : public ::testing::TestWithParam<Conversion>
{
protected:
    // A 3 x 3 image of the code holding the pixels.
    void makeImage(KlyImageInfo& img, unsigned code, std::vector<Rgba> const& px)
    {
        img.layout = layoutOf(code);
        img.code = code;
        img.width = 3;
        img.height = 3;
        // Layout, code and size must be set before this call, since the buffer is sized from them.
        ASSERT_TRUE(decoder.allocImage(&img));
        std::vector<uint8_t> bytes;
        for (Rgba const& p : px)
        {
            std::vector<uint8_t> e = encode(code, p);
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
        // Rows carry no padding, so nine pixels of a three-byte code must fill exactly 27 bytes;
        // otherwise the copy below would not match the buffer.
        ASSERT_EQ(bytes.size(), img.pixelData->getBufferSize());
        memcpy(img.getPixels(), bytes.data(), bytes.size());
    }

    KlyImageDecoderImpl decoder;
};

TEST_P(Recode, NinePixelsBitForBit)
{
    Conversion c = GetParam();
    std::vector<Rgba> px = ninePixels();
    KlyImageInfo source(KLY_RESOURCE_NO_TYPE, nullptr);
    makeImage(source, c.from, px);
    std::vector<uint8_t> before(source.getPixels(), source.getPixels() + source.pixelData->getBufferSize());

    // A recoder's image shares its source's buffer.
    KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
    img.copyFields(source);
    // recode takes one target for each layout, in the order gray, gray-alpha, rgb, rgba, and uses
    // the one for the image's own layout. The code under test goes into its slot and the other
    // slot gets a valid filler, 4 or 9.
    int rgb = c.to <= 6 ? static_cast<int>(c.to) : 4;
    int rgba = c.to >= 7 ? static_cast<int>(c.to) : 9;
    ASSERT_TRUE(decoder.recode(&img, 0, 1, rgb, rgba));

    EXPECT_EQ(c.to, img.code);
    bool fourBytes = c.to == 5 || c.to == 6;
    // An rgb image that gains a fourth byte moves to layout 3; the other conversions keep the
    // layout of their source.
    EXPECT_EQ(fourBytes ? 3u : layoutOf(c.from), img.layout);
    if (fourBytes)
    {
        EXPECT_EQ(1u, img.opaque);
    }
    unsigned bpp = static_cast<unsigned>(encode(c.to, px[0]).size());
    EXPECT_EQ(3 * bpp, img.bytesPerRow);
    EXPECT_EQ(3u, img.width);
    EXPECT_EQ(3u, img.height);

    std::vector<uint8_t> expected;
    bool source565 = c.from == 2 || c.from == 7;
    for (Rgba p : px)
    {
        Rgba seen = source565 ? from565(p) : p;
        // An rgb source has no alpha to carry over. Its targets are codes 2 to 6, for which encode
        // ignores this value.
        if (layoutOf(c.from) == 2)
            seen[3] = 0;
        std::vector<uint8_t> e = encode(c.to, seen);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> got(img.getPixels(), img.getPixels() + img.pixelData->getBufferSize());
    EXPECT_EQ(expected, got);

    // The source still holds its pixels in its own code.
    EXPECT_NE(source.getPixels(), img.getPixels());
    EXPECT_EQ(before, std::vector<uint8_t>(source.getPixels(), source.getPixels() + source.pixelData->getBufferSize()));
}

std::vector<Conversion> allConversions()
{
    // Sources 2 to 4 go to the codes 2 to 6 and sources 7 to 9 to the codes 7 to 9, without pairs
    // of equal codes. Codes 5 and 6 appear as targets alone.
    return {{2, 3}, {2, 4}, {2, 5}, {2, 6}, {3, 2}, {3, 4}, {3, 5}, {3, 6}, {4, 2},
            {4, 3}, {4, 5}, {4, 6}, {7, 8}, {7, 9}, {8, 7}, {8, 9}, {9, 7}, {9, 8}};
}

INSTANTIATE_TEST_SUITE_P(AllCodes, Recode, ::testing::ValuesIn(allConversions()),
                         [](::testing::TestParamInfo<Conversion> const& info) {
                             // Gives names such as 2_to_3, which are unique because no pair is
                             // listed twice.
                             return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to);
                         });

TEST(RecodeEdges, KnownValuesOf565)
{
    KlyImageDecoderImpl decoder;
    KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
    img.layout = 2;
    img.code = 4;
    img.width = 1;
    img.height = 1;
    ASSERT_TRUE(decoder.allocImage(&img));
    uint8_t rgb[3] = {255, 128, 1};
    memcpy(img.getPixels(), rgb, 3);
    ASSERT_TRUE(decoder.recode(&img, 0, 1, 2, 9));
    EXPECT_EQ(0x00, img.getPixels()[0]);
    EXPECT_EQ(0xFC, img.getPixels()[1]);
    // The second call starts from the 565 bytes, not from the original colour: 31, 32 and 0 widen
    // to 248, 128 and 0, so the low bits lost in the first call stay lost.
    ASSERT_TRUE(decoder.recode(&img, 0, 1, 4, 9));
    EXPECT_EQ(248, img.getPixels()[0]);
    EXPECT_EQ(128, img.getPixels()[1]);
    EXPECT_EQ(0, img.getPixels()[2]);
}

TEST(RecodeEdges, AloneInPlaceAndRoundTrip)
{
    KlyImageDecoderImpl decoder;
    KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
    img.layout = 3;
    img.code = 8;
    img.width = 9;
    img.height = 1;
    ASSERT_TRUE(decoder.allocImage(&img));
    for (unsigned i = 0; i < 36; ++i)
        img.getPixels()[i] = static_cast<uint8_t>(i * 7);
    // The bytes run from 0 to 35 * 7 = 245 without wrapping, so all 36 differ and a swapped
    // channel cannot go unnoticed.
    std::vector<uint8_t> original(img.getPixels(), img.getPixels() + 36);
    unsigned char* buffer = img.getPixels();
    ASSERT_TRUE(decoder.recode(&img, 0, 1, 4, 9));
    EXPECT_EQ(buffer, img.getPixels()) << "an image that alone holds its pixels is converted in place";
    // Codes 8 and 9 hold the same four channels in opposite order, so going back must restore each
    // byte.
    ASSERT_TRUE(decoder.recode(&img, 0, 1, 4, 8));
    EXPECT_EQ(original, std::vector<uint8_t>(img.getPixels(), img.getPixels() + 36));
}

TEST(RecodeEdges, NothingToDo)
{
    KlyImageDecoderImpl decoder;
    struct Case
    {
        uint32_t layout;
        uint32_t code;
    };
    // Gray and gray-alpha keep their codes; an image already in its target
    // keeps its buffer.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{3, 9}, Case{2, 5}})
    {
        KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
        img.layout = c.layout;
        img.code = c.code;
        img.width = 2;
        img.height = 2;
        ASSERT_TRUE(decoder.allocImage(&img));
        unsigned char* buffer = img.getPixels();
        EXPECT_TRUE(decoder.recode(&img, 0, 1, 5, 9));
        EXPECT_EQ(buffer, img.getPixels());
        EXPECT_EQ(c.code, img.code);
    }
}

TEST(RecodeEdges, UnsupportedPairLeavesTheImage)
{
    KlyImageDecoderImpl decoder;
    KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
    img.layout = 3;
    img.code = 7;
    img.width = 3;
    img.height = 3;
    // The buffer is allocated while layout and code still agree; the layout is changed only
    // afterwards.
    ASSERT_TRUE(decoder.allocImage(&img));
    // An rgb image whose code is an rgba code, as a faulty format decoder
    // might give it.
    img.layout = 2;
    unsigned char* buffer = img.getPixels();
    // Layout 2 selects the rgb target 5, and there is no conversion from 7 to 5. The call must
    // fail before it touches any field, so the row size stays 3 * 3 = 9 bytes.
    EXPECT_FALSE(decoder.recode(&img, 0, 1, 5, 9));
    EXPECT_EQ(2u, img.layout);
    EXPECT_EQ(7u, img.code);
    EXPECT_EQ(buffer, img.getPixels());
    EXPECT_EQ(9u, img.bytesPerRow);
}

} // namespace
