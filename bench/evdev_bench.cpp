// Evdev input: 10^5 touch records (press, moves, release) through a type 0
// touch screen into an event system with one subscriber, against a
// hand-written decode, scale and publish loop into the same system
// (goal: within 1.3x); and a FIFO of 10^4 records read by the device's read
// task on a work loop, against a plain read(2) loop on the same FIFO
// (within 1.5x). Debug traces of the device channel are off, as in a model
// that does not ask for them.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KlyDisplayManagerTraceChannels.h"
#include "KlyEvdevDevices.h"
#include "KlyEvdevWriter.h"
#include "KlyInterfaceDoubles.h"
#include "events/KlyInternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"

namespace {

KlyTouchCalibration const kPanel = {800, 480, 4095, 0, 4095, 0, 0, 0};

// Press, 48 moves, release: 50 reports of 3 or 4 records each.
std::vector<KlyEvdevRecord> const& records()
{
    static std::vector<KlyEvdevRecord> all = [] {
        klytest::EvdevWriter w;
        while (w.bytes.size() / sizeof(KlyEvdevRecord) < 100000)
        {
            w.abs(3, 100).abs(2, 200).key(KlyBtnTouch, 1).syn();
            for (int i = 1; i < 49; ++i)
                w.abs(3, 100 + 60 * i).abs(2, 200 + 30 * i).syn();
            w.key(KlyBtnTouch, 0).syn();
        }
        std::vector<KlyEvdevRecord> out(w.bytes.size() / sizeof(KlyEvdevRecord));
        memcpy(out.data(), w.bytes.data(), out.size() * sizeof(KlyEvdevRecord));
        return out;
    }();
    return all;
}

struct Events
{
    KlyInternalEventSystemImpl system{false};
    unsigned delivered = 0;
    int subscriber = 0;
    Events()
    {
        kly::tracing::TraceServer::setChannelMask(KLY_InputDevice, kly::tracing::TraceLevelError |
                                                                       kly::tracing::TraceLevelWarning);
        system.Subscribe(SubscribeToGroup, 11, 0, &subscriber,
                         KlyFunctor1<void, KlyEventHandle>::fromCallable([this](KlyEventHandle) { ++delivered; }));
    }
};

void TouchScreenRecords(benchmark::State& state)
{
    Events events;
    KlyEventSystemTouchSink sink(&events.system);
    std::vector<KlyEvdevRecord> const& all = records();
    for (auto _ : state)
    {
        KlySimpleTouchScreen screen(1, nullptr, 7, kPanel);
        screen.setSink(&sink);
        for (KlyEvdevRecord const& r : all)
            screen.handleRecord(r);
        events.system.DeliverEvents();
    }
    state.counters["events"] = static_cast<double>(events.delivered) / static_cast<double>(state.iterations());
}

// Baseline: the same records decoded, scaled and published by hand.
void HandWrittenDecode(benchmark::State& state)
{
    Events events;
    std::vector<KlyEvdevRecord> const& all = records();
    for (auto _ : state)
    {
        int32_t x = 0, y = 0;
        bool pressed = false, was = false, contact = false;
        auto publish = [&](int32_t status) {
            int32_t v[5] = {1, status, static_cast<int32_t>(0.5f + x / 4095.0f * 800.0f),
                            static_cast<int32_t>(0.5f + y / 4095.0f * 480.0f), 0};
            KlyEventTractor* t = events.system.Create(events.system, 11, 7, 7);
            KlyEventHandle owned = KlyEventHandle::adopt(t);
            KlyEvent e(t);
            for (int i = 0; i < 5; ++i)
                events.system.AppendValue(e, 7, &v[i], 4);
            events.system.Publish(e, nullptr);
        };
        for (KlyEvdevRecord const& r : all)
        {
            if (r.type == 1 && r.code == 330)
                pressed = r.value != 0;
            else if (r.type == 3 && r.code == 3)
                x = r.value;
            else if (r.type == 3 && r.code == 2)
                y = r.value;
            else if (r.type == 0)
            {
                if (pressed && !contact)
                {
                    publish(4);
                    contact = true;
                }
                publish(pressed ? (was ? 1 : 0) : (was ? 2 : 3));
                if (!pressed && contact)
                {
                    publish(5);
                    contact = false;
                }
                was = pressed;
            }
        }
        events.system.DeliverEvents();
    }
    state.counters["events"] = static_cast<double>(events.delivered) / static_cast<double>(state.iterations());
}

// The FIFO half: 10^4 records written in one go into a FIFO, read back.
constexpr size_t kFifoRecords = 10000;
// Whole records at most a pipe buffer's atomic write: no record is ever cut.
constexpr size_t kPiece = (4096 / sizeof(KlyEvdevRecord)) * sizeof(KlyEvdevRecord);

std::vector<unsigned char> fifoBytes()
{
    std::vector<KlyEvdevRecord> const& all = records();
    std::vector<unsigned char> out(kFifoRecords * sizeof(KlyEvdevRecord));
    memcpy(out.data(), all.data(), out.size());
    return out;
}

struct CountingSink : KlyTouchEventSink
{
    std::atomic<unsigned> count{0};
    void publishTouch(uint32_t, int32_t const*) override { count.fetch_add(1); }
};

struct LoopCore : klytest::StubCoreRuntime
{
    KlyWorkLoop* loop = nullptr;
    KlyWorkLoop* getWorkLoop() override { return loop; }
};

// Writes the bytes in whole-record pieces, waiting while the FIFO is full.
void writePieces(klytest::EvdevFifo& fifo, std::vector<unsigned char> const& bytes)
{
    size_t at = 0;
    while (at < bytes.size())
    {
        size_t piece = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
        if (fifo.write(bytes.data() + at, piece))
            at += piece;
        else
            std::this_thread::yield();
    }
}

unsigned reportsIn(std::vector<unsigned char> const& bytes)
{
    unsigned n = 0;
    for (size_t at = 0; at < bytes.size(); at += sizeof(KlyEvdevRecord))
        n += reinterpret_cast<KlyEvdevRecord const*>(bytes.data() + at)->type == 0;
    return n;
}

void FifoThroughTheReadTask(benchmark::State& state)
{
    kly::tracing::TraceServer::setChannelMask(KLY_InputDevice, kly::tracing::TraceLevelError);
    std::vector<unsigned char> bytes = fifoBytes();
    std::string path = "/tmp/kly_evdev_bench_" + std::to_string(::getpid());
    KlyWorkLoop loop(2);
    loop.Run("EvdevBench@KLY");
    LoopCore core;
    core.loop = &loop;
    unsigned perRound = reportsIn(bytes);
    for (auto _ : state)
    {
        state.PauseTiming();
        klytest::EvdevFifo fifo(path);
        KlyInputDevice* device = klyCreateTouchDevice(0, 1, path.c_str(), 7, kPanel);
        fifo.dropKeeper();
        CountingSink sink;
        device->setCore(&core);
        device->setSink(&sink);
        state.ResumeTiming();
        device->start();
        writePieces(fifo, bytes);
        // Every report gives at least one event.
        while (sink.count.load() < perRound)
            std::this_thread::yield();
        state.PauseTiming();
        device->stop();
        klyDeleteInputDevice(device);
        state.ResumeTiming();
    }
    loop.Shutdown();
}

// Baseline: the same bytes through a plain non-blocking read(2) loop.
void FifoPlainRead(benchmark::State& state)
{
    std::vector<unsigned char> bytes = fifoBytes();
    std::string path = "/tmp/kly_evdev_bench_plain_" + std::to_string(::getpid());
    for (auto _ : state)
    {
        state.PauseTiming();
        klytest::EvdevFifo fifo(path);
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        fifo.dropKeeper();
        state.ResumeTiming();
        std::atomic<size_t> got{0};
        std::thread reader([&]() {
            KlyEvdevRecord buffer[10];
            while (got.load() < bytes.size())
            {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got.fetch_add(static_cast<size_t>(n));
                else
                {
                    pollfd p = {fd, POLLIN, 0};
                    ::poll(&p, 1, 10);
                }
            }
        });
        writePieces(fifo, bytes);
        reader.join();
        state.PauseTiming();
        ::close(fd);
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(TouchScreenRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(HandWrittenDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(FifoThroughTheReadTask)->Unit(benchmark::kMillisecond);
BENCHMARK(FifoPlainRead)->Unit(benchmark::kMillisecond);
