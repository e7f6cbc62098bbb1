/*
 * Builds byte images of property streams and constant object tables for tests. The stream writer
 * appends to one buffer and returns itself, so the order of chained calls is the order of the
 * bytes. The table writer collects finished objects, each add giving back the object's index, and
 * build() lays them out behind a table of offsets, so it must run after the last add. Lengths,
 * counts and offsets can be replaced by wrong values to produce malformed input.
 */
#include "KlyPropertyStreamWriter.h"

#include <string.h>

namespace klytest {

namespace {

// Lowest byte first; bits beyond `width` bytes are dropped, so 0x12345 at width 2 gives 45 23. The
// width may be at most 8, the size of v.
void putLE(std::vector<uint8_t>& out, uint64_t v, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

PropertyStreamWriter& PropertyStreamWriter::u8(uint8_t v)
{
    putLE(m_bytes, v, 1);
    return *this;
}
PropertyStreamWriter& PropertyStreamWriter::u16(uint16_t v)
{
    putLE(m_bytes, v, 2);
    return *this;
}
PropertyStreamWriter& PropertyStreamWriter::u32(uint32_t v)
{
    putLE(m_bytes, v, 4);
    return *this;
}
PropertyStreamWriter& PropertyStreamWriter::raw(std::vector<uint8_t> const& b)
{
    m_bytes.insert(m_bytes.end(), b.begin(), b.end());
    return *this;
}
PropertyStreamWriter& PropertyStreamWriter::cstr(std::string const& text)
{
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0);
    return *this;
}

PropertyStreamWriter& PropertyStreamWriter::constFloat(uint16_t index, float v)
{
    uint32_t bits = 0;
    // Copies the bit pattern; a numeric conversion would turn 1.0f into 1 instead of 0x3F800000.
    memcpy(&bits, &v, 4);
    return constU32(index, 9, bits);
}

PropertyStreamWriter& PropertyStreamWriter::constList(uint16_t index, uint32_t valueType, unsigned width,
                                                      std::vector<uint32_t> const& elements)
{
    // The count is of elements, not bytes: {1, 2} at width 2 gives 02 00 00 00, then 01 00 02 00.
    entry(index, 1, valueType).u32(static_cast<uint32_t>(elements.size()));
    for (uint32_t e : elements)
        putLE(m_bytes, e, width);
    return *this;
}

PropertyStreamWriter& PropertyStreamWriter::constStringList(uint16_t index, std::vector<std::string> const& texts)
{
    entry(index, 1, 26).u32(static_cast<uint32_t>(texts.size()));
    for (std::string const& t : texts)
        cstr(t);
    return *this;
}

PropertyStreamWriter& PropertyStreamWriter::virtualProperty(uint16_t index, uint32_t valueType, bool list,
                                                            uint8_t flags, std::vector<uint32_t> const& indices)
{
    // Unlike the constant lists, no count is written before the indices.
    entry(index, list ? 5 : 4, valueType).u8(flags);
    for (uint32_t i : indices)
        u32(i);
    return *this;
}

uint32_t ConstantObjectTableWriter::addPath(std::vector<uint16_t> const& steps, uint16_t feature, uint16_t property)
{
    std::vector<uint8_t> b;
    // Steps {3}, feature 1 and property 2 give 01 00 03 00 01 00 02 00.
    putLE(b, steps.size(), 2);
    for (uint16_t s : steps)
        putLE(b, s, 2);
    putLE(b, feature, 2);
    putLE(b, property, 2);
    return addRaw(b);
}

uint32_t ConstantObjectTableWriter::addScript(std::vector<uint8_t> const& code, int64_t lengthOverride)
{
    std::vector<uint8_t> b;
    // Any negative override means the real size, so 0 is a usable wrong length; the code bytes are
    // written in full either way.
    putLE(b, lengthOverride >= 0 ? static_cast<uint64_t>(lengthOverride) : code.size(), 4);
    b.insert(b.end(), code.begin(), code.end());
    return addRaw(b);
}

uint32_t ConstantObjectTableWriter::addTriggerList(std::vector<std::pair<uint32_t, uint32_t>> const& events,
                                                   std::vector<uint32_t> const& items,
                                                   std::vector<uint32_t> const& paths, int eventCount,
                                                   int itemCount, int pathCount)
{
    std::vector<uint8_t> b;
    putLE(b, eventCount >= 0 ? static_cast<uint64_t>(eventCount) : events.size(), 2);
    putLE(b, itemCount >= 0 ? static_cast<uint64_t>(itemCount) : items.size(), 2);
    putLE(b, pathCount >= 0 ? static_cast<uint64_t>(pathCount) : paths.size(), 2);
    // Fills the header to 8 bytes, which keeps the 4-byte fields after it at multiples of 4 within
    // the object.
    putLE(b, 0, 2);
    for (auto const& e : events)
    {
        putLE(b, e.first, 4);
        putLE(b, e.second, 4);
    }
    for (uint32_t i : items)
        putLE(b, i, 4);
    for (uint32_t p : paths)
        putLE(b, p, 4);
    return addRaw(b);
}

uint32_t ConstantObjectTableWriter::addRaw(std::vector<uint8_t> const& bytes)
{
    m_objects.push_back(bytes);
    return static_cast<uint32_t>(m_objects.size() - 1);
}

void ConstantObjectTableWriter::build()
{
    // Starting empty lets build() be repeated after more objects or overrides were added.
    m_image.clear();
    std::vector<uint32_t> offsets;
    // Offsets count from the start of the image, so the first object follows the table: objects of
    // 6 and 3 bytes get 8 and 14.
    size_t at = 4 * m_objects.size();
    for (auto const& o : m_objects)
    {
        offsets.push_back(static_cast<uint32_t>(at));
        at += o.size();
    }
    // Applied after the layout is computed, so a wrong offset moves no object; an override for an
    // index outside the table is ignored.
    for (auto const& ov : m_overrides)
        if (ov.first < offsets.size())
            offsets[ov.first] = ov.second;
    for (uint32_t o : offsets)
        putLE(m_image, o, 4);
    for (auto const& o : m_objects)
        m_image.insert(m_image.end(), o.begin(), o.end());
    // m_cut is the number of bytes taken off the end: 5 leaves 12 of 17, and a cut of the whole
    // size or more leaves an empty image.
    if (m_cut != 0)
        m_image.resize(m_cut < m_image.size() ? m_image.size() - m_cut : 0);
}

} // namespace klytest
