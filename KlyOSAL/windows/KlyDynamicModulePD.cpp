/*
 * Loads a DLL with the Win32 loader and looks up functions in it by name. openNative converts the
 * path to UTF-16, loads the library and keeps the module in m_handle, which getFunction and close
 * then work on. One object holds at most one library at a time, so openNative is refused until
 * close has cleared the handle.
 */
#include "pd/KlyDynamicModulePD.h"

#include <windows.h>
#include "memory/KlyMemoryManager.h"

namespace {

// UTF-8 to UTF-16 in a buffer of the memory manager; null on failure.
wchar_t* toWide(char const* utf8)
{
    // The length -1 makes the count include the terminator, so the buffer needs no extra unit.
    // Malformed UTF-8 gives 0 and fails here.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (units <= 0)
        return nullptr;
    wchar_t* wide = static_cast<wchar_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(units) * sizeof(wchar_t)));
    if (wide == nullptr)
        return nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, units) != units)
    {
        KlyMemoryManager::freeMem(wide);
        return nullptr;
    }
    return wide;
}

} // namespace

bool KlyDynamicModulePD::openNative(char const* utf8Path)
{
    if (utf8Path == nullptr || m_handle != nullptr)
        return false;
    wchar_t* wide = toWide(utf8Path);
    if (wide == nullptr)
        return false;
    // The library's directory becomes the DLL search directory, so that
    // libraries beside the loaded one are found; it stays set afterwards.
    wchar_t* lastSeparator = nullptr;
    for (wchar_t* p = wide; *p != 0; ++p)
        if (*p == L'\\' || *p == L'/')
            lastSeparator = p;
    // "C:\app\x.dll" is cut to "C:\app" for the call, then restored, because LoadLibraryW needs
    // the full path. A bare file name leaves the search directory alone.
    if (lastSeparator != nullptr && lastSeparator != wide)
    {
        wchar_t saved = *lastSeparator;
        *lastSeparator = 0;
        SetDllDirectoryW(wide);
        *lastSeparator = saved;
    }
    m_handle = reinterpret_cast<void*>(LoadLibraryW(wide));
    KlyMemoryManager::freeMem(wide);
    return m_handle != nullptr;
}

KlyDynamicModulePD::Function KlyDynamicModulePD::getFunction(char const* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name)));
}

void KlyDynamicModulePD::close()
{
    if (m_handle == nullptr)
        return;
    FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
    // Clearing the handle makes a second close do nothing and lets openNative be used again.
    m_handle = nullptr;
}

char const* KlyDynamicModulePD::getLibPrefix() { return ""; }
char const* KlyDynamicModulePD::getLibSuffix() { return ".dll"; }
char const* KlyDynamicModulePD::getSearchPattern() { return "*.dll"; }
