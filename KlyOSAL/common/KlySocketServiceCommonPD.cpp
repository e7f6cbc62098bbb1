// The platform-independent part of KlySocketServicePD: the argument checks
// and state of the open forms, accept, the blocking transfers and close, and
// the forwarding to the socket core. The platform files hold the system
// calls.
#include "pd/KlySocketServicePD.h"

#include "container/KlyString.h"
#include "workloop/KlyWorkLoop.h"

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
      m_listening(false),
      m_receiveTimeoutMs(0),
      m_sendTimeoutMs(0),
      m_destroyed(nullptr)
{
    prepareProcess();
}

KlySocketServicePD::~KlySocketServicePD()
{
    if (m_destroyed != nullptr)
        *m_destroyed = true;
    close();
}

bool KlySocketServicePD::isOpen() const
{
    return m_socket != NoSocket;
}

unsigned short KlySocketServicePD::getLocalPort() const
{
    return m_socket == NoSocket ? 0 : boundPort();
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
    return moveToLoop(loop);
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
    if (m_socket != NoSocket || !listenOn(port, bindAddress))
        return false;
    return adopt(true);
}

bool KlySocketServicePD::open(char const* address, unsigned short port)
{
    if (m_socket != NoSocket || !connectTo(address, port))
        return false;
    return adopt(false);
}

bool KlySocketServicePD::open(kly::container::String const& address, unsigned short port)
{
    if (m_socket != NoSocket)
        return false;
    return open(address.getUTF8(), port);
}

// The socket is open: it becomes listening or connected and goes under the
// work loop; when that fails it is closed again.
bool KlySocketServicePD::adopt(bool listening)
{
    m_listening = listening;
    if (m_loop != nullptr && !attachToLoop())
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
    return target.adopt(false);
}

bool KlySocketServicePD::accept(KlySocketServicePD& target)
{
    if (!m_listening || m_socket == NoSocket || target.m_socket != NoSocket || m_core.isAccepting() ||
        &target == this)
        return false;
    Handle socket = NoSocket;
    switch (acceptWaiting(socket))
    {
    case Accepted:
        return takeConnection(target, socket);
    case AcceptLater:
    case AcceptNoResources:
        return false; // the listening socket stays open
    case AcceptFailed:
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

bool KlySocketServicePD::readSome(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    return m_core.startReadSome(buffer, size, done);
}

bool KlySocketServicePD::write(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    return m_core.startWrite(data, size, done);
}

bool KlySocketServicePD::cancelWrite(unsigned char const* data)
{
    return m_core.cancelWrite(data);
}

void KlySocketServicePD::onWritable()
{
    m_core.onWritable();
}

void KlySocketServicePD::onFailure()
{
    m_core.fail();
}

KlySocketTransport::Accept KlySocketServicePD::accept(KlySocketCore& target, bool& attached)
{
    Handle socket = NoSocket;
    Accept result = acceptNext(socket);
    if (result != Accepted)
        return result;
    // Every core of this build is a socket service's.
    attached = takeConnection(static_cast<KlySocketServicePD&>(target.transport()), socket);
    return Accepted;
}

unsigned KlySocketServicePD::read(unsigned char* buffer, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_core.isReading() || buffer == nullptr || size == 0)
        return Failed;
    if (!receiveAll(buffer, size))
    {
        close();
        return Failed;
    }
    return size;
}

unsigned KlySocketServicePD::write(unsigned char const* data, unsigned size)
{
    if (m_listening || m_socket == NoSocket || m_core.isWriting() || data == nullptr || size == 0)
        return Failed;
    if (!sendAll(data, size))
    {
        close();
        return Failed;
    }
    return size;
}

void KlySocketServicePD::setTimeouts(unsigned receiveMs, unsigned sendMs)
{
    m_receiveTimeoutMs = receiveMs;
    m_sendTimeoutMs = sendMs;
}

bool KlySocketServicePD::setNoDelay(bool on)
{
    if (m_listening || m_socket == NoSocket)
        return false;
    return applyNoDelay(on);
}

void KlySocketServicePD::close()
{
    if (m_socket == NoSocket)
        return;
    // The removals wait until the loop has left its wait, so the socket is
    // never closed under a running wait.
    detachFromLoop();
    m_core.forget();
    closeHandle();
    m_socket = NoSocket;
    m_listening = false;
}
