/*
 * Gives read access to a file's bytes, taken from a mounted overlay or from a platform mapping.
 * The constructors that take a path and the text overloads end in open(KlyPath), which drops the
 * old data, asks the overlays first and maps from the platform when none has the path. close
 * handles both cases, and the line readers walk whatever bytes are held. Two process-wide totals
 * share one lock and follow the platform mappings alone.
 */
#include "io/KlyRomMappedFile.h"

#include "memory/KlyAtomic.h"
#include "path/KlyPath.h"
#include "path/KlyFSOverlay.h"

namespace {

KlyUserspaceMutex s_totalsLock;
unsigned long long s_mappedSize = 0;
unsigned long long s_mappedMaxSize = 0;

void addMapped(unsigned size)
{
    KlyUserspaceMutexLock lock(s_totalsLock);
    s_mappedSize += size;
    if (s_mappedSize > s_mappedMaxSize)
        s_mappedMaxSize = s_mappedSize;
}

void removeMapped(unsigned size)
{
    KlyUserspaceMutexLock lock(s_totalsLock);
    // Clamped at 0, since an unsigned subtraction below zero would wrap to a huge total.
    s_mappedSize = s_mappedSize >= size ? s_mappedSize - size : 0;
}

} // namespace

KlyRomMappedFile::KlyRomMappedFile() : m_data(nullptr), m_size(0)
{
}

KlyRomMappedFile::KlyRomMappedFile(KlyPath const& path) : m_data(nullptr), m_size(0)
{
    open(path);
}

KlyRomMappedFile::KlyRomMappedFile(kly::container::String const& path) : m_data(nullptr), m_size(0)
{
    open(path);
}

KlyRomMappedFile::KlyRomMappedFile(char const* path) : m_data(nullptr), m_size(0)
{
    open(path);
}

KlyRomMappedFile::~KlyRomMappedFile()
{
    close();
}

void KlyRomMappedFile::open(kly::container::String const& path)
{
    open(KlyPath(path));
}

void KlyRomMappedFile::open(char const* path)
{
    open(KlyPath(path));
}

void KlyRomMappedFile::open(KlyPath const& path)
{
    close();
    if (!path.isFile())
        return;
    {
        // The first overlay that has the path decides alone.
        KlyFSOverlayWalk walk;
        for (KlyFSOverlay const* o = walk.first(); o != nullptr; o = o->getNext())
        {
            if (!o->isExisting(path))
                continue;
            unsigned size = 0;
            unsigned char const* data = o->getFile(path, &size);
            if (data != nullptr)
            {
                m_data = data;
                m_size = size;
            }
            // Also reached when getFile gave null: the object then stays unready and the
            // platform's file is not tried.
            return;
        }
    }
    unsigned char const* data = nullptr;
    unsigned size = 0;
    if (!m_platform.map(path.getString().getUTF8(), data, size))
        return;
    m_data = data;
    m_size = size;
    addMapped(size);
}

bool KlyRomMappedFile::mapFile(KlyPath const& path)
{
    open(path);
    return isReady();
}

void KlyRomMappedFile::close()
{
    // Overlay bytes leave m_platform unmapped and so never touch the totals. removeMapped needs
    // the old m_size, which is why the fields are cleared last.
    if (m_platform.isMapped())
    {
        m_platform.unmap();
        removeMapped(m_size);
    }
    m_data = nullptr;
    m_size = 0;
}

bool KlyRomMappedFile::readLine(char const*& cursor, unsigned& length) const
{
    if (m_data == nullptr)
        return false;
    char const* begin = reinterpret_cast<char const*>(m_data);
    char const* end = begin + m_size;
    if (cursor < begin || cursor >= end)
        return false;
    char const* p = cursor;
    // The bounds test comes first, so data without a terminator is not read past its end.
    while (p < end && *p != 0 && *p != '\r' && *p != '\n')
        ++p;
    length = static_cast<unsigned>(p - cursor);
    // One end byte is passed at a time, so "a\r\nb" gives "a", an empty line and "b".
    cursor = p < end ? p + 1 : end;
    return true;
}

bool KlyRomMappedFile::processLines(LineCallback const& callback) const
{
    if (m_data == nullptr)
        return false;
    char const* cursor = reinterpret_cast<char const*>(m_data);
    char const* end = cursor + m_size;
    unsigned index = 0;
    while (cursor < end)
    {
        char const* line = cursor;
        unsigned length = 0;
        // The result can be ignored: the loop condition already meets readLine's demands. The
        // cursor moves at least one byte each time, so the loop ends, and "a\n" gives one line,
        // not two.
        readLine(cursor, length);
        if (!callback(line, length, index))
            return false;
        ++index;
    }
    return true;
}

unsigned long long KlyRomMappedFile::getMemMappedSize()
{
    KlyUserspaceMutexLock lock(s_totalsLock);
    return s_mappedSize;
}

unsigned long long KlyRomMappedFile::getMemMappedMaxSize()
{
    KlyUserspaceMutexLock lock(s_totalsLock);
    return s_mappedMaxSize;
}

void KlyRomMappedFile::resetMemMappedMaxSize()
{
    KlyUserspaceMutexLock lock(s_totalsLock);
    s_mappedMaxSize = s_mappedSize;
}
