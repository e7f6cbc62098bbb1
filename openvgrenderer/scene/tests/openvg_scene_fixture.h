/*
 * Builds a small fake widget tree and runs it through the real connector and abstractor, so that
 * tests can ask what a touch hits or what the walk worked out. A test adds widgets and features,
 * then calls frame(), then queries the abstractor. Properties are stored by the numbers the model
 * hands out for a class or feature and a name, so the model is shared by the whole setup.
 */
#ifndef KLY_OPENVG_SCENE_TEST_FIXTURE_H
#define KLY_OPENVG_SCENE_TEST_FIXTURE_H

// A 200 x 100 scene with one view for the touch and geometry tests: widgets
// go under the view, frame() runs the abstractor's frame work.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"

namespace vgscenetest {

using kly::openvg::KlyRect;
using kly::openvg::OpenVGSceneAbstractor;
using kly::openvg::SceneConnectorImpl;


class NullClient : public SceneChangeListener
{
public:
    void objectAdded(KlyWidgetModel*) override {}
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel*) override {}
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}
};

class Root : public klytest::NullSceneRoot
{
public:
    explicit Root(KlyCoreContext* context) { record.widgetContext = context; }
    KlyWidgetModel* widget = nullptr;
    KlyWidgetModel* getWidget() override { return widget; }
};

class Handler : public kly::openvg::KlyTouchEvaluator
{
public:
    // Returns answer whatever was found: while answer is null, even a hit ends as null.
    KlyWidgetModel* evaluate(uint16_t x, uint16_t y, KlyWidgetModel* found) override
    {
        seen = found;
        lastX = x;
        lastY = y;
        return answer;
    }
    KlyWidgetModel* seen = nullptr;
    KlyWidgetModel* answer = nullptr;
    uint16_t lastX = 0, lastY = 0;
};

struct TouchScene
{
    // openvgSet: the model also declares the OpenVG set's gradients and
    // patterns.
    explicit TouchScene(int32_t mode = 0, bool openvgSet = false)
        : m(true, openvgSet), root(&m.context), sceneWidget(m.scene), view(sceneWidget.child(m.view)),
          connector(&root, 200, 100, SceneConnectorImpl::CapabilityOpenVGSet)
    {
        // getWidget() returns null until this line, so it comes before the connector's init() and
        // the creation of the abstractor.
        root.widget = &sceneWidget;
        connector.init();
        show(sceneWidget, m.scene);
        show(view, m.view);
        abstractor.reset(new OpenVGSceneAbstractor(&connector, &client, mode));
    }
    void show(FakeWidget& w, uint16_t cls) { w.props.booleans[m.widgetProperty(cls, "visible")] = true; }
    FakeWidget& add(FakeWidget& parent, uint16_t cls, int32_t x, int32_t y, int32_t w, int32_t h)
    {
        FakeWidget& c = parent.child(cls);
        show(c, cls);
        c.props.numbers[m.widgetProperty(cls, "x")] = x;
        c.props.numbers[m.widgetProperty(cls, "y")] = y;
        c.props.numbers[m.widgetProperty(cls, "width")] = w;
        c.props.numbers[m.widgetProperty(cls, "height")] = h;
        return c;
    }
    // Asking again for the same widget and name returns the first feature, so properties set in
    // separate calls add up on one object.
    klytest::FakeFeature& feature(FakeWidget& w, char const* name)
    {
        for (auto& f : owned)
            if (f.first == &w && f.second.first == name)
                return *f.second.second;
        owned.push_back({&w, {name, &m.feature(w, name)}});
        return *owned.back().second.second;
    }
    void frame()
    {
        abstractor->widgetAdded(&view);
        KlyRect dirty{};
        abstractor->processChangedWidgets(dirty, &client, true);
    }

    // Declaration order matters: root, sceneWidget and view are initialised from m, and the
    // connector from root. Destruction runs backwards, so the abstractor goes before the client
    // and connector it was given.
    Model m;
    Root root;
    FakeWidget sceneWidget;
    FakeWidget& view;
    SceneConnectorImpl connector;
    NullClient client;
    std::unique_ptr<OpenVGSceneAbstractor> abstractor;
    std::vector<std::pair<FakeWidget*, std::pair<std::string, klytest::FakeFeature*>>> owned;
};


} // namespace vgscenetest

#endif
