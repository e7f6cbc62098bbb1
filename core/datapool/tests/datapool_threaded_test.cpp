// Two contexts on two threads: the writer commits while the reader, woken
// through a wake callback that only posts a task to the reader's queue,
// updates, fetches and reads.
#include "dp_test_support.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "KlyTestMemory.h"

using namespace dptest;

namespace {

unsigned const A = 1;  // reader of items 0 to 2, writer of item 3
unsigned const B = 2;  // writer of items 0 to 2, reader of item 3

// A minimal task queue standing in for the reader's work loop.
class TaskQueue
{
public:
    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_cv.notify_one();
    }
    // Runs tasks until stop() and the queue is empty.
    void run()
    {
        for (;;)
        {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_tasks.empty() || m_stop; });
                if (m_tasks.empty())
                    return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_cv.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
};

} // namespace

TEST(DatapoolThreaded, WriterCommitsWhileTheReaderUpdates)
{
    TypeEnv env;
    klytest::MemoryBalance balance;
    {
        DatapoolDeclarationWriter w;
        w.addContext(A);
        w.addContext(B);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 1, 0));
        w.sharedCount = 4;
        std::vector<uint8_t> file = w.bytes();
        DpCore dp;
        ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));

        int const rounds = 3000;
        TaskQueue readerQueue;
        std::atomic<int> wakes{0};
        std::atomic<int> inconsistent{0};
        std::atomic<int> regressions{0};
        std::atomic<int> delivered{0};
        int32_t lastSeen = 0;

        auto step = [&]() {
            dp.Update(A);
            std::vector<uint32_t> got = fetch(dp, A);
            delivered += static_cast<int>(got.size());
            int32_t n = 0;
            uint64_t u = 0;
            std::string s;
            readValue(dp, A, 0, KLY_TYPE_INT32, n);
            S st = readValue(dp, A, 1, KLY_TYPE_UINT64, u);
            readString(dp, A, 2, s);
            // One commit carries all three items, one update takes them all
            // (item 0 changes only through updates; item 1 the reader also
            // writes itself).
            bool updated = std::find(got.begin(), got.end(), 0u) != got.end();
            if (updated && st == S::OK && (u != static_cast<uint64_t>(n) || s != "n" + std::to_string(n)))
                ++inconsistent;
            if (n < lastSeen)
                ++regressions;
            lastSeen = n;
            // The reader changes its own copies too, and writes back.
            writeValue(dp, A, 1, KLY_TYPE_UINT64, u + 1000000);
            writeValue(dp, A, 3, KLY_TYPE_UINT64, u);
            dp.Commit(A);
        };
        // The wake callback runs with the writer's context mutex held: it only
        // posts the reader's step.
        auto onWake = [&]() {
            ++wakes;
            readerQueue.post(step);
        };
        ASSERT_EQ(S::OK, dp.SetNotifyCallback(A, DpCore::WakeCallback::fromCallable(onWake)));

        std::thread reader([&] { readerQueue.run(); });
        std::thread writer([&] {
            for (int k = 1; k <= rounds; ++k)
            {
                writeValue(dp, B, 0, KLY_TYPE_INT32, int32_t(k));
                writeValue(dp, B, 1, KLY_TYPE_UINT64, uint64_t(k));
                writeString(dp, B, 2, ("n" + std::to_string(k)).c_str());
                dp.Update(B);
                uint64_t back = 0;
                readValue(dp, B, 3, KLY_TYPE_UINT64, back);
                dp.Commit(B);
                if (k % 64 == 0)
                    std::this_thread::yield();
            }
        });
        writer.join();
        readerQueue.post(step);  // a final step after the last commit
        readerQueue.stop();
        reader.join();

        EXPECT_EQ(0, inconsistent.load());
        EXPECT_EQ(0, regressions.load());
        EXPECT_EQ(rounds, lastSeen);
        EXPECT_GT(wakes.load(), 0);
        EXPECT_LE(wakes.load(), rounds);
        EXPECT_GT(delivered.load(), 0);
        dp.Clear();
    }
    EXPECT_EQ(0, balance.leaked());
}
