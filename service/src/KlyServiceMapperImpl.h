#ifndef KLY_SERVICE_MAPPER_IMPL_H
#define KLY_SERVICE_MAPPER_IMPL_H

#include <atomic>
#include <stdint.h>

#include "KlyServiceMapper.h"
#include "KlyServiceTasks.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlySocketServicePD;
class KlyWorkLoop;

// The service port's server (interface 55). It keeps accepting while
// connections it accepted earlier have not yet sent their 4-byte big-endian
// service id: each of them reads its id on its own, with a deadline of its
// own, and is handed to the handler registered for the id, in the socket's
// group: the main work loop serves it, or, for the ids given as own-loop ids,
// a "Services@KLY" loop of that id, on which the handler then runs too. A
// silent or slow client thus costs only its own connection.
//
// A connection that has not sent its id within the id time limit (5 s) is
// closed; at most maxPending connections wait for their id at once, and one
// accepted beyond that closes the one that has waited longest. An accept
// that cannot start is tried again after 1 s (the listening socket is opened
// again when it failed). The waiting connections belong to the main work
// loop: their completions and deadlines run there, and the mapper, which
// goes on that loop too, closes them all when it goes.
class KlyServiceMapperImpl : public KlyServiceMapper
{
public:
    struct Settings
    {
        uint16_t port = 55555;
        // Dotted IPv4 address to listen on; null: 127.0.0.1.
        char const* bindAddress = nullptr;
        uint32_t const* ownLoopIds = nullptr;
        unsigned ownLoopCount = 0;
        unsigned idTimeoutMs = 5000;
        unsigned retryMs = 1000;
        // Connections waiting for their id at once (at least 1). Each waits
        // on the main loop, whose Windows form takes at most 62 handles in
        // a wait: 48 leave room there for the listening socket and the
        // sockets of the services on the main loop.
        unsigned maxPending = 48;
    };

    // Listens and reports the outcome (type 3, see the texts in the .cpp);
    // call on the main work loop's thread.
    KlyServiceMapperImpl(KlyWorkLoop& mainLoop, Settings const& settings);
    // On the main work loop's thread: closes the listening socket and every
    // connection still waiting for its id (none of their completions or
    // deadlines runs afterwards), joins the own loops (outside the mutex),
    // closes and frees every socket handed out, then destroys the handlers.
    ~KlyServiceMapperImpl() override;

    void registerHandler(uint32_t id, KlyServiceHandler const& handler) override;
    // Returns once no call of the id's handler runs (at once when called
    // from inside a handler call). A socket whose call comes after the
    // removal is closed and freed.
    void unregisterHandler(uint32_t id) override;
    void release(KlySocketServicePD* socket) override;
    KlyWorkLoop* workLoop() override { return &m_mainLoop; }
    uint32_t allocateId() override;
    void registerHandlerWithNewId(KlyServiceHandler const& handler) override;

    bool isListening() const;
    // Sockets handed out and not yet given back; own loops that exist (a
    // loop whose last socket went counts until its end task ran).
    unsigned handedOut();
    unsigned liveOwnLoops() const { return m_liveLoops.load(); }
    // The own loop serving the id now, null when there is none.
    KlyWorkLoop* ownLoop(uint32_t id);
    // The port it listens on (the one chosen for port 0), 0 when not.
    uint16_t boundPort() const;
    // Accepted connections that have not yet sent their whole id.
    unsigned pendingCount();

    // The smallest id in [first, last] that is not among the taken ones;
    // 0xFFFFFFFF when all are taken.
    static uint32_t lowestFreeId(uint32_t const* taken, size_t count, uint32_t first, uint32_t last);

private:
    struct HandlerEntry
    {
        uint32_t id;
        KlyServiceHandler handler;
    };
    struct Group
    {
        uint32_t id = 0;
        bool ownLoop = false;
        KlyWorkLoop* loop = nullptr;
        KlyUserspaceMutex mutex;
        kly::memory::GrowArray<KlySocketServicePD*> sockets;
    };
    class HandlerCall;
    class LoopEnd;
    class Pending;

    bool openListener();
    void startAccepting();
    void onAccepted(bool ok);
    void onIdRead(Pending& pending, unsigned count);
    void onIdTimeout(Pending& pending);
    void onRetry();
    bool takePending(Pending& pending);
    void dropPending(Pending* pending);
    Group* findGroup(uint32_t id);
    Group* makeGroup(uint32_t id, bool ownLoop);
    bool addToGroup(Group& group, KlySocketServicePD* socket);
    bool removeFromGroup(Group& group, KlySocketServicePD* socket);
    HandlerEntry* findHandler(uint32_t id);
    void dispatch(uint32_t id, KlySocketServicePD* socket);
    bool isRunning(uint32_t id) const;

    KlyWorkLoop& m_mainLoop;
    Settings m_settings;
    // The bind address, copied.
    char m_address[16];
    KlyUserspaceMutex m_mutex;
    KlySocketServicePD* m_listener;
    // The target of the accept in flight, null when none is.
    KlySocketServicePD* m_accepting;
    // The connections waiting for their id, the longest-waiting first; only
    // the main loop changes it (under the mutex, for pendingCount).
    kly::memory::GrowArray<Pending*> m_pending;
    kly::memory::GrowArray<Group*> m_groups;
    kly::memory::GrowArray<HandlerEntry> m_handlers;
    // End tasks of own loops posted to the main loop and not yet run.
    kly::memory::GrowArray<LoopEnd*> m_ending;
    // The ids of the handler calls running now, one entry per call.
    kly::memory::GrowArray<uint32_t> m_running;
    kly::service::MemberTask<KlyServiceMapperImpl> m_retry;
    bool m_retryQueued;
    bool m_closing;
    std::atomic<unsigned> m_liveLoops;
};

#endif
