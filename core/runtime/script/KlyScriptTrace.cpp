/*
 * Defines the script interpreter's trace and profiling channels as global objects, each built from
 * its name, its fixed id and a 0; the header's extern declarations make them reachable elsewhere.
 */
#include "KlyScriptTrace.h"

kly::tracing::TraceChannel KLY_ActionInterpreter("KLY_ActionInterpreter", KLY_TRACE_ID_ActionInterpreter, 0);
kly::tracing::TraceChannel KLY_ActionInterpreter_OpcodeTable("KLY_ActionInterpreter_OpcodeTable",
                                                             KLY_TRACE_ID_ActionInterpreter_OpcodeTable, 0);
kly::tracing::TraceChannel KLY_ActionInterpreter_Trace("KLY_ActionInterpreter_Trace",
                                                       KLY_TRACE_ID_ActionInterpreter_Trace, 0);
kly::tracing::TraceChannel KLYPRF_ScriptExecution("KLYPRF_ScriptExecution", KLY_TRACE_ID_PRF_ScriptExecution, 0);
