// The remote frame buffer: the frame message byte for byte, and a viewer on a
// loopback socket served by a running loop: greeting, commands, one viewer
// at a time, and a renderer thread that never waits for a viewer that does
// not read.
#include "KlyRemoteFramebufferImpl.h"

#include "KlyInterfaceDoubles.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using klyloop::runOnLoop;

namespace {

// An exactly sized buffer is filled: messageSize gives the length first, and writeFrameMessage
// runs only if that is not 0. A frame that sends nothing therefore yields an empty vector, and no
// write goes through the data pointer of an empty one.
std::vector<uint8_t> message(KlyRemoteFrameInfo const& f, uint32_t key = 0x0A0B0C0D)
{
    uint64_t n = KlyRemoteFramebufferImpl::messageSize(f);
    std::vector<uint8_t> out(static_cast<size_t>(n));
    if (n != 0)
        KlyRemoteFramebufferImpl::writeFrameMessage(key, f, out.data());
    return out;
}

// A 4 x 2 source in format 9 whose pixel bytes are their offset in a row
// plus 0x40 per row; stride bytes per row.
std::vector<uint8_t> source(unsigned stride)
{
    // The 0xEE fill marks the padding. With stride 20, bytes 16 to 19 and 36 to 39 keep it, so a
    // copy that takes whole strides instead of 16 pixel bytes per row shows up in the comparison.
    // Row 0 holds 0x40 to 0x4F, row 1 holds 0x80 to 0x8F.
    std::vector<uint8_t> px(stride * 2, 0xEE);
    for (unsigned r = 0; r < 2; ++r)
        for (unsigned i = 0; i < 16; ++i)
            px[r * stride + i] = static_cast<uint8_t>(0x40 * (r + 1) + i);
    return px;
}

// The frame only points into px, so px must outlive it.
KlyRemoteFrameInfo frame4x2(std::vector<uint8_t> const& px, unsigned stride)
{
    KlyRemoteFrameInfo f;
    f.format = 9;
    f.x = 3;
    // 258 is 0x0102: its two bytes differ, so a swapped byte order in the message would be
    // noticed.
    f.y = 258;
    f.width = 4;
    f.height = 2;
    f.stride = stride;
    f.pixels = px.data();
    return f;
}

// The 23 bytes expected before the pixels for frame4x2 with the default key: the key twice, the
// format, then x, y, width and height in two bytes each, high byte first. The last four bytes are
// the pixel length, 2 rows of 16 bytes = 32, whatever the stride.
std::vector<uint8_t> header4x2()
{
    return {0,    0x0A, 0x0B, 0x0C, 0x0D, 0x0A, 0x0B, 0x0C, 0x0D, 9, 0, 3, 1, 2,
            0, 4, 0,    2,    1,    0,    0,    0,    32};
}

// Builds the expected pixel bytes with the formula of source() but without padding, in the order
// the rows are sent: {1, 0} gives 0x80 to 0x8F, then 0x40 to 0x4F.
std::vector<uint8_t> rows(std::vector<int> order)
{
    std::vector<uint8_t> out;
    for (int r : order)
        for (unsigned i = 0; i < 16; ++i)
            out.push_back(static_cast<uint8_t>(0x40 * (r + 1) + i));
    return out;
}

TEST(FrameMessage, BytesForStrideAndRowOrder)
{
    std::vector<uint8_t> const trailer = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    struct Row
    {
        unsigned stride;
        uint32_t order;
        std::vector<int> rows;
    };
    std::vector<Row> const table = {
        {16, KLY_REMOTE_FRAME_TOP_ROW_FIRST, {0, 1}},
        {20, KLY_REMOTE_FRAME_TOP_ROW_FIRST, {0, 1}},
        {16, KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST, {1, 0}},
        {20, KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST, {1, 0}},
    };
    for (Row const& r : table)
    {
        SCOPED_TRACE(r.stride);
        // Stays alive until message(f) has read it, since f holds a bare pointer to it.
        std::vector<uint8_t> px = source(r.stride);
        KlyRemoteFrameInfo f = frame4x2(px, r.stride);
        f.rowOrder = r.order;
        std::vector<uint8_t> expected = header4x2();
        std::vector<uint8_t> body = rows(r.rows);
        expected.insert(expected.end(), body.begin(), body.end());
        expected.insert(expected.end(), trailer.begin(), trailer.end());
        EXPECT_EQ(expected, message(f));
    }
}

TEST(FrameMessage, FramesThatSendNothing)
{
    std::vector<uint8_t> px = source(16);
    KlyRemoteFrameInfo f = frame4x2(px, 16);
    KlyRemoteFrameInfo w0 = f, h0 = f, f7 = f, narrow = f, none = f, huge = f;
    w0.width = 0;
    h0.height = 0;
    f7.format = 7;
    // A row of 4 pixels at 4 bytes needs 16 bytes, so a stride of 12 cannot hold it.
    narrow.stride = 12;
    none.pixels = nullptr;
    huge.width = 65535;
    huge.height = 65535;
    // The stride fits the width exactly, so only the total can rule this frame out: 65535 * 65535
    // * 4 bytes does not fit in 32 bits.
    huge.stride = 65535u * 4u;
    for (KlyRemoteFrameInfo const* g : {&w0, &h0, &f7, &narrow, &none, &huge})
        EXPECT_EQ(0u, KlyRemoteFramebufferImpl::messageSize(*g));
    KlyRemoteFrameInfo f3 = f;
    f3.format = 3;
    // Format 3 takes 2 bytes per pixel, 4 * 2 * 2 = 16, although the stride is still 16 per row;
    // format 6 takes 4, hence 32. The 23 and 10 are the header and the trailer.
    EXPECT_EQ(23u + 16u + 10u, KlyRemoteFramebufferImpl::messageSize(f3));
    f3.format = 6;
    EXPECT_EQ(23u + 32u + 10u, KlyRemoteFramebufferImpl::messageSize(f3));
}

class Viewer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.Run("Main@KLY"));
        mapper.loop = &loop;
        rfb.reset(new KlyRemoteFramebufferImpl(mapper, 300));
        // An ASSERT inside the lambda leaves only the lambda, and the outer one checks just that
        // it ran on the loop. Port 0 lets the system choose, so viewer() asks the listener for the
        // real port.
        ASSERT_TRUE(runOnLoop(loop, [&] {
            ASSERT_TRUE(listener.setWorkloop(loop));
            ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        }));
    }
    void TearDown() override
    {
        // Taken down on the loop that serves the sockets, so no callback runs in between. The
        // frame buffer goes before the sockets it may still use, and the loop stops last because
        // this step needs it.
        runOnLoop(loop, [&] {
            rfb.reset();
            listener.close();
            for (KlySocketServicePD* s : servers)
                delete s;
        });
        loop.Shutdown();
    }
    // A connected viewer whose server end the frame buffer got.
    std::unique_ptr<KlySocketServicePD> viewer()
    {
        std::unique_ptr<KlySocketServicePD> c(new KlySocketServicePD());
        c->setTimeouts(5000, 5000);
        // The connection completes in the listener's backlog, so the client can open before accept
        // is called below.
        EXPECT_TRUE(c->open("127.0.0.1", listener.getLocalPort()));
        KlySocketServicePD* server = new KlySocketServicePD();
        klyloop::Signal accepted;
        runOnLoop(loop, [&] {
            // The fixture owns each server socket until TearDown, including those the frame buffer
            // has already released to the mapper.
            servers.push_back(server);
            listener.accept(*server, KlyFunctor1<void, bool>::fromCallable([&](bool ok) {
                if (ok)
                    rfb->attach(server);
                // Raised on failure too, so the wait below cannot hang on a failed accept. After a
                // good one, attach has already returned by then.
                accepted.raise();
            }));
        });
        EXPECT_TRUE(accepted.wait());
        return c;
    }
    // Calls sendFrame on the test's thread, not on the loop, as a renderer would.
    void send(std::vector<uint8_t> const& px, unsigned stride)
    {
        KlyChunkStringArray names;
        KlyChunkArray<uint32_t> quads;
        rfb->sendFrame(0x0A0B0C0D, frame4x2(px, stride), names, quads);
    }

    KlyWorkLoop loop;
    klytest::RecordingServiceMapper mapper;
    std::unique_ptr<KlyRemoteFramebufferImpl> rfb;
    KlySocketServicePD listener;
    std::vector<KlySocketServicePD*> servers;
};

TEST_F(Viewer, GreetingThenFramesCommandsAndClose)
{
    auto v = viewer();
    unsigned char greeting[4];
    ASSERT_EQ(4u, v->read(greeting, 4));
    EXPECT_EQ(std::vector<uint8_t>({7, 0, 0, 0}), std::vector<uint8_t>(greeting, greeting + 4));
    EXPECT_TRUE(rfb->isRequested());
    std::vector<uint8_t> px = source(20);
    send(px, 20);
    std::vector<uint8_t> got(23 + 32 + 10);
    ASSERT_EQ(got.size(), v->read(got.data(), static_cast<unsigned>(got.size())));
    EXPECT_EQ(message(frame4x2(px, 20)), got);

    // One byte is one command: 1 pauses the requests, 0 resumes them, and another value, here 2,
    // ends the viewer.
    unsigned char stop = 1, go = 0, other = 2;
    ASSERT_EQ(1u, v->write(&stop, 1));
    // The loop's thread handles the command some time after the write, so the state is polled, for
    // about a second at most.
    for (int i = 0; i < 200 && rfb->isRequested(); ++i)
        klyloop::sleepMs(5);
    EXPECT_FALSE(rfb->isRequested());
    ASSERT_EQ(1u, v->write(&go, 1));
    for (int i = 0; i < 200 && !rfb->isRequested(); ++i)
        klyloop::sleepMs(5);
    EXPECT_TRUE(rfb->isRequested());
    ASSERT_EQ(1u, v->write(&other, 1));
    for (int i = 0; i < 200 && rfb->hasViewer(); ++i)
        klyloop::sleepMs(5);
    EXPECT_FALSE(rfb->hasViewer());
    EXPECT_EQ(1u, mapper.releasedCount());
}

TEST_F(Viewer, SecondViewerIsClosedWithoutGreeting)
{
    auto first = viewer();
    unsigned char greeting[4];
    ASSERT_EQ(4u, first->read(greeting, 4));
    auto second = viewer();
    // The read fails instead of returning 4 bytes, while the first viewer stays; the one release
    // counted is the second socket's.
    EXPECT_EQ(static_cast<unsigned>(KlySocketServicePD::Failed), second->read(greeting, 4));
    EXPECT_TRUE(rfb->hasViewer());
    EXPECT_EQ(1u, mapper.releasedCount());
}

TEST_F(Viewer, RendererNeverWaitsForAViewerThatDoesNotRead)
{
    auto v = viewer();
    unsigned char greeting[4];
    ASSERT_EQ(4u, v->read(greeting, 4));
    // 1,536,000 bytes per frame, so a few unread frames are enough to fill ordinary socket
    // buffers.
    std::vector<uint8_t> big(800 * 480 * 4, 0x5A);
    KlyRemoteFrameInfo f;
    f.format = 9;
    f.width = 800;
    f.height = 480;
    f.stride = 800 * 4;
    f.rowOrder = KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST;
    f.pixels = big.data();
    // The renderer's frames go while the viewer does not read: every call
    // returns before the stalled write drops the viewer (300 ms here), so
    // none waited for the peer.
    std::thread renderer([&] {
        KlyChunkStringArray names;
        KlyChunkArray<uint32_t> quads;
        for (int i = 0; i < 40; ++i)
            rfb->sendFrame(1, f, names, quads);
    });
    renderer.join();
    EXPECT_TRUE(rfb->hasViewer()) << "a frame waited until the viewer was dropped";
    // Frames go on until the socket's buffers are full and a write stalls,
    // which drops the viewer.
    KlyChunkStringArray names;
    KlyChunkArray<uint32_t> quads;
    // Gives up after about 10 seconds; the pauses leave the write's 300 ms limit time to expire.
    for (int i = 0; i < 2000 && rfb->hasViewer(); ++i)
    {
        rfb->sendFrame(1, f, names, quads);
        klyloop::sleepMs(5);
    }
    EXPECT_FALSE(rfb->hasViewer());
    EXPECT_FALSE(rfb->isRequested());
}

} // namespace
