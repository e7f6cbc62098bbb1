// The opcode table: names by opcode byte and the table dump on the
// opcode-table channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyOpcodes.h"
#include "KlyScriptTrace.h"
#include "container/KlyString.h"

namespace {

// The rows name opcodes by their numeric value, so an operation inserted in the middle of the
// table shifts the names behind it and fails here. Value 169 is the end marker and has its own
// text; 170 and above, up to the largest unsigned value, share one fallback text.
TEST(OpcodeTable, NamesAtFamilyBoundariesAndBeyondTheTable)
{
    struct Case
    {
        unsigned opcode;
        char const* name;
    } const cases[] = {
        {0, "eNoOp"},
        {8, "ePushHandle"},
        {9, "eMkClosureLocal"},
        {45, "eEnvWriteClosure"},
        {46, "eLetCurrentEvent"},
        {62, "eEventCancel"},
        {63, "eWidgetGetFeature"},
        {89, "ePropertyContainerListWriteHandle"},
        {90, "eAddI32"},
        {115, "eAnd"},
        {116, "eJump"},
        {119, "eExecuteClosure"},
        {129, "ePopClosure"},
        {130, "eDpReadBool"},
        {156, "eDpListWriteHandle"},
        {157, "eEqualBool"},
        {163, "eEqualOther"},
        {164, "eWriteDpRef"},
        {165, "eItem2Item"},
        {166, "eConcatenateStrings"},
        {167, "eGotoWidget"},
        {168, "eDebugId"},
        {169, "-- invalid opcode: eNumOperations --"},
        {170, "-- unknown opcode --"},
        {200, "-- unknown opcode --"},
        {255, "-- unknown opcode --"},
        {0xFFFFFFFFu, "-- unknown opcode --"},
    };
    for (Case const& c : cases)
        EXPECT_STREQ(c.name, opcodeName(c.opcode)) << c.opcode;
    // Pins the size of the table: the loop over distinct names ends at this value, and the dump
    // below must write as many lines.
    EXPECT_EQ(169, eNumOperations);
}

TEST(OpcodeTable, EveryNameIsDistinctAndStartsWithE)
{
    std::vector<std::string> seen;
    for (unsigned op = 0; op < eNumOperations; ++op) {
        std::string name = opcodeName(op);
        // Both texts for values outside the table start with '-', so a valid opcode without a name
        // of its own stops the test here.
        ASSERT_EQ('e', name[0]) << op;
        for (std::string const& other : seen)
            EXPECT_NE(other, name) << op;
        seen.push_back(name);
    }
}

// Keeps a copy of each text line written to the opcode-table channel, together with its level.
struct CollectingOutput : kly::tracing::TraceOutput
{
    std::vector<std::pair<unsigned, std::string>> lines;
    void trace(kly::tracing::TraceChannel const& channel, unsigned level, kly::container::String const& text) override
    {
        // Lines of other channels would shift the indices, and the dump test relies on line n
        // belonging to opcode n.
        if (channel.getId() == KLY_TRACE_ID_ActionInterpreter_OpcodeTable)
            lines.emplace_back(level, text.getUTF8());
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
};

TEST(OpcodeTable, DumpWritesOneInfoLinePerOpcodeOnlyWhenInfoIsEnabled)
{
    using kly::tracing::TraceServer;
    CollectingOutput out;
    TraceServer::startup();
    TraceServer::addOutput(out);

    // The mask selects single levels and is no threshold: with only the debug level set, the info
    // lines stay off.
    TraceServer::setChannelMask(KLY_ActionInterpreter_OpcodeTable, kly::tracing::TraceLevelDebug);
    dumpOpcodeTable();
    EXPECT_TRUE(out.lines.empty());

    TraceServer::setChannelMask(KLY_ActionInterpreter_OpcodeTable, kly::tracing::TraceLevelInfo);
    dumpOpcodeTable();
    ASSERT_EQ(169u, out.lines.size());
    EXPECT_EQ("0 eNoOp", out.lines[0].second);
    EXPECT_EQ("117 eCondNJump", out.lines[117].second);
    EXPECT_EQ("168 eDebugId", out.lines[168].second);
    for (auto const& line : out.lines)
        EXPECT_EQ(unsigned(kly::tracing::TraceLevelInfo), line.first);

    // The trace server is shared static state, and the output is a local object, so it is taken
    // out before it goes out of scope.
    TraceServer::setChannelMask(KLY_ActionInterpreter_OpcodeTable, 0);
    TraceServer::removeOutput(out);
    TraceServer::shutdown();
}

} // namespace
