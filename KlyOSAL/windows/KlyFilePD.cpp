/*
 * Carries out file operations on raw Win32 handles. open turns the mode bits into a creation
 * disposition and access rights, and the other functions work on the handle it gives out, keeping
 * no state of their own besides the file pointer that the system holds. Positions and sizes are
 * handed out as unsigned, with KlyFileImpl::Error kept apart as the failure value.
 */
#include "pd/KlyFilePD.h"

#include <windows.h>

#include "KlyWideTextPD.h"
#include "../common/KlyFileNativePD.h"

namespace {

HANDLE handleOf(KlyFilePD::Handle h)
{
    return reinterpret_cast<HANDLE>(h);
}

// The pair has to be tested first: create with truncate replaces an existing file, while create
// alone fails if the file exists. Truncate alone, or neither bit, needs a file that is already
// there.
DWORD creationOf(unsigned mode)
{
    bool create = (mode & KlyFileImpl::ModeCreate) != 0;
    bool truncate = (mode & KlyFileImpl::ModeTruncate) != 0;
    if (create && truncate)
        return CREATE_ALWAYS;
    if (create)
        return CREATE_NEW;
    if (truncate)
        return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

DWORD accessOf(unsigned mode)
{
    DWORD access = 0;
    if ((mode & KlyFileImpl::ModeRead) != 0)
        access |= GENERIC_READ;
    // Truncate asks for write access too, since TRUNCATE_EXISTING requires GENERIC_WRITE.
    if ((mode & (KlyFileImpl::ModeWrite | KlyFileImpl::ModeAppend | KlyFileImpl::ModeTruncate)) != 0)
        access |= GENERIC_WRITE;
    return access;
}

} // namespace

namespace kly_file_native {

bool open(char const* path, unsigned mode, Handle& handle)
{
    KlyWideTextPD wide(path);
    // While the handle is open, others may open the file for reading but not for writing or
    // deleting.
    HANDLE h = CreateFileW(wide.get(), accessOf(mode), FILE_SHARE_READ, nullptr, creationOf(mode),
                           FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    if ((mode & KlyFileImpl::ModeAppend) != 0)
        prepareAppend(reinterpret_cast<Handle>(h));
    handle = reinterpret_cast<Handle>(h);
    return true;
}

void close(Handle handle)
{
    CloseHandle(handleOf(handle));
}

Step read(Handle handle, unsigned char* buffer, unsigned count, unsigned& moved)
{
    DWORD n = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so the caller sees Done with moved
    // at 0. On Failed, moved is left untouched.
    if (!ReadFile(handleOf(handle), buffer, count, &n, nullptr))
        return Failed;
    moved = n;
    return Done;
}

Step write(Handle handle, unsigned char const* buffer, unsigned count, unsigned& moved)
{
    DWORD n = 0;
    if (!WriteFile(handleOf(handle), buffer, count, &n, nullptr))
        return Failed;
    moved = n;
    return Done;
}

bool prepareAppend(Handle handle)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(handleOf(handle), zero, nullptr, FILE_END) != 0;
}

unsigned seek(Handle handle, int offset, unsigned origin)
{
    // An origin other than SeekBegin or SeekCurrent counts from the end.
    DWORD method = origin == KlyFileImpl::SeekBegin     ? FILE_BEGIN
                   : origin == KlyFileImpl::SeekCurrent ? FILE_CURRENT
                                                        : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handleOf(handle), distance, &position, method))
        return KlyFileImpl::Error;
    // A position equal to Error could not be told from a failure, so the largest one returned is
    // Error - 1.
    if (position.QuadPart < 0 || position.QuadPart >= static_cast<LONGLONG>(KlyFileImpl::Error))
        return KlyFileImpl::Error;
    return static_cast<unsigned>(position.QuadPart);
}

unsigned size(Handle handle)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(handle), &size))
        return KlyFileImpl::Error;
    if (size.QuadPart < 0 || size.QuadPart >= static_cast<LONGLONG>(KlyFileImpl::Error))
        return KlyFileImpl::Error;
    return static_cast<unsigned>(size.QuadPart);
}

bool flush(Handle handle)
{
    return FlushFileBuffers(handleOf(handle)) != 0;
}

} // namespace kly_file_native
