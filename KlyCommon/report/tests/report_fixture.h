/*
 * Captures the three outputs of a report in memory so that tests can compare them. A trace output,
 * a reporter function and a replacement for the Android log call each append to their own
 * process-wide vector. A test calls installTraceRecorder, installs recorder() as the reporter,
 * empties the vectors with clearAll and then raises reports.
 */
#ifndef KLY_REPORT_TEST_FIXTURE_H
#define KLY_REPORT_TEST_FIXTURE_H

// What a report leaves behind: trace records on KLY_Report, platform-log
// lines (device build: the Android log, caught by this program's own
// __android_log_vprint) and reporter calls.

#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"

namespace reporttest {

struct Traced
{
    unsigned level;
    std::string text;
};

struct Logged
{
    int priority;
    std::string tag;
    std::string format;
    std::string text;
};

struct Reported
{
    int type;
    int number;
    std::string sender;
    std::string text;
    unsigned long long value;
};

// An inline function shares its static among the sources that include this header, so recorder and
// test see the same vector.
inline std::vector<Traced>& traced()
{
    static std::vector<Traced> v;
    return v;
}
inline std::vector<Logged>& logged()
{
    static std::vector<Logged> v;
    return v;
}
inline std::vector<Reported>& reported()
{
    static std::vector<Reported> v;
    return v;
}

struct ReportOutput : kly::tracing::TraceOutput
{
    void trace(kly::tracing::TraceChannel const& channel, unsigned level, kly::container::String const& text) override
    {
        if (std::string(channel.getName()) == "KLY_Report")
            traced().push_back({level, text.getUTF8()});
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
};

// Lets every KLY_Report record through to a recording output.
inline void installTraceRecorder()
{
    // The static initialiser registers the output once, however many tests call this; a second
    // registration would record traces twice. The output is never deleted, so the server's
    // reference stays valid.
    static ReportOutput* out = [] {
        auto* o = new ReportOutput();
        kly::tracing::TraceServer::addOutput(*o);
        return o;
    }();
    (void)out;
    std::string text = "KLY_Report=31\n";
    kly::tracing::TraceServer::loadConfigText(text.data(), static_cast<unsigned>(text.size()), KlyPath());
}

inline void clearAll()
{
    traced().clear();
    logged().clear();
    reported().clear();
}

inline void recordReport(KlyReportMsgData const& r)
{
    reported().push_back({r.type, r.number, r.sender.getUTF8(), r.text.getUTF8(), r.value});
}

inline KlyReporterFunctor recorder()
{
    return KlyReporterFunctor(&recordReport);
}

inline void raise(int type, char const* sender, char const* text, char const* location = nullptr, int number = -1)
{
    // The enum's fixed underlying type lets tests pass values without an enumerator, such as 9.
    // Delivery happens when r is destroyed on return.
    KlyReportMsg r(static_cast<KlyReportMsgData::EMsgType>(type));
    r.sender.appendUTF8(sender);
    r.text.appendUTF8(text);
    if (location != nullptr)
        r.location.appendUTF8(location);
    r.number = number;
}

} // namespace reporttest

#if defined(KLY_HAVE_ANDROID_LOG)
// The base library's platform log lands here instead of in liblog.
extern "C" KLY_PLUGIN_EXPORT int __android_log_vprint(int prio, char const* tag, char const* fmt, va_list ap)
{
    // vsnprintf cuts longer lines to 1023 characters and a terminator.
    char buffer[1024];
    vsnprintf(buffer, sizeof(buffer), fmt, ap);
    reporttest::logged().push_back({prio, tag, fmt, buffer});
    return 1;
}
#endif

#endif
