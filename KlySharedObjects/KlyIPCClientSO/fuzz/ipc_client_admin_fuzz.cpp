// Any bytes as the frames a server sends on the client library's admin
// channel: each a 4-byte big-endian length and that many bytes of body,
// handed to the channel as its reads would (version check, service updates
// for the tracked services, skipped and refused messages).
#include <stddef.h>
#include <stdint.h>

#include "KlyIPCAdminChannel.h"
#include "KlyIPCSocketChannel.h"

namespace {

kly::ipc::KlyIPCAdminChannel& channel()
{
    // One channel (and its loop thread) for the whole run; no address, so
    // no update opens a socket.
    static kly::ipc::KlyIPCAdminChannel* admin = [] {
        kly::ipc::KlyIPCAdminChannel* a = new kly::ipc::KlyIPCAdminChannel();
        kly::ipc::KlyIPCAdminChannel::ChannelFunctor drop =
            kly::ipc::KlyIPCAdminChannel::ChannelFunctor::fromCallable([](kly::ipc::KlyIPCSocketChannel* c) {
                delete c;
            });
        a->trackService("ExternalEventSystem", 1, drop);
        a->trackService("Datapool", 1, drop);
        return a;
    }();
    return *admin;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kly::ipc::KlyIPCAdminChannel& admin = channel();
    size_t at = 0;
    while (size - at >= 4)
    {
        uint32_t n = (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) |
                     data[at + 3];
        at += 4;
        if (n > kly::ipc::KlyIPCAdminChannel::kMaxFrame || n > size - at)
            return 0;  // the channel closes
        admin.handleFrame(data + at, n);
        at += n;
    }
    return 0;
}
