// An instantiator of a view file, built by the real view factory: its lines
// come from the child stream the factory captured under it.

#include <gtest/gtest.h>

#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyStandardWidgetTables.h"
#include "KlyTestMemory.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetHarness.h"
#include "features/KlyInstantiatorWidget.h"
#include "property_test_support.h"
#include "standard_view_support.h"

using klytest::ViewFileWriter;
typedef klytest::ViewStreamBuilder S;

namespace {

// Classes: KlyAbstractWidget name 0; KlyAbstractVisualWidget visible 1,
// width 2, height 3, x 4, y 5; KlyInstantiator numItems 6, lineMapping 7;
// KlyContainer. Features: LineIndex lineIndex 0, LineTemplateIndex
// lineTemplateIndex 0. The view: an instantiator of 3 lines whose one line
// template is a container with both features.
std::vector<uint8_t> viewFile(int32_t lines)
{
    ViewFileWriter w;
    uint16_t abstract = static_cast<uint16_t>(w.addClass("KlyAbstractWidget", 0xFFFF, {"name"}));
    uint16_t visual = static_cast<uint16_t>(w.addClass(
        "KlyAbstractVisualWidget", abstract, {"visible", "width", "height", "x", "y"},
        S().overwrite({S::constantBool(1, true), S::constantInt32(2, 10), S::constantInt32(3, 10),
                       S::constantInt32(4, 0), S::constantInt32(5, 0)})
            .gotoParent()
            .bytes()));
    uint16_t instantiator = static_cast<uint16_t>(w.addClass("KlyInstantiator", visual, {"numItems", "lineMapping"}));
    uint16_t container = static_cast<uint16_t>(w.addClass("KlyContainer", visual, {}));
    uint16_t lineIndex = static_cast<uint16_t>(
        w.addFeature("LineIndex", {"lineIndex"}, S().overwrite({S::constantInt32(0, -1)}).gotoParent().bytes()));
    uint16_t templateIndex = static_cast<uint16_t>(w.addFeature(
        "LineTemplateIndex", {"lineTemplateIndex"}, S().overwrite({S::constantInt32(0, -1)}).gotoParent().bytes()));
    std::vector<uint8_t> line = S().addWidget(container, 6)
                                    .addFeature(lineIndex, 1)
                                    .gotoParent()
                                    .addFeature(templateIndex, 1)
                                    .gotoParent()
                                    .gotoParent()
                                    .bytes();
    std::vector<uint8_t> stream =
        S().addWidget(instantiator, 8).overwrite({S::constantInt32(6, lines)}).raw(line).gotoParent().bytes();
    w.addScene("main", stream);
    w.addView(stream);
    return w.bytes();
}

// The view of three lines, created: its context, factory, instantiator and
// the instantiator's implementation.
struct CreatedView
{
    proptest::PropCore& core;
    KlyBinaryViewFactory& factory;
    KlyWidgetModel* table;
    KlyInstantiatorWidget* impl;
};

// Loads the view of three lines and creates it, hands it to body, destroys
// it, and checks that the whole run gave back all it took.
template <typename Body>
void withCreatedView(Body body)
{
    klytest::MemoryBalance balance;
    {
        proptest::PropCore core;
        wstest::StandardView loaded(core, viewFile(3));
        KlyBinaryViewFactory& factory = loaded.factory;
        ASSERT_TRUE(factory.isValid());
        KlyCreationRecord record;
        record.widgetContext = core.ctx();
        KlyWidgetModel* table = factory.createView(0, &record);
        ASSERT_NE(table, nullptr);
        KlyInstantiatorWidget* impl = static_cast<KlyInstantiatorWidget*>(table->getImplementation());
        ASSERT_NE(impl, nullptr);
        ASSERT_EQ(table->getChildCount(core.ctx()), 3u);
        body(CreatedView{core, factory, table, impl});
        factory.prepareWidgetForDeletion(table, &record);
        factory.destroyView(table, &record);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace

TEST(InstantiatorView, LinesComeFromTheCapturedTemplate)
{
    withCreatedView([](CreatedView const& view) {
        KlyCoreContext* ctx = view.core.ctx();
        EXPECT_EQ(view.impl->lineCount(), 3u);
        uint16_t lineIndex = view.factory.getFeatureClassIndex("LineIndex");
        uint16_t templateIndex = view.factory.getFeatureClassIndex("LineTemplateIndex");
        for (uint32_t i = 0; i < 3; ++i)
        {
            KlyWidgetModel* line = view.table->getChild(ctx, i);
            ASSERT_EQ(line, view.impl->lineInstance(i));
            int32_t v = -5;
            ASSERT_NE(line->hasFeature(ctx, lineIndex), nullptr);
            line->hasFeature(ctx, lineIndex)->readValue(ctx, 0, 7, &v, 4);
            EXPECT_EQ(v, static_cast<int32_t>(i));
            line->hasFeature(ctx, templateIndex)->readValue(ctx, 0, 7, &v, 4);
            EXPECT_EQ(v, static_cast<int32_t>(i));
        }
    });
}

// Without a scene nothing destroys a removed line a round later: the
// factory destroys it when it leaves, so lowering and raising numItems
// frees what the removed lines held (their widgets and their share of the
// view's budget, and with the last share the budget itself).
TEST(InstantiatorView, LinesRemovedWithoutASceneAreDestroyed)
{
    withCreatedView([](CreatedView const& view) {
        KlyCoreContext* ctx = view.core.ctx();
        auto cycle = [&]() {
            for (int32_t items : {1, 0, 3, 2, 3})
            {
                ASSERT_EQ(KlyPropertyStatus::OK, view.table->writeValue(ctx, 6, KLY_TYPE_INT32, &items, 4));
                view.impl->update();
                EXPECT_EQ(view.table->getChildCount(ctx), static_cast<uint32_t>(items));
                EXPECT_EQ(view.impl->lineCount(), static_cast<uint32_t>(items));
            }
        };
        // The first cycle grows the lists it uses; a second one, back at
        // three lines, holds no more than the first: the removed lines and
        // their shares are gone.
        cycle();
        klytest::MemoryBalance lines;
        cycle();
        EXPECT_EQ(lines.leaked(), 0);
    });
}
