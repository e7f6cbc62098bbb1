#ifndef KLY_DATAPOOL_FILE_TABLE_H
#define KLY_DATAPOOL_FILE_TABLE_H

#include <atomic>
#include <stdint.h>

#include "KlyDpFileUsage.h"
#include "io/KlyRomMappedFile.h"

// The value files of one model's datapool, by file number:
//   0 to 31  value files mapped read-only, each with a usage counter (the
//            number of loaded values that still refer to the file's bytes);
//   33       a value image handed over in memory: no counter, never unmapped;
//   255      no file.
// Number 32 is never given out. While a memory image is set every request
// to map a file answers 33.
//
// The owner (the datapool object) guards the table with its mutex; only the
// usage counters may change without it (the value stores count a file's use
// while they hold a context mutex), so they are atomic.
class KlyDatapoolFileTable
{
public:
    static unsigned const MaxFiles = 32;
    static unsigned const MemoryFile = 33;
    static unsigned const NoFile = 255;
    static unsigned const DeclarationHeaderSize = 128;
    static unsigned const ValueHeaderSize = 104;

    KlyDatapoolFileTable();
    // Unmaps every file.
    ~KlyDatapoolFileTable();
    KlyDatapoolFileTable(KlyDatapoolFileTable const&) = delete;
    KlyDatapoolFileTable& operator=(KlyDatapoolFileTable const&) = delete;

    // Header checks: the format identifier, 0xff00ff00, the version (4 for
    // declarations, 1 for values), the file size word equal to size, and
    // at least a whole header.
    static bool checkDeclarationHeader(uint8_t const* image, uint32_t size);
    static bool checkValueHeader(uint8_t const* image, uint32_t size);

    // Maps the value file into the lowest free number 0 to 31 and checks its
    // header; the number's usage counter starts at 0. NoFile when the file
    // cannot be mapped, its header fails or all 32 numbers are taken.
    // MemoryFile while a memory image is set.
    unsigned map(char const* path);
    // Unmaps a file 0 to 31; other numbers are ignored.
    void unmap(unsigned number);
    void unmapAll();

    // The memory image answers MemoryFile from now on (null clears it). The
    // caller has checked its header and keeps it alive while it is set.
    void setMemoryImage(uint8_t const* image, uint32_t size);
    bool hasMemoryImage() const { return m_memoryImage != nullptr; }

    bool isMapped(unsigned number) const { return data(number) != nullptr; }
    // Bytes and size of a mapped number, null and 0 otherwise.
    uint8_t const* data(unsigned number) const;
    uint32_t size(unsigned number) const;
    // Usage counter of 0 to 31; 0 for every other number.
    unsigned usage(unsigned number) const;

    // The usage callback that the value stores call with (file number,
    // +1 or -1). Counters never drop below 0.
    void changeUsage(unsigned number, int change);
    KlyDpFileUsageCallback usageCallback();

    // Queries for diagnostics and tests: numbers 0 to 31 mapped now, and how
    // many maps and unmaps of those numbers happened since construction.
    unsigned mappedCount() const;
    unsigned mapCount() const { return m_mapCount; }
    unsigned unmapCount() const { return m_unmapCount; }

private:
    KlyRomMappedFile m_files[MaxFiles];
    std::atomic<int> m_usage[MaxFiles];
    uint8_t const* m_memoryImage;
    uint32_t m_memorySize;
    unsigned m_mapCount;
    unsigned m_unmapCount;
};

#endif
