// The platform-independent part of KlyFilePD: argument checks, the open
// forms, occupy and the read and write loops.
#include "pd/KlyFilePD.h"

#include "container/KlyString.h"
#include "path/KlyPath.h"

#include "KlyFileNativePD.h"

namespace native = kly_file_native;

KlyFilePD::KlyFilePD() : m_handle(NoHandle), m_append(false)
{
}

KlyFilePD::KlyFilePD(KlyPath const& path, unsigned mode) : m_handle(NoHandle), m_append(false)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(kly::container::String const& path, unsigned mode) : m_handle(NoHandle), m_append(false)
{
    open(path, mode);
}

KlyFilePD::KlyFilePD(char const* path, unsigned mode) : m_handle(NoHandle), m_append(false)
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

// The other open forms end here. An object that already holds a file refuses a new one and keeps
// the old, so close() has to come first.
bool KlyFilePD::open(char const* path, unsigned mode)
{
    if (m_handle != NoHandle || path == nullptr || path[0] == 0)
        return false;
    // The handle goes into a local first, so a failed open leaves the members in their closed
    // state.
    Handle handle = NoHandle;
    if (!native::open(path, mode, handle))
        return false;
    m_handle = handle;
    m_append = (mode & ModeAppend) != 0;
    return true;
}

bool KlyFilePD::open(KlyPath const& path, unsigned mode)
{
    return open(path.getString().getUTF8(), mode);
}

void KlyFilePD::close()
{
    if (m_handle != NoHandle)
        native::close(m_handle);
    m_handle = NoHandle;
    m_append = false;
}

// Moves the other file's handle and append mode into this one and leaves the other closed. For
// itself or a file of another kind it does nothing, and this file stays open as it was.
void KlyFilePD::occupy(KlyFileImpl& other)
{
    if (&other == this || other.implementationKind() != Kind)
        return;
    KlyFilePD& o = static_cast<KlyFilePD&>(other);
    // The own handle must be closed before it is overwritten, or it would leak.
    close();
    m_handle = o.m_handle;
    m_append = o.m_append;
    // With the handle left in both objects, each destructor would close it.
    o.m_handle = NoHandle;
    o.m_append = false;
}

bool KlyFilePD::isReady() const
{
    return m_handle != NoHandle;
}

// Repeats native reads until count bytes are in or the file ends. Asked for 100 bytes, with steps
// giving 60, 30 and 0, it returns 90. A failing step returns Error even when earlier steps have
// already filled part of the buffer.
unsigned KlyFilePD::read(void* buffer, unsigned count)
{
    if (m_handle == NoHandle)
        return Error;
    if (count == 0)
        return 0;
    // A count equal to Error is refused because a full transfer of that size would look like a
    // failure.
    if (buffer == nullptr || count == Error)
        return Error;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    unsigned total = 0;
    while (total < count)
    {
        unsigned n = 0;
        native::Step step = native::read(m_handle, p + total, count - total, n);
        // Nothing is added to total, so the same remaining range is requested again.
        if (step == native::Retry)
            continue;
        if (step == native::Failed)
            return Error;
        if (n == 0)
            break;  // the end of the file
        total += n;
    }
    return total;
}

unsigned KlyFilePD::write(void const* buffer, unsigned count)
{
    if (m_handle == NoHandle)
        return Error;
    if (count == 0)
        return 0;
    if (buffer == nullptr || count == Error)
        return Error;
    // Appending files write at the end whatever the position.
    if (m_append && !native::prepareAppend(m_handle))
        return Error;
    unsigned char const* p = static_cast<unsigned char const*>(buffer);
    unsigned total = 0;
    while (total < count)
    {
        unsigned n = 0;
        native::Step step = native::write(m_handle, p + total, count - total, n);
        if (step == native::Retry)
            continue;
        if (step == native::Failed)
            return Error;
        // Leaving here returns the short total; going on could loop forever.
        if (n == 0)
            break;  // no progress
        total += n;
    }
    return total;
}

unsigned KlyFilePD::seek(int offset, unsigned origin)
{
    if (m_handle == NoHandle)
        return Error;
    if (origin != SeekBegin && origin != SeekCurrent && origin != SeekEnd)
        return Error;
    return native::seek(m_handle, offset, origin);
}

unsigned KlyFilePD::size()
{
    if (m_handle == NoHandle)
        return Error;
    return native::size(m_handle);
}

bool KlyFilePD::flush()
{
    if (m_handle == NoHandle)
        return false;
    return native::flush(m_handle);
}
