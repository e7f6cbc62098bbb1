#ifndef KLY_STDERR_TRACE_OUTPUT_H
#define KLY_STDERR_TRACE_OUTPUT_H

#include <stdio.h>
#include "trace/KlyTraceServer.h"

// Writes every text record as one line to a C stream:
//   <microsecond timer>:<level name>:<channel name> <text>
// Profiling records are ignored. A null stream drops every record. The C
// library's buffering applies; nothing is flushed per line.
class KlyStderrTraceOutput : public kly::tracing::TraceOutput
{
public:
    explicit KlyStderrTraceOutput(FILE* stream) : m_stream(stream) {}

    void trace(kly::tracing::TraceChannel const& channel, unsigned level,
               kly::container::String const& text) override;
    void trace(kly::tracing::TraceChannel const& channel, unsigned level,
               kly::tracing::TraceData& data) override;

    // "Info", "Warning", "Error", "Debug", "Profiling" or "Unknown".
    static char const* levelName(unsigned level);

private:
    FILE* m_stream;
};

#endif
