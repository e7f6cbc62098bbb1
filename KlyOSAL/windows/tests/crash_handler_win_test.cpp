// The crash handler in real processes: a helper program faults, asserts or
// writes a message under the handler in a directory of its own; the test
// reads what it left there and its exit status.

#include <windows.h>

#include <gtest/gtest.h>

#include <ctype.h>

#include <string>
#include <vector>

#include "pd/KlyExceptionHandler.h"

namespace {

std::wstring ownDirectory()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

bool exists(std::wstring const& path)
{
    // A failed query for whatever reason counts as absent, and a directory counts as present.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Text of a file with CR LF turned into LF; empty when it cannot be read.
std::string readText(std::wstring const& path)
{
    // Sharing is for reading only, so the open fails while another handle can still write the
    // file. The tests read after the helper has ended.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    // At the end of a file ReadFile succeeds with zero bytes, so the test of n ends the loop. An
    // error ends it too and keeps what was read so far.
    while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        data.append(buffer, n);
    CloseHandle(file);
    std::string text;
    for (size_t i = 0; i < data.size(); ++i)
    {
        // Only a CR directly before an LF is dropped; a lone CR stays. Dumps are read through here
        // as well and may come out shorter than on disk, so the tests check just a lower bound and
        // the first four bytes.
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')
            continue;
        text += data[i];
    }
    return text;
}

size_t count(std::string const& text, std::string const& part)
{
    size_t n = 0;
    // The search goes on one character after the last hit, so overlapping hits count: "aa" is
    // found twice in "aaa". The newline at the end of the dashed separator keeps that to one hit
    // per line.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A fresh directory holding copies of the helper program and the base
// library; removed with everything in it.
class ChildDirectory
{
public:
    ChildDirectory()
    {
        static int serial = 0;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test programs running side by side apart, the serial the objects
        // within one process. The first directory of process 1234 ends in kly-crash-1234-1.
        // GetTempPathW already ends its result with a backslash.
        m_path = std::wstring(temp) + L"kly-crash-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++serial) + L"\\";
        CreateDirectoryW(m_path.c_str(), nullptr);
        std::wstring own = ownDirectory();
        // A constructor has no result, so a failed copy is kept in m_ready, which each test
        // asserts before running the helper. The library goes beside the program because Windows
        // looks for DLLs in the program's directory first.
        m_ready = CopyFileW((own + L"kly_crash_child.exe").c_str(), (m_path + L"kly_crash_child.exe").c_str(), FALSE) &&
                  CopyFileW((own + L"KlyCommon.dll").c_str(), (m_path + L"KlyCommon.dll").c_str(), FALSE);
    }

    // RemoveDirectoryW takes only an empty directory, so the files go first. The attribute test
    // passes over the entries "." and "..", and would leave a subdirectory alone.
    ~ChildDirectory()
    {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((m_path + L"*").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE)
        {
            do
            {
                if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                    DeleteFileW((m_path + entry.cFileName).c_str());
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
        RemoveDirectoryW(m_path.c_str());
    }

    bool ready() const { return m_ready; }
    std::wstring file(wchar_t const* name) const { return m_path + name; }

    // Runs the helper with the flags and mode in this directory; its exit
    // status, or 0xFFFFFFFF when it could not be run or did not end.
    DWORD run(unsigned flags, char const* mode) const
    {
        std::wstring exe = m_path + L"kly_crash_child.exe";
        // The quoted program path becomes argv[0], so the helper sees the three arguments it
        // insists on; otherwise it returns 2. Widening the mode character by character is enough
        // for the plain ASCII mode names.
        std::wstring line = L"\"" + exe + L"\" " + std::to_wstring(flags) + L" " + std::wstring(mode, mode + strlen(mode));
        return runProgram(exe, line, m_path);
    }

    // Static, because the start program test runs an executable that lies beside the test and
    // needs no directory of copies.
    static DWORD runProgram(std::wstring const& exe, std::wstring line, std::wstring const& directory)
    {
        STARTUPINFOW startup;
        ZeroMemory(&startup, sizeof(startup));
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process;
        // CreateProcessW may write into the command line, so it gets a writable copy with its own
        // terminating null.
        std::vector<wchar_t> buffer(line.begin(), line.end());
        buffer.push_back(L'\0');
        if (!CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, directory.c_str(),
                            &startup, &process))
            return 0xFFFFFFFFu;
        DWORD status = 0xFFFFFFFFu;
        // After two minutes without an end the program is terminated with 99, but the caller still
        // gets 0xFFFFFFFF, as status is filled in only when the wait succeeded.
        if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &status);
        else
            TerminateProcess(process.hProcess, 99);
        // Both handles belong to the caller once the process was created, whatever became of the
        // wait.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return status;
    }

private:
    std::wstring m_path;
    bool m_ready = false;
};

// Chooses how many hex digits an address has in the expected texts: 16 in a 64-bit build, 8 in a
// 32-bit one.
bool const s_wide = sizeof(void*) == 8;

// Under user-mode qemu-i386 (tools/wine32-run.sh names it in KLY_EMULATOR) a
// fault reaches wine without its trap number, so wine raises every fault as
// an illegal instruction, with no access information; the rest of the
// report is as on Windows. On x86_64 the same test sees the access
// violation.
bool underEmulator()
{
    // With no buffer the call returns the size needed, terminating null included, so a variable
    // that is set gives at least 1 and an unset one gives 0.
    return GetEnvironmentVariableA("KLY_EMULATOR", nullptr, 0) != 0;
}

// The report's lines of the helper's read through a null pointer.
std::string nullReadLines()
{
    if (underEmulator())
        return "\n\nILLEGAL_INSTRUCTION\nexcept. addr.\t: 0x";
    // The text stops after 0x, since the address of the faulting instruction depends on where the
    // program was loaded. The two leading newlines demand an empty line before the exception's
    // name.
    return "\n\nACCESS_VIOLATION\nreading at " + std::string(s_wide ? "0x0000000000000000" : "0x00000000") +
           "\nexcept. addr.\t: 0x";
}

} // namespace

TEST(CrashHandlerWin, FaultOnWorkerThreadWritesReportAndDumpAndEndsWithStatusOne)
{
    ChildDirectory dir;
    ASSERT_TRUE(dir.ready());
    // The helper itself returns 3 when it gets no thread and 4 when the fault did not end the
    // process, so a status of 1 is not mistaken for either.
    EXPECT_EQ(1u, dir.run(ExceptionHandler::CF_REPORT_FILE | ExceptionHandler::CF_MINIDUMP, "worker-fault"));

    std::string report = readText(dir.file(L"Exception.txt"));
    // The directory is new, so the separator has to be the very first thing in the file.
    EXPECT_EQ(0u, report.find(std::string(80, '-') + "\n")) << report;
    EXPECT_NE(std::string::npos, report.find(nullReadLines())) << report;
    // The faulting thread was made with plain CreateThread inside the guarded body; the report
    // still carries the name that the helper gave to RunGuarded.
    EXPECT_NE(std::string::npos, report.find("\nthread: KlyExecutable::main()\n")) << report;
    EXPECT_NE(std::string::npos, report.find("\nModules:\n  kly_crash_child.exe ")) << report;
    EXPECT_NE(std::string::npos, report.find("\n  KlyCommon.dll ")) << report;
    if (!underEmulator())
        EXPECT_NE(std::string::npos, report.find("\nInformation about address of access violation (" +
                                                 std::string(s_wide ? "0x0000000000000000" : "0x00000000") + "): \n"))
            << report;
    EXPECT_NE(std::string::npos, report.find("\nStack data:")) << report;
    EXPECT_NE(std::string::npos, report.find("\nCallstack:\n             ret addr.   module\n  ExcAddr.   0x"))
        << report;
    // The fault is in the helper program itself.
    EXPECT_NE(std::string::npos, report.find("module: kly_crash_child.exe version: ")) << report;

    std::string dump = readText(dir.file(L"minidump.dmp"));
    ASSERT_GT(dump.size(), 32u);
    // MDMP is the signature that begins each minidump file.
    EXPECT_EQ("MDMP", dump.substr(0, 4));
}

// An access violation's record names the kind of access and the address;
// raised through RaiseException it has them on every build, so the report's
// lines for them are checked on the 32-bit one too.
TEST(CrashHandlerWin, AccessViolationReportsTheAccessAndTheAddress)
{
    // The addresses are the ones the helper passes to RaiseException for these modes, written as
    // eight upper-case digits.
    struct Case
    {
        char const* mode;
        char const* access;
        char const* address;
    } const cases[] = {{"raise-read", "reading", "0BADF00D"}, {"raise-write", "writing", "00C0FFEE"}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.mode);
        ChildDirectory dir;
        ASSERT_TRUE(dir.ready());
        EXPECT_EQ(1u, dir.run(ExceptionHandler::CF_REPORT_FILE, c.mode));
        // In a 64-bit build eight zeros go in front, so 0BADF00D is expected as 000000000BADF00D;
        // a 32-bit build adds none.
        std::string const padding(s_wide ? 8 : 0, '0');
        std::string address = padding + c.address;
        std::string report = readText(dir.file(L"Exception.txt"));
        EXPECT_NE(std::string::npos, report.find("\n\nACCESS_VIOLATION\n" + std::string(c.access) + " at 0x" + address +
                                                 "\nexcept. addr.\t: 0x"))
            << report;
        // The access line shows the address in upper case and the information section in lower
        // case, so the expected text is lowered between the two checks, 0BADF00D to 0badf00d. The
        // cast is needed because tolower is undefined for negative character values.
        for (char& ch : address)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(std::string::npos,
                  report.find("\nInformation about address of access violation (0x" + address + "): \n"))
            << report;
        EXPECT_NE(std::string::npos, report.find("\nthread: KlyExecutable::main()\n")) << report;
    }
}

TEST(CrashHandlerWin, FlagsChooseTheFilesAndEveryCrashEndsWithStatusOne)
{
    // Each case pairs the flags handed to the helper with the files they must leave. Exit status 1
    // is expected throughout, even with no flag set.
    struct Case
    {
        unsigned flags;
        bool report;
        bool dump;
    } const cases[] = {
        {0, false, false},
        {ExceptionHandler::CF_EXECUTE_HANDLER, false, false},
        {ExceptionHandler::CF_EXECUTE_HANDLER | ExceptionHandler::CF_REPORT_FILE, true, false},
        {ExceptionHandler::CF_MINIDUMP | ExceptionHandler::CF_FULL_DUMP, false, true},
    };
    for (Case const& c : cases)
    {
        // A directory per case, or a file from an earlier case would be taken for this one's.
        ChildDirectory dir;
        ASSERT_TRUE(dir.ready());
        EXPECT_EQ(1u, dir.run(c.flags, "worker-fault")) << c.flags;
        EXPECT_EQ(c.report, exists(dir.file(L"Exception.txt"))) << c.flags;
        EXPECT_EQ(c.dump, exists(dir.file(L"minidump.dmp"))) << c.flags;
    }
}

TEST(CrashHandlerWin, ReportsAreAppendedAndTheDumpIsReplaced)
{
    ChildDirectory dir;
    ASSERT_TRUE(dir.ready());
    unsigned flags = ExceptionHandler::CF_REPORT_FILE | ExceptionHandler::CF_MINIDUMP;
    // Three runs share one directory. The message run ends with 0, since writing a message lets
    // the helper return normally.
    EXPECT_EQ(1u, dir.run(flags, "worker-fault"));
    EXPECT_EQ(1u, dir.run(flags, "assert"));
    EXPECT_EQ(0u, dir.run(flags, "message"));
    std::string report = readText(dir.file(L"Exception.txt"));
    // One separator per run: fault, assertion and message.
    EXPECT_EQ(3u, count(report, std::string(80, '-') + "\n")) << report;
    EXPECT_EQ(1u, count(report, underEmulator() ? "\nILLEGAL_INSTRUCTION\n" : "\nACCESS_VIOLATION\n"));
    // Built from the helper's call with "x", "main" and 12.
    EXPECT_EQ(1u, count(report, "\nKLY_OSAL_ASSERT(x, main:12)\n")) << report;
    EXPECT_NE(std::string::npos, report.find("\nMESSAGE:\n\n  disk full\n\n")) << report;
    // Shows that nothing follows the message entry. The position found is that of the newline
    // before MESSAGE, which the 1 takes off: in a report of 100 characters with that newline at
    // 76, 100 - 76 - 1 = 23 remain, the length of the expected entry.
    EXPECT_EQ(report.size() - report.find("\nMESSAGE:") - 1, std::string("MESSAGE:\n\n  disk full\n\n").size());
    std::string dump = readText(dir.file(L"minidump.dmp"));
    EXPECT_EQ("MDMP", dump.substr(0, 4));
}

TEST(CrashHandlerWin, StackOverflowIsReportedFromAFreshThread)
{
    // Wine ends a thread whose stack overflows while it sets up the
    // exception, before any filter runs.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "stack overflows are not delivered under wine";
    ChildDirectory dir;
    ASSERT_TRUE(dir.ready());
    // If the recursion came back, the helper would return 6 or 7 instead of 1.
    EXPECT_EQ(1u, dir.run(ExceptionHandler::CF_REPORT_FILE | ExceptionHandler::CF_MINIDUMP, "stack-overflow"));
    std::string report = readText(dir.file(L"Exception.txt"));
    EXPECT_NE(std::string::npos, report.find("\n\nSTACK_OVERFLOW\n")) << report;
    // The whole report was written: its last section is there.
    EXPECT_NE(std::string::npos, report.find("\nRelative addresses for the map-file lookup:\n")) << report;
    EXPECT_EQ("MDMP", readText(dir.file(L"minidump.dmp")).substr(0, 4));
}

TEST(CrashHandlerWin, ProgramThatDoesNotCrashLeavesNothing)
{
    ChildDirectory dir;
    ASSERT_TRUE(dir.ready());
    // Both file flags are set, so missing files show that setting up the handler creates neither
    // of them.
    EXPECT_EQ(0u, dir.run(ExceptionHandler::CF_REPORT_FILE | ExceptionHandler::CF_MINIDUMP, "ok"));
    EXPECT_FALSE(exists(dir.file(L"Exception.txt")));
    EXPECT_FALSE(exists(dir.file(L"minidump.dmp")));
}

namespace {

// Records what the handler passes on. The text is copied, so the checks made after the call do not
// rely on the pointer, and a null text is kept as an empty string.
struct Listener : ExceptionListener
{
    unsigned calls = 0;
    unsigned code = 0;
    unsigned threadId = 0;
    std::string context;
    void OnException(unsigned c, unsigned t, char const* text) override
    {
        ++calls;
        code = c;
        threadId = t;
        context = text != nullptr ? text : "";
    }
};

} // namespace

TEST(CrashHandlerWin, SettersAnswerThePreviousValues)
{
    // Expects the start value. The tests above set flags only in helper processes, so this process
    // still has it; a test that changes the flags here must put them back.
    EXPECT_EQ(7u, ExceptionHandler::s_configFlags);
    EXPECT_TRUE(ExceptionHandler::IsEnabled(ExceptionHandler::CF_MESSAGE_BOX));
    EXPECT_FALSE(ExceptionHandler::IsEnabled(ExceptionHandler::CF_EXECUTE_HANDLER));
    EXPECT_EQ(7u, ExceptionHandler::SetConfigurationFlags(16));
    EXPECT_TRUE(ExceptionHandler::IsEnabled(ExceptionHandler::CF_EXECUTE_HANDLER));
    EXPECT_EQ(16u, ExceptionHandler::SetConfigurationFlags(7));

    // A null function is accepted and handed back by the next call, which also restores the
    // default handler.
    EXPECT_EQ(&ExceptionHandler::HandleExceptionDefault, ExceptionHandler::SetHandleExceptionFunction(nullptr));
    EXPECT_EQ(nullptr, ExceptionHandler::SetHandleExceptionFunction(&ExceptionHandler::HandleExceptionDefault));
    Listener listener;
    EXPECT_EQ(nullptr, ExceptionHandler::SetExceptionListener(&listener));
    // Takes the local listener out again before it goes out of scope.
    EXPECT_EQ(&listener, ExceptionHandler::SetExceptionListener(nullptr));
    EXPECT_TRUE(ExceptionHandler::CollectModuleInfos());
}

// Runs last in this process: after it, the process has made its one report.
TEST(CrashHandlerWin, ListenerHearsTheFirstExceptionOnly)
{
    Listener listener;
    ExceptionHandler::SetExceptionListener(&listener);
    // No file flag is set, so the handler call below must leave no report beside the test program;
    // the last check relies on that.
    uint32_t previous = ExceptionHandler::SetConfigurationFlags(ExceptionHandler::CF_EXECUTE_HANDLER);

    CONTEXT context;
    // Nothing is raised here: the record is filled in by hand, and the context is that of the
    // running thread, so the handler gets real registers to work with.
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record;
    ZeroMemory(&record, sizeof(record));
    record.ExceptionCode = 0xC0000094u;
    record.ExceptionAddress = reinterpret_cast<void*>(&ExceptionHandler::CollectModuleInfos);
    EXCEPTION_POINTERS pointers = {&record, &context};

    // The answers have the values of EXCEPTION_EXECUTE_HANDLER, 1 with the flag set, and
    // EXCEPTION_CONTINUE_SEARCH, 0 once the flags are cleared below.
    EXPECT_EQ(1u, ExceptionHandler::OnExceptionOccurred(record.ExceptionCode, &pointers, "test thread"));
    EXPECT_EQ(1u, listener.calls);
    EXPECT_EQ(0xC0000094u, listener.code);
    EXPECT_EQ(GetCurrentThreadId(), listener.threadId);
    EXPECT_EQ("test thread", listener.context);

    ExceptionHandler::SetConfigurationFlags(0);
    EXPECT_EQ(0u, ExceptionHandler::OnExceptionOccurred(record.ExceptionCode, &pointers, "again"));
    // Still 1: the second call did not reach the listener, although it is still registered.
    EXPECT_EQ(1u, listener.calls);

    ExceptionHandler::SetConfigurationFlags(previous);
    ExceptionHandler::SetExceptionListener(nullptr);
    EXPECT_FALSE(exists(ownDirectory() + L"Exception.txt"));
}

TEST(CrashHandlerWin, StartProgramVersionEndsWithStatusZero)
{
    std::wstring exe = ownDirectory() + L"KlyStartup.exe";
    if (!exists(exe))
        GTEST_SKIP() << "KlyStartup.exe is not built";
    // The path is given twice, as the program to load and, in quotes, as the first word of its
    // command line.
    EXPECT_EQ(0u, ChildDirectory::runProgram(exe, L"\"" + exe + L"\" --version", ownDirectory()));
}
