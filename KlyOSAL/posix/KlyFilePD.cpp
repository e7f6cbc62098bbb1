// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "pd/KlyFilePD.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "../common/KlyFileNativePD.h"

namespace {

// The open flags for a mode of KlyFileImpl::Mode bits.
int toOpenFlags(unsigned mode)
{
    bool write = (mode & (KlyFileImpl::ModeWrite | KlyFileImpl::ModeAppend | KlyFileImpl::ModeTruncate)) != 0;
    bool read = (mode & KlyFileImpl::ModeRead) != 0;
    int flags = O_CLOEXEC;
    if (write)
        flags |= read ? O_RDWR : O_WRONLY;
    else
        flags |= O_RDONLY;
    bool create = (mode & KlyFileImpl::ModeCreate) != 0;
    bool truncate = (mode & KlyFileImpl::ModeTruncate) != 0;
    if (create && truncate)
        flags |= O_CREAT | O_TRUNC;
    else if (create)
        flags |= O_CREAT | O_EXCL;
    else if (truncate)
        flags |= O_TRUNC;
    if ((mode & KlyFileImpl::ModeAppend) != 0)
        flags |= O_APPEND;
    return flags;
}

// A position as the 32-bit result, or Error when it does not fit.
unsigned toResult(off_t position)
{
    if (position < 0 || static_cast<unsigned long long>(position) >= KlyFileImpl::Error)
        return KlyFileImpl::Error;
    return static_cast<unsigned>(position);
}

} // namespace

namespace kly_file_native {

bool open(char const* path, unsigned mode, Handle& handle)
{
    int fd;
    do
        fd = ::open(path, toOpenFlags(mode), 0660);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    handle = fd;
    return true;
}

void close(Handle handle)
{
    ::close(static_cast<int>(handle));
}

Step read(Handle handle, unsigned char* buffer, unsigned count, unsigned& moved)
{
    ssize_t n = ::read(static_cast<int>(handle), buffer, count);
    if (n < 0)
        return errno == EINTR ? Retry : Failed;
    moved = static_cast<unsigned>(n);
    return Done;
}

Step write(Handle handle, unsigned char const* buffer, unsigned count, unsigned& moved)
{
    ssize_t n = ::write(static_cast<int>(handle), buffer, count);
    if (n < 0)
        return errno == EINTR ? Retry : Failed;
    moved = static_cast<unsigned>(n);
    return Done;
}

bool prepareAppend(Handle)
{
    return true;  // O_APPEND writes at the end
}

unsigned seek(Handle handle, int offset, unsigned origin)
{
    int whence = origin == KlyFileImpl::SeekBegin ? SEEK_SET : origin == KlyFileImpl::SeekCurrent ? SEEK_CUR : SEEK_END;
    return toResult(lseek(static_cast<int>(handle), static_cast<off_t>(offset), whence));
}

unsigned size(Handle handle)
{
    int fd = static_cast<int>(handle);
    off_t current = lseek(fd, 0, SEEK_CUR);
    if (current < 0)
        return KlyFileImpl::Error;
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, current, SEEK_SET);
    return toResult(end);
}

bool flush(Handle handle)
{
    return fsync(static_cast<int>(handle)) == 0 || errno == EINVAL;
}

} // namespace kly_file_native
