/*
 * Checks the resourcer from the bytes of a configuration up to the data of its resources. The
 * first group feeds it built and deliberately damaged configuration images and compares type and
 * resource counts, reports and traces. The fixture group loads a good image, restores resources
 * through a fake restore loader and follows references, origins, loader chains and caches by
 * counting loads and deletes. The last group calls the chain search directly with small graphs of
 * types and loaders. Loaders are borrowed by the resourcer, so much of the order in these tests is
 * about releasing data and unregistering a loader before it goes.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <memory>
#include <string>
#include <vector>

#include "KlyResourceConfigWriter.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyResourceTraceChannels.h"
#include "KlyResourcerImpl.h"
#include "KlyTypeManagerImpl.h"
#include "loader/KlyInterfaceToken.h"
#include "resource_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using klytest::AttributeBlockWriter;
using klytest::ResourceConfigWriter;
using restest::FakeLoader;
using restest::FakeRestoreLoader;

// Overwrites four bytes in place, lowest byte first, so 0x40000001 becomes 01 00 00 40. There is
// no bounds check: at + 4 must not exceed the size of b.
void putU32(Bytes& b, unsigned at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The path goes into attribute 0 because that is the index FakeRestoreLoader reads and the place
// of "path" in restest::attributes().
Bytes pathBlock(std::string const& path)
{
    return AttributeBlockWriter(1).text(0, path).bytes();
}

// Types "image" (0) and "font" (1); records: 0 and 1 images with paths, 2 an
// image whose path is absent.
ResourceConfigWriter standardWriter()
{
    // The order of the calls matters. Types get their ids in the order they are added, and the
    // damaged cases below rely on block 0 holding the types and block 1 the records.
    ResourceConfigWriter w;
    w.addType("image");
    w.addType("font");
    w.addRecord({{0, pathBlock("a.png")}});
    w.addRecord({{0, pathBlock("b.png")}});
    // The attribute block is there but has no text for attribute 0, so the restore loader finds no
    // path and returns no data.
    w.addRecord({{0, AttributeBlockWriter(1).bytes()}});
    return w;
}

// ---------------------------------------------------------------- configuration

struct ConfigCase
{
    char const* name;
    Bytes bytes;
    // Does not count "resource_config", which the resourcer adds itself after the types of an
    // accepted file.
    unsigned types;       // file types
    unsigned resources;
    // True when loading must leave exactly one report; a refused file must not report a second
    // time for the same damage.
    bool reported;
    // Part of a text expected at trace level 4. With null the test looks for the success line at
    // level 1 instead.
    char const* traced;   // an error trace, or null
};

// Builds one good image and variants that each differ from a loadable file in one point. Every
// refused case expects 0 types and 0 resources: a damaged file is dropped as a whole, even when
// the blocks before the damage could be read.
std::vector<ConfigCase> configCases()
{
    std::vector<ConfigCase> cases;
    Bytes good = standardWriter().bytes();
    cases.push_back({"valid", good, 2, 3, false, nullptr});
    {
        ResourceConfigWriter w = standardWriter();
        w.setByteOrderMark(0xFFFE);
        // The expected error text differs from case to case, which shows that the intended check
        // refused the file and not some other one further on.
        cases.push_back({"byte-order mark 0xFFFE", w.bytes(), 0, 0, true, "Wrong endianness"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        w.setTag("KLYX");
        cases.push_back({"wrong tag", w.bytes(), 0, 0, true, "Wrong file format"});
    }
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 28), 0, 0, true, "No header found in file"});
    {
        ResourceConfigWriter w;
        w.addType("image");
        // Kinds 0 and 1 are the type and the record block. An unknown kind must be passed over
        // without a report, and the record block after it must still be found.
        w.addBlock({2, {{1, 2, 3, 4}}});
        w.addRecord({{0, pathBlock("a.png")}});
        cases.push_back({"a block of kind 2 is skipped", w.bytes(), 1, 1, false, nullptr});
    }
    {
        ResourceConfigWriter w = standardWriter();
        w.addBlock({0, {{'x', 0}}});
        cases.push_back({"second type block", w.bytes(), 0, 0, true, "two resource type blocks found"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        w.addBlock({1, {ResourceConfigWriter::recordBytes({})}});
        cases.push_back({"second resource block", w.bytes(), 0, 0, true, "two resource blocks found"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // Field 8 of a table entry is the offset of the block's body. Moving it to size - 2 leaves
        // two bytes, too few for even one 32-bit word.
        putU32(b, ResourceConfigWriter::tableEntryOffset(0) + 8, static_cast<uint32_t>(b.size()) - 2);
        cases.push_back({"type block body past the end", b, 0, 0, true, "resource type block"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // Field 4 of a table entry is the count. 0x40000001 * 4 is 0x100000004, which is 4 in 32
        // bits, so a bounds check computed in 32 bits would accept this huge table.
        putU32(b, ResourceConfigWriter::tableEntryOffset(1) + 4, 0x40000001u);
        cases.push_back({"record count times 4 wraps", b, 0, 0, true, "resource block"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // The body starts with a 32-bit base, followed by one 32-bit offset per name; + 4 steps
        // over the base to the first offset. An offset equal to the file size points past the last
        // byte whatever the base is.
        putU32(b, w.bodyOffset(0) + 4, static_cast<uint32_t>(b.size()));
        cases.push_back({"type name offset past the end", b, 0, 0, true, "resource type name"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // Here the base itself is damaged. 0xFFFFFFF0 plus an offset of 0x10 or more wraps to a
        // small number that would look like a position inside the file.
        putU32(b, w.bodyOffset(0), 0xFFFFFFF0u);
        cases.push_back({"base plus offset beyond 32 bits", b, 0, 0, true, "resource type name"});
    }
    {
        ResourceConfigWriter w;
        w.addRecord({});
        // The type block is added after the record, so its name ends the file and removing the
        // last byte removes exactly that name's terminator. Reading the name as a C string would
        // then run past the buffer.
        w.addBlock({0, {{'i', 'm', 'g', 0}}});  // the names last in the file
        Bytes b = w.bytes();
        b.pop_back();  // the terminator of the last name
        cases.push_back({"name without terminator", b, 0, 0, true, "without terminator"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // Skips the base and two offsets to reach the offset of record 2. The new value is
        // measured from the start of record 0, which puts record 2 on the last byte of the file,
        // with no room for its contents.
        putU32(b, w.bodyOffset(1) + 4 + 8, static_cast<uint32_t>(b.size()) - w.entryOffset(1, 0) - 1);
        cases.push_back({"record offset past the end", b, 0, 0, true, "resource record"});
    }
    {
        ResourceConfigWriter w;
        w.addType("image");
        // The file has one type, so 0 is the single valid index and 5 names nothing.
        w.addRecord({{5, pathBlock("a.png")}});
        cases.push_back({"triple of an unknown type", w.bytes(), 0, 0, true, "names a type"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        unsigned record = w.entryOffset(1, 2);
        // The size is a 16-bit field with its low byte first: FF 7F is 32767, far more than what
        // is left of the file.
        b[record + 6] = 0xFF;  // data size of the last record's triple
        b[record + 7] = 0x7F;
        cases.push_back({"data block past the end", b, 0, 0, true, "data block"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        unsigned record = w.entryOffset(1, 0);
        // The offset is measured from the start of the record, where the triples lie. At 2 the
        // data would overlap the triple that describes it, although it is still inside the file.
        b[record + 4] = 2;  // data offset inside the triple table
        b[record + 5] = 0;
        cases.push_back({"data block over the triples", b, 0, 0, true, "data block"});
    }
    {
        ResourceConfigWriter w = standardWriter();
        Bytes b = w.bytes();
        // The file is cut to 28 + 24 + 4 = 56 bytes, a header, two table entries of 12 bytes and a
        // rest, while 40 entries would need 28 + 480 = 508.
        b[10] = 40;  // block count beyond the table
        b.resize(28 + 12 * 2 + 4);
        cases.push_back({"block table past the end", b, 0, 0, true, "block table"});
    }
    {
        ResourceConfigWriter w;
        w.addBlock({0, {}});
        Bytes b = w.bytes();
        // 65535 is what findType returns for an unknown name, so ids must stay below it. The body
        // is empty, so its size is wrong as well, but the expected text asks for the check of the
        // count.
        putU32(b, ResourceConfigWriter::tableEntryOffset(0) + 4, 65535);
        cases.push_back({"65535 types", b, 0, 0, true, "too many"});
    }
    return cases;
}

// Runs each image through the constructor, which does all the parsing, and then through the
// lookups.
TEST(ResourceConfiguration, Table)
{
    for (ConfigCase const& c : configCases())
    {
        SCOPED_TRACE(c.name);
        // Both captures must exist before the resourcer does, since the reports and traces come
        // from its constructor.
        restest::ReportCapture reports;
        restest::TraceCapture traces({&KLY_Resourcer});
        klytest::MemoryBalance balance;
        {
            KlyResourcerImpl r(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
            // An accepted file gets "resource_config" as one more type whose id is the number of
            // file types: with 2 types the count is 3 and the id 2. A refused file does not get
            // it, so the count is 0 and the lookup gives 65535.
            bool valid = c.types > 0 || c.resources > 0;
            EXPECT_EQ(c.types + (valid ? 1u : 0u), r.getTypeCount());
            EXPECT_EQ(c.resources, r.getResourceCount());
            EXPECT_EQ(valid ? c.types : 65535u, r.findType("resource_config"));
            EXPECT_EQ(c.reported ? 1u : 0u, reports.reports().size());
            if (c.traced != nullptr)
            {
                EXPECT_TRUE(traces.containsAt(4, c.traced)) << c.traced;
            }
            else
            {
                EXPECT_TRUE(traces.contains("1:Successfully loaded"));
            }
            // A refused resourcer stays usable.
            EXPECT_TRUE(r.addDerivedType(41, "path"));
            EXPECT_EQ(0u, r.getResource(0)) << "no descriptor, so nothing to restore";
        }
        // Measured after the inner block, when the resourcer is destroyed, so it covers what the
        // parser had allocated before it gave up.
        EXPECT_EQ(0, balance.leaked());
    }
}

// The id of a file type is its place in the type block, and unknown or null names give 65535. The
// buffer is declared before the resourcer and so outlives it, as names used in place require.
TEST(ResourceConfiguration, NamesAreUsedInPlace)
{
    Bytes b = standardWriter().bytes();
    KlyResourcerImpl r(b.data(), static_cast<unsigned>(b.size()));
    EXPECT_EQ(0u, r.findType("image"));
    EXPECT_EQ(1u, r.findType("font"));
    EXPECT_EQ(2u, r.findType("resource_config"));
    EXPECT_EQ(65535u, r.findType("nothing"));
    EXPECT_EQ(65535u, r.findType(nullptr));
    // No descriptor is registered yet; 41 is the base a file type has until a descriptor with a
    // type object replaces it.
    EXPECT_EQ(41u, r.getBaseType(0));
}

// No configuration at all is not the same as a refused one: "resource_config" is registered here
// and gets id 0, as no file types come before it.
TEST(ResourceConfiguration, Empty)
{
    KlyResourcerImpl r(nullptr, 0);
    EXPECT_EQ(0u, r.findType("resource_config"));
    EXPECT_EQ(0u, r.getResource(0));
    KlyResourceValue resolved = 0x5000;
    auto resolver = [resolved](unsigned handle) { return resolved + handle; };
    // With no records, handle 7 lies beyond the table and goes to the resolver, which returns
    // 0x5000 + 7 = 0x5007. Before this call the same kind of handle gave 0.
    r.setResolver(KlyTypeResourceMgr::Resolver::fromCallable(resolver));
    EXPECT_EQ(0x5000u + 7, r.getResource(7));
}

// ---------------------------------------------------------------- resources

class ResourcerFixture : public ::testing::Test
{
protected:
    // Uses the address of bytes, which must therefore be built first; the order of the members
    // below takes care of that.
    ResourcerFixture() : bytes(standardWriter().bytes()), r(bytes.data(), static_cast<unsigned>(bytes.size()))
    {
        // The descriptor ties the name "image" from the file to the restore loader. Its type
        // objects are null, so the type keeps base 41.
        descriptor = {nullptr, nullptr, "image", 1, 1, restest::attributes(), &restore};
        r.registerResourceType(&descriptor);
        // The restore loader stamps this id on the data it makes, so it has to be set before the
        // first getResource.
        restore.type = r.findType("image");
        // Relative paths in the records are joined to this directory when a resource is restored.
        r.setBasePath(KlyPath("/models/m1"));
    }

    // Members are destroyed in reverse order. The buffer, the restore loader and the descriptor
    // stand before the resourcer because its destructor can still delete data through the loader.
    Bytes bytes;
    FakeRestoreLoader restore;
    KlyResourceDescriptor descriptor;
    KlyResourcerImpl r;
};

// Each successful getResource hands out one reference that the caller must give back. Two calls
// and one addRef make 3, so the third removeRef is the one that deletes.
TEST_F(ResourcerFixture, RestoreAndReferences)
{
    KlyResourceValue a = r.getResource(0);
    ASSERT_NE(0u, a);
    EXPECT_EQ(1, restore.loads.load());
    EXPECT_EQ(a, r.getResource(0));
    EXPECT_EQ(1, restore.loads.load()) << "a resource with data is not restored again";
    EXPECT_EQ(2, KlyResourcerImpl::getRefCount(a));
    EXPECT_EQ(a, r.addRef(a));
    EXPECT_EQ(3, KlyResourcerImpl::getRefCount(a));
    EXPECT_TRUE(r.isSameResource(a, a));
    EXPECT_EQ(0u, r.addRef(0));

    KlyResourceDataRef origin;
    // 9 is a value none of the tests expects, so a call that forgets to set the status is noticed.
    // The other tests start their status in the same way.
    unsigned status = 9;
    r.getResourceFormatData(origin, a, restore.type, status);
    EXPECT_EQ(0u, status);
    ASSERT_FALSE(origin.isNull());
    EXPECT_EQ(KlyPath(KlyPath("/models/m1"), "a.png").getString().getUTF8(),
              std::string(static_cast<KlyResourceFile const*>(origin.get())->path().getUTF8()));
    // This handle shares ownership of the origin. If it were kept, the last removeRef could not
    // delete the data and the count of deletes would stay 0.
    origin.release();

    r.removeRef(a);
    r.removeRef(a);
    EXPECT_EQ(0, restore.deletes.load());
    r.removeRef(a);
    EXPECT_EQ(1, restore.deletes.load()) << "the last reference deletes the resource and its origin";
    KlyResourceValue again = r.getResource(0);
    EXPECT_NE(0u, again);
    EXPECT_EQ(2, restore.loads.load()) << "an empty slot restores a new object";
    r.removeRef(again);
}

// Record 2 has no path, so its restore yields nothing. The failure is not remembered: the second
// request calls the loader again, and neither attempt may leave an object behind.
TEST_F(ResourcerFixture, FailedRestoreKeepsNoReference)
{
    klytest::MemoryBalance balance;
    EXPECT_EQ(0u, r.getResource(2));
    EXPECT_EQ(1, restore.loads.load());
    EXPECT_EQ(0u, r.getResource(2));
    EXPECT_EQ(2, restore.loads.load());
    EXPECT_EQ(0, balance.leaked()) << "the failed restore left its slot empty";
    // Beyond the table without resolver.
    EXPECT_EQ(0u, r.getResource(3));
}

// Tells the status values apart that need no loader call: 1 for a null resource, 0 when the origin
// already has the wanted type, 4 when no chain of loaders leads to it.
TEST_F(ResourcerFixture, FormsWithoutLoaders)
{
    KlyResourceValue a = r.getResource(0);
    KlyResourceDataRef out;
    unsigned status = 9;
    r.getResourceFormatData(out, 0, restore.type, status);
    EXPECT_EQ(1u, status) << "no resource";
    r.getResourceFormatData(out, a, restore.type, status);
    EXPECT_EQ(0u, status) << "the origin's own type needs no loader";
    r.getResourceFormatData(out, a, r.findType("font"), status);
    EXPECT_EQ(4u, status);
    EXPECT_TRUE(out.isNull());

    // A resource without origin and data gives 4 for every type.
    KlyTypeManagerImpl tm;
    r.setTypeManager(&tm);
    // 65535 is no type, so there is nothing to create an origin from, and the resource exists
    // without data.
    KlyResourceValue bare = r.createResource(39, 65535);
    ASSERT_NE(0u, bare);
    r.getResourceFormatData(out, bare, restore.type, status);
    EXPECT_EQ(4u, status);
    r.removeRef(bare);
    r.removeRef(a);
}

// Follows one resource through conversion, caching, removal of loaders and a failing loader. The
// counters show which loader worked and whether its data is still held.
TEST_F(ResourcerFixture, LifecycleOfLoadersAndCaches)
{
    unsigned short image = restore.type;
    ASSERT_TRUE(r.addDerivedType(39, "encoded"));
    ASSERT_TRUE(r.addDerivedType(39, "pixels"));
    unsigned short encoded = r.findType("encoded");
    unsigned short pixels = r.findType("pixels");
    // Image to pixels costs 1 + 1 = 2 through "encoded" and 5 directly. The pixels have size 10,
    // which the cache total shows later.
    FakeLoader toEncoded(1, 1), toPixels(1, 10), direct(5, 10);
    toEncoded.target = encoded;
    toPixels.target = pixels;
    direct.target = pixels;
    r.registerLoader(&toEncoded, image, encoded);
    r.registerLoader(&toPixels, encoded, pixels);
    r.registerLoader(&direct, image, pixels);
    // The cache is set up for the pixels alone, so nothing keeps the encoded form once the chain
    // has run.
    ASSERT_TRUE(r.configureCache(pixels, 100));

    KlyResourceValue a = r.getResource(0);
    unsigned status = 9;
    KlyResourceDataRef data;
    r.getResourceFormatData(data, a, pixels, status);
    ASSERT_EQ(0u, status);
    ASSERT_FALSE(data.isNull());
    EXPECT_EQ(1, toEncoded.loads.load());
    EXPECT_EQ(1, toPixels.loads.load());
    EXPECT_EQ(0, direct.loads.load()) << "the cheaper two-step chain is used";
    EXPECT_EQ(1, toEncoded.deletes.load()) << "the intermediate form is not kept";
    EXPECT_EQ(10u, r.getCache(pixels)->getTotal());

    // Nobody holds the pixels now but the cache; a new request is answered
    // from it without a loader.
    KlyResourceData const* first = data.get();
    data.release();
    EXPECT_EQ(0, toPixels.deletes.load());
    r.getResourceFormatData(data, a, pixels, status);
    EXPECT_EQ(0u, status);
    EXPECT_EQ(first, data.get());
    EXPECT_EQ(1, toPixels.loads.load());
    data.release();

    // Unregistering the loader drops its data from the resource and the
    // cache; the next request takes the other chain.
    r.unregisterLoader(&toPixels);
    // Set after unregisterLoader, not before: unregistering itself calls deleteData for the cached
    // pixels, and that call is expected.
    toPixels.retired = true;
    EXPECT_EQ(1, toPixels.deletes.load());
    EXPECT_EQ(0u, r.getCache(pixels)->getCount());
    r.getResourceFormatData(data, a, pixels, status);
    EXPECT_EQ(0u, status);
    EXPECT_EQ(1, direct.loads.load());
    // The handle must be empty before the loader is unregistered. Data held here would be deleted
    // later, through a loader that is already retired.
    data.release();
    r.unregisterLoader(&direct);
    direct.retired = true;
    // The step from image to "encoded" is still registered, but nothing leads on from there to
    // pixels, so the status is 4.
    r.getResourceFormatData(data, a, pixels, status);
    EXPECT_EQ(4u, status);

    // A failing loader leaves status 3 and nothing cached.
    FakeLoader failing;
    failing.fail = true;
    failing.target = pixels;
    // A chain exists this time, so the status differs from the case without a loader: 3 says that
    // a step produced no data.
    r.registerLoader(&failing, image, pixels);
    r.getResourceFormatData(data, a, pixels, status);
    EXPECT_EQ(3u, status);
    EXPECT_EQ(0u, r.getCache(pixels)->getCount());
    r.unregisterLoader(&failing);

    r.removeRef(a);
    // Deleting the resource must not reach the loaders removed above; their data had to be gone by
    // then.
    EXPECT_FALSE(toPixels.calledWhileRetired);
    EXPECT_FALSE(direct.calledWhileRetired);
}

// The order of the wanted types decides. "font" cannot be reached and is skipped, "x" can be made
// by a loader and wins, although the origin's own type further on would need no conversion.
TEST_F(ResourcerFixture, FirstFormatData)
{
    ASSERT_TRUE(r.addDerivedType(39, "x"));
    unsigned short x = r.findType("x");
    FakeLoader toX;
    toX.target = x;
    r.registerLoader(&toX, restore.type, x);
    KlyResourceValue a = r.getResource(1);
    unsigned short wanted[] = {r.findType("font"), x, restore.type};
    KlyResourceDataRef out;
    unsigned status = 9;
    r.getFirstFormatData(out, a, wanted, 3, status);
    EXPECT_EQ(0u, status);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(x, out->getTypeId());
    out.release();
    r.removeRef(a);
    r.unregisterLoader(&toX);
}

TEST_F(ResourcerFixture, AttachAndClearData)
{
    KlyTypeManagerImpl tm;
    r.setTypeManager(&tm);
    KlyResourceValue created = r.createResource(39, false, 65535);
    ASSERT_NE(0u, created);
    // Never registered as a loader; it serves as the owner that deletes the data and counts the
    // deletions.
    FakeLoader owner;
    owner.target = r.findType("font");
    KlyResourceDataRef d(klyres::createData<restest::FakeData>(owner.target, &owner, 1, 1));
    {
        // The first data becomes the origin, a second one is held in the
        // data list; each addition is traced.
        klytest::TraceRecorder traces({&KLY_Resourcer}, kly::tracing::TraceLevelDebug);
        // The trace of the origin has no format, while that of the list entry ends in the format
        // and the refType, which is how the test tells the two places apart.
        r.attachResourceData(created, d);
        KlyResourceDataRef second(klyres::createData<restest::FakeData>(owner.target, &owner, 1, 1));
        r.attachResourceData(created, second);
        std::vector<std::string> added;
        for (std::string const& t : traces.texts())
            if (t.rfind("[KlyResourceObject::addData] [this=", 0) == 0)
                added.push_back(t);
        ASSERT_EQ(2u, added.size());
        EXPECT_NE(std::string::npos, added[0].find("] data="));
        EXPECT_EQ(std::string::npos, added[0].find(", dataFormat="));
        std::string tail = ", dataFormat=" + std::to_string(owner.target) + ", refType=1";
        ASSERT_GE(added[1].size(), tail.size());
        EXPECT_EQ(tail, added[1].substr(added[1].size() - tail.size())) << added[1];
    }
    // Neither null data nor a null resource has an effect; the count of two deletes at the end
    // confirms it.
    r.attachResourceData(created, KlyResourceDataRef());
    r.attachResourceData(0, d);
    KlyResourceDataRef out;
    unsigned status = 9;
    r.getResourceFormatData(out, created, owner.target, status);
    EXPECT_EQ(d.get(), out.get());
    // Both handles are dropped so that the resource alone holds the origin. That the next request
    // still succeeds then proves that clearing kept it.
    out.release();
    d.release();
    r.clearResourceData(created);
    r.getResourceFormatData(out, created, owner.target, status);
    EXPECT_EQ(0u, status) << "the origin stays";
    out.release();
    r.removeRef(created);
    EXPECT_EQ(2, owner.deletes.load());  // the origin and the second data
}

// Goes through the conditions for creating a resource: a type manager, a base that is a resource
// type and, where the type's descriptor leads to the restore loader, data from its create call.
TEST_F(ResourcerFixture, CreateResource)
{
    // Without a type manager nothing can be checked and nothing is made.
    EXPECT_EQ(0u, r.createResource(39, restore.type));
    KlyTypeManagerImpl tm;
    r.setTypeManager(&tm);
    EXPECT_EQ(0u, r.createResource(7, restore.type)) << "not a resource type";
    // The descriptor has no type object, so its base stays 41: no restore.
    KlyResourceValue plain = r.createResource(39, restore.type);
    ASSERT_NE(0u, plain);
    EXPECT_EQ(0, restore.creates.load());
    r.removeRef(plain);

    // A descriptor with a type object takes the base from it, 39 instead of 41, and this makes
    // createResource call the restore loader.
    KlyTypeResource imageType("image", 39);
    KlyResourceDescriptor typed = {&imageType, &imageType, "picture", 1, 1, restest::attributes(), &restore};
    r.registerResourceType(&typed);
    unsigned short picture = r.findType("picture");
    EXPECT_EQ(39u, r.getBaseType(picture));
    KlyResourceValue made = r.createResource(39, picture);
    ASSERT_NE(0u, made);
    EXPECT_EQ(1, restore.creates.load());
    KlyResourceDataRef out;
    unsigned status = 9;
    // The loader stamps its data with the id of "image" even for a "picture", so that is the type
    // to ask for.
    r.getResourceFormatData(out, made, restore.type, status);
    EXPECT_EQ(0u, status) << "the created origin (empty path)";
    out.release();
    r.removeRef(made);
    restore.refuseCreate = true;
    EXPECT_EQ(0u, r.createResource(39, picture)) << "no data, no resource";
}

// The first descriptor registered under a name stays, compared by address. A descriptor with a
// name not known so far adds a type, which raises the count by one.
TEST_F(ResourcerFixture, DescriptorsAndTypeManager)
{
    // Registering again, or another descriptor of the same name, changes nothing.
    r.registerResourceType(&descriptor);
    KlyResourceDescriptor other = descriptor;
    r.registerResourceType(&other);
    EXPECT_EQ(&descriptor, r.getTypeDescriptor(restore.type));
    EXPECT_EQ(nullptr, r.getTypeDescriptor(r.findType("font")));
    EXPECT_EQ(nullptr, r.getTypeDescriptor(999));
    r.registerResourceType(nullptr);
    unsigned before = r.getTypeCount();
    KlyResourceDescriptor model = {nullptr, nullptr, "model", 1, 1, restest::attributes(), nullptr};
    r.registerResourceType(&model);
    EXPECT_EQ(before + 1, r.getTypeCount());
    EXPECT_EQ(&model, r.getTypeDescriptor(r.findType("model")));

    KlyTypeManagerImpl tm;
    restest::TraceCapture traces({&KLY_Resourcer});
    // Types from the file and types from descriptors must both appear in the type manager
    // afterwards, with this resourcer as their resource manager.
    r.setTypeManager(&tm);
    EXPECT_EQ(static_cast<KlyTypeResourceMgr*>(&r),
              static_cast<KlyTypeResource const*>(tm.findType("image"))->getResourceMgr());
    EXPECT_EQ(static_cast<KlyTypeResourceMgr*>(&r),
              static_cast<KlyTypeResource const*>(tm.findType("model"))->getResourceMgr());

    EXPECT_FALSE(r.addDerivedType(41, "image"));
    EXPECT_FALSE(r.addDerivedType(41, nullptr));
    EXPECT_TRUE(traces.contains("8:[KlyResourcerImpl::addDerivedType] image type already registered"));
}

// An interface is found when both its id and its token match; a wrong token or an unused id gives
// null.
TEST_F(ResourcerFixture, InterfaceRegistryAndCacheMeasure)
{
    int object = 0;
    EXPECT_TRUE(r.registerInterface(&object, 253, KLY_INTERFACE_TOKEN));
    EXPECT_EQ(&object, r.getInterface(253, KLY_INTERFACE_TOKEN));
    EXPECT_EQ(nullptr, r.getInterface(253, KLY_INTERFACE_TOKEN + 1));
    EXPECT_EQ(nullptr, r.getInterface(64, KLY_INTERFACE_TOKEN));

    struct Measure : KlyResourceSizeMeasure
    {
        unsigned measure(KlyResourceDataRef) override { return 0; }
    } measure;
    unsigned short font = r.findType("font");
    ASSERT_TRUE(r.configureCache(font, 10));
    // The measure is looked up when the cache is made. This cache was made first and stays without
    // one, even after the registration below and a second configureCache.
    EXPECT_EQ(nullptr, r.getCache(font)->getMeasure()) << "no measure registered yet";
    // The cast passes the address of the base part, the same pointer that getMeasure must return.
    r.registerInterface(static_cast<KlyResourceSizeMeasure*>(&measure), KLY_LOADER_EXTERNAL_TEXTURE, KLY_INTERFACE_TOKEN);
    ASSERT_TRUE(r.configureCache(restore.type, 10));
    EXPECT_EQ(&measure, r.getCache(restore.type)->getMeasure());
    EXPECT_TRUE(r.configureCache(font, 99)) << "a second call keeps the first cache";
    EXPECT_EQ(10u, r.getCache(font)->getMaxSize());
    EXPECT_EQ(nullptr, r.getCache(font)->getMeasure());
    // 999 is not a registered type, so no cache can be made for it.
    EXPECT_FALSE(r.configureCache(999, 10));
}

// Converts data of a persistent and then of a non-persistent resource and looks at the cache after
// the resource is gone: the entry survives the first and leaves with the second.
TEST(Resourcer, NonPersistentResourceTakesItsDataOutOfTheCaches)
{
    KlyResourcerImpl r(nullptr, 0);
    KlyTypeManagerImpl tm;
    r.setTypeManager(&tm);
    r.addDerivedType(39, "src");
    r.addDerivedType(39, "dst");
    unsigned short src = r.findType("src"), dst = r.findType("dst");
    FakeLoader loader;
    loader.target = dst;
    r.registerLoader(&loader, src, dst);
    r.configureCache(dst, 100);
    FakeLoader originOwner;
    for (bool persistent : {true, false})
    {
        KlyResourceValue res = r.createResource(39, persistent, 65535);
        KlyResourceDataRef origin(klyres::createData<restest::FakeData>(src, &originOwner, 1, 1));
        r.attachResourceData(res, origin);
        KlyResourceDataRef out;
        unsigned status = 9;
        r.getResourceFormatData(out, res, dst, status);
        ASSERT_EQ(0u, status);
        EXPECT_EQ(1u, r.getCache(dst)->getCount());
        // Given back before the resource goes, so that the count afterwards depends on the cache
        // and not on a handle in the test.
        out.release();
        r.removeRef(res);
        EXPECT_EQ(persistent ? 1u : 0u, r.getCache(dst)->getCount()) << persistent;
        // The persistent round leaves one entry behind. Without this flush the second round would
        // start with it and its counts would be off by one.
        r.flushCaches();
    }
    // The loader is declared after the resourcer and so destroyed before it; it has to be
    // unregistered while both are alive.
    r.unregisterLoader(&loader);
}

// Both entries named flushCaches (slots 21 and 23) empty every cache.
TEST(Resourcer, BothFlushCachesEntriesEmptyTheCaches)
{
    // Each round builds its own resourcer with one cached entry, so the two entry points cannot
    // hide each other's effect.
    for (bool second : {false, true})
    {
        KlyResourcerImpl r(nullptr, 0);
        KlyTypeManagerImpl tm;
        r.setTypeManager(&tm);
        r.addDerivedType(39, "src");
        r.addDerivedType(39, "dst");
        unsigned short src = r.findType("src"), dst = r.findType("dst");
        FakeLoader loader;
        loader.target = dst;
        r.registerLoader(&loader, src, dst);
        r.configureCache(dst, 100);
        FakeLoader originOwner;
        KlyResourceValue res = r.createResource(39, true, 65535);
        KlyResourceDataRef origin(klyres::createData<restest::FakeData>(src, &originOwner, 1, 1));
        r.attachResourceData(res, origin);
        KlyResourceDataRef out;
        unsigned status = 9;
        r.getResourceFormatData(out, res, dst, status);
        ASSERT_EQ(0u, status);
        out.release();
        ASSERT_EQ(1u, r.getCache(dst)->getCount());
        // Called through the interface, as clients do; the tag argument selects the second
        // overload.
        KlyResourcer& face = r;
        if (second)
            face.flushCaches(KlyResourcer::SecondEntry());
        else
            face.flushCaches();
        EXPECT_EQ(0u, r.getCache(dst)->getCount()) << second;
        r.removeRef(res);
        r.unregisterLoader(&loader);
    }
}

// The loaders are declared outside the block, so they outlive the resourcer and can count what its
// destructor deletes.
TEST(Resourcer, DestructionReleasesEverythingThroughLiveLoaders)
{
    klytest::MemoryBalance balance;
    FakeRestoreLoader restore;
    FakeLoader loader, retired;
    {
        Bytes b = standardWriter().bytes();
        KlyResourcerImpl r(b.data(), static_cast<unsigned>(b.size()));
        KlyResourceDescriptor d = {nullptr, nullptr, "image", 1, 1, restest::attributes(), &restore};
        r.registerResourceType(&d);
        restore.type = r.findType("image");
        r.addDerivedType(39, "a");
        r.addDerivedType(39, "b");
        loader.target = r.findType("a");
        retired.target = r.findType("b");
        r.registerLoader(&loader, restore.type, loader.target);
        r.registerLoader(&retired, restore.type, retired.target);
        r.configureCache(loader.target, 10);
        r.configureCache(retired.target, 10);
        KlyResourceValue res = r.getResource(0);
        KlyResourceDataRef out;
        unsigned status = 9;
        r.getResourceFormatData(out, res, loader.target, status);
        r.getResourceFormatData(out, res, retired.target, status);
        // The second conversion reused this handle. It is emptied before the unregistering, so
        // that no data of the retired loader remains in the test's hands.
        out.release();
        r.unregisterLoader(&retired);
        retired.retired = true;
        // res keeps its reference: destruction deletes it all the same.
    }
    EXPECT_FALSE(retired.calledWhileRetired);
    // Each load here makes one data object, so equal counts mean that each was deleted once and by
    // the loader that made it.
    EXPECT_EQ(loader.loads.load(), loader.deletes.load());
    EXPECT_EQ(retired.loads.load(), retired.deletes.load());
    EXPECT_EQ(restore.loads.load(), restore.deletes.load());
    EXPECT_EQ(0, balance.leaked());
}

// ---------------------------------------------------------------- chain search

struct Edge
{
    // Types are named by single letters, which the test turns into registered types; an edge
    // becomes one loader with the given cost.
    char from;
    char to;
    unsigned cost;
};

// A small graph with the expected cheapest chain. The status is that of a real conversion over the
// same graph: 0 where a chain exists, 4 where none does.
struct SearchCase
{
    char const* name;
    std::vector<Edge> edges;
    char from;
    char to;
    std::vector<unsigned> chain;  // indexes of the edges used; empty: none
    unsigned status;              // of getResourceFormatData
};

// Covers sums, ties, cycles and direction. In the last case the detour costs 1 + 1 + 1 + 1 = 4
// against 5 for the direct step, so more steps win when their sum is lower.
std::vector<SearchCase> searchCases()
{
    return {
        {"two cheap steps beat one dear step", {{'S', 'X', 1}, {'X', 'T', 1}, {'S', 'T', 20}}, 'S', 'T', {0, 1}, 0},
        {"one cheap step beats two", {{'S', 'X', 1}, {'X', 'T', 1}, {'S', 'T', 1}}, 'S', 'T', {2}, 0},
        {"equal costs keep the first registered", {{'S', 'T', 3}, {'S', 'T', 3}}, 'S', 'T', {0}, 0},
        {"no loader", {}, 'S', 'T', {}, 4},
        {"a cycle without exit", {{'S', 'X', 1}, {'X', 'S', 1}, {'X', 'Y', 1}, {'Y', 'X', 1}}, 'S', 'T', {}, 4},
        {"a cycle with an exit", {{'S', 'X', 1}, {'X', 'S', 1}, {'X', 'T', 1}}, 'S', 'T', {0, 2}, 0},
        {"a self loop", {{'S', 'S', 1}, {'S', 'T', 2}}, 'S', 'T', {1}, 0},
        {"wrong direction", {{'T', 'S', 1}}, 'S', 'T', {}, 4},
        {"cheap detour", {{'S', 'A', 1}, {'A', 'B', 1}, {'B', 'C', 1}, {'C', 'T', 1}, {'S', 'T', 5}}, 'S', 'T', {0, 1, 2, 3}, 0},
    };
}

// Checks each graph twice: findChain must return exactly the expected loaders in order, and
// getResourceFormatData must then give the matching status.
TEST(ChainSearch, Table)
{
    for (SearchCase const& c : searchCases())
    {
        SCOPED_TRACE(c.name);
        KlyResourcerImpl r(nullptr, 0);
        KlyTypeManagerImpl tm;
        r.setTypeManager(&tm);
        // A letter seen before is refused by addDerivedType, and findType then returns the id it
        // already has, so repeated letters share one type.
        auto typeOf = [&r](char name) {
            char text[2] = {name, 0};
            r.addDerivedType(39, text);
            return r.findType(text);
        };
        std::vector<FakeLoader*> loaders;
        for (Edge const& e : c.edges)
        {
            // Allocated one by one because the resourcer keeps the address, and because the atomic
            // counters make a FakeLoader impossible to copy or move within a vector.
            FakeLoader* l = new FakeLoader(e.cost);
            l->target = typeOf(e.to);
            r.registerLoader(l, typeOf(e.from), l->target);
            loaders.push_back(l);
        }
        unsigned short from = typeOf(c.from), to = typeOf(c.to);
        KlyResourceLoader* chain[16];
        // Starts at 99 so that the cases without a chain prove that the count is set to 0 and not
        // left alone.
        unsigned count = 99;
        bool found = r.findChain(from, to, chain, 16, count);
        EXPECT_EQ(!c.chain.empty(), found);
        ASSERT_EQ(c.chain.size(), count);
        for (size_t i = 0; i < c.chain.size(); ++i)
            EXPECT_EQ(loaders[c.chain[i]], chain[i]) << i;

        KlyResourceValue res = r.createResource(39, 65535);
        FakeLoader originOwner;
        // The resource was made without an origin, so this data becomes it and the conversion
        // starts from its type.
        r.attachResourceData(res, KlyResourceDataRef(klyres::createData<restest::FakeData>(from, &originOwner, 1, 1)));
        KlyResourceDataRef out;
        unsigned status = 9;
        r.getResourceFormatData(out, res, to, status);
        EXPECT_EQ(c.status, status);
        out.release();
        // The origin must go now: its owner is declared after the resourcer and dies first. The
        // converted data has to be deleted before its loaders are, too.
        r.removeRef(res);
        for (FakeLoader* l : loaders)
        {
            r.unregisterLoader(l);
            delete l;
        }
    }
}

TEST(ChainSearch, ManyParallelPathsStayCheap)
{
    // 40 levels with two loaders between each pair: 2^40 chains, which only
    // a search that settles each type once gets through.
    KlyResourcerImpl r(nullptr, 0);
    std::vector<unsigned short> types;
    for (int i = 0; i <= 40; ++i)
    {
        std::string name = "t" + std::to_string(i);
        r.addDerivedType(39, name.c_str());
        types.push_back(r.findType(name.c_str()));
    }
    std::vector<std::unique_ptr<FakeLoader>> loaders;
    for (int i = 0; i < 40; ++i)
    {
        // The dearer loader is registered first, so a search that keeps the first one it meets
        // would end at 80 instead of 40.
        for (unsigned cost : {2u, 1u})
        {
            loaders.emplace_back(new FakeLoader(cost));
            r.registerLoader(loaders.back().get(), types[i], types[i + 1]);
        }
    }
    // Room for 64 steps, more than the 40 the chain needs.
    std::vector<KlyResourceLoader*> chain(64);
    unsigned count = 0;
    ASSERT_TRUE(r.findChain(types[0], types[40], chain.data(), 64, count));
    EXPECT_EQ(40u, count);
    for (unsigned i = 0; i < count; ++i)
        EXPECT_EQ(1u, chain[i]->getCost());
}

// A chain that was found is reused without a new search, so a cheaper loader added later changes
// nothing until a loader of the stored chain is unregistered.
TEST(ChainSearch, FoundChainsAreCachedUntilTheirLoaderGoes)
{
    KlyResourcerImpl r(nullptr, 0);
    r.addDerivedType(39, "S");
    r.addDerivedType(39, "T");
    unsigned short s = r.findType("S"), t = r.findType("T");
    FakeLoader dear(5), cheap(1);
    r.registerLoader(&dear, s, t);
    KlyResourceLoader* chain[4];
    unsigned count = 0;
    ASSERT_TRUE(r.findChain(s, t, chain, 4, count));
    r.registerLoader(&cheap, s, t);
    ASSERT_TRUE(r.findChain(s, t, chain, 4, count));
    EXPECT_EQ(&dear, chain[0]) << "a chain found earlier stays in use";
    r.unregisterLoader(&dear);
    ASSERT_TRUE(r.findChain(s, t, chain, 4, count));
    EXPECT_EQ(&cheap, chain[0]);
    // Source and target are the same: the search succeeds with 0 steps, which is different from
    // finding no chain.
    ASSERT_TRUE(r.findChain(s, s, chain, 4, count));
    EXPECT_EQ(0u, count) << "a type reaches itself without steps";
}

} // namespace
