// Widget trees from a view stream against their baselines, in the same run:
//   - createView of a 1,000-widget view (constants, texts, links, datapool
//     items) against building the same tree by hand: the same record arrays,
//     model objects, record copies (the text copied, the link allocated and
//     pointed at its target) and child links;
//   - destroyView of that tree against freeing the hand-built tree.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyInterfaceDoubles.h"
#include "KlyPropertyRecords.h"
#include "KlyTypeManagerImpl.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModelImpl.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyTypeIds.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
typedef ViewStreamBuilder S;

namespace {

// Class index 0xFFFF stands for "no class": the first class below passes it as its base.
uint16_t const None = 0xFFFF;
// 1 root, 10 groups of 1 container and 99 labels: 1,000 widgets.
unsigned const Groups = 10;
// Each group adds 1 + 99 = 100 widgets, so ten groups and the root come to 1,001 models per tree.
unsigned const LabelsPerGroup = 99;
// Class 1 has three own properties after the one it inherits, so name is slot 0, visible 1, width
// 2 and text 3. The stream and the hand-built tree both address records by these numbers, so a new
// property in either class changes this count and the indices.
uint16_t const Slots = 4;  // name, visible, width, text

// Holds the two ways of building one tree. The stream written in the constructor and buildByHand
// must describe the same widgets with the same records, or the benchmark pairs no longer compare
// like with like.
struct Fixture
{
    // Members are constructed in the order they are declared, so types must stay declared ahead of
    // runtime, which is given its address.
    Fixture() : runtime(1, &types), events(false)
    {
        // The event system needs the type manager, and the context needs the event system, before
        // the factory creates a widget through record.
        events.SetTypeManager(types);
        runtime.context.internalEventSystem = &events;
        record.widgetContext = &runtime.context;
        ViewFileWriter w;
        w.addClass("KlyAbstractWidget", None, {"name"});
        w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "text"});
        // The label's visible links to its parent's.
        w.addConstant(S::linkPath({None}, None, 1));
        // The stream has a current widget: addWidget goes down into the new one and gotoParent
        // goes back up, so each addWidget needs its own gotoParent. Labels close themselves in the
        // chain, the group closes after its labels and the root after its groups.
        S view;
        view.addWidget(1, Slots).overwrite({S::constantBool(1, true), S::constantInt32(2, 800)});
        for (unsigned g = 0; g < Groups; ++g)
        {
            view.addWidget(1, Slots).overwrite({S::constantBool(1, true), S::constantInt32(2, 100)});
            for (unsigned l = 0; l < LabelsPerGroup; ++l)
                view.addWidget(1, Slots)
                    .overwrite({S::link(1, 0, 0), S::constantInt32(2, static_cast<int32_t>(l)),
                                S::constantString(3, "label text"), S::datapoolItem(0, 7, 5)})
                    .gotoParent();
            view.gotoParent();
        }
        view.gotoParent();
        w.addView(view.bytes());
        // The factory is given a pointer into file, so file is a member and is left unchanged from
        // here on.
        file = w.bytes();
        factory = new KlyBinaryViewFactory(file.data(), file.size(), 1, KlyBinaryViewFactory::SceneCallback());
        // A rejected file would make the timings meaningless, so stop at once.
        if (!factory->isValid())
            abort();
    }
    ~Fixture()
    {
        // The factory goes first, while the file and the context it worked with still exist. The
        // context pointer is then cleared because events, declared after runtime, is destroyed
        // before it.
        delete factory;
        runtime.context.internalEventSystem = nullptr;
    }

    KlyCoreContext* ctx() { return &runtime.context; }

    // The same tree by hand.
    KlyWidgetModelImpl* handWidget(KlyWidgetModelImpl* parent)
    {
        // The record count given to create must match the size of the allocated array, hence Slots
        // in both places. The root has no parent and skips addChild.
        KlyWidgetModelImpl* w =
            KlyWidgetModelImpl::create(1, KlyPropertyContainerImpl::allocateRecords(Slots), Slots, parent);
        if (parent != nullptr)
            parent->addChild(ctx(), w);
        return w;
    }
    void setConstant(KlyWidgetModelImpl* w, uint16_t index, uint32_t type, uintptr_t value)
    {
        // The header packs the kind of record together with its value type. The value word holds a
        // bool or integer itself, but for a string the address of its text.
        KlyPropertyRecord r;
        r.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_Constant, type);
        r.value = value;
        w->setProperty(ctx(), index, r);
    }
    // Repeats the stream's tree record by record: width 800 on the root, 100 on the groups and the
    // label's number on each label.
    KlyWidgetModelImpl* buildByHand()
    {
        KlyWidgetModelImpl* root = handWidget(nullptr);
        setConstant(root, 1, KLY_TYPE_BOOL, 1);
        setConstant(root, 2, KLY_TYPE_INT32, 800);
        for (unsigned g = 0; g < Groups; ++g)
        {
            KlyWidgetModelImpl* group = handWidget(root);
            setConstant(group, 1, KLY_TYPE_BOOL, 1);
            setConstant(group, 2, KLY_TYPE_INT32, 100);
            for (unsigned l = 0; l < LabelsPerGroup; ++l)
            {
                KlyWidgetModelImpl* label = handWidget(group);
                // The link lives in its own allocation and the record keeps only its address.
                // After setProperty nothing here holds another pointer to it.
                Kly_WV_LinkProperty* link =
                    static_cast<Kly_WV_LinkProperty*>(KlyMemoryManager::allocMem(sizeof(Kly_WV_LinkProperty)));
                link->propertyIndex = 1;
                link->target = group;
                link->pathIndex = 0;
                KlyPropertyRecord r;
                r.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_Link, KLY_TYPE_BOOL);
                r.value = reinterpret_cast<uintptr_t>(link);
                label->setProperty(ctx(), 1, r);
                setConstant(label, 2, KLY_TYPE_INT32, l);
                // 11 bytes are the 10 characters of "label text" and the closing zero. Each label
                // gets its own copy, as the baseline has to include that cost.
                char* text = static_cast<char*>(KlyMemoryManager::allocMem(11));
                memcpy(text, "label text", 11);
                setConstant(label, 3, KLY_TYPE_STRING, reinterpret_cast<uintptr_t>(text));
                // Same slot and item number as the last entry of the label's stream. The header's
                // kind tells this 5 apart from a constant 5.
                KlyPropertyRecord item;
                item.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_DatapoolItem, KLY_TYPE_INT32);
                item.value = 5;
                label->setProperty(ctx(), 0, item);
            }
        }
        return root;
    }
    // Frees depth first. The child list must stay intact while the loop walks it by index, and is
    // dropped before destroyModel so that the parent doesn't go into its own destruction with
    // pointers to freed children.
    void freeByHand(KlyWidgetModelImpl* w)
    {
        uint32_t n = w->getChildCount(ctx());
        for (uint32_t i = 0; i < n; ++i)
            freeByHand(static_cast<KlyWidgetModelImpl*>(w->getChild(ctx(), i)));
        w->forgetChildren();
        KlyWidgetModelImpl::destroyModel(w, ctx());
    }

    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    KlyInternalEventSystemImpl events;
    KlyCreationRecord record;
    std::vector<uint8_t> file;
    KlyBinaryViewFactory* factory;
};

Fixture& fixture()
{
    // Built on the first call, which each benchmark makes before its timed loop, and never
    // deleted, so it serves all four of them.
    static Fixture* f = new Fixture();
    return *f;
}

void BM_createView(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
    {
        KlyWidgetModel* root = f.factory->createView(0, &f.record);
        benchmark::DoNotOptimize(root);
        // Teardown is needed to keep memory from growing with each iteration, but only the
        // creation is to be timed. Deletion is prepared first, then the tree is destroyed.
        state.PauseTiming();
        f.factory->prepareWidgetForDeletion(root, &f.record);
        f.factory->destroyView(root, &f.record);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_createView)->Unit(benchmark::kMicrosecond);

void BM_createView_baseline_byHand(benchmark::State& state)
{
    // The build includes the allocations for records, links and texts; freeing them happens with
    // the clock stopped.
    Fixture& f = fixture();
    for (auto _ : state)
    {
        KlyWidgetModelImpl* root = f.buildByHand();
        benchmark::DoNotOptimize(root);
        state.PauseTiming();
        f.freeByHand(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_createView_baseline_byHand)->Unit(benchmark::kMicrosecond);

void BM_destroyView(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
    {
        // Creation and prepareWidgetForDeletion both stay outside the timing, so the result covers
        // destroyView alone.
        state.PauseTiming();
        KlyWidgetModel* root = f.factory->createView(0, &f.record);
        f.factory->prepareWidgetForDeletion(root, &f.record);
        state.ResumeTiming();
        f.factory->destroyView(root, &f.record);
    }
}
BENCHMARK(BM_destroyView)->Unit(benchmark::kMicrosecond);

void BM_destroyView_baseline_byHand(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state)
    {
        // A new tree is needed each time, since freeByHand leaves nothing to reuse.
        state.PauseTiming();
        KlyWidgetModelImpl* root = f.buildByHand();
        state.ResumeTiming();
        f.freeByHand(root);
    }
}
BENCHMARK(BM_destroyView_baseline_byHand)->Unit(benchmark::kMicrosecond);

} // namespace
