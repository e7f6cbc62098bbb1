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
// Records taken off during a notification are freed at the next
// processing-step marker (the container may still hold their entries until
// its pass ends, and a fresh record must not reuse such a key).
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
    // Frees the records taken off (also run by the step marker).
    void sweep();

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
    void onStepMarker(KlyEventHandle event);

    void* m_policy;
    Handler m_handler;
    KlyCoreContext* m_context = nullptr;
    Record* m_records = nullptr;
    Record* m_removed = nullptr;
};

#endif
