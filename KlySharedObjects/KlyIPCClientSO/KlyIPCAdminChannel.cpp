/*
 * Holds one connection to an admin service on a work loop of its own and turns the service updates
 * read from it into socket channels for the names that callers asked for. Connecting writes a
 * four-byte id, then header and body reads take turns until an error closes the socket. The
 * version in the startup message decides the result given to the connect callback. A matching
 * service update opens a further socket, whose channel goes to the functor stored with the
 * request. Connecting, disconnecting and tracking hand their work to the loop, where the socket,
 * buffers and request list are used.
 */
#include "KlyIPCAdminChannel.h"

#include <string.h>

#include "KlyIPCFraming.h"
#include "KlyIPCMemory.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "memory/KlyAtomic.h"
#include "pd/KlySocketServicePD.h"
#include "system/KlyVersion.h"
#include "workloop/KlyFunctorTask.h"

namespace kly {
namespace ipc {

namespace {

// Shifting makes the byte order independent of the machine: 0x01020304 is written as 1, 2, 3, 4.
void putBigEndian(uint8_t out[4], uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

std::string addressText(char const* lead, std::string const& host, uint16_t port, char const* tail)
{
    return std::string(lead) + host + " and port " + std::to_string(port) + tail;
}

// The library's sockets come from the memory manager; a channel hands its
// socket back here.
void freeSocket(KlySocketServicePD* socket)
{
    destroy(socket);
}

} // namespace

KlyIPCAdminChannel::KlyIPCAdminChannel()
    : m_socket(nullptr), m_length(0), m_port(0), m_connectMs(0), m_stopped(false)
{
    memset(m_sendHeader, 0, sizeof(m_sendHeader));
    memset(m_recvHeader, 0, sizeof(m_recvHeader));
    // When the loop does not start, the channel counts as stopped, and onLoop and post run their
    // work on the calling thread.
    m_stopped = !m_loop.Run("IPC@KLY");
}

KlyIPCAdminChannel::~KlyIPCAdminChannel()
{
    if (!m_stopped)
    {
        // The socket is closed on the loop while that still runs, before the remaining tasks are
        // cancelled and the loop ends. The closeNow further down serves a channel that was already
        // stopped, and otherwise finds no socket.
        onLoop(KlyFunctor0<void>(this, &KlyIPCAdminChannel::closeNow));
        m_loop.CancelAll();
        m_loop.Shutdown();
        m_stopped = true;
    }
    closeNow();
    // The list holds bare pointers to names made in sendTrack, so clearing it alone would not free
    // them.
    for (Tracked& t : m_tracked)
        destroy(t.name);
    m_tracked.clear();
}

bool KlyIPCAdminChannel::PerformTask(kly::Task* task, unsigned priority)
{
    return m_loop.PerformTask(task, priority);
}

void KlyIPCAdminChannel::PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority)
{
    m_loop.PerformTaskDelayed(task, delayMs, priority);
}

void KlyIPCAdminChannel::Cancel(kly::Task* task)
{
    m_loop.Cancel(task);
}

void KlyIPCAdminChannel::onLoop(KlyFunctor0<void> const& f)
{
    if (m_stopped)
    {
        f();
        return;
    }
    // The mutex serves as a signal: it is locked here, the task's second functor unlocks it, and
    // the second lock below waits for that. The wait also keeps the task and the mutex, both on
    // this stack, alive long enough.
    KlyUserspaceMutex done;
    done.lock();
    KlyFunctorTask task(f, KlyFunctor0<void>::fromCallable([&done] { done.unlock(); }));
    if (!m_loop.PerformTask(&task, 16))
    {
        // The loop refused the task, so the work is done here and the mutex released by hand, or
        // the lock below would never return.
        f();
        done.unlock();
    }
    done.lock();
    done.unlock();
}

namespace {

// A call posted to the loop with what it needs; it frees itself (also when
// the loop discards it).
template <typename F>
class PostedCall : public kly::Task
{
public:
    explicit PostedCall(F const& f) : m_f(f), m_ran(false) {}
    void execute() override
    {
        m_ran = true;
        m_f();
    }
    void finished() override { destroy(this); }
    unsigned kind() const override { return 4; }

private:
    F m_f;
    bool m_ran;
};

} // namespace

template <typename F>
void KlyIPCAdminChannel::post(F const& f)
{
    // Unlike onLoop this does not wait, so f must carry copies of what it needs. If the channel is
    // stopped, memory is short or the loop refuses the task, f runs at once on the calling thread
    // rather than being lost.
    PostedCall<F>* task = m_stopped ? nullptr : make<PostedCall<F>>(f);
    if (task == nullptr)
    {
        f();
        return;
    }
    if (!m_loop.PerformTask(task, 16))
    {
        destroy(task);
        f();
    }
}

void KlyIPCAdminChannel::storeOnLoop(Completion& slot, Completion const& value)
{
    // The value is copied but the slot is kept by address, so the slot must outlive the posted
    // call.
    Completion* target = &slot;
    post([target, value] { *target = value; });
}

void KlyIPCAdminChannel::setAddress(char const* host, uint16_t port)
{
    // A null host keeps the present one while the port is replaced all the same. Passing a pointer
    // to the local text works because onLoop returns only after the call has run.
    bool keep = host == nullptr;
    std::string text = keep ? std::string() : std::string(host);
    KlyIPCAdminChannel* self = this;
    std::string const* given = &text;
    onLoop(KlyFunctor0<void>::fromCallable([self, keep, given, port] {
        if (!keep)
            self->m_host = *given;
        self->m_port = port;
    }));
}

void KlyIPCAdminChannel::report(int result)
{
    // One-shot: a second report (a late Startup) releases nothing.
    Completion done = m_connectDone;
    // Emptied before the call, so a callback that stores a new completion does not have it wiped
    // afterwards.
    m_connectDone = Completion();
    done(result);
}

void KlyIPCAdminChannel::connect(Completion const& done)
{
    KlyIPCAdminChannel* self = this;
    post([self, done] {
        // Stored first, because openNow may report a failure straight away. Success is reported
        // later, when a startup message with the right version arrives.
        self->m_connectDone = done;
        self->openNow();
    });
}

// The caller owns the socket returned; on failure it is destroyed here and the result is null.
KlySocketServicePD* KlyIPCAdminChannel::openSocket(char const* host, uint16_t port)
{
    KlySocketServicePD* socket = make<KlySocketServicePD>();
    if (socket == nullptr)
        return nullptr;
    // The send limit bounds the connect; the blocking write of the service
    // id after it too.
    socket->setTimeouts(0, m_connectMs.load());
    if (!socket->setWorkloop(m_loop) || !socket->open(host, port))
    {
        destroy(socket);
        return nullptr;
    }
    return socket;
}

void KlyIPCAdminChannel::openNow()
{
    // Drops an earlier connection together with its half-read data, so the new one begins at a
    // frame boundary.
    closeNow();
    m_socket = openSocket(m_host.c_str(), m_port);
    if (m_socket == nullptr)
    {
        traceAdminError(addressText("Connection to address ", m_host, m_port, " could not be established.").c_str());
        closeNow();
        report(1);
        return;
    }
    uint8_t id[4] = {0, 0, 0, 6};
    // Without a callback this write blocks, so the header read starts only after all four bytes
    // were taken.
    if (m_socket->write(id, 4) != 4)
    {
        traceAdminError(
            addressText("Connection to adress ", m_host, m_port, " is not stable. It will be closed.").c_str());
        closeNow();
        report(1);
        return;
    }
    readHeader();
}

void KlyIPCAdminChannel::disconnect(Completion const& done)
{
    onLoop(KlyFunctor0<void>(this, &KlyIPCAdminChannel::closeNow));
    done(0);
}

// May be called repeatedly: without a socket it just clears the buffers.
void KlyIPCAdminChannel::closeNow()
{
    if (m_socket != nullptr)
    {
        m_socket->close();
        destroy(m_socket);
        m_socket = nullptr;
    }
    m_send.clear();
    m_receive.clear();
}

void KlyIPCAdminChannel::stop()
{
    closeNow();
    m_loop.CancelAll();
    m_loop.Shutdown();
    m_stopped = true;
}

void KlyIPCAdminChannel::readHeader()
{
    if (m_socket == nullptr ||
        !m_socket->read(m_recvHeader, 4, KlyFunctor1<void, unsigned>(this, &KlyIPCAdminChannel::onHeader)))
        closeNow();
}

void KlyIPCAdminChannel::onHeader(unsigned count)
{
    if (count != 4)
    {
        closeNow();
        return;
    }
    m_receive.clear();
    // Also stores the body's length in m_length, which onBody compares with the count it receives.
    FrameLength length = readFrameLength(m_recvHeader, kMaxFrame, m_length);
    if (length == FrameLength::TooLarge)
    {
        closeNow();
        return;
    }
    if (length == FrameLength::Empty)
    {
        // An empty message fails the required check: skipped.
        readHeader();
        return;
    }
    // The buffer gets its full size first, as the read writes straight into it; it must not be
    // resized before onBody runs.
    if (!appendZeros(m_receive, m_length) ||
        !m_socket->read(m_receive.data(), m_length, KlyFunctor1<void, unsigned>(this, &KlyIPCAdminChannel::onBody)))
        closeNow();
}

void KlyIPCAdminChannel::onBody(unsigned count)
{
    if (count != m_length)
    {
        closeNow();
        return;
    }
    handleFrame(m_receive.data(), m_length);
    // Handling the frame may have closed the connection, for instance on an unknown message type.
    if (m_socket != nullptr)
        readHeader();
}

void KlyIPCAdminChannel::handleFrame(uint8_t const* body, uint32_t size)
{
    AdminChannelMsg message;
    if (!parseFrameBody(message, body, size))
        return;  // incomplete: skipped
    switch (message.type())
    {
    case AdminChannelMsg::STARTUP:
        checkVersion(message);
        break;
    case AdminChannelMsg::SERVICE_UPDATE:
        onServiceUpdate(message);
        break;
    default:
        closeNow();
        break;
    }
}

void KlyIPCAdminChannel::checkVersion(AdminChannelMsg const& message)
{
    if (!message.has_startup() || !message.startup().has_version())
        return;
    std::string const& server = message.startup().version();
    char const* own = kly_get_version_string();
    // The texts must be identical: "1.2" and "1.2.0" count as different.
    if (server == own)
    {
        report(0);
        return;
    }
    traceAdminError((std::string("Version of QW Varnok KLY differs from SDK version. SDK version: ") + own +
                     " QW Varnok KLY version:" + server)
                        .c_str());
    report(1);
}

void KlyIPCAdminChannel::onServiceUpdate(AdminChannelMsg const& message)
{
    if (!message.has_service_update())
        return;
    AdminChannelMsg_Service const& service = message.service_update().service();
    AdminChannelMsg_Service_ChannelInfo const& info = service.channel_info();
    // A host other than the admin host would let a foreign registration
    // redirect the client.
    if (info.has_host() && info.host() != m_host)
        return;
    // The first request for the name that has no channel yet takes it: only
    // the first update per request opens a channel.
    for (Tracked& t : m_tracked)
    {
        // With two requests for one name, the first update serves the earlier request and the
        // second update the later one.
        if (t.served || *t.name != service.name())
            continue;
        KlyIPCSocketChannel* channel = openServiceChannel(info);
        // The request stays unserved, so a later update can try again.
        if (channel == nullptr)
            return;
        t.served = true;
        ChannelFunctor f = t.functor;
        f(channel);
        return;
    }
}

KlyIPCSocketChannel* KlyIPCAdminChannel::openServiceChannel(AdminChannelMsg_Service_ChannelInfo const& info)
{
    if (!info.has_type() || info.type() != AdminChannelMsg_Service_ChannelInfo::SOCKET)
        return nullptr;
    KlySocketServicePD* socket = nullptr;
    // Ports 1 to 65535 are taken; with 0, 70000 or a missing host or port the admin address is
    // used instead.
    if (info.has_host() && info.has_port() && info.port() > 0 && info.port() <= 0xFFFF)
        socket = openSocket(info.host().c_str(), static_cast<unsigned short>(info.port()));
    else
    {
        socket = openSocket(m_host.c_str(), m_port);
        if (socket == nullptr)
            traceAdminError(addressText("Opening a socket to adress ", m_host, m_port, " failed.").c_str());
    }
    if (socket == nullptr)
    {
        // The id is written to a closed socket, to no effect: the channel is
        // returned all the same and its first read ends it.
        socket = make<KlySocketServicePD>();
        if (socket == nullptr)
            return nullptr;
        socket->setWorkloop(m_loop);
    }
    uint8_t id[4];
    putBigEndian(id, static_cast<uint32_t>(info.service_id()));
    if (socket->isOpen())
        socket->write(id, 4);
    // The channel takes over the socket and gives it back through freeSocket.
    KlyIPCSocketChannel* channel =
        new KlyIPCSocketChannel(socket, false, KlyIPCSocketChannel::Release::fromCallable(&freeSocket));
    if (channel == nullptr)
        destroy(socket);
    return channel;
}

void KlyIPCAdminChannel::trackService(char const* name, uint32_t token, ChannelFunctor const& functor)
{
    // Appended and written on the loop, which reads the list.
    std::string text(name != nullptr ? name : "");
    KlyIPCAdminChannel* self = this;
    // The closure holds a copy of the name, since the caller's text may be gone when it runs.
    post([self, text, token, functor] { self->sendTrack(text, token, functor); });
}

void KlyIPCAdminChannel::sendTrack(std::string const& name, uint32_t token, ChannelFunctor const& functor)
{
    std::string* entry = make<std::string>(name);
    if (entry == nullptr)
        return;
    // Listed before anything is sent, so the request is known when its update arrives. It stays
    // listed even if there is no connection to send it on.
    if (!m_tracked.tryAppend(Tracked{entry, functor, false}))
    {
        destroy(entry);
        return;
    }
    // The message object is reused, so fields of the previous request are cleared first.
    m_out.Clear();
    m_out.set_type(AdminChannelMsg::TRACK_SERVICE);
    AdminChannelMsg_Service* service = m_out.mutable_track_service()->mutable_service();
    service->set_name(*entry);
    service->set_token(std::to_string(token));
    m_send.clear();
    if (m_socket == nullptr || !appendFrame(m_out, kMaxFrame, m_send))
        return;
    // One write of header and body: a request either goes whole or the
    // connection is gone.
    m_socket->write(m_send.data(), static_cast<unsigned>(m_send.size()));
}

} // namespace ipc
} // namespace kly
