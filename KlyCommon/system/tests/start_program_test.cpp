/*
 * Starts real programs through kly_osal_start_program and checks that the answer tells whether the
 * program ran, not how it ended, and that arguments come through unchanged. On Windows the test
 * program starts itself, steered by environment variables; elsewhere it starts the shell. The
 * argument tests let the child write its arguments to a temporary file and read it straight after
 * the call, so they rely on the call returning only once the child has ended.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "system/KlyStartProgram.h"

namespace {

#if defined(_WIN32)
// This program also serves as the started program: with KLY_TEST_CHILD_EXIT
// in its environment it writes its arguments, one per line, to the file
// named by KLY_TEST_CHILD_ARGS and ends with that exit status before any
// test runs.

std::vector<std::string> ownArguments()
{
    std::vector<std::string> args;
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i)
    {
        char buffer[4096];
        WideCharToMultiByte(CP_UTF8, 0, w[i], -1, buffer, sizeof(buffer), nullptr, nullptr);
        args.push_back(buffer);
    }
    LocalFree(w);
    return args;
}

// The constructor does the child's work: s_childMode is a global object, so it runs before main.
// Without the exit variable it returns at once and the tests run as usual.
struct ChildMode
{
    ChildMode()
    {
        char const* code = getenv("KLY_TEST_CHILD_EXIT");
        if (code == nullptr)
            return;
        char const* out = getenv("KLY_TEST_CHILD_ARGS");
        if (out != nullptr)
        {
            FILE* f = fopen(out, "wb");
            if (f != nullptr)
            {
                std::vector<std::string> args = ownArguments();
                // Starts at 1 to leave out the program path, as the expected text does.
                for (size_t i = 1; i < args.size(); ++i)
                    fprintf(f, "%s\n", args[i].c_str());
                fclose(f);
            }
        }
        // _exit does not flush the stdio buffers, so this is done by hand.
        fflush(stdout);
        _exit(atoi(code));
    }
} s_childMode;

std::string selfPath()
{
    char buffer[MAX_PATH];
    GetModuleFileNameA(nullptr, buffer, sizeof(buffer));
    return buffer;
}

// An empty value removes the variable.
void setEnv(char const* name, char const* value)
{
    _putenv_s(name, value != nullptr ? value : "");
}

#endif

// Returns an empty text when the file cannot be opened, so a child that wrote nothing shows up as
// a mismatch. Binary mode keeps the line ends as written.
std::string readFile(std::string const& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    int c;
    while (f != nullptr && (c = fgetc(f)) != EOF)
        text += static_cast<char>(c);
    if (f != nullptr)
        fclose(f);
    return text;
}

TEST(StartProgram, MissingProgramAnswersFalse)
{
    char const* argv[] = {"kly-no-such-program-anywhere", "x"};
    EXPECT_FALSE(kly_osal_start_program(2, argv));
    char const* path[] = {"/nonexistent/dir/prog"};
    EXPECT_FALSE(kly_osal_start_program(1, path));
    // A count of 0 must be refused even though the array holds entries.
    EXPECT_FALSE(kly_osal_start_program(0, argv));
    char const* empty[] = {""};
    EXPECT_FALSE(kly_osal_start_program(1, empty));
}

#if defined(_WIN32)
// The started program is this test program in its child mode.
TEST(StartProgram, ProgramThatRunsAnswersTrueWhateverItsExitStatus)
{
    std::string self = selfPath();
    setEnv("KLY_TEST_CHILD_EXIT", "3");
    char const* argv[] = {self.c_str()};
    EXPECT_TRUE(kly_osal_start_program(1, argv));
    // Must be removed again, or programs started by later tests would inherit it.
    setEnv("KLY_TEST_CHILD_EXIT", nullptr);
}

TEST(StartProgram, ArgumentsArriveUnchanged)
{
    std::string self = selfPath();
    std::string out = ::testing::TempDir() + "kly_start_program_args.txt";
    remove(out.c_str());
    setEnv("KLY_TEST_CHILD_EXIT", "0");
    setEnv("KLY_TEST_CHILD_ARGS", out.c_str());
    // Eight arguments after the program path, chosen for what quoting can spoil: blanks, an empty
    // argument, quotes, and backslashes at the end or before a quote.
    char const* argv[] = {self.c_str(), "plain", "with blank", "", "quote\"inside",
                          "back\\slash", "trailing\\", "\\\"both\\\\\"", "tab\there"};
    ASSERT_TRUE(kly_osal_start_program(9, argv));
    setEnv("KLY_TEST_CHILD_EXIT", nullptr);
    setEnv("KLY_TEST_CHILD_ARGS", nullptr);
    std::string expected;
    for (int i = 1; i < 9; ++i)
        expected += std::string(argv[i]) + "\n";
    EXPECT_EQ(readFile(out), expected);
    remove(out.c_str());
}
#else
// The started program is the shell (found on PATH), also under an emulator.
TEST(StartProgram, ProgramThatRunsAnswersTrueWhateverItsExitStatus)
{
    char const* argv[] = {"sh", "-c", "exit 3"};
    EXPECT_TRUE(kly_osal_start_program(3, argv));
    char const* full[] = {"/bin/sh", "-c", "exit 0"};
    EXPECT_TRUE(kly_osal_start_program(3, full));
}

TEST(StartProgram, ArgumentsArriveUnchanged)
{
    std::string out = ::testing::TempDir() + "kly_start_program_args.txt";
    remove(out.c_str());
    // Each positional parameter is printed on its own line; the quoted "$@" keeps blanks and empty
    // arguments intact.
    std::string script = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + "'";
    // The second "sh" becomes $0 of the script, so the arguments under test begin at index 4 and
    // end at 11.
    char const* argv[] = {"sh", "-c", script.c_str(), "sh", "plain", "with blank", "", "quote\"inside",
                          "back\\slash", "trailing\\", "\\\"both\\\\\"", "tab\there"};
    ASSERT_TRUE(kly_osal_start_program(12, argv));
    std::string expected;
    for (int i = 4; i < 12; ++i)
        expected += std::string(argv[i]) + "\n";
    EXPECT_EQ(readFile(out), expected);
    remove(out.c_str());
}

TEST(StartProgram, FolderIsNoProgram)
{
    char const* argv[] = {"/"};
    EXPECT_FALSE(kly_osal_start_program(1, argv));
}
#endif

} // namespace
