/*
 * Checks a view record inside a mapped file once and then reads it in place. parse proves that the
 * header, the stream, the entries and each entry's condition lie within the file before it stores
 * the file pointer and the offsets. entry relies on that and ignores the results of its reads.
 * Nothing is copied, so the mapped bytes must stay where they are while the record or an entry
 * taken from it is in use.
 */
#include "KlyViewRecord.h"

#include "io/KlyByteReader.h"

using kly::utils::io::ByteReader;

namespace {

// Checks one animation entry at offset `at` of the file.
bool checkEntry(ByteReader const& file, uint64_t at, char const*& field)
{
    uint16_t conditionLength = 0;
    uint32_t conditionOffset = 0;
    if (!file.contains(at, 12) || !file.readU16At(static_cast<size_t>(at) + 4, conditionLength) ||
        !file.readU32At(static_cast<size_t>(at) + 8, conditionOffset))
    {
        field = "animation entry";
        return false;
    }
    // The condition and the start of the stream behind it lie in the file.
    if (!file.contains(at + conditionOffset, conditionLength))
    {
        field = "condition";
        return false;
    }
    return true;
}

} // namespace

bool KlyViewRecord::parse(unsigned char const* file, size_t size, uint64_t recordOffset, char const*& field)
{
    *this = KlyViewRecord();
    ByteReader r(file, size);
    uint32_t length = 0;
    uint16_t counts[3] = {0, 0, 0};
    if (!r.contains(recordOffset, 12) || !r.readU32At(static_cast<size_t>(recordOffset), length) ||
        !r.readU16At(static_cast<size_t>(recordOffset) + 4, counts[0]) ||
        !r.readU16At(static_cast<size_t>(recordOffset) + 6, counts[1]) ||
        !r.readU16At(static_cast<size_t>(recordOffset) + 8, counts[2]))
    {
        field = "header";
        return false;
    }
    // Counted from the record's start in 64 bits, so a length near the 32-bit limit cannot wrap.
    uint64_t streamEnd = 12 + static_cast<uint64_t>(length);
    if (!r.contains(recordOffset + 12, length))
    {
        field = "stream length";
        return false;
    }
    // Rounds up to a multiple of 4: a stream of 5 bytes ends at 17 and the entries start at 20,
    // one of 4 ends at 16 and they start at 16.
    uint64_t entries = (streamEnd + 3) & ~static_cast<uint64_t>(3);
    uint64_t total = static_cast<uint64_t>(counts[0]) + counts[1] + counts[2];
    if (!r.contains(recordOffset + entries, total * 12))
    {
        field = "entries";
        return false;
    }
    for (uint64_t i = 0; i < total; ++i)
    {
        if (!checkEntry(r, recordOffset + entries + 12 * i, field))
            return false;
    }
    // Stored only after the last check, so a failed parse leaves the empty state set at the top.
    m_file = file;
    m_size = size;
    m_record = static_cast<size_t>(recordOffset);
    m_length = length;
    m_entries = static_cast<size_t>(entries);
    for (int k = 0; k < 3; ++k)
        m_counts[k] = counts[k];
    return true;
}

bool KlyViewRecord::entry(Kind kind, unsigned i, KlyViewAnimationEntry& out) const
{
    if (m_file == nullptr || static_cast<unsigned>(kind) > 2 || i >= m_counts[kind])
        return false;
    // Entries lie grouped in the order of Kind: with counts 2, 3 and 1, the first PopupHide entry
    // has index 5.
    size_t index = i;
    for (int k = 0; k < static_cast<int>(kind); ++k)
        index += m_counts[k];
    size_t at = m_record + m_entries + 12 * index;
    ByteReader r(m_file, m_size);
    uint32_t conditionOffset = 0;
    r.readU16At(at, out.from);
    r.readU16At(at + 2, out.to);
    r.readU16At(at + 4, out.conditionLength);
    r.readU32At(at + 8, conditionOffset);
    out.entry = m_file + at;
    out.condition = m_file + at + conditionOffset;
    size_t streamAt = at + conditionOffset + out.conditionLength;
    out.stream = m_file + streamAt;
    out.streamSpace = m_size - streamAt;
    return true;
}
