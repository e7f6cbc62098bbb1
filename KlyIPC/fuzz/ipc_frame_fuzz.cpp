// Any bytes as a run of IPC frames of the admin and event channels: the
// frame length with the channel cap, the parse of the body, and for an
// EVENT the scan and reads of the raw values that follow it.
#include <stddef.h>
#include <stdint.h>

#include "KlyIPCFraming.h"
#include "KlyIPCValueCodec.h"
#include "admin.pb.h"
#include "event.pb.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    bool eventChannel = (data[0] & 1) != 0;
    size_t at = 1;
    kly::ipc::AdminChannelMsg admin;
    kly::ipc::EventServiceMsg event;
    while (size - at >= 4)
    {
        uint32_t n = 0;
        kly::ipc::FrameLength len = kly::ipc::readFrameLength(data + at, kly::ipc::kMaxChannelFrame, n);
        at += 4;
        if (len == kly::ipc::FrameLength::TooLarge || n > size - at)
            return 0;  // the channel closes
        if (!eventChannel)
        {
            if (kly::ipc::parseFrameBody(admin, data + at, n))
                admin.ByteSizeLong();
            at += n;
            continue;
        }
        bool parsed = kly::ipc::parseFrameBody(event, data + at, n);
        at += n;
        if (!parsed || !event.has_event())
            continue;
        auto const& types = event.event().parameter_type();
        size_t used = 0;
        kly::ipc::ValueScan scan = kly::ipc::scanValues(types.data(), static_cast<size_t>(types.size()), data + at,
                                                        size - at, 64 * 1024, used);
        if (scan != kly::ipc::ValueScan::Complete)
            return 0;
        size_t read = 0;
        for (int i = 0; i < types.size(); ++i)
        {
            if (types.Get(i) == static_cast<int32_t>(kly::ipc::kTypeNotTransferred))
                continue;
            kly::ipc::Value v;
            size_t n2 = 0;
            if (!kly::ipc::readValue(static_cast<uint32_t>(types.Get(i)), data + at + read, used - read, v, n2))
                __builtin_trap();  // the scan said they are all there
            read += n2;
        }
        if (read != used)
            __builtin_trap();
        at += used;
    }
    return 0;
}
