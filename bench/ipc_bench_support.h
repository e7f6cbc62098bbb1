#ifndef KLY_IPC_BENCH_SUPPORT_H
#define KLY_IPC_BENCH_SUPPORT_H

// Loopback helpers of the IPC benchmarks: running a function on a loop,
// framing a message, a blocking client of a listener on a loop, and a raw
// socket peer that answers fixed-size requests (the baseline).
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "pd/KlySocketServicePD.h"
#include "workloop/KlyFunctorTask.h"
#include "workloop/KlyWorkLoop.h"

namespace {

template <typename F>
void onLoop(KlyWorkLoop& loop, F f)
{
    // Done once the loop has finished with the task (its finished call), so
    // the task may go then.
    std::atomic<bool> done{false};
    kly::KlyFunctorTask task(KlyFunctor0<void>::fromCallable([&] { f(); }),
                             KlyFunctor0<void>::fromCallable([&done] { done = true; }));
    loop.PerformTask(&task, 16);
    while (!done)
        std::this_thread::yield();
}

std::string frameOf(google::protobuf::MessageLite const& m)
{
    std::string body = m.SerializeAsString();
    uint32_t n = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<char const*>(&n), 4) + body;
}

// A blocking loopback client of a listener on the loop; the accepted socket
// goes to accept.
template <typename A>
void connectClient(KlyWorkLoop& loop, KlySocketServicePD& listener, KlySocketServicePD& client, A accept)
{
    client.setTimeouts(5000, 5000);
    client.open("127.0.0.1", listener.getLocalPort());
    client.setNoDelay(true);
    std::atomic<bool> done{false};
    KlySocketServicePD* server = new KlySocketServicePD();
    onLoop(loop, [&] {
        listener.accept(*server, KlyFunctor1<void, bool>::fromCallable([&, server](bool) {
            server->setNoDelay(true);
            accept(server);
            done = true;
        }));
    });
    while (!done)
        std::this_thread::yield();
}

// The raw peer's socket calls: the C library's on POSIX, Winsock's on
// Windows (started here; the socket service starts its own).
#if defined(_WIN32)
typedef SOCKET RawSocket;
typedef int RawLength;
inline long rawRead(RawSocket s, char* p, size_t n) { return recv(s, p, static_cast<int>(n), 0); }
inline long rawWrite(RawSocket s, char const* p, size_t n) { return send(s, p, static_cast<int>(n), 0); }
inline void rawClose(RawSocket s) { closesocket(s); }
inline void rawStart()
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
}
#else
typedef int RawSocket;
typedef socklen_t RawLength;
inline long rawRead(RawSocket s, char* p, size_t n) { return static_cast<long>(read(s, p, n)); }
inline long rawWrite(RawSocket s, char const* p, size_t n) { return static_cast<long>(write(s, p, n)); }
inline void rawClose(RawSocket s) { close(s); }
inline void rawStart() {}
#endif

// A raw loopback peer that answers every request of reqSize bytes with
// replySize bytes.
struct RawPeer
{
    RawSocket client;
    std::thread thread;
    RawPeer(size_t reqSize, size_t replySize)
    {
        rawStart();
        RawSocket listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        RawLength len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        RawSocket server = accept(listener, nullptr, nullptr);
        rawClose(listener);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, reinterpret_cast<char const*>(&one), sizeof(one));
        setsockopt(server, IPPROTO_TCP, 1, reinterpret_cast<char const*>(&one), sizeof(one));
        thread = std::thread([server, reqSize, replySize] {
            std::vector<char> req(reqSize), reply(replySize, 'r');
            for (;;)
            {
                size_t got = 0;
                while (got < reqSize)
                {
                    long n = rawRead(server, req.data() + got, reqSize - got);
                    if (n <= 0)
                    {
                        rawClose(server);
                        return;
                    }
                    got += static_cast<size_t>(n);
                }
                if (rawWrite(server, reply.data(), replySize) != static_cast<long>(replySize))
                    return;
            }
        });
    }
    ~RawPeer()
    {
        rawClose(client);
        thread.join();
    }
    void exchange(std::vector<char> const& req, std::vector<char>& reply)
    {
        if (rawWrite(client, req.data(), req.size()) != static_cast<long>(req.size()))
            return;
        size_t got = 0;
        while (got < reply.size())
        {
            long n = rawRead(client, reply.data() + got, reply.size() - got);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
    }
};

} // namespace

#endif
