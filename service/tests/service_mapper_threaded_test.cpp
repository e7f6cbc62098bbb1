// The service mapper on a running main loop with real loopback clients: the
// id allocation table, handler replacement, own-loop groups and the sockets
// it still holds when it goes.
#include "KlyServiceMapperImpl.h"

#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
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
    void make(std::vector<uint32_t> ownIds = {})
    {
        own = ownIds;
        ASSERT_TRUE(runOnLoop(loop, [&] {
            KlyServiceMapperImpl::Settings s;
            s.port = 0;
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

} // namespace
