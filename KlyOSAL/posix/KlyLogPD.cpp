#include "memory/KlyLog.h"

#include <stdio.h>

#if defined(KLY_HAVE_ANDROID_LOG)
#include <android/log.h>
#endif

namespace kly {
namespace log {

void vmessage(int level, char const* format, va_list args)
{
    if (format == nullptr)
        return;
#if defined(KLY_HAVE_ANDROID_LOG)
    int prio = ANDROID_LOG_INFO;
    if (level == LogError)
        prio = ANDROID_LOG_ERROR;
    else if (level == LogWarning)
        prio = ANDROID_LOG_WARN;
    __android_log_vprint(prio, "KLY", format, args);
#else
    FILE* out = (level == LogError || level == LogWarning) ? stderr : stdout;
    vfprintf(out, format, args);
    fputc('\n', out);
    fflush(out);
#endif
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
