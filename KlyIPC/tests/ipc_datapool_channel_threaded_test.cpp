// The datapool service on loopback connections served by a running loop,
// over a real datapool access with two contexts (1 the model, 3 the
// remote): CONNECT answers, a model commit sent as a block, a received block
// committed once and acknowledged, and the values refused outside an
// accepted context.
#include "KlyIPCDatapoolService.h"
#include "KlyIPCDatapoolChannel.h"
#include "KlyIPCSocketChannel.h"

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyDatapoolInterface.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageInfo.h"
#include "KlyResourceAlloc.h"
#include "KlyResourcerImpl.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyIPCTrace.h"
#include "KlyPreparedDatapool.h"
#include "KlyTypeManagerImpl.h"
#include "datapool.pb.h"
#include "pd/KlySocketServicePD.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using klyloop::runOnLoop;
using kly::ipc::DatapoolMsg;
typedef KlyDatapoolStatus S;

namespace {

typedef klytest::PreparedDatapool LoadingDatapool;

uint32_t const kTick = 0;    // written by 1, read by 3
uint32_t const kRemote = 1;  // written by 3, read by 1
uint32_t const kWindowed = 2;    // an Int32 windowed list written by 1, read by 3
uint32_t const kRemoteList = 3;  // an Int32 list written by 3, read by 1
uint32_t const kImage = 4;        // an image written by 1, read by 3
uint32_t const kRemoteImage = 5;  // an image written by 3, read by 1
uint32_t const kRemoteImages = 6; // a list of images written by 3, read by 1
uint32_t const kRemoteWindowed = 7;  // an Int32 windowed list written by 3, read by 1
uint32_t const kRemoteTexts = 8;     // a list of strings written by 3, read by 1
uint32_t const kModelList = 9;       // an Int32 list written by 1, read by 3
uint32_t const kModelTexts = 10;     // a list of strings written by 1, read by 3
uint32_t const kModelImages = 11;    // a list of images written by 1, read by 3
uint32_t const kModelWindowedTexts = 12;  // a windowed list of strings written by 1, read by 3
uint32_t const kModelText = 13;           // a string written by 1, read by 3
uint32_t const kImage2 = 14;              // images written by 1, read by 3
uint32_t const kImage3 = 15;
uint32_t const kRemoteImage2 = 16;        // images written by 3, read by 1
uint32_t const kRemoteImage3 = 17;
uint32_t const kBigInts = 18;   // 64 Int32 lists written by 3, read by 1
uint32_t const kBigTexts = 82;  // 8 lists of strings written by 3, read by 1
unsigned const kImageList = 40;
unsigned const kInt32List = 22;
unsigned const kStringList = 26;
unsigned const kModel = 0x101;

std::string frameOf(DatapoolMsg const& m)
{
    std::string body = m.SerializeAsString();
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out;
    out.push_back(char(n >> 24));
    out.push_back(char(n >> 16));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
    return out + body;
}

DatapoolMsg bare(DatapoolMsg::Type t)
{
    DatapoolMsg m;
    m.set_type(t);
    return m;
}

DatapoolMsg connect(uint32_t context, std::string const& fingerprint)
{
    DatapoolMsg m;
    m.set_type(DatapoolMsg::CONNECT);
    m.mutable_connect()->set_context_id(context);
    m.mutable_connect()->set_fingerprint(fingerprint);
    return m;
}

DatapoolMsg listMsg(uint32_t item, uint32_t count)
{
    DatapoolMsg m;
    m.set_type(DatapoolMsg::LIST);
    m.mutable_list()->set_item_id(item);
    m.mutable_list()->set_count(count);
    return m;
}

DatapoolMsg windowedMsg(uint32_t item, uint32_t length, std::vector<std::pair<uint32_t, uint32_t>> const& windows)
{
    DatapoolMsg m;
    m.set_type(DatapoolMsg::WINDOWED_LIST);
    m.mutable_windowed_list()->set_item_id(item);
    m.mutable_windowed_list()->set_length(length);
    for (auto const& w : windows)
    {
        m.mutable_windowed_list()->add_window_start(w.first);
        m.mutable_windowed_list()->add_window_count(w.second);
    }
    return m;
}

std::string word(uint32_t v)
{
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

DatapoolMsg contextMsg(uint32_t context)
{
    DatapoolMsg m;
    m.set_type(DatapoolMsg::CONTEXT);
    m.mutable_context()->set_context_id(context);
    return m;
}

DatapoolMsg scalar(uint32_t item)
{
    DatapoolMsg m;
    m.set_type(DatapoolMsg::SCALAR);
    m.mutable_scalar()->set_item_id(item);
    return m;
}

std::string const kFingerprint = "0123456789abcdef";

// The next frame, or a message of type 0 when none came.
DatapoolMsg readFrame(KlySocketServicePD& c)
{
    DatapoolMsg m;
    unsigned char head[4];
    if (c.read(head, 4) != 4)
        return m;
    uint32_t n = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
    std::vector<unsigned char> body(n);
    if (n > 0 && c.read(body.data(), n) != n)
        return m;
    m.ParseFromArray(body.data(), static_cast<int>(n));
    return m;
}


// The datapool access of the tests: counts the list elements written from
// a stream, and the longest run of them between two marks (which the
// tests' marker tasks set on the loop).
class CountingAccess : public KlyDatapoolAccessImpl
{
public:
    std::atomic<uint64_t> writes{0};
    std::atomic<unsigned> mark{0};
    std::atomic<unsigned> longestRun{0};

    KlyDatapoolStatus writeListElementFromStream(unsigned word, uint32_t item, unsigned index, unsigned type,
                                                 KlyDpStreamReader const& reader) override
    {
        count();
        return KlyDatapoolAccessImpl::writeListElementFromStream(word, item, index, type, reader);
    }
    KlyDatapoolStatus appendListElementFromStream(unsigned word, uint32_t item, unsigned type,
                                                  KlyDpStreamReader const& reader) override
    {
        count();
        return KlyDatapoolAccessImpl::appendListElementFromStream(word, item, type, reader);
    }

private:
    void count()
    {
        ++writes;
        unsigned m = mark.load();
        if (m != m_lastMark)
        {
            m_lastMark = m;
            m_run = 0;
        }
        if (++m_run > longestRun)
            longestRun = m_run;
    }
    unsigned m_lastMark = 0;
    unsigned m_run = 0;
};

class DatapoolConnection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        klytest::DatapoolDeclarationWriter w;
        w.withFingerprints = true;
        w.addContext(1);
        w.addContext(3);
        w.addContext(4);  // declared with 16 zero bytes
        for (int i = 0; i < 16; ++i)
        {
            w.contexts[1].fingerprint[i] = static_cast<uint8_t>(kFingerprint[i]);
            w.contexts[2].fingerprint[i] = 0;
        }
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 0));
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));
        w.addItem(w.addClass(kInt32List, DpCore::KindWindowedList, 1, 0));
        w.addItem(w.addClass(kInt32List, DpCore::KindList, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_IMAGE, DpCore::KindScalar, 1, 0));
        w.addItem(w.addClass(KLY_TYPE_IMAGE, DpCore::KindScalar, 0, 1));
        w.addItem(w.addClass(kImageList, DpCore::KindList, 0, 1));
        w.addItem(w.addClass(kInt32List, DpCore::KindWindowedList, 0, 1));
        w.addItem(w.addClass(kStringList, DpCore::KindList, 0, 1));
        w.addItem(w.addClass(kInt32List, DpCore::KindList, 1, 0));
        w.addItem(w.addClass(kStringList, DpCore::KindList, 1, 0));
        w.addItem(w.addClass(kImageList, DpCore::KindList, 1, 0));
        w.addItem(w.addClass(kStringList, DpCore::KindWindowedList, 1, 0));
        w.addItem(w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 1, 0));
        uint16_t modelImage = w.addClass(KLY_TYPE_IMAGE, DpCore::KindScalar, 1, 0);
        w.addItem(modelImage);
        w.addItem(modelImage);
        uint16_t remoteImage = w.addClass(KLY_TYPE_IMAGE, DpCore::KindScalar, 0, 1);
        w.addItem(remoteImage);
        w.addItem(remoteImage);
        uint16_t bigInts = w.addClass(kInt32List, DpCore::KindList, 0, 1);
        for (int i = 0; i < 64; ++i)
            w.addItem(bigInts);
        uint16_t bigTexts = w.addClass(kStringList, DpCore::KindList, 0, 1);
        for (int i = 0; i < 8; ++i)
            w.addItem(bigTexts);
        w.sharedCount = 90;
        declaration = w.bytes();
        // Images: resources of the resourcer, "mem_image" from the decoder.
        resources.setTypeManager(&types);
        types.setResourceManager("image", &resources);
        decoder.installDecoder(&resources);
        access = new CountingAccess;
        ASSERT_EQ(S::OK, access->loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                                 &types, nullptr));
        ASSERT_TRUE(loop.Run("Main@KLY"));
        service.setWorkLoop(&loop);
        service.setDatapoolAccess(access);
        service.setDatapool(&datapool);
        service.setResourceManager(&resources);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            ASSERT_TRUE(listener.setWorkloop(loop));
            ASSERT_TRUE(listener.open(0, "127.0.0.1"));
        }));
    }
    void TearDown() override
    {
        runOnLoop(loop, [&] {
            service.stop();
            listener.close();
        });
        loop.Shutdown();
        for (KlySocketServicePD* c : clients)
            delete c;
        access->unloadDeclaration();
        delete static_cast<KlyDatapoolAccess*>(access);
    }
    KlySocketServicePD& open()
    {
        KlySocketServicePD* client = new KlySocketServicePD();
        clients.push_back(client);
        client->setTimeouts(3000, 3000);
        EXPECT_TRUE(client->open("127.0.0.1", listener.getLocalPort()));
        klyloop::Signal accepted;
        KlySocketServicePD* server = new KlySocketServicePD();
        runOnLoop(loop, [&] {
            listener.accept(*server, KlyFunctor1<void, bool>::fromCallable([&, server](bool ok) {
                if (ok)
                    service.accept(new kly::ipc::KlyIPCSocketChannel(server, true));
                else
                    delete server;
                accepted.raise();
            }));
        });
        EXPECT_TRUE(accepted.wait());
        return *client;
    }
    static void write(KlySocketServicePD& c, std::string const& bytes)
    {
        ASSERT_EQ(bytes.size(), c.write(reinterpret_cast<unsigned char const*>(bytes.data()),
                                        static_cast<unsigned>(bytes.size())));
    }
    static DatapoolMsg next(KlySocketServicePD& c) { return readFrame(c); }
    // The service's table is the loop's.
    size_t channels()
    {
        size_t n = 0;
        runOnLoop(loop, [&] { n = service.channelCount(); });
        return n;
    }
    static std::vector<uint8_t> bytes(KlySocketServicePD& c, unsigned n)
    {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(n, c.read(b.data(), n));
        return b;
    }

    // A "mem_image" of the fields with pixels 1, 2, 3, ... in a new image
    // resource (one reference for the caller).
    KlyResourceValue memImage(uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t code, uint32_t layout)
    {
        KlyResourceValue v = resources.createResource(KLY_TYPE_IMAGE, false, KLY_RESOURCE_NO_TYPE);
        KlyImageInfo* image = klyres::createData<KlyImageInfo>(resources.findType("mem_image"),
                                                               static_cast<KlyResourceLoader*>(nullptr));
        image->width = width;
        image->height = height;
        image->bytesPerRow = bytesPerRow;
        image->code = code;
        image->layout = layout;
        image->pixelData.adopt(MemManagerImageDataProxy::create(height * bytesPerRow));
        for (uint32_t i = 0; i < height * bytesPerRow; ++i)
            image->getPixels()[i] = static_cast<uint8_t>(i + 1);
        resources.attachResourceData(v, KlyResourceDataRef(image));
        return v;
    }
    // The "mem_image" data of a resource: the five header words and the
    // pixels, as an image block would carry them (empty: none).
    std::vector<uint32_t> imageFields(KlyResourceValue v, std::vector<uint8_t>& pixels)
    {
        KlyResourceDataRef data;
        unsigned status = 0;
        resources.getResourceFormatData(data, v, resources.findType("mem_image"), status);
        KlyImageInfo const* image = status == 0 ? klyAsImage(data.get()) : nullptr;
        pixels.clear();
        if (image == nullptr)
            return {};
        if (image->getPixels() != nullptr)
            pixels.assign(image->getPixels(), image->getPixels() + image->height * image->bytesPerRow);
        return {image->width, image->height, image->bytesPerRow, image->code, image->layout};
    }

    KlyTypeManagerImpl types;
    KlyResourcerImpl resources{nullptr, 0};
    KlyImageDecoderImpl decoder;
    std::vector<uint8_t> declaration;
    CountingAccess* access = nullptr;
    LoadingDatapool datapool;
    KlyWorkLoop loop;
    kly::ipc::KlyIPCDatapoolService service;
    KlySocketServicePD listener;
    std::vector<KlySocketServicePD*> clients;
};

TEST_F(DatapoolConnection, ConnectAnswers)
{
    KlySocketServicePD& a = open();
    struct Row
    {
        uint32_t context;
        std::string fingerprint;
        DatapoolMsg::Type answer;
    };
    std::vector<Row> const rows = {
        {3, kFingerprint, DatapoolMsg::CONNECTED},
        {3, kFingerprint, DatapoolMsg::CLOSED},                 // a second CONNECT
        {0x103, kFingerprint, DatapoolMsg::CLOSED},             // not an 8-bit context
        {1, std::string(16, '\0'), DatapoolMsg::CLOSED},        // context 1 has another fingerprint
        {7, kFingerprint, DatapoolMsg::CLOSED},                 // no such context
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.context);
        write(a, frameOf(connect(r.context, r.fingerprint)));
        DatapoolMsg m = next(a);
        ASSERT_EQ(r.answer, m.type());
        EXPECT_EQ(r.context, r.answer == DatapoolMsg::CONNECTED ? m.connected().context_id() : m.closed().context_id());
    }
    // A fingerprint of 15 bytes; a context served elsewhere.
    KlySocketServicePD& b = open();
    write(b, frameOf(connect(3, kFingerprint.substr(0, 15))));
    EXPECT_EQ(DatapoolMsg::CLOSED, next(b).type());
    write(b, frameOf(connect(3, kFingerprint)));
    EXPECT_EQ(DatapoolMsg::CLOSED, next(b).type());
}

TEST_F(DatapoolConnection, ModelCommitsReachThePeerAndItsBlocksAreCommittedOnce)
{
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    // The model writes the tick counter, which context 3 reads.
    int32_t seven = 7;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        EXPECT_EQ(S::OK, access->writeValue(kModel, kTick, KLY_TYPE_INT32, &seven, 4));
        access->commit(kModel);
    }));
    EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
    DatapoolMsg c = next(a);
    ASSERT_EQ(DatapoolMsg::CONTEXT, c.type());
    EXPECT_EQ(3u, c.context().context_id());
    DatapoolMsg s = next(a);
    ASSERT_EQ(DatapoolMsg::SCALAR, s.type());
    EXPECT_EQ(kTick, s.scalar().item_id());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 7}), bytes(a, 4));
    EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
    // One block of two values: one commit, one ACKNOWLEDGE.
    write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(scalar(kRemote)) +
                 std::string("\x00\x00\x00\x05", 4) + frameOf(scalar(kRemote)) + std::string("\x00\x00\x01\x00", 4) +
                 frameOf(bare(DatapoolMsg::BLOCK_END)));
    EXPECT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
    int32_t got = 0;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        EXPECT_EQ(S::OK, access->readValue(kModel, kRemote, KLY_TYPE_INT32, &got, 4));
    }));
    EXPECT_EQ(256, got);
    EXPECT_EQ(1u, channels());
}

TEST_F(DatapoolConnection, ValuesOutsideAnAcceptedContextCloseTheConnection)
{
    struct Row
    {
        char const* name;
        std::string bytes;
        bool connected;  // CONNECTED comes first
    };
    std::vector<Row> const rows = {
        {"CONTEXT without CONNECT", frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) +
                                        frameOf(scalar(kRemote)) + std::string(4, '\0'), false},
        {"SCALAR without CONTEXT", frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(scalar(kRemote)) +
                                       std::string(4, '\0'), false},
        {"a frame over 1 MiB", std::string("\x00\x10\x00\x01", 4), false},
        {"LIST count 2^31", frameOf(connect(3, kFingerprint)) + frameOf(bare(DatapoolMsg::BLOCK_START)) +
                                frameOf(contextMsg(3)) + frameOf(listMsg(kRemoteList, 0x80000000u)), true},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        KlySocketServicePD& a = open();
        write(a, r.bytes);
        if (r.connected)
        {
            EXPECT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        }
        unsigned char b;
        EXPECT_EQ(KlySocketServicePD::Failed, a.read(&b, 1));  // closed by the service
        for (int i = 0; i < 200 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        EXPECT_EQ(0u, channels());
    }
    int32_t got = -1;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        access->readValue(kModel, kRemote, KLY_TYPE_INT32, &got, 4);
    }));
    EXPECT_EQ(0, got);
}

TEST_F(DatapoolConnection, WindowedListsSendEachWindowedIndexOnce)
{
    struct Row
    {
        char const* name;
        unsigned length;
        std::vector<std::pair<unsigned, unsigned>> windows;
        std::vector<uint32_t> sent;  // indices in order
    };
    std::vector<Row> const rows = {
        {"two windows", 20, {{0, 2}, {10, 3}}, {0, 1, 10, 11, 12}},
        {"the second window first", 5, {{3, 4}, {0, 2}}, {3, 4, 0, 1}},
        {"overlapping windows", 6, {{1, 2}, {2, 2}}, {1, 2, 3}},
    };
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            access->clearList(kModel, kWindowed);
            for (uint8_t w = 0; w < r.windows.size(); ++w)
                EXPECT_EQ(S::OK, access->setListWindow(kModel, kWindowed, w, r.windows[w].first, r.windows[w].second));
            EXPECT_EQ(S::OK, access->setListLength(kModel, kWindowed, r.length));
            for (uint32_t i : r.sent)
            {
                int32_t v = static_cast<int32_t>(100 + i);
                EXPECT_EQ(S::OK, access->writeListElementValue(kModel, kWindowed, i, KLY_TYPE_INT32, &v, 4));
            }
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg m = next(a);
        ASSERT_EQ(DatapoolMsg::WINDOWED_LIST, m.type());
        EXPECT_EQ(r.length, m.windowed_list().length());
        ASSERT_EQ(static_cast<int>(r.windows.size()), m.windowed_list().window_start_size());
        for (uint32_t i : r.sent)
        {
            std::vector<uint8_t> pair = bytes(a, 8);
            uint32_t index = uint32_t(pair[0]) << 24 | uint32_t(pair[1]) << 16 | uint32_t(pair[2]) << 8 | pair[3];
            EXPECT_EQ(i, index);
            EXPECT_EQ(100 + i, pair[7]);
        }
        EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}), bytes(a, 4));
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
    }
}

// The window and the length are set once; later commits only rewrite the
// window's elements. Each commit with new values sends the list with them;
// a commit that writes the values it holds already changes nothing and
// sends nothing (the next block carries the next new values).
TEST_F(DatapoolConnection, WindowedListElementsRewrittenLaterAreSentAgain)
{
    struct Cycle
    {
        uint8_t value;  // written into indices 2 and 3 (value, value + 1)
        bool sent;
    };
    std::vector<Cycle> const cycles = {{10, true}, {20, true}, {20, false}, {30, true}};
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    for (size_t k = 0; k < cycles.size(); ++k)
    {
        Cycle const& c = cycles[k];
        SCOPED_TRACE(k);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            if (k == 0)
            {
                EXPECT_EQ(S::OK, access->setListWindow(kModel, kWindowed, 0, 2, 2));
                EXPECT_EQ(S::OK, access->setListLength(kModel, kWindowed, 10));
            }
            for (uint32_t i = 2; i < 4; ++i)
            {
                int32_t v = c.value + static_cast<int32_t>(i) - 2;
                EXPECT_EQ(S::OK, access->writeListElementValue(kModel, kWindowed, i, KLY_TYPE_INT32, &v, 4));
            }
            access->commit(kModel);
        }));
        if (!c.sent)
            continue;
        ASSERT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg m = next(a);
        ASSERT_EQ(DatapoolMsg::WINDOWED_LIST, m.type());
        EXPECT_EQ(10u, m.windowed_list().length());
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, c.value, 0, 0, 0, 3, 0, 0, 0, uint8_t(c.value + 1), 0xFF,
                                        0xFF, 0xFF, 0xFF}),
                  bytes(a, 20));
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
    }
}

TEST_F(DatapoolConnection, AReceivedListIsCommittedWhole)
{
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(listMsg(kRemoteList, 3)) +
                 std::string("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03", 12) +
                 frameOf(bare(DatapoolMsg::BLOCK_END)));
    EXPECT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
    unsigned length = 0;
    int32_t last = 0;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        EXPECT_EQ(S::OK, access->getListLength(kModel, kRemoteList, length));
        EXPECT_EQ(S::OK, access->readListElementValue(kModel, kRemoteList, 2, KLY_TYPE_INT32, &last, 4));
    }));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(3, last);
}

// A block that does not end leaves nothing: connection A commits 5 and the
// list [1, 2, 3]; each row's connection sends a block that stops after its
// bytes and closes. Then a new connection asks for the context and commits
// a block for another item: the model still reads 5 and [1, 2, 3], and the
// windowed list was never touched.
TEST_F(DatapoolConnection, ADroppedBlockIsNeverCommitted)
{
    std::string const start = frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3));
    std::string const end = frameOf(bare(DatapoolMsg::BLOCK_END));
    auto waitClosed = [&] {
        for (int i = 0; i < 400 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        ASSERT_EQ(0u, channels());
    };
    {
        KlySocketServicePD& a = open();
        write(a, frameOf(connect(3, kFingerprint)) + start + frameOf(scalar(kRemote)) + word(5) +
                     frameOf(listMsg(kRemoteList, 3)) + word(1) + word(2) + word(3) + end);
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
        a.close();
        waitClosed();
    }
    struct Row
    {
        char const* name;
        std::string bytes;
    };
    std::vector<Row> const rows = {
        {"after values", frameOf(scalar(kRemote)) + word(42)},
        {"after a partial LIST", frameOf(scalar(kRemote)) + word(42) + frameOf(listMsg(kRemoteList, 3)) + word(9) +
                                     word(9)},
        {"after a WINDOWED_LIST's windows", frameOf(listMsg(kRemoteList, 1)) + word(9) +
                                                frameOf(windowedMsg(kRemoteWindowed, 10, {{0, 4}, {6, 2}})) +
                                                word(1) + word(9)},
        {"after CONTEXT only", ""},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        KlySocketServicePD& b = open();
        write(b, frameOf(connect(3, kFingerprint)) + start + r.bytes);
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(b).type());
        b.close();
        waitClosed();
        // A new connection: CONNECT, then a whole block for another item.
        KlySocketServicePD& c = open();
        write(c, frameOf(connect(3, kFingerprint)));
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(c).type());
        write(c, start + frameOf(listMsg(kRemoteTexts, 1)) + std::string("a\0", 2) + end);
        ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(c).type());
        int32_t value = 0;
        std::vector<int32_t> list;
        unsigned windowedLength = 99, texts = 0;
        uint8_t window = 0;
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            EXPECT_EQ(S::OK, access->readValue(kModel, kRemote, KLY_TYPE_INT32, &value, 4));
            unsigned length = 0;
            EXPECT_EQ(S::OK, access->getListLength(kModel, kRemoteList, length));
            for (unsigned i = 0; i < length; ++i)
            {
                int32_t v = 0;
                access->readListElementValue(kModel, kRemoteList, i, KLY_TYPE_INT32, &v, 4);
                list.push_back(v);
            }
            access->getListLength(kModel, kRemoteWindowed, windowedLength);
            access->enumerateListWindows(kModel, kRemoteWindowed,
                                         KlyDpWindowCallback::fromCallable([&](unsigned, unsigned, unsigned) {
                                             ++window;
                                         }));
            EXPECT_EQ(S::OK, access->getListLength(kModel, kRemoteTexts, texts));
        }));
        EXPECT_EQ(5, value);
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), list);
        EXPECT_EQ(0u, windowedLength);
        EXPECT_EQ(0, window);
        EXPECT_EQ(1u, texts) << "the whole block of the new connection is committed";
        c.close();
        waitClosed();
    }
}

std::string imageBlock(std::vector<uint32_t> const& words, size_t pixels)
{
    std::string out;
    for (uint32_t w : words)
        out += std::string{char(w >> 24), char(w >> 16), char(w >> 8), char(w)};
    for (size_t i = 0; i < pixels; ++i)
        out.push_back(char(i + 1));
    return out;
}

TEST_F(DatapoolConnection, ImagesTravelBothWays)
{
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    // A 3 x 2 RGBA image (rows padded to 16 bytes) and the zero block, as a
    // scalar and as the two elements of a list.
    std::vector<uint32_t> const rgba = {3, 2, 16, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA};
    std::string const block = imageBlock(rgba, 32), zero = imageBlock({0, 0, 0, 0, 0}, 0);
    write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(scalar(kRemoteImage)) +
                 block + frameOf(listMsg(kRemoteImages, 2)) + zero + block + frameOf(bare(DatapoolMsg::BLOCK_END)));
    ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
    std::vector<uint8_t> expected;
    for (int i = 0; i < 32; ++i)
        expected.push_back(static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        KlyResourceHandle image, first, second;
        std::vector<uint8_t> pixels;
        EXPECT_EQ(S::OK, access->readObject(kModel, kRemoteImage, KLY_TYPE_IMAGE, &image));
        EXPECT_EQ(rgba, imageFields(image.getValue(), pixels));
        EXPECT_EQ(expected, pixels);
        EXPECT_EQ(S::OK, access->readListElementObject(kModel, kRemoteImages, 0, KLY_TYPE_IMAGE, &first));
        EXPECT_NE(resources.nullResource(), first.getValue());
        EXPECT_TRUE(imageFields(first.getValue(), pixels).empty()) << "the zero block: an image without data";
        EXPECT_EQ(S::OK, access->readListElementObject(kModel, kRemoteImages, 1, KLY_TYPE_IMAGE, &second));
        EXPECT_EQ(rgba, imageFields(second.getValue(), pixels));
    }));
    // The model's images: one with "mem_image" data goes whole, one without
    // as the zero block.
    struct Row
    {
        char const* name;
        bool withData;
        std::string sent;
    };
    std::vector<Row> const rows = {{"mem_image data", true, block}, {"no data", false, zero}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            KlyResourceHandle image;
            image.reset(r.withData ? memImage(3, 2, 16, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA)
                                   : resources.createResource(KLY_TYPE_IMAGE, false, KLY_RESOURCE_NO_TYPE),
                        &resources);
            access->update(kModel);
            EXPECT_EQ(S::OK, access->writeObject(kModel, kImage, KLY_TYPE_IMAGE, &image));
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg s = next(a);
        ASSERT_EQ(DatapoolMsg::SCALAR, s.type());
        EXPECT_EQ(kImage, s.scalar().item_id());
        std::vector<uint8_t> got = bytes(a, static_cast<unsigned>(r.sent.size()));
        EXPECT_EQ(std::vector<uint8_t>(r.sent.begin(), r.sent.end()), got);
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
    }
}

TEST_F(DatapoolConnection, MalformedImageBlocksCloseTheConnection)
{
    struct Row
    {
        char const* name;
        std::vector<uint32_t> header;
    };
    std::vector<Row> const rows = {
        {"bytes per row below width x 4", {4, 2, 15, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA}},
        {"more than 64 MiB of pixels", {4096, 4097, 16384, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA}},
        {"a product past 32 bits", {1, 0x10000, 0x10000, KLY_PIXEL_GRAY, KLY_IMAGE_LAYOUT_GRAY}},
        {"a pixel code the layout has not", {2, 2, 8, KLY_PIXEL_RGB, KLY_IMAGE_LAYOUT_RGBA}},
        {"an unknown layout", {2, 2, 8, KLY_PIXEL_RGBA, 4}},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        KlySocketServicePD& a = open();
        write(a, frameOf(connect(3, kFingerprint)) + frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) +
                     frameOf(scalar(kRemoteImage)) + imageBlock(r.header, 64));
        EXPECT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        unsigned char b;
        EXPECT_EQ(KlySocketServicePD::Failed, a.read(&b, 1));  // closed by the service, no ACKNOWLEDGE
        for (int i = 0; i < 200 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        EXPECT_EQ(0u, channels());
    }
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        KlyResourceHandle image;
        access->readObject(kModel, kRemoteImage, KLY_TYPE_IMAGE, &image);
        EXPECT_TRUE(imageFields(image.getValue(), pixels).empty()) << "nothing was stored";
    }));
}

TEST_F(DatapoolConnection, CommitsOnTwoThreadsWhileConnectionsComeAndGo)
{
    // Two committing threads (as two cores would) against connections that
    // connect context 3, take a block or not, and close.
    std::atomic<bool> stop{false};
    std::vector<std::thread> cores;
    for (int t = 0; t < 2; ++t)
    {
        cores.emplace_back([&, t] {
            int32_t v = t * 1000;
            while (!stop)
            {
                ++v;
                access->writeValue(kModel, kTick, KLY_TYPE_INT32, &v, 4);
                access->commit(kModel);
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 20; ++round)
    {
        KlySocketServicePD& a = open();
        write(a, frameOf(connect(3, kFingerprint)));
        EXPECT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        // Whatever blocks arrive, the next ones are well formed.
        for (int i = 0; i < 5; ++i)
        {
            DatapoolMsg m = next(a);
            ASSERT_NE(0, static_cast<int>(m.type()));
            if (m.type() == DatapoolMsg::SCALAR)
                bytes(a, 4);
        }
        a.close();
        for (int i = 0; i < 200 && channels() != 0; ++i)
            klyloop::sleepMs(2);
    }
    stop = true;
    for (std::thread& t : cores)
        t.join();
    EXPECT_EQ(0u, channels());
}

} // namespace

namespace {

using LoopProbe = klyloop::LoopProbe<KlyWorkLoop>;

// The loop answers in well under the second that separates it from a loop
// held for a dribbling peer's seconds, also on a loaded machine.
long const kAnswerBoundMs = 1500;

} // namespace

TEST_F(DatapoolConnection, AFifteenByteFingerprintDoesNotMatchZeros)
{
    uint8_t declared[16];
    ASSERT_EQ(S::OK, access->getFingerprint(0x104, declared));
    EXPECT_EQ(std::string(16, '\0'), std::string(declared, declared + 16));
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(4, std::string(15, '\0'))));
    DatapoolMsg m = next(a);
    ASSERT_EQ(DatapoolMsg::CLOSED, m.type());
    EXPECT_EQ(4u, m.closed().context_id());
    write(a, frameOf(connect(4, std::string(16, '\0'))));
    EXPECT_EQ(DatapoolMsg::CONNECTED, next(a).type());
}

// A value dribbled a byte every 2 s: the loop keeps answering, a second
// peer is served meanwhile, and the value's deadline (5 s) ends the
// connection before its fourth byte would have completed it.
TEST_F(DatapoolConnection, ADribbledValueHoldsNothingAndEndsAtItsDeadline)
{
    klyloop::Watchdog watchdog(60);
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    KlySocketServicePD& b = open();
    LoopProbe probe(loop);
    write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(scalar(kRemote)));
    bool openAfterThree = false;
    long answerMs = 0;
    for (int i = 0; i < 4; ++i)
    {
        unsigned char one = 1;
        if (a.write(&one, 1) != 1)
            break;
        if (i == 2)
        {
            // Four seconds in: still open, and the other peer is answered.
            openAfterThree = channels() == 2;
            auto t0 = std::chrono::steady_clock::now();
            write(b, frameOf(connect(3, kFingerprint)));
            EXPECT_EQ(DatapoolMsg::CLOSED, next(b).type());  // served by a
            answerMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count());
        }
        if (i < 3)
            klyloop::sleepMs(2000);
    }
    unsigned char end[64];
    std::string blockEnd = frameOf(bare(DatapoolMsg::BLOCK_END));
    a.write(reinterpret_cast<unsigned char const*>(blockEnd.data()), static_cast<unsigned>(blockEnd.size()));
    EXPECT_EQ(KlySocketServicePD::Failed, a.read(end, 1)) << "no ACKNOWLEDGE: the connection ended";
    for (int i = 0; i < 400 && channels() != 1; ++i)
        klyloop::sleepMs(5);
    EXPECT_EQ(1u, channels());
    EXPECT_TRUE(openAfterThree);
    EXPECT_LT(answerMs, kAnswerBoundMs);
    EXPECT_LT(probe.stop(), kAnswerBoundMs);
    int32_t got = -1;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        access->readValue(kModel, kRemote, KLY_TYPE_INT32, &got, 4);
    }));
    EXPECT_EQ(0, got) << "the unfinished block was not committed";
}

// A peer that never reads while the model commits 4 MiB images: the writes
// queue behind the one in flight (no block is built meanwhile), the loop
// keeps answering, and the stalled write ends the connection.
TEST_F(DatapoolConnection, APeerThatDoesNotReadIsClosedWhenItsWriteStalls)
{
    klyloop::Watchdog watchdog(60);
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    LoopProbe probe(loop);
    auto t0 = std::chrono::steady_clock::now();
    int commits = 0;
    while (channels() != 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    {
        ASSERT_TRUE(runOnLoop(loop, [&] {
            KlyResourceHandle image;
            image.reset(memImage(1024, 1024, 4096, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA), &resources);
            access->update(kModel);
            access->writeObject(kModel, kImage, KLY_TYPE_IMAGE, &image);
            access->commit(kModel);
        }));
        ++commits;
        klyloop::sleepMs(250);
    }
    long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(0u, channels());
    EXPECT_GE(ms, 4500) << "not before the write's deadline";
    EXPECT_LT(probe.stop(), kAnswerBoundMs);
    EXPECT_GT(commits, 3);
}

// A reading peer whose CONNECT completes while the model's 4 MiB block
// waits behind the write in flight: the answer goes out behind the block
// and the connection stays. Only replies count against the reply cap.
TEST_F(DatapoolConnection, AReplyBehindALargeBlockKeepsAReadingPeer)
{
    klyloop::Watchdog watchdog(60);
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    // Context 4 is declared with 16 zero bytes: this CONNECT gets CLOSED.
    std::string const ask = frameOf(connect(4, kFingerprint));
    write(a, ask.substr(0, ask.size() - 1));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(runOnLoop(loop, [] {}));  // the channel now waits for the last byte
    klyloop::Signal holding, release;
    klyloop::FunctionTask hold([&] {
        holding.raise();
        release.wait(1, 20000);
    });
    struct Released
    {
        klyloop::Signal& release;
        klyloop::FunctionTask& hold;
        ~Released()
        {
            release.raise();
            for (int i = 0; i < 2000 && hold.finishedCount() == 0; ++i)
                klyloop::sleepMs(5);
        }
    } released{release, hold};
    ASSERT_TRUE(loop.PerformTask(&hold, 16));
    ASSERT_TRUE(holding.wait());
    // While the loop is held: the model commits the image, the CONNECT completes.
    KlyResourceHandle image;
    image.reset(memImage(1024, 1024, 4096, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA), &resources);
    access->update(kModel);
    ASSERT_EQ(S::OK, access->writeObject(kModel, kImage, KLY_TYPE_IMAGE, &image));
    access->commit(kModel);
    write(a, ask.substr(ask.size() - 1));
    release.raise();
    // Which of the two the loop takes first after the hold is the
    // platform's choice (Windows serves the socket's event before the
    // posted change): CLOSED may come before the block or after it.
    auto takeClosed = [&](DatapoolMsg const& closed) {
        ASSERT_EQ(DatapoolMsg::CLOSED, closed.type());
        EXPECT_EQ(4u, closed.closed().context_id());
    };
    DatapoolMsg first = next(a);
    bool closedFirst = first.type() == DatapoolMsg::CLOSED;
    if (closedFirst)
    {
        takeClosed(first);
        first = next(a);
    }
    EXPECT_EQ(DatapoolMsg::BLOCK_START, first.type());
    EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
    DatapoolMsg s = next(a);
    ASSERT_EQ(DatapoolMsg::SCALAR, s.type());
    EXPECT_EQ(kImage, s.scalar().item_id());
    std::vector<uint8_t> header = bytes(a, 20);
    EXPECT_EQ(word(1024) + word(1024) + word(4096), std::string(header.begin(), header.begin() + 12));
    std::vector<uint8_t> pixels = bytes(a, 4u << 20);
    ASSERT_EQ(4u << 20, pixels.size());
    EXPECT_EQ(1, pixels[0]);
    EXPECT_EQ(0, pixels[(4u << 20) - 1]);
    EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
    if (!closedFirst)
        takeClosed(next(a));
    EXPECT_EQ(1u, channels());
}

namespace {

uint32_t const kMaxFrame = kly::ipc::KlyIPCDatapoolChannel::kMaxFrame;
uint32_t const kMaxWindowed = kly::ipc::KlyIPCDatapoolChannel::kMaxWindowedElements;
// What one connection's values may make the memory manager hold at most:
// the list budget, a frame and the datapool's own records, with room.
unsigned long long const kConnectionCeiling = 4ull * kMaxFrame;
// The loop's and the service's tables grow in steps: bytes a connection may
// leave in them.
long long const kBookkeeping = 256;

} // namespace

// The list budget: at most kMaxFrame bytes after a list frame, windows of at
// most kMaxFrame / 5 elements together, each index once. Each row closes the
// connection; the memory manager holds what it held before and never held
// more than a connection's ceiling on the way.
TEST_F(DatapoolConnection, ListsOverTheirBudgetCloseTheConnection)
{
    std::string const start = frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3));
    std::string const end = frameOf(bare(DatapoolMsg::BLOCK_END));
    std::string const listEnd = word(0xFFFFFFFFu);
    std::string texts;
    for (int i = 0; i < 18; ++i)
        texts += std::string(60000, 't') + std::string(1, '\0');
    struct Row
    {
        char const* name;
        std::string bytes;
        // What may stay behind in context 3's uncommitted copy: the values
        // and windows read before the connection ended.
        long long held;
    };
    std::vector<Row> const rows = {
        {"the 48-byte list", start + frameOf(windowedMsg(kRemoteWindowed, (1u << 24) - 1, {{0, (1u << 24) - 1}})) +
                                 listEnd + end, 0},
        {"windows over budget",
         start + frameOf(windowedMsg(kRemoteWindowed, 1u << 20, {{0, kMaxWindowed}, {500000, 1}})) + listEnd + end, 0},
        {"a LIST of 2^24 - 1 Int32", start + frameOf(listMsg(kRemoteList, (1u << 24) - 1)) + std::string(4096, '\0') + end,
         0},
        {"texts past 1 MiB", start + frameOf(listMsg(kRemoteTexts, 18)) + texts + end, kMaxFrame},
        {"a repeated index", start + frameOf(windowedMsg(kRemoteWindowed, 10, {{0, 4}})) + word(1) + word(7) + word(1) +
                                 word(8) + listEnd + end, 1024},
    };
    ASSERT_EQ(48u, rows[0].bytes.size());
    {
        // The first connection's one-time allocations (tables, lookups).
        KlySocketServicePD& a = open();
        write(a, frameOf(connect(3, kFingerprint)));
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        a.close();
        for (int i = 0; i < 200 && channels() != 0; ++i)
            klyloop::sleepMs(5);
    }
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        klytest::MemoryBalance balance;
        kly_mem_test_resetMaximum();
        unsigned long long const before = KlyMemoryManager::getSysMemSize();
        KlySocketServicePD& a = open();
        // Texts are read a byte at a time: a MiB of them takes seconds.
        a.setTimeouts(120000, 3000);
        write(a, frameOf(connect(3, kFingerprint)) + r.bytes);
        EXPECT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        unsigned char b;
        EXPECT_EQ(KlySocketServicePD::Failed, a.read(&b, 1)) << "closed, no ACKNOWLEDGE";
        for (int i = 0; i < 200 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        ASSERT_EQ(0u, channels());
        EXPECT_LE(balance.leaked(), r.held + kBookkeeping);
        EXPECT_LT(KlyMemoryManager::getSysMemMaxSize() - before, kConnectionCeiling);
    }
}

// What the sender writes, its own receiver takes: the model's largest list
// of each kind (Int32, texts, 32 x 32 RGBA images, an Int32 windowed list)
// goes out whole and, sent back as the peer's list, is acknowledged and
// committed. One element more and the list is left out of the block whole
// (a block of the tick alone), with one Warning line naming the context,
// the item and the bytes it needed; the peer's copy keeps the list before.
TEST_F(DatapoolConnection, TheSendersLargestListsCommit)
{
    klyloop::Watchdog watchdog(120);
    KlySocketServicePD& a = open();
    a.setTimeouts(60000, 60000);
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    KlyResourceHandle icon;
    icon.reset(memImage(32, 32, 128, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA), &resources);
    uint32_t const iconBytes = 20 + 32 * 128;
    std::string const text = "123456789";  // 10 bytes with its zero
    struct Row
    {
        char const* name;
        uint32_t model, remote;
        uint32_t largest;  // elements that fill the budget
        std::function<void(uint32_t)> fill;
    };
    auto fillInts = [&](uint32_t n) {
        access->clearList(kModel, kModelList);
        for (uint32_t i = 0; i < n; ++i)
        {
            int32_t v = static_cast<int32_t>(i);
            access->appendListElementValue(kModel, kModelList, KLY_TYPE_INT32, &v, 4);
        }
    };
    auto fillTexts = [&](uint32_t n) {
        access->clearList(kModel, kModelTexts);
        for (uint32_t i = 0; i < n; ++i)
            access->appendListElementValue(kModel, kModelTexts, KLY_TYPE_STRING, text.c_str(), 10);
    };
    auto fillImages = [&](uint32_t n) {
        access->clearList(kModel, kModelImages);
        for (uint32_t i = 0; i < n; ++i)
            access->appendListElementObject(kModel, kModelImages, KLY_TYPE_IMAGE, &icon);
    };
    auto fillWindowed = [&](uint32_t n) {
        access->clearList(kModel, kWindowed);
        access->setListWindow(kModel, kWindowed, 0, 0, n);
        access->setListLength(kModel, kWindowed, n);
        for (uint32_t i = 0; i < n; ++i)
        {
            int32_t v = static_cast<int32_t>(i);
            access->writeListElementValue(kModel, kWindowed, i, KLY_TYPE_INT32, &v, 4);
        }
    };
    std::vector<Row> const rows = {
        {"Int32", kModelList, kRemoteList, kMaxFrame / 4, fillInts},
        {"texts", kModelTexts, kRemoteTexts, kMaxFrame / 10, fillTexts},
        {"images", kModelImages, kRemoteImages, kMaxFrame / iconBytes, fillImages},
        {"windowed Int32", kWindowed, kRemoteWindowed, (kMaxFrame - 4) / 8, fillWindowed},
    };
    // The bytes after the list frame for n elements.
    auto bytesFor = [&](Row const& r, uint32_t n) -> uint64_t {
        return r.model == kModelImages ? uint64_t(n) * iconBytes
               : r.model == kWindowed  ? uint64_t(n) * 8 + 4
               : r.model == kModelTexts ? uint64_t(n) * 10
                                        : uint64_t(n) * 4;
    };
    int32_t seven = 7;
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            r.fill(r.largest);
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg m = next(a);
        bool const windowed = m.type() == DatapoolMsg::WINDOWED_LIST;
        ASSERT_TRUE(windowed || m.type() == DatapoolMsg::LIST) << m.type();
        // Every element, then BLOCK_END: the bytes that the budget holds.
        uint64_t const sent = bytesFor(r, r.largest);
        ASSERT_LE(sent, kMaxFrame);
        EXPECT_GT(sent + iconBytes, kMaxFrame) << "the budget nearly filled";
        std::vector<uint8_t> got = bytes(a, static_cast<unsigned>(sent));
        std::string const values(got.begin(), got.end());
        std::string const end = frameOf(bare(DatapoolMsg::BLOCK_END));
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
        // Sent back as the peer's list: taken whole.
        if (windowed)
            m.mutable_windowed_list()->set_item_id(r.remote);
        else
        {
            EXPECT_EQ(r.largest, m.list().count());
            m.mutable_list()->set_item_id(r.remote);
        }
        write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(m) + values + end);
        ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
        unsigned length = 0;
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            EXPECT_EQ(S::OK, access->getListLength(kModel, r.remote, length));
        }));
        EXPECT_EQ(r.largest, length);
        // One element more: left out, with its line.
        klytest::TraceRecorder traces({&kly::ipc::ipcChannel()});
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            r.fill(r.largest + 1);
            ++seven;
            access->writeValue(kModel, kTick, KLY_TYPE_INT32, &seven, 4);
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg s = next(a);
        ASSERT_EQ(DatapoolMsg::SCALAR, s.type()) << "the list is left out";
        EXPECT_EQ(kTick, s.scalar().item_id());
        bytes(a, 4);
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
        int warnings = 0;
        std::string line;
        for (auto const& l : traces.lines())
            if (l.level == kly::tracing::TraceLevelWarning)
            {
                ++warnings;
                line = l.text;
            }
        EXPECT_EQ(1, warnings);
        uint64_t const needed = bytesFor(r, r.largest + 1);
        EXPECT_EQ("IPC Datapool list left out of the block: context 3, item " + std::to_string(r.model) +
                      ", bytes needed " + std::to_string(needed) + " (budget " + std::to_string(kMaxFrame) + ").",
                  line);
    }
    EXPECT_EQ(1u, channels());
}

// The sender leaves out a list over the budget: a block with it and a
// scalar carries the scalar alone.
TEST_F(DatapoolConnection, ListsOverTheBudgetAreNotSent)
{
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    int32_t seven = 7;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        EXPECT_EQ(S::OK, access->setListWindow(kModel, kWindowed, 0, 0, kMaxWindowed));
        EXPECT_EQ(S::OK, access->setListWindow(kModel, kWindowed, 1, 300000, 1));
        EXPECT_EQ(S::OK, access->setListLength(kModel, kWindowed, 400000));
        int32_t v = 1;
        EXPECT_EQ(S::OK, access->writeListElementValue(kModel, kWindowed, 0, KLY_TYPE_INT32, &v, 4));
        EXPECT_EQ(S::OK, access->writeValue(kModel, kTick, KLY_TYPE_INT32, &seven, 4));
        access->commit(kModel);
    }));
    EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
    EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
    DatapoolMsg s = next(a);
    ASSERT_EQ(DatapoolMsg::SCALAR, s.type());
    EXPECT_EQ(kTick, s.scalar().item_id());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 7}), bytes(a, 4));
    EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
}

namespace {

uint64_t const kMaxImageBytes = kly::ipc::KlyIPCDatapoolChannel::kMaxImageBytes;

// Reads n bytes from one socket and writes them to another, a MiB at a time.
void forward(KlySocketServicePD& from, KlySocketServicePD& to, uint64_t n)
{
    std::vector<unsigned char> chunk(1u << 20);
    while (n > 0)
    {
        unsigned part = static_cast<unsigned>(n < chunk.size() ? n : chunk.size());
        ASSERT_EQ(part, from.read(chunk.data(), part));
        ASSERT_EQ(part, to.write(chunk.data(), part));
        n -= part;
    }
}

std::vector<std::string> warningsOf(klytest::TraceRecorder& traces)
{
    std::vector<std::string> out;
    for (auto const& l : traces.lines())
        if (l.level == kly::tracing::TraceLevelWarning)
            out.push_back(l.text);
    return out;
}

// An image block's header and pixels of one byte value, as one string.
std::string flatImage(uint32_t width, uint32_t height)
{
    return word(width) + word(height) + word(width * 4) + word(KLY_PIXEL_RGBA) + word(KLY_IMAGE_LAYOUT_RGBA) +
           std::string(size_t(height) * width * 4, '\x5a');
}

} // namespace

// A block of the model's scalar images, read here (pixels dropped as they
// come): the items in the order they came.
std::vector<uint32_t> modelImageBlock(KlySocketServicePD& c)
{
    std::vector<uint32_t> got;
    EXPECT_EQ(DatapoolMsg::BLOCK_START, readFrame(c).type());
    EXPECT_EQ(DatapoolMsg::CONTEXT, readFrame(c).type());
    std::vector<unsigned char> chunk(1u << 20);
    for (;;)
    {
        DatapoolMsg m = readFrame(c);
        if (m.type() != DatapoolMsg::SCALAR)
        {
            EXPECT_EQ(DatapoolMsg::BLOCK_END, m.type());
            break;
        }
        got.push_back(m.scalar().item_id());
        unsigned char h[20];
        if (c.read(h, 20) != 20)
            break;
        uint64_t n = (uint64_t(h[4]) << 24 | uint64_t(h[5]) << 16 | uint64_t(h[6]) << 8 | h[7]) *
                     (uint64_t(h[8]) << 24 | uint64_t(h[9]) << 16 | uint64_t(h[10]) << 8 | h[11]);
        while (n > 0)
        {
            unsigned part = static_cast<unsigned>(n < chunk.size() ? n : chunk.size());
            if (c.read(chunk.data(), part) != part)
                return got;
            n -= part;
        }
    }
    return got;
}

// A block of the peer's images, each the same image block.
void sendImageBlock(KlySocketServicePD& c, std::vector<uint32_t> const& items, std::string const& image)
{
    auto put = [&c](std::string const& bytes) {
        return c.write(reinterpret_cast<unsigned char const*>(bytes.data()), unsigned(bytes.size())) == bytes.size();
    };
    bool ok = put(frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)));
    for (uint32_t item : items)
        ok = ok && put(frameOf(scalar(item))) && put(image);
    ok = ok && put(frameOf(bare(DatapoolMsg::BLOCK_END)));
    (void)ok;  // a connection closed on the way shows in what is read next
}

// The largest image (64 MiB of pixels, 4096 x 4096 RGBA) goes out whole
// and, sent back as the peer's image, is acknowledged and held.
TEST_F(DatapoolConnection, TheLargestImageGoesOutWhole)
{
    klyloop::Watchdog watchdog(300);
    KlySocketServicePD& a = open();
    a.setTimeouts(120000, 120000);
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    uint32_t const side = 4096;
    ASSERT_EQ(kMaxImageBytes, uint64_t(side) * side * 4);
    {
        KlyResourceHandle image;
        image.reset(memImage(side, side, side * 4, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA), &resources);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            EXPECT_EQ(S::OK, access->writeObject(kModel, kImage, KLY_TYPE_IMAGE, &image));
            access->commit(kModel);
        }));
    }
    // Read and sent back as the peer's image at once, its pixels streamed.
    EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
    EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
    DatapoolMsg s = next(a);
    ASSERT_EQ(DatapoolMsg::SCALAR, s.type());
    EXPECT_EQ(kImage, s.scalar().item_id());
    std::vector<uint8_t> header = bytes(a, 20);
    ASSERT_EQ(word(side) + word(side) + word(side * 4) + word(KLY_PIXEL_RGBA) + word(KLY_IMAGE_LAYOUT_RGBA),
              std::string(header.begin(), header.end()));
    write(a, frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3)) + frameOf(scalar(kRemoteImage)) +
                 std::string(header.begin(), header.end()));
    forward(a, a, kMaxImageBytes);
    EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type()) << "the image went out whole";
    write(a, frameOf(bare(DatapoolMsg::BLOCK_END)));
    ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        KlyResourceHandle image;
        ASSERT_EQ(S::OK, access->readObject(kModel, kRemoteImage, KLY_TYPE_IMAGE, &image));
        KlyResourceDataRef data;
        unsigned status = 1;
        resources.getResourceFormatData(data, image.getValue(), resources.findType("mem_image"), status);
        KlyImageInfo const* info = status == 0 ? klyAsImage(data.get()) : nullptr;
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(side, info->width);
        EXPECT_EQ(side, info->height);
        ASSERT_NE(nullptr, info->getPixels());
        EXPECT_EQ(1, info->getPixels()[0]);
        EXPECT_EQ(uint8_t(kMaxImageBytes - 1 + 1), info->getPixels()[kMaxImageBytes - 1]);
    }));
    EXPECT_EQ(1u, channels());
}

// A text longer than a value may be (70,000 bytes) leaves its list, its
// windowed list or its scalar out of the block whole, with one Warning
// line each; the peer's copy keeps what the last block gave it.
TEST_F(DatapoolConnection, ALongTextLeavesItsValueOut)
{
    klyloop::Watchdog watchdog(60);
    KlySocketServicePD& a = open();
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    std::string const longText(70000, 'x');
    struct Row
    {
        char const* name;
        uint32_t item;
        DatapoolMsg::Type frame;
        unsigned shortBytes;  // after the frame for the text "ab"
        char const* kind;
        char const* what;
    };
    std::vector<Row> const rows = {
        {"LIST", kModelTexts, DatapoolMsg::LIST, 3, "list", "element bytes needed"},
        {"WINDOWED_LIST", kModelWindowedTexts, DatapoolMsg::WINDOWED_LIST, 4 + 3 + 4, "list", "element bytes needed"},
        {"scalar", kModelText, DatapoolMsg::SCALAR, 3, "value", "bytes needed"},
    };
    auto fill = [&](Row const& r, std::string const& text) {
        unsigned size = static_cast<unsigned>(text.size() + 1);
        if (r.frame == DatapoolMsg::SCALAR)
        {
            EXPECT_EQ(S::OK, access->writeValue(kModel, r.item, KLY_TYPE_STRING, text.c_str(), size));
            return;
        }
        access->clearList(kModel, r.item);
        if (r.frame == DatapoolMsg::LIST)
        {
            EXPECT_EQ(S::OK, access->appendListElementValue(kModel, r.item, KLY_TYPE_STRING, text.c_str(), size));
            return;
        }
        EXPECT_EQ(S::OK, access->setListWindow(kModel, r.item, 0, 0, 1));
        EXPECT_EQ(S::OK, access->setListLength(kModel, r.item, 1));
        EXPECT_EQ(S::OK, access->writeListElementValue(kModel, r.item, 0, KLY_TYPE_STRING, text.c_str(), size));
    };
    int32_t tick = 0;
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            fill(r, "ab");
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg m = next(a);
        ASSERT_EQ(r.frame, m.type());
        bytes(a, r.shortBytes);
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
        klytest::TraceRecorder traces({&kly::ipc::ipcChannel()});
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            fill(r, longText);
            ++tick;
            access->writeValue(kModel, kTick, KLY_TYPE_INT32, &tick, 4);
            access->commit(kModel);
        }));
        EXPECT_EQ(DatapoolMsg::BLOCK_START, next(a).type());
        EXPECT_EQ(DatapoolMsg::CONTEXT, next(a).type());
        DatapoolMsg s = next(a);
        ASSERT_EQ(DatapoolMsg::SCALAR, s.type()) << "the long text is left out";
        EXPECT_EQ(kTick, s.scalar().item_id());
        bytes(a, 4);
        EXPECT_EQ(DatapoolMsg::BLOCK_END, next(a).type());
        EXPECT_EQ(std::vector<std::string>{std::string("IPC Datapool ") + r.kind +
                                           " left out of the block: context 3, item " + std::to_string(r.item) +
                                           ", " + r.what + " 70001 (budget 65536)."},
                  warningsOf(traces));
    }
    EXPECT_EQ(1u, channels());
}

// Everything a block holds counts against its budget: after two of the
// largest images, the record of a LIST of count 0 still fits, two such
// records or a zero image block (its resource) do not and close the
// connection.
TEST_F(DatapoolConnection, TheBlockBudgetCountsWhatTheBlockHolds)
{
    klyloop::Watchdog watchdog(300);
    std::string const largest = flatImage(4096, 4096);
    std::string const start = frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3));
    std::string const zeroImage = imageBlock({0, 0, 0, 0, 0}, 0);
    struct Row
    {
        char const* name;
        unsigned emptyLists, zeroImages;
        bool acknowledged;
    };
    std::vector<Row> const rows = {
        {"one LIST of count 0", 1, 0, true},
        {"1,000 LISTs of count 0", 1000, 0, false},
        {"40 zero image blocks", 0, 40, false},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        KlySocketServicePD& a = open();
        a.setTimeouts(120000, 120000);
        write(a, frameOf(connect(3, kFingerprint)));
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        write(a, start + frameOf(scalar(kRemoteImage)));
        write(a, largest);
        write(a, frameOf(scalar(kRemoteImage2)));
        write(a, largest);
        std::string rest;
        for (unsigned i = 0; i < r.emptyLists; ++i)
            rest += frameOf(listMsg(kRemoteList, 0));
        for (unsigned i = 0; i < r.zeroImages; ++i)
            rest += frameOf(scalar(kRemoteImage3)) + zeroImage;
        rest += frameOf(bare(DatapoolMsg::BLOCK_END));
        a.write(reinterpret_cast<unsigned char const*>(rest.data()), static_cast<unsigned>(rest.size()));
        if (r.acknowledged)
        {
            EXPECT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
            a.close();
        }
        else
        {
            unsigned char b;
            EXPECT_EQ(KlySocketServicePD::Failed, a.read(&b, 1)) << "closed, no ACKNOWLEDGE";
        }
        for (int i = 0; i < 400 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        ASSERT_EQ(0u, channels());
    }
}

// A change set past the block budget goes in several blocks: three changed
// 48 MiB images reach the peer as a block of two and a block of one, each
// acknowledged by the channel they are sent back to. The same three in one
// block pass the receiver's budget and close the connection.
TEST_F(DatapoolConnection, AChangeSetPastTheBlockBudgetGoesInWholeBlocks)
{
    klyloop::Watchdog watchdog(300);
    uint32_t const width = 4096, height = 3072;  // 48 MiB of pixels
    {
        KlySocketServicePD& a = open();
        a.setTimeouts(120000, 120000);
        write(a, frameOf(connect(3, kFingerprint)));
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        {
            // One resource in all three items: the sender reads each.
            KlyResourceHandle image;
            image.reset(memImage(width, height, width * 4, KLY_PIXEL_RGBA, KLY_IMAGE_LAYOUT_RGBA), &resources);
            ASSERT_TRUE(runOnLoop(loop, [&] {
                access->update(kModel);
                for (uint32_t item : {kImage, kImage2, kImage3})
                    EXPECT_EQ(S::OK, access->writeObject(kModel, item, KLY_TYPE_IMAGE, &image));
                access->commit(kModel);
            }));
        }
        // Both blocks are read (the sender does not wait for an
        // ACKNOWLEDGE between them), then sent back as the peer's: a block
        // of two images and one of one.
        std::vector<std::vector<uint32_t>> const blocks = {modelImageBlock(a), modelImageBlock(a)};
        ASSERT_EQ(2u, blocks[0].size());
        ASSERT_EQ(1u, blocks[1].size());
        std::vector<uint32_t> all = blocks[0];
        all.push_back(blocks[1][0]);
        std::sort(all.begin(), all.end());
        EXPECT_EQ((std::vector<uint32_t>{kImage, kImage2, kImage3}), all);
        std::string const image = flatImage(width, height);
        sendImageBlock(a, {kRemoteImage, kRemoteImage2}, image);
        sendImageBlock(a, {kRemoteImage3}, image);
        ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
        ASSERT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            for (uint32_t item : {kRemoteImage, kRemoteImage2, kRemoteImage3})
            {
                KlyResourceHandle image;
                std::vector<uint8_t> none;
                ASSERT_EQ(S::OK, access->readObject(kModel, item, KLY_TYPE_IMAGE, &image));
                KlyResourceDataRef data;
                unsigned status = 1;
                resources.getResourceFormatData(data, image.getValue(), resources.findType("mem_image"), status);
                KlyImageInfo const* info = status == 0 ? klyAsImage(data.get()) : nullptr;
                ASSERT_NE(nullptr, info) << item;
                EXPECT_EQ(height, info->height) << item;
            }
        }));
        a.close();
        for (int i = 0; i < 400 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        ASSERT_EQ(0u, channels());
    }
    // The three in one block, from a peer that does not split.
    std::string const image = flatImage(width, height);
    KlySocketServicePD& b = open();
    b.setTimeouts(120000, 120000);
    write(b, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(b).type());
    sendImageBlock(b, {kRemoteImage, kRemoteImage2, kRemoteImage3}, image);
    unsigned char c;
    EXPECT_EQ(KlySocketServicePD::Failed, b.read(&c, 1)) << "closed, no ACKNOWLEDGE";
    for (int i = 0; i < 400 && channels() != 0; ++i)
        klyloop::sleepMs(5);
    EXPECT_EQ(0u, channels());
}

namespace {

// Two tasks that post each other on the loop, each setting a new mark: one
// of them is always queued, so every task the loop runs meanwhile has a
// mark before it and after it.
class Marks
{
public:
    Marks(KlyWorkLoop& loop, CountingAccess& access) : m_loop(loop), m_a(*this), m_b(*this), m_access(access)
    {
        m_a.other = &m_b;
        m_b.other = &m_a;
        m_loop.PerformTask(&m_a, 16);
    }
    ~Marks()
    {
        m_stop = true;
        runOnLoop(m_loop, [] {});
        runOnLoop(m_loop, [this] {
            m_loop.Cancel(&m_a);
            m_loop.Cancel(&m_b);
        });
    }

private:
    struct Mark : kly::Task
    {
        explicit Mark(Marks& m) : marks(m) {}
        void execute() override
        {
            ++marks.m_access.mark;
            if (!marks.m_stop)
                marks.m_loop.PerformTask(other, 16);
        }
        void finished() override {}
        Marks& marks;
        Mark* other = nullptr;
    };
    KlyWorkLoop& m_loop;
    Mark m_a, m_b;
    CountingAccess& m_access;
    std::atomic<bool> m_stop{false};
};

std::string bigListBlock(uint32_t first, unsigned lists, uint32_t elements, std::string const& values)
{
    std::string out = frameOf(bare(DatapoolMsg::BLOCK_START)) + frameOf(contextMsg(3));
    out.reserve(out.size() + size_t(lists) * (values.size() + 16) + 16);
    for (unsigned i = 0; i < lists; ++i)
    {
        out += frameOf(listMsg(first + i, elements));
        out += values;
    }
    return out + frameOf(bare(DatapoolMsg::BLOCK_END));
}

std::string intValues(uint32_t n)
{
    std::string values;
    values.reserve(size_t(n) * 4);
    for (uint32_t i = 0; i < n; ++i)
        values += word(i);
    return values;
}

} // namespace

// The apply of a large block goes in slices: at most kApplyValues values
// are written between two tasks of the loop, and another connection is
// answered while the block is being written; the block is committed whole
// after its last slice and then acknowledged, and what came behind its
// BLOCK_END is handled after that.
TEST_F(DatapoolConnection, ALargeBlockIsWrittenInSlices)
{
    klyloop::Watchdog watchdog(600);
    struct Row
    {
        char const* name;
        uint32_t first;
        unsigned lists;
        uint32_t elements;
        std::string values;
    };
    std::vector<Row> const rows = {
        {"64 Int32 lists of 262,144", kBigInts, 64, 262144, intValues(262144)},
        {"8 lists of 2^20 empty texts", kBigTexts, 8, 1u << 20, std::string(1u << 20, '\0')},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        uint64_t const total = uint64_t(r.lists) * r.elements;
        KlySocketServicePD& a = open();
        a.setTimeouts(300000, 300000);
        write(a, frameOf(connect(3, kFingerprint)));
        ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
        access->writes = 0;
        access->longestRun = 0;
        uint64_t writesAtAnswer = 0;
        {
            Marks marks(loop, *access);
            // A frame right behind BLOCK_END is read only after the commit.
            write(a, bigListBlock(r.first, r.lists, r.elements, r.values) + frameOf(connect(4, kFingerprint)));
            for (int i = 0; i < 60000 && access->writes == 0; ++i)
                klyloop::sleepMs(1);
            ASSERT_NE(0u, access->writes.load());
            // Another connection, accepted and answered meanwhile.
            KlySocketServicePD& b = open();
            write(b, frameOf(connect(4, kFingerprint)));
            EXPECT_EQ(DatapoolMsg::CLOSED, next(b).type());
            writesAtAnswer = access->writes;
            EXPECT_EQ(DatapoolMsg::ACKNOWLEDGE, next(a).type());
            EXPECT_EQ(DatapoolMsg::CLOSED, next(a).type());
            b.close();
        }
        EXPECT_LT(writesAtAnswer, total) << "answered while the block was written";
        EXPECT_EQ(total, access->writes.load());
        EXPECT_LE(access->longestRun.load(), unsigned(kly::ipc::KlyIPCDatapoolChannel::kApplyValues));
        ASSERT_TRUE(runOnLoop(loop, [&] {
            access->update(kModel);
            for (unsigned i = 0; i < r.lists; ++i)
            {
                unsigned length = 0;
                EXPECT_EQ(S::OK, access->getListLength(kModel, r.first + i, length));
                EXPECT_EQ(r.elements, length);
            }
        }));
        a.close();
        for (int i = 0; i < 400 && channels() != 0; ++i)
            klyloop::sleepMs(5);
        ASSERT_EQ(0u, channels());
    }
}

// A connection closed while its block is being written still commits the
// whole block: the block was whole at BLOCK_END.
TEST_F(DatapoolConnection, AClosedConnectionCommitsTheBlockBeingWritten)
{
    klyloop::Watchdog watchdog(300);
    KlySocketServicePD& a = open();
    a.setTimeouts(120000, 120000);
    write(a, frameOf(connect(3, kFingerprint)));
    ASSERT_EQ(DatapoolMsg::CONNECTED, next(a).type());
    unsigned const lists = 8;
    uint32_t const elements = 262144;
    access->writes = 0;
    write(a, bigListBlock(kBigInts, lists, elements, intValues(elements)));
    for (int i = 0; i < 60000 && access->writes == 0; ++i)
        klyloop::sleepMs(1);
    // The rest of the block is written in this call: a long one.
    ASSERT_TRUE(runOnLoop(loop, [&] { service.stop(); }, 300000));
    EXPECT_EQ(uint64_t(lists) * elements, access->writes.load());
    ASSERT_TRUE(runOnLoop(loop, [&] {
        access->update(kModel);
        for (unsigned i = 0; i < lists; ++i)
        {
            unsigned length = 0;
            int32_t lastValue = 0;
            EXPECT_EQ(S::OK, access->getListLength(kModel, kBigInts + i, length));
            EXPECT_EQ(elements, length);
            access->readListElementValue(kModel, kBigInts + i, elements - 1, KLY_TYPE_INT32, &lastValue, 4);
            EXPECT_EQ(int32_t(elements - 1), lastValue);
        }
    }));
}
