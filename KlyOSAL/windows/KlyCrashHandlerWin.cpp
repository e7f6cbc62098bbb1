// The Windows side of the crash handler: takes the snapshot of a faulting
// thread, writes the report file, the message box and the mini dump, and
// installs the last exception filter of the process. The report's text comes
// from crash/KlyCrashReport. Nothing here takes memory from the memory
// manager: the snapshot, the module table and all texts are static or on the
// stack, and every read of memory that the faulting context names is made
// with ReadProcessMemory, which fails instead of faulting.

#include "pd/KlyExceptionHandler.h"

#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <string.h>

using namespace kly::crash;

uint32_t ExceptionHandler::s_configFlags = DefaultConfigurationFlags;
ExceptionHandler::HandleExceptionFunction ExceptionHandler::s_fpnHandleException =
    &ExceptionHandler::HandleExceptionDefault;
char const* ExceptionHandler::s_pCustomDataStr = nullptr;
ExceptionListener* ExceptionHandler::s_pExceptionListener = nullptr;
bool ExceptionHandler::s_exceptionOccurred = false;
uint32_t ExceptionHandler::s_lastError = 0;
ExceptionHandler::ModInfo ExceptionHandler::s_modInfos[ModInfoCapacity];
uint32_t ExceptionHandler::s_modInfosCount = 0;
bool ExceptionHandler::s_modInfosAvailable = false;
uint8_t ExceptionHandler::s_stackWindowDump[StackWindowBytes];
// Counted in stack words, not bytes: capture passes it on as stackWords.
uint32_t ExceptionHandler::s_stackWindowSize = 0;
// Guards the report file, the module table and the snapshot. A thread may enter it again while
// holding it, which capture relies on when it calls CollectModuleInfos. It is usable only once its
// constructor has run during static initialisation.
ExceptionHandler::EHCriticalSection ExceptionHandler::s_criticalSection;

static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section storage too small");

ExceptionHandler::EHCriticalSection::EHCriticalSection()
{
    InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

ExceptionHandler::EHCriticalSection::~EHCriticalSection()
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void ExceptionHandler::EHCriticalSection::Lock()
{
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void ExceptionHandler::EHCriticalSection::Unlock()
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

namespace {

// Paths are kept under this many characters.
size_t const PathLimit = 1024;
// Version resources up to this size are read.
DWORD const VersionInfoLimit = 4096;

Arch const s_arch = sizeof(void*) == 8 ? ArchX64 : ArchX86;

// The context text that the filter passes to the report; RunGuarded replaces null with an empty
// text, so it is never null.
char const* s_guardContext = "";

// The snapshot's read callback. A partial copy counts as failure, and a size of 0 succeeds without
// looking at the address.
bool readProcessMemory(void*, uint64_t address, void* buffer, uint32_t size)
{
    if (size == 0)
        return true;
    // Refuses ranges that would wrap past the end of the address space: in a 32-bit process with
    // size 16, addresses above 0xFFFFFFEF fail.
    if (address == 0 || address > static_cast<uint64_t>(UINTPTR_MAX) - size)
        return false;
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void const*>(static_cast<uintptr_t>(address)), buffer,
                             size, &done) != 0 &&
           done == size;
}

// The snapshot's isExecutable callback: true for committed pages with an execute right, judged
// from their attributes without reading them. Guard pages count as not executable, as an access to
// one raises an exception.
bool isExecutableMemory(void*, uint64_t address)
{
    if (address == 0 || address > static_cast<uint64_t>(UINTPTR_MAX))
        return false;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void const*>(static_cast<uintptr_t>(address)), &info, sizeof(info)) == 0)
        return false;
    DWORD const executable = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && (info.Protect & executable) != 0 && (info.Protect & PAGE_GUARD) == 0;
}

// The executable's directory with its trailing backslash; false when the
// path does not fit.
bool executableDirectory(wchar_t* path, size_t size, size_t& length)
{
    DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(size));
    // A truncated path is reported by returning the buffer size, so n equal to size is a failure
    // too.
    if (n == 0 || n >= size)
        return false;
    length = n;
    while (length > 0 && path[length - 1] != L'\\')
        --length;
    path[length] = L'\0';
    return length > 0;
}

// The executable's directory followed by name; false when the whole does not
// stay under PathLimit characters.
bool besideExecutable(wchar_t const* name, wchar_t* path)
{
    size_t length = 0;
    if (!executableDirectory(path, PathLimit, length))
        return false;
    size_t nameLength = wcslen(name);
    // One place is kept for the terminator: the two lengths may add up to 1023 at the most.
    if (length + nameLength >= PathLimit)
        return false;
    memcpy(path + length, name, (nameLength + 1) * sizeof(wchar_t));
    return true;
}

// Converts up to the terminator. When out is too small the conversion fails and the result is an
// empty text, not a cut one.
void toUtf8(wchar_t const* text, char* out, int size)
{
    out[0] = '\0';
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr) == 0)
        out[0] = '\0';
}

void toUtf16(char const* text, wchar_t* out, int size)
{
    out[0] = L'\0';
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, size) == 0)
        out[0] = L'\0';
}

// Writes four digits with leading zeros and moves out past them, adding no terminator: 0x4b0
// becomes 04b0.
void appendHex4(wchar_t*& out, unsigned value)
{
    static wchar_t const digits[] = L"0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4)
        *out++ = digits[(value >> shift) & 0xFu];
}

// The file version of a module in the executable's directory (the first
// language and code page of its version resource), or an empty text.
void moduleVersion(wchar_t const* directory, size_t directoryLength, wchar_t const* module, char* out, int size)
{
    out[0] = '\0';
    wchar_t path[PathLimit];
    size_t moduleLength = wcslen(module);
    if (directoryLength + moduleLength >= PathLimit)
        return;
    memcpy(path, directory, directoryLength * sizeof(wchar_t));
    memcpy(path + directoryLength, module, (moduleLength + 1) * sizeof(wchar_t));

    DWORD handle = 0;
    // The version comes from the file of this name beside the executable. For a module loaded from
    // elsewhere there is normally no such file, and its text stays empty.
    DWORD infoSize = GetFileVersionInfoSizeW(path, &handle);
    // A resource larger than the buffer is left out rather than cut: its
    // inner lengths would point past the copy.
    if (infoSize == 0 || infoSize > VersionInfoLimit)
        return;
    // Static, so 4 KB stay off the stack. CollectModuleInfos holds the lock during the call, so no
    // two threads use the buffer at once.
    static BYTE data[VersionInfoLimit];
    if (!GetFileVersionInfoW(path, 0, infoSize, data))
        return;
    void* value = nullptr;
    UINT length = 0;
    // An entry is two 16-bit values, language and code page, so fewer than 4 bytes hold none.
    if (!VerQueryValueW(data, L"\\VarFileInfo\\Translation", &value, &length) || value == nullptr || length < 4)
        return;
    WORD const* translation = static_cast<WORD const*>(value);
    wchar_t query[64];
    wchar_t const prefix[] = L"\\StringFileInfo\\";
    wchar_t const suffix[] = L"\\FileVersion";
    // Builds the name of the version text. Language 0x0409 with code page 0x04b0 gives
    // \StringFileInfo\040904b0\FileVersion: 16 + 8 + 12 characters and the terminator make 37,
    // within the 64 of query.
    wchar_t* q = query;
    for (wchar_t const* p = prefix; *p != L'\0'; ++p)
        *q++ = *p;
    appendHex4(q, translation[0]);
    appendHex4(q, translation[1]);
    for (wchar_t const* p = suffix; *p != L'\0'; ++p)
        *q++ = *p;
    *q = L'\0';
    if (!VerQueryValueW(data, query, &value, &length) || value == nullptr || length == 0)
        return;
    wchar_t text[64];
    size_t n = 0;
    wchar_t const* version = static_cast<wchar_t const*>(value);
    while (n + 1 < sizeof(text) / sizeof(text[0]) && n < length && version[n] != L'\0')
    {
        text[n] = version[n];
        ++n;
    }
    text[n] = L'\0';
    toUtf8(text, out, size);
}

// The report file: writes go straight to the file (no C run-time buffers on
// a heap that may be damaged), lines end in CR LF as in a text file.
class FileSink : public ReportSink
{
public:
    explicit FileSink(HANDLE file) : m_file(file) {}

    void write(char const* text, size_t length) override
    {
        char buffer[512];
        size_t used = 0;
        for (size_t i = 0; i < length; ++i)
        {
            // A character can take two bytes, so the buffer is written out once fewer than two are
            // free: at 510 used a line end still fits, at 511 it does not.
            if (used + 2 > sizeof(buffer))
                put(buffer, used);
            if (text[i] == '\n')
                buffer[used++] = '\r';
            buffer[used++] = text[i];
        }
        put(buffer, used);
    }

    void flush() override { FlushFileBuffers(m_file); }

    HANDLE handle() const { return m_file; }

private:
    // Sets the caller's used back to 0, whether or not the write succeeded, so that write can go
    // on filling the buffer.
    void put(char const* data, size_t& used)
    {
        DWORD done = 0;
        if (used > 0)
            WriteFile(m_file, data, static_cast<DWORD>(used), &done, nullptr);
        used = 0;
    }

    // Not owned: there is no destructor that closes it, so a FileSink can be copied and whoever
    // opened the handle closes it.
    HANDLE m_file;
};

HANDLE openReportFile()
{
    wchar_t path[PathLimit];
    if (!besideExecutable(L"Exception.txt", path))
        return INVALID_HANDLE_VALUE;
    // FILE_APPEND_DATA without other write access puts new text at the end of an existing file.
    // Others may read it meanwhile, but a second open for writing fails.
    return CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void localTime(LocalTime& time, uint32_t& tickCount)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    tickCount = GetTickCount();
}

typedef LONG(WINAPI* RtlGetVersionFunction)(OSVERSIONINFOW*);

void osVersion(OsVersion& os)
{
    os.valid = false;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr)
        return;
    // RtlGetVersion is looked up at run time; unlike GetVersionEx, its answer does not depend on
    // the application's manifest. It returns 0 for success.
    FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
    if (proc == nullptr)
        return;
    RtlGetVersionFunction getVersion = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(proc));
    OSVERSIONINFOW info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    if (getVersion(&info) != 0)
        return;
    os.valid = true;
    os.major = info.dwMajorVersion;
    os.minor = info.dwMinorVersion;
    os.build = info.dwBuildNumber;
    os.platformId = info.dwPlatformId;
}

// Static rather than on the stack of a faulting thread; report passes it on only while it holds
// the lock.
Snapshot s_snapshot;

} // namespace

// The platform services of one exception.
class KlyWinCrashPlatform : public CrashPlatform
{
public:
    KlyWinCrashPlatform(unsigned code, EXCEPTION_POINTERS* pointers, char const* context, DWORD threadId,
                        DWORD lastError)
        : m_code(code), m_pointers(pointers), m_context(context), m_threadId(threadId), m_lastError(lastError),
          m_sink(INVALID_HANDLE_VALUE)
    {
    }

    // Reports one exception under the handler's lock.
    static unsigned report(unsigned code, EXCEPTION_POINTERS* pointers, char const* context, DWORD threadId,
                           DWORD lastError)
    {
        // A second thread with an exception waits here until the first report is finished, since
        // the snapshot and the static buffers are shared.
        ExceptionHandler::s_criticalSection.Lock();
        KlyWinCrashPlatform platform(code, pointers, context, threadId, lastError);
        unsigned result =
            handleException(ExceptionHandler::s_configFlags, ExceptionHandler::s_exceptionOccurred, s_snapshot, platform);
        ExceptionHandler::s_criticalSection.Unlock();
        return result;
    }

    void capture(Snapshot& s) override
    {
        // Clearing first gives the rest its defaults: without pointers, address, registers and
        // stack stay zero, and the valid flags stay false until their query succeeds.
        memset(&s, 0, sizeof(s));
        s.arch = s_arch;
        s.code = m_code;
        ExceptionHandler::s_lastError = m_lastError;
        s.lastError = m_lastError;
        s.read = &readProcessMemory;
        s.isExecutable = &isExecutableMemory;
        s.context = m_context;
        s.custom = ExceptionHandler::s_pCustomDataStr;

        EXCEPTION_RECORD const* record = m_pointers != nullptr ? m_pointers->ExceptionRecord : nullptr;
        CONTEXT const* context = m_pointers != nullptr ? m_pointers->ContextRecord : nullptr;
        if (record != nullptr)
        {
            s.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
            s.parameterCount = record->NumberParameters < MaxExceptionParameters ? record->NumberParameters
                                                                                 : MaxExceptionParameters;
            for (uint32_t i = 0; i < s.parameterCount; ++i)
                s.parameters[i] = record->ExceptionInformation[i];
        }
        if (context != nullptr)
        {
            Registers& r = s.registers;
#if defined(_WIN64)
            r.ax = context->Rax;
            r.bx = context->Rbx;
            r.cx = context->Rcx;
            r.dx = context->Rdx;
            r.si = context->Rsi;
            r.di = context->Rdi;
            r.ip = context->Rip;
            r.sp = context->Rsp;
            r.bp = context->Rbp;
            r.r8 = context->R8;
            r.r9 = context->R9;
            r.r10 = context->R10;
            r.r11 = context->R11;
            r.r12 = context->R12;
            r.r13 = context->R13;
            r.r14 = context->R14;
            r.r15 = context->R15;
#else
            r.ax = context->Eax;
            r.bx = context->Ebx;
            r.cx = context->Ecx;
            r.dx = context->Edx;
            r.si = context->Esi;
            r.di = context->Edi;
            r.ip = context->Eip;
            r.sp = context->Esp;
            r.bp = context->Ebp;
#endif
            r.flags = context->EFlags;
            ExceptionHandler::s_stackWindowSize = copyStackWindow(
                s_arch, r.sp, &readProcessMemory, nullptr, ExceptionHandler::s_stackWindowDump, s.stackStart);
            s.stack = ExceptionHandler::s_stackWindowDump;
            s.stackWords = ExceptionHandler::s_stackWindowSize;
        }

        // Takes the lock that report already holds, which a critical section allows on the same
        // thread. If the module list cannot be read, the table of an earlier call stays in use.
        ExceptionHandler::CollectModuleInfos();
        s.modules = ExceptionHandler::s_modInfos;
        s.moduleCount = ExceptionHandler::s_modInfosCount;
        localTime(s.time, s.tickCount);

        MEMORYSTATUSEX memory;
        memory.dwLength = sizeof(memory);
        if (GlobalMemoryStatusEx(&memory))
        {
            s.memory.valid = true;
            s.memory.load = memory.dwMemoryLoad;
            s.memory.availPhys = memory.ullAvailPhys;
            s.memory.totalPhys = memory.ullTotalPhys;
            s.memory.availVirtual = memory.ullAvailVirtual;
            s.memory.totalVirtual = memory.ullTotalVirtual;
        }
        osVersion(s.os);

        if (s.code == CodeAccessViolation)
        {
            // For an access violation parameter 0 tells the kind of access and parameter 1 the
            // address, so 1 is used only when at least two are there. Otherwise address 0 is
            // queried.
            uint64_t accessed = s.parameterCount > 1 ? s.parameters[1] : 0;
            MEMORY_BASIC_INFORMATION info;
            if (VirtualQuery(reinterpret_cast<void const*>(static_cast<uintptr_t>(accessed)), &info, sizeof(info)) != 0)
            {
                s.region.valid = true;
                s.region.allocationBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
                s.region.regionSize = info.RegionSize;
                s.region.state = info.State;
                s.region.type = info.Type;
                s.region.protect = info.Protect;
            }
            // Checked only for access violations; for other codes false means not checked.
            s.heapValid = HeapValidate(GetProcessHeap(), 0, nullptr) != 0;
        }
    }

    ReportSink* openReport() override
    {
        HANDLE file = openReportFile();
        if (file == INVALID_HANDLE_VALUE)
            return nullptr;
        // The sink belongs to this object: the returned pointer is good until closeReport, which
        // closes the handle and resets m_sink.
        m_sink = FileSink(file);
        return &m_sink;
    }

    void closeReport(ReportSink*) override
    {
        CloseHandle(m_sink.handle());
        m_sink = FileSink(INVALID_HANDLE_VALUE);
    }

    void showMessageBox(char const* caption, char const* text) override
    {
        // Static, so 2 KB stay off the stack. A text needing more than 511 characters comes out
        // empty, as toUtf16 does not cut.
        static wchar_t wideCaption[512];
        static wchar_t wideText[512];
        toUtf16(caption, wideCaption, 512);
        toUtf16(text, wideText, 512);
        MessageBoxW(nullptr, wideText, wideCaption, MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
    }

    bool writeDump(bool full) override
    {
        wchar_t path[PathLimit];
        if (!besideExecutable(L"minidump.dmp", path))
            return false;
        // Replaces an earlier dump, unlike the report file, which grows.
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        MINIDUMP_EXCEPTION_INFORMATION info;
        // The thread that faulted, which differs from the calling one when the report runs on
        // reportThread.
        info.ThreadId = m_threadId;
        info.ExceptionPointers = m_pointers;
        info.ClientPointers = TRUE;
        MINIDUMP_TYPE type = full ? static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemory | MiniDumpWithDataSegs)
                                  : MiniDumpNormal;
        // Without exception pointers the dump is still written, just with no exception
        // information.
        BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type,
                                         m_pointers != nullptr ? &info : nullptr, nullptr, nullptr);
        CloseHandle(file);
        return written != 0;
    }

    void notify() override
    {
        ExceptionListener* listener = ExceptionHandler::s_pExceptionListener;
        if (listener != nullptr)
            listener->OnException(m_code, m_threadId, m_context);
    }

private:
    unsigned m_code;
    EXCEPTION_POINTERS* m_pointers;
    char const* m_context;
    DWORD m_threadId;
    DWORD m_lastError;
    FileSink m_sink;
};

namespace {

// An exception that the report runs for on a thread of its own.
struct ForeignReport
{
    unsigned code;
    EXCEPTION_POINTERS* pointers;
    DWORD threadId;
    DWORD lastError;
    // Written by reportThread and read after the wait. The struct lives on the faulting thread's
    // stack, which stays in place because that thread waits without a time limit.
    unsigned result;
};

DWORD WINAPI reportThread(void* argument)
{
    ForeignReport* r = static_cast<ForeignReport*>(argument);
    r->result = KlyWinCrashPlatform::report(r->code, r->pointers, s_guardContext, r->threadId, r->lastError);
    return 0;
}

LONG WINAPI lastExceptionFilter(EXCEPTION_POINTERS* pointers)
{
    // Taken first, since the calls below may change it.
    DWORD lastError = GetLastError();
    unsigned code = pointers != nullptr && pointers->ExceptionRecord != nullptr
                        ? static_cast<unsigned>(pointers->ExceptionRecord->ExceptionCode)
                        : 0;
    unsigned verdict = 0;
    HANDLE thread = nullptr;
    ForeignReport foreign = {code, pointers, GetCurrentThreadId(), lastError, 0};
    // A thread whose stack has overflowed has only a few pages left, too few
    // for the report: it is made on a fresh thread while this one waits.
    if (code == CodeStackOverflow)
        thread = CreateThread(nullptr, 256 * 1024, &reportThread, &foreign, 0, nullptr);
    // Null also when CreateThread failed: the report is then tried on this thread, with whatever
    // stack is left.
    if (thread != nullptr)
    {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        verdict = foreign.result;
    }
    else
    {
        verdict = KlyWinCrashPlatform::report(code, pointers, s_guardContext, GetCurrentThreadId(), lastError);
    }
    // Asked after the report, so a debugger attached meanwhile, for example while the message box
    // was up, gets the exception instead of the process ending.
    if (IsDebuggerPresent())
        return EXCEPTION_CONTINUE_SEARCH;
    // The default function ends the process here with exit code 1. The return value matters only
    // if another function is set and returns, or none is set: a nonzero verdict then ends the
    // process through the handler, and 0 leaves the exception to the system.
    ExceptionHandler::HandleException(code);
    return verdict != 0 ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

// Reports on the calling thread, also for a stack overflow, and leaves it to the caller to act on
// the result: HandleException is not called.
unsigned ExceptionHandler::OnExceptionOccurred(unsigned code, _EXCEPTION_POINTERS* pointers, char const* context)
{
    DWORD lastError = GetLastError();
    return KlyWinCrashPlatform::report(code, pointers, context, GetCurrentThreadId(), lastError);
}

bool ExceptionHandler::CollectModuleInfos()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    // The snapshot may fail while the loader changes the module list.
    for (int attempt = 0; snapshot == INVALID_HANDLE_VALUE && GetLastError() == ERROR_BAD_LENGTH && attempt < 4;
         ++attempt)
        snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;

    s_criticalSection.Lock();
    wchar_t directory[PathLimit];
    size_t directoryLength = 0;
    // Without the directory the modules are still listed, with empty versions.
    if (!executableDirectory(directory, PathLimit, directoryLength))
        directoryLength = 0;
    s_modInfosCount = 0;
    MODULEENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32FirstW(snapshot, &entry); more && s_modInfosCount < ModInfoCapacity;
         more = Module32NextW(snapshot, &entry))
    {
        // A UTF-16 unit takes at most 3 bytes in UTF-8, so a name of 255 characters needs 765 and
        // the terminator, within the 769 here.
        char name[MAX_MODULE_NAME32 * 3 + 4];
        toUtf8(entry.szModule, name, sizeof(name));
        char version[ModVersionLength * 3 + 4];
        version[0] = '\0';
        if (directoryLength > 0)
            moduleVersion(directory, directoryLength, entry.szModule, version, sizeof(version));
        addModule(s_modInfos, s_modInfosCount, reinterpret_cast<uintptr_t>(entry.modBaseAddr), entry.modBaseSize, name,
                  version);
    }
    s_modInfosAvailable = s_modInfosCount != 0;
    s_criticalSection.Unlock();
    CloseHandle(snapshot);
    return true;
}

void ExceptionHandler::HandleException(unsigned code)
{
    // Copied once, so that the test and the call use the same pointer even if it is replaced in
    // between.
    HandleExceptionFunction function = s_fpnHandleException;
    if (function != nullptr)
        function(code);
}

void ExceptionHandler::HandleExceptionDefault(unsigned)
{
    ExitProcess(1);
}

// Returns the previous function so that the caller can restore it. Null is accepted and makes
// HandleException do nothing.
ExceptionHandler::HandleExceptionFunction ExceptionHandler::SetHandleExceptionFunction(HandleExceptionFunction function)
{
    HandleExceptionFunction previous = s_fpnHandleException;
    s_fpnHandleException = function;
    return previous;
}

uint32_t ExceptionHandler::SetConfigurationFlags(uint32_t flags)
{
    uint32_t previous = s_configFlags;
    s_configFlags = flags;
    return previous;
}

bool ExceptionHandler::IsEnabled(ConfigurationFlag flag)
{
    return (s_configFlags & static_cast<uint32_t>(flag)) != 0;
}

void ExceptionHandler::SetCustomString(char const* text)
{
    // Only the pointer is kept, and it is read at the next exception, so text must stay valid
    // until it is replaced.
    s_pCustomDataStr = text;
}

ExceptionListener* ExceptionHandler::SetExceptionListener(ExceptionListener* listener)
{
    ExceptionListener* previous = s_pExceptionListener;
    s_pExceptionListener = listener;
    return previous;
}

void ExceptionHandler::WriteMessageToExceptionFile(char const* message)
{
    // The report's lock, so that a message does not land inside a report. When the file cannot be
    // opened, the message is dropped.
    s_criticalSection.Lock();
    HANDLE file = openReportFile();
    if (file != INVALID_HANDLE_VALUE)
    {
        FileSink sink(file);
        LocalTime time;
        uint32_t tickCount = 0;
        localTime(time, tickCount);
        formatMessage(time, tickCount, message, sink);
        CloseHandle(file);
    }
    s_criticalSection.Unlock();
}

int ExceptionHandler::RunGuarded(int (*body)(void*), void* argument, char const* context)
{
    // The pointer is kept, not copied, so context has to stay valid while body runs.
    s_guardContext = context != nullptr ? context : "";
    // Room below the guard page, so that a stack overflow on this thread
    // still reaches the filter.
    ULONG guarantee = 64 * 1024;
    // Applies to the calling thread only, while the filter below serves the whole process.
    SetThreadStackGuarantee(&guarantee);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(&lastExceptionFilter);
    int result = body(argument);
    SetUnhandledExceptionFilter(previous);
    return result;
}
