#include "pd/KlyDirectoryRangePD.h"

#include <windows.h>
#include <wchar.h>

#include "memory/KlyMemoryManager.h"
#include "path/KlyPath.h"

namespace {

WIN32_FIND_DATAW* findData(void* block)
{
    return static_cast<WIN32_FIND_DATAW*>(block);
}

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

KlyDirectoryRangePD::KlyDirectoryRangePD(KlyPath const& directory,
                                         kly::container::String const& pattern)
    : m_handle(nullptr), m_findData(nullptr), m_pattern(pattern)
{
    if (!directory.isValid())
        return;
    // directory + "\*" without a pattern, else directory + "\" + pattern.
    kly::container::String search(directory.getString());
    if (!search.appendUTF8("\\") || !search.appendUTF8(pattern.isEmpty() ? "*" : pattern.getUTF8()))
        return;
    int units = MultiByteToWideChar(CP_UTF8, 0, search.getUTF8(), -1, nullptr, 0);
    if (units <= 0)
        return;
    wchar_t* wide = static_cast<wchar_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(units) * sizeof(wchar_t)));
    m_findData = KlyMemoryManager::allocMem(sizeof(WIN32_FIND_DATAW));
    if (wide != nullptr && m_findData != nullptr)
    {
        MultiByteToWideChar(CP_UTF8, 0, search.getUTF8(), -1, wide, units);
        HANDLE h = FindFirstFileW(wide, findData(m_findData));
        if (h != INVALID_HANDLE_VALUE)
        {
            m_handle = h;
            // The first found name is the current entry, unless it cannot be
            // named in UTF-8.
            if (!takeName(m_name, findData(m_findData)))
                advance();
        }
    }
    KlyMemoryManager::freeMem(wide);
    if (m_handle == nullptr)
        finish();
}

KlyDirectoryRangePD::~KlyDirectoryRangePD()
{
    finish();
}

bool KlyDirectoryRangePD::empty() const
{
    return m_handle == nullptr;
}

bool KlyDirectoryRangePD::isValid() const
{
    return m_handle != nullptr;
}

void KlyDirectoryRangePD::popFront()
{
    advance();
}

kly::container::String const& KlyDirectoryRangePD::front() const
{
    return m_name;
}

void KlyDirectoryRangePD::advance()
{
    m_name.clear();
    while (m_handle != nullptr)
    {
        if (!FindNextFileW(static_cast<HANDLE>(m_handle), findData(m_findData)))
            break;
        if (takeName(m_name, findData(m_findData)))
            return;
    }
    finish();
}

void KlyDirectoryRangePD::finish()
{
    m_name.clear();
    if (m_handle != nullptr)
        FindClose(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    KlyMemoryManager::freeMem(m_findData);
    m_findData = nullptr;
}
