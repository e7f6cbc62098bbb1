// The IPC frames: the generated classes against golden frames that python3's
// protobuf writes from the tests' own schema (run through
// golden/check_golden_frames.py, which sets KLY_IPC_GOLDEN), and the frame
// length checks and parse rules on their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KlyIPCFraming.h"
#include "admin.pb.h"
#include "datapool.pb.h"
#include "event.pb.h"

using kly::ipc::FrameLength;

namespace {

// Takes two hex digits per byte, so "0a10" gives 10 and 16. An odd last digit is dropped and an
// empty string gives no bytes; std::stoi throws on a pair that does not start with a number.
std::vector<uint8_t> unhex(std::string const& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> frameOf(google::protobuf::MessageLite const& m)
{
    // appendFrame fills the product's own array; the copy into a std::vector lets gtest compare
    // and print the bytes. The check in between is non-fatal, so after a refused message the
    // caller still gets whatever the array holds.
    kly::memory::GrowArray<uint8_t> out;
    EXPECT_TRUE(kly::ipc::appendFrame(m, kly::ipc::kMaxChannelFrame, out));
    return std::vector<uint8_t>(out.begin(), out.end());
}

template <typename M>
bool parseFrame(std::vector<uint8_t> const& frame, M& m)
{
    // Accepts exactly one whole frame, four length bytes and n body bytes with nothing after them.
    // The size test comes first because readFrameLength gets only a pointer and cannot see a short
    // buffer. A length over the cap has already failed when 4u + n is computed, so the sum cannot
    // wrap.
    uint32_t n = 0;
    if (frame.size() < 4 || kly::ipc::readFrameLength(frame.data(), kly::ipc::kMaxChannelFrame, n) != FrameLength::Ok ||
        frame.size() != 4u + n)
        return false;
    return kly::ipc::parseFrameBody(m, frame.data() + 4, n);
}

// The product's messages for the golden rows that it can write.
std::map<std::string, std::vector<uint8_t>> ownFrames()
{
    using namespace kly::ipc;
    // The keys must match the names in the golden file, since the test looks each one up there.
    std::map<std::string, std::vector<uint8_t>> f;
    {
        AdminChannelMsg a;
        a.set_type(AdminChannelMsg::STARTUP);
        a.mutable_startup()->set_version("6.3.1.115240");
        f["admin_startup"] = frameOf(a);
    }
    {
        AdminChannelMsg a;
        a.set_type(AdminChannelMsg::TRACK_SERVICE);
        a.mutable_track_service()->mutable_service()->set_name("ExternalEventSystem");
        a.mutable_track_service()->mutable_service()->set_token("1234");
        f["admin_track"] = frameOf(a);
    }
    {
        AdminChannelMsg a;
        a.set_type(AdminChannelMsg::SERVICE_UPDATE);
        auto* s = a.mutable_service_update()->mutable_service();
        s->set_name("ExternalEventSystem");
        s->mutable_channel_info()->set_type(AdminChannelMsg::Service::ChannelInfo::SOCKET);
        s->mutable_channel_info()->set_service_id(255);
        a.mutable_service_update()->set_kind(AdminChannelMsg::ServiceUpdate::REGISTERED);
        f["admin_update"] = frameOf(a);
    }
    {
        AdminChannelMsg a;
        a.set_type(AdminChannelMsg::REGISTER_SERVICE);
        auto* s = a.mutable_register_service()->mutable_service();
        s->set_name("Mine");
        s->mutable_channel_info()->set_type(AdminChannelMsg::Service::ChannelInfo::SOCKET);
        s->mutable_channel_info()->set_host("127.0.0.1");
        s->mutable_channel_info()->set_port(7000);
        f["admin_register"] = frameOf(a);
    }
    {
        EventServiceMsg e;
        e.set_type(EventServiceMsg::SUBSCRIBE);
        auto* s = e.mutable_subscription();
        s->set_client_id(-1);
        s->set_group_id(2);
        s->set_event_id(100);
        s->set_subscription_type(2);
        f["event_subscribe_minus_one"] = frameOf(e);
    }
    {
        EventServiceMsg e;
        e.set_type(EventServiceMsg::EVENT);
        e.mutable_event()->set_group_id(2);
        e.mutable_event()->set_event_id(101);
        for (int t : {1, 11, 8, 41})
            e.mutable_event()->add_parameter_type(t);
        f["event_unpacked"] = frameOf(e);
    }
    {
        DatapoolMsg d;
        d.set_type(DatapoolMsg::CONNECT);
        d.mutable_connect()->set_context_id(3);
        std::string fp;
        // The bytes 0 to 15 are pushed one at a time because the first is zero: a string built
        // from a plain literal would end there.
        for (int i = 0; i < 16; ++i)
            fp.push_back(static_cast<char>(i));
        d.mutable_connect()->set_fingerprint(fp);
        f["datapool_connect"] = frameOf(d);
    }
    {
        DatapoolMsg d;
        d.set_type(DatapoolMsg::BLOCK_START);
        f["datapool_block_start"] = frameOf(d);
    }
    {
        DatapoolMsg d;
        d.set_type(DatapoolMsg::WINDOWED_LIST);
        auto* w = d.mutable_windowed_list();
        w->set_item_id(9);
        w->set_length(100);
        // A zero in a repeated field is still an element and is written, unlike a field that was
        // never set.
        w->add_window_start(0);
        w->add_window_start(50);
        w->add_window_count(10);
        w->add_window_count(5);
        f["datapool_windowed"] = frameOf(d);
    }
    return f;
}

TEST(GoldenFrames, SameBytesBothWays)
{
    char const* path = std::getenv("KLY_IPC_GOLDEN");
    // Must come before the stream is opened, as a null path is not a valid argument for it.
    if (path == nullptr)
        GTEST_SKIP() << "run through golden/check_golden_frames.py";
    std::ifstream in(path);
    std::map<std::string, std::vector<uint8_t>> golden;
    std::string line;
    // Each line is a name, white space and the hex of the whole frame, length bytes included. A
    // file that cannot be opened gives no lines and fails at the count below.
    while (std::getline(in, line))
    {
        std::istringstream row(line);
        std::string name, hex;
        row >> name >> hex;
        golden[name] = unhex(hex);
    }
    // Nine rows have a counterpart in ownFrames; event_packed, admin_type_nine and
    // admin_unknown_field are only parsed. A blank line would add a row with an empty name and a
    // repeated name would replace one, so both show up here.
    ASSERT_EQ(12u, golden.size());
    auto own = ownFrames();
    for (auto const& row : own)
    {
        SCOPED_TRACE(row.first);
        // Checked before the lookup with [], which would quietly insert an empty frame for a
        // missing name.
        ASSERT_EQ(1u, golden.count(row.first));
        EXPECT_EQ(golden[row.first], row.second);
    }
    // Parsed back and written again: the same bytes.
    {
        // One message serves all four rows, so equal bytes also show that parsing drops the
        // previous row's fields: a startup left over from the first row would be written again
        // with the second.
        kly::ipc::AdminChannelMsg a;
        for (char const* n : {"admin_startup", "admin_track", "admin_update", "admin_register"})
        {
            SCOPED_TRACE(n);
            ASSERT_TRUE(parseFrame(golden[n], a));
            EXPECT_EQ(golden[n], frameOf(a));
        }
        // Reused in the same way: a connect part left from the first row would make the six-byte
        // BLOCK_START frame longer.
        kly::ipc::DatapoolMsg d;
        for (char const* n : {"datapool_connect", "datapool_block_start", "datapool_windowed"})
        {
            SCOPED_TRACE(n);
            ASSERT_TRUE(parseFrame(golden[n], d));
            EXPECT_EQ(golden[n], frameOf(d));
        }
        // No empty sub-message: BLOCK_START is its type alone.
        EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 2, 0x08, 0x04}), golden["datapool_block_start"]);
    }
    // A negative client id is a ten-byte varint.
    {
        kly::ipc::EventServiceMsg e;
        ASSERT_TRUE(parseFrame(golden["event_subscribe_minus_one"], e));
        EXPECT_EQ(-1, e.subscription().client_id());
        // Only the sub-message is serialized, without frame length or type, so the bytes start at
        // the client id's tag.
        std::string bytes = e.subscription().SerializeAsString();
        // The tag 0x08, then -1 widened to 64 bits: nine bytes carry seven bits each, 63 in all,
        // and the final 0x01 carries the last one.
        std::string const minusOne = std::string("\x08") + std::string(9, '\xFF') + "\x01";
        EXPECT_EQ(minusOne, bytes.substr(0, 11));
        // 11 bytes for the client id, then a tag and a one-byte value for each of group 2, event
        // 100 and type 2: 11 + 3 * 2 = 17.
        EXPECT_EQ(17u, bytes.size());
    }
    // Packed and unpacked parameter types parse to one list.
    {
        kly::ipc::EventServiceMsg packed, unpacked;
        ASSERT_TRUE(parseFrame(golden["event_packed"], packed));
        ASSERT_TRUE(parseFrame(golden["event_unpacked"], unpacked));
        // Fatal, because the loop below reads by index and must not run past the list.
        ASSERT_EQ(4, packed.event().parameter_type_size());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(unpacked.event().parameter_type(i), packed.event().parameter_type(i));
        EXPECT_EQ(41, packed.event().parameter_type(3));
    }
    // Type 9 is no admin type: the field stays unset and the frame is refused.
    {
        kly::ipc::AdminChannelMsg a;
        EXPECT_FALSE(parseFrame(golden["admin_type_nine"], a));
        EXPECT_FALSE(a.has_type());
    }
    // An unknown field is skipped.
    {
        kly::ipc::AdminChannelMsg a;
        ASSERT_TRUE(parseFrame(golden["admin_unknown_field"], a));
        EXPECT_EQ(kly::ipc::AdminChannelMsg::STARTUP, a.type());
        // The frame passes without a startup part: its required version counts only once the part
        // is present.
        EXPECT_FALSE(a.has_startup());
    }
}

TEST(Frames, LengthTable)
{
    struct Row
    {
        std::vector<uint8_t> header;
        FrameLength result;
        // The length is reported for refused headers too, so the last row expects the full
        // 0xFFFFFFFF and not a clipped value.
        uint32_t length;
    };
    // The header is big-endian: 0, 1, 0, 0 is 65536, which is the cap itself and still allowed;
    // one more is too large.
    std::vector<Row> const rows = {
        {{0, 0, 0, 0}, FrameLength::Empty, 0},
        {{0, 0, 0, 6}, FrameLength::Ok, 6},
        {{0, 1, 0, 0}, FrameLength::Ok, 65536},
        {{0, 1, 0, 1}, FrameLength::TooLarge, 65537},
        {{0xFF, 0xFF, 0xFF, 0xFF}, FrameLength::TooLarge, 0xFFFFFFFFu},
    };
    for (Row const& r : rows)
    {
        uint32_t n = 0;
        EXPECT_EQ(r.result, kly::ipc::readFrameLength(r.header.data(), kly::ipc::kMaxChannelFrame, n));
        EXPECT_EQ(r.length, n);
    }
}

TEST(Frames, ParseRules)
{
    kly::ipc::EventServiceMsg e;
    // An empty body fails the required check.
    EXPECT_FALSE(kly::ipc::parseFrameBody(e, nullptr, 0));
    // A body cut inside a field is refused.
    uint8_t const cut[] = {0x08, 0x03, 0x1A, 0x05, 0x08};
    // 0x1A 0x05 announces an event of five bytes, but only one follows.
    EXPECT_FALSE(kly::ipc::parseFrameBody(e, cut, sizeof(cut)));
    // An event without its required ids is refused; with them it passes.
    uint8_t const noIds[] = {0x08, 0x03, 0x1A, 0x00};
    // 0x1A 0x00 is an event that is present but empty, so the required check reaches inside the
    // sub-message.
    EXPECT_FALSE(kly::ipc::parseFrameBody(e, noIds, sizeof(noIds)));
    uint8_t const ids[] = {0x08, 0x03, 0x1A, 0x04, 0x08, 0x02, 0x10, 0x64};
    EXPECT_TRUE(kly::ipc::parseFrameBody(e, ids, sizeof(ids)));
    // The last two body bytes, 0x10 0x64, are the event id: 0x64 is 100.
    EXPECT_EQ(100, e.event().event_id());
    // A message that misses a required field is not written.
    kly::ipc::AdminChannelMsg a;
    a.set_type(kly::ipc::AdminChannelMsg::STARTUP);
    // The call alone makes the startup part present, with its version still unset.
    a.mutable_startup();
    kly::memory::GrowArray<uint8_t> out;
    EXPECT_FALSE(kly::ipc::appendFrame(a, kly::ipc::kMaxChannelFrame, out));
    // A refused message leaves nothing behind, not even its length bytes.
    EXPECT_TRUE(out.empty());
    // Nor one over the cap.
    a.mutable_startup()->set_version(std::string(100, 'v'));
    // The version alone takes 100 bytes, so the body is over a cap of 50 and fits one of 200.
    EXPECT_FALSE(kly::ipc::appendFrame(a, 50, out));
    EXPECT_TRUE(kly::ipc::appendFrame(a, 200, out));
}

// The full name is built from the package and the nesting, so moving a message out of its parent
// changes it even where the bytes on the wire stay the same.
TEST(Frames, TypeNames)
{
    EXPECT_EQ("kly.ipc.AdminChannelMsg.Service.ChannelInfo",
              kly::ipc::AdminChannelMsg::Service::ChannelInfo().GetTypeName());
    EXPECT_EQ("kly.ipc.EventServiceMsg.EventDescription", kly::ipc::EventServiceMsg::EventDescription().GetTypeName());
    EXPECT_EQ("kly.ipc.DatapoolMsg.WindowedList", kly::ipc::DatapoolMsg::WindowedList().GetTypeName());
}

} // namespace
