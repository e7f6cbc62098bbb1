/*
 * Builds a KDBG image in memory from ids and strings queued beforehand, and can save it to disk.
 * The add functions only store their input; bytes() lays everything out and goes back to fill in
 * offsets once they are known. It also refreshes the mutable offsets behind the accessors, so
 * those describe the latest bytes() or writeFile() call, not later additions. Words are
 * little-endian and offsets count from the start of the image.
 */
#include "KlyKdbgWriter.h"

#include <stdio.h>

namespace klytest {

namespace {

void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already exist, because b is not grown; bytes() makes the room
// first.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void pad4(std::vector<uint8_t>& b)
{
    while (b.size() % 4 != 0)
        b.push_back(0);
}

} // namespace

uint32_t KdbgWriter::addId(std::vector<Record> const& records)
{
    Id id;
    id.records = records;
    m_ids.push_back(id);
    return static_cast<uint32_t>(m_ids.size());
}

uint32_t KdbgWriter::addRawId(uint32_t tableWord)
{
    Id id;
    id.raw = true;
    id.tableWord = tableWord;
    m_ids.push_back(id);
    return static_cast<uint32_t>(m_ids.size());
}

// Unlike ids, strings are numbered from 0, and equal texts get separate entries.
uint32_t KdbgWriter::addString(std::string const& text)
{
    m_strings.push_back(text);
    return static_cast<uint32_t>(m_strings.size() - 1);
}

KdbgWriter::Record KdbgWriter::text(std::string const& t)
{
    Record r;
    r.kind = 0;
    r.data.assign(t.begin(), t.end());
    r.data.push_back(0);
    return r;
}

KdbgWriter::Record KdbgWriter::words(uint32_t kind, std::vector<uint32_t> const& values)
{
    Record r;
    r.kind = kind;
    for (uint32_t v : values)
        put32(r.data, v);
    return r;
}

KdbgWriter::Record KdbgWriter::location(uint32_t first, uint32_t second)
{
    return words(1, {first, second});
}

// The first word counts entries, not words: {{10, 3, 5}, {20, 4, 1}} becomes 2, 10, 3, 5, 20, 4,
// 1.
KdbgWriter::Record KdbgWriter::positions(std::vector<std::vector<uint32_t>> const& entries)
{
    std::vector<uint32_t> v{static_cast<uint32_t>(entries.size())};
    for (auto const& e : entries)
        v.insert(v.end(), e.begin(), e.end());
    return words(2, v);
}

KdbgWriter::Record KdbgWriter::properties(std::vector<uint32_t> const& stringIndices)
{
    std::vector<uint32_t> v{static_cast<uint32_t>(stringIndices.size())};
    v.insert(v.end(), stringIndices.begin(), stringIndices.end());
    return words(3, v);
}

std::vector<uint8_t> KdbgWriter::bytes() const
{
    std::vector<uint8_t> out(magic.begin(), magic.end());
    // Keeps the magic at four bytes: a shorter one is zero-filled, a longer one cut.
    out.resize(4, 0);
    put32(out, static_cast<uint32_t>(m_ids.size()));
    put32(out, static_cast<uint32_t>(m_strings.size()));
    put32(out, 0);  // string table, below
    out.resize(16 + 4 * m_ids.size(), 0);
    m_listOffsets.assign(m_ids.size(), 0);
    m_dataOffsets.assign(m_ids.size(), {});
    for (size_t i = 0; i < m_ids.size(); ++i)
    {
        Id const& id = m_ids[i];
        if (id.raw)
        {
            set32(out, 16 + 4 * i, id.tableWord);
            // A raw id writes no list and its m_dataOffsets entry stays empty, so
            // recordDataOffset() throws for it.
            m_listOffsets[i] = id.tableWord;
            continue;
        }
        pad4(out);
        // For a single id this is 16 + 4 = 20; its first record then has kind at 24, length at 28
        // and data at 32 plus leading.
        uint32_t list = static_cast<uint32_t>(out.size());
        m_listOffsets[i] = list;
        set32(out, 16 + 4 * i, list);
        put32(out, static_cast<uint32_t>(id.records.size()));
        for (Record const& r : id.records)
        {
            pad4(out);
            put32(out, r.kind);
            uint32_t length = static_cast<uint32_t>(r.data.size() + r.leading);
            // An override changes only this word; all the data bytes still follow.
            put32(out, r.lengthOverride >= 0 ? static_cast<uint32_t>(r.lengthOverride) : length);
            out.resize(out.size() + r.leading, 0);
            m_dataOffsets[i].push_back(static_cast<uint32_t>(out.size()));
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
    }
    pad4(out);
    m_stringTable = static_cast<uint32_t>(out.size());
    set32(out, 12, m_stringTable);
    out.resize(out.size() + 4 * m_strings.size(), 0);
    for (size_t i = 0; i < m_strings.size(); ++i)
    {
        set32(out, m_stringTable + 4 * i, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), m_strings[i].begin(), m_strings[i].end());
        out.push_back(0);
    }
    return out;
}

bool KdbgWriter::writeFile(std::string const& path) const
{
    std::vector<uint8_t> b = bytes();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // Closing first releases the file even after a short write, and a failed final flush also
    // gives false.
    return fclose(f) == 0 && ok;
}

} // namespace klytest
