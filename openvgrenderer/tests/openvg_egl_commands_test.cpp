// The EGL name table, the traced EGL calls, the error check and the
// surface height, through scripted tables and the real layer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EGLCommands.h"
#include "EGLUtils.h"
#include "KlyOpenVGTrace.h"
#include "KlyTraceRecorder.h"
#include "KlyVgCalls.h"
#include "KvgTestScene.h"

using namespace kly::openvg;

// Checks the lookup from EGL values to names, the EGLCommands wrapper that traces and forwards
// calls, and the EGLUtils helpers that run on that wrapper. The tracing and error tests build the
// wrapper from Script::table(), whose replaced entries answer from Script's static fields, and
// read the resulting text back through a TraceRecorder. Those fields outlive a single test, so the
// test that makes the query fail puts success back at its end. The final test uses the linked
// table unchanged and draws into a real pbuffer.
TEST(OpenVGEgl, NameTable)
{
    struct Case
    {
        EGLint value;
        char const* name;
    } cases[] = {{0x3000, "EGL_SUCCESS"},        {0x300E, "EGL_CONTEXT_LOST"},      {0x3020, "EGL_BUFFER_SIZE"},
                 {0x3030, "???"},                {0x3038, "EGL_NONE"},              {0x3042, "EGL_CONFORMANT"},
                 {0x3043, "???"},                {0x3055, "EGL_EXTENSIONS"},        {0x305F, "EGL_TEXTURE_2D"},
                 {0x3087, "EGL_VG_COLORSPACE"},  {0x3096, "EGL_OPENVG_IMAGE"},      {0x309B, "EGL_MULTISAMPLE_RESOLVE_BOX"},
                 {0x30A0, "EGL_OPENGL_ES_API"},  {0x30A1, "EGL_OPENVG_API"},        {0x30A2, "EGL_OPENGL_API"},
                 {0x30B0, "???"},                {0x2FFF, "???"},                   {-1, "???"}};
    for (Case const& c : cases)
        EXPECT_STREQ(c.name, eglName(c.value)) << std::hex << c.value;
}

namespace {

// A scripted table: the real layer's table with the calls a test scripts.
struct Script
{
    // Reading this through the scripted eglGetError does not reset it, unlike real EGL, so an
    // error stays until a test assigns another value.
    static EGLint error;
    static EGLint height;
    static EGLBoolean queryResult;
    // The lambdas capture nothing and so convert to plain function pointers, which is why the
    // scripted values are static. Entries not replaced here still reach the layer.
    static VgApi table()
    {
        VgApi api = linkedVgApi();
        api.eglGetError = [] { return error; };
        api.eglQuerySurface = [](EGLDisplay, EGLSurface, EGLint attribute, EGLint* value) -> EGLBoolean {
            // A failed query, or one for another attribute, leaves *value as the caller had it.
            if (queryResult && attribute == EGL_HEIGHT)
                *value = height;
            return queryResult;
        };
        api.eglBindAPI = [](EGLenum) -> EGLBoolean { return EGL_TRUE; };
        return api;
    }
};
EGLint Script::error = EGL_SUCCESS;
EGLint Script::height = 0;
EGLBoolean Script::queryResult = EGL_TRUE;

} // namespace

TEST(OpenVGEgl, EveryCallIsTracedWithItsArgumentsBeforeItIsMade)
{
    VgApi api = Script::table();
    EGLCommands commands(api);
    klytest::TraceRecorder recorder({&eglCommandsTrace()});
    Script::error = EGL_SUCCESS;
    commands.eglGetError();
    commands.eglBindAPI(EGL_OPENVG_API);
    EGLint value = 0;
    Script::height = 480;
    // The two handles are made up; the scripted query ignores them, so only their printed form
    // matters.
    commands.eglQuerySurface(reinterpret_cast<EGLDisplay>(0x1), reinterpret_cast<EGLSurface>(0x2a), EGL_HEIGHT,
                             &value);
    commands.eglSwapInterval(reinterpret_cast<EGLDisplay>(0x1), 0);
    commands.eglCreatePbufferFromClientBuffer(nullptr, EGL_OPENVG_IMAGE, nullptr, nullptr, nullptr);
    commands.eglGetProcAddress("vgDrawPath");
    std::vector<std::string> texts = recorder.texts();
    // An ASSERT, because the checks below index six entries and would read past the end of a
    // shorter list.
    ASSERT_EQ(6u, texts.size());
    EXPECT_EQ("eglGetError();", texts[0]);
    EXPECT_EQ("eglBindAPI(EGL_OPENVG_API);", texts[1]);
    char expected[128];
    // Pointers as the string class writes them: "0x" and lower-case digits.
    snprintf(expected, sizeof(expected), "eglQuerySurface(0x1, 0x2a, EGL_HEIGHT, 0x%llx);",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&value)));
    EXPECT_EQ(expected, texts[2]);
    EXPECT_EQ("eglSwapInterval(0x1, 0);", texts[3]);
    // EGL_OPENVG_IMAGE is 0x3096, or 12438 in decimal: this argument is traced as a number, while
    // eglBindAPI and eglQuerySurface trace their enums by name.
    EXPECT_EQ("eglCreatePbufferFromClientBuffer(0x0, 12438, 0x0, 0x0, 0x0);", texts[4]);
    EXPECT_EQ("eglGetProcAddress(vgDrawPath);", texts[5]);
    // The scripted height came back, so the traced call was also forwarded.
    EXPECT_EQ(480, value);
}

TEST(OpenVGEgl, WithInfoOffNothingIsTraced)
{
    VgApi api = Script::table();
    EGLCommands commands(api);
    // The recorder's level is held at error, which shuts out the call trace.
    klytest::TraceRecorder recorder({&eglCommandsTrace()}, kly::tracing::TraceLevelError);
    commands.eglGetError();
    EXPECT_TRUE(recorder.texts().empty());
}

TEST(OpenVGEgl, CheckErrorTracesTheCodeInHexadecimal)
{
    VgApi api = Script::table();
    EGLCommands commands(api);
    klytest::TraceRecorder recorder({&eglUtilsTrace()});
    Script::error = EGL_SUCCESS;
    EXPECT_EQ(EGL_SUCCESS, EGLUtils::checkError(commands, "[Test] fine"));
    EXPECT_TRUE(recorder.texts().empty());
    // EGL_BAD_SURFACE is 0x300D; the code is both returned to the caller and traced with
    // lower-case digits.
    Script::error = EGL_BAD_SURFACE;
    EXPECT_EQ(EGL_BAD_SURFACE, EGLUtils::checkError(commands, "[Test] broken"));
    ASSERT_EQ(1u, recorder.lines().size());
    EXPECT_EQ("[Test] broken EGL Error: 0x300d", recorder.lines()[0].text);
    EXPECT_EQ(static_cast<unsigned>(kly::tracing::TraceLevelError), recorder.lines()[0].level);
}

TEST(OpenVGEgl, SurfaceHeightOrZeroWithTheErrorChecked)
{
    VgApi api = Script::table();
    EGLCommands commands(api);
    klytest::TraceRecorder recorder({&eglUtilsTrace()});
    Script::queryResult = EGL_TRUE;
    Script::height = 272;
    EXPECT_EQ(272, EGLUtils::getSurfaceHeight(commands, nullptr, nullptr));
    Script::queryResult = EGL_FALSE;
    Script::error = EGL_BAD_SURFACE;
    // A failed query gives 0 as the height and also goes through the error check, which leaves
    // exactly one trace line.
    EXPECT_EQ(0, EGLUtils::getSurfaceHeight(commands, nullptr, nullptr));
    ASSERT_EQ(1u, recorder.texts().size());
    EXPECT_EQ("[EGLUtils - Error in getSurfaceHeight] EGL Error: 0x300d", recorder.texts()[0]);
    // The statics are shared by the whole program, so success is restored for whatever runs next.
    Script::queryResult = EGL_TRUE;
    Script::error = EGL_SUCCESS;
}

TEST(OpenVGEgl, TheLinkedTableDrawsThroughTheLayer)
{
    EGLCommands commands(linkedVgApi());
    VgCalls vg(linkedVgApi());
    EGLDisplay display = commands.eglGetDisplay(EGL_DEFAULT_DISPLAY);
    ASSERT_TRUE(commands.eglInitialize(display, nullptr, nullptr));
    ASSERT_TRUE(commands.eglBindAPI(EGL_OPENVG_API));
    EGLConfig config = kvgtest::configById(display, 1);
    EGLint const size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface surface = commands.eglCreatePbufferSurface(display, config, size);
    EGLContext context = commands.eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    ASSERT_TRUE(commands.eglMakeCurrent(display, surface, surface, context));
    EXPECT_EQ(8, EGLUtils::getSurfaceHeight(commands, display, surface));
    VGfloat const green[4] = {0, 1, 0, 1};
    // The clear colour is context state, so this works only after eglMakeCurrent has bound the
    // context.
    vg.vgSetfv(VG_CLEAR_COLOR, 4, green);
    vg.vgClear(0, 0, 8, 8);
    uint32_t word = 0;
    vg.vgReadPixels(&word, 4, VG_sRGBA_8888, 0, 0, 1, 1);
    // VG_sRGBA_8888 keeps red in the word's top byte and alpha in the lowest, so opaque green (0,
    // 255, 0, 255) reads 0x00FF00FF.
    EXPECT_EQ(0x00FF00FFu, word);
    EXPECT_EQ(VG_NO_ERROR, vg.vgGetError());
    // Unbinding comes first because EGL keeps a current surface and context alive past
    // eglTerminate; once unbound, they go with the display.
    commands.eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    commands.eglTerminate(display);
}
