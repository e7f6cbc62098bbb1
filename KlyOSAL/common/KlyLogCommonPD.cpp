#include "memory/KlyLog.h"

#include <stdio.h>

#include "KlyLogNativePD.h"

namespace kly {
namespace log {

namespace {
Hook g_hook = nullptr;
void* g_hookData = nullptr;
} // namespace

void setHook(Hook hook, void* data)
{
    g_hook = hook;
    g_hookData = data;
}

// Errors and warnings go to standard error, everything else to standard
// output; each text is followed by a line feed.
void vmessage(int level, char const* format, va_list args)
{
    if (format == nullptr)
        return;
    if (g_hook != nullptr)
    {
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        g_hook(g_hookData, level, text);
        return;
    }
    if (kly_log_native::write(level, format, args))
        return;
    FILE* out = (level == LogError || level == LogWarning) ? stderr : stdout;
    vfprintf(out, format, args);
    fputc('\n', out);
    fflush(out);
}

void message(int level, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(level, format, args);
    va_end(args);
}

} // namespace log
} // namespace kly
