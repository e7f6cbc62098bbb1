#ifndef KLY_RESOURCE_CONFIG_WRITER_H
#define KLY_RESOURCE_CONFIG_WRITER_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// Writes resource configuration files ("KLYR") for the tests of the
// resourcer: a 28-byte header, a block table and block bodies whose entries
// are type names (kind 0) or resource records (kind 1).
class ResourceConfigWriter
{
public:
    struct Triple
    {
        uint16_t typeId;
        std::vector<uint8_t> data;
    };

    struct Block
    {
        uint8_t kind;
        // The entries' bytes; each lands at its own offset from the base.
        std::vector<std::vector<uint8_t>> entries;
    };

    ResourceConfigWriter() : m_byteOrderMark(0xFEFF), m_tag("KLYR") {}

    // The type block (made on first use, first in the table) gets a name.
    // Returns the type id.
    uint16_t addType(std::string const& name);
    // The resource block (made on first use) gets a record. Returns the
    // handle.
    uint32_t addRecord(std::vector<Triple> const& triples);
    // Any block, in table order after those made so far.
    void addBlock(Block const& block) { m_blocks.push_back(block); }
    std::vector<Block>& blocks() { return m_blocks; }

    void setByteOrderMark(uint16_t mark) { m_byteOrderMark = mark; }
    void setTag(std::string const& tag) { m_tag = tag; }

    std::vector<uint8_t> bytes() const;
    bool writeFile(std::string const& path) const;

    // Where things land in bytes(): the block table entry of block i and its
    // body (u32 base, then the u32 entry offsets).
    static unsigned tableEntryOffset(unsigned block) { return 28 + 12 * block; }
    unsigned bodyOffset(unsigned block) const;
    // The position of entry j of block i.
    unsigned entryOffset(unsigned block, unsigned entry) const;

    // A record's bytes: u16 n, the triples, then the data blocks (each at a
    // 4-aligned offset from the record).
    static std::vector<uint8_t> recordBytes(std::vector<Triple> const& triples);

private:
    int findBlock(uint8_t kind) const;
    // Lays out the file; fills the offsets of bodies and entries.
    std::vector<uint8_t> layout(std::vector<unsigned>* bodies, std::vector<std::vector<unsigned>>* entries) const;

    std::vector<Block> m_blocks;
    uint16_t m_byteOrderMark;
    std::string m_tag;
};

// Writes the attribute block of one resource: a presence byte and a u16
// offset per attribute, then the values, each at the alignment its reader
// expects (4 for integers, counts and event ids).
class AttributeBlockWriter
{
public:
    explicit AttributeBlockWriter(unsigned count) : m_values(count), m_present(count, 0) {}

    AttributeBlockWriter& text(unsigned i, std::string const& value);
    AttributeBlockWriter& integer(unsigned i, uint32_t value);
    AttributeBlockWriter& eventId(unsigned i, uint32_t a, uint32_t b, bool flag);
    AttributeBlockWriter& datapoolId(unsigned i, uint32_t value) { return integer(i, value); }
    AttributeBlockWriter& integerList(unsigned i, std::vector<uint32_t> const& values);
    AttributeBlockWriter& textList(unsigned i, std::vector<std::string> const& values);
    // Marks an attribute present whose value is missing (offset 0 beyond
    // the block's end when it is the last).
    AttributeBlockWriter& presentOnly(unsigned i);

    std::vector<uint8_t> bytes() const;

private:
    // A value's pieces: 'u' a 4-aligned u32, 'b' a byte, 't' a text with
    // its terminator.
    struct Piece
    {
        char kind;
        uint32_t number;
        std::string text;
    };

    std::vector<std::vector<Piece>> m_values;
    std::vector<uint8_t> m_present;
};

} // namespace klytest

#endif
