#include "system/KlyStartProgram.h"

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include "memory/KlyLog.h"
#include "memory/KlyMemoryManager.h"

extern char** environ;

namespace {

bool isExecutableFile(char const* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Whether the program can be found as execvp would find it: a name with a
// '/' as it is, any other name in the folders of PATH. Some C libraries
// (and emulators) let posix_spawnp succeed for a program that cannot be
// executed and end the child with status 127 instead, so the parent looks
// first.
bool findProgram(char const* name)
{
    if (strchr(name, '/') != nullptr)
        return isExecutableFile(name);
    char const* path = getenv("PATH");
    if (path == nullptr || path[0] == 0)
        path = "/bin:/usr/bin";
    unsigned nameLength = static_cast<unsigned>(strlen(name));
    bool found = false;
    char const* p = path;
    while (!found)
    {
        char const* end = strchr(p, ':');
        unsigned dirLength = end != nullptr ? static_cast<unsigned>(end - p) : static_cast<unsigned>(strlen(p));
        // An empty entry names the working directory.
        unsigned size = (dirLength == 0 ? 1u : dirLength) + 1u + nameLength + 1u;
        char* candidate = static_cast<char*>(KlyMemoryManager::allocMem(size));
        if (candidate == nullptr)
            return false;
        unsigned at = 0;
        if (dirLength == 0)
            candidate[at++] = '.';
        else
        {
            memcpy(candidate, p, dirLength);
            at = dirLength;
        }
        candidate[at++] = '/';
        memcpy(candidate + at, name, nameLength + 1u);
        found = isExecutableFile(candidate);
        KlyMemoryManager::freeMem(candidate);
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return found;
}

} // namespace

// The child is made with posix_spawnp: nothing runs in it between fork and
// exec (no allocation, no logging). A program that cannot be started gives
// false, never a child that ended with status 1.
extern "C" bool kly_osal_start_program(int argc, char const* const* argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == 0)
        return false;
    if (!findProgram(argv[0]))
    {
        kly::log::message(kly::log::LogError, "kly_osal_start_program: %s: %s", argv[0], strerror(ENOENT));
        return false;
    }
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
