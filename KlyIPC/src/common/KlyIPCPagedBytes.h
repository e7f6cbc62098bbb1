#ifndef KLY_IPC_PAGED_BYTES_H
#define KLY_IPC_PAGED_BYTES_H

#include <stddef.h>
#include <stdint.h>

#include "memory/KlyGrowArray.h"

namespace kly {
namespace ipc {

// Bytes appended in runs and read back from any position, kept in pages of
// kPage bytes from the memory manager (the page addresses in a GrowArray).
// Appending copies the run once: nothing already stored moves when the
// store grows, so a block of megabytes costs one copy of its bytes.
class PagedBytes
{
public:
    static size_t const kPage = 64u * 1024u;

    PagedBytes() : m_size(0) {}
    ~PagedBytes() { clear(); }
    PagedBytes(PagedBytes const&) = delete;
    PagedBytes& operator=(PagedBytes const&) = delete;

    size_t size() const { return m_size; }
    // Appends count bytes; false (nothing appended) when memory runs out.
    bool append(uint8_t const* bytes, size_t count);
    // Copies count bytes from position at (at + count <= size()).
    void copyOut(size_t at, void* out, size_t count) const;
    // Gives every page back.
    void clear();

private:
    kly::memory::GrowArray<uint8_t*> m_pages;
    size_t m_size;
};

} // namespace ipc
} // namespace kly

#endif
