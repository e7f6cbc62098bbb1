/*
 * Checks that assertion and critical-error reports reach the installed handlers with text, file
 * and line, and, outside Windows, that a report without a handler ends the process. The handlers
 * are process-wide state, so each test puts them back to null for the next one.
 */
#include <gtest/gtest.h>

#include <string>

#include "system/KlyAssert.h"

namespace {

std::string s_calls;

void onAssert(char const* text, char const* file, int line)
{
    s_calls += std::string("assert ") + text + " " + file + ":" + std::to_string(line) + ";";
}

void onCritical(char const* text, char const* file, int line)
{
    s_calls += std::string("critical ") + text + " " + file + ":" + std::to_string(line) + ";";
}

TEST(AssertHandlers, InstalledHandlersAreCalledAndReturn)
{
    s_calls.clear();
    kly_osal_set_assert_handlers(&onAssert, &onCritical);
    // Reaching the second report at all proves that the first one returned after its handler ran.
    kly_osal_assert("x > 0", "a.cpp", 7);
    kly_osal_critical_error("no memory", "b.cpp", 9);
    kly_osal_set_assert_handlers(nullptr, nullptr);
    EXPECT_EQ(s_calls, "assert x > 0 a.cpp:7;critical no memory b.cpp:9;");
}

#if !defined(_WIN32)
TEST(AssertHandlersDeathTest, WithoutHandlerTheDeviceBuildLogsAndEnds)
{
    // EXPECT_DEATH runs its statement in a child process and matches the child's error output, so
    // the test program itself lives on.
    kly_osal_set_assert_handlers(nullptr, nullptr);
    EXPECT_DEATH(kly_osal_assert("x > 0", "a.cpp", 7), "ASSERTION FAILED: x > 0 at a.cpp:7");
    EXPECT_DEATH(kly_osal_critical_error("no memory", "b.cpp", 9), "CRITICAL ERROR: no memory at b.cpp:9");
    // Only the assertion handler is installed: critical errors still end.
    kly_osal_set_assert_handlers(&onAssert, nullptr);
    EXPECT_DEATH(kly_osal_critical_error("still", "c.cpp", 1), "CRITICAL ERROR: still at c.cpp:1");
    kly_osal_set_assert_handlers(nullptr, nullptr);
}
#endif

} // namespace
