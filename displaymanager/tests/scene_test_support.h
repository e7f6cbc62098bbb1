#ifndef KLY_SCENE_TEST_SUPPORT_H
#define KLY_SCENE_TEST_SUPPORT_H

// A scene of the display manager built over the fake view factory: a core
// runtime stub (its step requests counted), a fake interpreter for the
// transition conditions, the display manager's widget descriptors
// registered, and the scene "Main" created through the factory.

#include <string>
#include <vector>

#include "KlyDisplayManagerTraceChannels.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyInterfaceDoubles.h"
#include "KlySceneDoubles.h"
#include "KlySceneImpl.h"
#include "KlyTraceRecorder.h"
#include "KlyViewManagerImpl.h"

namespace dmtest {

struct SceneFixture
{
    klytest::SceneTypeManager types;
    klytest::StubCoreRuntime core{1, &types};
    klytest::FakeActionInterpreter interpreter{types};
    klytest::FakeViewFactory factory;
    KlyDisplayManagerWidgetLibrary library;
    KlyCreationRecord record;
    klytest::FakeWidget* sceneWidget = nullptr;
    KlySceneImpl* scene = nullptr;

    explicit SceneFixture(unsigned staticChildren = 0)
    {
        uint32_t count = 0;
        WidgetTypeDescriptor const* d = library.getWidgetTypeDescriptors(count);
        klytest::declareSceneClasses(factory, d, count);
        factory.staticSceneChildren = staticChildren;
        core.context.viewFactory = &factory;
        core.context.actionInterpreter = &interpreter;
        core.running = true;
        record.widgetContext = &core.context;
        sceneWidget = static_cast<klytest::FakeWidget*>(factory.createScene("Main", &record));
        scene = static_cast<KlySceneImpl*>(sceneWidget->getImplementation());
    }
    ~SceneFixture()
    {
        if (sceneWidget != nullptr)
        {
            // As the main state machine's handle lets its scene go.
            scene->shutdownScene();
            factory.prepareWidgetForDeletion(sceneWidget, &record);
            factory.destroyView(sceneWidget, &record);
        }
    }

    uint16_t viewClass() { return factory.getWidgetClassIndex("KlyView"); }
    // A view with a StateFocused feature (focusable as given) and a record
    // with the given entries.
    void view(uint16_t id, int32_t focusable, std::vector<klytest::ViewEntry> const& transitions = {},
              std::vector<klytest::ViewEntry> const& popupShow = {}, std::vector<klytest::ViewEntry> const& popupHide = {})
    {
        factory.addView(id, viewClass(), focusable, klytest::buildViewRecord(transitions, popupShow, popupHide));
    }
    KlyViewManagerImpl* dialog(KlyStateMachineHandle* machine = nullptr)
    {
        return static_cast<KlyViewManagerImpl*>(scene->createDialog(machine, &core.context));
    }
    int32_t focusedIndex() { return factory.featureValue(sceneWidget, "AutoFocus", "focusedIndex"); }
};

inline std::vector<kly::tracing::TraceChannel*> sceneChannels()
{
    return {&KLY_DisplayManager_Observers, &KLY_DisplayManager_Scene, &KLY_DisplayManager_ViewManager,
            &KLY_DisplayManager_ViewManager_State};
}

// The "from:... to state:..." part of every state switch, in order.
inline std::vector<std::string> switches(klytest::TraceRecorder const& r)
{
    std::vector<std::string> out;
    for (auto const& l : r.lines())
    {
        size_t at = l.text.find(" from:");
        if (l.text.compare(0, 10, "Switching ") == 0 && at != std::string::npos)
            out.push_back(l.text.substr(at + 1));
    }
    return out;
}

} // namespace dmtest

#endif
