// The service port against the raw socket work it stands on, in one run:
// - a connection through the mapper (connect, id, handler, release) against
//   a raw accept and 4-byte read;
// - sendFrame of an 800 x 480 frame to a reading viewer against one blocking
//   write of the same bytes to a reading peer;
// - one report to a reading report client against writing its record on a
//   raw socket.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "KlyInterfaceIds.h"
#include "KlyRemoteFramebufferImpl.h"
#include "KlyReportService.h"
#include "KlyReportStreamWriter.h"
#include "KlyServiceMapperImpl.h"
#include "loop_bench_support.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace {

using klybench::onLoop;

struct Fixture
{
    KlyWorkLoop loop;
    KlyServiceMapperImpl* mapper = nullptr;
    KlyRemoteFramebufferImpl* rfb = nullptr;
    KlyReportService* report = nullptr;
    uint16_t port = 0;

    void release(KlySocketServicePD* s) { mapper->release(s); }
    void viewer(KlySocketServicePD* s) { rfb->attach(s); }
    void reportClient(KlySocketServicePD* s)
    {
        report->attach(s, KlyReportService::DoneFunctor(static_cast<KlyServiceMapper*>(mapper), &KlyServiceMapper::release));
    }

    Fixture()
    {
        loop.Run("Main@KLY");
        onLoop(loop, [this] {
            KlyServiceMapperImpl::Settings s;
            s.port = 0;
            mapper = new KlyServiceMapperImpl(loop, s);
            rfb = new KlyRemoteFramebufferImpl(*mapper);
            report = new KlyReportService(nullptr);
            mapper->registerHandler(9, KlyServiceHandler(this, &Fixture::release));
            mapper->registerHandler(KLY_SID_REMOTE_FRAMEBUFFER, KlyServiceHandler(this, &Fixture::viewer));
            mapper->registerHandler(KLY_SID_REPORT, KlyServiceHandler(this, &Fixture::reportClient));
            port = mapper->boundPort();
        });
    }
    ~Fixture()
    {
        onLoop(loop, [this] {
            delete report;
            delete rfb;
            delete mapper;
        });
        loop.Shutdown();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

bool sendId(KlySocketServicePD& c, uint16_t port, uint32_t id)
{
    unsigned char b[4] = {0, 0, 0, static_cast<unsigned char>(id)};
    return c.open("127.0.0.1", port) && c.write(b, 4) == 4;
}

void BM_MapperConnection(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
    {
        KlySocketServicePD c;
        sendId(c, f.port, 9);
        unsigned char b;
        benchmark::DoNotOptimize(c.read(&b, 1));  // fails when the handler released it
    }
}
BENCHMARK(BM_MapperConnection);

void BM_RawAcceptAndIdRead(benchmark::State& state)
{
    KlySocketServicePD listener;
    listener.open(0, "127.0.0.1");
    for (auto _ : state)
    {
        KlySocketServicePD c, server;
        sendId(c, listener.getLocalPort(), 9);
        listener.accept(server);
        unsigned char id[4];
        server.read(id, 4);
        server.close();
        unsigned char b;
        benchmark::DoNotOptimize(c.read(&b, 1));
    }
}
BENCHMARK(BM_RawAcceptAndIdRead);

size_t const kFrameBytes = 800u * 480u * 4u;
size_t const kMessageBytes = 23u + kFrameBytes + 10u;

// Reads messages of a fixed size and counts them.
struct Reader
{
    KlySocketServicePD& socket;
    size_t size;
    std::atomic<int> count{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    // end() makes the peer close, which ends the reader's blocking read.
    std::function<void()> end;
    Reader(KlySocketServicePD& s, size_t n, std::function<void()> e) : socket(s), size(n), end(e)
    {
        thread = std::thread([this] {
            std::vector<unsigned char> b(size);
            while (!stop && socket.read(b.data(), static_cast<unsigned>(size)) == size)
                ++count;
        });
    }
    void wait(int n)
    {
        while (count.load() < n)
            std::this_thread::yield();
    }
    ~Reader()
    {
        stop = true;
        end();
        thread.join();
    }
};

void BM_SendFrameToReadingViewer(benchmark::State& state)
{
    Fixture& f = fixture();
    KlySocketServicePD c;
    sendId(c, f.port, KLY_SID_REMOTE_FRAMEBUFFER);
    unsigned char greeting[4];
    c.read(greeting, 4);
    std::vector<uint8_t> px(kFrameBytes, 0x33);
    KlyRemoteFrameInfo info;
    info.width = 800;
    info.height = 480;
    info.stride = 800 * 4;
    info.rowOrder = KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST;
    info.pixels = px.data();
    KlyChunkStringArray names;
    KlyChunkArray<uint32_t> quads;
    {
        // Any byte but 0 and 1 makes the service drop the viewer.
        Reader reader(c, kMessageBytes, [&c] {
            unsigned char other = 2;
            c.write(&other, 1);
        });
        for (auto _ : state)
        {
            // While a frame is in flight sendFrame drops the next one: hand
            // frames over until one more has arrived, as a renderer would.
            int target = reader.count.load() + 1;
            while (reader.count.load() < target)
            {
                f.rfb->sendFrame(1, info, names, quads);
                std::this_thread::yield();
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
}
BENCHMARK(BM_SendFrameToReadingViewer);

void BM_BlockingWriteOfAFrame(benchmark::State& state)
{
    KlySocketServicePD listener, c, server;
    listener.open(0, "127.0.0.1");
    c.open("127.0.0.1", listener.getLocalPort());
    listener.accept(server);
    std::vector<uint8_t> bytes(kMessageBytes, 0x33);
    {
        Reader reader(c, kMessageBytes, [&server] { server.close(); });
        int sent = 0;
        for (auto _ : state)
        {
            server.write(bytes.data(), static_cast<unsigned>(bytes.size()));
            reader.wait(++sent);
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessageBytes);
}
BENCHMARK(BM_BlockingWriteOfAFrame);

KlyReportMsgData benchReport()
{
    KlyReportMsgData r(KlyReportMsgData::MsgTypeInformation);
    r.sender.appendUTF8("Bench");
    r.text.appendUTF8("a report of the benchmark");
    return r;
}

size_t recordSize()
{
    kly::memory::GrowArray<uint8_t> out;
    KlyReportStreamWriter(out).writeRecord(benchReport());
    return out.size();
}

void BM_ReportToReadingClient(benchmark::State& state)
{
    Fixture& f = fixture();
    KlySocketServicePD c;
    sendId(c, f.port, KLY_SID_REPORT);
    unsigned char greeting[4];
    c.read(greeting, 4);
    KlyReportMsgData r = benchReport();
    {
        // A byte other than the acknowledgement detaches the client.
        Reader reader(c, recordSize(), [&c] {
            unsigned char other = 3;
            c.write(&other, 1);
        });
        int sent = 0;
        for (auto _ : state)
        {
            KlyReport::addMsg(r);
            reader.wait(++sent);
        }
    }
}
BENCHMARK(BM_ReportToReadingClient);

// What KlyReport::addMsg costs by itself (trace, platform log), with no
// report client attached.
void BM_ReportWithoutClient(benchmark::State& state)
{
    KlyReportMsgData r = benchReport();
    for (auto _ : state)
        KlyReport::addMsg(r);
}
BENCHMARK(BM_ReportWithoutClient);

void BM_RawRecordWrite(benchmark::State& state)
{
    KlySocketServicePD listener, c, server;
    listener.open(0, "127.0.0.1");
    c.open("127.0.0.1", listener.getLocalPort());
    listener.accept(server);
    KlyReportMsgData r = benchReport();
    {
        Reader reader(c, recordSize(), [&server] { server.close(); });
        int sent = 0;
        for (auto _ : state)
        {
            kly::memory::GrowArray<uint8_t> out;
            KlyReportStreamWriter(out).writeRecord(r);
            server.write(out.data(), static_cast<unsigned>(out.size()));
            reader.wait(++sent);
        }
    }
}
BENCHMARK(BM_RawRecordWrite);

} // namespace
