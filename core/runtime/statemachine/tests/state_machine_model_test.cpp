// The state-machine model reader: header checks, the block table, records
// read in place and the refusal of files whose blocks or records do not lie
// inside them.

#include <gtest/gtest.h>

#include <string.h>
#include <memory>
#include <string>
#include <vector>

#include "KlyCoreTraceChannels.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineConfiguration.h"
#include "KlyStateMachineModel.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"

using klytest::QwsmWriter;

namespace {

// A model with two machines, mediators, names, mappings and debug tables.
QwsmWriter fullModel()
{
    // The states are numbered in preorder across the machines: MainRoot 0, A 1, B 2, B1 3,
    // PopupRoot 4. The literal indices in the tests below depend on this order, so adding or
    // moving a state here changes their expected numbers.
    QwsmWriter w;
    QwsmWriter::StateMachine main;
    main.name = "Main";
    main.kind = 1;
    main.context = 3;
    main.includeSlots = 2;
    main.popupStacks = {0};
    main.events = {{10, 7}, {11, 8}};
    main.root.name = "MainRoot";
    main.root.flags = 0x10;  // deep history
    QwsmWriter::State a;
    a.name = "A";
    a.enter = {0xA1, 0xA2, 0xA3};
    a.mediators = {0, 1};
    QwsmWriter::Transition toB;
    // Targets are given by state name, so a transition may name a state that is added later; the
    // reader test then expects the index of that state.
    toB.targetName = "B";
    toB.eventId = 10;
    toB.groupId = 7;
    toB.condition = {0xC1};
    toB.action = {0xD1, 0xD2};
    a.transitions.push_back(toB);
    QwsmWriter::State b;
    b.name = "B";
    // Nothing else here marks B as a history state, so these flags put it into the machine's
    // history list next to the root. The reader test also looks for the 0x0400 bit in the state it
    // reads back.
    b.flags = 0x0408;
    b.dialogId = 77;
    b.exit = {0xE1, 0xE2};  // exit without enter
    QwsmWriter::Transition back;
    back.targetName = "A";
    back.eventId = 11;
    back.groupId = 8;
    back.condition = {0xC1, 0xC2, 0xC3};  // condition without action
    b.transitions.push_back(back);
    QwsmWriter::State b1;
    b1.name = "B1";
    b.children.push_back(b1);
    main.root.children = {a, b};
    w.stateMachines.push_back(main);

    QwsmWriter::StateMachine popup;
    popup.name = "Popup";
    popup.kind = 2;
    popup.root.name = "PopupRoot";
    w.stateMachines.push_back(popup);

    // Each entry is a type, a byte stream and a debug name. Type 4 is the last index of the five
    // type names below, and the second mediator has an empty stream so that a length of zero is
    // covered too.
    w.mediators = {{4, {1, 2, 3, 4, 5}, "first"}, {2, {}, "second"}};
    w.mediatorTypes = {"ChangeMediatorState", "WaitTimerMediatorState", "T2", "T3", "T4"};
    w.actions = {"rand", "language"};
    w.namedTypes = {"PriorityStack"};
    w.popupStacks = {0};
    w.propertyStreams = {{9, 9, 9, 9}, {8, 8}};
    w.globalConditionalActions = {{1, 2, 3, 4}};
    w.globalConditionalActionNames = {"gca"};
    QwsmWriter::KeyMapping key;
    key.keyId = 13;
    key.press = 100;
    key.release = 101;
    // The first value is the kind, the third the event id, and the last two the timeout and the
    // repeat time in milliseconds. The third entry thus reads back as kind 2, event 202 and repeat
    // 100.
    key.behaviours = {{0, 1, 200, 0, 0}, {1, 1, 201, 800, 0}, {2, 1, 202, 500, 100}};
    w.keyMappings.push_back(key);
    QwsmWriter::PanelMapping panel;
    panel.panelId = 5;
    // Only slot 1 is filled. The slots left alone must read back as 0xFFFFFFFF, which the reader
    // test checks on slot 0.
    panel.events[1] = 300;
    panel.behaviours = {{1, 1, 301, 900, 0}};
    w.panelMappings.push_back(panel);
    w.rotaryMappings.push_back({7, 400, 401});
    // The ids start at 10 and end at 11, so a lookup of 3 hits a gap in the table and a lookup of
    // 12 lies beyond it.
    w.eventNames = {{10, "evNext"}, {11, "evBack"}};
    return w;
}

// Keeps the file bytes alive together with the model that reads them. The model holds pointers
// into the buffer instead of a copy, so the bytes have to live at least as long as the model.
struct Loaded
{
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    // Members are initialised in the order of their declaration, not of this list. bytes must stay
    // declared before model, or the model would be built from a vector that does not exist yet.
    explicit Loaded(std::vector<uint8_t> b) : bytes(std::move(b)), model(bytes.data(), bytes.size()) {}
};

} // namespace

TEST(StateMachineModel, ReadsEveryBlockOfAFullModel)
{
    QwsmWriter w = fullModel();
    Loaded l(w.bytes());
    KlyStateMachineModel const& m = l.model;
    ASSERT_TRUE(m.isLoaded());
    // The model works on the caller's buffer itself, which is why the pointers it hands out can be
    // compared with positions in the file.
    EXPECT_EQ(m.getData(), l.bytes.data());

    ASSERT_EQ(m.getStateMachineCount(), 2u);
    KlyStateMachineInfo sm;
    ASSERT_TRUE(m.readStateMachine(0, sm));
    EXPECT_EQ(sm.rootState, 0u);
    // MainRoot, A, B and B1: the count includes the root and the nested states, not just the
    // direct children.
    EXPECT_EQ(sm.stateCount, 4u);
    EXPECT_EQ(sm.kind, 1);
    EXPECT_EQ(sm.context, 3);
    EXPECT_EQ(sm.includeSlotCount, 2u);
    EXPECT_STREQ(sm.name, "Main");
    ASSERT_EQ(sm.historyCount, 2u);  // the root (deep) and B (shallow)
    EXPECT_EQ(KlyStateMachineModel::word(sm.histories, 0), 0u);
    EXPECT_EQ(KlyStateMachineModel::word(sm.histories, 1), w.stateIndex("B"));
    ASSERT_EQ(sm.eventCount, 2u);
    // Events are stored as pairs of words, id then group. Words 2 and 3 are therefore the second
    // pair, {11, 8}.
    EXPECT_EQ(KlyStateMachineModel::word(sm.events, 2), 11u);
    EXPECT_EQ(KlyStateMachineModel::word(sm.events, 3), 8u);
    ASSERT_TRUE(m.readStateMachine(1, sm));
    // The state indices run on through the whole file: the first machine takes 0 to 3, so the root
    // of the second is 4.
    EXPECT_EQ(sm.rootState, 4u);
    EXPECT_EQ(m.findStateMachine("Popup"), 1u);
    // The name comparison is case sensitive, and a miss gives KLY_SM_NONE, not an index.
    EXPECT_EQ(m.findStateMachine("popup"), KLY_SM_NONE);
    EXPECT_EQ(m.getStateMachine(2), nullptr);

    ASSERT_EQ(m.getStateCount(), 5u);
    KlyStateInfo s;
    ASSERT_TRUE(m.readState(w.stateIndex("A"), s));
    EXPECT_EQ(s.parent, 0u);
    EXPECT_EQ(s.mediatorCount, 2);
    EXPECT_EQ(KlyStateMachineModel::word(s.mediators, 1), 1u);
    ASSERT_NE(s.enterCode, nullptr);
    EXPECT_EQ(s.enterLength, 3);
    EXPECT_EQ(s.enterCode[2], 0xA3);
    // A has no exit code, and absent code is reported as a null pointer. B covers the opposite
    // case, exit without enter.
    EXPECT_EQ(s.exitCode, nullptr);
    KlyTransitionInfo t;
    ASSERT_TRUE(m.readTransition(s, 0, t));
    EXPECT_EQ(t.target, w.stateIndex("B"));
    EXPECT_EQ(t.conditionLength, 1);
    EXPECT_EQ(t.actionLength, 2);
    // Condition and action: the code starts at offset 20.
    EXPECT_EQ(t.condition - s.transitions, 20);
    EXPECT_EQ(t.action[1], 0xD2);
    // The index equals the transition count, so it is the first one that must be refused.
    EXPECT_FALSE(m.readTransition(s, 1, t));

    ASSERT_TRUE(m.readState(w.stateIndex("B"), s));
    EXPECT_EQ(s.descendantCount, 1u);
    EXPECT_EQ(s.dialogId, 77);
    EXPECT_EQ(s.flags & 0x0400, 0x0400);
    ASSERT_TRUE(m.readTransition(s, 0, t));
    // With a condition alone the code begins two bytes earlier than the 20 seen above, where an
    // action is present as well. The start of the code thus depends on which parts a transition
    // has.
    EXPECT_EQ(t.condition - s.transitions, 18);  // condition only
    EXPECT_EQ(t.action, nullptr);

    uint32_t count = 0;
    unsigned char const* mediators = m.getMediatorRecords(count);
    ASSERT_NE(mediators, nullptr);
    EXPECT_EQ(count, 2u);
    uint32_t type = 0, length = 0;
    unsigned char const* stream = nullptr;
    // An empty stream is still a valid record: the call succeeds and reports length 0. Mediator 0
    // is read second so that its stream remains in the variables for the checks after it.
    ASSERT_TRUE(m.readMediator(1, type, length, stream));
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(length, 0u);
    ASSERT_TRUE(m.readMediator(0, type, length, stream));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(stream[4], 5);
    EXPECT_FALSE(m.readMediator(2, type, length, stream));

    EXPECT_EQ(m.getMediatorTypeCount(), 5u);
    EXPECT_STREQ(m.getMediatorTypeName(1), "WaitTimerMediatorState");
    EXPECT_EQ(m.getMediatorTypeName(5), nullptr);
    EXPECT_STREQ(m.getActionName(1), "language");
    EXPECT_EQ(m.getActionName(2), nullptr);
    EXPECT_STREQ(m.getNamedTypeName(0), "PriorityStack");
    EXPECT_EQ(m.getPopupStackType(0), 0u);
    EXPECT_EQ(m.getPopupStackType(1), KLY_SM_NONE);

    unsigned char const* entries = nullptr;
    unsigned char const* base = nullptr;
    ASSERT_TRUE(m.getPropertyStreams(entries, base, count));
    EXPECT_EQ(count, 2u);
    // Each entry word is an offset counted from base, not from the start of the file. Entry 1
    // leads to the second stream, {8, 8}, whose first byte is 8.
    EXPECT_EQ(base[KlyStateMachineModel::word(entries, 1)], 8);
    // The table pointer lies one word before the entries, so code that takes the table has to step
    // over these four bytes to reach the first offset.
    EXPECT_EQ(m.getPropertyTable(count), entries - 4);

    uint32_t id = 0, press = 0, release = 0, behaviours = 0;
    ASSERT_TRUE(m.readKeyMapping(0, id, press, release, behaviours));
    EXPECT_EQ(id, 13u);
    EXPECT_EQ(release, 101u);
    EXPECT_EQ(behaviours, 3u);
    KlyMappingBehaviour be;
    // The first argument selects the mapping table: false for the keys, true for the panels as
    // used further down. Then come the mapping index and the behaviour index.
    ASSERT_TRUE(m.readBehaviour(false, 0, 2, be));
    EXPECT_EQ(be.kind, 2u);
    EXPECT_EQ(be.eventId, 202u);
    EXPECT_EQ(be.repeatMs, 100u);
    EXPECT_FALSE(m.readBehaviour(false, 0, 3, be));
    uint32_t events[6];
    ASSERT_TRUE(m.readPanelMapping(0, id, events, behaviours));
    EXPECT_EQ(events[1], 300u);
    EXPECT_EQ(events[0], 0xFFFFFFFFu);
    ASSERT_TRUE(m.readBehaviour(true, 0, 0, be));
    EXPECT_EQ(be.timeoutMs, 900u);
    uint32_t up = 0, down = 0;
    ASSERT_TRUE(m.readRotaryMapping(0, id, up, down));
    EXPECT_EQ(down, 401u);
    EXPECT_EQ(m.getRotaryMapping(1), nullptr);

    EXPECT_STREQ(m.getStateName(w.stateIndex("B1")), "B1");
    // The debug name getters return a printable placeholder for an unknown index, while
    // getActionName and getMediatorTypeName return null. Callers of those two must check the
    // result before they use it as text.
    EXPECT_STREQ(m.getStateName(99), "<noname>");
    EXPECT_STREQ(m.getEventName(11), "evBack");
    EXPECT_STREQ(m.getEventName(3), "<noname>");   // a gap in the table
    EXPECT_STREQ(m.getEventName(12), "<noname>");  // beyond the table
    EXPECT_STREQ(m.getMediatorName(1), "second");
    EXPECT_STREQ(m.getGlobalConditionalActionName(0), "gca");
    EXPECT_EQ(m.getGlobalConditionalActionCount(), 1u);
}

// Each case damages one header field of a valid file, so the refusal can come from that field
// alone. A refused model must still answer its getters, with counts of zero and null records.
TEST(StateMachineModel, HeaderChecks)
{
    struct Case
    {
        char const* what;
        // A plain function pointer is enough because the lambdas below capture nothing; a
        // capturing lambda would not convert to it.
        void (*change)(QwsmWriter&, std::vector<uint8_t>&);
        char const* trace;
        char const* report;  // text start, or null for none
    };
    // The fixed header takes 46 bytes and the version text follows it, so a file of exactly 46
    // bytes is already too short. A wrong format version at byte 7 and a swapped byte order mark
    // at byte 40 end in the same trace. Only the short file also produces a report.
    Case const cases[] = {
        {"exactly 46 bytes", [](QwsmWriter&, std::vector<uint8_t>& b) { b.resize(46); }, "Error Reading header.",
         "Error reading binary model. Maybe a different QW Varnok version is used. Run-time has version: 6.3.1.115240"},
        {"magic", [](QwsmWriter&, std::vector<uint8_t>& b) { b[3] = 'N'; }, "File is no QW SM file", nullptr},
        {"format version", [](QwsmWriter&, std::vector<uint8_t>& b) { b[7] = 5; }, "File has the wrong endian format.",
         nullptr},
        {"byte order mark", [](QwsmWriter&, std::vector<uint8_t>& b) { QwsmWriter::setU16(b, 40, 0xFFFE); },
         "File has the wrong endian format.", nullptr},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        QwsmWriter w = fullModel();
        std::vector<uint8_t> b = w.bytes();
        c.change(w, b);
        // Both recorders have to exist before the model, because the header is checked and the
        // messages are issued in its constructor.
        klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
        klytest::ReportRecorder reports;
        KlyStateMachineModel m(b.data(), b.size());
        EXPECT_FALSE(m.isLoaded());
        EXPECT_EQ(m.getStateMachineCount(), 0u);
        EXPECT_EQ(m.getStateCount(), 0u);
        EXPECT_EQ(m.getStateMachine(0), nullptr);
        EXPECT_TRUE(traces.contains(c.trace));
        if (c.report != nullptr)
            EXPECT_TRUE(reports.contains(c.report));
        else
            EXPECT_TRUE(reports.reports().empty());
    }
}

// The version text is compared as a whole, but a difference does not stop the load: it changes the
// report from type 3 to type 2 and the model stays usable.
TEST(StateMachineModel, VersionTextReports)
{
    {
        QwsmWriter w = fullModel();
        klytest::ReportRecorder reports;
        Loaded l(w.bytes());
        EXPECT_TRUE(l.model.isLoaded());
        // One load gives exactly one report about the version, either the match or the mismatch,
        // never both.
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_EQ(reports.reports()[0].type, 3);
        EXPECT_EQ(reports.reports()[0].sender, "Kly_StateMachine_Manager");
        EXPECT_EQ(reports.reports()[0].text, "Using QW Varnok Zyl version '6.3.1.115240'");
    }
    {
        QwsmWriter w = fullModel();
        w.version = "6.3.1.115241";  // another build number
        klytest::ReportRecorder reports;
        Loaded l(w.bytes());
        EXPECT_TRUE(l.model.isLoaded());
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_EQ(reports.reports()[0].type, 2);
        EXPECT_EQ(reports.reports()[0].text,
                  "Binary model and QW Varnok Zyl version mismatch. Binary model version: '6.3.1.115241'. QW Varnok "
                  "Zyl version: '6.3.1.115240'. Please use identical versions otherwise side effects might occur.");
    }
    {
        // A version text without terminator is read up to the end of the
        // file and refused as a mismatch; nothing is read past the end.
        QwsmWriter w;
        w.version = "6.3.1.115240";
        w.terminateVersion = false;
        std::vector<uint8_t> b = w.bytes();
        // Keeps the 46 header bytes and five characters of the text, which leaves '6.3.1'. The
        // closing quote in the expected report shows that the reader stopped exactly there.
        b.resize(46 + 5);
        klytest::ReportRecorder reports;
        KlyStateMachineModel m(b.data(), b.size());
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_NE(reports.reports()[0].text.find("Binary model version: '6.3.1'"), std::string::npos);
    }
}

// Each of these kinds may occur once in the block table. The second entry ends the load with a
// text of its own, and what was recorded before it stays readable although isLoaded is false.
TEST(StateMachineModel, RepeatedBlockKindsStopTheLoadWithTheirText)
{
    struct Case
    {
        uint8_t kind;
        char const* text;
    };
    // The texts are looked up in the reader's traces, so they have to follow its wording letter by
    // letter, spelling included. Kind 12 is not listed because a repeat of it is accepted, as a
    // test below shows.
    Case const cases[] = {
        {1, "Load failure! Model has multiple state machine blocks"},
        {2, "Load failure! Model has multiple state blocks"},
        {4, "Load failure! Model has multiple global conditional action blocks"},
        {5, "Load failure! Model has multiple mediator blocks"},
        {6, "Load failure! Model has multiple mediator types blocks"},
        {7, "Load failure! Model has multiple action blocks"},
        {10, "Load failure! Model has multiple named type blocks"},
        {11, "Load failure! Model has multiple popup stak blocks"},
        {13, "Load failure! Model has multiple key mapping blocks"},
        {14, "Load failure! Model has multiple panel mapping blocks"},
        {15, "Load failure! Model has multiple rotary mapping blocks"},
        {65, "Load failure! Model has multiple state debug blocks"},
        {67, "Load failure! Model has multiple global conditional action debug blocks"},
        {68, "Load failure! Model has multiple mediator debug blocks"},
        {69, "Load failure! Model has multiple event debug blocks"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.kind));
        QwsmWriter w = fullModel();
        w.repeatBlock(c.kind);
        klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
        Loaded l(w.bytes());
        EXPECT_FALSE(l.model.isLoaded());
        EXPECT_TRUE(traces.contains(c.text));
        // The success trace must be missing as well, so a load that reports the repeat and then
        // carries on to the end would fail here.
        EXPECT_FALSE(traces.contains("Sucessfully loaded"));
        // The repeat is listed after every other block: all stay recorded.
        EXPECT_EQ(l.model.getStateMachineCount(), 2u);
        EXPECT_STREQ(l.model.getEventName(10), "evNext");
    }
}

// The table entry number i counted from the end of the table.
uint32_t tableEntryFromEnd(std::vector<uint8_t> const& b, uint32_t i)
{
    // The header holds the table offset at byte 42 and the entry count at byte 44, both 16 bits
    // with the low byte first. An entry has 12 bytes, with the kind at 0, the count at 4 and the
    // offset at 8. With a table at 100 and 5 entries, i = 0 gives 148 and i = 1 gives 136. i must
    // be less than the count, or the subtraction wraps.
    uint32_t table = static_cast<uint32_t>(b[42] | (b[43] << 8));
    uint32_t count = static_cast<uint32_t>(b[44] | (b[45] << 8));
    return table + 12 * (count - 1 - i);
}

TEST(StateMachineModel, BlocksRecordedBeforeARepeatStayTheRestIsNotRead)
{
    // A second state-machine entry, then the event names: the names are
    // never read.
    QwsmWriter w = fullModel();
    // Takes the event names out of the table while their bytes remain in the file: the layout
    // still gives their count and offset, which are used below to list them again after the
    // repeat.
    w.omitBlock(69);
    w.addRawEntry(1, 2, 0);
    w.addRawEntry(69, 0, 0);
    std::vector<uint8_t> b = w.bytes();
    // The raw entries get their real offsets only now, because the positions of the blocks are
    // known once the file has been written. Raw entries stand at the end of the table in the order
    // they were added, so 1 is the repeated machine entry and 0 the event names.
    QwsmWriter::setU32(b, tableEntryFromEnd(b, 1) + 8, w.layout().at(1).offset);
    QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 4, w.layout().at(69).count);
    QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 8, w.layout().at(69).offset);
    Loaded l(b);
    EXPECT_FALSE(l.model.isLoaded());
    EXPECT_EQ(l.model.getStateMachineCount(), 2u);
    EXPECT_STREQ(l.model.getEventName(10), "<noname>");

    // Without the repeat the same names are read.
    QwsmWriter::setU32(b, tableEntryFromEnd(b, 1) + 8, 0);
    Loaded again(b);
    EXPECT_TRUE(again.model.isLoaded());
    EXPECT_STREQ(again.model.getEventName(10), "evNext");
}

TEST(StateMachineModel, SkippedAndAbsentBlocks)
{
    {
        // Kinds 3 and 70 are skipped; loading succeeds.
        QwsmWriter w = fullModel();
        w.addRawEntry(3, 1, 4);
        w.addRawEntry(70, 1, 4);
        klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
        Loaded l(w.bytes());
        EXPECT_TRUE(l.model.isLoaded());
        EXPECT_TRUE(traces.contains("Sucessfully loaded"));
    }
    {
        // Kind 12 twice: the second (here the indexed table of the global
        // conditional actions) is used, nothing is traced.
        QwsmWriter w = fullModel();
        w.addRawEntry(12, 0, 0);
        std::vector<uint8_t> b = w.bytes();
        // The count of 1 differs from the two streams of the first kind 12 entry, so the count
        // read below tells which of the two entries was used.
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 4, 1);
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 8, w.layout().at(4).offset);
        klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
        Loaded l(b);
        EXPECT_TRUE(l.model.isLoaded());
        uint32_t count = 0;
        unsigned char const* entries = nullptr;
        unsigned char const* base = nullptr;
        ASSERT_TRUE(l.model.getPropertyStreams(entries, base, count));
        EXPECT_EQ(count, 1u);
        // The only conditional action is {1, 2, 3, 4}, and its byte 3 is 4. The first property
        // stream is {9, 9, 9, 9} and would give 9, so this proves that the second table is in use.
        EXPECT_EQ(base[KlyStateMachineModel::word(entries, 0) + 3], 4);
        for (auto const& line : traces.lines())
            EXPECT_EQ(line.level & kly::tracing::TraceLevelError, 0u) << line.text;
    }
    {
        // A list or table at offset 0 is absent: a later one is taken.
        QwsmWriter w = fullModel();
        w.omitBlock(7);
        w.omitBlock(2);
        // Four entries are added, and counted from the end they are 3 and 2 for kind 7, then 1 and
        // 0 for kind 2. In each pair the first keeps offset 0 with a count that fits nothing, 9 or
        // 99, which must be ignored; the second is pointed at the real block below.
        w.addRawEntry(7, 9, 0);
        w.addRawEntry(7, 0, 0);
        w.addRawEntry(2, 99, 0);
        w.addRawEntry(2, 0, 0);
        std::vector<uint8_t> b = w.bytes();
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 2) + 4, 2);
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 2) + 8, w.layout().at(7).offset);
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 4, 5);
        QwsmWriter::setU32(b, tableEntryFromEnd(b, 0) + 8, w.layout().at(2).offset);
        Loaded l(b);
        EXPECT_TRUE(l.model.isLoaded());
        EXPECT_STREQ(l.model.getActionName(0), "rand");
        EXPECT_EQ(l.model.getStateCount(), 5u);
    }
}

// Each case changes one value in a copy of a valid file. The constructor must refuse the blocks
// that leave the file, and whatever it still recorded must stay readable without leaving the
// buffer.
TEST(StateMachineModel, BlocksAndRecordsOutsideTheFileAreRefused)
{
    QwsmWriter base = fullModel();
    std::vector<uint8_t> good = base.bytes();
    auto const& layout = base.layout();
    uint32_t size = static_cast<uint32_t>(good.size());

    struct Case
    {
        char const* what;
        std::vector<uint8_t> bytes;
        bool loaded;
    };
    std::vector<Case> cases;
    auto entryAt = [&](uint8_t kind) {
        // The table entry of a kind in the written file.
        uint16_t table = static_cast<uint16_t>(good[42] | (good[43] << 8));
        // Finds the first entry of a kind by walking the 12-byte entries. A kind that is not in
        // the table gives 0, which is the start of the header, so the cases may ask only for kinds
        // that fullModel writes.
        uint16_t count = static_cast<uint16_t>(good[44] | (good[45] << 8));
        for (uint32_t i = 0; i < count; ++i)
            if (good[table + 12 * i] == kind)
                return table + 12 * i;
        // The u suffix is needed: a lambda with several return statements must deduce the same
        // type from each, and table + 12 * i is unsigned.
        return 0u;
    };
    {
        std::vector<uint8_t> b = good;
        QwsmWriter::setU32(b, entryAt(2) + 8, size + 16);
        cases.push_back({"state table offset past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        QwsmWriter::setU32(b, entryAt(2) + 4, 0x40000000u);
        cases.push_back({"state count past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        QwsmWriter::setU32(b, entryAt(1) + 4, 0xFFFFFFFFu);
        cases.push_back({"machine count past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        QwsmWriter::setU32(b, entryAt(7) + 4, 1u << 28);
        cases.push_back({"name count past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        // The second word of the first mediator record is its stream length. The block entry
        // itself stays correct here, so the refusal shows that the streams are already checked
        // during the load.
        QwsmWriter::setU32(b, layout.at(5).offset + 4, 0x7FFFFFF0u);
        cases.push_back({"mediator stream past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        // 1 << 30 words of four bytes are 2^32 bytes, which is 0 in 32-bit arithmetic. A bounds
        // check that multiplied in 32 bits would take this block for an empty one and accept it.
        QwsmWriter::setU32(b, entryAt(11) + 4, 1u << 30);
        cases.push_back({"popup stack words past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        QwsmWriter::setU16(b, 42, 0xFFF0);
        cases.push_back({"block table past the end", b, false});
    }
    {
        std::vector<uint8_t> b = good;
        // The one case that still loads: the table starts inside the file and merely ends too
        // early. The case before it is refused because its table already starts outside.
        b.resize(entryAt(1) + 6);  // the table is cut inside its first entry
        cases.push_back({"cut block table", b, true});
    }
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KlyStateMachineModel m(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(m.isLoaded(), c.loaded);
        // Whatever was recorded, every accessor stays inside the file.
        for (uint32_t i = 0; i < 8; ++i)
        {
            KlyStateInfo s;
            // readState accepts a state only if its whole record lies in the file, so once it
            // succeeds every transition up to the count must be readable too. The index runs to 7,
            // beyond the five states and two machines, to include refused ones.
            if (m.readState(i, s))
            {
                KlyTransitionInfo t;
                for (uint32_t n = 0; n < s.transitionCount; ++n)
                    ASSERT_TRUE(m.readTransition(s, n, t));
            }
            KlyStateMachineInfo sm;
            m.readStateMachine(i, sm);
            m.getStateName(i);
            m.getActionName(i);
            m.getMediatorTypeName(i);
            uint32_t type = 0, length = 0;
            unsigned char const* stream = nullptr;
            m.readMediator(i, type, length, stream);
        }
    }
}

// A record whose own counts or lengths lead out of the file is treated as absent, by the pointer
// getter as well as by the read method. The cases name the record expected to vanish; whether the
// load itself succeeds is not checked.
TEST(StateMachineModel, RecordsReachingPastTheEndAreNone)
{
    QwsmWriter w = fullModel();
    std::vector<uint8_t> good = w.bytes();
    auto const& layout = w.layout();
    struct Case
    {
        char const* what;
        uint32_t offset;
        uint32_t value;
        bool u16;
        int machine;  // record expected absent: machine index, or -1
        int state;    // state index, or -1
    };
    uint32_t a = layout.at(2).records[w.stateIndex("A")];
    uint32_t m0 = layout.at(1).records[0];
    // The offsets are positions of the fields inside a state or machine record. An event takes
    // eight bytes, so 0x20000000 events come to 2^32 bytes, 0 if computed in 32 bits. A name field
    // of length 4 holds "Main" without its terminator, which needs a fifth byte.
    Case const cases[] = {
        {"transition count", a + 14, 500, true, -1, static_cast<int>(w.stateIndex("A"))},
        {"enter length", a + 16, 60000, true, -1, static_cast<int>(w.stateIndex("A"))},
        {"mediator count", a + 10, 0xFF, false, -1, static_cast<int>(w.stateIndex("A"))},
        {"history count", m0 + 12, 0x10000000u, false, 0, -1},
        {"event count", m0 + 24, 0x20000000u, false, 0, -1},
        {"name field length", m0 + 30, 0xFFFF, true, 0, -1},
        {"name without terminator in its field", m0 + 30, 4, true, 0, -1},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        // The value is written in the width of its field, because a wider write would also change
        // the neighbouring fields and the case would no longer test one thing. The mediator count
        // is a single byte and is picked out by its case text, compared as std::string so that the
        // characters count and not the pointers.
        if (c.u16)
            QwsmWriter::setU16(b, c.offset, static_cast<uint16_t>(c.value));
        else if (c.what == std::string("mediator count"))
            b[c.offset] = static_cast<uint8_t>(c.value);
        else
            QwsmWriter::setU32(b, c.offset, c.value);
        KlyStateMachineModel m(b.data(), b.size());
        if (c.state >= 0)
        {
            KlyStateInfo s;
            EXPECT_EQ(m.getState(static_cast<uint32_t>(c.state)), nullptr);
            EXPECT_FALSE(m.readState(static_cast<uint32_t>(c.state), s));
        }
        if (c.machine >= 0)
        {
            KlyStateMachineInfo sm;
            EXPECT_EQ(m.getStateMachine(static_cast<uint32_t>(c.machine)), nullptr);
            EXPECT_FALSE(m.readStateMachine(static_cast<uint32_t>(c.machine), sm));
            // The search by name has to pass over the unreadable record instead of comparing a
            // name that may have no end.
            EXPECT_EQ(m.findStateMachine("Main"), KLY_SM_NONE);
        }
    }
    // A key mapping cut inside a behaviour.
    std::vector<uint8_t> b = good;
    // The file now ends 36 bytes into the first key mapping, before its three behaviours are
    // complete. The mapping is refused as a whole, not returned with fewer behaviours.
    b.resize(layout.at(13).records[0] + 16 + 12 + 8);
    KlyStateMachineModel m(b.data(), b.size());
    EXPECT_EQ(m.getKeyMapping(0), nullptr);
}

// The tree is stored as ranges: a state is followed directly by its descendants, and each child
// must lie inside the range of its parent. One state that breaks this makes the reader drop the
// whole state table.
TEST(StateMachineModel, StateTreeIsValidatedAtLoad)
{
    struct Case
    {
        char const* what;
        uint32_t field;  // 0 parent, 4 descendants
        uint32_t value;
    };
    // The values go into B, which is state 2 of 0 to 4. Five descendants would reach state 7.
    // Parent 3 is B1, which comes after B. Parent 1 is A, which comes before B but has no
    // descendants, so its range ends ahead of B.
    Case const cases[] = {
        {"descendants past the last state", 4, 5},
        {"parent after the child", 0, 3},
        {"parent whose range misses the child", 0, 1},
        {"parent out of range", 0, 1000},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        QwsmWriter w = fullModel();
        std::vector<uint8_t> b = w.bytes();
        uint32_t at = w.layout().at(2).records[w.stateIndex("B")];
        QwsmWriter::setU32(b, at + c.field, c.value);
        klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
        KlyStateMachineModel m(b.data(), b.size());
        EXPECT_FALSE(m.isLoaded());
        EXPECT_EQ(m.getStateCount(), 0u);
        EXPECT_EQ(m.getState(0), nullptr);
    }
}

// Machines start disabled and are enabled by name but queried by index. With two machines of one
// name the search stops at the first, so the second cannot be enabled by its name.
TEST(StateMachineModel, EnableTable)
{
    QwsmWriter w = fullModel();
    QwsmWriter::StateMachine twin;
    twin.name = "Main";  // a second machine of the same name
    twin.root.name = "TwinRoot";
    w.stateMachines.push_back(twin);
    Loaded l(w.bytes());
    KlyStateMachineModel& m = l.model;
    EXPECT_FALSE(m.isStateMachineEnabled(0));
    EXPECT_FALSE(m.isStateMachineEnabled(2));
    EXPECT_TRUE(m.setStateMachineEnabled("Main", true));
    EXPECT_TRUE(m.isStateMachineEnabled(0));
    EXPECT_FALSE(m.isStateMachineEnabled(2));  // only the first of the name
    EXPECT_FALSE(m.isStateMachineEnabled(1));

    // Created after the valid calls, so the texts found below come from the unknown name and the
    // index 3, one past the last machine.
    klytest::TraceRecorder traces({&KLY_StateMachine_Manager});
    EXPECT_FALSE(m.setStateMachineEnabled("Nobody", true));
    EXPECT_TRUE(traces.contains("Cannot enable unknown state machine: Nobody"));
    EXPECT_FALSE(m.isStateMachineEnabled(3));
    EXPECT_TRUE(traces.contains("Invalid state machine id: 3"));
}

TEST(StateMachineModel, EmptyModelAndFailedEnableTable)
{
    // A null buffer of size 0 must give a model that can be queried like any other, with the same
    // answers as for an index out of range.
    KlyStateMachineModel none(nullptr, 0);
    EXPECT_FALSE(none.isLoaded());
    EXPECT_EQ(none.getStateMachineCount(), 0u);
    EXPECT_EQ(none.getState(0), nullptr);
    EXPECT_STREQ(none.getStateName(0), "<noname>");
    EXPECT_EQ(none.getActionName(0), nullptr);
    // Starts at a value other than 0, so the check below proves that the call writes the count
    // even when it returns null.
    uint32_t count = 7;
    EXPECT_EQ(none.getMediatorRecords(count), nullptr);
    EXPECT_EQ(count, 0u);

    QwsmWriter w = fullModel();
    std::vector<uint8_t> b = w.bytes();
    // Starts after the writer and the byte vector have been filled, so that their memory does not
    // enter the balance. Both models are destroyed at the end of their own blocks, before the
    // balance is read.
    klytest::MemoryBalance balance;
    {
        // The reader allocates only a copy of the version text and the
        // enable table; without memory every machine counts as disabled.
        klytest::FailAfter fail(0);
        KlyStateMachineModel m(b.data(), b.size());
        EXPECT_TRUE(m.isLoaded());
        // The name is found in the file, yet the call fails because there is no table to store the
        // state in. The load itself does not depend on that table.
        EXPECT_FALSE(m.setStateMachineEnabled("Main", true));
        EXPECT_FALSE(m.isStateMachineEnabled(0));
    }
    {
        KlyStateMachineModel m(b.data(), b.size());
    }
    EXPECT_EQ(balance.leaked(), 0);
}

// The lookup returns the entry held by the map, not a copy. A value that is missing, has another
// type or belongs to a null entry gives the caller's default, so callers need no check of their
// own.
TEST(StateMachineConfiguration, EntriesByMachineNameAndValuesByKey)
{
    KlySceneConfigurationMap map;
    KlySceneConfiguration* main = map.findOrCreateScene("Main");
    ASSERT_NE(main, nullptr);
    main->setInt32("context", 2);
    main->setText("label", "x");
    EXPECT_EQ(findStateMachineConfiguration(&map, "Main"), main);
    EXPECT_EQ(findStateMachineConfiguration(&map, "Popup"), nullptr);
    EXPECT_EQ(findStateMachineConfiguration(nullptr, "Main"), nullptr);
    EXPECT_EQ(getConfigurationValue(main, "context", 7), 2);
    EXPECT_EQ(getConfigurationValue(main, "missing", 7), 7);
    EXPECT_EQ(getConfigurationValue(main, "label", 7), 7);  // a text is no number
    EXPECT_EQ(getConfigurationValue(nullptr, "context", 7), 7);
}

// The states and transitions are read from tables decoded at load; when the
// tables cannot be allocated they are decoded from the file on every read,
// with the same result. Every allocation of the load is refused in turn.
TEST(StateMachineModel, StatesReadTheSameWithAndWithoutTheDecodedTable)
{
    // One buffer serves the reference and every model in the loop. The pointers they return can
    // therefore be compared directly, which would fail if each model had its own copy of the file.
    std::vector<uint8_t> const bytes = fullModel().bytes();
    KlyStateMachineModel reference(bytes.data(), bytes.size());
    // These conditions make sure that the reference really uses the decoded tables; without them
    // the comparison could pass with both sides reading from the file.
    ASSERT_GT(reference.getStateCount(), 2u);
    ASSERT_TRUE(reference.hasDecodedStates());
    ASSERT_NE(nullptr, reference.getDecodedTransitions(0));
    auto same = [](KlyStateInfo const& a, KlyStateInfo const& b) {
        return a.parent == b.parent && a.descendantCount == b.descendantCount && a.flags == b.flags &&
               a.mediatorCount == b.mediatorCount && a.popupStack == b.popupStack && a.dialogId == b.dialogId &&
               a.transitionCount == b.transitionCount && a.enterLength == b.enterLength &&
               a.exitLength == b.exitLength && a.mediators == b.mediators && a.enterCode == b.enterCode &&
               a.exitCode == b.exitCode && a.transitions == b.transitions;
    };
    unsigned loadedWithoutTable = 0;
    for (long allowed = 0; allowed < 8; ++allowed)
    {
        SCOPED_TRACE(allowed);
        klytest::MemoryBalance balance;
        {
            std::unique_ptr<KlyStateMachineModel> model;
            {
                // allowed is the number of allocations that succeed before the rest fail. The
                // limit ends with this block, so it applies to the load and not to the reads
                // compared below.
                klytest::FailAfter fail(allowed);
                model.reset(new KlyStateMachineModel(bytes.data(), bytes.size()));
            }
            // A load that ended without states leaves nothing to compare.
            if (model->getStateCount() == 0)
                continue;
            loadedWithoutTable += model->hasDecodedStates() ? 0u : 1u;
            // Runs one index past the last state on purpose: both models have to refuse it alike.
            for (uint32_t s = 0; s <= reference.getStateCount(); ++s)
            {
                KlyStateInfo a = {}, b = {};
                bool ra = reference.readState(s, a);
                ASSERT_EQ(ra, model->readState(s, b)) << s;
                if (!ra)
                    continue;
                EXPECT_TRUE(same(a, b)) << s;
                // The record in place is the one readState copies out.
                KlyStateInfo const* inPlace = model->getDecodedState(s);
                ASSERT_EQ(model->hasDecodedStates(), inPlace != nullptr) << s;
                if (inPlace != nullptr)
                    EXPECT_TRUE(same(a, *inPlace)) << s;
                // The transitions decoded at load equal those read from the
                // file, and the kind mask names exactly their kinds (every
                // kind without the table, so that every search still runs).
                KlyTransitionInfo const* table = model->getDecodedTransitions(s);
                uint32_t kinds = 0;
                for (uint32_t i = 0; i < a.transitionCount; ++i)
                {
                    KlyTransitionInfo t = {};
                    ASSERT_TRUE(reference.readTransition(a, i, t));
                    // Each kind sets the bit of its number, so transitions of the same kind share
                    // one bit and the mask says which kinds occur, not how many there are.
                    kinds |= 1u << (t.flags & KLY_TRANSITION_KIND_MASK);
                    if (table == nullptr)
                        continue;
                    EXPECT_TRUE(t.target == table[i].target && t.eventId == table[i].eventId &&
                                t.groupId == table[i].groupId && t.flags == table[i].flags &&
                                t.condition == table[i].condition && t.action == table[i].action &&
                                t.conditionLength == table[i].conditionLength &&
                                t.actionLength == table[i].actionLength && t.size == table[i].size)
                        << s << " " << i;
                }
                EXPECT_EQ(table != nullptr ? kinds : 0xFFFFFFFFu, model->getTransitionKinds(s)) << s;
            }
            // An index out of range also gives the full mask. It claims too much rather than too
            // little, so a caller that skips kinds by the mask never misses a transition.
            EXPECT_EQ(0xFFFFFFFFu, model->getTransitionKinds(reference.getStateCount()));
        }
        EXPECT_EQ(0, balance.leaked());
    }
    // Proves that at least one round ran with states but without the decoded table. Otherwise the
    // loop could pass without ever testing the reads from the file.
    EXPECT_GT(loadedWithoutTable, 0u);

    // A state with transitions of several kinds and one without any.
    QwsmWriter w;
    QwsmWriter::StateMachine m;
    m.name = "Kinds";
    m.root.name = "R";
    // The flag 0x42 carries a bit outside the kind mask: the kind is 2, and the 0x40 must not
    // influence the result. The order 5, 1, 2 shows that the transitions need not be sorted by
    // kind.
    for (uint32_t flags : {5u, 1u, 0x42u})
    {
        QwsmWriter::Transition t;
        t.targetName = "S";
        t.eventId = flags;
        t.flags = flags;
        m.root.transitions.push_back(t);
    }
    QwsmWriter::State leaf;
    leaf.name = "S";
    m.root.children.push_back(leaf);
    w.stateMachines.push_back(m);
    std::vector<uint8_t> const kindsBytes = w.bytes();
    KlyStateMachineModel kinds(kindsBytes.data(), kindsBytes.size());
    ASSERT_EQ(2u, kinds.getStateCount());
    // Kinds 5, 1 and 2 give 32 + 2 + 4 = 38. The leaf has no transitions and gets 0, so a search
    // by kind can skip it without reading its record.
    EXPECT_EQ((1u << 5) | (1u << 1) | (1u << 2), kinds.getTransitionKinds(0));
    EXPECT_EQ(0u, kinds.getTransitionKinds(1));
}
