/*
 * Builds render contexts over a fake EGL and GL whose answers each test sets and whose calls are
 * logged, so start-up, failure paths, textures, attributes, uniforms and draws are checked without
 * a real driver. A test sets knobs on the fixture's fake, display or description, calls create(),
 * then compares the call log, the recorded traces or the returned values. Knobs must be set before
 * the call that reads them. Where start-up calls would mix with the ones under test, the log is
 * cleared after creation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeGles.h"
#include "GlesTrace.h"
#include "KlyTraceRecorder.h"
#include "TestDisplay.h"
#include "ZorvTraceCapture.h"
#include "rendercontext/RenderContextImpl.h"
#include "zorv/Allocator.h"

namespace {

using namespace zorv;
using zorvtest::FakeGles;
using zorvtest::TestDisplay;

// The scope refers to the fake, so the fake is declared before it and is destroyed after it. The
// fixture does not release contexts: a test passes each one it got to destroy(), and a failed
// ASSERT leaves the body before that happens.
struct FakeEglTest : ::testing::Test
{
    FakeGles fake;
    FakeGles::Scope scope{fake};
    HeapAllocator heap;
    TestDisplay display;
    RenderContextDescription description;

    FakeEglTest()
    {
        // The place in this list gives the handle the tests expect: index 0 is 0x100, index 1 is
        // 0x101, and so on. The 10-10-10-8 entry stands first and is larger than what the tests
        // ask for, so taking simply the first answer would fail the exact-match test.
        fake.configs = {{10, 10, 10, 8, 24, 0, 0, 0}, {8, 8, 8, 8, 24, 0, 0, 0}, {8, 8, 8, 0, 24, 0, 0, 0},
                        {5, 6, 5, 0, 24, 0, 0, 0}};
        // The call log prints the window in decimal, so 0x77 shows up there as 119.
        display.window = 0x77;
        display.width = 800;
        display.height = 480;
    }
    // Answers null when initialization fails. Otherwise the caller owns the context and must
    // return it through destroy(), which uses the same heap.
    RenderContextImpl* create()
    {
        return RenderContextImpl::create(heap, description, &display, 0, FakeGles::api(),
                                         RenderContextImpl::kWindowSurface);
    }
    void destroy(RenderContextImpl* c) { RenderContextImpl::destroy(heap, c); }
};

TEST_F(FakeEglTest, ConfigurationFollowsTheColourModeAndTakesTheExactMatch)
{
    struct Row
    {
        uint32_t colorMode;
        int sizes[4];
        uintptr_t chosen;
    };
    // Configurations 0: 10-10-10-8, 1: 8-8-8-8, 2: 8-8-8-0, 3: 5-6-5-0.
    Row const rows[] = {{0, {8, 8, 8, 8}, 0x101}, {1, {8, 8, 8, 8}, 0x101}, {3, {8, 8, 8, 0}, 0x102},
                        {2, {5, 6, 5, 0}, 0x103}, {7, {8, 8, 8, 8}, 0x101}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.colorMode);
        // The fake gathers the attribute lists of all creations; without clearing, the check for
        // exactly one request would fail from the second row on.
        fake.chooseAttributes.clear();
        description.colorMode = r.colorMode;
        RenderContextImpl* c = create();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c->config()), r.chosen);
        // EGL attribute and value pairs, ended by EGL_NONE (0x3038): surface type, renderable
        // type, red, green, blue and alpha sizes, sample buffers, samples. Colour mode 2, for
        // example, must ask for 5, 6, 5, 0 and end with configuration index 3, handle 0x103. Mode
        // 7 makes the same request as modes 0 and 1. The order is compared too, so a reordered
        // list fails.
        std::vector<int> want = {0x3033, 0x0004, 0x3040, 0x0004, 0x3024, r.sizes[0], 0x3023, r.sizes[1],
                                 0x3022, r.sizes[2], 0x3021, r.sizes[3], 0x3032, 0, 0x3031, 0, 0x3038};
        ASSERT_EQ(fake.chooseAttributes.size(), 1u);
        EXPECT_EQ(fake.chooseAttributes[0], want);
        destroy(c);
    }
}

TEST_F(FakeEglTest, DepthLevelAndNoExactMatch)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    // Property 3 unreadable: a hardware layer is wanted, EGL_LEVEL is asked.
    display.hardwareLayer = -1;
    description.depthBuffer = 1;
    description.hardwareLayerId = 0;
    // With the attribute queries failing, no configuration can be confirmed as an exact match.
    // Creation still has to succeed, with the first configuration returned, and the failure is
    // traced.
    fake.failConfigAttrib = true;
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    // The depth pair (0x3025, 16) and the level pair (0x3029, 0) go between the alpha size and the
    // sample pairs. They are absent from the list when neither is wanted, which shifts the
    // positions of the later pairs.
    std::vector<int> want = {0x3033, 0x0004, 0x3040, 0x0004, 0x3024, 8, 0x3023, 8, 0x3022, 8,
                             0x3021, 8,      0x3025, 16,     0x3029, 0, 0x3032, 0, 0x3031, 0, 0x3038};
    EXPECT_EQ(fake.chooseAttributes.at(0), want);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->config()), 0x100u) << "no readable match: the first configuration";
    EXPECT_TRUE(traces.has(197, 4, "[RenderContext::checkConfigAttrib] eglGetConfigAttrib failed for config = 0x100"));
    destroy(c);
}

TEST_F(FakeEglTest, MultisamplingFallsBackFourTwoNone)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_Info, &KLY_ZORV_CriticalFailure});
    // Setting 2 asks for 4 samples, setting 1 for 2 and setting 0 for none. None of the fixture's
    // configurations satisfies the first two requests, so the context steps down 2, 1, 0 and is
    // created without multisampling, leaving three attribute lists in the fake.
    description.multisampling = 2;
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->multisampling(), 0);
    ASSERT_EQ(fake.chooseAttributes.size(), 3u);
    // Without depth and level pairs, the value of the sample buffers is at index 13 and that of
    // the samples at index 15: six pairs fill 0 to 11, then each name precedes its value.
    EXPECT_EQ(fake.chooseAttributes[0][13], 1);
    EXPECT_EQ(fake.chooseAttributes[0][15], 4);
    EXPECT_EQ(fake.chooseAttributes[1][15], 2);
    EXPECT_EQ(fake.chooseAttributes[2][15], 0);
    EXPECT_TRUE(traces.has(200, 1, "[RenderContextImpl::init] Decreased multisampling to 1"));
    EXPECT_TRUE(traces.has(200, 1, "[RenderContextImpl::init] Decreased multisampling to 0"));
    EXPECT_TRUE(traces.has(197, 4,
                           "[RenderContext::initEGLConfig] No valid OGLES configuration found, num_config = 0\n "
                           "Error: Unknown error code."));
    destroy(c);
}

TEST_F(FakeEglTest, InitSequenceAndSwapInterval)
{
    description.verticalSync = 0;
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->eglMajor(), 1);
    EXPECT_EQ(c->eglMinor(), 4);
    EXPECT_EQ(c->swapInterval(), 0);
    // The whole list of calls is compared, so a second call to set the interval would fail as well
    // as a wrong value.
    EXPECT_EQ(fake.calls("eglSwapInterval"), std::vector<std::string>{"eglSwapInterval(0)"});
    EXPECT_EQ(fake.calls("eglCreateWindowSurface"), std::vector<std::string>{"eglCreateWindowSurface(119)"});
    // These flags come from the extension string the fake starts with; the next test replaces the
    // string and gets a different set.
    EXPECT_EQ(c->capabilityFlags(), static_cast<uint32_t>(kCapElementIndexUint | kCapDepth24));
    EXPECT_FALSE(c->isProgramBinarySupported());
    RenderCapabilities caps;
    ASSERT_TRUE(c->getCapabilities(caps));
    // The largest index stays at 65534, although kCapElementIndexUint is among the flags.
    EXPECT_EQ(caps.largestIndex, 0xFFFEu);
    EXPECT_EQ(caps.maxVertexAttributes, 8u);
    Rect32 v;
    c->getWindowViewport(v);
    EXPECT_EQ(v.width, 800);
    EXPECT_EQ(v.height, 480);
    destroy(c);
    // Read after destroy(), since releasing the context is what terminates the display, exactly
    // once.
    EXPECT_EQ(fake.terminateCount, 1);
}

TEST_F(FakeEglTest, ProgramBinaryEntryPointsComeWithTheExtension)
{
    // The last name has no GL_ prefix and must still set kCapTextureNpot.
    fake.extensions = "GL_OES_get_program_binary GL_OES_depth32 ARB_texture_non_power_of_two";
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isProgramBinarySupported());
    EXPECT_EQ(c->capabilityFlags(), static_cast<uint32_t>(kCapDepth32 | kCapTextureNpot));
    RenderCapabilities caps;
    c->getCapabilities(caps);
    EXPECT_EQ(caps.flags, static_cast<uint32_t>(kCapDepth32)) << "the capabilities carry the first three flags";
    destroy(c);
}

TEST_F(FakeEglTest, FailuresOfInitTraceAndCreateNothing)
{
    struct Row
    {
        char const* name;
        // A pointer to member lets each row name the one switch that is turned on in its own fake.
        bool FakeGles::*knob;
        char const* trace;
    };
    Row const rows[] = {
        {"display", &FakeGles::failGetDisplay, "[RenderContextImpl::init] EGL display failed\n"},
        {"initialize", &FakeGles::failInitialize, "[RenderContextImpl::init] Could not initialize EGL\n"},
        {"bind", &FakeGles::failBindApi, "[RenderContextImpl::init] Failed to bind EGL_OPENGL_ESAPI\n"},
        {"context", &FakeGles::failCreateContext, "[RenderContextImpl::init] Failed to create an EGL context\n"},
        {"surface", &FakeGles::failWindowSurface,
         "[EGL_BAD_NATIVE_WINDOW]: A NativeWindowType argument does not refer to a valid native window.\n"},
        {"make current", &FakeGles::failMakeCurrent,
         "[RenderContextImpl::init] eglMakeCurrent failed: [EGL_BAD_NATIVE_WINDOW]: A NativeWindowType argument does "
         "not refer to a valid native window.\n"},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A new fake for each row keeps knobs and counts from leaking into the next one. It needs
        // the fixture's configurations copied in, so that the later steps are reached and fail for
        // the reason the row names.
        FakeGles f;
        f.configs = fake.configs;
        // 0x300B is the code behind the EGL_BAD_NATIVE_WINDOW text expected in the surface and
        // make current rows.
        f.eglError = 0x300B;
        f.*(r.knob) = true;
        FakeGles::Scope s(f);
        zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure, &KLY_ZORV_RenderContext});
        EXPECT_EQ(create(), nullptr);
        EXPECT_TRUE(traces.has(197, 4, r.trace));
        EXPECT_TRUE(traces.has(206, 4, "Failed to initialize the render context\n"));
        // An initialised display is terminated again.
        EXPECT_EQ(f.terminateCount, r.knob == &FakeGles::failGetDisplay || r.knob == &FakeGles::failInitialize ? 0 : 1);
        // The swap interval is set after the last step that can fail here, so no row may reach it.
        EXPECT_EQ(f.count("eglSwapInterval"), 0u);
    }
    {
        FakeGles::Scope s(fake);
    }
}

TEST_F(FakeEglTest, WindowSurfaceRetriesWithoutWindowAndDisplayNeedsItsProperties)
{
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    fake.failWindowSurface = true;
    EXPECT_EQ(create(), nullptr);
    // The first attempt passes the native window, the second passes 0; creation gives up when both
    // fail.
    EXPECT_EQ(fake.calls("eglCreateWindowSurface"),
              (std::vector<std::string>{"eglCreateWindowSurface(119)", "eglCreateWindowSurface(0)"}));
    // The first argument in the trace is a pointer that differs between runs, so the text is
    // compared at its start and its end. The tail has 14 characters, and a text that passed the
    // start check is longer than that, so the subtraction cannot wrap.
    bool found = false;
    for (auto const& t : traces.texts())
        found = found || (t.find("197:4:[RenderContext::initEGLSurface] eglCreateWindowSurface(0x") == 0 &&
                          t.find(", 0x101, 0x0).") == t.size() - 14);
    EXPECT_TRUE(found) << ::testing::PrintToString(traces.texts());
    fake.failWindowSurface = false;
    display.windowReadable = false;
    // Removes the eglGetDisplay call of the first creation, which would otherwise be counted
    // below.
    fake.clearLog();
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(fake.count("eglGetDisplay"), 0u) << "without a native window nothing starts";
}

// Codes outside the error range on either side, 0x3000 below and 0x300F above, share one fallback
// text instead of a null pointer.
TEST(EglErrorTexts, Verbatim)
{
    EXPECT_STREQ(eglErrorText(0x3001), "[EGL_NOT_INITIALIZED]: EGL is not initialized, or could not be initialized, "
                                       "for the specified EGL display connection.\n");
    EXPECT_STREQ(eglErrorText(0x3009), "[EGL_BAD_MATCH]: Arguments are inconsistent (for example, a valid context "
                                       "requires buffers not supplied by a valid surface).\n");
    EXPECT_STREQ(eglErrorText(0x300E),
                 "[EGL_CONTEXT_LOST]: A power management event has occurred. The application must destroy all "
                 "contexts and reinitialise OpenGL ES state and objects to continue rendering.\n");
    EXPECT_STREQ(eglErrorText(0x3000), "Unknown error code.");
    EXPECT_STREQ(eglErrorText(0x300F), "Unknown error code.");
}

TEST_F(FakeEglTest, MakeCurrentFailureTracesTheEglError)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure});
    // Set after create(), because initialization makes the context current itself and would fail
    // with this knob on.
    fake.failMakeCurrent = true;
    fake.eglError = 0x3002;
    EXPECT_FALSE(c->makeCurrent());
    EXPECT_TRUE(traces.has(197, 4,
                           "[EGL_BAD_ACCESS]: EGL cannot access a requested resource (for example a context is bound in "
                           "another thread).\n"));
    destroy(c);
}

TEST_F(FakeEglTest, TextureOutOfMemoryIsReportedAndTheNameDeleted)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    klytest::ReportRecorder reports;
    // Uploads 4096 or more wide run out of memory, so the 64 wide texture passes and the second
    // one fails.
    fake.outOfMemoryFromWidth = 4096;
    // An older error is cleared first, not taken for this texture's.
    fake.glErrors = {0x0500};
    void const* levels[1] = {nullptr};
    EXPECT_NE(c->createTexture(64, 64, 1, gl::RGBA, gl::UNSIGNED_BYTE, levels), 0u);
    EXPECT_TRUE(reports.reports().empty());
    fake.clearLog();
    // Failure is answered with name 0. The name generated for the attempt is deleted, or each
    // oversized image would leak one.
    EXPECT_EQ(c->createTexture(4096, 4096, 1, gl::RGBA, gl::UNSIGNED_BYTE, levels), 0u);
    auto all = reports.reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sender, "Renderer");
    EXPECT_EQ(all[0].text, "Creating texture failed. Possible reason might be an oversized image. The current texture "
                           "has the size 4096 / 4096");
    EXPECT_EQ(fake.count("glDeleteTextures"), 1u);
    destroy(c);
}

TEST_F(FakeEglTest, AttributeNamesMatchExactlyOrAsArrays)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    zorvtest::TraceCapture traces({&KLY_ZORV_RenderContext});
    // Each entry gives name, type, array size and location. It must be set before linkProgram(),
    // which produces the program the lookups below search.
    fake.nextProgram.attributes = {{"a_position", gl::FLOAT_VEC3, 1, 2},
                                   {"a_weights[0]", gl::FLOAT_VEC4, 4, 5},
                                   {"a_scalar", gl::FLOAT, 1, 6},
                                   {"a_inactive", gl::FLOAT_VEC2, 1, -1}};
    uint32_t program = c->linkProgram(1, 2, nullptr);
    struct Row
    {
        char const* name;
        bool found;
        int32_t location;
        uint32_t components;
    };
    // The component count is array size times vector size: 1 x 3 = 3 for a_position, 4 x 4 = 16
    // for a_weights, which is found without its "[0]". A prefix such as a_pos does not match, and
    // location -1 counts as not found.
    Row const rows[] = {{"a_position", true, 2, 3},
                        {"a_weights", true, 5, 16},
                        {"a_pos", false, 0, 0},
                        {"a_scalar", false, 0, 0},
                        {"a_inactive", false, 0, 0},
                        {"a_missing", false, 0, 0}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The descriptor says FLOAT_VEC4 for each name, yet a_position must come back with 3
        // components: the count follows the program. The offset 12 is passed on unchanged.
        VertexAttributeDescriptor d = {r.name, gl::FLOAT_VEC4, 0, 12};
        VertexAttributeBinding b = {0, 0, 0, 0, 0};
        EXPECT_EQ(c->bindVertexAttribute(program, d, b), r.found);
        if (r.found)
        {
            EXPECT_EQ(b.location, r.location);
            EXPECT_EQ(b.components, r.components);
            EXPECT_EQ(b.offset, 12u);
            EXPECT_EQ(b.componentType, static_cast<uint32_t>(gl::FLOAT));
        }
    }
    EXPECT_TRUE(traces.has(206, 2, "The vertex attribute a_pos is unknown in the program.\n"));
    EXPECT_TRUE(traces.has(206, 2, "The vertex attribute a_missing is unknown in the program.\n"));
    // a_scalar exists in the program but is refused, so it must not be traced as unknown.
    EXPECT_FALSE(traces.has(206, 2, "The vertex attribute a_scalar is unknown in the program.\n"));
    destroy(c);
}

TEST_F(FakeEglTest, TextureUniformsResolveExactNames)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    zorvtest::TraceCapture traces({&KLY_ZORV_RenderContext});
    fake.nextProgram.uniforms = {{"u_texture", gl::SAMPLER_2D, 1, 4}, {"u_cube", gl::SAMPLER_CUBE, 1, 7},
                                 {"u_texture2", gl::SAMPLER_2D, 1, -1}};
    uint32_t program = c->linkProgram(1, 2, nullptr);
    SamplerRequest requests[] = {{"u_cube", 0, 11}, {"u_tex", 0, 12}, {"u_texture", 0, 13}, {"u_texture2", 0, 14}};
    TextureSamplerBinding records[4];
    // The answer is true although two of the four names stay unresolved. Those records get
    // location -1, and the caller has to look at it.
    EXPECT_TRUE(c->bindTextureUniforms(program, requests, records, 4));
    EXPECT_EQ(records[0].target, static_cast<uint32_t>(gl::TEXTURE_CUBE_MAP));
    EXPECT_EQ(records[0].location, 7);
    EXPECT_EQ(records[0].word, 11u);
    EXPECT_EQ(records[1].location, -1);
    EXPECT_EQ(records[1].target, 0u);
    EXPECT_EQ(records[2].target, static_cast<uint32_t>(gl::TEXTURE_2D));
    // The unit is the place of the request in the array. The unresolved request before this one
    // keeps its unit, so u_texture gets 2 and not 1.
    EXPECT_EQ(records[2].unit, 2u);
    EXPECT_EQ(records[3].location, -1);
    EXPECT_TRUE(traces.has(206, 2, "Warning: Unknown texture uniform:u_tex\n"));
    EXPECT_TRUE(traces.has(206, 2, "Warning: Unknown texture uniform:u_texture2\n"));
    destroy(c);
}

TEST_F(FakeEglTest, DrawElementsOffsetsByIndexType)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    struct Row
    {
        uint32_t type;
        uint32_t offset;
    };
    // The first index, 10, becomes a byte offset: times 1, 2 or 4 for the three index types. FLOAT
    // is no index type and gives offset 0.
    Row const rows[] = {{gl::UNSIGNED_BYTE, 10}, {gl::UNSIGNED_SHORT, 20}, {gl::UNSIGNED_INT, 40}, {gl::FLOAT, 0}};
    for (Row const& r : rows)
    {
        fake.clearLog();
        c->drawElements(9, r.type, gl::TRIANGLES, 6, 10);
        EXPECT_EQ(fake.calls("glDrawElements"), std::vector<std::string>{"glDrawElements(4, 6, " +
                                                                         std::to_string(r.type) + ", " +
                                                                         std::to_string(r.offset) + ")"});
        EXPECT_EQ(fake.calls("glBindBuffer"), std::vector<std::string>{"glBindBuffer(34963, 9)"});
    }
    destroy(c);
}

TEST_F(FakeEglTest, ClearSwitchesScissorOffOnlyForTheClearAndSetsOnlyMaskedValues)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    float color[4] = {1, 0, 0, 1};
    fake.scissorEnabled = true;
    fake.clearLog();
    // The scissor test would clip the clear, so it is switched off and, having been on, is
    // switched back on afterwards. Depth 1.0 and stencil 0 are passed but the mask names colour
    // alone, so no call may set them; the full log is compared to prove it.
    c->clear(5, gl::COLOR_BUFFER_BIT, color, 1.0f, 0);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"glDisable(3089)", "glBindFramebuffer(5)", "glClearColor(1, 0, 0, 1)",
                                                  "glClear(16384)", "glEnable(3089)"}));
    destroy(c);
}

TEST_F(FakeEglTest, CubeFacesStartWithNegativeX)
{
    RenderContextImpl* c = create();
    ASSERT_NE(c, nullptr);
    unsigned char face[4] = {};
    void const* faces[6] = {face, face, face, face, face, face};
    fake.clearLog();
    // A null face array is answered with 0 and must upload nothing: the six uploads counted below
    // cover both calls.
    EXPECT_EQ(c->createCubeTexture(4, 4, 0, gl::RGBA, gl::UNSIGNED_BYTE, nullptr), 0u);
    EXPECT_NE(c->createCubeTexture(4, 4, 0, gl::RGBA, gl::UNSIGNED_BYTE, faces), 0u);
    std::vector<std::string> uploads = fake.calls("glTexImage2D");
    ASSERT_EQ(uploads.size(), 6u);
    // The target is the first argument, and 19 characters reach just past its comma. 34070 is the
    // negative X face and 34069 the positive one, so the pair is swapped against GL's numbering.
    EXPECT_EQ(uploads[0].substr(0, 19), "glTexImage2D(34070,") << "negative X first";
    EXPECT_EQ(uploads[1].substr(0, 19), "glTexImage2D(34069,");
    EXPECT_EQ(fake.calls("glGenerateMipmap"), std::vector<std::string>{"glGenerateMipmap(34067)"});
    destroy(c);
}

#if defined(_WIN32)
// The run refuses libEGL.dll (the test's environment): a machine without EGL.
TEST(WindowsRenderContext, WithoutEglLibraryCreateReportsAndAnswersNull)
{
    HeapAllocator heap;
    TestDisplay display;
    RenderContextDescription description;
    klytest::ReportRecorder reports;
    // The function table is left out here, so creation depends on the real EGL library and not on
    // the fake.
    EXPECT_EQ(RenderContextImpl::create(heap, description, &display, 0), nullptr);
    auto all = reports.reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sender, "Renderer");
    EXPECT_NE(all[0].text.find("libEGL.dll"), std::string::npos);
    // The loading is tried and reported once: a later creation answers null
    // without a second report.
    EXPECT_EQ(RenderContextImpl::create(heap, description, &display, 0), nullptr);
    EXPECT_EQ(reports.reports().size(), 1u);
    // Neither failed creation may leave memory behind in the heap.
    EXPECT_EQ(heap.usedBytes(), 0u);
}
#endif

} // namespace
