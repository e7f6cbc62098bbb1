#include "KlyResourceConfig.h"

#include <string.h>

namespace {

uint32_t readU32(unsigned char const* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t readU16(unsigned char const* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint64_t align4(uint64_t position)
{
    return (position + 3u) & ~static_cast<uint64_t>(3u);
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
    if (data == nullptr || size <= HeaderSize)
    {
        message = "No header found in file";
        return NoHeader;
    }
    if (memcmp(data, "KLYR", 4) != 0)
    {
        message = "Wrong file format";
        return WrongFormat;
    }
    if (readU16(data + 8) != 0xFEFFu)
    {
        message = "Wrong endianness";
        return WrongEndianness;
    }
    m_data = data;
    m_size = size;

    unsigned blocks = readU16(data + 10);
    uint64_t position = HeaderSize;
    for (unsigned i = 0; i < blocks; ++i)
    {
        position = align4(position);
        if (position + 1 > size || align4(position + 1) + 8 > size)
        {
            reset();
            message = "block table runs past the end of the file";
            return Malformed;
        }
        unsigned kind = data[position];
        position = align4(position + 1);
        uint32_t count = readU32(data + position);
        uint32_t offset = readU32(data + position + 4);
        position += 8;
        Block* block = nullptr;
        if (kind == 0)
        {
            if (m_types.present)
            {
                reset();
                message = "two resource type blocks found";
                return TwoTypeBlocks;
            }
            block = &m_types;
        }
        else if (kind == 1)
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
            continue;
        }
        block->present = true;
        block->count = count;
        block->offset = offset;
    }
    if (!checkTypes(message) || !checkRecords(message))
    {
        reset();
        return Malformed;
    }
    return Ok;
}

bool KlyResourceConfig::checkBody(Block& block) const
{
    // u32 base and count offsets, in 64-bit arithmetic so that no sum wraps.
    uint64_t end = static_cast<uint64_t>(block.offset) + 4u + static_cast<uint64_t>(block.count) * 4u;
    if (end > m_size)
        return false;
    block.base = readU32(m_data + block.offset);
    return true;
}

uint32_t KlyResourceConfig::entryOffset(Block const& block, unsigned index) const
{
    return readU32(m_data + block.offset + 4u + index * 4u);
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
        uint64_t at = static_cast<uint64_t>(m_types.base) + entryOffset(m_types, i);
        if (at >= m_size || memchr(m_data + at, 0, m_size - static_cast<unsigned>(at)) == nullptr)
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
    for (unsigned i = 0; i < m_resources.count; ++i)
    {
        uint64_t record = static_cast<uint64_t>(m_resources.base) + entryOffset(m_resources, i);
        if (record + 2 > m_size)
        {
            message = "resource record outside the file";
            return false;
        }
        unsigned n = readU16(m_data + record);
        uint64_t tableEnd = 2u + 6u * static_cast<uint64_t>(n);
        if (record + tableEnd > m_size)
        {
            message = "resource record runs past the end of the file";
            return false;
        }
        for (unsigned j = 0; j < n; ++j)
        {
            unsigned char const* triple = m_data + record + 2 + 6 * j;
            unsigned typeId = readU16(triple);
            unsigned offset = readU16(triple + 2);
            unsigned blockSize = readU16(triple + 4);
            if (typeId >= m_typeCount)
            {
                message = "resource record names a type that the file does not have";
                return false;
            }
            if (blockSize == 0)
                continue;
            if (offset < tableEnd || record + offset + blockSize > m_size)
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
    return readU16(m_data + m_resources.base + entryOffset(m_resources, record));
}

bool KlyResourceConfig::getTriple(unsigned record, unsigned j, unsigned short& typeId,
                                  unsigned char const*& block, unsigned& blockSize) const
{
    if (j >= getTripleCount(record))
        return false;
    unsigned char const* base = m_data + m_resources.base + entryOffset(m_resources, record);
    unsigned char const* triple = base + 2 + 6 * j;
    typeId = readU16(triple);
    blockSize = readU16(triple + 4);
    block = blockSize == 0 ? nullptr : base + readU16(triple + 2);
    return true;
}
