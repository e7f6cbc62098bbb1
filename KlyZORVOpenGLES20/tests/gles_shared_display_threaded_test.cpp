/*
 * Creates two render contexts for one display on two threads, against a fake EGL, and checks when
 * the shared display is terminated. A single atomic counter steps the threads through the order:
 * both contexts exist, the first is destroyed, the fake is inspected, then the second is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeGles.h"
#include "TestDisplay.h"
#include "rendercontext/RenderContextImpl.h"
#include "zorv/Allocator.h"

namespace {

using namespace zorv;
using zorvtest::FakeGles;

// Two renderers of one native display on two threads: the EGL display they
// share is terminated once, by the last one to go.
TEST(SharedEglDisplay, TwoContextsOnTwoThreadsTerminateTheDisplayOnce)
{
    FakeGles fake;
    fake.configs = {{8, 8, 8, 8, 24, 0, 0, 0}};
    FakeGles::Scope scope(fake);
    std::atomic<int> created(0);
    std::atomic<int> ready(0);
    // Starts at -1 so that the expected 0 can only come from the reading taken in the first
    // thread.
    std::atomic<int> terminatedWhileOtherLived(-1);
    auto renderer = [&](int index) {
        HeapAllocator heap;
        zorvtest::TestDisplay display;
        display.window = 0x40 + static_cast<uintptr_t>(index);
        RenderContextDescription description;
        RenderContextImpl* c = RenderContextImpl::create(heap, description, &display, 0, FakeGles::api(),
                                                         RenderContextImpl::kPbufferSurface);
        if (c != nullptr)
            ++created;
        ++ready;
        // Neither thread goes on before both have tried to create, so the two lifetimes overlap.
        while (ready.load() < 2)
            std::this_thread::yield();
        if (index == 0 && c != nullptr)
        {
            RenderContextImpl::destroy(heap, c);
            // The fake is shared by both threads, so its counter is read under its mutex.
            std::lock_guard<std::mutex> lock(FakeGles::mutex());
            terminatedWhileOtherLived = fake.terminateCount;
            ++ready;
        }
        else
        {
            // The third count comes after the reading, which keeps this context alive until then.
            while (ready.load() < 3)
                std::this_thread::yield();
            RenderContextImpl::destroy(heap, c);
        }
    };
    std::thread a(renderer, 0);
    std::thread b(renderer, 1);
    a.join();
    b.join();
    EXPECT_EQ(created.load(), 2);
    EXPECT_EQ(terminatedWhileOtherLived.load(), 0) << "the first to go leaves the shared display alone";
    EXPECT_EQ(fake.terminateCount, 1);
    EXPECT_EQ(fake.count("eglCreatePbufferSurface"), 2u);
}

} // namespace
