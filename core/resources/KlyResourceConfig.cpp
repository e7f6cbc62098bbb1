/*
 * Reads the configuration in two stages. parse first walks the block table and notes where the
 * type and resource blocks lie, then checks the types and after them the records, which refer to
 * the types. The accessors work out the same addresses again and test only their index against the
 * counts, which are set once a block has passed. Nothing is copied, so the bytes given to parse
 * must stay mapped while the reader or a pointer from it is in use.
 */
#include "KlyResourceConfig.h"

#include <string.h>

#include "io/KlyByteReader.h"

namespace {

using kly::utils::io::ByteReader;

// The fields of the 28-byte header that are read.
struct ConfigHeader
{
    unsigned char magic[4];
    uint16_t byteOrderMark;
    uint16_t blockCount;
};

uint16_t const kByteOrderMark = 0xFEFFu;
unsigned const kByteOrderMarkOffset = 8;
unsigned const kBlockCountOffset = 10;
unsigned const kTripleSize = 6;

enum BlockKind
{
    KindTypes = 0,
    KindResources = 1
};

// Needs a file longer than the header, which parse has made sure of: the copy of the magic has no
// length check of its own.
ConfigHeader readHeader(ByteReader const& file)
{
    ConfigHeader header;
    memcpy(header.magic, file.data(), sizeof header.magic);
    header.byteOrderMark = 0;
    header.blockCount = 0;
    file.readU16At(kByteOrderMarkOffset, header.byteOrderMark);
    file.readU16At(kBlockCountOffset, header.blockCount);
    return header;
}

// A 32-bit word at an offset that parse has checked.
uint32_t wordAt(ByteReader const& file, uint64_t offset)
{
    uint32_t value = 0;
    file.readU32At(static_cast<size_t>(offset), value);
    return value;
}

uint16_t halfAt(ByteReader const& file, uint64_t offset)
{
    uint16_t value = 0;
    file.readU16At(static_cast<size_t>(offset), value);
    return value;
}

} // namespace

KlyResourceConfig::KlyResourceConfig()
{
    reset();
}

void KlyResourceConfig::reset()
{
    m_data = nullptr;
    m_size = 0;
    m_types = Block();
    m_resources = Block();
    m_typeCount = 0;
    m_recordCount = 0;
}

KlyResourceConfig::Result KlyResourceConfig::parse(unsigned char const* data, unsigned size,
                                                   char const*& message)
{
    reset();
    message = nullptr;
    // A file of exactly 28 bytes is refused too, even if its block count would be 0.
    if (data == nullptr || size <= HeaderSize)
    {
        message = "No header found in file";
        return NoHeader;
    }
    ByteReader file(data, size);
    ConfigHeader const header = readHeader(file);
    if (memcmp(header.magic, "KLYR", 4) != 0)
    {
        message = "Wrong file format";
        return WrongFormat;
    }
    // A file written in the other byte order gives 0xFFFE here, and its counts and offsets would
    // be just as swapped.
    if (header.byteOrderMark != kByteOrderMark)
    {
        message = "Wrong endianness";
        return WrongEndianness;
    }
    m_data = data;
    m_size = size;

    file.seek(HeaderSize);
    for (unsigned i = 0; i < header.blockCount; ++i)
    {
        uint8_t kind = 0;
        uint32_t count = 0;
        uint32_t offset = 0;
        // The first entry has its kind at 28, count at 32 and offset at 36, so the next one starts
        // at 40. The align before the count skips the three bytes after the kind.
        if (!file.align(4) || !file.readU8(kind) || !file.align(4) || !file.readU32(count) ||
            !file.readU32(offset))
        {
            reset();
            message = "block table runs past the end of the file";
            return Malformed;
        }
        Block* block = nullptr;
        if (kind == KindTypes)
        {
            // There is one slot for each kind, so a second block would silently replace the first.
            if (m_types.present)
            {
                reset();
                message = "two resource type blocks found";
                return TwoTypeBlocks;
            }
            block = &m_types;
        }
        else if (kind == KindResources)
        {
            if (m_resources.present)
            {
                reset();
                message = "two resource blocks found";
                return TwoResourceBlocks;
            }
            block = &m_resources;
        }
        else
        {
            // The fields of an unknown kind have been read by now, so the next entry still starts
            // at the right place.
            continue;
        }
        block->present = true;
        block->count = count;
        block->offset = offset;
    }
    // Types go first because checkRecords compares type ids with m_typeCount, which checkTypes
    // sets. Without a type block that count is 0, and a record with even one triple is refused.
    if (!checkTypes(message) || !checkRecords(message))
    {
        reset();
        return Malformed;
    }
    return Ok;
}

bool KlyResourceConfig::checkBody(Block& block) const
{
    // u32 base and count offsets.
    ByteReader file(m_data, m_size);
    ByteReader body;
    // A block of 3 entries needs 4 + 3 * 4 = 16 bytes. The product is taken in 64 bits because a
    // count of 0x40000000 would wrap to 0 in 32 bits and pass. This check also bounds the loops
    // over the entries by the file size.
    if (!file.subSpan(block.offset, 4u + static_cast<uint64_t>(block.count) * 4u, body))
        return false;
    body.readU32(block.base);
    return true;
}

uint32_t KlyResourceConfig::entryOffset(Block const& block, unsigned index) const
{
    // The 4 skips the base: in a block at offset 40, entry 2 has its offset stored at 40 + 4 + 8 =
    // 52. checkBody must have passed for the block.
    return wordAt(ByteReader(m_data, m_size), block.offset + 4ull + index * 4ull);
}

bool KlyResourceConfig::checkTypes(char const*& message)
{
    if (!m_types.present)
        return true;
    if (m_types.count > MaxTypes)
    {
        message = "too many resource types";
        return false;
    }
    if (!checkBody(m_types))
    {
        message = "resource type block runs past the end of the file";
        return false;
    }
    for (unsigned i = 0; i < m_types.count; ++i)
    {
        // Base and entry offset are both 32-bit values from the file, so their sum needs 64 bits
        // to be compared with the file size without wrapping.
        uint64_t at = static_cast<uint64_t>(m_types.base) + entryOffset(m_types, i);
        char const* name = nullptr;
        size_t length = 0;
        if (!ByteReader(m_data, m_size).textAt(at, name, length))
        {
            message = "resource type name outside the file or without terminator";
            return false;
        }
    }
    m_typeCount = m_types.count;
    return true;
}

bool KlyResourceConfig::checkRecords(char const*& message)
{
    if (!m_resources.present)
        return true;
    if (!checkBody(m_resources))
    {
        message = "resource block runs past the end of the file";
        return false;
    }
    ByteReader file(m_data, m_size);
    for (unsigned i = 0; i < m_resources.count; ++i)
    {
        uint64_t record = static_cast<uint64_t>(m_resources.base) + entryOffset(m_resources, i);
        ByteReader rest;
        uint16_t n = 0;
        // The length is everything from the record to the end of the file. A record at 120 in a
        // file of 100 bytes gets length 0 instead of a wrapped difference, and the read of n
        // cannot succeed.
        if (!file.subSpan(record, m_size - (record < m_size ? record : m_size), rest) || !rest.readU16(n))
        {
            message = "resource record outside the file";
            return false;
        }
        // With n = 2 the table ends at 2 + 6 * 2 = 14, the lowest offset a data block may have.
        uint64_t tableEnd = 2u + static_cast<uint64_t>(kTripleSize) * n;
        // Once the whole table is known to fit, the three reads for each triple below need no
        // check of their results.
        if (!rest.fits(n, kTripleSize))
        {
            message = "resource record runs past the end of the file";
            return false;
        }
        for (unsigned j = 0; j < n; ++j)
        {
            uint16_t typeId = 0;
            uint16_t offset = 0;
            uint16_t blockSize = 0;
            rest.readU16(typeId);
            rest.readU16(offset);
            rest.readU16(blockSize);
            if (typeId >= m_typeCount)
            {
                message = "resource record names a type that the file does not have";
                return false;
            }
            // An empty block has no bytes to place, so its offset is not checked; getTriple
            // returns null for it and ignores the offset as well.
            if (blockSize == 0)
                continue;
            // rest reaches to the end of the file, so a block is bounded by the file and not by
            // the start of another record.
            if (offset < tableEnd || !rest.contains(offset, blockSize))
            {
                message = "resource data block outside its record";
                return false;
            }
        }
    }
    m_recordCount = m_resources.count;
    return true;
}

char const* KlyResourceConfig::getTypeName(unsigned index) const
{
    if (index >= m_typeCount)
        return nullptr;
    return reinterpret_cast<char const*>(m_data + m_types.base + entryOffset(m_types, index));
}

unsigned KlyResourceConfig::getTripleCount(unsigned record) const
{
    if (record >= m_recordCount)
        return 0;
    return halfAt(ByteReader(m_data, m_size), static_cast<uint64_t>(m_resources.base) + entryOffset(m_resources, record));
}

bool KlyResourceConfig::getTriple(unsigned record, unsigned j, unsigned short& typeId,
                                  unsigned char const*& block, unsigned& blockSize) const
{
    // A record index out of range is caught here too, because its triple count is 0.
    if (j >= getTripleCount(record))
        return false;
    ByteReader file(m_data, m_size);
    uint64_t base = static_cast<uint64_t>(m_resources.base) + entryOffset(m_resources, record);
    // Triple 1 starts 2 + 6 = 8 bytes into the record: type id at 8, data offset at 10, size at
    // 12.
    uint64_t triple = base + 2u + static_cast<uint64_t>(kTripleSize) * j;
    typeId = halfAt(file, triple);
    blockSize = halfAt(file, triple + 4);
    block = blockSize == 0 ? nullptr : m_data + base + halfAt(file, triple + 2);
    return true;
}
