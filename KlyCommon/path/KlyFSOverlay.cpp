#include "path/KlyFSOverlay.h"

#include "memory/KlyAtomic.h"
#include "pd/KlyThreadPD.h"

KlyFSOverlay::~KlyFSOverlay()
{
    // Derived overlays leave the list in their own destructors; this only
    // keeps a forgotten one from staying linked.
    kly_osal_fs_del_overlay(this);
}

// The list and the bookkeeping of the walks over it.
//
// A walk registers in one of two counters, chosen by the epoch it saw. A
// change that takes overlays out of the list first unlinks them, then turns
// the epoch twice and waits each time until the counter that was current
// drains. Every walk that could still stand on an unlinked overlay
// registered before the unlink was seen, so it is counted in one of the two
// counters and is waited for; walks that register later load the list after
// the unlink and never reach the overlay. New walks go to the other counter,
// so the wait ends even while lookups keep coming.
struct KlyFSOverlayList
{
    static std::atomic<KlyFSOverlay*> s_head;
    static std::atomic<unsigned> s_epoch;
    static std::atomic<unsigned> s_walks[2];
    static KlyUserspaceMutex s_changes;

    static void waitForWalks()
    {
        for (int phase = 0; phase < 2; ++phase)
        {
            unsigned slot = s_epoch.fetch_add(1) & 1u;
            while (s_walks[slot].load() != 0)
                KlyThreadPD::yield();
        }
    }

    static bool contains(KlyFSOverlay* overlay)
    {
        for (KlyFSOverlay* o = s_head.load(); o != nullptr; o = o->m_next.load())
            if (o == overlay)
                return true;
        return false;
    }

    static void add(KlyFSOverlay* overlay)
    {
        KlyUserspaceMutexLock lock(s_changes);
        if (contains(overlay))
            return;
        overlay->m_next.store(s_head.load());
        s_head.store(overlay);
    }

    static bool remove(KlyFSOverlay* overlay)
    {
        KlyUserspaceMutexLock lock(s_changes);
        std::atomic<KlyFSOverlay*>* link = &s_head;
        for (KlyFSOverlay* o = link->load(); o != nullptr; o = link->load())
        {
            if (o == overlay)
            {
                // Walks standing on the overlay go on through its own link.
                link->store(overlay->m_next.load());
                waitForWalks();
                overlay->m_next.store(nullptr);
                return true;
            }
            link = &o->m_next;
        }
        return false;
    }

    static void clear()
    {
        KlyUserspaceMutexLock lock(s_changes);
        KlyFSOverlay* o = s_head.exchange(nullptr);
        waitForWalks();
        while (o != nullptr)
        {
            KlyFSOverlay* next = o->m_next.load();
            o->m_next.store(nullptr);
            o = next;
        }
    }
};

std::atomic<KlyFSOverlay*> KlyFSOverlayList::s_head(nullptr);
std::atomic<unsigned> KlyFSOverlayList::s_epoch(0);
std::atomic<unsigned> KlyFSOverlayList::s_walks[2] = {{0}, {0}};
KlyUserspaceMutex KlyFSOverlayList::s_changes;

KlyFSOverlayWalk::KlyFSOverlayWalk() : m_slot(KlyFSOverlayList::s_epoch.load() & 1u)
{
    KlyFSOverlayList::s_walks[m_slot].fetch_add(1);
}

KlyFSOverlayWalk::~KlyFSOverlayWalk()
{
    KlyFSOverlayList::s_walks[m_slot].fetch_sub(1);
}

KlyFSOverlay* KlyFSOverlayWalk::first() const
{
    return KlyFSOverlayList::s_head.load();
}

extern "C" {

void kly_osal_fs_add_overlay(KlyFSOverlay* overlay)
{
    if (overlay != nullptr)
        KlyFSOverlayList::add(overlay);
}

bool kly_osal_fs_del_overlay(KlyFSOverlay* overlay)
{
    return overlay != nullptr && KlyFSOverlayList::remove(overlay);
}

void kly_osal_fs_clear_overlay(void)
{
    KlyFSOverlayList::clear();
}

KlyFSOverlay* kly_osal_fs_get_overlay(void)
{
    return KlyFSOverlayList::s_head.load();
}

} // extern "C"
