// The report stream: record bytes per report kind, and the service on a
// loopback socket served by a running loop: greeting, records in order from
// other threads, the end byte with its acknowledgement (also an early one,
// and one that comes before the end byte is written), and a client that
// stops reading.
#include "KlyReportService.h"
#include "KlyReportStreamWriter.h"

#include "KlyFakeMessenger.h"
#include "messenger/KlyMessenger.h"

#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using klyloop::runOnLoop;

namespace {

std::vector<uint8_t> bytesOf(std::string const& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> recordOf(KlyReportMsgData const& r)
{
    kly::memory::GrowArray<uint8_t> out;
    KlyReportStreamWriter w(out);
    EXPECT_TRUE(w.writeRecord(r));
    return std::vector<uint8_t>(out.begin(), out.end());
}

KlyReportMsgData data(int type, char const* sender, char const* text, char const* location = "", int number = -1,
                      uint64_t value = 0)
{
    KlyReportMsgData r(static_cast<KlyReportMsgData::EMsgType>(type));
    r.sender.appendUTF8(sender);
    r.text.appendUTF8(text);
    r.location.appendUTF8(location);
    r.number = number;
    r.value = value;
    return r;
}

TEST(ReportRecord, BytesPerKind)
{
    struct Row
    {
        KlyReportMsgData report;
        std::string bytes;
    };
    std::string const z(1, '\0');
    std::string const none("\xFF\xFF\xFF\xFF");
    std::vector<Row> const rows = {
        {data(3, "KlyServiceReport", "QW Varnok Zyl started (port 55555)"),
         "\x05" "KlyServiceReport" + z + z + none + "QW Varnok Zyl started (port 55555)" + z + std::string(8, '\0')},
        {data(1, "S", "bad", "Main.cpp", 7, 0x0102030405060708ull),
         "\x03" "S" + z + "Main.cpp" + z + z + z + z + "\x07" "bad" + z + "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {data(2, "W", "careful"), "\x04" "W" + z + z + none + "careful" + z + std::string(8, '\0')},
        {data(2, "W", ""), std::string()},
        {data(4, "", "", "", 0x101), std::string("\x06\x01", 2)},
        {data(4, "", "", "", 0), std::string("\x06\x00", 2)},
        {data(0, "N", "none"), std::string()},
        {data(9, "N", "other"), std::string()},
    };
    for (Row const& r : rows)
        EXPECT_EQ(bytesOf(r.bytes), recordOf(r.report));
}

// Records, when the service releases a run-level hold (message 106), whether
// the client can read the end byte at that moment. The run goes down once the
// hold is released and closes the socket, so the end byte must be written by
// then. Publishing happens on the service's loop only.
class HoldWatch : public klytest::FakeMessenger
{
public:
    bool PublishMsg(KlyMsgHandle h) override
    {
        bool ok = klytest::FakeMessenger::PublishMsg(h);
        if (ok && client != nullptr && published.back().id == KLY_MID_RUN_RUNLEVEL_UNLOCK)
        {
            unsigned char b = 0xFF;
            endByteAtUnlock.push_back(client->read(&b, 1) == 1 ? b : -1);
        }
        return ok;
    }
    // Set by a test: the client socket the end byte is read from.
    KlySocketServicePD* client = nullptr;
    std::vector<int> endByteAtUnlock;
};

class Stream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("Main@KLY"));
        service.reset(new KlyReportService(&messenger, 5000));
        ASSERT_TRUE(runOnLoop(loop, [&] {
            ASSERT_TRUE(listener.setWorkloop(loop));
            ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        }));
        client.setTimeouts(5000, 5000);
        ASSERT_TRUE(client.open("127.0.0.1", listener.getLocalPort()));
        klyloop::Signal accepted;
        runOnLoop(loop, [&] {
            listener.accept(server, KlyFunctor1<void, bool>::fromCallable([&](bool ok) {
                if (ok)
                    service->attach(&server, KlyReportService::DoneFunctor::fromCallable(
                                                 [this](KlySocketServicePD*) { ++done; }));
                accepted.raise();
            }));
        });
        ASSERT_TRUE(accepted.wait());
        unsigned char greeting[4];
        ASSERT_EQ(4u, client.read(greeting, 4));
        EXPECT_EQ(std::vector<uint8_t>({0, 2, 0, 0}), std::vector<uint8_t>(greeting, greeting + 4));
    }
    void TearDown() override
    {
        runOnLoop(loop, [&] {
            service.reset();
            listener.close();
            server.close();
        });
        loop.Shutdown();
    }
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(n, client.read(b.data(), static_cast<unsigned>(n)));
        return b;
    }
    bool waitHolds(int n)
    {
        for (int i = 0; i < 400 && service->holdCount() != n; ++i)
            klyloop::sleepMs(5);
        return service->holdCount() == n;
    }

    HoldWatch messenger;
    KlyWorkLoop loop;
    std::unique_ptr<KlyReportService> service;
    KlySocketServicePD listener, server, client;
    std::atomic<int> done{0};
};

TEST_F(Stream, RecordsInOrderFromAnotherThreadThenEndAndAck)
{
    std::thread reporter([] {
        { KlyReportMsg r(KlyReportMsgData::MsgTypeWarning); r.sender.appendUTF8("T"); r.text.appendUTF8("one"); }
        { KlyReportMsg r(KlyReportMsgData::MsgTypeWarning); r.sender.appendUTF8("T"); }  // no text: nothing
        { KlyReportMsg r(KlyReportMsgData::MsgTypeSignal); r.number = 1; }
    });
    reporter.join();
    std::vector<uint8_t> first = recordOf(data(2, "T", "one"));
    EXPECT_EQ(first, read(first.size()));
    EXPECT_EQ(std::vector<uint8_t>({6, 1}), read(2));
    runOnLoop(loop, [&] { service->startShutdownHold(); });
    EXPECT_EQ(std::vector<uint8_t>({0}), read(1));
    EXPECT_EQ(1, service->holdCount());
    unsigned char ack = 1;
    ASSERT_EQ(1u, client.write(&ack, 1));
    EXPECT_TRUE(waitHolds(0));
    EXPECT_EQ(0, done.load());
}

TEST_F(Stream, EarlyAckEndsTheHoldWithTheEndByte)
{
    unsigned char ack = 1;
    ASSERT_EQ(1u, client.write(&ack, 1));
    klyloop::sleepMs(100);
    runOnLoop(loop, [&] { service->startShutdownHold(); });
    EXPECT_EQ(std::vector<uint8_t>({0}), read(1));
    EXPECT_TRUE(waitHolds(0));
}

TEST_F(Stream, AckBeforeTheEndByteIsWrittenHoldsUntilItIs)
{
    // The ack waits in the socket while the loop takes the hold, so the loop
    // reads it after the shutdown task queued the end byte and before the
    // end byte's write ran.
    client.setTimeouts(500, 5000);
    messenger.client = &client;
    runOnLoop(loop, [&] {
        unsigned char ack = 1;
        ASSERT_EQ(1u, client.write(&ack, 1));
        klyloop::sleepMs(100);
        service->startShutdownHold();
    });
    EXPECT_TRUE(waitHolds(0));
    runOnLoop(loop, [&] { messenger.client = nullptr; });
    EXPECT_EQ(std::vector<int>({0}), messenger.endByteAtUnlock);
    EXPECT_EQ(0, done.load());
}

TEST_F(Stream, ClientClosingAtTheEndReleasesAndHandsTheSocketBack)
{
    runOnLoop(loop, [&] { service->startShutdownHold(); });
    EXPECT_EQ(std::vector<uint8_t>({0}), read(1));
    client.close();
    EXPECT_TRUE(waitHolds(0));
    for (int i = 0; i < 400 && done.load() == 0; ++i)
        klyloop::sleepMs(5);
    EXPECT_EQ(1, done.load());
    EXPECT_FALSE(service->isAttached());
}

TEST_F(Stream, ClientThatStopsReadingIsDetached)
{
    std::string text(60000, 'x');
    for (int i = 0; i < 200 && service->isAttached(); ++i)
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
        r.sender.appendUTF8("Flood");
        r.text.appendUTF8(text.c_str());
    }
    // The detach forgets the socket, then hands it back.
    for (int i = 0; i < 400 && (service->isAttached() || done.load() == 0); ++i)
        klyloop::sleepMs(5);
    EXPECT_FALSE(service->isAttached());
    EXPECT_EQ(1, done.load());
}

} // namespace
