// Mesa's libEGL and libKlyVG.so loaded RTLD_GLOBAL into one process: each
// draws through its own names, and the layer exports nothing unprefixed.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

// The system EGL's functions, reached by name only (its header is not used:
// the layer's constant names would clash with it).
using GetDisplay = void* (*)(void*);
using Initialize = unsigned (*)(void*, int32_t*, int32_t*);
using BindApi = unsigned (*)(unsigned);
using ChooseConfig = unsigned (*)(void*, int32_t const*, void**, int32_t, int32_t*);
using CreatePbuffer = void* (*)(void*, void*, int32_t const*);
using CreateContext = void* (*)(void*, void*, void*, int32_t const*);
using MakeCurrent = unsigned (*)(void*, void*, void*, void*);
using Terminate = unsigned (*)(void*);
using GetProc = void* (*)(char const*);
using ClearColor = void (*)(float, float, float, float);
using Clear = void (*)(unsigned);
using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);

template <typename F>
F symbol(void* library, char const* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

} // namespace

TEST(KvgMesa, BothLibrariesDrawInOneProcess)
{
    void* mesa = dlopen("libEGL.so.1", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, mesa) << dlerror();
    void* kvg = dlopen(KVG_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, kvg) << dlerror();
    // Nothing unprefixed leaves the layer: eglGetDisplay stays Mesa's.
    Dl_info info;
    void* egl = dlsym(RTLD_DEFAULT, "eglGetDisplay");
    ASSERT_NE(nullptr, egl);
    ASSERT_TRUE(dladdr(egl, &info));
    EXPECT_EQ(nullptr, strstr(info.dli_fname, "KlyVG"));
    EXPECT_EQ(nullptr, dlsym(kvg, "vgCreatePath"));

    // GLES through Mesa: a pbuffer cleared green.
    auto getDisplay = symbol<GetDisplay>(mesa, "eglGetDisplay");
    auto initialize = symbol<Initialize>(mesa, "eglInitialize");
    auto bindApi = symbol<BindApi>(mesa, "eglBindAPI");
    auto chooseConfig = symbol<ChooseConfig>(mesa, "eglChooseConfig");
    auto createPbuffer = symbol<CreatePbuffer>(mesa, "eglCreatePbufferSurface");
    auto createContext = symbol<CreateContext>(mesa, "eglCreateContext");
    auto makeCurrent = symbol<MakeCurrent>(mesa, "eglMakeCurrent");
    auto getProc = symbol<GetProc>(mesa, "eglGetProcAddress");
    void* display = getDisplay(nullptr);
    ASSERT_NE(nullptr, display);
    ASSERT_TRUE(initialize(display, nullptr, nullptr));
    ASSERT_TRUE(bindApi(0x30A0));
    int32_t const attributes[] = {0x3033, 0x0001, 0x3040, 0x0004, 0x3024, 8, 0x3023, 8, 0x3022, 8, 0x3038};
    void* config = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(chooseConfig(display, attributes, &config, 1, &count));
    ASSERT_EQ(1, count);
    int32_t const size[] = {0x3057, 4, 0x3056, 4, 0x3038};
    void* surface = createPbuffer(display, config, size);
    int32_t const version[] = {0x3098, 2, 0x3038};
    void* context = createContext(display, config, nullptr, version);
    ASSERT_TRUE(makeCurrent(display, surface, surface, context));
    auto clearColor = reinterpret_cast<ClearColor>(getProc("glClearColor"));
    auto clear = reinterpret_cast<Clear>(getProc("glClear"));
    auto readPixels = reinterpret_cast<ReadPixels>(getProc("glReadPixels"));
    ASSERT_TRUE(clearColor && clear && readPixels);
    clearColor(0, 1, 0, 1);
    clear(0x4000);
    uint8_t gl[4] = {};
    readPixels(0, 0, 1, 1, 0x1908, 0x1401, gl);
    EXPECT_EQ(0, gl[0]);
    EXPECT_EQ(255, gl[1]);

    // OpenVG through the layer, while Mesa's context stays current.
    using KGetDisplay = void* (*)(void*);
    using KInit = unsigned (*)(void*, int32_t*, int32_t*);
    using KBind = unsigned (*)(unsigned);
    using KGetConfigs = unsigned (*)(void*, void**, int32_t, int32_t*);
    using KSetfv = void (*)(int, int, float const*);
    using KClear = void (*)(int, int, int, int);
    using KRead = void (*)(void*, int, int, int, int, int, int);
    auto kGetDisplay = symbol<KGetDisplay>(kvg, "kvgEglGetDisplay");
    auto kInit = symbol<KInit>(kvg, "kvgEglInitialize");
    auto kBind = symbol<KBind>(kvg, "kvgEglBindAPI");
    auto kConfigs = symbol<KGetConfigs>(kvg, "kvgEglGetConfigs");
    auto kPbuffer = symbol<CreatePbuffer>(kvg, "kvgEglCreatePbufferSurface");
    auto kContext = symbol<CreateContext>(kvg, "kvgEglCreateContext");
    auto kMakeCurrent = symbol<MakeCurrent>(kvg, "kvgEglMakeCurrent");
    auto kTerminate = symbol<Terminate>(kvg, "kvgEglTerminate");
    auto kSetfv = symbol<KSetfv>(kvg, "kvgSetfv");
    auto kClear = symbol<KClear>(kvg, "kvgClear");
    auto kRead = symbol<KRead>(kvg, "kvgReadPixels");
    ASSERT_TRUE(kGetDisplay && kInit && kBind && kConfigs && kPbuffer && kContext && kMakeCurrent && kSetfv &&
                kClear && kRead && kTerminate);
    void* vgDisplay = kGetDisplay(nullptr);
    ASSERT_TRUE(kInit(vgDisplay, nullptr, nullptr));
    ASSERT_TRUE(kBind(0x30A1));
    void* vgConfig = nullptr;
    ASSERT_TRUE(kConfigs(vgDisplay, &vgConfig, 1, &count));
    void* vgSurface = kPbuffer(vgDisplay, vgConfig, size);
    void* vgContext = kContext(vgDisplay, vgConfig, nullptr, nullptr);
    ASSERT_TRUE(kMakeCurrent(vgDisplay, vgSurface, vgSurface, vgContext));
    float const red[4] = {1, 0, 0, 1};
    kSetfv(0x1121, 4, red);
    kClear(0, 0, 4, 4);
    uint32_t word = 0;
    kRead(&word, 4, 1, 0, 0, 1, 1);  // sRGBA_8888
    EXPECT_EQ(0xFF0000FFu, word);
    // Mesa's context is untouched.
    readPixels(0, 0, 1, 1, 0x1908, 0x1401, gl);
    EXPECT_EQ(255, gl[1]);
    kMakeCurrent(vgDisplay, nullptr, nullptr, nullptr);
    kTerminate(vgDisplay);
    makeCurrent(display, nullptr, nullptr, nullptr);
    // Mesa's display stays initialised: its eglTerminate unloads the
    // driver, and a leak report about a block the driver allocated then
    // names no module, so the sanitizer's Mesa suppressions cannot match it
    // (seen once: 128 bytes from realloc in "<unknown module>").
}
