#ifndef KLY_WATCH_LIST_H
#define KLY_WATCH_LIST_H

#include <stdint.h>

class KlyCoreContext;
class KlyEventHandle;
class KlyPropertyContainer;
class KlyWidgetModel;

// The property watches of one focus or layout policy: one record per
// (owner, role, container, property), whose address is the observer key, so
// that removing an owner's watches removes exactly what was added for it.
// A fired watch calls the policy's handler with its owner and role.
// Records taken off during a notification are kept until the next
// processing-step marker (the container may still hold their entries until
// its pass ends, and a fresh record must not reuse such a key); the marker
// hands them back to the list's own pool, from which later watches take
// their records. The pool grows by blocks of records and is freed with the
// list.
class KlyWatchList
{
public:
    typedef void (*Handler)(void* policy, KlyWidgetModel* owner, uint16_t role);

    KlyWatchList(void* policy, Handler handler) : m_policy(policy), m_handler(handler) {}
    ~KlyWatchList();
    KlyWatchList(KlyWatchList const&) = delete;
    KlyWatchList& operator=(KlyWatchList const&) = delete;

    // Subscribes the step marker of the context for the deferred frees.
    void attach(KlyCoreContext* context);
    // False when the property is not valid or the subscription failed; an
    // existing equal watch answers true and is kept (unless the caller knows
    // there is none: `fresh`).
    bool watch(KlyCoreContext* context, KlyPropertyContainer* container, uint16_t index, KlyWidgetModel* owner,
               uint16_t role, bool fresh = false);
    // Removes the owner's watches of the role (any role for AnyRole).
    void unwatch(KlyCoreContext* context, KlyWidgetModel* owner, uint16_t role);
    bool has(KlyWidgetModel* owner, uint16_t role) const;
    unsigned count() const;
    // Returns the records taken off to the pool (also run by the step
    // marker).
    void sweep();
    // Records in the pool's blocks, taken or free (tests).
    unsigned pooled() const { return m_blockCount * BlockRecords; }

    static uint16_t const AnyRole = 0xFFFFu;

private:
    struct Record
    {
        KlyWatchList* list;
        KlyPropertyContainer* container;
        KlyWidgetModel* owner;
        uint16_t index;
        uint16_t role;
        bool live;
        Record* next;
        void fire();
    };
    static unsigned const BlockRecords = 32;
    struct Block
    {
        Block* next;
        Record records[BlockRecords];
    };
    void onStepMarker(KlyEventHandle event);
    // A free record of the pool (a new block when none is left); null when
    // memory runs out.
    Record* takeRecord();

    void* m_policy;
    Handler m_handler;
    KlyCoreContext* m_context = nullptr;
    Record* m_records = nullptr;
    Record* m_removed = nullptr;
    Record* m_free = nullptr;
    Block* m_blocks = nullptr;
    unsigned m_blockCount = 0;
};

#endif
