#ifndef KLY_SCRIPT_TRACE_H
#define KLY_SCRIPT_TRACE_H

#include "trace/KlyTraceServer.h"

// Trace and profiling channels of the script interpreter. The ids are fixed
// numbers shared with every tool that reads traces.
enum KlyScriptTraceChannelId
{
    KLY_TRACE_ID_ActionInterpreter = 138,
    KLY_TRACE_ID_ActionInterpreter_OpcodeTable = 139,
    KLY_TRACE_ID_ActionInterpreter_Trace = 140,
    KLY_TRACE_ID_PRF_ScriptExecution = 88
};

extern kly::tracing::TraceChannel KLY_ActionInterpreter;
extern kly::tracing::TraceChannel KLY_ActionInterpreter_OpcodeTable;
extern kly::tracing::TraceChannel KLY_ActionInterpreter_Trace;
extern kly::tracing::TraceChannel KLYPRF_ScriptExecution;

#endif
