// The file-backed debug database: header, record walk, alignment, strings
// and the refusal of everything that does not lie inside the file or its
// record.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <filesystem>
#include <string>
#include <vector>

#include "KlyFileDebugDatabase.h"
#include "KlyKdbgWriter.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyPropertyContainerTrace.h"
#include "container/KlyString.h"

using klytest::KdbgWriter;

namespace {

struct Db
{
    std::vector<uint8_t> bytes;
    KlyFileDebugDatabase db;
    unsigned ids;
    explicit Db(std::vector<uint8_t> b) : bytes(std::move(b)), ids(db.openBytes(bytes.data(), bytes.size())) {}
};

} // namespace

TEST(DebugDatabase, ReadsEveryRecordKind)
{
    KdbgWriter w;
    uint32_t name = w.addString("visible");
    uint32_t other = w.addString("opacity");
    uint32_t item = w.addId({KdbgWriter::text("Speed of the car")});
    uint32_t script = w.addId({KdbgWriter::location(11, 22), KdbgWriter::positions({{4, 10, 2}, {9, 12, 7}})});
    uint32_t container = w.addId({KdbgWriter::properties({other, name})});
    Db d(w.bytes());
    ASSERT_EQ(d.ids, 3u);
    EXPECT_EQ(d.db.getStringCount(), 2u);
    EXPECT_STREQ(d.db.lookupText(item), "Speed of the car");
    kly::container::String text;
    EXPECT_TRUE(d.db.getRecordText(item, text));
    EXPECT_TRUE(text.equalsUTF8("Speed of the car"));
    EXPECT_TRUE(d.db.getText(1, text));  // string entries by index
    EXPECT_TRUE(text.equalsUTF8("opacity"));
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(d.db.lookupLocation(script, a, b));
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 22u);
    uint32_t line = 0, column = 0;
    ASSERT_TRUE(d.db.lookupPosition(script, 9, line, column));
    EXPECT_EQ(line, 12u);
    EXPECT_EQ(column, 7u);
    EXPECT_FALSE(d.db.lookupPosition(script, 5, line, column));
    EXPECT_STREQ(d.db.lookupPropertyName(container, 0), "opacity");
    EXPECT_STREQ(d.db.lookupPropertyName(container, 1), "visible");
    EXPECT_EQ(d.db.lookupPropertyName(container, 2), nullptr);
    EXPECT_STREQ(d.db.getEntry(0), "visible");
    EXPECT_EQ(d.db.getEntry(2), nullptr);  // the string count
    EXPECT_EQ(d.db.lookup(item, 1, 8), nullptr);  // no record of that kind
}

TEST(DebugDatabase, HeaderCases)
{
    {
        KdbgWriter w;
        w.magic = "KDBH";  // the fourth byte differs
        w.addId({KdbgWriter::text("x")});
        Db d(w.bytes());
        EXPECT_EQ(d.ids, 0u);
        EXPECT_EQ(d.db.lookup(1, 0, 1), nullptr);
        EXPECT_EQ(d.db.getEntry(0), nullptr);
    }
    {
        // Exactly 16 bytes with id count 0 opens and answers nothing.
        KdbgWriter w;
        std::vector<uint8_t> b = w.bytes();
        ASSERT_EQ(b.size(), 16u);
        Db d(b);
        EXPECT_EQ(d.ids, 0u);
        EXPECT_EQ(d.db.lookup(1, 0, 1), nullptr);
    }
    {
        // The file ends inside the header.
        KdbgWriter w;
        std::vector<uint8_t> b = w.bytes();
        b.resize(11);
        Db d(b);
        EXPECT_EQ(d.ids, 0u);
    }
}

TEST(DebugDatabase, IdsOutsideTheTable)
{
    KdbgWriter w;
    w.addId({KdbgWriter::text("one")});
    w.addId({KdbgWriter::text("two")});
    Db d(w.bytes());
    EXPECT_EQ(d.db.lookup(0, 0, 1), nullptr);
    EXPECT_EQ(d.db.lookup(3, 0, 1), nullptr);  // N + 1
    EXPECT_STREQ(d.db.lookupText(2), "two");
}

TEST(DebugDatabase, WalkSkipsOtherKindsAndAligns)
{
    KdbgWriter w;
    uint32_t id = w.addId({KdbgWriter::words(1, {1, 2, 3}), KdbgWriter::text("abc"), KdbgWriter::properties({0})});
    w.addString("s");
    std::vector<uint8_t> b = w.bytes();
    Db d(b);
    void const* p = d.db.lookup(id, 3, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char const*>(p) - d.bytes.data(), w.recordDataOffset(id, 2));
    EXPECT_STREQ(d.db.lookupPropertyName(id, 0), "s");

    // Data at 8k + 4 is read at 8k + 8 for alignment 8: a text id in front
    // moves the location record until its data starts at 8k + 4.
    for (unsigned prefix = 0; prefix < 8; ++prefix)
    {
        KdbgWriter w8;
        w8.addId({KdbgWriter::text(std::string(prefix, 'x'))});
        uint32_t id8 = w8.addId({KdbgWriter::location(5, 6)});
        std::vector<uint8_t> b8 = w8.bytes();
        uint32_t data = w8.recordDataOffset(id8, 0);
        if (data % 8 != 4)
            continue;
        Db d8(b8);
        unsigned char const* q = static_cast<unsigned char const*>(d8.db.lookup(id8, 1, 8));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q - d8.bytes.data(), data + 4);
        return;
    }
    FAIL() << "no prefix put the data at 8k + 4";
}

TEST(DebugDatabase, RecordsThatDoNotFit)
{
    struct Case
    {
        char const* what;
        KdbgWriter::Record record;
        bool cut;  // the file ends 4 bytes into the record's data
    };
    auto countOnly = [](uint32_t kind, uint32_t count) { return KdbgWriter::words(kind, {count, 1}); };
    KdbgWriter::Record shortLocation = KdbgWriter::words(1, {5});
    KdbgWriter::Record noNul = KdbgWriter::text("abc");
    noNul.data.pop_back();
    KdbgWriter::Record longText = KdbgWriter::text("abcdefgh");
    longText.lengthOverride = 4;  // the record ends before the zero byte
    Case const cases[] = {
        {"positions count past the record", countOnly(2, 5), false},
        {"properties count past the record", countOnly(3, 9), false},
        {"location of one word", shortLocation, false},
        {"text without zero byte", noNul, false},
        {"text whose zero byte is outside its record", longText, false},
        {"positions cut by the end of the file", KdbgWriter::positions({{1, 2, 3}, {4, 5, 6}}), true},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // No strings: the empty string table fits wherever the file ends.
        KdbgWriter w;
        uint32_t id = w.addId({c.record});
        std::vector<uint8_t> b = w.bytes();
        if (c.cut)
            b.resize(w.recordDataOffset(id, 0) + 4 + 12);
        else
            b.resize(w.stringTableOffset());  // nothing behind the record but the end
        Db d(b);
        ASSERT_EQ(d.ids, 1u);
        uint32_t x = 0, y = 0;
        EXPECT_FALSE(d.db.lookupPosition(id, 4, x, y));
        EXPECT_EQ(d.db.lookupPropertyName(id, 0), nullptr);
        EXPECT_FALSE(d.db.lookupLocation(id, x, y));
        EXPECT_EQ(d.db.lookupText(id), nullptr);
        kly::container::String text;
        EXPECT_FALSE(d.db.getRecordText(id, text));
        EXPECT_EQ(d.db.getRecord(id, 1, 8, 8), nullptr);
    }
}

TEST(DebugDatabase, ListsAndStringsOutsideTheFile)
{
    KdbgWriter w;
    uint32_t far = w.addRawId(0x7FFFFFF0u);
    uint32_t many = w.addId({KdbgWriter::text("a")});
    w.addString("first");
    std::vector<uint8_t> b = w.bytes();
    // A record count that the file cannot hold.
    uint32_t list = w.recordListOffset(many);
    for (int i = 0; i < 4; ++i)
        b[list + i] = static_cast<uint8_t>(0x40000000u >> (8 * i));
    // The first record's kind is changed, so the walk goes on past the end.
    b[list + 4] = 9;
    // The string table word leads outside the file.
    uint32_t table = w.stringTableOffset();
    Db d(b);
    EXPECT_EQ(d.db.lookup(far, 0, 1), nullptr);
    EXPECT_EQ(d.db.lookup(many, 0, 1), nullptr);
    EXPECT_STREQ(d.db.getEntry(0), "first");
    std::vector<uint8_t> b2 = b;
    for (int i = 0; i < 4; ++i)
        b2[table + i] = 0xFF;
    Db d2(b2);
    EXPECT_EQ(d2.db.getEntry(0), nullptr);
    // A string without zero byte at the end of the file.
    std::vector<uint8_t> b3 = b;
    b3.pop_back();
    Db d3(b3);
    EXPECT_EQ(d3.db.getEntry(0), nullptr);
}

// Counts in the header that the file cannot hold refuse the file (with a
// trace), on every pointer width: read unchecked where size_t has 32 bits,
// id 0x40000001 lands on the table word of id 1 and string 0x40000000 on
// string 0, so a report would name the wrong property or line.
TEST(DebugDatabase, CountsThatDoNotFitInTheFileRefuseIt)
{
    KdbgWriter w;
    w.addId({KdbgWriter::text("first item")});
    w.addString("first string");
    std::vector<uint8_t> const good = w.bytes();
    auto setWord = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    struct Case
    {
        char const* what;
        size_t word;  // header word patched
        uint32_t value;
    };
    Case const cases[] = {
        {"id count wrapping to id 1", 4, 0x40000001u},
        {"id count one word past the end", 4, static_cast<uint32_t>((good.size() - 16) / 4 + 1)},
        {"id count of all bits", 4, 0xFFFFFFFFu},
        {"string count wrapping to string 0", 8, 0x40000001u},
        {"string count of all bits", 8, 0xFFFFFFFFu},
        {"string table offset past the end", 12, 0xFFFFFFF0u},
    };
    {
        Db d(good);
        ASSERT_EQ(d.ids, 1u);
        EXPECT_STREQ(d.db.lookupText(1), "first item");
        EXPECT_STREQ(d.db.getEntry(0), "first string");
    }
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        setWord(b, c.word, c.value);
        klytest::TraceRecorder traces({&KLY_WidgetSDK});
        Db d(b);
        EXPECT_EQ(d.ids, 0u);
        EXPECT_EQ(d.db.lookupText(1), nullptr);
        EXPECT_EQ(d.db.lookupText(0x40000001u), nullptr);
        EXPECT_EQ(d.db.getEntry(0), nullptr);
        EXPECT_EQ(d.db.getEntry(0x40000000u), nullptr);
        EXPECT_TRUE(traces.containsStart("[KlyDebugDatabase::open] refused: the tables of "));
    }
}

TEST(DebugDatabase, OpensFilesAndFreesTheMapping)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "kly_kdbg_test";
    std::filesystem::create_directories(dir);
    std::string path = (dir / "model.kdbg").string();
    KdbgWriter w;
    w.addId({KdbgWriter::text("item")});
    ASSERT_TRUE(w.writeFile(path));
    klytest::MemoryBalance balance;
    {
        KlyFileDebugDatabase db;
        EXPECT_EQ(db.open(path.c_str()), 1u);
        EXPECT_STREQ(db.lookupText(1), "item");
        EXPECT_EQ(db.open((dir / "missing.kdbg").string().c_str()), 0u);
        EXPECT_EQ(db.lookupText(1), nullptr);
        EXPECT_EQ(db.open(nullptr), 0u);
    }
    EXPECT_EQ(balance.leaked(), 0);
    std::filesystem::remove_all(dir);
}
