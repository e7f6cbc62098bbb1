#ifndef KLY_REMOTE_FRAMEBUFFER_IMPL_H
#define KLY_REMOTE_FRAMEBUFFER_IMPL_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "KlyRemoteFramebuffer.h"
#include "KlyServiceTasks.h"
#include "memory/KlyAtomic.h"
#include "pd/KlyThreadPD.h"

class KlyServiceMapper;
class KlySocketServicePD;

// The viewer service (interface 56, service id 1): one viewer at a time.
//
// Viewer stream, after the service id: the service greets with 07 00 00 00;
// the viewer sends single bytes, 0 (send frames), 1 (stop) or anything else
// (the service drops it); each frame goes out as one message (see
// writeFrameMessage).
//
// sendFrame never blocks the renderer: it copies the frame into the
// service's buffer and the viewer socket's work loop writes it. While a
// frame is in flight the next one is dropped; a frame write that has not
// finished after the stall limit (5 s) drops the viewer.
class KlyRemoteFramebufferImpl : public KlyRemoteFramebuffer
{
public:
    // Largest pixel block sent (bytes).
    static uint64_t const kMaxPixelBytes = 64u * 1024u * 1024u;
    // Message bytes besides the pixels: 23 before them, 10 after.
    static unsigned const kHeaderBytes = 23;
    static unsigned const kTrailerBytes = 10;

    explicit KlyRemoteFramebufferImpl(KlyServiceMapper& mapper, unsigned stallMs = 5000);
    // Drops the viewer, on the viewer socket's loop.
    ~KlyRemoteFramebufferImpl() override;

    void sendFrame(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, KlyChunkStringArray const& names,
                   KlyChunkArray<uint32_t> const& quads) override;
    bool isRequested() override { return m_requested.load(std::memory_order_acquire); }
    bool acceptsScene(uint32_t sceneKey) override { return false; }

    // A connection on service id 1, on the work loop that serves the socket.
    // A second viewer is closed and handed back.
    void attach(KlySocketServicePD* socket);
    bool hasViewer();

    // 2 for format 3, 4 for 6 and 9, else 0.
    static unsigned bytesPerPixel(uint32_t format);
    // The byte count of the frame's message; 0 when nothing is sent for it
    // (an empty frame, a format without pixel size, no pixels, a stride
    // shorter than a row, or more than kMaxPixelBytes of pixels).
    static uint64_t messageSize(KlyRemoteFrameInfo const& frame);
    // Writes the message of a frame into out (messageSize bytes): the
    // header, the rows top row first (a bottom-row-first source is read from
    // its last row up), and the two empty lists.
    static void writeFrameMessage(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, uint8_t* out);

private:
    void onCommand(unsigned count);
    void onSend();
    void startFrameWrite();
    void onWritten(unsigned count);
    void onStall();
    void dropViewer();
    bool startCommandRead();

    KlyServiceMapper& m_mapper;
    unsigned m_stallMs;
    class DropTask;
    // An operating-system mutex: sendFrame copies a frame under it while the
    // loop's write completion waits for it, which a spin lock's waiter
    // would do in 1 ms sleeps.
    KlyCriticalSectionPD m_mutex;
    KlySocketServicePD* m_viewer;
    unsigned char m_command;
    std::atomic<bool> m_requested;
    // The frame in flight: set by sendFrame, cleared when its write ends;
    // read without the mutex first, so a renderer whose frame would be
    // dropped does not wait for the lock.
    std::atomic<bool> m_inFlight;
    // The greeting's write is pending; a frame waits behind it.
    bool m_greeting = false;
    bool m_frameWaiting = false;
    uint8_t* m_buffer;
    size_t m_capacity;
    size_t m_size;
    kly::service::MemberTask<KlyRemoteFramebufferImpl> m_sendTask;
    kly::service::MemberTask<KlyRemoteFramebufferImpl> m_stallTask;
};

#endif
