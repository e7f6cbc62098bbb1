#ifndef KLY_LOOP_TEST_SUPPORT_H
#define KLY_LOOP_TEST_SUPPORT_H

// Helpers shared by the work-loop, timer and socket tests.
#include "KlyTask.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace klyloop {

// Ends the process with a message when the scope lasts longer than the
// limit, so that a broken loop fails the test instead of hanging it.
class Watchdog
{
public:
    explicit Watchdog(int seconds = 20) : m_done(false)
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
            {
                std::fprintf(stderr, "watchdog: test did not finish within %d s\n", seconds);
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_done;
    std::thread m_thread;
};

// A flag that one thread raises and another waits for, with a time limit.
class Signal
{
public:
    // Notifies under the lock, so a waiter that then destroys the signal
    // never races the notification.
    void raise()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count++;
        m_cond.notify_all();
    }
    // True when raised (at least count times in all) within the limit.
    bool wait(int count = 1, int ms = 5000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_count >= count; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_count = 0;
};

// Thread-safe list of what callbacks saw, with a wait for a number of
// entries.
class Journal
{
public:
    void add(std::string s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(s));
        m_signal.raise();
    }
    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    bool waitFor(int count, int ms = 10000) { return m_signal.wait(count, ms); }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
    Signal m_signal;
};

// A task that runs a std::function; counts executions and finished calls.
class FunctionTask : public kly::Task
{
public:
    FunctionTask() {}
    explicit FunctionTask(std::function<void()> f) : m_function(std::move(f)) {}
    void set(std::function<void()> f) { m_function = std::move(f); }
    void execute() override
    {
        m_executed++;
        if (m_function)
            m_function();
    }
    void finished() override { m_finished++; }
    int executed() const { return m_executed.load(); }
    int finishedCount() const { return m_finished.load(); }

private:
    std::function<void()> m_function;
    std::atomic<int> m_executed{0};
    std::atomic<int> m_finished{0};
};

// Runs f on the loop's thread and returns once the loop is done with the
// task (finished() included). False when that took longer than the limit.
template <typename Loop>
bool runOnLoop(Loop& loop, std::function<void()> f, int ms = 10000)
{
    class SyncTask : public kly::Task
    {
    public:
        explicit SyncTask(std::function<void()> f) : m_f(std::move(f)) {}
        void execute() override { m_f(); }
        void finished() override { m_done.raise(); }
        std::function<void()> m_f;
        Signal m_done;
    };
    SyncTask* task = new SyncTask(std::move(f));
    loop.PerformTask(task, 16);
    if (!task->m_done.wait(1, ms))
        return false; // leaked on purpose: the loop may still hold it
    delete task;
    return true;
}

inline void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs an empty task on the loop every 20 ms while it lives and keeps the
// longest wait for one: a loop held by a peer shows as a wait of seconds.
template <typename Loop>
class LoopProbe
{
public:
    explicit LoopProbe(Loop& loop) : m_loop(loop)
    {
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                auto t0 = std::chrono::steady_clock::now();
                runOnLoop(m_loop, [] {});
                long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count());
                if (ms > m_longest)
                    m_longest = ms;
                sleepMs(20);
            }
        });
    }
    ~LoopProbe() { stop(); }
    long stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_longest;
    }

private:
    Loop& m_loop;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_longest{0};
    std::thread m_thread;
};

} // namespace klyloop

#endif
