/*
 * Turns a snapshot of a crashed process into a text report, a short message box text, or both, as
 * the flags ask. handleException drives the work: the platform object fills the snapshot,
 * formatReport writes section after section to a sink, and formatMessageBox fills a fixed buffer.
 * Target memory is read through a callback that can fail, so a section prints less, or a
 * substitute text, when an address is unreadable. Lines are built in fixed stack buffers and cut
 * when too long. The word size is a run-time value from the snapshot and decides digit widths, row
 * layouts and how raw bytes become numbers.
 */
#include "crash/KlyCrashReport.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace kly {
namespace crash {

namespace {

// Longest text read from a pointer of an assertion record.
unsigned const MaxRecordText = 200;

// Formats into the sink through a line buffer on the stack.
void print(ReportSink& sink, char const* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the uncut text would have had, so it must be limited before it
    // serves as a byte count. A text of 1500 characters is written as its first 1023, without its
    // closing newline.
    size_t length = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    sink.write(line, length);
}

// Adds a blank line and flushes, so a finished section is handed on before the next one starts to
// read memory.
void endSection(ReportSink& sink)
{
    sink.write("\n", 1);
    sink.flush();
}

// Appends to a fixed text buffer; output that does not fit is cut.
class TextBuffer
{
public:
    // Keeps only the pointer, so data must outlive this object. With a size above 0 the text is
    // NUL-terminated from here on and m_length stays below m_size; with size 0 nothing is ever
    // written.
    TextBuffer(char* data, size_t size) : m_data(data), m_size(size), m_length(0)
    {
        if (m_size > 0)
            m_data[0] = '\0';
    }

    void append(char const* format, ...)
    {
        if (m_length + 1 >= m_size)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(m_data + m_length, m_size - m_length, format, args);
        va_end(args);
        if (n < 0)
            return;
        // n is the uncut length, so m_length may overshoot and is then pulled back to the position
        // of the NUL. With 10 bytes and 7 used, appending 5 characters gives 12, which becomes 9.
        m_length += static_cast<size_t>(n);
        if (m_length >= m_size)
            m_length = m_size - 1;
    }

    size_t length() const { return m_length; }
    char const* text() const { return m_data; }

private:
    char* m_data;
    size_t m_size;
    size_t m_length;
};

// Hex digits of a full address. It is an int because the * width in a printf format takes an int.
int hexWidth(Arch arch)
{
    return arch == ArchX64 ? 16 : 8;
}

// A value as wide as the snapshot's addresses.
uint64_t addressValue(Arch arch, uint64_t value)
{
    // A printf width is only a minimum, so high bits left in a 32-bit value would widen the
    // column: 0x100000010 has to become 0x00000010.
    return arch == ArchX64 ? value : (value & 0xFFFFFFFFu);
}

bool readMemory(Snapshot const& s, uint64_t address, void* buffer, uint32_t size)
{
    if (s.read == nullptr)
        return false;
    // Refuses a range that wraps past the top of the 64-bit space: 16 bytes at 0xFFFFFFFFFFFFFFF8
    // would end at address 8.
    if (address + size < address)
        return false;
    return s.read(s.memoryContext, address, buffer, size);
}

// One word (4 or 8 bytes, little-endian) of a byte buffer.
uint64_t wordAt(Arch arch, uint8_t const* bytes)
{
    unsigned n = wordSize(arch);
    // Shifting byte by byte depends neither on the alignment of the buffer nor on the byte order
    // of the host. The bytes 78 56 34 12 become 0x12345678.
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// Leaves value untouched when the read fails, so callers must test the result first.
bool readWord(Snapshot const& s, uint64_t address, uint64_t& value)
{
    uint8_t bytes[8];
    if (!readMemory(s, address, bytes, wordSize(s.arch)))
        return false;
    value = wordAt(s.arch, bytes);
    return true;
}

// A NUL-terminated text at an address, read byte by byte through the guard
// and cut after MaxRecordText bytes; "?" when it cannot be read at all.
void readText(Snapshot const& s, uint64_t address, char* text, size_t size)
{
    size_t n = 0;
    bool readable = address != 0;
    while (readable && n + 1 < size && n < MaxRecordText)
    {
        char c;
        if (!readMemory(s, address + n, &c, 1))
        {
            // A failure on the first byte leads to "?", while a later one keeps the characters
            // read so far. A readable empty string stays empty.
            readable = n != 0;
            break;
        }
        if (c == '\0')
            break;
        text[n++] = c;
    }
    text[n] = '\0';
    if (!readable && size >= 2)
    {
        text[0] = '?';
        text[1] = '\0';
    }
}

// Length of the longest prefix of at most limit bytes that does not end
// inside a UTF-8 sequence.
size_t cutUtf8(char const* text, size_t limit)
{
    size_t length = strlen(text);
    if (length <= limit)
        return length;
    // text[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the
    // cut would split a character, so it moves back to the lead byte. For 61 C3 A9 and limit 2 it
    // sees A9, steps to C3 and returns 1.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u)
        --cut;
    return cut;
}

// target needs room for limit + 1 bytes, as the NUL comes on top of the limit. A null text gives
// an empty string.
void copyCut(char* target, char const* text, size_t limit)
{
    size_t n = text != nullptr ? cutUtf8(text, limit) : 0;
    if (n > 0)
        memcpy(target, text, n);
    target[n] = '\0';
}

// A parameter the record does not carry reads as 0. The index is checked against the array size
// too, so a parameterCount that is too large cannot lead outside the array.
uint64_t parameter(Snapshot const& s, unsigned index)
{
    return index < s.parameterCount && index < MaxExceptionParameters ? s.parameters[index] : 0;
}

// Gives an empty string for no module, so the result can go straight into a %s.
char const* moduleName(ModInfo const* module)
{
    return module != nullptr ? module->name : "";
}

// False both for the executable and for no module at all; callers that must tell these apart also
// test the pointer.
bool inLibrary(ModInfo const* module)
{
    return module != nullptr && module->executable == 0;
}

char const* regionTypeText(RegionInfo const& r)
{
    // Only the low byte is compared, so modifier bits above it do not change the text. A
    // protection of 0 counts as no access.
    uint32_t protect = r.protect & 0xFFu;
    bool noAccess = protect == 0 || protect == REGION_PAGE_NOACCESS;
    switch (r.state)
    {
    case REGION_MEM_COMMIT:
        if (r.type == REGION_MEM_IMAGE && protect == REGION_PAGE_READWRITE)
            return "COMMITTED IMAGE READWRITE";
        if (r.type == REGION_MEM_IMAGE && protect == REGION_PAGE_READONLY)
            return "COMMITTED IMAGE READONLY";
        if (r.type == REGION_MEM_PRIVATE && protect == REGION_PAGE_READWRITE)
            return "COMMITTED PRIVATE READWRITE";
        // Reached by each committed combination not named above, for example a private read-only
        // region.
        return "COMMITTED ???";
    case REGION_MEM_RESERVE:
        if (r.type == REGION_MEM_IMAGE && noAccess)
            return "RESERVED IMAGE";
        if (r.type == REGION_MEM_PRIVATE && noAccess)
            return "RESERVED PRIVATE";
        return "RESERVED ???";
    case REGION_MEM_FREE:
        if (r.type == 0 && noAccess)
            return "FREE";
        return "FREE ???";
    default:
        return "State Unknown";
    }
}

// Control bytes become dots so that a newline or tab in raw memory cannot break up a dump row.
// Bytes from 0x80 up are kept only with upperToo.
char printable(uint8_t byte, bool upperToo)
{
    if (byte > 0x1F && (upperToo || byte <= 0x7F))
        return static_cast<char>(byte);
    return '.';
}

void writeDateLine(ReportSink& sink, LocalTime const& t, uint32_t tickCount)
{
    print(sink, "%4u-%02u-%02u %02u:%02u:%02u  (tickcount: %u)\n", t.year, t.month, t.day, t.hour, t.minute,
          t.second, tickCount);
}

void writeRule(ReportSink& sink)
{
    // 80 dashes and a newline, written by length, so no terminating NUL is needed.
    char rule[82];
    memset(rule, '-', 80);
    rule[80] = '\n';
    sink.write(rule, 81);
}

void writeHeader(Snapshot const& s, ReportSink& sink)
{
    writeRule(sink);
    writeDateLine(sink, s.time, s.tickCount);
    endSection(sink);
}

void writeException(Snapshot const& s, char const* name, char const* detail, ReportSink& sink)
{
    int w = hexWidth(s.arch);
    // detail is either empty or ends in its own newline, so the address line that follows starts
    // on a fresh line in both cases.
    print(sink, "%s\n%s", name, detail);
    ModInfo const* module = findModule(s.modules, s.moduleCount, s.address);
    uint64_t address = addressValue(s.arch, s.address);
    // A library can be loaded at varying bases, so its address is also given relative to a fixed
    // one. The base in the label is literal text while the number uses RelativeBase, so the two
    // must be changed together.
    if (inLibrary(module))
        print(sink, "except. addr.\t: 0x%0*" PRIX64 " (rel. + 0x10000000: 0x%0*" PRIX64 ")\n", w, address, w,
              addressValue(s.arch, relativeAddress(s.modules, s.moduleCount, s.address)));
    else
        print(sink, "except. addr.\t: 0x%0*" PRIX64 "\n", w, address);
    if (module != nullptr)
        print(sink, "module: %s version: %s\n", module->name, module->version);
    else
        print(sink, "module information not available\n");
    print(sink, "\nthread: %s\n", s.context != nullptr ? s.context : "");
    if (s.custom != nullptr)
        print(sink, "\n%s\n", s.custom);
    endSection(sink);
}

void writeCodeBytes(Snapshot const& s, ReportSink& sink)
{
    uint8_t code[16];
    // Shows 12 bytes before the exception address and 4 from it onward. The first test keeps the
    // subtraction from wrapping for addresses below 12, such as a call through a null pointer.
    if (s.address >= 12 && readMemory(s, s.address - 12, code, sizeof(code)))
    {
        print(sink, "Codebytes:\n");
        for (unsigned i = 0; i < sizeof(code); ++i)
            print(sink, " %02X", code[i]);
        print(sink, "\n");
    }
    else
    {
        print(sink, "Codebytes: not available\n");
    }
    endSection(sink);
}

void writeRegisters(Snapshot const& s, ReportSink& sink)
{
    Registers const& r = s.registers;
    if (s.arch == ArchX64)
    {
        print(sink,
              "Registers:\n"
              "  Rax 0x%016" PRIX64 " Rbx 0x%016" PRIX64 " Rcx 0x%016" PRIX64 " Rdx 0x%016" PRIX64 "\n"
              "  Rsi 0x%016" PRIX64 " Rdi 0x%016" PRIX64 " R8  0x%016" PRIX64 " R9  0x%016" PRIX64 "\n",
              r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.r8, r.r9);
        print(sink,
              "  R10 0x%016" PRIX64 " R11 0x%016" PRIX64 " R12 0x%016" PRIX64 " R13 0x%016" PRIX64 "\n"
              "  R14 0x%016" PRIX64 " R15 0x%016" PRIX64 " Rip 0x%016" PRIX64 " Rsp 0x%016" PRIX64 "\n"
              "  Rbp 0x%016" PRIX64 " Efl 0x%08X\n",
              r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.ip, r.sp, r.bp, r.flags);
    }
    else
    {
        // The casts are required: %08X takes a 32-bit argument, and passing the 64-bit fields to a
        // variadic function would not match the format.
        print(sink,
              "Registers:\n  Eax 0x%08X Ebx 0x%08X Ecx 0x%08X Edx 0x%08X\n"
              "  Esi 0x%08X Edi 0x%08X Eip 0x%08X Esp 0x%08X\n  Ebp 0x%08X Efl 0x%08X\n",
              static_cast<uint32_t>(r.ax), static_cast<uint32_t>(r.bx), static_cast<uint32_t>(r.cx),
              static_cast<uint32_t>(r.dx), static_cast<uint32_t>(r.si), static_cast<uint32_t>(r.di),
              static_cast<uint32_t>(r.ip), static_cast<uint32_t>(r.sp), static_cast<uint32_t>(r.bp), r.flags);
    }
    endSection(sink);
}

void writeLastError(Snapshot const& s, ReportSink& sink)
{
    print(sink, "Last error: %d (0x%08X)\n", static_cast<int>(s.lastError), s.lastError);
    endSection(sink);
}

void writeModules(Snapshot const& s, ReportSink& sink)
{
    int w = hexWidth(s.arch);
    print(sink, "Modules:\n");
    for (uint32_t i = 0; i < s.moduleCount && s.modules != nullptr; ++i)
    {
        ModInfo const& m = s.modules[i];
        uint64_t base = addressValue(s.arch, m.base);
        uint64_t end = addressValue(s.arch, static_cast<uint64_t>(m.base) + m.size);
        if (m.version[0] != '\0')
            print(sink, "  %-24s 0x%0*" PRIX64 "-0x%0*" PRIX64 "  version: %s\n", m.name, w, base, w, end, m.version);
        else
            print(sink, "  %-24s 0x%0*" PRIX64 "-0x%0*" PRIX64 "\n", m.name, w, base, w, end);
    }
    endSection(sink);
}

void writeMemory(Snapshot const& s, ReportSink& sink)
{
    MemoryStatus const& m = s.memory;
    // Without valid data the line is left out but the blank line below is still written, unlike
    // the OS section, which then disappears completely. Sizes are converted from bytes to units of
    // 1024.
    if (m.valid)
        print(sink, "Memory load: %u%% physical: %" PRIu64 "/%" PRIu64 "k virtual: %" PRIu64 "/%" PRIu64 "k\n", m.load,
              m.availPhys / 1024, m.totalPhys / 1024, m.availVirtual / 1024, m.totalVirtual / 1024);
    endSection(sink);
}

void writeOsVersion(Snapshot const& s, ReportSink& sink)
{
    if (!s.os.valid)
        return;
    print(sink, "OS-version: %u.%u build: %u platform id: %u\n", s.os.major, s.os.minor, s.os.build, s.os.platformId);
    endSection(sink);
}

void writeAccessViolation(Snapshot const& s, ReportSink& sink)
{
    if (s.code != CodeAccessViolation)
        return;
    int w = hexWidth(s.arch);
    // Parameter 1 holds the address that was accessed, as opposed to s.address, where the
    // exception was raised. The region and heap results below come from the snapshot; nothing is
    // queried here.
    print(sink, "Information about address of access violation (0x%0*" PRIx64 "): \n", w,
          addressValue(s.arch, parameter(s, 1)));
    if (s.region.valid)
        print(sink, "  VirtualQuery: AllocationBase: %0*" PRIX64 " RegionSize: %0*" PRIX64 " Type: %s\n", w,
              addressValue(s.arch, s.region.allocationBase), w, addressValue(s.arch, s.region.regionSize),
              regionTypeText(s.region));
    print(sink, "  HeapValidate (whole heap) returned %s", s.heapValid ? "true\n" : "false\n");
    endSection(sink);
}

void writeStack(Snapshot const& s, ReportSink& sink)
{
    unsigned ws = wordSize(s.arch);
    int w = hexWidth(s.arch);
    // A missing stack copy counts as zero words, which leaves only the heading. The cap keeps a
    // larger stackWords from running past a full window.
    uint32_t words = s.stack != nullptr ? s.stackWords : 0;
    if (words > StackWindowBytes / ws)
        words = StackWindowBytes / ws;
    // 32 bytes a row on the 64-bit set; the 32-bit set shows long windows
    // 8 words a row.
    unsigned perRow = (s.arch == ArchX64 || words <= 128) ? 4 : 8;

    // Each column label ends under the last digit of its word.
    char heading[256];
    TextBuffer h(heading, sizeof(heading));
    h.append("Stack data:");
    for (unsigned c = 1; c < perRow; ++c)
    {
        char label[8];
        // Offsets are in hex: eight 4-byte columns are labelled up to +1C, four 8-byte columns up
        // to +18.
        snprintf(label, sizeof(label), "+%X", c * ws);
        size_t end = 13 + (c + 1) * static_cast<size_t>(w + 1);
        size_t labelLength = strlen(label);
        // This loop ends only because heading has room to spare: a full TextBuffer no longer
        // grows. The largest end is 13 + 8 * 9 = 85 of 256 bytes, so check this when changing the
        // layout.
        while (h.length() + labelLength < end)
            h.append(" ");
        h.append("%s", label);
    }
    h.append("\n");
    sink.write(h.text(), h.length());

    // Only whole rows are shown, so no row reads beyond the counted words. With 47 words at 4 a
    // row, 11 rows appear and 3 words are left out.
    uint32_t rows = words / perRow;
    for (uint32_t row = 0; row < rows; ++row)
    {
        uint8_t const* bytes = s.stack + static_cast<size_t>(row) * perRow * ws;
        char line[512];
        TextBuffer l(line, sizeof(line));
        l.append("  0x%0*" PRIX64 " ", w, addressValue(s.arch, s.stackStart + static_cast<uint64_t>(row) * perRow * ws));
        for (unsigned c = 0; c < perRow; ++c)
            l.append(" %0*" PRIX64, w, wordAt(s.arch, bytes + c * ws));
        l.append("  ");
        for (unsigned b = 0; b < perRow * ws; ++b)
            l.append("%c", printable(bytes[b], true));
        l.append("\n");
        sink.write(l.text(), l.length());
    }
    endSection(sink);
}

// For each listed register, dumps the 32 bytes around the address it holds as three rows: labels,
// addresses and contents. The stack, frame and instruction pointers are not in the lists, as other
// sections cover them.
void writeRegisterData(Snapshot const& s, ReportSink& sink)
{
    struct Named
    {
        char const* name;
        uint64_t value;
    };
    Registers const& r = s.registers;
    Named const x86[] = {{"Eax", r.ax}, {"Ebx", r.bx}, {"Ecx", r.cx}, {"Edx", r.dx}, {"Esi", r.si}, {"Edi", r.di}};
    Named const x64[] = {{"Rax", r.ax}, {"Rbx", r.bx}, {"Rcx", r.cx},  {"Rdx", r.dx},  {"Rsi", r.si},
                         {"Rdi", r.di}, {"R8", r.r8},  {"R9", r.r9},   {"R10", r.r10}, {"R11", r.r11},
                         {"R12", r.r12}, {"R13", r.r13}, {"R14", r.r14}, {"R15", r.r15}};
    Named const* regs = s.arch == ArchX64 ? x64 : x86;
    unsigned count = s.arch == ArchX64 ? sizeof(x64) / sizeof(x64[0]) : sizeof(x86) / sizeof(x86[0]);
    unsigned ws = wordSize(s.arch);
    int w = hexWidth(s.arch);
    // Eight columns with 3 before the register's word on the 32-bit set, four columns with 1
    // before it on the 64-bit set.
    unsigned columns = 32 / ws;
    unsigned before = columns / 2 - 1;

    print(sink, "Data at addresses of registers\n");
    for (unsigned i = 0; i < count; ++i)
    {
        uint64_t value = addressValue(s.arch, regs[i].value);
        // Steps back by the leading columns and rounds down to a word, so the word holding the
        // address lands in the column named after the register. For Eax = 0x1006, 0x1006 - 12 =
        // 0xFFA gives 0xFF8, and column 3 is 0x1004.
        uint64_t start = (value - static_cast<uint64_t>(before) * ws) & ~static_cast<uint64_t>(ws - 1);
        // The subtraction wraps for small values, so the 32-bit range is restored: a register
        // holding 0 gives 0xFFFFFFF4.
        start = addressValue(s.arch, start);
        uint8_t bytes[32];
        // Many registers hold plain numbers and not addresses; those whose window cannot be read
        // are passed over without a trace in the report.
        if (!readMemory(s, start, bytes, sizeof(bytes)))
            continue;

        char line[512];
        TextBuffer l(line, sizeof(line));
        l.append("  %-3s         ", regs[i].name);
        for (unsigned c = 0; c < columns; ++c)
        {
            char label[8];
            if (c < before)
                snprintf(label, sizeof(label), "-%2u", (before - c) * ws);
            else if (c == before)
                snprintf(label, sizeof(label), "%s", regs[i].name);
            else
                snprintf(label, sizeof(label), "+%2u", (c - before) * ws);
            l.append("%-*s", w + 1, label);
        }
        l.append("\n");
        sink.write(l.text(), l.length());

        ModInfo const* module = findModule(s.modules, s.moduleCount, value);
        // The three TextBuffers share line, and constructing one clears it, so each row must be
        // written to the sink before the next is begun.
        TextBuffer a(line, sizeof(line));
        // The name is padded and also cut to 10 characters, so a long module name cannot shift the
        // address columns.
        a.append("   %-10.10s", moduleName(module));
        for (unsigned c = 0; c < columns; ++c)
            a.append(" %0*" PRIx64, w, addressValue(s.arch, start + static_cast<uint64_t>(c) * ws));
        a.append("\n");
        sink.write(a.text(), a.length());

        TextBuffer d(line, sizeof(line));
        d.append("             ");
        for (unsigned c = 0; c < columns; ++c)
            d.append(" %0*" PRIx64, w, wordAt(s.arch, bytes + c * ws));
        d.append("  ");
        for (unsigned b = 0; b < sizeof(bytes); ++b)
            d.append("%c", printable(bytes[b], false));
        d.append("\n");
        sink.write(d.text(), d.length());
    }
    endSection(sink);
}

// The four words after a frame's return-address slot, as
// "(arg: ...)"; empty when they cannot be read.
void argumentsText(Snapshot const& s, uint64_t frame, char* text, size_t size)
{
    unsigned ws = wordSize(s.arch);
    int w = hexWidth(s.arch);
    text[0] = '\0';
    uint8_t bytes[32];
    // Skips the saved frame link and the return address. For a 32-bit frame at 0x1000 these are at
    // 0x1000 and 0x1004, and the words shown start at 0x1008. Four words fill at most the 32 bytes
    // of the buffer.
    if (!readMemory(s, frame + 2 * ws, bytes, 4 * ws))
        return;
    snprintf(text, size, "(arg: %0*" PRIX64 " %0*" PRIX64 " %0*" PRIX64 " %0*" PRIX64 ")", w, wordAt(s.arch, bytes), w,
             wordAt(s.arch, bytes + ws), w, wordAt(s.arch, bytes + 2 * ws), w, wordAt(s.arch, bytes + 3 * ws));
}

// Walks the chain of frame pointers first, then prints one line per frame and collects the
// module-relative addresses into a separate list for the end. The walk relies on code that keeps
// its frame link in the bp register; where code uses that register otherwise, it may stop early.
void writeCallStack(Snapshot const& s, ReportSink& sink)
{
    unsigned ws = wordSize(s.arch);
    int w = hexWidth(s.arch);

    struct Frame
    {
        uint64_t frame;   // the frame's base: link to the next frame
        uint64_t slot;    // where its return address is stored
        uint64_t ret;     // the return address
        uint64_t next;
    };
    Frame frames[MaxFrames];
    unsigned count = 0;
    uint64_t frame = addressValue(s.arch, s.registers.bp);
    // The walk ends at an unreadable frame or at a return address that is not executable.
    // MaxFrames also ends a chain that loops back on itself.
    while (count < MaxFrames)
    {
        uint64_t next;
        uint64_t ret;
        if (!readWord(s, frame, next) || !readWord(s, frame + ws, ret))
            break;
        if (s.isExecutable == nullptr || !s.isExecutable(s.memoryContext, ret))
            break;
        frames[count].frame = frame;
        frames[count].slot = frame + ws;
        frames[count].ret = ret;
        frames[count].next = next;
        ++count;
        frame = next;
    }

    char args[128];
    print(sink, "Callstack:\n");
    print(sink, "             ret addr.   module\n");
    argumentsText(s, addressValue(s.arch, s.registers.bp), args, sizeof(args));
    ModInfo const* excModule = findModule(s.modules, s.moduleCount, s.address);
    print(sink, "  ExcAddr.   0x%0*" PRIX64 "  %s  %s\n", w, addressValue(s.arch, s.address),
          excModule != nullptr ? excModule->name : "(not found)", args);

    char list[AddressListLimit + 64];
    TextBuffer addresses(list, sizeof(list));
    // The list opens with the exception address itself. When no module contains it, the name is
    // blank and the address 0.
    addresses.append("    %-24s %0*" PRIX64, moduleName(excModule), w,
                     addressValue(s.arch, relativeAddress(s.modules, s.moduleCount, s.address)));
    ModInfo const* previous = excModule;
    bool listFull = false;

    for (unsigned i = 0; i < count; ++i)
    {
        Frame const& f = frames[i];
        args[0] = '\0';
        // f.ret leads into the caller, whose frame base is f.next, so the arguments are read
        // there. The last frame gets none, because its link was not confirmed as a frame by the
        // walk.
        if (i + 1 < count)
            argumentsText(s, f.next, args, sizeof(args));
        ModInfo const* module = findModule(s.modules, s.moduleCount, f.ret);
        // The low 16 bits are enough to find the slot among the stack rows: 0x0012FF44 is shown as
        // FF44.
        unsigned slot = static_cast<unsigned>(f.slot & 0xFFFFu);
        if (module != nullptr)
            print(sink, "  stack %04X 0x%0*" PRIX64 "  %s  %s\n", slot, w, f.ret, module->name, args);
        else
            print(sink, "  stack %04X 0x%0*" PRIX64 "  %s\n", slot, w, f.ret, args);
        if (module == nullptr || listFull)
            continue;

        // Large enough for the longest entry: a newline, 4 spaces, 24 name characters, a space and
        // 16 digits make 46. The precision in %-24.24s is what guarantees this.
        char entry[64];
        uint64_t rel = addressValue(s.arch, relativeAddress(s.modules, s.moduleCount, f.ret));
        if (module != previous)
            snprintf(entry, sizeof(entry), "\n    %-24.24s %0*" PRIX64, module->name, w, rel);
        else
            snprintf(entry, sizeof(entry), " %0*" PRIX64, w, rel);
        // The list ends at the first entry that does not fit.
        if (addresses.length() + strlen(entry) >= AddressListLimit)
        {
            // Only the address list stops here; the loop goes on so that the remaining frames
            // still get their stack lines.
            listFull = true;
            continue;
        }
        addresses.append("%s", entry);
        // Remembers the module of the current line, so neighbouring frames of one module share a
        // line. Frames without a module leave it as it is.
        previous = module;
    }
    print(sink, "\n");
    print(sink, "Relative addresses for the map-file lookup:\n");
    // The list goes out in a single print call, so AddressListLimit must stay below that
    // function's 1024-byte line or the end would be lost.
    print(sink, "%s\n", addresses.text());
    endSection(sink);
}

} // namespace

// Any value other than ArchX64 is treated as 32-bit. The byte buffers above are sized for the
// maximum of 8.
unsigned wordSize(Arch arch)
{
    return arch == ArchX64 ? 8 : 4;
}

// Copies stack memory from sp, rounded down to 16 bytes, and returns the number of whole words
// obtained. buffer must hold StackWindowBytes. start is set even when the result is 0.
uint32_t copyStackWindow(Arch arch, uint64_t sp, ReadMemoryFunction read, void* context, uint8_t* buffer,
                         uint64_t& start)
{
    unsigned ws = wordSize(arch);
    start = sp & ~static_cast<uint64_t>(15);
    uint64_t boundary = (start | 0xFFFFu) + 1;
    uint64_t bytes = StackWindowBytes;
    // A window that would cross the next 64 KB boundary is shortened to end one byte before it.
    // For sp = 0x0012FF48, start is 0x0012FF40 and the boundary 0x00130000, so 191 bytes remain,
    // which is 47 words of 4 bytes.
    if (start + StackWindowBytes > boundary)
        bytes = boundary - start - 1;
    if (read == nullptr)
        return 0;
    if (!read(context, start, buffer, static_cast<uint32_t>(bytes)))
    {
        // One bad page fails the whole read, so the window is read again in 16-byte blocks up to
        // the first that fails. This keeps the readable beginning.
        uint64_t readable = 0;
        while (readable + 16 <= bytes && read(context, start + readable, buffer + readable, 16))
            readable += 16;
        bytes = readable;
    }
    return static_cast<uint32_t>(bytes / ws);
}

// Fills name with a title for the exception. detail stays empty except for an access violation,
// where it is one line with its newline.
void nameException(Snapshot const& s, char* name, size_t nameSize, char* detail, size_t detailSize)
{
    int w = hexWidth(s.arch);
    detail[0] = '\0';
    switch (s.code)
    {
    case CodeAccessViolation:
        snprintf(name, nameSize, "ACCESS_VIOLATION");
        snprintf(detail, detailSize, parameter(s, 0) == 0 ? "reading at 0x%0*" PRIX64 "\n" : "writing at 0x%0*" PRIX64 "\n",
                 w, addressValue(s.arch, parameter(s, 1)));
        return;
    case CodeDatatypeMisalignment:
        snprintf(name, nameSize, "DATATYPE_MISALIGNMENT");
        return;
    case CodeBreakpoint:
        // A breakpoint with exactly four parameters, the first being 0 or 1, is taken as an
        // assertion record: kind, text pointer, file pointer and line number. Any other breakpoint
        // gets the plain name.
        if (s.parameterCount == 4 && (parameter(s, 0) == 0 || parameter(s, 0) == 1))
        {
            // Both texts are limited to 200 characters, so the longest title is 24 + 200 + 2 + 200
            // + 1 + 11 + 1 = 439 characters and fits the 512-byte name buffers of the callers.
            char text[MaxRecordText + 1];
            char file[MaxRecordText + 1];
            readText(s, parameter(s, 1), text, sizeof(text));
            readText(s, parameter(s, 2), file, sizeof(file));
            snprintf(name, nameSize, parameter(s, 0) == 0 ? "KLY_OSAL_ASSERT(%s, %s:%d)" : "KLY_OSAL_CRITICAL_ERROR(%s, %s:%d)",
                     text, file, static_cast<int>(static_cast<int32_t>(parameter(s, 3))));
            return;
        }
        snprintf(name, nameSize, "BREAKPOINT");
        return;
    case CodeIllegalInstruction:
        snprintf(name, nameSize, "ILLEGAL_INSTRUCTION");
        return;
    case CodeIntDivideByZero:
        snprintf(name, nameSize, "INT_DIVIDE_BY_ZERO");
        return;
    case CodeStackOverflow:
        snprintf(name, nameSize, "STACK_OVERFLOW");
        return;
    default:
        snprintf(name, nameSize, "Exception 0x%08X", s.code);
        return;
    }
}

// Searches from the front and returns the first match, so table order decides where ranges touch
// or overlap. The result points into the caller's table.
ModInfo const* findModule(ModInfo const* modules, uint32_t count, uint64_t address)
{
    if (modules == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t base = modules[i].base;
        if (base <= address && address <= base + modules[i].size)
            return &modules[i];
    }
    return nullptr;
}

// Appends to a table that must have room for ModInfoCapacity entries. A full or null table is
// refused and count stays unchanged.
bool addModule(ModInfo* table, uint32_t& count, uintptr_t base, uint32_t size, char const* name, char const* version)
{
    if (table == nullptr || count >= ModInfoCapacity)
        return false;
    ModInfo& m = table[count];
    m.base = base;
    m.size = size;
    size_t length = name != nullptr ? strlen(name) : 0;
    // Tested on the full name, before copyCut can remove the extension. The comparison is
    // case-sensitive, and its result decides whether addresses in the module are later shown as
    // absolute or relative.
    m.executable = length >= 4 && strcmp(name + length - 4, ".exe") == 0 ? 1 : 0;
    copyCut(m.name, name, ModNameLength);
    copyCut(m.version, version, ModVersionLength);
    ++count;
    return true;
}

// Addresses in the executable are returned unchanged, those in a library as offset plus
// RelativeBase, and 0 means no module was found. For a library at 0x7FFA0000, address 0x7FFA1234
// gives 0x1234 + RelativeBase.
uint64_t relativeAddress(ModInfo const* modules, uint32_t count, uint64_t address)
{
    ModInfo const* module = findModule(modules, count, address);
    if (module == nullptr)
        return 0;
    if (module->executable != 0)
        return address;
    return address - module->base + RelativeBase;
}

// The exception is named before anything is written, which may already read target memory for an
// assertion. As each section flushes at its end, trouble in a later one leaves the earlier ones
// already flushed.
void formatReport(Snapshot const& s, ReportSink& sink)
{
    char name[512];
    char detail[64];
    nameException(s, name, sizeof(name), detail, sizeof(detail));
    writeHeader(s, sink);
    writeException(s, name, detail, sink);
    writeCodeBytes(s, sink);
    writeRegisters(s, sink);
    writeLastError(s, sink);
    writeModules(s, sink);
    writeMemory(s, sink);
    writeOsVersion(s, sink);
    writeAccessViolation(s, sink);
    writeStack(s, sink);
    writeRegisterData(s, sink);
    writeCallStack(s, sink);
}

void formatMessageBox(Snapshot const& s, char* text, size_t textSize)
{
    // Never more than 512 bytes are used, even when the caller offers more.
    size_t const limit = textSize < 512 ? textSize : 512;
    char name[512];
    char detail[64];
    nameException(s, name, sizeof(name), detail, sizeof(detail));
    int w = hexWidth(s.arch);
    ModInfo const* module = findModule(s.modules, s.moduleCount, s.address);
    uint64_t address = addressValue(s.arch, s.address);

    char version[ModVersionLength + 16];
    version[0] = '\0';
    if (module != nullptr && module->version[0] != '\0')
        snprintf(version, sizeof(version), "version: %s\n", module->version);
    // Without a module the base counts as 0, so the relative line then shows the address plus
    // RelativeBase, whereas relativeAddress would return 0.
    char addressText[128];
    if (module != nullptr && module->executable != 0)
        snprintf(addressText, sizeof(addressText), "except. addr.\t: 0x%0*" PRIX64 "\n", w, address);
    else
        snprintf(addressText, sizeof(addressText), "except. addr.\t: 0x%0*" PRIX64 "\nrel. addr.\t: 0x%0*" PRIX64 "\n", w,
                 address, w, addressValue(s.arch, address - (module != nullptr ? module->base : 0) + RelativeBase));
    uint64_t first = module != nullptr ? addressValue(s.arch, module->base) : 0;
    uint64_t last = module != nullptr ? addressValue(s.arch, static_cast<uint64_t>(module->base) + module->size) : 0;

    // The whole text stays under limit characters.
    TextBuffer t(text, limit);
    t.append("%smodule: %s\n%s[0x%0*" PRIX64 "-0x%0*" PRIX64 "]\n%s\nthread: %s\n\n", detail, moduleName(module), version, w,
             first, w, last, addressText, s.context != nullptr ? s.context : "");
    // The custom text is added whole or not at all, while the part above it is cut if too long.
    if (s.custom != nullptr && t.length() + strlen(s.custom) < limit)
    {
        t.append("%s", s.custom);
        if (t.length() + 1 < limit)
            t.append("\n");
    }
    char stamp[96];
    int n = snprintf(stamp, sizeof(stamp), "%4u-%02u-%02u %02u:%02u:%02u\ntickcount: %u\n", s.time.year, s.time.month,
                     s.time.day, s.time.hour, s.time.minute, s.time.second, s.tickCount);
    // The time stamp also goes in only as a whole: 40 characters after 480 would make 520, so it
    // would be dropped.
    if (n > 0 && t.length() + static_cast<size_t>(n) < limit)
        t.append("%s", stamp);
}

// Writes a message without any snapshot, under the same rule and date line as a crash report.
// print cuts a long message at its line size, and a null message leaves the text empty.
void formatMessage(LocalTime const& time, uint32_t tickCount, char const* message, ReportSink& sink)
{
    writeRule(sink);
    writeDateLine(sink, time, tickCount);
    print(sink, "\nMESSAGE:\n\n");
    print(sink, "  %s\n\n", message != nullptr ? message : "");
    sink.flush();
}

// Returns 1 or 0 from the flags alone, so a repeated call answers as the first did. The caller
// owns reported and snapshot, and reported must keep its value between calls.
uint32_t handleException(uint32_t flags, bool& reported, Snapshot& snapshot, CrashPlatform& platform)
{
    uint32_t result = (flags & CONFIG_EXECUTE_HANDLER) != 0 ? 1 : 0;
    if (reported)
        return result;
    // Set before any work starts, so an exception raised while reporting that comes back here with
    // the same flag returns at once and does not begin a second report.
    reported = true;
    platform.capture(snapshot);
    if ((flags & CONFIG_REPORT_FILE) != 0)
    {
        ReportSink* sink = platform.openReport();
        // A report that cannot be opened is skipped, and the message box, dump and notification
        // still follow. closeReport is called only for a sink that was obtained.
        if (sink != nullptr)
        {
            formatReport(snapshot, *sink);
            platform.closeReport(sink);
        }
    }
    if ((flags & CONFIG_MESSAGE_BOX) != 0)
    {
        char name[512];
        char detail[64];
        nameException(snapshot, name, sizeof(name), detail, sizeof(detail));
        char text[512];
        formatMessageBox(snapshot, text, sizeof(text));
        platform.showMessageBox(name, text);
    }
    // CONFIG_FULL_DUMP only selects the kind of dump; without CONFIG_MINIDUMP it has no effect.
    if ((flags & CONFIG_MINIDUMP) != 0)
        platform.writeDump((flags & CONFIG_FULL_DUMP) != 0);
    // Runs once on the first call whatever the flags are, after the chosen outputs are done.
    platform.notify();
    return result;
}

} // namespace crash
} // namespace kly
