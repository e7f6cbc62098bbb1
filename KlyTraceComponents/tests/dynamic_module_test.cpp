/*
 * Exercises KlyDynamicModulePD on real libraries that lie beside the test program. The tests open
 * a library, look functions up by name, call one of them, close the library and open it again.
 * Where the Android log is available, a replacement log function collects the messages, so the
 * text of a failed open can be checked too.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "pd/KlyDynamicModulePD.h"
#include "test_paths.h"

#if defined(KLY_HAVE_ANDROID_LOG)
namespace {
std::vector<std::string> s_log;
}
// The base library's platform log lands here instead of in liblog.
extern "C" KLY_PLUGIN_EXPORT int __android_log_vprint(int, char const*, char const* fmt, va_list ap)
{
    // vsnprintf cuts longer messages to 2047 characters and still ends them with a null.
    char buffer[2048];
    vsnprintf(buffer, sizeof(buffer), fmt, ap);
    s_log.push_back(buffer);
    return 1;
}
#endif

namespace {

typedef int (*AnswerFunction)();

// Gives -1 when the function is not found, which cannot be mistaken for the library's answer of
// 42.
int callAnswer(KlyDynamicModulePD const& m)
{
    AnswerFunction f = reinterpret_cast<AnswerFunction>(m.getFunction("kly_testModuleAnswer"));
    return f != nullptr ? f() : -1;
}

TEST(DynamicModule, LoadsLooksUpAndUnloads)
{
    KlyDynamicModulePD m(libraryFile("KlyTestModule").c_str());
    ASSERT_TRUE(m.isReady());
    EXPECT_EQ(callAnswer(m), 42);
    EXPECT_EQ(m.getFunction("kly_noSuchFunction"), nullptr);
    EXPECT_EQ(m.getFunction(nullptr), nullptr);

    // A second open keeps the first library.
    EXPECT_FALSE(m.open(libraryFile("KlyStderrOutput").c_str()));
    EXPECT_EQ(callAnswer(m), 42);
    // KlyStderrOutput exports this name and KlyTestModule does not, so null shows that the refused
    // open did not switch libraries.
    EXPECT_EQ(m.getFunction("kly_getTraceOutput"), nullptr);

    m.close();
    EXPECT_FALSE(m.isReady());
    EXPECT_EQ(m.getFunction("kly_testModuleAnswer"), nullptr);
    // Closing a module that is already closed must do no harm.
    m.close();

    // Opened again after closing.
    EXPECT_TRUE(m.open(KlyPath(libraryFile("KlyTestModule").c_str())));
    EXPECT_EQ(callAnswer(m), 42);
}

TEST(DynamicModule, TextFormsAndEquality)
{
    kly::container::String text(libraryFile("KlyTestModule").c_str());
    KlyDynamicModulePD a(text);
    KlyDynamicModulePD b;
    EXPECT_FALSE(b.isReady());
    EXPECT_TRUE(b.open(text));
    EXPECT_TRUE(a.isReady());
    EXPECT_TRUE(a == b); // the same library, the same handle
    KlyDynamicModulePD c;
    KlyDynamicModulePD d;
    // Two modules that were never opened compare equal.
    EXPECT_TRUE(c == d);
    EXPECT_FALSE(a == c);
}

TEST(DynamicModule, MissingLibraryAnswersFalse)
{
#if defined(KLY_HAVE_ANDROID_LOG)
    // The check for exactly one message below needs an empty list.
    s_log.clear();
#endif
    std::string missing = programFolder() + "/kly-no-such-library.so";
    KlyDynamicModulePD m;
    EXPECT_FALSE(m.open(missing.c_str()));
    EXPECT_FALSE(m.isReady());
    // The cast picks the overload for C strings, since open also takes a String or a KlyPath. The
    // null name must fail without a message of its own.
    EXPECT_FALSE(m.open(static_cast<char const*>(nullptr)));
#if defined(KLY_HAVE_ANDROID_LOG)
    // The loader's error text is logged with the path.
    ASSERT_EQ(s_log.size(), 1u);
    EXPECT_EQ(s_log[0].find("KlyDynamicModulePD::open(" + missing + "): "), 0u) << s_log[0];
    // The fixed text around the path has 28 characters, so this asks for at least 3 characters of
    // the loader's own error.
    EXPECT_GT(s_log[0].size(), missing.size() + 30);
#endif
}

TEST(DynamicModule, PlatformNames)
{
#if defined(_WIN32)
    EXPECT_STREQ(KlyDynamicModulePD::getLibPrefix(), "");
    EXPECT_STREQ(KlyDynamicModulePD::getLibSuffix(), ".dll");
    EXPECT_STREQ(KlyDynamicModulePD::getSearchPattern(), "*.dll");
#else
    EXPECT_STREQ(KlyDynamicModulePD::getLibPrefix(), "lib");
    EXPECT_STREQ(KlyDynamicModulePD::getLibSuffix(), ".so");
    EXPECT_STREQ(KlyDynamicModulePD::getSearchPattern(), "*.so");
#endif
}

} // namespace
