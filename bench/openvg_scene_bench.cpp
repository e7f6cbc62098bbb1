// The OpenVG scene connector against the widget model called directly:
// subscribing a 1,000-widget scene (and unsubscribing it again) through the
// scene listener, and reading 2D translations. The scene abstractor: one
// appearance change against a full walk of a 1,000-widget scene, and touch
// evaluation against a plain loop over the screen rectangles.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"

using kly::openvg::SceneConnectorImpl;
using namespace vgscenetest;

namespace {

struct Scene
{
    Scene() : root(m.container), connector(&m.root, 800, 480, 2)
    {
        connector.init();
        Model::observable(root);
        // With the root these 999 labels make the 1,000 widgets of the scene.
        for (int i = 0; i < 999; ++i)
        {
            FakeWidget& label = Model::observable(root.child(m.label));
            labels.push_back(&label);
        }
        // The property ids are looked up by name once here, so that the direct benchmark times the
        // subscriptions and not the name lookups.
        for (char const* p : {"x", "y", "width", "height", "visible", "text", "textColor", "font", "horizontalAlign",
                              "verticalAlign"})
            labelProperties.push_back(m.widgetProperty(m.label, p));
        for (char const* p : {"x", "y", "width", "height", "visible"})
            rootProperties.push_back(m.widgetProperty(m.container, p));
    }
    // Members are built in this order: the root needs the model and the connector needs the
    // model's root. The connector is destroyed first, while the widgets it was given still exist.
    Model m;
    FakeWidget root;
    std::vector<FakeWidget*> labels;
    std::vector<uint16_t> labelProperties, rootProperties;
    SceneConnectorImpl connector;
};

void subscribeThroughConnector(benchmark::State& state)
{
    Scene s;
    for (auto _ : state)
    {
        s.connector.sceneListener()->widgetAdded(&s.root, &s.m.root.record);
        // Taking the root out again returns the scene to its unsubscribed state, so each round
        // starts from the same point and subscriptions do not pile up.
        s.connector.sceneListener()->widgetRemoved(&s.root, &s.m.root.record);
    }
}
BENCHMARK(subscribeThroughConnector)->Unit(benchmark::kMicrosecond);

void subscribeDirectly(benchmark::State& state)
{
    Scene s;
    // The connector's address serves here only as a number that identifies the observer. The
    // removals below must pass the same key as the subscriptions.
    uintptr_t key = reinterpret_cast<uintptr_t>(&s.connector);
    int counter = 0;
    // The callback holds a reference to the counter, so the counter has to outlive the
    // subscriptions; each round removes them all before it ends.
    auto callback = KlyFunctor0<void>::fromCallable([&counter] { ++counter; });
    for (auto _ : state)
    {
        // A round makes 5 subscriptions on the root and 999 * 10 on the labels, 9,995 in all, and
        // then the same number of removals.
        for (uint16_t p : s.rootProperties)
            s.root.subscribe(nullptr, p, key, callback, true);
        for (FakeWidget* w : s.labels)
            for (uint16_t p : s.labelProperties)
                w->subscribe(nullptr, p, key, callback, true);
        for (uint16_t p : s.rootProperties)
            s.root.removeObserver(nullptr, p, key);
        for (FakeWidget* w : s.labels)
            for (uint16_t p : s.labelProperties)
                w->removeObserver(nullptr, p, key);
    }
}
BENCHMARK(subscribeDirectly)->Unit(benchmark::kMicrosecond);

// One label with a Translation feature holding (3, 4), read by both translation benchmarks, so
// that they differ only in the way to the values.
struct Translated
{
    Translated() : w(m.label), connector(&m.root, 1, 1, 2)
    {
        connector.init();
        klytest::FakeFeature& t = m.feature(w, "Translation");
        x = m.featureProperty("Translation", "translationX");
        y = m.featureProperty("Translation", "translationY");
        t.props.floats[x] = 3;
        t.props.floats[y] = 4;
        // The pointer and the two property ids have no initialisers; they are valid only from the
        // end of this constructor body on.
        feature = &t;
    }
    Model m;
    FakeWidget w;
    SceneConnectorImpl connector;
    klytest::FakeFeature* feature;
    uint16_t x, y;
};

void translationThroughConnector(benchmark::State& state)
{
    Translated t;
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i)
        {
            float out[2];
            benchmark::DoNotOptimize(t.connector.getTranslation2D(&t.w, out));
            benchmark::DoNotOptimize(out[0]);
        }
}
BENCHMARK(translationThroughConnector)->Unit(benchmark::kMillisecond);

void translationDirectly(benchmark::State& state)
{
    Translated t;
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i)
        {
            // Through the interface, as a renderer holds it.
            KlyPropertyContainer* feature = t.feature;
            // This hides from the compiler where the pointer came from, so it cannot resolve the
            // virtual readValue calls below at compile time and make the direct side look cheaper
            // than it is for a renderer.
            benchmark::DoNotOptimize(feature);
            float out[2];
            benchmark::DoNotOptimize(feature->readValue(nullptr, t.x, KLY_TYPE_FLOAT, &out[0], 4));
            benchmark::DoNotOptimize(feature->readValue(nullptr, t.y, KLY_TYPE_FLOAT, &out[1], 4));
            benchmark::DoNotOptimize(out[0]);
        }
}
BENCHMARK(translationDirectly)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The callbacks are empty so that the timings hold the abstractor's own work and no client's.
class QuietClient : public SceneChangeListener
{
public:
    void objectAdded(KlyWidgetModel*) override {}
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel*) override {}
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}
};

class BenchRoot : public klytest::NullSceneRoot
{
public:
    explicit BenchRoot(KlyCoreContext* context) { record.widgetContext = context; }
    // Null until DrawnScene sets it, since the scene widget is built after the root.
    KlyWidgetModel* widget = nullptr;
    KlyWidgetModel* getWidget() override { return widget; }
};

// A visual scene, one view and 999 rectangles in a 40-column grid.
struct DrawnScene
{
    DrawnScene() : root(&m.context), scene(m.scene), view(scene.child(m.view)), connector(&root, 800, 480, 2)
    {
        // This has to come before connector.init(): until then getWidget() returns null.
        root.widget = &scene;
        connector.init();
        scene.props.booleans[m.widgetProperty(m.scene, "visible")] = true;
        view.props.booleans[m.widgetProperty(m.view, "visible")] = true;
        for (int i = 0; i < 999; ++i)
        {
            FakeWidget& r = view.child(m.rectangle);
            r.props.booleans[m.widgetProperty(m.rectangle, "visible")] = true;
            // The cells are 20 by 19 but the rectangles 25 by 25, so neighbours overlap by 5
            // across and 6 down, and a point can lie in several of them. Number 500 (column 20,
            // row 12) starts at (400, 228).
            r.props.numbers[m.widgetProperty(m.rectangle, "x")] = (i % 40) * 20;
            r.props.numbers[m.widgetProperty(m.rectangle, "y")] = (i / 40) * 19;
            r.props.numbers[m.widgetProperty(m.rectangle, "width")] = 25;
            r.props.numbers[m.widgetProperty(m.rectangle, "height")] = 25;
            rects.push_back(&r);
        }
        abstractor.reset(new kly::openvg::OpenVGSceneAbstractor(&connector, &client, 0));
        // The first walk of the whole scene happens here in the constructor, outside the timed
        // loops, so they start from a scene that has been processed once.
        abstractor->widgetAdded(&view);
        frame();
    }
    void frame()
    {
        kly::openvg::KlyRect dirty;
        // Without a pending change the frame does no processing, so a benchmark must report one
        // before each call. The dirty rectangle is dropped.
        if (abstractor->sceneChanged(&client))
            abstractor->processChangedWidgets(dirty, &client, true);
    }
    // The abstractor comes last because it uses the connector and the client; it is therefore
    // destroyed first, while both and the widgets still exist.
    Model m;
    BenchRoot root;
    FakeWidget scene;
    FakeWidget& view;
    SceneConnectorImpl connector;
    QuietClient client;
    std::vector<FakeWidget*> rects;
    std::unique_ptr<kly::openvg::OpenVGSceneAbstractor> abstractor;
};

} // namespace

void abstractorOneAppearanceChange(benchmark::State& state)
{
    DrawnScene s;
    for (auto _ : state)
    {
        // One of the 999 rectangles is marked again in every round, because the frame that follows
        // takes up the change.
        s.abstractor->widgetPropertyChanged(s.rects[500], SceneConnectorImpl::RefFillColor);
        s.frame();
    }
}
BENCHMARK(abstractorOneAppearanceChange)->Unit(benchmark::kMicrosecond);

void abstractorFullWalk(benchmark::State& state)
{
    DrawnScene s;
    for (auto _ : state)
    {
        // Reporting the view as added again, though it is already known, is what makes the next
        // frame walk its whole subtree.
        s.abstractor->widgetAdded(&s.view);
        s.frame();
    }
}
BENCHMARK(abstractorFullWalk)->Unit(benchmark::kMicrosecond);

void evaluateTouchOverObjects(benchmark::State& state)
{
    DrawnScene s;
    // By the grid, this point lies in two rectangles: row 10 spans y 190 to 215, and columns 19
    // and 20 start at x 380 and 400, which gives numbers 419 and 420.
    for (auto _ : state)
        benchmark::DoNotOptimize(s.abstractor->evaluateTouch(401, 201));
}
BENCHMARK(evaluateTouchOverObjects)->Unit(benchmark::kMicrosecond);

void touchLoopOverRectangles(benchmark::State& state)
{
    DrawnScene s;
    std::vector<kly::openvg::KlyRect> rects;
    // The rectangles are copied out before the loop, so the timed part touches only a flat array
    // and not the abstractor.
    for (FakeWidget* w : s.rects)
    {
        kly::openvg::KlyRect r{};
        s.abstractor->getScreenRect(w, r);
        rects.push_back(r);
    }
    for (auto _ : state)
    {
        FakeWidget* best = nullptr;
        for (size_t i = 0; i < rects.size(); ++i)
        {
            kly::openvg::KlyRect const& r = rects[i];
            // Left and top edges are inside, right and bottom edges outside. There is no break: a
            // later match replaces an earlier one, so the later child wins (420 over 419) and all
            // 999 are tested in every round.
            if (r.x <= 401 && 401 < r.x + r.width && r.y <= 201 && 201 < r.y + r.height)
                best = s.rects[i];
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(touchLoopOverRectangles)->Unit(benchmark::kMicrosecond);
