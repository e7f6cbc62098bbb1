/*
 * Builds a state-machine model image in memory and can save it to disk. The state trees are first
 * flattened into one numbered list; the contents are then turned into block bodies, and the
 * header, block table and bodies are laid out in a single byte vector. Since the offsets stored
 * are absolute file positions, table space is reserved first and filled in once the bodies are
 * placed. Building also refreshes the flat state list and the layout, so state indices and
 * placements are to be asked for after a build.
 */
#include "KlyQwsmWriter.h"

#include <stdio.h>
#include <algorithm>

namespace klytest {

namespace {

uint32_t const Missing = 0xFFFFFFF0u;  // an entry that leads outside every file

void put8(std::vector<uint8_t>& b, uint8_t v)
{
    b.push_back(v);
}
// Low byte first, so 0x1234 becomes 34 12. The shifts make the result independent of the byte
// order of the host.
void put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Padding is counted from start, which the callers here leave at 0. A record padded on its own
// therefore stays aligned in the file only because the record itself is placed on a multiple of 4.
void pad4(std::vector<uint8_t>& b, size_t start = 0)
{
    while ((b.size() - start) % 4 != 0)
        b.push_back(0);
}
void putText(std::vector<uint8_t>& b, std::string const& s)
{
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// Decides how a body is emitted: Indexed gets a base word and an offset array in front of its
// records, while the other three are copied out as the bytes already gathered in data.
enum Form
{
    Indexed,
    Sequence,
    Names,
    Words
};

// One block before its file position is known. It holds no absolute offsets of its own, which is
// why a body can be copied and placed a second time.
struct Body
{
    uint8_t kind;
    Form form;
    uint32_t count;
    // Indexed: the records (each placed on a multiple of 4; an empty
    // optional means a missing entry). Other forms: the bytes in data.
    std::vector<std::vector<uint8_t>> records;
    // Runs parallel to records; false makes the offset entry Missing, though the record's bytes
    // are still written.
    std::vector<bool> present;
    std::vector<uint8_t> data;
};

} // namespace

// Patches in place and does not grow the vector. at() throws std::out_of_range past the end, and
// bytes before that point are already changed: with two bytes left, both are written before the
// throw.
void QwsmWriter::setU32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

void QwsmWriter::setU16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<uint8_t>(value);
    bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

uint32_t QwsmWriter::getU32(std::vector<uint8_t> const& bytes, uint32_t offset)
{
    uint32_t v = 0;
    // The cast comes before the shift so that a top byte of 0x80 or more is not shifted into the
    // sign bit of an int.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(bytes.at(offset + i)) << (8 * i);
    return v;
}

// Four fixed words, then a u16 length for each code part that is present, then both codes and
// padding. An action of 3 bytes without a condition gives 16 + 2 + 3 = 21 bytes, padded to 24.
std::vector<uint8_t> QwsmWriter::transitionBytes(Transition const& t, uint32_t target)
{
    bool cond = t.hasCondition || !t.condition.empty();
    bool act = t.hasAction || !t.action.empty();
    // The two presence bits are cleared from the caller's flags and set again from the contents,
    // so they agree with the length words that follow. The default flags 5 with only an action
    // become 0x205.
    uint32_t flags = t.flags & ~0x300u;
    if (cond)
        flags |= 0x100;
    if (act)
        flags |= 0x200;
    std::vector<uint8_t> b;
    put32(b, target);
    put32(b, t.eventId);
    put32(b, t.groupId);
    put32(b, flags);
    if (cond)
        put16(b, static_cast<uint16_t>(t.condition.size()));
    if (act)
        put16(b, static_cast<uint16_t>(t.action.size()));
    b.insert(b.end(), t.condition.begin(), t.condition.end());
    b.insert(b.end(), t.action.begin(), t.action.end());
    pad4(b);
    return b;
}

// A 16-byte fixed part, the optional code lengths, mediator indices, code, padding, then the
// transitions. One mediator and 3 bytes of enter code give 16 + 4 + 4 + 3 = 27, padded to 28.
// targets must hold one entry per transition, in the same order; a shorter list makes at() throw.
std::vector<uint8_t> QwsmWriter::stateBytes(uint32_t parent, uint32_t descendants, State const& s,
                                            std::vector<uint32_t> const& targets)
{
    bool enter = s.hasEnter || !s.enter.empty();
    bool exit = s.hasExit || !s.exit.empty();
    uint16_t flags = static_cast<uint16_t>(s.flags & ~0x60u);
    if (enter)
        flags |= 0x20;
    if (exit)
        flags |= 0x40;
    std::vector<uint8_t> b;
    put32(b, parent);
    put32(b, descendants);
    put16(b, flags);
    put8(b, static_cast<uint8_t>(s.mediators.size()));
    put8(b, s.popupStack);
    put16(b, s.dialogId);
    put16(b, static_cast<uint16_t>(s.transitions.size()));
    // Unlike in a transition, one code part is enough to write both lengths; the absent one is 0.
    if (enter || exit)
    {
        put16(b, static_cast<uint16_t>(s.enter.size()));
        put16(b, static_cast<uint16_t>(s.exit.size()));
    }
    for (uint32_t m : s.mediators)
        put32(b, m);
    b.insert(b.end(), s.enter.begin(), s.enter.end());
    b.insert(b.end(), s.exit.begin(), s.exit.end());
    pad4(b);
    for (size_t i = 0; i < s.transitions.size(); ++i)
    {
        std::vector<uint8_t> t = transitionBytes(s.transitions[i], targets.at(i));
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

// Appends the state before its children, so a subtree occupies consecutive indices and its size
// follows from how far the list has grown. A root with children A and B, where A has one child,
// gets 0, A 1, its child 2 and B 3; the descendant counts are 3, 1, 0 and 0.
uint32_t QwsmWriter::flatten(State const& state, uint32_t parent, uint32_t machine)
{
    uint32_t index = static_cast<uint32_t>(m_flat.size());
    m_flat.push_back({&state, parent, 0, machine});
    for (State const& child : state.children)
        flatten(child, index, machine);
    // Access goes through the index because the recursive calls may have reallocated m_flat, which
    // would invalidate a reference taken earlier.
    m_flat[index].descendants = static_cast<uint32_t>(m_flat.size()) - index - 1;
    return index;
}

// Searches the states of every machine and returns the first match, so a duplicate name yields the
// lowest index. The list points into stateMachines; changing the trees after a build can leave
// those pointers dangling until the next one.
uint32_t QwsmWriter::stateIndex(std::string const& name) const
{
    for (size_t i = 0; i < m_flat.size(); ++i)
        if (m_flat[i].state->name == name)
            return static_cast<uint32_t>(i);
    return 0xFFFFFFFFu;
}

QwsmWriter::StateMachine QwsmWriter::wideMachine(std::string const& name, unsigned count, unsigned transitionsPerState)
{
    StateMachine m;
    m.name = name;
    m.root.name = name + "_root";
    // A balanced-ish tree: groups of up to 16 children under the root.
    unsigned made = 1;
    // made is the depth-first index of the next state: the root is 0, the first group 1, its
    // leaves 2 to 16, the next group 17. A count of 0 or 1 skips the loop and leaves just the
    // root.
    while (made < count)
    {
        State group;
        group.name = name + "_g" + std::to_string(made);
        ++made;
        for (unsigned i = 0; i < 15 && made < count; ++i, ++made)
        {
            State leaf;
            leaf.name = name + "_s" + std::to_string(made);
            for (unsigned t = 0; t < transitionsPerState; ++t)
            {
                Transition tr;
                // Targets are file-wide state indices wrapped at count, so they stay within this
                // machine only when it is the first one in the file. With count 20, leaf 19 and t
                // 0 lead to state 0.
                tr.target = (made + t + 1) % count;
                tr.eventId = t + 1;
                tr.groupId = 7;
                if (t % 2 == 0)
                    tr.action = {1, 2, 3};
                leaf.transitions.push_back(tr);
            }
            group.children.push_back(leaf);
        }
        m.root.children.push_back(group);
    }
    return m;
}

std::vector<uint8_t> QwsmWriter::bytes()
{
    // The results of an earlier build are dropped, while the repeat, omit and raw-entry requests
    // stay in force for each further build.
    m_flat.clear();
    m_layout.clear();
    std::vector<uint32_t> roots;
    for (size_t i = 0; i < stateMachines.size(); ++i)
        roots.push_back(flatten(stateMachines[i].root, 0xFFFFFFFFu, static_cast<uint32_t>(i)));

    std::vector<Body> bodies;
    // The returned reference lasts only until the next body is appended, since growing the vector
    // may move its elements. Each block is therefore filled before another is started.
    auto indexed = [&](uint8_t kind) -> Body& {
        bodies.push_back(Body{kind, Indexed, 0, {}, {}, {}});
        return bodies.back();
    };
    auto addRecord = [](Body& b, std::vector<uint8_t> const& r, bool present) {
        b.records.push_back(r);
        b.present.push_back(present);
        b.count = static_cast<uint32_t>(b.records.size());
    };

    if (!stateMachines.empty())
    {
        Body& b = indexed(1);
        for (size_t i = 0; i < stateMachines.size(); ++i)
        {
            StateMachine const& m = stateMachines[i];
            std::vector<uint32_t> histories;
            uint32_t machineStates = 0;
            for (size_t s = 0; s < m_flat.size(); ++s)
                if (m_flat[s].machine == i)
                {
                    ++machineStates;
                    // Either of the two bits puts the state into the list, by its file-wide index
                    // and not by its position inside the machine.
                    if ((m_flat[s].state->flags & 0x18) != 0)
                        histories.push_back(static_cast<uint32_t>(s));
                }
            std::vector<uint8_t> r;
            put32(r, roots[i]);
            put32(r, 0);
            put32(r, machineStates);
            put32(r, static_cast<uint32_t>(histories.size()));
            put32(r, m.includeSlots);
            put32(r, static_cast<uint32_t>(m.popupStacks.size()));
            put32(r, static_cast<uint32_t>(m.events.size()));
            put8(r, m.kind);
            put8(r, m.context);
            // The name is padded with its zero byte to a multiple of 4: "abc" takes 4 bytes,
            // "main" takes 8. A length override then cuts or extends the field, possibly losing
            // the zero byte, and shifts the words behind it.
            std::vector<uint8_t> field(m.name.begin(), m.name.end());
            field.push_back(0);
            while (field.size() % 4 != 0)
                field.push_back(0);
            if (m.nameFieldLength >= 0)
                field.resize(static_cast<size_t>(m.nameFieldLength), 0);
            put16(r, static_cast<uint16_t>(field.size()));
            r.insert(r.end(), field.begin(), field.end());
            for (uint32_t h : histories)
                put32(r, h);
            for (uint32_t p : m.popupStacks)
                put32(r, p);
            for (auto const& e : m.events)
            {
                put32(r, e.first);
                put32(r, e.second);
            }
            addRecord(b, r, true);
        }
    }
    if (!m_flat.empty())
    {
        Body& b = indexed(2);
        for (FlatState const& f : m_flat)
        {
            std::vector<uint32_t> targets;
            // A name that matches no state resolves to 0xFFFFFFFF, the same value as the default
            // target.
            for (Transition const& t : f.state->transitions)
                targets.push_back(t.targetName.empty() ? t.target : stateIndex(t.targetName));
            uint32_t parent = f.state->parentOverride >= 0 ? static_cast<uint32_t>(f.state->parentOverride) : f.parent;
            addRecord(b, stateBytes(parent, f.descendants, *f.state, targets), true);
        }
    }
    if (!globalConditionalActions.empty())
    {
        Body& b = indexed(4);
        for (auto const& r : globalConditionalActions)
            addRecord(b, r, true);
    }
    if (!mediators.empty())
    {
        // There is no offset array here: a reader finds the next mediator by stepping over the
        // type, the length and the padded stream.
        Body b{5, Sequence, static_cast<uint32_t>(mediators.size()), {}, {}, {}};
        for (Mediator const& m : mediators)
        {
            put32(b.data, m.type);
            put32(b.data, static_cast<uint32_t>(m.stream.size()));
            b.data.insert(b.data.end(), m.stream.begin(), m.stream.end());
            pad4(b.data);
        }
        bodies.push_back(b);
    }
    auto names = [&](uint8_t kind, std::vector<std::string> const& list) {
        if (list.empty())
            return;
        Body b{kind, Names, static_cast<uint32_t>(list.size()), {}, {}, {}};
        for (auto const& n : list)
            putText(b.data, n);
        bodies.push_back(b);
    };
    names(6, mediatorTypes);
    names(7, actions);
    names(10, namedTypes);
    if (!popupStacks.empty())
    {
        Body b{11, Words, static_cast<uint32_t>(popupStacks.size()), {}, {}, {}};
        for (uint32_t w : popupStacks)
            put32(b.data, w);
        bodies.push_back(b);
    }
    if (!propertyStreams.empty())
    {
        Body& b = indexed(12);
        for (auto const& r : propertyStreams)
            addRecord(b, r, true);
    }
    if (!keyMappings.empty())
    {
        Body& b = indexed(13);
        for (KeyMapping const& k : keyMappings)
        {
            std::vector<uint8_t> r;
            put32(r, k.keyId);
            put32(r, k.press);
            put32(r, k.release);
            put32(r, static_cast<uint32_t>(k.behaviours.size()));
            for (Behaviour const& be : k.behaviours)
            {
                put32(r, be.kind);
                put32(r, be.status);
                put32(r, be.eventId);
                // The entry length depends on kind: three words normally, four for kind 1 and five
                // for kind 2. A reader has to walk the list in order to find a later entry.
                if (be.kind == 1 || be.kind == 2)
                    put32(r, be.timeoutMs);
                if (be.kind == 2)
                    put32(r, be.repeatMs);
            }
            addRecord(b, r, true);
        }
    }
    if (!panelMappings.empty())
    {
        Body& b = indexed(14);
        for (PanelMapping const& p : panelMappings)
        {
            std::vector<uint8_t> r;
            put32(r, p.panelId);
            // The six event words have a fixed count and so no length word; only the behaviours
            // that follow are counted.
            for (uint32_t e : p.events)
                put32(r, e);
            put32(r, static_cast<uint32_t>(p.behaviours.size()));
            for (Behaviour const& be : p.behaviours)
            {
                put32(r, be.kind);
                put32(r, be.status);
                put32(r, be.eventId);
                if (be.kind == 1 || be.kind == 2)
                    put32(r, be.timeoutMs);
                if (be.kind == 2)
                    put32(r, be.repeatMs);
            }
            addRecord(b, r, true);
        }
    }
    if (!rotaryMappings.empty())
    {
        Body& b = indexed(15);
        for (RotaryMapping const& m : rotaryMappings)
        {
            std::vector<uint8_t> r;
            put32(r, m.rotaryId);
            put32(r, m.up);
            put32(r, m.down);
            addRecord(b, r, true);
        }
    }
    // No block is made when no name is set. Otherwise unnamed entries keep their slot as Missing,
    // so that position i still belongs to object i.
    auto nameTable = [&](uint8_t kind, std::vector<std::string> const& list) {
        bool any = false;
        for (auto const& n : list)
            any = any || !n.empty();
        if (!any)
            return;
        Body& b = indexed(kind);
        for (auto const& n : list)
        {
            std::vector<uint8_t> r;
            putText(r, n);
            addRecord(b, r, !n.empty());
        }
    };
    std::vector<std::string> stateNames;
    for (FlatState const& f : m_flat)
        stateNames.push_back(f.state->name);
    nameTable(65, stateNames);
    nameTable(67, globalConditionalActionNames);
    std::vector<std::string> mediatorNames;
    for (Mediator const& m : mediators)
        mediatorNames.push_back(m.name);
    nameTable(68, mediatorNames);
    if (!eventNames.empty())
    {
        // Sized by the largest id, which the ordered map holds last. Ids 1 and 4 give five
        // entries, with 0, 2 and 3 missing.
        std::vector<std::string> list(eventNames.rbegin()->first + 1);
        for (auto const& e : eventNames)
            list[e.first] = e.second;
        nameTable(69, list);
    }

    // Table entries: each body once (unless omitted), repeats, raw entries.
    std::vector<int> listed;
    for (size_t i = 0; i < bodies.size(); ++i)
        if (std::find(m_omit.begin(), m_omit.end(), bodies[i].kind) == m_omit.end())
            listed.push_back(static_cast<int>(i));
    // Copies are listed without consulting m_omit, so a kind both omitted and repeated still
    // appears through its copy. The break is essential: bodies grows inside the loop, and without
    // it each new copy would match again.
    for (uint8_t kind : m_repeats)
        for (size_t i = 0; i < bodies.size(); ++i)
            if (bodies[i].kind == kind)
            {
                bodies.push_back(bodies[i]);
                listed.push_back(static_cast<int>(bodies.size() - 1));
                break;
            }
    size_t entryCount = listed.size() + m_raw.size();

    std::vector<uint8_t> out;
    out.insert(out.end(), magic.begin(), magic.end());
    // Cuts a longer magic or fills a shorter one with zeros, keeping the version bytes at offset
    // 4.
    out.resize(4, 0);
    // The format version is written high byte first, unlike the little-endian fields around it.
    out.push_back(static_cast<uint8_t>(formatVersion >> 24));
    out.push_back(static_cast<uint8_t>(formatVersion >> 16));
    out.push_back(static_cast<uint8_t>(formatVersion >> 8));
    out.push_back(static_cast<uint8_t>(formatVersion));
    out.resize(40, 0);
    put16(out, byteOrderMark);
    put16(out, 0);  // table offset, below
    put16(out, static_cast<uint16_t>(entryCount));
    out.insert(out.end(), version.begin(), version.end());
    if (terminateVersion)
        out.push_back(0);
    pad4(out);
    // The default version text has 12 characters and a zero byte, so 46 + 13 = 59 is padded to 60
    // and the table starts there.
    uint32_t tableOffset = static_cast<uint32_t>(out.size());
    setU16(out, 42, static_cast<uint16_t>(tableOffset));
    out.resize(out.size() + 12 * entryCount, 0);

    std::vector<uint32_t> bodyOffsets(bodies.size());
    std::vector<Placement> placements(bodies.size());
    // Omitted bodies are placed too, and layout() reports them; they merely lack a table entry.
    for (size_t i = 0; i < bodies.size(); ++i)
    {
        Body const& b = bodies[i];
        pad4(out);
        bodyOffsets[i] = static_cast<uint32_t>(out.size());
        Placement& p = placements[i];
        p.offset = bodyOffsets[i];
        p.count = b.count;
        if (b.form == Indexed)
        {
            // With a body at 72, the base word is at 72 and the entries start at 76; two records
            // put their entries at 76 and 80 and the first record at 84.
            uint32_t entries = static_cast<uint32_t>(out.size()) + 4;
            put32(out, 0);  // base offset: entries are absolute
            out.resize(out.size() + 4 * b.count, 0);
            for (size_t r = 0; r < b.records.size(); ++r)
            {
                pad4(out);
                uint32_t at = static_cast<uint32_t>(out.size());
                p.records.push_back(at);
                setU32(out, entries + 4 * static_cast<uint32_t>(r), b.present[r] ? at : Missing);
                out.insert(out.end(), b.records[r].begin(), b.records[r].end());
            }
        }
        else
        {
            out.insert(out.end(), b.data.begin(), b.data.end());
        }
        // A repeated body comes later in the list, so this check keeps the placement of the first
        // copy.
        if (m_layout.find(b.kind) == m_layout.end())
            m_layout[b.kind] = p;
    }
    uint32_t at = tableOffset;
    for (int i : listed)
    {
        // The three bytes after the kind keep the zeros from the resize.
        out[at] = bodies[i].kind;
        setU32(out, at + 4, bodies[i].count);
        setU32(out, at + 8, bodyOffsets[i]);
        at += 12;
    }
    for (Raw const& r : m_raw)
    {
        out[at] = r.kind;
        setU32(out, at + 4, r.count);
        setU32(out, at + 8, r.offset);
        at += 12;
    }
    return out;
}

// Runs a full build, so layout() and stateIndex() match the file afterwards.
bool QwsmWriter::writeFile(std::string const& path)
{
    std::vector<uint8_t> b = bytes();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // fclose is called first so that the file is closed even after a short write. Its result
    // counts because buffered data may fail to reach the disk only at this point.
    return fclose(f) == 0 && ok;
}

} // namespace klytest
