#include <gtest/gtest.h>

#include "KvgTestScene.h"

using namespace kvgtest;

TEST(KvgErrors, WithoutContextNothingHappens)
{
    EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
    EXPECT_EQ(VG_INVALID_HANDLE, kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0));
    EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
}
