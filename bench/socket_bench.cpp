// Loopback throughput: the asynchronous socket service (writer and reader on
// two work loops, each completion starting the next 64 KiB operation)
// against a blocking send/recv pair on two threads, in the same run.
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

unsigned const Block = 64 * 1024;
unsigned const BlocksPerIteration = 256; // 16 MiB

// Each direction is a chain of completions: a finished operation starts the next one from its own
// callback. The write chain pauses when written reaches writeTarget, while the read chain keeps a
// read pending.
struct AsyncPipe
{
    KlyWorkLoop writerLoop;
    KlyWorkLoop readerLoop;
    KlySocketServicePD listener;
    KlySocketServicePD writer;
    KlySocketServicePD reader;
    std::vector<unsigned char> out = std::vector<unsigned char>(Block, 0x5A);
    std::vector<unsigned char> in = std::vector<unsigned char>(Block);
    // The counters are in blocks and run on over the whole benchmark without a reset, so the
    // targets grow too: 256 after the first iteration, 512 after the second. They are atomic
    // because loop callbacks and the benchmark thread share them.
    std::atomic<long> written{0};
    std::atomic<long> read{0};
    std::atomic<long> writeTarget{0};
    std::atomic<bool> failed{false};

    void onWritten(unsigned n)
    {
        // A completion counts only if it moved a whole block. Anything shorter ends the chain and
        // sets failed, which frees the benchmark thread from its wait.
        if (n != Block)
        {
            failed = true;
            return;
        }
        if (++written < writeTarget.load())
            startWrite();
    }
    void startWrite()
    {
        writer.write(out.data(), Block, KlyFunctor1<void, unsigned int>(this, &AsyncPipe::onWritten));
    }
    void startRead()
    {
        reader.read(in.data(), Block, KlyFunctor1<void, unsigned int>(this, &AsyncPipe::onRead));
    }
    void onRead(unsigned n)
    {
        if (n != Block)
        {
            failed = true;
            return;
        }
        ++read;
        startRead();
    }
};

// Holds a plain function pointer, so the lambdas passed in cannot capture and get the pipe as an
// argument instead.
class PostTask : public kly::Task
{
public:
    explicit PostTask(void (*f)(AsyncPipe&), AsyncPipe& p) : m_f(f), m_p(p) {}
    void execute() override { m_f(m_p); }

private:
    void (*m_f)(AsyncPipe&);
    AsyncPipe& m_p;
};

// Polls every 50 microseconds and also returns on failure, because a broken chain would never
// reach the target.
void waitUntil(std::atomic<long>& v, long target, std::atomic<bool>& failed)
{
    while (v.load() < target && !failed.load())
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void BM_AsyncSocketServiceThroughput(benchmark::State& state)
{
    AsyncPipe p;
    p.writerLoop.Run("Writer@KLY");
    p.readerLoop.Run("Reader@KLY");
    p.listener.open(0, "127.0.0.1");
    unsigned short port = p.listener.getLocalPort();
    // The connect runs on its own thread while this one waits in accept. The join makes sure that
    // reader is open before it is moved to its loop.
    std::thread connector([&] { p.reader.open("127.0.0.1", port); });
    p.listener.accept(p.writer);
    connector.join();
    // Both ends were opened without a loop: each moves to its own loop.
    p.writer.setWorkloop(p.writerLoop);
    p.reader.setWorkloop(p.readerLoop);
    // The loops get the address of these tasks, so both objects must live until the loops have
    // shut down. The write task is posted again in each iteration to restart the paused chain.
    PostTask startRead([](AsyncPipe& q) { q.startRead(); }, p);
    p.readerLoop.PerformTask(&startRead, 16);
    PostTask startWrite([](AsyncPipe& q) { q.startWrite(); }, p);
    long target = 0;
    for (auto _ : state)
    {
        target += BlocksPerIteration;
        // The target must be raised before the task is posted, or onWritten could still see the
        // old value and stop after one block.
        p.writeTarget = target;
        p.writerLoop.PerformTask(&startWrite, 16);
        waitUntil(p.read, target, p.failed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BlocksPerIteration * Block);
    if (p.failed)
        state.SkipWithError("socket failure");
    // A read is normally still pending here, since onRead starts another after each full block.
    // Both loops are shut down before the sockets they serve are closed.
    p.writerLoop.Shutdown();
    p.readerLoop.Shutdown();
    p.writer.close();
    p.reader.close();
}

void BM_BlockingSendRecvThroughput(benchmark::State& state)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the system picks a free one and getsockname below reads
    // it back for the connect.
    bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    socklen_t len = sizeof(addr);
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before accept on the same thread does not block for good: the listen backlog lets
    // the handshake complete first.
    connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    int server = accept(listener, nullptr, nullptr);
    std::vector<unsigned char> out(Block, 0x5A), in(Block);
    std::atomic<long> sendTarget(0);
    std::atomic<bool> stop(false);
    std::thread sender([&] {
        long sent = 0;
        while (!stop.load())
        {
            // With its quota sent, the sender naps instead of running ahead, so an iteration is
            // not served from blocks sent before it began.
            if (sent >= sendTarget.load())
            {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            unsigned done = 0;
            while (done < Block)
            {
                // send may take only part of a block, so done advances by what was accepted.
                // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
                ssize_t n = send(server, out.data() + done, Block - done, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += static_cast<unsigned>(n);
            }
            ++sent;
        }
    });
    long target = 0;
    for (auto _ : state)
    {
        target += BlocksPerIteration;
        sendTarget = target;
        for (unsigned b = 0; b < BlocksPerIteration; ++b)
        {
            unsigned done = 0;
            while (done < Block)
            {
                ssize_t n = recv(client, in.data() + done, Block - done, 0);
                if (n <= 0)
                    break;
                done += static_cast<unsigned>(n);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * BlocksPerIteration * Block);
    // The sender sees stop between blocks, at the latest after a 50 microsecond nap once its quota
    // is met.
    stop = true;
    sender.join();
    close(client);
    close(server);
    close(listener);
}

// Much of the work runs on other threads, so wall time is the measure; the CPU time of the
// benchmark thread alone would miss it.
BENCHMARK(BM_AsyncSocketServiceThroughput)->UseRealTime();
BENCHMARK(BM_BlockingSendRecvThroughput)->UseRealTime();

} // namespace
