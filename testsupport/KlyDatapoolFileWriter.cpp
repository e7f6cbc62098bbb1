/*
 * Builds two kinds of binary file in memory as byte vectors, one declaring contexts, classes and
 * items and one holding values for items. The writers only collect what their add and value
 * methods are given, and bytes() then lays it all out, leaving the collected data unchanged. Each
 * layout starts with a zeroed header of fixed size; tables are appended behind it, and putU32
 * enters their offsets in the header as they become known. In the value writer m_groups and m_sets
 * run in parallel, one entry each per set, and the value methods add to the last set opened.
 */
#include "KlyDatapoolFileWriter.h"

#include <string.h>

namespace klytest {

namespace {

uint8_t const kDeclarationFormat[16] = {0x52, 0x0d, 0x68, 0xe0, 0x5e, 0x20, 0x44, 0xe3,
                                        0x9e, 0xf8, 0xf0, 0x61, 0x87, 0xe0, 0x10, 0x1b};
uint8_t const kValueFormat[16] = {0xea, 0x8c, 0xd4, 0x8e, 0xf2, 0x02, 0x44, 0xf4,
                                  0x9b, 0xff, 0xa2, 0x99, 0x00, 0x6f, 0xe4, 0x9b};

// Pads with zeros to the next multiple of 4: size 134 becomes 136, while 136 stays as it is.
void align4(std::vector<uint8_t>& b)
{
    while (b.size() % 4 != 0)
        b.push_back(0);
}

// Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
void appendU32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

// Overwrites four bytes that must already exist; the vector is not grown and the offset is not
// checked.
void putU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(std::vector<uint8_t> const& bytes, size_t offset)
{
    uint32_t v = 0;
    // Starts at the highest byte, so that the byte at offset ends up lowest, the reverse of
    // putU32.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | bytes[offset + i];
    return v;
}

DatapoolDeclarationWriter::DatapoolDeclarationWriter() : sharedCount(0), withFingerprints(false)
{
    // DatapoolValueWriter starts with the same 16 bytes, so files from both writers carry equal
    // identities unless a caller changes one.
    for (int i = 0; i < 16; ++i)
        identity[i] = static_cast<uint8_t>(0xA0 + i);
}

DatapoolDeclarationWriter::Context& DatapoolDeclarationWriter::addContext(uint8_t id)
{
    Context c;
    c.id = id;
    // The cast keeps the low byte only, so default fingerprints differ for ids 0 to 15 and then
    // repeat: id 16 gives the same bytes as id 0.
    for (int i = 0; i < 16; ++i)
        c.fingerprint[i] = static_cast<uint8_t>(id * 16 + i);
    c.nameKey = 0;
    contexts.push_back(c);
    // Refers to the stored element, not to the local, so that the caller can go on to fill in its
    // maps and name key.
    return contexts.back();
}

uint16_t DatapoolDeclarationWriter::addClass(uint32_t type, uint8_t kind, uint8_t reader, uint8_t writer,
                                             uint8_t flags)
{
    // The initializer takes flags before reader and writer, unlike the parameter list. All three
    // are uint8_t, so a mix-up would compile silently.
    classes.push_back(Class{type, kind, flags, reader, writer});
    // The class's index, which addItem takes as cls; addItem does not check it.
    return static_cast<uint16_t>(classes.size() - 1);
}

uint32_t DatapoolDeclarationWriter::addItem(uint16_t cls)
{
    itemClass.push_back(cls);
    return static_cast<uint32_t>(itemClass.size() - 1);
}

std::vector<uint8_t> DatapoolDeclarationWriter::bytes() const
{
    // Header words that are not written below stay 0, among them the offsets of optional tables
    // that are left out.
    std::vector<uint8_t> b(128, 0);
    memcpy(&b[0], kDeclarationFormat, 16);
    memcpy(&b[16], identity.data(), 16);
    putU32(b, 32, 0xff00ff00u);
    putU32(b, 36, 4);
    uint32_t C = static_cast<uint32_t>(contexts.size());
    uint32_t D = static_cast<uint32_t>(classes.size());
    uint32_t A = static_cast<uint32_t>(itemClass.size());
    putU32(b, 44, C);
    putU32(b, 48, D);
    putU32(b, 52, A);
    putU32(b, 56, sharedCount);

    // Must run before the table's first byte is appended, since it records the current end as the
    // table's offset. With three items the first table fills bytes 128 to 133, and the next call
    // pads to 136 and records that.
    auto table = [&](size_t headerWord) {
        align4(b);
        putU32(b, headerWord, static_cast<uint32_t>(b.size()));
    };
    table(60);
    for (uint16_t c : itemClass)
    {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    table(64);
    // Class fields are stored as one table per field, so entry i of each of these tables belongs
    // to class i.
    for (Class const& c : classes)
        appendU32(b, c.type);
    table(68);
    for (Class const& c : classes)
        b.push_back(c.kind);
    table(72);
    for (Class const& c : classes)
        b.push_back(c.flags);
    table(84);
    for (Class const& c : classes)
        b.push_back(c.reader);
    table(88);
    for (Class const& c : classes)
        b.push_back(c.writer);
    table(92);
    for (Context const& c : contexts)
        b.push_back(c.id);

    // Id maps: keys, then values.
    std::vector<uint32_t> idOffsets, itemOffsets;
    // The maps go out before the tables that point to them, because their offsets are known only
    // once they are placed. An empty map gets offset 0.
    for (Context const& c : contexts)
    {
        for (int which = 0; which < 2; ++which)
        {
            auto const& map = which == 0 ? c.idToItem : c.itemToId;
            align4(b);
            (which == 0 ? idOffsets : itemOffsets).push_back(map.empty() ? 0 : static_cast<uint32_t>(b.size()));
            for (auto const& e : map)
                appendU32(b, e.first);
            // Same iteration order as the keys, so value k lies one map length behind key k: three
            // entries at 200 have keys at 200, 204, 208 and values at 212, 216, 220.
            for (auto const& e : map)
                appendU32(b, e.second);
        }
    }
    table(96);
    for (uint32_t o : idOffsets)
        appendU32(b, o);
    table(100);
    for (Context const& c : contexts)
        appendU32(b, static_cast<uint32_t>(c.idToItem.size()));
    table(104);
    for (uint32_t o : itemOffsets)
        appendU32(b, o);
    table(108);
    for (Context const& c : contexts)
        appendU32(b, static_cast<uint32_t>(c.itemToId.size()));
    if (withFingerprints)
    {
        table(112);
        for (Context const& c : contexts)
            b.insert(b.end(), c.fingerprint.begin(), c.fingerprint.end());
    }
    if (!itemNameKeys.empty())
    {
        table(116);
        for (uint32_t k : itemNameKeys)
            appendU32(b, k);
    }
    table(120);
    for (Context const& c : contexts)
        appendU32(b, c.nameKey);
    if (!text.empty())
    {
        putU32(b, 124, static_cast<uint32_t>(b.size()));
        b.insert(b.end(), text.begin(), text.end());
        b.push_back(0);
    }
    align4(b);
    // Total size including the padding, so this has to come after everything that is appended.
    putU32(b, 40, static_cast<uint32_t>(b.size()));
    return b;
}

DatapoolValueWriter::DatapoolValueWriter() : contextId(0xFFFF)
{
    for (int i = 0; i < 16; ++i)
        identity[i] = static_cast<uint8_t>(0xA0 + i);
}

DatapoolValueWriter& DatapoolValueWriter::group()
{
    // The group word is the new set's own index: group(), set(0), group() give the words 0, 0 and
    // 2.
    return set(static_cast<uint32_t>(m_groups.size()));
}

DatapoolValueWriter& DatapoolValueWriter::set(uint32_t groupWord)
{
    // Both vectors grow together; bytes() indexes m_sets by the number of m_groups.
    m_groups.emplace_back();
    SetWords w;
    w.group = groupWord;
    w.variant = 0xFFFFFFFFu;
    w.language = 0xFFFFFFFFu;
    for (int i = 0; i < 5; ++i)
        w.hasName[i] = false;
    m_sets.push_back(w);
    return *this;
}

DatapoolValueWriter& DatapoolValueWriter::variant(uint32_t id, char const* name1, char const* name2)
{
    if (m_groups.empty())
        group();
    SetWords& w = m_sets.back();
    w.variant = id;
    char const* names[2] = {name1, name2};
    for (int i = 0; i < 2; ++i)
    {
        // A null name and an empty one differ: null leaves the name word at 0xFFFFFFFF, while ""
        // gets an offset to a lone terminator.
        w.hasName[i] = names[i] != nullptr;
        w.name[i] = names[i] != nullptr ? names[i] : "";
    }
    return *this;
}

DatapoolValueWriter& DatapoolValueWriter::language(uint32_t id, char const* name1, char const* name2,
                                                   char const* name3)
{
    if (m_groups.empty())
        group();
    SetWords& w = m_sets.back();
    w.language = id;
    char const* names[3] = {name1, name2, name3};
    for (int i = 0; i < 3; ++i)
    {
        // Slots 0 and 1 belong to the variant names, so the language names take 2 to 4.
        w.hasName[2 + i] = names[i] != nullptr;
        w.name[2 + i] = names[i] != nullptr ? names[i] : "";
    }
    return *this;
}

DatapoolValueWriter& DatapoolValueWriter::raw(uint32_t item, uint32_t entry)
{
    if (m_groups.empty())
        group();
    // The entry goes into the item's cell unchanged, with no payload behind it.
    m_groups.back().push_back(Value{item, false, entry, {}});
    return *this;
}

DatapoolValueWriter& DatapoolValueWriter::data(uint32_t item, std::vector<uint8_t> const& bytes)
{
    if (m_groups.empty())
        group();
    // Marked relative: the 0 is a placeholder that bytes() replaces with the distance from the
    // cell to the payload.
    m_groups.back().push_back(Value{item, true, 0, bytes});
    return *this;
}

DatapoolValueWriter& DatapoolValueWriter::u64(uint32_t item, uint64_t value)
{
    std::vector<uint8_t> b(8);
    // Copies in host byte order, unlike appendU32; pair() and the length in script() do the same.
    memcpy(b.data(), &value, 8);
    return data(item, b);
}

DatapoolValueWriter& DatapoolValueWriter::text(uint32_t item, std::string const& utf8)
{
    std::vector<uint8_t> b(utf8.begin(), utf8.end());
    b.push_back(0);
    return data(item, b);
}

DatapoolValueWriter& DatapoolValueWriter::pair(uint32_t item, uint32_t a, uint32_t bw)
{
    std::vector<uint8_t> b(8);
    memcpy(&b[0], &a, 4);
    memcpy(&b[4], &bw, 4);
    return data(item, b);
}

DatapoolValueWriter& DatapoolValueWriter::script(uint32_t item, std::vector<uint8_t> const& byteCode)
{
    std::vector<uint8_t> b(4);
    uint32_t n = static_cast<uint32_t>(byteCode.size());
    memcpy(&b[0], &n, 4);
    b.insert(b.end(), byteCode.begin(), byteCode.end());
    return data(item, b);
}

std::vector<uint8_t> DatapoolValueWriter::listRecord(uint32_t count, std::vector<uint8_t> const& elements)
{
    std::vector<uint8_t> b;
    // The count is written as given and not compared with the size of elements.
    appendU32(b, count);
    appendU32(b, 4);  // the elements follow this field
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

namespace {

// A list record whose element area holds offsets to the given records.
std::vector<uint8_t> offsetList(std::vector<std::vector<uint8_t>> const& records)
{
    size_t n = records.size();
    std::vector<uint8_t> b;
    appendU32(b, static_cast<uint32_t>(n));
    appendU32(b, 4);
    size_t area = b.size();
    // Room for all offsets is made first, so that the records follow the whole area and each
    // offset can be filled in place.
    b.resize(area + 4 * n);
    for (size_t k = 0; k < n; ++k)
    {
        // Counted from the offset's own position, before the record is appended. For records of 2
        // and 3 bytes the area starts at 8: the first lies at 16 and gets 16 - 8 = 8, the second
        // at 18 and gets 18 - 12 = 6.
        putU32(b, area + 4 * k, static_cast<uint32_t>(b.size() - (area + 4 * k)));
        b.insert(b.end(), records[k].begin(), records[k].end());
    }
    return b;
}

} // namespace

DatapoolValueWriter& DatapoolValueWriter::textList(uint32_t item, std::vector<std::string> const& texts)
{
    std::vector<std::vector<uint8_t>> records;
    for (std::string const& t : texts)
    {
        records.emplace_back(t.begin(), t.end());
        records.back().push_back(0);
    }
    return data(item, offsetList(records));
}

DatapoolValueWriter& DatapoolValueWriter::scriptList(uint32_t item, std::vector<std::vector<uint8_t>> const& scripts)
{
    std::vector<std::vector<uint8_t>> records;
    for (auto const& code : scripts)
    {
        std::vector<uint8_t> r;
        appendU32(r, static_cast<uint32_t>(code.size()));
        r.insert(r.end(), code.begin(), code.end());
        records.push_back(r);
    }
    return data(item, offsetList(records));
}

std::vector<uint8_t> DatapoolValueWriter::bytes() const
{
    std::vector<uint8_t> b(104, 0);
    memcpy(&b[0], kValueFormat, 16);
    memcpy(&b[16], identity.data(), 16);
    putU32(b, 32, 0xff00ff00u);
    putU32(b, 36, 1);
    putU32(b, 44, contextId);
    uint32_t N = static_cast<uint32_t>(m_groups.size());
    putU32(b, 48, N);
    putU32(b, 52, 0);
    // Set names go into the text area; a name word is the text's offset in
    // it.
    std::vector<uint8_t> texts;
    std::vector<std::array<uint32_t, 5>> nameWords(N);
    for (uint32_t s = 0; s < N; ++s)
    {
        for (int n = 0; n < 5; ++n)
        {
            nameWords[s][n] = 0xFFFFFFFFu;
            if (!m_sets[s].hasName[n])
                continue;
            nameWords[s][n] = static_cast<uint32_t>(texts.size());
            texts.insert(texts.end(), m_sets[s].name[n].begin(), m_sets[s].name[n].end());
            texts.push_back(0);
        }
    }
    // Set tables in header order: group, variant, variant names 1 and 2,
    // language, language names 1 to 3.
    for (int w = 0; w < 8; ++w)
    {
        putU32(b, 56 + 4 * w, static_cast<uint32_t>(b.size()));
        for (uint32_t s = 0; s < N; ++s)
        {
            SetWords const& set = m_sets[s];
            uint32_t v = 0;
            switch (w)
            {
            case 0: v = set.group; break;
            case 1: v = set.variant; break;
            case 2: v = nameWords[s][0]; break;
            case 3: v = nameWords[s][1]; break;
            case 4: v = set.language; break;
            // Cases 5 to 7 map to name slots 2 to 4.
            default: v = nameWords[s][w - 3]; break;
            }
            appendU32(b, v);
        }
    }
    putU32(b, 88, static_cast<uint32_t>(b.size()));
    // Index of each set's first value in the flat item and cell tables: sets with 2, 0 and 3
    // values start at 0, 2 and 2.
    uint32_t start = 0;
    for (auto const& g : m_groups)
    {
        appendU32(b, start);
        start += static_cast<uint32_t>(g.size());
    }
    putU32(b, 92, static_cast<uint32_t>(b.size()));
    for (auto const& g : m_groups)
        appendU32(b, static_cast<uint32_t>(g.size()));
    putU32(b, 96, static_cast<uint32_t>(b.size()));
    for (auto const& g : m_groups)
        for (Value const& v : g)
            appendU32(b, v.item);
    size_t cells = b.size();
    putU32(b, 100, static_cast<uint32_t>(cells));
    // Cells are written in the same order as the item numbers above, so cell k belongs to item
    // number k.
    for (auto const& g : m_groups)
        for (Value const& v : g)
            appendU32(b, v.entry);
    size_t k = 0;
    for (auto const& g : m_groups)
    {
        for (Value const& v : g)
        {
            if (v.relative)
            {
                align4(b);
                size_t at = b.size();
                b.insert(b.end(), v.bytes.begin(), v.bytes.end());
                // With cells at 200, value 1 has its cell at 204; a payload placed at 208 gives 4.
                putU32(b, cells + 4 * k, static_cast<uint32_t>(at - (cells + 4 * k)));
            }
            // Counts raw values too, otherwise later offsets would land in the wrong cells.
            ++k;
        }
    }
    // Without any set name, word 52 keeps its 0.
    if (!texts.empty())
    {
        align4(b);
        putU32(b, 52, static_cast<uint32_t>(b.size()));
        b.insert(b.end(), texts.begin(), texts.end());
    }
    align4(b);
    putU32(b, 40, static_cast<uint32_t>(b.size()));
    return b;
}

} // namespace klytest
