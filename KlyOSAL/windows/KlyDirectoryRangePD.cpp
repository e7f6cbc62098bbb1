#include "../common/KlyDirectoryNativePD.h"

#include <new>
#include <windows.h>
#include <wchar.h>

#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"

namespace {

// A find handle with the data of the entry found last; primed while that
// entry (the one FindFirstFileW found) has not been handed out yet.
struct Listing
{
    HANDLE handle;
    WIN32_FIND_DATAW data;
    bool primed;
};

// The found name as UTF-8; false when it is empty or cannot be converted
// whole (an unpaired surrogate), since no KlyPath could name it then.
bool takeName(kly::container::String& out, WIN32_FIND_DATAW const* data)
{
    unsigned short const* name = reinterpret_cast<unsigned short const*>(data->cFileName);
    if (out.fromUTF16(name) && !out.isEmpty() &&
        out.getLengthUTF16() == static_cast<unsigned>(wcslen(data->cFileName)))
        return true;
    out.clear();
    return false;
}

} // namespace

namespace kly_directory_native {

void* open(KlyPath const& directory, kly::container::String const& pattern)
{
    // directory + "\*" without a pattern, else directory + "\" + pattern.
    kly::container::String search(directory.getString());
    if (!search.appendUTF8("\\") || !search.appendUTF8(pattern.isEmpty() ? "*" : pattern.getUTF8()))
        return nullptr;
    int units = MultiByteToWideChar(CP_UTF8, 0, search.getUTF8(), -1, nullptr, 0);
    if (units <= 0)
        return nullptr;
    wchar_t* wide = static_cast<wchar_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(units) * sizeof(wchar_t)));
    void* block = KlyMemoryManager::allocMem(sizeof(Listing));
    Listing* listing = nullptr;
    if (wide != nullptr && block != nullptr)
    {
        MultiByteToWideChar(CP_UTF8, 0, search.getUTF8(), -1, wide, units);
        Listing* found = new (block) Listing();
        found->handle = FindFirstFileW(wide, &found->data);
        found->primed = true;
        if (found->handle != INVALID_HANDLE_VALUE)
        {
            listing = found;
            block = nullptr;
        }
    }
    KlyMemoryManager::freeMem(wide);
    KlyMemoryManager::freeMem(block);
    return listing;
}

Step next(void* state, kly::container::String const&, kly::container::String& name)
{
    Listing* listing = static_cast<Listing*>(state);
    if (listing->primed)
        listing->primed = false;
    else if (!FindNextFileW(listing->handle, &listing->data))
        return End;
    return takeName(name, &listing->data) ? Entry : Skip;
}

void close(void* state)
{
    Listing* listing = static_cast<Listing*>(state);
    FindClose(listing->handle);
    KlyMemoryManager::freeMem(listing);
}

} // namespace kly_directory_native
