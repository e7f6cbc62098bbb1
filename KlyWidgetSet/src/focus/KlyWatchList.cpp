/*
 * Keeps a policy's property subscriptions as pooled records that pass through three lists. watch
 * moves a record from the free list to the active one, unwatch moves it on to the removed list,
 * and sweep returns it to the free list. A notification enters through the record's fire, which
 * calls the policy's handler. attach has to run once with a context, since it is what makes the
 * step marker call sweep.
 */
#include "focus/KlyWatchList.h"

#include "KlyCoreContext.h"
#include "KlyWidgetModel.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"

namespace {
unsigned const StepGroup = 5;
unsigned const StepMarker = 1;
} // namespace

KlyWatchList::~KlyWatchList()
{
    if (m_context != nullptr && m_context->getEventSystem() != nullptr)
        m_context->getEventSystem()->Unsubscribe(SubscribeToEvent, StepGroup, StepMarker, this);
    // Null owner with AnyRole matches every record. Containers hold record addresses as keys, so
    // all watches come off before the blocks with those records are freed.
    unwatch(m_context, nullptr, AnyRole);
    sweep();
    while (Block* b = m_blocks)
    {
        m_blocks = b->next;
        KlyMemoryManager::freeMem(b);
    }
}

KlyWatchList::Record* KlyWatchList::takeRecord()
{
    if (m_free == nullptr)
    {
        void* block = KlyMemoryManager::allocMem(sizeof(Block));
        if (block == nullptr)
            return nullptr;
        Block* b = static_cast<Block*>(block);
        b->next = m_blocks;
        m_blocks = b;
        ++m_blockCount;
        // Filled from the back, so records[0] is handed out first and records[31] last.
        for (unsigned i = BlockRecords; i-- > 0;)
        {
            b->records[i].next = m_free;
            m_free = &b->records[i];
        }
    }
    Record* r = m_free;
    m_free = r->next;
    return r;
}

void KlyWatchList::attach(KlyCoreContext* context)
{
    // The first context is kept; later calls change nothing, so the marker is subscribed once.
    if (m_context != nullptr || context == nullptr)
        return;
    m_context = context;
    if (KlyInternalEventSystemImpl* events = context->getEventSystem())
        events->Subscribe(SubscribeToEvent, StepGroup, StepMarker, this,
                          KlyInternalEventSystemImpl::Handler(this, &KlyWatchList::onStepMarker));
}

void KlyWatchList::Record::fire()
{
    // A container may still call an entry that unwatch took off earlier in the same pass; it ends
    // here.
    if (!live)
        return;
    // The handler may take this record off; it stays allocated until the
    // next sweep.
    list->m_handler(list->m_policy, owner, role);
}

bool KlyWatchList::watch(KlyCoreContext* context, KlyPropertyContainer* container, uint16_t index,
                         KlyWidgetModel* owner, uint16_t role, bool fresh)
{
    if (container == nullptr || index == 0xFFFFu || !container->isPropertyValid(index))
        return false;
    for (Record* r = fresh ? nullptr : m_records; r != nullptr; r = r->next)
        if (r->container == container && r->index == index && r->owner == owner && r->role == role)
            return true;
    Record* r = takeRecord();
    if (r == nullptr)
        return false;
    *r = Record{this, container, owner, index, role, true, m_records};
    if (!container->subscribe(context, index, reinterpret_cast<uintptr_t>(r), KlyFunctor0<void>(r, &Record::fire),
                              false))
    {
        // Never handed to the container: free for the next watch at once.
        r->next = m_free;
        m_free = r;
        return false;
    }
    // Linked only after the subscription succeeded, so unwatch never removes an observer that was
    // not added.
    m_records = r;
    return true;
}

void KlyWatchList::unwatch(KlyCoreContext* context, KlyWidgetModel* owner, uint16_t role)
{
    Record** link = &m_records;
    while (*link != nullptr)
    {
        // After a removal link stays where it is, as it already leads to the following record; it
        // moves on only past a record that is kept.
        Record* r = *link;
        if ((owner == nullptr || r->owner == owner) && (role == AnyRole || r->role == role))
        {
            *link = r->next;
            r->container->removeObserver(context, r->index, reinterpret_cast<uintptr_t>(r));
            r->live = false;
            r->next = m_removed;
            m_removed = r;
        }
        else
            link = &r->next;
    }
}

bool KlyWatchList::has(KlyWidgetModel* owner, uint16_t role) const
{
    for (Record* r = m_records; r != nullptr; r = r->next)
        if (r->owner == owner && (role == AnyRole || r->role == role))
            return true;
    return false;
}

unsigned KlyWatchList::count() const
{
    unsigned n = 0;
    for (Record* r = m_records; r != nullptr; r = r->next)
        ++n;
    return n;
}

void KlyWatchList::sweep()
{
    while (Record* r = m_removed)
    {
        m_removed = r->next;
        r->next = m_free;
        m_free = r;
    }
}

void KlyWatchList::onStepMarker(KlyEventHandle event)
{
    (void)event;
    sweep();
}
