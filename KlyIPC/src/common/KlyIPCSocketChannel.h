#ifndef KLY_IPC_SOCKET_CHANNEL_H
#define KLY_IPC_SOCKET_CHANNEL_H

#include <stddef.h>
#include <stdint.h>

#include "util/KlyFunctor.h"

class KlySocketServicePD;
class KlyWorkLoop;

namespace kly {
namespace ipc {

// The adapter over one connected socket through which the IPC channels read
// and write. In the plug-in the service mapper owns the socket: the channel
// hands it back through its release functor when it is destroyed. The client
// library owns its sockets and lets the channel free them.
class KlyIPCSocketChannel
{
public:
    typedef KlyFunctor1<void, KlySocketServicePD*> Release;

    // owns: the channel deletes the socket; else release gets it (once).
    KlyIPCSocketChannel(KlySocketServicePD* socket, bool owns, Release const& release = Release());
    virtual void reserved() {}
    // Closes the socket and calls done with 0.
    virtual void close(KlyFunctor1<void, unsigned> const& done);
    // Closes the socket; frees it or hands it back.
    virtual ~KlyIPCSocketChannel();
    // Blocking: true when exactly n bytes moved.
    virtual bool readSync(uint8_t* bytes, unsigned n);
    // The socket's asynchronous read (false when one is pending or the
    // socket is closed); done later gets the count.
    virtual bool readAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done);
    virtual bool writeSync(uint8_t const* bytes, unsigned n);
    virtual bool writeAsync(uint8_t const* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done);
    // Asynchronous read of what the peer has sent, at most n bytes: done
    // gets the count of one receive, 0 when the peer closed or on an error.
    virtual bool readSomeAsync(uint8_t* bytes, unsigned n, KlyFunctor1<void, unsigned> const& done);

    // Channels come from the memory manager: new gives null when it has no
    // memory, and the caller refuses the connection.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    KlySocketServicePD* socket() const { return m_socket; }
    // The loop that serves the socket (all its callbacks run there).
    KlyWorkLoop* workLoop() const;
    bool isOpen() const;

    KlyIPCSocketChannel(KlyIPCSocketChannel const&) = delete;
    KlyIPCSocketChannel& operator=(KlyIPCSocketChannel const&) = delete;

private:
    KlySocketServicePD* m_socket;
    bool m_owns;
    Release m_release;
};

} // namespace ipc
} // namespace kly

#endif
