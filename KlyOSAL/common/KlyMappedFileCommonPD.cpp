// The platform-independent part of KlyMappedFilePD: argument checks, the
// size rule and the bookkeeping.
#include "pd/KlyMappedFilePD.h"

#include "KlyMappedFileNativePD.h"

namespace native = kly_mapped_file_native;

KlyMappedFilePD::KlyMappedFilePD() : m_address(nullptr), m_size(0), m_file(NoHandle), m_mapping(NoHandle)
{
}

KlyMappedFilePD::~KlyMappedFilePD()
{
    unmap();
}

// Both results are cleared before the first check, so a refused call leaves null and 0. That
// includes a second map without unmap, which keeps the mapping already held.
bool KlyMappedFilePD::map(char const* path, unsigned char const*& data, unsigned& size)
{
    data = nullptr;
    size = 0;
    if (m_file != NoHandle || path == nullptr || path[0] == 0)
        return false;
    Handle file = NoHandle;
    uint64_t length = 0;
    bool measured = false;
    if (!native::open(path, file, length, measured))
        return false;
    // An empty file is not mapped; nor is one whose size 32 bits cannot count.
    if (!measured || length == 0 || length >= 0xFFFFFFFFull)
    {
        native::close(file, NoHandle, nullptr, 0);
        return false;
    }
    Handle mapping = NoHandle;
    void const* address = nullptr;
    if (!native::map(file, length, mapping, address))
    {
        // Passes on whatever handle native::map left in mapping; the null address says there is no
        // view to undo.
        native::close(file, mapping, nullptr, 0);
        return false;
    }
    // The members are set after both steps succeeded, so a failed map leaves the object free for
    // another try.
    m_file = file;
    m_mapping = mapping;
    m_address = address;
    // The cast loses nothing: the check above lets through at most 4294967294 bytes.
    m_size = static_cast<unsigned>(length);
    data = static_cast<unsigned char const*>(address);
    size = m_size;
    return true;
}

void KlyMappedFilePD::unmap()
{
    if (m_address != nullptr || m_file != NoHandle || m_mapping != NoHandle)
        native::close(m_file, m_mapping, m_address, m_size);
    // Resetting the fields makes a second unmap, such as the destructor's, skip native::close.
    m_address = nullptr;
    m_size = 0;
    m_file = NoHandle;
    m_mapping = NoHandle;
}

bool KlyMappedFilePD::isMapped() const
{
    return m_address != nullptr;
}
