/*
 * Forwards reads, writes and state queries to one socket, and answers false or null when there is
 * none. Blocking calls succeed only on a full transfer, while asynchronous ones pass the
 * completion functor on to the socket. Ownership, fixed at construction, decides what happens to
 * the socket at destruction.
 */
#include "KlyIPCSocketChannel.h"

#include "KlyIPCTrace.h"
#include "memory/KlyMemoryManager.h"
#include "pd/KlySocketServicePD.h"

namespace kly {
namespace ipc {

KlyIPCSocketChannel::KlyIPCSocketChannel(KlySocketServicePD* socket, bool owns, Release const& release)
    : m_socket(socket), m_owns(owns), m_release(release)
{
    traceInfo("IPC Socket Channel created.");
}

void* KlyIPCSocketChannel::operator new(size_t size) noexcept
{
    // Because this operator is noexcept, a null result makes the new expression skip the
    // constructor and yield null.
    return KlyMemoryManager::allocMem(static_cast<unsigned>(size));
}

void KlyIPCSocketChannel::operator delete(void* block) noexcept
{
    KlyMemoryManager::freeMem(block);
}

KlyIPCSocketChannel::~KlyIPCSocketChannel()
{
    if (m_socket != nullptr)
    {
        // Runs even after an earlier close(), which keeps the pointer; the socket is thus closed
        // before it is deleted or handed back.
        m_socket->close();
        if (m_owns)
            delete m_socket;
        else
            m_release(m_socket);
    }
    traceInfo("IPC Socket Channel destroyed.");
}

void KlyIPCSocketChannel::close(KlyFunctor1<void, unsigned> const& done)
{
    if (m_socket != nullptr)
        m_socket->close();
    // Called before close() returns, with or without a socket, so the callback must cope with
    // running inside its caller.
    done(0);
}

bool KlyIPCSocketChannel::readSync(uint8_t* bytes, unsigned n)
{
    return m_socket != nullptr && m_socket->read(bytes, n) == n;
}

bool KlyIPCSocketChannel::readAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done)
{
    // Without a socket the result is false and done is not called, so the caller must handle the
    // failure itself.
    return m_socket != nullptr && m_socket->read(bytes, n, done);
}

bool KlyIPCSocketChannel::readSomeAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done)
{
    return m_socket != nullptr && m_socket->readSome(bytes, n, done);
}

bool KlyIPCSocketChannel::writeSync(uint8_t const* bytes, unsigned n)
{
    return m_socket != nullptr && m_socket->write(bytes, n) == n;
}

bool KlyIPCSocketChannel::writeAsync(uint8_t const* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done)
{
    return m_socket != nullptr && m_socket->write(bytes, n, done);
}

KlyWorkLoop* KlyIPCSocketChannel::workLoop() const
{
    return m_socket != nullptr ? m_socket->getWorkloop() : nullptr;
}

bool KlyIPCSocketChannel::isOpen() const
{
    return m_socket != nullptr && m_socket->isOpen();
}

} // namespace ipc
} // namespace kly
