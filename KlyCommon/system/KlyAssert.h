#ifndef KLY_ASSERT_H
#define KLY_ASSERT_H

#include "KlyExport.h"

// The assertion and critical-error entry points of the whole system, with
// replaceable handlers. Both handler kinds take (text, file name, line).
typedef void (*KlyAssertHandler)(char const* text, char const* file, int line);

// Windows: without a handler and without a debugger, the assertion or
// critical error is raised as a breakpoint exception with this code and four
// parameters: kind (0 assertion, 1 critical error), text, file name, line.
// The crash handler names it "KLY_OSAL_ASSERT(%s, %s:%d)" or
// "KLY_OSAL_CRITICAL_ERROR(%s, %s:%d)".
#define KLY_OSAL_ASSERT_EXCEPTION_CODE 0x80000003u
enum KlyAssertKind
{
    KlyAssertKindAssertion = 0,
    KlyAssertKindCriticalError = 1
};

extern "C" {
// With an installed handler, calls it and returns. Otherwise a Windows build
// breaks into an attached debugger or raises the assertion exception for the
// crash handler; a device build logs the assertion and ends the process.
KLY_EXPORT void kly_osal_assert(char const* text, char const* file, int line);
// The same for critical errors (the device build ends with abort()).
KLY_EXPORT void kly_osal_critical_error(char const* text, char const* file, int line);
// Stores both handlers; null restores the default behaviour of its kind.
// Set once at start-up, before other threads run.
KLY_EXPORT void kly_osal_set_assert_handlers(KlyAssertHandler assertHandler,
                                             KlyAssertHandler criticalErrorHandler);
}

#endif
