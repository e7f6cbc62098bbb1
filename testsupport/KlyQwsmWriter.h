#ifndef KLY_QWSM_WRITER_H
#define KLY_QWSM_WRITER_H

#include <stdint.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace klytest {

// Writes state-machine model files ("QWSM"): a 46-byte header, the version
// text, the block table and the blocks. State machines are given as trees of
// states; the writer numbers the states depth first (a machine's root, then
// its subtrees), fills parents and descendant counts and lists the states
// with a history in the machine record.
//
// Knobs for malformed files: every header field can be set, blocks can be
// listed twice (repeatBlock), raw entries added (addRawEntry), and bytes()
// can be cut (truncate) or patched afterwards with setU32/setU16. layout()
// tells where each block landed.
class QwsmWriter
{
public:
    struct Transition
    {
        uint32_t target = 0xFFFFFFFFu;
        // When not empty, the target is the index of the state of that name.
        std::string targetName;
        uint32_t eventId = 0;
        uint32_t groupId = 0;
        uint32_t flags = 5;  // kind and mode; 0x100 and 0x200 follow from the code below
        bool hasCondition = false;
        bool hasAction = false;
        std::vector<uint8_t> condition;
        std::vector<uint8_t> action;
    };

    struct State
    {
        std::string name;  // also written to the state-name table when set
        uint16_t flags = 0;  // 0x20 and 0x40 follow from the code below
        uint8_t popupStack = 0;
        uint16_t dialogId = 0;
        std::vector<uint32_t> mediators;
        bool hasEnter = false;
        bool hasExit = false;
        std::vector<uint8_t> enter;
        std::vector<uint8_t> exit;
        std::vector<Transition> transitions;
        std::vector<State> children;
        // Index of the parent instead of the tree's (-1: from the tree).
        int64_t parentOverride = -1;
    };

    struct StateMachine
    {
        std::string name;
        uint8_t kind = 1;
        uint8_t context = 0;
        uint32_t includeSlots = 0;
        std::vector<uint32_t> popupStacks;
        std::vector<std::pair<uint32_t, uint32_t>> events;  // (event id, group id)
        State root;
        // Length of the name field instead of the padded name (-1: padded).
        int nameFieldLength = -1;
    };

    struct Behaviour
    {
        uint32_t kind = 0;
        uint32_t status = 0;
        uint32_t eventId = 0;
        uint32_t timeoutMs = 0;
        uint32_t repeatMs = 0;
    };

    struct KeyMapping
    {
        uint32_t keyId = 0;
        uint32_t press = 0xFFFFFFFFu;
        uint32_t release = 0xFFFFFFFFu;
        std::vector<Behaviour> behaviours;
    };

    struct PanelMapping
    {
        uint32_t panelId = 0;
        uint32_t events[6] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        std::vector<Behaviour> behaviours;
    };

    struct RotaryMapping
    {
        uint32_t rotaryId = 0;
        uint32_t up = 0;
        uint32_t down = 0;
    };

    struct Mediator
    {
        uint32_t type = 0;
        std::vector<uint8_t> stream;
        std::string name;  // written to the mediator-name table when set
    };

    struct Placement
    {
        uint32_t offset = 0;  // the block's offset
        uint32_t count = 0;
        // Indexed tables: offset of record i.
        std::vector<uint32_t> records;
    };

    // Header knobs.
    std::string magic = "QWSM";
    uint32_t formatVersion = 4;
    uint16_t byteOrderMark = 0xFEFF;
    std::string version = "6.3.1.115240";
    bool terminateVersion = true;

    // Contents.
    std::vector<StateMachine> stateMachines;
    std::vector<Mediator> mediators;
    std::vector<std::string> mediatorTypes;
    std::vector<std::string> actions;
    std::vector<std::string> namedTypes;
    std::vector<uint32_t> popupStacks;
    std::vector<std::vector<uint8_t>> propertyStreams;
    std::vector<std::vector<uint8_t>> globalConditionalActions;
    std::vector<std::string> globalConditionalActionNames;
    std::vector<KeyMapping> keyMappings;
    std::vector<PanelMapping> panelMappings;
    std::vector<RotaryMapping> rotaryMappings;
    std::map<uint32_t, std::string> eventNames;  // by event id (gaps read "<noname>")

    // Lists the block of that kind a second time (a copy of its body).
    void repeatBlock(uint8_t kind) { m_repeats.push_back(kind); }
    // An extra table entry after the others (its offset is taken as is).
    void addRawEntry(uint8_t kind, uint32_t count, uint32_t offset) { m_raw.push_back({kind, count, offset}); }
    // Left out of the block table although it has contents.
    void omitBlock(uint8_t kind) { m_omit.push_back(kind); }

    std::vector<uint8_t> bytes();
    bool writeFile(std::string const& path);

    // After bytes(): the placement of each block kind (first copy).
    std::map<uint8_t, Placement> const& layout() const { return m_layout; }
    // After bytes(): the state index of a named state.
    uint32_t stateIndex(std::string const& name) const;
    uint32_t stateCount() const { return static_cast<uint32_t>(m_flat.size()); }

    static void setU32(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t value);
    static void setU16(std::vector<uint8_t>& bytes, uint32_t offset, uint16_t value);
    static uint32_t getU32(std::vector<uint8_t> const& bytes, uint32_t offset);
    static void truncate(std::vector<uint8_t>& bytes, size_t size) { bytes.resize(size); }

    // The bytes of one state record (without the tree fields resolved).
    static std::vector<uint8_t> stateBytes(uint32_t parent, uint32_t descendants, State const& state,
                                           std::vector<uint32_t> const& targets);
    static std::vector<uint8_t> transitionBytes(Transition const& t, uint32_t target);

    // A deep chain or wide fan of states for larger models: count states in
    // one machine, each with transitions to its neighbours.
    static StateMachine wideMachine(std::string const& name, unsigned count, unsigned transitionsPerState);

private:
    struct FlatState
    {
        State const* state;
        uint32_t parent;
        uint32_t descendants;
        uint32_t machine;
    };
    struct Raw
    {
        uint8_t kind;
        uint32_t count;
        uint32_t offset;
    };

    uint32_t flatten(State const& state, uint32_t parent, uint32_t machine);

    std::vector<FlatState> m_flat;
    std::vector<uint8_t> m_repeats;
    std::vector<uint8_t> m_omit;
    std::vector<Raw> m_raw;
    std::map<uint8_t, Placement> m_layout;
};

} // namespace klytest

#endif
