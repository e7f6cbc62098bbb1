/*
 * Exercises KlyPath and KlyPathRange, first on text alone and then on a temporary directory. The
 * text tests compare normalised paths with literal results, in separate tables for Windows and the
 * device build because the root and the separator differ. The disk tests prepare files through
 * std::filesystem, act through KlyPath and check the outcome through std::filesystem again, so a
 * mistake in the path code can't confirm itself. Overlay tests also build a ROM image in memory
 * and mount it in the global overlay list, which the fixture empties after the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "KlyRomFSWriter.h"
#include "KlyTestMemory.h"
#include "path/KlyPath.h"
#include "pd/KlyPathPD.h"
#include "romfs/KlyRomFS.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

using kly::container::String;
namespace fs = std::filesystem;

namespace {

// The copy into std::string makes EXPECT_EQ compare characters; two plain char pointers would be
// compared by address.
std::string text(KlyPath const& p)
{
    return p.getString().getUTF8();
}

// Consumes the range. The set hides order and duplicates, so a test that cares about repeated
// names has to collect them itself. The limit of 1000 entries turns a walk that never ends into a
// failed comparison instead of a hang.
std::set<std::string> list(KlyPathRange& range)
{
    std::set<std::string> out;
    for (unsigned i = 0; !range.empty() && i < 1000; ++i, range.popFront())
        out.insert(range.front().getUTF8());
    return out;
}

// The parent directory must exist already. The stream closes on return, so the content is on disk
// before the caller queries it.
void writeFile(fs::path const& p, std::string const& content)
{
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// A fresh directory on disk for one test, removed afterwards.
class DiskPathTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's own name keeps the directories of different tests apart, for example
        // klypath_TestsTheDisk. Clearing it first discards what an aborted run left behind.
        std::string name = std::string("klypath_") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_dir = fs::temp_directory_path() / name;
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_base = KlyPath(m_dir.string().c_str());
    }
    void TearDown() override
    {
        // The overlay list is global and outlives the test; left filled, it would be asked first
        // by the path queries of later tests.
        kly_osal_fs_clear_overlay();
        // With an error code, a failed clean-up doesn't throw out of the teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // Names the same entry as disk() does, but through KlyPath; tests act on one and verify with
    // the other.
    KlyPath at(char const* relative) const { return KlyPath(m_base, relative); }
    fs::path disk(char const* relative) const { return m_dir / fs::path(relative); }

    fs::path m_dir;
    KlyPath m_base;
};

// The base directory that relative text is resolved against.
std::string baseDirectory()
{
    String s;
    KlyPathPD::getBaseDirectory(s);
    return s.getUTF8();
}

} // namespace

TEST(PathTest, NormalisesAbsoluteText)
{
    struct Case
    {
        char const* in;
        char const* out;
    };
#if defined(_WIN32)
    // An ".." cancels the nearest real component before it and stays when none is left. In the
    // last case the first ".." removes a, and the other two have nothing to cancel, which gives
    // C:\..\..\b. A name of three dots is an ordinary component.
    Case const cases[] = {
        {"C:/a/b/../c/./d", "C:\\a\\c\\d"},
        {"C:\\", "C:"},
        {"C:", "C:"},
        {"C:\\..\\x", "C:\\..\\x"},
        {"C:\\a\\..\\..\\x", "C:\\..\\x"},
        {"C:\\a\\\\\\b\\", "C:\\a\\b"},
        {"D:/x/..", "D:"},
        {"C:\\a\\...\\b", "C:\\a\\...\\b"},
        {"C:\\a\\b\\..\\..\\c", "C:\\c"},
        {"C:\\a\\..\\b\\..\\c", "C:\\c"},
        {"C:\\a\\..\\..\\..\\b", "C:\\..\\..\\b"},
    };
#else
    // The same rules with "/" as root: "/a/../.." first shrinks to "/" and then keeps the second
    // "..". Names that merely begin with dots, such as "..b", must survive.
    Case const cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/a/", "/a"},
        {"/a//b", "/a/b"},
        {"/./a", "/a"},
        {"/a/.", "/a"},
        {"/a/b/..", "/a"},
        {"/a/..", "/"},
        {"/../x", "/../x"},
        {"/a/../..", "/.."},
        {"/a/.../b", "/a/.../b"},
        {"/a/b/../../c", "/c"},
        {"/a/../b/../c", "/c"},
        {"/a/../../../b", "/../../b"},
        {"/a/..b/c", "/a/..b/c"},
    };
#endif
    for (Case const& c : cases)
        EXPECT_EQ(c.out, text(KlyPath(c.in))) << c.in;
}

TEST(PathTest, ResolvesRelativeTextAgainstTheBase)
{
#if defined(_WIN32)
    KlyPath base("C:\\data");
    // The "." and the empty component vanish and ".." cancels c, leaving a, b and d below the
    // base.
    EXPECT_EQ("C:\\data\\a\\b\\d", text(KlyPath(base, "a/./b//c/../d")));
    // A text that starts with a separator is relative as well.
    EXPECT_EQ("C:\\data\\x", text(KlyPath(base, "\\x")));
    EXPECT_EQ("D:\\y", text(KlyPath(base, "D:\\y")));
    // Going up may leave the parent: in C:\a\b\x\..\..\y the two ".." cancel x and then b.
    EXPECT_EQ("C:\\a\\y", text(KlyPath(KlyPath("C:\\a\\b"), "x\\..\\..\\y")));
#else
    KlyPath base("/data");
    EXPECT_EQ("/data/a/b/d", text(KlyPath(base, "a/./b//c/../d")));
    EXPECT_EQ("/a/y", text(KlyPath(KlyPath("/a/b"), "x/../../y")));
    // On the device build a leading separator makes the text absolute, so the base is ignored; on
    // Windows that takes a drive.
    EXPECT_EQ("/abs", text(KlyPath(base, "/abs")));
#endif
    // Without a parent: the executable's directory on Windows, the working
    // directory on the device build.
    std::string b = baseDirectory();
    // Stops here because the comparisons below say nothing when the base is empty.
    ASSERT_FALSE(b.empty());
#if defined(_WIN32)
    wchar_t module[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, module, MAX_PATH));
    std::string exe = fs::path(module).parent_path().string();
    EXPECT_EQ(exe, b);
#else
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(std::string(cwd), b);
#endif
    // The base is passed through KlyPath as well, so both sides are normalised before they are
    // compared.
    EXPECT_EQ(text(KlyPath(b.c_str())), text(KlyPath()));
    EXPECT_EQ(text(KlyPath(KlyPath(), "model/x.bin")), text(KlyPath("model/x.bin")));
    EXPECT_EQ(text(KlyPath()) + KlyPathPD::Separator + "model" + KlyPathPD::Separator + "x.bin",
              text(KlyPath("model/x.bin")));
}

TEST(PathTest, ChildrenAreAlwaysRelative)
{
#if defined(_WIN32)
    KlyPath p("C:\\a");
    // The constructor would take this text as absolute; toChild joins it instead, so "D:" becomes
    // a plain component in the middle of the path. The ".." that follows therefore removes just b.
    EXPECT_TRUE(p.toChild("D:\\b"));
    EXPECT_EQ("C:\\a\\D:\\b", text(p));
    p += "..";
    EXPECT_EQ("C:\\a\\D:", text(p));
    KlyPath root("C:");
    root += "..";
    EXPECT_EQ("C:\\..", text(root));
#else
    KlyPath p("/a");
    // Joining gives "/a//b", and the empty component between the separators is dropped.
    EXPECT_TRUE(p.toChild("/b"));
    EXPECT_EQ("/a/b", text(p));
    p += String("..");
    EXPECT_EQ("/a", text(p));
    KlyPath root("/");
    root += "..";
    EXPECT_EQ("/..", text(root));
#endif
    // A path appended to its own text.
    KlyPath self("x");
    std::string before = text(self);
    // The argument refers to the string that is being changed, so the append must not overwrite
    // its text before it has read the child.
    self += self.getString();
#if defined(_WIN32)
    EXPECT_EQ(before + "\\" + before, text(self));
#else
    // No separator is added to the expected text because the second copy begins with one: "/w/x"
    // appended to itself is "/w/x/w/x".
    EXPECT_EQ(before + before, text(self));
#endif
}

TEST(PathTest, SplitsAtTheLastSeparator)
{
    struct Case
    {
        char const* path;
        bool hasParent;
        char const* parent;
        char const* child;
    };
#if defined(_WIN32)
    Case const cases[] = {
        {"C:", false, "C:", ""},
        {"C:\\x", true, "C:", "x"},
        {"C:\\a\\b", true, "C:\\a", "b"},
        {"C:\\dir\\archive.tar.gz", true, "C:\\dir", "archive.tar.gz"},
    };
#else
    Case const cases[] = {
        {"/", false, "/", ""},
        {"/x", true, "/", "x"},
        {"/a/b", true, "/a", "b"},
        {"/dir/archive.tar.gz", true, "/dir", "archive.tar.gz"},
    };
#endif
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.path);
        KlyPath p(c.path);
        EXPECT_EQ(c.hasParent, p.hasParent());
        KlyPath parent;
        // The old content shows that the split overwrites its outputs even when the child is
        // empty, as it is for a root.
        String child("stale");
        p.splitChildName(parent, child);
        EXPECT_EQ(c.parent, text(parent));
        EXPECT_STREQ(c.child, child.getUTF8());
        // toParent changes the path, so it works on a copy; it must agree with splitChildName on
        // both the answer and the parent.
        KlyPath up(p);
        EXPECT_EQ(c.hasParent, up.toParent());
        EXPECT_EQ(c.parent, text(up));
    }
}

// Without memory for the working copy, toParent keeps the path and
// splitChildName gives nothing, instead of reading past an empty text.
TEST(PathTest, SplittingWithoutMemoryKeepsThePath)
{
#if defined(_WIN32)
    char const* start = "C:\\somewhere\\deep\\inside";
#else
    char const* start = "/somewhere/deep/inside";
#endif
    KlyPath p(start);
    KlyPath parent;
    String child("stale");
    {
        // All three objects are built before this block, so the failing allocations hit the two
        // calls under test and not the setup.
        klytest::FailAfter fail(0);
        EXPECT_FALSE(p.toParent());
        p.splitChildName(parent, child);
    }
    EXPECT_EQ(start, text(p));
    EXPECT_TRUE(child.isEmpty());
}

TEST(PathTest, SplitsNameAndExtension)
{
    struct Case
    {
        char const* child;
        char const* name;
        char const* extension;
    };
    // The dot belongs to neither part. "noext" and "trailing." both give an empty extension, so
    // code that joins the parts again can't tell whether there was a dot.
    Case const cases[] = {
        {"archive.tar.gz", "archive.tar", "gz"},
        {"noext", "noext", ""},
        {".hidden", "", "hidden"},
        {"trailing.", "trailing", ""},
    };
    KlyPath dir("dir");
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.child);
        KlyPath p(dir, c.child);
        KlyPath parent;
        String name;
        String extension("stale");
        p.splitChildNameExt(parent, name, extension);
        EXPECT_EQ(text(dir), text(parent));
        EXPECT_STREQ(c.name, name.getUTF8());
        EXPECT_STREQ(c.extension, extension.getUTF8());
    }
    // A root: no child, no extension.
#if defined(_WIN32)
    KlyPath root("C:");
#else
    KlyPath root("/");
#endif
    KlyPath parent;
    String name("stale");
    String extension("stale");
    root.splitChildNameExt(parent, name, extension);
    EXPECT_TRUE(name.isEmpty());
    EXPECT_TRUE(extension.isEmpty());
}

TEST(PathTest, CopiesAndAssignments)
{
    KlyPath a("first");
    KlyPath b(a);
    EXPECT_EQ(text(a), text(b));
    // Assigned text is resolved against the base directory, not against the path b held before.
    b = "second";
    EXPECT_EQ(text(KlyPath("second")), text(b));
    b = String("third/../fourth");
    EXPECT_EQ(text(KlyPath("fourth")), text(b));
    b = a;
    EXPECT_EQ(text(a), text(b));
    String out("stale");
    EXPECT_EQ(text(a), std::string(a.getString(out).getUTF8()));
    EXPECT_TRUE(a.isValid());
}

TEST_F(DiskPathTest, TestsTheDisk)
{
    writeFile(disk("file.txt"), "x");
    fs::create_directories(disk("sub"));
    EXPECT_TRUE(at("file.txt").isExisting());
    EXPECT_TRUE(at("file.txt").isFile());
    EXPECT_FALSE(at("file.txt").isDirectory());
    EXPECT_TRUE(at("sub").isDirectory());
    EXPECT_FALSE(at("sub").isFile());
    // A missing path answers false to all three questions, so a false isFile doesn't imply a
    // directory.
    EXPECT_FALSE(at("missing").isExisting());
    EXPECT_FALSE(at("missing").isFile());
    EXPECT_FALSE(at("missing").isDirectory());
}

TEST_F(DiskPathTest, MakesDirectoriesWithTheirParents)
{
    EXPECT_TRUE(at("a/b/c").mkdir());
    EXPECT_TRUE(fs::is_directory(disk("a/b/c")));
    // Repeating the call succeeds, because a directory that is already there is no failure.
    EXPECT_TRUE(at("a/b/c").mkdir());
    writeFile(disk("a/file"), "x");
    // The walk meets a/file, which exists but is no directory, and stops; the next check covers
    // the same conflict at the last component.
    EXPECT_FALSE(at("a/file/d").mkdir());
    EXPECT_FALSE(at("a/file").mkdir());
    EXPECT_FALSE(fs::exists(disk("a/file/d")));
}

TEST_F(DiskPathTest, RemovesFilesAndWholeTrees)
{
    EXPECT_TRUE(at("missing").remove());
    writeFile(disk("one.txt"), "1");
    EXPECT_TRUE(at("one.txt").remove());
    EXPECT_FALSE(fs::exists(disk("one.txt")));
    // Nested, non-empty directories require the contents to be deleted before the directory that
    // holds them.
    fs::create_directories(disk("tree/a/b"));
    writeFile(disk("tree/a/b/f1"), "1");
    writeFile(disk("tree/a/f2"), "2");
    writeFile(disk("tree/f3"), "3");
    EXPECT_TRUE(at("tree").remove());
    EXPECT_FALSE(fs::exists(disk("tree")));
}

TEST_F(DiskPathTest, RemovesADiskDirectoryThatAnOverlayShadows)
{
    fs::create_directories(disk("shadowed/inner"));
    writeFile(disk("shadowed/inner/f"), "disk");
    // An image that holds a file at the same path.
    std::string relative = text(m_base).substr(text(m_base).find(KlyPathPD::Separator) + 1);
    // Image names have no root and use '/', so the text after the first separator is converted:
    // C:\T\k becomes T/k, and /tmp/k becomes tmp/k.
    for (char& c : relative)
        if (c == '\\')
            c = '/';
    klytest::RomFSWriter w;
    w.addFile(relative + "/shadowed", "image");
    w.addFile(relative + "/imageonly", "image");
    // Declared before the overlay that receives its address, so the bytes are destroyed after it.
    std::vector<std::uint8_t> image = w.build();
    KlyRomFS overlay(image.data(), static_cast<unsigned>(image.size()));
    kly_osal_fs_add_overlay(&overlay);
    // The disk has a directory here, yet the image's file answers first. Removal must therefore
    // ask the platform what kind of entry it is; going by this answer, it would try to delete a
    // directory as a file.
    EXPECT_TRUE(at("shadowed").isFile());

    EXPECT_TRUE(at("shadowed").remove());
    EXPECT_FALSE(fs::exists(disk("shadowed")));
    // The image is read-only: what only the image holds cannot be removed.
    EXPECT_FALSE(at("imageonly").remove());
    EXPECT_TRUE(at("imageonly").isFile());
}

TEST_F(DiskPathTest, ListsADiskDirectory)
{
    writeFile(disk("a.txt"), "1");
    writeFile(disk("b.txt"), "1");
    writeFile(disk("c.bin"), "1");
    fs::create_directories(disk("d"));
    KlyPathRange all(m_base);
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt", "c.bin", "d"}), list(all));
    KlyPathRange txt(m_base, String("*.txt"));
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), list(txt));
    // Listing a file or a missing directory gives an empty range, not an error.
    KlyPathRange file(at("a.txt"));
    EXPECT_TRUE(file.empty());
    KlyPathRange missing(at("missing"));
    EXPECT_TRUE(missing.empty());
    KlyPathRange byText(String(text(m_base).c_str()), String("c*"));
    EXPECT_EQ((std::set<std::string>{"c.bin"}), list(byText));
}

TEST_F(DiskPathTest, MergesAnImageAndADiskFolder)
{
    writeFile(disk("both"), "disk");
    writeFile(disk("diskonly"), "disk");
    std::string relative = text(m_base).substr(text(m_base).find(KlyPathPD::Separator) + 1);
    for (char& c : relative)
        if (c == '\\')
            c = '/';
    klytest::RomFSWriter w;
    // In the image "both" is a directory: the image's answer wins.
    w.addFile(relative + "/both/inner", "image");
    // Only files are added to the image; imagedir exists because a file's path runs through it.
    w.addFile(relative + "/imageonly", "image");
    w.addFile(relative + "/imagedir/x", "image");
    std::vector<std::uint8_t> image = w.build();
    KlyRomFS overlay(image.data(), static_cast<unsigned>(image.size()));
    kly_osal_fs_add_overlay(&overlay);

    // Names go into a vector because a set would hide a duplicate. The image supplies three names
    // and the disk two, with "both" in common, so four must remain.
    KlyPathRange range(m_base);
    std::vector<std::string> names;
    for (; !range.empty(); range.popFront())
        names.push_back(range.front().getUTF8());
    EXPECT_EQ(4u, names.size());
    EXPECT_EQ((std::set<std::string>{"both", "diskonly", "imagedir", "imageonly"}),
              std::set<std::string>(names.begin(), names.end()));
    EXPECT_TRUE(at("both").isDirectory());
    EXPECT_FALSE(at("both").isFile());
    EXPECT_TRUE(at("diskonly").isFile());
    EXPECT_TRUE(at("imagedir").isDirectory());
    // This directory isn't on disk, so its entry can come from the image alone.
    KlyPathRange inImage(at("imagedir"));
    EXPECT_EQ((std::set<std::string>{"x"}), list(inImage));
}

#if !defined(_WIN32)
TEST_F(DiskPathTest, RemoveNeverFollowsSymbolicLinks)
{
    fs::create_directories(disk("outside"));
    writeFile(disk("outside/keep"), "keep");
    fs::create_directories(disk("tree"));
    // Both kinds of link inside the tree lead to outside; a removal that followed either would
    // destroy the file checked near the end.
    fs::create_directory_symlink(disk("outside"), disk("tree/dirlink"));
    fs::create_symlink(disk("outside/keep"), disk("tree/filelink"));
    fs::create_directory_symlink(disk("outside"), disk("toplink"));

    EXPECT_TRUE(at("tree").remove());
    EXPECT_FALSE(fs::exists(disk("tree")));
    EXPECT_TRUE(at("toplink").remove());
    // symlink_status looks at the link itself, whereas fs::exists would follow it and report on
    // the target.
    EXPECT_FALSE(fs::symlink_status(disk("toplink")).type() == fs::file_type::symlink);
    EXPECT_TRUE(fs::exists(disk("outside/keep")));
    // A dangling link is removed as well.
    fs::create_symlink(disk("nowhere"), disk("dangling"));
    // A path that exists nowhere also gives true, so the result alone doesn't prove that the link
    // was removed; the next check does.
    EXPECT_TRUE(at("dangling").remove());
    EXPECT_FALSE(fs::symlink_status(disk("dangling")).type() == fs::file_type::symlink);
}

TEST_F(DiskPathTest, ReadsTheExecutableDirectory)
{
    String dir;
    ASSERT_TRUE(KlyPathPD::getExecutableDirectory(dir));
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it. The count must be positive
    // before it serves as an index.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    EXPECT_EQ(fs::path(exe).parent_path().string(), std::string(dir.getUTF8()));
}
#endif
