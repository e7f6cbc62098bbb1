/*
 * Collects type records as bytes in call order and puts the file's magic in front when the result
 * is fetched. The record methods chain u32() and u8(), and return the writer so that calls can be
 * strung together. Ids are written unchecked, so tests can also refer to types that don't exist.
 */
#include "KlyTypesFileWriter.h"

#include <stdio.h>

namespace klytest {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
TypesFileWriter& TypesFileWriter::u32(uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        m_records.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

TypesFileWriter& TypesFileWriter::u8(uint8_t value)
{
    m_records.push_back(value);
    return *this;
}

// The length counts bytes, and no terminator follows.
void TypesFileWriter::text(std::string const& s)
{
    u32(static_cast<uint32_t>(s.size()));
    m_records.insert(m_records.end(), s.begin(), s.end());
}

TypesFileWriter& TypesFileWriter::named(uint32_t id, uint8_t kind, std::string const& name)
{
    u32(id).u8(kind);
    text(name);
    return *this;
}

TypesFileWriter& TypesFileWriter::list(uint32_t id, uint32_t element)
{
    return u32(id).u8(3).u32(element);
}

TypesFileWriter& TypesFileWriter::typedefOf(uint32_t id, uint32_t base)
{
    return u32(id).u8(4).u32(base);
}

// Fields keep the order of the vector, as a name and type id each; an empty vector leaves just the
// count 0.
TypesFileWriter& TypesFileWriter::record(uint32_t id, std::vector<std::pair<std::string, uint32_t>> const& fields)
{
    u32(id).u8(5).u32(static_cast<uint32_t>(fields.size()));
    for (auto const& f : fields)
    {
        text(f.first);
        u32(f.second);
    }
    return *this;
}

TypesFileWriter& TypesFileWriter::function(uint32_t id, uint32_t result, std::vector<uint32_t> const& arguments)
{
    u32(id).u8(6).u32(result).u32(static_cast<uint32_t>(arguments.size()));
    for (uint32_t a : arguments)
        u32(a);
    return *this;
}

TypesFileWriter& TypesFileWriter::bare(uint32_t id, uint8_t kind)
{
    return u32(id).u8(kind);
}

TypesFileWriter& TypesFileWriter::raw(std::vector<uint8_t> const& bytes)
{
    m_records.insert(m_records.end(), bytes.begin(), bytes.end());
    return *this;
}

// Builds a fresh copy, so records can still be added afterwards.
std::vector<uint8_t> TypesFileWriter::bytes() const
{
    std::vector<uint8_t> out = {'K', 'L', 'Y', 'T'};
    out.insert(out.end(), m_records.begin(), m_records.end());
    return out;
}

bool TypesFileWriter::writeFile(std::string const& path) const
{
    std::vector<uint8_t> b = bytes();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // The magic makes b at least four bytes long, so data() is never null here.
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

} // namespace klytest
