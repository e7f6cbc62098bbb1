// Device-build socket behaviour that needs the BSD socket calls as a peer:
// connection resets, accept failures and SIGPIPE.
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

using klyloop::runOnLoop;
using klyloop::Journal;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

typedef KlyFunctor1<void, unsigned int> CountDone;
typedef KlyFunctor1<void, bool> AcceptDone;

// A plain BSD client socket, connected to 127.0.0.1:port.
int rawClient(unsigned short port, bool connectNow = true)
{
    // Returns -1 on failure. With connectNow false the socket comes back unconnected for a later
    // connectRaw; the caller closes it in either case.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || !connectNow)
        return fd;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects an existing socket, so that no new descriptor is needed here; port is in host byte
// order.
bool connectRaw(int fd, unsigned short port)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Closing with a zero linger time resets the connection.
void resetAndClose(int fd)
{
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

class PosixSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("PosixSocket@KLY"));
        ASSERT_TRUE(listener.setWorkloop(loop));
        // Port 0 lets the system pick a free one, so the number is read back only after open.
        ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        port = listener.getLocalPort();
    }
    void TearDown() override
    {
        // The sockets are closed on the loop's thread, which has to happen while the loop still
        // runs, before Shutdown.
        runOnLoop(loop, [&] {
            server.close();
            listener.close();
        });
        loop.Shutdown();
    }
    // True means that the accept was started on the loop's thread, not that a connection came: the
    // outcome is added to journal later as "accept" or "accept failed". journal is captured by
    // reference and has to outlive that callback.
    bool acceptAsync(Journal& journal)
    {
        auto done = AcceptDone::fromCallable([&journal](bool ok) { journal.add(ok ? "accept" : "accept failed"); });
        bool started = false;
        return runOnLoop(loop, [&] { started = listener.accept(server, done); }) && started;
    }

    // Declared first and so destroyed last, after the two sockets that work on it.
    KlyWorkLoop loop;
    KlySocketServicePD listener;
    KlySocketServicePD server;
    unsigned short port = 0;
};

TEST_F(PosixSocket, ResetWithReadAndWritePendingReportsReadThenWrite)
{
    Watchdog dog(60);
    Journal accepted;
    ASSERT_TRUE(acceptAsync(accepted));
    int peer = rawClient(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(accepted.waitFor(1));

    Journal journal;
    unsigned char in[16];
    // 32 MiB is more than the socket buffers take while the peer reads nothing, so the write stays
    // pending. Both buffers are handed over by pointer and must live until the callbacks have run.
    std::vector<unsigned char> out(32 * 1024 * 1024, 0x33);
    auto readDone = CountDone::fromCallable([&journal](unsigned n) { journal.add("read " + std::to_string(n)); });
    auto writeDone = CountDone::fromCallable([&journal](unsigned n) { journal.add("write " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(server.read(in, sizeof(in), readDone));
        ASSERT_TRUE(server.write(out.data(), static_cast<unsigned>(out.size()), writeDone));
    }));
    klyloop::sleepMs(100); // the write fills the buffers and waits
    EXPECT_TRUE(journal.entries().empty());
    resetAndClose(peer);
    ASSERT_TRUE(journal.waitFor(2));
    // The reset is reported as 0 to both callbacks, read first, even though part of the data had
    // already gone into the buffers.
    EXPECT_EQ((std::vector<std::string>{"read 0", "write 0"}), journal.entries());
    bool open = true;
    ASSERT_TRUE(runOnLoop(loop, [&] { open = server.isOpen(); }));
    EXPECT_FALSE(open);
}

TEST_F(PosixSocket, PeerClosingItsSideEndsThePendingWriteToo)
{
    Watchdog dog(60);
    Journal accepted;
    ASSERT_TRUE(acceptAsync(accepted));
    int peer = rawClient(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(accepted.waitFor(1));

    Journal journal;
    unsigned char in[16];
    std::vector<unsigned char> out(32 * 1024 * 1024, 0x34);
    auto readDone = CountDone::fromCallable([&journal](unsigned n) { journal.add("read " + std::to_string(n)); });
    auto writeDone = CountDone::fromCallable([&journal](unsigned n) { journal.add("write " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(server.read(in, sizeof(in), readDone));
        ASSERT_TRUE(server.write(out.data(), static_cast<unsigned>(out.size()), writeDone));
    }));
    klyloop::sleepMs(100);
    shutdown(peer, SHUT_WR); // end of file for the server, no reset
    ASSERT_TRUE(journal.waitFor(2));
    std::vector<std::string> entries = journal.entries();
    EXPECT_EQ("read 0", entries[0]);
    // find gives 0 only when the entry starts with the text; the count itself depends on the
    // buffer sizes and is only bounded by the next two checks.
    EXPECT_EQ(0u, entries[1].find("write "));
    EXPECT_NE("write " + std::to_string(out.size()), entries[1]);
    EXPECT_NE("write 0", entries[1]); // part of it was sent
    close(peer);
}

TEST_F(PosixSocket, FailedAcceptOfOneConnectionKeepsTheListener)
{
    Watchdog dog(60);
    // Created before the limit is lowered, because socket would fail with EMFILE afterwards.
    int peer = rawClient(port, false);
    ASSERT_GE(peer, 0);
    // The next descriptor number is the limit: accept gets EMFILE.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit tight = saved;
    // dup returned the lowest free number, so the numbers below it are taken. If it was 12, a
    // limit of 12 allows 0 to 11 and the next descriptor is refused.
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    ASSERT_TRUE(connectRaw(peer, port)); // waits in the backlog

    Journal journal;
    // The outcome is kept in flags and asserted only after the limit is restored, since an
    // assertion failing here would leave the process with the low limit.
    bool started = acceptAsync(journal);
    bool refused = started && journal.waitFor(1);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(refused);
    EXPECT_EQ((std::vector<std::string>{"accept failed"}), journal.entries());
    bool listening = false;
    ASSERT_TRUE(runOnLoop(loop, [&] { listening = listener.isListening() && listener.isOpen(); }));
    EXPECT_TRUE(listening);
    // With descriptors to spare the waiting connection is taken.
    ASSERT_TRUE(acceptAsync(journal));
    // The journal still holds the first entry, so the second accept makes two.
    ASSERT_TRUE(journal.waitFor(2));
    EXPECT_EQ("accept", journal.entries()[1]);
    close(peer);
}

TEST_F(PosixSocket, WritingToAClosedConnectionFailsWithoutSigpipe)
{
    Watchdog dog(60);
    struct sigaction current;
    // With a null new action sigaction only reads the current one.
    ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
    EXPECT_EQ(SIG_IGN, current.sa_handler);

    // Blocking use on the test thread: an object without a work loop.
    KlySocketServicePD plainListener, plainServer;
    ASSERT_TRUE(plainListener.open(0, "127.0.0.1"));
    int peer = rawClient(plainListener.getLocalPort());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(plainListener.accept(plainServer));
    resetAndClose(peer);
    klyloop::sleepMs(20);
    std::vector<unsigned char> data(64 * 1024, 1);
    unsigned result = 0;
    // The first writes may still succeed before the error shows, so writing goes on until the
    // object closes itself, for at most 100 rounds; result keeps the value of the last write.
    for (int i = 0; i < 100 && plainServer.isOpen(); ++i)
        result = plainServer.write(data.data(), static_cast<unsigned>(data.size()));
    EXPECT_EQ(KlySocketServicePD::Failed, result);
    EXPECT_FALSE(plainServer.isOpen());
}

} // namespace
