// Filling the function table from two loaded libraries (the Windows builds'
// loading): each function comes from its own library, and every one a
// library lacks is named, once, with that library.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "rendercontext/GlesApi.h"

namespace {

using zorv::GlesApi;

// The two stand-in libraries: each answers the names of its own family
// (egl* or gl*) unless the case leaves them out.
struct FakeLibrary
{
    char const* family;
    std::set<std::string> absent;
};

char g_code;

void* lookup(void* library, char const* name)
{
    FakeLibrary const& l = *static_cast<FakeLibrary const*>(library);
    bool own = strncmp(name, l.family, strlen(l.family)) == 0;
    if (!own || l.absent.count(name) != 0)
        return nullptr;
    return &g_code;
}

std::vector<std::string> g_missing;

void noteMissing(void*, char const* library, char const* name)
{
    g_missing.push_back(std::string(library) + " " + name);
}

struct Case
{
    std::set<std::string> eglAbsent;
    std::set<std::string> glesAbsent;
    std::vector<std::string> reported;
};

TEST(GlesApiLoad, NamesEveryMissingFunctionOnceWithItsLibrary)
{
    Case const cases[] = {
        {{}, {}, {}},
        {{"eglSwapInterval"}, {}, {"libEGL.dll eglSwapInterval"}},
        {{}, {"glBlendColor", "glViewport"}, {"libGLESv2.dll glBlendColor", "libGLESv2.dll glViewport"}},
        {{"eglGetDisplay"}, {"glActiveTexture"}, {"libEGL.dll eglGetDisplay", "libGLESv2.dll glActiveTexture"}},
    };
    for (Case const& c : cases)
    {
        FakeLibrary egl = {"egl", c.eglAbsent};
        FakeLibrary gles = {"gl", c.glesAbsent};
        GlesApi api;
        memset(&api, 0xA5, sizeof api);
        g_missing.clear();
        bool ok = zorv::loadGlesApi(api, &lookup, &egl, "libEGL.dll", &gles, "libGLESv2.dll", &noteMissing, nullptr);
        EXPECT_EQ(ok, c.reported.empty());
        EXPECT_EQ(g_missing, c.reported);
        // Every slot is the library's function, or null where it has none.
        void* const* slots = reinterpret_cast<void* const*>(&api);
        size_t nulls = 0;
        for (size_t i = 0; i < sizeof api / sizeof(void*); ++i)
        {
            EXPECT_TRUE(slots[i] == &g_code || slots[i] == nullptr) << "slot " << i << " left unset";
            nulls += slots[i] == nullptr;
        }
        EXPECT_EQ(nulls, c.reported.size());
    }
}

TEST(GlesApiLoad, WorksWithoutAMissingCallback)
{
    FakeLibrary egl = {"egl", {"eglTerminate"}};
    FakeLibrary gles = {"gl", {}};
    GlesApi api;
    EXPECT_FALSE(zorv::loadGlesApi(api, &lookup, &egl, "libEGL.dll", &gles, "libGLESv2.dll", nullptr, nullptr));
    EXPECT_EQ(api.eglTerminate, nullptr);
    EXPECT_NE(api.eglInitialize, nullptr);
}

} // namespace
