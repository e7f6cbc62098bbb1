// The window surface over the real layer and over scripted EGL tables: the
// set-up loop, configuration choice, the multisampling fallback, the retry
// with window 0, lost contexts, swaps, and the shared display's count.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EGLCommands.h"
#include "KlyEGLSurfaceImpl.h"
#include "KlyOpenVGTrace.h"
#include "KlyRendererDisplay.h"
#include "KlyTraceRecorder.h"
#include "KvgTestScene.h"
#include "openvg_fake_display.h"

using namespace kly::openvg;
using vgdisplaytest::FakeDisplay;

namespace {


// Drives KlyEGLSurfaceImpl through its set-up, which runs in the constructor, and then reads the
// outcome from initialised(). A FakeDisplay supplies the native window, which is a block of memory
// that tests can read back, and the EGL calls go either to the linked layer or to a Scripted table
// that refuses windows and loses contexts. Failures are also injected by host hooks, which must be
// armed before the surface is constructed and reset afterwards. Further tests cover swapping,
// sharing one EGL display between surfaces, the dump files and the pbuffer surface over an image.
EGLint configIdOf(KlyEGLSurfaceImpl const& s)
{
    EGLint id = 0;
    kvgEglGetConfigAttrib(s.eglDisplay(), s.eglConfig(), EGL_CONFIG_ID, &id);
    return id;
}

// Owns a memory window for its scope. Tests declare it ahead of the surface, so that the surface
// is destroyed before the window it draws to.
struct Window
{
    uintptr_t id;
    explicit Window(int w = 16, int h = 8) : id(kvgCreateMemoryWindow(w, h)) {}
    ~Window() { kvgDestroyMemoryWindow(id); }
};

// Surfaces write their dumps into the working directory: the tests run in
// their own temporary folder.
class InTemporaryFolder : public ::testing::Environment
{
public:
    // A global environment is set up before the first test runs, so no surface writes its dumps
    // before the folder has changed.
    void SetUp() override { ASSERT_EQ(0, chdir(::testing::TempDir().c_str())); }
};
::testing::Environment* const g_folder = ::testing::AddGlobalTestEnvironment(new InTemporaryFolder);

} // namespace

TEST(OpenVGEglSurface, ColourModesChooseTheirConfigurations)
{
    // Configuration ids do not follow the mode numbers: mode 2 takes configuration 3, mode 3 takes
    // configuration 2, and modes 1 and 7 share configuration 1.
    struct Case
    {
        int32_t mode;
        EGLint config;
    } cases[] = {{1, 1}, {2, 3}, {3, 2}, {7, 1}};
    for (Case const& c : cases)
    {
        Window window;
        FakeDisplay display;
        display.window = window.id;
        EGLCommands commands(linkedVgApi());
        KlySurfaceDescription description;
        description.colorMode = c.mode;
        KlySurfaceFactory factory;
        KlyEGLSurfaceImpl* surface = factory.createSurface(description, &display, commands, 0);
        ASSERT_NE(nullptr, surface);
        EXPECT_TRUE(surface->initialised()) << c.mode;
        // 565 is taken over the earlier 8888 of the sorted list.
        EXPECT_EQ(c.config, configIdOf(*surface)) << c.mode;
        EXPECT_EQ(8, surface->surfaceHeight());
        // The factory made this surface, so the factory destroys it, while the window and display
        // of this turn still exist.
        factory.destroySurface(surface);
    }
}

TEST(OpenVGEglSurface, SwapShowsTheFrameAndCallsTheDisplay)
{
    Window window;
    FakeDisplay display;
    display.window = window.id;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    KlyEGLSurfaceImpl surface(description, &display, commands, 0);
    ASSERT_TRUE(surface.initialised());
    ASSERT_TRUE(surface.makeCurrent());
    VGfloat const red[4] = {1, 0, 0, 1};
    // These direct calls act on whatever context is current on the thread, hence the makeCurrent
    // check above.
    kvgSetfv(VG_CLEAR_COLOR, 4, red);
    kvgClear(0, 0, 16, 8);
    ASSERT_TRUE(surface.rendererSurface().Swap());
    // FakeDisplay counts onFrame calls, so one Swap must notify the display exactly once.
    EXPECT_EQ(1, display.frames);
    std::vector<uint8_t> rgba(16 * 8 * 4);
    // The row stride is 64 bytes: 16 pixels of 4 bytes each.
    ASSERT_EQ(1, kvgReadMemoryWindow(window.id, rgba.data(), 64));
    EXPECT_EQ(255, rgba[0]);
    EXPECT_EQ(255, rgba[3]);
}

TEST(OpenVGEglSurface, PropertyFailures)
{
    Window window;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    // Turn 0 fails property 0, the window, and turn 1 fails property 1; either failure alone must
    // leave the surface uninitialised.
    for (int which : {0, 1})
    {
        FakeDisplay display;
        display.window = window.id;
        (which == 0 ? display.failWindow : display.failDisplay) = true;
        KlyEGLSurfaceImpl surface(description, &display, commands, 0);
        EXPECT_FALSE(surface.initialised());
    }
    // Hardware-layer support unreadable: assumed, EGL_LEVEL asked (level 0 matches).
    FakeDisplay display;
    display.window = window.id;
    display.failLayer = true;
    KlyEGLSurfaceImpl surface(description, &display, commands, 0);
    EXPECT_TRUE(surface.initialised());
}

TEST(OpenVGEglSurface, ADisplayWithoutWindowTakesTheDefaultNativeWindow)
{
    Window window;
    FakeDisplay display;  // property 0 gives 0
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    // The property read succeeds but yields 0, so the surface falls back to the window in the last
    // argument. A read that fails is a different case and ends the set-up, as PropertyFailures
    // shows.
    KlyEGLSurfaceImpl surface(description, &display, commands, window.id);
    EXPECT_TRUE(surface.initialised());
    EXPECT_EQ(8, surface.surfaceHeight());
}

TEST(OpenVGEglSurface, TwoSurfacesShareTheDisplayUntilTheLastGoes)
{
    Window a, b;
    FakeDisplay da, db;
    da.window = a.id;
    db.window = b.id;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    KlySurfaceFactory factory;
    KlyEGLSurfaceImpl* first = factory.createSurface(description, &da, commands, 0);
    KlyEGLSurfaceImpl* second = factory.createSurface(description, &db, commands, 0);
    ASSERT_TRUE(first->initialised() && second->initialised());
    factory.destroySurface(first);
    // Destroying the first surface must not terminate the display they share, or the second could
    // no longer be made current, draw or swap.
    ASSERT_TRUE(second->makeCurrent());
    kvgClear(0, 0, 4, 4);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    EXPECT_TRUE(second->swap());
    factory.destroySurface(second);
    // With the last surface gone the display is terminated, so the query returns null and leaves
    // EGL_NOT_INITIALIZED for the check below.
    EXPECT_EQ(nullptr, kvgEglQueryString(kvgEglGetDisplay(EGL_DEFAULT_DISPLAY), EGL_VENDOR));  // terminated
    EXPECT_EQ(EGL_NOT_INITIALIZED, kvgEglGetError());
}

TEST(OpenVGEglSurface, TheDefaultDisplayIsTheFallback)
{
    Window window;
    FakeDisplay display;
    display.window = window.id;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    // Armed before the constructor, since that is where the display is looked up.
    kvgHostFailCall("eglGetDisplay", 1);
    KlyEGLSurfaceImpl surface(description, &display, commands, 0);
    EXPECT_TRUE(surface.initialised());
    // Hooks belong to the layer and not to this test, so they are cleared before the next one
    // runs.
    kvgHostResetHooks();
}

TEST(OpenVGEglSurface, ALostContextRestartsTheSetUpOnce)
{
    Window window;
    FakeDisplay display;
    display.window = window.id;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    // One loss is recoverable: the set-up starts again and succeeds. ScriptedEdgeCases covers
    // repeated losses.
    kvgHostLoseContextOnce();
    KlyEGLSurfaceImpl surface(description, &display, commands, 0);
    EXPECT_TRUE(surface.initialised());
    kvgHostResetHooks();
}

namespace {

struct Scripted
{
    // How many more binding calls will lose their context; each affected call takes one off.
    static int lostTurns;
    // Counts window surface requests, refused ones included.
    static int windowCalls;
    // The real memory window used when window 0 is requested; a test must set it before creating a
    // surface.
    static uintptr_t substitute;
    static VgApi table()
    {
        VgApi api = linkedVgApi();
        api.eglMakeCurrent = [](EGLDisplay d, EGLSurface s, EGLSurface r, EGLContext c) -> EGLBoolean {
            // Calls that unbind pass EGL_NO_CONTEXT and do not use up a turn.
            if (c != EGL_NO_CONTEXT && lostTurns > 0)
            {
                --lostTurns;
                // Arms the layer just before the call is forwarded, so the loss strikes this very
                // call.
                kvgHostLoseContextOnce();
            }
            return kvgEglMakeCurrent(d, s, r, c);
        };
        // Refuses every window but 0, which stands for the substitute.
        api.eglCreateWindowSurface = [](EGLDisplay d, EGLConfig c, EGLNativeWindowType w, EGLint const* a) {
            ++windowCalls;
            if (w != 0)
                return EGL_NO_SURFACE;
            return kvgEglCreateWindowSurface(d, c, substitute, a);
        };
        return api;
    }
};
int Scripted::lostTurns = 0;
int Scripted::windowCalls = 0;
uintptr_t Scripted::substitute = 0;

} // namespace

TEST(OpenVGEglSurface, ScriptedEdgeCases)
{
    Window window;
    FakeDisplay display;
    display.window = window.id;
    Scripted::substitute = window.id;
    VgApi api = Scripted::table();
    EGLCommands commands(api);
    KlySurfaceDescription description;
    // Refused with the native window, taken with 0.
    Scripted::windowCalls = 0;
    {
        KlyEGLSurfaceImpl surface(description, &display, commands, 0);
        EXPECT_TRUE(surface.initialised());
        // The first request carries the native window and is refused, the second carries 0 and
        // gets the substitute.
        EXPECT_EQ(2, Scripted::windowCalls);
    }
    // Lost four times: three turns, then failure.
    Scripted::lostTurns = 4;
    {
        KlyEGLSurfaceImpl surface(description, &display, commands, 0);
        EXPECT_FALSE(surface.initialised());
    }
    // Set back by hand, as a set-up that gives up early can leave turns uncounted and a hook
    // armed.
    Scripted::lostTurns = 0;
    kvgHostResetHooks();
}

TEST(OpenVGEglSurface, MultisamplingFallsBackStepByStepThenFails)
{
    Window window;
    FakeDisplay display;
    display.window = window.id;
    EGLCommands commands(linkedVgApi());
    KlySurfaceDescription description;
    description.multisampling = 2;
    // Multisampled configurations do not exist: the choice fails at 4x and
    // 2x; at 0x the context is refused through the hook.
    kvgHostFailCall("eglCreateContext", 3);
    // Created before the surface because the messages of interest are traced during construction.
    klytest::TraceRecorder recorder({&surfaceTrace()});
    KlyEGLSurfaceImpl surface(description, &display, commands, 0);
    EXPECT_FALSE(surface.initialised());
    kvgHostResetHooks();
    std::vector<std::string> asked;
    bool unable = false;
    for (std::string const& t : recorder.texts())
    {
        // Keeps the text from "Using " onwards, so the comparison does not depend on the prefix in
        // front of it.
        if (t.find("multisampling.") != std::string::npos)
            asked.push_back(t.substr(t.find("Using ")));
        // Other messages are traced too, so a single match anywhere in the list is enough.
        unable = unable || t == "[KlyEGLSurfaceImpl::createContext] Unable to create a context.";
    }
    // Comparing whole vectors checks the order as well as the steps: 4x, then 2x, then 0x, with
    // none repeated.
    EXPECT_EQ((std::vector<std::string>{"Using 4x multisampling.", "Using 2x multisampling.",
                                        "Using 0x multisampling."}),
              asked);
    EXPECT_TRUE(unable);
}

TEST(OpenVGEglSurface, DumpsTheConfigurationAndTheSurfaceIntoTheWorkingDirectory)
{
    char previous[4096];
    // The working directory belongs to the whole process, so it is remembered here and put back
    // once the dumps are read.
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    std::string dir = ::testing::TempDir();
    ASSERT_EQ(0, chdir(dir.c_str()));
    {
        // The inner scope destroys the surface before its dump files are opened.
        Window window;
        FakeDisplay display;
        display.window = window.id;
        EGLCommands commands(linkedVgApi());
        KlySurfaceDescription description;
        klytest::TraceRecorder recorder({&eglUtilsTrace()});
        KlyEGLSurfaceImpl surface(description, &display, commands, 0);
        ASSERT_TRUE(surface.initialised());
        bool traced = false;
        for (std::string const& t : recorder.texts())
            traced = traced || t == "[KlyEGLInfoOutput]EGL_VENDOR = Kly\n";
        EXPECT_TRUE(traced);
    }
    // A file that cannot be opened yields an empty string, so a missing dump fails in the
    // comparisons below.
    auto read = [](char const* name) {
        std::ifstream f(name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    std::string config = read("opengl_es_config_log_egl_config.txt");
    std::string surface = read("opengl_es_config_log_egl_surface.txt");
    ASSERT_EQ(0, chdir(previous));
    // Finding the text at position 0 checks only the start of the dump; further attributes may
    // follow it.
    EXPECT_EQ(0u, config.find("EGL_VENDOR = Kly\nEGL_VERSION = 1.4 Kly\nEGL_CLIENT_APIS = OpenVG\nEGL_EXTENSIONS = \n"
                              "EGL_CONFIG_ID = 1\nEGL_BUFFER_SIZE = 32\n"));
    // Enumerated attributes are dumped in hexadecimal, unlike sizes: 0x308e is EGL_RGB_BUFFER,
    // 0x3038 is EGL_NONE and 0x2 is EGL_OPENVG_BIT.
    EXPECT_NE(std::string::npos, config.find("EGL_COLOR_BUFFER_TYPE = 0x308e\n"));
    EXPECT_NE(std::string::npos, config.find("EGL_TRANSPARENT_TYPE = 0x3038\n"));
    EXPECT_NE(std::string::npos, config.find("EGL_RENDERABLE_TYPE = 0x2\n"));
    // The layer answers width, height and swap behaviour; the rest read 0.
    EXPECT_EQ("EGL_WIDTH = 16\nEGL_HEIGHT = 8\nEGL_SWAP_BEHAVIOR = 0x3094\nEGL_CONFORMANT = 0x0\n"
              "EGL_MAX_PBUFFER_WIDTH = 0\nEGL_MAX_PBUFFER_HEIGHT = 0\nEGL_MAX_PBUFFER_PIXELS = 0\n"
              "EGL_MAX_SWAP_INTERVAL = 0\nEGL_MIN_SWAP_INTERVAL = 0\nEGL_SAMPLE_BUFFERS = 0\nEGL_SAMPLES = 0\n"
              "EGL_STENCIL_SIZE = 0\n",
              surface);
}

TEST(OpenVGEglSurface, PbufferSurfaceOverAnImage)
{
    // The scene supplies the display and a current context, without which the image below could
    // not be created.
    kvgtest::Scene scene(8, 8);
    ASSERT_TRUE(scene.ready());
    EGLCommands commands(linkedVgApi());
    VGImage image = kvgCreateImage(VG_sRGBA_8888, 6, 4, VG_IMAGE_QUALITY_FASTER);
    KlySurfaceFactory factory;
    KlyEGLPBufferSurface* pbuffer =
        factory.createSurface(reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(image)),
                              kvgtest::configById(scene.display(), 1), scene.display(), commands, 0);
    ASSERT_NE(nullptr, pbuffer);
    ASSERT_TRUE(pbuffer->valid());
    // The height comes from the 6 by 4 image, not from the 8 by 8 scene.
    EXPECT_EQ(4, pbuffer->height());
    ASSERT_TRUE(pbuffer->makeCurrent());
    EXPECT_TRUE(pbuffer->swap());
    factory.destroySurface(pbuffer);
    // A second one over a stale image is not valid.
    kvgEglMakeCurrent(scene.display(), scene.surface(), scene.surface(), scene.context());
    kvgDestroyImage(image);
    // The handle still has its old value but no longer names an image, so the object is
    // constructed yet reports itself invalid and refuses to become current.
    KlyEGLPBufferSurface stale(reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(image)),
                               kvgtest::configById(scene.display(), 1), scene.display(), commands);
    EXPECT_FALSE(stale.valid());
    EXPECT_FALSE(stale.makeCurrent());
}
