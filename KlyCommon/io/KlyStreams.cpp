/*
 * Implements two byte streams behind the Stream interface: File passes its calls to a held file
 * object, and Memory keeps its bytes in a heap buffer that grows in whole steps. Both need open
 * before reading, writing or seeking, and both return to position 0 on close. File keeps its own
 * copy of the position for tell and eof, updated after calls that succeed. The two differ in how
 * they read an offset from the end.
 */
#include "io/KlyFileStream.h"
#include "io/KlyMemoryStream.h"

#include <string.h>

#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"

namespace kly {
namespace utils {
namespace io {

Stream::~Stream()
{
}

// ---------------------------------------------------------------------------
// File

File::File(kly::container::String const& name, unsigned mode) : m_position(0), m_mode(mode), m_name(name)
{
}

File::File(char const* name, unsigned mode) : m_position(0), m_mode(mode), m_name(name)
{
}

File::~File()
{
    close();
}

ErrorCode File::open()
{
    KlyPath path(m_name);
    // A refused open, such as one on a stream that is already open, returns before the position is
    // reset.
    if (!m_file.open(path, m_mode))
        return CannotOpenFile;
    m_position = 0;
    return Success;
}

ErrorCode File::close()
{
    m_file.close();
    m_position = 0;
    return Success;
}

ErrorCode File::write(void const* buffer, unsigned count, unsigned* written)
{
    if (!m_file.isReady())
        return Failed;
    // n may be less than count; the position moves by what the file reports, and written is left
    // alone on failure.
    unsigned n = m_file.write(buffer, count);
    if (n == KlyFileImpl::Error)
        return Failed;
    if (written != nullptr)
        *written = n;
    m_position += n;
    return Success;
}

ErrorCode File::read(void* buffer, unsigned count, unsigned* read)
{
    if (!m_file.isReady())
        return Failed;
    unsigned n = m_file.read(buffer, count);
    if (n == KlyFileImpl::Error)
        return Failed;
    if (read != nullptr)
        *read = n;
    m_position += n;
    return Success;
}

ErrorCode File::seek(int offset, SeekPos origin)
{
    unsigned fileOrigin;
    // The origin is translated before the file is tested, so an unknown origin gives
    // InvalidPosition even on a closed stream.
    switch (origin)
    {
    case SeekCurrent:
        fileOrigin = KlyFileImpl::SeekCurrent;
        break;
    case SeekBegin:
        fileOrigin = KlyFileImpl::SeekBegin;
        break;
    case SeekEnd:
        // The offset goes on with its sign unchanged, so -2 means two bytes before the end.
        fileOrigin = KlyFileImpl::SeekEnd;
        break;
    default:
        return InvalidPosition;
    }
    if (!m_file.isReady())
        return Failed;
    unsigned position = m_file.seek(offset, fileOrigin);
    if (position == KlyFileImpl::Error)
        return Failed;
    // Taken from the file's answer, not computed here, so a refused seek leaves the old position.
    m_position = position;
    return Success;
}

bool File::eof() const
{
    return m_position == m_file.size();
}

// ---------------------------------------------------------------------------
// Memory

Memory::Memory() : m_buffer(nullptr), m_capacity(0), m_size(0), m_position(0), m_name("MemoryIO")
{
}

Memory::Memory(kly::container::String const& name)
    : m_buffer(nullptr), m_capacity(0), m_size(0), m_position(0), m_name(name)
{
}

Memory::~Memory()
{
    close();
}

ErrorCode Memory::open()
{
    // Opening twice is refused; a new block here would leak the old one and lose its data.
    if (m_buffer != nullptr)
        return Failed;
    m_buffer = static_cast<unsigned char*>(KlyMemoryManager::allocMem(GrowStep));
    if (m_buffer == nullptr)
        return OutOfMemory;
    m_capacity = GrowStep;
    m_size = 0;
    m_position = 0;
    return Success;
}

ErrorCode Memory::close()
{
    KlyMemoryManager::freeMem(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
    m_size = 0;
    m_position = 0;
    return Success;
}

ErrorCode Memory::write(void const* buffer, unsigned count, unsigned* written)
{
    if (m_buffer == nullptr)
        return Failed;
    if (count != 0 && buffer == nullptr)
        return InvalidPosition;
    // Summed in 64 bits, because position plus count can exceed 32 bits and would otherwise wrap
    // to a small end that seems to fit.
    unsigned long long end = static_cast<unsigned long long>(m_position) + count;
    if (end > 0xFFFFFFFFull)
        return OutOfMemory;
    if (end > m_capacity)
    {
        unsigned long long excess = end - m_capacity;
        // Rounds the shortage up to whole steps. With a step and a capacity of 16384, an end of
        // 20000 is 3616 bytes short, which takes one step and gives 32768.
        unsigned long long grown = m_capacity + (excess + GrowStep - 1) / GrowStep * GrowStep;
        // Needed besides the test on end: an end just under the 32-bit limit can still round up
        // beyond it.
        if (grown > 0xFFFFFFFFull)
            return OutOfMemory;
        void* block = KlyMemoryManager::reallocMem(m_buffer, static_cast<unsigned>(grown));
        // A failed growth leaves the old buffer, and the data in it, as it was.
        if (block == nullptr)
            return OutOfMemory;
        m_buffer = static_cast<unsigned char*>(block);
        m_capacity = static_cast<unsigned>(grown);
    }
    if (count != 0)
        memcpy(m_buffer + m_position, buffer, count);
    m_position = static_cast<unsigned>(end);
    // Overwriting earlier bytes keeps the size; it grows when the write ends past it.
    if (m_position > m_size)
        m_size = m_position;
    if (written != nullptr)
        *written = count;
    return Success;
}

ErrorCode Memory::read(void* buffer, unsigned count, unsigned* read)
{
    if (m_buffer == nullptr)
        return Failed;
    // At the end n is 0, and the read succeeds with no bytes, even with a null buffer.
    unsigned n = m_position < m_size ? m_size - m_position : 0;
    if (count < n)
        n = count;
    if (n != 0 && buffer == nullptr)
        return InvalidPosition;
    if (n != 0)
        memcpy(buffer, m_buffer + m_position, n);
    m_position += n;
    if (read != nullptr)
        *read = n;
    return Success;
}

ErrorCode Memory::seek(int offset, SeekPos origin)
{
    long long target;
    switch (origin)
    {
    case SeekCurrent:
        target = static_cast<long long>(m_position) + offset;
        break;
    case SeekBegin:
        target = offset;
        break;
    case SeekEnd:
        // The offset is subtracted here, unlike in File: with 20000 bytes, an offset of 5 gives
        // 19995 and a negative one is refused as past the end.
        target = static_cast<long long>(m_size) - offset;
        break;
    default:
        return InvalidPosition;
    }
    // The size itself is a valid target, so that writing can go on at the end.
    if (target < 0 || target > static_cast<long long>(m_size))
        return InvalidPosition;
    m_position = static_cast<unsigned>(target);
    return Success;
}

} // namespace io
} // namespace utils
} // namespace kly
