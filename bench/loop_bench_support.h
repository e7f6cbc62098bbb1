#ifndef KLY_LOOP_BENCH_SUPPORT_H
#define KLY_LOOP_BENCH_SUPPORT_H

// Runs a callable on a running work loop and waits (spinning) until it ran:
// the benchmarks set up and tear down loop-bound objects with it.

#include <atomic>
#include <thread>

#include "KlyTask.h"
#include "workloop/KlyWorkLoop.h"

namespace klybench {

template <typename F>
void onLoop(KlyWorkLoop& loop, F f)
{
    struct T : kly::Task
    {
        F& f;
        std::atomic<bool> done{false};
        explicit T(F& g) : f(g) {}
        void execute() override
        {
            f();
            done = true;
        }
    } task(f);
    loop.PerformTask(&task, 16);
    while (!task.done)
        std::this_thread::yield();
}

} // namespace klybench

#endif
