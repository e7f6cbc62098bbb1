#ifndef KLY_KDBG_WRITER_H
#define KLY_KDBG_WRITER_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// Writes debug database files ("KDBG"): the header (magic, id count, string
// count, string-table offset), the id table, one record list per id and the
// string table with its strings. Ids count from 1.
class KdbgWriter
{
public:
    struct Record
    {
        uint32_t kind = 0;
        std::vector<uint8_t> data;
        // Length word instead of data.size() (-1: the real length).
        int64_t lengthOverride = -1;
        // Bytes written before the data inside the record (to place the
        // data at 8k + 4, say); counted in the length.
        unsigned leading = 0;
    };

    std::string magic = "KDBG";

    // A new id with its records; returns the id.
    uint32_t addId(std::vector<Record> const& records);
    // An id whose table word is value (for example past the end).
    uint32_t addRawId(uint32_t tableWord);
    uint32_t addString(std::string const& text);

    // Record data helpers.
    static Record text(std::string const& t);
    static Record location(uint32_t first, uint32_t second);
    static Record positions(std::vector<std::vector<uint32_t>> const& entries);  // {position, line, column}
    static Record properties(std::vector<uint32_t> const& stringIndices);
    static Record words(uint32_t kind, std::vector<uint32_t> const& values);

    std::vector<uint8_t> bytes() const;
    bool writeFile(std::string const& path) const;

    // After bytes(): offsets of the parts.
    uint32_t recordListOffset(uint32_t id) const { return m_listOffsets.at(id - 1); }
    uint32_t stringTableOffset() const { return m_stringTable; }
    // Data offset of record number i of an id (before alignment).
    uint32_t recordDataOffset(uint32_t id, unsigned i) const { return m_dataOffsets.at(id - 1).at(i); }

private:
    struct Id
    {
        bool raw = false;
        uint32_t tableWord = 0;
        std::vector<Record> records;
    };
    std::vector<Id> m_ids;
    std::vector<std::string> m_strings;
    mutable std::vector<uint32_t> m_listOffsets;
    mutable std::vector<std::vector<uint32_t>> m_dataOffsets;
    mutable uint32_t m_stringTable = 0;
};

} // namespace klytest

#endif
