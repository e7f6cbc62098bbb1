// Evdev device records from outside input. The first byte picks the device
// (touch types 0 to 3, or the debug device), the next 32 bytes give the
// calibration and move filter; the rest are records of the build's size,
// first handed to the device one by one, then written into a pipe that the
// device reads, cut where the input ends. Every published event must carry
// a known status, finger 0 and a position inside the display.

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "KlyEvdevDevices.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct CheckingSink : KlyTouchEventSink
{
    KlyTouchCalibration calibration;
    void publishTouch(uint32_t, int32_t const v[5]) override
    {
        check(v[1] >= KlyTouchPress && v[1] <= KlyTouchGone);
        check(v[4] == 0);
        check(v[2] >= 0 && (calibration.width == 0 ? v[2] == 0 : static_cast<uint32_t>(v[2]) < calibration.width));
        check(v[3] >= 0 && (calibration.height == 0 ? v[3] == 0 : static_cast<uint32_t>(v[3]) < calibration.height));
    }
};

uint32_t word(uint8_t const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 33)
        return 0;
    uint32_t kind = data[0] % 5;
    CheckingSink sink;
    sink.calibration = {word(data + 1) % 8192,       word(data + 5) % 8192, static_cast<int32_t>(word(data + 9)),
                        static_cast<int32_t>(word(data + 13)), static_cast<int32_t>(word(data + 17)),
                        static_cast<int32_t>(word(data + 21)), word(data + 25),        word(data + 29)};
    uint8_t const* records = data + 33;
    size_t bytes = size - 33;

    int fds[2];
    if (::pipe(fds) != 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[0]);
    KlyInputDevice* device = kind < 4 ? klyCreateTouchDevice(kind, 1, path, 9, sink.calibration)
                                      : klyCreateEvDebug(1, path);
    check(device != nullptr);
    device->setSink(&sink);
    for (size_t at = 0; at + sizeof(KlyEvdevRecord) <= bytes; at += sizeof(KlyEvdevRecord))
    {
        KlyEvdevRecord r;
        memcpy(&r, records + at, sizeof r);
        device->handleRecord(r);
    }
    // The same bytes through the reader: at most one pipe's worth.
    size_t piece = bytes < 4096 ? bytes : 4096;
    if (piece > 0)
        check(::write(fds[1], records, piece) == static_cast<ssize_t>(piece));
    ::close(fds[1]);
    for (int round = 0; round < 1000 && device->readEvents(); ++round)
    {
    }
    check(device->getDescriptor() == -1);
    klyDeleteInputDevice(device);
    ::close(fds[0]);
    return 0;
}
