/*
 * Tests KlyFilePD and KlyRomMappedFile on real files: close-on-exec descriptors, mode zero
 * refusing writes, and the permissions of a newly created file. The fixture gives each test an
 * empty directory named after it and removes it afterwards; make fills a file there and returns
 * its path. descriptorsOn finds the descriptors open on such a path through /proc/self/fd.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/KlyRomMappedFile.h"
#include "path/KlyPath.h"
#include "pd/KlyFilePD.h"

namespace fs = std::filesystem;

namespace {

// The descriptors of this process that are open on path.
std::vector<int> descriptorsOn(std::string const& path)
{
    std::vector<int> out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return out;
    while (struct dirent* e = readdir(dir))
    {
        int fd = std::atoi(e->d_name);
        // The listing also holds the descriptor that opendir itself uses; it is gone after
        // closedir, so it is left out.
        if (e->d_name[0] == '.' || fd == dirfd(dir))
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        // readlink adds no terminator, so the text is built from its count.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            out.push_back(fd);
    }
    closedir(dir);
    return out;
}

class FilePDPosixTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() /
                (std::string("klyfilepd_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The links under /proc/self/fd name resolved paths, so descriptorsOn would miss a file
        // reached through a symbolic link. canonical needs an existing path, hence the call after
        // the directory is made.
        m_dir = fs::canonical(m_dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string make(char const* name, std::string const& content)
    {
        std::ofstream out(m_dir / name, std::ios::binary);
        out << content;
        return (m_dir / name).string();
    }
    fs::path m_dir;
};

} // namespace

TEST_F(FilePDPosixTest, DescriptorsAreCloseOnExec)
{
    std::string path = make("cloexec.bin", "data");
    KlyFilePD file(path.c_str(), KlyFileImpl::ModeRead);
    ASSERT_TRUE(file.isReady());
    KlyRomMappedFile mapped(path.c_str());
    ASSERT_TRUE(mapped.isReady());
    std::vector<int> fds = descriptorsOn(path);
    // One descriptor comes from the file object and one from the mapping.
    ASSERT_EQ(2u, fds.size());
    for (int fd : fds)
        EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST_F(FilePDPosixTest, ModeZeroReadsAndRefusesWrites)
{
    std::string path = make("ro.bin", "readable");
    KlyFilePD file(path.c_str(), 0);
    ASSERT_TRUE(file.isReady());
    char buffer[16];
    EXPECT_EQ(8u, file.read(buffer, sizeof(buffer)));
    EXPECT_EQ(KlyFileImpl::Error, file.write("x", 1));
}

TEST_F(FilePDPosixTest, NewFilesGetGroupPermissions)
{
    // With a mask of 022 a file created as 0660 would end up as 0640; a mask of 0 lets the
    // requested bits through.
    mode_t old = umask(0);
    std::string path = (m_dir / "perm.bin").string();
    {
        KlyFilePD file(path.c_str(), 14);
        ASSERT_TRUE(file.isReady());
        EXPECT_EQ(2u, file.write("ok", 2));
    }
    umask(old);
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write,
              fs::status(path).permissions());
}
