// The Windows work loop's waitable handles and window messages.
#include "workloop/KlyWorkLoop.h"

#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <vector>

using klyloop::FunctionTask;
using klyloop::runOnLoop;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

struct Event
{
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    HANDLE handle;
};

TEST(WindowsWorkLoop, HandleRegistrationFiresOnceUntilRenewed)
{
    Watchdog dog(60);
    KlyWorkLoop loop;
    Event e;
    Signal fired;
    FunctionTask task([&] { fired.raise(); });
    ASSERT_TRUE(loop.Run("Handles@KLY"));
    ASSERT_TRUE(loop.SetHandle(e.handle, &task, 16));
    FunctionTask other;
    EXPECT_FALSE(loop.SetHandle(e.handle, &other, 16)); // first one stays
    SetEvent(e.handle);
    ASSERT_TRUE(fired.wait(1));
    klyloop::sleepMs(50); // still signalled, but no longer registered
    EXPECT_EQ(1, task.executed());
    ASSERT_TRUE(loop.SetHandle(e.handle, &task, 16));
    ASSERT_TRUE(fired.wait(2));
    loop.Shutdown();
    EXPECT_EQ(0, other.executed());
}

TEST(WindowsWorkLoop, RemoveHandleCallsFinishedOfTheRegisteredTask)
{
    Watchdog dog(60);
    KlyWorkLoop loop;
    Event e;
    FunctionTask task;
    ASSERT_TRUE(loop.SetHandle(e.handle, &task, 16));
    loop.RemoveHandle(e.handle);
    EXPECT_EQ(1, task.finishedCount());
    loop.RemoveHandle(e.handle); // nothing registered any more
    EXPECT_EQ(1, task.finishedCount());
    ASSERT_TRUE(loop.Run("Removed@KLY"));
    SetEvent(e.handle);
    klyloop::sleepMs(50);
    loop.Shutdown();
    EXPECT_EQ(0, task.executed());
}

// A wait takes 62 handles, but every registration is waited on: one past
// the first 62 fires with nothing else happening on the loop, and one
// registered after others that stay signalled is not kept behind them.
TEST(WindowsWorkLoop, EveryHandleIsWaitedOnBeyondTheSixtyTwoOfAWait)
{
    Watchdog dog(60);
    struct Case
    {
        char const* name;
        int count;
        // The handles signalled before the last one, each firing again
        // at once (its task registers it anew).
        int busy;
    };
    Case const cases[] = {{"70 quiet", 70, 0}, {"70, the first 62 busy", 70, 62}, {"40, 39 busy", 40, 39}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Event> events(static_cast<size_t>(c.count));
        std::vector<FunctionTask> tasks(static_cast<size_t>(c.count));
        Signal fired;
        std::atomic<bool> stop(false);
        // Gone before the tasks it may still hold.
        KlyWorkLoop loop;
        int const last = c.count - 1;
        for (int i = 0; i < c.busy; ++i)
            tasks[i].set([&loop, &events, &tasks, &stop, i] {
                if (!stop.load())
                    loop.SetHandle(events[i].handle, &tasks[i], 16);
            });
        tasks[last].set([&] { fired.raise(); });
        for (int i = 0; i < c.count; ++i)
            ASSERT_TRUE(loop.SetHandle(events[i].handle, &tasks[i], 16));
        for (int i = 0; i < c.busy; ++i)
            SetEvent(events[i].handle);
        ASSERT_TRUE(loop.Run("Many@KLY"));
        SetEvent(events[last].handle);
        EXPECT_TRUE(fired.wait(1, 10000));
        stop.store(true);
        for (int i = 0; i < c.count; ++i)
            loop.RemoveHandle(events[i].handle);
        loop.Shutdown();
    }
}

std::atomic<int> s_messages(0);
std::atomic<DWORD> s_messageThread(0);

LRESULT CALLBACK testWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 7)
    {
        s_messageThread = GetCurrentThreadId();
        ++s_messages;
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(WindowsWorkLoop, WindowMessagesAreDispatchedBetweenTasks)
{
    Watchdog dog(60);
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Window@KLY"));
    HWND window = nullptr;
    DWORD loopThread = 0;
    // The process's first window: under the 32-bit wine on an emulator with
    // two cores and other tests beside it, wine's window set-up has taken
    // more than runOnLoop's usual 10 s. The watchdog still ends a hang.
    int const firstWindowMs = 50000;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        loopThread = GetCurrentThreadId();
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &testWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KlyWorkLoopTestWindow";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }, firstWindowMs));
    ASSERT_NE(nullptr, window);
    for (int i = 0; i < 5; ++i)
        PostMessageW(window, WM_APP + 7, 0, 0);
    for (int i = 0; i < 200 && s_messages.load() < 5; ++i)
        klyloop::sleepMs(10);
    EXPECT_EQ(5, s_messages.load());
    EXPECT_EQ(loopThread, s_messageThread.load());
    ASSERT_TRUE(runOnLoop(loop, [&] { DestroyWindow(window); }));
    loop.Shutdown();
}

} // namespace
