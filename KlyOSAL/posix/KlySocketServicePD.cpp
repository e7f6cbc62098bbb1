#include "pd/KlySocketServicePD.h"

#include "container/KlyString.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

pthread_once_t s_sigpipeOnce = PTHREAD_ONCE_INIT;

void ignoreSigpipe()
{
    signal(SIGPIPE, SIG_IGN);
}

int fdOf(intptr_t handle)
{
    return static_cast<int>(handle);
}

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits without a time limit until the descriptor has the condition (or an
// error, which the next call reports).
bool waitFor(int fd, short events)
{
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    for (;;)
    {
        int n = poll(&p, 1, -1);
        if (n > 0)
            return (p.revents & POLLNVAL) == 0;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Accept failures that concern one connection or a passing shortage, not
// the listening socket itself.
bool isTransientAcceptError(int error)
{
    return error == ECONNABORTED || error == EPROTO || error == EPERM;
}

bool isResourceAcceptError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool parseAddress(char const* text, struct in_addr& out)
{
    return text != nullptr && inet_pton(AF_INET, text, &out) == 1;
}

int makeSocket()
{
#if defined(SOCK_CLOEXEC)
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

// Accepts one connection; the new descriptor is close-on-exec.
int acceptSocket(int listening)
{
#if defined(__linux__)
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(listening, nullptr, nullptr);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

} // namespace

void KlySocketServicePD::EventTask::finished()
{
    if (!m_pending)
        return;
    m_pending = false;
    // The handler may end in a callback that destroys the owner: nothing
    // here touches this task afterwards.
    (m_owner.*m_handler)();
}

KlySocketServicePD::KlySocketServicePD()
    : m_loop(nullptr),
      m_socket(NoSocket),
      m_event(nullptr),
      m_readTask(*this, &KlySocketServicePD::onReadable),
      m_writeTask(*this, &KlySocketServicePD::onWritable),
      m_exceptionTask(*this, &KlySocketServicePD::onFailure),
      m_core(*this),
      m_listening(false)
{
    pthread_once(&s_sigpipeOnce, &ignoreSigpipe);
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
    socklen_t len = sizeof(addr);
    if (getsockname(fdOf(m_socket), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Puts the open socket under the work loop: non-blocking, with its
// exception registration.
bool KlySocketServicePD::attachToLoop()
{
    if (m_loop == nullptr)
        return true;
    if (!setNonBlocking(fdOf(m_socket)))
        return false;
    return m_loop->SetExceptionTask(fdOf(m_socket), &m_exceptionTask, EventPriority);
}

void KlySocketServicePD::detachFromLoop()
{
    if (m_loop == nullptr)
        return;
    if (m_core.isAccepting() || m_core.isReading())
        m_loop->RemoveReadTask(fdOf(m_socket), &m_readTask);
    if (m_core.isWriting())
        m_loop->RemoveWriteTask(fdOf(m_socket), &m_writeTask);
    m_loop->RemoveExceptionTask(fdOf(m_socket), &m_exceptionTask);
    // Entries that are queued already must not run a handler later.
    m_loop->Cancel(&m_readTask);
    m_loop->Cancel(&m_writeTask);
    m_loop->Cancel(&m_exceptionTask);
    m_readTask.clear();
    m_writeTask.clear();
    m_exceptionTask.clear();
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
    if (m_core.hasPending())
        return false;
    if (m_loop == &loop)
        return true;
    detachFromLoop();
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
    if (bindAddress != nullptr && !parseAddress(bindAddress, addr.sin_addr))
        return false;

    int s = makeSocket();
    if (s < 0)
        return false;
    m_socket = s;
    // A restarted server may bind its port again while old connections of
    // the previous run linger in TIME_WAIT.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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
    int s = makeSocket();
    if (s < 0)
        return false;
    m_socket = s;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        int error = errno;
        bool connected = false;
        if (error == EINTR)
        {
            // The connection goes on in the background: wait for its end.
            int failure = 0;
            socklen_t len = sizeof(failure);
            connected = waitFor(s, POLLOUT) && getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &len) == 0 &&
                        failure == 0;
        }
        if (!connected)
        {
            close();
            return false;
        }
    }
    m_listening = false;
    if (!attachToLoop())
    {
        close();
        return false;
    }
    return true;
}

bool KlySocketServicePD::takeConnection(KlySocketServicePD& target, Handle socket)
{
    target.m_loop = m_loop;
    target.m_socket = socket;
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
    if (!m_listening || m_socket == NoSocket || target.m_socket != NoSocket || m_core.isAccepting() ||
        &target == this)
        return false;
    for (;;)
    {
        int s = acceptSocket(fdOf(m_socket));
        if (s >= 0)
            return takeConnection(target, s);
        int error = errno;
        if (wouldBlock(error))
        {
            // A listening socket under a work loop is non-blocking.
            if (error != EINTR && !waitFor(fdOf(m_socket), POLLIN))
                break;
            continue;
        }
        if (isTransientAcceptError(error))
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
    return m_core.startAccept(target.m_core, done);
}

bool KlySocketServicePD::read(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    return m_core.startRead(buffer, size, done);
}

bool KlySocketServicePD::write(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    return m_core.startWrite(data, size, done);
}

bool KlySocketServicePD::cancelWrite(unsigned char const* data)
{
    return m_core.cancelWrite(data);
}

void KlySocketServicePD::onReadable()
{
    m_core.onReadable();
}

void KlySocketServicePD::onWritable()
{
    m_core.onWritable();
}

void KlySocketServicePD::onFailure()
{
    m_core.fail();
}

// ---------------------------------------------------------------- transport

bool KlySocketServicePD::canRunAsync() const
{
    return m_loop != nullptr;
}

bool KlySocketServicePD::requestRead()
{
    return m_loop->SetReadTask(fdOf(m_socket), &m_readTask, EventPriority);
}

bool KlySocketServicePD::awaitRead()
{
    return requestRead();
}

bool KlySocketServicePD::requestWrite()
{
    return m_loop->SetWriteTask(fdOf(m_socket), &m_writeTask, EventPriority);
}

bool KlySocketServicePD::awaitWrite()
{
    return requestWrite();
}

void KlySocketServicePD::dropWrite()
{
    if (m_loop != nullptr && m_socket != NoSocket)
    {
        m_loop->RemoveWriteTask(fdOf(m_socket), &m_writeTask);
        m_writeTask.clear();
    }
}

KlySocketTransport::Io KlySocketServicePD::receive(unsigned char* buffer, unsigned size, unsigned& moved)
{
    ssize_t n = recv(fdOf(m_socket), buffer, size, 0);
    if (n < 0)
        return wouldBlock(errno) ? IoWouldBlock : IoFailed;
    moved = static_cast<unsigned>(n);
    return IoDone;
}

KlySocketTransport::Io KlySocketServicePD::send(unsigned char const* data, unsigned size, unsigned& moved)
{
    ssize_t n = ::send(fdOf(m_socket), data, size, MSG_NOSIGNAL);
    if (n < 0)
        return wouldBlock(errno) ? IoWouldBlock : IoFailed;
    moved = static_cast<unsigned>(n);
    return IoDone;
}

KlySocketTransport::Accept KlySocketServicePD::accept(KlySocketCore& target, bool& attached)
{
    int s = acceptSocket(fdOf(m_socket));
    if (s < 0)
    {
        int error = errno;
        if (wouldBlock(error) || isTransientAcceptError(error))
            return AcceptLater;
        return isResourceAcceptError(error) ? AcceptNoResources : AcceptFailed;
    }
    // Every core of this build is a socket service's.
    attached = takeConnection(static_cast<KlySocketServicePD&>(target.transport()), s);
    return Accepted;
}

// ---------------------------------------------------------------- blocking

unsigned KlySocketServicePD::read(unsigned char* buffer, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_core.isReading() || buffer == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        ssize_t n = recv(fdOf(m_socket), buffer + done, size - done, 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        int error = n < 0 ? errno : 0;
        if (n < 0 && wouldBlock(error))
        {
            // Under a work loop the socket is non-blocking: wait here.
            if (error == EINTR || waitFor(fdOf(m_socket), POLLIN))
                continue;
        }
        close();
        return Failed;
    }
    return size;
}

unsigned KlySocketServicePD::write(unsigned char const* data, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_core.isWriting() || data == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        ssize_t n = ::send(fdOf(m_socket), data + done, size - done, MSG_NOSIGNAL);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        int error = n < 0 ? errno : 0;
        if (n < 0 && wouldBlock(error))
        {
            if (error == EINTR || waitFor(fdOf(m_socket), POLLOUT))
                continue;
        }
        close();
        return Failed;
    }
    return size;
}

bool KlySocketServicePD::setNoDelay(bool on)
{
    if (m_listening || m_socket == NoSocket)
        return false;
    int value = on ? 1 : 0;
    return setsockopt(fdOf(m_socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

void KlySocketServicePD::close()
{
    if (m_socket == NoSocket)
        return;
    // The removals wait until the loop has left its wait, so the descriptor
    // is never closed under a running poll.
    detachFromLoop();
    m_core.forget();
    ::close(fdOf(m_socket));
    m_socket = NoSocket;
    m_listening = false;
}
