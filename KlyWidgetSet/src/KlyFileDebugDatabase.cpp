/*
 * Opens a debug database, from a mapped file or from bytes of the caller, and answers look-ups
 * straight from those bytes. Each open first closes what was open; readHeader then checks the
 * magic, the counts and the ends of both tables. A refused header leaves m_data null, and with
 * that the look-ups answer null or false. The typed look-ups go through lookup, which walks the
 * record list of an id, and read only the bytes it reports as available. Returned pointers point
 * into the mapped or borrowed bytes and last no longer than those.
 */
#include "KlyFileDebugDatabase.h"

#include <string.h>

#include "KlyPropertyContainerTrace.h"
#include "container/KlyString.h"
#include "io/KlyByteReader.h"
#include "trace/KlyTraceServer.h"

using kly::utils::io::ByteReader;

namespace {

// The id table follows the magic and the three header words.
uint64_t const IdTable = 16;

// Rounds up to a multiple of 4: 13 gives (13 + 3) & ~3 = 16, and 16 stays 16. The 64-bit sum keeps
// a table offset near the 32-bit limit from wrapping to a small one.
uint64_t alignedUp4(uint64_t offset)
{
    return (offset + 3) & ~static_cast<uint64_t>(3);
}

} // namespace

KlyFileDebugDatabase::KlyFileDebugDatabase()
    : m_data(nullptr), m_size(0), m_idCount(0), m_stringCount(0), m_stringTable(0)
{
}

KlyFileDebugDatabase::~KlyFileDebugDatabase()
{
    close();
}

// Runs at the start of every open too, so counts of an earlier database never outlive its bytes.
// Bytes given to openBytes are only forgotten, not freed.
void KlyFileDebugDatabase::close()
{
    m_file.close();
    m_data = nullptr;
    m_size = 0;
    m_idCount = 0;
    m_stringCount = 0;
    m_stringTable = 0;
}

uint32_t KlyFileDebugDatabase::open(KlyPath const& path)
{
    close();
    m_file.open(path);
    return mapped();
}

unsigned KlyFileDebugDatabase::open(char const* path)
{
    close();
    if (path == nullptr)
        return 0;
    m_file.open(path);
    return mapped();
}

unsigned KlyFileDebugDatabase::mapped()
{
    if (!m_file.isReady())
        return 0;
    m_data = m_file.data();
    m_size = m_file.size();
    unsigned count = readHeader();
    // Refusal shows in m_data, not in the count: a valid file without ids also returns 0, yet
    // stays mapped so that its strings can be read.
    if (m_data == nullptr)
        m_file.close();
    return count;
}

unsigned KlyFileDebugDatabase::openBytes(void const* data, size_t size)
{
    close();
    m_data = static_cast<unsigned char const*>(data);
    // A null pointer counts as zero bytes, whatever size came with it.
    m_size = data != nullptr ? size : 0;
    return readHeader();
}

unsigned KlyFileDebugDatabase::readHeader()
{
    ByteReader r(m_data, m_size);
    uint8_t magic[4] = {0, 0, 0, 0};
    uint32_t ids = 0, strings = 0, table = 0;
    bool ok = r.readU8(magic[0]) && r.readU8(magic[1]) && r.readU8(magic[2]) && r.readU8(magic[3]) &&
              memcmp(magic, "KDBG", 4) == 0 && r.readU32(ids) && r.readU32(strings) && r.readU32(table);
    if (!ok)
    {
        m_data = nullptr;
        m_size = 0;
        return 0;
    }
    // Both tables must lie inside the file: every later look-up of an id
    // or a string index below its count then stays inside it, also where
    // size_t has 32 bits and a huge count would wrap to another record.
    uint64_t idTableEnd = IdTable + 4 * static_cast<uint64_t>(ids);
    // For example, 3 ids end at 16 + 12 = 28; a table offset of 30 is aligned to 32, so 2 strings
    // end at 40.
    uint64_t stringTableEnd = alignedUp4(table) + 4 * static_cast<uint64_t>(strings);
    // Without strings the table offset is not checked, since getEntry then refuses each index
    // before it uses the offset.
    if (idTableEnd > m_size || (strings != 0 && stringTableEnd > m_size))
    {
        if (KLY_WidgetSDK.isEnabled(kly::tracing::TraceLevelError))
        {
            kly::container::String line("[KlyDebugDatabase::open] refused: the tables of ");
            line.append(ids);
            line.appendUTF8(" ids and ");
            line.append(strings);
            line.appendUTF8(" strings do not fit in a file of ");
            line.append(static_cast<uint64_t>(m_size));
            line.appendUTF8(" bytes");
            kly::tracing::TraceServer::trace(KLY_WidgetSDK, kly::tracing::TraceLevelError, line);
        }
        m_data = nullptr;
        m_size = 0;
        return 0;
    }
    m_idCount = ids;
    m_stringCount = strings;
    // Kept as read; getEntry aligns it again in the same way as the check above.
    m_stringTable = table;
    return ids;
}

void const* KlyFileDebugDatabase::lookup(unsigned id, unsigned kind, unsigned alignment)
{
    return lookup(id, kind, alignment, nullptr);
}

// The word at 16 + 4 * (id - 1) is the offset of the id's list: a record count, then records of
// kind, length and data. Ids start at 1, so id 3 is read at offset 24.
void const* KlyFileDebugDatabase::lookup(uint32_t id, uint32_t kind, uint32_t alignment, uint32_t* size)
{
    uint32_t ignored = 0;
    uint32_t& available = size != nullptr ? *size : ignored;
    // Zeroed before the first test, so that each null return reports 0 bytes.
    available = 0;
    if (m_data == nullptr || id == 0 || id > m_idCount)
        return nullptr;
    ByteReader r(m_data, m_size);
    uint32_t list = 0, records = 0;
    uint64_t word = IdTable + 4 * static_cast<uint64_t>(id - 1);  // inside the file: checked at open
    if (word > m_size || !r.readU32At(static_cast<size_t>(word), list) || !r.seek(list) || !r.align(4) ||
        !r.readU32(records))
        return nullptr;
    for (uint32_t i = 0; i < records; ++i)
    {
        uint32_t recordKind = 0, length = 0;
        if (!r.align(4) || !r.readU32(recordKind) || !r.align(4) || !r.readU32(length))
            return nullptr;
        if (recordKind == kind)
        {
            size_t start = r.position();
            // The length is held against the remaining bytes before it is added, because start +
            // length could wrap where size_t has 32 bits.
            size_t end = length <= r.remaining() ? start + length : m_size;  // a cut record ends with the file
            size_t data = start;
            // Alignment goes by the offset in the file, not by the address. With alignment 8, data
            // at 20 moves to 24; a record of 12 bytes ends at 32 and so leaves 8 available.
            if (alignment > 1 && data % alignment != 0)
            {
                size_t up = data + (alignment - data % alignment);
                if (up <= m_size)
                    data = up;
            }
            // Aligning can pass the end of a short record; the pointer is then not null, but 0
            // bytes are available.
            available = data <= end ? static_cast<uint32_t>(end - data) : 0;
            return m_data + data;
        }
        if (!r.skip(length))
            return nullptr;
    }
    return nullptr;
}

char const* KlyFileDebugDatabase::getEntry(uint32_t index)
{
    if (m_data == nullptr || index >= m_stringCount)
        return nullptr;
    ByteReader r(m_data, m_size);
    uint32_t offset = 0;
    char const* text = nullptr;
    size_t length = 0;
    uint64_t word = alignedUp4(m_stringTable) + 4 * static_cast<uint64_t>(index);  // inside the file: checked at open
    if (word > m_size || !r.readU32At(static_cast<size_t>(word), offset) ||
        !r.textAt(offset, text, length))
        return nullptr;
    return text;
}

char const* KlyFileDebugDatabase::lookupText(unsigned id)
{
    uint32_t available = 0;
    // The zero is searched only inside the record, so a text without an end does not run on into
    // the next one.
    void const* p = lookup(id, KLY_DEBUG_RECORD_TEXT, 1, &available);
    if (p == nullptr || memchr(p, 0, available) == nullptr)
        return nullptr;
    return static_cast<char const*>(p);
}

bool KlyFileDebugDatabase::lookupLocation(unsigned id, uint32_t& first, uint32_t& second)
{
    uint32_t available = 0;
    void const* p = lookup(id, KLY_DEBUG_RECORD_LOCATION, 8, &available);
    ByteReader r(p, available);
    // first may already be written when second is missing: use the outputs only after true.
    return p != nullptr && r.readU32(first) && r.readU32(second);
}

bool KlyFileDebugDatabase::lookupPosition(unsigned id, uint32_t position, uint32_t& line, uint32_t& column)
{
    uint32_t available = 0;
    void const* p = lookup(id, KLY_DEBUG_RECORD_POSITIONS, 4, &available);
    ByteReader r(p, available);
    uint32_t count = 0;
    if (p == nullptr || !r.readU32(count) || !r.fits(count, 12))
        return false;  // a count beyond the record is absent
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t at = 0, l = 0, c = 0;
        // These reads need no check, since fits has covered count entries of 12 bytes.
        r.readU32(at);
        r.readU32(l);
        r.readU32(c);
        if (at == position)
        {
            line = l;
            column = c;
            return true;
        }
    }
    return false;
}

char const* KlyFileDebugDatabase::lookupPropertyName(unsigned id, unsigned propertyIndex)
{
    uint32_t available = 0;
    void const* p = lookup(id, KLY_DEBUG_RECORD_PROPERTIES, 4, &available);
    ByteReader r(p, available);
    uint32_t count = 0, string = 0;
    // The 4 steps over the count word: property 2 is read at 4 + 8 = 12.
    if (p == nullptr || !r.readU32(count) || !r.fits(count, 4) || propertyIndex >= count ||
        !r.readU32At(4 + 4 * static_cast<size_t>(propertyIndex), string))
        return nullptr;
    return getEntry(string);
}
