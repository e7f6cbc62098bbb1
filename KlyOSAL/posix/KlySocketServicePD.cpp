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
      m_socket(-1),
      m_readTask(*this, &KlySocketServicePD::onReadReady),
      m_writeTask(*this, &KlySocketServicePD::writeStep),
      m_exceptionTask(*this, &KlySocketServicePD::errorPath),
      m_acceptTarget(nullptr),
      m_readBuffer(nullptr),
      m_readSize(0),
      m_readDoneBytes(0),
      m_writeBuffer(nullptr),
      m_writeSize(0),
      m_writeDoneBytes(0),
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
    return m_socket >= 0;
}

unsigned short KlySocketServicePD::getLocalPort() const
{
    if (m_socket < 0)
        return 0;
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(m_socket, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Puts the open socket under the work loop: non-blocking, with its
// exception registration.
bool KlySocketServicePD::attachToLoop()
{
    if (m_loop == nullptr)
        return true;
    if (!setNonBlocking(m_socket))
        return false;
    return m_loop->SetExceptionTask(m_socket, &m_exceptionTask, EventPriority);
}

void KlySocketServicePD::detachFromLoop()
{
    if (m_loop == nullptr)
        return;
    if (m_acceptTarget != nullptr || m_readBuffer != nullptr)
        m_loop->RemoveReadTask(m_socket, &m_readTask);
    if (m_writeBuffer != nullptr)
        m_loop->RemoveWriteTask(m_socket, &m_writeTask);
    m_loop->RemoveExceptionTask(m_socket, &m_exceptionTask);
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
    if (m_socket < 0)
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
    if (m_socket >= 0)
        return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bindAddress != nullptr && !parseAddress(bindAddress, addr.sin_addr))
        return false;

    m_socket = makeSocket();
    if (m_socket < 0)
        return false;
    // A restarted server may bind its port again while old connections of
    // the previous run linger in TIME_WAIT.
    int one = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(m_socket, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_socket, 0) != 0)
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
    if (m_socket >= 0)
        return false;
    return open(address.getUTF8(), port);
}

bool KlySocketServicePD::open(char const* address, unsigned short port)
{
    if (m_socket >= 0)
        return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!parseAddress(address, addr.sin_addr))
        return false;
    m_socket = makeSocket();
    if (m_socket < 0)
        return false;
    if (connect(m_socket, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    {
        bool connected = false;
        if (errno == EINTR)
        {
            // The connection goes on in the background: wait for its end.
            int error = 0;
            socklen_t len = sizeof(error);
            connected = waitFor(m_socket, POLLOUT) &&
                        getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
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

bool KlySocketServicePD::takeConnection(KlySocketServicePD& target, long long socket)
{
    target.m_loop = m_loop;
    target.m_socket = static_cast<int>(socket);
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
    if (!m_listening || m_socket < 0 || target.m_socket >= 0 || m_acceptTarget != nullptr || &target == this)
        return false;
    for (;;)
    {
        int fd = acceptSocket(m_socket);
        if (fd >= 0)
            return takeConnection(target, fd);
        int error = errno;
        if (wouldBlock(error))
        {
            // A listening socket under a work loop is non-blocking.
            if (error != EINTR && !waitFor(m_socket, POLLIN))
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
    if (!m_listening || m_socket < 0 || m_loop == nullptr || target.m_socket >= 0 ||
        m_acceptTarget != nullptr || &target == this)
        return false;
    m_acceptTarget = &target;
    m_acceptDone = done;
    if (!m_loop->SetReadTask(m_socket, &m_readTask, EventPriority))
    {
        m_acceptTarget = nullptr;
        m_acceptDone.reset();
        return false;
    }
    return true;
}

void KlySocketServicePD::onReadReady()
{
    if (m_listening)
        acceptStep();
    else
        readStep();
}

void KlySocketServicePD::acceptStep()
{
    if (m_acceptTarget == nullptr || m_socket < 0)
        return;
    int fd = acceptSocket(m_socket);
    if (fd < 0)
    {
        int error = errno;
        if (wouldBlock(error) || isTransientAcceptError(error))
        {
            // Nothing to take after all (or the peer gave up): keep waiting.
            if (!m_loop->SetReadTask(m_socket, &m_readTask, EventPriority))
                errorPath();
            return;
        }
        if (isResourceAcceptError(error))
        {
            // This connection cannot be taken now; the listening socket
            // stays open and the owner decides when to try again.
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
    bool ok = takeConnection(*target, fd);
    done(ok);
}

bool KlySocketServicePD::read(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    if (m_listening || m_socket < 0 || m_readBuffer != nullptr || buffer == nullptr || size == 0 ||
        m_loop == nullptr)
        return false;
    m_readBuffer = buffer;
    m_readSize = size;
    m_readDoneBytes = 0;
    m_readDone = done;
    if (!m_loop->SetReadTask(m_socket, &m_readTask, EventPriority))
    {
        m_readBuffer = nullptr;
        m_readDone.reset();
        return false;
    }
    return true;
}

bool KlySocketServicePD::write(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    if (m_listening || m_socket < 0 || m_writeBuffer != nullptr || data == nullptr || size == 0 ||
        m_loop == nullptr)
        return false;
    m_writeBuffer = data;
    m_writeSize = size;
    m_writeDoneBytes = 0;
    m_writeDone = done;
    if (!m_loop->SetWriteTask(m_socket, &m_writeTask, EventPriority))
    {
        m_writeBuffer = nullptr;
        m_writeDone.reset();
        return false;
    }
    return true;
}

bool KlySocketServicePD::cancelWrite(unsigned char const* data)
{
    if (m_writeBuffer == nullptr || m_writeBuffer != data)
        return false;
    if (m_loop != nullptr && m_socket >= 0)
    {
        m_loop->RemoveWriteTask(m_socket, &m_writeTask);
        m_writeTask.clear();
    }
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    return true;
}

void KlySocketServicePD::readStep()
{
    if (m_readBuffer == nullptr || m_socket < 0)
        return;
    ssize_t n = recv(m_socket, m_readBuffer + m_readDoneBytes, m_readSize - m_readDoneBytes, 0);
    if (n < 0)
    {
        if (wouldBlock(errno))
        {
            if (!m_loop->SetReadTask(m_socket, &m_readTask, EventPriority))
                errorPath();
            return;
        }
        errorPath();
        return;
    }
    m_readDoneBytes += static_cast<unsigned>(n);
    if (n > 0 && m_readDoneBytes < m_readSize)
    {
        if (!m_loop->SetReadTask(m_socket, &m_readTask, EventPriority))
            errorPath();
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
    if (m_writeBuffer == nullptr || m_socket < 0)
        return;
    ssize_t n = send(m_socket, m_writeBuffer + m_writeDoneBytes, m_writeSize - m_writeDoneBytes, MSG_NOSIGNAL);
    if (n < 0)
    {
        if (wouldBlock(errno))
        {
            if (!m_loop->SetWriteTask(m_socket, &m_writeTask, EventPriority))
                errorPath();
            return;
        }
        errorPath();
        return;
    }
    m_writeDoneBytes += static_cast<unsigned>(n);
    if (n > 0 && m_writeDoneBytes < m_writeSize)
    {
        if (!m_loop->SetWriteTask(m_socket, &m_writeTask, EventPriority))
            errorPath();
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
    if (m_listening || m_socket < 0 || m_readBuffer != nullptr || buffer == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        ssize_t n = recv(m_socket, buffer + done, size - done, 0);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && wouldBlock(errno))
        {
            // Under a work loop the socket is non-blocking: wait here.
            if (errno == EINTR || waitFor(m_socket, POLLIN))
                continue;
        }
        close();
        return Failed;
    }
    return size;
}

unsigned KlySocketServicePD::write(unsigned char const* data, unsigned size)
{
    if (m_listening || m_socket < 0 || m_writeBuffer != nullptr || data == nullptr || size == 0)
        return Failed;
    unsigned done = 0;
    while (done < size)
    {
        ssize_t n = send(m_socket, data + done, size - done, MSG_NOSIGNAL);
        if (n > 0)
        {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && wouldBlock(errno))
        {
            if (errno == EINTR || waitFor(m_socket, POLLOUT))
                continue;
        }
        close();
        return Failed;
    }
    return size;
}

bool KlySocketServicePD::setNoDelay(bool on)
{
    if (m_listening || m_socket < 0)
        return false;
    int value = on ? 1 : 0;
    return setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

void KlySocketServicePD::close()
{
    if (m_socket < 0)
        return;
    // The removals wait until the loop has left its wait, so the descriptor
    // is never closed under a running poll.
    detachFromLoop();
    m_acceptTarget = nullptr;
    m_acceptDone.reset();
    m_readBuffer = nullptr;
    m_readDone.reset();
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    ::close(m_socket);
    m_socket = -1;
    m_listening = false;
}
