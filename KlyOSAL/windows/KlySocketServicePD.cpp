#include "pd/KlySocketServicePD.h"

#include "workloop/KlyWorkLoop.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <string.h>

namespace {

// Connections that wait to be accepted; a burst of connects beyond it
// would stall in the peers' SYN retries.
int const kListenBacklog = 64;

bool startWinsock()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

bool parseAddress(char const* text, struct in_addr& out)
{
    return text != nullptr && inet_pton(AF_INET, text, &out) == 1;
}

SOCKET asSocket(intptr_t s)
{
    return static_cast<SOCKET>(s);
}

// Winsock's int counts: a transfer asks for at most 2^31 - 1 bytes.
int clampCount(unsigned size)
{
    return size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
}

bool selectEvents(intptr_t socket, void* event, bool listening)
{
    long events = listening ? (FD_ACCEPT | FD_CLOSE) : (FD_READ | FD_WRITE | FD_CLOSE);
    return WSAEventSelect(asSocket(socket), static_cast<WSAEVENT>(event), events) == 0;
}

// Waits without a time limit until the socket is readable (or writable) or
// has an exception. False on a select failure or an exception.
bool wouldBlockConnect(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

// Waits until the socket is readable or writable: without a limit for
// timeoutMs 0, else false when the time passes first.
bool waitFor(SOCKET s, bool forWrite, unsigned timeoutMs = 0)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    struct timeval limit;
    limit.tv_sec = static_cast<long>(timeoutMs / 1000);
    limit.tv_usec = static_cast<long>((timeoutMs % 1000) * 1000);
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed,
                   timeoutMs == 0 ? nullptr : &limit);
    return n > 0 && !FD_ISSET(s, &failed);
}

// A connect bounded by timeoutMs; the socket is blocking again afterwards.
bool connectWithin(SOCKET s, struct sockaddr_in const& addr, unsigned timeoutMs)
{
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0)
        return false;
    bool connected = connect(s, reinterpret_cast<struct sockaddr const*>(&addr), sizeof(addr)) == 0;
    if (!connected && wouldBlockConnect(WSAGetLastError()))
    {
        int failure = 0;
        int len = sizeof(failure);
        connected = waitFor(s, true, timeoutMs) &&
                    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &len) == 0 &&
                    failure == 0;
    }
    u_long off = 0;
    return ioctlsocket(s, FIONBIO, &off) == 0 && connected;
}

bool wouldBlock(int error)
{
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

bool isTransientAcceptError(int error)
{
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

bool isResourceAcceptError(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS;
}

} // namespace

// Winsock is started once per open socket (WSAStartup before it is made,
// WSACleanup when it closes); m_readTask carries the network event.
void KlySocketServicePD::prepareProcess()
{
}

unsigned short KlySocketServicePD::boundPort() const
{
    struct sockaddr_in addr;
    int len = sizeof(addr);
    if (getsockname(asSocket(m_socket), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Gives the open socket a network event registered with the work loop.
bool KlySocketServicePD::attachToLoop()
{
    m_event = WSACreateEvent();
    if (m_event == WSA_INVALID_EVENT)
    {
        m_event = nullptr;
        return false;
    }
    if (!selectEvents(m_socket, m_event, m_listening))
        return false;
    return m_loop->SetHandle(m_event, &m_readTask, EventPriority);
}

void KlySocketServicePD::detachFromLoop()
{
    if (m_loop == nullptr || m_event == nullptr)
        return;
    m_loop->RemoveHandle(m_event);
    m_loop->Cancel(&m_readTask);
    m_readTask.clear();
    WSACloseEvent(static_cast<WSAEVENT>(m_event));
    m_event = nullptr;
}

bool KlySocketServicePD::moveToLoop(KlyWorkLoop& loop)
{
    if (m_loop != nullptr && m_event != nullptr)
    {
        // The event goes along to the other loop.
        m_loop->RemoveHandle(m_event);
        m_loop->Cancel(&m_readTask);
        m_readTask.clear();
        m_loop = &loop;
        bool ok = m_loop->SetHandle(m_event, &m_readTask, EventPriority);
        WSASetEvent(static_cast<WSAEVENT>(m_event));
        return ok;
    }
    m_loop = &loop;
    return attachToLoop();
}

bool KlySocketServicePD::listenOn(unsigned short port, char const* bindAddress)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!startWinsock())
        return false;
    if (bindAddress != nullptr && !parseAddress(bindAddress, addr.sin_addr))
    {
        WSACleanup();
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
    {
        WSACleanup();
        return false;
    }
    m_socket = static_cast<Handle>(s);
    // No other socket may take over this port while it is bound.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&exclusive), sizeof(exclusive));
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, kListenBacklog) != 0)
    {
        close();
        return false;
    }
    return true;
}

bool KlySocketServicePD::connectTo(char const* address, unsigned short port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!parseAddress(address, addr.sin_addr))
        return false;
    if (!startWinsock())
        return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
    {
        WSACleanup();
        return false;
    }
    m_socket = static_cast<Handle>(s);
    bool connected = m_sendTimeoutMs != 0
                         ? connectWithin(s, addr, m_sendTimeoutMs)
                         : connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    if (!connected)
    {
        close();
        return false;
    }
    return true;
}

// The one network event of the socket: which conditions hold is asked with
// a zero-time select.
void KlySocketServicePD::onReadable()
{
    if (m_socket == NoSocket || m_event == nullptr)
        return;
    // A registration fires once: register again for the next event.
    WSAResetEvent(static_cast<WSAEVENT>(m_event));
    if (!m_loop->SetHandle(m_event, &m_readTask, EventPriority))
    {
        m_core.fail();
        return;
    }
    SOCKET s = asSocket(m_socket);
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &readable);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    struct timeval zero = {0, 0};
    int n = select(0, &readable, &writable, &failed, &zero);
    if (n < 0 || FD_ISSET(s, &failed))
    {
        m_core.fail();
        return;
    }
    if (m_listening)
    {
        if (FD_ISSET(s, &readable))
            m_core.onReadable();
        return;
    }
    // The steps also run when select does not report the condition: a
    // receive or send that would block is what re-arms the event for the
    // next FD_READ or FD_WRITE.
    // The read's callback may destroy the socket: then the write step is
    // left out, and nothing of this object is read again.
    bool writing = m_core.isWriting();
    if (m_core.isReading())
    {
        bool destroyed = false;
        m_destroyed = &destroyed;
        m_core.onReadable();
        if (destroyed)
            return;
        m_destroyed = nullptr;
    }
    if (writing && m_socket != NoSocket && m_core.isWriting())
        m_core.onWritable();
}

// ---------------------------------------------------------------- transport

bool KlySocketServicePD::canRunAsync() const
{
    return m_loop != nullptr && m_event != nullptr;
}

// The next pass looks again: the event is set by hand.
bool KlySocketServicePD::requestRead()
{
    WSASetEvent(static_cast<WSAEVENT>(m_event));
    return true;
}

// FD_READ (FD_ACCEPT) comes when data (a connection) arrives.
bool KlySocketServicePD::awaitRead()
{
    return true;
}

bool KlySocketServicePD::requestWrite()
{
    WSASetEvent(static_cast<WSAEVENT>(m_event));
    return true;
}

// FD_WRITE comes when there is room again.
bool KlySocketServicePD::awaitWrite()
{
    return true;
}

void KlySocketServicePD::dropWrite()
{
}

KlySocketTransport::Io KlySocketServicePD::receive(unsigned char* buffer, unsigned size, unsigned& moved)
{
    int n = recv(asSocket(m_socket), reinterpret_cast<char*>(buffer), clampCount(size), 0);
    if (n == SOCKET_ERROR)
        return wouldBlock(WSAGetLastError()) ? IoWouldBlock : IoFailed;
    moved = static_cast<unsigned>(n);
    return IoDone;
}

KlySocketTransport::Io KlySocketServicePD::send(unsigned char const* data, unsigned size, unsigned& moved)
{
    int n = ::send(asSocket(m_socket), reinterpret_cast<char const*>(data), clampCount(size), 0);
    if (n == SOCKET_ERROR)
        return wouldBlock(WSAGetLastError()) ? IoWouldBlock : IoFailed;
    moved = static_cast<unsigned>(n);
    return IoDone;
}

KlySocketTransport::Accept KlySocketServicePD::acceptNext(Handle& socket)
{
    if (!startWinsock())
        return AcceptLater;
    SOCKET s = ::accept(asSocket(m_socket), nullptr, nullptr);
    if (s == INVALID_SOCKET)
    {
        int error = WSAGetLastError();
        WSACleanup();
        if (wouldBlock(error) || isTransientAcceptError(error))
            return AcceptLater; // the next FD_ACCEPT brings the next try
        return isResourceAcceptError(error) ? AcceptNoResources : AcceptFailed;
    }
    socket = static_cast<Handle>(s);
    return Accepted;
}

// ---------------------------------------------------------------- blocking

KlySocketTransport::Accept KlySocketServicePD::acceptWaiting(Handle& socket)
{
    for (;;)
    {
        if (!waitFor(asSocket(m_socket), false))
            return AcceptFailed;
        if (!startWinsock())
            return AcceptNoResources;
        SOCKET s = ::accept(asSocket(m_socket), nullptr, nullptr);
        if (s != INVALID_SOCKET)
        {
            socket = static_cast<Handle>(s);
            return Accepted;
        }
        int error = WSAGetLastError();
        WSACleanup();
        if (wouldBlock(error) || isTransientAcceptError(error))
            continue;
        return isResourceAcceptError(error) ? AcceptNoResources : AcceptFailed;
    }
}

bool KlySocketServicePD::receiveAll(unsigned char* buffer, unsigned size)
{
    unsigned done = 0;
    while (done < size)
    {
        if (!waitFor(asSocket(m_socket), false, m_receiveTimeoutMs))
            break;
        int n = recv(asSocket(m_socket), reinterpret_cast<char*>(buffer + done), clampCount(size - done), 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError()))
            continue;
        break;
    }
    return done == size;
}

bool KlySocketServicePD::sendAll(unsigned char const* data, unsigned size)
{
    // A blocking socket may take only part of a large send at once: the
    // native limit bounds the send itself, the wait the time between sends.
    DWORD limit = m_sendTimeoutMs;
    setsockopt(asSocket(m_socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char const*>(&limit), sizeof(limit));
    unsigned done = 0;
    while (done < size)
    {
        if (!waitFor(asSocket(m_socket), true, m_sendTimeoutMs))
            break;
        int n = ::send(asSocket(m_socket), reinterpret_cast<char const*>(data + done), clampCount(size - done), 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError()))
            continue;
        break;
    }
    return done == size;
}

bool KlySocketServicePD::applyNoDelay(bool on)
{
    int value = on ? 1 : 0;
    return setsockopt(asSocket(m_socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const*>(&value),
                      sizeof(value)) == 0;
}

void KlySocketServicePD::closeHandle()
{
    SOCKET s = asSocket(m_socket);
    shutdown(s, SD_BOTH);
    closesocket(s);
    WSACleanup();
}
