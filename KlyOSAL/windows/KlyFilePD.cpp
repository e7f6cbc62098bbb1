#include "pd/KlyFilePD.h"

#include <windows.h>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "KlyWideTextPD.h"

namespace {

HANDLE handleOf(void* h)
{
    return static_cast<HANDLE>(h);
}

DWORD creationOf(unsigned mode)
{
    bool create = (mode & KlyFileImpl::ModeCreate) != 0;
    bool truncate = (mode & KlyFileImpl::ModeTruncate) != 0;
    if (create && truncate)
        return CREATE_ALWAYS;
    if (create)
        return CREATE_NEW;
    if (truncate)
        return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

DWORD accessOf(unsigned mode)
{
    DWORD access = 0;
    if ((mode & KlyFileImpl::ModeRead) != 0)
        access |= GENERIC_READ;
    if ((mode & (KlyFileImpl::ModeWrite | KlyFileImpl::ModeAppend | KlyFileImpl::ModeTruncate)) != 0)
        access |= GENERIC_WRITE;
    return access;
}

} // namespace

KlyFilePD::KlyFilePD() : m_handle(nullptr), m_append(false)
{
}

KlyFilePD::KlyFilePD(KlyPath const& path, unsigned mode) : m_handle(nullptr), m_append(false)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(kly::container::String const& path, unsigned mode) : m_handle(nullptr), m_append(false)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(char const* path, unsigned mode) : m_handle(nullptr), m_append(false)
{
    open(path, mode);
}

KlyFilePD::~KlyFilePD()
{
    close();
}

bool KlyFilePD::open(kly::container::String const& path, unsigned mode)
{
    return open(path.getUTF8(), mode);
}

bool KlyFilePD::open(char const* path, unsigned mode)
{
    if (m_handle != nullptr || path == nullptr || path[0] == 0)
        return false;
    KlyWideTextPD wide(path);
    HANDLE h = CreateFileW(wide.get(), accessOf(mode), FILE_SHARE_READ, nullptr, creationOf(mode),
                           FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = h;
    m_append = (mode & ModeAppend) != 0;
    if (m_append)
    {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        SetFilePointerEx(h, zero, nullptr, FILE_END);
    }
    return true;
}

bool KlyFilePD::open(KlyPath const& path, unsigned mode)
{
    return open(path.getString().getUTF8(), mode);
}

void KlyFilePD::close()
{
    if (m_handle != nullptr)
        CloseHandle(handleOf(m_handle));
    m_handle = nullptr;
    m_append = false;
}

void KlyFilePD::occupy(KlyFileImpl& other)
{
    if (&other == this || other.implementationKind() != Kind)
        return;
    KlyFilePD& o = static_cast<KlyFilePD&>(other);
    close();
    m_handle = o.m_handle;
    m_append = o.m_append;
    o.m_handle = nullptr;
    o.m_append = false;
}

bool KlyFilePD::isReady() const
{
    return m_handle != nullptr;
}

unsigned KlyFilePD::read(void* buffer, unsigned count)
{
    if (m_handle == nullptr)
        return Error;
    if (count == 0)
        return 0;
    if (buffer == nullptr || count == Error)
        return Error;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    unsigned total = 0;
    while (total < count)
    {
        DWORD n = 0;
        if (!ReadFile(handleOf(m_handle), p + total, count - total, &n, nullptr))
            return Error;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

unsigned KlyFilePD::write(void const* buffer, unsigned count)
{
    if (m_handle == nullptr)
        return Error;
    if (count == 0)
        return 0;
    if (buffer == nullptr || count == Error)
        return Error;
    unsigned char const* p = static_cast<unsigned char const*>(buffer);
    if (m_append)
    {
        // Appending files write at the end whatever the position, as on the
        // device build.
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(handleOf(m_handle), zero, nullptr, FILE_END))
            return Error;
    }
    unsigned total = 0;
    while (total < count)
    {
        DWORD n = 0;
        if (!WriteFile(handleOf(m_handle), p + total, count - total, &n, nullptr))
            return Error;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

unsigned KlyFilePD::seek(int offset, unsigned origin)
{
    if (m_handle == nullptr)
        return Error;
    DWORD method;
    switch (origin)
    {
    case SeekBegin:
        method = FILE_BEGIN;
        break;
    case SeekCurrent:
        method = FILE_CURRENT;
        break;
    case SeekEnd:
        method = FILE_END;
        break;
    default:
        return Error;
    }
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(handleOf(m_handle), distance, &position, method))
        return Error;
    if (position.QuadPart < 0 || position.QuadPart >= static_cast<LONGLONG>(Error))
        return Error;
    return static_cast<unsigned>(position.QuadPart);
}

unsigned KlyFilePD::size()
{
    if (m_handle == nullptr)
        return Error;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(m_handle), &size))
        return Error;
    if (size.QuadPart < 0 || size.QuadPart >= static_cast<LONGLONG>(Error))
        return Error;
    return static_cast<unsigned>(size.QuadPart);
}

bool KlyFilePD::flush()
{
    if (m_handle == nullptr)
        return false;
    return FlushFileBuffers(handleOf(m_handle)) != 0;
}
