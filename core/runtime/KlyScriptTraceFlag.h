#ifndef KLY_SCRIPT_TRACE_FLAG_H
#define KLY_SCRIPT_TRACE_FLAG_H

// The process-wide flag that lets the trace script functions write. It
// starts set; message 321 clears it for the rest of the run and nothing sets
// it again. Cores read it from their own threads.
bool kly_isScriptTraceEnabled();
void kly_disableScriptTrace();

#endif
