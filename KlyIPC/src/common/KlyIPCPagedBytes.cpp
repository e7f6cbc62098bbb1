/*
 * Stores a growing run of bytes in fixed-size pages, so that position p lies in page p / kPage at
 * offset p % kPage. Appending first secures the pages and then copies, and reading walks the same
 * page arithmetic from a given position. The pages always cover at least m_size bytes.
 */
#include "KlyIPCPagedBytes.h"

#include <string.h>

#include "memory/KlyMemoryManager.h"

namespace kly {
namespace ipc {

bool PagedBytes::append(uint8_t const* bytes, size_t count)
{
    size_t const end = m_size + count;
    if (end < m_size)
        return false;
    // The pages the run needs, all taken before anything is copied.
    size_t const had = m_pages.size();
    while (m_pages.size() * kPage < end)
    {
        uint8_t* page = static_cast<uint8_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(kPage)));
        if (page == nullptr || !m_pages.tryAppend(page))
        {
            // This page never got into the array, so it is freed apart from the ones added by this
            // call.
            KlyMemoryManager::freeMem(page);
            while (m_pages.size() > had)
            {
                KlyMemoryManager::freeMem(m_pages.back());
                m_pages.popBack();
            }
            return false;
        }
    }
    while (count != 0)
    {
        // Fills the last page before moving on: at size 65530, 10 bytes split into 6 for page 0
        // and 4 for page 1.
        size_t const offset = m_size % kPage;
        size_t n = kPage - offset;
        if (n > count)
            n = count;
        memcpy(m_pages[m_size / kPage] + offset, bytes, n);
        bytes += n;
        count -= n;
        m_size += n;
    }
    return true;
}

void PagedBytes::copyOut(size_t at, void* out, size_t count) const
{
    uint8_t* to = static_cast<uint8_t*>(out);
    while (count != 0)
    {
        size_t const offset = at % kPage;
        size_t n = kPage - offset;
        if (n > count)
            n = count;
        memcpy(to, m_pages[at / kPage] + offset, n);
        to += n;
        at += n;
        count -= n;
    }
}

void PagedBytes::clear()
{
    for (uint8_t* page : m_pages)
        KlyMemoryManager::freeMem(page);
    // Dropping the freed addresses lets the store be filled again and keeps the destructor from
    // freeing them twice.
    m_pages = kly::memory::GrowArray<uint8_t*>();
    m_size = 0;
}

} // namespace ipc
} // namespace kly
