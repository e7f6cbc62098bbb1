#ifndef KLY_SERVICE_TRACE_H
#define KLY_SERVICE_TRACE_H

#include "trace/KlyTraceServer.h"

namespace kly {
namespace service {

// The service plug-in's block of trace channel ids.
enum : unsigned
{
    TraceIdServiceMapper = 2400
};

kly::tracing::TraceChannel& mapperChannel();

// "<text><number>" on the mapper's channel when the level is enabled.
void traceNumber(unsigned level, char const* text, uint32_t number);

} // namespace service
} // namespace kly

#endif
