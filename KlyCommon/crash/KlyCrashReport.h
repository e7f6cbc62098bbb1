#ifndef KLY_CRASH_REPORT_H
#define KLY_CRASH_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "KlyExport.h"

// The crash report of the Windows build, without the Windows calls: a
// snapshot of the faulting thread (filled by the platform's capture layer)
// goes in, the text of "Exception.txt" and of the message box come out.
// Every read of memory that the faulting context names goes through the
// snapshot's read callback, which fails instead of faulting. Nothing here
// allocates: texts are built in fixed buffers on the stack.
namespace kly {
namespace crash {

// Register sets: the 32-bit one (Eax ... Efl) and the 64-bit one (Rax ...
// R15, Efl). Addresses are printed 8 or 16 hex digits wide, and stack words,
// frame links and return addresses are 4 or 8 bytes.
enum Arch
{
    ArchX86 = 0,
    ArchX64 = 1
};

// Configuration flags of the crash handler (bits).
enum ConfigurationFlag
{
    CONFIG_MESSAGE_BOX = 1,
    CONFIG_REPORT_FILE = 2,
    CONFIG_MINIDUMP = 4,
    CONFIG_FULL_DUMP = 8,
    CONFIG_EXECUTE_HANDLER = 16
};
uint32_t const DefaultConfigurationFlags = 7;

uint32_t const CodeAccessViolation = 0xC0000005u;
uint32_t const CodeDatatypeMisalignment = 0x80000002u;
uint32_t const CodeBreakpoint = 0x80000003u;
uint32_t const CodeIllegalInstruction = 0xC000001Du;
uint32_t const CodeIntDivideByZero = 0xC0000094u;
uint32_t const CodeStackOverflow = 0xC00000FDu;

// Offset added to an address's distance from a library's base, so that the
// value can be looked up in the library's map file.
uint32_t const RelativeBase = 0x10000000u;

unsigned const ModInfoCapacity = 100;
unsigned const ModNameLength = 24;
unsigned const ModVersionLength = 26;
// The stack window: 2048 bytes from the stack pointer rounded down to 16.
unsigned const StackWindowBytes = 2048;
// Frames of the call-stack walk.
unsigned const MaxFrames = 12;
// The address list below the call stack stays shorter than this.
unsigned const AddressListLimit = 546;

// One loaded module. Name and version are cut to 24 and 26 bytes and always
// terminated.
struct ModInfo
{
    uintptr_t base;
    uint32_t size;
    uint8_t executable; // the name ends with ".exe"
    char name[ModNameLength + 1];
    char version[ModVersionLength + 1];
};

struct Registers
{
    uint64_t ax, bx, cx, dx, si, di, ip, sp, bp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15; // 64-bit set only
    uint32_t flags;
};

struct LocalTime
{
    unsigned year, month, day, hour, minute, second;
};

struct MemoryStatus
{
    bool valid;
    uint32_t load; // per cent
    uint64_t availPhys, totalPhys, availVirtual, totalVirtual; // bytes
};

struct OsVersion
{
    bool valid;
    uint32_t major, minor, build, platformId;
};

// Memory-region values as the Windows memory query gives them.
enum
{
    REGION_MEM_COMMIT = 0x1000,
    REGION_MEM_RESERVE = 0x2000,
    REGION_MEM_FREE = 0x10000,
    REGION_MEM_PRIVATE = 0x20000,
    REGION_MEM_IMAGE = 0x1000000,
    REGION_PAGE_NOACCESS = 0x01,
    REGION_PAGE_READONLY = 0x02,
    REGION_PAGE_READWRITE = 0x04
};

// The region that holds the address of an access violation.
struct RegionInfo
{
    bool valid;
    uint64_t allocationBase;
    uint64_t regionSize;
    uint32_t state, type, protect;
};

// Reads size bytes at address into buffer; false (and nothing read) when any
// of them cannot be read.
typedef bool (*ReadMemoryFunction)(void* context, uint64_t address, void* buffer, uint32_t size);
// True when code at the address may run (a committed, executable page).
typedef bool (*IsExecutableFunction)(void* context, uint64_t address);

unsigned const MaxExceptionParameters = 15;

struct Snapshot
{
    Arch arch;
    uint32_t code;
    uint64_t address; // where the exception happened
    uint32_t parameterCount;
    uint64_t parameters[MaxExceptionParameters];
    Registers registers;
    uint32_t lastError;
    char const* context; // names the guarded code ("thread: ...")
    char const* custom;  // added to every report; may be null
    ModInfo const* modules;
    uint32_t moduleCount;
    // The stack window: words of the stack starting at stackStart.
    uint64_t stackStart;
    uint8_t const* stack;
    uint32_t stackWords;
    LocalTime time;
    uint32_t tickCount;
    MemoryStatus memory;
    OsVersion os;
    RegionInfo region; // of the access-violation address
    bool heapValid;
    ReadMemoryFunction read;
    IsExecutableFunction isExecutable;
    void* memoryContext;
};

// Where the report text goes.
class ReportSink
{
public:
    virtual void write(char const* text, size_t length) = 0;
    // End of a section: the text so far must reach the file.
    virtual void flush() = 0;

protected:
    ~ReportSink() {}
};

// Bytes of a word on the snapshot's architecture.
KLY_EXPORT unsigned wordSize(Arch arch);

// Copies the stack window below the stack pointer: from sp rounded down to a
// multiple of 16, 2048 bytes, or up to one byte before the next 64 KiB
// boundary when that comes first. The copy is a guarded read: when the whole
// window cannot be read, it ends before the first 16-byte row that cannot.
// Returns the number of words (4 or 8 bytes) copied to buffer, which holds
// StackWindowBytes; start receives the window's address.
KLY_EXPORT uint32_t copyStackWindow(Arch arch, uint64_t sp, ReadMemoryFunction read, void* context,
                                    uint8_t* buffer, uint64_t& start);

// The exception's name (also the message-box caption) and detail line.
KLY_EXPORT void nameException(Snapshot const& snapshot, char* name, size_t nameSize, char* detail,
                              size_t detailSize);

// Enters a module into a table of ModInfoCapacity entries: name and version
// (UTF-8, either may be null) are cut to 24 and 26 bytes at a character
// boundary; the executable flag is set when the whole name ends with ".exe".
// False when the table is full.
KLY_EXPORT bool addModule(ModInfo* table, uint32_t& count, uintptr_t base, uint32_t size, char const* name,
                          char const* version);

// The first module with base <= address <= base + size, or null.
KLY_EXPORT ModInfo const* findModule(ModInfo const* modules, uint32_t count, uint64_t address);
// 0 outside every module; in a library address - base + 0x10000000; in the
// executable the address itself.
KLY_EXPORT uint64_t relativeAddress(ModInfo const* modules, uint32_t count, uint64_t address);

// The whole entry of "Exception.txt", section by section, each followed by an
// empty line and a flush.
KLY_EXPORT void formatReport(Snapshot const& snapshot, ReportSink& sink);

// The message box's text (at most 512 characters; caption = the name).
KLY_EXPORT void formatMessageBox(Snapshot const& snapshot, char* text, size_t textSize);

// A message entry of "Exception.txt".
KLY_EXPORT void formatMessage(LocalTime const& time, uint32_t tickCount, char const* message, ReportSink& sink);

// What the crash handler does on the platform.
class CrashPlatform
{
public:
    // Fills the snapshot of the exception being handled: last error, stack
    // window, module table (refreshed), time and tick count, memory, system
    // and region information, memory callbacks.
    virtual void capture(Snapshot& snapshot) = 0;
    // The report file, opened for appending; null when it cannot be opened.
    virtual ReportSink* openReport() = 0;
    virtual void closeReport(ReportSink* sink) = 0;
    virtual void showMessageBox(char const* caption, char const* text) = 0;
    virtual bool writeDump(bool full) = 0;
    // Tells the listener, if one is set.
    virtual void notify() = 0;

protected:
    ~CrashPlatform() {}
};

// One exception reaching the crash handler (the caller holds the handler's
// lock). The first call makes the report: capture, then the outputs that the
// flags ask for in the order report file, message box, mini dump, then the
// listener. Later calls only answer. The answer is 1 (run the handler) with
// flag 16, else 0 (continue the search).
KLY_EXPORT uint32_t handleException(uint32_t flags, bool& reported, Snapshot& snapshot, CrashPlatform& platform);

} // namespace crash
} // namespace kly

#endif
