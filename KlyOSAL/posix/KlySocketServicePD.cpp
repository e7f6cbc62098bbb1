/*
 * Runs one IPv4 TCP socket in two ways: driven by a work loop, or with calls that block the
 * caller. listenOn or connectTo creates the descriptor in m_socket, and attachToLoop makes it
 * non-blocking and registers the exception task. Read and write tasks are then registered on
 * request, and receive, send and acceptNext each make a single attempt and report IoWouldBlock or
 * AcceptLater when nothing can move. acceptWaiting, receiveAll and sendAll loop until they finish
 * or fail, waiting in poll, so they also work on a socket that is already under a loop.
 */
#include "pd/KlySocketServicePD.h"

#include "workloop/KlyWorkLoop.h"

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

// Connections that wait to be accepted; a burst of connects beyond it
// would stall in the peers' SYN retries.
int const kListenBacklog = 64;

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

// Waits until the descriptor has the condition (or an error, which the next
// call reports): without a limit for timeoutMs 0, else false when the time
// passes first.
bool waitFor(int fd, short events, unsigned timeoutMs = 0)
{
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    // poll takes a signed limit in which -1 means forever: 0 becomes -1, 250 stays 250 and
    // 3000000000 is capped at 2147483647.
    int limit = timeoutMs == 0 ? -1 : (timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeoutMs));
    for (;;)
    {
        int n = poll(&p, 1, limit);
        if (n > 0)
            return (p.revents & POLLNVAL) == 0;
        if (n == 0 && limit >= 0)
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A connect bounded by timeoutMs: the socket is non-blocking meanwhile and
// gets its flags back afterwards.
bool connectWithin(int fd, struct sockaddr_in const& addr, unsigned timeoutMs)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    bool connected = connect(fd, reinterpret_cast<struct sockaddr const*>(&addr), sizeof(addr)) == 0;
    if (!connected)
    {
        int error = errno;
        // The attempt goes on in the background after either error. The socket turns writable when
        // it ends, well or badly, and SO_ERROR then holds the outcome, 0 for an established
        // connection.
        if (error == EINPROGRESS || error == EINTR)
        {
            int failure = 0;
            socklen_t len = sizeof(failure);
            connected = waitFor(fd, POLLOUT, timeoutMs) &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) == 0 && failure == 0;
        }
    }
    // The flags are restored first, so this also happens after a failed connect; a socket whose
    // flags cannot be restored counts as not connected.
    return fcntl(fd, F_SETFL, flags) == 0 && connected;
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

// Takes numeric dotted IPv4 text only; host names are not resolved, and null or malformed text
// gives false.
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

void KlySocketServicePD::prepareProcess()
{
    // A write to a connection the peer has closed could otherwise end the process by SIGPIPE.
    // pthread_once allows repeated calls, from several threads too, while the signal is set once.
    pthread_once(&s_sigpipeOnce, &ignoreSigpipe);
}

// The port in host byte order, or 0 on failure. After listenOn with port 0 this tells which port
// the system picked.
unsigned short KlySocketServicePD::boundPort() const
{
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
    // Must come before the tasks run: a blocking call in a handler would hold up everything else
    // on the loop.
    if (!setNonBlocking(fdOf(m_socket)))
        return false;
    return m_loop->SetExceptionTask(fdOf(m_socket), &m_exceptionTask, EventPriority);
}

// Undoes the registrations in m_loop but leaves the socket open and non-blocking and m_loop set.
// The core's state must still be unchanged here, because it tells which tasks are registered.
void KlySocketServicePD::detachFromLoop()
{
    if (m_loop == nullptr)
        return;
    // Accepting and reading share m_readTask, since a listening socket becomes readable when a
    // connection waits.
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

bool KlySocketServicePD::moveToLoop(KlyWorkLoop& loop)
{
    // Must precede the assignment, as the removals go to the old loop. Only the exception task is
    // registered with the new one; a read or write has to be requested again.
    detachFromLoop();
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
    // Null keeps INADDR_ANY, all local interfaces. The text is checked before a socket exists, so
    // this failure has nothing to release.
    if (bindAddress != nullptr && !parseAddress(bindAddress, addr.sin_addr))
        return false;

    int s = makeSocket();
    if (s < 0)
        return false;
    // Stored before bind so that close can release the descriptor when a later step fails.
    m_socket = s;
    // A restarted server may bind its port again while old connections of
    // the previous run linger in TIME_WAIT.
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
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
    int s = makeSocket();
    if (s < 0)
        return false;
    m_socket = s;
    // Only a nonzero send timeout bounds the connect; with 0 the blocking call below waits as long
    // as the system lets it.
    if (m_sendTimeoutMs != 0)
    {
        if (!connectWithin(s, addr, m_sendTimeoutMs))
        {
            close();
            return false;
        }
        return true;
    }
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
    return true;
}

void KlySocketServicePD::onReadable()
{
    m_core.onReadable();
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
    // A result of 0 is not a failure here: it comes back as IoDone with moved 0, which for a
    // nonzero size means the peer has finished sending.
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

KlySocketTransport::Accept KlySocketServicePD::acceptNext(Handle& socket)
{
    int s = acceptSocket(fdOf(m_socket));
    if (s < 0)
    {
        int error = errno;
        if (wouldBlock(error) || isTransientAcceptError(error))
            return AcceptLater;
        return isResourceAcceptError(error) ? AcceptNoResources : AcceptFailed;
    }
    socket = s;
    return Accepted;
}

// ---------------------------------------------------------------- blocking

KlySocketTransport::Accept KlySocketServicePD::acceptWaiting(Handle& socket)
{
    for (;;)
    {
        int s = acceptSocket(fdOf(m_socket));
        if (s >= 0)
        {
            socket = s;
            return Accepted;
        }
        int error = errno;
        if (wouldBlock(error))
        {
            // A listening socket under a work loop is non-blocking.
            if (error != EINTR && !waitFor(fdOf(m_socket), POLLIN))
                return AcceptFailed;
            continue;
        }
        if (isTransientAcceptError(error))
            continue;
        return isResourceAcceptError(error) ? AcceptNoResources : AcceptFailed;
    }
}

// Fills the whole buffer or returns false, without telling how many bytes had arrived. The time
// limit applies to each wait, not to the sum: with 500 ms, ten pieces that come 400 ms apart take
// about 4 seconds and still succeed.
bool KlySocketServicePD::receiveAll(unsigned char* buffer, unsigned size)
{
    // With a time limit every call returns at once and the waits are bounded,
    // whether or not the socket is under a work loop.
    int flags = m_receiveTimeoutMs != 0 ? MSG_DONTWAIT : 0;
    unsigned done = 0;
    while (done < size)
    {
        ssize_t n = recv(fdOf(m_socket), buffer + done, size - done, flags);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        // recv sets no errno when it returns 0. The peer then stopped sending before size bytes
        // came, and the call ends with false.
        int error = n < 0 ? errno : 0;
        if (n < 0 && wouldBlock(error))
        {
            // Under a work loop the socket is non-blocking: wait here.
            if (error == EINTR || waitFor(fdOf(m_socket), POLLIN, m_receiveTimeoutMs))
                continue;
        }
        return false;
    }
    return true;
}

bool KlySocketServicePD::sendAll(unsigned char const* data, unsigned size)
{
    int flags = MSG_NOSIGNAL | (m_sendTimeoutMs != 0 ? MSG_DONTWAIT : 0);
    unsigned done = 0;
    while (done < size)
    {
        // The kernel may take only a part, so done moves on: of 1000 bytes with 600 taken, the
        // next call offers 400 from offset 600.
        ssize_t n = ::send(fdOf(m_socket), data + done, size - done, flags);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        int error = n < 0 ? errno : 0;
        if (n < 0 && wouldBlock(error))
        {
            if (error == EINTR || waitFor(fdOf(m_socket), POLLOUT, m_sendTimeoutMs))
                continue;
        }
        return false;
    }
    return true;
}

// On turns off Nagle's algorithm: small pieces go out at once instead of being gathered while
// earlier data is unacknowledged.
bool KlySocketServicePD::applyNoDelay(bool on)
{
    int value = on ? 1 : 0;
    return setsockopt(fdOf(m_socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

void KlySocketServicePD::closeHandle()
{
    ::close(fdOf(m_socket));
}
