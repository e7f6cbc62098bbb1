#include "romfs/KlyRomFS.h"

#include <stdint.h>
#include <string.h>

#include "io/KlyByteReader.h"
#include "path/KlyPath.h"
#include "pd/KlyPathPD.h"

namespace {

unsigned const kHeaderSize = 16;
// Longest chain of hard links that is followed; a longer one (or a cycle)
// ends as "not found".
unsigned const kMaxHardLinks = 32;

enum EntryType
{
    TypeHardLink = 0,
    TypeDirectory = 1,
    TypeFile = 2
};

char const kMagic[8] = {'-', 'r', 'o', 'm', '1', 'f', 's', '-'};

// Byte count of the character a byte leads (1 to 4) or 0 when it cannot
// start one; the classes of the String type.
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

bool isValidUTF8(unsigned char const* p, unsigned length)
{
    unsigned i = 0;
    while (i < length)
    {
        unsigned c = leadClass(p[i]);
        if (c == 0 || length - i < c)
            return false;
        for (unsigned k = 1; k < c; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += c;
    }
    return true;
}

// Read access to one image. Every accessor checks that what it reads lies
// inside the image, through the byte reader; header words are big-endian.
class ImageView
{
public:
    ImageView(unsigned char const* data, unsigned size) : m_image(data, size) {}

    // A header that lies wholly inside the image.
    bool isValid(uint32_t offset) const { return offset != 0 && m_image.contains(offset, kHeaderSize); }

    // The following fields require a valid header (an invalid one reads 0).
    uint32_t next(uint32_t offset) const { return word(offset) & ~15u; }
    unsigned type(uint32_t offset) const { return word(offset) & 7u; }
    uint32_t spec(uint32_t offset) const { return word(offset + 4ull) & ~15u; }
    uint32_t sizeField(uint32_t offset) const { return word(offset + 8ull); }

    // The header's name when it ends inside the image.
    char const* name(uint32_t offset, unsigned& length) const
    {
        char const* text = nullptr;
        size_t n = 0;
        if (!m_image.textAt(static_cast<uint64_t>(offset) + kHeaderSize, text, n))
            return nullptr;
        length = static_cast<unsigned>(n);
        return text;
    }

    bool nameEquals(uint32_t offset, char const* text, unsigned length) const
    {
        uint64_t start = static_cast<uint64_t>(offset) + kHeaderSize;
        // The name and its terminator must lie inside the image.
        if (!m_image.contains(start, length + 1ull))
            return false;
        unsigned char const* at = m_image.data() + start;
        return memcmp(at, text, length) == 0 && at[length] == 0;
    }

    // A regular file's data when it lies wholly inside the image.
    unsigned char const* fileData(uint32_t offset, unsigned& size) const
    {
        unsigned length = 0;
        if (name(offset, length) == nullptr)
            return nullptr;
        uint64_t start = static_cast<uint64_t>(offset) + kHeaderSize + ((length + 16ull) & ~15ull);
        uint64_t bytes = sizeField(offset);
        if (!m_image.contains(start, bytes))
            return nullptr;
        size = static_cast<unsigned>(bytes);
        return m_image.data() + start;
    }

    // Bound of any walk along next links: an acyclic list visits every
    // 16-byte offset at most once.
    unsigned maxSteps() const { return static_cast<unsigned>(m_image.size() / kHeaderSize + 1); }

    // Follows hard links from offset to the first entry that is not one;
    // 0 for a broken or too long chain.
    uint32_t followLinks(uint32_t offset) const
    {
        for (unsigned i = 0; i <= kMaxHardLinks; ++i)
        {
            if (!isValid(offset))
                return 0;
            if (type(offset) != TypeHardLink)
                return offset;
            offset = spec(offset);
        }
        return 0;
    }

    // The entry named text in the directory at offset; 0 when there is none.
    uint32_t findChild(uint32_t directory, char const* text, unsigned length) const
    {
        if (!isValid(directory) || type(directory) != TypeDirectory)
            return 0;
        uint32_t entry = spec(directory);
        for (unsigned steps = maxSteps(); entry != 0 && steps > 0; --steps)
        {
            if (!isValid(entry))
                return 0;
            unsigned t = type(entry);
            if (t <= TypeFile && nameEquals(entry, text, length))
                return t == TypeHardLink ? followLinks(spec(entry)) : entry;
            entry = next(entry);
        }
        return 0;
    }

private:
    uint32_t word(uint64_t offset) const
    {
        uint32_t value = 0;
        if (!m_image.readU32BEAt(offset, value))
            return 0;
        return value;
    }

    kly::utils::io::ByteReader m_image;
};

// The entries of one directory inside an image, "." and ".." left out.
// Names are borrowed from the image.
class KlyRomFSPathRange : public KlyFSPathRange
{
public:
    KlyRomFSPathRange(unsigned char const* data, unsigned size, uint32_t first,
                      kly::container::String const& pattern)
        : m_image(data, size), m_entry(first), m_steps(m_image.maxSteps()), m_pattern(pattern)
    {
        settle();
    }

    bool empty() const override { return m_entry == 0; }
    bool isValid() const override { return m_entry != 0; }
    void popFront() override
    {
        if (m_entry == 0)
            return;
        m_entry = m_image.next(m_entry);
        settle();
    }
    kly::container::String const& front() const override { return m_name; }

private:
    // Moves to the first entry from m_entry on that is listed.
    void settle()
    {
        m_name.clear();
        while (m_entry != 0)
        {
            if (m_steps == 0 || !m_image.isValid(m_entry))
            {
                m_entry = 0;
                break;
            }
            --m_steps;
            unsigned length = 0;
            char const* n = m_image.name(m_entry, length);
            if (n != nullptr && length != 0 && isListed(n, length))
            {
                m_name.occupyData(const_cast<char*>(n), true);
                return;
            }
            m_entry = m_image.next(m_entry);
        }
    }

    bool isListed(char const* n, unsigned length) const
    {
        if (n[0] == '.' && (length == 1 || (length == 2 && n[1] == '.')))
            return false;
        // A name that is not valid UTF-8 cannot be named by a path.
        if (!isValidUTF8(reinterpret_cast<unsigned char const*>(n), length))
            return false;
        return m_pattern.isEmpty() || KlyRomFS::matchPattern(m_pattern.getUTF8(), n);
    }

    ImageView m_image;
    uint32_t m_entry;
    unsigned m_steps;
    kly::container::String m_pattern;
    kly::container::String m_name;
};

} // namespace

KlyRomFS::KlyRomFS() : m_data(nullptr), m_size(0), m_root(0)
{
}

KlyRomFS::KlyRomFS(void const* data, unsigned size) : m_data(nullptr), m_size(0), m_root(0)
{
    open(data, size);
}

KlyRomFS::~KlyRomFS()
{
    // An image that goes away leaves the overlay list first, and only after
    // every walk that may stand on it has ended.
    kly_osal_fs_del_overlay(this);
}

bool KlyRomFS::open(void const* data, unsigned size)
{
    close();
    unsigned char const* bytes = static_cast<unsigned char const*>(data);
    kly::utils::io::ByteReader image(bytes, size);
    unsigned char magic[sizeof(kMagic)];
    if (bytes == nullptr || size < kHeaderSize || !image.readBytes(magic, sizeof magic) ||
        memcmp(magic, kMagic, sizeof(kMagic)) != 0)
        return false;
    // The volume name follows the superblock in 16-byte blocks; the last
    // block ends with its terminator.
    uint64_t offset = kHeaderSize;
    uint8_t last = 0;
    do
        offset += kHeaderSize;
    while (image.readU8At(static_cast<size_t>(offset - 1), last) && last != 0);
    if (offset > size || !ImageView(bytes, size).isValid(static_cast<uint32_t>(offset)))
        return false;
    m_data = bytes;
    m_size = size;
    m_root = static_cast<unsigned>(offset);
    return true;
}

void KlyRomFS::close()
{
    m_data = nullptr;
    m_size = 0;
    m_root = 0;
}

unsigned KlyRomFS::resolve(KlyPath const& path) const
{
    if (m_root == 0)
        return 0;
    if (!path.hasParent())
        return m_root;
    ImageView image(m_data, m_size);
    char const* text = path.getString().getUTF8();
    // Skip the root: the drive on Windows, the leading '/' on the device.
    char const* p = strchr(text, KlyPathPD::Separator);
    if (p == nullptr)
        return 0;
    ++p;
    uint32_t entry = m_root;
    while (*p != 0)
    {
        char const* end = strchr(p, KlyPathPD::Separator);
        unsigned length = end != nullptr ? static_cast<unsigned>(end - p) : static_cast<unsigned>(strlen(p));
        entry = image.findChild(entry, p, length);
        if (entry == 0)
            return 0;
        p += length;
        if (*p != 0)
            ++p;
    }
    return entry;
}

unsigned char const* KlyRomFS::getFile(KlyPath const& path, unsigned* size) const
{
    if (size != nullptr)
        *size = 0;
    uint32_t entry = resolve(path);
    if (entry == 0)
        return nullptr;
    ImageView image(m_data, m_size);
    if (image.type(entry) != TypeFile)
        return nullptr;
    unsigned bytes = 0;
    unsigned char const* data = image.fileData(entry, bytes);
    if (data != nullptr && size != nullptr)
        *size = bytes;
    return data;
}

bool KlyRomFS::isExisting(KlyPath const& path) const
{
    return resolve(path) != 0;
}

bool KlyRomFS::isFile(KlyPath const& path) const
{
    uint32_t entry = resolve(path);
    return entry != 0 && ImageView(m_data, m_size).type(entry) == TypeFile;
}

bool KlyRomFS::isDirectory(KlyPath const& path) const
{
    uint32_t entry = resolve(path);
    return entry != 0 && ImageView(m_data, m_size).type(entry) == TypeDirectory;
}

kly::UniquePtr<KlyFSPathRange> KlyRomFS::opendir(KlyPath const& directory,
                                                 kly::container::String const& pattern) const
{
    uint32_t first = 0;
    uint32_t entry = resolve(directory);
    ImageView image(m_data, m_size);
    if (entry != 0 && image.type(entry) == TypeDirectory)
        first = image.spec(entry);
    return kly::makeUnique<KlyRomFSPathRange>(m_data, m_size, first, pattern);
}

bool KlyRomFS::matchPattern(char const* pattern, char const* name)
{
    if (pattern == nullptr || name == nullptr)
        return false;
    char const* p = pattern;
    char const* s = name;
    bool match = true;
    while (*p != 0 && match && *s != 0)
    {
        if (*p == '?')
        {
            ++s;
        }
        else if (*p == '*')
        {
            ++s;
            while (*s != 0 && *s != p[1])
                ++s;
        }
        else if (*p == *s)
        {
            ++s;
        }
        else
        {
            match = false;
        }
        ++p;
    }
    if (match)
        while (*p == '*')
            ++p;
    return match && *p == 0 && *s == 0;
}
