/*
 * Defines the start-up trace channel and turns plain C text into the string the trace server
 * takes, skipping disabled levels.
 */
#include "D3d11Trace.h"

kly::tracing::TraceChannel KLY_ZORV_Init("KLY_ZORV_Init", KLY_TRACE_ID_ZORV_Init, 0);

namespace zorv {
namespace d3d11 {

void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    if (!channel.isEnabled(level))
        return;
    kly::container::String s;
    s.appendUTF8(text);
    kly::tracing::TraceServer::trace(channel, level, s);
}

} // namespace d3d11
} // namespace zorv
