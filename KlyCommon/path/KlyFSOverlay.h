#ifndef KLY_FS_OVERLAY_H
#define KLY_FS_OVERLAY_H

#include <atomic>
#include "KlyExport.h"
#include "container/KlyString.h"
#include "path/KlyFSPathRange.h"
#include "memory/KlyUniquePtr.h"

class KlyPath;

// A read-only file system laid over the platform's: every path test, mapped
// file and file open asks the overlays first, in list order.
//
// The process-wide overlay list is a singly linked list through the
// overlays' next links; the first overlay is the one added last. The list is
// changed on the main thread while any thread may walk it: a new overlay is
// published with one atomic store of the head, and an overlay taken out of
// the list keeps its own next link until every walk that may stand on it
// has ended (see KlyFSOverlayWalk).
class KLY_EXPORT KlyFSOverlay
{
public:
    KlyFSOverlay() : m_next(nullptr) {}
    // Takes the overlay out of the list when it is still there. Derived
    // classes do the same first thing in their own destructors, so no walk
    // reaches a half-destroyed overlay.
    virtual ~KlyFSOverlay();
    KlyFSOverlay(KlyFSOverlay const&) = delete;
    KlyFSOverlay& operator=(KlyFSOverlay const&) = delete;

    // The file's bytes (read-only) or null; writes the size to *size when
    // size is not null (0 when not found).
    virtual unsigned char const* getFile(KlyPath const& path, unsigned* size) const = 0;
    virtual bool isExisting(KlyPath const& path) const = 0;
    virtual bool isFile(KlyPath const& path) const = 0;
    virtual bool isDirectory(KlyPath const& path) const = 0;
    // The entries of a directory whose names match pattern (empty = every
    // entry), never "." or "..". Never null when memory suffices; an empty
    // range when the directory does not exist.
    virtual kly::UniquePtr<KlyFSPathRange> opendir(KlyPath const& directory,
                                                   kly::container::String const& pattern) const = 0;

    // The next overlay of the list; null after the last.
    KlyFSOverlay* getNext() const { return m_next.load(std::memory_order_acquire); }

private:
    friend struct KlyFSOverlayList;
    std::atomic<KlyFSOverlay*> m_next;
};

// Keeps the overlays that are in the list, or that were taken out of it
// while the walk lasts, from being handed back to their owner: a walk over
// the list (kly_osal_fs_get_overlay and getNext) is safe from the
// construction of a KlyFSOverlayWalk to its destruction.
// kly_osal_fs_del_overlay and kly_osal_fs_clear_overlay return only after
// every walk that began before them has ended, so the caller may then
// destroy the overlay. A walk must not call those two functions itself.
class KLY_EXPORT KlyFSOverlayWalk
{
public:
    KlyFSOverlayWalk();
    ~KlyFSOverlayWalk();
    KlyFSOverlayWalk(KlyFSOverlayWalk const&) = delete;
    KlyFSOverlayWalk& operator=(KlyFSOverlayWalk const&) = delete;

    // The first overlay of the list or null.
    KlyFSOverlay* first() const;

private:
    unsigned m_slot;
};

extern "C" {
// Makes the overlay the first of the list. An overlay already in the list
// (or null) is left where it is.
KLY_EXPORT void kly_osal_fs_add_overlay(KlyFSOverlay* overlay);
// Takes the overlay out of the list; false when it is not in the list.
KLY_EXPORT bool kly_osal_fs_del_overlay(KlyFSOverlay* overlay);
// Empties the list and clears every overlay's next link.
KLY_EXPORT void kly_osal_fs_clear_overlay(void);
// The first overlay or null; callers walk on through getNext.
KLY_EXPORT KlyFSOverlay* kly_osal_fs_get_overlay(void);
}

#endif
