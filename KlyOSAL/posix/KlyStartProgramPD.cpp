#include "system/KlyStartProgram.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include "memory/KlyLog.h"
#include "memory/KlyMemoryManager.h"

extern char** environ;

// The child is made with posix_spawnp: nothing runs in it between fork and
// exec (no allocation, no logging), and a program that cannot be executed
// is reported to the caller by the spawn result instead of as a child that
// ended with status 1.
extern "C" bool kly_osal_start_program(int argc, char const* const* argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == 0)
        return false;
    char** vector = static_cast<char**>(
        KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(char*)) * (static_cast<unsigned>(argc) + 1u)));
    if (vector == nullptr)
        return false;
    for (int i = 0; i < argc; ++i)
        vector[i] = const_cast<char*>(argv[i] != nullptr ? argv[i] : "");
    vector[argc] = nullptr;

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, vector, environ);
    KlyMemoryManager::freeMem(vector);
    if (rc != 0)
    {
        kly::log::message(kly::log::LogError, "kly_osal_start_program: %s: %s", argv[0], strerror(rc));
        return false;
    }
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == pid;
}
