#ifndef KLY_SOCKET_CORE_H
#define KLY_SOCKET_CORE_H

#include "KlyExport.h"
#include "util/KlyFunctor.h"

class KlySocketCore;

// What the socket core needs of a platform's socket: state questions, one
// receive, send or accept call at a time, and the loop notifications. The
// socket service of each platform implements it over its system calls; the
// core's tests implement it with a scripted fake.
class KlySocketTransport
{
public:
    enum Io
    {
        IoDone,        // moved bytes (0 from receive: the peer closed)
        IoWouldBlock,  // nothing now; wait for the next notification
        IoFailed
    };
    enum Accept
    {
        Accepted,           // the target holds the connection (attached: on its loop)
        AcceptLater,        // nothing to take now, or the peer gave up
        AcceptNoResources,  // this connection cannot be taken; the listener stays
        AcceptFailed        // the listening socket failed
    };

    virtual ~KlySocketTransport() {}

    virtual bool isOpen() const = 0;
    virtual bool isListening() const = 0;
    // A work loop (and whatever the platform registers with it) is there.
    virtual bool canRunAsync() const = 0;

    // Asks for the next pass of a read (or accept): when one starts and
    // after partial progress. False when the loop refuses.
    virtual bool requestRead() = 0;
    // After a would-block: waits for the socket to become readable again.
    virtual bool awaitRead() = 0;
    virtual bool requestWrite() = 0;
    virtual bool awaitWrite() = 0;
    // A pending write was cancelled: its loop registration goes.
    virtual void dropWrite() = 0;

    virtual Io receive(unsigned char* buffer, unsigned size, unsigned& moved) = 0;
    virtual Io send(unsigned char const* data, unsigned size, unsigned& moved) = 0;
    // Takes one waiting connection into target (a closed socket).
    virtual Accept accept(KlySocketCore& target, bool& attached) = 0;
    // Closes the socket: the owner's close, which forgets the core's pending
    // operations (no callback runs) and leaves the loop.
    virtual void closeSocket() = 0;
};

// The platform-independent part of the socket service: the pending accept,
// read and write, their argument checks and completion rules, the error
// path and the accept bookkeeping. At most one of each kind is pending.
//
// - A read completes when all its bytes arrived, or with fewer when the
//   peer closed first; the socket is closed then, and a pending write ends
//   too, with the bytes sent so far.
// - A write completes when all bytes went out; a send that makes no
//   progress closes the socket and completes with what was sent.
// - Any failure closes the socket; every pending operation then gets its
//   callback (accept false, read 0, write 0, in that order).
// - Callbacks get copies: they may start the next operation of their kind
//   or destroy the socket.
class KLY_EXPORT KlySocketCore
{
public:
    explicit KlySocketCore(KlySocketTransport& transport);
    KlySocketCore(KlySocketCore const&) = delete;
    KlySocketCore& operator=(KlySocketCore const&) = delete;

    KlySocketTransport& transport() const { return m_transport; }

    // False when the operation cannot start (wrong state, bad arguments, an
    // operation of its kind pending, no loop, or the loop refuses).
    bool startAccept(KlySocketCore& target, KlyFunctor1<void, bool> const& done);
    bool startRead(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    // A read that completes with the bytes of the first receive that moves
    // any (at most size): for owners that collect a stream of their own.
    bool startReadSome(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    bool startWrite(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    // Forgets the pending write of exactly this buffer without its callback.
    bool cancelWrite(unsigned char const* data);

    // The loop's notifications: readable (accept on a listening socket,
    // else read), writable, failed.
    void onReadable();
    void onWritable();
    void fail();

    // Drops every pending operation without a callback (the owner closes).
    void forget();

    bool isAccepting() const { return m_acceptTarget != nullptr; }
    bool isReading() const { return m_readBuffer != nullptr; }
    bool isWriting() const { return m_writeBuffer != nullptr; }
    bool hasPending() const { return isAccepting() || isReading() || isWriting(); }

private:
    void acceptStep();
    void readStep();
    void writeStep();

    KlySocketTransport& m_transport;
    KlyFunctor1<void, bool> m_acceptDone;
    KlyFunctor1<void, unsigned int> m_readDone;
    KlyFunctor1<void, unsigned int> m_writeDone;
    KlySocketCore* m_acceptTarget;
    unsigned char* m_readBuffer;
    unsigned m_readSize;
    unsigned m_readDoneBytes;
    bool m_readSome;
    unsigned char const* m_writeBuffer;
    unsigned m_writeSize;
    unsigned m_writeDoneBytes;
};

#endif
