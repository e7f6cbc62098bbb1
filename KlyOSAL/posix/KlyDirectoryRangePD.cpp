// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "pd/KlyDirectoryRangePD.h"

#include <dirent.h>
#include <fnmatch.h>
#include <string.h>

#include "path/KlyPath.h"

namespace {

// Byte count of the character a byte leads (1 to 4) or 0 when it cannot
// start one.
inline unsigned leadClass(unsigned char b)
{
    if (b < 0x80)
        return 1;
    if (b < 0xC2)
        return 0;
    if (b < 0xE0)
        return 2;
    if (b < 0xF0)
        return 3;
    if (b < 0xF8)
        return 4;
    return 0;
}

bool isValidUTF8(char const* text)
{
    unsigned char const* p = reinterpret_cast<unsigned char const*>(text);
    while (*p != 0)
    {
        unsigned c = leadClass(*p);
        if (c == 0)
            return false;
        for (unsigned k = 1; k < c; ++k)
            if ((p[k] & 0xC0) != 0x80)
                return false;
        p += c;
    }
    return true;
}

} // namespace

KlyDirectoryRangePD::KlyDirectoryRangePD(KlyPath const& directory,
                                         kly::container::String const& pattern)
    : m_handle(nullptr), m_pattern(pattern)
{
    if (directory.isValid())
        m_handle = opendir(directory.getString().getUTF8());
    advance();
}

KlyDirectoryRangePD::~KlyDirectoryRangePD()
{
    finish();
}

bool KlyDirectoryRangePD::empty() const
{
    return m_handle == nullptr;
}

bool KlyDirectoryRangePD::isValid() const
{
    return m_handle != nullptr;
}

void KlyDirectoryRangePD::popFront()
{
    advance();
}

kly::container::String const& KlyDirectoryRangePD::front() const
{
    return m_name;
}

void KlyDirectoryRangePD::advance()
{
    m_name.clear();
    DIR* dir = static_cast<DIR*>(m_handle);
    while (dir != nullptr)
    {
        struct dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        char* name = e->d_name;
        if (!isValidUTF8(name))
            continue;
        if (!m_pattern.isEmpty() && fnmatch(m_pattern.getUTF8(), name, FNM_PATHNAME) != 0)
            continue;
        // The entry's own text, valid until the next step.
        m_name.occupyData(name, true);
        return;
    }
    finish();
}

void KlyDirectoryRangePD::finish()
{
    m_name.clear();
    if (m_handle != nullptr)
        closedir(static_cast<DIR*>(m_handle));
    m_handle = nullptr;
}
