#include "system/KlyAssert.h"

#include <stdlib.h>
#include "memory/KlyLog.h"

#if defined(KLY_HAVE_ANDROID_LOG)
#include <android/log.h>
#endif

namespace {

KlyAssertHandler s_assertHandler = nullptr;
KlyAssertHandler s_criticalErrorHandler = nullptr;

inline char const* orEmpty(char const* text) { return text != nullptr ? text : ""; }

} // namespace

extern "C" {

void kly_osal_assert(char const* text, char const* file, int line)
{
    if (s_assertHandler != nullptr)
    {
        s_assertHandler(text, file, line);
        return;
    }
    text = orEmpty(text);
    file = orEmpty(file);
    kly::log::message(kly::log::LogError, "ASSERTION FAILED: %s at %s:%u", text, file,
                      static_cast<unsigned>(line));
#if defined(KLY_HAVE_ANDROID_LOG)
    __android_log_assert(text, "KlyOSAL", "ASSERTION FAILED: %s at %s:%d", text, file, line);
#endif
    abort();
}

void kly_osal_critical_error(char const* text, char const* file, int line)
{
    if (s_criticalErrorHandler != nullptr)
    {
        s_criticalErrorHandler(text, file, line);
        return;
    }
    kly::log::message(kly::log::LogError, "CRITICAL ERROR: %s at %s:%u", orEmpty(text), orEmpty(file),
                      static_cast<unsigned>(line));
    abort();
}

void kly_osal_set_assert_handlers(KlyAssertHandler assertHandler, KlyAssertHandler criticalErrorHandler)
{
    s_assertHandler = assertHandler;
    s_criticalErrorHandler = criticalErrorHandler;
}

}
