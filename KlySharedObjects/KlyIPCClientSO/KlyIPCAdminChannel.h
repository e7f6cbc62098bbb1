#ifndef KLY_IPC_ADMIN_CHANNEL_H
#define KLY_IPC_ADMIN_CHANNEL_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "admin.pb.h"
#include "loader/KlyPluginLoader.h"
#include "memory/KlyGrowArray.h"
#include "util/KlyFunctor.h"
#include "workloop/KlyWorkLoop.h"

class KlySocketServicePD;

namespace kly {
namespace ipc {

class KlyIPCSocketChannel;

// The client library's admin connection (service 6) to a system's service
// port, and the library's own work loop "IPC@KLY", which runs from the
// channel's construction until stop: every socket completion of the library
// runs there. It checks the server's version, asks for services by name and
// opens one more socket for a service once the server names its channel.
//
// The operations called from a program's thread only post their work to the
// loop (connect, trackService) or run it there and wait (setAddress,
// disconnect): the socket, the buffers, the tracked list, the pending
// completion and the host are only ever touched by the loop's thread.
// Every connect, of the admin socket and of a service's socket, waits at
// most the time-out of setTimeouts (0: for ever).
class KlyIPCAdminChannel : private KlyTaskPerformer
{
public:
    // 0 success, 1 failure.
    typedef KlyFunctor1<void, int> Completion;
    typedef KlyFunctor1<void, KlyIPCSocketChannel*> ChannelFunctor;

    static uint32_t const kMaxFrame = 64u * 1024u;

    KlyIPCAdminChannel();
    virtual ~KlyIPCAdminChannel();
    // Asks the server for the service; the functor gets the first channel
    // that an update for it opens (on the loop).
    virtual void trackService(char const* name, uint32_t token, ChannelFunctor const& functor);
    virtual void reserved() {}
    virtual KlyTaskPerformer* getTaskPerformer() { return this; }

    // A null host keeps the previous one.
    void setAddress(char const* host, uint16_t port);
    // The longest wait of a connect in milliseconds (0: none).
    void setTimeouts(uint32_t connectMs) { m_connectMs = connectMs; }
    // Posts the opening of the connection; done gets 1 when it cannot be
    // opened, else 0 or 1 once the server's Startup version was compared
    // (one-shot; on the loop).
    void connect(Completion const& done);
    // Closes the connection and frees the buffers, then done(0).
    void disconnect(Completion const& done);
    // Stores value into slot on the loop, after the work posted before it
    // (at once when the loop is gone): for a completion that the loop reads.
    void storeOnLoop(Completion& slot, Completion const& value);
    // On the loop itself: disconnect without waiting (a wait for the loop
    // would never end there).
    void closeOnLoop() { closeNow(); }
    // On the loop itself: closes, drops every task and shuts the loop down.
    void stop();
    // One admin frame body as read from the server (on the loop).
    void handleFrame(uint8_t const* body, uint32_t size);
    KlyIPCSocketChannel* openServiceChannel(AdminChannelMsg_Service_ChannelInfo const& info);

    KlyWorkLoop& workLoop() { return m_loop; }

    KlyIPCAdminChannel(KlyIPCAdminChannel const&) = delete;
    KlyIPCAdminChannel& operator=(KlyIPCAdminChannel const&) = delete;

private:
    struct Tracked
    {
        std::string* name;
        ChannelFunctor functor;
        bool served;
    };

    bool PerformTask(kly::Task* task, unsigned priority) override;
    void PerformTaskDelayed(kly::Task* task, unsigned delayMs, unsigned priority) override;
    void Cancel(kly::Task* task) override;
    KlyWorkLoop* GetMainWorkLoop() override { return &m_loop; }

    // Runs f on the loop and waits for it (at once when the loop is gone).
    void onLoop(KlyFunctor0<void> const& f);
    // Runs f on the loop later (at once when the loop is gone or there is
    // no memory for the task).
    template <typename F>
    void post(F const& f);
    // On the loop: a socket of the loop connected to the address within the
    // time-out, or null.
    KlySocketServicePD* openSocket(char const* host, uint16_t port);
    void openNow();
    void closeNow();
    void readHeader();
    void onHeader(unsigned count);
    void onBody(unsigned count);
    void checkVersion(AdminChannelMsg const& message);
    void onServiceUpdate(AdminChannelMsg const& message);
    void sendTrack(std::string const& name, uint32_t token, ChannelFunctor const& functor);
    void report(int result);

    KlyWorkLoop m_loop;
    KlySocketServicePD* m_socket;
    Completion m_connectDone;
    uint8_t m_sendHeader[4];
    uint8_t m_recvHeader[4];
    uint32_t m_length;
    kly::memory::GrowArray<uint8_t> m_send;
    kly::memory::GrowArray<uint8_t> m_receive;
    AdminChannelMsg m_out;
    std::string m_host;
    uint16_t m_port;
    kly::memory::GrowArray<Tracked> m_tracked;
    std::atomic<uint32_t> m_connectMs;
    bool m_stopped;
};

} // namespace ipc
} // namespace kly

#endif
