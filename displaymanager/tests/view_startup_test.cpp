// End to end: kly_main with the core plug-in and the sample model, and a
// test plug-in that publishes a view factory over a view file whose scene
// "Main" is a KlyVisualScene, registered with a descriptor whose create
// function answers a scene-root double. The main machine's scene is built by
// the factory, rounds reach the scene root, and at shutdown the scene is
// prepared for deletion and destroyed through the factory.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyBinaryViewFactory.h"
#include "KlyInterfaceIds.h"
#include "KlyPopupFixture.h"
#include "KlyProbePlugin.h"
#include "KlySampleModel.h"
#include "KlyViewFileWriter.h"
#include "main/KlyMain.h"
#include "messenger/KlyMessenger.h"

namespace fs = std::filesystem;

namespace {

// The scene root double knows the widget it was made for, as a scene root
// does.
class SceneDouble : public klytest::PopupScene
{
public:
    using klytest::PopupScene::PopupScene;
    KlyWidgetModel* getWidget() override { return widget; }
    KlyWidgetModel* getSceneWidget() override { return widget; }
    KlyWidgetModel* widget = nullptr;
};

std::vector<std::string>* g_log = nullptr;
SceneDouble* g_scene = nullptr;

KlyWidgetImplementation* createScene(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    g_log->push_back(record != nullptr && record->widgetContext != nullptr ? "create scene" : "create without context");
    g_scene->widget = widget;
    return g_scene;
}

void destroyScene(KlyWidgetImplementation* implementation)
{
    g_log->push_back(implementation == g_scene ? "destroy scene" : "destroy ?");
}

} // namespace

TEST(ViewStartup, TheMainMachinesSceneIsBuiltAndHandedBack)
{
    fs::path dir = fs::path(::testing::TempDir()) / "view_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    klytest::SampleModel sample;
    sample.corePlugin = klytest::programDirectory() + klytest::separator() + "KlyCore";
    ASSERT_TRUE(sample.write(dir.string()));
    klytest::StartupConfigWriter c = sample.configuration();
    c.startup(1, 303, {klytest::StartupConfigWriter::u32(sample.modelId), klytest::StartupConfigWriter::u8(1)});
    ASSERT_TRUE(c.writeFile((dir / "klyStartup.cfg").string()));

    typedef klytest::ViewStreamBuilder S;
    klytest::ViewFileWriter w;
    w.addClass("KlyAbstractWidget", 0xFFFF, {"name"});
    w.addClass("KlyVisualScene", 0, {"visible", "sceneId"});
    w.addScene("Main", S().addWidget(1, 3).overwrite({S::constantInt32(2, 4)}).gotoParent().bytes());
    std::vector<uint8_t> bytes = w.bytes();
    KlyBinaryViewFactory factory(bytes.data(), bytes.size(), sample.modelId, KlyBinaryViewFactory::SceneCallback());
    ASSERT_TRUE(factory.isValid());
    WidgetTypeDescriptor scene = {};
    scene.name = "KlyVisualScene";
    scene.create = &createScene;
    scene.destroy = &destroyScene;
    factory.registerWidgets(&scene, 1);

    std::vector<std::string> log;
    SceneDouble root(log);
    g_log = &log;
    g_scene = &root;
    klytest::ProbePlugin probe;
    probe.publishLibrary = true;
    probe.onLevel = [&factory](klytest::ProbePlugin& p, uint16_t level, int8_t direction) {
        if (level == 1 && direction > 0 && p.messenger != nullptr)
            p.messenger->PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, KLY_IVERSION_VIEW_FACTORY,
                                          static_cast<KlyViewFactory*>(&factory));
    };
    KlyMainPluginParams plugin = {&klytest::ProbePlugin::create, &klytest::ProbePlugin::destroy};
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    bool ok = kly_main(romfs, plugin, kly::container::String((dir / "klyStartup.cfg").string().c_str()), KlyPath(), 0,
                       nullptr);
    g_log = nullptr;
    g_scene = nullptr;
    EXPECT_TRUE(ok);
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("create scene", log.front());
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "create scene"));
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "destroy scene"));
    EXPECT_EQ("destroy scene", log.back());
    EXPECT_GT(root.rounds, 0u);
}
