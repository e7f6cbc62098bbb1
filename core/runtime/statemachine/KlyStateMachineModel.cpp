/*
 * Loads a binary state machine model from a memory block and hands out its machines, states,
 * mappings and names, either decoded into structs or as pointers into that block. The block is not
 * copied, so it must outlive the model and every pointer read from it. load checks the header,
 * recordBlock notes where each block lies, and validateStates then checks the state tree and, when
 * memory allows, keeps states and transitions decoded. Blocks come in two forms: indexed tables,
 * whose entries lead to records, and lists stored back to back, which are walked from their start.
 * List walks rely on the checks made at load, while machine and mapping records are checked again
 * on each read.
 */
#include "KlyStateMachineModel.h"

#include <string.h>

#include "KlyCoreTraceChannels.h"
#include "KlyResourceTrace.h"
#include "io/KlyByteReader.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::utils::io::ByteReader;

// Compared byte for byte with the version text in the file; a difference is reported as a warning
// and does not stop the load.
char const* const KlyStateMachineModel::RuntimeVersion = "6.3.1.115240";
// Returned by tableName in place of null, so names from the indexed tables can be printed
// unchecked. Names from lists come back as null instead.
char const* const KlyStateMachineModel::NoName = "<noname>";

namespace {

// The last fixed field, the block table's entry count, sits at 44 and takes two bytes, so the
// tool's version text starts at 46.
uint32_t const HeaderSize = 46;
char const* const ToolName = "QW Varnok Zyl";
char const* const ReportSender = "Kly_StateMachine_Manager";


// Joins up to nine pieces into one message and skips those left null. The version mismatch warning
// in load uses all nine, so a longer text needs another parameter here.
void report(KlyReportMsgData::EMsgType type, char const* a, char const* b = nullptr, char const* c = nullptr,
            char const* d = nullptr, char const* e = nullptr, char const* f = nullptr, char const* g = nullptr,
            char const* h = nullptr, char const* i = nullptr)
{
    KlyReportMsg r(type);
    r.sender.appendUTF8(ReportSender);
    char const* parts[] = {a, b, c, d, e, f, g, h, i};
    for (char const* part : parts)
        if (part != nullptr)
            r.text.appendUTF8(part);
}

// Trace text of a repeated block kind; null for kinds that may repeat.
char const* repeatedBlockText(uint8_t kind)
{
    // recordBlock passes this text straight to the trace, so a kind that may appear only once
    // needs a case here. Property streams have none because recordBlock lets them repeat.
    switch (kind)
    {
    case KLY_SM_BLOCK_STATE_MACHINES: return "Load failure! Model has multiple state machine blocks";
    case KLY_SM_BLOCK_STATES: return "Load failure! Model has multiple state blocks";
    case KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTIONS:
        return "Load failure! Model has multiple global conditional action blocks";
    case KLY_SM_BLOCK_MEDIATORS: return "Load failure! Model has multiple mediator blocks";
    case KLY_SM_BLOCK_MEDIATOR_TYPES: return "Load failure! Model has multiple mediator types blocks";
    case KLY_SM_BLOCK_ACTIONS: return "Load failure! Model has multiple action blocks";
    case KLY_SM_BLOCK_NAMED_TYPES: return "Load failure! Model has multiple named type blocks";
    case KLY_SM_BLOCK_POPUP_STACKS: return "Load failure! Model has multiple popup stak blocks";
    case KLY_SM_BLOCK_KEY_MAPPINGS: return "Load failure! Model has multiple key mapping blocks";
    case KLY_SM_BLOCK_PANEL_MAPPINGS: return "Load failure! Model has multiple panel mapping blocks";
    case KLY_SM_BLOCK_ROTARY_MAPPINGS: return "Load failure! Model has multiple rotary mapping blocks";
    case KLY_SM_BLOCK_STATE_NAMES: return "Load failure! Model has multiple state debug blocks";
    case KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTION_NAMES:
        return "Load failure! Model has multiple global conditional action debug blocks";
    case KLY_SM_BLOCK_MEDIATOR_NAMES: return "Load failure! Model has multiple mediator debug blocks";
    case KLY_SM_BLOCK_EVENT_NAMES: return "Load failure! Model has multiple event debug blocks";
    default: return nullptr;
    }
}

} // namespace

// A failed load does not fail the construction; it shows in m_loaded. Null data forces the size to
// 0, whatever size was passed.
KlyStateMachineModel::KlyStateMachineModel(void const* data, size_t size)
    : m_loaded(false)
    , m_data(static_cast<unsigned char const*>(data))
    , m_size(data != nullptr ? size : 0)
    , m_enabled(nullptr)
    , m_enabledCount(0)
    , m_decoded(nullptr)
    , m_decodedCount(0)
    , m_firstTransition(nullptr)
    , m_transitions(nullptr)
{
    // Needed even without data: the initialiser list leaves the tables and lists out, and the
    // getters read their present flags.
    clearBlocks();
    if (data != nullptr && size != 0)
        load();
    // The machine count was bounded by the file size when the table was
    // recorded, so this block is never larger than the file.
    uint32_t machines = getStateMachineCount();
    if (machines != 0)
    {
        // Zeroed memory means every machine starts disabled until setStateMachineEnabled turns it
        // on. If the allocation fails, m_enabledCount stays 0 and all machines count as disabled.
        m_enabled = static_cast<uint8_t*>(KlyMemoryManager::callocMem(machines, 1));
        if (m_enabled != nullptr)
            m_enabledCount = machines;
    }
}

// Frees what the model allocated itself; the file data stays with the caller.
KlyStateMachineModel::~KlyStateMachineModel()
{
    KlyMemoryManager::freeMem(m_enabled);
    dropDecoded();
}

// The pointers are cleared as well as freed, because load calls this before it builds the tables
// anew and the destructor calls it again later.
void KlyStateMachineModel::dropDecoded()
{
    KlyMemoryManager::freeMem(m_decoded);
    KlyMemoryManager::freeMem(m_firstTransition);
    KlyMemoryManager::freeMem(m_transitions);
    m_decoded = nullptr;
    m_decodedCount = 0;
    m_firstTransition = nullptr;
    m_transitions = nullptr;
}

// Lays the transitions of all states in one array in state order, so transition i of state s is
// entry first[s] + i. With 2, 0 and 3 transitions, first holds 0, 2, 2 and the array has 5
// entries. Needs m_decoded and m_decodedCount to be set, and does nothing when the count is 0.
void KlyStateMachineModel::decodeTransitions()
{
    // After validation every state's transitions lie inside the file; a
    // record that does not decode here drops the table all the same.
    uint64_t total = 0;
    for (uint32_t s = 0; s < m_decodedCount; ++s)
        total += m_decoded[s].transitionCount;
    // The sum is kept in 64 bits so it cannot wrap before this test, which in turn keeps the byte
    // size below within 32 bits.
    if (m_decodedCount == 0 || total > 0xFFFFFFFFu / sizeof(KlyTransitionInfo))
        return;
    // One block: the first transition of each state, then the mask of the
    // kinds of its transitions (bit k: a transition of kind k).
    uint32_t* first = static_cast<uint32_t*>(KlyMemoryManager::allocMem(m_decodedCount * 8u));
    KlyTransitionInfo* all = total != 0 ? static_cast<KlyTransitionInfo*>(KlyMemoryManager::allocMem(
                                              static_cast<unsigned>(total * sizeof(KlyTransitionInfo))))
                                        : nullptr;
    // A model without transitions is no failure: the array stays null, but first offsets and kind
    // masks are still stored.
    bool ok = first != nullptr && (all != nullptr || total == 0);
    uint32_t k = 0;
    for (uint32_t s = 0; ok && s < m_decodedCount; ++s)
    {
        first[s] = k;
        uint32_t kinds = 0;
        // Transitions vary in length, so the position is carried as a file offset and advanced by
        // the size each decoded record reports.
        uint64_t at = static_cast<uint64_t>(m_decoded[s].transitions - m_data);
        for (uint32_t i = 0; ok && i < m_decoded[s].transitionCount; ++i, ++k)
        {
            ok = at < m_size && transitionAt(static_cast<uint32_t>(at), static_cast<uint32_t>(m_size), all[k]);
            at += all[k].size;
            // A state with transitions of kinds 0 and 2 gets the mask 5, so one test of a bit
            // tells whether a search for a kind can succeed.
            kinds |= 1u << (all[k].flags & KLY_TRANSITION_KIND_MASK);
        }
        // The masks follow the offsets in the same block: with 3 states, first[0] to first[2] are
        // offsets and first[3] to first[5] are masks.
        first[m_decodedCount + s] = kinds;
    }
    // Both members are still null from dropDecoded, so the model goes on with its decoded states
    // but without this table.
    if (!ok)
    {
        KlyMemoryManager::freeMem(first);
        KlyMemoryManager::freeMem(all);
        return;
    }
    // Set only after every record decoded, so a non-null m_firstTransition stands for a complete
    // table. m_transitions may still be null when there are no transitions.
    m_firstTransition = first;
    m_transitions = all;
}

void KlyStateMachineModel::clearBlocks()
{
    memset(m_tables, 0, sizeof m_tables);
    memset(m_lists, 0, sizeof m_lists);
}

// Can run again on the same data: it drops the earlier results first and sets m_loaded only as its
// last step. The state check has to follow the whole block table, since the state block may be
// listed at any position.
bool KlyStateMachineModel::load()
{
    m_loaded = false;
    clearBlocks();
    dropDecoded();
    ByteReader r(m_data, m_size);
    // The size must exceed the header, not just equal it. That keeps all fixed header reads below
    // inside the file and leaves at least one byte for the version text.
    if (m_size <= HeaderSize)
    {
        report(KlyReportMsgData::MsgTypeError,
               "Error reading binary model. Maybe a different QW Varnok version is used. Run-time has version: ",
               RuntimeVersion);
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError, "Error Reading header.");
        return false;
    }
    if (memcmp(m_data, "QWSM", 4) != 0)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError, "File is no QW SM file");
        return false;
    }
    // Put together by hand with the highest byte first, so bytes 0, 0, 0, 4 give 4 whatever the
    // byte order of the machine.
    uint32_t version = (static_cast<uint32_t>(m_data[4]) << 24) | (static_cast<uint32_t>(m_data[5]) << 16) |
                       (static_cast<uint32_t>(m_data[6]) << 8) | m_data[7];
    uint16_t mark = 0, tableOffset = 0, tableCount = 0;
    r.readU16At(40, mark);
    r.readU16At(42, tableOffset);
    r.readU16At(44, tableCount);
    // The mark is read through the reader, so a file written in the other byte order shows up as
    // 0xFFFE and is refused before any offset is used.
    if (version != 4 || mark != 0xFEFF)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError, "File has the wrong endian format.");
        return false;
    }

    // The tool's version text: up to its terminator, or to the end of the
    // file when it has none.
    size_t versionLength = strnlen(reinterpret_cast<char const*>(m_data + HeaderSize), m_size - HeaderSize);
    // A terminated copy is needed for the report because the text in the file may run to the end
    // without a terminator. Without memory the version is shown as empty and loading goes on.
    char* fileVersion = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(versionLength + 1)));
    if (fileVersion != nullptr)
    {
        memcpy(fileVersion, m_data + HeaderSize, versionLength);
        fileVersion[versionLength] = 0;
    }
    char const* shown = fileVersion != nullptr ? fileVersion : "";
    // The lengths are compared first; once equal, memcmp stays inside both texts, and a file
    // version that is merely a prefix of the run-time one does not pass.
    if (versionLength != strlen(RuntimeVersion) || memcmp(m_data + HeaderSize, RuntimeVersion, versionLength) != 0)
        report(KlyReportMsgData::MsgTypeWarning, "Binary model and ", ToolName, " version mismatch. Binary model version: '",
               shown, "'. ", ToolName, " version: '", RuntimeVersion,
               "'. Please use identical versions otherwise side effects might occur.");
    else
        report(KlyReportMsgData::MsgTypeInformation, "Using ", ToolName, " version '", shown, "'");
    KlyMemoryManager::freeMem(fileVersion);

    if (!r.seek(tableOffset))
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError,
                      "Load failure! Block table lies outside the file");
        return false;
    }
    // An entry is a kind byte, padding, a count and an offset, each aligned to 4. An entry at 64
    // has its count at 68 and its offset at 72, and the next one starts at 76.
    for (unsigned entry = 0; entry < tableCount; ++entry)
    {
        uint8_t kind = 0;
        uint32_t count = 0, offset = 0;
        if (!r.align(4) || !r.readU8(kind) || !r.align(4) || !r.readU32(count) || !r.align(4) || !r.readU32(offset))
            continue;  // an entry cut by the end of the file is skipped
        // Entries of unknown kinds are passed over rather than refused, so they do not keep the
        // known blocks from loading.
        if (kind == 0 || kind > KLY_SM_BLOCK_EVENT_NAMES)
            continue;
        if (!recordBlock(kind, count, offset))
            return false;
    }
    if (!validateStates())
        return false;
    m_loaded = true;
    klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelInfo, "Sucessfully loaded");
    return true;
}

// Checks one block against the file and remembers its place. Returns true for a block that is
// skipped as well as for one recorded; false ends the load.
bool KlyStateMachineModel::recordBlock(uint8_t kind, uint32_t count, uint32_t offset)
{
    int table = -1;
    int list = -1;
    switch (kind)
    {
    case KLY_SM_BLOCK_STATE_MACHINES: table = TableMachines; break;
    case KLY_SM_BLOCK_STATES: table = TableStates; break;
    case KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTIONS: table = TableGlobalActions; break;
    case KLY_SM_BLOCK_PROPERTY_STREAMS: table = TablePropertyStreams; break;
    case KLY_SM_BLOCK_KEY_MAPPINGS: table = TableKeys; break;
    case KLY_SM_BLOCK_PANEL_MAPPINGS: table = TablePanels; break;
    case KLY_SM_BLOCK_ROTARY_MAPPINGS: table = TableRotaries; break;
    case KLY_SM_BLOCK_STATE_NAMES: table = TableStateNames; break;
    case KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTION_NAMES: table = TableGlobalActionNames; break;
    case KLY_SM_BLOCK_MEDIATOR_NAMES: table = TableMediatorNames; break;
    case KLY_SM_BLOCK_EVENT_NAMES: table = TableEventNames; break;
    case KLY_SM_BLOCK_MEDIATORS: list = ListMediators; break;
    case KLY_SM_BLOCK_MEDIATOR_TYPES: list = ListMediatorTypes; break;
    case KLY_SM_BLOCK_ACTIONS: list = ListActions; break;
    case KLY_SM_BLOCK_NAMED_TYPES: list = ListNamedTypes; break;
    case KLY_SM_BLOCK_POPUP_STACKS: list = ListPopupStacks; break;
    // Leaving here for all other kinds guarantees that below exactly one of table and list is set,
    // so the -1 of the other is not used as an index.
    default: return true;  // kinds without meaning here are skipped
    }
    // A block at offset 0 is absent: a later one of the kind is welcome.
    if (offset == 0)
        return true;
    bool present = table >= 0 ? m_tables[table].present : m_lists[list].present;
    // A repeated property stream block passes and replaces the one recorded before it.
    if (present && kind != KLY_SM_BLOCK_PROPERTY_STREAMS)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError, repeatedBlockText(kind));
        return false;
    }

    ByteReader r(m_data, m_size);
    bool inside = r.seek(offset);
    if (inside && table >= 0)
    {
        // An indexed table is a base word followed by count entries. At offset 200 with count 3,
        // the base is at 200, the entries at 204, 208 and 212, and the block must reach 216. Where
        // the entries lead is not checked here: states are checked in validateStates, other
        // records when they are read.
        uint32_t base = 0;
        inside = r.readU32(base) && r.fits(count, 4);
        if (inside)
        {
            IndexedTable& t = m_tables[table];
            t.present = true;
            t.entries = offset + 4;
            t.count = count;
            t.base = base;
            return true;
        }
    }
    else if (inside && kind == KLY_SM_BLOCK_POPUP_STACKS)
    {
        // One word per popup stack, which lets getPopupStackType index the block directly.
        inside = r.fits(count, 4);
    }
    else if (inside && kind == KLY_SM_BLOCK_MEDIATORS)
    {
        // Every record: type, stream length, the stream; the next one starts
        // on a multiple of 4.
        inside = r.fits(count, 8);
        // The test above used the 8 bytes every record has at least, so an absurd count fails at
        // once instead of after a long walk.
        for (uint32_t i = 0; inside && i < count; ++i)
        {
            uint32_t type = 0, length = 0;
            inside = r.align(4) && r.readU32(type) && r.readU32(length) && r.skip(length);
            // No padding is asked for after the last record, so a file that ends right behind its
            // stream is still accepted.
            if (inside && i + 1 < count)
                inside = r.align(4);
        }
    }
    else if (inside)
    {
        // A name list: every name ends inside the file.
        inside = r.fits(count, 1);
        // This walk is what allows listName to use strlen without a bound. The least size of a
        // name is 1 byte, its terminator.
        for (uint32_t i = 0; inside && i < count; ++i)
        {
            char const* text = nullptr;
            size_t length = 0;
            inside = r.readCString(text, length);
        }
    }
    if (!inside)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError,
                      "Load failure! Block of kind ", static_cast<unsigned>(kind), " lies outside the file");
        return false;
    }
    // A table block has either returned or failed by now, so list is a valid index here.
    Block& b = m_lists[list];
    b.present = true;
    b.offset = offset;
    b.count = count;
    return true;
}


// Walks a machine record: 32 fixed bytes, the name field, then 4 bytes per history, 4 per popup
// stack and 8 per event. A name field of 8 with 2 histories, 1 popup stack and 3 events makes 32 +
// 8 + 8 + 4 + 24 = 76 bytes. A null info only checks the record; a filled one points into the file
// data.
bool KlyStateMachineModel::machineSize(uint32_t offset, KlyStateMachineInfo* info) const
{
    KlyStateMachineInfo m;
    uint32_t skipped = 0;
    uint16_t nameLength = 0;
    ByteReader r(m_data, m_size);
    if (!r.seek(offset) || !r.readU32(m.rootState) || !r.readU32(skipped) || !r.readU32(m.stateCount) ||
        !r.readU32(m.historyCount) || !r.readU32(m.includeSlotCount) || !r.readU32(m.popupStackCount) ||
        !r.readU32(m.eventCount) || !r.readU8(m.kind) || !r.readU8(m.context) || !r.readU16(nameLength))
        return false;
    ByteReader nameField;
    if (!r.readSpan(nameLength, nameField))
        return false;
    char const* name = nullptr;
    size_t length = 0;
    if (!nameField.textAt(0, name, length))
        return false;  // the name must end inside its field
    m.name = name;
    unsigned char const* p = nullptr;
    // fits comes before the multiplication: on a platform with 32-bit sizes, a count of 0x40000000
    // times 4 would wrap to 0 and seem to fit.
    if (!r.fits(m.historyCount, 4) || !r.readPointer(static_cast<size_t>(m.historyCount) * 4u, p))
        return false;
    m.histories = p;
    if (!r.fits(m.popupStackCount, 4) || !r.readPointer(static_cast<size_t>(m.popupStackCount) * 4u, p))
        return false;
    m.popupStacks = p;
    if (!r.fits(m.eventCount, 8) || !r.readPointer(static_cast<size_t>(m.eventCount) * 8u, p))
        return false;
    m.events = p;
    // Copied out only once the whole record has been checked, so a failure leaves the caller's
    // struct as it was.
    if (info != nullptr)
        *info = m;
    return true;
}

// Steps over the header, the behaviour count and each behaviour. The header is 7 words for a panel
// (id and six events) and 3 for a key (id, press, release). A key mapping with behaviours of kinds
// 0 and 2 takes 12 + 4 + 12 + 20 = 48 bytes.
bool KlyStateMachineModel::mappingSize(bool panel, uint32_t offset, uint32_t& size) const
{
    ByteReader r(m_data, m_size);
    uint32_t header = panel ? 28u : 12u;
    uint32_t count = 0;
    if (!r.seek(offset) || !r.skip(header) || !r.readU32(count))
        return false;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t kind = 0;
        if (!r.readU32(kind))
            return false;
        // The length of an unknown kind is not known, so nothing behind it can be reached. The
        // record still counts as valid, and readBehaviour returns false from that behaviour on.
        if (kind > 2)
            break;  // an unknown behaviour ends the list
        if (!r.skip(kind == 0 ? 8u : kind == 1 ? 12u : 16u))
            return false;
    }
    size = static_cast<uint32_t>(r.position() - offset);
    return true;
}

// Checks states in index order, so a parent has already passed when its children are checked. A
// failure discards the whole state table, not just the bad state.
bool KlyStateMachineModel::validateStates()
{
    // Every state record, with all its transitions, lies inside the file;
    // states are stored depth first (the descendants of s are s + 1 to
    // s + d) and each parent's range holds its children. A table that
    // breaks this is dropped, so no record or walk over it leaves the file.
    uint32_t count = getStateCount();
    // The validated records are kept decoded (the interpreter reads them on
    // every event); without memory for the table they are decoded on use.
    KlyStateInfo* decoded = nullptr;
    // The limit keeps the byte size from wrapping in 32 bits, which would give a block too small
    // for the loop below.
    if (count != 0 && count <= 0xFFFFFFFFu / sizeof(KlyStateInfo))
        decoded = static_cast<KlyStateInfo*>(
            KlyMemoryManager::allocMem(static_cast<unsigned>(count * sizeof(KlyStateInfo))));
    for (uint32_t s = 0; s < count; ++s)
    {
        uint32_t offset = 0;
        KlyStateInfo info;
        // Keeps the subtree inside the table: with 10 states, state 7 may have at most 2
        // descendants, 8 and 9.
        bool fits = recordOffset(TableStates, s, 16, offset) && stateSize(offset, &info, true) &&
                    info.descendantCount < count - s;
        if (fits && decoded != nullptr)
            decoded[s] = info;
        if (fits && info.parent != KLY_SM_NONE)
        {
            // Read from the file rather than from the decoded table, which is null when memory was
            // short.
            uint32_t parentOffset = 0, parentDescendants = 0;
            ByteReader r(m_data, m_size);
            // A parent index below s rules out cycles, so a walk up the parents ends. The range
            // test then nests the subtrees: parent 2 with 5 descendants covers up to 7, so state 6
            // may have 1 descendant but not 2.
            fits = info.parent < s && recordOffset(TableStates, info.parent, 16, parentOffset) &&
                   r.readU32At(parentOffset + 4, parentDescendants) &&
                   static_cast<uint64_t>(info.parent) + parentDescendants >=
                       static_cast<uint64_t>(s) + info.descendantCount;
        }
        if (!fits)
        {
            klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelError,
                          "Load failure! State ", s, " does not fit in the state tree or the file");
            m_tables[TableStates].present = false;
            m_tables[TableStates].count = 0;
            KlyMemoryManager::freeMem(decoded);
            return false;
        }
    }
    // Without memory for the table the count stays 0, decodeTransitions returns at once, and the
    // load still succeeds.
    m_decoded = decoded;
    m_decodedCount = decoded != nullptr ? count : 0;
    decodeTransitions();
    return true;
}

// Returns the raw record, or null for an unknown id or a record that does not fit; the 32 is the
// size of the fixed part that machineSize reads.
unsigned char const* KlyStateMachineModel::getStateMachine(uint32_t id) const
{
    uint32_t offset = 0;
    if (!recordOffset(TableMachines, id, 32, offset) || !machineSize(offset, nullptr))
        return nullptr;
    return m_data + offset;
}

unsigned char const* KlyStateMachineModel::getState(uint32_t index) const
{
    uint32_t offset = 0;
    if (!recordOffset(TableStates, index, 16, offset) || !stateSize(offset, nullptr, false))
        return nullptr;
    return m_data + offset;
}

// The least size of 16 is the three header words plus the behaviour count; for a panel it is 28 +
// 4 = 32. The measured size is not needed, only whether the walk stayed inside the file.
unsigned char const* KlyStateMachineModel::getKeyMapping(uint32_t index) const
{
    uint32_t offset = 0, size = 0;
    if (!recordOffset(TableKeys, index, 16, offset) || !mappingSize(false, offset, size))
        return nullptr;
    return m_data + offset;
}

unsigned char const* KlyStateMachineModel::getPanelMapping(uint32_t index) const
{
    uint32_t offset = 0, size = 0;
    if (!recordOffset(TablePanels, index, 32, offset) || !mappingSize(true, offset, size))
        return nullptr;
    return m_data + offset;
}

// A rotary mapping has a fixed size of three words and no behaviours, so there is no list to walk.
unsigned char const* KlyStateMachineModel::getRotaryMapping(uint32_t index) const
{
    uint32_t offset = 0;
    if (!recordOffset(TableRotaries, index, 12, offset))
        return nullptr;
    return m_data + offset;
}

bool KlyStateMachineModel::readStateMachine(uint32_t id, KlyStateMachineInfo& out) const
{
    uint32_t offset = 0;
    return recordOffset(TableMachines, id, 32, offset) && machineSize(offset, &out);
}


// Transitions have no index in the file, so this decodes from the first one up to number, using
// out for each step. Reading number 2 decodes three records, and if a later one fails, out may
// hold an earlier transition.
bool KlyStateMachineModel::readTransition(KlyStateInfo const& state, uint32_t number, KlyTransitionInfo& out) const
{
    if (number >= state.transitionCount)
        return false;
    unsigned char const* at = state.transitions;
    for (uint32_t i = 0;; ++i)
    {
        if (!readTransitionAt(state, at, out))
            return false;
        if (i == number)
            return true;
        at += out.size;
    }
}

// behaviourCount is the count stored in the record; readBehaviour can fail for a number below it
// when an unknown kind comes earlier in the list.
bool KlyStateMachineModel::readKeyMapping(uint32_t index, uint32_t& keyId, uint32_t& pressEvent,
                                          uint32_t& releaseEvent, uint32_t& behaviourCount) const
{
    unsigned char const* p = getKeyMapping(index);
    if (p == nullptr)
        return false;
    keyId = word(p, 0);
    pressEvent = word(p, 1);
    releaseEvent = word(p, 2);
    behaviourCount = word(p, 3);
    return true;
}

// Word 0 is the panel id, words 1 to 6 are the events and word 7 is the behaviour count, matching
// the 28-byte header in mappingSize.
bool KlyStateMachineModel::readPanelMapping(uint32_t index, uint32_t& panelId, uint32_t events[6],
                                            uint32_t& behaviourCount) const
{
    unsigned char const* p = getPanelMapping(index);
    if (p == nullptr)
        return false;
    panelId = word(p, 0);
    for (uint32_t i = 0; i < 6; ++i)
        events[i] = word(p, 1 + i);
    behaviourCount = word(p, 7);
    return true;
}

bool KlyStateMachineModel::readRotaryMapping(uint32_t index, uint32_t& rotaryId, uint32_t& upEvent,
                                             uint32_t& downEvent) const
{
    unsigned char const* p = getRotaryMapping(index);
    if (p == nullptr)
        return false;
    rotaryId = word(p, 0);
    upEvent = word(p, 1);
    downEvent = word(p, 2);
    return true;
}

// Fetches the mapping through its getter, which checks the record again on each call, then walks
// to the wanted behaviour because the kinds differ in length.
bool KlyStateMachineModel::readBehaviour(bool panel, uint32_t mapping, uint32_t number, KlyMappingBehaviour& out) const
{
    unsigned char const* p = panel ? getPanelMapping(mapping) : getKeyMapping(mapping);
    if (p == nullptr)
        return false;
    uint32_t header = panel ? 28u : 12u;
    // Dividing the header size by 4 gives the word that holds the count: word 3 for a key, word 7
    // for a panel.
    uint32_t count = word(p, header / 4);
    if (number >= count)
        return false;
    // The record was checked to lie inside the file up to its last known
    // behaviour, so these reads stay inside.
    ByteReader r(p, m_size - static_cast<size_t>(p - m_data));
    r.seek(header + 4);
    for (uint32_t i = 0;; ++i)
    {
        // Starts from zero for each behaviour, so a kind without a timeout or repeat time reports
        // 0 there and not a value from the one before.
        KlyMappingBehaviour b = {0, 0, 0, 0, 0};
        if (!r.readU32(b.kind) || b.kind > 2 || !r.readU32(b.status) || !r.readU32(b.eventId))
            return false;
        // Each kind extends the one below it: 0 has status and event, 1 adds the timeout, 2 adds
        // the repeat time as well.
        if (b.kind >= 1 && !r.readU32(b.timeoutMs))
            return false;
        if (b.kind == 2 && !r.readU32(b.repeatMs))
            return false;
        if (i == number)
        {
            out = b;
            return true;
        }
    }
}

// Serves all indexed name tables. A missing table, an index out of range or a text that cannot be
// read gives NoName, not null.
char const* KlyStateMachineModel::tableName(Table table, uint32_t index) const
{
    uint32_t offset = 0;
    char const* text = nullptr;
    size_t length = 0;
    ByteReader r(m_data, m_size);
    if (!recordOffset(table, index, 1, offset) || !r.textAt(offset, text, length))
        return NoName;
    return text;
}

char const* KlyStateMachineModel::getStateName(uint32_t index) const
{
    return tableName(TableStateNames, index);
}

char const* KlyStateMachineModel::getEventName(uint32_t eventId) const
{
    return tableName(TableEventNames, eventId);
}

char const* KlyStateMachineModel::getMediatorName(uint32_t index) const
{
    return tableName(TableMediatorNames, index);
}

char const* KlyStateMachineModel::getGlobalConditionalActionName(uint32_t index) const
{
    return tableName(TableGlobalActionNames, index);
}

// Returns null for an unknown index and takes longer the higher the index is. In a list holding a,
// bc and d, index 2 skips 2 and then 3 bytes and lands on offset 5, where d starts.
char const* KlyStateMachineModel::listName(List list, uint32_t index) const
{
    Block const& b = m_lists[list];
    if (!b.present || index >= b.count)
        return nullptr;
    // Every name of the list was checked to end inside the file at load.
    char const* p = reinterpret_cast<char const*>(m_data + b.offset);
    for (uint32_t i = 0; i < index; ++i)
        p += strlen(p) + 1;
    return p;
}

char const* KlyStateMachineModel::getActionName(uint32_t index) const
{
    return listName(ListActions, index);
}

char const* KlyStateMachineModel::getMediatorTypeName(uint32_t index) const
{
    return listName(ListMediatorTypes, index);
}

char const* KlyStateMachineModel::getNamedTypeName(uint32_t index) const
{
    return listName(ListNamedTypes, index);
}

// Gives null for an empty list as well as for an absent one. The records differ in length, so a
// caller has to walk them as readMediator does.
unsigned char const* KlyStateMachineModel::getMediatorRecords(uint32_t& count) const
{
    Block const& b = m_lists[ListMediators];
    count = b.present ? b.count : 0;
    return count != 0 ? m_data + b.offset : nullptr;
}

// stream points into the file data. For an index out of range the outputs are left alone.
bool KlyStateMachineModel::readMediator(uint32_t index, uint32_t& typeIndex, uint32_t& streamLength,
                                        unsigned char const*& stream) const
{
    Block const& b = m_lists[ListMediators];
    if (!b.present || index >= b.count)
        return false;
    // The records were walked and checked at load.
    ByteReader r(m_data, m_size);
    r.seek(b.offset);
    for (uint32_t i = 0;; ++i)
    {
        // Must pad exactly as the walk in recordBlock did, since results are not tested here. A
        // record at 100 with a stream of 5 bytes ends at 113, and the next one starts at 116.
        r.align(4);
        r.readU32(typeIndex);
        r.readU32(streamLength);
        if (i == index)
            return r.readPointer(streamLength, stream);
        r.skip(streamLength);
    }
}

// The recorded entries start 4 bytes into the block, so stepping back 4 returns the base word in
// front of them. Unlike getMediatorRecords, a block that is present with count 0 still gives a
// pointer.
unsigned char const* KlyStateMachineModel::getPropertyTable(uint32_t& count) const
{
    IndexedTable const& t = m_tables[TablePropertyStreams];
    count = t.present ? t.count : 0;
    return t.present ? m_data + t.entries - 4 : nullptr;
}

bool KlyStateMachineModel::getPropertyStreams(unsigned char const*& entries, unsigned char const*& base,
                                              uint32_t& count) const
{
    IndexedTable const& t = m_tables[TablePropertyStreams];
    // recordBlock stores the base word without looking at it, so it is checked here before it
    // becomes a pointer. A base equal to the file size passes and points just behind the last
    // byte.
    if (!t.present || t.base > m_size)
    {
        entries = nullptr;
        base = nullptr;
        count = 0;
        return false;
    }
    entries = m_data + t.entries;
    base = m_data + t.base;
    count = t.count;
    return true;
}

uint32_t KlyStateMachineModel::getPopupStackType(uint32_t index) const
{
    Block const& b = m_lists[ListPopupStacks];
    if (!b.present || index >= b.count)
        return KLY_SM_NONE;
    return word(m_data + b.offset, index);
}

// Decodes the machines one after the other and skips any that cannot be read. The match is
// case-sensitive, and of two machines with the same name the lower id is found.
uint32_t KlyStateMachineModel::findStateMachine(char const* name) const
{
    if (name == nullptr)
        return KLY_SM_NONE;
    uint32_t count = getStateMachineCount();
    for (uint32_t id = 0; id < count; ++id)
    {
        KlyStateMachineInfo info;
        if (readStateMachine(id, info) && strcmp(info.name, name) == 0)
            return id;
    }
    return KLY_SM_NONE;
}

// Sets only the flag; it neither starts nor stops a machine. False means the name is unknown or
// there is no flag to set.
bool KlyStateMachineModel::setStateMachineEnabled(char const* name, bool flag)
{
    uint32_t id = findStateMachine(name);
    if (id == KLY_SM_NONE)
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelInfo,
                      "Cannot enable unknown state machine: ", name != nullptr ? name : "");
        return false;
    }
    // Covers the case where the constructor got no memory for the flags and m_enabledCount stayed
    // 0.
    if (id >= m_enabledCount)
        return false;
    m_enabled[id] = flag ? 1 : 0;
    return true;
}

// An id outside the machine table is traced, whereas a known machine that is disabled, or has no
// flag, simply gives false.
bool KlyStateMachineModel::isStateMachineEnabled(uint32_t id) const
{
    if (id >= getStateMachineCount())
    {
        klyres::trace(KLY_StateMachine_Manager, kly::tracing::TraceLevelInfo, "Invalid state machine id: ", id);
        return false;
    }
    return id < m_enabledCount && m_enabled[id] != 0;
}
