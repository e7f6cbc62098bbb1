/*
 * Encodes view files for tests in two stages. The stream builder turns properties and navigation
 * steps into little-endian byte streams, which callers hand to the file writer as defaults, scenes
 * or views. The writer gathers records by block type, and bytes() lays them out behind a header
 * and an entry table. Overrides set beforehand can make counts, records or table entries disagree
 * with the real content, and the offsets of blocks and records can be asked for once bytes() has
 * run.
 */
#include "KlyViewFileWriter.h"

#include <algorithm>

namespace klytest {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// No length is stored, so a reader finds the end by the zero byte.
void putText(std::vector<uint8_t>& out, std::string const& s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Aligns to the start of the given vector. For a record built in its own buffer this holds in the
// file as well, because bytes() starts records at multiples of four.
void pad4(std::vector<uint8_t>& out)
{
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// The order of the blocks in the file. A type missing here is not written even when forced, and a
// type added here needs its case in records().
int const BlockOrder[] = {0, 3, 6, 1, 4, 64};

} // namespace

ViewStreamBuilder::Property ViewStreamBuilder::constantInt32(uint16_t index, int32_t value)
{
    // The two arguments of header() are the property's kind and its type id; the body's layout
    // depends on them.
    Property p{index, header(1, 7), {}};
    put32(p.body, static_cast<uint32_t>(value));
    return p;
}

ViewStreamBuilder::Property ViewStreamBuilder::constantBool(uint16_t index, bool value)
{
    // The body is a single byte without padding, so whatever follows in a stream may be unaligned.
    return Property{index, header(1, 0), {static_cast<uint8_t>(value ? 1 : 0)}};
}

ViewStreamBuilder::Property ViewStreamBuilder::constantString(uint16_t index, std::string const& text)
{
    Property p{index, header(1, 11), {}};
    putText(p.body, text);
    return p;
}

ViewStreamBuilder::Property ViewStreamBuilder::link(uint16_t index, unsigned typeId, uint32_t pathIndex)
{
    Property p{index, header(2, typeId), {}};
    put32(p.body, pathIndex);
    return p;
}

ViewStreamBuilder::Property ViewStreamBuilder::datapoolItem(uint16_t index, unsigned typeId, uint32_t item)
{
    Property p{index, header(3, typeId), {}};
    put32(p.body, item);
    return p;
}

ViewStreamBuilder::Property ViewStreamBuilder::script(uint16_t index, unsigned typeId, uint32_t scriptIndex)
{
    Property p{index, header(6, typeId), {}};
    put32(p.body, scriptIndex);
    return p;
}

// The body is the flags byte and then 4 bytes per index. The number of indices is not stored: two
// indices simply make a body of 9 bytes.
ViewStreamBuilder::Property ViewStreamBuilder::virtualProperty(uint16_t index, unsigned typeId, uint8_t flags,
                                                               std::vector<uint32_t> const& indices, bool list)
{
    Property p{index, header(list ? 5 : 4, typeId), {flags}};
    for (uint32_t i : indices)
        put32(p.body, i);
    return p;
}

// The caller picks the kind here, unlike in the methods above, where it is fixed.
ViewStreamBuilder::Property ViewStreamBuilder::listElement(uint16_t index, unsigned kind, unsigned typeId,
                                                           uint32_t first, uint32_t second)
{
    Property p{index, header(kind, typeId), {}};
    put32(p.body, first);
    put32(p.body, second);
    return p;
}

// The step count leads because the steps vary in number, while feature and property close the
// path: two steps make 2 + 4 + 4 = 10 bytes.
std::vector<uint8_t> ViewStreamBuilder::linkPath(std::vector<uint16_t> const& steps, uint16_t feature,
                                                 uint16_t property)
{
    std::vector<uint8_t> out;
    put16(out, static_cast<uint16_t>(steps.size()));
    for (uint16_t s : steps)
        put16(out, s);
    put16(out, feature);
    put16(out, property);
    return out;
}

std::vector<uint8_t> ViewStreamBuilder::scriptObject(std::vector<uint8_t> const& code)
{
    std::vector<uint8_t> out;
    // The length covers the code alone, not these four bytes.
    put32(out, static_cast<uint32_t>(code.size()));
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

// The three counts and a zero word form an 8-byte header, which keeps the 32-bit values behind it
// aligned. One event, two items and one path take 8 + 8 + 8 + 4 = 28 bytes.
std::vector<uint8_t> ViewStreamBuilder::triggerList(std::vector<std::pair<uint32_t, uint32_t>> const& events,
                                                    std::vector<uint32_t> const& items,
                                                    std::vector<uint32_t> const& paths)
{
    std::vector<uint8_t> out;
    put16(out, static_cast<uint16_t>(events.size()));
    put16(out, static_cast<uint16_t>(items.size()));
    put16(out, static_cast<uint16_t>(paths.size()));
    put16(out, 0);
    for (auto const& e : events)
    {
        put32(out, e.first);
        put32(out, e.second);
    }
    for (uint32_t i : items)
        put32(out, i);
    for (uint32_t i : paths)
        put32(out, i);
    return out;
}

// Leaves out the property's index, which overwrite() writes in front of the header.
std::vector<uint8_t> ViewStreamBuilder::encode(Property const& p)
{
    std::vector<uint8_t> out;
    put32(out, p.header);
    out.insert(out.end(), p.body.begin(), p.body.end());
    return out;
}

// Writes the opcode as given, with two 16-bit operands, five bytes in all.
ViewStreamBuilder& ViewStreamBuilder::op2(uint8_t op, uint16_t a, uint16_t b)
{
    m_bytes.push_back(op);
    put16(m_bytes, a);
    put16(m_bytes, b);
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::gotoFeature(uint16_t position)
{
    m_bytes.push_back(GotoFeature);
    put16(m_bytes, position);
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::gotoChild(uint16_t position)
{
    m_bytes.push_back(GotoChild);
    put16(m_bytes, position);
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::gotoParent()
{
    m_bytes.push_back(GotoParent);
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::setWidgetId(uint32_t id)
{
    m_bytes.push_back(SetWidgetId);
    put32(m_bytes, id);
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::setFeatureId(uint32_t id)
{
    m_bytes.push_back(SetFeatureId);
    put32(m_bytes, id);
    return *this;
}

// Properties follow one another as index, header and body, with neither a body length nor padding
// between them. A body that doesn't fit its header therefore shifts everything a reader takes from
// the stream after it.
ViewStreamBuilder& ViewStreamBuilder::overwrite(std::vector<Property> const& properties)
{
    m_bytes.push_back(OverwriteProperties);
    put16(m_bytes, static_cast<uint16_t>(properties.size()));
    for (auto const& p : properties)
    {
        put16(m_bytes, p.index);
        put32(m_bytes, p.header);
        m_bytes.insert(m_bytes.end(), p.body.begin(), p.body.end());
    }
    return *this;
}

ViewStreamBuilder& ViewStreamBuilder::raw(std::vector<uint8_t> const& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

// Returns the class index, which later classes pass as their parent. Classes are kept as specs,
// not bytes, because their descendant count depends on classes added afterwards.
int ViewFileWriter::addClass(std::string const& name, uint16_t parent, std::vector<std::string> const& ownProperties,
                             std::vector<uint8_t> const& defaults)
{
    ClassSpec c;
    c.name = name;
    c.parent = parent;
    c.own = ownProperties;
    c.defaults = defaults;
    m_classes.push_back(c);
    return static_cast<int>(m_classes.size()) - 1;
}

int ViewFileWriter::addFeature(std::string const& name, std::vector<std::string> const& properties,
                               std::vector<uint8_t> const& defaults)
{
    std::vector<uint8_t> names;
    putText(names, name);
    for (auto const& p : properties)
        putText(names, p);
    std::vector<uint8_t> r;
    // Size of all the names with their terminators, so a reader can step over them to the
    // defaults: feature "F" with property "x" gives 4.
    put16(r, static_cast<uint16_t>(names.size()));
    put16(r, static_cast<uint16_t>(properties.size()));
    r.insert(r.end(), names.begin(), names.end());
    r.insert(r.end(), defaults.begin(), defaults.end());
    m_features.push_back(r);
    return static_cast<int>(m_features.size()) - 1;
}

int ViewFileWriter::addScene(std::string const& name, std::vector<uint8_t> const& stream)
{
    std::vector<uint8_t> r;
    // The offset of the stream within the record, counting this field itself: "Main" gives 2 + 4 +
    // 1 = 7.
    put16(r, static_cast<uint16_t>(2 + name.size() + 1));
    putText(r, name);
    r.insert(r.end(), stream.begin(), stream.end());
    m_scenes.push_back(r);
    return static_cast<int>(m_scenes.size()) - 1;
}

// The record is a 12-byte header, the view's stream padded to four bytes, the 12-byte entries and
// finally their data. The entries' kinds are not marked; they follow from the three counts and the
// fixed order of transitions, shows and hides.
int ViewFileWriter::addView(std::vector<uint8_t> const& stream, std::vector<Entry> const& transitions,
                            std::vector<Entry> const& popupShows, std::vector<Entry> const& popupHides)
{
    std::vector<uint8_t> r;
    put32(r, static_cast<uint32_t>(stream.size()));
    put16(r, static_cast<uint16_t>(transitions.size()));
    put16(r, static_cast<uint16_t>(popupShows.size()));
    put16(r, static_cast<uint16_t>(popupHides.size()));
    put16(r, 0);
    r.insert(r.end(), stream.begin(), stream.end());
    pad4(r);
    std::vector<Entry const*> all;
    for (auto const* list : {&transitions, &popupShows, &popupHides})
        for (auto const& e : *list)
            all.push_back(&e);
    // Entries first, then each entry's condition and stream behind them.
    size_t tail = r.size() + 12 * all.size();
    std::vector<uint8_t> data;
    for (size_t i = 0; i < all.size(); ++i)
    {
        size_t entryAt = r.size();
        put16(r, all[i]->from);
        put16(r, all[i]->to);
        // Just the condition's size is stored; the entry's stream starts right behind the
        // condition.
        put16(r, static_cast<uint16_t>(all[i]->condition.size()));
        put16(r, 0);
        // The offset counts from the entry itself, not from the record. With a 5-byte stream the
        // entries start at 20, and two of them put the tail at 44: the first stores 44 - 20 = 24,
        // and if its data takes 6 bytes, the second stores 44 + 6 - 32 = 18.
        put32(r, static_cast<uint32_t>(tail + data.size() - entryAt));
        data.insert(data.end(), all[i]->condition.begin(), all[i]->condition.end());
        data.insert(data.end(), all[i]->stream.begin(), all[i]->stream.end());
    }
    r.insert(r.end(), data.begin(), data.end());
    m_views.push_back(r);
    return static_cast<int>(m_views.size()) - 1;
}

// Must run before any other addClass(), since the second class names 0 as its parent. Property
// indices go on from the parent's: "name" is 0, so "visible" is 1 and "y" is 5.
void ViewFileWriter::addVisualBaseClasses()
{
    typedef ViewStreamBuilder S;
    addClass("KlyAbstractWidget", None, {"name"}, S().overwrite({S::constantString(0, "")}).gotoParent().bytes());
    addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "height", "x", "y"},
             S().overwrite({S::constantBool(1, true), S::constantInt32(2, 10), S::constantInt32(3, 10),
                            S::constantInt32(4, 0), S::constantInt32(5, 0)})
                 .gotoParent()
                 .bytes());
}

int ViewFileWriter::addConstant(std::vector<uint8_t> const& bytes)
{
    m_constants.push_back(bytes);
    return static_cast<int>(m_constants.size()) - 1;
}

int ViewFileWriter::addViewName(std::string const& name)
{
    std::vector<uint8_t> r;
    putText(r, name);
    m_viewNames.push_back(r);
    return static_cast<int>(m_viewNames.size()) - 1;
}

// These three write the given value whether or not it suits the class tree. A count of 0 is an
// override too, because the check is for >= 0; an index out of range throws.
void ViewFileWriter::setDescendants(int classIndex, uint16_t count) { m_classes.at(classIndex).descendants = count; }
void ViewFileWriter::setPropertyCount(int classIndex, uint16_t count) { m_classes.at(classIndex).propertyCount = count; }
void ViewFileWriter::setParent(int classIndex, uint16_t parent) { m_classes.at(classIndex).parent = parent; }

// Replaces a record that exists when the file is built; an index out of range is ignored there, so
// this cannot add records. Of several for the same record the last wins.
void ViewFileWriter::setRawRecord(int blockType, int index, std::vector<uint8_t> const& bytes)
{
    m_rawRecords.push_back({{blockType, index}, bytes});
}

// Writes the block even without records. An omitted block stays out all the same.
void ViewFileWriter::forceBlock(int blockType) { m_forced.push_back(blockType); }
// Repeats the table entry, not the data: both entries point to the same block.
void ViewFileWriter::duplicateBlock(int blockType) { m_duplicated.push_back(blockType); }
void ViewFileWriter::omitBlock(int blockType) { m_omitted.push_back(blockType); }
void ViewFileWriter::extraEntry(uint8_t type, uint32_t count, uint32_t offset) { m_extra.push_back({type, count, offset}); }

// Own properties plus those of the whole parent chain: the second visual base class has 1 + 5 = 6.
// A count set on a parent is inherited as well.
int ViewFileWriter::propertyCountOf(int index) const
{
    ClassSpec const& c = m_classes[index];
    if (c.propertyCount >= 0)
        return c.propertyCount;
    int inherited = 0;
    // Following parents with a smaller index alone makes the recursion end, even if setParent()
    // has made a class its own ancestor.
    if (c.parent != None && c.parent < index)
        inherited = propertyCountOf(c.parent);
    return inherited + static_cast<int>(c.own.size());
}

// Counts the unbroken run of descendants right behind the class, so subclasses are expected
// directly after their parent. With the parents None, 0, 1, 0, class 0 has three descendants and
// class 1 has one.
int ViewFileWriter::descendantsOf(int index) const
{
    if (m_classes[index].descendants >= 0)
        return m_classes[index].descendants;
    // The classes after index whose parent chain reaches it.
    int count = 0;
    for (size_t j = index + 1; j < m_classes.size(); ++j)
    {
        int p = m_classes[j].parent;
        bool below = false;
        // p < j keeps the lookup within the classes before j, and the guard ends the walk should
        // those form a cycle.
        for (int guard = 0; p != None && p < static_cast<int>(j) && guard < 100000; ++guard)
        {
            if (p == index)
            {
                below = true;
                break;
            }
            p = m_classes[p].parent;
        }
        // The first class outside the subtree ends the run; a descendant after it is not counted.
        if (!below)
            break;
        ++count;
    }
    return count;
}

// Class records are put together here, when the tree is complete; the other types were finished on
// adding. Raw records come last so that they replace either sort.
std::vector<std::vector<uint8_t>> ViewFileWriter::records(int type)
{
    std::vector<std::vector<uint8_t>> out;
    switch (type)
    {
    case 0:
        for (size_t i = 0; i < m_classes.size(); ++i)
        {
            ClassSpec const& c = m_classes[i];
            std::vector<uint8_t> names;
            putText(names, c.name);
            for (auto const& p : c.own)
                putText(names, p);
            std::vector<uint8_t> r;
            put16(r, c.parent);
            put16(r, static_cast<uint16_t>(descendantsOf(static_cast<int>(i))));
            put16(r, static_cast<uint16_t>(names.size()));
            put16(r, static_cast<uint16_t>(propertyCountOf(static_cast<int>(i))));
            r.insert(r.end(), names.begin(), names.end());
            r.insert(r.end(), c.defaults.begin(), c.defaults.end());
            out.push_back(r);
        }
        break;
    case 1: out = m_views; break;
    case 3: out = m_features; break;
    case 4: out = m_constants; break;
    case 6: out = m_scenes; break;
    case 64: out = m_viewNames; break;
    default: break;
    }
    for (auto const& raw : m_rawRecords)
    {
        if (raw.first.first == type && raw.first.second >= 0 && raw.first.second < static_cast<int>(out.size()))
            out[raw.first.second] = raw.second;
    }
    return out;
}

ViewFileWriter::Layout const* ViewFileWriter::layout(int type) const
{
    for (auto const& l : m_layout)
        if (l.type == type)
            return &l;
    return nullptr;
}

uint32_t ViewFileWriter::blockOffset(int blockType) const
{
    Layout const* l = layout(blockType);
    // 0 means that the block was not written or bytes() has not run yet. It can't be a real
    // offset, as the file starts with its header.
    return l != nullptr ? l->offset : 0;
}

// Gives the position in the file, ready for patchU16() and patchU32(), while the block itself
// stores offsets relative to its base.
uint32_t ViewFileWriter::recordOffset(int blockType, int index) const
{
    Layout const* l = layout(blockType);
    return l != nullptr && index >= 0 && index < static_cast<int>(l->records.size()) ? l->records[index] : 0;
}

// Can be called again after changes: the layout is rebuilt, and the offset queries then answer for
// the latest result.
std::vector<uint8_t> ViewFileWriter::bytes()
{
    m_layout.clear();
    std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> blocks;
    for (int type : BlockOrder)
    {
        auto r = records(type);
        bool forced = std::find(m_forced.begin(), m_forced.end(), type) != m_forced.end();
        bool omitted = std::find(m_omitted.begin(), m_omitted.end(), type) != m_omitted.end();
        if ((r.empty() && !forced) || omitted)
            continue;
        blocks.push_back({type, r});
    }
    // The table stands before the blocks, so its size, with duplicates and extra entries, must be
    // known before the first block is placed.
    size_t entries = blocks.size() + m_extra.size();
    for (int type : m_duplicated)
        for (auto const& b : blocks)
            if (b.first == type)
                ++entries;

    std::vector<uint8_t> file;
    file.insert(file.end(), m_magic.begin(), m_magic.end());
    // Cuts or zero-fills the magic to four bytes, so that the fields behind it keep their places.
    file.resize(4, 0);
    put32(file, 1);
    put16(file, m_bom);
    file.resize(42, 0);
    // An override changes just the stored number; the table keeps room for the real entries. The
    // count sits at 42, so the table starts at 44.
    put16(file, static_cast<uint16_t>(m_entryCountSet ? m_entryCountOverride : entries));
    size_t table = file.size();
    file.resize(table + 12 * entries, 0);

    std::vector<std::pair<int, uint32_t>> written;
    for (auto const& b : blocks)
    {
        pad4(file);
        Layout l;
        l.type = b.first;
        l.offset = static_cast<uint32_t>(file.size());
        // The base is the file position behind the base word and one offset word per record: a
        // block at 80 with three records has its base at 80 + 4 + 12 = 96.
        size_t base = file.size() + 4 + 4 * b.second.size();
        base = (base + 3) & ~static_cast<size_t>(3);
        put32(file, static_cast<uint32_t>(base));
        size_t offsetsAt = file.size();
        file.resize(base, 0);
        for (size_t i = 0; i < b.second.size(); ++i)
        {
            pad4(file);
            l.records.push_back(static_cast<uint32_t>(file.size()));
            // Taken after padding, so it points at the record's first byte. The first record's
            // offset is 0.
            patchU32(file, offsetsAt + 4 * i, static_cast<uint32_t>(file.size() - base));
            file.insert(file.end(), b.second[i].begin(), b.second[i].end());
        }
        m_layout.push_back(l);
        written.push_back({b.first, static_cast<uint32_t>(b.second.size())});
    }
    size_t e = 0;
    // Fills the next 12-byte slot: type, three bytes left zero, count and offset. The captured e
    // moves on with each call, so the order of calls is the order of the table.
    auto entry = [&](uint8_t type, uint32_t count, uint32_t offset) {
        size_t at = table + 12 * e++;
        file[at] = type;
        patchU32(file, at + 4, count);
        patchU32(file, at + 8, offset);
    };
    // blocks, written and m_layout were filled in step, so one index serves all three.
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        entry(static_cast<uint8_t>(blocks[i].first), written[i].second, m_layout[i].offset);
        if (std::find(m_duplicated.begin(), m_duplicated.end(), blocks[i].first) != m_duplicated.end())
            entry(static_cast<uint8_t>(blocks[i].first), written[i].second, m_layout[i].offset);
    }
    for (auto const& x : m_extra)
        entry(x.type, x.count, x.offset);
    return file;
}

// Overwrites bytes in place and never grows the file; an offset past the end throws.
void ViewFileWriter::patchU16(std::vector<uint8_t>& file, size_t offset, uint16_t value)
{
    file.at(offset) = static_cast<uint8_t>(value);
    file.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void ViewFileWriter::patchU32(std::vector<uint8_t>& file, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace klytest
