/*
 * Defines the trace channel that eventTraceOn tests and TraceLine writes to.
 */
#include "events/KlyEventTrace.h"

#include "trace/KlyTraceChannels.h"

namespace kly {
namespace events {

kly::tracing::TraceChannel g_eventTrace("KLY_EventSystem", kly::tracing::KLY_TRACE_ID_EventSystem, 0);

} // namespace events
} // namespace kly
