#include "KlyExport.h"
#include "KlyStderrTraceOutput.h"

// The output of this library: lines on the process's standard error.
extern "C" KLY_PLUGIN_EXPORT kly::tracing::TraceOutput* kly_getTraceOutput()
{
    // Constructed once, also when first calls come from several threads.
    static KlyStderrTraceOutput s_output(stderr);
    return &s_output;
}
