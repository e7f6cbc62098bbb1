#ifndef KLY_EVENT_TRACE_H
#define KLY_EVENT_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// The trace channel of the event systems (internal to the base library) and
// a helper that builds one line of trace text and sends it at level Info
// when it goes out of scope. Callers test eventTraceOn() first, so no text
// is built while the channel is off.
namespace kly {
namespace events {

extern kly::tracing::TraceChannel g_eventTrace;

inline bool eventTraceOn()
{
    return g_eventTrace.isEnabled(kly::tracing::TraceLevelInfo);
}

class TraceLine
{
public:
    explicit TraceLine(char const* head) { m_text.appendUTF8(head); }
    ~TraceLine() { kly::tracing::TraceServer::trace(g_eventTrace, kly::tracing::TraceLevelInfo, m_text); }
    TraceLine(TraceLine const&) = delete;
    TraceLine& operator=(TraceLine const&) = delete;

    TraceLine& text(char const* t)
    {
        m_text.appendUTF8(t);
        return *this;
    }
    TraceLine& num(unsigned long value)
    {
        m_text.append(value);
        return *this;
    }
    TraceLine& flag(bool value)
    {
        m_text.append(static_cast<unsigned long>(value ? 1 : 0));
        return *this;
    }
    TraceLine& ptr(void const* p)
    {
        m_text.append(p);
        return *this;
    }

private:
    kly::container::String m_text;
};

} // namespace events
} // namespace kly

#endif
