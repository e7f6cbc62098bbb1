#include "../common/KlyAssertNativePD.h"

#include <windows.h>

namespace {

// The records the exception parameters are taken from: kind, text, file
// name, line.
ULONG_PTR s_assertRecord[4];
ULONG_PTR s_criticalErrorRecord[4];

} // namespace

namespace kly_assert_native {

void fail(unsigned kind, char const* text, char const* file, int line)
{
    if (IsDebuggerPresent())
    {
        DebugBreak();
        return;
    }
    ULONG_PTR* record = kind == KlyAssertKindCriticalError ? s_criticalErrorRecord : s_assertRecord;
    record[0] = kind;
    record[1] = reinterpret_cast<ULONG_PTR>(text);
    record[2] = reinterpret_cast<ULONG_PTR>(file);
    record[3] = static_cast<ULONG_PTR>(line);
    RaiseException(KLY_OSAL_ASSERT_EXCEPTION_CODE, 0, 4, record);
}

} // namespace kly_assert_native
