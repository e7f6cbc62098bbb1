// The renderer's frame walk over a 500-widget view built by the view factory
// (300 rectangles, 100 images, 100 labels under one view): the widget cache
// container's traversal against a hand-written walk that reads the same
// properties by the same indices and builds the same world transforms.
// Goal: the traversal at most 1.5 times the hand-written walk.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyFakeTypeManager.h"
#include "KlyInterfaceDoubles.h"
#include "KlyTypeManagerImpl.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "events/KlyInternalEventSystem.h"
#include "zorv/WidgetCacheContainer.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
typedef ViewStreamBuilder S;
using namespace zorv;

namespace {

// Stands in the parent field of a class that has no parent; the other classes give the index of an
// earlier addClass call.
uint16_t const None = 0xFFFF;

// Builds a property whose body is the 32-bit value in four bytes, lowest first: 0x336699FF becomes
// FF 99 66 33. The shifts make the result independent of the host's byte order.
S::Property word(uint16_t index, unsigned type, uint32_t value)
{
    S::Property p{index, S::header(1, type), {}};
    for (int i = 0; i < 4; ++i)
        p.body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return p;
}

// Takes one scene through the whole chain: view file bytes, factory, widget tree, widget caches.
// Each stage uses the one before it, so the destructor takes them down from the caches backwards.
struct Fixture
{
    Fixture() : runtime(1, &types), events(false)
    {
        // One manager object answers for both resource types, so image and label handles end up at
        // the same place.
        types.setResourceManager("font", &resources);
        types.setResourceManager("image", &resources);
        events.SetTypeManager(types);
        runtime.context.internalEventSystem = &events;
        record.widgetContext = &runtime.context;
        ViewFileWriter w;
        // Own properties only, so every index resolves without libraries.
        w.addClass("KlyAbstractWidget", None, {});
        // Classes are numbered in the order they are added, so this one is 1 and view, rectangle,
        // image and label are 2 to 5. Its five properties take the indices 0 to 4 in each class
        // derived from it, and a class's own properties start at 5. A label therefore has 5 + 5 =
        // 10 properties, the count given to addWidget below.
        w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "height", "x", "y"});
        w.addClass("KlyView", 1, {});
        w.addClass("KlyRectangle", 1, {"fillColor"});
        w.addClass("KlyImage", 1, {"horizontalAlign", "verticalAlign", "image"});
        w.addClass("KlyLabel", 1, {"text", "textColor", "horizontalAlign", "verticalAlign", "font"});
        S view;
        // Scatters 40 x 20 widgets without leaving the 800 x 480 view: x stays below 760 and y
        // below 460. Widget 25 gets x = 925 % 760 = 165 and y = 575 % 460 = 115.
        auto place = [](int i) {
            return std::vector<S::Property>{S::constantBool(0, true), S::constantInt32(1, 40), S::constantInt32(2, 20),
                                            S::constantInt32(3, (i * 37) % 760), S::constantInt32(4, (i * 23) % 460)};
        };
        // No gotoParent follows here, so the builder stays on the view and the widgets added next
        // become its children. Each of them ends with gotoParent, which brings the builder back to
        // the view.
        view.addWidget(2, 5).overwrite({S::constantBool(0, true), S::constantInt32(1, 800), S::constantInt32(2, 480),
                                        S::constantInt32(3, 0), S::constantInt32(4, 0)});
        for (int i = 0; i < 500; ++i)
        {
            // The hand-written walk tells the widget classes apart by these same limits, 300 and
            // 400, so both places must change together.
            if (i < 300)
            {
                auto p = place(i);
                p.push_back(word(5, 28, 0x336699FFu));
                view.addWidget(3, 6).overwrite(p).gotoParent();
            }
            else if (i < 400)
            {
                auto p = place(i);
                p.push_back(S::constantInt32(5, 1));
                p.push_back(S::constantInt32(6, 1));
                p.push_back(word(7, 39, 3));
                view.addWidget(4, 8).overwrite(p).gotoParent();
            }
            else
            {
                auto p = place(i);
                p.push_back(S::constantString(5, "Label text"));
                p.push_back(word(6, 28, 0xFFFFFFFFu));
                p.push_back(S::constantInt32(7, 0));
                p.push_back(S::constantInt32(8, 0));
                p.push_back(word(9, 37, 1));
                view.addWidget(5, 10).overwrite(p).gotoParent();
            }
        }
        view.gotoParent();
        w.addView(view.bytes());
        // The factory is given a pointer into these bytes, so they are kept in a member that
        // outlives it.
        file = w.bytes();
        factory = new KlyBinaryViewFactory(file.data(), file.size(), 1, KlyBinaryViewFactory::SceneCallback());
        root = factory->createView(0, &record);
        if (root == nullptr)
            abort();
        caches = new WidgetCacheContainer(heap, nullptr, factory);
        uint32_t n = 0;
        caches->createCaches(root, ctx(), n);
        // One cache for the view and one for each of its 500 children; another count means the
        // scene was not built as intended.
        if (n != 501)
            abort();
    }
    ~Fixture()
    {
        // The caches are destroyed while the widgets they were made for still exist, and the
        // factory is deleted last because it has to destroy the view it created.
        caches->destroyCaches(root, ctx(), nullptr, nullptr, nullptr);
        delete caches;
        factory->prepareWidgetForDeletion(root, &record);
        factory->destroyView(root, &record);
        delete factory;
        runtime.context.internalEventSystem = nullptr;
    }
    KlyCoreContext* ctx() { return &runtime.context; }

    KlyTypeManagerImpl types;
    klytest::CountingResourceMgr resources;
    klytest::StubCoreRuntime runtime;
    KlyInternalEventSystemImpl events;
    KlyCreationRecord record;
    std::vector<uint8_t> file;
    KlyBinaryViewFactory* factory = nullptr;
    KlyWidgetModel* root = nullptr;
    HeapAllocator heap;
    WidgetCacheContainer* caches = nullptr;
};

// Builds the scene on the first call and keeps it until the program exits. Both benchmarks thus
// walk the very same tree, and the building stays outside their timed loops.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_Traversal(benchmark::State& state)
{
    Fixture& f = fixture();
    HeapAllocator frame;
    for (auto _ : state)
    {
        // Creating and destroying the table is part of the measured time, as each frame starts
        // with an empty one.
        WidgetTable* table = nullptr;
        WidgetTable::create(frame, table);
        uint32_t counter = 0xFFFD;
        int32_t const offset[2] = {0, 0};
        // The clip rectangle reaches far beyond the 800 x 480 view, so it cuts nothing off.
        f.caches->traverse(f.root, f.ctx(), *table, nullptr, Matrix4::identity(), counter, ClipRect{0, 0, 0x7FFF, 0x7FFF},
                           offset, kFlagVisible, Color4{1, 1, 1, 1});
        benchmark::DoNotOptimize(table->all.count);
        WidgetTable::destroy(frame, table);
    }
}
BENCHMARK(BM_Traversal);

// The same reads and transforms, written out for this tree.
void BM_HandWrittenWalk(benchmark::State& state)
{
    Fixture& f = fixture();
    // The property indices come from the reader that belongs to the caches, so both walks look up
    // the same properties and differ only in how they get there.
    WidgetPropertyReader const& r = f.caches->reader();
    KlyCoreContext* ctx = f.ctx();
    std::vector<float> out(16 * 501);
    typedef WidgetPropertyReader R;
    for (auto _ : state)
    {
        KlyWidgetModel* view = f.root;
        // The view sits at 0, 0, so its world transform is the identity and its own position need
        // not be read.
        Matrix4 world = Matrix4::identity();
        uint32_t n = view->getChildCount(ctx);
        for (uint32_t i = 0; i < n; ++i)
        {
            KlyWidgetModel* w = view->getChild(ctx, i);
            uint8_t visible = 0;
            int32_t v[4] = {0, 0, 0, 0};
            w->readValue(ctx, r.propertyIndex(R::kVisible), 0, &visible, 1);
            w->readValue(ctx, r.propertyIndex(R::kX), 7, &v[0], 4);
            w->readValue(ctx, r.propertyIndex(R::kY), 7, &v[1], 4);
            w->readValue(ctx, r.propertyIndex(R::kWidth), 7, &v[2], 4);
            w->readValue(ctx, r.propertyIndex(R::kHeight), 7, &v[3], 4);
            uint32_t color = 0;
            int32_t a = 0, b = 0;
            // The child's index replaces a class test. This holds because the fixture adds
            // rectangles, images and labels in that order.
            if (i < 300)
            {
                w->readValue(ctx, r.propertyIndex(R::kRectangleFillColor), 28, &color, 4);
            }
            else if (i < 400)
            {
                w->readValue(ctx, r.propertyIndex(R::kImageHorizontalAlign), 7, &a, 4);
                w->readValue(ctx, r.propertyIndex(R::kImageVerticalAlign), 7, &b, 4);
                KlyResourceHandle h;
                w->readObject(ctx, r.propertyIndex(R::kImageImage), 39, &h);
            }
            else
            {
                kly::container::String text;
                w->readObject(ctx, r.propertyIndex(R::kLabelText), 11, &text);
                // The conversion to UTF-8 is timed as well; the buffer has ample room for the ten
                // characters of the label text and the terminator.
                char buffer[64];
                text.toUTF8(buffer, sizeof buffer);
                w->readValue(ctx, r.propertyIndex(R::kLabelTextColor), 28, &color, 4);
                w->readValue(ctx, r.propertyIndex(R::kLabelHorizontalAlign), 7, &a, 4);
                w->readValue(ctx, r.propertyIndex(R::kLabelVerticalAlign), 7, &b, 4);
                KlyResourceHandle h;
                w->readObject(ctx, r.propertyIndex(R::kLabelFont), 37, &h);
            }
            Matrix4 m = world * Matrix4::translation(static_cast<float>(v[0]), static_cast<float>(v[1]), 0.0f);
            // Adding the values to each matrix element makes the output depend on them, so the
            // compiler cannot drop the reads. The sum is unsigned and may wrap: a label gives 1 +
            // 0xFFFFFFFF + 0 + 0 = 0, which does no harm as nobody interprets the result.
            for (int k = 0; k < 16; ++k)
                out[i * 16 + k] = m.m[k] + static_cast<float>(visible + color + a + b);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HandWrittenWalk);

} // namespace
