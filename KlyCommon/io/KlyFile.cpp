/*
 * Opens a path as an overlay file or a platform file and forwards the file operations to it. The
 * chosen implementation is built inside the holder's own storage, and m_impl is non-null only
 * while an object lives there. Closing destroys that object, after which the holder can be opened
 * again.
 */
#include "io/KlyFile.h"

#include <new>

#include "io/KlyOverlayFile.h"
#include "path/KlyPath.h"
#include "path/KlyFSOverlay.h"
#include "pd/KlyFilePD.h"

KlyFile::KlyFile() : m_impl(nullptr)
{
}

KlyFile::~KlyFile()
{
    close();
}

bool KlyFile::open(KlyPath const& path, unsigned mode)
{
    static_assert(sizeof(KlyOverlayFile) <= StorageSize && sizeof(KlyFilePD) <= StorageSize,
                  "the holder's storage takes either implementation");
    static_assert(alignof(KlyOverlayFile) <= alignof(long long) && alignof(KlyFilePD) <= alignof(long long),
                  "the holder's storage is aligned for either implementation");
    if (m_impl != nullptr)
        return false;
    // A path that does not exist passes, since the mode may ask for the file to be created.
    if (path.isExisting() && !path.isFile())
        return false;
    bool inOverlay = false;
    {
        // The block ends this walk before the KlyOverlayFile constructor starts its own.
        KlyFSOverlayWalk walk;
        for (KlyFSOverlay const* o = walk.first(); o != nullptr && !inOverlay; o = o->getNext())
            inOverlay = o->isExisting(path);
    }
    if (inOverlay)
        m_impl = new (m_storage) KlyOverlayFile(path, mode);
    else
        m_impl = new (m_storage) KlyFilePD(path, mode);
    // A constructor returns no result, so readiness tells whether opening worked. After a failure,
    // close() resets m_impl, or later calls would be refused.
    if (!m_impl->isReady())
    {
        close();
        return false;
    }
    return true;
}

void KlyFile::close()
{
    if (m_impl == nullptr)
        return;
    m_impl->close();
    // Placement new calls for an explicit destructor call; delete would try to free memory that
    // belongs to the holder.
    m_impl->~KlyFileImpl();
    m_impl = nullptr;
}

unsigned KlyFile::read(void* buffer, unsigned count)
{
    return m_impl != nullptr ? m_impl->read(buffer, count) : KlyFileImpl::Error;
}

unsigned KlyFile::write(void const* buffer, unsigned count)
{
    return m_impl != nullptr ? m_impl->write(buffer, count) : KlyFileImpl::Error;
}

unsigned KlyFile::seek(int offset, unsigned origin)
{
    return m_impl != nullptr ? m_impl->seek(offset, origin) : KlyFileImpl::Error;
}

unsigned KlyFile::size()
{
    return m_impl != nullptr ? m_impl->size() : KlyFileImpl::Error;
}

bool KlyFile::flush()
{
    return m_impl != nullptr && m_impl->flush();
}
