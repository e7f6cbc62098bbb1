#ifndef KLY_LOG_H
#define KLY_LOG_H

#include <stdarg.h>
#include "KlyExport.h"

namespace kly {
namespace log {

enum LogLevel
{
    LogError = 0,
    LogWarning = 1,
    LogInfo = 2
};

// One formatted line (printf conventions) to the platform log: standard
// error or output on Windows, the Android log on the device build.
KLY_EXPORT void message(int level, char const* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
KLY_EXPORT void vmessage(int level, char const* format, va_list args);

// Takes every formatted line instead of the platform log while set (tests
// read the lines a component writes); null gives the platform log back.
typedef void (*Hook)(void* data, int level, char const* text);
KLY_EXPORT void setHook(Hook hook, void* data);

} // namespace log
} // namespace kly

#endif
