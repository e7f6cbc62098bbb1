#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "KlyRomFSWriter.h"
#include "path/KlyPath.h"
#include "romfs/KlyRomFS.h"

namespace {

KlyPath inImage(char const* relative)
{
#if defined(_WIN32)
    return KlyPath(KlyPath("C:"), relative);
#else
    return KlyPath(KlyPath("/"), relative);
#endif
}

} // namespace

// Images are mounted and unmounted on one thread while others look paths
// up. An unmounted overlay is destroyed (and its memory scribbled over) as
// soon as kly_osal_fs_del_overlay returns, so a lookup that still stood on
// it would read freed memory, which the sanitizers report.
TEST(OverlayListThreaded, LookupsRunWhileImagesComeAndGo)
{
    klytest::RomFSWriter always;
    always.addFile("kly/always.bin", "a");
    std::vector<std::uint8_t> alwaysImage = always.build();
    klytest::RomFSWriter mounted;
    mounted.addFile("kly/mounted.bin", "m");
    std::vector<std::uint8_t> mountedImage = mounted.build();

    KlyRomFS base(alwaysImage.data(), static_cast<unsigned>(alwaysImage.size()));
    kly_osal_fs_add_overlay(&base);

    std::atomic<bool> stop(false);
    std::atomic<unsigned long> lookups(0);
    std::atomic<unsigned long> wrong(0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
    {
        readers.emplace_back([&] {
            KlyPath a = inImage("kly/always.bin");
            KlyPath m = inImage("kly/mounted.bin");
            while (!stop.load())
            {
                if (!a.isFile())
                    wrong.fetch_add(1);
                m.isFile();
                lookups.fetch_add(1);
            }
        });
    }

    // Let the readers start before images come and go.
    while (lookups.load() < 100)
        std::this_thread::yield();
    for (int round = 0; round < 300; ++round)
    {
        std::vector<std::uint8_t> copy = mountedImage;
        KlyRomFS* overlay = new KlyRomFS(copy.data(), static_cast<unsigned>(copy.size()));
        kly_osal_fs_add_overlay(overlay);
        std::this_thread::yield();
        ASSERT_TRUE(kly_osal_fs_del_overlay(overlay));
        delete overlay;
        std::memset(copy.data(), 0xEE, copy.size());
    }
    stop.store(true);
    for (std::thread& t : readers)
        t.join();
    kly_osal_fs_clear_overlay();
    EXPECT_EQ(0u, wrong.load());
    EXPECT_GT(lookups.load(), 0u);
}
