// The property-container model stream read into a mediator model: records,
// constants, links, virtual properties, and malformed streams and constant
// objects that must stop cleanly.
#include "property_test_support.h"

#include <cstring>

using namespace proptest;

namespace {

// A user type that is no resource, a typedef of a list and a typedef of the
// image type.
struct StreamTypes
{
    // The ids are known only after addType has handed them out, so they are read from the returned
    // types. The alias is built on the list type the manager returns, not on the local object,
    // which ends with the constructor.
    explicit StreamTypes(PropCore& core)
    {
        KlyTypeBase user("stream_test_user_type");
        userId = core.types.addType(KlyTypeManagerImpl::NextFreeId, &user)->getTypeId();
        KlyTypeList list(*core.types.getType(T_I32));
        KlyType const* listType = core.types.addType(&list);
        KlyTypeTypedef alias("stream_test_list_alias", *listType);
        listAliasId = core.types.addType(KlyTypeManagerImpl::NextFreeId, &alias)->getTypeId();
    }
    unsigned userId = 0;
    unsigned listAliasId = 0;
};

// Records the bool argument a trigger script hands to native function 5.
struct TriggerProbe
{
    std::vector<bool> flags;
    // The target is the probe pointer stored in the action record. A flag is added only if a bool
    // could be popped, so the length of the vector counts the calls that came with a readable
    // argument.
    static void call(void* target, KlyParameterStackImpl& stack)
    {
        uint8_t b = 0xFF;
        if (stack.Scalar_PopValue(T_BOOL, &b, 1))
            static_cast<TriggerProbe*>(target)->flags.push_back(b != 0);
    }
};

// Trigger script: hands its argument to native 5, then answers `notify`.
Code probingTrigger(bool notify)
{
    // Order matters on the stack: the closure runs first and takes the argument. If the answer
    // were pushed before it, native 5 would pop that instead. The number 5 must match the registry
    // slot in which the tests put their probe.
    return ScriptAssembler().op("eMkClosureForeignFunction").u32(5).op("eExecuteClosure").pushBool(notify).code();
}

} // namespace

// With no bytes to read, the reader must return before post-init; the trace check makes sure that
// this step was not entered.
TEST(PropertyStream, EmptyStreamSetsNothing)
{
    PropCore core;
    Model m(core, 2);
    std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
    m.read(std::vector<uint8_t>());
    EXPECT_EQ(0u, m.consumed);
    EXPECT_FALSE(m.model.isPropertyValid(0));
    EXPECT_FALSE(traces->containsStart("[KlyPropertyContainerFactory::execPostInit]"));
}

TEST(PropertyStream, OtherOpcodesAreSkippedAndAnEmptyRecordTakesThreeBytes)
{
    PropCore core;
    Model m(core, 2);
    PropertyStreamWriter w;
    w.overwrite(0);
    size_t afterEmpty = w.size();
    // Two bytes that start no record. Each must be skipped as a single byte, or the record behind
    // them would be read from the wrong position and property 1 would not get 42.
    w.u8(7).u8(0xFF);
    w.overwrite(1).constU32(1, T_I32, 42);
    EXPECT_EQ(3u, afterEmpty);
    m.read(w);
    // Skipped bytes count as consumed, so the total still matches the whole stream.
    EXPECT_EQ(w.size(), m.consumed);
    EXPECT_FALSE(m.model.isPropertyValid(0));
    EXPECT_EQ(42, m.i32(1));
}

// Nine entries with different payload widths stand back to back, and all are read before the first
// check. A wrong width in one entry would shift every later one.
TEST(PropertyStream, ConstantEncodings)
{
    PropCore core;
    StreamTypes types(core);
    Model m(core, 9);
    PropertyStreamWriter w;
    w.overwrite(9);
    // Bools are stored as bytes but must read back as 0 or 1: {0, 2, 255} becomes 0, 1, 1.
    w.constList(0, T_LIST_BOOL, 1, {0, 2, 255});
    size_t beforeEmpty = w.size();
    w.constString(1, "");
    // Two bytes of property index, four of header and one for the terminating zero: an empty
    // string has no length field.
    EXPECT_EQ(beforeEmpty + 2 + 4 + 1, w.size());
    w.constU32(2, types.userId, 0xA1B2C3D4u);
    w.constU32(3, T_IMAGE, 17);
    w.constU16(4, T_U16, 0xBEEF);
    w.constFloat(5, 2.5f);
    w.constString(6, "abc");
    w.constStringList(7, {"x", "", "yz"});
    w.constU8(8, T_BOOL, 9);
    m.read(w);
    EXPECT_EQ(w.size(), m.consumed);

    uint32_t length = 0;
    ASSERT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    ASSERT_EQ(3u, length);
    for (uint32_t i = 0; i < 3; ++i)
    {
        // Starts with a value that is neither 0 nor 1, so a read that leaves the byte untouched
        // fails the check.
        uint8_t b = 0xEE;
        EXPECT_EQ(KlyPropertyStatus::OK, m.model.readListValue(core.ctx(), 0, i, T_BOOL, &b, 1));
        EXPECT_EQ(i == 0 ? 0 : 1, b) << i;
    }
    EXPECT_EQ("", m.str(1));
    EXPECT_TRUE(m.model.isPropertyValid(1));
    uint32_t word = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readValue(core.ctx(), 2, types.userId, &word, 4));
    EXPECT_EQ(0xA1B2C3D4u, word);
    // The handle of resource index 17, held once by the property.
    KlyResourceHandle image;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readObject(core.ctx(), 3, T_IMAGE, &image));
    EXPECT_EQ(core.images.getResource(17), image.getValue());
    core.images.removeRef(image.getValue());
    // Three references existed before the removal above. The two left are the one of the property
    // and the one of the local handle.
    EXPECT_EQ(2, core.images.refs(image.getValue()));
    uint16_t u16 = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readValue(core.ctx(), 4, T_U16, &u16, 2));
    EXPECT_EQ(0xBEEF, u16);
    float f = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readValue(core.ctx(), 5, T_FLOAT, &f, 4));
    EXPECT_FLOAT_EQ(2.5f, f);
    EXPECT_EQ("abc", m.str(6));
    kly::container::String s;
    // Index 2 gives "yz" only if the empty string at index 1 was kept as an element of its own.
    ASSERT_EQ(KlyPropertyStatus::OK, m.model.readListObject(core.ctx(), 7, 2, T_STRING, &s));
    EXPECT_STREQ("yz", s.getUTF8());
    uint8_t b = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.readValue(core.ctx(), 8, T_BOOL, &b, 1));
    // The stream holds 9; a single bool is brought to 1 just like the list elements.
    EXPECT_EQ(1, b);
}

// The flag byte tells which object indices follow, lowest bit first: 0x01 trigger list, 0x02
// trigger script, 0x04 read script. With 0x05 the two indices are thus list and read script, and
// the fields of the unset bits stay null.
TEST(PropertyStream, VirtualFlagsSelectTheirFields)
{
    PropCore core;
    Model m(core, 1);
    ConstantObjectTableWriter table;
    uint32_t list = table.addTriggerList({}, {3}, {});
    uint32_t read = table.addScript(ScriptAssembler().pushInt(7).code());
    PropertyStreamWriter w;
    w.overwrite(1).virtualProperty(0, T_I32, false, 0x05, {list, read});
    m.read(w, &table);
    ASSERT_EQ(IT_VIRTUAL, m.implementation(0));
    // For a virtual property the record value is a pointer to its description, so the fields can
    // be checked directly.
    KlyVirtualProperty const* v = reinterpret_cast<KlyVirtualProperty const*>(m.model.record(0)->value);
    ASSERT_NE(nullptr, v);
    EXPECT_NE(nullptr, v->triggerList);
    EXPECT_NE(nullptr, v->readScript);
    EXPECT_EQ(nullptr, v->triggerScript);
    EXPECT_EQ(nullptr, v->writeScript);
    EXPECT_EQ(7, m.i32(0));
}

// A self path names a property of the container being read, so the link target must come out as
// this very model.
TEST(PropertyStream, LinksResolveToTheSameContainer)
{
    PropCore core;
    Model m(core, 3);
    ConstantObjectTableWriter table;
    uint32_t toZero = table.addSelfPath(0);
    PropertyStreamWriter w;
    w.overwrite(3).constU32(0, T_I32, 5).link(1, T_I32, toZero).listElement(2, IT_LER_WV_C, T_I32, toZero, 0);
    m.read(w, &table);
    EXPECT_EQ(IT_LINK, m.implementation(1));
    EXPECT_EQ(5, m.i32(1));
    Kly_WV_LinkProperty const* link = reinterpret_cast<Kly_WV_LinkProperty const*>(m.model.record(1)->value);
    // The cast turns the model pointer into its container base, the type under which the link
    // stores its target.
    EXPECT_EQ(static_cast<KlyPropertyContainer*>(&m.model), link->target);
    // Property 0 is a plain integer and no list, so just the kind of the element reference is
    // checked and no value is read through it.
    EXPECT_EQ(IT_LER_WV_C, m.implementation(2));
}

// Links are resolved after the entries are read, in a step of its own that ends at the first
// failure. Property 2 is well formed but comes after the bad link, so it stays unresolved as well.
TEST(PropertyStream, AFailedLinkLeavesTheRestUnresolvedAndSkipsPostInit)
{
    PropCore core;
    TriggerProbe probe;
    core.registry.set(5, KlyActionRecord{&probe, &TriggerProbe::call});
    Model m(core, 3);
    ConstantObjectTableWriter table;
    // A path with a step in it, unlike the self paths of the other tests; the factory cannot
    // follow it.
    uint32_t stepped = table.addPath({1}, 0xFFFF, 0);
    uint32_t trigger = table.addScript(probingTrigger(true));
    PropertyStreamWriter w;
    w.overwrite(3).constU32(0, T_I32, 1).link(1, T_I32, stepped).virtualProperty(2, T_I32, false, 0x02, {trigger});
    std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
    m.read(w, &table);
    EXPECT_TRUE(traces->contains("[KlyPropertyContainerImpl::resolveLink] Cannot interpret parent/child or feature "
                                 "paths in KlyPropertyContainerFactory"));
    EXPECT_TRUE(traces->contains("[KlyPropertyContainerFactory::interpretStream] Failure in link resolve step"));
    EXPECT_EQ(IT_UNRESOLVED, m.implementation(1));
    EXPECT_EQ(IT_UNRESOLVED, m.implementation(2));
    // The trigger script of property 2 would have left a flag here if post-init had run.
    EXPECT_TRUE(probe.flags.empty());
    ReportCapture reports;
    // The second argument is the status the read has to end with: an unresolved property answers
    // Failed and gives no value.
    m.i32(1, KlyPropertyStatus::Failed);
}

// Boundary case: the table holds one object with index 0, so 1 is the first index out of range.
// The trace must name that index.
TEST(PropertyStream, ALinkPathIndexAtTheTableSizeIsNamed)
{
    PropCore core;
    Model m(core, 1);
    ConstantObjectTableWriter table;
    table.addSelfPath(0);
    PropertyStreamWriter w;
    w.overwrite(1).link(0, T_I32, 1);
    std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
    m.read(w, &table);
    EXPECT_TRUE(traces->contains(
        "[KlyPropertyContainerFactory::resolveLink] error in binary file, could not resolve constant object 1"));
    EXPECT_EQ(IT_UNRESOLVED, m.implementation(0));
}

// Comparing with a vector of exactly one true checks both the number of runs and the argument. The
// script answers false, which must not keep the property from staying virtual.
TEST(PropertyStream, PostInitRunsTheTriggerScriptOnceWithTrue)
{
    PropCore core;
    TriggerProbe probe;
    // Has to be registered before the read, because post-init already calls native 5 from inside
    // it.
    core.registry.set(5, KlyActionRecord{&probe, &TriggerProbe::call});
    Model m(core, 1);
    ConstantObjectTableWriter table;
    uint32_t trigger = table.addScript(probingTrigger(false));
    PropertyStreamWriter w;
    w.overwrite(1).virtualProperty(0, T_I32, false, 0x02, {trigger});
    std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
    m.read(w, &table);
    EXPECT_EQ(std::vector<bool>{true}, probe.flags);
    EXPECT_TRUE(traces->contains("[KlyPropertyContainerFactory::execPostInit] init virtual property"));
    EXPECT_EQ(IT_VIRTUAL, m.implementation(0));
}

// Streams that cannot be read on: the property before stays, the bad one
// and everything behind it are not set, nothing is left allocated.
TEST(PropertyStream, MalformedStreamsStopCleanly)
{
    // One way to spoil property 1. The function appends the bad entry, and a null trace means that
    // no particular message is expected.
    struct Case
    {
        char const* name;
        std::function<void(PropertyStreamWriter&)> bad;
        char const* trace;
        // The stream ends inside the bad property (nothing can follow it).
        bool last;
    };
    // The cases promise more than the stream holds: a count of 0xFFFFFFFF with two words behind
    // it, 1000 strings with one present, flags 0x0F for four indices with one present, three list
    // elements with one present. The exception is type 13, whose bytes are complete but whose kind
    // is unsupported.
    std::vector<Case> cases = {
        {"truncated string", [](PropertyStreamWriter& w) { w.entry(1, IT_CONST, T_STRING).raw({'a', 'b'}); },
         "[KlyPropertyContainerFactory::interpretStream] stream ends inside a property or holds an unreadable one: "
         "the rest is not read", true},
        {"list count 0xFFFFFFFF",
         [](PropertyStreamWriter& w) { w.entry(1, IT_CONST, T_LIST_I32).u32(0xFFFFFFFFu).u32(1).u32(2); },
         "[KlyPropertyContainerFactory::interpretStream] stream ends inside a property or holds an unreadable one: "
         "the rest is not read", false},
        {"string list count past the end",
         [](PropertyStreamWriter& w) { w.entry(1, IT_CONST, T_LIST_STRING).u32(1000).cstr("a"); },
         "[KlyPropertyContainerFactory::interpretStream] stream ends inside a property or holds an unreadable one: "
         "the rest is not read", false},
        {"implementation type 13", [](PropertyStreamWriter& w) { w.entry(1, 13, T_I32).u32(0); },
         "[KlyPropertyContainerFactory::readPropertyFromStream] unsupported implementation type", false},
        {"header cut", [](PropertyStreamWriter& w) { w.u16(1).u16(0x0002); }, nullptr, true},
        {"virtual indices cut", [](PropertyStreamWriter& w) { w.entry(1, IT_VIRTUAL, T_I32).u8(0x0F).u32(0); },
         nullptr, true},
        {"list elements cut", [](PropertyStreamWriter& w) { w.entry(1, IT_CONST, T_LIST_U16).u32(3).u16(1); },
         nullptr, true},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        { PropCore warm; }
        klytest::MemoryBalance balance;
        {
            PropCore core;
            Model m(core, 3);
            PropertyStreamWriter w;
            // Announces two entries: this good one for property 0 and the bad one for property 1
            // that the case adds.
            w.overwrite(2).constString(0, "kept");
            // Cases marked as last must have nothing behind them. The unterminated "ab", for
            // instance, would run on into the bytes of a following record up to the next zero and
            // would no longer be cut off.
            c.bad(w);
            // What follows the bad property is never reached.
            if (!c.last)
                w.overwrite(1).constU32(2, T_I32, 9);
            std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
            m.read(w);
            EXPECT_EQ("kept", m.str(0));
            EXPECT_FALSE(m.model.isPropertyValid(1));
            // Holds for each case: either the record for property 2 was never written, or the
            // reader stopped before it.
            EXPECT_FALSE(m.model.isPropertyValid(2));
            if (c.trace != nullptr)
            {
                EXPECT_TRUE(traces->contains(c.trace));
            }
            // Where exactly the reader stops depends on the case, so the check is only that it
            // never claims more bytes than there are.
            EXPECT_LE(m.consumed, w.size());
        }
        // The partly read property must be released too, for example a list whose elements ran
        // out.
        EXPECT_EQ(0, balance.leaked());
    }
}

// Constant objects that lie or reach past the end of the file are out of
// range: the field stays null, the stream goes on.
TEST(PropertyStream, ConstantObjectsPastTheEndAreOutOfRange)
{
    // The function adds a bad object and returns the index to use. The flag decides whether
    // property 0 refers to it as trigger list (0x01) or as read script (0x04).
    struct Case
    {
        char const* name;
        std::function<uint32_t(ConstantObjectTableWriter&)> make;
        bool triggerList;
    };
    // Four ways to miss the table: an offset far behind the data, a script of 3 bytes that claims
    // 0x10000, a trigger list that claims 0xFFFF entries, and an index equal to the number of
    // objects.
    std::vector<Case> cases = {
        {"object offset past the end",
         [](ConstantObjectTableWriter& t) {
             uint32_t i = t.addScript({0});
             t.setOffset(i, 0x7FFFFFF0u);
             return i;
         },
         false},
        {"script length past the end",
         [](ConstantObjectTableWriter& t) { return t.addScript({1, 2, 3}, 0x10000); }, false},
        {"trigger counts past the end",
         [](ConstantObjectTableWriter& t) { return t.addTriggerList({}, {1}, {}, 0xFFFF, -1, -1); }, true},
        {"index at the table size", [](ConstantObjectTableWriter& t) { return t.count(); }, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        { PropCore warm; }
        klytest::MemoryBalance balance;
        {
            PropCore core;
            Model m(core, 3);
            ConstantObjectTableWriter table;
            // Puts a good object at index 0, so the table is not empty and count() gives 1 in the
            // last case.
            table.addSelfPath(0);
            uint32_t index = c.make(table);
            PropertyStreamWriter w;
            w.overwrite(3);
            if (c.triggerList)
                w.virtualProperty(0, T_I32, false, 0x01, {index});
            else
                w.virtualProperty(0, T_I32, false, 0x04, {index});
            // The same bad index is used a second time as a plain script property, so both ways of
            // referring to an object are covered.
            w.script(1, T_I32, index);
            w.constU32(2, T_I32, 3);
            std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
            m.read(w, &table);
            // Unlike a cut stream, a bad index costs just the field that uses it: its bytes are
            // well formed and the reader goes on to the end.
            EXPECT_EQ(w.size(), m.consumed);
            EXPECT_TRUE(traces->containsStart(
                "[KlyPropertyContainerFactory::readPropertyFromStream] error in binary file, constant object not "
                "resolved "));
            KlyVirtualProperty const* v = reinterpret_cast<KlyVirtualProperty const*>(m.model.record(0)->value);
            // The virtual property itself is still created; only the fields inside it are null.
            ASSERT_NE(nullptr, v);
            EXPECT_EQ(nullptr, v->triggerList);
            EXPECT_EQ(nullptr, v->readScript);
            EXPECT_EQ(0u, m.model.record(1)->value);
            // A script property without its script keeps the value 0, and executing it must answer
            // Failed instead of following that null.
            EXPECT_EQ(KlyPropertyStatus::Failed, m.model.execute(core.ctx(), 1));
            EXPECT_EQ(3, m.i32(2));
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// The alias is neither a plain word type nor written as a list. Its four bytes are consumed, so
// that property 1 is read from the right place, but they are not taken as a value.
TEST(PropertyStream, ATypedefOfAListGetsNoValueFromItsWord)
{
    PropCore core;
    StreamTypes types(core);
    Model m(core, 2);
    PropertyStreamWriter w;
    w.overwrite(2).constU32(0, types.listAliasId, 0xDEADBEEFu).constU32(1, T_I32, 4);
    std::unique_ptr<klytest::TraceRecorder> traces(factoryTraces());
    m.read(w);
    EXPECT_EQ(w.size(), m.consumed);
    // If the word were kept, getListLength below would work from 0xDEADBEEF as if it were list
    // data.
    EXPECT_EQ(0u, m.model.record(0)->value);
    // Starts at 99, so the 0 checked below must have been written by the call.
    uint32_t length = 99;
    EXPECT_EQ(KlyPropertyStatus::OK, m.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(0u, length);
    EXPECT_TRUE(traces->containsStart(
        "[KlyPropertyContainerFactory::readPropertyFromStream] no constant encoding for type "));
    EXPECT_EQ(4, m.i32(1));
}

// Differs from the alias test, where a word is consumed: here nothing may be. A reader that took
// four bytes would swallow the index of the next entry and half of its header, and property 1
// would not get 6.
TEST(PropertyStream, TypesWithoutConstantEncodingConsumeNothing)
{
    PropCore core;
    Model m(core, 2);
    PropertyStreamWriter w;
    // A data constant has no payload: the next entry follows at once.
    w.overwrite(2).entry(0, IT_CONST, 12).constU32(1, T_I32, 6);
    m.read(w);
    EXPECT_EQ(w.size(), m.consumed);
    EXPECT_EQ(6, m.i32(1));
}

TEST(PropertyStream, AllocationFailuresLeaveNothingBehind)
{
    // Each round moves the failure further along, so the read is broken off at a different
    // allocation each time, from the very first onwards.
    for (long allowed = 0; allowed < 40; ++allowed)
    {
        SCOPED_TRACE(allowed);
        { PropCore warm; }
        TriggerProbe probe;
        // Table and stream are made before the balance, so their memory is not counted, and
        // outside the inner block, so they outlive the model that read them.
        ConstantObjectTableWriter table;
        uint32_t self = table.addSelfPath(0);
        uint32_t trigger = table.addScript(probingTrigger(true));
        uint32_t list = table.addTriggerList({{2, 9}}, {4}, {self});
        PropertyStreamWriter w;
        // The six entries bring together the kinds that allocate: string, long list, link, virtual
        // property with list and script, string list and element reference. Several of them need
        // more than one object, so a failure can also fall in the middle of a property.
        w.overwrite(6).constString(0, "text").constList(1, T_LIST_I32, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                          14, 15, 16, 17, 18});
        w.link(2, T_STRING, self).virtualProperty(3, T_I32, false, 0x03, {list, trigger});
        w.constStringList(4, {"a", "b"}).listElement(5, IT_LER_WV_WV, T_I32, self, self);
        klytest::MemoryBalance balance;
        {
            PropCore core;
            core.registry.set(5, KlyActionRecord{&probe, &TriggerProbe::call});
            Model m(core, 6);
            // Declared last, after core and model are complete, so their construction is not
            // affected. It is also destroyed first, so the cleanup runs with allocation working
            // again.
            klytest::FailAfter fail(allowed);
            m.read(w, &table);
        }
        // Which properties were set depends on where the failure fell, so nothing is said about
        // them. The one rule for every round is that all memory is given back.
        EXPECT_EQ(0, balance.leaked());
    }
}
