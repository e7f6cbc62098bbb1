/*
 * Formats trace records as lines on the C stream given to the constructor, with the time read when
 * the line is written rather than passed in by the caller.
 */
#include "KlyStderrTraceOutput.h"

#include "container/KlyString.h"
#include "system/KlyTime.h"

// Matches single levels; a combination such as Info with Warning, 3, gives "Unknown".
char const* KlyStderrTraceOutput::levelName(unsigned level)
{
    switch (level)
    {
    case kly::tracing::TraceLevelInfo: return "Info";
    case kly::tracing::TraceLevelWarning: return "Warning";
    case kly::tracing::TraceLevelError: return "Error";
    case kly::tracing::TraceLevelDebug: return "Debug";
    case kly::tracing::TraceLevelProfiling: return "Profiling";
    default: return "Unknown";
    }
}

void KlyStderrTraceOutput::trace(kly::tracing::TraceChannel const& channel, unsigned level,
                                 kly::container::String const& text)
{
    if (m_stream == nullptr)
        return;
    char const* name = channel.getName() != nullptr ? channel.getName() : "";
    fprintf(m_stream, "%llu:%s:%s ", KlyTime::getPrecisionTimer(), levelName(level), name);
    if (!text.isEmpty())
    {
        unsigned size = text.getSize();
        // The size counts the terminating null, which must not reach the stream: "abc" has size 4
        // and 3 bytes are written.
        if (size > 1)
            fwrite(text.getUTF8(), 1, size - 1, m_stream);
    }
    fputc('\n', m_stream);
}

void KlyStderrTraceOutput::trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) {}
