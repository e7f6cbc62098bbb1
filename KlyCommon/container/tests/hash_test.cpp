/*
 * Pins kly_hashCString to fixed values: null gives 0, an empty text gives the start value 5381,
 * and bytes above 0x7F depend on the platform.
 */
#include "container/KlyHash.h"

#include <gtest/gtest.h>

TEST(Hash, CStringFollowsTheBuildsConvention)
{
    EXPECT_EQ(0u, kly_hashCString(nullptr));
    EXPECT_EQ(5381u, kly_hashCString(""));
    EXPECT_EQ(193485963u, kly_hashCString("abc"));
#if defined(_WIN32)
    // Bytes count as signed here: (5381 * 33 - 61) * 33 - 87 = 5857809.
    EXPECT_EQ(5857809u, kly_hashCString("\xC3\xA9"));
#else
    // Bytes count as unsigned here: (5381 * 33 + 195) * 33 + 169 = 5866513.
    EXPECT_EQ(5866513u, kly_hashCString("\xC3\xA9"));
#endif
    EXPECT_EQ(kly_hashCString("\xC3\xA9"), kly_hashBytes("\xC3\xA9", 2));
}
