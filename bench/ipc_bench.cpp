// The IPC services against the raw socket work they stand on, in one run:
// - an event round trip over loopback (peer -> event service -> external
//   event system -> an echoing client -> peer) against a raw echo of the
//   same bytes;
// - TRACK_SERVICE and its update against a raw request and reply of those
//   sizes;
// - parsing an EVENT with four parameters and scanning its values against
//   reading the same bytes by hand.
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ipc_bench_support.h"
#include "KlyIPCBroker.h"
#include "KlyIPCEventService.h"
#include "KlyIPCFraming.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCValueCodec.h"
#include "KlyInterfaceDoubles.h"
#include "admin.pb.h"
#include "event.pb.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyPluginLoader.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/KlyFunctorTask.h"

using kly::ipc::AdminChannelMsg;
using kly::ipc::EventServiceMsg;

namespace {

// Times the event service and the broker from outside, as a loopback peer that writes a request
// and blocks until the reply has come. One shared set-up runs a main loop for the services and a
// second loop for an echoing subscriber, then connects an event client and an admin client before
// the first measurement. The raw benchmarks exchange as many bytes with a plain socket thread,
// their lengths taken from the same frame builders. Replies are read by exact length, so one of
// another size would put later rounds out of step. The parsing pair uses no sockets.
struct Fixture
{
    KlyWorkLoop loop;
    KlyWorkLoop echoLoop;
    klytest::LoopTaskPerformer performer{loop};
    KlyExternalEventSystemImpl events;
    kly::ipc::KlyIPCEventService service;
    kly::ipc::KlyIPCBroker broker;
    klytest::RecordingServiceMapper mapper;
    KlySocketServicePD listener, eventClient, adminClient;
    kly::KlyFunctorTask echo;

    Fixture()
    {
        // Both loops start first, because onLoop below blocks until the loop has finished the task
        // it is given.
        loop.Run("Main@KLY");
        echoLoop.Run("Echo");
        service.setTaskPerformer(&performer);
        service.setEventSystem(&events);
        onLoop(loop, [&] {
            listener.setWorkloop(loop);
            // Port 0 lets the system choose a free port; connectClient asks the listener for the
            // number.
            listener.open(0, "127.0.0.1");
        });
        // The echoing client: answers (2, 100) N with (2, 101) N.
        echo.setExecute(KlyFunctor0<void>::fromCallable([this] {
            // This 7 is the subscriber's number, the same as in SetInvoker and Subscribe below.
            // The 7 in ReadValue and AppendValue is something else: the parameter type of a
            // four-byte int32.
            events.Fetch(7, KlyExternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle e) {
                KlyEvent in(e.get());
                int32_t n = 0;
                events.ReadValue(in, 0, 7, &n, 4);
                KlyEventTractor* t = events.Create(events, 2, 101, 101);
                KlyEvent out(t);
                events.AppendValue(out, 7, &n, 4);
                events.Publish(out, nullptr);
                events.DecrementRef(*t);
            }));
        }));
        // The invoker just posts the echo task, so fetching and answering happen on echoLoop and
        // not in the invoker's caller. The same task object is posted for each event, which is why
        // it is a member that lives as long as the fixture.
        events.SetInvoker(7, KlyFunctor0<void>::fromCallable([this] { echoLoop.PerformTask(&echo, 16); }));
        events.Subscribe(7, 2, 100, SubscribeToEvent);
        connectClient(loop, listener, eventClient,
                      [this](KlySocketServicePD* s) { service.accept(new kly::ipc::KlyIPCSocketChannel(s, true)); });
        EventServiceMsg sub;
        sub.set_type(EventServiceMsg::SUBSCRIBE);
        sub.mutable_subscription()->set_client_id(255);
        sub.mutable_subscription()->set_group_id(2);
        // The peer subscribes to event 101, the echo's answer, while the echoing client listens
        // for 100; the two ids keep an answer from triggering another echo.
        sub.mutable_subscription()->set_event_id(101);
        sub.mutable_subscription()->set_subscription_type(2);
        std::string f = frameOf(sub);
        eventClient.write(reinterpret_cast<unsigned char const*>(f.data()), static_cast<unsigned>(f.size()));
        // The write above returns without waiting for the service to handle the subscription, so
        // the constructor holds here until the service reports itself registered.
        while (!service.isRegistered())
            std::this_thread::yield();
        // The admin channel with the event service listed.
        broker.setMapper(&mapper);
        // Done before the admin client connects, so that the service is already listed when that
        // client is added.
        onLoop(loop, [&] { broker.registerProvider(&service); });
        connectClient(loop, listener, adminClient, [this](KlySocketServicePD* s) { broker.addClient(s); });
        unsigned char startup[64];
        unsigned char head[4];
        // Takes the startup message off the stream, so that the first read in BM_TrackAndUpdate
        // begins at an update. The length prefix is big-endian, so its last byte is the whole
        // length of a body this short, which has to fit the 64 bytes of startup.
        adminClient.read(head, 4);
        adminClient.read(startup, head[3]);
    }
};

Fixture& fixture()
{
    // Made on first use and never deleted, so the loops and sockets serve all benchmarks and no
    // destructor runs at exit.
    static Fixture* f = new Fixture();
    return *f;
}

// Builds the length prefix and the message with its parameter types only. The values are not part
// of the frame: callers append them, or add their size, after it.
std::string eventFrame(int event, std::vector<int> const& types)
{
    EventServiceMsg m;
    m.set_type(EventServiceMsg::EVENT);
    m.mutable_event()->set_group_id(2);
    m.mutable_event()->set_event_id(event);
    for (int t : types)
        m.mutable_event()->add_parameter_type(t);
    return frameOf(m);
}

void BM_EventRoundTrip(benchmark::State& state)
{
    Fixture& f = fixture();
    // The int32 value 42, high byte first. The explicit length 4 is needed because the text would
    // otherwise end at its first zero byte.
    std::string request = eventFrame(100, {7}) + std::string("\x00\x00\x00\x2a", 4);
    size_t replySize = eventFrame(101, {7}).size() + 4;
    std::vector<unsigned char> reply(replySize);
    for (auto _ : state)
    {
        f.eventClient.write(reinterpret_cast<unsigned char const*>(request.data()), static_cast<unsigned>(request.size()));
        // A short count means that the answer failed to arrive in full; the loop stops, since
        // later reads would no longer start at a frame.
        if (f.eventClient.read(reply.data(), static_cast<unsigned>(replySize)) != replySize)
        {
            state.SkipWithError("no answer");
            break;
        }
    }
}
// Most of the work runs on other threads while this one waits, so wall time is measured instead of
// this thread's CPU time.
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

void BM_RawEchoOfTheEventBytes(benchmark::State& state)
{
    size_t reqSize = eventFrame(100, {7}).size() + 4;
    size_t replySize = eventFrame(101, {7}).size() + 4;
    RawPeer peer(reqSize, replySize);
    // The contents don't matter to the raw peer, which counts bytes and answers once reqSize of
    // them have arrived.
    std::vector<char> req(reqSize, 'q'), reply(replySize);
    for (auto _ : state)
        peer.exchange(req, reply);
}
BENCHMARK(BM_RawEchoOfTheEventBytes)->UseRealTime();

std::string trackFrame()
{
    AdminChannelMsg m;
    m.set_type(AdminChannelMsg::TRACK_SERVICE);
    m.mutable_track_service()->mutable_service()->set_name("ExternalEventSystem");
    return frameOf(m);
}

// Builds the expected update just to learn its length. The fields must encode to the same size as
// those the broker sends, because BM_TrackAndUpdate reads exactly this many bytes.
size_t updateSize()
{
    AdminChannelMsg m;
    m.set_type(AdminChannelMsg::SERVICE_UPDATE);
    kly::ipc::AdminChannelMsg_Service* s = m.mutable_service_update()->mutable_service();
    s->set_name("ExternalEventSystem");
    s->mutable_channel_info()->set_type(kly::ipc::AdminChannelMsg_Service_ChannelInfo::SOCKET);
    s->mutable_channel_info()->set_service_id(255);
    m.mutable_service_update()->set_kind(AdminChannelMsg::ServiceUpdate::REGISTERED);
    return frameOf(m).size();
}

void BM_TrackAndUpdate(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string request = trackFrame();
    std::vector<unsigned char> reply(updateSize());
    for (auto _ : state)
    {
        // The same request goes out each round on one connection, and each is expected to bring
        // one update.
        f.adminClient.write(reinterpret_cast<unsigned char const*>(request.data()), static_cast<unsigned>(request.size()));
        if (f.adminClient.read(reply.data(), static_cast<unsigned>(reply.size())) != reply.size())
        {
            state.SkipWithError("no update");
            break;
        }
    }
}
BENCHMARK(BM_TrackAndUpdate)->UseRealTime();

void BM_RawRequestAndReplyOfTrackSizes(benchmark::State& state)
{
    RawPeer peer(trackFrame().size(), updateSize());
    std::vector<char> req(trackFrame().size(), 'q'), reply(updateSize());
    for (auto _ : state)
        peer.exchange(req, reply);
}
BENCHMARK(BM_RawRequestAndReplyOfTrackSizes)->UseRealTime();

// An EVENT with [uint8, int32, string, double] and its values.
std::string fourParameterEvent()
{
    // Cuts off the four-byte length prefix, since parseFrameBody takes the body alone.
    std::string b = eventFrame(100, {1, 7, 11, 10}).substr(4);
    return b;
}
// 19 bytes: 5 as uint8, 256 as a big-endian int32, "hello" with its terminator, and the double
// 3.14159... high byte first. The counts are given because the data contains zero bytes.
std::string const kValues = std::string("\x05" "\x00\x00\x01\x00" "hello", 10) + std::string(1, '\0') +
                            std::string("\x40\x09\x21\xfb\x54\x44\x2d\x18", 8);

void BM_ParseEventAndScanValues(benchmark::State& state)
{
    std::string body = fourParameterEvent();
    std::vector<uint8_t> values(kValues.begin(), kValues.end());
    EventServiceMsg m;
    for (auto _ : state)
    {
        bool ok = kly::ipc::parseFrameBody(m, reinterpret_cast<uint8_t const*>(body.data()),
                                           static_cast<uint32_t>(body.size()));
        size_t consumed = 0;
        // The types come from the message just parsed, so the scan depends on the parse before it;
        // the values themselves lie outside the message.
        kly::ipc::ValueScan scan = kly::ipc::scanValues(m.event().parameter_type().data(),
                                                        static_cast<size_t>(m.event().parameter_type_size()),
                                                        values.data(), values.size(), 65536, consumed);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_ParseEventAndScanValues);

// The same bytes read by hand: the tags and varints of the known layout,
// then the values by their widths.
void BM_ReadTheSameBytesByHand(benchmark::State& state)
{
    std::string body = fourParameterEvent();
    std::vector<uint8_t> bytes(body.begin(), body.end());
    bytes.insert(bytes.end(), kValues.begin(), kValues.end());
    for (auto _ : state)
    {
        uint8_t const* p = bytes.data();
        // The body and the values share one buffer; end marks where the message stops and the
        // values begin.
        uint8_t const* end = p + body.size();
        int32_t fields[16] = {};
        int count = 0;
        int types[8] = {};
        int ntypes = 0;
        while (p < end)
        {
            uint32_t tag = *p++;
            // The low three bits of a protobuf tag are the wire type, and 2 means
            // length-delimited, here the nested event. Its length is read as a single byte, which
            // holds for lengths below 128.
            if ((tag & 7) == 2)
            {
                uint32_t len = *p++;
                uint8_t const* sub = p;
                p += len;
                while (sub < p)
                {
                    uint32_t t = *sub++;
                    uint64_t v = 0;
                    int shift = 0;
                    // A varint carries seven bits a byte, lowest group first, with the top bit set
                    // on all but the last. For example, AC 02 gives 0x2C + (2 << 7) = 300.
                    while (*sub & 0x80)
                    {
                        v |= uint64_t(*sub++ & 0x7f) << shift;
                        shift += 7;
                    }
                    v |= uint64_t(*sub++) << shift;
                    // Field 3 holds the parameter types, each with its own tag; they are kept
                    // apart because they decide how the values are read below.
                    if ((t >> 3) == 3 && ntypes < 8)
                        types[ntypes++] = static_cast<int>(v);
                    else if (count < 16)
                        fields[count++] = static_cast<int32_t>(v);
                }
            }
            else
            {
                fields[count++] = *p++;
            }
        }
        uint8_t const* v = end;
        uint64_t sum = 0;
        for (int i = 0; i < ntypes; ++i)
        {
            // Width 0 marks the string, which is skipped up to and past its zero byte; the other
            // types have a fixed number of bytes.
            int w = kly::ipc::valueWidth(static_cast<uint32_t>(types[i]));
            if (w == 0)
            {
                while (*v != 0)
                    ++v;
                ++v;
            }
            else
            {
                // Folds the bytes in high byte first so that every one is used. The 1 + 4 + 8 = 13
                // bytes overrun 64 bits, so the early ones shift out and sum ends as the double's
                // bit pattern.
                for (int k = 0; k < w; ++k)
                    sum = sum << 8 | *v++;
            }
        }
        // Without these two uses the compiler could drop the reading loops, as nothing else needs
        // their results.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_ReadTheSameBytesByHand);

} // namespace
