#ifndef KLY_SOCKET_SERVICE_OSTREAM_H
#define KLY_SOCKET_SERVICE_OSTREAM_H

#include "KlyExport.h"
#include "pd/KlySocketServicePD.h"

// Collects bytes in pooled 64-byte chunks and sends them to a socket on
// flush, with the blocking write (blocking stream) or the asynchronous one.
//
// While a chunk is in the chain its first pointer-sized word links to the
// next chunk; the last chunk's first word is instead its fill level, the
// offset of its next free byte. Every chunk is freed as soon as it has been
// sent. A failed send drops everything waiting, so a broken connection does
// not keep memory.
class KLY_EXPORT KlySocketServiceOStream
{
public:
    // Data bytes per chunk: 60 on 32-bit targets, 56 on 64-bit ones.
    enum : unsigned
    {
        ChunkSize = 64,
        ChunkHeader = sizeof(void*),
        ChunkData = ChunkSize - ChunkHeader
    };

    // byteLimit: the most bytes that may wait in the stream (those being sent
    // included).
    KlySocketServiceOStream(KlySocketService& socket, bool blocking, unsigned byteLimit);
    // Frees what is waiting and sends nothing; a pending asynchronous write
    // of a chunk is cancelled before the chunk is freed.
    ~KlySocketServiceOStream();
    KlySocketServiceOStream(KlySocketServiceOStream const&) = delete;
    KlySocketServiceOStream& operator=(KlySocketServiceOStream const&) = delete;

    // True when the bytes were taken (size 0: true, nothing taken); false
    // and nothing taken when they would exceed the limit or memory is short.
    bool write(unsigned char const* data, unsigned size);
    // Blocking stream: sends everything waiting; false (and everything
    // dropped) when a send fails. Asynchronous stream: starts sending the
    // next chunk, and each completed chunk starts the next; true while a
    // chunk is being sent, false when nothing waits or the send cannot start.
    bool flush();

    unsigned getBytesWaiting() const { return m_waiting; }
    bool isSending() const { return m_sending != nullptr; }

private:
    void* takeNextChunk(unsigned& dataBytes);
    void dropAll();
    void onWritten(unsigned int count);
    static void freeChunk(void* chunk);
    static unsigned char* dataOf(void* chunk) { return static_cast<unsigned char*>(chunk) + ChunkHeader; }

    KlySocketService& m_socket;
    bool m_blocking;
    unsigned m_limit;
    unsigned m_waiting;
    void* m_first;
    void* m_last;
    void* m_sending;
    unsigned m_sendingSize;
};

#endif
