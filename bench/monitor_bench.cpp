// The monitor over loopback against raw socket echoes of the same bytes, in
// one run:
// - a read of an Int32 item (command 29 and its 24-byte value message)
//   against a raw echo that answers 12 request bytes with 24 bytes;
// - an event of group 2 with one Int32 from its publication on a core's
//   event system to its 23-byte message at a client that turned option 4 on,
//   against a raw echo of 23 bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KlyServiceMapperImpl.h"
#include "loop_bench_support.h"
#include "MonitorScript.h"
#include "events/KlyInternalEventSystem.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace {

using klybench::onLoop;

// The sample-like model of the monitor's tests (item 1 of context 1 an
// Int32) behind a mapper on a running main loop; the core's event system
// is the bench thread's.
struct Rig
{
    KlyWorkLoop loop;
    klytest::MonitorFixture model;
    KlyInternalEventSystemImpl events{true};
    KlyServiceMapperImpl* mapper = nullptr;
    std::vector<kly::service::KlyMonitorSession*> sessions;
    uint16_t port = 0;

    void client(KlySocketServicePD* socket)
    {
        kly::service::KlyMonitorSession* s = new kly::service::KlyMonitorSession(model.table, KlyFunctor0<void>());
        sessions.push_back(s);
        s->start(*mapper, *socket);
    }

    Rig()
    {
        model.core.context.internalEventSystem = &events;
        loop.Run("Main@KLY");
        onLoop(loop, [this] {
            KlyServiceMapperImpl::Settings s;
            s.port = 0;
            mapper = new KlyServiceMapperImpl(loop, s);
            mapper->registerHandler(4, KlyServiceHandler(this, &Rig::client));
            port = mapper->boundPort();
        });
    }
    ~Rig()
    {
        onLoop(loop, [this] {
            for (kly::service::KlyMonitorSession* s : sessions)
                delete s;
            delete mapper;
        });
        loop.Shutdown();
    }
};

Rig& rig()
{
    static Rig r;
    return r;
}

// A monitor client with model 77 selected and the extra requests sent.
bool connectMonitor(KlySocketServicePD& c, std::vector<uint8_t> const& extra)
{
    std::vector<uint8_t> b = {0, 0, 0, 4, 4, 0, 0, 0, 77};
    b.insert(b.end(), extra.begin(), extra.end());
    c.setTimeouts(5000, 5000);
    return c.open("127.0.0.1", rig().port) && c.write(b.data(), static_cast<unsigned>(b.size())) == b.size();
}

// A raw peer that answers every request of `in` bytes with `out` bytes.
struct Echo
{
    KlySocketServicePD listener, client, server;
    std::thread thread;
    Echo(unsigned in, unsigned out)
    {
        listener.open(0, "127.0.0.1");
        client.open("127.0.0.1", listener.getLocalPort());
        listener.accept(server);
        client.setNoDelay(true);
        server.setNoDelay(true);
        thread = std::thread([this, in, out] {
            std::vector<uint8_t> request(in), reply(out, 0x11);
            while (server.read(request.data(), in) == in && server.write(reply.data(), out) == out)
            {
            }
        });
    }
    ~Echo()
    {
        client.close();
        thread.join();
        server.close();
    }
};

void BM_MonitorReadInt32(benchmark::State& state)
{
    KlySocketServicePD c;
    if (!connectMonitor(c, {}))
    {
        state.SkipWithError("no monitor connection");
        return;
    }
    uint8_t const request[12] = {29, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7};
    uint8_t reply[24];
    for (auto _ : state)
    {
        c.write(request, sizeof(request));
        benchmark::DoNotOptimize(c.read(reply, sizeof(reply)));
    }
}
BENCHMARK(BM_MonitorReadInt32);

void BM_RawEchoOfARead(benchmark::State& state)
{
    Echo echo(12, 24);
    uint8_t request[12] = {29};
    uint8_t reply[24];
    for (auto _ : state)
    {
        echo.client.write(request, sizeof(request));
        benchmark::DoNotOptimize(echo.client.read(reply, sizeof(reply)));
    }
}
BENCHMARK(BM_RawEchoOfARead);

void BM_MonitorEventToClient(benchmark::State& state)
{
    Rig& r = rig();
    KlySocketServicePD c;
    if (!connectMonitor(c, {1, 1, 0, 0, 0, 4}))
    {
        state.SkipWithError("no monitor connection");
        return;
    }
    // The subscription is in place once a model read came back behind the
    // option.
    uint8_t const request[12] = {29, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7};
    uint8_t reply[24];
    c.write(request, sizeof(request));
    c.read(reply, sizeof(reply));
    uint8_t message[23];
    int32_t value = 42;
    for (auto _ : state)
    {
        KlyEventTractor* record = r.events.Create(r.events, 2, 5, 5);
        KlyEvent e(record);
        r.events.AppendValue(e, 7, &value, sizeof(value));
        r.events.Publish(e, nullptr);
        r.events.DecrementRef(*record);
        r.events.DeliverEvents();
        benchmark::DoNotOptimize(c.read(message, sizeof(message)));
    }
}
BENCHMARK(BM_MonitorEventToClient);

void BM_RawEchoOfAnEvent(benchmark::State& state)
{
    Echo echo(23, 23);
    uint8_t message[23] = {65};
    for (auto _ : state)
    {
        echo.client.write(message, sizeof(message));
        benchmark::DoNotOptimize(echo.client.read(message, sizeof(message)));
    }
}
BENCHMARK(BM_RawEchoOfAnEvent);

} // namespace
