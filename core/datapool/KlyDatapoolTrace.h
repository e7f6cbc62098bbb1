#ifndef KLY_DATAPOOL_TRACE_H
#define KLY_DATAPOOL_TRACE_H

#include "KlyResourceTraceChannels.h"
#include "KlyResourceTrace.h"

// The datapool's trace channels (ids KLY_TRACE_ID_Dp_Core and
// KLY_TRACE_ID_Dp_Core_Observer).
extern kly::tracing::TraceChannel KLY_Dp_Core;
extern kly::tracing::TraceChannel KLY_Dp_Core_Observer;

#endif
