#include "pd/KlySocketServicePD.h"

#include "container/KlyString.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <string.h>

namespace {

bool startWinsock()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

bool parseAddress(char const* text, struct in_addr& out)
{
    return text != nullptr && inet_pton(AF_INET, text, &out) == 1;
}

SOCKET asSocket(uintptr_t s)
{
    return static_cast<SOCKET>(s);
}

// Waits without a time limit until the socket is readable (or writable) or
// has an exception. False on a select failure or an exception.
bool waitFor(SOCKET s, bool forWrite)
{
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, nullptr);
    return n > 0 && !FD_ISSET(s, &failed);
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

void KlySocketServicePD::EventTask::finished()
{
    if (!m_pending)
        return;
    m_pending = false;
    (m_owner.*m_handler)();
}

KlySocketServicePD::KlySocketServicePD()
    : m_loop(nullptr),
      m_socket(NoSocket),
      m_event(nullptr),
      m_winsockStarted(false),
      m_eventTask(*this, &KlySocketServicePD::onNetworkEvent),
      m_acceptTarget(nullptr),
      m_readBuffer(nullptr),
      m_readSize(0),
      m_readDoneBytes(0),
      m_writeBuffer(nullptr),
      m_writeSize(0),
      m_writeDoneBytes(0),
      m_listening(false)
{
}

KlySocketServicePD::~KlySocketServicePD()
{
    close();
}

bool KlySocketServicePD::isOpen() const
{
    return m_socket != NoSocket;
}

unsigned short KlySocketServicePD::getLocalPort() const
{
    if (m_socket == NoSocket)
        return 0;
    struct sockaddr_in addr;
    int len = sizeof(addr);
    if (getsockname(asSocket(m_socket), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool KlySocketServicePD::selectEvents()
{
    long events = m_listening ? (FD_ACCEPT | FD_CLOSE) : (FD_READ | FD_WRITE | FD_CLOSE);
    return WSAEventSelect(asSocket(m_socket), static_cast<WSAEVENT>(m_event), events) == 0;
}

// Gives the open socket a network event registered with the work loop.
bool KlySocketServicePD::attachToLoop()
{
    if (m_loop == nullptr)
        return true;
    m_event = WSACreateEvent();
    if (m_event == WSA_INVALID_EVENT)
    {
        m_event = nullptr;
        return false;
    }
    if (!selectEvents())
        return false;
    return m_loop->SetHandle(m_event, &m_eventTask, EventPriority);
}

void KlySocketServicePD::detachFromLoop()
{
    if (m_loop == nullptr || m_event == nullptr)
        return;
    m_loop->RemoveHandle(m_event);
    m_loop->Cancel(&m_eventTask);
    m_eventTask.clear();
    WSACloseEvent(static_cast<WSAEVENT>(m_event));
    m_event = nullptr;
}

bool KlySocketServicePD::setWorkloop(KlyWorkLoop& loop)
{
    if (m_socket == NoSocket)
    {
        if (m_loop != nullptr)
            return false;
        m_loop = &loop;
        return true;
    }
    if (m_acceptTarget != nullptr || m_readBuffer != nullptr || m_writeBuffer != nullptr)
        return false;
    if (m_loop == &loop)
        return true;
    if (m_loop != nullptr && m_event != nullptr)
    {
        // The event goes along to the other loop.
        m_loop->RemoveHandle(m_event);
        m_loop->Cancel(&m_eventTask);
        m_eventTask.clear();
        m_loop = &loop;
        bool ok = m_loop->SetHandle(m_event, &m_eventTask, EventPriority);
        WSASetEvent(static_cast<WSAEVENT>(m_event));
        return ok;
    }
    m_loop = &loop;
    return attachToLoop();
}

bool KlySocketServicePD::open(unsigned short port)
{
    return openListening(port, nullptr);
}

bool KlySocketServicePD::open(unsigned short port, char const* bindAddress)
{
    return openListening(port, bindAddress);
}

bool KlySocketServicePD::openListening(unsigned short port, char const* bindAddress)
{
    if (m_socket != NoSocket)
        return false;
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
    m_socket = static_cast<SocketHandle>(s);
    m_winsockStarted = true;
    // No other socket may take over this port while it is bound.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char const*>(&exclusive), sizeof(exclusive));
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 0) != 0)
    {
        close();
        return false;
    }
    m_listening = true;
    if (!attachToLoop())
    {
        close();
        return false;
    }
    return true;
}

bool KlySocketServicePD::open(kly::container::String const& address, unsigned short port)
{
    if (m_socket != NoSocket)
        return false;
    return open(address.getUTF8(), port);
}

bool KlySocketServicePD::open(char const* address, unsigned short port)
{
    if (m_socket != NoSocket)
        return false;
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
    m_socket = static_cast<SocketHandle>(s);
    m_winsockStarted = true;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        close();
        return false;
    }
    m_listening = false;
    if (!attachToLoop())
    {
        close();
        return false;
    }
    return true;
}

bool KlySocketServicePD::takeConnection(KlySocketServicePD& target, long long socket)
{
    target.m_loop = m_loop;
    target.m_socket = static_cast<SocketHandle>(socket);
    target.m_winsockStarted = true;
    target.m_listening = false;
    if (!target.attachToLoop())
    {
        target.close();
        return false;
    }
    return true;
}

bool KlySocketServicePD::accept(KlySocketServicePD& target)
{
    if (!m_listening || m_socket == NoSocket || target.m_socket != NoSocket || m_acceptTarget != nullptr ||
        &target == this)
        return false;
    for (;;)
    {
        if (!waitFor(asSocket(m_socket), false))
            break;
        if (!startWinsock())
            return false;
        SOCKET s = ::accept(asSocket(m_socket), nullptr, nullptr);
        if (s != INVALID_SOCKET)
            return takeConnection(target, static_cast<long long>(s));
        int error = WSAGetLastError();
        WSACleanup();
        if (wouldBlock(error) || isTransientAcceptError(error))
            continue;
        if (isResourceAcceptError(error))
            return false; // the listening socket stays open
        break;
    }
    close();
    return false;
}

bool KlySocketServicePD::accept(KlySocketServicePD& target, KlyFunctor1<void, bool> const& done)
{
    if (!m_listening || m_socket == NoSocket || m_loop == nullptr || m_event == nullptr ||
        target.m_socket != NoSocket || m_acceptTarget != nullptr || &target == this)
        return false;
    m_acceptTarget = &target;
    m_acceptDone = done;
    // A connection may be waiting already: look in the next pass.
    WSASetEvent(static_cast<WSAEVENT>(m_event));
    return true;
}

void KlySocketServicePD::onReadReady()
{
    if (m_listening)
        acceptStep();
    else
        readStep();
}

void KlySocketServicePD::onNetworkEvent()
{
    if (m_socket == NoSocket || m_event == nullptr)
        return;
    // A registration fires once: register again for the next event.
    WSAResetEvent(static_cast<WSAEVENT>(m_event));
    if (!m_loop->SetHandle(m_event, &m_eventTask, EventPriority))
    {
        errorPath();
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
        errorPath();
        return;
    }
    if (m_listening)
    {
        if (FD_ISSET(s, &readable))
            acceptStep();
        return;
    }
    // The steps also run when select does not report the condition: a
    // receive or send that would block is what re-arms the event for the
    // next FD_READ or FD_WRITE.
    bool writing = m_writeBuffer != nullptr;
    if (m_readBuffer != nullptr)
        readStep();
    if (writing && m_socket != NoSocket && m_writeBuffer != nullptr)
        writeStep();
}

void KlySocketServicePD::acceptStep()
{
    if (m_acceptTarget == nullptr || m_socket == NoSocket)
        return;
    if (!startWinsock())
        return;
    SOCKET s = ::accept(asSocket(m_socket), nullptr, nullptr);
    if (s == INVALID_SOCKET)
    {
        int error = WSAGetLastError();
        WSACleanup();
        if (wouldBlock(error) || isTransientAcceptError(error))
            return; // the next FD_ACCEPT brings the next try
        if (isResourceAcceptError(error))
        {
            KlyFunctor1<void, bool> done = m_acceptDone;
            m_acceptTarget = nullptr;
            m_acceptDone.reset();
            done(false);
            return;
        }
        errorPath();
        return;
    }
    KlySocketServicePD* target = m_acceptTarget;
    KlyFunctor1<void, bool> done = m_acceptDone;
    m_acceptTarget = nullptr;
    m_acceptDone.reset();
    bool ok = takeConnection(*target, static_cast<long long>(s));
    done(ok);
}

bool KlySocketServicePD::read(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    if (m_listening || m_socket == NoSocket || m_readBuffer != nullptr || buffer == nullptr || size == 0 ||
        m_loop == nullptr || m_event == nullptr)
        return false;
    m_readBuffer = buffer;
    m_readSize = size;
    m_readDoneBytes = 0;
    m_readDone = done;
    WSASetEvent(static_cast<WSAEVENT>(m_event));
    return true;
}

bool KlySocketServicePD::write(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    if (m_listening || m_socket == NoSocket || m_writeBuffer != nullptr || data == nullptr || size == 0 ||
        m_loop == nullptr || m_event == nullptr)
        return false;
    m_writeBuffer = data;
    m_writeSize = size;
    m_writeDoneBytes = 0;
    m_writeDone = done;
    WSASetEvent(static_cast<WSAEVENT>(m_event));
    return true;
}

bool KlySocketServicePD::cancelWrite(unsigned char const* data)
{
    if (m_writeBuffer == nullptr || m_writeBuffer != data)
        return false;
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    return true;
}

void KlySocketServicePD::readStep()
{
    if (m_readBuffer == nullptr || m_socket == NoSocket)
        return;
    unsigned want = m_readSize - m_readDoneBytes;
    int n = recv(asSocket(m_socket), reinterpret_cast<char*>(m_readBuffer + m_readDoneBytes),
                 want > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(want), 0);
    if (n == SOCKET_ERROR)
    {
        if (wouldBlock(WSAGetLastError()))
            return; // FD_READ comes when data arrives
        errorPath();
        return;
    }
    m_readDoneBytes += static_cast<unsigned>(n);
    if (n > 0 && m_readDoneBytes < m_readSize)
    {
        WSASetEvent(static_cast<WSAEVENT>(m_event)); // the next pass goes on
        return;
    }
    unsigned count = m_readDoneBytes;
    // A copy: the callback may start the next read, which replaces ours.
    KlyFunctor1<void, unsigned int> done = m_readDone;
    m_readBuffer = nullptr;
    m_readDone.reset();
    if (n == 0)
    {
        // The peer closed. A write that is pending ends too, with what was
        // sent so far: closing must not leave its owner waiting forever.
        bool writing = m_writeBuffer != nullptr;
        unsigned written = m_writeDoneBytes;
        KlyFunctor1<void, unsigned int> writeDone = m_writeDone;
        close();
        done(count);
        if (writing)
            writeDone(written);
        return;
    }
    done(count);
}

void KlySocketServicePD::writeStep()
{
    if (m_writeBuffer == nullptr || m_socket == NoSocket)
        return;
    unsigned want = m_writeSize - m_writeDoneBytes;
    int n = send(asSocket(m_socket), reinterpret_cast<char const*>(m_writeBuffer + m_writeDoneBytes),
                 want > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(want), 0);
    if (n == SOCKET_ERROR)
    {
        if (wouldBlock(WSAGetLastError()))
            return; // FD_WRITE comes when there is room again
        errorPath();
        return;
    }
    m_writeDoneBytes += static_cast<unsigned>(n);
    if (n > 0 && m_writeDoneBytes < m_writeSize)
    {
        WSASetEvent(static_cast<WSAEVENT>(m_event));
        return;
    }
    unsigned count = m_writeDoneBytes;
    KlyFunctor1<void, unsigned int> done = m_writeDone;
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    if (n == 0)
        close();
    done(count);
}

void KlySocketServicePD::errorPath()
{
    bool accepting = m_acceptTarget != nullptr;
    bool reading = m_readBuffer != nullptr;
    bool writing = m_writeBuffer != nullptr;
    KlyFunctor1<void, bool> acceptDone = m_acceptDone;
    KlyFunctor1<void, unsigned int> readDone = m_readDone;
    KlyFunctor1<void, unsigned int> writeDone = m_writeDone;
    close();
    if (accepting)
        acceptDone(false);
    if (reading)
        readDone(0);
    if (writing)
        writeDone(0);
}

unsigned KlySocketServicePD::read(unsigned char* buffer, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_readBuffer != nullptr || buffer == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        if (!waitFor(asSocket(m_socket), false))
            break;
        unsigned want = size - done;
        int n = recv(asSocket(m_socket), reinterpret_cast<char*>(buffer + done),
                     want > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(want), 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError()))
            continue;
        break;
    }
    if (done == size)
        return size;
    close();
    return Failed;
}

unsigned KlySocketServicePD::write(unsigned char const* data, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_writeBuffer != nullptr || data == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        if (!waitFor(asSocket(m_socket), true))
            break;
        unsigned want = size - done;
        int n = send(asSocket(m_socket), reinterpret_cast<char const*>(data + done),
                     want > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(want), 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n == SOCKET_ERROR && wouldBlock(WSAGetLastError()))
            continue;
        break;
    }
    if (done == size)
        return size;
    close();
    return Failed;
}

bool KlySocketServicePD::setNoDelay(bool on)
{
    if (m_listening || m_socket == NoSocket)
        return false;
    int value = on ? 1 : 0;
    return setsockopt(asSocket(m_socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const*>(&value),
                      sizeof(value)) == 0;
}

void KlySocketServicePD::close()
{
    if (m_socket == NoSocket)
        return;
    detachFromLoop();
    m_acceptTarget = nullptr;
    m_acceptDone.reset();
    m_readBuffer = nullptr;
    m_readDone.reset();
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    SOCKET s = asSocket(m_socket);
    shutdown(s, SD_BOTH);
    closesocket(s);
    m_socket = NoSocket;
    m_listening = false;
    if (m_winsockStarted)
        WSACleanup();
    m_winsockStarted = false;
}
