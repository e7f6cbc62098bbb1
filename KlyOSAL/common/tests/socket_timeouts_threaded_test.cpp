// Time limits of the blocking socket operations, on the platform's own
// sockets (POSIX here, Winsock in the Windows build): a silent peer fails the
// read, a peer that never reads fails the write, an unanswered connect fails
// the client open. Both ends are socket services without a work loop.
#include "pd/KlySocketServicePD.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class SocketTimeouts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        ASSERT_TRUE(client.open("127.0.0.1", listener.getLocalPort()));
        ASSERT_TRUE(listener.accept(server));
    }

    KlySocketServicePD listener;
    KlySocketServicePD client;
    KlySocketServicePD server;
};

TEST_F(SocketTimeouts, SilentPeerFailsTheReadAndClosesTheSocket)
{
    server.setTimeouts(200, 0);
    unsigned char buffer[4];
    Clock::time_point start = Clock::now();
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), server.read(buffer, sizeof(buffer)));
    // Not before its limit; the failure itself shows the limit ended it.
    EXPECT_GE(msSince(start), 150);
    EXPECT_FALSE(server.isOpen());
}

TEST_F(SocketTimeouts, BytesWithinTheLimitAreRead)
{
    server.setTimeouts(2000, 2000);
    unsigned char const out[3] = {1, 2, 3};
    ASSERT_EQ(3u, client.write(out, 3));
    unsigned char in[3] = {};
    EXPECT_EQ(3u, server.read(in, 3));
    EXPECT_EQ(3, in[2]);
    EXPECT_TRUE(server.isOpen());
}

TEST_F(SocketTimeouts, PeerThatNeverReadsFailsTheWrite)
{
    server.setTimeouts(0, 200);
    std::vector<unsigned char> big(64u * 1024u * 1024u, 0x5A);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed),
              server.write(big.data(), static_cast<unsigned>(big.size())));
    // The buffers fill at once; then the write waits its limit out.
    EXPECT_GE(msSince(start), 150);
    EXPECT_FALSE(server.isOpen());
}

TEST_F(SocketTimeouts, NoLimitByDefault)
{
    // Without limits a read waits for the peer: here the peer writes first.
    unsigned char const out[1] = {9};
    ASSERT_EQ(1u, client.write(out, 1));
    unsigned char in[1] = {};
    EXPECT_EQ(1u, server.read(in, 1));
    EXPECT_EQ(9, in[0]);
}

TEST(SocketConnectTimeout, UnansweredConnectFailsTheClientOpen)
{
    // A listener whose accept queue (64 waiting) is full leaves further connects
    // unanswered on Linux; other stacks may refuse them at once instead.
    KlySocketServicePD listener;
    ASSERT_TRUE(listener.open(0, "127.0.0.1"));
    unsigned short port = listener.getLocalPort();
    std::vector<KlySocketServicePD*> fillers;
    bool stalled = false;
    for (int i = 0; i < 256 && !stalled; ++i)
    {
        KlySocketServicePD* s = new KlySocketServicePD();
        s->setTimeouts(0, 300);
        Clock::time_point start = Clock::now();
        bool ok = s->open("127.0.0.1", port);
        long elapsed = msSince(start);
        if (!ok)
        {
            // A refusal comes at once; an unanswered connect waits its limit.
            stalled = elapsed >= 250;
            delete s;
            if (!stalled)
                break;
        }
        else
            fillers.push_back(s);
    }
    for (KlySocketServicePD* s : fillers)
        delete s;
#if defined(_WIN32)
    if (!stalled)
        GTEST_SKIP() << "this stack refuses connects to a full accept queue at once";
#endif
    EXPECT_TRUE(stalled);
}

} // namespace
