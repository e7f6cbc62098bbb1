#include "system/KlyStartProgram.h"

#include <string.h>
#include <windows.h>
#include "memory/KlyMemoryManager.h"

namespace {

// Appends one argument in double quotes so that CommandLineToArgvW (and the
// C runtime of the started program) gives it back unchanged: backslashes
// before a quote and before the closing quote are doubled, quotes are
// escaped with a backslash. With out null only the length is counted.
unsigned quoteArgument(char const* arg, char* out)
{
    unsigned n = 0;
    auto put = [&](char c) {
        if (out != nullptr)
            out[n] = c;
        ++n;
    };
    put('"');
    for (char const* p = arg;; ++p)
    {
        unsigned backslashes = 0;
        while (*p == '\\')
        {
            ++backslashes;
            ++p;
        }
        if (*p == 0)
        {
            for (unsigned i = 0; i < backslashes * 2; ++i)
                put('\\');
            break;
        }
        if (*p == '"')
        {
            for (unsigned i = 0; i < backslashes * 2 + 1; ++i)
                put('\\');
            put('"');
        }
        else
        {
            for (unsigned i = 0; i < backslashes; ++i)
                put('\\');
            put(*p);
        }
    }
    put('"');
    return n;
}

} // namespace

extern "C" bool kly_osal_start_program(int argc, char const* const* argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == 0)
        return false;

    // The command line in UTF-8: every argument quoted, single blanks between.
    unsigned long long length = 0;
    for (int i = 0; i < argc; ++i)
        length += quoteArgument(argv[i] != nullptr ? argv[i] : "", nullptr) + 1u;
    if (length > 0x7FFFFFF0ull)
        return false;
    char* line = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(length)));
    if (line == nullptr)
        return false;
    unsigned at = 0;
    for (int i = 0; i < argc; ++i)
    {
        if (i > 0)
            line[at++] = ' ';
        at += quoteArgument(argv[i] != nullptr ? argv[i] : "", line + at);
    }
    line[at] = 0;

    // UTF-16 for CreateProcessW: a line that cannot be converted whole is not
    // started (a cut line would start something else).
    int units = MultiByteToWideChar(CP_UTF8, 0, line, -1, nullptr, 0);
    wchar_t* wide = nullptr;
    if (units > 0)
        wide = static_cast<wchar_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(units) * sizeof(wchar_t)));
    bool converted = wide != nullptr && MultiByteToWideChar(CP_UTF8, 0, line, -1, wide, units) == units;
    KlyMemoryManager::freeMem(line);
    if (!converted)
    {
        KlyMemoryManager::freeMem(wide);
        return false;
    }

    STARTUPINFOW si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof(pi));
    BOOL created = CreateProcessW(nullptr, wide, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    KlyMemoryManager::freeMem(wide);
    if (!created)
        return false;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    bool result = GetExitCodeProcess(pi.hProcess, &code) != 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result;
}
