#ifndef KLY_GRAPHICS_LOCK_H
#define KLY_GRAPHICS_LOCK_H

// The graphics call lock: every OpenVG and EGL call of every renderer in the
// process is made while holding it, whatever thread makes it. A plain mutex:
// a call is never made from inside another, so a re-entry is a fault
// (asserted in debug builds).

namespace kly {
namespace openvg {

class GraphicsCallLock
{
public:
    static void lock();
    static void unlock();
};

// Holds the graphics call lock for one call.
class GraphicsCall
{
public:
    GraphicsCall() { GraphicsCallLock::lock(); }
    ~GraphicsCall() { GraphicsCallLock::unlock(); }
    GraphicsCall(GraphicsCall const&) = delete;
    GraphicsCall& operator=(GraphicsCall const&) = delete;
};

} // namespace openvg
} // namespace kly

#endif
