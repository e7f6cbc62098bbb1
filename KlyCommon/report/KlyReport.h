#ifndef KLY_REPORT_H
#define KLY_REPORT_H

#include <stdint.h>
#include "KlyExport.h"
#include "container/KlyString.h"
#include "util/KlyFunctor.h"

// The data of one report. Fields in this order.
class KLY_EXPORT KlyReportMsgData
{
public:
    // A fixed underlying type: any 32-bit value may arrive (it is then
    // handled as information).
    enum EMsgType : int32_t
    {
        MsgTypeNone = 0,
        MsgTypeError = 1,
        MsgTypeWarning = 2,
        MsgTypeInformation = 3,
        MsgTypeSignal = 4
    };

    KlyReportMsgData();
    explicit KlyReportMsgData(EMsgType type);
    KlyReportMsgData(KlyReportMsgData const& other);
    KlyReportMsgData& operator=(KlyReportMsgData const& other);
    ~KlyReportMsgData();

    EMsgType type;
    // A number that belongs to the location (a line, say); -1 when not
    // given. For a signal its low byte is the signal value.
    int32_t number;
    kly::container::String location;
    kly::container::String text;
    kly::container::String sender;
    // Carried unchanged to the reporter (a model reference; 0 when none).
    uint64_t value;
};

// A report raised on the stack: fill sender, text and optionally location,
// number and value after construction; the destructor delivers it.
//   { KlyReportMsg r(KlyReportMsgData::MsgTypeError);
//     r.sender.appendUTF8("KlyPluginLoader"); r.text.appendUTF8("..."); }
class KLY_EXPORT KlyReportMsg : public KlyReportMsgData
{
public:
    explicit KlyReportMsg(EMsgType type);
    ~KlyReportMsg();
    KlyReportMsg(KlyReportMsg const&) = delete;
    KlyReportMsg& operator=(KlyReportMsg const&) = delete;
};

typedef KlyFunctor1<void, KlyReportMsgData const&> KlyReporterFunctor;

// The process-wide report sink.
class KLY_EXPORT KlyReport
{
public:
    // Delivers one report: traced on KLY_Report, written to the platform log
    // (except signals) and handed to the reporter, or queued when no reporter
    // exists and KlyDebugMode::hasReport(). A report with an empty text is
    // dropped (signals excepted).
    static void addMsg(KlyReportMsgData const& report);
    // Installs (an empty functor removes) the reporter; a new reporter first
    // receives every queued report, oldest first. The reporter runs on the
    // reporting thread with the sink's lock held: it must not raise reports.
    // Always true.
    static bool setReporterCallback(KlyReporterFunctor const& reporter);
};

#endif
