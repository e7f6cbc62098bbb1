#include "GlesTrace.h"

#include <initializer_list>

kly::tracing::TraceChannel KLY_ZORV_Info("KLY_ZORV_Info", KLY_TRACE_ID_ZORV_Info, 0);
kly::tracing::TraceChannel KLY_ZORV_RenderContext("KLY_ZORV_RenderContext", KLY_TRACE_ID_ZORV_RenderContext, 0);
kly::tracing::TraceChannel KLY_ZORV_RenderCore("KLY_ZORV_RenderCore", KLY_TRACE_ID_ZORV_RenderCore, 0);
kly::tracing::TraceChannel KLY_ZORV_Uniform("KLY_ZORV_Uniform", KLY_TRACE_ID_ZORV_Uniform, 0);

namespace zorv {

void traceTexts(kly::tracing::TraceChannel const& channel, unsigned level, char const* a, char const* b, char const* c,
                char const* d)
{
    if (!channel.isEnabled(level))
        return;
    kly::container::String s;
    for (char const* t : {a, b, c, d})
        if (t != nullptr)
            s.appendUTF8(t);
    kly::tracing::TraceServer::trace(channel, level, s);
}

} // namespace zorv
