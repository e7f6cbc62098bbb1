/*
 * Maps a whole file into memory for reading. open supplies the file handle and size, map builds
 * the mapping and its view from that handle, and close releases what was obtained; the caller
 * keeps the handles in between.
 */
#include "pd/KlyMappedFilePD.h"

#include <windows.h>

#include "KlyWideTextPD.h"
#include "../common/KlyMappedFileNativePD.h"

namespace kly_mapped_file_native {

namespace {

HANDLE handleOf(Handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

} // namespace

bool open(char const* path, Handle& file, uint64_t& size, bool& measured)
{
    KlyWideTextPD wide(path);
    HANDLE h = CreateFileW(wide.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    file = reinterpret_cast<Handle>(h);
    LARGE_INTEGER length;
    // An unreadable size does not fail open: measured becomes false and size 0.
    measured = GetFileSizeEx(h, &length) != 0 && length.QuadPart >= 0;
    size = measured ? static_cast<uint64_t>(length.QuadPart) : 0;
    return true;
}

bool map(Handle file, uint64_t, Handle& mapping, void const*& address)
{
    // Zero sizes make the mapping cover the file's current length. For an empty file the call
    // fails, so map returns false.
    HANDLE m = CreateFileMappingW(handleOf(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (m == nullptr)
        return false;
    mapping = reinterpret_cast<Handle>(m);
    void* a = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    if (a == nullptr)
        return false;  // the caller closes the mapping with the file
    address = a;
    return true;
}

void close(Handle file, Handle mapping, void const* address, unsigned)
{
    // Released in reverse order of creation, skipping whatever was never obtained.
    if (address != nullptr)
        UnmapViewOfFile(address);
    if (mapping != KlyMappedFilePD::NoHandle)
        CloseHandle(handleOf(mapping));
    if (file != KlyMappedFilePD::NoHandle)
        CloseHandle(handleOf(file));
}

} // namespace kly_mapped_file_native
