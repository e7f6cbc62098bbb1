/*
 * Joins the given texts into one string and traces it, but only when the channel is enabled at
 * that level; null texts are skipped.
 */
#include "GlesTrace.h"

#include <initializer_list>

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
