/*
 * Builds a small widget scene and carries it through to pixels a test can read. Widgets are only
 * property maps until process() hands the view to the abstractor and lets the render list take up
 * the changes; draw() then paints the layers and reads the surface back. So a test adds and
 * decorates its widgets first, then processes, then draws.
 */
#ifndef OPENVG_RENDER_FIXTURE_H
#define OPENVG_RENDER_FIXTURE_H

// A 200 x 100 scene (or another size) of fake widgets under one view,
// processed by the real connector and abstractor into a render list that
// draws with the vector graphics layer into a pbuffer of the scene's size.

#include <memory>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyRenderer.h"
#include "KvgTestScene.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "openvg_scene_fixture.h"

namespace vgrendertest {

using namespace kly::openvg;
using klytest::FakeWidget;
using vgscenetest::Model;
using vgscenetest::Root;

// Packed as RGBA with alpha in the lowest byte: kBlue 0x0000FFFF is blue 255, alpha 255.
uint32_t const kRed = 0xFF0000FFu, kBlue = 0x0000FFFFu, kGreen = 0x00FF00FFu;

// A 200 x 100 scene whose render list draws into a pbuffer (or a memory
// window) of that size.
struct DrawnScene
{
    explicit DrawnScene(RenderObjectFactory* factory = nullptr, int32_t width = 200, int32_t height = 100,
                        bool memoryWindow = false)
        : gl(width, height, 1, memoryWindow), vg(linkedVgApi()), context(vg), root(&m.context), sceneWidget(m.scene),
          view(sceneWidget.child(m.view)), connector(&root, static_cast<uint16_t>(width), static_cast<uint16_t>(height), SceneConnectorImpl::CapabilityOpenVGSet),
          list(&root, context, factory)
    {
        root.widget = &sceneWidget;
        connector.init();
        show(sceneWidget, m.scene);
        show(view, m.view);
        // The abstractor needs the list's address and the list's init needs the abstractor, so the
        // list is constructed first and initialised last.
        abstractor.reset(new OpenVGSceneAbstractor(&connector, &list, 0));
        list.init(width, height, 0, &connector, abstractor.get());
    }
    // The list is emptied while the context and the abstractor still exist; members are destroyed
    // only after this body.
    ~DrawnScene()
    {
        list.clear();
        context.release();
    }
    void show(FakeWidget& w, uint16_t cls) { w.props.booleans[m.widgetProperty(cls, "visible")] = true; }
    FakeWidget& add(uint16_t cls, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour = kRed)
    {
        FakeWidget& c = view.child(cls);
        show(c, cls);
        c.props.numbers[m.widgetProperty(cls, "x")] = x;
        c.props.numbers[m.widgetProperty(cls, "y")] = y;
        c.props.numbers[m.widgetProperty(cls, "width")] = w;
        c.props.numbers[m.widgetProperty(cls, "height")] = h;
        // Other classes ignore the colour argument.
        if (cls == m.rectangle)
            c.props.colours[m.widgetProperty(cls, "fillColor")] = colour;
        return c;
    }
    // The thickness is stored as given; limiting happens in evaluation, where 30 on a 40 wide
    // rectangle becomes 20.
    void border(FakeWidget& w, int32_t thickness, uint32_t colour)
    {
        klytest::FakeFeature& f = m.feature(w, "Border");
        f.props.numbers[m.featureProperty("Border", "borderThickness")] = thickness;
        f.props.colours[m.featureProperty("Border", "borderColor")] = colour;
    }
    void rounded(FakeWidget& w, int32_t arcWidth, int32_t arcHeight)
    {
        klytest::FakeFeature& f = m.feature(w, "RoundedFeature");
        f.props.numbers[m.featureProperty("RoundedFeature", "arcWidth")] = arcWidth;
        f.props.numbers[m.featureProperty("RoundedFeature", "arcHeight")] = arcHeight;
    }
    void process()
    {
        abstractor->widgetAdded(&view);
        list.processChanges(true);
    }
    zorvtest::Image draw()
    {
        // Transparent black, so a pixel that nothing covers reads 0.
        gl.clear(0, 0, 0, 0);
        for (int i = 0; i < KlyRenderer::kLayers; ++i)
            if (list.hasLayer(i))
                list.drawLayer(i);
        return gl.read();
    }

    kvgtest::Scene gl;
    VgCalls vg;
    RenderContext context;
    // Declared before root, sceneWidget and view, whose initialisers use it; members are
    // initialised in declaration order.
    Model m{true, true};
    Root root;
    FakeWidget sceneWidget;
    FakeWidget& view;
    SceneConnectorImpl connector;
    KlyRenderer list;
    std::unique_ptr<OpenVGSceneAbstractor> abstractor;
};

} // namespace vgrendertest

#endif
