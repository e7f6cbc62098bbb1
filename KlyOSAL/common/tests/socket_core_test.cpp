// The socket core's rules against a scripted transport: partial transfers,
// would-block, peer close during a pending write, errors and the accept
// bookkeeping. Both platforms' transports run the same rules through the
// threaded socket tests.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "pd/KlySocketCore.h"

namespace {

// One scripted answer of receive or send: the result and how many bytes
// move (a receive copies from `incoming`).
struct Step
{
    // The byte count is used for IoDone alone; the other results leave moved as the caller set it.
    KlySocketTransport::Io io;
    unsigned bytes;
};

// Answers the core from queues and counts its requests. There is no loop behind it: a test calls
// onReadable, onWritable or fail itself, in the place of a notification.
class FakeTransport : public KlySocketTransport
{
public:
    // The core's constructor just stores the reference, so it makes no call on the transport
    // before the members declared after it are set.
    FakeTransport() : core(*this) {}

    bool isOpen() const override { return open; }
    bool isListening() const override { return listening; }
    bool canRunAsync() const override { return loop; }
    bool requestRead() override
    {
        ++readRequests;
        // One flag decides all four registrations, so clearing it makes the loop refuse both first
        // requests and later waits.
        return loopAccepts;
    }
    bool awaitRead() override
    {
        ++readWaits;
        return loopAccepts;
    }
    bool requestWrite() override
    {
        ++writeRequests;
        return loopAccepts;
    }
    bool awaitWrite() override
    {
        ++writeWaits;
        return loopAccepts;
    }
    void dropWrite() override { ++writeDrops; }
    Io receive(unsigned char* buffer, unsigned size, unsigned& moved) override
    {
        Step s = next(receives);
        if (s.io == IoDone)
        {
            // The scripted count is cut to the room the core offers. The position in incoming runs
            // on from one read to the next, so a later read gets the bytes that follow.
            moved = std::min(s.bytes, size);
            for (unsigned i = 0; i < moved; ++i)
                buffer[i] = static_cast<unsigned char>(incoming[received + i]);
            received += moved;
        }
        return s.io;
    }
    Io send(unsigned char const* data, unsigned size, unsigned& moved) override
    {
        Step s = next(sends);
        if (s.io == IoDone)
        {
            moved = std::min(s.bytes, size);
            sent.append(reinterpret_cast<char const*>(data), moved);
        }
        return s.io;
    }
    Accept accept(KlySocketCore& target, bool& attached) override
    {
        // With the script used up there is no connection to take, which keeps the accept pending.
        Accept a = accepts.empty() ? AcceptLater : accepts.front();
        if (!accepts.empty())
            accepts.pop_front();
        if (a == Accepted)
        {
            // Reaches the target's transport through its core, the way the socket service does.
            // attachOk decides separately whether the loop took the new connection.
            static_cast<FakeTransport&>(target.transport()).open = true;
            attached = attachOk;
        }
        return a;
    }
    void closeSocket() override
    {
        ++closes;
        open = false;
        listening = false;
        // The core relies on this when the peer closes during a write: readStep does not clear the
        // write itself but leaves that to the close.
        core.forget();
    }

    KlySocketCore core;
    bool open = true;
    bool listening = false;
    bool loop = true;
    bool loopAccepts = true;
    bool attachOk = true;
    std::deque<Step> receives, sends;
    std::deque<Accept> accepts;
    std::string incoming, sent;
    unsigned received = 0;
    int readRequests = 0, readWaits = 0, writeRequests = 0, writeWaits = 0, writeDrops = 0, closes = 0;

private:
    static Step next(std::deque<Step>& q)
    {
        // An empty script acts like a socket with nothing to move, so an extra notification leads
        // to a wait rather than an error.
        if (q.empty())
            return Step{IoWouldBlock, 0};
        Step s = q.front();
        q.pop_front();
        return s;
    }
};

// The callbacks' records, in call order.
struct Calls
{
    // The functors hold the address of this object, so it has to stay in place while a callback
    // can still run.
    std::vector<std::string> log;
    KlyFunctor1<void, unsigned int> read()
    {
        return KlyFunctor1<void, unsigned int>::fromCallable([this](unsigned n) { log.push_back("read " + std::to_string(n)); });
    }
    KlyFunctor1<void, unsigned int> write()
    {
        return KlyFunctor1<void, unsigned int>::fromCallable([this](unsigned n) { log.push_back("write " + std::to_string(n)); });
    }
    KlyFunctor1<void, bool> accept()
    {
        return KlyFunctor1<void, bool>::fromCallable([this](bool ok) { log.push_back(ok ? "accept true" : "accept false"); });
    }
};

using V = std::vector<std::string>;

// The first row is the good case and the others differ from it in one condition, so a wrong result
// points to a single check. The same column is expected from isReading and isWriting: a refused
// start must leave nothing pending, above all when the loop refuses after the core has recorded
// the operation.
TEST(SocketCore, StartsAreCheckedAndAtMostOneOfAKindIsPending)
{
    unsigned char buffer[8];
    struct Row
    {
        char const* name;
        bool open, listening, loop, loopAccepts;
        unsigned char* buffer;
        unsigned size;
        bool starts;
    } const rows[] = {
        {"connected", true, false, true, true, buffer, 8, true},
        {"closed", false, false, true, true, buffer, 8, false},
        {"listening", true, true, true, true, buffer, 8, false},
        {"no loop", true, false, false, true, buffer, 8, false},
        {"loop refuses", true, false, true, false, buffer, 8, false},
        {"no buffer", true, false, true, true, nullptr, 8, false},
        {"no bytes", true, false, true, true, buffer, 0, false},
    };
    for (auto const& row : rows)
    {
        FakeTransport t;
        t.open = row.open;
        t.listening = row.listening;
        t.loop = row.loop;
        t.loopAccepts = row.loopAccepts;
        Calls calls;
        EXPECT_EQ(row.starts, t.core.startRead(row.buffer, row.size, calls.read())) << row.name;
        EXPECT_EQ(row.starts, t.core.isReading()) << row.name;
        EXPECT_EQ(row.starts, t.core.startWrite(row.buffer, row.size, calls.write())) << row.name;
        EXPECT_EQ(row.starts, t.core.isWriting()) << row.name;
        if (row.starts)
        {
            // The limit is per kind: the read and the write are both pending here, and just a
            // second one of either is refused.
            EXPECT_FALSE(t.core.startRead(buffer, 8, calls.read())) << "a second read";
            EXPECT_FALSE(t.core.startWrite(buffer, 8, calls.write())) << "a second write";
        }
        // Neither a start nor a refusal calls back; a refused caller learns of it from the return
        // value alone.
        EXPECT_TRUE(calls.log.empty());
    }
}

TEST(SocketCore, PartialReadsAndWouldBlockGoOnUntilEveryByteArrived)
{
    FakeTransport t;
    t.incoming = "abcdefghij";
    // The portions 3, 4 and 3 add up to the 10 bytes asked for, and each entry uses up one
    // notification.
    t.receives = {{KlySocketTransport::IoDone, 3}, {KlySocketTransport::IoWouldBlock, 0},
                  {KlySocketTransport::IoDone, 4}, {KlySocketTransport::IoDone, 3}};
    unsigned char buffer[10] = {};
    Calls calls;
    ASSERT_TRUE(t.core.startRead(buffer, 10, calls.read()));
    EXPECT_EQ(1, t.readRequests);
    // Three passes take 3 bytes, none and 4, which makes 7.
    for (int pass = 0; pass < 3; ++pass)
        t.core.onReadable();
    EXPECT_TRUE(calls.log.empty()) << "7 of 10 bytes";
    // One request from the start and one after each of the two partial receives; the would-block
    // counts as a wait instead.
    EXPECT_EQ(3, t.readRequests) << "after each partial receive";
    EXPECT_EQ(1, t.readWaits) << "after the would-block";
    t.core.onReadable();
    EXPECT_EQ(V{"read 10"}, calls.log);
    EXPECT_EQ("abcdefghij", std::string(reinterpret_cast<char*>(buffer), 10));
    EXPECT_FALSE(t.core.isReading());
    // A completed read leaves the connection open for the next one.
    EXPECT_TRUE(t.open);
}

// A read of what has come completes with the first receive that moves
// bytes; would-block waits and a peer close completes it with 0.
TEST(SocketCore, ReadSomeCompletesWithTheFirstBytesThatCame)
{
    FakeTransport t;
    t.incoming = "abcdefghij";
    // A receive that is done with 0 bytes stands for the peer's close.
    t.receives = {{KlySocketTransport::IoWouldBlock, 0}, {KlySocketTransport::IoDone, 3},
                  {KlySocketTransport::IoDone, 0}};
    unsigned char buffer[10] = {};
    Calls calls;
    ASSERT_TRUE(t.core.startReadSome(buffer, 10, calls.read()));
    t.core.onReadable();
    EXPECT_TRUE(calls.log.empty()) << "nothing came yet";
    EXPECT_EQ(1, t.readWaits);
    t.core.onReadable();
    // 3 of 10 bytes are enough here, where startRead would have asked for another pass.
    EXPECT_EQ(V{"read 3"}, calls.log);
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(buffer), 3));
    EXPECT_FALSE(t.core.isReading());
    // The next one meets the peer's close.
    calls.log.clear();
    ASSERT_TRUE(t.core.startReadSome(buffer, 10, calls.read()));
    t.core.onReadable();
    EXPECT_EQ(V{"read 0"}, calls.log) << "the peer closed";
    // The close is the core's doing: a receive of 0 bytes makes it call closeSocket before the
    // callback.
    EXPECT_FALSE(t.open);
}

TEST(SocketCore, PartialWritesGoOnAndANoProgressSendCloses)
{
    FakeTransport t;
    // Sends of 2 and 3 bytes make the 5 of the word, with one wait between them. The array's
    // closing zero is not part of the write.
    t.sends = {{KlySocketTransport::IoDone, 2}, {KlySocketTransport::IoWouldBlock, 0}, {KlySocketTransport::IoDone, 3}};
    unsigned char const data[] = "hello";
    Calls calls;
    ASSERT_TRUE(t.core.startWrite(data, 5, calls.write()));
    t.core.onWritable();
    t.core.onWritable();
    // The wait was counted in the second pass, which moved nothing and left the offset at 2.
    EXPECT_EQ(1, t.writeWaits);
    t.core.onWritable();
    EXPECT_EQ(V{"write 5"}, calls.log);
    EXPECT_EQ("hello", t.sent);

    FakeTransport stalled;
    // One byte goes out, then a send reports success but moves nothing. Asking again could go on
    // forever, so the core ends the write here.
    stalled.sends = {{KlySocketTransport::IoDone, 1}, {KlySocketTransport::IoDone, 0}};
    Calls c2;
    ASSERT_TRUE(stalled.core.startWrite(data, 5, c2.write()));
    stalled.core.onWritable();
    stalled.core.onWritable();
    // The callback gets the 1 byte sent, not the 0 that a failure would report.
    EXPECT_EQ(V{"write 1"}, c2.log);
    EXPECT_FALSE(stalled.open);
}

TEST(SocketCore, PeerCloseEndsTheReadAndThePendingWriteWithWhatMoved)
{
    FakeTransport t;
    t.incoming = "xyz";
    // The read wants 100 bytes, so after 3 it is still pending when the 0 arrives.
    t.receives = {{KlySocketTransport::IoDone, 3}, {KlySocketTransport::IoDone, 0}};
    t.sends = {{KlySocketTransport::IoDone, 4}};
    unsigned char buffer[100];
    unsigned char const data[10] = {};
    Calls calls;
    ASSERT_TRUE(t.core.startRead(buffer, 100, calls.read()));
    ASSERT_TRUE(t.core.startWrite(data, 10, calls.write()));
    t.core.onWritable();  // 4 of 10 out
    t.core.onReadable();  // 3 bytes
    t.core.onReadable();  // the peer closed
    // The read's callback runs first and both get their partial counts, unlike the zeros after an
    // error.
    EXPECT_EQ((V{"read 3", "write 4"}), calls.log);
    EXPECT_FALSE(t.open);
    // A single close ends both operations; the write's callback does not trigger another.
    EXPECT_EQ(1, t.closes);
    EXPECT_FALSE(t.core.hasPending());
}

// Whatever the trigger, a read and a write are both pending and both must end, the read first,
// although the trouble may have come from one side.
TEST(SocketCore, ErrorsCloseAndCallEveryPendingOperationInOrder)
{
    struct Row
    {
        char const* name;
        int trigger;  // 0 receive fails, 1 send fails, 2 loop refuses the next pass, 3 failure notification
    } const rows[] = {{"receive fails", 0}, {"send fails", 1}, {"loop refuses", 2}, {"failure notification", 3}};
    for (auto const& row : rows)
    {
        FakeTransport t;
        t.incoming = "ab";
        // Unless it fails, the receive brings 1 byte of 4, so the core has to ask for another
        // pass. With trigger 2 that request is refused and the read reports 0, not 1.
        t.receives = {{row.trigger == 0 ? KlySocketTransport::IoFailed : KlySocketTransport::IoDone, 1}};
        t.sends = {{KlySocketTransport::IoFailed, 0}};
        unsigned char buffer[4];
        unsigned char const data[4] = {};
        Calls calls;
        ASSERT_TRUE(t.core.startRead(buffer, 4, calls.read()));
        ASSERT_TRUE(t.core.startWrite(data, 4, calls.write()));
        if (row.trigger == 1)
            t.core.onWritable();
        else if (row.trigger == 3)
            t.core.fail();
        else
        {
            // The refusal is switched on after both starts have succeeded; earlier it would have
            // made the starts themselves fail.
            t.loopAccepts = row.trigger != 2;
            t.core.onReadable();
        }
        EXPECT_EQ((V{"read 0", "write 0"}), calls.log) << row.name;
        EXPECT_FALSE(t.open) << row.name;
        EXPECT_FALSE(t.core.hasPending()) << row.name;
    }
}

TEST(SocketCore, CallbackMayStartTheNextOperationOfItsKind)
{
    FakeTransport t;
    t.incoming = "abcd";
    t.receives = {{KlySocketTransport::IoDone, 2}, {KlySocketTransport::IoDone, 2}};
    unsigned char buffer[2];
    std::vector<std::string> got;
    // Defined before first, whose callable captures it by reference and passes it to the next
    // read.
    auto second = KlyFunctor1<void, unsigned int>::fromCallable([&](unsigned n) { got.push_back("second " + std::to_string(n)); });
    auto first = KlyFunctor1<void, unsigned int>::fromCallable([&](unsigned n) {
        got.push_back("first " + std::to_string(n));
        // Works because readStep clears the read and keeps a copy of the callback before calling;
        // otherwise this start would be refused as a second read.
        EXPECT_TRUE(t.core.startRead(buffer, 2, second));
    });
    ASSERT_TRUE(t.core.startRead(buffer, 2, first));
    t.core.onReadable();
    // The new read must survive the return from the callback, so the core may not clear any read
    // state after calling it.
    EXPECT_TRUE(t.core.isReading());
    t.core.onReadable();
    EXPECT_EQ((V{"first 2", "second 2"}), got);
}

TEST(SocketCore, CancelledWriteForgetsItsCallbackAndItsRegistration)
{
    FakeTransport t;
    unsigned char const data[4] = {};
    // Same size and content as data but another address, which shows that the pointer is compared
    // and not the bytes.
    unsigned char const other[4] = {};
    Calls calls;
    ASSERT_TRUE(t.core.startWrite(data, 4, calls.write()));
    EXPECT_FALSE(t.core.cancelWrite(other)) << "another buffer";
    EXPECT_TRUE(t.core.cancelWrite(data));
    // The transport is told once, by the successful cancel; the refused one before it did not
    // reach the transport.
    EXPECT_EQ(1, t.writeDrops);
    EXPECT_FALSE(t.core.isWriting());
    // A failure after the cancel finds nothing pending, so it closes the socket without calling
    // the dropped callback.
    t.core.fail();
    EXPECT_TRUE(calls.log.empty());
    EXPECT_FALSE(t.core.cancelWrite(data)) << "nothing pending";
}

// Each row scripts the answers to the listener's accepts and states what must remain: the
// callbacks made, whether the listener is open, whether the accept is still pending and how often
// it went back to waiting.
TEST(SocketCore, AcceptBookkeeping)
{
    using A = KlySocketTransport;
    struct Row
    {
        char const* name;
        std::deque<KlySocketTransport::Accept> script;
        bool attachOk;
        V calls;
        bool listenerOpen;
        bool stillAccepting;
        int waits;
    } const rows[] = {
        {"taken", {A::Accepted}, true, {"accept true"}, true, false, 0},
        {"taken but not attached", {A::Accepted}, false, {"accept false"}, true, false, 0},
        {"nothing yet, then taken", {A::AcceptLater, A::Accepted}, true, {"accept true"}, true, false, 1},
        {"no resources: the listener stays", {A::AcceptNoResources}, true, {"accept false"}, true, false, 0},
        {"the listener fails", {A::AcceptFailed}, true, {"accept false"}, false, false, 0},
        {"nothing at all", {A::AcceptLater, A::AcceptLater}, true, {}, true, true, 2},
    };
    for (auto const& row : rows)
    {
        FakeTransport listener, target;
        listener.listening = true;
        // A fake transport starts out open, and an accept target has to be closed.
        target.open = false;
        listener.accepts = row.script;
        listener.attachOk = row.attachOk;
        Calls calls;
        ASSERT_TRUE(listener.core.startAccept(target.core, calls.accept())) << row.name;
        EXPECT_FALSE(listener.core.startAccept(target.core, calls.accept())) << "one accept at a time";
        // One notification for each scripted answer. Two times AcceptLater therefore gives two
        // waits, no callback and an accept that is still pending.
        for (size_t i = 0; i < row.script.size(); ++i)
            listener.core.onReadable();
        EXPECT_EQ(row.calls, calls.log) << row.name;
        // Just the failed accept closes the listener; lack of resources and a failed attach end
        // the accept alone.
        EXPECT_EQ(row.listenerOpen, listener.open) << row.name;
        EXPECT_EQ(row.stillAccepting, listener.core.isAccepting()) << row.name;
        EXPECT_EQ(row.waits, listener.readWaits) << row.name;
    }

    FakeTransport listener, open, connected;
    listener.listening = true;
    Calls calls;
    // This transport keeps its default open state, which is why it is refused as a target.
    EXPECT_FALSE(listener.core.startAccept(open.core, calls.accept())) << "the target must be closed";
    EXPECT_FALSE(listener.core.startAccept(listener.core, calls.accept())) << "not into itself";
    connected.open = true;
    FakeTransport target;
    target.open = false;
    // The target is closed and nothing is pending, so the missing listening state is the one
    // reason for the refusal.
    EXPECT_FALSE(connected.core.startAccept(target.core, calls.accept())) << "not listening";
}

} // namespace
