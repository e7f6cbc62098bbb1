// Two cores' threads build and destroy views of one shared view factory at
// the same time: every call has its own context, so nothing is shared but
// the factory's read-only tables.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetLibraryDouble.h"
#include "KlyWidgetModelImpl.h"
#include "property_test_support.h"
#include "view_test_support.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
// Checks that one view factory can serve two threads at once. A view file is written and loaded
// and widget doubles are registered, then both threads repeatedly build the same tree, read a
// linked property, instantiate a template and tear the tree down, each with its own core and
// creation record. Errors go into an atomic counter, which is judged together with the memory
// balance after both threads have joined.
typedef ViewStreamBuilder S;

TEST(ViewBuildThreaded, TwoCoresShareOneFactory)
{
    uint16_t const None = 0xFFFF;
    ViewFileWriter w;
    w.addClass("KlyAbstractWidget", None, {"name"});
    // Classes name their base by index, and property numbers run on through the bases: name is 0,
    // visible 1, width 2, hence the 3 in addWidget(1, 3).
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width"},
               S().overwrite({S::constantBool(1, true)}).gotoParent().bytes());
    w.addClass("KlyInstantiator", 1, {});
    w.addFeature("StateTouched", {"touchable"});
    w.addConstant(S::linkPath({None}, None, 2));
    // Five nodes are opened (root, child, its feature, instantiator, template widget), so five
    // gotoParent calls must close them.
    std::vector<uint8_t> view = S()
                                    .addWidget(1, 3)
                                    .overwrite({S::constantInt32(2, 4)})
                                    .addWidget(1, 3)
                                    .overwrite({S::link(2, 7, 0)})
                                    .addFeature(0, 1)
                                    .gotoParent()
                                    .gotoParent()
                                    .addWidget(2, 3)
                                    .addWidget(1, 3)
                                    .overwrite({S::link(2, 7, 0)})
                                    .gotoParent()
                                    .gotoParent()
                                    .gotoParent()
                                    .bytes();
    w.addView(view);
    w.addScene("main", view);
    dmtest::LoadedView file(w.bytes());
    ASSERT_TRUE(file.factory->isValid());
    klytest::RecordingWidgetLibrary library({{"KlyAbstractVisualWidget", ""}, {"KlyInstantiator", ""}},
                                            {{"StateTouched", ""}});
    file.factory->registerWidgets(library.widgets(), library.widgetCount());
    file.factory->registerWidgetFeatures(library.features(), library.featureCount());
    // Both threads would reach this one shared journal, so it stays off until they have joined.
    klytest::WidgetJournal::instance().setEnabled(false);

    // Each core is made here and used on its own thread only.
    proptest::PropCore cores[2];
    std::atomic<int> failures(0);
    // Created after the factory, library and cores, so that their setup memory stays out of the
    // balance.
    klytest::MemoryBalance balance;
    auto run = [&](proptest::PropCore* core) {
        KlyCreationRecord record;
        record.widgetContext = core->ctx();
        for (int i = 0; i < 200; ++i)
        {
            // Even rounds build view 0, odd rounds the scene; both hold the same bytes, so the
            // same checks fit.
            KlyWidgetModel* root = i % 2 == 0 ? file.factory->createView(0, &record)
                                              : file.factory->createScene("main", &record);
            if (root == nullptr || root->getChildCount(core->ctx()) != 2)
            {
                ++failures;
                continue;
            }
            int32_t width = 0;
            KlyWidgetModel* child = root->getChild(core->ctx(), 0);
            // The child has no width constant, just a link through constant 0, so the 4 has to
            // come from the root's overwrite.
            if (child->readValue(core->ctx(), 2, 7, &width, 4) != KlyPropertyStatus::OK || width != 4)
                ++failures;
            KlyWidgetModel* instantiator = root->getChild(core->ctx(), 1);
            auto* impl = static_cast<klytest::RecordingImplementation*>(instantiator->getImplementation());
            // The new widget's pointer is not kept: destroying the root has to release it too, or
            // the balance is not 0.
            if (impl == nullptr || impl->streamTemplate == nullptr ||
                impl->streamTemplate->instantiate(0, instantiator, &record) == nullptr)
                ++failures;
            file.factory->prepareWidgetForDeletion(root, &record);
            file.factory->destroyView(root, &record);
        }
    };
    std::thread a(run, &cores[0]);
    std::thread b(run, &cores[1]);
    a.join();
    b.join();
    klytest::WidgetJournal::instance().setEnabled(true);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, balance.leaked());
}
