/*
 * Backs the graphics call lock with one mutex created on first use, plus a per-thread flag that
 * lets lock() assert before a re-entry deadlocks.
 */
#include "KlyGraphicsLock.h"

#include <assert.h>

#include <mutex>

namespace kly {
namespace openvg {

namespace {

std::mutex& mutex()
{
    static std::mutex m;
    return m;
}

thread_local bool t_holding = false;

} // namespace

void GraphicsCallLock::lock()
{
    assert(!t_holding && "a graphics call made from inside another");
    mutex().lock();
    t_holding = true;
}

void GraphicsCallLock::unlock()
{
    t_holding = false;
    mutex().unlock();
}

} // namespace openvg
} // namespace kly
