// 64-bit file offsets and inode numbers on 32-bit targets too: without them
// readdir and stat fail (EOVERFLOW) on file systems with large inode
// numbers, and files over 2 GiB cannot be measured.
#define _FILE_OFFSET_BITS 64

#include "pd/KlyPathPD.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"

using kly::container::String;

namespace {

unsigned const kBufferStep = 4096;
// Largest text buffer tried for the executable's link or the working
// directory.
unsigned const kBufferLimit = 1024 * 1024;

// Sets out to the directory of the running program, taken from its /proc link. False on a failed
// allocation, an unreadable link or one longer than the largest buffer.
bool readExecutableLink(String& out)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/%i/exe", static_cast<int>(getpid()));
    for (unsigned size = kBufferStep; size <= kBufferLimit; size += kBufferStep)
    {
        char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(size));
        if (buffer == nullptr)
            return false;
        ssize_t n = readlink(link, buffer, size);
        if (n < 0)
        {
            KlyMemoryManager::freeMem(buffer);
            return false;
        }
        // readlink neither terminates the text nor reports that it was cut. A result of exactly
        // size bytes may be incomplete, so it is read again with a larger buffer; a shorter one
        // also leaves room for the 0.
        if (static_cast<size_t>(n) < size)
        {
            buffer[n] = 0;
            char* slash = strrchr(buffer, '/');
            // Cuts the program's name off: /opt/app/run becomes /opt/app, while /run keeps its
            // slash and becomes / instead of an empty text.
            if (slash != nullptr)
                *(slash == buffer ? slash + 1 : slash) = 0;
            bool ok = out.fromUTF8(buffer);
            KlyMemoryManager::freeMem(buffer);
            return ok && !out.isEmpty();
        }
        KlyMemoryManager::freeMem(buffer);
    }
    return false;
}

// Follows symbolic links, so a link counts as what it points to and a dangling one as not
// existing; removeAt looks at the link itself.
struct stat* statOf(char const* path, struct stat& st)
{
    if (path == nullptr || path[0] == 0 || stat(path, &st) != 0)
        return nullptr;
    return &st;
}

// Removes the entry name of the directory dirFd; see removeTree.
KlyPathPD::RemoveResult removeAt(int dirFd, char const* name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? KlyPathPD::RemoveMissing : KlyPathPD::RemoveFailed;
    if (!S_ISDIR(st.st_mode))
    {
        // Files, symbolic links (the link itself), fifos, sockets, devices.
        if (unlinkat(dirFd, name, 0) == 0)
            return KlyPathPD::RemoveDone;
        return errno == ENOENT ? KlyPathPD::RemoveMissing : KlyPathPD::RemoveFailed;
    }
    // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return KlyPathPD::RemoveFailed;
    // On success the stream owns fd and closedir releases it; only after a failure must fd be
    // closed here.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr)
    {
        ::close(fd);
        return KlyPathPD::RemoveFailed;
    }
    bool ok = true;
    while (ok)
    {
        // readdir returns null both at the end and on an error; only a changed errno tells them
        // apart, so it is cleared before each call.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr)
        {
            ok = errno == 0;
            break;
        }
        char const* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        // An entry that vanished meanwhile counts as removed. The first real failure ends the
        // loop, and what was deleted before it stays deleted.
        if (removeAt(dirfd(dir), n) == KlyPathPD::RemoveFailed)
            ok = false;
    }
    closedir(dir);
    if (!ok)
        return KlyPathPD::RemoveFailed;
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0 ? KlyPathPD::RemoveDone : KlyPathPD::RemoveFailed;
}

} // namespace

bool KlyPathPD::getWorkingDirectory(String& out)
{
    out.clear();
    for (unsigned size = kBufferStep; size <= kBufferLimit; size += kBufferStep)
    {
        char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(size));
        if (buffer == nullptr)
            return false;
        if (getcwd(buffer, size) != nullptr)
        {
            bool ok = out.fromUTF8(buffer);
            KlyMemoryManager::freeMem(buffer);
            return ok && !out.isEmpty();
        }
        // Saved before freeMem, which may change errno. ERANGE alone means the buffer was too
        // short and a larger one is worth trying.
        int error = errno;
        KlyMemoryManager::freeMem(buffer);
        if (error != ERANGE)
            return false;
    }
    return false;
}

bool KlyPathPD::getExecutableDirectory(String& out)
{
    out.clear();
    if (readExecutableLink(out))
        return true;
    return getWorkingDirectory(out);
}

bool KlyPathPD::getBaseDirectory(String& out)
{
    return getWorkingDirectory(out);
}

bool KlyPathPD::isExisting(char const* path)
{
    struct stat st;
    return statOf(path, st) != nullptr;
}

bool KlyPathPD::isFile(char const* path)
{
    struct stat st;
    return statOf(path, st) != nullptr && S_ISREG(st.st_mode);
}

bool KlyPathPD::isDirectory(char const* path)
{
    struct stat st;
    return statOf(path, st) != nullptr && S_ISDIR(st.st_mode);
}

// Creates one level only, so the parent must exist; a path that exists already gives false.
bool KlyPathPD::makeDirectory(char const* path)
{
    return path != nullptr && path[0] != 0 && ::mkdir(path, 0777) == 0;
}

KlyPathPD::RemoveResult KlyPathPD::removeTree(char const* path)
{
    if (path == nullptr || path[0] == 0)
        return RemoveFailed;
    // AT_FDCWD makes a relative path start at the working directory.
    return removeAt(AT_FDCWD, path);
}
