// The scene abstractor over fake widget trees through the real connector:
// what a recording client is told and when, the render objects' transforms,
// clips and visibility, and the repaint areas.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyTestMemory.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"

using kly::openvg::KlyRect;
using kly::openvg::OpenVGSceneAbstractor;
using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

// Tests OpenVGSceneAbstractor on a fake model. Scene wires the widget tree, the connector, a
// recording client and the abstractor together; a typical test builds widgets, notifies the
// abstractor and runs a frame, which delivers the events and returns the repaint area.
// RecordingClient turns callbacks into strings, so that expectations compare whole ordered logs.
// The first tests cover delivery, removal and visibility, the later ones the transform walk with
// viewports and clips, and the last a deep tree under failing allocations.
class RecordingClient : public SceneChangeListener
{
public:
    std::map<KlyWidgetModel*, std::string> names;
    std::vector<std::string> log;
    void objectAdded(KlyWidgetModel* w) override { log.push_back("added " + name(w)); }
    void objectChanged(KlyWidgetModel* w) override { log.push_back("changed " + name(w)); }
    void objectRemoved(KlyWidgetModel* w) override { log.push_back("removed " + name(w)); }
    void objectReordered(KlyWidgetModel* w) override { log.push_back("reordered " + name(w)); }
    void changesDelivered() override { log.push_back("delivered"); }
    void visitWidget(KlyWidgetModel* w) override { log.push_back("visit " + name(w)); }
    // Swapping empties the log, so an expectation sees just the events since the previous take.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }

private:
    std::string name(KlyWidgetModel* w) { return names.count(w) != 0 ? names[w] : "?"; }
};

class Root : public klytest::NullSceneRoot
{
public:
    explicit Root(KlyCoreContext* context) { record.widgetContext = context; }
    KlyWidgetModel* widget = nullptr;
    KlyWidgetModel* getWidget() override { return widget; }
};

// A visual scene with one view; widgets are added under the view.
struct Scene
{
    // Members are initialised in the order of their declaration, so m must stay declared before
    // root and the widgets, and root before connector, which takes its address. Width and height
    // are the scene size given to the connector.
    explicit Scene(uint16_t width = 800, uint16_t height = 480)
         : root(&m.context), sceneWidget(m.scene), view(sceneWidget.child(m.view)),
          connector(&root, width, height, SceneConnectorImpl::CapabilityOpenVGSet)
    {
        root.widget = &sceneWidget;
        connector.init();
        show(sceneWidget, m.scene);
        show(view, m.view);
        client.names[&view] = "view";
        abstractor.reset(new OpenVGSceneAbstractor(&connector, &client, 0));
    }
    // Runs before the members are destroyed, so the abstractor goes while the connector and client
    // it was given still exist.
    ~Scene() { abstractor.reset(); }

    void show(FakeWidget& w, uint16_t cls) { w.props.booleans[m.widgetProperty(cls, "visible")] = true; }
    FakeWidget& add(FakeWidget& parent, uint16_t cls, char const* name, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        FakeWidget& c = parent.child(cls);
        show(c, cls);
        set(c, cls, "x", x);
        set(c, cls, "y", y);
        set(c, cls, "width", w);
        set(c, cls, "height", h);
        client.names[&c] = name;
        return c;
    }
    // Changes the stored value alone. A test that moves a widget after the first frame must also
    // call widgetPropertyChanged, or the abstractor is not told.
    void set(FakeWidget& w, uint16_t cls, char const* property, int32_t v)
    {
        w.props.numbers[m.widgetProperty(cls, property)] = v;
    }
    // One feature object per (widget, feature type).
    klytest::FakeFeature& feature(FakeWidget& w, char const* name)
    {
        // f refers to the slot in the map, which is null for a new pair. Assigning it stores the
        // feature, so repeated calls for the same widget and name set properties on one object.
        klytest::FakeFeature*& f = features[std::make_pair(&w, std::string(name))];
        if (f == nullptr)
            f = &m.feature(w, name);
        return *f;
    }
    void enable(FakeWidget& w, char const* name, char const* enabled)
    {
        feature(w, name).props.booleans[m.featureProperty(name, enabled)] = true;
    }
    void setFloat(FakeWidget& w, char const* name, char const* property, float v)
    {
        feature(w, name).props.floats[m.featureProperty(name, property)] = v;
    }
    void setInt(FakeWidget& w, char const* name, char const* property, int32_t v)
    {
        feature(w, name).props.numbers[m.featureProperty(name, property)] = v;
    }
    KlyRect frame(RecordingClient* c = nullptr)
    {
        KlyRect dirty{};
        abstractor->processChangedWidgets(dirty, c != nullptr ? c : &client, true);
        return dirty;
    }
    KlyRect screen(KlyWidgetModel* w)
    {
        // The -9 values are a marker: if they come back unchanged, getScreenRect wrote nothing,
        // which the tests take to mean that the widget has no render object.
        KlyRect r{-9, -9, -9, -9};
        abstractor->getScreenRect(w, r);
        return r;
    }

    Model m;
    Root root;
    FakeWidget sceneWidget;
    FakeWidget& view;
    SceneConnectorImpl connector;
    RecordingClient client;
    std::unique_ptr<OpenVGSceneAbstractor> abstractor;
    std::map<std::pair<FakeWidget*, std::string>, klytest::FakeFeature*> features;
};

std::string str(KlyRect const& r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
           std::to_string(r.height);
}

} // namespace

TEST(OpenVGAbstractor, AddedThenChangedThenRemovedWithRepaintAreas)
{
    Scene s;
    FakeWidget& a = s.add(s.view, s.m.rectangle, "a", 10, 20, 30, 40);
    FakeWidget& b = s.add(s.view, s.m.rectangle, "b", 100, 0, 10, 10);
    s.set(s.view, s.m.view, "width", 800);
    s.set(s.view, s.m.view, "height", 480);
    // Announcing the view covers its subtree: a and b are reported as added without a call of
    // their own.
    s.abstractor->widgetAdded(&s.view);
    EXPECT_TRUE(s.abstractor->sceneChanged(&s.client));
    KlyRect dirty = s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"added view", "added a", "added b"}));
    EXPECT_EQ(str(dirty), "0,0,800,480");
    EXPECT_EQ(str(s.screen(&a)), "10,20,30,40");
    EXPECT_FALSE(s.abstractor->sceneChanged(&s.client)) << "everything was fetched";

    // A moved widget repaints its old and its new area.
    s.set(a, s.m.rectangle, "x", 50);
    s.abstractor->widgetPropertyChanged(&a, SceneConnectorImpl::RefX);
    // a covered x 10 to 40 and now covers 50 to 80, both at y 20 to 60. The union starts at 10,20
    // and is 70 wide and 40 high.
    dirty = s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"changed a"}));
    EXPECT_EQ(str(dirty), "10,20,70,40");

    // An appearance change is delivered without a geometry walk of the
    // subtree; the area repaints only when something moved.
    s.abstractor->widgetPropertyChanged(&b, SceneConnectorImpl::RefFillColor);
    dirty = s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"changed b"}));
    EXPECT_EQ(str(dirty), "100,0,10,10");

    // Removal: delivered at once to every client, the other lists cleaned.
    RecordingClient idle;
    idle.names = s.client.names;
    s.abstractor->registerClient(&idle);
    // Puts a change of a in the queue right before its removal. Neither client may see "changed a"
    // afterwards, so the removal has to drop the pending entry as well.
    s.abstractor->widgetPropertyChanged(&a, SceneConnectorImpl::RefX);
    s.abstractor->widgetRemoved(&a, 1);
    s.abstractor->processRemovals();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"removed a"}));
    EXPECT_EQ(idle.take(), (std::vector<std::string>{"removed a"})) << "a client that never processes";
    EXPECT_TRUE(s.abstractor->sceneChanged(&idle));
    dirty = s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"delivered"})) << "no change after the removal";
    EXPECT_EQ(str(s.screen(&a)), "-9,-9,-9,-9") << "object deleted";
    EXPECT_TRUE(s.abstractor->sceneChanged(&idle));
    // idle is destroyed before s, so the abstractor must let go of it first.
    s.abstractor->unregisterClient(&idle);
}

TEST(OpenVGAbstractor, InvisibleKeepsItsObjectAndComesBackAsAChange)
{
    Scene s;
    FakeWidget& a = s.add(s.view, s.m.rectangle, "a", 10, 10, 10, 10);
    s.abstractor->widgetAdded(&s.view);
    s.frame();
    s.client.take();
    s.set(a, s.m.rectangle, "x", 5000);  // outside the scene
    s.abstractor->widgetPropertyChanged(&a, SceneConnectorImpl::RefX);
    s.frame();
    // Leaving the visible area sends the same "removed" event as a deletion; the screen rectangle
    // that still answers below tells the two apart.
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"removed a", "delivered"}));
    EXPECT_EQ(str(s.screen(&a)), "5000,10,10,10") << "object kept";
    s.set(a, s.m.rectangle, "x", 10);
    s.abstractor->widgetPropertyChanged(&a, SceneConnectorImpl::RefX);
    s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"changed a"}));
}

TEST(OpenVGAbstractor, ViewManagerMarksItsChildrenAndSceneSizeZeroGivesNoRepaint)
{
    Scene s(0, 0);
    FakeWidget& manager = s.add(s.view, s.m.viewManager, "manager", 0, 0, 50, 50);
    s.add(manager, s.m.view, "inner", 0, 0, 50, 50);
    s.abstractor->widgetAdded(&s.view);
    s.frame();
    s.client.take();
    s.abstractor->widgetAdded(&manager);
    s.abstractor->widgetPropertyChanged(&manager, SceneConnectorImpl::RefX);
    KlyRect dirty = s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{})) << "the manager itself is not marked";
    EXPECT_TRUE(dirty.empty()) << str(dirty);
    // The removal is reported through the child: the log names "inner" and not the manager.
    s.abstractor->widgetRemoved(&manager, 1);
    s.abstractor->processRemovals();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"removed inner"}));
}

TEST(OpenVGAbstractor, VisitAllWidgetsInPreOrder)
{
    Scene s;
    FakeWidget& a = s.add(s.view, s.m.container, "a", 0, 0, 1, 1);
    s.add(a, s.m.rectangle, "a1", 0, 0, 1, 1);
    s.add(s.view, s.m.rectangle, "b", 0, 0, 1, 1);
    s.client.names[&s.sceneWidget] = "scene";
    // No widget was announced and no frame was run. The visit goes through the tree itself,
    // parents before children, and reports to the client given at construction.
    s.abstractor->visitAllWidgets();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"visit scene", "visit view", "visit a", "visit a1",
                                                         "visit b"}));
}

TEST(OpenVGAbstractor, RelevanceTable)
{
    // Collects one digit per index from 0 to 83, so that a mismatch shows as a position in the
    // string. The expected pieces join into 84 digits: indices 0 to 4 are 1, 5 to 14 are 0, 15 is
    // 1, and so on.
    std::string got;
    for (unsigned r = 0; r < 84; ++r)
        got += char('0' + OpenVGSceneAbstractor::relevance(r));
    EXPECT_EQ(got, "11111" "0000000000" "1" "000" "11" "00000" "111111111111111111111111" "0" "11111111111"
                   "000" "0000000000000000000");
}

// --- transforms -------------------------------------------------------------------

namespace {

// Applies a 2 by 3 affine matrix stored by columns: m[0] and m[1] weigh x, m[2] and m[3] weigh y,
// and m[4] and m[5] are the offset.
void mapPoint(float const m[6], float x, float y, float& ox, float& oy)
{
    ox = m[0] * x + m[2] * y + m[4];
    oy = m[1] * x + m[3] * y + m[5];
}

} // namespace

// A case sets features on a 100 by 100 rectangle, runs one frame and maps the local point (x, y)
// through the world transform, expecting (ex, ey). A fresh Scene per case keeps the features of
// one out of the next.
TEST(OpenVGWalk, TransformTable)
{
    struct Case
    {
        char const* what;
        void (*setup)(Scene& s, FakeWidget& w);
        float x, y, ex, ey;
    } const cases[] = {
        {"rotation 90 about the centre turns counter-clockwise",
         [](Scene& s, FakeWidget& w) {
             // Relative to the pivot (50, 50) the point (100, 50) is (50, 0). The quarter turn
             // makes that (0, -50), so it lands at (50, 0), above the centre because y grows
             // downwards.
             s.enable(w, "Rotation", "rotationEnabled");
             s.setFloat(w, "Rotation", "rotationAngleZ", 90);
             s.setFloat(w, "Pivot", "pivotX", 50);
             s.setFloat(w, "Pivot", "pivotY", 50);
         },
         100, 50, 50, 0},
        {"scaling 100 changes nothing",
         [](Scene& s, FakeWidget& w) {
             s.enable(w, "Scaling", "scalingEnabled");
             s.setFloat(w, "Scaling", "scalingX", 100);
             s.setFloat(w, "Scaling", "scalingY", 100);
         },
         3, 4, 3, 4},
        {"scaling 200 x 50",
         [](Scene& s, FakeWidget& w) {
             // The values act as percentages: 3 * 2 = 6 and 4 * 0.5 = 2.
             s.enable(w, "Scaling", "scalingEnabled");
             s.setFloat(w, "Scaling", "scalingX", 200);
             s.setFloat(w, "Scaling", "scalingY", 50);
         },
         3, 4, 6, 2},
        {"a lone pivot changes nothing",
         [](Scene& s, FakeWidget& w) {
             s.setFloat(w, "Pivot", "pivotX", 50);
             s.setFloat(w, "Pivot", "pivotY", 50);
         },
         3, 4, 3, 4},
        {"shear 100",
         [](Scene& s, FakeWidget& w) {
             // At 100, a y of 1 moves x by -1; as the point's x is 0, its y stays 1.
             s.enable(w, "Shearing", "shearingEnabled");
             s.setFloat(w, "Shearing", "shearingXbyY", 100);
             s.setFloat(w, "Shearing", "shearingYbyX", 100);
         },
         0, 1, -1, 1},
        {"translation after the position",
         [](Scene& s, FakeWidget& w) {
             // x becomes 1 + 10 + 5 = 16 and y becomes 1 + 0 - 5 = -4.
             s.enable(w, "Translation", "translationEnabled");
             s.setFloat(w, "Translation", "translationX", 5);
             s.setFloat(w, "Translation", "translationY", -5);
             s.set(w, s.m.rectangle, "x", 10);
         },
         1, 1, 16, -4},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        Scene s;
        FakeWidget& w = s.add(s.view, s.m.rectangle, "w", 0, 0, 100, 100);
        k.setup(s, w);
        s.abstractor->widgetAdded(&s.view);
        s.frame();
        float m[6];
        ASSERT_TRUE(s.abstractor->getWorldTransform(&w, m));
        float ox, oy;
        mapPoint(m, k.x, k.y, ox, oy);
        EXPECT_NEAR(ox, k.ex, 1e-4);
        EXPECT_NEAR(oy, k.ey, 1e-4);
    }
}

TEST(OpenVGWalk, NestedViewportsOffsetAndClip)
{
    Scene s;
    FakeWidget& outer = s.add(s.view, s.m.container, "outer", 20, 30, 100, 100);
    s.setInt(outer, "ViewPort", "xOffset", -5);
    s.setInt(outer, "ViewPort", "yOffset", 10);
    // inner lands at 20 - 5 + 1 = 16 and 30 + 10 + 2 = 42: a container's viewport offset shifts
    // its children, not itself. The leaf in turn gets inner's offset of 3 and sits at 19,42.
    FakeWidget& inner = s.add(outer, s.m.container, "inner", 1, 2, 50, 50);
    s.setInt(inner, "ViewPort", "xOffset", 3);
    s.setInt(inner, "ViewPort", "yOffset", 0);
    FakeWidget& leaf = s.add(inner, s.m.rectangle, "leaf", 0, 0, 10, 10);
    // At 20 - 5 + 500 = 515 this child is inside the 800 wide scene but past outer's right edge at
    // 120, so it is the clip that hides it.
    FakeWidget& away = s.add(outer, s.m.container, "away", 500, 0, 10, 10);
    s.setInt(away, "ViewPort", "xOffset", 0);
    s.setInt(away, "ViewPort", "yOffset", 0);
    FakeWidget& underAway = s.add(away, s.m.rectangle, "underAway", 0, 0, 10, 10);
    s.abstractor->widgetAdded(&s.view);
    s.frame();
    // The clipped child was visited and found invisible: taken from the
    // clients without deleting its object.
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"removed away", "added view", "added outer", "added inner",
                                                         "added leaf", "delivered"}));
    EXPECT_EQ(str(s.screen(&inner)), "16,42,50,50");
    EXPECT_EQ(str(s.screen(&leaf)), "19,42,10,10");
    // inner spans x 16 to 66 and outer 20 to 120, which leaves 20 to 66, a width of 46. Vertically
    // inner's 42 to 92 lies within outer's 30 to 130 and is kept whole.
    KlyRect clip{};
    ASSERT_TRUE(s.abstractor->getClipRect(&leaf, clip));
    EXPECT_EQ(str(clip), "20,42,46,50") << "inner's bounds within outer's";
    EXPECT_EQ(str(s.screen(&away)), "515,40,10,10") << "a clipped child keeps its object";
    EXPECT_EQ(str(s.screen(&underAway)), "-9,-9,-9,-9") << "and is not descended";
}

TEST(OpenVGWalk, GeometryFalseUpdatesTheWidgetAlone)
{
    Scene s;
    FakeWidget& box = s.add(s.view, s.m.container, "box", 0, 0, 100, 100);
    FakeWidget& leaf = s.add(box, s.m.rectangle, "leaf", 5, 5, 10, 10);
    s.abstractor->widgetAdded(&s.view);
    s.frame();
    s.client.take();
    s.set(box, s.m.container, "x", 40);
    // x has changed, but the property announced has relevance 0, so the walk stops at box and the
    // leaf stays at 5. Announcing RefX below descends and gives 40 + 5 = 45.
    s.abstractor->widgetPropertyChanged(&box, SceneConnectorImpl::RefLabelText);  // relevance 0
    s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"changed box"}));
    EXPECT_EQ(str(s.screen(&leaf)), "5,5,10,10") << "children untouched";
    s.abstractor->widgetPropertyChanged(&box, SceneConnectorImpl::RefX);
    s.frame();
    EXPECT_EQ(s.client.take(), (std::vector<std::string>{"changed box", "changed leaf"}));
    EXPECT_EQ(str(s.screen(&leaf)), "45,5,10,10");
}

// Twelve nested containers, each at (1, 1) in its parent, and a sibling of
// the outermost at (7, 7); answers the sibling, deepest the innermost.
FakeWidget& deepChain(Scene& s, FakeWidget*& deepest)
{
    // A container becomes the parent of the next one, so the offsets add up and the innermost sits
    // at 12,12. The sibling is added last and so follows the whole chain in child order.
    FakeWidget* parent = &s.view;
    for (int i = 0; i < 12; ++i)
        parent = &s.add(*parent, s.m.container, ("c" + std::to_string(i)).c_str(), 1, 1, 50, 50);
    deepest = parent;
    return s.add(s.view, s.m.rectangle, "sibling", 7, 7, 5, 5);
}

TEST(OpenVGWalk, DeepWalkStaysBalanced)
{
    Scene s;
    FakeWidget* deepest = nullptr;
    FakeWidget& sibling = deepChain(s, deepest);
    s.abstractor->widgetAdded(&s.view);
    s.frame();
    EXPECT_EQ(str(s.screen(deepest)), "12,12,50,50");
    EXPECT_EQ(str(s.screen(&sibling)), "7,7,5,5") << "the parent's transform was restored after the deep branch";
}

TEST(OpenVGWalk, DeepWalkWithFailingAllocationsRecovers)
{
    // Every allowance lets the frame go one allocation further before memory
    // runs out, until a frame needs no more than it is allowed: so every
    // allocation of a 12-deep walk (stacks beyond their 7 inline entries
    // included) fails once. None may crash, and the next frame with memory
    // computes everything right.
    bool completed = false;
    // The bound of 5000 ends the loop if no frame ever completes; the final expectation then
    // fails.
    for (long allowed = 0; allowed < 5000 && !completed; ++allowed)
    {
        SCOPED_TRACE(allowed);
        // Built outside the allowance, as is the first widgetAdded, so that only allocations
        // during the frame count and can fail.
        Scene s;
        FakeWidget* deepest = nullptr;
        FakeWidget& sibling = deepChain(s, deepest);
        s.abstractor->widgetAdded(&s.view);
        {
            klytest::FailAfter fail(allowed);
            s.frame();
        }
        // Two correct rectangles are taken as the sign that the frame had all the memory it
        // needed, which ends the loop.
        completed = str(s.screen(deepest)) == "12,12,50,50" && str(s.screen(&sibling)) == "7,7,5,5";
        // Announced again so that the next frame walks the whole tree, whatever the restricted
        // frame got done.
        s.abstractor->widgetAdded(&s.view);
        s.frame();
        ASSERT_EQ(str(s.screen(deepest)), "12,12,50,50");
        ASSERT_EQ(str(s.screen(&sibling)), "7,7,5,5");
    }
    EXPECT_TRUE(completed);
}
