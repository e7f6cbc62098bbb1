/*
 * Checks that parameters put into an event record come out unchanged, whether by value, by object
 * or over a byte stream, and that refused or failed calls leave neither leaks nor altered
 * parameters. A test gets a record from create(), works on it through KlyEvent handles and gives
 * its reference back with DecrementRef. A failure spoils the handle it happened on and not the
 * record, so tests open a new handle on the same record to go on. The system used here keeps
 * released records for reuse, hence the ReleaseSpares call before a balance is expected to be 0.
 * Several tests run the same values through two routes and require equal results.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "types/KlyType.h"
#include "KlyFakeTypeManager.h"
#include "KlyTestMemory.h"

namespace {

using Bytes = std::vector<unsigned char>;
using kly::container::String;
using klytest::CountingResourceMgr;
using klytest::FakeTypeManager;

// 4 or 8 depending on the platform. Pointer-sized parameters are appended and read with this
// width, so the expectations hold on both.
unsigned const PtrSize = sizeof(uintptr_t);

// Gives the bytes in the order the machine stores them, which is what AppendValue takes. A stream
// has the high byte first on any machine: 0x1234 travels as 0x12, 0x34.
template <typename T>
Bytes bytesOf(T v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

// Collects what a writer is given; counts its calls.
struct StreamSink
{
    Bytes bytes;
    int calls = 0;
    unsigned takeAtMost = ~0u;
    // The functor refers to this sink, so the sink must outlive the call it is passed to. Bytes
    // pile up over several calls, while calls tells whether the system wrote at once or in pieces.
    KlyEventStreamWriter writer()
    {
        return KlyEventStreamWriter::fromCallable([this](bool, unsigned char const* data, unsigned count) -> unsigned {
            ++calls;
            unsigned taken = count < takeAtMost ? count : takeAtMost;
            bytes.insert(bytes.end(), data, data + taken);
            return taken;
        });
    }
};

// Hands out given bytes; sets the end flag with the last one.
struct StreamSource
{
    Bytes bytes;
    size_t position = 0;
    int calls = 0;
    unsigned extra = 0;  // claims to deliver this many bytes more than asked
    explicit StreamSource(Bytes b) : bytes(std::move(b)) {}
    KlyEventStreamReader reader()
    {
        return KlyEventStreamReader::fromCallable([this](bool& end, unsigned char* out, unsigned count) -> unsigned {
            ++calls;
            size_t available = bytes.size() - position;
            unsigned n = static_cast<unsigned>(count < available ? count : available);
            // data() of an empty vector may be null, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (n > 0)
                memcpy(out, bytes.data() + position, n);
            position += n;
            // The end flag comes together with the last byte, not with a further empty call. A
            // source without bytes reports the end at its first call and answers 0 plus extra.
            end = position == bytes.size();
            // Only the answer is raised, not the bytes written. Asked for 2 bytes with extra at 1,
            // the reader fills 2 and answers 3, which the system has to refuse.
            return n + extra;
        });
    }
};

class EventParameters : public ::testing::Test
{
protected:
    EventParameters() : system(false)
    {
        // The manager for "image" is registered before the system gets the type manager, so
        // resource parameters can be counted from the first event on.
        types.setResourceManager("image", &resources);
        system.SetTypeManager(types);
    }

    // The caller owns one reference and returns it with DecrementRef; the result is null when no
    // memory can be had. Receipt id and event id are both 9, so delivering such an event produces
    // no receipt.
    KlyEventTractor* create() { return system.Create(system, 4, 9, 9); }

    // Members are destroyed in reverse order. The system goes first and can release its records
    // while the type manager and the resource counter still exist.
    FakeTypeManager types;
    CountingResourceMgr resources;
    KlyInternalEventSystemImpl system;
};

// Every storable number type (and aliases of them) by value, by object and
// through a stream, with the exact stream bytes.
struct NumberRow
{
    unsigned type;
    Bytes value;     // what is appended
    Bytes stored;    // what is read back
    Bytes stream;    // the parameter on a stream; empty: not transferable
};

TEST_F(EventParameters, NumbersRoundTripThroughValueObjectAndStream)
{
    // Value and stored differ in the first row only: 7 goes in as type 0 and 1 comes out, since
    // this type is kept as 0 or 1. In the stream column negative numbers appear in two's
    // complement, so -2 in 16 bits is FF FE, and 1.5f is 3F C0 00 00.
    std::vector<NumberRow> rows = {
        {0, {7}, {1}, {0x01}},
        {0, {0}, {0}, {0x00}},
        {1, {0xAB}, {0xAB}, {0xAB}},
        {5, {0xFE}, {0xFE}, {0xFE}},
        {2, bytesOf<uint16_t>(0x1234), bytesOf<uint16_t>(0x1234), {0x12, 0x34}},
        {6, bytesOf<int16_t>(-2), bytesOf<int16_t>(-2), {0xFF, 0xFE}},
        {3, bytesOf<uint32_t>(0xDEADBEEF), bytesOf<uint32_t>(0xDEADBEEF), {0xDE, 0xAD, 0xBE, 0xEF}},
        {7, bytesOf<int32_t>(-5), bytesOf<int32_t>(-5), {0xFF, 0xFF, 0xFF, 0xFB}},
        {9, bytesOf<float>(1.5f), bytesOf<float>(1.5f), {0x3F, 0xC0, 0x00, 0x00}},
        {FakeTypeManager::ColorId, bytesOf<int32_t>(0x11223344), bytesOf<int32_t>(0x11223344), {0x11, 0x22, 0x33, 0x44}},
        {FakeTypeManager::AliasId, bytesOf<int32_t>(0x01020304), bytesOf<int32_t>(0x01020304), {1, 2, 3, 4}},
        {4, bytesOf<uint64_t>(0x0102030405060708ull), bytesOf<uint64_t>(0x0102030405060708ull), {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, bytesOf<int64_t>(-1), bytesOf<int64_t>(-1), Bytes(8, 0xFF)},
        {10, bytesOf<double>(1.0), bytesOf<double>(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {13, bytesOf<uintptr_t>(0x5A5A), bytesOf<uintptr_t>(0x5A5A), {}},
    };
    klytest::MemoryBalance balance;
    for (NumberRow const& row : rows)
    {
        SCOPED_TRACE(row.type);
        unsigned width = static_cast<unsigned>(row.value.size());
        KlyEventTractor* record = create();
        ASSERT_NE(nullptr, record);
        KlyEvent ev(record);
        // Parameter 0 is appended by value and parameter 1 by object. Reading goes the same way
        // below, and the stream is taken from parameter 1, so both forms must have stored the same
        // thing.
        ASSERT_TRUE(system.AppendValue(ev, row.type, row.value.data(), width));
        ASSERT_TRUE(system.AppendObject(ev, row.type, row.value.data()));

        unsigned type = 0, size = 0;
        EXPECT_TRUE(system.ReadValueType(ev, 1, type));
        EXPECT_EQ(row.type, type);
        EXPECT_TRUE(system.ReadValueSize(ev, 0, row.type, size));
        EXPECT_EQ(width, size);
        Bytes out(width);
        EXPECT_TRUE(system.ReadValue(ev, 0, row.type, out.data(), width));
        EXPECT_EQ(row.stored, out);
        Bytes object(width);
        EXPECT_TRUE(system.ReadObject(ev, 1, row.type, object.data()));
        EXPECT_EQ(row.stored, object);

        StreamSink sink;
        bool streamed = system.ReadToStream(ev, 1, row.type, sink.writer());
        // An empty stream column marks a type that cannot travel. It is refused before the writer
        // is called, and the failure spoils ev, so nothing in this branch may read through ev
        // afterwards.
        if (row.stream.empty())
        {
            EXPECT_FALSE(streamed);
            EXPECT_EQ(0, sink.calls);
            EXPECT_FALSE(ev.isValid());
        }
        else
        {
            EXPECT_TRUE(streamed);
            EXPECT_EQ(1, sink.calls);
            EXPECT_EQ(row.stream, sink.bytes);

            // The other direction: the expected bytes go into a second record and must read back
            // as the stored form. The source is called once, so a number is fetched whole and not
            // byte by byte.
            KlyEvent back(create());
            StreamSource source(row.stream);
            ASSERT_TRUE(system.AppendFromStream(back, row.type, source.reader()));
            EXPECT_EQ(1, source.calls);
            Bytes again(width);
            EXPECT_TRUE(system.ReadValue(back, 0, row.type, again.data(), width));
            EXPECT_EQ(row.stored, again);
            system.DecrementRef(*back.getTractor());
        }
        system.DecrementRef(*record);
    }
    // The released records are still held by the system for later events and would count as
    // leaked, so they are freed before the balance is read.
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(EventParameters, TextsRoundTrip)
{
    klytest::MemoryBalance balance;
    {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        // The size of a text includes the final 0: one byte for h, two for the accented letter and
        // one for the 0 make 4.
        ASSERT_TRUE(system.AppendValue(ev, 11, "h\xC3\xA9", 4));
        String object("object");
        ASSERT_TRUE(system.AppendObject(ev, 11, &object));
        // A null pointer with size 0 is taken as an empty text. It reads back with size 1, which
        // is the final 0 alone.
        ASSERT_TRUE(system.AppendValue(ev, 11, nullptr, 0));

        unsigned size = 0;
        EXPECT_TRUE(system.ReadValueSize(ev, 0, 11, size));
        EXPECT_EQ(4u, size);
        EXPECT_TRUE(system.ReadValueSize(ev, 2, 11, size));
        EXPECT_EQ(1u, size);
        char buffer[16];
        EXPECT_TRUE(system.ReadValue(ev, 1, 11, buffer, sizeof buffer));
        EXPECT_STREQ("object", buffer);
        String read;
        EXPECT_TRUE(system.ReadObject(ev, 0, 11, &read));
        EXPECT_STREQ("h\xC3\xA9", read.getUTF8());
        // Too small a buffer cuts at a character boundary and still succeeds.
        EXPECT_TRUE(system.ReadValue(ev, 0, 11, buffer, 3));
        // Three bytes would have room for h, the first half of the two-byte letter and the 0. Half
        // a letter is not handed out, so the result is "h" alone.
        EXPECT_STREQ("h", buffer);

        StreamSink sink;
        EXPECT_TRUE(system.ReadToStream(ev, 0, 11, sink.writer()));
        EXPECT_EQ((Bytes{'h', 0xC3, 0xA9, 0}), sink.bytes);
        StreamSink empty;
        EXPECT_TRUE(system.ReadToStream(ev, 2, 11, empty.writer()));
        // An empty text is still one byte on the stream. The 0 is needed there, as a reader that
        // finds no byte at all fails.
        EXPECT_EQ((Bytes{0}), empty.bytes);

        // From a stream: one byte per call up to the 0 byte, which ends it
        // even when more bytes follow; the end of the stream ends it too.
        KlyEvent back(create());
        StreamSource terminated(Bytes{'a', 'b', 0, 'z'});
        ASSERT_TRUE(system.AppendFromStream(back, 11, terminated.reader()));
        EXPECT_EQ(3, terminated.calls);
        StreamSource unterminated(Bytes{'c', 'd'});
        ASSERT_TRUE(system.AppendFromStream(back, 11, unterminated.reader()));
        // The end flag arrives together with 'd', so no third call is made to find out that
        // nothing follows.
        EXPECT_EQ(2, unterminated.calls);
        StreamSource nul(Bytes{0});
        ASSERT_TRUE(system.AppendFromStream(back, 11, nul.reader()));
        EXPECT_TRUE(system.ReadValue(back, 0, 11, buffer, sizeof buffer));
        EXPECT_STREQ("ab", buffer);
        EXPECT_TRUE(system.ReadValue(back, 1, 11, buffer, sizeof buffer));
        EXPECT_STREQ("cd", buffer);
        EXPECT_TRUE(system.ReadValueSize(back, 2, 11, size));
        EXPECT_EQ(1u, size);
        system.DecrementRef(*back.getTractor());
        system.DecrementRef(*record);
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(EventParameters, StreamsThatFallShortFail)
{
    klytest::MemoryBalance balance;
    {
        struct Case
        {
            unsigned type;
            Bytes bytes;
            unsigned extra;
        };
        Case const cases[] = {
            {3, {1, 2, 3}, 0},        // too few bytes for a number
            {2, {1, 2}, 1},           // claims more than asked
            {11, {}, 0},              // a text with no byte at all
            {11, {'a', 'b'}, 1},      // a text reader delivering more than one byte
            {11, {0xFF, 0}, 0},       // invalid UTF-8
            {12, {1, 2, 3}, 0},       // data does not travel
            {13, Bytes(PtrSize), 0},  // nor uintptr_t
            {FakeTypeManager::EventIdAliasId, {1}, 0},
            {FakeTypeManager::ResourceId, {}, 0},
            {200, {1}, 0},            // unknown type
        };
        for (Case const& c : cases)
        {
            SCOPED_TRACE(c.type);
            KlyEventTractor* record = create();
            KlyEvent ev(record);
            StreamSource source(c.bytes);
            // Taken from the row, so that the same source plays both the short reader and the one
            // that claims too much.
            source.extra = c.extra;
            EXPECT_FALSE(system.AppendFromStream(ev, c.type, source.reader()));
            EXPECT_FALSE(ev.isValid());
            // The failed append has spoiled ev, so a new handle has to ask for the count. It
            // starts at 9 to make sure that the 0 really comes from the call: no part of the
            // refused parameter may stay in the record.
            KlyEvent fresh(record);
            unsigned char count = 9;
            EXPECT_TRUE(system.GetParameterCount(fresh, count));
            EXPECT_EQ(0u, count);
            system.DecrementRef(*record);
        }
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(EventParameters, DataAndItsAliasDoNotTravel)
{
    klytest::MemoryBalance balance;
    {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        ASSERT_TRUE(system.AppendValue(ev, 12, "\x01\x02\x03", 3));
        KlyChunkData data;
        data.FromBuffer("abcd", 4);
        ASSERT_TRUE(system.AppendObject(ev, FakeTypeManager::EventIdAliasId, &data));
        // Data has an explicit length and no final 0. Null with size 0 therefore reads back with
        // size 0, where a text in the same case gives 1.
        ASSERT_TRUE(system.AppendValue(ev, 12, nullptr, 0));

        unsigned size = 0;
        EXPECT_TRUE(system.ReadValueSize(ev, 1, FakeTypeManager::EventIdAliasId, size));
        EXPECT_EQ(4u, size);
        unsigned char out[4] = {};
        // The buffer may be larger than the value: 4 bytes are offered for 3, and the first three
        // are compared.
        EXPECT_TRUE(system.ReadValue(ev, 0, 12, out, 4));
        EXPECT_EQ(0, memcmp(out, "\x01\x02\x03", 3));
        KlyChunkData back;
        EXPECT_TRUE(system.ReadObject(ev, 1, FakeTypeManager::EventIdAliasId, &back));
        EXPECT_TRUE(back == data);
        EXPECT_TRUE(system.ReadValueSize(ev, 2, 12, size));
        EXPECT_EQ(0u, size);

        // A buffer smaller than the data fails.
        EXPECT_FALSE(system.ReadValue(ev, 0, 12, out, 2));
        // Two bytes were offered for three. Data is not cut to fit as a text is; the read fails
        // and spoils ev, which is why the loop below opens a new handle for each try.
        EXPECT_FALSE(ev.isValid());

        for (unsigned index : {0u, 1u})
        {
            KlyEvent reader(record);
            StreamSink sink;
            unsigned type = index == 0 ? 12u : FakeTypeManager::EventIdAliasId;
            EXPECT_FALSE(system.ReadToStream(reader, index, type, sink.writer()));
            // The refusal comes before any output, so a receiver does not get the beginning of a
            // value that cannot be completed.
            EXPECT_EQ(0, sink.calls);
        }
        system.DecrementRef(*record);
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(EventParameters, ResourceValuesAreCountedReferences)
{
    {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        KlyResourceValue image = resources.getResource(1);  // handed to the event
        // The event takes over the reference that getResource returned: the count stays at 1 and
        // the test must not remove it.
        ASSERT_TRUE(system.AppendValue(ev, FakeTypeManager::ResourceId, &image, PtrSize));
        KlyResourceHandle handle;
        handle.reset(resources.getResource(2), &resources);
        // The object form adds a reference. The handle keeps its own and the event holds another,
        // which makes the 2 checked below.
        ASSERT_TRUE(system.AppendObject(ev, FakeTypeManager::ResourceId, &handle));
        EXPECT_EQ(1, resources.refs(image));
        EXPECT_EQ(2, resources.refs(handle.getValue()));

        unsigned size = 0;
        EXPECT_TRUE(system.ReadValueSize(ev, 0, FakeTypeManager::ResourceId, size));
        EXPECT_EQ(PtrSize, size);
        KlyResourceValue read = 0;
        // Reading by value hands out a new reference, taking the count from 1 to 2. The caller has
        // to return it, as removeRef does two checks later.
        EXPECT_TRUE(system.ReadValue(ev, 0, FakeTypeManager::ResourceId, &read, PtrSize));
        EXPECT_EQ(image, read);
        EXPECT_EQ(2, resources.refs(image));
        resources.removeRef(read);
        KlyResourceHandle readHandle;
        // The third reference belongs to readHandle, which returns it at the end of the block; it
        // needs no removeRef.
        EXPECT_TRUE(system.ReadObject(ev, 1, FakeTypeManager::ResourceId, &readHandle));
        EXPECT_EQ(3, resources.refs(handle.getValue()));

        // On a stream a resource writes nothing and keeps its count.
        StreamSink sink;
        EXPECT_TRUE(system.ReadToStream(ev, 0, FakeTypeManager::ResourceId, sink.writer()));
        // The writer is called once with zero bytes. The call itself is expected, so a writer must
        // be able to deal with a count of 0.
        EXPECT_EQ(1, sink.calls);
        EXPECT_TRUE(sink.bytes.empty());
        EXPECT_EQ(1, resources.refs(image));

        // A failed append gives back the reference that came with it.
        KlyResourceValue third = resources.getResource(3);
        EXPECT_FALSE(system.AppendValue(ev, FakeTypeManager::ResourceId, &third, 2));
        // With size 2 there is no whole resource value to take, so no reference is given back and
        // the count remains 1. The append to the published record has the right width, fails as
        // well, and does return the reference, which brings the count to 0.
        EXPECT_EQ(1, resources.refs(third));
        // The failed append has spoiled ev, so publishing needs a new handle.
        KlyEvent published(record);
        ASSERT_TRUE(system.Publish(published, nullptr));
        KlyEvent late(record);
        EXPECT_FALSE(system.AppendValue(late, FakeTypeManager::ResourceId, &third, PtrSize));
        EXPECT_EQ(0, resources.refs(third));

        // The queue still keeps the record, so image is not released here but when DeliverEvents
        // has finished with the event.
        system.DecrementRef(*record);
        EXPECT_TRUE(system.DeliverEvents());
        EXPECT_EQ(0, resources.refs(image));
    }
    EXPECT_EQ(0, resources.outstanding());
    EXPECT_FALSE(resources.overReleased());
}

TEST_F(EventParameters, ParametersStraddleChunkBoundaries)
{
    klytest::MemoryBalance balance;
    {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        // Widths 1, 8, 2, 4, a text and a pointer in turn put values across
        // every boundary position of the 64-byte chunks.
        unsigned const pattern[] = {1, 4, 2, 3, 11, 13};
        std::vector<unsigned> typesUsed;
        for (unsigned i = 0; i < 120; ++i)
        {
            unsigned type = pattern[i % 6];
            typesUsed.push_back(type);
            // Each of the eight bytes equals i + 1, at most 120, so nothing carries over into the
            // next byte. The narrower types can then use the first bytes of v on any byte order.
            uint64_t v = 0x0101010101010101ull * (i + 1);
            std::string text = "text-" + std::to_string(i);
            bool ok = type == 11 ? system.AppendValue(ev, 11, text.c_str(), static_cast<unsigned>(text.size()) + 1)
                                 : system.AppendValue(ev, type, &v, type == 1 ? 1 : type == 2 ? 2 : type == 3 ? 4 : type == 4 ? 8 : PtrSize);
            ASSERT_TRUE(ok) << i;
        }
        // The ASSERT macros leave only this lambda, so after a mismatch the loops go on with the
        // next index. Numbers are compared over their own width, as the rest of got is not
        // written.
        auto check = [&](KlyEvent& reader, unsigned i) {
            unsigned type = typesUsed[i];
            uint64_t expected = 0x0101010101010101ull * (i + 1);
            if (type == 11)
            {
                char buffer[32];
                ASSERT_TRUE(system.ReadValue(reader, i, 11, buffer, sizeof buffer)) << i;
                EXPECT_EQ("text-" + std::to_string(i), buffer);
                return;
            }
            unsigned width = type == 1 ? 1 : type == 2 ? 2 : type == 3 ? 4 : type == 4 ? 8 : PtrSize;
            uint64_t got = 0;
            ASSERT_TRUE(system.ReadValue(reader, i, type, &got, width)) << i;
            EXPECT_EQ(0, memcmp(&got, &expected, width)) << i;
        };
        // Reading forward moves the handle on from one parameter to the next. The backward and the
        // jumping handle ask for parameters that lie before the current position, which must give
        // the same values.
        KlyEvent forward(record);
        for (unsigned i = 0; i < typesUsed.size(); ++i)
            check(forward, i);
        KlyEvent backward(record);
        // The condition compares i before lowering it, so the body sees 119 down to 0 and is not
        // entered with a wrapped value.
        for (unsigned i = static_cast<unsigned>(typesUsed.size()); i-- > 0;)
            check(backward, i);
        KlyEvent jumping(record);
        for (unsigned i : {77u, 3u, 119u, 0u, 60u, 61u})
            check(jumping, i);
        system.DecrementRef(*record);
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

// Reads of built-in numbers at the start of the data or at the cursor take a
// short path; every other read takes the general one. Sequences of reads on
// one handle mix both (first reads, re-reads, jumps, a value that may cross
// a chunk boundary), and wrong requests fail on either path and leave the
// handle invalid.
TEST_F(EventParameters, NumberReadsAgreeOnEveryPath)
{
    struct Param
    {
        unsigned type;
        Bytes value;
    };
    std::vector<Param> const params = {
        {7, bytesOf<int32_t>(0x11223344)}, {10, bytesOf<double>(2.5)},   {2, bytesOf<uint16_t>(0xBEEF)},
        {0, Bytes{1}},                     {1, bytesOf<uint8_t>(0x7F)}, {13, bytesOf<uintptr_t>(0x5A5A)},
    };
    struct Read
    {
        unsigned index;
        unsigned type;  // ~0u: the parameter's own type
        unsigned size;  // 0: the parameter's own width
        bool ok;
    };
    unsigned const Own = ~0u;
    struct Case
    {
        char const* title;
        std::vector<Read> reads;
    };
    // Type 3 is as wide as the stored type 7, so only the type check can refuse that read.
    // Parameter 2 is two bytes wide and refuses 4. There are six parameters, so index 6 is the
    // first one past the end. After each failure a correct read must fail too.
    std::vector<Case> const cases = {
        {"the first parameter again and again", {{0, Own, 0, true}, {0, Own, 0, true}, {0, Own, 0, true}}},
        {"a wide value read twice", {{1, Own, 0, true}, {1, Own, 0, true}}},
        {"jumps back and forth", {{5, Own, 0, true}, {5, Own, 0, true}, {0, Own, 0, true}, {4, Own, 0, true},
                                  {2, Own, 0, true}, {3, Own, 0, true}, {3, Own, 0, true}}},
        {"a wrong type at the start fails for good", {{0, 3, 4, false}, {0, Own, 0, false}}},
        {"a wrong size at the cursor fails for good", {{2, Own, 0, true}, {2, Own, 4, false}, {2, Own, 0, false}}},
        {"an index past the count fails", {{6, 7, 4, false}, {0, Own, 0, false}}},
    };
    // One record serves all cases, since reading does not change it. Position and validity belong
    // to the handle, and each case opens its own.
    KlyEventTractor* record = create();
    ASSERT_NE(nullptr, record);
    {
        KlyEvent ev(record);
        for (Param const& p : params)
            ASSERT_TRUE(system.AppendValue(ev, p.type, p.value.data(), static_cast<unsigned>(p.value.size())));
    }
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.title);
        KlyEvent ev(record);
        for (Read const& r : c.reads)
        {
            // Null for an index past the end. Such a read must name its type and its size itself,
            // as {6, 7, 4} does, because Own and 0 are looked up through p.
            Param const* p = r.index < params.size() ? &params[r.index] : nullptr;
            unsigned type = r.type != Own ? r.type : p->type;
            unsigned size = r.size != 0 ? r.size : static_cast<unsigned>(p->value.size());
            // Filled with 0xCC so that bytes a read leaves untouched show up in the comparison.
            Bytes out(size, 0xCC);
            EXPECT_EQ(r.ok, system.ReadValue(ev, r.index, type, out.data(), size)) << r.index;
            if (r.ok)
            {
                EXPECT_EQ(p->value, out) << r.index;
            }
            EXPECT_EQ(r.ok, ev.isValid()) << r.index;
        }
    }
    system.DecrementRef(*record);
}

TEST_F(EventParameters, TwoHundredFiftyFiveParametersAndNoMore)
{
    klytest::MemoryBalance balance;
    {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        // The parameter count is reported as an unsigned char, so 255 is the highest number it can
        // express. One more has to be refused, as the count would otherwise wrap to 0.
        for (unsigned i = 0; i < 255; ++i)
        {
            uint16_t v = static_cast<uint16_t>(i);
            ASSERT_TRUE(system.AppendValue(ev, 2, &v, 2)) << i;
        }
        uint16_t v = 255;
        EXPECT_FALSE(system.AppendValue(ev, 2, &v, 2));
        EXPECT_FALSE(ev.isValid());
        KlyEvent reader(record);
        unsigned char count = 0;
        EXPECT_TRUE(system.GetParameterCount(reader, count));
        EXPECT_EQ(255u, count);
        uint16_t last = 0;
        // The refused append must not have damaged the end of the list: the parameter at index 254
        // still holds 254.
        EXPECT_TRUE(system.ReadValue(reader, 254, 2, &last, 2));
        EXPECT_EQ(254u, last);
        system.DecrementRef(*record);
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

TEST_F(EventParameters, FailuresInvalidateTheHandleForGood)
{
    KlyEventTractor* record = create();
    KlyEvent ev(record);
    unsigned char count = 7;
    // Asking an empty record for its count is not a failure and leaves the handle valid. Reading
    // parameter 0 from it is one.
    EXPECT_TRUE(system.GetParameterCount(ev, count));
    EXPECT_EQ(0u, count);
    uint32_t v = 0;
    EXPECT_FALSE(system.ReadValue(ev, 0, 3, &v, 4));
    EXPECT_FALSE(ev.isValid());
    EXPECT_FALSE(system.AppendValue(ev, 3, &v, 4));  // does nothing any more
    EXPECT_FALSE(system.GetParameterCount(ev, count));

    struct Case
    {
        unsigned type;
        void const* value;
        unsigned size;
    };
    uint32_t four = 4;
    Case const refused[] = {
        {3, &four, 2},     // wrong width
        {3, nullptr, 4},   // no value
        {0, &four, 4},     // bool takes one byte
        {11, "", 1},       // a text of size 1
        {13, &four, PtrSize == 4 ? 2u : 4u},
        {14, &four, 4},    // lists cannot be stored
        {41, &four, 4},
        {200, &four, 4},   // unknown
    };
    for (Case const& c : refused)
    {
        // A new handle for each row, since the one before is spoiled and would refuse everything,
        // whatever the row says.
        KlyEvent fresh(record);
        EXPECT_FALSE(system.AppendValue(fresh, c.type, c.value, c.size)) << c.type;
        EXPECT_FALSE(fresh.isValid()) << c.type;
    }
    KlyEvent fresh(record);
    uint16_t two = 2;
    EXPECT_TRUE(system.AppendValue(fresh, 2, &two, 2));
    // The parameter is there but has type 2. A read does not convert, so asking for type 3 fails
    // although the value would fit.
    EXPECT_FALSE(system.ReadValue(fresh, 0, 3, &v, 4));  // another type

    KlyEvent readers(record);
    EXPECT_FALSE(system.ReadValue(readers, 0, 2, &two, 4));  // wrong size
    KlyEvent past(record);
    unsigned type = 0;
    // The record holds one parameter, so index 1 is just past the end; asking for its type fails
    // like reading its value.
    EXPECT_FALSE(system.ReadValueType(past, 1, type));
    system.DecrementRef(*record);
}

TEST_F(EventParameters, WithoutTypeManagerOnlyBuiltInIdsAreAccepted)
{
    KlyInternalEventSystemImpl bare(false);
    KlyEventTractor* record = bare.Create(bare, 1, 1, 1);
    int32_t v = 3;
    KlyEvent ev(record);
    EXPECT_TRUE(bare.AppendValue(ev, 7, &v, 4));
    // Only a type manager can tell what an alias id stands for. Without one the id is refused,
    // while the built-in type 7 is accepted.
    EXPECT_FALSE(bare.AppendValue(ev, FakeTypeManager::AliasId, &v, 4));
    bare.DecrementRef(*record);

    // The first type manager stays.
    FakeTypeManager other;
    bare.SetTypeManager(types);
    bare.SetTypeManager(other);
    types.setResourceManager("image", nullptr);
    // Needs a new record and handle, as the refused alias has spoiled ev. The alias is accepted
    // now that a type manager is set.
    KlyEventTractor* second = bare.Create(bare, 1, 1, 1);
    KlyEvent withTypes(second);
    EXPECT_TRUE(bare.AppendValue(withTypes, FakeTypeManager::AliasId, &v, 4));
    bare.DecrementRef(*second);
}

TEST_F(EventParameters, AllocationFailuresLeakNothing)
{
    klytest::MemoryBalance balance;
    // Each round allows one more allocation, so the failure moves through creating the record, the
    // numbers that overflow its first chunk, the text and the data. Spares are not released
    // between rounds, so a later round may start from a kept record.
    for (long allowed = 0; allowed < 12; ++allowed)
    {
        KlyEventTractor* record = nullptr;
        bool complete = false;
        {
            klytest::FailAfter fail(allowed);
            record = create();
            // Leaving through continue also ends the block with FailAfter, so the next round
            // starts with its own limit only.
            if (record == nullptr)
                continue;
            KlyEvent ev(record);
            uint64_t big = 1;
            // The results are not looked at one by one. The first failure spoils the handle and
            // the later appends then do nothing, so isValid() at the end tells whether all of them
            // arrived.
            for (int i = 0; i < 6; ++i)
                system.AppendValue(ev, 4, &big, 8);
            system.AppendValue(ev, 11, "a text", 7);
            system.AppendValue(ev, 12, "bytes", 5);
            complete = ev.isValid();
        }
        KlyEvent reader(record);
        unsigned char count = 0;
        EXPECT_TRUE(system.GetParameterCount(reader, count));
        if (complete)
        {
            // Six numbers, one text and one data value. An incomplete record has no fixed count,
            // but it must still answer the question and be released without a leak.
            EXPECT_EQ(8u, count);
        }
        system.DecrementRef(*record);
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
}

} // namespace

namespace {

// A system that is not thread-safe keeps up to SpareLimit released records
// for its next events: more records than that in use at once take fresh
// blocks when the spares run dry, a reused record starts empty, and only the
// kept records stay allocated until ReleaseSpares (or the destructor).
TEST_F(EventParameters, ReleasedRecordsAreReusedUpToALimit)
{
    unsigned const limit = KlyInternalEventSystemImpl::SpareLimit;
    klytest::MemoryBalance balance;
    // The first round starts without spares and leaves some behind; the second starts from those,
    // which is where a leftover parameter in a reused record would show.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        std::vector<KlyEventTractor*> records;
        // Four more than the limit are in use at once, so the second round needs fresh blocks too,
        // and on release not all of them can be kept.
        for (unsigned i = 0; i < limit + 4; ++i)
        {
            KlyEventTractor* record = create();
            ASSERT_NE(record, nullptr);
            KlyEvent ev(record);
            unsigned char count = 9;
            EXPECT_TRUE(system.GetParameterCount(ev, count));
            EXPECT_EQ(count, 0u) << "a reused record starts without parameters";
            // The size is 36 characters and the final 0. A text is included so that releasing the
            // record has something to free besides the record itself.
            EXPECT_TRUE(system.AppendValue(ev, 11, "a text that needs a block of its own", 37));
            int32_t value = static_cast<int32_t>(i);
            EXPECT_TRUE(system.AppendValue(ev, 7, &value, 4));
            records.push_back(record);
        }
        // Read only after all records have been filled. If two of them shared a block, the later
        // one would have overwritten the number of the earlier.
        for (unsigned i = 0; i < records.size(); ++i)
        {
            KlyEvent ev(records[i]);
            int32_t value = -1;
            EXPECT_TRUE(system.ReadValue(ev, 1, 7, &value, 4));
            EXPECT_EQ(value, static_cast<int32_t>(i));
        }
        for (KlyEventTractor* r : records)
            system.DecrementRef(*r);
    }
    long long kept = balance.leaked();
    EXPECT_GT(kept, 0);
    // While spares are kept, an event needs no allocation: one made while
    // every allocation is refused still works; once they run dry a refused
    // allocation gives no record.
    {
        klytest::FailAfter fail(0);
        // The records are held until the end of the block. Giving one back inside the loop would
        // refill the spares, and the create() expected to fail would succeed.
        std::vector<KlyEventTractor*> records;
        for (unsigned i = 0; i < limit; ++i)
        {
            records.push_back(create());
            EXPECT_NE(records.back(), nullptr) << i;
        }
        EXPECT_EQ(create(), nullptr);
        for (KlyEventTractor* r : records)
            if (r != nullptr)
                system.DecrementRef(*r);
    }
    // The same records went back to the system, so the amount kept has not grown and nothing was
    // lost.
    EXPECT_EQ(balance.leaked(), kept);
    system.ReleaseSpares();
    EXPECT_EQ(balance.leaked(), 0);
    // A thread-safe system keeps nothing.
    KlyInternalEventSystemImpl shared(true);
    shared.SetTypeManager(types);
    // Started after the system is set up, so it covers the one record only. The 0 is expected
    // without a call to ReleaseSpares, unlike for the other kind of system.
    klytest::MemoryBalance sharedBalance;
    KlyEventTractor* record = shared.Create(shared, 1, 1, 1);
    ASSERT_NE(record, nullptr);
    shared.DecrementRef(*record);
    EXPECT_EQ(sharedBalance.leaked(), 0);
}

} // namespace

// A record that holds only numbers is released without a look at its
// parameters; one owning value behind numbers, appended on any path, must
// still be released, also on a reused record.
TEST_F(EventParameters, OwnedValuesBehindNumbersAreReleasedOnEveryAppendPath)
{
    klytest::MemoryBalance balance;
    {
        struct Row
        {
            char const* path;
            std::function<bool(KlyEvent&)> append;
        };
        String text("owned text");
        KlyChunkData data;
        ASSERT_EQ(10u, data.FromBuffer("0123456789", 10));
        // Each row appends one value that owns memory or a reference. The resource rows fetch a
        // new reference at each call, because the append takes it over or the local handle returns
        // it on leaving.
        std::vector<Row> rows = {
            {"text by value", [&](KlyEvent& ev) { return system.AppendValue(ev, 11, "abc", 4); }},
            {"text alias by value",
             [&](KlyEvent& ev) { return system.AppendValue(ev, FakeTypeManager::TextAliasId, "abc", 4); }},
            {"text by object", [&](KlyEvent& ev) { return system.AppendObject(ev, 11, &text); }},
            {"data by value", [&](KlyEvent& ev) { return system.AppendValue(ev, 12, "0123456789", 10); }},
            {"data by object", [&](KlyEvent& ev) { return system.AppendObject(ev, 12, &data); }},
            {"text from a stream",
             [&](KlyEvent& ev) {
                 StreamSource source(Bytes{'x', 'y', 0});
                 return system.AppendFromStream(ev, 11, source.reader());
             }},
            {"resource by value",
             [&](KlyEvent& ev) {
                 KlyResourceValue image = resources.getResource(7);
                 return system.AppendValue(ev, FakeTypeManager::ResourceId, &image, PtrSize);
             }},
            {"resource by object",
             [&](KlyEvent& ev) {
                 KlyResourceHandle handle;
                 handle.reset(resources.getResource(8), &resources);
                 return system.AppendObject(ev, FakeTypeManager::ResourceId, &handle);
             }},
        };
        for (Row const& row : rows)
        {
            SCOPED_TRACE(row.path);
            // Twice: the second record is the first one reused.
            for (int round = 0; round < 2; ++round)
            {
                // A record with numbers alone is released just before, so the next create() can
                // get one that went through the short release. What was noted about it then must
                // not decide how the new contents are released.
                KlyEventTractor* numbers = create();
                KlyEvent plain(numbers);
                int32_t n = 5;
                ASSERT_TRUE(system.AppendValue(plain, 7, &n, 4));
                system.DecrementRef(*numbers);

                KlyEventTractor* record = create();
                KlyEvent ev(record);
                // Numbers stand on both sides of the owning value, so looking at the first or the
                // last parameter would not reveal that something has to be released.
                ASSERT_TRUE(system.AppendValue(ev, 7, &n, 4));
                double d = 2.5;
                ASSERT_TRUE(system.AppendValue(ev, 10, &d, 8));
                ASSERT_TRUE(row.append(ev));
                ASSERT_TRUE(system.AppendValue(ev, 7, &n, 4));
                system.DecrementRef(*record);
                // Checked before ReleaseSpares: the resource has to go with the last reference to
                // the event, not later when the kept record is freed.
                EXPECT_EQ(0, resources.outstanding());
            }
        }
    }
    system.ReleaseSpares();
    EXPECT_EQ(0, balance.leaked());
    EXPECT_FALSE(resources.overReleased());
}

namespace {

// A record whose value is rewritten in place reads and streams exactly as a
// record built with that value from the start; a rewrite the record cannot
// take fails the handle and leaves every parameter as it was. Rewrites add
// no memory.
TEST_F(EventParameters, RewrittenValuesReadAsFreshRecords)
{
    struct Param
    {
        unsigned type;
        uint64_t value;
        unsigned size;
    };
    struct Case
    {
        char const* what;
        unsigned leading;  // uint8_t parameters before the listed ones
        std::vector<Param> params;
        // Counts the leading parameters too: with 13 of them the first listed parameter has index
        // 13.
        unsigned index;
        Param written;
        bool shared;  // a second reference is held while rewriting
        bool ok;
    };
    // Among the refusals, type 7 is as wide as the stored type 3, so the type alone must stop it.
    // A text is refused even when the new text would be empty like the old one. The second
    // reference stops a rewrite that is otherwise correct.
    std::vector<Case> const cases = {
        {"a round number", 0, {{3, 1, 4}}, 0, {3, 201, 4}, false, true},
        {"the last of several", 0, {{7, 5, 4}, {4, 6, 8}, {2, 7, 2}}, 2, {2, 0xBEEF, 2}, false, true},
        {"a bool set", 0, {{0, 0, 1}, {3, 1, 4}}, 0, {0, 7, 1}, false, true},
        {"a pointer", 0, {{13, 1, PtrSize}}, 0, {13, 0x1234, PtrSize}, false, true},
        {"a value across a chunk boundary", 2, {{4, 1, 8}}, 2, {4, 0x0102030405060708ull, 8}, false, true},
        {"a value in a continuation chunk", 13, {{4, 1, 8}}, 13, {4, 0x0807060504030201ull, 8}, false, true},
        {"an alias of a number", 0, {{28, 3, 4}}, 0, {28, 4, 4}, false, true},
        {"a record held twice", 0, {{3, 1, 4}}, 0, {3, 2, 4}, true, false},
        {"another type than stored", 0, {{3, 1, 4}}, 0, {7, 2, 4}, false, false},
        {"a width that does not fit", 0, {{3, 1, 4}}, 0, {3, 2, 8}, false, false},
        {"an index past the end", 0, {{3, 1, 4}}, 1, {3, 2, 4}, false, false},
        {"a text", 0, {{11, 0, 0}}, 0, {11, 0, 0}, false, false},
    };
    // With withWritten set, the new value is used from the start at c.index. That gives the record
    // a successful rewrite has to match. EXPECT is used because ASSERT cannot stand in a lambda
    // that returns a value.
    auto build = [&](Case const& c, bool withWritten) {
        KlyEventTractor* record = create();
        KlyEvent ev(record);
        for (unsigned i = 0; i < c.leading; ++i)
        {
            uint8_t b = static_cast<uint8_t>(i);
            EXPECT_TRUE(system.AppendValue(ev, 1, &b, 1));
        }
        for (unsigned i = 0; i < c.params.size(); ++i)
        {
            Param p = withWritten && c.leading + i == c.index ? c.written : c.params[i];
            // A type 0 value is brought to 0 or 1 here, so the fresh record holds 1 for the
            // written 7 and the rewritten one has to do the same reduction itself.
            uint64_t v = p.type == 0 ? (p.value != 0 ? 1u : 0u) : p.value;
            EXPECT_TRUE(system.AppendValue(ev, p.type, &v, p.size));
        }
        return record;
    };
    // What every parameter reads and streams as.
    auto contents = [&](KlyEventTractor* record) {
        std::vector<std::string> out;
        KlyEvent ev(record);
        unsigned char count = 0;
        system.GetParameterCount(ev, count);
        for (unsigned i = 0; i < count; ++i)
        {
            unsigned type = 0;
            unsigned size = 0;
            system.ReadValueType(ev, i, type);
            std::string line = std::to_string(type);
            // Texts are left out because v has room for 8 bytes only; they are compared through
            // the stream part of the line.
            if (system.ReadValueSize(ev, i, type, size) && type != 11)
            {
                uint64_t v = 0;
                system.ReadValue(ev, i, type, &v, size);
                line += "=" + std::to_string(v);
            }
            StreamSink sink;
            // The result is not checked. For a type that cannot travel, such as 13, the call fails
            // and spoils ev, and parameters behind it could no longer be read. In the cases above
            // such a type stands alone.
            system.ReadToStream(ev, i, type, sink.writer());
            line += " stream " + std::string(sink.bytes.begin(), sink.bytes.end());
            out.push_back(line);
        }
        return out;
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        klytest::MemoryBalance balance;
        {
            KlyEventTractor* record = build(c, false);
            // Taken before the rewrite, as a refused one is judged by comparing the whole contents
            // with this copy.
            std::vector<std::string> before = contents(record);
            if (c.shared)
                system.IncrementRef(*record);
            KlyEvent ev(record);
            uint64_t v = c.written.value;
            bool ok = false;
            {
                // No allocation is granted at all, so a rewrite that built a new value or a new
                // chunk would fail here.
                klytest::FailAfter none(0);
                ok = system.RewriteValue(ev, c.index, c.written.type, &v, c.written.size);
            }
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(ev.isValid(), c.ok);
            // Given back after the attempt only. Released earlier, the record would have a single
            // holder again and the rewrite would be accepted.
            if (c.shared)
                system.DecrementRef(*record);
            if (c.ok)
            {
                KlyEventTractor* fresh = build(c, true);
                EXPECT_EQ(contents(record), contents(fresh));
                system.DecrementRef(*fresh);
            }
            else
                EXPECT_EQ(contents(record), before);
            system.DecrementRef(*record);
        }
        system.ReleaseSpares();
        EXPECT_EQ(0, balance.leaked());
    }
}

} // namespace

namespace {

// Appends of built-in numbers behind data in the record's own chunk take a
// short path; AppendObject of the same values always takes the general one.
// Sequences of both (bools, every width, values that fill the first chunk
// and go on in continuation chunks, texts in between, wrong sizes, the
// parameter limit, a published record) give records that read and stream
// the same, handles that end in the same state, and under allocation
// failure at every allocation the same results and no leak.
TEST_F(EventParameters, ShortAndGeneralAppendsBuildTheSameRecords)
{
    struct Step
    {
        unsigned type;
        uint64_t value;
        unsigned size;  // AppendValue's size; the object form takes the type's own
    };
    struct Case
    {
        char const* what;
        std::vector<Step> steps;
        bool publishFirst;
    };
    std::vector<Step> fill;
    // Widths 8, 1 and 4 in turn, ten of each, make 130 bytes of values, more than two 64-byte
    // chunks can hold. From i = 16 on the product wraps, which is well defined for uint64_t and
    // gives both runs the same value.
    for (unsigned i = 0; i < 30; ++i)
        fill.push_back({i % 3 == 0 ? 4u : i % 3 == 1 ? 1u : 7u, 0x1111111111111111ull * i,
                        i % 3 == 0 ? 8u : i % 3 == 1 ? 1u : 4u});
    std::vector<Step> many;
    // Five more than the 255 a record takes, so the two forms also have to agree on where they
    // start to fail.
    for (unsigned i = 0; i < 260; ++i)
        many.push_back({3, i, 4});
    std::vector<Case> const cases = {
        {"two int32", {{7, 1, 4}, {7, 2, 4}}, false},
        {"bools are stored as 0 or 1", {{0, 5, 1}, {0, 0, 1}, {0, 255, 1}}, false},
        {"every width and a pointer", {{1, 0xAB, 1}, {2, 0xABCD, 2}, {9, 0x3F800000, 4}, {10, 1, 8}, {13, 99, PtrSize}},
         false},
        {"into continuation chunks", fill, false},
        {"a text between numbers", {{7, 1, 4}, {11, 0, 0}, {7, 2, 4}}, false},
        {"a wrong size fails the handle", {{7, 1, 4}, {7, 2, 8}, {7, 3, 4}}, false},
        {"the parameter limit", many, false},
        {"a published record takes nothing", {{7, 1, 4}}, true},
    };
    auto contents = [&](KlyEventTractor* record) {
        std::vector<std::string> out;
        KlyEvent ev(record);
        unsigned char count = 0;
        system.GetParameterCount(ev, count);
        // The count gets its own line, so two records that differ in length are told apart even if
        // reading the parameters fails.
        out.push_back("count " + std::to_string(count));
        for (unsigned i = 0; i < count; ++i)
        {
            unsigned type = 0;
            unsigned size = 0;
            system.ReadValueType(ev, i, type);
            std::string line = std::to_string(type);
            if (system.ReadValueSize(ev, i, type, size) && type != 11)
            {
                uint64_t v = 0;
                system.ReadValue(ev, i, type, &v, size);
                line += "=" + std::to_string(v);
            }
            StreamSink sink;
            // As in the rewrite test, a type that cannot travel spoils the handle here. In the
            // cases above, type 13 is therefore the last parameter of its record; one placed
            // behind it would not be read.
            system.ReadToStream(ev, i, type, sink.writer());
            line += " stream " + std::string(sink.bytes.begin(), sink.bytes.end());
            out.push_back(line);
        }
        return out;
    };
    // Runs the steps on one handle; answers every result, the handle's state
    // and the record's contents.
    auto build = [&](Case const& c, bool objects, long allowed) {
        std::vector<std::string> out;
        KlyEventTractor* record = create();
        if (record == nullptr)
            return out;
        KlyEvent ev(record);
        // Publishing goes through a second handle, so ev is still valid when its first append
        // meets the published record. The delivery takes the event out of the queue, and the test
        // holds the remaining reference.
        if (c.publishFirst)
        {
            KlyEvent publisher(record);
            system.Publish(publisher, nullptr);
            system.DeliverEvent();
        }
        {
            klytest::FailAfter fail(allowed);
            for (Step const& step : c.steps)
            {
                bool ok;
                if (step.type == 11)
                {
                    // Both runs append the text by object, so a difference in the results can only
                    // come from the numbers.
                    String text("between");
                    ok = system.AppendObject(ev, 11, &text);
                }
                else if (objects)
                    ok = step.size == (step.type == 13 ? PtrSize : step.type == 0 || step.type == 1 ? 1u
                                                        : step.type == 2 ? 2u : step.type == 4 || step.type == 10 ? 8u : 4u) &&
                         system.AppendObject(ev, step.type, &step.value);
                else
                    ok = system.AppendValue(ev, step.type, &step.value, step.size);
                // AppendObject is not told a size, so a wrong one is caught by the comparison
                // above without a call, and ev has to be spoiled by hand as AppendValue would do
                // it. For {7, 2, 8} both runs then report a failure, and the correct step after it
                // fails as well.
                if (objects && !ok)
                    ev.invalidate();
                out.push_back(std::string(ok ? "ok" : "failed") + (ev.isValid() ? " valid" : " invalid"));
            }
        }
        // The handle reads on from where the appends left it.
        unsigned char count = 0;
        system.GetParameterCount(ev, count);
        // Reads the last two parameters, where the appends stopped. The condition keeps count - 2
        // from going below zero when there are fewer than two.
        for (unsigned i = count > 2 ? count - 2 : 0; i < count; ++i)
        {
            uint64_t v = 0;
            unsigned type = 0;
            unsigned size = 0;
            // The order matters: type and size must be known before the value can be read. A text
            // stops the chain before ReadValue and is logged as 0, as it might not fit into v.
            bool read = system.ReadValueType(ev, i, type) && system.ReadValueSize(ev, i, type, size) && type != 11 &&
                        system.ReadValue(ev, i, type, &v, size);
            out.push_back("handle read " + std::to_string(read) + " " + std::to_string(v));
        }
        // Read through a new handle, so the record is compared even when the appends have spoiled
        // ev.
        std::vector<std::string> inside = contents(record);
        out.insert(out.end(), inside.begin(), inside.end());
        system.DecrementRef(*record);
        return out;
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(c, false, -1), build(c, true, -1));
        for (long allowed = 0; allowed < 6; ++allowed)
        {
            SCOPED_TRACE(allowed);
            // A record kept from the round before could be freed inside the new balance and make
            // it negative, hiding a leak. Starting without spares also gives the rounds the same
            // beginning.
            system.ReleaseSpares();
            klytest::MemoryBalance balance;
            // The limit may strike at any append, but it must strike at the same one in both
            // forms, with the same results, handle state and contents up to there.
            EXPECT_EQ(build(c, false, allowed), build(c, true, allowed));
            system.ReleaseSpares();
            EXPECT_EQ(0, balance.leaked());
        }
    }
}

} // namespace
