/*
 * Routes a failed assertion or a critical error to the handler installed for that kind, or to the
 * platform's native failure routine when that handler is null. Both handlers are replaced
 * together, so passing null for one brings its native behaviour back.
 */
#include "system/KlyAssert.h"

#include "KlyAssertNativePD.h"

namespace {

KlyAssertHandler s_assertHandler = nullptr;
KlyAssertHandler s_criticalErrorHandler = nullptr;

} // namespace

extern "C" {

void kly_osal_assert(char const* text, char const* file, int line)
{
    if (s_assertHandler != nullptr)
    {
        s_assertHandler(text, file, line);
        return;
    }
    kly_assert_native::fail(KlyAssertKindAssertion, text, file, line);
}

void kly_osal_critical_error(char const* text, char const* file, int line)
{
    if (s_criticalErrorHandler != nullptr)
    {
        s_criticalErrorHandler(text, file, line);
        return;
    }
    kly_assert_native::fail(KlyAssertKindCriticalError, text, file, line);
}

void kly_osal_set_assert_handlers(KlyAssertHandler assertHandler, KlyAssertHandler criticalErrorHandler)
{
    s_assertHandler = assertHandler;
    s_criticalErrorHandler = criticalErrorHandler;
}

}
