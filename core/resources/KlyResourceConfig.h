#ifndef KLY_RESOURCE_CONFIG_H
#define KLY_RESOURCE_CONFIG_H

#include <stdint.h>

// Reader of a resource configuration file ("KLYR"), used in place in its
// read-only mapping. parse checks the whole file before anything of it is
// used: every block body, entry offset, type name, record and data block
// must lie inside the file, every record's data types must be types of the
// file, and at most 65534 types are accepted. Afterwards the accessors read
// without further checks.
//
// Layout (little-endian): a 28-byte header ("KLYR", 4 bytes not read, the
// byte-order mark 0xFEFF, the u16 block count, 16 bytes not read), then the
// block table from offset 28, one entry per block at a 4-aligned position:
// kind (1 byte; 0 types, 1 resources, others skipped), count (4) and offset
// (4), each field aligned to 4. A block body is a u32 base and count u32
// entry offsets; entry i lies at base + offset i. A type entry is a
// NUL-terminated name; a resource entry is a record: u16 n, then n triples
// {u16 type id, u16 data offset, u16 data size}, the offset counted from the
// record, the data following the triple table inside the file.
class KlyResourceConfig
{
public:
    enum Result
    {
        Ok = 0,
        NoHeader,
        WrongFormat,
        WrongEndianness,
        TwoResourceBlocks,
        TwoTypeBlocks,
        Malformed
    };

    static unsigned const HeaderSize = 28;
    static unsigned const MaxTypes = 65534;

    KlyResourceConfig();

    // Checks the file; on any result but Ok the reader holds nothing and
    // message tells why.
    Result parse(unsigned char const* data, unsigned size, char const*& message);

    unsigned getTypeCount() const { return m_typeCount; }
    char const* getTypeName(unsigned index) const;
    unsigned getRecordCount() const { return m_recordCount; }
    unsigned getTripleCount(unsigned record) const;
    // Triple j of a record: its type id and data block.
    bool getTriple(unsigned record, unsigned j, unsigned short& typeId, unsigned char const*& block,
                   unsigned& blockSize) const;

private:
    struct Block
    {
        bool present;
        uint32_t count;
        uint32_t offset;
        uint32_t base;
    };

    uint32_t entryOffset(Block const& block, unsigned index) const;
    bool checkBody(Block& block) const;
    bool checkTypes(char const*& message);
    bool checkRecords(char const*& message);
    void reset();

    unsigned char const* m_data;
    unsigned m_size;
    Block m_types;
    Block m_resources;
    unsigned m_typeCount;
    unsigned m_recordCount;
};

#endif
