/*
 * Streams rendered frames to a single viewer over a socket. attach takes the connection, starts
 * the one-byte command read and sends the greeting; from then on sendFrame builds a message in
 * m_buffer on the caller's thread and posts m_sendTask, and the viewer's loop writes it. m_mutex
 * guards the viewer, the buffer and the flags, while m_inFlight keeps the buffer from being
 * refilled until its write has ended. A short write, a stall or a bad command ends in dropViewer,
 * which resets this state and gives the socket back to the mapper.
 */
#include "KlyRemoteFramebufferImpl.h"

#include <string.h>

#include "KlyServiceMapper.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlySocketServicePD.h"
#include "pd/KlyThreadPD.h"
#include "workloop/KlyWorkLoop.h"

namespace {

unsigned const kTaskPriority = 16;
unsigned char const kGreeting[4] = {7, 0, 0, 0};

uint8_t* putU8(uint8_t* p, uint32_t v)
{
    *p = static_cast<uint8_t>(v);
    return p + 1;
}

// High byte first: 0x1234 goes out as 12 34, and bits above the low 16 are cut off.
uint8_t* putU16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t* putU32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

} // namespace

KlyRemoteFramebufferImpl::KlyRemoteFramebufferImpl(KlyServiceMapper& mapper, unsigned stallMs)
    : m_mapper(mapper),
      m_stallMs(stallMs),
      m_viewer(nullptr),
      m_command(0),
      m_requested(false),
      m_inFlight(false),
      m_buffer(nullptr),
      m_capacity(0),
      m_size(0),
      m_sendTask(*this, &KlyRemoteFramebufferImpl::onSend),
      m_stallTask(*this, &KlyRemoteFramebufferImpl::onStall)
{
}

// Drops the viewer on its own loop for the destructor, which waits for it.
class KlyRemoteFramebufferImpl::DropTask : public kly::Task
{
public:
    explicit DropTask(KlyRemoteFramebufferImpl& owner) : m_owner(owner), m_done(false) {}
    void execute() override
    {
        KlyCriticalSectionLock lock(m_owner.m_mutex);
        m_owner.dropViewer();
    }
    // Done is set here and not in execute, because the task lives on the destructor's stack and
    // must stay until the loop has finished with it.
    void finished() override { m_done.store(true); }
    unsigned kind() const override { return 4; }
    bool done() const { return m_done.load(); }

private:
    KlyRemoteFramebufferImpl& m_owner;
    std::atomic<bool> m_done;
};

// The viewer's socket belongs to its loop: a viewer on a loop other than
// the mapper's (the one this runs on) is dropped there. That loop never
// waits for a peer and lives while the socket is in its group.
KlyRemoteFramebufferImpl::~KlyRemoteFramebufferImpl()
{
    KlyWorkLoop* loop = nullptr;
    {
        // The mutex is held just for this look: DropTask takes it too, so waiting for the task
        // with it held would deadlock.
        KlyCriticalSectionLock lock(m_mutex);
        loop = m_viewer != nullptr ? m_viewer->getWorkloop() : nullptr;
    }
    if (loop != nullptr && loop != m_mapper.workLoop())
    {
        DropTask task(*this);
        if (loop->PerformTask(&task, kTaskPriority))
        {
            while (!task.done())
                KlyThreadPD::sleepMs(1);
        }
    }
    {
        // Covers a viewer on the mapper's own loop, one without a loop and a refused task. After a
        // DropTask that ran, no viewer is left and this merely resets the flags.
        KlyCriticalSectionLock lock(m_mutex);
        dropViewer();
    }
    KlyMemoryManager::freeMem(m_buffer);
}

unsigned KlyRemoteFramebufferImpl::bytesPerPixel(uint32_t format)
{
    switch (format)
    {
    case 3:
        return 2;
    case 6:
    case 9:
        return 4;
    default:
        return 0;
    }
}

uint64_t KlyRemoteFramebufferImpl::messageSize(KlyRemoteFrameInfo const& frame)
{
    // Computed in 64 bits so that large dimensions cannot wrap. A 100 x 50 frame in format 3 has
    // rows of 200 bytes and 10000 pixel bytes, which makes a message of 23 + 10000 + 10 = 10033
    // bytes.
    uint64_t row = static_cast<uint64_t>(frame.width) * bytesPerPixel(frame.format);
    uint64_t pixels = row * frame.height;
    // A zero product covers zero width, zero height and an unknown format alike. The upper limit
    // also keeps the size within the 32-bit length field and the unsigned casts in sendFrame.
    if (pixels == 0 || frame.pixels == nullptr || frame.stride < row || pixels > kMaxPixelBytes)
        return 0;
    return kHeaderBytes + pixels + kTrailerBytes;
}

// Needs a frame for which messageSize is not 0, as nothing is checked again here. Multi-byte
// fields are big-endian.
void KlyRemoteFramebufferImpl::writeFrameMessage(uint32_t sceneKey, KlyRemoteFrameInfo const& frame, uint8_t* out)
{
    size_t row = static_cast<size_t>(frame.width) * bytesPerPixel(frame.format);
    uint8_t* p = out;
    p = putU8(p, 0);
    p = putU32(p, sceneKey);
    p = putU32(p, sceneKey);
    p = putU8(p, frame.format);
    p = putU16(p, frame.x);
    p = putU16(p, frame.y);
    p = putU16(p, frame.width);
    p = putU16(p, frame.height);
    p = putU8(p, 1);
    // The length counts packed rows, not the source's stride.
    p = putU32(p, static_cast<uint32_t>(row * frame.height));
    bool bottomFirst = frame.rowOrder == KLY_REMOTE_FRAME_BOTTOM_ROW_FIRST;
    if (!bottomFirst && row == frame.stride)
    {
        memcpy(p, frame.pixels, row * frame.height);
        p += row * frame.height;
    }
    else
    {
        for (unsigned i = 0; i < frame.height; ++i)
        {
            // With three rows stored bottom first, i = 0, 1, 2 reads source rows 2, 1, 0.
            unsigned source = bottomFirst ? frame.height - 1u - i : i;
            // Steps by stride but copies just the row, so padding stays behind: width 3 in format
            // 3 with stride 8 sends 6 bytes and skips 2.
            memcpy(p, frame.pixels + static_cast<size_t>(source) * frame.stride, row);
            p += row;
        }
    }
    p = putU8(p, 1);
    p = putU32(p, 0);
    p = putU8(p, 1);
    putU32(p, 0);
}

void KlyRemoteFramebufferImpl::sendFrame(uint32_t sceneKey, KlyRemoteFrameInfo const& frame,
                                         KlyChunkStringArray const& names, KlyChunkArray<uint32_t> const& quads)
{
    uint64_t size = messageSize(frame);
    if (size == 0 || m_inFlight.load(std::memory_order_acquire))
        return;
    KlyCriticalSectionLock lock(m_mutex);
    // Asked again under the mutex, since the viewer or the flag may have changed after the first
    // look.
    if (m_viewer == nullptr || m_inFlight)
        return;
    // The buffer grows and is never shrunk. The old block is freed once the new one exists, so a
    // failed allocation loses this frame but leaves buffer and capacity matching.
    if (m_capacity < size)
    {
        uint8_t* block = static_cast<uint8_t*>(KlyMemoryManager::allocMem(static_cast<unsigned>(size)));
        if (block == nullptr)
            return;
        KlyMemoryManager::freeMem(m_buffer);
        m_buffer = block;
        m_capacity = static_cast<size_t>(size);
    }
    writeFrameMessage(sceneKey, frame, m_buffer);
    m_size = static_cast<size_t>(size);
    // A refused task leaves the flag false, so the next frame can try again. The mutex is still
    // held, so onSend cannot look at the flag before it is set.
    m_inFlight = m_viewer->getWorkloop()->PerformTask(&m_sendTask, kTaskPriority);
}

// On the viewer's loop.
// On the viewer's loop. A frame that comes while the greeting is still
// being written waits for it.
void KlyRemoteFramebufferImpl::onSend()
{
    KlyCriticalSectionLock lock(m_mutex);
    if (m_viewer == nullptr || !m_inFlight)
        return;
    if (m_greeting)
    {
        // m_inFlight stays set meanwhile, so sendFrame cannot overwrite the waiting frame.
        m_frameWaiting = true;
        return;
    }
    startFrameWrite();
}

// Under the mutex, with a viewer and a frame in the buffer.
void KlyRemoteFramebufferImpl::startFrameWrite()
{
    if (!m_viewer->write(m_buffer, static_cast<unsigned>(m_size),
                         KlyFunctor1<void, unsigned>(this, &KlyRemoteFramebufferImpl::onWritten)))
    {
        dropViewer();
        return;
    }
    m_viewer->getWorkloop()->PerformTaskDelayed(&m_stallTask, m_stallMs, kTaskPriority);
}

// Completes both the greeting and the frame writes; m_greeting tells which one it was.
void KlyRemoteFramebufferImpl::onWritten(unsigned count)
{
    KlyCriticalSectionLock lock(m_mutex);
    if (m_viewer == nullptr)
        return;
    // Cancelled first, because startFrameWrite below arms the same task again for the waiting
    // frame.
    m_viewer->getWorkloop()->Cancel(&m_stallTask);
    if (m_greeting)
    {
        m_greeting = false;
        if (count != sizeof(kGreeting))
            dropViewer();
        else if (m_frameWaiting)
        {
            m_frameWaiting = false;
            startFrameWrite();
        }
        return;
    }
    // From here sendFrame may refill the buffer, though not before this mutex is left, so m_size
    // below is still that of the written frame.
    m_inFlight = false;
    if (count != m_size)
        dropViewer();
}

void KlyRemoteFramebufferImpl::onStall()
{
    KlyCriticalSectionLock lock(m_mutex);
    if (m_inFlight || m_greeting)
        dropViewer();
}

void KlyRemoteFramebufferImpl::attach(KlySocketServicePD* socket)
{
    if (socket == nullptr)
        return;
    KlyCriticalSectionLock lock(m_mutex);
    if (m_viewer == nullptr && socket->setNoDelay(true))
    {
        m_viewer = socket;
        // Reading starts before the greeting is written. A quick command waits in onCommand for
        // the mutex, so the initial request set below cannot overwrite a stop from the viewer.
        if (startCommandRead())
        {
            m_requested.store(true, std::memory_order_release);
            // The greeting goes out first; a frame that comes meanwhile
            // waits for it.
            m_greeting = true;
            m_frameWaiting = false;
            if (!socket->write(kGreeting, sizeof(kGreeting),
                               KlyFunctor1<void, unsigned>(this, &KlyRemoteFramebufferImpl::onWritten)))
            {
                // dropViewer closes and releases the socket itself, so the return keeps the code
                // at the end from doing it twice.
                dropViewer();
                return;
            }
            socket->getWorkloop()->PerformTaskDelayed(&m_stallTask, m_stallMs, kTaskPriority);
            return;
        }
        // Without a command read the socket is not kept; it takes the same way out as a second
        // viewer or a failed setNoDelay.
        m_viewer = nullptr;
    }
    socket->close();
    m_mapper.release(socket);
}

bool KlyRemoteFramebufferImpl::hasViewer()
{
    KlyCriticalSectionLock lock(m_mutex);
    return m_viewer != nullptr;
}

// Under the mutex, with a viewer.
bool KlyRemoteFramebufferImpl::startCommandRead()
{
    // The byte lands in a member because the read completes after this call has returned.
    return m_viewer->read(&m_command, 1, KlyFunctor1<void, unsigned>(this, &KlyRemoteFramebufferImpl::onCommand));
}

void KlyRemoteFramebufferImpl::onCommand(unsigned count)
{
    KlyCriticalSectionLock lock(m_mutex);
    if (m_viewer == nullptr)
        return;
    if (count != 1 || m_command > 1)
    {
        dropViewer();
        return;
    }
    // A stop merely clears the request: the connection stays open, a frame already in flight still
    // goes out, and a later 0 turns frames on again.
    m_requested.store(m_command == 0, std::memory_order_release);
    if (!startCommandRead())
        dropViewer();
}

// Under the mutex.
void KlyRemoteFramebufferImpl::dropViewer()
{
    // Completions return early when no viewer is set, so the member is cleared before the socket
    // is closed. Calling this without a viewer just resets the flags.
    KlySocketServicePD* socket = m_viewer;
    m_requested.store(false, std::memory_order_release);
    m_inFlight = false;
    m_greeting = false;
    m_frameWaiting = false;
    if (socket == nullptr)
        return;
    m_viewer = nullptr;
    KlyWorkLoop* loop = socket->getWorkloop();
    if (loop != nullptr)
    {
        // Both tasks are members that act on the current viewer, so they are taken off the loop
        // before the socket is handed back.
        loop->Cancel(&m_sendTask);
        loop->Cancel(&m_stallTask);
    }
    socket->close();
    m_mapper.release(socket);
}
