/*
 * Tests file access against real files in a temporary directory and against files inside a mounted
 * RomFS image. The fixture builds and removes the directory and mounts the image under the same
 * paths, so that a test can have a name on disk, in the image or in both. On top of that come the
 * platform file, the overlay file, the holder that chooses between them and the File stream. The
 * memory stream needs no fixture; its tests cover growth, allowed positions and failed
 * allocations.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KlyRomFSWriter.h"
#include "io/KlyFile.h"
#include "io/KlyFileStream.h"
#include "io/KlyMemoryStream.h"
#include "io/KlyOverlayFile.h"
#include "path/KlyPath.h"
#include "pd/KlyFilePD.h"
#include "pd/KlyPathPD.h"
#include "romfs/KlyRomFS.h"
#include "KlyTestMemory.h"

namespace fs = std::filesystem;
namespace io = kly::utils::io;

namespace {

unsigned const Error = KlyFileImpl::Error;

class FileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Named after the running test, so that tests do not share files; anything left there by
        // an earlier run is removed first.
        m_dir = fs::temp_directory_path() /
                (std::string("klyfile_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_base = KlyPath(m_dir.string().c_str());
    }
    void TearDown() override
    {
        // The registered overlay is a member of this fixture, so it must leave the global list
        // before the fixture is destroyed.
        kly_osal_fs_clear_overlay();
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    KlyPath at(char const* name) const { return KlyPath(m_base, name); }
    std::string atText(char const* name) const { return at(name).getString().getUTF8(); }
    void write(char const* name, std::string const& content)
    {
        std::ofstream out(m_dir / name, std::ios::binary);
        out << content;
    }
    std::string read(char const* name)
    {
        std::ifstream in(m_dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Mounts an image that holds name with content beside the disk files.
    void mount(char const* name, std::string const& content)
    {
        std::string t = m_base.getString().getUTF8();
        // The image's names have no root: everything up to the first separator is cut and
        // backslashes become slashes. With '/' as separator, "/tmp/x" becomes "tmp/x".
        t = t.substr(t.find(KlyPathPD::Separator) + 1);
        for (char& c : t)
            if (c == '\\')
                c = '/';
        klytest::RomFSWriter w;
        w.addFile(t + "/" + name, content);
        // Gives the tests a directory that exists in the image but not on disk.
        w.addDirectory(t + "/imagedir");
        m_image = w.build();
        m_overlay.open(m_image.data(), static_cast<unsigned>(m_image.size()));
        kly_osal_fs_add_overlay(&m_overlay);
    }

    fs::path m_dir;
    KlyPath m_base;
    // Declared before m_overlay, and so destroyed after it: the bytes handed to the overlay
    // outlive it.
    std::vector<std::uint8_t> m_image;
    KlyRomFS m_overlay;
};

} // namespace

TEST_F(FileTest, OpenModesCreateTruncateAndAppend)
{
    unsigned const R = KlyFileImpl::ModeRead, W = KlyFileImpl::ModeWrite, C = KlyFileImpl::ModeCreate,
                   T = KlyFileImpl::ModeTruncate, A = KlyFileImpl::ModeAppend;
    // One row per mode combination: whether "f" exists beforehand (holding "old"), whether the
    // open must succeed, what is then written, and the content afterwards, where null means that
    // no file may exist.
    struct Case
    {
        char const* what;
        bool exists;
        unsigned mode;
        bool opens;
        char const* written;
        char const* after;
    };
    Case const cases[] = {
        {"create alone fails on an existing file", true, C, false, "", "old"},
        {"create alone makes a new file", false, W | C, true, "new", "new"},
        {"create and truncate empty a file", true, C | T, true, "", ""},
        {"write, create and truncate (14) replace a file", true, W | C | T, true, "new", "new"},
        {"write, create and truncate (14) make a new file", false, W | C | T, true, "new", "new"},
        {"truncate alone needs the file", false, T, false, "", nullptr},
        {"truncate alone empties it", true, W | T, true, "x", "x"},
        {"read and append write at the end", true, R | A, true, "+more", "old+more"},
        {"write alone opens an existing file only", false, W, false, "", nullptr},
        {"write alone overwrites from the start", true, W, true, "N", "Nld"},
        {"read alone needs the file", false, R, false, "", nullptr},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each row starts from a known state, whatever the row before it left behind.
        fs::remove(m_dir / "f");
        if (c.exists)
            write("f", "old");
        KlyFilePD f(at("f"), c.mode);
        ASSERT_EQ(c.opens, f.isReady());
        if (c.opens && c.written[0] != 0)
        {
            // Moving to the start first shows that append ignores the position: the text must
            // still land after "old".
            if ((c.mode & A) != 0)
            {
                EXPECT_EQ(0u, f.seek(0, KlyFileImpl::SeekBegin));
            }
            unsigned n = static_cast<unsigned>(std::string(c.written).size());
            EXPECT_EQ(n, f.write(c.written, n));
        }
        // Closed before the content is checked through a separate stream, so that the written
        // bytes are there to be read.
        f.close();
        if (c.after == nullptr)
            EXPECT_FALSE(fs::exists(m_dir / "f"));
        else
            EXPECT_EQ(c.after, read("f"));
    }
}

TEST_F(FileTest, ReadsWritesSeeksAndSizes)
{
    write("thirty", std::string(30, '3'));
    KlyFilePD f(atText("thirty").c_str(), KlyFileImpl::ModeRead);
    ASSERT_TRUE(f.isReady());
    // An object that already has a file open refuses another open, and the reads below show that
    // the first file stays usable.
    EXPECT_FALSE(f.open(at("thirty"), KlyFileImpl::ModeRead));
    char buffer[100];
    // A short read returns the count it got, here 30 of 100; at the end the answer is 0, not
    // Error.
    EXPECT_EQ(30u, f.read(buffer, 100));
    EXPECT_EQ(0u, f.read(buffer, 100));
    EXPECT_EQ(0u, f.read(buffer, 0));
    EXPECT_EQ(30u, f.size());
    EXPECT_EQ(10u, f.seek(10, KlyFileImpl::SeekBegin));
    EXPECT_EQ(15u, f.seek(5, KlyFileImpl::SeekCurrent));
    // An offset from the end is added, so 30 - 2 gives 28. The two calls after it show that size
    // does not move the position.
    EXPECT_EQ(28u, f.seek(-2, KlyFileImpl::SeekEnd));
    EXPECT_EQ(30u, f.size());
    EXPECT_EQ(28u, f.seek(0, KlyFileImpl::SeekCurrent));
    EXPECT_EQ(Error, f.seek(-1, KlyFileImpl::SeekBegin));
    EXPECT_EQ(Error, f.seek(0, 3));
    // Read-only: writing fails.
    EXPECT_EQ(Error, f.write("x", 1));

    KlyFilePD other;
    // Hands the open file over: the source becomes unready and the target answers in its place.
    other.occupy(f);
    EXPECT_FALSE(f.isReady());
    EXPECT_TRUE(other.isReady());
    EXPECT_EQ(30u, other.size());
    other.close();
    // Once closed, the calls that return a number give Error and flush gives false.
    EXPECT_EQ(Error, other.read(buffer, 1));
    EXPECT_EQ(Error, other.write("x", 1));
    EXPECT_EQ(Error, other.seek(0, KlyFileImpl::SeekBegin));
    EXPECT_EQ(Error, other.size());
    EXPECT_FALSE(other.flush());

    KlyFilePD rw(kly::container::String(atText("rw").c_str()),
                 KlyFileImpl::ModeRead | KlyFileImpl::ModeWrite | KlyFileImpl::ModeCreate);
    ASSERT_TRUE(rw.isReady());
    EXPECT_EQ(5u, rw.write("hello", 5));
    EXPECT_TRUE(rw.flush());
    // Back to the start, since the write left the position at 5 and a read from there would find
    // nothing.
    EXPECT_EQ(0u, rw.seek(0, KlyFileImpl::SeekBegin));
    EXPECT_EQ(5u, rw.read(buffer, 5));
    EXPECT_EQ("hello", std::string(buffer, 5));
}

TEST_F(FileTest, OverlayFilesAreReadInPlaceAndNeverWritten)
{
    mount("image.bin", "0123456789");
    KlyOverlayFile f(at("image.bin"), KlyFileImpl::ModeRead);
    ASSERT_TRUE(f.isReady());
    EXPECT_EQ(10u, f.size());
    char buffer[16];
    EXPECT_EQ(4u, f.read(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    // Relative to the 4 bytes already read: 4 + 4 = 8, which leaves "89" for the next read.
    EXPECT_EQ(8u, f.seek(4, KlyFileImpl::SeekCurrent));
    EXPECT_EQ(2u, f.read(buffer, 16));
    EXPECT_EQ("89", std::string(buffer, 2));
    EXPECT_EQ(0u, f.read(buffer, 16));
    EXPECT_EQ(7u, f.seek(-3, KlyFileImpl::SeekEnd));
    // Beyond the end is allowed (reads give nothing); before the start is not.
    EXPECT_EQ(20u, f.seek(20, KlyFileImpl::SeekBegin));
    EXPECT_EQ(0u, f.read(buffer, 16));
    // 20 - 21 would be -1. The failed seeks leave the position at 20, as the query two lines below
    // confirms.
    EXPECT_EQ(Error, f.seek(-21, KlyFileImpl::SeekCurrent));
    EXPECT_EQ(Error, f.seek(0, 3));
    EXPECT_EQ(20u, f.seek(0, KlyFileImpl::SeekCurrent));
    // Compared after the refused write to show that the image's bytes did not change.
    std::vector<std::uint8_t> copy = m_image;
    EXPECT_EQ(Error, f.write("xx", 2));
    EXPECT_EQ(copy, m_image);

    KlyOverlayFile other;
    EXPECT_FALSE(other.isReady());
    other.occupy(f);
    EXPECT_FALSE(f.isReady());
    EXPECT_EQ(10u, other.size());
    // A platform file is not taken over by an overlay file.
    KlyFilePD platform;
    // The overlay file held by other must survive the refused takeover.
    other.occupy(platform);
    EXPECT_TRUE(other.isReady());
    other.close();
    EXPECT_EQ(Error, other.read(buffer, 1));
    EXPECT_EQ(Error, other.size());

    KlyOverlayFile byText;
    // Mode 0 is enough to open a file in the image; the second open fails because the object is
    // already in use.
    EXPECT_TRUE(byText.open(atText("image.bin").c_str(), 0));
    EXPECT_FALSE(byText.open(atText("image.bin").c_str(), 0));
    KlyOverlayFile missing;
    EXPECT_FALSE(missing.open(kly::container::String(atText("missing").c_str()), 0));
}

TEST_F(FileTest, TheHolderPicksTheOverlayFirst)
{
    mount("both.bin", "image");
    // Both contents are 5 bytes long, so the text and the implementation kind, not the size, tell
    // which file was opened.
    write("both.bin", "disk!");
    write("disk.bin", "disk");
    KlyFile f;
    ASSERT_TRUE(f.open(at("both.bin"), KlyFileImpl::ModeRead));
    EXPECT_EQ(KlyOverlayFile::Kind, f.get()->implementationKind());
    // Refused because the holder is still open; after close the same path succeeds.
    EXPECT_FALSE(f.open(at("disk.bin"), KlyFileImpl::ModeRead));
    char buffer[8];
    EXPECT_EQ(5u, f.read(buffer, 8));
    EXPECT_EQ("image", std::string(buffer, 5));
    f.close();
    EXPECT_EQ(nullptr, f.get());
    EXPECT_EQ(Error, f.read(buffer, 8));

    ASSERT_TRUE(f.open(at("disk.bin"), KlyFileImpl::ModeRead));
    EXPECT_EQ(KlyFilePD::Kind, f.get()->implementationKind());
    f.close();
    // Directories (on disk or in the image) are not files.
    fs::create_directories(m_dir / "diskdir");
    EXPECT_FALSE(f.open(at("diskdir"), KlyFileImpl::ModeRead));
    EXPECT_FALSE(f.open(at("imagedir"), KlyFileImpl::ModeRead));
    EXPECT_FALSE(f.open(at("missing"), KlyFileImpl::ModeRead));
    // A failed open must not leave an implementation object behind.
    EXPECT_EQ(nullptr, f.get());
}

TEST_F(FileTest, FileStreamsReportErrorCodes)
{
    // The constructor just stores the name and mode, so the calls before open report Failed, and
    // the missing file shows up at open.
    io::File never(atText("never").c_str(), KlyFileImpl::ModeRead);
    char buffer[16];
    unsigned n = 99;
    EXPECT_EQ(io::Failed, never.read(buffer, 4, &n));
    EXPECT_EQ(io::Failed, never.write("x", 1, &n));
    EXPECT_EQ(io::Failed, never.seek(0, io::SeekBegin));
    EXPECT_EQ(io::CannotOpenFile, never.open());
    EXPECT_STREQ(atText("never").c_str(), never.name().getUTF8());

    io::File out(kly::container::String(atText("s.bin").c_str()),
                 KlyFileImpl::ModeWrite | KlyFileImpl::ModeCreate | KlyFileImpl::ModeTruncate);
    ASSERT_EQ(io::Success, out.open());
    // The refused second open does not disturb the stream: the write after it succeeds.
    EXPECT_EQ(io::CannotOpenFile, out.open());
    EXPECT_EQ(io::Success, out.write("abcdef", 6, &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ(6u, out.tell());
    // The position, 6, equals the file's size after the write.
    EXPECT_TRUE(out.eof());
    EXPECT_EQ(io::Success, out.close());
    EXPECT_EQ(0u, out.tell());

    io::File in(atText("s.bin").c_str(), KlyFileImpl::ModeRead);
    ASSERT_EQ(io::Success, in.open());
    EXPECT_EQ(io::Success, in.read(buffer, 2, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(io::Success, in.seek(1, io::SeekCurrent));
    EXPECT_EQ(3u, in.tell());
    // The count pointer may be null. Three bytes remain from position 3, so the stream reaches its
    // end.
    EXPECT_EQ(io::Success, in.read(buffer, 16, nullptr));
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(io::Success, in.seek(-2, io::SeekEnd));
    EXPECT_EQ(4u, in.tell());
    EXPECT_EQ(io::Success, in.read(buffer, 16, &n));
    EXPECT_EQ("ef", std::string(buffer, n));
    EXPECT_EQ(io::Success, in.seek(1, io::SeekBegin));
    EXPECT_EQ(1u, in.tell());
    // A seek the file refuses is reported and leaves the position alone.
    EXPECT_EQ(io::Failed, in.seek(-5, io::SeekCurrent));
    EXPECT_EQ(1u, in.tell());
    // The cast makes an origin outside the enum, which is answered with its own code rather than
    // Failed.
    EXPECT_EQ(io::InvalidPosition, in.seek(0, static_cast<io::SeekPos>(3)));
    EXPECT_EQ(1u, in.tell());
    EXPECT_EQ(io::Failed, in.write("x", 1, &n));
}

TEST_F(FileTest, FileStreamsReadOverlayFiles)
{
    mount("stream.bin", "image data");
    io::File in(atText("stream.bin").c_str(), KlyFileImpl::ModeRead);
    ASSERT_EQ(io::Success, in.open());
    char buffer[16];
    unsigned n = 0;
    // Skips "image " so that the remaining 4 of the 10 bytes are "data".
    EXPECT_EQ(io::Success, in.seek(6, io::SeekBegin));
    EXPECT_EQ(io::Success, in.read(buffer, 16, &n));
    EXPECT_EQ("data", std::string(buffer, n));
    EXPECT_TRUE(in.eof());
    // 10 - 11 lies before the start, so the seek fails and the position stays at 10.
    EXPECT_EQ(io::Failed, in.seek(-11, io::SeekEnd));
    EXPECT_EQ(10u, in.tell());
    EXPECT_EQ(io::Failed, in.write("x", 1, &n));
}

TEST(MemoryStreamTest, GrowsSeeksAndReads)
{
    io::Memory m;
    EXPECT_STREQ("MemoryIO", m.name().getUTF8());
    unsigned n = 0;
    EXPECT_EQ(io::Failed, m.write("x", 1, &n));
    ASSERT_EQ(io::Success, m.open());
    EXPECT_EQ(io::Failed, m.open());
    EXPECT_EQ(16384u, m.capacity());
    // More than the first block of 16384 holds; the growth goes to the next whole step, 32768, not
    // to 20000.
    std::vector<char> big(20000, 'b');
    EXPECT_EQ(io::Success, m.write(big.data(), 20000, &n));
    EXPECT_EQ(20000u, n);
    EXPECT_EQ(32768u, m.capacity());
    EXPECT_EQ(io::Success, m.seek(0, io::SeekBegin));
    // Written over the start, so the position becomes 5 while the size stays 20000.
    EXPECT_EQ(io::Success, m.write("hello", 5, &n));
    EXPECT_EQ(20000u, m.size());
    EXPECT_EQ(5u, m.tell());
    // Counted backwards from the end: 20000 - 5 = 19995.
    EXPECT_EQ(io::Success, m.seek(5, io::SeekEnd));
    EXPECT_EQ(19995u, m.tell());
    EXPECT_EQ(io::InvalidPosition, m.seek(0, static_cast<io::SeekPos>(3)));
    // Positions outside [0, size] are refused.
    EXPECT_EQ(io::InvalidPosition, m.seek(20001, io::SeekBegin));
    EXPECT_EQ(io::InvalidPosition, m.seek(-1, io::SeekBegin));
    // Minus a negative offset goes past the end, to 20006; the next line gives -1, and 19995 + 6
    // gives 20001.
    EXPECT_EQ(io::InvalidPosition, m.seek(-6, io::SeekEnd));
    EXPECT_EQ(io::InvalidPosition, m.seek(20001, io::SeekEnd));
    EXPECT_EQ(io::InvalidPosition, m.seek(6, io::SeekCurrent));
    EXPECT_EQ(19995u, m.tell());
    // Returns exactly to 0, the lowest position allowed, to read back the overwritten bytes.
    EXPECT_EQ(io::Success, m.seek(-19995, io::SeekCurrent));
    char buffer[8];
    EXPECT_EQ(io::Success, m.read(buffer, 5, &n));
    EXPECT_EQ("hello", std::string(buffer, n));
    EXPECT_EQ(io::Success, m.seek(0, io::SeekEnd));
    EXPECT_TRUE(m.eof());
    EXPECT_EQ(io::Success, m.read(buffer, 8, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(io::Success, m.close());
    EXPECT_EQ(io::Failed, m.read(buffer, 1, &n));
    // A memory stream can be opened again.
    EXPECT_EQ(io::Success, m.open());
    // The new buffer starts empty; nothing of the old content counts.
    EXPECT_EQ(0u, m.size());
}

TEST(MemoryStreamTest, AFailedGrowthKeepsTheData)
{
    io::Memory m(kly::container::String("named"));
    EXPECT_STREQ("named", m.name().getUTF8());
    {
        // Makes the allocation in open fail. The block ends the guard's life, so that the open
        // after it can succeed.
        klytest::FailAfter fail(0);
        EXPECT_EQ(io::OutOfMemory, m.open());
    }
    ASSERT_EQ(io::Success, m.open());
    // Fills the first block to the last byte, so that writing a single byte more has to grow the
    // buffer.
    std::vector<char> data(16384, 'd');
    unsigned n = 0;
    ASSERT_EQ(io::Success, m.write(data.data(), 16384, &n));
    {
        klytest::FailAfter fail(0);
        EXPECT_EQ(io::OutOfMemory, m.write("x", 1, &n));
    }
    EXPECT_EQ(16384u, m.size());
    EXPECT_EQ(16384u, m.tell());
    ASSERT_NE(nullptr, m.data());
    EXPECT_EQ(std::string(16384, 'd'), std::string(reinterpret_cast<char const*>(m.data()), m.size()));
    // The same write succeeds once memory is available, and continues after the 16384 bytes kept
    // from before.
    EXPECT_EQ(io::Success, m.write("x", 1, &n));
    EXPECT_EQ(16385u, m.size());
}

TEST(MemoryStreamTest, PositionsNeverWrapAround)
{
    io::Memory m;
    ASSERT_EQ(io::Success, m.open());
    unsigned n = 0;
    EXPECT_EQ(io::Success, m.write("abc", 3, &n));
    // A count that would carry the position past 32 bits.
    EXPECT_EQ(io::OutOfMemory, m.write("abc", 0xFFFFFFFFu, &n));
    EXPECT_EQ(3u, m.size());
    EXPECT_EQ(3u, m.tell());
    // A null source is refused when there is something to copy; here the count is 1.
    EXPECT_EQ(io::InvalidPosition, m.write(nullptr, 1, &n));
}
