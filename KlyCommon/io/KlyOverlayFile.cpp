/*
 * Serves reads straight from the memory of a file-system overlay, without a copy of the file.
 * Opening keeps the pointer and size that an overlay hands out, and reading and seeking then work
 * on these and a position. A non-null m_data marks the file as open; closing only forgets the
 * pointer and frees nothing.
 */
#include "io/KlyOverlayFile.h"

#include <string.h>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "path/KlyFSOverlay.h"

KlyFileImpl::~KlyFileImpl()
{
}

KlyOverlayFile::KlyOverlayFile() : m_data(nullptr), m_size(0), m_position(0)
{
}

KlyOverlayFile::KlyOverlayFile(KlyPath const& path, unsigned mode)
    : m_data(nullptr), m_size(0), m_position(0)
{
    open(path, mode);
}

KlyOverlayFile::~KlyOverlayFile()
{
}

bool KlyOverlayFile::open(kly::container::String const& path, unsigned mode)
{
    KlyPath p(path);
    return open(p, mode);
}

bool KlyOverlayFile::open(char const* path, unsigned mode)
{
    KlyPath p(path);
    return open(p, mode);
}

bool KlyOverlayFile::open(KlyPath const& path, unsigned mode)
{
    if (m_data != nullptr)
        return false;
    KlyFSOverlayWalk walk;
    for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
    {
        unsigned size = 0;
        unsigned char const* data = o->getFile(path, &size);
        if (data != nullptr)
        {
            m_data = data;
            m_size = size;
            m_position = 0;
            return true;
        }
    }
    return false;
}

void KlyOverlayFile::close()
{
    m_data = nullptr;
    m_size = 0;
    m_position = 0;
}

void KlyOverlayFile::occupy(KlyFileImpl& other)
{
    if (&other == this || other.implementationKind() != Kind)
        return;
    KlyOverlayFile& o = static_cast<KlyOverlayFile&>(other);
    m_data = o.m_data;
    m_size = o.m_size;
    m_position = o.m_position;
    // Both objects would otherwise count as open on the same data.
    o.close();
}

unsigned KlyOverlayFile::read(void* buffer, unsigned count)
{
    if (m_data == nullptr)
        return Error;
    // Tested before the buffer, so a null buffer is accepted when there is nothing to copy.
    if (m_position >= m_size || count == 0)
        return 0;
    if (buffer == nullptr)
        return Error;
    // Cannot wrap, as the position is below the size here. With size 10, position 8 and count 5, n
    // becomes 2 and the next read returns 0.
    unsigned n = m_size - m_position;
    if (count < n)
        n = count;
    memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return n;
}

unsigned KlyOverlayFile::write(void const*, unsigned)
{
    return Error;
}

unsigned KlyOverlayFile::seek(int offset, unsigned origin)
{
    if (m_data == nullptr)
        return Error;
    // Wider than 32 bits, so that a sum below zero or past the unsigned range is seen instead of
    // wrapping.
    long long base;
    switch (origin)
    {
    case SeekBegin:
        base = 0;
        break;
    case SeekCurrent:
        base = m_position;
        break;
    case SeekEnd:
        base = m_size;
        break;
    default:
        return Error;
    }
    long long target = base + offset;
    // 0xFFFFFFFF itself is refused because it would read as Error. With size 100, SeekEnd and -5
    // give 95, while -101 gives -1 and leaves the position unchanged.
    if (target < 0 || target >= static_cast<long long>(Error))
        return Error;
    m_position = static_cast<unsigned>(target);
    return m_position;
}

unsigned KlyOverlayFile::size()
{
    return m_data != nullptr ? m_size : Error;
}
