#include "pd/KlyMappedFilePD.h"

#include <windows.h>

#include "KlyWideTextPD.h"

KlyMappedFilePD::KlyMappedFilePD() : m_address(nullptr), m_size(0), m_file(nullptr), m_mapping(nullptr)
{
}

KlyMappedFilePD::~KlyMappedFilePD()
{
    unmap();
}

bool KlyMappedFilePD::map(char const* path, unsigned char const*& data, unsigned& size)
{
    data = nullptr;
    size = 0;
    if (m_file != nullptr || path == nullptr || path[0] == 0)
        return false;
    KlyWideTextPD wide(path);
    HANDLE file = CreateFileW(wide.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER length;
    // An empty file is not mapped; nor is one whose size 32 bits cannot count.
    if (!GetFileSizeEx(file, &length) || length.QuadPart <= 0 || length.QuadPart >= 0xFFFFFFFFll)
    {
        CloseHandle(file);
        return false;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
    {
        CloseHandle(file);
        return false;
    }
    void* address = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (address == nullptr)
    {
        CloseHandle(mapping);
        CloseHandle(file);
        return false;
    }
    m_file = file;
    m_mapping = mapping;
    m_address = address;
    m_size = static_cast<unsigned>(length.QuadPart);
    data = static_cast<unsigned char const*>(address);
    size = m_size;
    return true;
}

void KlyMappedFilePD::unmap()
{
    if (m_address != nullptr)
        UnmapViewOfFile(m_address);
    if (m_mapping != nullptr)
        CloseHandle(static_cast<HANDLE>(m_mapping));
    if (m_file != nullptr)
        CloseHandle(static_cast<HANDLE>(m_file));
    m_address = nullptr;
    m_size = 0;
    m_file = nullptr;
    m_mapping = nullptr;
}

bool KlyMappedFilePD::isMapped() const
{
    return m_address != nullptr;
}
