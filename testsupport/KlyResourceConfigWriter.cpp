/*
 * Assembles resource configuration files and attribute blocks as little-endian byte vectors. Names
 * and records are kept as finished byte strings in m_blocks, and positions are worked out only
 * when layout() runs. The file's bytes and the offset queries both come from that routine, so they
 * agree as long as the writer does not change between the calls. Attribute blocks are gathered
 * separately, as pieces per attribute, and their bytes can serve as a triple's data.
 */
#include "KlyResourceConfigWriter.h"

#include <stdio.h>

namespace klytest {

namespace {

// Overwrites two bytes that must already exist in out and drops the bits above 16: 0xFEFF is
// stored as FF FE.
void putU16(std::vector<uint8_t>& out, unsigned at, uint32_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void putU32(std::vector<uint8_t>& out, unsigned at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void pad(std::vector<uint8_t>& out, unsigned alignment)
{
    while (out.size() % alignment != 0)
        out.push_back(0);
}

} // namespace

int ResourceConfigWriter::findBlock(uint8_t kind) const
{
    for (size_t i = 0; i < m_blocks.size(); ++i)
    {
        if (m_blocks[i].kind == kind)
            return static_cast<int>(i);
    }
    return -1;
}

uint16_t ResourceConfigWriter::addType(std::string const& name)
{
    int b = findBlock(0);
    if (b < 0)
    {
        // Inserting at the front moves the other blocks up by one, so block indices and references
        // taken from blocks() before the first type name no longer hold.
        m_blocks.insert(m_blocks.begin(), Block{0, {}});
        b = 0;
    }
    std::vector<uint8_t> entry(name.begin(), name.end());
    entry.push_back(0);
    m_blocks[b].entries.push_back(entry);
    return static_cast<uint16_t>(m_blocks[b].entries.size() - 1);
}

// Reserves the count and the 6-byte triples first, then appends the data and fills in each triple.
// One triple with 5 data bytes gives offset 8, size 5 and 13 bytes in all; with two triples the
// table ends at 14, so the first data starts at 16.
std::vector<uint8_t> ResourceConfigWriter::recordBytes(std::vector<Triple> const& triples)
{
    std::vector<uint8_t> out(2 + 6 * triples.size(), 0);
    putU16(out, 0, static_cast<uint32_t>(triples.size()));
    for (size_t j = 0; j < triples.size(); ++j)
    {
        unsigned offset = 0;
        if (!triples[j].data.empty())
        {
            // The alignment is relative to the record, and it holds in the file too because
            // layout() starts each entry on a multiple of 4.
            pad(out, 4);
            offset = static_cast<unsigned>(out.size());
            out.insert(out.end(), triples[j].data.begin(), triples[j].data.end());
        }
        putU16(out, 2 + 6 * static_cast<unsigned>(j), triples[j].typeId);
        putU16(out, 4 + 6 * static_cast<unsigned>(j), offset);
        putU16(out, 6 + 6 * static_cast<unsigned>(j), static_cast<uint32_t>(triples[j].data.size()));
    }
    return out;
}

uint32_t ResourceConfigWriter::addRecord(std::vector<Triple> const& triples)
{
    int b = findBlock(1);
    if (b < 0)
    {
        m_blocks.push_back(Block{1, {}});
        b = static_cast<int>(m_blocks.size() - 1);
    }
    m_blocks[b].entries.push_back(recordBytes(triples));
    return static_cast<uint32_t>(m_blocks[b].entries.size() - 1);
}

// Fills each table entry once its body's place is known. With a single type block holding "image",
// the table entry is at 28, the body at 40, and its base word says 48, where the name starts with
// offset 0. Another block lengthens the table by 12 and shifts all bodies. Either output pointer
// may be null.
std::vector<uint8_t> ResourceConfigWriter::layout(std::vector<unsigned>* bodies,
                                                  std::vector<std::vector<unsigned>>* entries) const
{
    std::vector<uint8_t> out(28, 0);
    for (size_t i = 0; i < 4 && i < m_tag.size(); ++i)
        out[i] = static_cast<uint8_t>(m_tag[i]);
    putU16(out, 8, m_byteOrderMark);
    putU16(out, 10, static_cast<uint32_t>(m_blocks.size()));
    out.resize(28 + 12 * m_blocks.size(), 0);
    for (size_t i = 0; i < m_blocks.size(); ++i)
    {
        Block const& block = m_blocks[i];
        pad(out, 4);
        unsigned body = static_cast<unsigned>(out.size());
        unsigned count = static_cast<unsigned>(block.entries.size());
        out.resize(out.size() + 4 + 4 * count, 0);
        pad(out, 4);
        unsigned base = static_cast<unsigned>(out.size());
        putU32(out, body, base);
        std::vector<unsigned> positions;
        for (unsigned j = 0; j < count; ++j)
        {
            pad(out, 4);
            unsigned at = static_cast<unsigned>(out.size());
            positions.push_back(at);
            putU32(out, body + 4 + 4 * j, at - base);
            out.insert(out.end(), block.entries[j].begin(), block.entries[j].end());
        }
        unsigned entry = 28 + 12 * static_cast<unsigned>(i);
        out[entry] = block.kind;
        putU32(out, entry + 4, count);
        putU32(out, entry + 8, body);
        if (bodies != nullptr)
            bodies->push_back(body);
        if (entries != nullptr)
            entries->push_back(positions);
    }
    // The file must be longer than its header.
    if (out.size() <= 28)
        out.resize(32, 0);
    return out;
}

std::vector<uint8_t> ResourceConfigWriter::bytes() const
{
    return layout(nullptr, nullptr);
}

unsigned ResourceConfigWriter::bodyOffset(unsigned block) const
{
    std::vector<unsigned> bodies;
    layout(&bodies, nullptr);
    return bodies.at(block);
}

unsigned ResourceConfigWriter::entryOffset(unsigned block, unsigned entry) const
{
    std::vector<std::vector<unsigned>> entries;
    layout(nullptr, &entries);
    return entries.at(block).at(entry);
}

bool ResourceConfigWriter::writeFile(std::string const& path) const
{
    std::vector<uint8_t> b = bytes();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose() comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may fail to be written only then.
    return fclose(f) == 0 && ok;
}

// ---------------------------------------------------------------- attribute blocks

AttributeBlockWriter& AttributeBlockWriter::text(unsigned i, std::string const& value)
{
    m_present.at(i) = 1;
    m_values.at(i) = {Piece{'t', 0, value}};
    return *this;
}

AttributeBlockWriter& AttributeBlockWriter::integer(unsigned i, uint32_t value)
{
    m_present.at(i) = 1;
    m_values.at(i) = {Piece{'u', value, std::string()}};
    return *this;
}

AttributeBlockWriter& AttributeBlockWriter::eventId(unsigned i, uint32_t a, uint32_t b, bool flag)
{
    m_present.at(i) = 1;
    m_values.at(i) = {Piece{'u', a, std::string()}, Piece{'u', b, std::string()},
                      Piece{'b', flag ? 1u : 0u, std::string()}};
    return *this;
}

AttributeBlockWriter& AttributeBlockWriter::integerList(unsigned i, std::vector<uint32_t> const& values)
{
    m_present.at(i) = 1;
    std::vector<Piece> pieces = {Piece{'u', static_cast<uint32_t>(values.size()), std::string()}};
    for (uint32_t v : values)
        pieces.push_back(Piece{'u', v, std::string()});
    m_values.at(i) = pieces;
    return *this;
}

AttributeBlockWriter& AttributeBlockWriter::textList(unsigned i, std::vector<std::string> const& values)
{
    m_present.at(i) = 1;
    std::vector<Piece> pieces = {Piece{'u', static_cast<uint32_t>(values.size()), std::string()}};
    for (std::string const& v : values)
        pieces.push_back(Piece{'t', 0, v});
    m_values.at(i) = pieces;
    return *this;
}

AttributeBlockWriter& AttributeBlockWriter::presentOnly(unsigned i)
{
    m_present.at(i) = 1;
    m_values.at(i).clear();
    return *this;
}

// For text "ab" at 0 and an integer at 1, the presence bytes take 0 to 1, the table 2 to 5 and the
// text 6 to 8; the integer is padded to 12, so the offsets are 0 and 6. Offsets count from the end
// of the table, while alignment counts from the start of the block.
std::vector<uint8_t> AttributeBlockWriter::bytes() const
{
    unsigned n = static_cast<unsigned>(m_present.size());
    std::vector<uint8_t> out(m_present.begin(), m_present.end());
    pad(out, 2);
    unsigned table = static_cast<unsigned>(out.size());
    out.resize(out.size() + 2 * n, 0);
    unsigned valuesStart = static_cast<unsigned>(out.size());
    for (unsigned i = 0; i < n; ++i)
    {
        std::vector<Piece> const& pieces = m_values[i];
        // Padding must come before the offset is stored, or the offset would point at the padding
        // instead of the number or count.
        if (!pieces.empty() && pieces[0].kind == 'u')
            pad(out, 4);
        putU16(out, table + 2 * i, static_cast<unsigned>(out.size()) - valuesStart);
        for (Piece const& p : pieces)
        {
            if (p.kind == 'u')
            {
                pad(out, 4);
                unsigned at = static_cast<unsigned>(out.size());
                out.resize(at + 4, 0);
                putU32(out, at, p.number);
            }
            else if (p.kind == 'b')
            {
                out.push_back(static_cast<uint8_t>(p.number));
            }
            else
            {
                out.insert(out.end(), p.text.begin(), p.text.end());
                out.push_back(0);
            }
        }
    }
    return out;
}

} // namespace klytest
