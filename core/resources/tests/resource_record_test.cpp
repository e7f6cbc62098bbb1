/*
 * Checks how resource records are read from binary attribute blocks, and the data classes and
 * loaders that turn records into files, fonts, paths and mapped files. The record tests write a
 * block, wrap it in a record over a descriptor of six attributes and read values back by index,
 * kind and type id; damaged blocks and wrong requests must be refused. The later tests use a
 * resourcer without a configuration, which supplies the base path and the type ids. Types
 * therefore have to be added to it before data or loaders look them up by name.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "util/KlyBusyLock.h"
#include "KlyMappedFileData.h"
#include "KlyPathLoaderImpl.h"
#include "KlyResourceConfigWriter.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourcerImpl.h"
#include "KlyTypeManagerImpl.h"
#include "KlyTestMemory.h"
#include "resource_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using klytest::AttributeBlockWriter;
using Value = KlyResourceAttributeValue;

// The platform's form of base joined with a relative path.
std::string joined(char const* base, char const* relative)
{
    return KlyPath(KlyPath(base), relative).getString().getUTF8();
}

// These types are function statics, built on first use, so a list type finds its element type
// constructed and references to them stay valid for the whole run.
KlyTypeBase& uint32Type()
{
    static KlyTypeBase t("uint32_t", 3);
    return t;
}
KlyTypeBase& dpIdType()
{
    static KlyTypeBase t("dp_id", 30);
    return t;
}
KlyTypeBase& eventIdType()
{
    static KlyTypeBase t("event_id", 35);
    return t;
}
KlyTypeList& intListType()
{
    static KlyTypeList t(27, uint32Type());
    return t;
}
KlyTypeList& textListType()
{
    static KlyTypeList t(26, restest::stringType());
    return t;
}

// Attributes: 0 text, 1 integer, 2 event id, 3 datapool id, 4 list of
// integers, 5 list of texts.
KlyResourceAttributeDescriptor const* allKinds()
{
    // Static because the descriptor of the fixture keeps only a pointer to the table. The type ids
    // in order are 11, 3, 35, 30, 27 and 26; reads have to name the matching one.
    static KlyResourceAttributeDescriptor a[6] = {
        {&restest::stringType(), nullptr, "t", "", {0, 0, 0, 0}, 0},
        {&uint32Type(), nullptr, "i", "", {0, 0, 0, 0}, 0},
        {&eventIdType(), nullptr, "e", "", {0, 0, 0, 0}, 0},
        {&dpIdType(), nullptr, "d", "", {0, 0, 0, 0}, 0},
        {&intListType(), nullptr, "li", "", {0, 0, 0, 0}, 0},
        {&textListType(), nullptr, "lt", "", {0, 0, 0, 0}, 0},
    };
    return a;
}

struct RecordFixture : ::testing::Test
{
    // The 6 is the number of entries in allKinds and also the number that the tests give to
    // AttributeBlockWriter.
    RecordFixture() : descriptor{nullptr, nullptr, "thing", 1, 6, allKinds(), nullptr} {}

    // Keeps the block in the fixture because the record is given a pointer to the bytes. The next
    // call replaces them, so finish with one record before making another. An empty block is
    // passed as null with size 0.
    KlyResourceDataRef record(Bytes const& block)
    {
        m_block = block;
        return KlyResourceDataRef(klyres::createData<KlyResourceRecord>(
            0, nullptr, nullptr, &descriptor, m_block.empty() ? nullptr : m_block.data(),
            static_cast<unsigned>(m_block.size())));
    }
    KlyResourceRecord const* rec(KlyResourceDataRef const& r) { return static_cast<KlyResourceRecord const*>(r.get()); }

    KlyResourceDescriptor descriptor;
    Bytes m_block;
};

TEST_F(RecordFixture, ReadsEveryKind)
{
    AttributeBlockWriter w(6);
    w.text(0, "icons/a.png").integer(1, 0x12345678).eventId(2, 7, 9, true).datapoolId(3, 44);
    w.integerList(4, {10, 20, 30}).textList(5, {"x", "yy", ""});
    KlyResourceDataRef r = record(w.bytes());
    KlyResourceRecord const* p = rec(r);
    EXPECT_EQ(6u, p->getAttributeCount());
    EXPECT_EQ(11u, p->getAttributeTypeId(0));
    // Index 6 is one past the last attribute: the type id is then 41 and the type null.
    EXPECT_EQ(41u, p->getAttributeTypeId(6));
    EXPECT_EQ(nullptr, p->getAttributeType(6));

    Value text(Value::KindText);
    ASSERT_TRUE(p->readAttribute(0, text, 11));
    EXPECT_STREQ("icons/a.png", text.text.getUTF8());
    Value integer(Value::KindInteger);
    ASSERT_TRUE(p->readAttribute(1, integer, 3));
    EXPECT_EQ(0x12345678u, integer.integer);
    Value event(Value::KindEventId);
    ASSERT_TRUE(p->readAttribute(2, event, 35));
    EXPECT_EQ(7u, event.word1);
    EXPECT_EQ(9u, event.word2);
    EXPECT_TRUE(event.flag);
    Value dp(Value::KindDatapoolId);
    ASSERT_TRUE(p->readAttribute(3, dp, 30));
    EXPECT_EQ(44u, dp.integer);
    // Asks for no value, with type id 0, and succeeds because the attribute is present.
    Value none(Value::KindNone);
    EXPECT_TRUE(p->readAttribute(3, none, 0));

    unsigned count = 0;
    ASSERT_TRUE(p->getListSize(4, count));
    EXPECT_EQ(3u, count);
    for (unsigned i = 0; i < 3; ++i)
    {
        Value e(Value::KindInteger);
        ASSERT_TRUE(p->readListElement(4, i, e));
        EXPECT_EQ(10u * (i + 1), e.integer);
    }
    // Index 3 equals the count, so it is the first one that must be refused.
    Value past(Value::KindInteger);
    EXPECT_FALSE(p->readListElement(4, 3, past));
    Value second(Value::KindText);
    ASSERT_TRUE(p->readListElement(5, 1, second));
    EXPECT_STREQ("yy", second.text.getUTF8());
    EXPECT_FALSE(p->getListSize(0, count)) << "not a list";

    kly::container::String copy;
    EXPECT_TRUE(KlyResourceRecord::getStringAttribute(p, 0, copy, 11));
    EXPECT_STREQ("icons/a.png", copy.getUTF8());
}

// One read that must fail. The type id is the one the caller asks for, which need not be that of
// the attribute.
struct ReadCase
{
    char const* name;
    Bytes block;
    unsigned index;
    Value::Kind kind;
    unsigned typeId;
};

TEST_F(RecordFixture, RefusedReads)
{
    // Attributes 0 and 1 are present and the other four absent. Valid reads would be attribute 0
    // as text with type 11 and attribute 1 as an integer with type 3. The cases that use this
    // block unchanged ask for another combination or for index 6.
    Bytes full = AttributeBlockWriter(6).text(0, "abc").integer(1, 5).bytes();
    Bytes unterminated = AttributeBlockWriter(6).text(0, "abc").bytes();
    unterminated.pop_back();  // the text's terminator
    std::vector<ReadCase> cases = {
        {"absent attribute", AttributeBlockWriter(6).integer(1, 5).bytes(), 0, Value::KindText, 11},
        {"kind that does not fit the type", full, 1, Value::KindText, 11},
        {"integer of a text type", full, 0, Value::KindInteger, 11},
        {"integer of type string", full, 1, Value::KindInteger, 11},
        {"index beyond the descriptor", full, 6, Value::KindInteger, 3},
        {"text without terminator", unterminated, 0, Value::KindText, 11},
        {"block shorter than the presence bytes", Bytes{1, 1, 1}, 0, Value::KindText, 11},
        {"block shorter than the offsets", Bytes{1, 1, 1, 1, 1, 1, 0, 0}, 0, Value::KindText, 11},
        {"integer cut short", Bytes(full.begin(), full.end() - 2), 1, Value::KindInteger, 3},
        {"no block", Bytes{}, 0, Value::KindText, 11},
    };
    for (ReadCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        KlyResourceDataRef r = record(c.block);
        Value v(c.kind);
        EXPECT_FALSE(rec(r)->readAttribute(c.index, v, c.typeId));
    }
    // An offset that points past the block.
    Bytes b = AttributeBlockWriter(6).integer(1, 5).bytes();
    // The write lands in the offsets, which follow the six presence bytes. Attribute 1 is still
    // marked as present, so only the check of its offset against the block size can refuse the
    // read.
    b[6 + 2] = 0xF0;
    KlyResourceDataRef r = record(b);
    Value v(Value::KindInteger);
    EXPECT_FALSE(rec(r)->readAttribute(1, v, 3));
}

// ---------------------------------------------------------------- data classes

TEST(ResourceFile, PathsAndEquality)
{
    // There is no configuration here; the resourcer only supplies the base path that relative
    // paths are joined with.
    KlyResourcerImpl r(nullptr, 0);
    r.setBasePath(KlyPath("/models/m"));
    KlyResourceFile a(1, nullptr, &r, "img/a.png");
    EXPECT_EQ(joined("/models/m", "img/a.png"), a.path().getUTF8());
    KlyResourceFile b(2, nullptr, kly::container::String(joined("/models/m", "img/a.png").c_str()));
    EXPECT_TRUE(a.equals(b)) << "equal paths of different types";
    EXPECT_EQ(a.getHash(), b.getHash());
    // An empty relative path gives an empty path, not the base path.
    KlyResourceFile empty(1, nullptr, &r, "");
    EXPECT_TRUE(empty.path().isEmpty());
    // The hash follows the path, so a file that serves as a key must not change its path while it
    // is in use.
    b.setPath("/other");
    EXPECT_FALSE(a.equals(b));
    EXPECT_EQ(kly::container::String("/other").hash(), b.getHash());
    // Has the same type id as a, 1, and still must not be equal, as it is no file data.
    restest::FakeData plain(1, nullptr, 1, 0);
    EXPECT_FALSE(a.equals(plain));
}

TEST(FontResourceData, HashAndEquality)
{
    KlyResourcerImpl r(nullptr, 0);
    // Font data takes its type id from the resourcer under the name "font", so the type has to
    // exist before the objects below are made.
    r.addDerivedType(37, "font");
    r.setBasePath(KlyPath("/m"));
    KlyFontResourceData f12(&r, nullptr, 12, "f.ttf");
    KlyFontResourceData f14(&r, nullptr, 14, "f.ttf");
    EXPECT_EQ(r.findType("font"), f12.getTypeId());
    EXPECT_EQ(joined("/m", "f.ttf"), f12.getPath().getUTF8());
    EXPECT_FALSE(f12.equals(f14));
    // The paths are equal, so their share of the two hashes cancels out and only the sizes remain:
    // 12 ^ 14 is 2.
    EXPECT_EQ(12u ^ 14u, f12.getHash() ^ f14.getHash());
    // The path passed here is already joined with the base path, and the comparison shows that it
    // is not joined a second time.
    f14.set(12, f12.getPath());
    EXPECT_TRUE(f12.equals(f14));
    KlyFontResourceData empty(&r, nullptr);
    EXPECT_EQ(0u, empty.getFontSize());
    EXPECT_TRUE(empty.getPath().isEmpty());
}

TEST(FontConfigLoader, RecordsToFontData)
{
    klytest::MemoryBalance balance;
    {
        KlyResourcerImpl r(nullptr, 0);
        r.addDerivedType(37, "font");
        r.setBasePath(KlyPath("/m"));
        KlyFontConfigLoaderImpl loader;
        KlyResourceDescriptor font = {nullptr, nullptr, "font", 1, 2, restest::attributes(), &loader};
        struct Case
        {
            Bytes block;
            unsigned size;
            std::string path;
        };
        // The second attribute counts only together with a path that isn't empty: with size 18 but
        // an absent or empty path, the size comes out as 0. A path without a size is likewise
        // dropped.
        std::vector<Case> cases = {
            {AttributeBlockWriter(2).text(0, "f.ttf").integer(1, 18).bytes(), 18, joined("/m", "f.ttf")},
            {AttributeBlockWriter(2).text(0, "f.ttf").bytes(), 0, ""},
            {AttributeBlockWriter(2).integer(1, 18).bytes(), 0, ""},
            {AttributeBlockWriter(2).text(0, "").integer(1, 18).bytes(), 0, ""},
        };
        for (Case const& c : cases)
        {
            KlyResourceDataRef rec(klyres::createData<KlyResourceRecord>(0, nullptr, &r, &font, c.block.data(),
                                                                         static_cast<unsigned>(c.block.size())));
            KlyResourceDataRef out;
            // A start value other than 0, so that a loader that wrote success into the status
            // would be noticed.
            unsigned status = 3;
            loader.load(out, rec, status);
            ASSERT_FALSE(out.isNull()) << "a record always gives font data";
            KlyFontResourceData const* f = static_cast<KlyFontResourceData const*>(out.get());
            EXPECT_EQ(c.size, f->getFontSize());
            EXPECT_EQ(c.path, f->getPath().getUTF8());
            EXPECT_EQ(3u, status) << "the status is not changed";
        }
        KlyResourceDataRef out;
        unsigned status = 3;
        loader.load(out, KlyResourceDataRef(), status);
        EXPECT_TRUE(out.isNull());
        EXPECT_EQ(1u, loader.getCost());
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(PathLoader, InstallLoadAndDelete)
{
    {
        // With no "image" type to start from, install adds neither the path type nor a source
        // type; 65535 is the id that stands for no type.
        KlyResourcerImpl r(nullptr, 0);
        KlyPathLoaderImpl loader("image", "path");
        loader.install(&r);
        EXPECT_EQ(65535u, r.findType("path")) << "no image type: nothing added";
        EXPECT_EQ(65535u, loader.getSourceTypeId());
    }
    KlyResourcerImpl r(nullptr, 0);
    r.addDerivedType(39, "image");
    r.setBasePath(KlyPath("/m"));
    KlyPathLoaderImpl loader("image", "path");
    loader.install(&r);
    unsigned short path = r.findType("path");
    ASSERT_NE(65535u, path);
    EXPECT_EQ(41u, r.getBaseType(path));
    KlyResourceLoader* chain[2];
    unsigned count = 0;
    // The array has room for two links. The first must be this loader, which leads from the image
    // type to the path type.
    ASSERT_TRUE(r.findChain(r.findType("image"), path, chain, 2, count));
    EXPECT_EQ(&loader, chain[0]);

    KlyResourceDataRef source(klyres::createData<KlyResourceFile>(r.findType("image"), nullptr, &r, "a.png"));
    KlyResourceDataRef out;
    unsigned status = 9;
    loader.load(out, source, status);
    EXPECT_EQ(0u, status);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(path, out->getTypeId());
    EXPECT_EQ(joined("/m", "a.png"), static_cast<KlyResourceFile const*>(out.get())->path().getUTF8());
    out.release();
    // A null source sets the status to 3, unlike the font loader, which leaves it alone. The 0 of
    // the load above makes the change visible.
    loader.load(out, KlyResourceDataRef(), status);
    EXPECT_EQ(3u, status);
    EXPECT_TRUE(out.isNull());

    // Data of another type is left to its maker.
    restest::FakeData foreign(r.findType("image"), nullptr, 1, 0);
    // foreign lives on the stack, so the loader must not free it.
    loader.deleteData(&foreign);
    // Ends the link from image to path while both objects exist; the loader is declared after the
    // resourcer and so is destroyed before it.
    loader.uninstall();
    EXPECT_FALSE(r.findChain(r.findType("image"), path, chain, 2, count));
}

TEST(MappedFileData, MapsTheFile)
{
    std::string file = ::testing::TempDir() + "kly_mapped_data.bin";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs("pixels", f);
    fclose(f);
    kly::container::String path(file.c_str());
    {
        // The block ends the mappings before the file is removed. The size is 6 because fputs
        // writes the characters of "pixels" without a terminator.
        KlyMappedFileData a(5, nullptr, path);
        ASSERT_TRUE(a.isReady());
        EXPECT_EQ(6u, a.getDataSize());
        EXPECT_EQ(0, memcmp("pixels", a.getData(), 6));
        EXPECT_EQ(path.hash(), a.getHash());
        KlyMappedFileData b(6, nullptr, path);
        // Mapped data compares by path, so the type ids 5 and 6 make no difference. A
        // KlyResourceFile with the same type id and path is another class and not equal.
        EXPECT_TRUE(a.equals(b));
        EXPECT_FALSE(a.equals(KlyResourceFile(5, nullptr, path)));
    }
    // Unmapped again, so the file can go.
    ASSERT_EQ(0, remove(file.c_str()));
    // The file is gone by now. The object is still made, and the caller has to ask isReady before
    // using its data.
    KlyMappedFileData missing(5, nullptr, path);
    EXPECT_FALSE(missing.isReady());
}

} // namespace
