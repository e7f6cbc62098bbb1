// VG errors: no context, stale and wrong-kind handles, capabilities,
// illegal arguments, unsupported formats, the first error kept, hooks.

#include <gtest/gtest.h>

#include <functional>

#include "KvgTestScene.h"

using namespace kvgtest;

// Drives the API into its error paths and checks which code kvgGetError then returns. Single
// faults are rows of ErrorCase, which KvgErrorTable runs one at a time, each with a Scene of its
// own to supply the current context. Separate tests cover what needs more than one expected code:
// calls without a context, path scale and bias, matrix arithmetic, injected failures and object
// lifetime across contexts. With a context current, reading the error also clears it, so the order
// of calls and reads decides which call an expectation is about.
TEST(KvgErrors, WithoutContextNothingHappens)
{
    EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
    EXPECT_EQ(VG_INVALID_HANDLE, kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0));
    kvgClear(0, 0, 1, 1);
    // The read above did not reset anything: without a context there is no stored error to clear,
    // so the same code comes back each time.
    EXPECT_EQ(VG_NO_CONTEXT_ERROR, kvgGetError());
}

struct ErrorCase
{
    // Also becomes the gtest parameter name, so it has to be unique and made of letters, digits
    // and underscores only.
    char const* name;
    // Runs later, inside the test body. The table is built before a context exists, so a row must
    // create its handles within the lambda and not capture them.
    std::function<void()> call;
    VGErrorCode expected;
};

class KvgErrorTable : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(KvgErrorTable, ReportsTheError)
{
    Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    GetParam().call();
    EXPECT_EQ(GetParam().expected, kvgGetError()) << GetParam().name;
    // The first read must have cleared the error. This also fails if a second error was queued
    // behind the first.
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
}

namespace {

// Returns a handle whose path is already destroyed. It needs a current context, because it really
// creates the path first.
VGPath stalePath()
{
    VGPath path = rectPath(0, 0, 1, 1);
    kvgDestroyPath(path);
    return path;
}

// The uint32_t type guarantees 4-byte alignment, so adding 1 or 2 bytes to its address is certain
// to give a misaligned pointer.
uint32_t alignedWords[16];

} // namespace

// Each row should break one rule and keep its other arguments valid, or a different check could
// produce the code. The too_many_pixels row asks for 8192 by 2049, which is 16785408 pixels, one
// row of 8192 above 2 to the 24th.
INSTANTIATE_TEST_SUITE_P(
    Table, KvgErrorTable,
    ::testing::Values(
        ErrorCase{"stale_path", [] { kvgDrawPath(stalePath(), VG_FILL_PATH); }, VG_BAD_HANDLE_ERROR},
        ErrorCase{"stale_after_reuse",
                  [] {
                      // The old path has to be destroyed before the new one is created, otherwise
                      // its slot is not free to be reused.
                      VGPath old = stalePath();
                      VGPath fresh = rectPath(0, 0, 1, 1);  // takes the same slot
                      kvgDrawPath(fresh, VG_FILL_PATH);
                      kvgDrawPath(old, VG_FILL_PATH);
                  },
                  VG_BAD_HANDLE_ERROR},
        ErrorCase{"paint_as_path", [] { kvgDrawPath(kvgCreatePaint(), VG_FILL_PATH); }, VG_BAD_HANDLE_ERROR},
        ErrorCase{"path_as_image", [] { kvgDrawImage(rectPath(0, 0, 1, 1)); }, VG_BAD_HANDLE_ERROR},
        ErrorCase{"invalid_handle", [] { kvgSetColor(VG_INVALID_HANDLE, 0); }, VG_BAD_HANDLE_ERROR},
        ErrorCase{"no_append_capability",
                  [] {
                      VGPath p = rectPath(0, 0, 1, 1);
                      kvgRemovePathCapabilities(p, VG_PATH_CAPABILITY_APPEND_TO);
                      VGubyte seg = VG_CLOSE_PATH;
                      // A close segment carries no coordinates, so there is no data to pass.
                      kvgAppendPathData(p, 1, &seg, nullptr);
                  },
                  VG_PATH_CAPABILITY_ERROR},
        ErrorCase{"cleared_capabilities",
                  [] {
                      VGPath p = rectPath(0, 0, 1, 1);
                      // The path itself stays alive with an empty capability set, so the append
                      // below fails on the capability and not on the handle.
                      kvgClearPath(p, 0);
                      VGubyte seg = VG_CLOSE_PATH;
                      kvgAppendPathData(p, 1, &seg, nullptr);
                  },
                  VG_PATH_CAPABILITY_ERROR},
        ErrorCase{"bad_segment",
                  [] {
                      // The highest valid command is 25, the relative form of the last arc type
                      // (24 with the low bit set), so 26 is the first value past the range. The
                      // data pointer is aligned to keep it out of the question.
                      VGubyte seg = 26;
                      kvgAppendPathData(rectPath(0, 0, 1, 1), 1, &seg, alignedWords);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"misaligned_path_data",
                  [] {
                      VGubyte seg = VG_MOVE_TO_ABS;
                      kvgAppendPathData(rectPath(0, 0, 1, 1), 1, &seg,
                                        reinterpret_cast<uint8_t*>(alignedWords) + 1);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"zero_segments", [] { kvgAppendPathData(rectPath(0, 0, 1, 1), 0, nullptr, nullptr); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"no_paint_mode", [] { kvgDrawPath(rectPath(0, 0, 1, 1), 0); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"bad_paint_mode", [] { kvgSetPaint(kvgCreatePaint(), 4); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"bad_matrix_mode", [] { kvgSeti(VG_MATRIX_MODE, VG_MATRIX_GLYPH_USER_TO_SURFACE); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"bad_fill_rule", [] { kvgSeti(VG_FILL_RULE, 0x1234); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"vector_by_scalar", [] { kvgSetf(VG_CLEAR_COLOR, 1); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"short_color",
                  [] {
                      VGfloat c[3] = {1, 1, 1};
                      kvgSetfv(VG_CLEAR_COLOR, 3, c);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"scissor_not_by_four",
                  [] {
                      VGint r[3] = {0, 0, 1};
                      kvgSetiv(VG_SCISSOR_RECTS, 3, r);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"unsupported_parameter", [] { kvgSeti(VG_FILTER_CHANNEL_MASK, 15); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"stencil_image_mode", [] { kvgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_STENCIL); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"path_parameter_read_only", [] { kvgSetParameteri(rectPath(0, 0, 1, 1), VG_PATH_DATATYPE, 0); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"bad_paint_type", [] { kvgSetParameteri(kvgCreatePaint(), VG_PAINT_TYPE, 7); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"stops_not_by_five",
                  [] {
                      // A ramp stop is five floats, an offset and four colour components, so four
                      // values are not a whole stop.
                      VGfloat s[4] = {0, 0, 0, 0};
                      kvgSetParameterfv(kvgCreatePaint(), VG_PAINT_COLOR_RAMP_STOPS, 4, s);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"zero_image", [] { kvgCreateImage(VG_sRGBA_8888, 0, 4, VG_IMAGE_QUALITY_FASTER); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"huge_image", [] { kvgCreateImage(VG_sRGBA_8888, 8193, 4, VG_IMAGE_QUALITY_FASTER); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"too_many_pixels", [] { kvgCreateImage(VG_sRGBA_8888, 8192, 2049, VG_IMAGE_QUALITY_FASTER); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"no_quality", [] { kvgCreateImage(VG_sRGBA_8888, 4, 4, 0); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"zero_clear", [] { kvgClear(0, 0, 0, 4); }, VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"misaligned_image_data",
                  [] {
                      VGImage i = kvgCreateImage(VG_sRGBA_8888, 2, 2, VG_IMAGE_QUALITY_FASTER);
                      // Two bytes off is still misaligned for 32-bit pixels. The stride of 8 fits
                      // two such pixels, which leaves the pointer as the only fault.
                      kvgImageSubData(i, reinterpret_cast<uint8_t*>(alignedWords) + 2, 8, VG_sRGBA_8888, 0, 0, 2, 2);
                  },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"linear_image_format", [] { kvgCreateImage(VG_lRGBA_8888, 4, 4, VG_IMAGE_QUALITY_FASTER); },
                  VG_UNSUPPORTED_IMAGE_FORMAT_ERROR},
        ErrorCase{"unknown_image_format",
                  [] { kvgCreateImage(static_cast<VGImageFormat>(999), 4, 4, VG_IMAGE_QUALITY_FASTER); },
                  VG_UNSUPPORTED_IMAGE_FORMAT_ERROR},
        ErrorCase{"read_unsupported_format", [] { kvgReadPixels(alignedWords, 4, VG_sL_8, 0, 0, 1, 1); },
                  VG_UNSUPPORTED_IMAGE_FORMAT_ERROR},
        ErrorCase{"path_s8", [] { kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_8, 1, 0, 0, 0, 0); },
                  VG_UNSUPPORTED_PATH_FORMAT_ERROR},
        ErrorCase{"path_s16", [] { kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_16, 1, 0, 0, 0, 0); },
                  VG_UNSUPPORTED_PATH_FORMAT_ERROR},
        ErrorCase{"path_format", [] { kvgCreatePath(1, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0); },
                  VG_UNSUPPORTED_PATH_FORMAT_ERROR},
        ErrorCase{"path_scale_zero", [] { kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 0, 0, 0, 0, 0); },
                  VG_ILLEGAL_ARGUMENT_ERROR},
        ErrorCase{"first_error_kept",
                  [] {
                      // Raises the bad handle first and the unsupported format second; the fixture
                      // expects the first code and then no error, so the later one must be
                      // dropped.
                      kvgDrawPath(stalePath(), VG_FILL_PATH);
                      kvgCreateImage(VG_lRGBA_8888, 4, 4, VG_IMAGE_QUALITY_FASTER);
                  },
                  VG_BAD_HANDLE_ERROR}),
    [](::testing::TestParamInfo<ErrorCase> const& info) { return std::string(info.param.name); });

TEST(KvgErrors, S32PathsApplyScaleAndBias)
{
    Scene scene(16, 16);
    ASSERT_TRUE(scene.ready());
    // Integer coordinates scaled by 0.5 and biased by 2: a square 2..10.
    VGPath path = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32, 0.5f, 2.0f, 0, 0,
                                VG_PATH_CAPABILITY_ALL);
    VGubyte const segments[] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH};
    // Four pairs for the move and the three lines; the close takes none. 0 becomes 0 * 0.5 + 2 = 2
    // and 16 becomes 16 * 0.5 + 2 = 10.
    int32_t const coords[] = {0, 0, 16, 0, 16, 16, 0, 16};
    kvgAppendPathData(path, 5, segments, coords);
    kvgSetPaint(colorPaint(1, 0, 0, 1), VG_FILL_PATH);
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Image out = scene.read();
    // Rows of the read image count from the top, so row 6 of 16 is VG row 9, the uppermost one
    // inside the square. Column 9 is the last covered one; 11 and 1 lie outside on either side.
    EXPECT_EQ(0xFF0000FFu, pixel(out, 9, 6));
    EXPECT_EQ(0u, pixel(out, 11, 6));
    EXPECT_EQ(0u, pixel(out, 1, 6));
}

TEST(KvgErrors, MatricesLoadMultiplyAndStayAffine)
{
    Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    // Column by column: elements 2, 5 and 8 form the bottom row, which loading replaces with 0, 0,
    // 1.
    VGfloat const projective[9] = {2, 0, 0.5f, 0, 3, 0.5f, 1, 2, 7};
    kvgLoadMatrix(projective);
    kvgTranslate(1, 1);
    kvgScale(2, 1);
    VGfloat m[9];
    kvgGetMatrix(m);
    // New operations multiply on the right, so the translation is scaled by the loaded matrix: 2 *
    // 1 + 1 = 3 and 3 * 1 + 2 = 5. The scale then doubles the first column only, 2 to 4.
    VGfloat const expected[9] = {4, 0, 0, 0, 3, 0, 3, 5, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(expected[i], m[i]) << i;
    // Each mode has its own matrix, so this one must still be the identity after the changes
    // above.
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_FILL_PAINT_TO_USER);
    kvgGetMatrix(m);
    EXPECT_FLOAT_EQ(1, m[0]);
    EXPECT_FLOAT_EQ(0, m[6]);
    kvgMultMatrix(expected);
    kvgGetMatrix(m);
    EXPECT_FLOAT_EQ(5, m[7]);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
}

TEST(KvgErrors, HooksFailTheNthCallOfANamedFunction)
{
    Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    // The name is the standard vg one, without the k. Only the second call fails; the third
    // succeeds again.
    kvgHostFailCall("vgCreatePath", 2);
    VGPath first = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0);
    VGPath second = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0);
    VGPath third = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0);
    EXPECT_NE(VG_INVALID_HANDLE, first);
    EXPECT_EQ(VG_INVALID_HANDLE, second);
    EXPECT_NE(VG_INVALID_HANDLE, third);
    EXPECT_EQ(VG_OUT_OF_MEMORY_ERROR, kvgGetError());
    kvgHostFailCall("vgCreateImage", 1);
    // Drops the failure armed just above before it can fire, so the image creation below must
    // succeed.
    kvgHostResetHooks();
    EXPECT_NE(VG_INVALID_HANDLE, kvgCreateImage(VG_A_8, 2, 2, VG_IMAGE_QUALITY_FASTER));
}

TEST(KvgErrors, ObjectsAreSharedBetweenContextsAndFreedWithTheLast)
{
    Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VGPath path = rectPath(0, 0, 4, 4);
    EGLConfig config = configById(scene.display(), 1);
    // No share context is given, yet the path made under the first context must be usable here.
    EGLContext other = kvgEglCreateContext(scene.display(), config, EGL_NO_CONTEXT, nullptr);
    EGLint const size[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    EGLSurface surface = kvgEglCreatePbufferSurface(scene.display(), config, size);
    ASSERT_TRUE(kvgEglMakeCurrent(scene.display(), surface, surface, other));
    kvgDrawPath(path, VG_FILL_PATH);  // the first context's path
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    // This context has set no paint, so the fill uses the initial one, opaque black.
    EXPECT_EQ(0x000000FFu, pixel(scene.read(), 1, 1));
    // A context that is still current is only destroyed once it is released, so it is released
    // first.
    kvgEglMakeCurrent(scene.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    kvgEglDestroyContext(scene.display(), other);
    ASSERT_TRUE(kvgEglMakeCurrent(scene.display(), scene.surface(), scene.surface(), scene.context()));
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    // The last context goes: so do the objects.
    kvgEglMakeCurrent(scene.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    kvgEglDestroyContext(scene.display(), scene.context());
    // A new context is needed to test the old handle; without one the draw would report a missing
    // context instead of a bad handle.
    EGLContext fresh = kvgEglCreateContext(scene.display(), config, EGL_NO_CONTEXT, nullptr);
    ASSERT_TRUE(kvgEglMakeCurrent(scene.display(), surface, surface, fresh));
    kvgDrawPath(path, VG_FILL_PATH);
    EXPECT_EQ(VG_BAD_HANDLE_ERROR, kvgGetError());
}
