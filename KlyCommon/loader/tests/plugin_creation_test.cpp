// The first step of kly_createPlugin and kly_createPluginLoader: on Windows
// the first argument, when there is one, becomes the crash handler's
// configuration flags; without one they stay. The device build does nothing.

#include <gtest/gtest.h>

#if defined(_WIN32)

#include "loader/KlyPluginCreation.h"
#include "loader/KlyPluginLoaderImpl.h"
#include "pd/KlyExceptionHandler.h"

namespace {

class FlagsScope
{
public:
    FlagsScope() : m_saved(ExceptionHandler::s_configFlags) {}
    ~FlagsScope() { ExceptionHandler::s_configFlags = m_saved; }

private:
    uint32_t m_saved;
};

TEST(PluginCreation, FirstArgumentSetsTheCrashFlags)
{
    FlagsScope scope;
    char const* three[] = {"3"};
    char const* seventeen[] = {"17", "5"};
    char const* none[] = {nullptr};
    struct Case
    {
        unsigned argc;
        char const* const* argv;
        uint32_t before;
        uint32_t after;
    };
    Case const cases[] = {
        {1, three, 7, 3},
        {2, seventeen, 7, 17},
        {0, nullptr, 9, 9},
        {0, three, 9, 9},  // a count of 0 reads nothing
        {1, nullptr, 9, 9},
        {1, none, 9, 9},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.after);
        ExceptionHandler::s_configFlags = c.before;
        kly_preparePluginCreation(c.argc, c.argv);
        EXPECT_EQ(c.after, ExceptionHandler::s_configFlags);
    }
}

TEST(PluginCreation, TheLoaderTakesItsFlagsTheSameWay)
{
    FlagsScope scope;
    char const* three[] = {"3"};
    ExceptionHandler::s_configFlags = 7;
    KlyPluginLoaderImpl* loader = kly_createPluginLoader(1, three);
    ASSERT_NE(nullptr, loader);
    EXPECT_EQ(3u, ExceptionHandler::s_configFlags);
    kly_destroyPluginLoader(loader);
    loader = kly_createPluginLoader(0, nullptr);
    ASSERT_NE(nullptr, loader);
    EXPECT_EQ(3u, ExceptionHandler::s_configFlags);
    kly_destroyPluginLoader(loader);
}

} // namespace

#endif
