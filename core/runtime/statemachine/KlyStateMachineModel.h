#ifndef KLY_STATE_MACHINE_MODEL_H
#define KLY_STATE_MACHINE_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "io/KlyByteReader.h"

#if defined(__GNUC__)
#define KLY_SM_INLINE inline __attribute__((always_inline))
#else
#define KLY_SM_INLINE inline
#endif

// Block kinds of the state-machine model file.
enum KlyStateMachineBlockKind
{
    KLY_SM_BLOCK_STATE_MACHINES = 1,
    KLY_SM_BLOCK_STATES = 2,
    KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTIONS = 4,
    KLY_SM_BLOCK_MEDIATORS = 5,
    KLY_SM_BLOCK_MEDIATOR_TYPES = 6,
    KLY_SM_BLOCK_ACTIONS = 7,
    KLY_SM_BLOCK_NAMED_TYPES = 10,
    KLY_SM_BLOCK_POPUP_STACKS = 11,
    KLY_SM_BLOCK_PROPERTY_STREAMS = 12,
    KLY_SM_BLOCK_KEY_MAPPINGS = 13,
    KLY_SM_BLOCK_PANEL_MAPPINGS = 14,
    KLY_SM_BLOCK_ROTARY_MAPPINGS = 15,
    KLY_SM_BLOCK_STATE_NAMES = 65,
    KLY_SM_BLOCK_GLOBAL_CONDITIONAL_ACTION_NAMES = 67,
    KLY_SM_BLOCK_MEDIATOR_NAMES = 68,
    KLY_SM_BLOCK_EVENT_NAMES = 69
};

// State flags.
enum KlyStateFlag
{
    KLY_STATE_INCLUDE_SLOT = 0x0001,
    KLY_STATE_INCLUDED_ROOT = 0x0002,
    KLY_STATE_NO_HISTORY_UPDATE = 0x0004,
    KLY_STATE_SHALLOW_HISTORY = 0x0008,
    KLY_STATE_DEEP_HISTORY = 0x0010,
    KLY_STATE_ENTER_ACTION = 0x0020,
    KLY_STATE_EXIT_ACTION = 0x0040,
    KLY_STATE_SHOWS_DIALOG = 0x0400,
    KLY_STATE_ACTIVATES_POPUP_STACK = 0x0800
};

// Transition flag words: bits 0 to 3 kind, bits 4 to 6 mode.
enum KlyTransitionFlag
{
    KLY_TRANSITION_KIND_MASK = 0x0F,
    KLY_TRANSITION_MODE_MASK = 0x70,
    KLY_TRANSITION_HAS_CONDITION = 0x100,
    KLY_TRANSITION_HAS_ACTION = 0x200
};

static uint32_t const KLY_SM_NONE = 0xFFFFFFFFu;

// A state-machine record, decoded. Pointers lead into the model file; the
// lists are u32 words (events: pairs of event id and group id), read with
// KlyStateMachineModel::word.
struct KlyStateMachineInfo
{
    uint32_t rootState;
    uint32_t stateCount;
    uint32_t historyCount;
    uint32_t includeSlotCount;
    uint32_t popupStackCount;
    uint32_t eventCount;
    uint8_t kind;
    uint8_t context;
    char const* name;
    unsigned char const* histories;
    unsigned char const* popupStacks;
    unsigned char const* events;
};

// A state record, decoded.
struct KlyStateInfo
{
    uint32_t parent;
    uint32_t descendantCount;
    uint16_t flags;
    uint8_t mediatorCount;
    uint8_t popupStack;
    uint16_t dialogId;
    uint16_t transitionCount;
    uint16_t enterLength;
    uint16_t exitLength;
    unsigned char const* mediators;
    unsigned char const* enterCode;  // null without an enter action
    unsigned char const* exitCode;   // null without an exit action
    unsigned char const* transitions;  // the first transition
};

// A transition record, decoded.
struct KlyTransitionInfo
{
    uint32_t target;
    uint32_t eventId;
    uint32_t groupId;
    uint32_t flags;
    uint16_t conditionLength;
    uint16_t actionLength;
    unsigned char const* condition;  // null without a condition
    unsigned char const* action;     // null without an action
    uint32_t size;                   // bytes including the padding
};

// A behaviour of a key or panel mapping, decoded.
struct KlyMappingBehaviour
{
    uint32_t kind;  // 0 short press, 1 long press, 2 repeat
    uint32_t status;
    uint32_t eventId;
    uint32_t timeoutMs;
    uint32_t repeatMs;
};

// The reader of a state-machine model file ("QWSM"). It reads the mapped
// file in place: the header is checked and the block table walked once at
// load, every accessor answers a pointer into the file or none. Every read
// is bounds-checked: a block that does not lie inside the file ends the load,
// and a record that reaches past the end of the file is never handed out.
// The reader owns only the enable table of the state machines.
class KlyStateMachineModel
{
public:
    // The version text of the run time, compared with the file's.
    static char const* const RuntimeVersion;
    static char const* const NoName;

    // Loads when data and size are both non-zero; then allocates the enable
    // table (all machines disabled).
    KlyStateMachineModel(void const* data, size_t size);
    ~KlyStateMachineModel();
    KlyStateMachineModel(KlyStateMachineModel const&) = delete;
    KlyStateMachineModel& operator=(KlyStateMachineModel const&) = delete;

    // Header check and block-table walk; true when the whole table was read.
    bool load();
    bool isLoaded() const { return m_loaded; }
    unsigned char const* getData() const { return m_data; }
    size_t getSize() const { return m_size; }

    // Records by index (none at or above the count, or when the record does
    // not lie inside the file). The load checks every state record with its
    // transitions; a table with a record that does not fit is dropped.
    unsigned char const* getStateMachine(uint32_t id) const;
    unsigned char const* getState(uint32_t index) const;
    unsigned char const* getKeyMapping(uint32_t index) const;
    unsigned char const* getPanelMapping(uint32_t index) const;
    unsigned char const* getRotaryMapping(uint32_t index) const;
    uint32_t getStateMachineCount() const { return m_tables[TableMachines].count; }
    uint32_t getStateCount() const { return m_tables[TableStates].count; }
    // Whether the state records are read from the table decoded at load
    // (false: decoded from the file on every read).
    bool hasDecodedStates() const { return m_decodedCount != 0; }
    // The transitions of a state decoded at load, in record order; null
    // when there is no such table (they are then read with readTransitionAt).
    KlyTransitionInfo const* getDecodedTransitions(uint32_t state) const
    {
        return m_firstTransition != nullptr && state < m_decodedCount ? m_transitions + m_firstTransition[state]
                                                                      : nullptr;
    }
    // The decoded record of a state, in place; null without the table or
    // past the count (it is then read with readState).
    KlyStateInfo const* getDecodedState(uint32_t state) const
    {
        return state < m_decodedCount ? m_decoded + state : nullptr;
    }
    // Bit k set when the state has a transition of kind k; every bit set
    // when the transitions were not decoded (they must then be searched).
    uint32_t getTransitionKinds(uint32_t state) const
    {
        return m_firstTransition != nullptr && state < m_decodedCount ? m_firstTransition[m_decodedCount + state]
                                                                      : 0xFFFFFFFFu;
    }
    uint32_t getKeyMappingCount() const { return m_tables[TableKeys].count; }
    uint32_t getPanelMappingCount() const { return m_tables[TablePanels].count; }
    uint32_t getRotaryMappingCount() const { return m_tables[TableRotaries].count; }
    uint32_t getGlobalConditionalActionCount() const { return m_tables[TableGlobalActions].count; }

    // Decoded records; false when the record is absent or malformed.
    bool readStateMachine(uint32_t id, KlyStateMachineInfo& out) const;
    bool readState(uint32_t index, KlyStateInfo& out) const;
    // Transition number of a decoded state (0 .. transitionCount - 1); walks
    // the transitions before it.
    bool readTransition(KlyStateInfo const& state, uint32_t number, KlyTransitionInfo& out) const;
    // The transition that starts at "at" inside the decoded state (the first
    // is state.transitions, each next one at the previous plus its size).
    bool readTransitionAt(KlyStateInfo const& state, unsigned char const* at, KlyTransitionInfo& out) const;
    // Key mapping: key id, press and release event ids and the behaviours.
    bool readKeyMapping(uint32_t index, uint32_t& keyId, uint32_t& pressEvent, uint32_t& releaseEvent,
                        uint32_t& behaviourCount) const;
    // Panel mapping: panel id and the six event ids (new, press, release,
    // move, hover, gone).
    bool readPanelMapping(uint32_t index, uint32_t& panelId, uint32_t events[6], uint32_t& behaviourCount) const;
    bool readRotaryMapping(uint32_t index, uint32_t& rotaryId, uint32_t& upEvent, uint32_t& downEvent) const;
    // Behaviour number of a key (panel == false) or panel mapping; false
    // past the behaviour count or at a behaviour of an unknown kind, which
    // ends the list.
    bool readBehaviour(bool panel, uint32_t mapping, uint32_t number, KlyMappingBehaviour& out) const;

    // Names from the debug tables, "<noname>" when missing.
    char const* getStateName(uint32_t index) const;
    char const* getEventName(uint32_t eventId) const;
    char const* getMediatorName(uint32_t index) const;
    char const* getGlobalConditionalActionName(uint32_t index) const;
    // Names from the name lists, none at or above the count.
    char const* getActionName(uint32_t index) const;
    char const* getMediatorTypeName(uint32_t index) const;
    char const* getNamedTypeName(uint32_t index) const;
    uint32_t getActionCount() const { return m_lists[ListActions].count; }
    uint32_t getMediatorTypeCount() const { return m_lists[ListMediatorTypes].count; }
    uint32_t getNamedTypeCount() const { return m_lists[ListNamedTypes].count; }

    // The first mediator record (none without mediators) and the count.
    unsigned char const* getMediatorRecords(uint32_t& count) const;
    // Mediator record index: type index, stream length and stream.
    bool readMediator(uint32_t index, uint32_t& typeIndex, uint32_t& streamLength,
                      unsigned char const*& stream) const;
    // Block 12: the block (its u32 base offset, then the entries) and count.
    unsigned char const* getPropertyTable(uint32_t& count) const;
    // Block 12's entry table, base address and count, as the property
    // readers take them; base is the file start plus the base offset.
    bool getPropertyStreams(unsigned char const*& entries, unsigned char const*& base, uint32_t& count) const;
    // The named type of popup stack index (KLY_SM_NONE beyond the count).
    uint32_t getPopupStackType(uint32_t index) const;
    uint32_t getPopupStackCount() const { return m_lists[ListPopupStacks].count; }

    // The first state machine of that name, or KLY_SM_NONE.
    uint32_t findStateMachine(char const* name) const;

    // Enable table: message 320 enables a machine by name.
    bool setStateMachineEnabled(char const* name, bool flag);
    bool isStateMachineEnabled(uint32_t id) const;

    // A little-endian u32 in the file (pointers from the decoded records).
    static uint32_t word(unsigned char const* p, uint32_t index);

private:
    enum Table
    {
        TableMachines,
        TableStates,
        TableGlobalActions,
        TablePropertyStreams,
        TableKeys,
        TablePanels,
        TableRotaries,
        TableStateNames,
        TableGlobalActionNames,
        TableMediatorNames,
        TableEventNames,
        TableCount
    };
    enum List
    {
        ListMediators,
        ListMediatorTypes,
        ListActions,
        ListNamedTypes,
        ListPopupStacks,
        ListCount
    };
    struct IndexedTable
    {
        bool present;
        uint32_t entries;  // file offset of the first entry
        uint32_t count;
        uint32_t base;
    };
    struct Block
    {
        bool present;
        uint32_t offset;
        uint32_t count;
    };

    void clearBlocks();
    void dropDecoded();
    void decodeTransitions();
    bool recordBlock(uint8_t kind, uint32_t count, uint32_t offset);
    bool validateStates();
    // Offset of record index of the table, checked to leave minimum bytes.
    bool recordOffset(Table table, uint32_t index, uint32_t minimum, uint32_t& offset) const;
    bool stateSize(uint32_t offset, KlyStateInfo* info, bool walkTransitions) const;
    bool machineSize(uint32_t offset, KlyStateMachineInfo* info) const;
    bool mappingSize(bool panel, uint32_t offset, uint32_t& size) const;
    bool transitionAt(uint32_t offset, uint32_t end, KlyTransitionInfo& out) const;
    char const* tableName(Table table, uint32_t index) const;
    char const* listName(List list, uint32_t index) const;

    bool m_loaded;
    unsigned char const* m_data;
    size_t m_size;
    IndexedTable m_tables[TableCount];
    Block m_lists[ListCount];
    uint8_t* m_enabled;
    uint32_t m_enabledCount;
    // The state records decoded once after validation (index = state);
    // none when the table could not be allocated.
    KlyStateInfo* m_decoded;
    uint32_t m_decodedCount;
    // Their transitions decoded (the first of state s at m_firstTransition[s];
    // the mask of its transition kinds at m_firstTransition[count + s]).
    uint32_t* m_firstTransition;
    KlyTransitionInfo* m_transitions;
};

// The walk over the transitions is the hot path of the interpreter: inline.
KLY_SM_INLINE uint32_t KlyStateMachineModel::word(unsigned char const* p, uint32_t index)
{
    p += static_cast<size_t>(index) * 4u;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

KLY_SM_INLINE bool KlyStateMachineModel::transitionAt(uint32_t offset, uint32_t end, KlyTransitionInfo& out) const
{
    // One span check for the fixed part and the length words, one for the
    // code; the fields are then read in place. The walk over every
    // transition is the hot path of the interpreter.
    kly::utils::io::ByteReader r(m_data, end);
    if (!r.contains(offset, 16))
        return false;
    unsigned char const* p = m_data + offset;
    out.target = word(p, 0);
    out.eventId = word(p, 1);
    out.groupId = word(p, 2);
    out.flags = word(p, 3);
    bool condition = (out.flags & KLY_TRANSITION_HAS_CONDITION) != 0;
    bool action = (out.flags & KLY_TRANSITION_HAS_ACTION) != 0;
    uint32_t lengths = (condition ? 2u : 0u) + (action ? 2u : 0u);
    out.conditionLength = 0;
    out.actionLength = 0;
    out.condition = nullptr;
    out.action = nullptr;
    uint64_t codeLength = 0;
    if (lengths != 0)
    {
        if (!r.contains(offset + 16u, lengths))
            return false;
        uint16_t first = static_cast<uint16_t>(p[16] | (p[17] << 8));
        out.conditionLength = condition ? first : 0;
        out.actionLength = action ? (condition ? static_cast<uint16_t>(p[18] | (p[19] << 8)) : first) : 0;
        codeLength = static_cast<uint64_t>(out.conditionLength) + out.actionLength;
        uint64_t code = static_cast<uint64_t>(offset) + 16u + lengths;
        if (!r.contains(code, codeLength))
            return false;
        out.condition = condition ? m_data + code : nullptr;
        out.action = action ? m_data + code + out.conditionLength : nullptr;
    }
    out.size = static_cast<uint32_t>((16u + lengths + codeLength + 3u) & ~static_cast<uint64_t>(3u));
    return true;
}

KLY_SM_INLINE bool KlyStateMachineModel::readTransitionAt(KlyStateInfo const& state, unsigned char const* at,
                                            KlyTransitionInfo& out) const
{
    unsigned char const* record = state.transitions;
    if (m_data == nullptr || at < record || record < m_data || at >= m_data + m_size)
        return false;
    return transitionAt(static_cast<uint32_t>(at - m_data), static_cast<uint32_t>(m_size), out);
}

KLY_SM_INLINE bool KlyStateMachineModel::recordOffset(Table table, uint32_t index, uint32_t minimum, uint32_t& offset) const
{
    IndexedTable const& t = m_tables[table];
    if (!t.present || index >= t.count)
        return false;
    uint32_t entry = word(m_data + t.entries, index);
    uint64_t at = static_cast<uint64_t>(t.base) + entry;
    if (at > m_size || minimum > m_size - at)
        return false;
    offset = static_cast<uint32_t>(at);
    return true;
}

KLY_SM_INLINE bool KlyStateMachineModel::stateSize(uint32_t offset, KlyStateInfo* info, bool walkTransitions) const
{
    // As transitionAt: a span check per part, then the fields in place.
    KlyStateInfo s;
    kly::utils::io::ByteReader r(m_data, m_size);
    if (!r.contains(offset, 16))
        return false;
    unsigned char const* h = m_data + offset;
    s.parent = word(h, 0);
    s.descendantCount = word(h, 1);
    s.flags = static_cast<uint16_t>(h[8] | (h[9] << 8));
    s.mediatorCount = h[10];
    s.popupStack = h[11];
    s.dialogId = static_cast<uint16_t>(h[12] | (h[13] << 8));
    s.transitionCount = static_cast<uint16_t>(h[14] | (h[15] << 8));
    s.enterLength = 0;
    s.exitLength = 0;
    uint64_t at = static_cast<uint64_t>(offset) + 16u;
    if ((s.flags & (KLY_STATE_ENTER_ACTION | KLY_STATE_EXIT_ACTION)) != 0)
    {
        if (!r.contains(at, 4))
            return false;
        s.enterLength = static_cast<uint16_t>(h[16] | (h[17] << 8));
        s.exitLength = static_cast<uint16_t>(h[18] | (h[19] << 8));
        at += 4;
    }
    uint64_t enter = (s.flags & KLY_STATE_ENTER_ACTION) != 0 ? s.enterLength : 0u;
    uint64_t exit = (s.flags & KLY_STATE_EXIT_ACTION) != 0 ? s.exitLength : 0u;
    uint64_t mediators = 4u * static_cast<uint64_t>(s.mediatorCount);
    if (!r.contains(at, mediators + enter + exit))
        return false;
    s.mediators = m_data + at;
    at += mediators;
    s.enterCode = (s.flags & KLY_STATE_ENTER_ACTION) != 0 ? m_data + at : nullptr;
    at += enter;
    s.exitCode = (s.flags & KLY_STATE_EXIT_ACTION) != 0 ? m_data + at : nullptr;
    at += exit;
    at = static_cast<uint64_t>(offset) + ((at - offset + 3u) & ~static_cast<uint64_t>(3u));
    s.transitions = m_data + (at <= m_size ? at : m_size);
    // The load checks every state's transitions once; later reads of the
    // same (read-only) bytes need not walk them again.
    for (uint32_t i = 0; walkTransitions && i < s.transitionCount; ++i)
    {
        KlyTransitionInfo t;
        if (at > m_size || !transitionAt(static_cast<uint32_t>(at), static_cast<uint32_t>(m_size), t))
            return false;
        at += t.size;
    }
    if (info != nullptr)
        *info = s;
    return true;
}

KLY_SM_INLINE bool KlyStateMachineModel::readState(uint32_t index, KlyStateInfo& out) const
{
    if (index < m_decodedCount)
    {
        out = m_decoded[index];
        return true;
    }
    uint32_t offset = 0;
    return recordOffset(TableStates, index, 16, offset) && stateSize(offset, &out, false);
}

#endif
