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

KlyMappedFilePD::KlyMappedFilePD() : m_address(nullptr), m_size(0), m_fd(-1)
{
}

KlyMappedFilePD::~KlyMappedFilePD()
{
    unmap();
}

bool KlyMappedFilePD::map(char const* path, unsigned char const*& data, unsigned& size)
{
    data = nullptr;
    size = 0;
    if (m_fd >= 0 || path == nullptr || path[0] == 0)
        return false;
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    off_t end = lseek(fd, 0, SEEK_END);
    // An empty file is not mapped; nor is one whose size 32 bits cannot count.
    if (end <= 0 || static_cast<unsigned long long>(end) >= 0xFFFFFFFFull)
    {
        ::close(fd);
        return false;
    }
    void* address = mmap(nullptr, static_cast<size_t>(end), PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED)
    {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_address = address;
    m_size = static_cast<unsigned>(end);
    data = static_cast<unsigned char const*>(address);
    size = m_size;
    return true;
}

void KlyMappedFilePD::unmap()
{
    if (m_address != nullptr)
        munmap(const_cast<void*>(m_address), m_size);
    if (m_fd >= 0)
        ::close(m_fd);
    m_address = nullptr;
    m_size = 0;
    m_fd = -1;
}

bool KlyMappedFilePD::isMapped() const
{
    return m_address != nullptr;
}
