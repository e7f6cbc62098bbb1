#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include "KlyExport.h"
#include "KlyStderrTraceOutput.h"

namespace {

// "log.txt" in the working directory, truncated. A symbolic link in its
// place is not followed (the open fails and the output drops every record),
// so the trace cannot be made to overwrite another file; the descriptor is
// not inherited by started programs.
FILE* openLog()
{
    int fd = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* stream = fdopen(fd, "w");
    if (stream == nullptr)
        close(fd);
    return stream;
}

} // namespace

extern "C" KLY_PLUGIN_EXPORT kly::tracing::TraceOutput* kly_getTraceOutput()
{
    // Constructed (and "log.txt" opened) once per process, also when first
    // calls come from several threads.
    static KlyStderrTraceOutput s_output(openLog());
    return &s_output;
}
