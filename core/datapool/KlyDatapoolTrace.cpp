/*
 * Defines the datapool's trace channels and turns status codes into fixed text.
 */
#include "KlyDatapoolTrace.h"
#include "KlyDatapoolStatus.h"

kly::tracing::TraceChannel KLY_Dp_Core("KLY_Dp_Core", KLY_TRACE_ID_Dp_Core, 0);
kly::tracing::TraceChannel KLY_Dp_Core_Observer("KLY_Dp_Core_Observer", KLY_TRACE_ID_Dp_Core_Observer, 0);

char const* kly_datapoolStatusName(KlyDatapoolStatus status)
{
    // Indexed by the status's numeric value, so the order must match the enum, from 0.
    static char const* const names[] = {"Unknown",         "OK",          "CacheMiss",   "DataMiss",
                                        "WrongType",       "InvalidContext", "InvalidItem", "NoSuchItem",
                                        "IndexOutOfRange", "ReadOnly",    "OutOfMemory", "WrongChecksum",
                                        "RoutingLoop",     "InvalidBuffer", "NoScript"};
    unsigned v = static_cast<unsigned>(status);
    // As unsigned, a negative status is huge too, so one test suffices.
    return v < sizeof(names) / sizeof(names[0]) ? names[v] : "?";
}
