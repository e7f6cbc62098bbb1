// A Windows program that dies of an unhandled exception, for the test of the
// Windows runners (tools/tests/wine_runner_test.py):
//   unhandled_exception ok      returns 0
//   unhandled_exception fault   writes through a null pointer
//   unhandled_exception raise   raises an exception that nothing handles
// A crash that did not end the program returns 10 or 11.

#include <windows.h>

#include <string.h>

namespace {

int* volatile s_nothing = nullptr;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    if (strcmp(argv[1], "ok") == 0)
        return 0;
    if (strcmp(argv[1], "fault") == 0)
    {
        *s_nothing = 1;
        return 10;
    }
    if (strcmp(argv[1], "raise") == 0)
    {
        RaiseException(0xE0004B59u, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        return 11;
    }
    return 2;
}
