/*
 * Queues bytes in a linked chain of pooled chunks and hands them to a socket one chunk at a time.
 * Writing fills the last chunk and appends new ones; flushing takes chunks off the front, so later
 * writes cannot touch a chunk being sent. On an asynchronous stream each completion frees its
 * chunk and flushes again until the chain is empty. m_waiting counts the chain plus the chunk in
 * flight. Nothing here locks, so calls and completions on one stream must not overlap.
 */
#include "socket/KlySocketServiceOStream.h"

#include "memory/KlyChunkPool.h"

#include <stdint.h>
#include <string.h>

namespace {

// Valid for the last chunk only. The level counts from the chunk's start: with an 8-byte header an
// empty chunk has 8 and a full one 64.
uintptr_t fillOf(void* chunk)
{
    return *static_cast<uintptr_t*>(chunk);
}

void setFill(void* chunk, uintptr_t fill)
{
    *static_cast<uintptr_t*>(chunk) = fill;
}

void* linkOf(void* chunk)
{
    return *static_cast<void**>(chunk);
}

void setLink(void* chunk, void* next)
{
    *static_cast<void**>(chunk) = next;
}

} // namespace

KlySocketServiceOStream::KlySocketServiceOStream(KlySocketService& socket, bool blocking, unsigned byteLimit)
    : m_socket(socket),
      m_blocking(blocking),
      m_limit(byteLimit),
      m_waiting(0),
      m_first(nullptr),
      m_last(nullptr),
      m_sending(nullptr),
      m_sendingSize(0)
{
}

KlySocketServiceOStream::~KlySocketServiceOStream()
{
    if (m_sending != nullptr)
    {
        // The socket still points into this chunk: forget that write first.
        m_socket.cancelWrite(dataOf(m_sending));
        freeChunk(m_sending);
        m_sending = nullptr;
    }
    dropAll();
}

// The first word may still hold a link or a fill level; clearing the pool's next pointer hands the
// chunk back as a chain of one.
void KlySocketServiceOStream::freeChunk(void* chunk)
{
    KlyChunkPool::SetNext(chunk, nullptr);
    KlyChunkPool::FreeLinked(chunk);
}

bool KlySocketServiceOStream::write(unsigned char const* data, unsigned size)
{
    if (size == 0)
        return true;
    if (data == nullptr)
        return false;
    // Added in 64 bits: 60 waiting plus a size of 4294967295 would wrap to 59 in 32 bits and pass
    // a limit of 100.
    if (static_cast<uint64_t>(m_waiting) + size > m_limit)
        return false;

    unsigned room = m_last != nullptr ? static_cast<unsigned>(ChunkSize - fillOf(m_last)) : 0;
    unsigned intoLast = size < room ? size : room;
    unsigned rest = size - intoLast;
    // Rounds up: with 56 data bytes per chunk, 100 bytes into an empty stream need (100 + 55) / 56
    // = 2 chunks, holding 56 and 44. Allocation comes before any copying, so a failure leaves the
    // stream unchanged.
    unsigned newChunks = (rest + ChunkData - 1) / ChunkData;
    void* chain = nullptr;
    if (newChunks > 0)
    {
        chain = KlyChunkPool::AllocLinked(newChunks, ChunkSize);
        if (chain == nullptr)
            return false;
    }

    if (intoLast > 0)
    {
        uintptr_t fill = fillOf(m_last);
        memcpy(static_cast<unsigned char*>(m_last) + fill, data, intoLast);
        setFill(m_last, fill + intoLast);
        data += intoLast;
    }
    if (chain != nullptr)
    {
        // The pool's chain is circular with the last chunk given: walk it
        // from its first chunk and relink it as this stream's chain.
        void* chunk = KlyChunkPool::Next(chain);
        for (unsigned i = 0; i < newChunks; ++i)
        {
            // Read now, because setFill below overwrites the chunk's first word.
            void* next = KlyChunkPool::Next(chunk);
            unsigned part = rest < ChunkData ? rest : ChunkData;
            memcpy(dataOf(chunk), data, part);
            data += part;
            rest -= part;
            setFill(chunk, ChunkHeader + part);
            if (m_last != nullptr)
                setLink(m_last, chunk);
            else
                m_first = chunk;
            m_last = chunk;
            chunk = next;
        }
    }
    m_waiting += size;
    return true;
}

void* KlySocketServiceOStream::takeNextChunk(unsigned& dataBytes)
{
    void* chunk = m_first;
    if (chunk == nullptr)
        return nullptr;
    // A chunk gets a successor only once it is full, so its size is known although the link has
    // replaced its fill level.
    if (chunk != m_last)
    {
        m_first = linkOf(chunk);
        dataBytes = ChunkData;
    }
    else
    {
        dataBytes = static_cast<unsigned>(fillOf(chunk) - ChunkHeader);
        m_first = nullptr;
        m_last = nullptr;
    }
    return chunk;
}

void KlySocketServiceOStream::dropAll()
{
    while (m_first != nullptr)
    {
        unsigned bytes = 0;
        void* chunk = takeNextChunk(bytes);
        freeChunk(chunk);
    }
    // A chunk in flight is outside the chain and is not freed here, so its bytes still count.
    m_waiting = m_sending != nullptr ? m_sendingSize : 0;
}

bool KlySocketServiceOStream::flush()
{
    if (m_blocking)
    {
        while (m_sending == nullptr && m_first != nullptr)
        {
            unsigned bytes = 0;
            void* chunk = takeNextChunk(bytes);
            unsigned sent = m_socket.write(dataOf(chunk), bytes);
            freeChunk(chunk);
            if (sent != bytes)
            {
                m_waiting -= bytes;
                dropAll();
                return false;
            }
            m_waiting -= bytes;
        }
        return m_first == nullptr;
    }

    if (m_sending != nullptr)
        return true; // its completion goes on with the flush
    unsigned bytes = 0;
    void* chunk = takeNextChunk(bytes);
    if (chunk == nullptr)
        return false;
    m_sending = chunk;
    m_sendingSize = bytes;
    if (!m_socket.write(dataOf(chunk), bytes,
                        KlyFunctor1<void, unsigned int>(this, &KlySocketServiceOStream::onWritten)))
    {
        m_sending = nullptr;
        freeChunk(chunk);
        m_waiting -= bytes;
        dropAll();
        return false;
    }
    return true;
}

void KlySocketServiceOStream::onWritten(unsigned int count)
{
    void* chunk = m_sending;
    unsigned bytes = m_sendingSize;
    // Cleared before the flush below, which would otherwise take the write for pending and start
    // nothing.
    m_sending = nullptr;
    if (chunk != nullptr)
        freeChunk(chunk);
    m_waiting -= bytes;
    if (count != bytes)
    {
        // 0 is an error; a short count means the peer closed mid-chunk. In
        // both cases the rest cannot arrive whole.
        dropAll();
        return;
    }
    if (m_first != nullptr)
        flush();
}
