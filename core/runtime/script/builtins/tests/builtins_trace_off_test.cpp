// After message 321 the trace functions neither trace nor report. The flag
// is cleared for the rest of the process, so this test has its own binary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyBuiltinFunctions.h"
#include "KlyCoreTraceChannels.h"
#include "KlyScriptTraceFlag.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace {

int g_reports = 0;
void onReport(KlyReportMsgData const&)
{
    ++g_reports;
}

TEST(BuiltinsTraceOff, NoTraceAndNoReportAfterTheFlagIsCleared)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime});
    KlyReport::setReporterCallback(KlyReporterFunctor(&onReport));
    KlyTypeManagerImpl types;
    KlyParameterStackImpl stack(types);
    kly_disableScriptTrace();
    EXPECT_FALSE(kly_isScriptTraceEnabled());

    kly::container::String text("hello");
    ASSERT_TRUE(stack.Scalar_PushObject(KLY_TYPE_STRING, &text));
    klyFindBuiltin("trace_string")(nullptr, stack);
    int32_t notText = 3;
    ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_INT32, &notText, 4));
    klyFindBuiltin("trace_string")(nullptr, stack);
    uint32_t item = 7;
    ASSERT_TRUE(stack.Scalar_PushValue(KLY_TYPE_DP_ID, &item, 4));
    // The target is not reached while the flag is clear.
    klyFindBuiltin("trace_dp")(nullptr, stack);

    KlyReport::setReporterCallback(KlyReporterFunctor());
    EXPECT_EQ(g_reports, 0);
    EXPECT_TRUE(trace.texts().empty());
    // The arguments were taken all the same, except the integer.
    EXPECT_EQ(stack.GetLength(), 1u);
    int32_t left = 0;
    EXPECT_TRUE(stack.Scalar_PopValue(KLY_TYPE_INT32, &left, 4));
}

} // namespace
