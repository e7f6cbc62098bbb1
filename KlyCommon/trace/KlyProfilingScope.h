#ifndef KLY_PROFILING_SCOPE_H
#define KLY_PROFILING_SCOPE_H

#include "trace/KlyTraceServer.h"

// Measures the scope in which it lives: hands a start record (first value 1)
// to the trace server on construction and a stop record (first value 0) when
// the scope ends. Callers pass a profiling channel (KLYPRF_...) and the level
// Profiling (16); an optional value follows the first word in both records.
// The scope does not test the mask: the trace server drops records that the
// channel's mask does not let through.
class KlyProfilingScope
{
public:
    KlyProfilingScope(kly::tracing::TraceChannel const& channel, unsigned level)
        : m_channel(channel), m_level(level)
    {
        init();
        m_start.append(1);
        m_stop.append(0);
        kly::tracing::TraceServer::trace(m_channel, m_level, m_start);
    }

    KlyProfilingScope(kly::tracing::TraceChannel const& channel, unsigned level, unsigned value)
        : m_channel(channel), m_level(level)
    {
        init();
        m_start.append(1);
        m_start.append(value);
        m_stop.append(0);
        m_stop.append(value);
        kly::tracing::TraceServer::trace(m_channel, m_level, m_start);
    }

    ~KlyProfilingScope() { kly::tracing::TraceServer::trace(m_channel, m_level, m_stop); }

    KlyProfilingScope(KlyProfilingScope const&) = delete;
    KlyProfilingScope& operator=(KlyProfilingScope const&) = delete;

private:
    void init()
    {
        m_start.setKind(1);
        m_stop.setKind(1);
    }

    kly::tracing::TraceData m_start;
    kly::tracing::TraceData m_stop;
    kly::tracing::TraceChannel const& m_channel;
    unsigned m_level;
};

#endif
