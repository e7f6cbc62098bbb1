// A program that crashes on purpose, for the crash-handler tests. It runs its
// work under the crash handler like the start program does:
//   kly_crash_child <flags> worker-fault   reads address 0 on a worker thread
//   kly_crash_child <flags> assert         raises an assertion without handler
//   kly_crash_child <flags> stack-overflow recurses until the stack is used up
//   kly_crash_child <flags> raise-read     raises an access violation, reading
//                                          at 0x0BADF00D, through RaiseException
//   kly_crash_child <flags> raise-write    the same, writing at 0x00C0FFEE
//   kly_crash_child <flags> message        writes a message entry, exits 0
//   kly_crash_child <flags> ok             returns 0

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "pd/KlyExceptionHandler.h"
#include "system/KlyAssert.h"

namespace {

int* volatile s_nothing = nullptr;
int volatile s_sink = 0;
bool volatile s_stop = false;

int recurse(int depth)
{
    char volatile pad[512];
    pad[0] = static_cast<char>(depth);
    if (s_stop)
        return 0;
    return recurse(depth + 1) + pad[0];
}

DWORD WINAPI faultingThread(void*)
{
    s_sink = *s_nothing;
    return 0;
}

int body(void* argument)
{
    char const* mode = static_cast<char const*>(argument);
    if (strcmp(mode, "worker-fault") == 0)
    {
        HANDLE thread = CreateThread(nullptr, 0, &faultingThread, nullptr, 0, nullptr);
        if (thread == nullptr)
            return 3;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return 4; // only reached when the fault did not end the process
    }
    if (strcmp(mode, "assert") == 0)
    {
        kly_osal_assert("x", "main", 12);
        return 5;
    }
    if (strcmp(mode, "raise-read") == 0 || strcmp(mode, "raise-write") == 0)
    {
        // The record a fault makes: 0 read or 1 write, then the address.
        // Raised in software it reaches the handler the same way on every
        // build, the emulated 32-bit one included, whose real faults arrive
        // as illegal instructions.
        bool const write = strcmp(mode, "raise-write") == 0;
        ULONG_PTR const details[2] = {write ? 1u : 0u, write ? 0x00C0FFEEu : 0x0BADF00Du};
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 2, details);
        return 8;
    }
    if (strcmp(mode, "stack-overflow") == 0)
        return recurse(0) == 0 ? 6 : 7;
    if (strcmp(mode, "message") == 0)
    {
        ExceptionHandler::WriteMessageToExceptionFile("disk full");
        return 0;
    }
    return strcmp(mode, "ok") == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    ExceptionHandler::CollectModuleInfos();
    ExceptionHandler::SetConfigurationFlags(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)));
    return ExceptionHandler::RunGuarded(&body, argv[2], "KlyExecutable::main()");
}
