/*
 * Checks how KlyRomMappedFile maps files from disk and from RomFS overlays, and how it splits the
 * mapped bytes into lines. Each test works in its own temporary directory; write() puts files
 * there, and the overlay tests build an image in memory whose entries answer to the same paths.
 * The overlay registration and the mapped-byte counters live outside the fixture, so TearDown()
 * clears the first and the tests compare the second with a value read beforehand instead of with
 * zero.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "KlyRomFSWriter.h"
#include "io/KlyRomMappedFile.h"
#include "path/KlyPath.h"
#include "pd/KlyPathPD.h"
#include "romfs/KlyRomFS.h"

namespace fs = std::filesystem;

namespace {

class MappedFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                (std::string("klymap_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short leaves its directory behind, and old files would falsify tests
        // that expect a path to be missing.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_base = KlyPath(m_dir.string().c_str());
    }
    void TearDown() override
    {
        // The overlays are locals of the test bodies and are gone by now, so their registration
        // must not outlive the test.
        kly_osal_fs_clear_overlay();
        std::error_code ec;
        // The error_code form does not throw when a file cannot be deleted.
        fs::remove_all(m_dir, ec);
    }
    KlyPath write(char const* name, std::string const& content)
    {
        // Binary mode keeps "\r\n" as two bytes on Windows. The stream closes on return, so the
        // content is written before the caller maps the file.
        std::ofstream out(m_dir / name, std::ios::binary);
        out << content;
        return KlyPath(m_base, name);
    }
    // The base directory's text relative to the image root, with '/'.
    std::string inImageRoot(char const* name) const
    {
        std::string t = m_base.getString().getUTF8();
        // Cuts up to and including the first separator: "/tmp/x" becomes "tmp/x", and a drive such
        // as "C:" goes the same way. Without a separator npos + 1 wraps to 0 and the text stays
        // whole.
        t = t.substr(t.find(KlyPathPD::Separator) + 1);
        for (char& c : t)
            if (c == '\\')
                c = '/';
        return t + "/" + name;
    }

    fs::path m_dir;
    KlyPath m_base;
};

std::string bytes(KlyRomMappedFile const& f)
{
    // The explicit length keeps NUL bytes in the comparison.
    return std::string(reinterpret_cast<char const*>(f.data()), f.size());
}

} // namespace

TEST_F(MappedFileTest, MapsADiskFileAndCountsItsBytes)
{
    KlyPath path = write("hundred.bin", std::string(100, 'h'));
    unsigned long long before = KlyRomMappedFile::getMemMappedSize();
    {
        KlyRomMappedFile f(path);
        ASSERT_TRUE(f.isReady());
        EXPECT_EQ(std::string(100, 'h'), bytes(f));
        EXPECT_EQ(before + 100, KlyRomMappedFile::getMemMappedSize());
        EXPECT_GE(KlyRomMappedFile::getMemMappedMaxSize(), before + 100);
        // Opening again starts from empty.
        f.open(path);
        EXPECT_TRUE(f.isReady());
        // Still 100 more and not 200: opening again has to give back the first mapping's bytes.
        EXPECT_EQ(before + 100, KlyRomMappedFile::getMemMappedSize());
        f.close();
        EXPECT_FALSE(f.isReady());
        EXPECT_EQ(nullptr, f.data());
        EXPECT_EQ(0u, f.size());
    }
    // The object was closed before its destructor ran, so this also shows that the bytes are
    // subtracted once.
    EXPECT_EQ(before, KlyRomMappedFile::getMemMappedSize());
    // The maximum keeps its peak after the unmapping, until the reset below pulls it down to the
    // current size.
    EXPECT_GE(KlyRomMappedFile::getMemMappedMaxSize(), before + 100);
    KlyRomMappedFile::resetMemMappedMaxSize();
    EXPECT_EQ(KlyRomMappedFile::getMemMappedSize(), KlyRomMappedFile::getMemMappedMaxSize());
}

TEST_F(MappedFileTest, MapsWhatPathsNameOnlyWhenTheyAreFiles)
{
    write("empty.bin", "");
    fs::create_directories(m_dir / "sub");
    KlyRomMappedFile empty(KlyPath(m_base, "empty.bin"));
    // An empty disk file does not become ready, unlike an empty overlay file, which the next test
    // maps with size 0.
    EXPECT_FALSE(empty.isReady());
    KlyRomMappedFile dir(KlyPath(m_base, "sub"));
    EXPECT_FALSE(dir.isReady());
    KlyRomMappedFile missing(KlyPath(m_base, "missing"));
    EXPECT_FALSE(missing.isReady());
    // The text forms and the construct-then-map form.
    write("t.txt", "text");
    std::string t = KlyPath(m_base, "t.txt").getString().getUTF8();
    KlyRomMappedFile byText(t.c_str());
    EXPECT_EQ("text", bytes(byText));
    KlyRomMappedFile byString(kly::container::String(t.c_str()));
    EXPECT_EQ("text", bytes(byString));
    KlyRomMappedFile later;
    EXPECT_TRUE(later.mapFile(KlyPath(t.c_str())));
    later.unmapFile();
    EXPECT_FALSE(later.isReady());
}

TEST_F(MappedFileTest, OverlayDataIsUsedInPlaceAndNotCounted)
{
    write("disk.bin", "from disk");
    write("shadowed.bin", "from disk");
    klytest::RomFSWriter w;
    w.addFile(inImageRoot("image.bin"), "from image");
    w.addFile(inImageRoot("shadowed.bin"), "shadow");
    w.addFile(inImageRoot("empty.bin"), "");
    // A directory entry under the name of an existing disk file, for the hiding check at the end.
    w.addDirectory(inImageRoot("disk.bin"));
    std::vector<std::uint8_t> image = w.build();
    KlyRomFS overlay(image.data(), static_cast<unsigned>(image.size()));
    kly_osal_fs_add_overlay(&overlay);

    unsigned long long before = KlyRomMappedFile::getMemMappedSize();
    KlyRomMappedFile f(KlyPath(m_base, "image.bin"));
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ("from image", bytes(f));
    // A pointer inside the image's own storage proves that nothing was copied. The vector must
    // therefore stay alive and unresized while f is mapped.
    EXPECT_GE(f.data(), image.data());
    EXPECT_LT(f.data(), image.data() + image.size());
    EXPECT_EQ(before, KlyRomMappedFile::getMemMappedSize());
    KlyRomMappedFile s(KlyPath(m_base, "shadowed.bin"));
    EXPECT_EQ("shadow", bytes(s));
    // An empty file of an overlay maps with size 0.
    KlyRomMappedFile e(KlyPath(m_base, "empty.bin"));
    EXPECT_TRUE(e.isReady());
    EXPECT_EQ(0u, e.size());
    // The overlay holds a directory there: the disk file is hidden.
    KlyRomMappedFile hidden(KlyPath(m_base, "disk.bin"));
    EXPECT_FALSE(hidden.isReady());
    f.close();
    // Closing must not subtract bytes that were never added.
    EXPECT_EQ(before, KlyRomMappedFile::getMemMappedSize());
}

TEST_F(MappedFileTest, AFileRunningPastItsImageIsNotMapped)
{
    write("cut.bin", "on disk");
    klytest::RomFSWriter w;
    w.addFile(inImageRoot("cut.bin"), "0123456789");
    std::vector<std::uint8_t> image = w.build();
    // Offset 8 of a RomFS file header holds the file size. The entry really has 10 bytes but now
    // claims 2147483647, far beyond the end of the image.
    klytest::RomFSWriter::write32(image, w.headerOffset(inImageRoot("cut.bin")) + 8, 0x7FFFFFFF);
    KlyRomFS overlay(image.data(), static_cast<unsigned>(image.size()));
    kly_osal_fs_add_overlay(&overlay);
    // The overlay has the path and decides: no data, and the disk is not asked.
    KlyRomMappedFile f(KlyPath(m_base, "cut.bin"));
    EXPECT_FALSE(f.isReady());
}

TEST_F(MappedFileTest, SplitsLines)
{
    KlyRomMappedFile f(write("lines.txt", std::string("a\r\nb")));
    ASSERT_TRUE(f.isReady());
    std::vector<std::tuple<std::string, unsigned, unsigned>> calls;
    auto collect = [&](char const* line, unsigned length, unsigned index) {
        // Lines are handed over with a length and are not NUL-terminated in the mapping, so the
        // copy needs that length.
        calls.emplace_back(std::string(line, length), length, index);
        return true;
    };
    EXPECT_TRUE(f.processLines(KlyRomMappedFile::LineCallback::fromCallable(collect)));
    // '\r' and '\n' each end a line, so "\r\n" yields an empty line between "a" and "b", and that
    // line takes an index of its own.
    std::vector<std::tuple<std::string, unsigned, unsigned>> const expected = {
        {"a", 1, 0}, {"", 0, 1}, {"b", 1, 2}};
    EXPECT_EQ(expected, calls);

    unsigned seen = 0;
    auto stopAtSecond = [&](char const*, unsigned, unsigned index) {
        ++seen;
        return index < 1;
    };
    // The callback answers true for index 0 and false for index 1, so the walk ends after two
    // calls and passes the false on.
    EXPECT_FALSE(f.processLines(KlyRomMappedFile::LineCallback::fromCallable(stopAtSecond)));
    EXPECT_EQ(2u, seen);

    // readLine: the cursor moves past one terminator; at the end it fails.
    char const* cursor = reinterpret_cast<char const*>(f.data());
    // No line here is 99 long, so a call that leaves length untouched would show.
    unsigned length = 99;
    ASSERT_TRUE(f.readLine(cursor, length));
    EXPECT_EQ(1u, length);
    ASSERT_TRUE(f.readLine(cursor, length));
    EXPECT_EQ(0u, length);
    ASSERT_TRUE(f.readLine(cursor, length));
    EXPECT_EQ(1u, length);
    // Over the four bytes the cursor went from 0 to 2, 3 and 4; the last line has no terminator to
    // skip.
    EXPECT_EQ(reinterpret_cast<char const*>(f.data()) + f.size(), cursor);
    EXPECT_FALSE(f.readLine(cursor, length));
    // A cursor in front of the mapping is refused as well as one at its end.
    char const* before = reinterpret_cast<char const*>(f.data()) - 1;
    EXPECT_FALSE(f.readLine(before, length));

    // A NUL ends a line as well.
    KlyRomMappedFile z(write("zero.txt", std::string("x\0y", 3)));
    calls.clear();
    EXPECT_TRUE(z.processLines(KlyRomMappedFile::LineCallback::fromCallable(collect)));
    std::vector<std::tuple<std::string, unsigned, unsigned>> const nul = {{"x", 1, 0}, {"y", 1, 1}};
    EXPECT_EQ(nul, calls);

    KlyRomMappedFile none;
    EXPECT_FALSE(none.processLines(KlyRomMappedFile::LineCallback::fromCallable(collect)));
}
