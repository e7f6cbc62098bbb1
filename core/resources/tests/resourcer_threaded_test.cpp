/*
 * Exercises resource loading and reference counting from several threads. The first test builds
 * one resourcer over six image records with a two-step conversion, lets two workers fetch,
 * convert, release and flush, and compares load and delete counters once the resourcer is gone.
 * The second races a weak reference's lock against the release of the last strong reference.
 * Results leave the threads through an atomic counter or a variable read after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KlyResourceConfigWriter.h"
#include "KlyResourcerImpl.h"
#include "KlyTestMemory.h"
#include "KlyTypeManagerImpl.h"
#include "resource_test_support.h"

namespace {

using klytest::AttributeBlockWriter;
using klytest::ResourceConfigWriter;

// A model's core runtime and a renderer use one resourcer at once: restore,
// conversion along a chain, the cache (small enough to evict), references
// and flushes from two threads.
TEST(ResourcerThreaded, TwoThreadsShareOneResourcer)
{
    // The balance and the loaders live outside the inner scope, so their counters can still be
    // read after the resourcer is destroyed.
    klytest::MemoryBalance balance;
    restest::FakeRestoreLoader restore;
    restest::FakeLoader toEncoded(1, 1), toPixels(1, 30);
    {
        ResourceConfigWriter w;
        w.addType("image");
        for (int i = 0; i < 6; ++i)
            w.addRecord({{0, AttributeBlockWriter(1).text(0, "img" + std::to_string(i) + ".png").bytes()}});
        std::vector<uint8_t> bytes = w.bytes();
        KlyResourcerImpl r(bytes.data(), static_cast<unsigned>(bytes.size()));
        KlyTypeManagerImpl tm;
        KlyResourceDescriptor d = {nullptr, nullptr, "image", 1, 1, restest::attributes(), &restore};
        r.registerResourceType(&d);
        r.setTypeManager(&tm);
        restore.type = r.findType("image");
        r.addDerivedType(39, "encoded");
        r.addDerivedType(39, "pixels");
        toEncoded.target = r.findType("encoded");
        toPixels.target = r.findType("pixels");
        r.registerLoader(&toEncoded, restore.type, toEncoded.target);
        r.registerLoader(&toPixels, toEncoded.target, toPixels.target);
        r.configureCache(toPixels.target, 100);

        std::atomic<int> failures{0};
        auto work = [&](int seed) {
            for (int i = 0; i < 400; ++i)
            {
                // 7 leaves remainder 1 modulo 6, so the handle advances by one each pass: seed 0
                // asks for 0, 1, 2 and seed 1 for 1, 2, 3, and both wrap through all six records.
                unsigned handle = static_cast<unsigned>((i * 7 + seed) % 6);
                KlyResourceValue res = r.getResource(handle);
                if (res == 0)
                {
                    ++failures;
                    continue;
                }
                KlyResourceDataRef data;
                // Starts nonzero so that a call that leaves the status untouched counts as a
                // failure.
                unsigned status = 9;
                r.getResourceFormatData(data, res, toPixels.target, status);
                if (status != 0 || data.isNull())
                    ++failures;
                KlyResourceValue extra = r.addRef(res);
                data.release();
                r.removeRef(extra);
                r.removeRef(res);
                // Thread 0 flushes at passes 0, 50, 100 and so on, thread 1 at 1, 51, 101, while
                // the other thread may still hold data.
                if (i % 50 == seed)
                    r.flushCaches();
            }
        };
        std::thread a(work, 0);
        std::thread b(work, 1);
        a.join();
        b.join();
        EXPECT_EQ(0, failures.load());
        r.unregisterLoader(&toPixels);
        r.unregisterLoader(&toEncoded);
    }
    EXPECT_EQ(toPixels.loads.load(), toPixels.deletes.load());
    EXPECT_EQ(toEncoded.loads.load(), toEncoded.deletes.load());
    EXPECT_EQ(restore.loads.load(), restore.deletes.load());
    EXPECT_EQ(0, balance.leaked());
}

// A weak reference locked while another thread drops the last strong one
// yields either a live object or nothing, never a freed one.
TEST(ResourcerThreaded, WeakLockRacesTheLastRelease)
{
    restest::FakeLoader owner;
    for (int round = 0; round < 500; ++round)
    {
        KlyResourceDataRef strong(klyres::createData<restest::FakeData>(1, &owner, 1, round));
        KlyResourceDataWeakRef weak(strong);
        std::atomic<bool> go{false};
        // No round has the number -1, so it marks a lock that came back empty. The join orders the
        // thread's write before the read below.
        int seen = -1;
        std::thread locker([&] {
            while (!go.load())
            {
            }
            KlyResourceDataRef locked = weak.lock();
            if (!locked.isNull())
                seen = static_cast<restest::FakeData const*>(locked.get())->tag();
        });
        go.store(true);
        strong.release();
        locker.join();
        EXPECT_TRUE(seen == -1 || seen == round);
    }
    // Whichever thread drops the last strong reference, each round must end in exactly one delete.
    EXPECT_EQ(500, owner.deletes.load());
}

} // namespace
