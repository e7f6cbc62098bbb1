/*
 * Runs one admin connection as a chain of asynchronous socket operations, where each completion
 * callback starts the next step. Writing goes from writeNext to onWritten and back until m_frames
 * is empty; reading goes from awaitHeader through onHeader and onBody to handleFrame, then back to
 * awaitHeader. The two chains run side by side once the startup frame is out, which is what starts
 * the reading. A failure on either chain ends in close, which posts a Removal task so that the
 * broker frees the object later.
 */
#include "KlyIPCAdminConnection.h"

#include "KlyIPCBroker.h"
#include "KlyIPCFraming.h"
#include "KlyIPCMemory.h"
#include "KlyIPCTrace.h"
#include "KlyServiceMapper.h"
#include "admin.pb.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyVersion.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

typedef kly::memory::GrowArray<uint8_t> Bytes;

} // namespace

// Frees a closed connection through the broker, on the socket's loop (also
// when the loop discards the task).
class KlyIPCAdminConnection::Removal : public kly::Task
{
public:
    explicit Removal(KlyIPCAdminConnection* connection) : m_connection(connection) {}
    void execute() override {}
    void finished() override
    {
        // The pointer is cleared before removeClient because that call may run the connection's
        // destructor, which would otherwise cancel and destroy this very task. The task destroys
        // itself last.
        KlyIPCAdminConnection* c = m_connection;
        c->m_removal = nullptr;
        c->m_broker.removeClient(c);
        destroy(this);
    }
    unsigned kind() const override { return 4; }

private:
    KlyIPCAdminConnection* m_connection;
};

KlyIPCAdminConnection::KlyIPCAdminConnection(KlySocketServicePD* socket, KlyIPCBroker& broker)
    : m_socket(socket),
      m_broker(broker),
      m_bodyLength(0),
      m_writing(false),
      m_headerSent(false),
      m_startupSent(false),
      m_reading(false),
      m_closing(false),
      m_removal(nullptr)
{
    traceInfo("IPC Client created.");
}

KlyIPCAdminConnection::~KlyIPCAdminConnection()
{
    // A removal is still pending when the connection is freed by another route, such as the
    // broker's closeClients. It is cancelled before it is destroyed, so that it cannot run with a
    // dangling connection.
    if (m_removal != nullptr)
    {
        if (m_socket != nullptr && m_socket->getWorkloop() != nullptr)
            m_socket->getWorkloop()->Cancel(m_removal);
        destroy(m_removal);
    }
    for (Bytes* f : m_frames)
        destroy(f);
    if (m_socket != nullptr)
    {
        m_socket->close();
        if (m_broker.mapper() != nullptr)
            m_broker.mapper()->release(m_socket);
    }
    traceInfo("IPC Client destroyed.");
}

KlyWorkLoop* KlyIPCAdminConnection::workLoop() const
{
    return m_socket != nullptr ? m_socket->getWorkloop() : nullptr;
}

bool KlyIPCAdminConnection::start()
{
    AdminChannelMsg startup;
    startup.set_type(AdminChannelMsg::STARTUP);
    startup.mutable_startup()->set_version(kly_get_version_string());
    Bytes* frame = make<Bytes>();
    // The frame belongs to this function until tryAppend succeeds; from then on m_frames owns it
    // and onWritten or the destructor frees it.
    if (frame == nullptr || !appendFrame(startup, kMaxChannelFrame, *frame) || !m_frames.tryAppend(frame))
    {
        destroy(frame);
        return false;
    }
    writeNext();
    return true;
}

// Each frame goes out in two writes, its length word alone and then the
// message, so that the trace tells how far a frame got when a peer goes away.
// The first frame is the startup message; every later one is a service update.
void KlyIPCAdminConnection::writeNext()
{
    // One write is in flight at a time. Calling this while busy is harmless, since onWritten comes
    // back here for the next frame.
    if (m_writing || m_frames.empty() || m_closing)
        return;
    Bytes* frame = m_frames[0];
    bool startup = !m_startupSent;
    uint8_t* data = frame->data();
    // For a 10-byte message the frame holds 14 bytes: the first write takes 4 from offset 0, the
    // second takes 10 from offset 4.
    unsigned count = 4;
    if (!m_headerSent)
    {
        traceInfo(startup ? "IPC Client sending startup header." : "IPC Client sending serviceUpdate header.");
    }
    else
    {
        traceInfo(startup ? "IPC Client sending startup message." : "IPC Client sending serviceUpdate message.");
        data += 4;
        count = static_cast<unsigned>(frame->size() - 4);
    }
    m_writing = m_socket->write(data, count, KlyFunctor1<void, unsigned>(this, &KlyIPCAdminConnection::onWritten));
    if (!m_writing)
        close();
}

void KlyIPCAdminConnection::onWritten(unsigned count)
{
    m_writing = false;
    // The front frame is still the one written, because new frames are appended at the back and
    // the front is removed only below.
    Bytes* frame = m_frames[0];
    bool startup = !m_startupSent;
    if (!m_headerSent)
    {
        if (count != 4)
        {
            close();
            return;
        }
        traceInfo(startup ? "IPC Client startup header sent." : "IPC Client serviceUpdate header sent.");
        m_headerSent = true;
        // appendFrame never makes an empty message, but a frame of a length
        // word alone would be whole here.
        if (frame->size() > 4)
        {
            writeNext();
            return;
        }
        // With no message to send, the count is set to 0 so that it equals size - 4 in the check
        // below.
        count = 0;
    }
    // A message written in part would leave the peer mid-frame: the
    // connection is closed.
    bool whole = count == frame->size() - 4;
    // Cleared for the next frame, which must again begin with its length word.
    m_headerSent = false;
    m_frames.removeAt(0);
    destroy(frame);
    if (!whole)
    {
        close();
        return;
    }
    traceInfo(startup ? "IPC Client startup message sent." : "IPC Client serviceUpdate message sent.");
    // After the startup frame m_reading is still false, so awaitHeader begins the reading and
    // itself calls writeNext for updates queued meanwhile. Later frames find m_reading true, as
    // nothing resets it, and go straight to writeNext; a second awaitHeader here would start an
    // overlapping read into m_header.
    m_startupSent = true;
    // The server reads nothing before its startup frame went out.
    if (!m_reading)
        awaitHeader();
    else
        writeNext();
}

void KlyIPCAdminConnection::awaitHeader()
{
    if (m_closing)
        return;
    traceInfo("IPC Client awaiting message header.");
    m_reading = true;
    if (!m_socket->read(m_header, 4, KlyFunctor1<void, unsigned>(this, &KlyIPCAdminConnection::onHeader)))
        close();
    else
        writeNext();
}

void KlyIPCAdminConnection::onHeader(unsigned count)
{
    if (count < 4)
    {
        traceInfo("IPC Client connection terminated.");
        close();
        return;
    }
    traceInfo("IPC Client header received.");
    // Stores the announced length in m_bodyLength, which onBody and handleFrame rely on until the
    // next header arrives.
    FrameLength length = readFrameLength(m_header, kMaxChannelFrame, m_bodyLength);
    if (length == FrameLength::TooLarge)
    {
        traceInfo("IPC Client frame too large: connection closed.");
        close();
        return;
    }
    if (length == FrameLength::Empty)
    {
        // An empty message fails the required check: dropped.
        awaitHeader();
        return;
    }
    m_body.clear();
    // The buffer is brought to its full size first, because the read writes straight into data().
    // It stays untouched until onBody, since the next header is awaited only after that.
    if (!m_body.tryReserve(m_bodyLength))
    {
        close();
        return;
    }
    for (uint32_t i = 0; i < m_bodyLength; ++i)
        m_body.tryAppend(0);
    if (!m_socket->read(m_body.data(), m_bodyLength, KlyFunctor1<void, unsigned>(this, &KlyIPCAdminConnection::onBody)))
        close();
}

void KlyIPCAdminConnection::onBody(unsigned count)
{
    if (count < m_bodyLength)
    {
        traceInfo("IPC Client connection terminated.");
        close();
        return;
    }
    traceInfo("IPC Client message received.");
    handleFrame();
}

void KlyIPCAdminConnection::handleFrame()
{
    AdminChannelMsg message;
    // The whole body has been consumed, so the stream is still in step and the next header can be
    // read after a message that does not parse.
    if (!parseFrameBody(message, m_body.data(), m_bodyLength))
    {
        awaitHeader();  // dropped
        return;
    }
    switch (message.type())
    {
    case AdminChannelMsg::REGISTER_SERVICE:
        // A message without its service part is ignored, and a refusal is only traced: the peer
        // gets no reply.
        if (message.has_register_service() && !m_broker.registerService(message.register_service().service(), this))
            traceInfo("IPC Client service registration refused.");
        break;
    case AdminChannelMsg::TRACK_SERVICE:
        if (message.has_track_service())
            m_broker.trackService(message.track_service().service(), *this);
        break;
    default:
        close();
        return;
    }
    // The broker calls sendUpdate from within trackService, and a write that fails there closes
    // the connection, so no new read may start.
    if (!m_closing)
        awaitHeader();
}

void KlyIPCAdminConnection::sendUpdate(AdminChannelMsg_Service const& service)
{
    traceInfo("IPC Client send service tracking update.");
    // The count includes the frame in flight. An update dropped here is not kept for later.
    if (m_frames.size() >= kMaxQueuedFrames)
        return;  // a client that does not read its updates gets no more
    AdminChannelMsg update;
    update.set_type(AdminChannelMsg::SERVICE_UPDATE);
    *update.mutable_service_update()->mutable_service() = service;
    update.mutable_service_update()->set_kind(AdminChannelMsg::ServiceUpdate::REGISTERED);
    Bytes* frame = make<Bytes>();
    // Unlike in start, a failure here loses only this update and the connection stays open.
    if (frame == nullptr || !appendFrame(update, kMaxChannelFrame, *frame) || !m_frames.tryAppend(frame))
    {
        destroy(frame);
        return;
    }
    writeNext();
}

void KlyIPCAdminConnection::close()
{
    if (m_closing)
        return;
    // Set first, so that repeated calls post no second removal and both chains stop.
    m_closing = true;
    traceInfo("IPC Client connection cleaning up.");
    m_socket->close();
    KlyWorkLoop* loop = m_socket->getWorkloop();
    // The object is not freed here because callers such as handleFrame still read m_closing after
    // close returns. The task is kept in m_removal so that the destructor can cancel it.
    m_removal = make<Removal>(this);
    if (m_removal == nullptr || loop == nullptr || !loop->PerformTask(m_removal, 16))
    {
        // Stays until the broker goes.
        destroy(m_removal);
        m_removal = nullptr;
    }
}

} // namespace ipc
} // namespace kly
