#ifndef KLY_EXCEPTION_HANDLER_H
#define KLY_EXCEPTION_HANDLER_H

// The crash handler of the Windows build (the device build has none). When a
// thread faults, or an assertion or critical error is raised without a
// handler, it appends a report to "Exception.txt", shows a message box and
// writes "minidump.dmp" next to the executable, as the configuration flags
// say, and tells an optional listener. Only the first exception of a process
// is reported.
#if defined(_WIN32)

#include <stdint.h>

#include "KlyExport.h"
#include "crash/KlyCrashReport.h"

struct _EXCEPTION_POINTERS;

class ExceptionListener
{
public:
    virtual void OnException(unsigned code, unsigned threadId, char const* context) = 0;

protected:
    ~ExceptionListener() {}
};

class KLY_EXPORT ExceptionHandler
{
public:
    enum ConfigurationFlag
    {
        CF_MESSAGE_BOX = kly::crash::CONFIG_MESSAGE_BOX,
        CF_REPORT_FILE = kly::crash::CONFIG_REPORT_FILE,
        CF_MINIDUMP = kly::crash::CONFIG_MINIDUMP,
        CF_FULL_DUMP = kly::crash::CONFIG_FULL_DUMP,
        CF_EXECUTE_HANDLER = kly::crash::CONFIG_EXECUTE_HANDLER
    };

    typedef kly::crash::ModInfo ModInfo;
    typedef void (*HandleExceptionFunction)(unsigned code);

    // Serialises the report writers (recursive on one thread).
    class KLY_EXPORT EHCriticalSection
    {
    public:
        EHCriticalSection();
        ~EHCriticalSection();
        void Lock();
        void Unlock();

    private:
        EHCriticalSection(EHCriticalSection const&);
        EHCriticalSection& operator=(EHCriticalSection const&);
        alignas(8) unsigned char m_storage[64];
    };

    // The configuration flags, default 7 (message box, report, mini dump).
    // Plug-ins set them from their first argument.
    static uint32_t s_configFlags;

    // Makes the report of an exception (the first one only) and answers 1
    // (run the handler) with flag 16, else 0 (continue the search).
    static unsigned OnExceptionOccurred(unsigned code, _EXCEPTION_POINTERS* pointers, char const* context);
    // Refreshes the table of loaded modules; false without a module snapshot.
    static bool CollectModuleInfos();
    // Calls the handle-exception function (by default: end the process with
    // exit status 1).
    static void HandleException(unsigned code);
    static HandleExceptionFunction SetHandleExceptionFunction(HandleExceptionFunction function);
    static uint32_t SetConfigurationFlags(uint32_t flags);
    static bool IsEnabled(ConfigurationFlag flag);
    // The text is added to every report and must outlive the process's last
    // report.
    static void SetCustomString(char const* text);
    static ExceptionListener* SetExceptionListener(ExceptionListener* listener);
    // Appends a message entry to "Exception.txt".
    static void WriteMessageToExceptionFile(char const* message);

    // Runs body(argument) with the crash handler as the process's last
    // exception filter, so that an exception that nothing handles on any
    // thread is reported with the context text. After the report the process
    // ends through the handle-exception function (exit status 1), unless a
    // debugger is attached, which then gets the exception.
    static int RunGuarded(int (*body)(void*), void* argument, char const* context);

    // Ends the process with exit status 1. ExitProcess, not exit(): no static
    // destructor runs in a process that has just crashed.
    static void HandleExceptionDefault(unsigned code);

private:
    friend class KlyWinCrashPlatform;

    static HandleExceptionFunction s_fpnHandleException;
    static char const* s_pCustomDataStr;
    static ExceptionListener* s_pExceptionListener;
    static bool s_exceptionOccurred;
    static uint32_t s_lastError;
    static ModInfo s_modInfos[kly::crash::ModInfoCapacity];
    static uint32_t s_modInfosCount;
    static bool s_modInfosAvailable;
    static uint8_t s_stackWindowDump[kly::crash::StackWindowBytes];
    static uint32_t s_stackWindowSize;
    static EHCriticalSection s_criticalSection;
};

#endif

#endif
