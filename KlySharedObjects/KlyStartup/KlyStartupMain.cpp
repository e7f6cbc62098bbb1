// Entry of the start program.

#include "KlyExecutable.h"

#if defined(_WIN32)
#  include <windows.h>
#  include <shellapi.h>
#  include "memory/KlyMemoryManager.h"
#  include "pd/KlyExceptionHandler.h"

namespace {

// The arguments as UTF-8, from the UTF-16 command line of the process.
int runMain(void*)
{
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (wide == nullptr)
        return 1;
    char** argv = static_cast<char**>(KlyMemoryManager::callocMem(static_cast<unsigned>(argc) + 1, sizeof(char*)));
    int status = 1;
    if (argv != nullptr)
    {
        bool ok = true;
        for (int i = 0; i < argc && ok; ++i)
        {
            kly::container::String s(reinterpret_cast<unsigned short const*>(wide[i]));
            argv[i] = static_cast<char*>(s.yieldData());
            if (argv[i] == nullptr)
                argv[i] = kly_mem_strdup("");
            ok = argv[i] != nullptr;
        }
        if (ok)
            status = KlyExecutable::main(argc, argv);
        for (int i = 0; i < argc; ++i)
            KlyMemoryManager::freeMem(argv[i]);
        KlyMemoryManager::freeMem(argv);
    }
    LocalFree(wide);
    return status;
}

} // namespace

// A GUI program: no console. Everything from the command line on runs under
// the crash handler; a crash ends the process with exit status 1.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    ExceptionHandler::CollectModuleInfos();
    return ExceptionHandler::RunGuarded(&runMain, nullptr, "KlyExecutable::main()");
}
#else
int main(int argc, char** argv)
{
    return KlyExecutable::main(argc, argv);
}
#endif
