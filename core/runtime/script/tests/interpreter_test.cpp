// The execution loop: code streams, the end of a script, failures and their
// located reports, nesting and the instruction budget.
#include "script_test_support.h"

#include <array>
#include <memory>

#include "KlyCodeStream.h"
#include "KlyOpcodes.h"

using namespace scripttest;

namespace {

TEST(Interpreter, EmptyCodeRunsNothingAndKeepsTheEnvironment)
{
    ScriptCore core;
    ReportCapture reports;
    EXPECT_TRUE(core.interpreter->execute(nullptr, 0, &core.resolver, &core.context()));
    EXPECT_TRUE(core.run(Code()));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0u, core.interpreter->environmentStack().StashCount());
    EXPECT_TRUE(reports.all().empty());
}

TEST(Interpreter, ScriptWithoutReturnLeavesItsValuesForTheCaller)
{
    ScriptCore core;
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(3).pushInt(4).op("eAddI32")));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(7, v);
    // The environment frame of the execution is closed again.
    EXPECT_EQ(0u, core.interpreter->environmentStack().StashCount());
}

TEST(Interpreter, ReturnEndsTheScriptNormally)
{
    ScriptCore core;
    ReportCapture reports;
    EXPECT_TRUE(core.run(ScriptAssembler().op("eReturn").pushInt(1)));
    EXPECT_EQ(0u, core.depth());
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(1).op("eReturn").pushInt(2)));
    EXPECT_EQ(1u, core.depth());
    EXPECT_TRUE(reports.all().empty());
}

TEST(Interpreter, JumpsToTheEndAndBeyondEndTheScriptWithoutReport)
{
    struct Case
    {
        char const* what;
        int extra;  // target = code length + extra
    } const cases[] = {{"to the length", 0}, {"one beyond", 1}, {"far beyond", 1000000}};
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        ScriptAssembler a;
        a.pushInt(1).op("eJump");
        uint32_t target = static_cast<uint32_t>(a.size() + 4 + 5 + c.extra);
        a.u32(target).pushInt(2);
        ASSERT_EQ(a.size() + c.extra, target);
        EXPECT_TRUE(core.run(a)) << c.what;
        EXPECT_EQ(1u, core.depth()) << c.what;
        EXPECT_TRUE(reports.all().empty()) << c.what;
    }
}

TEST(Interpreter, BackwardJumpAndConditionalLoop)
{
    ScriptCore core;
    // i = 5; while (i > 0) i = i - 1; leaves the count of iterations.
    ScriptAssembler a;
    a.pushInt(5).op("eEnvPushIntegerI32").pushInt(0);  // env[0] = 5, counter on the stack
    a.label("loop");
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(0).op("eGreaterThanI32").op("eCondNJump").to("end");
    a.pushInt(1).op("eAddI32");
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(1).op("eSubI32").pushInt(0).op("eEnvWriteIntegerI32");
    a.op("eJump").to("loop");
    a.label("end");
    EXPECT_TRUE(core.run(a)) << klytest::disassembleScript(a.code());
    int32_t count = 0;
    ASSERT_TRUE(core.popI32(count));
    EXPECT_EQ(5, count);
}

TEST(Interpreter, FailingOperationEndsTheScriptWithAPlainReport)
{
    ScriptCore core;
    ReportCapture reports;
    // eAddI32 without operands fails; nothing behind it runs.
    EXPECT_TRUE(core.run(ScriptAssembler().op("eAddI32").pushInt(9)));
    EXPECT_EQ(0u, core.depth());
    std::vector<Report> all = reports.all();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(1, all[0].type);
    EXPECT_EQ("KlyScript", all[0].sender);
    EXPECT_EQ("Failed to execute addition.", all[0].text);
    EXPECT_EQ("", all[0].location);
    // Debug id 0 locates nothing: the database is not asked for records.
    EXPECT_TRUE(core.database.lookups.empty());
}

std::vector<uint8_t> positionTable(std::vector<std::array<uint32_t, 3>> const& entries)
{
    std::vector<uint8_t> r;
    auto put = [&r](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            r.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(static_cast<uint32_t>(entries.size()));
    for (auto const& e : entries)
        for (uint32_t v : e)
            put(v);
    return r;
}

TEST(Interpreter, ReportsAreLocatedThroughTheDebugDatabase)
{
    // eDebugId 7 (5 bytes), then eAddI32 at 5 fails; the stream stands at 6.
    Code code = ScriptAssembler().op("eDebugId").u32(7).op("eAddI32").code();
    struct Case
    {
        char const* what;
        std::vector<uint8_t> table;
        bool location;
        char const* text;
        char const* where;
        int32_t number;
    } const cases[] = {
        {"position found", positionTable({{{1, 2, 3}}, {{6, 12, 4}}, {{9, 13, 1}}}), false,
         "12 : 4 Failed to execute addition.", "", -1},
        {"last entry", positionTable({{{2, 1, 1}}, {{6, 40, 2}}}), false, "40 : 2 Failed to execute addition.", "",
         -1},
        {"position missing", positionTable({{{5, 12, 4}}, {{9, 13, 1}}}), false, "Failed to execute addition.", "",
         -1},
        {"count beyond the record", [] {
             std::vector<uint8_t> t = positionTable({{{6, 12, 4}}});
             t[0] = 2;
             return t;
         }(),
         false, "Failed to execute addition.", "", -1},
        {"location record wins", positionTable({{{6, 12, 4}}}), true, "Failed to execute addition.", "4660", 22136},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        core.database.records[std::make_pair(7u, 2u)] = c.table;
        if (c.location)
            core.database.setLocation(7, 0x1234, 0x5678);
        EXPECT_TRUE(core.run(code)) << c.what;
        std::vector<Report> all = reports.all();
        ASSERT_EQ(1u, all.size()) << c.what;
        EXPECT_EQ(c.text, all[0].text) << c.what;
        EXPECT_EQ(c.where, all[0].location) << c.what;
        EXPECT_EQ(c.number, all[0].number) << c.what;
    }
}

TEST(Interpreter, OpcodesBeyondTheTableFailTheScript)
{
    for (unsigned byte : {169u, 200u, 255u})
    {
        ScriptCore core;
        ReportCapture reports;
        EXPECT_TRUE(core.run(ScriptAssembler().pushInt(1).opcode(static_cast<uint8_t>(byte)).pushInt(2)));
        EXPECT_EQ(1u, core.depth()) << byte;
        EXPECT_EQ("Failed to execute unknown opcode.", lastScriptError(reports)) << byte;
    }
}

TEST(Interpreter, ResolvePlaceholderIsRefusedWithAReport)
{
    ScriptCore core;
    ReportCapture reports;
    EXPECT_FALSE(core.interpreter->resolvePlaceholder(1, core.stack()));
    ASSERT_EQ(1u, reports.all().size());
    EXPECT_EQ("KLY_ActionInterpreter: KlyActionInterpreter::resolvePlaceholder not yet implemented!",
              reports.texts()[0]);
}

// A native function that runs the same code again from inside the
// operation that called it, and counts the executions it started.
struct Recursion
{
    ScriptCore* core;
    Code code;
    int started = 0;
    std::vector<bool> results;
    static void call(void* target, KlyParameterStackImpl&)
    {
        Recursion* r = static_cast<Recursion*>(target);
        ++r->started;
        r->results.push_back(r->core->run(r->code));
    }
};

TEST(Interpreter, SelfExecutingClosureIsStoppedAtTheNestingLimit)
{
    ScriptCore core;
    ReportCapture reports;
    Recursion r;
    r.core = &core;
    core.registry.set(5, KlyActionRecord{&r, &Recursion::call});
    // Make the closure, run it, then push a marker: only executions that
    // finish their script push it.
    r.code = ScriptAssembler().op("eMkClosureForeignFunction").u32(5).op("eExecuteClosure").pushInt(1).code();
    // The outermost execution finishes its script and answers true.
    EXPECT_TRUE(core.run(r.code));
    // 21 executions ran; the 21st started the 22nd, which was refused.
    EXPECT_EQ(21, r.started);
    ASSERT_EQ(21u, r.results.size());
    EXPECT_FALSE(r.results[0]);   // the refused 22nd
    EXPECT_FALSE(r.results[1]);   // the 21st, cut off
    for (size_t i = 2; i < r.results.size(); ++i)
        EXPECT_TRUE(r.results[i]) << i;
    // Executions 1 to 20 finished their scripts and pushed their marker.
    EXPECT_EQ(20u, core.depth());
    std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("KlyScript: Possible endless recursion caused abort of script execution. This can lead to memory "
              "leaks.",
              texts[0]);
    // The interpreter runs the next script as usual.
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(3)));
}

TEST(Interpreter, InstructionBudgetStopsARunawayScript)
{
    ScriptCore core;
    ReportCapture reports;
    core.interpreter->setInstructionBudget(10000);
    ScriptAssembler loop;
    loop.pushInt(1).label("top").op("eNoOp").op("eJump").to("top");
    EXPECT_FALSE(core.run(loop));
    EXPECT_EQ(1u, core.depth());
    std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("KlyScript: Instruction budget exhausted: possible endless loop caused abort of script execution.",
              texts[0]);
    // A new top-level execution gets a new budget.
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(2)));
    EXPECT_EQ(2u, core.depth());
}

TEST(Interpreter, InstructionBudgetCoversNestedExecutions)
{
    ScriptCore core;
    ReportCapture reports;
    core.interpreter->setInstructionBudget(10000);
    Recursion r;
    r.core = &core;
    core.registry.set(5, KlyActionRecord{&r, &Recursion::call});
    // The nested script loops; the outer one stops after its call.
    r.code = ScriptAssembler().label("top").op("eJump").to("top").code();
    Code outer = ScriptAssembler().op("eMkClosureForeignFunction").u32(5).op("eExecuteClosure").pushInt(1).code();
    EXPECT_FALSE(core.run(outer));
    ASSERT_EQ(1u, r.results.size());
    EXPECT_FALSE(r.results[0]);
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(1u, reports.all().size());
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(2)));
}

// Every operand encoding, cut at every byte: the script reads nothing past
// its code (the code lies in a buffer of exactly its length) and ends.
TEST(Interpreter, OperandsCutAtEveryByteAreNeverReadPastTheEnd)
{
    std::vector<ScriptAssembler> ops;
    ops.push_back(ScriptAssembler().op("ePushInteger").i32(-5));
    ops.push_back(ScriptAssembler().op("ePushBool").u8(1));
    ops.push_back(ScriptAssembler().op("ePushString").str("hello"));
    ops.push_back(ScriptAssembler().op("ePushData").u32(KLY_TYPE_DATA).data({1, 2, 3, 4, 5}));
    ops.push_back(ScriptAssembler().op("ePushOther").u32(2).u32(KLY_TYPE_INT16).u16(7));
    ops.push_back(ScriptAssembler().op("ePushHandle").u32(KLY_TYPE_IMAGE).u32(3));
    ops.push_back(ScriptAssembler().op("eMkClosureLocal").data({0, 0, 0}));
    ops.push_back(ScriptAssembler().op("eJump").u32(0));
    ops.push_back(ScriptAssembler().op("eDebugId").u32(9));
    ops.push_back(ScriptAssembler().op("eItem2Item").u32(1).u32(2));
    ops.push_back(ScriptAssembler().op("eMkClosureGlobalProperty").u32(7).u32(2));
    for (ScriptAssembler const& a : ops)
    {
        Code whole = a.code();
        for (size_t cut = 1; cut < whole.size(); ++cut)
        {
            ScriptCore core;
            ReportCapture reports;
            std::unique_ptr<uint8_t[]> exact(new uint8_t[cut]);
            std::memcpy(exact.get(), whole.data(), cut);
            EXPECT_TRUE(core.interpreter->execute(exact.get(), static_cast<uint32_t>(cut), &core.resolver,
                                                  &core.context()))
                << klytest::disassembleScript(whole) << " cut at " << cut;
            EXPECT_EQ(0u, core.depth()) << klytest::disassembleScript(whole) << " cut at " << cut;
            // The cut operation fails with its report.
            EXPECT_EQ(1u, reports.all().size()) << klytest::disassembleScript(whole) << " cut at " << cut;

            KlyChunkData chunk;
            chunk.FromBuffer(whole.data(), static_cast<unsigned>(cut));
            core.interpreter->execute(chunk, 0, &core.resolver, &core.context());
            EXPECT_EQ(0u, core.depth()) << "chunk, cut at " << cut;
        }
    }
}

TEST(Interpreter, StringCountBeyondTheCodeFailsWithoutReading)
{
    ScriptCore core;
    ReportCapture reports;
    Code code = ScriptAssembler().op("ePushString").u32(1000).raw({'a', 'b', 0}).code();
    EXPECT_TRUE(core.run(code));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ("Failed to push string onto the stack.", lastScriptError(reports));
}

TEST(Interpreter, ChunkCodeRunsFromItsStartOffset)
{
    ScriptCore core;
    // Bytes before the start offset are not code; jump targets count from it.
    ScriptAssembler a;
    a.pushInt(1).op("eJump").to("skip").pushInt(2).label("skip").pushInt(3);
    Code body = a.code();
    Code data = {0xFF, 0xFF, 0xFF};
    data.insert(data.end(), body.begin(), body.end());
    KlyChunkData chunk;
    chunk.FromBuffer(data.data(), static_cast<unsigned>(data.size()));
    core.interpreter->execute(chunk, 3, &core.resolver, &core.context());
    int32_t v = 0;
    ASSERT_EQ(2u, core.depth());
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(3, v);
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(1, v);
}

TEST(Interpreter, ChunkStreamPositionCountsFromTheFirstByteOfTheData)
{
    Code data = {9, 9, 1, 2, 3, 4, 5};
    KlyChunkData chunk;
    chunk.FromBuffer(data.data(), static_cast<unsigned>(data.size()));
    KlyChunkCodeStream s(chunk, 2);
    EXPECT_EQ(2u, s.position());
    uint32_t v = 0;
    ASSERT_TRUE(s.readU32(v));
    EXPECT_EQ(0x04030201u, v);
    EXPECT_EQ(6u, s.position());
    s.jump(4);
    EXPECT_EQ(6u, s.position());
    s.jump(5);  // at the end of the data
    EXPECT_FALSE(s.hasMore());
    uint8_t b = 7;
    EXPECT_FALSE(s.readU8(b));
    EXPECT_EQ(0, b);
}

TEST(Interpreter, StringOperandsMustBeValidUtf8Throughout)
{
    struct Case
    {
        std::vector<uint8_t> bytes;  // the operand's bytes after the count
        bool ok;
        std::string text;
    } const cases[] = {
        {{0}, true, ""},
        {{}, true, ""},
        {{'a', 'b', 0}, true, "ab"},
        {{'a', 'b'}, true, "ab"},  // no NUL: the count ends the text
        {{'a', 0, 'z', 0}, true, "a"},
        {{0xC3, 0xA4, 0}, true, "\xC3\xA4"},
        {{'a', 0xFF, 'b', 0}, false, ""},
        {{'a', 0xC3}, false, ""},
    };
    for (Case const& c : cases)
    {
        Code code = ScriptAssembler().u32(static_cast<uint32_t>(c.bytes.size())).raw(c.bytes).code();
        KlyMemoryCodeStream s(code.data(), static_cast<uint32_t>(code.size()));
        kly::container::String text("previous");
        EXPECT_EQ(c.ok, s.readString(text));
        EXPECT_EQ(c.text, text.isEmpty() ? std::string() : std::string(text.getUTF8()));
        EXPECT_FALSE(s.hasMore());

        KlyChunkData chunk;
        chunk.FromBuffer(code.data(), static_cast<unsigned>(code.size()));
        KlyChunkCodeStream cs(chunk, 0);
        kly::container::String t2("previous");
        EXPECT_EQ(c.ok, cs.readString(t2));
        EXPECT_EQ(c.text, t2.isEmpty() ? std::string() : std::string(t2.getUTF8()));
    }
}

} // namespace

// The same locating through a debug database file.
#include "KlyFileDebugDatabase.h"
#include "KlyKdbgWriter.h"

namespace {

TEST(Interpreter, ReportsAreLocatedThroughAKdbgFile)
{
    // The location record's data is placed at a multiple of 8, where the
    // modelling tool puts it.
    std::vector<uint8_t> file;
    uint32_t positioned = 0;
    uint32_t located = 0;
    for (unsigned leading : {0u, 4u})
    {
        klytest::KdbgWriter w;
        klytest::KdbgWriter::Record location = klytest::KdbgWriter::location(77, 5);
        location.leading = leading;
        positioned = w.addId({klytest::KdbgWriter::positions({{1, 2, 3}, {6, 12, 4}})});
        located = w.addId({klytest::KdbgWriter::positions({{6, 12, 4}}), location});
        file = w.bytes();
        if ((w.recordDataOffset(located, 1) + leading) % 8 == 0)
            break;
    }
    KlyFileDebugDatabase db;
    ASSERT_EQ(2u, db.openBytes(file.data(), file.size()));
    struct Case
    {
        uint32_t id;
        char const* text;
        char const* location;
        int32_t number;
    } const cases[] = {
        {positioned, "12 : 4 Failed to execute addition.", "", -1},
        {located, "Failed to execute addition.", "77", 5},
        {9, "Failed to execute addition.", "", -1},  // no such id
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        core.model.database = &db;
        ReportCapture reports;
        EXPECT_TRUE(core.run(ScriptAssembler().op("eDebugId").u32(c.id).op("eAddI32")));
        std::vector<Report> all = reports.all();
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ(c.text, all[0].text) << c.id;
        EXPECT_EQ(c.location, all[0].location) << c.id;
        EXPECT_EQ(c.number, all[0].number) << c.id;
    }
}

} // namespace

namespace {

// An environment frame that cannot be opened (no memory): the script is
// skipped without a report and the stacks stay as they were; the result is
// false, so the caller does not take the skipped script for one that ran.
TEST(Interpreter, AnEnvironmentFrameThatCannotBeOpenedSkipsTheScript)
{
    ScriptCore core;
    ReportCapture reports;
    Code code = ScriptAssembler().pushInt(3).pushInt(4).op("eAddI32").code();
    bool result = true;
    {
        klytest::FailAfter fail(0);
        result = core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &core.resolver,
                                           &core.context());
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0u, core.interpreter->environmentStack().StashCount());
    EXPECT_TRUE(reports.all().empty());
    // With memory again the same script runs.
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(3).pushInt(4).op("eAddI32")));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(7, v);
}

} // namespace
