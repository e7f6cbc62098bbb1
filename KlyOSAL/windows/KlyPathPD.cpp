/*
 * Finds the program's directories, tests paths and creates or removes directories through Win32.
 * Directory queries fill a temporary wide buffer and pass it through fromWide to the caller's
 * string. The path tests share attributesOf, and removeTree hands the converted path to
 * removeWide, which calls itself for the entries of a directory.
 */
#include "pd/KlyPathPD.h"

#include <windows.h>
#include <wchar.h>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "KlyWideTextPD.h"

using kly::container::String;

namespace {

DWORD const kNameStep = 260;
// Largest buffer tried for the executable's name (the longest path the
// system supports).
DWORD const kNameLimit = 32768 + kNameStep;

bool fromWide(wchar_t const* text, String& out)
{
    return out.fromUTF16(reinterpret_cast<unsigned short const*>(text)) && !out.isEmpty();
}

DWORD attributesOf(char const* path)
{
    // A null or empty path gets the same answer as a path that does not exist.
    if (path == nullptr || path[0] == 0)
        return INVALID_FILE_ATTRIBUTES;
    KlyWideTextPD wide(path);
    return GetFileAttributesW(wide.get());
}

// The first code means the last name is missing, the second that a directory before it is.
bool isMissingError(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes the entry at path (wide text); see removeTree.
KlyPathPD::RemoveResult removeWide(wchar_t const* path)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return isMissingError(GetLastError()) ? KlyPathPD::RemoveMissing : KlyPathPD::RemoveFailed;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return DeleteFileW(path) ? KlyPathPD::RemoveDone : KlyPathPD::RemoveFailed;
    // A directory link (symbolic link or junction) is removed itself, never
    // entered.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return RemoveDirectoryW(path) ? KlyPathPD::RemoveDone : KlyPathPD::RemoveFailed;

    // For "C:\t" the length is 4 and units is 267. A name goes in at index 5, so one of 260 units
    // ends at 264 with its terminator at 265.
    size_t length = wcslen(path);
    // path + "\*" or path + "\" + the longest name and the terminator.
    size_t units = length + 2 + MAX_PATH + 1;
    wchar_t* child = static_cast<wchar_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(units * sizeof(wchar_t))));
    if (child == nullptr)
        return KlyPathPD::RemoveFailed;
    wmemcpy(child, path, length);
    child[length] = L'\\';
    child[length + 1] = L'*';
    child[length + 2] = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(child, &data);
    bool ok = true;
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            wchar_t const* n = data.cFileName;
            // Following "." or ".." would recurse into this directory or its parent. The continue
            // still runs the loop condition, which fetches the next entry.
            if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))
                continue;
            size_t nameLength = wcslen(n);
            if (nameLength > MAX_PATH)
            {
                ok = false;
                break;
            }
            // Overwrites the "*" or the previous name, keeping the path and separator. The extra
            // unit copies the terminator.
            wmemcpy(child + length + 1, n, nameLength + 1);
            // RemoveMissing is accepted here, as the entry is gone either way. The first failure
            // ends the loop, but entries already removed stay removed.
            if (removeWide(child) == KlyPathPD::RemoveFailed)
                ok = false;
        } while (ok && FindNextFileW(find, &data));
        // An open search keeps the directory in use, so it is closed before RemoveDirectoryW.
        FindClose(find);
    }
    KlyMemoryManager::freeMem(child);
    if (!ok)
        return KlyPathPD::RemoveFailed;
    return RemoveDirectoryW(path) ? KlyPathPD::RemoveDone : KlyPathPD::RemoveFailed;
}

} // namespace

bool KlyPathPD::getExecutableDirectory(String& out)
{
    out.clear();
    // When the buffer is too small, GetModuleFileNameW cuts the name and returns size, so only n <
    // size proves that it fitted. A name of 300 units fills the buffer of 260 and succeeds with
    // 520.
    for (DWORD size = kNameStep; size <= kNameLimit; size += kNameStep)
    {
        wchar_t* buffer = static_cast<wchar_t*>(KlyMemoryManager::allocMem(size * sizeof(wchar_t)));
        if (buffer == nullptr)
            return false;
        DWORD n = GetModuleFileNameW(nullptr, buffer, size);
        if (n == 0)
        {
            KlyMemoryManager::freeMem(buffer);
            return false;
        }
        if (n < size)
        {
            buffer[n] = 0;
            // "C:\app\run.exe" becomes "C:\app".
            wchar_t* cut = wcsrchr(buffer, L'\\');
            if (cut != nullptr)
                *cut = 0;
            bool ok = fromWide(buffer, out);
            KlyMemoryManager::freeMem(buffer);
            return ok;
        }
        KlyMemoryManager::freeMem(buffer);
    }
    return false;
}

bool KlyPathPD::getWorkingDirectory(String& out)
{
    out.clear();
    // This call counts the terminator, the second one does not: "C:\app" gives 7, then 6. If the
    // directory changed to a longer one in between, n is not below units and the result is false.
    DWORD units = GetCurrentDirectoryW(0, nullptr);
    if (units == 0)
        return false;
    wchar_t* buffer = static_cast<wchar_t*>(KlyMemoryManager::allocMem(units * sizeof(wchar_t)));
    if (buffer == nullptr)
        return false;
    DWORD n = GetCurrentDirectoryW(units, buffer);
    bool ok = n != 0 && n < units && fromWide(buffer, out);
    KlyMemoryManager::freeMem(buffer);
    return ok;
}

bool KlyPathPD::getBaseDirectory(String& out)
{
    return getExecutableDirectory(out);
}

bool KlyPathPD::isExisting(char const* path)
{
    DWORD a = attributesOf(path);
    // INVALID_FILE_ATTRIBUTES has all bits set and would pass any bit test, so it is ruled out
    // first.
    return a != INVALID_FILE_ATTRIBUTES &&
           (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE |
                 FILE_ATTRIBUTE_NORMAL)) != 0;
}

bool KlyPathPD::isFile(char const* path)
{
    DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) != 0;
}

bool KlyPathPD::isDirectory(char const* path)
{
    DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool KlyPathPD::makeDirectory(char const* path)
{
    if (path == nullptr || path[0] == 0)
        return false;
    KlyWideTextPD wide(path);
    // Creates only the last directory of the path: the parent must exist, and a directory that is
    // already there gives false.
    return CreateDirectoryW(wide.get(), nullptr) != 0;
}

KlyPathPD::RemoveResult KlyPathPD::removeTree(char const* path)
{
    if (path == nullptr || path[0] == 0)
        return RemoveFailed;
    KlyWideTextPD wide(path);
    return removeWide(wide.get());
}
