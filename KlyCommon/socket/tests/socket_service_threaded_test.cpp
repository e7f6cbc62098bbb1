// The socket service and its output stream over loopback connections
// (127.0.0.1 only, free ports from open(0)). Asynchronous operations run on
// a work loop thread; the peers use the blocking forms on the test thread.
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "socket/KlySocketServiceOStream.h"

#include "KlyTestMemory.h"
#include "container/KlyString.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using klyloop::runOnLoop;
using klyloop::Journal;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

typedef KlyFunctor1<void, unsigned int> CountDone;
typedef KlyFunctor1<void, bool> AcceptDone;

char const* const Loopback = "127.0.0.1";

// A listening socket on a loop with one connected pair: server (accepted,
// on the loop) and client (blocking, on the test thread).
class LoopbackPair : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("SocketTest@KLY"));
        ASSERT_TRUE(listener.setWorkloop(loop));
        ASSERT_TRUE(listener.open(0, Loopback));
        port = listener.getLocalPort();
        ASSERT_NE(0, port);
    }
    void TearDown() override
    {
        runOnLoop(loop, [&] {
            server.close();
            listener.close();
        });
        loop.Shutdown();
    }

    // Accepts one connection asynchronously while the client connects.
    void connectPair()
    {
        Signal accepted;
        bool result = false;
        auto done = AcceptDone::fromCallable([&](bool ok) {
            result = ok;
            accepted.raise();
        });
        ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(listener.accept(server, done)); }));
        ASSERT_TRUE(client.open(Loopback, port));
        ASSERT_TRUE(accepted.wait());
        ASSERT_TRUE(result);
        ASSERT_EQ(&loop, server.getWorkloop());
    }

    KlyWorkLoop loop;
    KlySocketServicePD listener;
    KlySocketServicePD server;
    KlySocketServicePD client;
    unsigned short port = 0;
};

TEST(SocketService, ConnectWithNobodyListeningFailsAndStaysClosed)
{
    Watchdog dog;
    unsigned short port;
    {
        KlySocketServicePD probe;
        ASSERT_TRUE(probe.open(0, Loopback));
        port = probe.getLocalPort();
    }
    KlySocketServicePD client;
    EXPECT_FALSE(client.open(Loopback, port));
    EXPECT_FALSE(client.isOpen());
    EXPECT_FALSE(client.open("not an address", port));
    EXPECT_FALSE(client.open("localhost", port)); // host names are not resolved
    unsigned char b = 0;
    EXPECT_EQ(KlySocketServicePD::Failed, client.read(&b, 1));
    EXPECT_EQ(KlySocketServicePD::Failed, client.write(&b, 1));
    EXPECT_FALSE(client.setNoDelay(true));
}

TEST(SocketService, BlockingPairMovesBytesBothWays)
{
    Watchdog dog;
    KlySocketServicePD listener, server, client;
    ASSERT_TRUE(listener.open(0, Loopback));
    EXPECT_FALSE(listener.open(0, Loopback)); // already open
    EXPECT_FALSE(listener.setNoDelay(true));  // listening
    unsigned short port = listener.getLocalPort();
    std::thread peer([&] {
        kly::container::String address(Loopback);
        ASSERT_TRUE(client.open(address, port));
        EXPECT_TRUE(client.setNoDelay(true));
        unsigned char hello[5] = {'h', 'e', 'l', 'l', 'o'};
        EXPECT_EQ(5u, client.write(hello, 5));
        unsigned char answer[3];
        EXPECT_EQ(3u, client.read(answer, 3));
        EXPECT_EQ(0, memcmp(answer, "abc", 3));
        client.close();
    });
    ASSERT_TRUE(listener.accept(server));
    EXPECT_FALSE(server.isListening());
    unsigned char got[5];
    EXPECT_EQ(5u, server.read(got, 5));
    EXPECT_EQ(0, memcmp(got, "hello", 5));
    EXPECT_EQ(3u, server.write(reinterpret_cast<unsigned char const*>("abc"), 3));
    peer.join();
    // The peer has closed: a blocking read fails and closes this side too.
    EXPECT_EQ(KlySocketServicePD::Failed, server.read(got, 1));
    EXPECT_FALSE(server.isOpen());
}

TEST_F(LoopbackPair, ReadOfHundredWhenPeerSendsThirtyAndCloses)
{
    Watchdog dog;
    connectPair();
    unsigned char buffer[100];
    Journal journal;
    bool openInCallback = true;
    auto done = CountDone::fromCallable([&](unsigned n) {
        openInCallback = server.isOpen();
        journal.add("read " + std::to_string(n));
    });
    ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(server.read(buffer, 100, done)); }));
    std::vector<unsigned char> thirty(30, 0x5A);
    ASSERT_EQ(30u, client.write(thirty.data(), 30));
    client.close();
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ((std::vector<std::string>{"read 30"}), journal.entries());
    EXPECT_FALSE(openInCallback);
    EXPECT_EQ(0x5A, buffer[29]);
}

TEST_F(LoopbackPair, SecondReadIsRefusedAndTheFirstCompletes)
{
    Watchdog dog;
    connectPair();
    unsigned char first[4], second[4];
    Journal journal;
    auto done = CountDone::fromCallable([&](unsigned n) { journal.add("first " + std::to_string(n)); });
    auto other = CountDone::fromCallable([&](unsigned n) { journal.add("second " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        EXPECT_TRUE(server.read(first, 4, done));
        EXPECT_FALSE(server.read(second, 4, other));
        EXPECT_FALSE(server.read(nullptr, 4, other));
        EXPECT_FALSE(server.read(second, 0, other));
    }));
    ASSERT_EQ(4u, client.write(reinterpret_cast<unsigned char const*>("wxyz"), 4));
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ((std::vector<std::string>{"first 4"}), journal.entries());
    EXPECT_EQ(0, memcmp(first, "wxyz", 4));
}

TEST_F(LoopbackPair, CallbackMayStartTheNextReadOfItsKind)
{
    Watchdog dog;
    connectPair();
    struct State
    {
        KlySocketServicePD* server;
        unsigned char buffer[8];
        Journal journal;
        int reads = 0;
        CountDone done;
    } st;
    st.server = &server;
    State* p = &st;
    st.done = CountDone::fromCallable([p](unsigned n) {
        p->journal.add(std::string(reinterpret_cast<char*>(p->buffer), n));
        if (++p->reads < 3)
        {
            EXPECT_TRUE(p->server->read(p->buffer, 2, p->done));
        }
    });
    ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(server.read(st.buffer, 2, st.done)); }));
    ASSERT_EQ(6u, client.write(reinterpret_cast<unsigned char const*>("aabbcc"), 6));
    Journal& journal = st.journal;
    ASSERT_TRUE(journal.waitFor(3));
    EXPECT_EQ((std::vector<std::string>{"aa", "bb", "cc"}), journal.entries());
}

TEST_F(LoopbackPair, CloseWithAnAcceptPendingCallsNothing)
{
    Watchdog dog;
    Journal journal;
    KlySocketServicePD target;
    auto done = AcceptDone::fromCallable([&](bool ok) { journal.add(ok ? "accepted" : "failed"); });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(listener.accept(target, done));
        EXPECT_FALSE(listener.accept(target, done)); // one pending at a time
        listener.close();
    }));
    EXPECT_FALSE(client.open(Loopback, port));
    // Let the loop run a few passes.
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    klyloop::sleepMs(50);
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(target.isOpen());
    // The closed object can listen again.
    ASSERT_TRUE(runOnLoop(loop, [&] { EXPECT_TRUE(listener.open(0, Loopback)); }));
    EXPECT_TRUE(listener.isListening());
}

TEST_F(LoopbackPair, PeerThatNeverReadsDoesNotStallTheLoop)
{
    Watchdog dog(60);
    connectPair();
    // Far more than the kernel buffers hold: the write cannot complete
    // while the peer does not read.
    std::vector<unsigned char> big(64 * 1024 * 1024, 0x11);
    Journal journal;
    auto done = CountDone::fromCallable([&](unsigned n) { journal.add("write " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(server.write(big.data(), static_cast<unsigned>(big.size()), done)); }));
    klyloop::sleepMs(100);
    // Other work of the loop goes on meanwhile, posted and delayed alike.
    std::atomic<int> ran(0);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(runOnLoop(loop, [&] { ++ran; }, 2000));
    Signal delayed;
    klyloop::FunctionTask later([&] { delayed.raise(); });
    loop.PerformTaskDelayed(&later, 20, 16);
    EXPECT_TRUE(delayed.wait(1, 2000));
    EXPECT_EQ(20, ran.load());
    EXPECT_TRUE(journal.entries().empty());
    // The peer goes away: the write ends with what was sent so far or 0.
    client.close();
    ASSERT_TRUE(journal.waitFor(1, 20000));
    std::string entry = journal.entries()[0];
    EXPECT_NE("write " + std::to_string(big.size()), entry);
    ASSERT_TRUE(runOnLoop(loop, [] {})); // the loop is done with `later`
}

TEST_F(LoopbackPair, AcceptedConnectionMovesToAnotherLoop)
{
    Watchdog dog;
    connectPair();
    KlyWorkLoop other;
    ASSERT_TRUE(other.Run("Moved@KLY"));
    KlySocketServicePD unused;
    EXPECT_TRUE(unused.setWorkloop(loop));
    EXPECT_FALSE(unused.setWorkloop(other)); // a closed object keeps its loop
    unsigned char buffer[4];
    Journal journal;
    std::thread::id readOn;
    auto done = CountDone::fromCallable([&](unsigned n) {
        readOn = std::this_thread::get_id();
        journal.add("read " + std::to_string(n));
    });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(server.read(buffer, 4, done));
        EXPECT_FALSE(server.setWorkloop(other)); // a read is pending
        server.close();
    }));
    client.close();
    connectPair();
    std::thread::id otherThread;
    ASSERT_TRUE(runOnLoop(other, [&] { otherThread = std::this_thread::get_id(); }));
    ASSERT_TRUE(runOnLoop(loop, [&] { EXPECT_TRUE(server.setWorkloop(other)); }));
    EXPECT_EQ(&other, server.getWorkloop());
    ASSERT_TRUE(runOnLoop(other, [&] { ASSERT_TRUE(server.read(buffer, 4, done)); }));
    ASSERT_EQ(4u, client.write(reinterpret_cast<unsigned char const*>("move"), 4));
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ(otherThread, readOn);
    ASSERT_TRUE(runOnLoop(other, [&] { server.close(); }));
    other.Shutdown();
}

// The read's callback destroys the socket while a write is pending (the
// mapper's services free a finished client's socket from that callback).
// The socket lives in a buffer of the test, filled with a pattern right
// after the destructor, so a step that touched the object afterwards would
// follow wild pointers and crash, sanitizer or not.
TEST_F(LoopbackPair, ReadCallbackMayDestroyTheSocketWhileAWriteIsPending)
{
    Watchdog dog;
    alignas(KlySocketServicePD) static unsigned char storage[sizeof(KlySocketServicePD)];
    KlySocketServicePD* victim = new (storage) KlySocketServicePD;
    Signal accepted;
    auto acceptDone = AcceptDone::fromCallable([&](bool ok) {
        EXPECT_TRUE(ok);
        accepted.raise();
    });
    ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(listener.accept(*victim, acceptDone)); }));
    ASSERT_TRUE(client.open(Loopback, port));
    ASSERT_TRUE(accepted.wait());
    // More than the connection buffers take while the client reads nothing.
    std::vector<unsigned char> big(32u << 20, 0x11);
    unsigned char one = 0;
    Journal journal;
    auto written = CountDone::fromCallable([&](unsigned n) { journal.add("write " + std::to_string(n)); });
    auto read = CountDone::fromCallable([&](unsigned n) {
        journal.add("read " + std::to_string(n));
        victim->~KlySocketServicePD();
        memset(storage, 0xA5, sizeof(storage));
        journal.add("destroyed");
    });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(victim->write(big.data(), static_cast<unsigned>(big.size()), written));
        ASSERT_TRUE(victim->read(&one, 1, read));
    }));
    unsigned char ping = 'p';
    ASSERT_EQ(1u, client.write(&ping, 1));
    ASSERT_TRUE(journal.waitFor(2));
    // The loop goes on serving: a task after the step still runs.
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    std::vector<std::string> entries = journal.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ("read 1", entries[0]);
    EXPECT_EQ("destroyed", entries.back());
    client.close();
}

TEST_F(LoopbackPair, OutputStreamMovesTenMegabytesAsynchronously)
{
    Watchdog dog(120);
    connectPair();
#if defined(_WIN32)
    // Every chunk takes one loop pass, and under wine a pass costs about two
    // milliseconds of event waits and select calls: the emulated build moves
    // a quarter of a megabyte.
    unsigned const total = 256 * 1024;
#else
    unsigned const total = 10 * 1024 * 1024;
#endif
    // Balances are taken inside loop tasks: each then counts the entry of
    // the task running. An entry of the socket's own event task may be
    // queued at the first look and gone at the last, never the other way.
    std::unique_ptr<klytest::MemoryBalance> balance;
    KlySocketServiceOStream* stream = nullptr;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        balance.reset(new klytest::MemoryBalance);
        stream = new KlySocketServiceOStream(server, false, total);
        std::vector<unsigned char> piece(4093);
        unsigned offset = 0;
        while (offset < total)
        {
            unsigned n = std::min<unsigned>(static_cast<unsigned>(piece.size()), total - offset);
            for (unsigned i = 0; i < n; ++i)
                piece[i] = static_cast<unsigned char>((offset + i) * 7u);
            ASSERT_TRUE(stream->write(piece.data(), n));
            offset += n;
        }
        EXPECT_FALSE(stream->write(piece.data(), 1)); // the limit is reached
        EXPECT_TRUE(stream->flush());
    }));
    std::vector<unsigned char> got(total);
    ASSERT_EQ(total, client.read(got.data(), total));
    unsigned bad = 0;
    for (unsigned i = 0; i < total; ++i)
        bad += got[i] != static_cast<unsigned char>(i * 7u);
    EXPECT_EQ(0u, bad);
    // The last chunk's completion has run once the loop gets to it.
    for (int i = 0; i < 100; ++i)
    {
        bool idle = false;
        ASSERT_TRUE(runOnLoop(loop, [&] { idle = !stream->isSending() && stream->getBytesWaiting() == 0; }));
        if (idle)
            break;
        klyloop::sleepMs(10);
    }
    ASSERT_TRUE(runOnLoop(loop, [&] {
        EXPECT_EQ(0u, stream->getBytesWaiting());
        delete stream;
        EXPECT_LE(balance->leaked(), 0);
    }));
}

TEST_F(LoopbackPair, OutputStreamDestroyedWhileSendingCancelsItsWrite)
{
    Watchdog dog;
    connectPair();
    std::unique_ptr<klytest::MemoryBalance> balance;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        balance.reset(new klytest::MemoryBalance);
        KlySocketServiceOStream stream(server, false, 1000);
        unsigned char data[100] = {0};
        ASSERT_TRUE(stream.write(data, 100));
        ASSERT_TRUE(stream.flush());
        EXPECT_TRUE(stream.isSending());
    }));
    // The pending write was forgotten with the stream: the socket takes a
    // new one, and nothing touches the freed chunk.
    Journal journal;
    unsigned char data[3] = {'e', 'n', 'd'};
    auto done = CountDone::fromCallable([&](unsigned n) { journal.add("write " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] { EXPECT_TRUE(server.write(data, 3, done)); }));
    ASSERT_TRUE(journal.waitFor(1));
    EXPECT_EQ((std::vector<std::string>{"write 3"}), journal.entries());
    unsigned char got[3];
    ASSERT_EQ(3u, client.read(got, 3));
    EXPECT_EQ(0, memcmp(got, "end", 3));
    ASSERT_TRUE(runOnLoop(loop, [&] { EXPECT_LE(balance->leaked(), 0); }));
}

TEST_F(LoopbackPair, BlockingOutputStreamHonoursItsLimit)
{
    Watchdog dog;
    connectPair();
    KlySocketServiceOStream stream(server, true, 100);
    std::vector<unsigned char> sixty(60, 'a'), fifty(50, 'b');
    EXPECT_TRUE(stream.write(nullptr, 0));
    EXPECT_TRUE(stream.write(sixty.data(), 60));
    EXPECT_FALSE(stream.write(fifty.data(), 50));
    EXPECT_EQ(60u, stream.getBytesWaiting());
    EXPECT_TRUE(stream.flush()); // blocking: on this thread, the loop idles
    EXPECT_EQ(0u, stream.getBytesWaiting());
    EXPECT_TRUE(stream.write(sixty.data(), 60));
    EXPECT_FALSE(stream.write(fifty.data(), 50)); // 60 are waiting again
    EXPECT_TRUE(stream.flush());
    EXPECT_TRUE(stream.write(fifty.data(), 50));
    EXPECT_TRUE(stream.flush());
    std::vector<unsigned char> got(170);
    ASSERT_EQ(170u, client.read(got.data(), 170));
    EXPECT_EQ(std::string(120, 'a') + std::string(50, 'b'), std::string(got.begin(), got.end()));
}

TEST(SocketServiceOStream, ChunksCarryTheDataOfOneChunkEach)
{
    KlySocketServicePD unconnected;
    klytest::MemoryBalance balance;
    long long oneChunk;
    {
        KlySocketServiceOStream stream(unconnected, false, 1000);
        std::vector<unsigned char> data(KlySocketServiceOStream::ChunkData, 1);
        ASSERT_TRUE(stream.write(data.data(), static_cast<unsigned>(data.size())));
        oneChunk = balance.leaked();
        EXPECT_GT(oneChunk, 0);
        ASSERT_TRUE(stream.write(data.data(), 1));
        EXPECT_EQ(2 * oneChunk, balance.leaked());
        // The flush cannot start on a closed socket: everything is dropped.
        EXPECT_FALSE(stream.flush());
        EXPECT_EQ(0u, stream.getBytesWaiting());
        EXPECT_EQ(0, balance.leaked());
        EXPECT_FALSE(stream.flush()); // nothing waits
    }
    {
        KlySocketServiceOStream stream(unconnected, true, 100000);
        std::vector<unsigned char> data(KlySocketServiceOStream::ChunkData + 1, 2);
        ASSERT_TRUE(stream.write(data.data(), static_cast<unsigned>(data.size())));
        EXPECT_EQ(2 * oneChunk, balance.leaked());
        {
            klytest::FailAfter fail(0);
            EXPECT_FALSE(stream.write(data.data(), static_cast<unsigned>(data.size())));
        }
        EXPECT_EQ(data.size(), stream.getBytesWaiting());
        EXPECT_FALSE(stream.flush()); // the blocking write fails
        EXPECT_EQ(0u, stream.getBytesWaiting());
    }
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
