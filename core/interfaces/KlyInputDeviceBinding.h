#ifndef KLY_INPUT_DEVICE_BINDING_H
#define KLY_INPUT_DEVICE_BINDING_H

#include <stdint.h>

class KlyCoreRuntime;

// An input device of the display manager as its sub-plug-in drives it: bound
// to the core runtime that owns its display (run level 751), started with the
// core runtimes (1000) and stopped going down through 1000. start and stop
// run on the main loop; after stop nothing of the device runs. The owner
// deletes the device through this interface.
class KlyInputDeviceBinding
{
public:
    virtual ~KlyInputDeviceBinding() {}
    virtual uint32_t getDisplayId() const = 0;
    virtual void setCore(KlyCoreRuntime* core) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

#endif
