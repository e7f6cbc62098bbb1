/*
 * Checks how romfs images are read from memory and how several mounted images act together as
 * overlays. Most tests build an image with RomFSWriter, mount it as a KlyRomFS and ask for files
 * and listings through the helpers fileText(), list() and names(); the damage tests change or cut
 * the bytes before mounting. File data is handed out in place, so the byte vector has to outlive
 * the mount and is declared before it. The overlay tests go through KlyPath, KlyPathRange and
 * KlyRomMappedFile instead, which find the images in a process-wide list that the fixture clears
 * after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "io/KlyRomMappedFile.h"
#include "path/KlyPath.h"
#include "romfs/KlyRomFS.h"

#if defined(KLY_HAVE_GENROMFS_IMAGES)
#include "romfs_genromfs_images.h"
#endif

using kly::container::String;
using klytest::RomFSWriter;

namespace {

// The root of the normalised path, which an image's root directory stands for.
KlyPath imageRoot()
{
#if defined(_WIN32)
    return KlyPath("C:");
#else
    return KlyPath("/");
#endif
}

KlyPath inImage(char const* relative)
{
    return KlyPath(imageRoot(), relative);
}

std::string fileText(KlyRomFS const& fs, char const* relative)
{
    // Starts at an odd value so that a getFile() that returned data without setting the size would
    // show up as a wrong text.
    unsigned size = 12345;
    unsigned char const* data = fs.getFile(inImage(relative), &size);
    if (data == nullptr)
        return "<none>";
    // The length is passed because file data in an image need not end with a zero byte.
    return std::string(reinterpret_cast<char const*>(data), size);
}

// Names of a listing; stops after `limit` entries so a broken range shows as
// a failure instead of a hang.
std::set<std::string> names(KlyFSPathRange& range, unsigned limit = 1000)
{
    // A set makes the comparison independent of the order in which entries are listed.
    std::set<std::string> out;
    for (unsigned i = 0; range.isValid() && i < limit; ++i, range.popFront())
    {
        EXPECT_FALSE(range.empty());
        out.insert(range.front().getUTF8());
    }
    // Also fails when the loop stopped at the limit, since the range then still has entries.
    EXPECT_TRUE(range.empty());
    return out;
}

// opendir() has to give a range even for a missing path or a file, only an empty one, so a null
// result counts as a failure here.
std::set<std::string> list(KlyRomFS const& fs, char const* relative, char const* pattern = "")
{
    kly::UniquePtr<KlyFSPathRange> range = fs.opendir(inImage(relative), String(pattern));
    EXPECT_TRUE(static_cast<bool>(range));
    if (!range)
        return {};
    return names(*range);
}

// The same for the range over paths, which merges the listings of the mounted overlays; its loop
// is driven by empty() alone.
std::set<std::string> list(KlyPathRange& range, unsigned limit = 1000)
{
    std::set<std::string> out;
    for (unsigned i = 0; !range.empty() && i < limit; ++i, range.popFront())
        out.insert(range.front().getUTF8());
    EXPECT_TRUE(range.empty());
    return out;
}

// Removes every overlay when a test ends.
class RomFSTest : public ::testing::Test
{
protected:
    // The list is shared by the whole process, so an overlay left in it would change the lookups
    // of the next test.
    void TearDown() override { kly_osal_fs_clear_overlay(); }
};

// A small image that the damage cases start from:
//   dir/file.txt "payload", dir/link -> dir/file.txt, last.txt "tail"
struct BaseImage
{
    // Kept next to the bytes because the damage cases ask it where a header lies.
    RomFSWriter writer;
    std::vector<std::uint8_t> bytes;
    BaseImage()
    {
        writer.addFile("dir/file.txt", "payload");
        writer.addHardLink("dir/link", "dir/file.txt");
        writer.addFile("last.txt", "tail");
        bytes = writer.build();
    }
    // Offset of an entry's header from the start of the image. In that header the tests use the
    // next link with the type in its low bits at +0, the link target or first directory entry at
    // +4, the file size at +8 and the name at +16.
    std::uint32_t at(char const* path) const { return writer.headerOffset(path); }
};

} // namespace

TEST_F(RomFSTest, RejectsImagesWithoutTheMagicOrTooSmall)
{
    BaseImage base;
    KlyRomFS fs;
    EXPECT_FALSE(fs.open(nullptr, 100));
    // One byte less than the 16 bytes that come before the volume name.
    EXPECT_FALSE(fs.open(base.bytes.data(), 15));
    std::vector<std::uint8_t> wrong = base.bytes;
    // Changes the last of the eight magic bytes, so a check that compared fewer of them would let
    // the image through.
    wrong[7] = 'x';
    EXPECT_FALSE(fs.open(wrong.data(), static_cast<unsigned>(wrong.size())));
    EXPECT_FALSE(fs.isReady());
    // Lookups on a file system that is not ready answer false instead of reading the refused
    // image.
    EXPECT_FALSE(fs.isExisting(inImage("last.txt")));
    // A failed open must leave the object usable for a later one.
    EXPECT_TRUE(fs.open(base.bytes.data(), static_cast<unsigned>(base.bytes.size())));
    EXPECT_TRUE(fs.isReady());
    fs.close();
    EXPECT_FALSE(fs.isReady());
    EXPECT_FALSE(fs.isExisting(inImage("last.txt")));
}

#if defined(KLY_HAVE_GENROMFS_IMAGES)

TEST_F(RomFSTest, ResolvesTheEntriesOfAGenromfsImage)
{
    KlyRomFS fs(kGenromfsTree, kGenromfsTreeSize);
    ASSERT_TRUE(fs.isReady());

    struct Case
    {
        char const* path;
        bool exists;
        bool file;
        bool directory;
        char const* content;
    };
    Case const cases[] = {
        {"", true, false, true, "<none>"},
        {"a.txt", true, true, false, "alpha\n"},
        // genromfs stores one of the two names as a hard link to the other.
        {"models/alias.txt", true, true, false, "alpha\n"},
        {"models", true, false, true, "<none>"},
        {"models/x.bin", true, true, false, "model-x"},
        {"models/sub/deep.txt", true, true, false, "line one\r\nline two\n"},
        {"empty.bin", true, true, false, ""},
        {"emptydir", true, false, true, "<none>"},
        {"images/.png", true, true, false, "png-dot"},
        // A symbolic link is never matched.
        {"sym", false, false, false, "<none>"},
        {"missing", false, false, false, "<none>"},
        {"models/missing.bin", false, false, false, "<none>"},
        // A file in the middle of a path ends the lookup.
        {"a.txt/x", false, false, false, "<none>"},
        {"models/x.bin/sub", false, false, false, "<none>"},
        // Names compare byte for byte.
        {"A.TXT", false, false, false, "<none>"},
        {"a.tx", false, false, false, "<none>"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.path);
        KlyPath p = inImage(c.path);
        EXPECT_EQ(c.exists, fs.isExisting(p));
        EXPECT_EQ(c.file, fs.isFile(p));
        EXPECT_EQ(c.directory, fs.isDirectory(p));
        EXPECT_EQ(c.content, fileText(fs, c.path));
    }
    // The image really holds a hard link: one of the two names is a header
    // of type 0 whose spec info leads to the other.
    unsigned links = 0;
    // Headers lie on 16-byte boundaries, and the first 32 bytes belong to the image header and its
    // volume name. The upper bound leaves room for the header fields and one block of name, which
    // covers the reads in the loop.
    for (unsigned off = 32; off + 32 <= kGenromfsTreeSize; off += 16)
    {
        char const* name = reinterpret_cast<char const*>(kGenromfsTree + off + 16);
        // The lengths 6 and 10 include the terminator, so a longer name that only starts with one
        // of these does not count.
        bool candidate = std::strncmp(name, "a.txt", 6) == 0 || std::strncmp(name, "alias.txt", 10) == 0;
        // Numbers in the image are stored with the high byte first: the bytes 00 00 01 20 give
        // 0x120, or 288.
        unsigned spec = (unsigned(kGenromfsTree[off + 4]) << 24) | (unsigned(kGenromfsTree[off + 5]) << 16) |
                        (unsigned(kGenromfsTree[off + 6]) << 8) | kGenromfsTree[off + 7];
        // The low three bits of the first word hold the entry type, and 0 is a hard link.
        if (candidate && (kGenromfsTree[off + 3] & 7) == 0 && spec != 0)
            ++links;
    }
    EXPECT_EQ(1u, links);
    // Equal pointers show that the link leads to the one stored copy of the data.
    EXPECT_EQ(fs.getFile(inImage("a.txt"), nullptr), fs.getFile(inImage("models/alias.txt"), nullptr));

    unsigned size = 77;
    // A directory has no data, and the size is set to 0 even though the call returns null.
    EXPECT_EQ(nullptr, fs.getFile(inImage("models"), &size));
    EXPECT_EQ(0u, size);
    // The file's bytes are handed out in place.
    unsigned char const* data = fs.getFile(inImage("a.txt"), nullptr);
    EXPECT_GE(data, kGenromfsTree);
    EXPECT_LT(data, kGenromfsTree + kGenromfsTreeSize);
}

TEST_F(RomFSTest, ListsAGenromfsImage)
{
    KlyRomFS fs(kGenromfsTree, kGenromfsTreeSize);
    ASSERT_TRUE(fs.isReady());
    // The symbolic link is listed by name although lookups do not match it.
    EXPECT_EQ((std::set<std::string>{"a.txt", "empty.bin", "emptydir", "images", "models", "sym"}),
              list(fs, ""));
    EXPECT_EQ((std::set<std::string>{"alias.txt", "sub", "x.bin"}), list(fs, "models"));
    EXPECT_TRUE(list(fs, "emptydir").empty());
    EXPECT_TRUE(list(fs, "emptydir", "*").empty());
    EXPECT_TRUE(list(fs, "missing").empty());
    EXPECT_TRUE(list(fs, "a.txt").empty());
    // The directory also holds ".png", which is left out because the star needs at least one
    // character before the dot.
    EXPECT_EQ((std::set<std::string>{"a.png"}), list(fs, "images", "*.png"));
    EXPECT_EQ((std::set<std::string>{"abc"}), list(fs, "images", "a?c"));
    // At the end of a pattern the star may stand for nothing, so "abc" itself matches.
    EXPECT_EQ((std::set<std::string>{"abc"}), list(fs, "images", "abc*"));
}

TEST_F(RomFSTest, SkipsAVolumeNameOfSixteenCharactersInTwoBlocks)
{
    KlyRomFS fs(kGenromfsVolume16, kGenromfsVolume16Size);
    // The name and its terminator take 17 bytes and so fill 32; a reader that skipped only 16
    // would look for the first header in the middle of the name.
    ASSERT_TRUE(fs.isReady());
    EXPECT_EQ("sixteen", fileText(fs, "only.txt"));
}

#endif

TEST_F(RomFSTest, VolumeNamesTakeWholeBlocks)
{
    // 15 characters and the terminator fill one block, 16 need two.
    for (std::string volume : {std::string(""), std::string(15, 'v'), std::string(16, 'v'), std::string(31, 'v')})
    {
        SCOPED_TRACE(volume.size());
        RomFSWriter w(volume);
        w.addFile("f", "data");
        std::vector<std::uint8_t> image = w.build();
        // Adding 16 and clearing the low four bits rounds the length plus its terminator up to
        // whole blocks. For 15 characters, 31 becomes 16 and the first header lies at 32; for 16
        // characters, 32 stays 32 and it lies at 48.
        EXPECT_EQ(16u + ((volume.size() + 16) & ~15u), w.headerOffset(""));
        KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
        ASSERT_TRUE(fs.isReady());
        EXPECT_EQ("data", fileText(fs, "f"));
    }
}

TEST_F(RomFSTest, FollowsHardLinksToFilesAndDirectories)
{
    RomFSWriter w;
    w.addFile("data/real.bin", "real");
    w.addHardLink("data/one", "data/real.bin");
    // A link to a link, so the lookup has to follow two steps to reach the data.
    w.addHardLink("data/two", "data/one");
    w.addDirectory("tree/leaf");
    w.addFile("tree/leaf/x", "x");
    // A directory can be linked too, and the lookup below has to continue through the link in the
    // middle of a path.
    w.addHardLink("linkdir", "tree");
    std::vector<std::uint8_t> image = w.build();
    KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
    ASSERT_TRUE(fs.isReady());
    EXPECT_EQ("real", fileText(fs, "data/one"));
    EXPECT_EQ("real", fileText(fs, "data/two"));
    EXPECT_TRUE(fs.isDirectory(inImage("linkdir")));
    EXPECT_EQ("x", fileText(fs, "linkdir/leaf/x"));
    EXPECT_EQ((std::set<std::string>{"leaf"}), list(fs, "linkdir"));
}

TEST_F(RomFSTest, MatchesPatternsWithoutBacktracking)
{
    struct Case
    {
        char const* pattern;
        char const* name;
        bool match;
    };
    // A star stops at the first place where the character after it fits and does not try a later
    // one. With "a*c" and "abcbc" it takes the first "b", the "c" matches, and the remaining "bc"
    // makes the match fail. In the same way "*.png" stops at the first dot of "a.b.png".
    Case const cases[] = {
        {"*.png", "a.png", true},    {"*.png", "a.b.png", false}, {"*.png", ".png", false},
        {"*.png", "ab.png", true},   {"a?c", "abc", true},        {"a?c", "ac", false},
        {"abc*", "abc", true},       {"abc*", "abcd", true},      {"abc", "abcd", false},
        {"abcd", "abc", false},      {"*", "x", true},            {"**", "x", true},
        {"", "", true},              {"", "a", false},
        {"?", "", false},            {"a*c", "abbbc", true},      {"a*c", "abcbc", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.match, KlyRomFS::matchPattern(c.pattern, c.name)) << c.pattern << " / " << c.name;
}

TEST_F(RomFSTest, DamagedImagesAnswerNotFound)
{
    // apply() gets the intact base for looking up offsets and a separate copy of the bytes to
    // damage.
    struct Damage
    {
        char const* what;
        std::function<void(BaseImage&, std::vector<std::uint8_t>&)> apply;
        // Paths that must not resolve afterwards.
        std::vector<char const*> gone;
    };
    // Aligned to 16 like a real header offset, but adding the 32 bytes of a header wraps to 0x10
    // in 32 bits, so a bounds check that adds first would accept it.
    std::uint32_t const wrapped = 0xFFFFFFF0u;
    std::vector<Damage> const damages = {
        {"next link wraps around",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) { RomFSWriter::setNext(i, b.at(""), wrapped); },
         {"dir/file.txt", "last.txt"}},
        {"directory's first entry wraps around",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) { RomFSWriter::write32(i, b.at("dir") + 4, wrapped); },
         {"dir/file.txt", "dir/link"}},
        {"directory's first entry lies just before the end",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             // Rounds the size minus 8 down to a boundary. In an image of 256 bytes this gives
             // 240, which is inside the image but leaves 16 bytes where a header with its name
             // needs 32.
             RomFSWriter::write32(i, b.at("dir") + 4, static_cast<std::uint32_t>(i.size() - 16 + 8) & ~15u);
         },
         {"dir/file.txt"}},
        {"hard link points past the end",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             RomFSWriter::write32(i, b.at("dir/link") + 4, static_cast<std::uint32_t>(i.size() + 16));
         },
         {"dir/link"}},
        {"hard link points at itself",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) { RomFSWriter::write32(i, b.at("dir/link") + 4, b.at("dir/link")); },
         {"dir/link"}},
        {"two hard links point at each other",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             // Turn the file into a link back to the link.
             std::uint32_t file = b.at("dir/file.txt");
             // Replaces only the type in the low three bits and keeps the next link, so the
             // directory's chain of entries stays whole.
             RomFSWriter::write32(i, file, (RomFSWriter::read32(i, file) & ~7u) | RomFSWriter::HardLink);
             // dir/link already leads to this file, so the two now form a loop that the lookup has
             // to give up on.
             RomFSWriter::write32(i, file + 4, b.at("dir/link"));
         },
         {"dir/link", "dir/file.txt"}},
        {"next links form a cycle",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             // The last root entry leads back to the first.
             RomFSWriter::setNext(i, b.at("last.txt"), b.at(""));
         },
         {"missing", "dir/missing"}},
        {"an entry's next link points at itself",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) { RomFSWriter::setNext(i, b.at("dir"), b.at("dir")); },
         {"last.txt"}},
        {"file size runs past the end",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) { RomFSWriter::write32(i, b.at("last.txt") + 8, 0xFFFFFFFFu); },
         {}},
        {"file size one byte too large",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             std::uint32_t h = b.at("last.txt");
             // The data starts at h + 32, after 16 bytes of fields and one block of name, so the
             // bytes left from there are the largest size that fits. With 16 bytes left, 17 is
             // written. No path is listed as gone, because the test only asks that data handed out
             // stays inside the image.
             RomFSWriter::write32(i, h + 8, static_cast<std::uint32_t>(i.size() - (h + 32)) + 1);
         },
         {}},
        {"name runs to the end of the image",
         [&](BaseImage& b, std::vector<std::uint8_t>& i) {
             std::uint32_t h = b.at("last.txt");
             // Cuts the image eight bytes into the name. These are then filled with letters, so no
             // terminator is left and neither the old nor the new name may match.
             i.resize(h + 16 + 8);
             std::memset(i.data() + h + 16, 'l', 8);
         },
         {"last.txt", "llllllll"}},
    };
    for (Damage const& d : damages)
    {
        SCOPED_TRACE(d.what);
        // Built anew for each case, so one damage cannot carry over into the next.
        BaseImage base;
        std::vector<std::uint8_t> image = base.bytes;
        d.apply(base, image);
        KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
        for (char const* path : d.gone)
        {
            EXPECT_FALSE(fs.isExisting(inImage(path))) << path;
            EXPECT_EQ("<none>", fileText(fs, path)) << path;
        }
        // Files that are handed out lie inside the image; listings end.
        for (char const* path : {"dir/file.txt", "dir/link", "last.txt"})
        {
            unsigned size = 0;
            unsigned char const* data = fs.getFile(inImage(path), &size);
            if (data != nullptr)
            {
                EXPECT_GE(data, image.data());
                // Checks the end as well as the start, since a damaged size moves only the end.
                EXPECT_LE(data + size, image.data() + image.size());
            }
        }
        for (char const* dir : {"", "dir"})
        {
            kly::UniquePtr<KlyFSPathRange> range = fs.opendir(inImage(dir), String());
            ASSERT_TRUE(static_cast<bool>(range));
            // names() fails on a range that still has entries after 1000, so a cycle of next links
            // has to be noticed by the listing itself.
            names(*range);
        }
    }
}

TEST_F(RomFSTest, EveryTruncationIsReadSafely)
{
    BaseImage base;
    // Cut the image at every length: an image cut before its last header
    // loses that entry, and nothing is ever read past the cut.
    for (std::size_t n = 0; n <= base.bytes.size(); ++n)
    {
        // A copy of just n bytes, rather than a smaller size given for the full image, lets a
        // memory checker notice a read past the cut.
        std::vector<std::uint8_t> image(base.bytes.begin(), base.bytes.begin() + n);
        KlyRomFS fs(image.empty() ? nullptr : image.data(), static_cast<unsigned>(n));
        // Below 48 bytes the mount must fail. From there on readiness is left open, and the checks
        // that follow have to hold either way.
        if (n < 48)
        {
            EXPECT_FALSE(fs.isReady()) << n;
        }
        for (char const* path : {"", "dir", "dir/file.txt", "dir/link", "last.txt"})
        {
            unsigned size = 0;
            unsigned char const* data = fs.getFile(inImage(path), &size);
            if (data != nullptr)
            {
                EXPECT_LE(data + size, image.data() + n) << n << " " << path;
            }
            kly::UniquePtr<KlyFSPathRange> range = fs.opendir(inImage(path), String());
            ASSERT_TRUE(static_cast<bool>(range));
            names(*range);
        }
        // "tail" ends 36 bytes after its header.
        char const* expected = n < base.at("last.txt") + 36u ? "<none>" : "tail";
        // The 36 bytes are 16 of header fields, 16 of name and 4 of data. With a header at 192, a
        // cut at 227 loses the file and one at 228 still has all of it.
        EXPECT_EQ(expected, fileText(fs, "last.txt")) << n;
    }
    KlyRomFS whole(base.bytes.data(), static_cast<unsigned>(base.bytes.size()));
    EXPECT_EQ("tail", fileText(whole, "last.txt"));
}

TEST_F(RomFSTest, UnterminatedVolumeNameIsRefused)
{
    // After the magic every byte is a letter, so the search for the end of the volume name has to
    // stop at the end of the image.
    std::vector<std::uint8_t> image(64, 'v');
    std::memcpy(image.data(), "-rom1fs-", 8);
    KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
    EXPECT_FALSE(fs.isReady());
}

TEST_F(RomFSTest, OverlayListKeepsEachOverlayOnceNewestFirst)
{
    BaseImage base;
    KlyRomFS a(base.bytes.data(), static_cast<unsigned>(base.bytes.size()));
    KlyRomFS b(base.bytes.data(), static_cast<unsigned>(base.bytes.size()));
    EXPECT_EQ(nullptr, kly_osal_fs_get_overlay());
    kly_osal_fs_add_overlay(&a);
    kly_osal_fs_add_overlay(&b);
    // Adding an overlay that is already listed changes nothing: it is not moved to the front, so b
    // stays first with a behind it.
    kly_osal_fs_add_overlay(&a);
    EXPECT_EQ(&b, kly_osal_fs_get_overlay());
    EXPECT_EQ(&a, b.getNext());
    EXPECT_EQ(nullptr, a.getNext());
    EXPECT_TRUE(kly_osal_fs_del_overlay(&b));
    // The result tells whether the overlay was in the list, so a second removal answers false.
    EXPECT_FALSE(kly_osal_fs_del_overlay(&b));
    EXPECT_EQ(nullptr, b.getNext());
    EXPECT_EQ(&a, kly_osal_fs_get_overlay());
    {
        // An overlay that is destroyed leaves the list.
        KlyRomFS scoped(base.bytes.data(), static_cast<unsigned>(base.bytes.size()));
        kly_osal_fs_add_overlay(&scoped);
        EXPECT_EQ(&scoped, kly_osal_fs_get_overlay());
    }
    EXPECT_EQ(&a, kly_osal_fs_get_overlay());
    kly_osal_fs_add_overlay(&b);
    // Clearing only unlinks the overlays; both objects still exist and their next pointers are
    // reset.
    kly_osal_fs_clear_overlay();
    EXPECT_EQ(nullptr, kly_osal_fs_get_overlay());
    EXPECT_EQ(nullptr, b.getNext());
    EXPECT_EQ(nullptr, a.getNext());
}

TEST_F(RomFSTest, TheImageAddedLastWins)
{
    RomFSWriter w1;
    w1.addFile("m/x.bin", "first");
    w1.addFile("m/only1", "1");
    w1.addFile("m/kind", "a file in the first image");
    std::vector<std::uint8_t> i1 = w1.build();
    RomFSWriter w2;
    w2.addFile("m/x.bin", "second");
    // The same path is a file in the first image and a directory in the second.
    w2.addDirectory("m/kind");
    std::vector<std::uint8_t> i2 = w2.build();
    KlyRomFS first(i1.data(), static_cast<unsigned>(i1.size()));
    KlyRomFS second(i2.data(), static_cast<unsigned>(i2.size()));
    kly_osal_fs_add_overlay(&first);
    kly_osal_fs_add_overlay(&second);

    KlyRomMappedFile x(inImage("m/x.bin"));
    ASSERT_TRUE(x.isReady());
    EXPECT_EQ("second", std::string(reinterpret_cast<char const*>(x.data()), x.size()));
    KlyRomMappedFile only(inImage("m/only1"));
    ASSERT_TRUE(only.isReady());
    EXPECT_EQ('1', only.data()[0]);
    // The first overlay that has the path decides alone.
    EXPECT_TRUE(inImage("m/kind").isDirectory());
    EXPECT_FALSE(inImage("m/kind").isFile());
    KlyRomMappedFile kind(inImage("m/kind"));
    // The directory in the newer image hides the file of the older one, so there is nothing to
    // map.
    EXPECT_FALSE(kind.isReady());

    // Taking the newer image out brings the older file back for mappings made from now on.
    ASSERT_TRUE(kly_osal_fs_del_overlay(&second));
    KlyRomMappedFile again(inImage("m/x.bin"));
    ASSERT_TRUE(again.isReady());
    EXPECT_EQ("first", std::string(reinterpret_cast<char const*>(again.data()), again.size()));
    KlyPathRange range(inImage("m"));
    EXPECT_EQ((std::set<std::string>{"kind", "only1", "x.bin"}), list(range));
}

TEST_F(RomFSTest, ListingsMergeImagesAndOnlyListEachNameOnce)
{
    RomFSWriter w1;
    w1.addFile("shared/both", "1");
    w1.addFile("shared/one", "1");
    w1.addDirectory("shared/emptied");
    w1.addFile("shared/img.png", "1");
    std::vector<std::uint8_t> i1 = w1.build();
    RomFSWriter w2;
    w2.addFile("shared/both", "2");
    w2.addFile("shared/two", "2");
    w2.addFile("shared/two.png", "2");
    std::vector<std::uint8_t> i2 = w2.build();
    KlyRomFS first(i1.data(), static_cast<unsigned>(i1.size()));
    KlyRomFS second(i2.data(), static_cast<unsigned>(i2.size()));
    kly_osal_fs_add_overlay(&first);
    kly_osal_fs_add_overlay(&second);

    KlyPathRange all(inImage("shared"));
    // "both" is in the two images and is expected as one entry; the other names come from one
    // image each.
    EXPECT_EQ((std::set<std::string>{"both", "emptied", "img.png", "one", "two", "two.png"}), list(all));
    KlyPathRange png(inImage("shared"), String("*.png"));
    // The pattern applies to both images, not just to the one added last.
    EXPECT_EQ((std::set<std::string>{"img.png", "two.png"}), list(png));
    KlyPathRange empty(inImage("shared/emptied"));
    EXPECT_TRUE(empty.empty());
    // front() may be called on an empty range and then gives a path without text.
    EXPECT_STREQ("", empty.front().getUTF8());
    // A path that names a file gives an empty range.
    KlyPathRange file(inImage("shared/both"));
    EXPECT_TRUE(file.empty());

    // Appending the range's current entry, and nothing for an empty range.
    KlyPathRange one(inImage("shared"), String("one"));
    KlyPath p = inImage("shared");
    // Appends the name the range stands on, so p becomes the path of the file "one".
    EXPECT_TRUE(p.toChild(one));
    EXPECT_TRUE(p.isFile());
    EXPECT_FALSE(p.toChild(empty));
}

TEST_F(RomFSTest, AllocationFailuresLeaveNothingBehind)
{
    RomFSWriter w;
    w.addFile("m/a.bin", "a");
    w.addFile("m/b.bin", "b");
    w.addDirectory("m/sub");
    std::vector<std::uint8_t> image = w.build();
    KlyRomFS fs(image.data(), static_cast<unsigned>(image.size()));
    kly_osal_fs_add_overlay(&fs);
    // Created before allocations start to fail, so each round begins with a complete path.
    KlyPath dir = inImage("m");
    // Every allocation of paths, listings and mappings fails in turn: the
    // operations answer less, but never crash or leak.
    for (long allowed = 0; allowed < 40; ++allowed)
    {
        SCOPED_TRACE(allowed);
        // Declared outside the inner block, so the path, range and mapping are destroyed before
        // the balance is read.
        klytest::MemoryBalance balance;
        {
            klytest::FailAfter fail(allowed);
            // The ".." makes the path go through normalisation, which adds its allocations to
            // those that can fail.
            KlyPath p(dir, "sub/../a.bin");
            p.isFile();
            KlyPathRange range(dir, String("*.bin"));
            for (unsigned i = 0; !range.empty() && i < 10; ++i)
                range.popFront();
            KlyRomMappedFile mapped(p);
            // The mapping may fail, but if it reports ready its content must be right.
            if (mapped.isReady())
            {
                EXPECT_EQ('a', mapped.data()[0]);
            }
        }
        EXPECT_EQ(0, balance.leaked());
    }
}
