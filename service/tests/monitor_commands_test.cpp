// The monitor's commands over a scripted byte stream, a real datapool and a
// stub core: argument layouts and replies, errors that end the connection,
// options, the watched set and change notifications.
#include "MonitorScript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/KlyTraceServer.h"

using kly::service::MonitorCommands;
using klytest::MachineFixture;
using klytest::MonitorFixture;
using klytest::ScriptedMonitorChannel;
using Bytes = std::vector<uint8_t>;

namespace {

// Big-endian helpers for building requests and replies.
Bytes u16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// A braced part such as {4} becomes a vector holding the one byte 4, not four zero bytes, so
// cat({{4}, u32(77)}) gives 4, 0, 0, 0, 77.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (Bytes const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Command 4 with the model id. It sends no reply, so a test can put it in front of a request and
// still compare the whole output with that request's reply.
Bytes select77() { return cat({{4}, u32(77)}); }

// One connection over a scripted channel. The member order matters: commands takes a reference to
// channel, so channel is built before it and destroyed after it. The release functor holds this
// object's address, so a Session must not be copied or moved. Tests declare it after the fixture,
// so it goes before the table it works on.
struct Session
{
    explicit Session(MonitorFixture& f, Bytes const& script) : Session(f.table, script) {}
    Session(kly::service::MonitorModelTable& table, Bytes const& script)
        : channel(script), commands(channel, table, KlyFunctor0<void>(this, &Session::release))
    {
    }
    // Runs more requests on the same connection.
    bool send(Bytes const& script)
    {
        channel.input = script;
        channel.position = 0;
        return channel.run(commands);
    }
    void release() { ++releases; }
    ScriptedMonitorChannel channel;
    MonitorCommands commands;
    unsigned releases = 0;
};

// With select set, the model is selected first on the same stream. The reply is the connection's
// entire output, empty when nothing is answered, and keepsConnection is the result of run(), which
// is false as soon as a command fails.
struct Case
{
    char const* name;
    bool select;
    Bytes request;
    Bytes reply;
    bool keepsConnection;
};

} // namespace

// Where a request has a tag as its second byte, the reply carries it back: 23, 1 is answered by
// 24, 1. The read of item 0 gets 28 and its tag, then context, item and type as asked, one final
// chunk of length 4 holding 42, status 1 and a closing 1.
TEST(MonitorCommands, RequestsAndReplies)
{
    unsigned const ok = 1;
    unsigned const invalidContext = 5;
    // Context 0x101 cut to 8 bits would name the known context 1, so these rows expect status 5
    // instead. For an update the limit is higher, and 0x400 is the first value past it. The
    // oversized watch count ends the connection although no ids follow it. The last row puts a
    // list request behind the event: its reply shows that the event's values were taken off the
    // stream even without a model.
    std::vector<Case> const cases = {
        {"list models", false, {2, 7}, cat({{3, 7}, u16(1), u32(77)}), true},
        {"type of item 0", true, cat({{23, 1}, u16(1), u32(0)}), cat({{24, 1}, u16(ok), u32(3)}), true},
        {"read item 0", true, cat({{29, 2}, u16(1), u32(0), u32(3)}),
         cat({{28, 2}, u16(1), u32(0), u32(3), {1}, u32(4), u32(42), u16(ok), {1}}), true},
        {"read without model", false, cat({{29, 9}, u16(1), u32(0), u32(3)}),
         cat({{28, 9}, u16(1), u32(0), u32(3), {1}, u32(0), u16(0), {0}}), true},
        {"datapool command without model answers nothing", false, cat({{23, 1}, u16(1), u32(0)}), {}, true},
        {"context above 8 bits", true, cat({{23, 1}, u16(0x101), u32(0)}),
         cat({{24, 1}, u16(invalidContext), u32(0)}), true},
        {"read with context above 8 bits", true, cat({{29, 2}, u16(0x101), u32(0), u32(3)}),
         cat({{28, 2}, u16(0x101), u32(0), u32(3), {1}, u32(0), u16(invalidContext), {0}}), true},
        {"update above 0x3FF", true, cat({{18, 5}, u16(0x400)}), cat({{17, 5}, u16(invalidContext)}), true},
        {"windows of a scalar", true, cat({{81, 5}, u16(1), u32(0)}),
         cat({{82, 5}, u16(0), u16(unsigned(KlyDatapoolStatus::WrongType))}), true},
        {"route on a known context", true, cat({{48, 6}, u16(1), u32(0), u32(9)}), cat({{17, 6}, u16(ok)}), true},
        {"route on an unknown context", true, cat({{44, 6}, u16(9), u32(0), u32(9)}),
         cat({{17, 6}, u16(invalidContext)}), true},
        {"byte without command", false, {0}, {}, false},
        {"cut argument", true, {23, 1, 0}, {}, false},
        {"watched set over 4,096", false, cat({{47, 1}, u32(0xFFFFFFFFu)}), {}, false},
        {"chunk over 64 KiB", true, cat({{43, 4}, u16(1), u32(0), u32(3), {1}, u32(0x80000000u)}), {}, false},
        {"event without model: values dropped", false,
         cat({{65}, u32(2), u32(100), {1}, u32(3), {0}, u32(2), {0, 0}, {1}, u32(2), {0, 42}, {2, 7}}),
         cat({{3, 7}, u16(1), u32(77)}), true},
    };
    for (Case const& c : cases)
    {
        // Built anew for each row, so a selection, a watched set or a written value cannot leak
        // into the next one.
        MonitorFixture f;
        Bytes script = c.select ? cat({select77(), c.request}) : c.request;
        Session s(f, script);
        EXPECT_EQ(c.keepsConnection, s.channel.run(s.commands)) << c.name;
        EXPECT_EQ(c.reply, s.channel.output) << c.name;
    }
}

// The requests of the table above, fed one byte at a time as they may come
// off the socket: each command runs once it is complete and answers as when
// it came whole; no handler takes other than its command's bytes.
TEST(MonitorCommands, RequestsFedByteByByteAnswerAsWhole)
{
    // The second script writes 1234 as a one-byte chunk 0, an empty chunk that is not the last,
    // and a final chunk 0, 4, 210 (4 * 256 + 210). The third sends a name of 1,023 bytes without a
    // terminating zero, so the byte 1 behind it must be read as the mask and not as part of the
    // name.
    std::vector<Bytes> const scripts = {
        cat({select77(), {23, 1}, u16(1), u32(0), {29, 2}, u16(1), u32(0), u32(3)}),
        cat({select77(), {43, 4}, u16(1), u32(1), u32(3), {0}, u32(1), {0}, {0}, u32(0), {1}, u32(3), {0, 4, 210},
             {29, 2}, u16(1), u32(1), u32(3)}),
        cat({{2, 7}, {98}, Bytes(1023, 'x'), {1}, {96, 9}, {2, 8}}),
        cat({{65}, u32(2), u32(100), {1}, u32(3), {0}, u32(2), {0, 0}, {1}, u32(2), {0, 42}, {2, 7}}),
        cat({{47, 1}, u32(2), u32(0), u32(1), select77(), {33, 3}, u16(1), u32(0)}),
    };
    for (size_t i = 0; i < scripts.size(); ++i)
    {
        MonitorFixture whole;
        Session s(whole, scripts[i]);
        ASSERT_TRUE(s.channel.run(s.commands)) << i;
        // The split run has its own datapool; on a shared one, the write of the whole run would
        // already be in place when the split run reads.
        MonitorFixture split;
        klytest::SplitMonitorChannel channel;
        kly::service::MonitorCommands commands(channel, split.table, KlyFunctor0<void>());
        for (uint8_t b : scripts[i])
            ASSERT_TRUE(channel.feed(commands, {b}, 0)) << i;
        EXPECT_FALSE(channel.mismatched) << i;
        // Nothing may stay behind after the last command: leftover bytes would mean that a command
        // was measured longer or shorter than it is.
        EXPECT_EQ(0u, channel.input.buffered()) << i;
        EXPECT_EQ(s.channel.output, channel.output) << i;
    }
}

// A command's length as its handler reads it, known before it runs: a
// command is complete, still missing bytes, or invalid once a count, a
// chunk or a value breaks its cap (empty non-final chunks count too).
TEST(MonitorInput, CommandsAreMeasuredBeforeTheyRun)
{
    using State = kly::service::MonitorInput::State;
    using kly::service::MonitorCommands;
    // Each chunk is a final flag, a 32-bit length and its bytes. This value has 7 + 5 + 6 = 18
    // bytes, so the write row below expects its 12 bytes of fixed arguments plus 18, which is 30.
    Bytes const value = cat({{0}, u32(2), {1, 2}, {0}, u32(0), {1}, u32(1), {3}});
    Bytes emptyChunks = cat({{43, 4}, u16(1), u32(0), u32(3)});
    // The <= adds one header more than fits: MaxValue / ChunkHeader + 1 headers together exceed
    // MaxValue although they carry no data. If only data counted, a client could send empty chunks
    // without end and the command would stay Partial.
    for (unsigned i = 0; i <= MonitorCommands::MaxValue / MonitorCommands::ChunkHeader; ++i)
        emptyChunks.insert(emptyChunks.end(), {0, 0, 0, 0, 0});
    // The length is that of the first command only: the option row holds seven bytes and expects
    // 6. It is expected to be 0 unless the state is Ready. The event row adds 10 bytes up to the
    // count, 10 for a type and a one-byte value, 4 for the second type and the 18 bytes of value.
    // A name ends at its zero or after 1,023 bytes, hence 1 + 1,023 + 1 = 1,025 and Partial at
    // 1,022.
    struct Row
    {
        char const* name;
        Bytes bytes;
        State state;
        size_t length;
    } const rows[] = {
        {"nothing yet", {}, State::Partial, 0},
        {"continue", {5}, State::Ready, 1},
        {"option, then the next command", cat({{1, 1}, u32(4), {5}}), State::Ready, 6},
        {"option cut", {1, 1, 0}, State::Partial, 0},
        {"read", cat({{29, 2}, u16(1), u32(0), u32(3)}), State::Ready, 12},
        {"write with a value in three chunks", cat({{43, 4}, u16(1), u32(0), u32(3), value}), State::Ready,
         12 + value.size()},
        {"write without its final chunk", cat({{43, 4}, u16(1), u32(0), u32(3), {0}, u32(2), {1, 2}}),
         State::Partial, 0},
        {"chunk over 64 KiB, before its bytes", cat({{43, 4}, u16(1), u32(0), u32(3), {1}, u32(0x10001)}),
         State::Invalid, 0},
        {"empty chunks past the value cap", emptyChunks, State::Invalid, 0},
        {"watch two", cat({{47, 1}, u32(2), u32(0), u32(1)}), State::Ready, 14},
        {"watch over 4,096", cat({{47, 1}, u32(4097)}), State::Invalid, 0},
        {"groups cut", cat({{66}, u32(3), u32(1)}), State::Partial, 0},
        {"event with two values", cat({{65}, u32(2), u32(1), {2}, u32(7), {1}, u32(1), {9}, u32(7), value}),
         State::Ready, 10 + 10 + 4 + value.size()},
        {"trace mask", cat({{98}, {'a', 'b', 0}, {3}}), State::Ready, 5},
        {"trace mask, longest name", cat({{98}, Bytes(1023, 'x'), {3}}), State::Ready, 1025},
        {"trace mask, name not yet ended", cat({{98}, Bytes(1022, 'x')}), State::Partial, 0},
        {"byte 0", {0}, State::Invalid, 0},
        {"byte 3", {3, 1, 2}, State::Invalid, 0},
    };
    for (Row const& row : rows)
    {
        size_t length = 0;
        // measure() is static and sees just the bytes, with no connection or model behind it. The
        // first row passes an empty vector, whose data() may be null, with size 0.
        EXPECT_EQ(row.state, MonitorCommands::measure(row.bytes.data(), row.bytes.size(), length)) << row.name;
        EXPECT_EQ(row.length, length) << row.name;
    }
}

TEST(MonitorCommands, ListLengthOfAScalarIsAnErrorAndZero)
{
    MonitorFixture f;
    Session s(f, cat({select77(), {33, 3}, u16(1), u32(0)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    unsigned length = 0;
    // The expected status is asked from the datapool directly, so the test ties the reply to the
    // datapool's own answer and fixes only that it is not 1, the success status.
    unsigned status = unsigned(f.dp.getListLength(0x301, 0, length));
    EXPECT_NE(1u, status);
    EXPECT_EQ(cat({{34, 3}, u16(status), u32(0)}), s.channel.output);
}

TEST(MonitorCommands, WriteInChunksThenRead)
{
    // 1234 is 0x000004D2, so the chunks hold 00, then 00 04, then D2. No chunk border falls on the
    // whole value, and the handler has to join them before it can write.
    MonitorFixture f;
    // 1234 in chunks of 1, 2 and 1 bytes; then a value the datapool refuses
    // (wrong type), whose chunks are still taken off the stream.
    Bytes script = cat({select77(), {43, 4}, u16(1), u32(0), u32(3), {0}, u32(1), {0}, {0}, u32(2), {0, 4},
                        {1}, u32(1), {0xD2}, {43, 5}, u16(1), u32(0), u32(99), {0}, u32(3), {1, 2, 3}, {1},
                        u32(1), {4}, {29, 2}, u16(1), u32(0), u32(3)});
    Session s(f, script);
    ASSERT_TRUE(s.channel.run(s.commands));
    Bytes const& out = s.channel.output;
    // Guards the slices below: two status replies of 4 bytes each must be there before their
    // iterators are formed.
    ASSERT_GE(out.size(), 8u);
    EXPECT_EQ(cat({{17, 4}, u16(1)}), Bytes(out.begin(), out.begin() + 4));
    EXPECT_EQ(17, out[4]);
    EXPECT_EQ(5, out[5]);
    // The refused write is answered with its own tag 5 and some status other than 1; which one is
    // left to the datapool.
    EXPECT_NE(Bytes({0, 1}), Bytes(out.begin() + 6, out.begin() + 8));
    // This reply proves two things: the refused write left 1234 in place, and its chunks were
    // consumed to the end, since otherwise the read request would have been parsed from the wrong
    // byte.
    EXPECT_EQ(cat({{28, 2}, u16(1), u32(0), u32(3), {1}, u32(4), u32(1234), u16(1), {1}}),
              Bytes(out.begin() + 8, out.end()));
}

TEST(MonitorCommands, CommitThatFailsIsAnsweredAndNotTriggered)
{
    MonitorFixture f;
    // The datapool has no context 9: its commit fails.
    Session s(f, cat({select77(), {19, 8}, u16(0x109)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    // Repeats the failing commit on the datapool itself to learn the status the reply must carry.
    // The comparison covers the whole output, so a second reply to the command would fail the test
    // too.
    unsigned status = unsigned(f.dp.commit(0x109));
    EXPECT_NE(1u, status);
    EXPECT_EQ(cat({{17, 8}, u16(status)}), s.channel.output);
}

TEST(MonitorCommands, UnknownModelKeepsTheSelection)
{
    MonitorFixture f;
    // Model 5 does not exist. Selecting it neither answers nor ends the connection, and the type
    // request after it is still served by model 77. Only the datapool side is shown here; the
    // state machine observers are removed by such a selection, as
    // ObserversFollowOptionFiveAndTheSelection checks.
    Session s(f, cat({select77(), {4}, u32(5), {23, 1}, u16(1), u32(0)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    EXPECT_EQ(cat({{24, 1}, u16(1), u32(3)}), s.channel.output);
}

TEST(MonitorCommands, ContinueReleasesOneHoldPerCommand)
{
    MonitorFixture f;
    Session s(f, {5, 5});
    ASSERT_TRUE(s.channel.run(s.commands));
    // The release functor has run within run() itself, without a flush(), once for each of the two
    // commands.
    EXPECT_EQ(2u, s.releases);
}

TEST(MonitorCommands, OptionsInEveryOrder)
{
    MonitorFixture f;
    Session s(f, {});
    // Option 5 is on from the start of a connection, before any command.
    EXPECT_TRUE(s.commands.option(5));
    struct Step
    {
        uint8_t on;
        uint32_t option;
        bool expected;
    };
    // The steps build on each other. Option 1 is turned on twice and off once and is then off, so
    // it is a switch and not a counter. An on byte of 2 does not turn it on. The unknown option 99
    // is taken without ending the connection but reads as off. Options 4 and 5 are left on for the
    // check after the loop.
    for (Step step : {Step{1, 1, true}, Step{1, 1, true}, Step{0, 1, false}, Step{2, 1, false},
                      Step{0, 5, false}, Step{1, 5, true}, Step{1, 4, true}, Step{1, 99, false}})
    {
        s.channel.input = cat({{1, step.on}, u32(step.option)});
        s.channel.position = 0;
        ASSERT_TRUE(s.channel.run(s.commands));
        EXPECT_EQ(step.expected, s.commands.option(step.option)) << step.option;
    }
    // Selecting a model turns the event options off.
    s.channel.input = select77();
    s.channel.position = 0;
    ASSERT_TRUE(s.channel.run(s.commands));
    EXPECT_FALSE(s.commands.option(4));
    EXPECT_TRUE(s.commands.option(5));
}

TEST(MonitorCommands, WatchedSetAddsAndRemoves)
{
    MonitorFixture f;
    // Item 1 is named twice in the add and remains watched; item 2 is taken out again by the
    // second command. No model is selected, so the set belongs to the connection and not to the
    // model.
    Session s(f, cat({{47, 1}, u32(3), u32(1), u32(2), u32(1), {47, 0}, u32(1), u32(2)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    EXPECT_TRUE(s.commands.watches(1));
    EXPECT_FALSE(s.commands.watches(2));
}

TEST(MonitorCommands, ChangesOfWatchedItemsAreSentWithTagZero)
{
    MonitorFixture f;
    // A change is sent only when the item is watched and option 1 is on, so the script sets up
    // both after the selection.
    Session s(f, cat({select77(), {47, 1}, u32(1), u32(1), {1, 1}, u32(1)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    // A change of items 0 and 1 (only 1 is watched), reported twice before
    // the loop runs: one message.
    uint32_t items[2] = {0, 1};
    s.commands.onChange(0x101, items, 2);
    s.commands.onChange(0x101, items, 2);
    ASSERT_TRUE(s.commands.flush());
    // The message is laid out like the reply to a read, with tag 0 in place of a request's tag. No
    // client named a type here: 7 is the item's own type, and the other u32(7) is its value.
    EXPECT_EQ(cat({{28, 0}, u16(1), u32(1), u32(7), {1}, u32(4), u32(7), u16(1), {1}}), s.channel.output);

    // Option 1 off: nothing.
    s.channel.output.clear();
    s.channel.input = cat({{1, 0}, u32(1)});
    s.channel.position = 0;
    ASSERT_TRUE(s.channel.run(s.commands));
    s.commands.onChange(0x101, items, 2);
    // Item 1 is still watched, so it is the option alone that holds the message back. flush()
    // succeeds when there is nothing to send.
    ASSERT_TRUE(s.commands.flush());
    EXPECT_TRUE(s.channel.output.empty());
}

// One processing cycle of context 1, which writes and reads the items.
void cycle(MonitorFixture& f)
{
    // The statuses are dropped, so a step that fails here shows up only as a missing message in
    // the calling test.
    f.dp.commit(0x101);
    f.dp.update(0x101);
    f.dp.fetch(0x101, KlyDpFetchCallback());
    f.dp.trigger(0x101);
}

// Unlike the test before, nobody calls onChange() directly: the change has to come from the
// datapool through the hooks to both sessions.
TEST(MonitorCommands, HooksReachEveryConnectionOnTheModelUntilItLeaves)
{
    MonitorFixture f;
    Bytes script = cat({select77(), {47, 1}, u32(1), u32(1), {1, 1}, u32(1)});
    Session a(f, script);
    Session b(f, script);
    ASSERT_TRUE(a.channel.run(a.commands));
    ASSERT_TRUE(b.channel.run(b.commands));
    // A write through context 1 and its commit: the datapool reports item 1
    // to the hooks, which both connections share.
    int32_t value = 9;
    ASSERT_EQ(KlyDatapoolStatus::OK, f.dp.observe(0x301, 1));
    // The value goes in as a native int32_t of type 7 and 4 bytes, while the expected messages
    // carry it big-endian.
    ASSERT_EQ(KlyDatapoolStatus::OK, f.dp.writeValue(0x301, 1, 7, &value, 4));
    cycle(f);
    ASSERT_TRUE(a.commands.flush());
    ASSERT_TRUE(b.commands.flush());
    Bytes expected = cat({{28, 0}, u16(1), u32(1), u32(7), {1}, u32(4), u32(9), u16(1), {1}});
    EXPECT_EQ(expected, a.channel.output);
    EXPECT_EQ(expected, b.channel.output);

    // a leaves: later changes reach b only.
    a.commands.leave();
    a.channel.output.clear();
    b.channel.output.clear();
    value = 10;
    f.dp.writeValue(0x301, 1, 7, &value, 4);
    cycle(f);
    ASSERT_TRUE(a.commands.flush());
    ASSERT_TRUE(b.commands.flush());
    EXPECT_TRUE(a.channel.output.empty());
    EXPECT_EQ(cat({{28, 0}, u16(1), u32(1), u32(7), {1}, u32(4), u32(10), u16(1), {1}}), b.channel.output);
}

TEST(MonitorCommands, TraceChannelsAndMasks)
{
    // The channel starts with mask 7 and the script sets 3, so the mask in the listing tells
    // whether the command reached it. It has to live until the listing has been made.
    kly::tracing::TraceChannel channel("KLY_MonitorTest_Channel", 2490, 7);
    MonitorFixture f;
    Bytes name(1023, 'x');
    Bytes script = cat({{98}, Bytes({'K', 'L', 'Y', '_', 'M', 'o', 'n', 'i', 't', 'o', 'r', 'T', 'e', 's', 't', '_',
                                     'C', 'h', 'a', 'n', 'n', 'e', 'l', 0}),
                        {3}, {98}, name, {1}, {96, 4}});
    Session s(f, script);
    ASSERT_TRUE(s.channel.run(s.commands));
    Bytes const& out = s.channel.output;
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(97, out[0]);
    EXPECT_EQ(4, out[1]);
    // The number of channels is a big-endian 16-bit value behind the command and the tag.
    unsigned n = (out[2] << 8) | out[3];
    EXPECT_EQ(kly::tracing::TraceServer::getNumberOfChannels(), n);
    std::string text(out.begin() + 4, out.end());
    // An entry is the name, a zero and the mask byte. The zero is appended as a character because
    // inside a literal it would end the string. The test searches for the entry, since other
    // channels of the program are listed as well and its position is not fixed.
    std::string entry = std::string("KLY_MonitorTest_Channel") + '\0' + '\3';
    EXPECT_NE(std::string::npos, text.find(entry));
}

TEST(MonitorCommands, FailedReplyEndsTheConnection)
{
    MonitorFixture f;
    Session s(f, {2, 7});
    s.channel.failWrites = true;
    EXPECT_FALSE(s.channel.run(s.commands));
}

namespace {

Bytes option(bool on, uint32_t number) { return cat({{1, uint8_t(on ? 1 : 0)}, u32(number)}); }
// Command 66: a 32-bit count and then the ids, in the given order and with duplicates kept, so
// that tests can check how the monitor treats them.
Bytes groups(std::vector<uint32_t> const& ids)
{
    Bytes out = cat({{66}, u32(uint32_t(ids.size()))});
    for (uint32_t id : ids)
        out = cat({out, u32(id)});
    return out;
}

// The groups of the event messages (65 with one Int32) in the output.
std::vector<uint32_t> eventGroups(Bytes const& out)
{
    std::vector<uint32_t> seen;
    // 23 bytes: command, group, event, value count, type, the chunk's flag and length, and the
    // Int32. The scan stops at the first message that does not start with 65 or is cut, so what
    // follows such a message is not reported.
    size_t const size = 1 + 4 + 4 + 1 + 4 + 5 + 4;
    for (size_t p = 0; p + size <= out.size() && out[p] == 65; p += size)
        seen.push_back((uint32_t(out[p + 1]) << 24) | (uint32_t(out[p + 2]) << 16) | (out[p + 3] << 8) | out[p + 4]);
    return seen;
}

} // namespace

TEST(MonitorEvents, OptionsAndClientGroupsSubscribeOnTheCores)
{
    struct EventCase
    {
        char const* name;
        Bytes script;
        std::vector<uint32_t> received;
    };
    // The received groups come in this order and not in the order of subscription: the row that
    // adds groups 21 and 20 still expects 20 before 21.
    std::vector<uint32_t> const published = {2, 7, 10, 9, 12, 8, 11, 20, 21};
    // Event options are switches that a selection clears, so turning one on before selecting has
    // no effect. Client groups are kept apart from their switch: they are delivered only while
    // option 6 is on, whether they were named before or after it.
    std::vector<EventCase> const cases = {
        {"nothing on", select77(), {}},
        {"option 4: group 2", cat({select77(), option(true, 4)}), {2}},
        {"option 3: keys, rotaries, wheels", cat({select77(), option(true, 3)}), {7, 10, 9, 12}},
        {"option 2: touch", cat({select77(), option(true, 2)}), {8, 11}},
        {"on twice, off once", cat({select77(), option(true, 4), option(true, 4), option(false, 4)}), {}},
        {"off, on, off, on", cat({select77(), option(false, 2), option(true, 2), option(false, 2), option(true, 2)}),
         {8, 11}},
        {"on before any model, then select", cat({option(true, 4), select77()}), {}},
        {"selecting turns them off", cat({select77(), option(true, 4), option(true, 3), select77()}), {}},
        {"client groups, duplicates once", cat({select77(), groups({20, 20, 20}), option(true, 6)}), {20}},
        {"client groups wait for option 6", cat({select77(), groups({20})}), {}},
        {"a group added under option 6 at once", cat({select77(), option(true, 6), groups({21, 20})}), {20, 21}},
        {"option 6 off", cat({select77(), groups({20}), option(true, 6), option(false, 6)}), {}},
    };
    for (EventCase const& c : cases)
    {
        MachineFixture f;
        Session s(f.table, c.script);
        ASSERT_TRUE(s.channel.run(s.commands)) << c.name;
        for (uint32_t group : published)
            f.first.publish(group, 5, 1);
        // Publishing only queues the messages for the connection; flush() writes them out.
        ASSERT_TRUE(s.commands.flush()) << c.name;
        EXPECT_EQ(c.received, eventGroups(s.channel.output)) << c.name;
        // Ends the connection while the fixture is still alive. After these two calls the cores'
        // events no longer reach the session, which the next test checks.
        s.commands.notificationsOff();
        s.commands.deactivate();
    }
}

TEST(MonitorEvents, EventMessageAndTheEnd)
{
    MachineFixture f;
    Session s(f.table, cat({select77(), option(true, 4)}));
    ASSERT_TRUE(s.channel.run(s.commands));
    // Published on the second core, whereas the table above uses the first: an option subscribes
    // on both cores of the model.
    f.second.publish(2, 101, 84);
    ASSERT_TRUE(s.commands.flush());
    EXPECT_EQ(cat({{65}, u32(2), u32(101), {1}, u32(7), {1}, u32(4), u32(84)}), s.channel.output);
    // Once the connection ended, nothing more is queued or subscribed.
    s.channel.output.clear();
    s.commands.notificationsOff();
    s.commands.deactivate();
    f.first.publish(2, 101, 84);
    ASSERT_TRUE(s.commands.flush());
    EXPECT_TRUE(s.channel.output.empty());
    // A failed write of a queued event ends the connection.
    Session t(f.table, cat({select77(), option(true, 4)}));
    ASSERT_TRUE(t.channel.run(t.commands));
    f.first.publish(2, 1, 1);
    // Set after the event was published and before the flush, so the failure can only come from
    // writing the queued message.
    t.channel.failWrites = true;
    EXPECT_FALSE(t.commands.flush());
    t.commands.notificationsOff();
    t.commands.deactivate();
}

TEST(MonitorEvents, PublishIntoTheModel)
{
    using Published = MachineFixture::Published;
    Bytes const int32 = u32(7);
    // Wraps the bytes as a single final chunk: flag 1, length, data.
    auto value = [](Bytes const& bytes) { return cat({{1}, u32(uint32_t(bytes.size())), bytes}); };
    struct PublishCase
    {
        char const* name;
        Bytes request;
        bool keepsConnection;
        std::vector<Published> published;
    };
    // The one-byte chunks 0, 0, 1, 2 make 0x00000102, which is 258. Of the six bytes 0, 0, 0, 3,
    // 7, 7 the first four give 3 and the rest is skipped. A request that is cut or breaks a cap
    // ends the connection, yet its event is still published with the values complete by then: 4 in
    // one row, none in the last two.
    std::vector<PublishCase> const cases = {
        {"no values", cat({{65}, u32(2), u32(100), {0}}), true, {{2, 100, {}}}},
        {"one Int32", cat({{65}, u32(2), u32(100), {1}, int32, value(u32(42))}), true, {{2, 100, {42}}}},
        {"in chunks of one byte", cat({{65}, u32(5), u32(6), {1}, int32, {0}, u32(1), {0}, {0}, u32(1), {0}, {0},
                                       u32(1), {1}, {1}, u32(1), {2}}),
         true, {{5, 6, {258}}}},
        {"a refused value is left out, the next taken", cat({{65}, u32(2), u32(1), {2}, u32(99), value({1, 2}), int32,
                                                              value(u32(9))}),
         true, {{2, 1, {9}}}},
        {"a value too long for its type is read to its end", cat({{65}, u32(2), u32(1), {1}, int32,
                                                                  value({0, 0, 0, 3, 7, 7})}),
         true, {{2, 1, {3}}}},
        {"cut type id: published with what was read, then the end", cat({{65}, u32(2), u32(1), {2}, int32,
                                                                          value(u32(4)), {0, 0}}),
         false, {{2, 1, {4}}}},
        {"cut value: the end", cat({{65}, u32(2), u32(1), {1}, int32, {1}, u32(4), {0, 0}}), false, {{2, 1, {}}}},
        {"chunk over its cap", cat({{65}, u32(2), u32(1), {1}, int32, {1}, u32(0x7FFFFFFF)}), false, {{2, 1, {}}}},
    };
    for (PublishCase const& c : cases)
    {
        MachineFixture f;
        Session s(f.table, cat({select77(), c.request}));
        EXPECT_EQ(c.keepsConnection, s.channel.run(s.commands)) << c.name;
        // Command 65 has no reply, whether its values are taken, refused or cut.
        EXPECT_TRUE(s.channel.output.empty()) << c.name;
        EXPECT_EQ(c.published, f.published()) << c.name;
    }
}

TEST(MonitorStateMachines, ObserversFollowOptionFiveAndTheSelection)
{
    struct ObserverCase
    {
        char const* name;
        Bytes script;
        bool reported;
    };
    // Option 5 is on by default, so the selection alone installs the observers. The last row
    // removes them by naming an unknown model, although datapool commands would still go to the
    // model selected before.
    std::vector<ObserverCase> const cases = {
        {"on from the start", select77(), true},
        {"off", cat({option(false, 5), select77()}), false},
        {"off after selecting", cat({select77(), option(false, 5)}), false},
        {"off then on: installed once", cat({select77(), option(false, 5), option(true, 5)}), true},
        {"on again changes nothing", cat({select77(), option(true, 5), option(true, 5)}), true},
        {"selected twice", cat({select77(), select77()}), true},
        {"an unknown model removes them", cat({select77(), {4}, u32(5)}), false},
    };
    for (ObserverCase const& c : cases)
    {
        MachineFixture f;
        Session s(f.table, c.script);
        ASSERT_TRUE(s.channel.run(s.commands)) << c.name;
        // The exact count matters: an observer installed twice would report each move twice.
        EXPECT_EQ(c.reported ? 1u : 0u, f.main0.observers.size()) << c.name;
        EXPECT_EQ(f.main0.observers.size(), f.main1.observers.size()) << c.name;
        f.main1.move(4);
        ASSERT_TRUE(s.commands.flush()) << c.name;
        // The machine with id 1 moves from state 1 to 4. Message 50 names the machine and the
        // state it leaves, then 49 the machine and the state it enters; neither has a tag.
        Bytes const expected = c.reported ? cat({{50}, u32(1), u32(1), {49}, u32(1), u32(4)}) : Bytes();
        EXPECT_EQ(expected, s.channel.output) << c.name;
        // The end removes them.
        s.commands.notificationsOff();
        s.commands.deactivate();
        EXPECT_TRUE(f.main0.observers.empty() && f.main1.observers.empty()) << c.name;
    }
}

TEST(MonitorStateMachines, ForceAndQuery)
{
    struct SeekCase
    {
        char const* name;
        bool select;
        Bytes request;
        Bytes reply;
        // The expected gotoState() calls as (state, flags) for each machine, and the processing
        // passes of each core. Forcing a state costs one pass on the core that has the machine;
        // popup 9 hangs on the second core's machine, so the pass is counted there. A query causes
        // none.
        std::vector<std::pair<uint32_t, uint32_t>> gotos0, gotos1, popupGotos;
        unsigned updates0, updates1;
    };
    // Command 53 takes machine, state and flags and is not answered. Command 54 is answered by 55
    // with 1 and the current state, or with 0 and 0xFFFFFFFF when the machine is unknown or no
    // model is selected. The popup row tells id and state apart: machine 9 is in state 1.
    std::vector<SeekCase> const cases = {
        {"53 on the first core", true, cat({{53}, u32(0), u32(4), u32(2)}), {}, {{4, 2}}, {}, {}, 1, 0},
        {"53 on the second core", true, cat({{53}, u32(1), u32(6), u32(0)}), {}, {}, {{6, 0}}, {}, 0, 1},
        {"53 on a popup", true, cat({{53}, u32(9), u32(3), u32(1)}), {}, {}, {}, {{3, 1}}, 0, 1},
        {"53 unknown does nothing", true, cat({{53}, u32(5), u32(3), u32(1)}), {}, {}, {}, {}, 0, 0},
        {"53 without model", false, cat({{53}, u32(0), u32(4), u32(2)}), {}, {}, {}, {}, 0, 0},
        {"54 known", true, cat({{54, 8}, u32(1)}), cat({{55, 8}, u16(1), u32(1)}), {}, {}, {}, 0, 0},
        {"54 popup", true, cat({{54, 8}, u32(9)}), cat({{55, 8}, u16(1), u32(1)}), {}, {}, {}, 0, 0},
        {"54 unknown", true, cat({{54, 8}, u32(5)}), cat({{55, 8}, u16(0), u32(0xFFFFFFFF)}), {}, {}, {}, 0, 0},
        {"54 without model", false, cat({{54, 3}, u32(0)}), cat({{55, 3}, u16(0), u32(0xFFFFFFFF)}), {}, {}, {}, 0, 0},
    };
    for (SeekCase const& c : cases)
    {
        MachineFixture f;
        // Option 5 is turned off before the selection, so no observers are installed on the
        // machines.
        Session s(f.table, cat({option(false, 5), c.select ? select77() : Bytes(), c.request}));
        ASSERT_TRUE(s.channel.run(s.commands)) << c.name;
        ASSERT_TRUE(s.commands.flush()) << c.name;
        EXPECT_EQ(c.reply, s.channel.output) << c.name;
        EXPECT_EQ(c.gotos0, f.main0.gotos) << c.name;
        EXPECT_EQ(c.gotos1, f.main1.gotos) << c.name;
        EXPECT_EQ(c.popupGotos, f.popup.gotos) << c.name;
        EXPECT_EQ(c.updates0, f.first.updates) << c.name;
        EXPECT_EQ(c.updates1, f.second.updates) << c.name;
    }
    // Cut arguments end the connection.
    MachineFixture f;
    // The cuts fall inside the first argument, before the third argument, and behind the tag.
    for (Bytes const& cut : {Bytes{53, 0, 0}, cat({{53}, u32(0), u32(1)}), Bytes{54, 1, 0}})
    {
        Session s(f.table, cat({select77(), cut}));
        EXPECT_FALSE(s.channel.run(s.commands));
        // The three sessions share one fixture, and option 5 is on here, so each ends its
        // notifications before the next one selects the model.
        s.commands.notificationsOff();
    }
}
