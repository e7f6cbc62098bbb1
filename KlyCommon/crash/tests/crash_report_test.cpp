// The crash report's text, built from snapshots over a fake address space.

#include "crash/KlyCrashReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KlyTestMemory.h"

using namespace kly::crash;

namespace {

// An address space of a few readable regions; everything else faults.
struct FakeMemory
{
    // Keyed by base address. std::map nodes stay where they are, so a region's vector, and
    // pointers into its bytes, survive the adding of other regions. Calling region() again with
    // the same base can move the bytes.
    std::map<uint64_t, std::vector<uint8_t>> regions;
    uint64_t codeBegin = 0;
    uint64_t codeEnd = 0;
    // Counts every read attempt, failed ones included, so a test can show that the handler did not
    // touch memory at all.
    int reads = 0;

    // Creates the region or, when the base is already there, resets it to zeros at the new size.
    // The reference stays usable for further changes because map elements do not move.
    std::vector<uint8_t>& region(uint64_t base, size_t size)
    {
        std::vector<uint8_t>& r = regions[base];
        r.assign(size, 0);
        return r;
    }

    // Stores the low size bytes of value, lowest byte first, as x86 and x64 lay out words. The
    // whole word must lie in one region. If it does not, nothing is written and the running test
    // is marked as failed but goes on.
    void putWord(uint64_t address, uint64_t value, unsigned size)
    {
        for (auto& r : regions)
        {
            if (address >= r.first && address + size <= r.first + r.second.size())
            {
                for (unsigned i = 0; i < size; ++i)
                    r.second[address - r.first + i] = static_cast<uint8_t>(value >> (8 * i));
                return;
            }
        }
        ADD_FAILURE() << "no region at " << address;
    }

    // Goes byte by byte through putWord, so each byte looks up its own region, and a byte outside
    // every region is reported as a failure of its own.
    void putBytes(uint64_t address, std::vector<uint8_t> const& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            putWord(address + i, bytes[i], 1);
    }

    // Static, with the object passed as context, because the snapshot holds plain function
    // pointers. It keeps the callback's contract: the whole range must lie inside one region,
    // otherwise the buffer stays untouched and the answer is false. Two regions that touch are not
    // joined, so a read across their border fails.
    static bool read(void* context, uint64_t address, void* buffer, uint32_t size)
    {
        FakeMemory* self = static_cast<FakeMemory*>(context);
        ++self->reads;
        for (auto const& r : self->regions)
        {
            if (address >= r.first && address + size <= r.first + r.second.size())
            {
                // An empty vector may return a null data pointer, which memcpy must not get even
                // for zero bytes.
                if (size > 0)
                    std::memcpy(buffer, r.second.data() + (address - r.first), size);
                return true;
            }
        }
        return false;
    }

    // One half-open range stands for all code. Scenario stretches it from the executable's base to
    // the end of the system library, gaps between modules included, so stack addresses, which lie
    // below the executable, cannot run.
    static bool isExecutable(void* context, uint64_t address)
    {
        FakeMemory* self = static_cast<FakeMemory*>(context);
        return address >= self->codeBegin && address < self->codeEnd;
    }
};

// Collects the written pieces in one string, so the tests compare the joined text and do not
// depend on how the report is split into writes. Flushes are only counted.
struct StringSink : ReportSink
{
    std::string text;
    int flushes = 0;
    void write(char const* data, size_t length) override { text.append(data, length); }
    void flush() override { ++flushes; }
};

// The section of a report that starts with the given heading, up to and
// including the empty line that ends it.
std::string section(std::string const& report, std::string const& heading)
{
    // Finds the first occurrence of the heading anywhere in the text, not only at a line start. A
    // missing heading gives an empty string, so a comparison with expected text fails in the test
    // instead of throwing from substr.
    size_t begin = report.find(heading);
    if (begin == std::string::npos)
        return std::string();
    size_t end = report.find("\n\n", begin);
    return report.substr(begin, end == std::string::npos ? std::string::npos : end + 2 - begin);
}

// The call stack: the last section, with an empty line inside.
std::string callStack(std::string const& report)
{
    size_t begin = report.find("Callstack:");
    return begin == std::string::npos ? std::string() : report.substr(begin);
}

// A 32-bit process: the executable, the base library and a system library,
// an access violation reading address 0 in the base library, a stack with a
// chain of three frames that ends in unreadable memory.
struct Scenario
{
    FakeMemory memory;
    ModInfo modules[ModInfoCapacity];
    uint32_t moduleCount = 0;
    // Holds pointers into memory and modules of the same object. A copied Scenario would still
    // point into the one it was copied from, so the tests keep it in place and hand it on by
    // address.
    Snapshot s;

    explicit Scenario(Arch arch)
    {
        // Snapshot consists of plain data, so clearing it is enough to make everything not set
        // below zero: the registers R9 to R15 and the unused exception parameters, which the
        // 64-bit report then prints as zeros.
        std::memset(&s, 0, sizeof(s));
        bool wide = arch == ArchX64;
        unsigned ws = wide ? 8 : 4;
        // The 64-bit layout is the 32-bit one moved up by a constant whose low 32 bits are zero.
        // The low halves of all addresses agree between the two, and the upper half shows whether
        // a full 64-bit address was printed.
        uint64_t hi = wide ? 0x00007FF600000000ull : 0;
        uint64_t exe = hi + 0x00400000;
        uint64_t lib = hi + 0x61000000;
        uint64_t sys = hi + 0x77000000;
        addModule(modules, moduleCount, static_cast<uintptr_t>(exe), 0x20000, "KlyStartup.exe", "6.3.1.115240");
        addModule(modules, moduleCount, static_cast<uintptr_t>(lib), 0x80000, "KlyCommon.dll", "1.0.0.1");
        addModule(modules, moduleCount, static_cast<uintptr_t>(sys), 0x100000, "ntdll.dll", nullptr);
        memory.codeBegin = exe;
        memory.codeEnd = sys + 0x100000;

        // The region covers 0x1200 to 0x127F of the library, and the 16 code bytes run from 12
        // bytes before the fault to 3 after it, the range that the code-bytes section prints. The
        // same bytes appear again under Esi, which also points at the fault.
        uint64_t fault = lib + 0x1234;
        memory.region(lib + 0x1200, 0x80);
        memory.putBytes(fault - 12, {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x18, 0xC7, 0x45, 0xF4, 0x00, 0x00, 0x00, 0x00,
                                     0x8B, 0x00, 0xC9});

        uint64_t stack = hi + 0x0022FE00;
        memory.region(stack, 0x180);
        // The bytes after the letters sit at the edges of the printable range: 0x01 and 0x1F come
        // out as dots, 0x20 as a space and 0x7E as itself.
        memory.putBytes(stack, {'K', 'l', 'y', '!', 0x01, 0x1F, 0x20, 0x7E});
        // Frames at +0x20, +0x60, +0xA0; the last links to 0, which faults.
        uint64_t f1 = stack + 0x20, f2 = stack + 0x60, f3 = stack + 0xA0;
        // A frame is the link to the next frame, then the return address, then the argument words.
        // With 4-byte words the first frame at 0x0022FE20 has its return address at 0x0022FE24,
        // which the call stack shows as "stack FE24".
        memory.putWord(f1, f2, ws);
        memory.putWord(f1 + ws, exe + 0x1500, ws);
        memory.putWord(f2, f3, ws);
        memory.putWord(f2 + ws, lib + 0x2000, ws);
        memory.putWord(f3, 0, ws);
        memory.putWord(f3 + ws, sys + 0x1000, ws);
        for (unsigned i = 0; i < 4; ++i)
        {
            // The first digit of an argument names its frame: 0x11 to 0x14 in the first, 0x21 to
            // 0x24 in the second, 0x31 to 0x34 in the third. This shows which frame each
            // call-stack line took its arguments from. Even with 8-byte words a frame needs 0x30
            // bytes, less than the 0x40 between frames.
            memory.putWord(f1 + (2 + i) * ws, 0x11 + i, ws);
            memory.putWord(f2 + (2 + i) * ws, 0x21 + i, ws);
            memory.putWord(f3 + (2 + i) * ws, 0x31 + i, ws);
        }

        s.arch = arch;
        s.code = CodeAccessViolation;
        s.address = fault;
        s.parameterCount = 2;
        s.parameters[0] = 0;
        s.parameters[1] = 0;
        s.registers.ax = 0;
        // Points into the middle of the stack region, so the words before and after it can be read
        // too and the register gets a data block.
        s.registers.bx = stack + 0x100;
        // Lies in no region, so the register is printed in the register list but gets no data
        // block.
        s.registers.cx = 0x12345678;
        s.registers.dx = 0;
        s.registers.si = fault;
        s.registers.di = 0;
        s.registers.ip = fault;
        // Deliberately not a multiple of 16: the window begins at the rounded-down address, which
        // is stackStart below.
        s.registers.sp = stack + 4;
        s.registers.bp = f1;
        s.registers.r8 = stack + 0x140;
        s.registers.flags = 0x10246;
        s.lastError = 2;
        s.context = "KlyExecutable::main()";
        s.custom = "custom text";
        s.modules = modules;
        s.moduleCount = moduleCount;
        s.stackStart = stack;
        // Points straight into the region's vector. Later putWord calls show through it, but
        // resizing this region would leave it dangling.
        s.stack = memory.regions[stack].data();
        // Two rows in both sets: 8 words are 32 bytes in rows of 16 for the 32-bit set, and 64
        // bytes in rows of 32 for the 64-bit one.
        s.stackWords = 8;
        s.time = {2026, 12, 15, 8, 30, 5};
        s.tickCount = 123456;
        // Bytes, available before total. The report divides by 1024: 1024 MiB available becomes
        // 1048576 and 2048 MiB in total becomes 2097152k.
        s.memory = {true, 42, 1024ull * 1024 * 1024, 2048ull * 1024 * 1024, 1536ull * 1024 * 1024,
                    2048ull * 1024 * 1024};
        s.os = {true, 6, 1, 7601, 2};
        s.region = {true, 0, 0x10000, REGION_MEM_FREE, 0, REGION_PAGE_NOACCESS};
        s.heapValid = true;
        s.read = &FakeMemory::read;
        s.isExecutable = &FakeMemory::isExecutable;
        s.memoryContext = &memory;
    }

    std::string report()
    {
        StringSink sink;
        formatReport(s, sink);
        return sink.text;
    }
};

// The exact report of an unchanged Scenario(ArchX86), also compared in the handler tests, so a
// change to the scenario's values must be carried over here. Library addresses are made relative:
// 0x61001234 - 0x61000000 + 0x10000000 = 0x10001234, while 0x00401500 in the executable stays as
// it is. Each call-stack line takes its return address from one frame and its arguments from the
// next, so the ntdll.dll line, whose next link is 0, has none.
char const* const GoldenX86 =
    "--------------------------------------------------------------------------------\n"
    "2026-12-15 08:30:05  (tickcount: 123456)\n"
    "\n"
    "ACCESS_VIOLATION\n"
    "reading at 0x00000000\n"
    "except. addr.\t: 0x61001234 (rel. + 0x10000000: 0x10001234)\n"
    "module: KlyCommon.dll version: 1.0.0.1\n"
    "\n"
    "thread: KlyExecutable::main()\n"
    "\n"
    "custom text\n"
    "\n"
    "Codebytes:\n"
    " 55 89 E5 83 EC 18 C7 45 F4 00 00 00 00 8B 00 C9\n"
    "\n"
    "Registers:\n"
    "  Eax 0x00000000 Ebx 0x0022FF00 Ecx 0x12345678 Edx 0x00000000\n"
    "  Esi 0x61001234 Edi 0x00000000 Eip 0x61001234 Esp 0x0022FE04\n"
    "  Ebp 0x0022FE20 Efl 0x00010246\n"
    "\n"
    "Last error: 2 (0x00000002)\n"
    "\n"
    "Modules:\n"
    "  KlyStartup.exe           0x00400000-0x00420000  version: 6.3.1.115240\n"
    "  KlyCommon.dll            0x61000000-0x61080000  version: 1.0.0.1\n"
    "  ntdll.dll                0x77000000-0x77100000\n"
    "\n"
    "Memory load: 42% physical: 1048576/2097152k virtual: 1572864/2097152k\n"
    "\n"
    "OS-version: 6.1 build: 7601 platform id: 2\n"
    "\n"
    "Information about address of access violation (0x00000000): \n"
    "  VirtualQuery: AllocationBase: 00000000 RegionSize: 00010000 Type: FREE\n"
    "  HeapValidate (whole heap) returned true\n"
    "\n"
    "Stack data:                  +4       +8       +C\n"
    "  0x0022FE00  21796C4B 7E201F01 00000000 00000000  Kly!.. ~........\n"
    "  0x0022FE10  00000000 00000000 00000000 00000000  ................\n"
    "\n"
    "Data at addresses of registers\n"
    "  Ebx         -12      - 8      - 4      Ebx      + 4      + 8      +12      +16      \n"
    "              0022fef4 0022fef8 0022fefc 0022ff00 0022ff04 0022ff08 0022ff0c 0022ff10\n"
    "              00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000  ................................\n"
    "  Esi         -12      - 8      - 4      Esi      + 4      + 8      +12      +16      \n"
    "   KlyCommon. 61001228 6100122c 61001230 61001234 61001238 6100123c 61001240 61001244\n"
    "              83e58955 45c718ec 000000f4 c9008b00 00000000 00000000 00000000 00000000  U......E........................\n"
    "\n"
    "Callstack:\n"
    "             ret addr.   module\n"
    "  ExcAddr.   0x61001234  KlyCommon.dll  (arg: 00000011 00000012 00000013 00000014)\n"
    "  stack FE24 0x00401500  KlyStartup.exe  (arg: 00000021 00000022 00000023 00000024)\n"
    "  stack FE64 0x61002000  KlyCommon.dll  (arg: 00000031 00000032 00000033 00000034)\n"
    "  stack FEA4 0x77001000  ntdll.dll  \n"
    "\n"
    "Relative addresses for the map-file lookup:\n"
    "    KlyCommon.dll            10001234\n"
    "    KlyStartup.exe           00401500\n"
    "    KlyCommon.dll            10002000\n"
    "    ntdll.dll                10001000\n"
    "\n";

} // namespace

// Compares the whole text, so spacing and the order of sections count as well. The text has
// fifteen empty lines but only twelve flushes, because some sections have empty lines inside.
TEST(CrashReport, AccessViolationReadingZeroGivesTheWholeReport)
{
    Scenario sc(ArchX86);
    StringSink sink;
    formatReport(sc.s, sink);
    EXPECT_EQ(GoldenX86, sink.text);
    // Every one of the twelve sections reaches the file on its own.
    EXPECT_EQ(12, sink.flushes);
}

TEST(CrashReport, SixtyFourBitReportUsesWideAddressesAndTheWideRegisterSet)
{
    // Module bases are pointer-sized: a 32-bit build never formats the
    // 64-bit set.
    if (sizeof(uintptr_t) < 8)
        GTEST_SKIP() << "64-bit module bases need a 64-bit build";
    Scenario sc(ArchX64);
    std::string report = sc.report();
    // The relative address is worked out on the full 64 bits: 0x00007FF661001234 less the base
    // 0x00007FF661000000 plus 0x10000000 gives 0x10001234, still printed 16 digits wide.
    EXPECT_NE(report.find("reading at 0x0000000000000000\n"
                          "except. addr.\t: 0x00007FF661001234 (rel. + 0x10000000: 0x0000000010001234)\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  KlyCommon.dll            0x00007FF661000000-0x00007FF661080000  version: 1.0.0.1\n"),
              std::string::npos)
        << report;
    EXPECT_EQ("Registers:\n"
              "  Rax 0x0000000000000000 Rbx 0x00007FF60022FF00 Rcx 0x0000000012345678 Rdx 0x0000000000000000\n"
              "  Rsi 0x00007FF661001234 Rdi 0x0000000000000000 R8  0x00007FF60022FF40 R9  0x0000000000000000\n"
              "  R10 0x0000000000000000 R11 0x0000000000000000 R12 0x0000000000000000 R13 0x0000000000000000\n"
              "  R14 0x0000000000000000 R15 0x0000000000000000 Rip 0x00007FF661001234 Rsp 0x00007FF60022FE04\n"
              "  Rbp 0x00007FF60022FE20 Efl 0x00010246\n\n",
              section(report, "Registers:"));
    // Eight 8-byte words: two rows of 32 bytes.
    std::string stack = section(report, "Stack data:");
    // Only the start of the section is compared, ending before the text column of the second row.
    // That row begins at the first frame, so its words are the link, the return address and the
    // first two arguments.
    EXPECT_EQ(0u, stack.find("Stack data:                                  +8              +10              +18\n"
                             "  0x00007FF60022FE00  7E201F0121796C4B 0000000000000000 0000000000000000 "
                             "0000000000000000  Kly!.. ~........................\n"
                             "  0x00007FF60022FE20  00007FF60022FE60 00007FF600401500 0000000000000011 "
                             "0000000000000012  "))
        << stack;
    // The middle column is the register rounded down to a multiple of the word size: Rsi ends in
    // 1234, which becomes 1230, and the block starts 8 bytes before that, at 1228. The 32-bit
    // report needs no rounding here because 0x1234 is already a multiple of 4. The block covers 32
    // bytes in both sets, as four wide words or eight narrow ones.
    EXPECT_NE(report.find("  Rsi         - 8              Rsi              + 8              +16              \n"
                          "   KlyCommon. 00007ff661001228 00007ff661001230 00007ff661001238 00007ff661001240\n"
                          "              45c718ec83e58955 c9008b00000000f4 0000000000000000 0000000000000000  "
                          "U......E........................\n"),
              std::string::npos)
        << report;
    // The wide set also shows the data at R8 (readable) but not at Rcx.
    EXPECT_NE(report.find("  R8          - 8              R8               + 8              +16              \n"),
              std::string::npos);
    EXPECT_EQ(std::string::npos, report.find("  Rcx    "));
    EXPECT_EQ("Callstack:\n"
              "             ret addr.   module\n"
              "  ExcAddr.   0x00007FF661001234  KlyCommon.dll  (arg: 0000000000000011 0000000000000012 "
              "0000000000000013 0000000000000014)\n"
              "  stack FE28 0x00007FF600401500  KlyStartup.exe  (arg: 0000000000000021 0000000000000022 "
              "0000000000000023 0000000000000024)\n"
              "  stack FE68 0x00007FF661002000  KlyCommon.dll  (arg: 0000000000000031 0000000000000032 "
              "0000000000000033 0000000000000034)\n"
              "  stack FEA8 0x00007FF677001000  ntdll.dll  \n"
              "\n"
              "Relative addresses for the map-file lookup:\n"
              "    KlyCommon.dll            0000000010001234\n"
              "    KlyStartup.exe           00007FF600401500\n"
              "    KlyCommon.dll            0000000010002000\n"
              "    ntdll.dll                0000000010001000\n\n",
              callStack(report));
}

// The window is given as a separate buffer at 0x0022F000, an address in no readable region. The
// section can only be filled from the snapshot's copied words, not through the read callback.
TEST(CrashReport, StackWindowOfOneHundredWordsHasTwentyFiveRowsOfFour)
{
    Scenario sc(ArchX86);
    std::vector<uint8_t> words(400);
    // The value wraps after 255, so a byte's value tells its offset modulo 256. The last row, at
    // offset 0x180, therefore starts with 0x80 again.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint8_t>(i);
    sc.s.stack = words.data();
    sc.s.stackWords = 100;
    sc.s.stackStart = 0x0022F000;
    std::string stack = section(sc.report(), "Stack data:");
    std::vector<std::string> lines;
    for (size_t at = 0; at < stack.size();)
    {
        // Relies on every line ending in a newline, which holds because the section is cut after
        // its closing empty line. An absent section is empty and skips the loop.
        size_t end = stack.find('\n', at);
        lines.push_back(stack.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(27u, lines.size()); // heading, 25 rows, the empty line
    EXPECT_EQ("Stack data:                  +4       +8       +C", lines[0]);
    EXPECT_EQ("  0x0022F000  03020100 07060504 0B0A0908 0F0E0D0C  ................", lines[1]);
    EXPECT_EQ("  0x0022F010  13121110 17161514 1B1A1918 1F1E1D1C  ................", lines[2]);
    EXPECT_EQ("  0x0022F020  23222120 27262524 2B2A2928 2F2E2D2C   !\"#$%&'()*+,-./", lines[3]);
    // Bytes from 0x80 up go into the text column of the stack section unchanged, whereas the data
    // blocks of the registers show such bytes as dots.
    EXPECT_EQ("  0x0022F180  83828180 87868584 8B8A8988 8F8E8D8C  \x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f",
              lines[25]);
    EXPECT_EQ("", lines[26]);
}

// Up to 128 words a row holds four, above that eight. Only full rows are printed: 129 words make
// 16 rows and leave one word out, 511 make 63 rows and leave out seven. An empty window still
// gives the heading. The buffer holds 512 words of 4 bytes, enough for the largest case.
TEST(CrashReport, LongStackWindowsShowEightWordsARow)
{
    Scenario sc(ArchX86);
    std::vector<uint8_t> words(2048, 0x41);
    sc.s.stack = words.data();
    sc.s.stackStart = 0x0022F000;
    struct Case
    {
        uint32_t words;
        size_t rows;
        char const* heading;
    } const cases[] = {
        {128, 32, "Stack data:                  +4       +8       +C\n"},
        {129, 16, "Stack data:                  +4       +8       +C      +10      +14      +18      +1C\n"},
        {511, 63, "Stack data:                  +4       +8       +C      +10      +14      +18      +1C\n"},
        {0, 0, "Stack data:                  +4       +8       +C\n"},
    };
    for (Case const& c : cases)
    {
        sc.s.stackWords = c.words;
        std::string stack = section(sc.report(), "Stack data:");
        EXPECT_EQ(0u, stack.find(c.heading)) << c.words;
        size_t rows = 0;
        // Each row starts with a line break, two spaces and an address. The heading line is not
        // preceded by a line break within the section, and the bytes of 0x41 show as letters, so
        // nothing else matches.
        for (size_t at = stack.find("\n  0x"); at != std::string::npos; at = stack.find("\n  0x", at + 1))
            ++rows;
        EXPECT_EQ(c.rows, rows) << c.words;
    }
    sc.s.stackWords = 129;
    EXPECT_NE(sc.report().find("  0x0022F000  41414141 41414141 41414141 41414141 41414141 41414141 41414141 41414141"
                               "  AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n  0x0022F020 "),
              std::string::npos);
}

TEST(CrashReport, StackWindowStopsBeforeTheNext64KiBoundaryAndAtUnreadableMemory)
{
    FakeMemory memory;
    memory.region(0x00220000, 0x10000);
    uint8_t buffer[StackWindowBytes];
    uint64_t start = 0;
    // A full window from sp rounded down to 16.
    EXPECT_EQ(512u, copyStackWindow(ArchX86, 0x0022100C, &FakeMemory::read, &memory, buffer, start));
    EXPECT_EQ(0x00221000u, start);
    EXPECT_EQ(256u, copyStackWindow(ArchX64, 0x0022100C, &FakeMemory::read, &memory, buffer, start));
    // 0x400 bytes below the boundary: one byte less is copied, so the last
    // word is left out.
    EXPECT_EQ(255u, copyStackWindow(ArchX86, 0x0022FC08, &FakeMemory::read, &memory, buffer, start));
    EXPECT_EQ(0x0022FC00u, start);
    EXPECT_EQ(127u, copyStackWindow(ArchX64, 0x0022FC08, &FakeMemory::read, &memory, buffer, start));
    // The readable part of a window that runs into unreadable memory.
    FakeMemory shortStack;
    std::vector<uint8_t>& r = shortStack.region(0x00221000, 0x100);
    r[0xFC] = 0x5A;
    // Only 0x100 bytes can be read, which is 16 rows of 16 bytes or 64 words. The mark at 0xFC
    // lies in the last of these words and shows that the final readable row was really copied.
    EXPECT_EQ(64u, copyStackWindow(ArchX86, 0x00221000, &FakeMemory::read, &shortStack, buffer, start));
    EXPECT_EQ(0x5A, buffer[0xFC]);
    // When even the first row cannot be read, the result is an empty window, not an error.
    EXPECT_EQ(0u, copyStackWindow(ArchX86, 0x00330000, &FakeMemory::read, &shortStack, buffer, start));
}

TEST(CrashReport, OneHundredAndTwentyModulesListTheFirstHundred)
{
    ModInfo table[ModInfoCapacity];
    uint32_t count = 0;
    unsigned accepted = 0;
    for (unsigned i = 0; i < 120; ++i)
    {
        std::string name = "module" + std::to_string(i) + ".dll";
        // The first hundred calls succeed. The other twenty return false and must leave the count
        // and the table as they are.
        if (addModule(table, count, 0x10000000u + i * 0x10000u, 0x8000, name.c_str(), "1.2"))
            ++accepted;
    }
    EXPECT_EQ(100u, accepted);
    EXPECT_EQ(100u, count);

    Scenario sc(ArchX86);
    sc.s.modules = table;
    sc.s.moduleCount = count;
    std::string modules = section(sc.report(), "Modules:");
    EXPECT_NE(modules.find("  module0.dll              0x10000000-0x10008000  version: 1.2\n"), std::string::npos);
    // Module 99 is based at 0x10000000 + 99 * 0x10000 = 0x10630000. The empty line directly after
    // it shows that it is the last one listed.
    EXPECT_NE(modules.find("  module99.dll             0x10630000-0x10638000  version: 1.2\n\n"), std::string::npos);
    EXPECT_EQ(std::string::npos, modules.find("module100.dll"));
}

TEST(CrashReport, ModuleNamesAndVersionsAreCutAndTerminated)
{
    ModInfo table[ModInfoCapacity];
    // Filled with a non-zero letter so that a missing terminator or a version left unset would
    // show up in the string comparisons.
    std::memset(table, 'x', sizeof(table));
    uint32_t count = 0;
    ASSERT_TRUE(addModule(table, count, 0x400000, 0x1000, "AVeryLongExecutableName123.exe", "1.2.3.4.5.6.7.8.9.10.11.12.13"));
    EXPECT_STREQ("AVeryLongExecutableName1", table[0].name);
    EXPECT_STREQ("1.2.3.4.5.6.7.8.9.10.11.12", table[0].version);
    EXPECT_EQ(1, table[0].executable); // judged on the whole name
    ASSERT_TRUE(addModule(table, count, 0x500000, 0x1000, "KlyCommon.dll", nullptr));
    EXPECT_EQ(0, table[1].executable);
    EXPECT_STREQ("", table[1].version);
    ASSERT_TRUE(addModule(table, count, 0x600000, 0x1000, "TOOL.EXE", ""));
    EXPECT_EQ(0, table[2].executable); // case-sensitive
    // A two-byte character that would straddle the limit is left out whole.
    ASSERT_TRUE(addModule(table, count, 0x700000, 0x1000, "abcdefghijklmnopqrstuvw\xC3\xA4.dll", nullptr));
    EXPECT_STREQ("abcdefghijklmnopqrstuvw", table[3].name);
}

TEST(CrashReport, FrameWalkStopsAtTwelveFramesAndAtReturnAddressesThatCannotRun)
{
    Scenario sc(ArchX86);
    // A frame that links to itself and returns into the executable.
    uint64_t frame = 0x0022FF00;
    // A frame that is its own successor never ends by itself, so only the frame limit stops the
    // walk.
    sc.memory.putWord(frame, frame, 4);
    sc.memory.putWord(frame + 4, 0x00401000, 4);
    sc.s.registers.bp = frame;
    std::string calls = callStack(sc.report());
    size_t lines = 0;
    // The first search needs the whole line start, the later ones just the stack address. The
    // ExcAddr line has a different start and is not among the twelve.
    for (size_t at = calls.find("  stack FF04 0x00401000  KlyStartup.exe  "); at != std::string::npos;
         at = calls.find("  stack FF04", at + 1))
        ++lines;
    EXPECT_EQ(12u, lines) << calls;
    // One address-list entry per frame, all in one module: one line.
    EXPECT_NE(calls.find("    KlyCommon.dll            10001234\n"
                         "    KlyStartup.exe           00401000 00401000 00401000 00401000 00401000 00401000 "
                         "00401000 00401000 00401000 00401000 00401000 00401000\n"),
              std::string::npos)
        << calls;

    // A return address outside code ends the walk before that frame.
    sc.memory.putWord(frame + 4, 0x0022FF80, 4);
    calls = callStack(sc.report());
    EXPECT_EQ(std::string::npos, calls.find("  stack ")) << calls;
}

TEST(CrashReport, AddressListStaysShorterThanItsLimit)
{
    // Module bases are pointer-sized: a 32-bit build never formats the
    // 64-bit set.
    if (sizeof(uintptr_t) < 8)
        GTEST_SKIP() << "64-bit module bases need a 64-bit build";
    // Twelve frames alternating between two libraries: every entry starts a
    // new line, and the 64-bit entries overrun the limit.
    Scenario sc(ArchX64);
    uint64_t base = 0x00007FF60022FE00;
    uint64_t lib = 0x00007FF661000000, sys = 0x00007FF677000000;
    // Frames lie 0x10 bytes apart, just a link and a return address, and overwrite the scenario's
    // own chain. Even frames return into the system library and odd ones into KlyCommon.dll, and
    // the added index makes each address recognisable. Neighbouring entries of one module would
    // share a line and take 17 characters instead of 46.
    for (unsigned i = 0; i < 12; ++i)
    {
        uint64_t f = base + i * 0x10;
        sc.memory.putWord(f, f + 0x10, 8);
        sc.memory.putWord(f + 8, (i % 2 == 0 ? sys : lib) + 0x100 + i, 8);
    }
    sc.s.registers.bp = base;
    std::string calls = callStack(sc.report());
    size_t list = calls.find("    KlyCommon.dll            0000000010001234");
    ASSERT_NE(std::string::npos, list) << calls;
    std::string text = calls.substr(list, calls.size() - 2 - list); // without the closing "\n\n"
    EXPECT_LT(text.size(), static_cast<size_t>(AddressListLimit));
    // Entries are whole (45 characters first, 46 for each following one),
    // and the list ends at the first one that does not fit.
    EXPECT_EQ(0u, (text.size() - 45) % 46) << text;
    // The fault address and ten frames fit: 45 + 10 * 46 = 505 characters. One more entry would
    // make 551, past the limit of 546. The last frame listed is therefore the one with index 9,
    // whose return address ends in 109, and those ending in 10A and 10B are missing.
    EXPECT_EQ(10u, (text.size() - 45) / 46);
    EXPECT_NE(std::string::npos, text.find("0000000010000109"));
    EXPECT_EQ(std::string::npos, text.find("000000001000010A"));
    EXPECT_EQ(std::string::npos, text.find("000000001000010B"));
}

// Four parameters turn a breakpoint into an assertion (first parameter 0) or a critical error (1),
// with the addresses of the text and of the function name and then the line number. Any other
// first value, or fewer parameters, leaves it a plain breakpoint. Codes without a name are printed
// in hexadecimal.
TEST(CrashReport, ExceptionNames)
{
    Scenario sc(ArchX86);
    sc.memory.region(0x00500000, 0x100);
    sc.memory.putBytes(0x00500000, {'x', 0});
    sc.memory.putBytes(0x00500010, {'m', 'a', 'i', 'n', 0});
    struct Case
    {
        uint32_t code;
        uint32_t count;
        uint64_t p0, p1, p2, p3;
        char const* name;
        char const* detail;
    } const cases[] = {
        {CodeAccessViolation, 2, 0, 0, 0, 0, "ACCESS_VIOLATION", "reading at 0x00000000\n"},
        {CodeAccessViolation, 2, 1, 0x1234, 0, 0, "ACCESS_VIOLATION", "writing at 0x00001234\n"},
        {CodeAccessViolation, 0, 0, 0, 0, 0, "ACCESS_VIOLATION", "reading at 0x00000000\n"},
        {CodeDatatypeMisalignment, 0, 0, 0, 0, 0, "DATATYPE_MISALIGNMENT", ""},
        {CodeBreakpoint, 4, 0, 0x00500000, 0x00500010, 12, "KLY_OSAL_ASSERT(x, main:12)", ""},
        {CodeBreakpoint, 4, 1, 0x00500000, 0x00500010, 12, "KLY_OSAL_CRITICAL_ERROR(x, main:12)", ""},
        // Texts that cannot be read do not fault the report.
        {CodeBreakpoint, 4, 1, 0x12345678, 0, 7, "KLY_OSAL_CRITICAL_ERROR(?, ?:7)", ""},
        {CodeBreakpoint, 3, 0, 0x00500000, 0x00500010, 0, "BREAKPOINT", ""},
        {CodeBreakpoint, 4, 2, 0x00500000, 0x00500010, 12, "BREAKPOINT", ""},
        {CodeBreakpoint, 0, 0, 0, 0, 0, "BREAKPOINT", ""},
        {CodeIllegalInstruction, 0, 0, 0, 0, 0, "ILLEGAL_INSTRUCTION", ""},
        {CodeIntDivideByZero, 0, 0, 0, 0, 0, "INT_DIVIDE_BY_ZERO", ""},
        {CodeStackOverflow, 2, 0, 0, 0, 0, "STACK_OVERFLOW", ""},
        {0xE06D7363u, 0, 0, 0, 0, 0, "Exception 0xE06D7363", ""},
    };
    for (Case const& c : cases)
    {
        sc.s.code = c.code;
        sc.s.parameterCount = c.count;
        // All four are stored whatever the count says. The case with a count of 3 thus has usable
        // text addresses and must still be named BREAKPOINT, because the count decides.
        sc.s.parameters[0] = c.p0;
        sc.s.parameters[1] = c.p1;
        sc.s.parameters[2] = c.p2;
        sc.s.parameters[3] = c.p3;
        char name[512];
        char detail[64];
        nameException(sc.s, name, sizeof(name), detail, sizeof(detail));
        EXPECT_STREQ(c.name, name);
        EXPECT_STREQ(c.detail, detail);
        std::string report = sc.report();
        // The detail brings its own line break or is empty, so the exception address must follow
        // directly, without a blank line for exceptions that have no detail.
        EXPECT_NE(report.find(std::string("\n\n") + c.name + "\n" + c.detail + "except. addr."), std::string::npos)
            << report;
        // Only access violations get the section on the accessed address.
        EXPECT_EQ(c.code == CodeAccessViolation, report.find("Information about address of access violation") !=
                                                     std::string::npos);
    }
}

TEST(CrashReport, AccessViolationRegionTypes)
{
    uint32_t const commit = REGION_MEM_COMMIT, reserve = REGION_MEM_RESERVE, freeState = REGION_MEM_FREE;
    uint32_t const image = REGION_MEM_IMAGE, priv = REGION_MEM_PRIVATE;
    struct Case
    {
        uint32_t state, type, protect;
        char const* text;
    } const cases[] = {
        {commit, image, REGION_PAGE_READWRITE, "COMMITTED IMAGE READWRITE"},
        {commit, image, REGION_PAGE_READONLY, "COMMITTED IMAGE READONLY"},
        {commit, priv, REGION_PAGE_READWRITE, "COMMITTED PRIVATE READWRITE"},
        {commit, priv, REGION_PAGE_READONLY, "COMMITTED ???"},
        {reserve, image, 0, "RESERVED IMAGE"},
        {reserve, priv, REGION_PAGE_NOACCESS, "RESERVED PRIVATE"},
        {reserve, priv, REGION_PAGE_READWRITE, "RESERVED ???"},
        {freeState, 0, REGION_PAGE_NOACCESS, "FREE"},
        {freeState, priv, REGION_PAGE_NOACCESS, "FREE ???"},
        {0, 0, 0, "State Unknown"},
    };
    Scenario sc(ArchX86);
    // The second parameter of an access violation is the accessed address, which the section's
    // heading shows in lower-case digits, unlike the allocation base.
    sc.s.parameters[1] = 0x00ABC000;
    for (Case const& c : cases)
    {
        sc.s.region = {true, 0x00AB0000, 0x20000, c.state, c.type, c.protect};
        EXPECT_EQ(std::string("Information about address of access violation (0x00abc000): \n"
                              "  VirtualQuery: AllocationBase: 00AB0000 RegionSize: 00020000 Type: ") +
                      c.text + "\n  HeapValidate (whole heap) returned true\n\n",
                  section(sc.report(), "Information about address"));
    }
    // Without region information just the VirtualQuery line goes away; the heading and the heap
    // result stay.
    sc.s.region.valid = false;
    sc.s.heapValid = false;
    EXPECT_EQ("Information about address of access violation (0x00abc000): \n"
              "  HeapValidate (whole heap) returned false\n\n",
              section(sc.report(), "Information about address"));
}

// Each missing piece must shorten its own section and leave the others in place. The module list
// is still printed, the register data keeps its heading, and the call stack keeps the exception
// address, without arguments because the frame pointer cannot be read. An address outside every
// module has the relative address 0 and no name in the map-file list.
TEST(CrashReport, UnreadableMemoryAndMissingInformationLeaveSectionsShort)
{
    Scenario sc(ArchX86);
    sc.s.address = 0x00000010; // outside every module; code bytes unreadable
    sc.s.registers.bx = 0x99990000;
    sc.s.registers.si = 0x99990000;
    sc.s.registers.bp = 0x99990000;
    sc.s.custom = nullptr;
    sc.s.os.valid = false;
    sc.s.memory.valid = false;
    std::string report = sc.report();
    EXPECT_NE(report.find("reading at 0x00000000\n"
                          "except. addr.\t: 0x00000010\n"
                          "module information not available\n"
                          "\nthread: KlyExecutable::main()\n\n"
                          "Codebytes: not available\n\n"
                          "Registers:\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(std::string::npos, report.find("OS-version"));
    EXPECT_NE(report.find("Modules:\n"), std::string::npos);
    EXPECT_EQ("Data at addresses of registers\n\n", section(report, "Data at addresses of registers"));
    EXPECT_EQ("Callstack:\n"
              "             ret addr.   module\n"
              "  ExcAddr.   0x00000010  (not found)  \n"
              "\n"
              "Relative addresses for the map-file lookup:\n"
              "                             00000000\n\n",
              callStack(report));
}

TEST(CrashReport, MessageBoxText)
{
    Scenario sc(ArchX86);
    char text[512];
    formatMessageBox(sc.s, text, sizeof(text));
    EXPECT_STREQ("reading at 0x00000000\n"
                 "module: KlyCommon.dll\n"
                 "version: 1.0.0.1\n"
                 "[0x61000000-0x61080000]\n"
                 "except. addr.\t: 0x61001234\n"
                 "rel. addr.\t: 0x10001234\n"
                 "\n"
                 "thread: KlyExecutable::main()\n"
                 "\n"
                 "custom text\n"
                 "2026-12-15 08:30:05\n"
                 "tickcount: 123456\n",
                 text);

    // In the executable: the address alone; a custom text that would not
    // fit is left out, the time still fits.
    std::string longText(480, 'c');
    // The other lines take 166 characters, and 480 more would pass the 511 that fit beside the
    // terminator. The custom text is dropped as a whole so that the time and the tick count after
    // it are kept. The string must outlive the calls because the snapshot stores only its pointer.
    sc.s.custom = longText.c_str();
    sc.s.address = 0x00401234;
    sc.s.code = CodeIntDivideByZero;
    formatMessageBox(sc.s, text, sizeof(text));
    EXPECT_STREQ("module: KlyStartup.exe\n"
                 "version: 6.3.1.115240\n"
                 "[0x00400000-0x00420000]\n"
                 "except. addr.\t: 0x00401234\n"
                 "\n"
                 "thread: KlyExecutable::main()\n"
                 "\n"
                 "2026-12-15 08:30:05\n"
                 "tickcount: 123456\n",
                 text);

    // The text never exceeds 511 characters.
    std::string context(700, 't');
    // Unlike the custom text, a context that is too long is cut, not dropped, so the text fills
    // the buffer up to the terminator.
    sc.s.context = context.c_str();
    formatMessageBox(sc.s, text, sizeof(text));
    EXPECT_EQ(511u, std::strlen(text));
}

TEST(CrashReport, MessageEntry)
{
    StringSink sink;
    // Single-digit date and time values check the padding with zeros. The whole entry is flushed
    // once, at its end.
    formatMessage({2026, 1, 2, 3, 4, 5}, 99, "disk full", sink);
    EXPECT_EQ(std::string(80, '-') + "\n2026-01-02 03:04:05  (tickcount: 99)\n\nMESSAGE:\n\n  disk full\n\n", sink.text);
    EXPECT_EQ(1, sink.flushes);
}

namespace {

// Records what the handler asks of the platform.
struct FakePlatform : CrashPlatform
{
    // One string in call order, so a single comparison checks which calls were made, their order
    // and that none was repeated.
    std::string calls;
    bool canOpen = true;
    StringSink sink;
    Scenario* scenario;

    explicit FakePlatform(Scenario* s) : scenario(s) {}
    void capture(Snapshot& snapshot) override
    {
        calls += "capture;";
        // Copies the snapshot but not what it points to: modules, stack and fake memory remain the
        // scenario's, which must outlive every use of the copy.
        snapshot = scenario->s;
    }
    ReportSink* openReport() override
    {
        calls += "open;";
        return canOpen ? &sink : nullptr;
    }
    void closeReport(ReportSink* s) override
    {
        // The handler must give back the very sink it got from openReport.
        EXPECT_EQ(&sink, s);
        calls += "close;";
    }
    void showMessageBox(char const* caption, char const*) override
    {
        calls += std::string("box(") + caption + ");";
    }
    bool writeDump(bool full) override
    {
        calls += full ? "dump(full);" : "dump(normal);";
        return true;
    }
    void notify() override { calls += "notify;"; }
};

} // namespace

TEST(CrashHandling, FlagsChooseTheOutputsAndTheAnswer)
{
    // The flags add up: 7 is message box, report file and mini dump, and 23 is the same plus 16,
    // which changes only the answer. With 4 and 8 together there is one dump, the full one.
    // Capture and notify happen even when no output is asked for.
    struct Case
    {
        uint32_t flags;
        uint32_t answer;
        char const* calls;
    } const cases[] = {
        {7, 0, "capture;open;close;box(ACCESS_VIOLATION);dump(normal);notify;"},
        {16, 1, "capture;notify;"},
        {23, 1, "capture;open;close;box(ACCESS_VIOLATION);dump(normal);notify;"},
        {4 | 8, 0, "capture;dump(full);notify;"},
        {2, 0, "capture;open;close;notify;"},
    };
    for (Case const& c : cases)
    {
        Scenario sc(ArchX86);
        FakePlatform platform(&sc);
        Snapshot snapshot;
        std::memset(&snapshot, 0, sizeof(snapshot));
        bool reported = false;
        EXPECT_EQ(c.answer, handleException(c.flags, reported, snapshot, platform)) << c.flags;
        EXPECT_EQ(c.calls, platform.calls) << c.flags;
        EXPECT_TRUE(reported);
        // Without the report flag the sink must stay empty; with it the text must equal the one
        // formatted directly, whatever the other flags.
        EXPECT_EQ((c.flags & CONFIG_REPORT_FILE) != 0 ? GoldenX86 : "", platform.sink.text) << c.flags;
    }
}

// The reported flag, kept by the caller between calls, decides that only the first exception is
// reported. The answer still follows the flags of each call, so the third call returns 1 although
// it reports nothing.
TEST(CrashHandling, SecondExceptionOnlyGetsTheAnswer)
{
    Scenario sc(ArchX86);
    FakePlatform platform(&sc);
    Snapshot snapshot;
    std::memset(&snapshot, 0, sizeof(snapshot));
    bool reported = false;
    klytest::MemoryBalance balance;
    EXPECT_EQ(0u, handleException(7, reported, snapshot, platform));
    EXPECT_EQ(0, balance.leaked()); // the handler takes no memory
    platform.calls.clear();
    platform.sink.text.clear();
    // Taken after the first call, whose report reads through the same fake memory. An unchanged
    // count then shows that the later calls read nothing.
    int reads = sc.memory.reads;
    EXPECT_EQ(0u, handleException(7, reported, snapshot, platform));
    EXPECT_EQ(1u, handleException(23, reported, snapshot, platform));
    EXPECT_EQ("", platform.calls);
    EXPECT_EQ("", platform.sink.text);
    EXPECT_EQ(reads, sc.memory.reads);
}

TEST(CrashHandling, UnopenableReportFileSkipsOnlyTheReport)
{
    Scenario sc(ArchX86);
    FakePlatform platform(&sc);
    // openReport now returns null. There is no sink to close, so "close;" must be missing, while
    // the message box, the dump and the listener still get their turn in the usual order.
    platform.canOpen = false;
    Snapshot snapshot;
    std::memset(&snapshot, 0, sizeof(snapshot));
    bool reported = false;
    EXPECT_EQ(0u, handleException(7, reported, snapshot, platform));
    EXPECT_EQ("capture;open;box(ACCESS_VIOLATION);dump(normal);notify;", platform.calls);
}
