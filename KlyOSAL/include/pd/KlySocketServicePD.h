#ifndef KLY_SOCKET_SERVICE_PD_H
#define KLY_SOCKET_SERVICE_PD_H

#include <stdint.h>

#include "KlyExport.h"
#include "KlyTask.h"
#include "pd/KlySocketCore.h"
#include "util/KlyFunctor.h"

namespace kly {
namespace container {
class String;
}
}

class KlyWorkLoop;

// The TCP socket of the runtime (IPv4 only). An object is closed, a
// listening socket, or a connected socket (opened as a client or accepted
// from a listening one).
//
// It works synchronously (blocking calls that return counts) or
// asynchronously on a work loop: an operation starts with a completion
// functor, which the loop's thread calls when the operation is complete or
// has failed. At most one accept, one read and one write may be pending at a
// time. Asynchronous operations run on a non-blocking socket and make one
// receive or send call per loop pass, so a slow or stalled peer never holds
// the loop. An object with a work loop belongs to that loop's thread: its
// asynchronous operations, callbacks and close run there.
//
// Failures are results (false, or 0xFFFFFFFF for the blocking read and
// write). A failed blocking read or write and every error of the
// asynchronous path close the socket; every asynchronous operation pending
// then gets its callback (accept false, read 0, write 0, in that order).
//
// The pending operations and their completion rules live in KlySocketCore
// (common code); each platform's file implements the transport under it:
// opening, the loop registration and the system calls.
class KLY_EXPORT KlySocketServicePD : private KlySocketTransport
{
public:
    // Result of a failed blocking read or write.
    enum : unsigned
    {
        Failed = 0xFFFFFFFFu
    };

    // No socket, no work loop. The process ignores SIGPIPE from the first
    // construction on (device build): writing to a closed connection fails
    // instead of ending the process.
    KlySocketServicePD();
    // close(), then the callbacks are destroyed.
    ~KlySocketServicePD();
    KlySocketServicePD(KlySocketServicePD const&) = delete;
    KlySocketServicePD& operator=(KlySocketServicePD const&) = delete;

    // Sets the work loop of a closed object that has none; moves an open
    // socket that has no pending operation to the loop (its event
    // registration goes along). False otherwise.
    bool setWorkloop(KlyWorkLoop& loop);
    KlyWorkLoop* getWorkloop() const { return m_loop; }

    // A listening socket on all local addresses (or on bindAddress, a dotted
    // IPv4 address). Port 0 takes a free port: see getLocalPort.
    bool open(unsigned short port);
    bool open(unsigned short port, char const* bindAddress);
    // A connected socket to a dotted IPv4 address (no host names); the
    // connect blocks. False when a socket is open or the connect fails.
    bool open(char const* address, unsigned short port);
    bool open(kly::container::String const& address, unsigned short port);

    // Blocking accept of one connection into target, which must be closed.
    // The target takes this object's work loop.
    bool accept(KlySocketServicePD& target);
    // Asynchronous accept; done(true) when the target holds the connection.
    // False when it cannot start (not listening, no work loop, target open,
    // an accept already pending).
    bool accept(KlySocketServicePD& target, KlyFunctor1<void, bool> const& done);

    // Blocking read of exactly size bytes: size, or 0xFFFFFFFF (the socket
    // is then closed; also when the peer closed first).
    unsigned read(unsigned char* buffer, unsigned size);
    // Asynchronous read of size bytes: done(size) when all arrived, fewer
    // when the peer closed first (the socket is closed by then), 0 on an
    // error. False when it cannot start.
    bool read(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    // Asynchronous read of what the peer has sent, at most size bytes:
    // done(n) with the bytes of the first receive that moves any, 0 when the
    // peer closed or on an error (the socket is closed then).
    bool readSome(unsigned char* buffer, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    // Blocking write of all bytes: size, or 0xFFFFFFFF.
    unsigned write(unsigned char const* data, unsigned size);
    // Asynchronous write; completes like the asynchronous read.
    bool write(unsigned char const* data, unsigned size, KlyFunctor1<void, unsigned int> const& done);
    // Forgets a pending asynchronous write of exactly this buffer without
    // calling its callback (for owners that must free the buffer first).
    // False when no such write is pending.
    bool cancelWrite(unsigned char const* data);

    // Time limits in milliseconds for the blocking read and write (0: none,
    // the default). A blocking read or write that waits longer than its limit
    // for the next bytes fails like any error (Failed, the socket closed). The
    // send limit also bounds the connect of a client open. Kept across close.
    void setTimeouts(unsigned receiveMs, unsigned sendMs);

    // TCP_NODELAY; false on a listening or closed socket or when it fails.
    bool setNoDelay(bool on);
    // Closes the socket; pending operations are forgotten, no callback runs.
    // Without an open socket nothing happens.
    void close();

    bool isOpen() const override;
    bool isListening() const override { return m_listening; }
    // The local port of an open socket (the one chosen by open(0)), else 0.
    unsigned short getLocalPort() const;

private:
    // A task of kind 4: execute() marks it, finished() runs the object's
    // handler when it was marked, so a task that the loop discards never
    // runs the handler.
    class EventTask : public kly::Task
    {
    public:
        typedef void (KlySocketServicePD::*Handler)();
        EventTask(KlySocketServicePD& owner, Handler handler)
            : m_owner(owner), m_handler(handler), m_pending(false)
        {
        }
        void execute() override { m_pending = true; }
        void finished() override;
        unsigned kind() const override { return 4; }
        void clear() { m_pending = false; }

    private:
        KlySocketServicePD& m_owner;
        Handler m_handler;
        bool m_pending;
    };

    enum : unsigned
    {
        EventPriority = 16
    };

    // The platform's socket: a descriptor, or a SOCKET on Windows.
    typedef intptr_t Handle;
    static constexpr Handle NoSocket = -1;

    bool openListening(unsigned short port, char const* bindAddress);
    bool adopt(bool listening);
    bool takeConnection(KlySocketServicePD& target, Handle socket);

    // The platform's part: the system calls under the common checks.
    // Once per construction (the device build ignores SIGPIPE).
    static void prepareProcess();
    unsigned short boundPort() const;
    // A closed object gets a bound listening socket or a connected one
    // (not yet under the loop); on failure it stays closed. The connect waits
    // at most m_sendTimeoutMs when that is set.
    bool listenOn(unsigned short port, char const* bindAddress);
    bool connectTo(char const* address, unsigned short port);
    // The open socket goes under its work loop (there is one) or leaves it.
    bool attachToLoop();
    void detachFromLoop();
    // An open socket without pending operations changes its loop.
    bool moveToLoop(KlyWorkLoop& loop);
    // One connection from the listening socket: acceptNext tries once
    // without waiting, acceptWaiting blocks (it never answers AcceptLater).
    Accept acceptNext(Handle& socket);
    Accept acceptWaiting(Handle& socket);
    // Blocking transfers of all bytes; false on an error, a peer close or
    // when a wait for progress passes its time limit (m_*TimeoutMs).
    bool receiveAll(unsigned char* buffer, unsigned size);
    bool sendAll(unsigned char const* data, unsigned size);
    bool applyNoDelay(bool on);
    void closeHandle();
    // The loop's notifications (Windows: one network event, onReadable).
    void onReadable();
    void onWritable();
    void onFailure();

    // KlySocketTransport
    bool canRunAsync() const override;
    bool requestRead() override;
    bool awaitRead() override;
    bool requestWrite() override;
    bool awaitWrite() override;
    void dropWrite() override;
    Io receive(unsigned char* buffer, unsigned size, unsigned& moved) override;
    Io send(unsigned char const* data, unsigned size, unsigned& moved) override;
    Accept accept(KlySocketCore& target, bool& attached) override;
    void closeSocket() override { close(); }

    KlyWorkLoop* m_loop;
    Handle m_socket;
    // The loop registration's event where the platform has one (Windows:
    // the WSAEVENT of the socket's network events); null elsewhere.
    void* m_event;
    // Read, write and exception readiness; Windows runs its one network
    // event on the read task.
    EventTask m_readTask;
    EventTask m_writeTask;
    EventTask m_exceptionTask;
    KlySocketCore m_core;
    bool m_listening;
    unsigned m_receiveTimeoutMs;
    unsigned m_sendTimeoutMs;
    // Set while a step of the transport runs more than one completion: the
    // destructor sets the flag it points to, so that a step whose callback
    // destroyed the socket touches nothing of it afterwards.
    bool* m_destroyed;
};

// The socket class of this build.
typedef KlySocketServicePD KlySocketService;

#endif
