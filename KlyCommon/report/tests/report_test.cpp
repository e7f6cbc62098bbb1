/*
 * Checks what one report produces while a reporter is installed and the report switch is off: the
 * text line, its trace level and log priority, and the fields the reporter receives. The fixture
 * installs a recording reporter before each test and removes it afterwards, so tests inspect the
 * recorded vectors right after the report object is destroyed. A separate test covers copying the
 * report data without delivering anything.
 */
#include <gtest/gtest.h>

#include "report_fixture.h"
#include "system/KlyDebugMode.h"

using namespace reporttest;

namespace {

// The report switch stays off in this program (report_queue_test covers it
// switched on).

class ReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        installTraceRecorder();
        KlyReport::setReporterCallback(recorder());
        // Cleared last, so anything recorded while the reporter was being installed does not count
        // towards the test.
        clearAll();
    }
    void TearDown() override { KlyReport::setReporterCallback(KlyReporterFunctor()); }
};

// One raised report and what it must produce; line is expected in both the trace and the log. A
// null location leaves the field unset.
struct LineCase
{
    int type;
    char const* location;
    int number;
    char const* text;
    char const* line;
    unsigned traceLevel;
    int logPriority; // Android log priority
};

TEST_F(ReportTest, LinesAndLevelsOfReports)
{
    // The number appears in the line only with a location: number 7 with f.bdf gives "f.bdf : 7",
    // without it just "S :: bad". An empty location counts as none, and the unknown type 9 is
    // treated as information.
    LineCase const cases[] = {
        {1, "f.bdf", 7, "bad", "S :: f.bdf : 7 : bad", 4, 6},
        {1, nullptr, 7, "bad", "S :: bad", 4, 6},
        {2, "x.cfg", -1, "odd", "S :: x.cfg : -1 : odd", 2, 5},
        {3, nullptr, -1, "version 1", "S :: version 1", 1, 4},
        {0, nullptr, -1, "untyped", "S :: untyped", 1, 4},
        {9, "", 3, "other", "S :: other", 1, 4},
        // Outside text is never taken as a format.
        {1, "%s.bin", 1, "%n%s%d", "S :: %s.bin : 1 : %n%s%d", 4, 6},
    };
    for (auto const& c : cases)
    {
        clearAll();
        raise(c.type, "S", c.text, c.location, c.number);
        ASSERT_EQ(traced().size(), 1u) << c.line;
        EXPECT_EQ(traced()[0].text, c.line);
        EXPECT_EQ(traced()[0].level, c.traceLevel) << c.line;
#if defined(KLY_HAVE_ANDROID_LOG)
        ASSERT_EQ(logged().size(), 1u) << c.line;
        EXPECT_EQ(logged()[0].text, c.line);
        // The recorded format proves that the report text went in as an argument.
        EXPECT_EQ(logged()[0].format, "%s");
        EXPECT_EQ(logged()[0].priority, c.logPriority) << c.line;
        EXPECT_EQ(logged()[0].tag, "QW Varnok Zyl");
#endif
        ASSERT_EQ(reported().size(), 1u);
        EXPECT_EQ(reported()[0].type, c.type);
        EXPECT_EQ(reported()[0].text, c.text);
        // The reporter gets the number even where the line leaves it out.
        EXPECT_EQ(reported()[0].number, c.number);
    }
}

TEST_F(ReportTest, EmptyTextIsDroppedEntirely)
{
    raise(1, "S", "", "f.bdf", 7);
    EXPECT_TRUE(traced().empty());
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(reported().empty());
}

TEST_F(ReportTest, SignalIsTracedAndDeliveredButNotLogged)
{
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeSignal);
        r.number = 0x1203; // the signal value is the low byte
    }
    // The inner block has ended, so the destructor has already delivered the signal.
    ASSERT_EQ(traced().size(), 1u);
    EXPECT_EQ(traced()[0].text, "Signal : 3");
    EXPECT_EQ(traced()[0].level, 1u);
    EXPECT_TRUE(logged().empty());
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].type, 4);
}

TEST_F(ReportTest, ReporterGetsEveryFieldUnchanged)
{
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeWarning);
        r.sender.appendUTF8("KlyStartupConfig");
        r.text.appendUTF8("t");
        // Eight different bytes make a truncated or swapped value show up.
        r.value = 0x1122334455667788ull;
    }
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].sender, "KlyStartupConfig");
    EXPECT_EQ(reported()[0].value, 0x1122334455667788ull);
    EXPECT_EQ(reported()[0].number, -1);
}

TEST_F(ReportTest, WithoutSwitchAndReporterNothingIsQueued)
{
    // With the switch on, the report below would be queued and reach the reporter installed later,
    // so the test stops here.
    ASSERT_FALSE(KlyDebugMode::hasReport());
    KlyReport::setReporterCallback(KlyReporterFunctor());
    raise(1, "S", "lost for the reporter");
    EXPECT_EQ(traced().size(), 1u);
    EXPECT_TRUE(KlyReport::setReporterCallback(recorder()));
    // Installing a reporter hands over queued reports first, so an empty vector shows that none
    // was kept.
    EXPECT_TRUE(reported().empty());
    raise(3, "S", "direct");
    ASSERT_EQ(reported().size(), 1u);
    EXPECT_EQ(reported()[0].text, "direct");
}

TEST(ReportData, CopyAndAssignmentCopyEveryField)
{
    KlyReportMsgData a(KlyReportMsgData::MsgTypeError);
    EXPECT_EQ(KlyReportMsgData().type, KlyReportMsgData::MsgTypeNone);
    EXPECT_EQ(a.number, -1);
    EXPECT_EQ(a.value, 0u);
    a.number = 5;
    a.location.appendUTF8("l");
    a.text.appendUTF8("t");
    a.sender.appendUTF8("s");
    a.value = 9;
    KlyReportMsgData b(a);
    KlyReportMsgData c;
    // c already exists, so this runs the assignment operator, while b went through the copy
    // constructor.
    c = a;
    for (KlyReportMsgData const* d : {&b, &c})
    {
        EXPECT_EQ(d->type, KlyReportMsgData::MsgTypeError);
        EXPECT_EQ(d->number, 5);
        EXPECT_STREQ(d->location.getUTF8(), "l");
        EXPECT_STREQ(d->text.getUTF8(), "t");
        EXPECT_STREQ(d->sender.getUTF8(), "s");
        EXPECT_EQ(d->value, 9u);
    }
}

} // namespace
