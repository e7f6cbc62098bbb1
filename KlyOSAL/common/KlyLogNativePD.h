#ifndef KLY_LOG_NATIVE_PD_H
#define KLY_LOG_NATIVE_PD_H

// The platform's own log under kly::log (posix/ and windows/ KlyLogPD.cpp).
// Private to KlyOSAL: the common part checks the arguments and writes to the
// standard streams when the platform has no log of its own.

#include <stdarg.h>

namespace kly_log_native {

// Writes one text to the platform's log; false when there is none (the
// text then goes to standard error or output).
bool write(int level, char const* format, va_list args);

} // namespace kly_log_native

#endif
