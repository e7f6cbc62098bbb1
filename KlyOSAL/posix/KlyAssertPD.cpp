/*
 * Logs a failed check as an error and then ends the process, so fail never returns to its caller.
 */
#include "../common/KlyAssertNativePD.h"

#include <stdlib.h>
#include "memory/KlyLog.h"

#if defined(KLY_HAVE_ANDROID_LOG)
#include <android/log.h>
#endif

namespace kly_assert_native {

void fail(unsigned kind, char const* text, char const* file, int line)
{
    text = text != nullptr ? text : "";
    file = file != nullptr ? file : "";
    if (kind == KlyAssertKindCriticalError)
    {
        kly::log::message(kly::log::LogError, "CRITICAL ERROR: %s at %s:%u", text, file, static_cast<unsigned>(line));
        abort();
    }
    kly::log::message(kly::log::LogError, "ASSERTION FAILED: %s at %s:%u", text, file, static_cast<unsigned>(line));
#if defined(KLY_HAVE_ANDROID_LOG)
    // Ends the process itself with text as the abort message, so the abort below is reached only
    // without the Android log.
    __android_log_assert(text, "KlyOSAL", "ASSERTION FAILED: %s at %s:%d", text, file, line);
#endif
    abort();
}

} // namespace kly_assert_native
