#ifndef KLY_IPC_ADMIN_CONNECTION_H
#define KLY_IPC_ADMIN_CONNECTION_H

#include <stdint.h>

#include "memory/KlyGrowArray.h"

class KlySocketServicePD;
class KlyWorkLoop;

namespace kly {
namespace ipc {

class AdminChannelMsg_Service;
class KlyIPCBroker;

// The server side of one admin connection: sends the startup frame, then
// reads frames (at most kMaxChannelFrame bytes each) and answers
// TRACK_SERVICE with one update frame per matching service; REGISTER_SERVICE
// lists a service; any other type closes. All on the socket's work loop.
class KlyIPCAdminConnection
{
public:
    // Updates waiting to be written at most.
    static unsigned const kMaxQueuedFrames = 64;

    KlyIPCAdminConnection(KlySocketServicePD* socket, KlyIPCBroker& broker);
    // Closes the socket and hands it back to the mapper.
    ~KlyIPCAdminConnection();

    // Starts the dialogue; false when the startup frame cannot be sent.
    bool start();
    // The update sender of trackService.
    void sendUpdate(AdminChannelMsg_Service const& service);
    // Closes the socket at once; a task on its loop then has the broker free
    // this connection, so no caller ever finds it freed under its feet.
    void close();
    // The loop of its socket (where it runs and is destroyed).
    KlyWorkLoop* workLoop() const;

private:
    class Removal;
    void awaitHeader();
    void onHeader(unsigned count);
    void onBody(unsigned count);
    void handleFrame();
    bool queueFrame(kly::memory::GrowArray<uint8_t>& frame);
    void writeNext();
    void onWritten(unsigned count);

    KlySocketServicePD* m_socket;
    KlyIPCBroker& m_broker;
    unsigned char m_header[4];
    kly::memory::GrowArray<uint8_t> m_body;
    uint32_t m_bodyLength;
    // Frames to write, the first in flight.
    kly::memory::GrowArray<kly::memory::GrowArray<uint8_t>*> m_frames;
    bool m_writing;
    bool m_headerSent;   // the length word of m_frames[0] went out
    bool m_startupSent;  // the startup frame went out whole
    bool m_reading;
    bool m_closing;
    Removal* m_removal;
};

} // namespace ipc
} // namespace kly

#endif
