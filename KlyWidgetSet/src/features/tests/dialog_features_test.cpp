// A dialog of a scene built by the real view factory whose view-manager
// class brings a stateful feature with its defaults: the feature keeps the
// creation record it was made with and uses it for as long as it lives.

#include <gtest/gtest.h>

#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlySceneImpl.h"
#include "KlyTestMemory.h"
#include "KlyViewFileWriter.h"
#include "KlyViewManagerImpl.h"
#include "property_test_support.h"
#include "standard_view_support.h"

// A dead stack frame read through a kept record pointer is what this file
// looks for: the address sanitizer reports it only with its fake stacks on.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) char const* __asan_default_options()
{
    return "detect_stack_use_after_return=1";
}
#endif

using klytest::ViewFileWriter;
typedef klytest::ViewStreamBuilder S;

namespace {

// Classes: KlyAbstractWidget name 0, visible 1, x 2, y 3, width 4,
// height 5; KlyAbstractVisualWidget; KlyContainer; KlyViewManager, whose
// defaults add a Multistate; KlyVisualScene. Features: Multistate
// containerIndex 0, containerMapping 1; AutoFocus; StateFocused. The scene
// "Main" is a KlyVisualScene with an AutoFocus.
std::vector<uint8_t> sceneFile()
{
    ViewFileWriter w;
    uint16_t abstract = static_cast<uint16_t>(w.addClass(
        "KlyAbstractWidget", ViewFileWriter::None, {"name", "visible", "x", "y", "width", "height"},
        S().overwrite({S::constantString(0, ""), S::constantBool(1, true), S::constantInt32(2, 0),
                       S::constantInt32(3, 0), S::constantInt32(4, 10), S::constantInt32(5, 10)})
            .gotoParent()
            .bytes()));
    uint16_t visual = static_cast<uint16_t>(w.addClass("KlyAbstractVisualWidget", abstract, {}));
    uint16_t container = static_cast<uint16_t>(w.addClass("KlyContainer", visual, {}));
    uint16_t multistate = static_cast<uint16_t>(w.addFeature(
        "Multistate", {"containerIndex", "containerMapping"}, S().overwrite({S::constantInt32(0, 0)}).gotoParent().bytes()));
    w.addClass("KlyViewManager", container, {}, S().addFeature(multistate, 2).gotoParent().gotoParent().bytes());
    uint16_t scene = static_cast<uint16_t>(w.addClass("KlyVisualScene", abstract, {"sceneId"}));
    uint16_t autoFocus = static_cast<uint16_t>(w.addFeature(
        "AutoFocus", {"initFocus", "focusedIndex", "focusFlow"},
        S().overwrite({S::constantInt32(0, 0), S::constantInt32(1, 0), S::constantInt32(2, 1)}).gotoParent().bytes()));
    w.addFeature("StateFocused", {"focusable", "focused"},
                 S().overwrite({S::constantInt32(0, 3), S::constantBool(1, false)}).gotoParent().bytes());
    w.addScene("Main", S().addWidget(scene, 7)
                           .overwrite({S::constantString(0, "Main")})
                           .addFeature(autoFocus, 3)
                           .gotoParent()
                           .gotoParent()
                           .bytes());
    return w.bytes();
}

} // namespace

// The dialog's Multistate keeps the record that created it: a write of its
// containerIndex after createDialog returned, and the dialog's removal and
// destruction, read the record through it (under the address sanitizer a
// record left on createDialog's stack is reported here). Whatever the
// context it is given, the dialog's feature reaches that context, and the
// whole run gives back what it took.
TEST(DialogFeatures, AStatefulFeatureOfTheViewManagerClassOutlivesCreateDialog)
{
    struct Case
    {
        char const* what;
        bool ownContext;
    } const cases[] = {{"the scene's context", false}, {"a context of its own", true}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        klytest::MemoryBalance balance;
        {
            proptest::PropCore core;
            wstest::StandardView loaded(core, sceneFile());
            KlyBinaryViewFactory& factory = loaded.factory;
            ASSERT_TRUE(factory.isValid());
            KlyDisplayManagerWidgetLibrary library;
            uint32_t n = 0;
            WidgetTypeDescriptor const* widgets = library.getWidgetTypeDescriptors(n);
            factory.registerWidgets(const_cast<WidgetTypeDescriptor*>(widgets), n);
            KlyCreationRecord record;
            record.widgetContext = core.ctx();
            KlyWidgetModel* sceneWidget = factory.createScene("Main", &record);
            ASSERT_NE(nullptr, sceneWidget);
            KlySceneImpl* scene = static_cast<KlySceneImpl*>(sceneWidget->getImplementation());
            ASSERT_NE(nullptr, scene);

            // A second context of the same core: the dialog is created in it.
            KlyCoreContext other = *core.ctx();
            KlyCoreContext* given = c.ownContext ? &other : core.ctx();
            KlyViewManagerImpl* dialog = static_cast<KlyViewManagerImpl*>(scene->createDialog(nullptr, given));
            ASSERT_NE(nullptr, dialog);
            KlyWidgetModel* widget = dialog->getWidget();
            KlyWidgetFeatureModel* feature = widget->hasFeature(given, factory.getFeatureClassIndex("Multistate"));
            ASSERT_NE(nullptr, feature);
            ASSERT_NE(nullptr, feature->getImplementation());

            // One view manager child: index 1 hides it, index 0 shows it.
            KlyWidgetModel* child = factory.createWidget(factory.getWidgetClassIndex("KlyContainer"), widget, &record);
            ASSERT_NE(nullptr, child);
            ASSERT_TRUE(widget->addChild(given, child));
            for (int32_t index : {1, 0})
            {
                ASSERT_EQ(KlyPropertyStatus::OK, feature->writeValue(given, 0, KLY_TYPE_INT32, &index, 4));
                core.marker();
                bool visible = index != 0;
                ASSERT_EQ(KlyPropertyStatus::OK, child->readValue(given, 1, KLY_TYPE_BOOL, &visible, 1));
                EXPECT_EQ(index == 0, visible) << index;
            }

            scene->closeDialog(dialog);
            scene->shutdownScene();
            factory.prepareWidgetForDeletion(sceneWidget, &record);
            factory.destroyView(sceneWidget, &record);
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
}
