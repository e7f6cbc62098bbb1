// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "../common/KlyDirectoryNativePD.h"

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

namespace kly_directory_native {

void* open(KlyPath const& directory, kly::container::String const&)
{
    return opendir(directory.getString().getUTF8());
}

Step next(void* listing, kly::container::String const& pattern, kly::container::String& name)
{
    struct dirent* e = readdir(static_cast<DIR*>(listing));
    if (e == nullptr)
        return End;
    if (!isValidUTF8(e->d_name))
        return Skip;
    if (!pattern.isEmpty() && fnmatch(pattern.getUTF8(), e->d_name, FNM_PATHNAME) != 0)
        return Skip;
    // The entry's own text, valid until the next step.
    name.occupyData(e->d_name, true);
    return Entry;
}

void close(void* listing)
{
    closedir(static_cast<DIR*>(listing));
}

} // namespace kly_directory_native
