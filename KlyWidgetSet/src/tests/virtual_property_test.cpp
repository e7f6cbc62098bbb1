// Virtual and virtual-list properties on the real interpreter with
// assembled scripts: accessors, write results, triggers, the nesting limit
// and the instruction budget.
#include "property_test_support.h"

using namespace proptest;

namespace {

// Stream of one virtual property 0 with the given scripts (empty: absent)
// and, optionally, a trigger list of one datapool item.
struct VirtualFixture
{
    // Passing empty code leaves a script out. A script that should exist but do nothing therefore
    // has to contain at least an eNoOp.
    VirtualFixture(PropCore& core, bool list, Code const& trigger, Code const& read, Code const& write,
                   Code const& length = Code(), int item = -1)
        : model(core, 1)
    {
        // Bit 0 announces the trigger list, bits 1 to 4 the trigger, read, write and length
        // scripts. The table indices follow in the order of the bits. With an item and a read
        // script, flags is 1 | 4 = 5 and indices holds the list and then the script.
        uint8_t flags = 0;
        std::vector<uint32_t> indices;
        if (item >= 0)
        {
            flags |= 1;
            indices.push_back(table.addTriggerList({}, {static_cast<uint32_t>(item)}, {}));
        }
        Code const* scripts[4] = {&trigger, &read, &write, &length};
        for (int i = 0; i < 4; ++i)
            if (!scripts[i]->empty())
            {
                flags |= static_cast<uint8_t>(2u << i);
                indices.push_back(table.addScript(*scripts[i]));
            }
        // The read comes last because it builds the table, so every list and script has to be
        // added by then. It also fills the record that Model allocated uninitialized and destroys
        // in its destructor.
        model.read(PropertyStreamWriter().overwrite(1).virtualProperty(0, T_I32, list, flags, indices).bytes(), &table);
    }
    // Declared before the model and so destroyed after it; the model is read through pointers into
    // this table.
    ConstantObjectTableWriter table;
    Model model;
};

Code returns(int32_t v)
{
    // The value left on the stack is the script's answer, so one push is enough for a read script
    // or a length script.
    return ScriptAssembler().pushInt(v).code();
}

// Reads property 0 of the container again from a native function: a read
// script that calls it reads itself.
struct SelfReader
{
    // Both pointers are set by the test once the fixture exists, and before the first read runs
    // the script.
    KlyMediatorModel* model = nullptr;
    KlyCoreContext* context = nullptr;
    int calls = 0;
    static void call(void* target, KlyParameterStackImpl&)
    {
        SelfReader* s = static_cast<SelfReader*>(target);
        // Counted before the nested read, so a call whose read is then refused is included.
        ++s->calls;
        int32_t v = 0;
        // The status is dropped on purpose of the scheme: an inner failure does not reach the
        // script that made the call, which goes on to push its own answer.
        s->model->readValue(s->context, 0, T_I32, &v, 4);
    }
};

} // namespace

TEST(VirtualProperties, ReadWithoutReadScriptFailsWithTheGenericReport)
{
    PropCore core;
    // The property has a write script only, so the read finds nothing to run.
    VirtualFixture f(core, false, Code(), Code(), returns(0));
    ReportCapture reports;
    f.model.i32(0, KlyPropertyStatus::Failed);
    ASSERT_EQ(1u, reports.texts().size());
    EXPECT_EQ("PropertyContainer: Failed to read property. Please configure debug database to get more detailed "
              "information.",
              reports.texts()[0]);
}

TEST(VirtualProperties, ReadScriptsAnswerTheValueAndLeaveTheStackAsItWas)
{
    PropCore core;
    VirtualFixture f(core, false, Code(), returns(42), Code());
    // A value that belongs to somebody else lies on the stack during the read. The depth of 1
    // afterwards shows that the read took off its own answer and nothing more.
    core.stack().Scalar_PushValue(T_I32, "\x01\x00\x00\x00", 4);
    EXPECT_EQ(42, f.model.i32(0));
    EXPECT_EQ(1u, core.depth());
    core.cutTo(0);
}

TEST(VirtualProperties, TheWriteScriptsAnswerDecidesTheNotification)
{
    for (bool changed : {true, false})
    {
        SCOPED_TRACE(changed);
        PropCore core;
        // Drops the value, answers the changed flag.
        VirtualFixture f(core, false, Code(), Code(), ScriptAssembler().op("ePopIntegerI32").pushBool(changed).code());
        int calls = 0;
        ASSERT_TRUE(f.model.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
        EXPECT_EQ(KlyPropertyStatus::OK, f.model.writeI32(0, 3));
        // The write alone calls no observer. The notification arrives with the events that
        // marker() delivers.
        EXPECT_EQ(0, calls);
        core.marker();
        EXPECT_EQ(changed ? 1 : 0, calls);
        // The functor holds the address of calls, which goes out of scope before the fixture does,
        // so the observer is removed first.
        f.model.model.removeObserver(core.ctx(), 0, 1);
    }
}

TEST(VirtualProperties, AWriteScriptWithoutAnswerFails)
{
    PropCore core;
    // Pops the value it is given and pushes nothing, so no changed flag is left to take. The write
    // fails, and the stack still ends up empty.
    VirtualFixture f(core, false, Code(), Code(), ScriptAssembler().op("ePopIntegerI32").code());
    ReportCapture reports;
    EXPECT_EQ(KlyPropertyStatus::Failed, f.model.writeI32(0, 3));
    EXPECT_EQ(0u, core.depth());
}

TEST(VirtualProperties, TheTriggerScriptDecidesOnItemChanges)
{
    struct Case
    {
        char const* name;
        Code trigger;
        int notified;
    };
    // The script starts with a flag on the stack, and what it leaves there is its answer. With no
    // answer the observer is notified, unlike a write script, whose write then fails.
    std::vector<Case> cases = {
        {"answers false", ScriptAssembler().op("ePopBool").pushBool(false).code(), 0},
        {"answers true", ScriptAssembler().op("ePopBool").pushBool(true).code(), 1},
        {"answers nothing", ScriptAssembler().op("ePopBool").code(), 1},
        // The flag it is given on item changes is false: it answers it.
        {"answers its argument", ScriptAssembler().code(), 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        PropCore core;
        // Empty code would mean no trigger script at all, so the last case runs an eNoOp, which
        // leaves the given flag in place as the answer.
        VirtualFixture f(core, false, c.trigger.empty() ? ScriptAssembler().op("eNoOp").code() : c.trigger, returns(1),
                         Code(), Code(), 4);
        int calls = 0;
        ASSERT_TRUE(f.model.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
        core.itemChanged(4);
        EXPECT_EQ(c.notified, calls);
        // An event of another item does not reach it.
        core.itemChanged(5);
        EXPECT_EQ(c.notified, calls);
        f.model.model.removeObserver(core.ctx(), 0, 1);
        EXPECT_EQ(0u, core.depth());
    }
}

TEST(VirtualProperties, AnEventOfAnotherGroupRunsNothing)
{
    PropCore core;
    int calls = 0;
    VirtualFixture f(core, false, ScriptAssembler().op("ePopBool").pushBool(true).code(), returns(1), Code(), Code(), 4);
    ASSERT_TRUE(f.model.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    // The event number 4 equals the item in the trigger list, so only the group, 6 instead of 4,
    // sets it apart.
    KlyEventTractor* record = core.events.Create(core.events, 6, 4, 4);
    ASSERT_NE(nullptr, record);
    KlyEventHandle handle = KlyEventHandle::adopt(record);
    // Calls the trigger handler directly, so the event reaches it whatever the event system would
    // have delivered. The script would answer true if it ran.
    f.model.model.executeOnTrigger(*f.model.model.record(0), core.ctx(), handle);
    EXPECT_EQ(0, calls);
    f.model.model.removeObserver(core.ctx(), 0, 1);
}

TEST(VirtualProperties, VirtualListsRunTheirElementAndLengthScripts)
{
    PropCore core;
    // Read element: position + 100. Write element: drops element and
    // position, answers true. Length: 3.
    VirtualFixture f(core, true, Code(), ScriptAssembler().pushInt(100).op("eAddI32").code(),
                     ScriptAssembler().op("ePopIntegerI32").op("ePopIntegerI32").pushBool(true).code(), returns(3));
    uint32_t length = 0;
    EXPECT_EQ(KlyPropertyStatus::OK, f.model.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(3u, length);
    int32_t v = 0;
    // The position 2 is on the stack when the script starts; it pushes 100 and adds, which gives
    // 102.
    EXPECT_EQ(KlyPropertyStatus::OK, f.model.model.readListValue(core.ctx(), 0, 2, T_I32, &v, 4));
    EXPECT_EQ(102, v);
    int calls = 0;
    ASSERT_TRUE(f.model.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    v = 5;
    EXPECT_EQ(KlyPropertyStatus::OK, f.model.model.writeListValue(core.ctx(), 0, 1, T_I32, &v, 4));
    core.marker();
    EXPECT_EQ(1, calls);
    ReportCapture reports;
    // The same property accepts a write to an element but refuses an append. The capture above is
    // in place before this call.
    EXPECT_EQ(KlyPropertyStatus::Failed, f.model.model.appendListValue(core.ctx(), 0, T_I32, &v, 4));
    f.model.model.removeObserver(core.ctx(), 0, 1);
    EXPECT_EQ(0u, core.depth());
}

TEST(VirtualProperties, ALengthScriptThatPushesNothingFails)
{
    PropCore core;
    // The eNoOp makes the length script present but without an answer.
    VirtualFixture f(core, true, Code(), returns(0), Code(), ScriptAssembler().op("eNoOp").code());
    ReportCapture reports;
    // The 9 is a marker: it has to survive the failed call, so a caller's variable is not
    // overwritten on failure.
    uint32_t length = 9;
    EXPECT_EQ(KlyPropertyStatus::Failed, f.model.model.getListLength(core.ctx(), 0, length));
    EXPECT_EQ(9u, length);
    EXPECT_EQ(std::vector<std::string>{"PropertyContainer: Failed to get list length of property. Please configure "
                                       "debug database to get more detailed information."},
              reports.texts());
}

TEST(VirtualProperties, AReadScriptReadingItsOwnPropertyStopsAtTheNestingLimit)
{
    PropCore core;
    SelfReader reader;
    // The number 8 is the link between the two sides: the script below passes it to
    // eMkClosureForeignFunction to reach this record.
    core.registry.set(8, KlyActionRecord{&reader, &SelfReader::call});
    VirtualFixture f(core, false, Code(),
                     ScriptAssembler().op("eMkClosureForeignFunction").u32(8).op("eExecuteClosure").pushInt(1).code(),
                     Code());
    reader.model = &f.model.model;
    reader.context = core.ctx();
    ReportCapture reports;
    int32_t v = 0;
    // The 22nd execution is refused and the 21st stops with the report;
    // the ones further out finish their scripts, so the outermost read
    // still answers.
    EXPECT_EQ(KlyPropertyStatus::OK, f.model.model.readValue(core.ctx(), 0, T_I32, &v, 4));
    EXPECT_EQ(1, v);
    // The outermost read is execution 1, and each execution calls the reader once. Executions 1 to
    // 21 make 21 calls, and the read inside the last of them is the refused 22nd.
    EXPECT_EQ(21, reader.calls);
    // Searches all the reports, since the limit's own message need not be the only one.
    bool recursion = false;
    for (auto const& t : reports.texts())
        if (t == "KlyScript: Possible endless recursion caused abort of script execution. This can lead to memory "
                 "leaks.")
            recursion = true;
    EXPECT_TRUE(recursion);
    // Both stacks have to be unwound even though a script was stopped in the middle.
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0u, core.interpreter->environmentStack().StashCount());
}

TEST(VirtualProperties, AScriptStoppedByTheInstructionBudgetFailsItsAccessor)
{
    PropCore core;
    core.interpreter->setInstructionBudget(50);
    // The script jumps to itself and would never return; only the budget set above ends it.
    VirtualFixture f(core, false, Code(), ScriptAssembler().label("top").op("eJump").to("top").code(), Code());
    ReportCapture reports;
    f.model.i32(0, KlyPropertyStatus::Failed);
    EXPECT_EQ(0u, core.depth());
}

// A virtual property whose trigger list links to itself eight times: its
// observers lead back to it, and the observe walk fans out at every link.
TEST(VirtualProperties, TriggerLinksBackToThePropertyEnd)
{
    PropCore core;
    ConstantObjectTableWriter table;
    uint32_t self = table.addSelfPath(0);
    // The three lists are one without entries, the datapool item 4, and eight links that all lead
    // to property 0 itself.
    uint32_t list = table.addTriggerList({}, {4}, std::vector<uint32_t>(8, self));
    uint32_t trigger = table.addScript(ScriptAssembler().op("ePopBool").pushBool(true).code());
    uint32_t read = table.addScript(returns(1));
    Model m(core, 1);
    // 0x07 is 1 | 2 | 4: trigger list, trigger script and read script, with the indices in that
    // order.
    m.read(PropertyStreamWriter().overwrite(1).virtualProperty(0, T_I32, false, 0x07, {list, trigger, read}).bytes(),
           &table);
    ASSERT_EQ(IT_VIRTUAL, m.implementation(0));
    int calls = 0;
    ASSERT_TRUE(m.model.subscribe(core.ctx(), 0, 1, counter(&calls), false));
    core.itemChanged(4);
    // One item change gives one notification, although eight links lead back to the property.
    EXPECT_EQ(1, calls);
    // Every walk step leads back here: the walk ends at its bound.
    EXPECT_FALSE(m.model.observe(core.ctx(), 0, 0));
    // The depth counter lives in the context, so it has to return to zero even when the walk is
    // cut off.
    EXPECT_EQ(0u, core.ctx()->propertyLinkDepth);
    m.model.removeObserver(core.ctx(), 0, 1);
}
