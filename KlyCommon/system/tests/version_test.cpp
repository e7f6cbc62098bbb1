/*
 * Checks that the product string is the name, one blank and the version; the version literal is
 * repeated here and must change along.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/KlyVersion.h"

TEST(VersionStrings, ProductStringIsNameAndVersion)
{
    std::string version = kly_get_version_string();
    EXPECT_EQ(version, "6.3.1.115240");
    EXPECT_EQ(std::string(kly_get_product_string()), std::string(kly_get_product_name_string()) + " " + version);
    // Constant texts: the same pointer on every call.
    EXPECT_EQ(kly_get_version_string(), kly_get_version_string());
}
