// Loads arbitrary bytes as a view file with a recording widget library and
// builds, prepares and destroys every scene, every view and every animation
// entry of every view (under a container widget), and one instance of each
// child stream that an instantiator received (or as many lines as its
// numItems asks for, and for a numItems bound to anything but a constant
// the most a list can have), on real property containers.
// Each tree is also walked into widget caches as a renderer walks a frame.
// Each input gets a core of its own; the memory manager must hold afterwards
// what it held before.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyBinaryViewFactory.h"
#include "KlyCoreContext.h"
#include "KlyFakeTypeManager.h"
#include "KlyInterfaceDoubles.h"
#include "KlyTypeManagerImpl.h"
#include "KlyViewRecord.h"
#include "KlyWidgetLibraryDouble.h"
#include "KlyWidgetModelImpl.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"
#include "zorv/WidgetCacheContainer.h"

namespace {

void dropReport(KlyReportMsgData const&) {}

klytest::RecordingWidgetLibrary& library()
{
    static klytest::RecordingWidgetLibrary lib(
        {{"KlyAbstractVisualWidget", "KlyAbstractWidget"}, {"KlyContainer", "KlyAbstractVisualWidget"},
         {"KlyLabel", "KlyAbstractVisualWidget"}, {"KlyInstantiator", "KlyAbstractVisualWidget"},
         {"NoCreate", "", false, true}},
        {{"StateTouched", ""}, {"Marker", "", false, true}});
    return lib;
}

typedef std::vector<KlyWidgetModel*> KlyVisitorList;

// The most lines a list has.
uint32_t const MaxLines = 0xFFFF;

// Builds the lines of every instantiator in the tree (children first), then
// of the instantiators found inside the new lines, and so on: as many as
// its numItems says (at most 65,535, line i from child stream i modulo
// their count), 65,535 when numItems is bound (a datapool item, a link, a
// script), as the standard instantiator makes them one at a time: each line
// takes its step first and the list stops at the first line the view's
// budget refuses or runs out in. Without a positive constant numItems one
// instance of every child stream. All lines of one view share its budget,
// however deep they nest and however many lists there are: every list is
// raised.
void instantiateRows(KlyBinaryViewFactory& factory, KlyWidgetModel* root, KlyCreationRecord* record)
{
    PropertyRef numItems = {"KlyInstantiator", 0xFFFF, "numItems", 0xFFFF};
    factory.resolveProperties(&numItems, 1);
    uint16_t inst = factory.getInstantiatorClass();
    KlyVisitorList found;
    auto collect = KlyWidgetVisitor::fromCallable([&](KlyWidgetModel* w, KlyCreationRecord*) {
        if (inst != 0xFFFF && w->getImplementation() != nullptr && factory.isKindOf(w->getId(), inst) &&
            factory.getWidgetDescriptor(w->getId()) == factory.getRegisteredDescriptor(inst))
            found.push_back(w);
    });
    kly_dfsWidgetModelIter(collect, root, record, KlyWidgetWalkOrder::ChildrenFirst);
    for (size_t next = 0; next < found.size(); ++next)
    {
        KlyWidgetModel* w = found[next];
        auto* impl = static_cast<klytest::RecordingImplementation*>(w->getImplementation());
        // The lines made now are searched for instantiators afterwards.
        uint32_t const before = w->getChildCount(record->widgetContext);
        struct Later
        {
            KlyBinaryViewFactory& factory;
            KlyWidgetModel* list;
            uint32_t from;
            KlyVisitorList& found;
            KlyWidgetVisitor const& collect;
            KlyCreationRecord* record;
            ~Later()
            {
                for (uint32_t i = from; i < list->getChildCount(record->widgetContext); ++i)
                    kly_dfsWidgetModelIter(collect, list->getChild(record->widgetContext, i), record,
                                           KlyWidgetWalkOrder::ChildrenFirst);
            }
        } later{factory, w, before, found, collect, record};
        if (impl->streamTemplate == nullptr)
            continue;
        KlyStreamTemplate* lines = impl->streamTemplate;
        int32_t items = 0;
        KlyPropertyRecord const* held =
            numItems.isResolved() ? static_cast<KlyWidgetModelImpl*>(w)->record(numItems.propertyIndex) : nullptr;
        uint32_t const kind = held != nullptr ? held->implementationType() : KlyPropertyImpl_None;
        bool const bound = kind != KlyPropertyImpl_None && kind != KlyPropertyImpl_Constant;
        if (bound)
            items = static_cast<int32_t>(MaxLines);
        else if (numItems.isResolved() &&
                 w->readValue(record->widgetContext, numItems.propertyIndex, KLY_TYPE_INT32, &items, 4) !=
                     KlyPropertyStatus::OK)
            items = 0;
        if (!impl->streams.empty() && items > 0)
        {
            uint32_t const n = items > static_cast<int32_t>(MaxLines) ? MaxLines : static_cast<uint32_t>(items);
            for (uint32_t i = 0; i < n && lines->takeLine(); ++i)
                if (lines->instantiate(static_cast<uint16_t>(i % impl->streams.size()), w, record) == nullptr &&
                    !lines->hasRoom())
                {
                    lines->dropLine();
                    break;
                }
            continue;
        }
        for (size_t i = 0; i <= impl->streams.size() && i < 8; ++i)
            impl->streamTemplate->instantiate(static_cast<uint16_t>(i), w, record);
    }
}

// Caches for the tree, one frame walk with names, and the caches' removal.
void walkCaches(KlyBinaryViewFactory& factory, KlyWidgetModel* root, KlyCreationRecord* record)
{
    zorv::HeapAllocator heap, frame;
    zorv::WidgetCacheContainer caches(heap, nullptr, &factory);
    uint32_t created = 0;
    caches.createCaches(root, record->widgetContext, created);
    zorv::WidgetTable* table = nullptr;
    if (zorv::WidgetTable::create(frame, table))
    {
        uint32_t counter = 0xFFFD;
        int32_t const offset[2] = {0, 0};
        caches.traverse(root, record->widgetContext, *table, nullptr, zorv::Matrix4::identity(), counter,
                        zorv::ClipRect{0, 0, 0x7FFF, 0x7FFF}, offset, zorv::kFlagVisible | zorv::kFlagCollectNames,
                        zorv::Color4{1, 1, 1, 1});
        zorv::WidgetTable::destroy(frame, table);
    }
    caches.destroyCaches(root, record->widgetContext, nullptr, nullptr, nullptr);
}

void buildAndDestroy(KlyBinaryViewFactory& factory, KlyWidgetModel* root, KlyCreationRecord* record)
{
    if (root == nullptr)
        return;
    instantiateRows(factory, root, record);
    walkCaches(factory, root, record);
    factory.prepareWidgetForDeletion(root, record);
    factory.destroyView(root, record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool once = [] {
        KlyReport::setReporterCallback(KlyReporterFunctor(&dropReport));
        klytest::WidgetJournal::instance().setEnabled(false);
        return true;
    }();
    (void)once;
    // An exact-size copy, so any read past the file is caught.
    std::vector<uint8_t> file(data, data + size);
    unsigned long long before = KlyMemoryManager::getSysMemSize();
    {
        KlyTypeManagerImpl types;
        klytest::CountingResourceMgr images;
        types.setResourceManager("image", &images);
        klytest::StubCoreRuntime runtime(1, &types);
        runtime.running = true;
        KlyInternalEventSystemImpl events(false);
        events.SetTypeManager(types);
        KlyCoreContext* c = &runtime.context;
        c->internalEventSystem = &events;
        KlyActionInterpreterImpl* interpreter = new KlyActionInterpreterImpl(*c);
        interpreter->setInstructionBudget(2000);
        c->actionInterpreter = interpreter;
        KlyCreationRecord record;
        record.widgetContext = c;
        {
            KlyBinaryViewFactory factory(file.empty() ? nullptr : file.data(), file.size(), 1,
                                         KlyBinaryViewFactory::SceneCallback());
            factory.registerWidgets(library().widgets(), library().widgetCount());
            factory.registerWidgetFeatures(library().features(), library().featureCount());
            for (unsigned i = 0; i < factory.getSceneCount() && i < 16; ++i)
            {
                char const* name = factory.getSceneName(i);
                buildAndDestroy(factory, factory.createScene(name, &record), &record);
            }
            for (unsigned v = 0; v < factory.getViewCount() && v < 16; ++v)
            {
                buildAndDestroy(factory, factory.createView(static_cast<uint16_t>(v), &record), &record);
                KlyViewRecord view;
                if (!factory.getViewRecord(static_cast<uint16_t>(v), view))
                    continue;
                for (int kind = 0; kind < 3; ++kind)
                {
                    KlyViewRecord::Kind k = static_cast<KlyViewRecord::Kind>(kind);
                    for (unsigned i = 0; i < view.count(k) && i < 8; ++i)
                    {
                        KlyViewAnimationEntry e;
                        if (!view.entry(k, i, e))
                            continue;
                        KlyWidgetModel* parent = factory.createWidget(0, nullptr, &record);
                        if (parent == nullptr)
                            continue;
                        factory.instantiate(e.entry, parent, &record);
                        buildAndDestroy(factory, parent, &record);
                    }
                }
            }
        }
        events.DeliverEvents();
        delete interpreter;
        c->actionInterpreter = nullptr;
        c->internalEventSystem = nullptr;
        if (images.overReleased())
            abort();
    }
    if (KlyMemoryManager::getSysMemSize() != before)
        abort();
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
