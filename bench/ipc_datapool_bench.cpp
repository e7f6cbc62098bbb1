// The datapool service against the raw socket work it stands on, in one
// run, over loopback with a client that serves context 3:
// - a one-scalar block (BLOCK_START, CONTEXT, SCALAR + value, BLOCK_END)
//   written, committed and acknowledged, against a raw echo of the same
//   bytes (goal: at most 5x);
// - 1,000 scalars in one block against 1,000 one-scalar blocks, per item
//   (goal: at most 0.2x).
#include <benchmark/benchmark.h>

#include "ipc_bench_support.h"

#include <string.h>

#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyIPCDatapoolService.h"
#include "KlyIPCSocketChannel.h"
#include "KlyPreparedDatapool.h"
#include "KlyTypeManagerImpl.h"
#include "datapool.pb.h"

using kly::ipc::DatapoolMsg;

namespace {

unsigned const kItems = 1000;

struct DatapoolFixture
{
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    KlyDatapoolAccessImpl access;
    klytest::PreparedDatapool datapool;
    kly::ipc::KlyIPCDatapoolService service;
    KlySocketServicePD listener, client;
    std::vector<uint8_t> declaration;

    DatapoolFixture()
    {
        // Context 1 reads what context 3 (the client's) writes.
        klytest::DatapoolDeclarationWriter w;
        w.withFingerprints = true;
        w.addContext(1);
        klytest::DatapoolDeclarationWriter::Context& remote = w.addContext(3);
        for (int i = 0; i < 16; ++i)
            remote.fingerprint[i] = static_cast<uint8_t>(0x30 + i);
        uint16_t cls = w.addClass(7, 1, 0, 1);
        for (unsigned i = 0; i < kItems; ++i)
            w.addItem(cls);
        w.sharedCount = kItems;
        declaration = w.bytes();
        access.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &types, nullptr);
        loop.Run("Main@KLY");
        service.setWorkLoop(&loop);
        service.setDatapoolAccess(&access);
        service.setDatapool(&datapool);
        onLoop(loop, [&] {
            listener.setWorkloop(loop);
            listener.open(0, "127.0.0.1");
        });
        connectClient(loop, listener, client,
                      [this](KlySocketServicePD* s) { service.accept(new kly::ipc::KlyIPCSocketChannel(s, true)); });
        DatapoolMsg connect;
        connect.set_type(DatapoolMsg::CONNECT);
        connect.mutable_connect()->set_context_id(3);
        connect.mutable_connect()->set_fingerprint(std::string(reinterpret_cast<char const*>(remote.fingerprint.data()), 16));
        send(frameOf(connect));
        DatapoolMsg connected;
        connected.set_type(DatapoolMsg::CONNECTED);
        connected.mutable_connected()->set_context_id(3);
        receive(frameOf(connected).size());
    }
    void send(std::string const& bytes)
    {
        client.write(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    }
    void receive(size_t n)
    {
        std::vector<unsigned char> b(n);
        client.read(b.data(), static_cast<unsigned>(n));
    }
};

DatapoolFixture& fixture()
{
    static DatapoolFixture* f = new DatapoolFixture();
    return *f;
}

std::string bare(DatapoolMsg::Type type)
{
    DatapoolMsg m;
    m.set_type(type);
    return frameOf(m);
}

// BLOCK_START, CONTEXT 3, count SCALARs (items first, first + 1, ...) each
// with its value, BLOCK_END.
std::string block(unsigned first, unsigned count)
{
    DatapoolMsg context;
    context.set_type(DatapoolMsg::CONTEXT);
    context.mutable_context()->set_context_id(3);
    std::string out = bare(DatapoolMsg::BLOCK_START) + frameOf(context);
    for (unsigned i = 0; i < count; ++i)
    {
        DatapoolMsg scalar;
        scalar.set_type(DatapoolMsg::SCALAR);
        scalar.mutable_scalar()->set_item_id((first + i) % kItems);
        out += frameOf(scalar) + std::string("\x00\x00\x00\x2a", 4);
    }
    return out + bare(DatapoolMsg::BLOCK_END);
}

void BM_OneScalarBlock(benchmark::State& state)
{
    DatapoolFixture& f = fixture();
    std::string request = block(0, 1);
    size_t ack = bare(DatapoolMsg::ACKNOWLEDGE).size();
    for (auto _ : state)
    {
        f.send(request);
        f.receive(ack);
    }
}
BENCHMARK(BM_OneScalarBlock)->UseRealTime();

void BM_RawEchoOfOneScalarBlock(benchmark::State& state)
{
    std::string request = block(0, 1);
    RawPeer peer(request.size(), bare(DatapoolMsg::ACKNOWLEDGE).size());
    std::vector<char> req(request.begin(), request.end()), reply(bare(DatapoolMsg::ACKNOWLEDGE).size());
    for (auto _ : state)
        peer.exchange(req, reply);
}
BENCHMARK(BM_RawEchoOfOneScalarBlock)->UseRealTime();

void BM_ThousandScalarsInOneBlock(benchmark::State& state)
{
    DatapoolFixture& f = fixture();
    std::string request = block(0, kItems);
    size_t ack = bare(DatapoolMsg::ACKNOWLEDGE).size();
    for (auto _ : state)
    {
        f.send(request);
        f.receive(ack);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_ThousandScalarsInOneBlock)->UseRealTime();

void BM_ThousandOneScalarBlocks(benchmark::State& state)
{
    DatapoolFixture& f = fixture();
    std::string request;
    for (unsigned i = 0; i < kItems; ++i)
        request += block(i, 1);
    size_t acks = bare(DatapoolMsg::ACKNOWLEDGE).size() * kItems;
    for (auto _ : state)
    {
        f.send(request);
        f.receive(acks);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}
BENCHMARK(BM_ThousandOneScalarBlocks)->UseRealTime();

} // namespace

