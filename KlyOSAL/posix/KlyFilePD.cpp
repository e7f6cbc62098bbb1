// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "pd/KlyFilePD.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "container/KlyString.h"
#include "path/KlyPath.h"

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

KlyFilePD::KlyFilePD() : m_fd(-1)
{
}

KlyFilePD::KlyFilePD(KlyPath const& path, unsigned mode) : m_fd(-1)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(kly::container::String const& path, unsigned mode) : m_fd(-1)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(char const* path, unsigned mode) : m_fd(-1)
{
    open(path, mode);
}

KlyFilePD::~KlyFilePD()
{
    close();
}

bool KlyFilePD::open(kly::container::String const& path, unsigned mode)
{
    return open(path.getUTF8(), mode);
}

bool KlyFilePD::open(char const* path, unsigned mode)
{
    if (m_fd >= 0 || path == nullptr || path[0] == 0)
        return false;
    int fd;
    do
        fd = ::open(path, toOpenFlags(mode), 0660);
    while (fd < 0 && errno == EINTR);
    m_fd = fd;
    return m_fd >= 0;
}

bool KlyFilePD::open(KlyPath const& path, unsigned mode)
{
    return open(path.getString().getUTF8(), mode);
}

void KlyFilePD::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void KlyFilePD::occupy(KlyFileImpl& other)
{
    if (&other == this || other.implementationKind() != Kind)
        return;
    KlyFilePD& o = static_cast<KlyFilePD&>(other);
    close();
    m_fd = o.m_fd;
    o.m_fd = -1;
}

bool KlyFilePD::isReady() const
{
    return m_fd >= 0;
}

unsigned KlyFilePD::read(void* buffer, unsigned count)
{
    if (m_fd < 0)
        return Error;
    if (count == 0)
        return 0;
    if (buffer == nullptr || count == Error)
        return Error;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    unsigned total = 0;
    while (total < count)
    {
        ssize_t n = ::read(m_fd, p + total, count - total);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return Error;
        }
        if (n == 0)
            break;
        total += static_cast<unsigned>(n);
    }
    return total;
}

unsigned KlyFilePD::write(void const* buffer, unsigned count)
{
    if (m_fd < 0)
        return Error;
    if (count == 0)
        return 0;
    if (buffer == nullptr || count == Error)
        return Error;
    unsigned char const* p = static_cast<unsigned char const*>(buffer);
    unsigned total = 0;
    while (total < count)
    {
        ssize_t n = ::write(m_fd, p + total, count - total);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return Error;
        }
        if (n == 0)
            break;
        total += static_cast<unsigned>(n);
    }
    return total;
}

unsigned KlyFilePD::seek(int offset, unsigned origin)
{
    if (m_fd < 0)
        return Error;
    int whence;
    switch (origin)
    {
    case SeekBegin:
        whence = SEEK_SET;
        break;
    case SeekCurrent:
        whence = SEEK_CUR;
        break;
    case SeekEnd:
        whence = SEEK_END;
        break;
    default:
        return Error;
    }
    return toResult(lseek(m_fd, static_cast<off_t>(offset), whence));
}

unsigned KlyFilePD::size()
{
    if (m_fd < 0)
        return Error;
    off_t current = lseek(m_fd, 0, SEEK_CUR);
    if (current < 0)
        return Error;
    off_t end = lseek(m_fd, 0, SEEK_END);
    lseek(m_fd, current, SEEK_SET);
    return toResult(end);
}

bool KlyFilePD::flush()
{
    if (m_fd < 0)
        return false;
    return fsync(m_fd) == 0 || errno == EINVAL;
}
