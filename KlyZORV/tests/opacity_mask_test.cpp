/*
 * Builds one-bit-per-pixel opacity masks from raw pixel bytes and queries them with normalized
 * coordinates. A successful set packs each row into 32-bit words, and hit scales u and v by width
 * and height to pick one bit. The same mask object can be set again, and a refused set leaves it
 * without bits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KlyTestMemory.h"
#include "zorv/OpacityMask.h"

using zorv::OpacityMask;

TEST(OpacityMask, ThirtyThreeColumnsUseTwoWords)
{
    // Gray-alpha pixels: only pixel 32 is opaque.
    std::vector<unsigned char> pixels(33 * 2, 0);
    pixels[32 * 2 + 1] = 200;
    OpacityMask mask(1, nullptr);
    // 33 columns need (33 + 31) / 32 = 2 words, so pixel 32 becomes bit 0 of the second word.
    ASSERT_TRUE(mask.set(33, 1, pixels.data(), pixels.size(), 66, 2, 1));
    EXPECT_EQ(mask.wordsPerRow(), 2u);
    EXPECT_EQ(mask.bits()[0], 0u);
    EXPECT_EQ(mask.bits()[1], 1u);
    EXPECT_EQ(mask.getSize(), 8u);
    EXPECT_TRUE(mask.hit(32.5f / 33.0f, 0.5f));
    // 0.5 * 33 = 16.5 selects column 16, which is clear.
    EXPECT_FALSE(mask.hit(0.5f, 0.5f));
}

TEST(OpacityMask, OnlyZeroAlphaIsTransparent)
{
    unsigned char rgba[] = {9, 9, 9, 0, 9, 9, 9, 1};
    OpacityMask mask(1, nullptr);
    ASSERT_TRUE(mask.set(2, 1, rgba, sizeof rgba, 8, 4, 3));
    EXPECT_FALSE(mask.hit(0.25f, 0.5f));
    EXPECT_TRUE(mask.hit(0.75f, 0.5f));
}

TEST(OpacityMask, HitEdgesClampAndRange)
{
    // 3 x 3, only the last column and the last row opaque.
    unsigned char alpha[9] = {0, 0, 1, 0, 0, 1, 1, 1, 1};
    OpacityMask mask(1, nullptr);
    ASSERT_TRUE(mask.set(3, 3, alpha, sizeof alpha, 3, 1, 0));
    struct Row
    {
        float u, v;
        bool hit;
    };
    // u = 1.0 on row 1 would hit column 2 if it were clamped, so the upper bound is exclusive. The
    // last row uses the largest float below 1, which must still land in column 2.
    Row rows[] = {{1.0f, 0.5f, false}, {0.999f, 0.1f, true},  {0.1f, 0.999f, true}, {-0.001f, 0.5f, false},
                  {0.5f, 1.0f, false}, {0.1f, 0.1f, false},   {0.99999994f, 0.0f, true}};
    for (auto const& r : rows)
        EXPECT_EQ(mask.hit(r.u, r.v), r.hit) << r.u << "," << r.v;
}

TEST(OpacityMask, WithoutPixelsEverythingInsideHits)
{
    OpacityMask mask(1, nullptr);
    ASSERT_TRUE(mask.set(40, 20, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(mask.bits(), nullptr);
    EXPECT_EQ(mask.width(), 40u);
    EXPECT_TRUE(mask.hit(0.0f, 0.0f));
    EXPECT_TRUE(mask.hit(0.9999f, 0.9999f));
    EXPECT_FALSE(mask.hit(1.0f, 0.0f));
    // Without bits there is nothing to compare, so the mask does not even equal itself.
    EXPECT_FALSE(mask.equals(mask));
}

TEST(OpacityMask, PaddedStrideAndShortData)
{
    // 2 x 2 gray-alpha with rows padded to 8 bytes.
    unsigned char padded[16] = {0, 0, 0, 5, 0xEE, 0xEE, 0xEE, 0xEE, 0, 7, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    OpacityMask mask(1, nullptr);
    ASSERT_TRUE(mask.set(2, 2, padded, sizeof padded, 8, 2, 1));
    EXPECT_FALSE(mask.hit(0.25f, 0.25f));
    EXPECT_TRUE(mask.hit(0.75f, 0.25f));
    EXPECT_TRUE(mask.hit(0.25f, 0.75f));
    // With a tight stride of 4 this pixel would read 0xEE padding and count as opaque.
    EXPECT_FALSE(mask.hit(0.75f, 0.75f));
    // Pixel data that ends before the last alpha byte is refused.
    EXPECT_FALSE(mask.set(2, 2, padded, 8 + 2, 8, 2, 1));
    EXPECT_EQ(mask.bits(), nullptr);
}

TEST(OpacityMask, HugeAndFailedMasks)
{
    unsigned char one = 1;
    OpacityMask mask(1, nullptr);
    // Sizes whose bit rows would pass the limit are refused before anything
    // is read.
    EXPECT_FALSE(mask.set(0xFFFFFFFFu, 0xFFFFFFFFu, &one, 1, 0, 0, 0));
    klytest::MemoryBalance balance;
    {
        // Makes the very first allocation fail; the scope ends the failure before the checks
        // below.
        klytest::FailAfter fail(0);
        EXPECT_FALSE(mask.set(1, 1, &one, 1, 1, 1, 0));
    }
    EXPECT_EQ(mask.bits(), nullptr);
    EXPECT_EQ(balance.leaked(), 0);
}
