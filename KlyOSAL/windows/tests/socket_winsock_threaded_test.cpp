// Winsock-specific behaviour of the socket service with a raw Winsock peer:
// the peer resets the connection while a read and a write are pending.
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>
#include <vector>

using klyloop::runOnLoop;
using klyloop::Journal;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

// Both operations have to be pending when the reset comes: the peer sends nothing, so the read
// waits, and reads nothing, so the large write cannot finish.
TEST(WinsockSocketService, ResetWithReadAndWritePendingReportsReadThenWrite)
{
    Watchdog dog(90);
    WSADATA data;
    // The peer calls Winsock directly, so the test starts it itself and pairs this with WSACleanup
    // at the end.
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Winsock@KLY"));
    KlySocketServicePD listener, server;
    ASSERT_TRUE(listener.setWorkloop(loop));
    // Port 0 lets the system choose a free port, which getLocalPort gives to the peer below.
    ASSERT_TRUE(listener.open(0, "127.0.0.1"));
    Journal accepted;
    auto acceptDone = KlyFunctor1<void, bool>::fromCallable([&accepted](bool ok) { accepted.add(ok ? "ok" : "no"); });
    ASSERT_TRUE(runOnLoop(loop, [&] { ASSERT_TRUE(listener.accept(server, acceptDone)); }));

    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, peer);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listener.getLocalPort());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(peer, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    ASSERT_TRUE(accepted.waitFor(1));
    ASSERT_EQ("ok", accepted.entries()[0]);

    Journal journal;
    unsigned char in[16];
    // 32 MiB, 33554432 bytes, is meant to exceed what the socket buffers take in.
    std::vector<unsigned char> out(32 * 1024 * 1024, 0x44);
    auto readDone = KlyFunctor1<void, unsigned int>::fromCallable([&journal](unsigned n) { journal.add("read " + std::to_string(n)); });
    auto writeDone = KlyFunctor1<void, unsigned int>::fromCallable([&journal](unsigned n) { journal.add("write " + std::to_string(n)); });
    ASSERT_TRUE(runOnLoop(loop, [&] {
        ASSERT_TRUE(server.read(in, sizeof(in), readDone));
        ASSERT_TRUE(server.write(out.data(), static_cast<unsigned>(out.size()), writeDone));
    }));
    klyloop::sleepMs(200);
    // An empty journal shows that neither operation has completed before the reset.
    EXPECT_TRUE(journal.entries().empty());
    struct linger l;
    // Lingering switched on with a time of 0 makes closesocket reset the connection instead of
    // closing it in order.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<char const*>(&l), sizeof(l));
    closesocket(peer);
    bool both = journal.waitFor(2, 20000);
    ASSERT_TRUE(both);
    // A reset ends both with 0 through the error path; a peer that closed
    // ends the read with 0 and the write with what was sent so far.
    std::vector<std::string> entries = journal.entries();
    EXPECT_EQ("read 0", entries[0]);
    // Only the prefix is fixed, as the count may vary; the next check rules out the full size.
    EXPECT_EQ(0u, entries[1].find("write "));
    EXPECT_NE("write " + std::to_string(out.size()), entries[1]);
    ASSERT_TRUE(runOnLoop(loop, [&] {
        EXPECT_FALSE(server.isOpen());
        listener.close();
    }));
    loop.Shutdown();
    WSACleanup();
}

} // namespace
