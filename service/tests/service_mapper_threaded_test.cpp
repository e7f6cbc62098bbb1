// The service mapper on a running main loop with real loopback clients: the
// id allocation table, handler replacement, own-loop groups, the sockets it
// still holds when it goes, and the connections that wait for their id side
// by side (each with its own deadline, at most a fixed number at once).
#include "KlyServiceMapperImpl.h"

#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using klyloop::runOnLoop;

namespace {

unsigned long threadNumber()
{
#if defined(_WIN32)
    return GetCurrentThreadId();
#else
    return static_cast<unsigned long>(syscall(SYS_gettid));
#endif
}

std::string threadName()
{
#if defined(_WIN32)
    return "Services@KLY";  // the Windows build names no threads
#else
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
#endif
}

struct Served
{
    std::mutex mutex;
    std::vector<unsigned long> threads;
    std::vector<std::string> names;
    std::vector<KlySocketServicePD*> sockets;
    std::atomic<int> count{0};
    int tag = 0;

    void add(KlySocketServicePD* s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(threadNumber());
        names.push_back(threadName());
        sockets.push_back(s);
        ++count;
    }
};

bool waitCount(std::atomic<int>& c, int n, int ms = 10000)
{
    for (int i = 0; i < ms / 5 && c.load() < n; ++i)
        klyloop::sleepMs(5);
    return c.load() >= n;
}

// Waits (at most ms) until the condition holds.
template <typename F>
bool waitUntil(F const& condition, int ms = 10000)
{
    for (int i = 0; i < ms / 5 && !condition(); ++i)
        klyloop::sleepMs(5);
    return condition();
}

// A client's blocking read of one byte answers Failed once the mapper
// closed the connection (the read's time limit is a guard only).
bool closedByPeer(KlySocketServicePD& c)
{
    unsigned char byte;
    return c.read(&byte, 1) == static_cast<unsigned>(KlySocketServicePD::Failed);
}

class Mapper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("Main@KLY"));
        ASSERT_TRUE(runOnLoop(loop, [&] { mainThread = threadNumber(); }));
    }
    void TearDown() override
    {
        runOnLoop(loop, [&] { mapper.reset(); });
        loop.Shutdown();
    }
    void make(std::vector<uint32_t> ownIds = {}, unsigned idTimeoutMs = 5000)
    {
        own = ownIds;
        ASSERT_TRUE(runOnLoop(loop, [&] {
            KlyServiceMapperImpl::Settings s;
            s.port = 0;
            s.idTimeoutMs = idTimeoutMs;
            s.ownLoopIds = own.data();
            s.ownLoopCount = static_cast<unsigned>(own.size());
            mapper.reset(new KlyServiceMapperImpl(loop, s));
        }));
        ASSERT_TRUE(mapper->isListening());
    }
    // A blocking client that has sent its service id.
    std::unique_ptr<KlySocketServicePD> client(uint32_t id)
    {
        std::unique_ptr<KlySocketServicePD> c(new KlySocketServicePD());
        c->setTimeouts(5000, 5000);
        EXPECT_TRUE(c->open("127.0.0.1", mapper->boundPort()));
        unsigned char bytes[4] = {static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                  static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        EXPECT_EQ(4u, c->write(bytes, 4));
        return c;
    }
    // A blocking client that has sent these bytes (none: it is silent) and
    // that the mapper has accepted: the mapper then holds one more waiting
    // connection than before (a failure of the test otherwise).
    std::unique_ptr<KlySocketServicePD> waiting(std::vector<unsigned char> bytes = {})
    {
        unsigned before = mapper->pendingCount();
        std::unique_ptr<KlySocketServicePD> c(new KlySocketServicePD());
        c->setTimeouts(10000, 5000);
        EXPECT_TRUE(c->open("127.0.0.1", mapper->boundPort()));
        if (!bytes.empty())
        {
            EXPECT_EQ(bytes.size(), c->write(bytes.data(), static_cast<unsigned>(bytes.size())));
        }
        EXPECT_TRUE(waitUntil([&] { return mapper->pendingCount() == before + 1; })) << "accepted while others wait";
        return c;
    }
    void send(KlySocketServicePD& c, std::vector<unsigned char> bytes)
    {
        EXPECT_EQ(bytes.size(), c.write(bytes.data(), static_cast<unsigned>(bytes.size())));
    }
    void registerOn(uint32_t id, Served& served)
    {
        Served* target = &served;
        runOnLoop(loop, [&] {
            mapper->registerHandler(id, KlyServiceHandler::fromCallable([target](KlySocketServicePD* s) { target->add(s); }));
        });
    }

    KlyWorkLoop loop;
    unsigned long mainThread = 0;
    std::vector<uint32_t> own;
    std::unique_ptr<KlyServiceMapperImpl> mapper;
};

TEST(ServiceIds, LowestFreeIdTable)
{
    struct Row
    {
        std::vector<uint32_t> taken;
        uint32_t last;
        uint32_t expected;
    };
    std::vector<Row> const rows = {
        {{}, 0xFFFFFFFEu, 255},
        {{255}, 0xFFFFFFFEu, 256},
        {{255, 256}, 0xFFFFFFFEu, 257},
        {{256, 255}, 0xFFFFFFFEu, 257},
        {{256}, 0xFFFFFFFEu, 255},
        {{1, 4, 5, 6}, 0xFFFFFFFEu, 255},
        {{255, 255, 256}, 0xFFFFFFFEu, 257},
        {{255, 256, 257}, 257, 0xFFFFFFFFu},
        {{0xFFFFFFFEu}, 0xFFFFFFFEu, 255},
    };
    for (Row const& r : rows)
        EXPECT_EQ(r.expected, KlyServiceMapperImpl::lowestFreeId(r.taken.data(), r.taken.size(), 255, r.last));
}

TEST_F(Mapper, AllocateIdFollowsTheHandlers)
{
    make();
    ASSERT_TRUE(runOnLoop(loop, [&] {
        KlyServiceHandler none;
        EXPECT_EQ(255u, mapper->allocateId());
        mapper->registerHandler(255, none);
        mapper->registerHandler(256, none);
        EXPECT_EQ(257u, mapper->allocateId());
        mapper->unregisterHandler(256);
        EXPECT_EQ(256u, mapper->allocateId());
        mapper->registerHandlerWithNewId(none);
        EXPECT_EQ(257u, mapper->allocateId());
    }));
}

TEST_F(Mapper, RegisteringAgainReplacesTheHandler)
{
    make();
    Served first, second;
    registerOn(9, first);
    registerOn(9, second);
    auto c = client(9);
    ASSERT_TRUE(waitCount(second.count, 1));
    EXPECT_EQ(0, first.count.load());
    EXPECT_EQ(mainThread, second.threads[0]);
    ASSERT_TRUE(runOnLoop(loop, [&] { mapper->release(second.sockets[0]); }));
    unsigned char b;
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), c->read(&b, 1));
}

TEST_F(Mapper, OwnLoopGroupServesOnItsLoopAndEndsWithTheLastRelease)
{
    make({4, 4});
    Served served;
    registerOn(4, served);
    auto a = client(4);
    auto b = client(4);
    ASSERT_TRUE(waitCount(served.count, 2));
    EXPECT_NE(mainThread, served.threads[0]);
    EXPECT_EQ(served.threads[0], served.threads[1]);  // one loop per id
    EXPECT_EQ("Services@KLY", served.names[0]);
    // Released from the service's own loop, as a service does.
    KlyWorkLoop* own = served.sockets[0]->getWorkloop();
    ASSERT_TRUE(runOnLoop(*own, [&] {
        mapper->release(served.sockets[0]);
        mapper->release(served.sockets[1]);
    }));
    klyloop::sleepMs(100);
    auto c = client(4);
    ASSERT_TRUE(waitCount(served.count, 3));
    EXPECT_NE(served.threads[0], served.threads[2]);  // a new loop
    EXPECT_NE(mainThread, served.threads[2]);
}

TEST_F(Mapper, SocketsNotHandedBackCloseWithTheMapper)
{
    make({7});
    Served plain, ownLoop;
    registerOn(3, plain);
    registerOn(7, ownLoop);
    auto a = client(3);
    auto b = client(7);
    ASSERT_TRUE(waitCount(plain.count, 1));
    ASSERT_TRUE(waitCount(ownLoop.count, 1));
    ASSERT_TRUE(runOnLoop(loop, [&] { mapper.reset(); }));
    unsigned char byte;
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), a->read(&byte, 1));
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), b->read(&byte, 1));
}

TEST_F(Mapper, UnregisteredIdIsClosedAndTheNextServed)
{
    make();
    Served served;
    registerOn(5, served);
    auto stray = client(0x04000000u);
    unsigned char byte;
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), stray->read(&byte, 1));
    auto c = client(5);
    EXPECT_TRUE(waitCount(served.count, 1));
}

// Two connections on an own-loop id: the first handler call runs (held by
// the test), the second waits behind it on the loop. The id is withdrawn
// meanwhile: the withdrawal returns only once the running call ended, and
// the queued call, which looks its handler up when it runs, finds none and
// closes its socket.
TEST_F(Mapper, UnregistrationWaitsForTheRunningCallAndOrphansTheQueuedOne)
{
    make({255});
    std::atomic<bool> inHandler{false}, letGo{false}, returned{false};
    std::atomic<int> calls{0};
    KlyServiceMapperImpl* m = nullptr;
    runOnLoop(loop, [&] {
        m = mapper.get();
        mapper->registerHandler(255, KlyServiceHandler::fromCallable([&](KlySocketServicePD* s) {
            ++calls;
            inHandler = true;
            while (!letGo)
                klyloop::sleepMs(1);
            m->release(s);
        }));
    });
    auto a = client(255);
    for (int i = 0; i < 2000 && !inHandler; ++i)
        klyloop::sleepMs(5);
    ASSERT_TRUE(inHandler);
    auto b = client(255);
    for (int i = 0; i < 2000 && mapper->handedOut() < 2; ++i)
        klyloop::sleepMs(5);
    ASSERT_EQ(2u, mapper->handedOut()) << "the second call is queued";
    std::thread withdraw([&] {
        mapper->unregisterHandler(255);
        returned = true;
    });
    // The handler is gone at once (255 is free again), the call still runs.
    for (int i = 0; i < 2000 && mapper->allocateId() != 255; ++i)
        klyloop::sleepMs(5);
    EXPECT_EQ(255u, mapper->allocateId());
    klyloop::sleepMs(50);
    EXPECT_FALSE(returned) << "returned while a call of the handler ran";
    letGo = true;
    withdraw.join();
    unsigned char byte;
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), a->read(&byte, 1));
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), b->read(&byte, 1));
    EXPECT_EQ(1, calls.load());
    for (int i = 0; i < 2000 && (mapper->handedOut() > 0 || mapper->liveOwnLoops() > 0); ++i)
        klyloop::sleepMs(5);
    EXPECT_EQ(0u, mapper->handedOut());
    EXPECT_EQ(0u, mapper->liveOwnLoops()) << "the loop ends with its last socket";
}

// A handler that withdraws its own id does not wait for itself.
TEST_F(Mapper, UnregistrationFromInsideAHandlerCallReturns)
{
    make({7});
    std::atomic<int> done{0};
    KlyServiceMapperImpl* m = nullptr;
    runOnLoop(loop, [&] {
        m = mapper.get();
        mapper->registerHandler(7, KlyServiceHandler::fromCallable([&](KlySocketServicePD* s) {
            m->unregisterHandler(7);
            m->release(s);
            ++done;
        }));
    });
    auto a = client(7);
    ASSERT_TRUE(waitCount(done, 1));
}

// Thirty-two connections that send nothing do not hold the next one back:
// it is handed to its service while all of them still wait (their deadline
// is far away).
TEST_F(Mapper, SilentConnectionsHoldNoOtherBack)
{
    make({}, 60000);
    std::atomic<unsigned> waitingAtHandOver{0};
    std::atomic<int> served{0};
    KlyServiceMapperImpl* m = mapper.get();
    runOnLoop(loop, [&] {
        mapper->registerHandler(9, KlyServiceHandler::fromCallable([&, m](KlySocketServicePD* s) {
            waitingAtHandOver = m->pendingCount();
            ++served;
            m->release(s);
        }));
    });
    std::vector<std::unique_ptr<KlySocketServicePD>> silent;
    for (int i = 0; i < 32 && !HasFailure(); ++i)
        silent.push_back(waiting());
    ASSERT_EQ(32u, mapper->pendingCount());
    auto c = client(9);
    ASSERT_TRUE(waitCount(served, 1)) << "not handed over while 32 connections wait";
    EXPECT_EQ(32u, waitingAtHandOver.load());
    EXPECT_EQ(32u, mapper->pendingCount());
    EXPECT_TRUE(closedByPeer(*c));
}

// A connection that sends 3 of its 4 id bytes waits alone: one that comes
// after it is served meanwhile, it is closed at its own deadline, and the
// port goes on serving.
TEST_F(Mapper, AnIdCutShortIsClosedAtItsDeadlineAndHoldsNoOtherBack)
{
    unsigned const deadlineMs = 1500;
    make({}, deadlineMs);
    Served served;
    registerOn(9, served);
    auto start = std::chrono::steady_clock::now();
    auto cut = waiting({0, 0, 0});
    ASSERT_FALSE(HasFailure());
    auto next = client(9);
    ASSERT_TRUE(waitCount(served.count, 1));
    EXPECT_EQ(1u, mapper->pendingCount()) << "the cut-short id still waits";
    EXPECT_TRUE(closedByPeer(*cut));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, static_cast<long long>(deadlineMs) - 50) << "not before its deadline";
    EXPECT_EQ(0u, mapper->pendingCount());
    EXPECT_EQ(1, served.count.load());
    auto later = client(9);
    EXPECT_TRUE(waitCount(served.count, 2));
}

// Two ids whose bytes arrive interleaved reach their own services: each
// connection reads into a buffer of its own.
TEST_F(Mapper, InterleavedIdsReachTheirOwnServices)
{
    make({}, 60000);
    Served low, high;
    registerOn(9, low);
    registerOn(0x01000007u, high);
    auto a = waiting({0x00, 0x00});
    auto b = waiting({0x01, 0x00});
    ASSERT_FALSE(HasFailure());
    send(*a, {0x00, 0x09});
    ASSERT_TRUE(waitCount(low.count, 1));
    send(*b, {0x00, 0x07});
    ASSERT_TRUE(waitCount(high.count, 1));
    EXPECT_EQ(1, low.count.load());
    EXPECT_EQ(0u, mapper->pendingCount());
}

// With the list of waiting connections full (48), one more closes the one
// that has waited longest; the others still wait and are served once they
// send their id.
TEST_F(Mapper, AConnectionBeyondTheCapClosesTheLongestWaiting)
{
    make({}, 60000);
    Served served;
    registerOn(9, served);
    unsigned const cap = KlyServiceMapperImpl::Settings().maxPending;
    std::vector<std::unique_ptr<KlySocketServicePD>> silent;
    for (unsigned i = 0; i < cap && !HasFailure(); ++i)
        silent.push_back(waiting());
    ASSERT_EQ(cap, mapper->pendingCount());
    std::unique_ptr<KlySocketServicePD> newest(new KlySocketServicePD());
    newest->setTimeouts(10000, 5000);
    ASSERT_TRUE(newest->open("127.0.0.1", mapper->boundPort()));
    EXPECT_TRUE(closedByPeer(*silent[0])) << "the longest-waiting one goes";
    EXPECT_EQ(cap, mapper->pendingCount());
    send(*silent[1], {0, 0, 0, 9});
    send(*newest, {0, 0, 0, 9});
    ASSERT_TRUE(waitCount(served.count, 2));
    EXPECT_EQ(cap - 2, mapper->pendingCount());
    EXPECT_EQ(2u, mapper->handedOut());
}

// A mapper that goes while connections wait for their id (silent, cut
// short, a byte or none) closes every one of them; their deadlines, which
// pass afterwards, reach nothing.
TEST_F(Mapper, GoingWithConnectionsWaitingLeavesNoneBehind)
{
    make({}, 2000);
    Served served;
    registerOn(9, served);
    std::vector<std::unique_ptr<KlySocketServicePD>> clients;
    std::vector<std::vector<unsigned char>> const sent = {{}, {0}, {0, 0}, {0, 0, 0}};
    for (int round = 0; round < 4 && !HasFailure(); ++round)
        for (auto const& bytes : sent)
            clients.push_back(waiting(bytes));
    ASSERT_EQ(16u, mapper->pendingCount());
    ASSERT_TRUE(runOnLoop(loop, [&] { mapper.reset(); }));
    for (auto& c : clients)
        EXPECT_TRUE(closedByPeer(*c));
    // The deadlines pass on the running loop with nothing left to reach.
    klyloop::sleepMs(2500);
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    EXPECT_EQ(0, served.count.load());
}

} // namespace
