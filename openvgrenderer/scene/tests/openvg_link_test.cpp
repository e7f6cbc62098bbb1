// The renderer scene link: registration with the scene root, building the
// connector and the abstractor, forwarding, detaching and destruction.

#include <gtest/gtest.h>

#include <memory>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "OpenVGSceneLink.h"
#include "SceneConnectorImpl.h"

using kly::openvg::OpenVGSceneLink;
using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

// Puts a renderer scene link between a root that records what it is told and a renderer with fixed
// answers, then checks the paths through it. Constructing the link stores it in the root and
// destroying it clears that pointer. The connector has to be created before the abstractor, which
// takes it as an argument; after that, requests from an input client pass through the link to the
// abstractor or the renderer. The property tests need neither, since the link reads the scene
// widget directly.
class Root : public klytest::NullSceneRoot
{
public:
    explicit Root(KlyCoreContext* context) { record.widgetContext = context; }
    KlyWidgetModel* widget = nullptr;
    // Stays null until a listener is removed, which lets a test tell that no removal took place.
    KlySceneListener* removed = nullptr;
    // Counts the clearing call too, so a link that is constructed and destroyed accounts for 2.
    int links = 0;
    KlyWidgetModel* getWidget() override { return widget; }
    bool removeSceneListener(KlySceneListener* l) override
    {
        removed = l;
        return true;
    }
    void setRendererLink(void* link) override
    {
        ++links;
        record.rendererLink = link;
    }
};

class Renderer : public kly::openvg::KlyOpenVGRendererObject
{
public:
    void renderFrame() override {}
    // Answers at x 7 only, so a hit also shows that the link passed x on unchanged.
    KlyWidgetModel* touchAt(uint16_t x, uint16_t) override { return x == 7 ? answer : nullptr; }
    bool adjustPoint(int32_t& x, int32_t& y) override
    {
        // The two offsets differ so that swapped coordinates would show: (1, 1) becomes (2, 3).
        x += 1;
        y += 2;
        return true;
    }
    void collectRemoteScene(kly::memory::GrowArray<kly::container::String>&,
                            kly::memory::GrowArray<int32_t>&) override
    {
    }
    bool mapToScene(int32_t&, int32_t&) override { return false; }
    KlyWidgetModel* answer = nullptr;
};

class Client : public SceneChangeListener
{
public:
    void objectAdded(KlyWidgetModel*) override { ++added; }
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel*) override { ++removed; }
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}
    int added = 0, removed = 0;
};

} // namespace

TEST(OpenVGLink, NeverStartedOnlyUnregisters)
{
    Model m;
    Root root(&m.context);
    Renderer renderer;
    {
        // The inner scope destroys the link while the root is still alive, so the checks after it
        // see what the destructor did to the root.
        OpenVGSceneLink link(&root, &renderer);
        // The root keeps a void pointer, so the address must be that of the KlyRendererLink base:
        // the cast back from void* below is valid only for the type that was stored.
        EXPECT_EQ(root.getRendererLink(), static_cast<KlyRendererLink*>(&link));
        KlyRendererLink* asked = static_cast<KlyRendererLink*>(root.getRendererLink());
        Client c;
        asked->registerClient(&c);  // nothing to register with yet
        EXPECT_FALSE(asked->sceneChanged(&c));
        // Starting from 5 shows that the link writes a zero result even without an abstractor,
        // instead of leaving the output as it was.
        int32_t out[2] = {5, 5}, p[2] = {1, 1};
        asked->transformPoint(out, nullptr, true, p);
        EXPECT_EQ(out[0], 0);
    }
    EXPECT_EQ(root.getRendererLink(), nullptr);
    EXPECT_EQ(root.links, 2);
    // Without a connector there is no scene listener to take out of the root.
    EXPECT_EQ(root.removed, nullptr);
}

TEST(OpenVGLink, BuildsForwardsAndDetaches)
{
    Model m;
    Root root(&m.context);
    FakeWidget scene(m.scene);
    FakeWidget& view = scene.child(m.view);
    scene.props.booleans[m.widgetProperty(m.scene, "visible")] = true;
    view.props.booleans[m.widgetProperty(m.view, "visible")] = true;
    root.widget = &scene;
    Renderer renderer;
    renderer.answer = &view;
    Client primary, input;
    // Owned by the test and declared outside the link's scope, so the connector outlives the link
    // and can still be asked for its listener after detachConnector.
    std::unique_ptr<SceneConnectorImpl> connector;
    {
        OpenVGSceneLink link(&root, &renderer);
        connector.reset(link.createConnector(200, 100, SceneConnectorImpl::CapabilityOpenVGSet));
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(link.createAbstractor(connector.get(), &primary, 1, false), nullptr) << "only kind 0";
        // The returned pointer is only checked, not owned here; later steps reach the abstractor
        // through the link.
        ASSERT_NE(link.createAbstractor(connector.get(), &primary, 0, true), nullptr);
        EXPECT_EQ(link.abstractor()->touchMode(), 2);
        KlyRendererLink& asked = link;
        // Registered before the view is added, so that sceneChanged has a change to report to this
        // client.
        asked.registerClient(&input);
        link.abstractor()->widgetAdded(&view);
        EXPECT_TRUE(asked.sceneChanged(&input));
        int32_t x = 1, y = 1;
        EXPECT_TRUE(asked.convertPoint(x, y));
        EXPECT_EQ(x, 2);
        EXPECT_EQ(y, 3);
        EXPECT_EQ(asked.widgetAtPoint(7, 0), &view);
        // No position was set on the view, so x 4 stays 4 on the screen.
        EXPECT_EQ(link.transformCoordinate(&view, 0, true, 4, 4), 4);

        link.detachConnector();
        EXPECT_EQ(root.removed, connector->sceneListener());
        EXPECT_EQ(input.removed, 2) << "the scene widget and its view left";
    }
    EXPECT_EQ(root.getRendererLink(), nullptr);
}

TEST(OpenVGLink, VisualSceneBlockReadsTheSceneWidget)
{
    Model m;
    Root root(&m.context);
    FakeWidget scene(m.scene);
    scene.props.strings[m.widgetProperty(m.scene, "name")] = "Cluster";
    scene.props.strings[m.widgetProperty(m.scene, "projectName")] = "";
    scene.props.numbers[m.widgetProperty(m.scene, "sceneId")] = 7;
    root.widget = &scene;
    // The renderer may be null here because only properties of the scene widget are read.
    OpenVGSceneLink link(&root, nullptr);
    EXPECT_EQ(link.visualSceneBlock().typeIndex, m.scene);
    for (char const* name : {"name", "x", "y", "width", "height", "visible", "projectName", "sceneId"})
        EXPECT_EQ(link.visualSceneBlock().property(name), m.widgetProperty(m.scene, name)) << name;

    struct Case
    {
        char const* property;
        bool ok;
        char const* text;
    } const texts[] = {{"name", true, "Cluster"}, {"projectName", true, ""}, {"width", false, ""},
                       {"noSuchProperty", false, ""}};
    // A property set to an empty string counts as a success, while "width" fails although the type
    // has it, because the widget holds no string for it. A failed read must leave the output
    // alone, which the preset text reveals.
    for (auto const& c : texts)
    {
        kly::container::String out("untouched");
        EXPECT_EQ(link.readSceneText(c.property, out), c.ok) << c.property;
        EXPECT_STREQ(out.getUTF8(), c.ok ? c.text : "untouched") << c.property;
    }
    int32_t id = 0;
    EXPECT_TRUE(link.readSceneInt("sceneId", id));
    EXPECT_EQ(id, 7);
    // The name "x" resolves, as the loop above checked, so this failure comes from the missing
    // value and not from an unknown property.
    EXPECT_FALSE(link.readSceneInt("x", id)) << "not set on the widget";
}

TEST(OpenVGLink, WithoutViewFactoryNothingResolves)
{
    KlyCoreContext bare;
    Root root(&bare);
    FakeWidget scene(0);
    root.widget = &scene;
    OpenVGSceneLink link(&root, nullptr);
    // 0xFFFF marks a type that was not resolved; 0 could not, as the widget here is itself built
    // with index 0.
    EXPECT_EQ(link.visualSceneBlock().typeIndex, 0xFFFF);
    kly::container::String out;
    EXPECT_FALSE(link.readSceneText("name", out));
}
