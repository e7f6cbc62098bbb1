/*
 * Keeps up to 32 mapped value files in numbered slots and counts the loaded values that still use
 * each one. A file goes into the first free slot, its bytes are then served by number, and
 * unmapping frees the slot again. The value stores report use through a callback that touches just
 * an atomic counter. A memory image, while set, takes the place of new mappings.
 */
#include "KlyDatapoolFileTable.h"

#include "DpFileHeader.h"

using kly_dp::checkFileHeader;

KlyDatapoolFileTable::KlyDatapoolFileTable()
    : m_memoryImage(nullptr), m_memorySize(0), m_mapCount(0), m_unmapCount(0)
{
    for (unsigned i = 0; i < MaxFiles; ++i)
        m_usage[i].store(0);
}

KlyDatapoolFileTable::~KlyDatapoolFileTable()
{
    unmapAll();
}

bool KlyDatapoolFileTable::checkDeclarationHeader(uint8_t const* image, uint32_t size)
{
    return checkFileHeader(image, size, kly_dp::kDeclarationFormat, kly_dp::kDeclarationVersion,
                           DeclarationHeaderSize);
}

bool KlyDatapoolFileTable::checkValueHeader(uint8_t const* image, uint32_t size)
{
    return checkFileHeader(image, size, kly_dp::kValueFormat, kly_dp::kValueVersion, ValueHeaderSize);
}

unsigned KlyDatapoolFileTable::map(char const* path)
{
    if (m_memoryImage != nullptr)
        return MemoryFile;
    if (path == nullptr)
        return NoFile;
    for (unsigned i = 0; i < MaxFiles; ++i)
    {
        if (m_files[i].isReady())
            continue;
        m_files[i].open(path);
        // A file that cannot be opened ends the search, since another slot would not help; this
        // slot stays free.
        if (!m_files[i].isReady())
            return NoFile;
        if (!checkValueHeader(m_files[i].data(), m_files[i].size()))
        {
            // Closing makes the slot free again; left open, it would count as taken.
            m_files[i].close();
            return NoFile;
        }
        m_usage[i].store(0);
        ++m_mapCount;
        return i;
    }
    return NoFile;
}

void KlyDatapoolFileTable::unmap(unsigned number)
{
    if (number >= MaxFiles || !m_files[number].isReady())
        return;
    // The usage count is not consulted here, so the caller must know that no loaded value still
    // points into these bytes.
    m_files[number].close();
    m_usage[number].store(0);
    ++m_unmapCount;
}

void KlyDatapoolFileTable::unmapAll()
{
    for (unsigned i = 0; i < MaxFiles; ++i)
        unmap(i);
}

void KlyDatapoolFileTable::setMemoryImage(uint8_t const* image, uint32_t size)
{
    m_memoryImage = image;
    m_memorySize = image == nullptr ? 0 : size;
}

uint8_t const* KlyDatapoolFileTable::data(unsigned number) const
{
    if (number < MaxFiles)
        return m_files[number].data();
    return number == MemoryFile ? m_memoryImage : nullptr;
}

uint32_t KlyDatapoolFileTable::size(unsigned number) const
{
    if (number < MaxFiles)
        return m_files[number].isReady() ? m_files[number].size() : 0;
    return number == MemoryFile ? m_memorySize : 0;
}

unsigned KlyDatapoolFileTable::usage(unsigned number) const
{
    return number < MaxFiles ? static_cast<unsigned>(m_usage[number].load()) : 0u;
}

void KlyDatapoolFileTable::changeUsage(unsigned number, int change)
{
    // Only the counter is touched: this may run without the owner's mutex.
    if (number >= MaxFiles)
        return;
    std::atomic<int>& counter = m_usage[number];
    int current = counter.load();
    int next;
    do
    {
        // A failed exchange reloads current, so next is worked out afresh and no concurrent change
        // is lost. With the counter at 0, a change of -1 gives 0.
        next = current + change;
        if (next < 0)
            next = 0;
    } while (!counter.compare_exchange_weak(current, next));
}

KlyDpFileUsageCallback KlyDatapoolFileTable::usageCallback()
{
    // The callback holds this table's address, so the table must outlive its use.
    return KlyDpFileUsageCallback(this, &KlyDatapoolFileTable::changeUsage);
}

unsigned KlyDatapoolFileTable::mappedCount() const
{
    unsigned n = 0;
    for (unsigned i = 0; i < MaxFiles; ++i)
    {
        if (m_files[i].isReady())
            ++n;
    }
    return n;
}
