// The datapool service against the raw socket work it stands on, in one
// run, over loopback with a client that serves context 3:
// - a one-scalar block (BLOCK_START, CONTEXT, SCALAR + value, BLOCK_END)
//   written, committed and acknowledged, against a raw echo of the same
//   bytes (goal: at most 5x);
// - 1,000 scalars in one block against 1,000 one-scalar blocks, per item
//   (goal: at most 0.2x);
// - a model commit of a 10,000-element windowed list with one 100-element
//   window, sent to the client, against a 100-element list (goal: at most
//   1.5x);
// - lists received and committed, against the same bytes read from a
//   plain loopback socket (goal: at most 3x): a 1 MiB LIST of Int32, one of
//   100,000 short texts and one of 254 32 x 32 RGBA images;
// - the loop's longest answer to an empty task (counter longest_answer_ms,
//   goal: within 50 ms) while a block of 64 lists of 262,144 Int32, or one
//   of 8 lists of 2^20 empty texts, is received, written and committed,
//   beside the time of the whole block (goal: at most 10 % above the apply
//   in one loop task that it replaced).
#include <benchmark/benchmark.h>

#include "ipc_bench_support.h"

#include <string.h>

#include <chrono>

#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageInfo.h"
#include "KlyResourcerImpl.h"
#include "KlyIPCDatapoolService.h"
#include "KlyIPCSocketChannel.h"
#include "KlyPreparedDatapool.h"
#include "KlyTypeManagerImpl.h"
#include "datapool.pb.h"

using kly::ipc::DatapoolMsg;

namespace {

unsigned const kItems = 1000;
// After the scalars: an Int32 windowed list and an Int32 list, written by
// context 1 (the model), read by context 3.
uint32_t const kWindowedList = kItems;
uint32_t const kPlainList = kItems + 1;
// Lists written by context 3, read by context 1: Int32, texts, images.
uint32_t const kIntsIn = kItems + 2;
uint32_t const kTextsIn = kItems + 3;
uint32_t const kImagesIn = kItems + 4;
// Lists written by context 3 for the large blocks: Int32, then texts.
uint32_t const kBigInts = kItems + 5;
unsigned const kBigIntLists = 64;
uint32_t const kBigTexts = kBigInts + kBigIntLists;
unsigned const kBigTextLists = 8;
unsigned const kLongLength = 10000;
unsigned const kWindow = 100;
unsigned const kModel = 0x101;

size_t listBlockSize(bool windowed);

struct DatapoolFixture
{
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    KlyResourcerImpl resources{nullptr, 0};
    KlyImageDecoderImpl decoder;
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
        w.addItem(w.addClass(22, 3 /* windowed list */, 1, 0));
        w.addItem(w.addClass(22, 2 /* list */, 1, 0));
        w.addItem(w.addClass(22, 2, 0, 1));
        w.addItem(w.addClass(26, 2, 0, 1));
        w.addItem(w.addClass(40, 2, 0, 1));
        uint16_t ints = w.addClass(22, 2, 0, 1), texts = w.addClass(26, 2, 0, 1);
        for (unsigned i = 0; i < kBigIntLists; ++i)
            w.addItem(ints);
        for (unsigned i = 0; i < kBigTextLists; ++i)
            w.addItem(texts);
        w.sharedCount = kBigTexts + kBigTextLists;
        declaration = w.bytes();
        resources.setTypeManager(&types);
        types.setResourceManager("image", &resources);
        decoder.installDecoder(&resources);
        access.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &types, nullptr);
        loop.Run("Main@KLY");
        service.setWorkLoop(&loop);
        service.setDatapoolAccess(&access);
        service.setDatapool(&datapool);
        service.setResourceManager(&resources);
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
        // The lists' lengths (and the window), committed one at a time: each
        // commit sends one block, read here.
        onLoop(loop, [&] {
            access.update(kModel);
            access.setListWindow(kModel, kWindowedList, 0, 0, kWindow);
            access.setListLength(kModel, kWindowedList, kLongLength);
            int32_t zero = 0;
            for (unsigned i = 0; i < kWindow; ++i)
                access.writeListElementValue(kModel, kWindowedList, i, 7, &zero, 4);
            access.commit(kModel);
        });
        receive(listBlockSize(true));
        onLoop(loop, [&] {
            access.update(kModel);
            int32_t zero = 0;
            for (unsigned i = 0; i < kWindow; ++i)
                access.appendListElementValue(kModel, kPlainList, 7, &zero, 4);
            access.commit(kModel);
        });
        receive(listBlockSize(false));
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

// The block that a commit of the list sends: BLOCK_START, CONTEXT 3, the
// list's frame and its 100 elements, BLOCK_END.
size_t listBlockSize(bool windowed)
{
    DatapoolMsg context;
    context.set_type(DatapoolMsg::CONTEXT);
    context.mutable_context()->set_context_id(3);
    DatapoolMsg list;
    size_t values = 0;
    if (windowed)
    {
        list.set_type(DatapoolMsg::WINDOWED_LIST);
        list.mutable_windowed_list()->set_item_id(kWindowedList);
        list.mutable_windowed_list()->set_length(kLongLength);
        list.mutable_windowed_list()->add_window_start(0);
        list.mutable_windowed_list()->add_window_count(kWindow);
        values = kWindow * 8 + 4;  // (index, value) pairs and the end mark
    }
    else
    {
        list.set_type(DatapoolMsg::LIST);
        list.mutable_list()->set_item_id(kPlainList);
        list.mutable_list()->set_count(kWindow);
        values = kWindow * 4;
    }
    return bare(DatapoolMsg::BLOCK_START).size() + frameOf(context).size() + frameOf(list).size() + values +
           bare(DatapoolMsg::BLOCK_END).size();
}

// The model fills the list anew (the windowed one: its window, its length
// and the 100 elements of the window; the other: 100 elements) and commits;
// the client reads the block that the service sends.
void sendList(benchmark::State& state, uint32_t item, bool windowed)
{
    DatapoolFixture& f = fixture();
    size_t n = listBlockSize(windowed);
    int32_t value = 0;
    for (auto _ : state)
    {
        ++value;
        onLoop(f.loop, [&] {
            f.access.update(kModel);
            f.access.clearList(kModel, item);
            if (windowed)
            {
                f.access.setListWindow(kModel, item, 0, 0, kWindow);
                f.access.setListLength(kModel, item, kLongLength);
            }
            for (unsigned i = 0; i < kWindow; ++i)
            {
                if (windowed)
                    f.access.writeListElementValue(kModel, item, i, 7, &value, 4);
                else
                    f.access.appendListElementValue(kModel, item, 7, &value, 4);
            }
            f.access.commit(kModel);
        });
        f.receive(n);
    }
}

void BM_WindowedListOf10000With100Window(benchmark::State& state)
{
    sendList(state, kWindowedList, true);
}
BENCHMARK(BM_WindowedListOf10000With100Window)->UseRealTime();

void BM_ListOf100(benchmark::State& state)
{
    sendList(state, kPlainList, false);
}
BENCHMARK(BM_ListOf100)->UseRealTime();

// BLOCK_START, CONTEXT 3, the LIST frame of count elements and their
// bytes, BLOCK_END.
std::string listBlock(uint32_t item, uint32_t count, std::string const& values)
{
    DatapoolMsg context;
    context.set_type(DatapoolMsg::CONTEXT);
    context.mutable_context()->set_context_id(3);
    DatapoolMsg list;
    list.set_type(DatapoolMsg::LIST);
    list.mutable_list()->set_item_id(item);
    list.mutable_list()->set_count(count);
    return bare(DatapoolMsg::BLOCK_START) + frameOf(context) + frameOf(list) + values + bare(DatapoolMsg::BLOCK_END);
}

std::string word(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

unsigned const kInts = 1024 * 1024 / 4;
unsigned const kTexts = 100000;
unsigned const kImages = 254;

std::string intsBlock()
{
    std::string values;
    for (unsigned i = 0; i < kInts; ++i)
        values += word(i);
    return listBlock(kIntsIn, kInts, values);
}

std::string textsBlock()
{
    std::string values;
    for (unsigned i = 0; i < kTexts; ++i)
        values += "text" + std::to_string(i % 10000) + std::string(1, '\0');
    return listBlock(kTextsIn, kTexts, values);
}

std::string imagesBlock()
{
    std::string one = word(32) + word(32) + word(128) + word(KLY_PIXEL_RGBA) + word(KLY_IMAGE_LAYOUT_RGBA);
    for (unsigned i = 0; i < 32 * 128; ++i)
        one.push_back(char(i));
    std::string values;
    for (unsigned i = 0; i < kImages; ++i)
        values += one;
    return listBlock(kImagesIn, kImages, values);
}

// The block sent, its values stored and committed, ACKNOWLEDGE read.
void receiveList(benchmark::State& state, std::string const& request)
{
    DatapoolFixture& f = fixture();
    size_t ack = bare(DatapoolMsg::ACKNOWLEDGE).size();
    for (auto _ : state)
    {
        f.send(request);
        f.receive(ack);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}

// The same bytes to a plain loopback socket, whose thread reads them all
// and answers as many bytes as ACKNOWLEDGE has.
void rawList(benchmark::State& state, std::string const& request)
{
    RawPeer peer(request.size(), bare(DatapoolMsg::ACKNOWLEDGE).size());
    std::vector<char> req(request.begin(), request.end()), reply(bare(DatapoolMsg::ACKNOWLEDGE).size());
    for (auto _ : state)
        peer.exchange(req, reply);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}

void BM_ReceiveInt32ListOf1MiB(benchmark::State& state)
{
    receiveList(state, intsBlock());
}
BENCHMARK(BM_ReceiveInt32ListOf1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawInt32ListOf1MiB(benchmark::State& state)
{
    rawList(state, intsBlock());
}
BENCHMARK(BM_RawInt32ListOf1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveTextListOf100000(benchmark::State& state)
{
    receiveList(state, textsBlock());
}
BENCHMARK(BM_ReceiveTextListOf100000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTextListOf100000(benchmark::State& state)
{
    rawList(state, textsBlock());
}
BENCHMARK(BM_RawTextListOf100000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveImageListOf254(benchmark::State& state)
{
    receiveList(state, imagesBlock());
}
BENCHMARK(BM_ReceiveImageListOf254)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawImageListOf254(benchmark::State& state)
{
    rawList(state, imagesBlock());
}
BENCHMARK(BM_RawImageListOf254)->UseRealTime()->Unit(benchmark::kMillisecond);

// The lists of one large block: count LIST frames of the items from first
// on, each followed by the same values.
std::string bigBlock(uint32_t first, unsigned lists, uint32_t elements, std::string const& values)
{
    DatapoolMsg context;
    context.set_type(DatapoolMsg::CONTEXT);
    context.mutable_context()->set_context_id(3);
    std::string out = bare(DatapoolMsg::BLOCK_START) + frameOf(context);
    out.reserve(out.size() + lists * (values.size() + 16) + 16);
    for (unsigned i = 0; i < lists; ++i)
    {
        DatapoolMsg list;
        list.set_type(DatapoolMsg::LIST);
        list.mutable_list()->set_item_id(first + i);
        list.mutable_list()->set_count(elements);
        out += frameOf(list);
        out += values;
    }
    return out + bare(DatapoolMsg::BLOCK_END);
}

// Posts an empty task to the loop, one after the other, and keeps the
// longest time one took to run.
struct LoopProbe
{
    std::atomic<bool> stop{false};
    std::atomic<long long> longestUs{0};
    std::thread thread;
    explicit LoopProbe(KlyWorkLoop& loop)
        : thread([this, &loop] {
              while (!stop)
              {
                  // Done once the loop has finished with the task (its
                  // finished call), so the task may go then.
                  std::atomic<bool> done{false};
                  kly::KlyFunctorTask task(KlyFunctor0<void>::fromCallable([] {}),
                                           KlyFunctor0<void>::fromCallable([&done] { done = true; }));
                  auto t0 = std::chrono::steady_clock::now();
                  loop.PerformTask(&task, 16);
                  while (!done)
                      std::this_thread::yield();
                  long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
                  if (us > longestUs)
                      longestUs = us;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~LoopProbe()
    {
        stop = true;
        thread.join();
    }
};

void applyBigBlock(benchmark::State& state, std::string const& request)
{
    DatapoolFixture& f = fixture();
    size_t ack = bare(DatapoolMsg::ACKNOWLEDGE).size();
    long long longest = 0;
    for (auto _ : state)
    {
        LoopProbe probe(f.loop);
        f.send(request);
        f.receive(ack);
        probe.stop = true;
        if (probe.longestUs > longest)
            longest = probe.longestUs;
    }
    state.counters["longest_answer_ms"] = static_cast<double>(longest) / 1000.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}

void BM_ApplyBlockOf64Int32ListsOf262144(benchmark::State& state)
{
    std::string values;
    for (unsigned i = 0; i < kInts; ++i)
        values += word(i);
    applyBigBlock(state, bigBlock(kBigInts, kBigIntLists, kInts, values));
}
BENCHMARK(BM_ApplyBlockOf64Int32ListsOf262144)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyBlockOf8ListsOf2To20EmptyTexts(benchmark::State& state)
{
    applyBigBlock(state, bigBlock(kBigTexts, kBigTextLists, 1u << 20, std::string(1u << 20, '\0')));
}
BENCHMARK(BM_ApplyBlockOf8ListsOf2To20EmptyTexts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

