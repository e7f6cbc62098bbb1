/*
 * Runs the asynchronous accept, read and write of one socket as small state machines over a
 * KlySocketTransport, which does the system calls and the loop registrations. A start method
 * records the operation and asks the transport for a notification; onReadable and onWritable then
 * move one portion and either ask again or complete. At most one accept, one read and one write
 * are pending, and a non-null target or buffer pointer is what marks them so. Completion clears
 * that state before the callback runs, so a callback may start the next operation.
 */
#include "pd/KlySocketCore.h"

KlySocketCore::KlySocketCore(KlySocketTransport& transport)
    : m_transport(transport),
      m_acceptTarget(nullptr),
      m_readBuffer(nullptr),
      m_readSize(0),
      m_readDoneBytes(0),
      m_readSome(false),
      m_writeBuffer(nullptr),
      m_writeSize(0),
      m_writeDoneBytes(0)
{
}

// The target must be another core whose transport is closed, since the accepted connection is put
// into it. It is kept by address and has to live until the accept ends.
bool KlySocketCore::startAccept(KlySocketCore& target, KlyFunctor1<void, bool> const& done)
{
    KlySocketTransport& t = m_transport;
    if (!t.isListening() || !t.isOpen() || !t.canRunAsync() || target.m_transport.isOpen() ||
        m_acceptTarget != nullptr || &target == this)
        return false;
    m_acceptTarget = &target;
    m_acceptDone = done;
    // The accept is recorded before the request and taken back when the loop refuses, so a false
    // return leaves nothing pending and done is not called.
    if (!t.requestRead())
    {
        m_acceptTarget = nullptr;
        m_acceptDone.reset();
        return false;
    }
    return true;
}

bool KlySocketCore::startRead(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    KlySocketTransport& t = m_transport;
    if (t.isListening() || !t.isOpen() || m_readBuffer != nullptr || buffer == nullptr || size == 0 ||
        !t.canRunAsync())
        return false;
    m_readBuffer = buffer;
    m_readSize = size;
    m_readDoneBytes = 0;
    m_readSome = false;
    m_readDone = done;
    if (!t.requestRead())
    {
        m_readBuffer = nullptr;
        m_readDone.reset();
        return false;
    }
    return true;
}

bool KlySocketCore::startReadSome(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    if (!startRead(buffer, size, done))
        return false;
    // Set after startRead, which clears the flag for a full read.
    m_readSome = true;
    return true;
}

bool KlySocketCore::startWrite(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done)
{
    KlySocketTransport& t = m_transport;
    if (t.isListening() || !t.isOpen() || m_writeBuffer != nullptr || data == nullptr || size == 0 ||
        !t.canRunAsync())
        return false;
    m_writeBuffer = data;
    m_writeSize = size;
    m_writeDoneBytes = 0;
    m_writeDone = done;
    if (!t.requestWrite())
    {
        m_writeBuffer = nullptr;
        m_writeDone.reset();
        return false;
    }
    return true;
}

bool KlySocketCore::cancelWrite(unsigned char const* data)
{
    // The data pointer identifies the write, so a caller cannot cancel one started with another
    // buffer. The callback is dropped without being called, even if some bytes have gone out.
    if (m_writeBuffer == nullptr || m_writeBuffer != data)
        return false;
    m_transport.dropWrite();
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    return true;
}

void KlySocketCore::onReadable()
{
    if (m_transport.isListening())
        acceptStep();
    else
        readStep();
}

void KlySocketCore::onWritable()
{
    writeStep();
}

void KlySocketCore::acceptStep()
{
    // A notification with no accept pending is ignored.
    if (m_acceptTarget == nullptr || !m_transport.isOpen())
        return;
    bool attached = false;
    switch (m_transport.accept(*m_acceptTarget, attached))
    {
    case KlySocketTransport::AcceptLater:
        // Nothing to take after all (or the peer gave up): keep waiting.
        if (!m_transport.awaitRead())
            fail();
        return;
    case KlySocketTransport::AcceptNoResources:
    {
        // This connection cannot be taken now; the listening socket stays
        // open and the owner decides when to try again.
        KlyFunctor1<void, bool> done = m_acceptDone;
        m_acceptTarget = nullptr;
        m_acceptDone.reset();
        done(false);
        return;
    }
    case KlySocketTransport::AcceptFailed:
        fail();
        return;
    case KlySocketTransport::Accepted:
        break;
    }
    KlyFunctor1<void, bool> done = m_acceptDone;
    m_acceptTarget = nullptr;
    m_acceptDone.reset();
    // False here means that the connection was taken but the target could not be attached; the
    // listening socket stays open.
    done(attached);
}

void KlySocketCore::readStep()
{
    if (m_readBuffer == nullptr || !m_transport.isOpen())
        return;
    unsigned n = 0;
    // Continues behind the bytes already received: with 3 of 10 in, it offers the buffer from
    // offset 3 and room for 7.
    KlySocketTransport::Io io = m_transport.receive(m_readBuffer + m_readDoneBytes, m_readSize - m_readDoneBytes, n);
    if (io == KlySocketTransport::IoWouldBlock)
    {
        if (!m_transport.awaitRead())
            fail();
        return;
    }
    if (io == KlySocketTransport::IoFailed)
    {
        fail();
        return;
    }
    m_readDoneBytes += n;
    // A full read asks again while bytes are missing, 7 of 10 for instance; a readSome is content
    // with the first 3. A count of 0 falls through to the close below.
    if (n > 0 && m_readDoneBytes < m_readSize && !m_readSome)
    {
        if (!m_transport.requestRead())
            fail();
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
        // Taken before closeSocket, because closing may wipe the write through forget. After done
        // no member is used, so the write callback runs from locals whatever the read callback
        // did.
        unsigned written = m_writeDoneBytes;
        KlyFunctor1<void, unsigned int> writeDone = m_writeDone;
        m_transport.closeSocket();
        done(count);
        if (writing)
            writeDone(written);
        return;
    }
    done(count);
}

void KlySocketCore::writeStep()
{
    if (m_writeBuffer == nullptr || !m_transport.isOpen())
        return;
    unsigned n = 0;
    KlySocketTransport::Io io =
        m_transport.send(m_writeBuffer + m_writeDoneBytes, m_writeSize - m_writeDoneBytes, n);
    if (io == KlySocketTransport::IoWouldBlock)
    {
        if (!m_transport.awaitWrite())
            fail();
        return;
    }
    if (io == KlySocketTransport::IoFailed)
    {
        fail();
        return;
    }
    m_writeDoneBytes += n;
    if (n > 0 && m_writeDoneBytes < m_writeSize)
    {
        if (!m_transport.requestWrite())
            fail();
        return;
    }
    unsigned count = m_writeDoneBytes;
    KlyFunctor1<void, unsigned int> done = m_writeDone;
    m_writeBuffer = nullptr;
    m_writeDone.reset();
    // A send that moves nothing ends the write and closes the socket; the callback gets the bytes
    // sent before it.
    if (n == 0)
        m_transport.closeSocket();
    done(count);
}

// Closes the socket and ends what was pending, in the order accept, read, write. Flags and
// callbacks are copied first because the close wipes them. The count reported is 0 even after
// partial progress: 3 of 10 bytes received and then an error gives 0.
void KlySocketCore::fail()
{
    bool accepting = m_acceptTarget != nullptr;
    bool reading = m_readBuffer != nullptr;
    bool writing = m_writeBuffer != nullptr;
    KlyFunctor1<void, bool> acceptDone = m_acceptDone;
    KlyFunctor1<void, unsigned int> readDone = m_readDone;
    KlyFunctor1<void, unsigned int> writeDone = m_writeDone;
    m_transport.closeSocket();
    forget();  // also when the transport was closed already
    if (accepting)
        acceptDone(false);
    if (reading)
        readDone(0);
    if (writing)
        writeDone(0);
}

// Drops the pending operations without calling their callbacks. The byte counts may stay, as the
// next start resets them.
void KlySocketCore::forget()
{
    m_acceptTarget = nullptr;
    m_acceptDone.reset();
    m_readBuffer = nullptr;
    m_readDone.reset();
    m_writeBuffer = nullptr;
    m_writeDone.reset();
}
