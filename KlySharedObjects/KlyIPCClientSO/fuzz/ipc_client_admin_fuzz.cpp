// Any bytes as the frames a server sends on the client library's admin
// channel: each a 4-byte big-endian length and that many bytes of body,
// handed to the channel on its loop as its reads would (version check,
// service updates for the tracked services, skipped and refused messages).
// Each input gets a channel of its own that tracks both services, so every
// input can reach the opening of a service's socket. The channel has no
// address: no socket it opens connects anywhere.
#include <stddef.h>
#include <stdint.h>

#include "KlyIPCAdminChannel.h"
#include "KlyIPCSocketChannel.h"
#include "memory/KlyAtomic.h"
#include "workloop/KlyFunctorTask.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kly::ipc::KlyIPCAdminChannel admin;
    kly::ipc::KlyIPCAdminChannel::ChannelFunctor drop =
        kly::ipc::KlyIPCAdminChannel::ChannelFunctor::fromCallable([](kly::ipc::KlyIPCSocketChannel* c) {
            delete c;
        });
    admin.trackService("ExternalEventSystem", 1, drop);
    admin.trackService("Datapool", 1, drop);
    struct Input
    {
        kly::ipc::KlyIPCAdminChannel* admin;
        uint8_t const* data;
        size_t size;
    } input{&admin, data, size};
    Input* in = &input;
    KlyUserspaceMutex done;
    done.lock();
    // Queued behind the two requests, on the loop that owns the channel.
    kly::KlyFunctorTask frames(KlyFunctor0<void>::fromCallable([in] {
                              size_t at = 0;
                              while (in->size - at >= 4)
                              {
                                  uint8_t const* p = in->data + at;
                                  uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) |
                                               (uint32_t(p[2]) << 8) | p[3];
                                  at += 4;
                                  if (n > kly::ipc::KlyIPCAdminChannel::kMaxFrame || n > in->size - at)
                                      return;  // the channel closes
                                  in->admin->handleFrame(in->data + at, n);
                                  at += n;
                              }
                          }),
                          KlyFunctor0<void>::fromCallable([&done] { done.unlock(); }));
    if (!admin.getTaskPerformer()->PerformTask(&frames, 16))
        done.unlock();
    done.lock();
    done.unlock();
    return 0;
}
