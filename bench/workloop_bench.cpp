// Cross-thread task posting: a work loop on its own thread against a plain
// std::mutex + std::condition_variable queue with one consumer thread, in
// the same run. Throughput posts batches of 64 tasks and waits for the batch;
// latency posts one task and waits until it has run.
#include "workloop/KlyWorkLoop.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Times two ways of handing work to another thread with shared driver code, so the post call is
// what differs between the paired runs. The driver posts CountingTask objects through a callable,
// each executed task adds one to an atomic counter, and waitFor holds the driver until the counter
// reaches a running target. A new batch is therefore posted only after the previous one has
// executed.
class CountingTask : public kly::Task
{
public:
    explicit CountingTask(std::atomic<long>& counter) : m_counter(counter) {}
    void execute() override { m_counter.fetch_add(1, std::memory_order_release); }

private:
    std::atomic<long>& m_counter;
};

// The reference: one consumer thread popping kly::Task pointers.
class CondVarQueue
{
public:
    // m_thread is declared last, so the mutex, the condition variable, the queue and m_stop are
    // constructed before run() can touch them on the new thread.
    CondVarQueue() : m_stop(false), m_thread([this] { run(); }) {}
    ~CondVarQueue()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_one();
        m_thread.join();
    }
    void post(kly::Task* task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(task);
        }
        m_cond.notify_one();
    }

private:
    void run()
    {
        for (;;)
        {
            kly::Task* task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                // m_stop alone does not end the thread. It returns only once the queue is empty
                // too, so tasks posted before the destructor still run before join() comes back.
                if (m_queue.empty())
                    return;
                task = m_queue.front();
                m_queue.pop_front();
            }
            task->execute();
            task->finished();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<kly::Task*> m_queue;
    bool m_stop;
    std::thread m_thread;
};

void waitFor(std::atomic<long>& counter, long target)
{
    // The acquire load pairs with the release increment in execute().
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

unsigned const Batch = 64;

template <typename Post>
void throughput(benchmark::State& state, Post post)
{
    std::atomic<long> counter(0);
    // The vector is filled with copies of one task, and all of them refer to the same counter.
    std::vector<CountingTask> tasks(Batch, CountingTask(counter));
    long target = 0;
    for (auto _ : state)
    {
        for (auto& t : tasks)
            post(&t);
        // The counter is not reset between iterations, so the target grows with it: 64, 128, 192.
        target += Batch;
        waitFor(counter, target);
    }
    state.SetItemsProcessed(state.iterations() * Batch);
}

template <typename Post>
void latency(benchmark::State& state, Post post)
{
    std::atomic<long> counter(0);
    CountingTask task(counter);
    long target = 0;
    for (auto _ : state)
    {
        post(&task);
        waitFor(counter, ++target);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WorkLoopThroughput(benchmark::State& state)
{
    KlyWorkLoop loop;
    loop.Run("Bench@KLY");
    throughput(state, [&](kly::Task* t) { loop.PerformTask(t, 16); });
    loop.Shutdown();
}
// The work happens on another thread, so wall time is measured; the CPU time of the posting thread
// would miss it.
BENCHMARK(BM_WorkLoopThroughput)->UseRealTime();

void BM_CondVarQueueThroughput(benchmark::State& state)
{
    CondVarQueue queue;
    throughput(state, [&](kly::Task* t) { queue.post(t); });
}
BENCHMARK(BM_CondVarQueueThroughput)->UseRealTime();

void BM_WorkLoopLatency(benchmark::State& state)
{
    KlyWorkLoop loop;
    loop.Run("Bench@KLY");
    latency(state, [&](kly::Task* t) { loop.PerformTask(t, 16); });
    loop.Shutdown();
}
BENCHMARK(BM_WorkLoopLatency)->UseRealTime();

void BM_CondVarQueueLatency(benchmark::State& state)
{
    CondVarQueue queue;
    latency(state, [&](kly::Task* t) { queue.post(t); });
}
BENCHMARK(BM_CondVarQueueLatency)->UseRealTime();

} // namespace
