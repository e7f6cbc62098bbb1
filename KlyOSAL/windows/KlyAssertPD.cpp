#include "system/KlyAssert.h"

#include <windows.h>

namespace {

KlyAssertHandler s_assertHandler = nullptr;
KlyAssertHandler s_criticalErrorHandler = nullptr;

// The records the exception parameters are taken from: kind, text, file
// name, line.
ULONG_PTR s_assertRecord[4];
ULONG_PTR s_criticalErrorRecord[4];

void raise(ULONG_PTR* record, unsigned kind, char const* text, char const* file, int line)
{
    if (IsDebuggerPresent())
    {
        DebugBreak();
        return;
    }
    record[0] = kind;
    record[1] = reinterpret_cast<ULONG_PTR>(text);
    record[2] = reinterpret_cast<ULONG_PTR>(file);
    record[3] = static_cast<ULONG_PTR>(line);
    RaiseException(KLY_OSAL_ASSERT_EXCEPTION_CODE, 0, 4, record);
}

} // namespace

extern "C" {

void kly_osal_assert(char const* text, char const* file, int line)
{
    if (s_assertHandler != nullptr)
    {
        s_assertHandler(text, file, line);
        return;
    }
    raise(s_assertRecord, KlyAssertKindAssertion, text, file, line);
}

void kly_osal_critical_error(char const* text, char const* file, int line)
{
    if (s_criticalErrorHandler != nullptr)
    {
        s_criticalErrorHandler(text, file, line);
        return;
    }
    raise(s_criticalErrorRecord, KlyAssertKindCriticalError, text, file, line);
}

void kly_osal_set_assert_handlers(KlyAssertHandler assertHandler, KlyAssertHandler criticalErrorHandler)
{
    s_assertHandler = assertHandler;
    s_criticalErrorHandler = criticalErrorHandler;
}

}
