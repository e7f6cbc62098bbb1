#ifndef ZORV_GLES_TRACE_H
#define ZORV_GLES_TRACE_H

#include "zorv/ZorvTrace.h"

namespace zorv {

// Traces the concatenation of up to four texts.
void traceTexts(kly::tracing::TraceChannel const& channel, unsigned level, char const* a, char const* b = nullptr,
                char const* c = nullptr, char const* d = nullptr);

} // namespace zorv

#endif
