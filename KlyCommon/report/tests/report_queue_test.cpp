#include <gtest/gtest.h>

#include "report_fixture.h"
#include "system/KlyDebugMode.h"

using namespace reporttest;

namespace {

// With the report switch on, reports wait for the reporter.
TEST(ReportQueue, QueuedReportsReachTheFirstReporterInOrder)
{
    installTraceRecorder();
    KlyDebugMode::setReport();
    clearAll();
    raise(1, "A", "first");
    raise(2, "B", "second");
    {
        KlyReportMsg signal(KlyReportMsgData::MsgTypeSignal);
        signal.number = 3;
    }
    raise(1, "C", ""); // dropped, never queued
    EXPECT_TRUE(reported().empty());

    EXPECT_TRUE(KlyReport::setReporterCallback(recorder()));
    ASSERT_EQ(reported().size(), 3u);
    EXPECT_EQ(reported()[0].text, "first");
    EXPECT_EQ(reported()[1].text, "second");
    EXPECT_EQ(reported()[2].type, 4);

    raise(3, "D", "later");
    ASSERT_EQ(reported().size(), 4u);
    EXPECT_EQ(reported()[3].sender, "D");

    // The queue was emptied: a new reporter receives nothing old.
    reported().clear();
    KlyReport::setReporterCallback(KlyReporterFunctor());
    raise(3, "E", "queued again");
    KlyReport::setReporterCallback(recorder());
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].text, "queued again");
    KlyReport::setReporterCallback(KlyReporterFunctor());
}

// The queue keeps the newest 4,096 reports; the dropped ones are counted in a
// warning trace.
TEST(ReportQueue, FullQueueDropsTheOldestAndSaysSo)
{
    installTraceRecorder();
    KlyDebugMode::setReport();
    KlyReport::setReporterCallback(KlyReporterFunctor());
    clearAll();
    for (int i = 0; i < 4096 + 10; ++i)
        raise(3, "Q", std::to_string(i).c_str());
    EXPECT_TRUE(KlyReport::setReporterCallback(recorder()));
    ASSERT_EQ(reported().size(), 4096u);
    EXPECT_EQ(reported().front().text, "10");
    EXPECT_EQ(reported().back().text, "4105");
    bool counted = false;
    for (Traced const& t : traced())
        counted = counted || t.text.find("(10 dropped)") != std::string::npos;
    EXPECT_TRUE(counted);
    KlyReport::setReporterCallback(KlyReporterFunctor());
}

} // namespace
