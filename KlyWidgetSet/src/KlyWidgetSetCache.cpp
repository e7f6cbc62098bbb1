/*
 * Keeps one block of property references per view factory in a singly linked list, with a single
 * lock held for every search and change. A lookup walks the list and on a miss allocates a block,
 * fills in reference names without resolving them and puts it at the head. The other two functions
 * unlink, destroy and free blocks. The returned pointer is used after the lock is released, so a
 * caller must not keep it past the removal of its entry.
 */
#include "KlyWidgetSetCache.h"

#include <new>

#include "KlyWidgetSetProps.h"
#include "animation/KlyCurves.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyMemoryManager.h"

namespace klyws {

namespace {

KlyUserspaceMutex s_lock;
// Newest entry first; touched only with s_lock held.
KlyViewFactoryCache* s_head = nullptr;

void initLineRefs(KlyLineCounterRefs& l)
{
    l.text = makeRef("KlyLabel", "text");
    l.font = makeRef("KlyLabel", "font");
    l.horizontalAlign = makeRef("KlyLabel", "horizontalAlign");
    l.verticalAlign = makeRef("KlyLabel", "verticalAlign");
    l.width = makeRef("KlyAbstractVisualWidget", "width");
    l.height = makeRef("KlyAbstractVisualWidget", "height");
    l.lineGap = makeRef("MultiLine", "lineGap");
    l.maxLineCount = makeRef("MultiLine", "maxLineCount");
    // 0xFFFF stands for no class, which featureOf and isKindOf answer with null and false.
    l.multiLineFeature = 0xFFFFu;
    l.labelType = 0xFFFFu;
}

} // namespace

KlyViewFactoryCache* cacheFor(KlyViewFactory* factory)
{
    if (factory == nullptr)
        return nullptr;
    // Held over both search and insertion, so two threads asking for the same factory cannot each
    // add an entry.
    KlyUserspaceMutexLock lock(s_lock);
    for (KlyViewFactoryCache* c = s_head; c != nullptr; c = c->next)
        if (c->factory == factory)
            return c;
    void* block = KlyMemoryManager::allocMem(sizeof(KlyViewFactoryCache));
    if (block == nullptr)
        return nullptr;
    KlyViewFactoryCache* c = new (block) KlyViewFactoryCache();
    c->factory = factory;
    for (unsigned k = 0; k < KlyCurveKindCount; ++k)
        initCurveRefs(static_cast<KlyCurveKind>(k), c->curves[k]);
    initLineRefs(c->lines);
    initCurveBaseRefs(c->curveBase);
    c->next = s_head;
    s_head = c;
    return c;
}

void forgetCache(KlyViewFactory* factory)
{
    KlyUserspaceMutexLock lock(s_lock);
    // p addresses the link leading to the entry, so the head needs no case of its own.
    for (KlyViewFactoryCache** p = &s_head; *p != nullptr; p = &(*p)->next)
        if ((*p)->factory == factory)
        {
            KlyViewFactoryCache* c = *p;
            *p = c->next;
            c->~KlyViewFactoryCache();
            KlyMemoryManager::freeMem(c);
            return;
        }
}

void forgetAllCaches()
{
    KlyUserspaceMutexLock lock(s_lock);
    while (s_head != nullptr)
    {
        KlyViewFactoryCache* c = s_head;
        // The head moves on before the block holding next is freed.
        s_head = c->next;
        c->~KlyViewFactoryCache();
        KlyMemoryManager::freeMem(c);
    }
}

} // namespace klyws
