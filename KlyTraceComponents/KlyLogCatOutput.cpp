/*
 * Provides a trace output for Android: kly_getTraceOutput hands out one shared object whose trace
 * method translates the level to a log priority and writes the text.
 */
#include <android/log.h>
#include "KlyExport.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

namespace {

// Every text record goes to the Android log with the channel's name as tag.
// Profiling records are ignored.
class KlyLogCatTraceOutput : public kly::tracing::TraceOutput
{
public:
    void trace(kly::tracing::TraceChannel const& channel, unsigned level,
               kly::container::String const& text) override
    {
        // A channel without a name gets an empty tag, so no null pointer reaches the log call.
        __android_log_write(priority(level), channel.getName() != nullptr ? channel.getName() : "",
                            text.getUTF8());
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}

    // The level is compared as a whole, not bit by bit: Info and Warning together give 3, which
    // matches no case and becomes ANDROID_LOG_UNKNOWN.
    static int priority(unsigned level)
    {
        switch (level)
        {
        case kly::tracing::TraceLevelInfo: return ANDROID_LOG_INFO;
        case kly::tracing::TraceLevelWarning: return ANDROID_LOG_WARN;
        case kly::tracing::TraceLevelError: return ANDROID_LOG_ERROR;
        case kly::tracing::TraceLevelDebug: return ANDROID_LOG_DEBUG;
        default: return ANDROID_LOG_UNKNOWN;
        }
    }
};

} // namespace

extern "C" KLY_PLUGIN_EXPORT kly::tracing::TraceOutput* kly_getTraceOutput()
{
    static KlyLogCatTraceOutput s_output;
    return &s_output;
}
