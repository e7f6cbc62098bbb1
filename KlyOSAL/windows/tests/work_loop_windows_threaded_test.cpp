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

TEST(WindowsWorkLoop, OnlySixtyTwoHandlesTakePartInAWait)
{
    Watchdog dog(60);
    KlyWorkLoop loop;
    std::vector<Event> events(70);
    std::vector<FunctionTask> tasks(70);
    Signal fired;
    tasks[69].set([&] { fired.raise(); });
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(loop.SetHandle(events[i].handle, &tasks[i], 16));
    ASSERT_TRUE(loop.Run("Many@KLY"));
    SetEvent(events[69].handle);
    EXPECT_FALSE(fired.wait(1, 200)); // the 70th is beyond the wait list
    for (int i = 0; i < 10; ++i)
        loop.RemoveHandle(events[i].handle);
    FunctionTask nudge; // any wake-up rebuilds the wait list
    loop.PerformTask(&nudge, 0);
    EXPECT_TRUE(fired.wait(1, 5000));
    loop.Shutdown();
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
