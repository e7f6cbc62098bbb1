// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "pd/KlyMappedFilePD.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "../common/KlyMappedFileNativePD.h"

namespace kly_mapped_file_native {

bool open(char const* path, Handle& file, uint64_t& size, bool& measured)
{
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    file = fd;
    off_t end = lseek(fd, 0, SEEK_END);
    measured = end >= 0;
    size = measured ? static_cast<uint64_t>(end) : 0;
    return true;
}

bool map(Handle file, uint64_t size, Handle&, void const*& address)
{
    void* a = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, static_cast<int>(file), 0);
    if (a == MAP_FAILED)
        return false;
    address = a;
    return true;
}

void close(Handle file, Handle, void const* address, unsigned size)
{
    if (address != nullptr)
        munmap(const_cast<void*>(address), size);
    if (file != KlyMappedFilePD::NoHandle)
        ::close(static_cast<int>(file));
}

} // namespace kly_mapped_file_native
