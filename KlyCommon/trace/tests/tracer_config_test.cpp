/*
 * Checks the tracer configuration from its text to the traced record. The grammar tests run
 * parseTracerConfig alone and compare the entries it reports as one string. The server tests load
 * texts through loadConfigText, then read the masks the channels received, or trace records and
 * look at what reached a recording output shared by the whole program. The server keeps its state
 * from test to test, so a test that relies on configured masks loads its own text, and the fixture
 * empties the recorder first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "system/KlyManualClock.h"
#include "trace/KlyProfilingScope.h"
#include "trace/KlyProgramState.h"
#include "trace/KlyTraceServer.h"
#include "trace/KlyTracerConfig.h"

using kly::container::String;
using namespace kly::tracing;

namespace {

// ---------------------------------------------------------------------------
// The grammar, seen through the parser's entries.

struct Recorder : TracerConfigSink
{
    // Entries of the three kinds go into one list as text, so a comparison covers their kind,
    // content and order together.
    std::vector<std::string> entries;
    void onDefaultMask(unsigned mask) override { entries.push_back("default=" + std::to_string(mask)); }
    void onChannelMask(char const* name, unsigned length, unsigned mask) override
    {
        entries.push_back(std::string(name, length) + "=" + std::to_string(mask));
    }
    void onPlugin(char const* path, unsigned length) override
    {
        entries.push_back("plugin[" + std::string(path, length) + "]");
    }
};

// Joins the reported entries with ';' in call order. A text that yields two masks gives
// "KLY_Main=12;KLY_Main=7"; one that yields nothing gives an empty string.
std::string parse(std::string const& text)
{
    Recorder r;
    parseTracerConfig(text.data(), static_cast<unsigned>(text.size()), r);
    std::string out;
    for (auto const& e : r.entries)
        out += (out.empty() ? "" : ";") + e;
    return out;
}

struct GrammarCase
{
    char const* text;
    char const* entries;
};

TEST(TracerConfigGrammar, EntriesOfTexts)
{
    // Several cases add a valid line after a rejected one, such as "KLY-Main=1\nKLY_B=2\n", to
    // show that the parser picks up again at the next line.
    GrammarCase const cases[] = {
        {"DefaultTraceMask=4\n", "default=4"},
        {"KLY_Main=12\n", "KLY_Main=12"},
        {"KLY_Main = 12\n", "KLY_Main=12"},
        {"  \t KLY_Main\t=\t12\r\n", "KLY_Main=12"},
        // A blank after the number skips the rest of the line.
        {"KLY_Main=12 # all of it\n", "KLY_Main=12"},
        {"KLY_Main=12\tKLY_Other=3\nKLY_Third=5\n", "KLY_Main=12;KLY_Third=5"},
        // A '#' right after the digits discards the entry.
        {"KLY_Main=12#\n", ""},
        {"# KLY_Main=12\n", ""},
        {"   #KLY_Main=12\nKLY_B=1\n", "KLY_B=1"},
        {"// KLY_Main=1\n", ""},
        {"1KLY_Main=3\n", ""},
        // The name may wait for its '=' and number on later lines.
        {"KLY_Main\n=\n12\n", "KLY_Main=12"},
        {"KLY_Main\n\n  = 12 \n", "KLY_Main=12"},
        // Nothing is taken at the very end of the text without a terminator.
        {"KLY_Main=12", ""},
        {"DefaultTraceMask=4", ""},
        {"KLY_Main=", ""},
        {"KLY_Main", ""},
        {"", ""},
        {"KLY_Main=abc\nKLY_B=2\n", "KLY_B=2"},
        {"KLY-Main=1\nKLY_B=2\n", "KLY_B=2"},
        {"KLY_Main x=1\nKLY_B=2\n", "KLY_B=2"},
        {"KLY_Main=1 2\n", "KLY_Main=1"},
        {"_x9=7\n", "_x9=7"},
        {"KLY_Main=12\nKLY_Main=7\n", "KLY_Main=12;KLY_Main=7"},
        // Numbers accumulate in unsigned 32-bit arithmetic.
        {"KLY_Main=4294967295\n", "KLY_Main=4294967295"},
        {"KLY_Main=4294967296\n", "KLY_Main=0"},
        {"KLY_Main=007\n", "KLY_Main=7"},
        // TracerPlugin: everything up to the line break is the path.
        {"TracerPlugin=KlyStderrOutput\n", "plugin[KlyStderrOutput]"},
        {"TracerPlugin = my dir/Out put \n", "plugin[my dir/Out put ]"},
        {"TracerPlugin=a\r\nTracerPlugin=b\n", "plugin[a];plugin[b]"},
        {"TracerPlugin=\n  lib\n", "plugin[lib]"},
        {"TracerPlugin=KlyStderrOutput", ""},
        {"TracerPlugin=x#y=1\n", "plugin[x#y=1]"},
        // A digit after TracerPlugin's '=' makes it a channel entry.
        {"TracerPlugin=5\n", "TracerPlugin=5"},
        // Any other name with a non-digit value is discarded.
        {"KLY_Main=lib\n", ""},
        {"DefaultTraceMask=31\nKLY_Main=0\nTracerPlugin=Out\n",
         "default=31;KLY_Main=0;plugin[Out]"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse(c.text), c.entries) << "text: \"" << c.text << "\"";
}

TEST(TracerConfigGrammar, EmbeddedNulIsAnOrdinaryCharacter)
{
    // The lengths 8 and 17 are given explicitly because a string built from the bare literal would
    // end at its first NUL.
    std::string text("KLY_A=1\n", 8);
    text += std::string("\0KLY_B=2\nKLY_C=3\n", 17);
    // The NUL stands where a line starts and is neither blank, letter nor '_', so the whole KLY_B
    // line is skipped like a comment.
    EXPECT_EQ(parse(text), "KLY_A=1;KLY_C=3");
}

// ---------------------------------------------------------------------------
// The server: masks, outputs and the program-state output.

struct Record
{
    std::string channel;
    unsigned level;
    std::string text;
    // Holds just the values the record counted, so a one-value record compares equal to {1}
    // without trailing zeros.
    std::vector<unsigned> values;
    // Stays 0 for a text; a data record brings its own kind word.
    unsigned kind;
};

// One recording output for the whole program (the server never drops an
// output while channels exist).
struct RecordingOutput : TraceOutput
{
    std::vector<Record> records;
    // When set, each record also adds "output" to this list. The observer writes to the same list,
    // which makes the order between the two visible.
    std::vector<std::string>* order = nullptr;
    void trace(TraceChannel const& channel, unsigned level, String const& text) override
    {
        records.push_back({channel.getName(), level, text.getUTF8(), {}, 0});
        if (order)
            order->push_back("output");
    }
    void trace(TraceChannel const& channel, unsigned level, TraceData& data) override
    {
        Record r{channel.getName(), level, "", {}, data.getKind()};
        for (unsigned i = 0; i < data.getCount(); ++i)
            r.values.push_back(data.getValue(i));
        records.push_back(r);
        if (order)
            order->push_back("output");
    }
};

// The static initializer runs once, so the output is added to the server a single time however
// often this is called. It is neither removed nor deleted, because the server goes on using it
// after each test.
RecordingOutput& output()
{
    static RecordingOutput* o = [] {
        auto* out = new RecordingOutput();
        TraceServer::addOutput(*out);
        return out;
    }();
    return *o;
}

void load(std::string const& text)
{
    TraceServer::loadConfigText(text.data(), static_cast<unsigned>(text.size()), KlyPath());
}

class TraceServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The recorder is shared, so records of an earlier test would spoil the counts, and order
        // may still point to a vector local to a test that has ended.
        output().records.clear();
        output().order = nullptr;
    }
};

struct MaskCase
{
    char const* text;
    unsigned mainMask;
    unsigned otherMask;
};

TEST_F(TraceServerTest, MasksFromConfigurationTexts)
{
    TraceChannel main("KLY_Main", 1000, 0);
    TraceChannel other("KLY_TestOther", 2000, 0);
    // Each text is loaded over the one before, so a case also shows that no earlier mask survives:
    // after a 12 for KLY_Main, the text "KLY_Main=12#\n" puts it back to 31. The default applies
    // wherever its line stands, as in the case giving 3 and 8, and the last of several lines for
    // one name wins, so 1 followed by 2 gives 2.
    MaskCase const cases[] = {
        {"DefaultTraceMask=4\n", 4, 4},
        // A loaded text without entries gives the default 31.
        {"# nothing\n", 31, 31},
        {"DefaultTraceMask=4", 31, 31},
        {"KLY_Main=12\n", 12, 31},
        {"KLY_Main = 12\n", 12, 31},
        {"KLY_Main=12 # comment\n", 12, 31},
        {"KLY_Main=12#\n", 31, 31},
        {"KLY_Main\n=12\n", 12, 31},
        {"DefaultTraceMask=0\nKLY_Main=3\n", 3, 0},
        {"KLY_Main=3\nDefaultTraceMask=8\n", 3, 8},
        {"KLY_TestOther=0\nKLY_Main=1\nKLY_Main=2\n", 2, 0},
        // Configured masks keep all 32 bits.
        {"KLY_Main=4294967295\n", 0xFFFFFFFFu, 31},
    };
    for (auto const& c : cases)
    {
        load(c.text);
        EXPECT_EQ(main.getMask(), c.mainMask) << c.text;
        EXPECT_EQ(other.getMask(), c.otherMask) << c.text;
    }
}

TEST_F(TraceServerTest, SecondLoadReplacesPerNameMasks)
{
    TraceChannel main("KLY_Main", 1000, 0);
    TraceChannel other("KLY_TestOther", 2000, 0);
    load("KLY_Main=12\nKLY_TestOther=1\n");
    EXPECT_EQ(main.getMask(), 12u);
    // This text names neither KLY_Main nor a default, so the 12 is forgotten and the channel falls
    // back to 31.
    load("KLY_TestOther=2\n");
    EXPECT_EQ(main.getMask(), 31u);
    EXPECT_EQ(other.getMask(), 2u);
}

TEST_F(TraceServerTest, ChannelRegisteredAfterLoadGetsItsConfiguredMask)
{
    load("DefaultTraceMask=2\nKLY_Late=9\n");
    TraceChannel late("KLY_Late", 2001, 0);
    // The 31 passed here does not survive registration: the name has no entry, so the channel
    // takes the loaded default 2.
    TraceChannel plain("KLY_Plain", 2002, 31);
    EXPECT_EQ(late.getMask(), 9u);
    EXPECT_EQ(plain.getMask(), 2u);
}

TEST_F(TraceServerTest, SetChannelMaskByNameKeepsLowEightBitsOnEveryChannelOfThatName)
{
    // Two separate channels share one name, and the third name merely begins with it, so the test
    // tells a comparison of whole names from one of prefixes.
    TraceChannel a("KLY_Twice", 2003, 0);
    TraceChannel b("KLY_Twice", 2003, 0);
    TraceChannel c("KLY_Twice_Not", 2004, 0);
    load("DefaultTraceMask=1\n");
    // 0x1FF has nine bits set. Set by name, the low eight remain and the mask is 0xFF; set through
    // the channel object below, all nine remain.
    TraceServer::setChannelMask("KLY_Twice", 0x1FFu);
    EXPECT_EQ(a.getMask(), 0xFFu);
    EXPECT_EQ(b.getMask(), 0xFFu);
    EXPECT_EQ(c.getMask(), 1u);
    TraceServer::setChannelMask(c, 0x1FFu);
    EXPECT_EQ(c.getMask(), 0x1FFu);
}

TEST_F(TraceServerTest, ChannelListFollowsConstructionAndDestruction)
{
    // Other channels may already be registered, so the test compares with this count and not with
    // a fixed number.
    unsigned before = TraceServer::getNumberOfChannels();
    {
        TraceChannel a("KLY_ListA", 2005, 0);
        ASSERT_EQ(TraceServer::getNumberOfChannels(), before + 1);
        TraceServer::setChannelMask(a, 6);
        String name;
        name.appendUTF8("x:");
        unsigned mask = 0;
        // A new channel goes to the end of the list, so the old count is its index. The "x:"
        // already in name shows that the channel name is appended and does not replace the
        // content.
        ASSERT_TRUE(TraceServer::getChannelInfo(before, name, mask));
        EXPECT_STREQ(name.getUTF8(), "x:KLY_ListA");
        EXPECT_EQ(mask, 6u);

        String untouched;
        untouched.appendUTF8("keep");
        mask = 77;
        // before + 1 equals the current count, the first index out of range. Both name and mask
        // must keep what they held.
        EXPECT_FALSE(TraceServer::getChannelInfo(before + 1, untouched, mask));
        EXPECT_STREQ(untouched.getUTF8(), "keep");
        EXPECT_EQ(mask, 77u);
    }
    EXPECT_EQ(TraceServer::getNumberOfChannels(), before);
}

TEST_F(TraceServerTest, TextsPassOnlyWhenTheLevelIsInTheMaskAndTheTextIsNotEmpty)
{
    TraceChannel ch("KLY_TestText", 2006, 0);
    // Mask 6 is Warning (2) plus Error (4). Info fails because 1 & 6 is 0, while Error with Debug
    // is 12 and passes because 12 & 6 is 4. The two empty texts have a level that would pass, so
    // it is their emptiness that drops them.
    load("KLY_TestText=6\n");
    TraceServer::trace(ch, TraceLevelInfo, String("info"));
    TraceServer::trace(ch, TraceLevelWarning, String("warn"));
    TraceServer::trace(ch, TraceLevelError, String(""));
    TraceServer::trace(ch, TraceLevelError, String());
    TraceServer::trace(ch, TraceLevelError | TraceLevelDebug, String("both"));
    ASSERT_EQ(output().records.size(), 2u);
    EXPECT_EQ(output().records[0].text, "warn");
    EXPECT_EQ(output().records[0].level, unsigned(TraceLevelWarning));
    EXPECT_EQ(output().records[0].channel, "KLY_TestText");
    EXPECT_EQ(output().records[1].text, "both");
}

// Keeps the decoded callbacks as text in calls and the raw records in records, so a test can check
// both views of the same traced data.
struct Observer : programstate::ProgramStateObserver
{
    std::vector<std::string>* order = nullptr;
    std::vector<std::string> calls;
    std::vector<programstate::ProgramStateRecord> records;
    void onEnterState(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned long long t) override
    {
        calls.push_back("enter " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
                        "," + std::to_string(d) + "," + std::to_string(e) + " t=" + std::to_string(t));
    }
    void onMemoryReport(unsigned maximum, unsigned used) override
    {
        calls.push_back("memory " + std::to_string(maximum) + "," + std::to_string(used));
    }
    void onUnused() override { calls.push_back("unused"); }
    void onTraceRecord(programstate::ProgramStateRecord const* r) override
    {
        // The record is copied, so the checks after the trace calls do not depend on the pointer
        // staying valid.
        records.push_back(*r);
        if (order)
            order->push_back("observer");
    }
};

TEST_F(TraceServerTest, ProgramStateObserverSeesProfilingRecordsBeforeTheOutputs)
{
    // Records on the first two channels are expected to arrive decoded, in onEnterState and
    // onMemoryReport, and raw as well. Those on KLYPRF_Test arrive raw only.
    TraceChannel enter("KLYPRF_StateMachine_Interpreter_EnterState", KLY_TRACE_ID_PRF_StateMachine_Interpreter_EnterState, 0);
    TraceChannel memory("KLYPRF_MemoryReport", KLY_TRACE_ID_PRF_MemoryReport, 0);
    TraceChannel other("KLYPRF_Test", 2007, 0);
    load("DefaultTraceMask=16\n");
    // The time moves only when the test moves it, so stamps can be compared exactly: the first
    // record carries 5000000 and the one after advanceUs(7) carries 5000007.
    KlyManualClock clock(5000000);
    Observer observer;
    std::vector<std::string> order;
    observer.order = &order;
    output().order = &order;
    TraceServer::registerProgramStateObserver(&observer);

    TraceData d;
    for (unsigned v : {1u, 2u, 3u, 4u, 5u, 6u})
        d.append(v); // the sixth is ignored
    EXPECT_EQ(d.getCount(), 5u);
    TraceServer::trace(enter, TraceLevelProfiling, d);
    TraceData m;
    m.append(900);
    m.append(400);
    clock.advanceUs(7);
    TraceServer::trace(memory, TraceLevelProfiling, m);
    TraceServer::trace(other, TraceLevelProfiling, m);
    // Texts do not reach the observer.
    TraceServer::trace(other, TraceLevelProfiling, String("text"));
    // The observer is a local object, so it must be unregistered before the test returns. The
    // trace that follows shows that the output still receives records without it.
    TraceServer::registerProgramStateObserver(nullptr);
    TraceServer::trace(other, TraceLevelProfiling, m);

    EXPECT_EQ(observer.calls, (std::vector<std::string>{"enter 1,2,3,4,5 t=5000000", "memory 900,400"}));
    // Five records were traced, but the text and the one sent after unregistering do not reach the
    // observer.
    ASSERT_EQ(observer.records.size(), 3u);
    EXPECT_EQ(observer.records[0].channelId, 91u);
    EXPECT_EQ(observer.records[0].timeStamp, 5000000u);
    EXPECT_EQ(observer.records[0].values[4], 5u);
    EXPECT_EQ(observer.records[1].channelId, 30u);
    EXPECT_EQ(observer.records[1].timeStamp, 5000007u);
    EXPECT_EQ(observer.records[2].channelId, 2007u);
    // m holds two values, so the third place of the observer's record must read 0.
    EXPECT_EQ(observer.records[2].values[2], 0u);
    // Three observer and output pairs come from the data records; the last two entries are the
    // text and the record traced without an observer.
    EXPECT_EQ(order, (std::vector<std::string>{"observer", "output", "observer", "output", "observer", "output",
                                                "output", "output"}));
}

TEST_F(TraceServerTest, ProfilingScopeWritesStartAndStopRecords)
{
    TraceChannel prf("KLYPRF_TestScope", 2008, 0);
    load("KLYPRF_TestScope=16\n");
    {
        KlyProfilingScope scope(prf, TraceLevelProfiling);
        // The start record must be there while the scope is still alive; the stop record follows
        // when the block ends.
        ASSERT_EQ(output().records.size(), 1u);
    }
    {
        // The extra value comes second in both records, after the 1 for start or the 0 for stop.
        KlyProfilingScope scope(prf, TraceLevelProfiling, 42);
    }
    ASSERT_EQ(output().records.size(), 4u);
    EXPECT_EQ(output().records[0].values, (std::vector<unsigned>{1}));
    EXPECT_EQ(output().records[1].values, (std::vector<unsigned>{0}));
    EXPECT_EQ(output().records[2].values, (std::vector<unsigned>{1, 42}));
    EXPECT_EQ(output().records[3].values, (std::vector<unsigned>{0, 42}));
    for (auto const& r : output().records)
    {
        EXPECT_EQ(r.kind, 1u);
        EXPECT_EQ(r.level, unsigned(TraceLevelProfiling));
    }

    // With the Profiling bit clear the server drops the records.
    TraceServer::setChannelMask(prf, TraceLevelAll & ~TraceLevelProfiling);
    {
        // The mask is now 31 without 16, which is 15, and 15 & 16 is 0. Neither the start nor the
        // stop record arrives, and the count stays at 4.
        KlyProfilingScope scope(prf, TraceLevelProfiling, 1);
    }
    EXPECT_EQ(output().records.size(), 4u);
}

TEST_F(TraceServerTest, TracerPluginThatCannotBeLoadedAddsNoOutput)
{
    TraceChannel ch("KLY_TestPlugin", 2009, 0);
    // The mask line stands after both plug-in lines, so the record below gets through only if the
    // failed libraries did not stop the rest of the text from taking effect.
    load("TracerPlugin=NoSuchOutputLibrary\nTracerPlugin=../../nowhere/x.so\nKLY_TestPlugin=1\n");
    TraceServer::trace(ch, TraceLevelInfo, String("only the recorder"));
    ASSERT_EQ(output().records.size(), 1u);
}

TEST_F(TraceServerTest, MissingConfigurationFileChangesNothing)
{
    TraceChannel ch("KLY_TestMissing", 2010, 0);
    // 5 differs from the default 31, so a failed load that reset the configuration would show in
    // the mask.
    load("KLY_TestMissing=5\n");
    TraceServer::loadConfig(KlyPath("no/such/KlyTracer.conf"), KlyPath());
    EXPECT_EQ(ch.getMask(), 5u);
}

} // namespace
