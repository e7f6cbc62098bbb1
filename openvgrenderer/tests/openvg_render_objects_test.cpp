// Render objects and the render list over scenes of fake widgets processed by
// the real connector and abstractor, drawn with the vector graphics layer
// into a pbuffer: borders, rounded corners, fills, the layers' order, parked
// keys, touch ids and the touch scene; the image layout; the frame pacer;
// the profiling spans of evaluation and change handling.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "KlyCoreTimer.h"
#include "KlyFakeWidgetTree.h"
#include "KlyResourceAlloc.h"
#include "KlyOpenVGRenderer.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyRenderer.h"
#include "KvgTestScene.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "KlyOpenVGTrace.h"
#include "KlyTraceRecorder.h"
#include "openvg_fake_display.h"
#include "openvg_render_fixture.h"
#include "system/KlyManualClock.h"
#include "zorv/ZorvTrace.h"

using namespace kly::openvg;
using klytest::FakeWidget;
using namespace vgrendertest;

namespace {

TEST(OpenVGRenderObjects, BordersRoundedCornersAndFills)
{
    struct Case
    {
        char const* what;
        int32_t w, h, thickness, arcWidth, arcHeight;
        bool round;
        uint32_t fill;
        int32_t ring;  // the thickness drawn
        struct Probe
        {
            int32_t x, y;
            uint32_t rgba;
        } probes[4];
    } const cases[] = {
        // 30 on 40 x 100: clamped to 20, the ring covers the whole width.
        {"thick border", 40, 100, 30, 0, 0, false, kRed, 20, {{1, 1, kBlue}, {19, 50, kBlue}, {20, 50, kBlue}, {38, 98, kBlue}}},
        {"plain ring", 100, 60, 10, 0, 0, false, kRed, 10, {{5, 30, kBlue}, {50, 30, kRed}, {94, 55, kBlue}, {50, 9, kBlue}}},
        // Arc 500 on 100 wide: radius 25; the corner pixel stays empty.
        {"rounded", 100, 100, 0, 500, 500, true, kRed, 0, {{1, 1, 0}, {50, 50, kRed}, {50, 1, kRed}, {98, 98, 0}}},
        // A negative arc counts as 0: square corners.
        {"negative arc", 100, 100, 0, -20, -20, true, kRed, 0, {{1, 1, kRed}, {98, 98, kRed}, {50, 50, kRed}, {0, 50, kRed}}},
        // Alpha 0: nothing filled, the border still drawn.
        {"transparent fill", 100, 60, 10, 0, 0, false, 0xFF000000u, 10, {{5, 30, kBlue}, {50, 30, 0}, {94, 30, kBlue}, {50, 55, kBlue}}},
        {"rounded ring", 100, 60, 10, 40, 40, true, kGreen, 10, {{0, 0, 0}, {50, 5, kBlue}, {50, 30, kGreen}, {99, 59, 0}}},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        DrawnScene s;
        ASSERT_TRUE(s.gl.ready());
        FakeWidget& r = s.add(s.m.rectangle, 0, 0, k.w, k.h, k.fill);
        if (k.thickness != 0)
            s.border(r, k.thickness, kBlue);
        if (k.round)
            s.rounded(r, k.arcWidth, k.arcHeight);
        s.process();
        RectangleObject* o = static_cast<RectangleObject*>(s.list.findRenderObject(&r));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->ring(), k.ring);
        zorvtest::Image image = s.draw();
        for (Case::Probe const& p : k.probes)
            EXPECT_EQ(kvgtest::pixel(image, p.x, p.y), p.rgba) << p.x << "," << p.y;
        // Nothing outside the widget.
        EXPECT_EQ(kvgtest::pixel(image, 150, 80), 0u);
    }
}

// Each widget's coloration reaches its own drawing whatever the widgets
// before it set, in every frame (the first widget's is the last one's), also
// after a touch scene was drawn.
TEST(OpenVGRenderObjects, ColorationOfEachWidgetWhateverCameBefore)
{
    uint32_t const kWhite = 0xFFFFFFFFu, kNone = 0;
    struct Column
    {
        uint32_t coloration;  // 0: none
        uint32_t expected;
    } const columns[] = {
        {kGreen, kGreen}, {kGreen, kGreen}, {kNone, kWhite}, {kGreen, kGreen},
        {kBlue, kBlue},   {kNone, kWhite},  {0xFF0000FFu, kRed}, {kGreen, kGreen},
    };
    DrawnScene s;
    ASSERT_TRUE(s.gl.ready());
    int32_t x = 0;
    for (Column const& c : columns)
    {
        FakeWidget& r = s.add(s.m.rectangle, x, 0, 20, 20, kWhite);
        if (c.coloration != kNone)
        {
            klytest::FakeFeature& f = s.m.feature(r, "Coloration");
            f.props.booleans[s.m.featureProperty("Coloration", "colorationEnabled")] = true;
            f.props.colours[s.m.featureProperty("Coloration", "colorationColor")] = c.coloration;
        }
        x += 25;
    }
    s.process();
    for (int frame = 0; frame < 2; ++frame)
    {
        zorvtest::Image image = s.draw();
        for (size_t i = 0; i < sizeof columns / sizeof columns[0]; ++i)
            EXPECT_EQ(kvgtest::pixel(image, static_cast<int32_t>(i) * 25 + 10, 10), columns[i].expected)
                << "frame " << frame << ", widget " << i;
        s.list.drawTouchScene();
    }
}

// Gradient ramps: N = min(offsets, colours) stops built from the first N
// entries (offsets clamped to [0, 1]), cut to the layer's 32 with a Warning;
// the spread mode decides what lies past the gradient's end. Probed on a
// 100 x 50 rectangle: red ramps with blue stops from `blueFrom` on. (The
// tile modes of fill patterns need an image: the content tests.)
TEST(OpenVGRenderObjects, GradientStopsAndSpreadModes)
{
    struct Case
    {
        char const* what;
        bool radial;
        uint32_t offsets, colours, blueFrom;
        float lastOffset;  // the last offset as written
        float end;         // linear: end x (start 0); radial: radius (centre 50,25)
        int32_t spread;
        uint32_t stops;  // N built
        bool cut;        // the Warning trace
        uint32_t lastStopColour;
        struct Probe
        {
            int32_t x, y;
            int32_t redAtLeast, redAtMost;
        } probes[2];
    } const cases[] = {
        // 20 stops, the last one blue at 1.0: all 20 reach the paint.
        {"20 stops", false, 20, 20, 19, 1.0f, 100, 0, 20, false, kBlue, {{1, 25, 250, 255}, {99, 25, 0, 80}}},
        // 40 stops: the first 32 are kept, stop 31 is the last (blue).
        {"40 stops cut to 32", false, 40, 40, 31, 1.0f, 100, 0, 32, true, kBlue, {{1, 25, 250, 255}, {99, 25, 0, 5}}},
        // 3 offsets, 2 colours: 2 stops; the offset 1.5 becomes 1.0.
        {"N = min, offset 1.5", false, 3, 2, 1, 1.5f, 100, 0, 2, false, kBlue, {{1, 25, 240, 255}, {99, 25, 0, 15}}},
        // The gradient ends at x 50; x 90 lies at t 1.8.
        {"pad", false, 2, 2, 1, 1.0f, 50, 0, 2, false, kBlue, {{90, 25, 0, 5}, {1, 25, 240, 255}}},
        {"repeat", false, 2, 2, 1, 1.0f, 50, 1, 2, false, kBlue, {{90, 25, 30, 75}, {1, 25, 240, 255}}},
        {"reflect", false, 2, 2, 1, 1.0f, 50, 2, 2, false, kBlue, {{90, 25, 180, 225}, {1, 25, 240, 255}}},
        // Radial, radius 25: red at the centre, blue at the rim, padded past it.
        {"radial 20 stops", true, 20, 20, 19, 1.0f, 25, 0, 20, false, kBlue, {{50, 25, 250, 255}, {95, 25, 0, 5}}},
        {"radial 40 stops", true, 40, 40, 31, 1.0f, 25, 0, 32, true, kBlue, {{50, 25, 250, 255}, {95, 25, 0, 5}}},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        DrawnScene s;
        ASSERT_TRUE(s.gl.ready());
        FakeWidget& r = s.add(s.m.rectangle, 0, 0, 100, 50);
        char const* feature = k.radial ? "RadialFillGradientFeature" : "LinearFillGradientFeature";
        klytest::FakeFeature& f = s.m.feature(r, feature);
        auto p = [&](char const* n) { return s.m.featureProperty(feature, n); };
        if (k.radial)
        {
            f.props.floats[p("fillGradientCenterX")] = 50;
            f.props.floats[p("fillGradientCenterY")] = 25;
            f.props.floats[p("fillGradientFocusX")] = 50;
            f.props.floats[p("fillGradientFocusY")] = 25;
            f.props.floats[p("fillGradientRadius")] = k.end;
        }
        else
        {
            f.props.floats[p("fillGradientEndX")] = k.end;
        }
        f.props.numbers[p("fillGradientSpreadMode")] = k.spread;
        std::vector<float>& offsets = f.props.floatLists[p("fillGradientRamp")];
        std::vector<int32_t>& colours = f.props.lists[p("fillGradientColors")];
        for (uint32_t i = 0; i < k.offsets; ++i)
            offsets.push_back(i + 1 == k.offsets ? k.lastOffset : float(i) / float(k.offsets - 1));
        for (uint32_t i = 0; i < k.colours; ++i)
            colours.push_back(static_cast<int32_t>(i < k.blueFrom ? kRed : kBlue));
        klytest::TraceRecorder traces({&rendererTrace()}, kly::tracing::TraceLevelWarning);
        s.process();
        RectangleObject* o = static_cast<RectangleObject*>(s.list.findRenderObject(&r));
        ASSERT_NE(o, nullptr);
        FillPaint const& fill = o->fill();
        EXPECT_EQ(fill.kind, k.radial ? FillPaint::kRadial : FillPaint::kLinear);
        EXPECT_FALSE(fill.isEmpty());
        ASSERT_EQ(fill.stopCount, k.stops);
        // The last stop built: its offset (clamped) and its colour.
        float const* last = &fill.stops[(k.stops - 1) * 5];
        float const expectedOffset = k.stops == k.offsets ? (k.lastOffset > 1 ? 1.0f : k.lastOffset)
                                                          : float(k.stops - 1) / float(k.offsets - 1);
        EXPECT_FLOAT_EQ(last[0], expectedOffset);
        EXPECT_FLOAT_EQ(last[1], float(k.lastStopColour >> 24) / 255);
        EXPECT_FLOAT_EQ(last[3], float((k.lastStopColour >> 8) & 0xFF) / 255);
        std::vector<std::string> warnings;
        for (auto const& l : traces.lines())
            if (l.level == kly::tracing::TraceLevelWarning)
                warnings.push_back(l.text);
        std::vector<std::string> const expected =
            k.cut ? std::vector<std::string>{"[FillPaint::evaluate] Colour ramp of 40 stops cut to 32"}
                  : std::vector<std::string>{};
        EXPECT_EQ(warnings, expected);
        zorvtest::Image image = s.draw();
        for (Case::Probe const& q : k.probes)
        {
            int32_t red = static_cast<int32_t>(kvgtest::pixel(image, q.x, q.y) >> 24);
            EXPECT_GE(red, q.redAtLeast) << q.x << "," << q.y;
            EXPECT_LE(red, q.redAtMost) << q.x << "," << q.y;
        }
    }
}

// A ramp without offsets has no stops: no paint, the fill is empty.
TEST(OpenVGRenderObjects, GradientWithoutStopsIsEmpty)
{
    DrawnScene s;
    FakeWidget& r = s.add(s.m.rectangle, 0, 0, 100, 50);
    klytest::FakeFeature& f = s.m.feature(r, "LinearFillGradientFeature");
    auto p = [&](char const* n) { return s.m.featureProperty("LinearFillGradientFeature", n); };
    f.props.floats[p("fillGradientEndX")] = 100;
    f.props.floatLists[p("fillGradientRamp")] = {};
    f.props.lists[p("fillGradientColors")] = {static_cast<int32_t>(kRed)};
    s.process();
    RectangleObject* o = static_cast<RectangleObject*>(s.list.findRenderObject(&r));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->fill().kind, FillPaint::kLinear);
    EXPECT_EQ(o->fill().stopCount, 0u);
    EXPECT_TRUE(o->fill().isEmpty());
}

// Records what the list makes and deletes.
class RecordingFactory : public RenderObjectFactory
{
public:
    struct Object : RenderObject
    {
        Object(RecordingFactory& f, KlyWidgetModel* w) : factory(f), widget(w) {}
        ~Object() override { factory.deleted.push_back(widget); }
        void evaluate() override { ++evaluations; }
        void draw() override { factory.drawn.push_back(widget); }
        void drawForTouch(uint32_t) override {}
        bool isAbstract() const override { return false; }
        bool needsTouchScene() override { return false; }
        RecordingFactory& factory;
        KlyWidgetModel* widget;
        int evaluations = 0;
    };
    RenderObject* create(KlyWidgetModel* widget) override
    {
        if (refuse.count(widget) != 0)
            return nullptr;
        made.push_back(widget);
        return klyres::create<Object>(*this, widget);
    }
    std::vector<KlyWidgetModel*> made, deleted, drawn;
    std::map<KlyWidgetModel*, bool> refuse;
};

TEST(OpenVGRenderList, ParkedKeysReorderAndRemoval)
{
    RecordingFactory factory;
    DrawnScene s(&factory);
    factory.refuse[&s.view] = true;
    FakeWidget& a = s.add(s.m.rectangle, 0, 0, 10, 10);
    FakeWidget& b = s.add(s.m.rectangle, 20, 0, 10, 10);
    s.process();
    ASSERT_EQ(factory.made.size(), 2u);
    uint16_t ka = 0, kb = 0;
    ASSERT_TRUE(s.abstractor->getDrawOrder(&a, ka));
    ASSERT_TRUE(s.abstractor->getDrawOrder(&b, kb));
    EXPECT_LT(ka, kb);
    s.draw();
    EXPECT_EQ(factory.drawn, (std::vector<KlyWidgetModel*>{&a, &b}));

    // A reorder keeps the object itself (none made, none deleted) and marks
    // the list changed.
    RenderObject* kept = s.list.findRenderObject(&b);
    ASSERT_NE(kept, nullptr);
    s.list.setChanged(false);
    s.list.objectReordered(&b);
    EXPECT_EQ(s.list.findRenderObject(&b), kept);
    EXPECT_TRUE(s.list.changed());
    EXPECT_EQ(factory.made.size(), 2u);
    EXPECT_TRUE(factory.deleted.empty());
    // Removing a widget that was never drawn clears the changed flag.
    FakeWidget stranger(s.m.rectangle);
    s.list.setChanged(true);
    s.list.objectRemoved(&stranger);
    EXPECT_FALSE(s.list.changed());
    // Removing a drawn widget deletes its object and frees its touch id.
    uint32_t id = s.list.touchId(&a);
    EXPECT_NE(id, 0u);
    s.list.objectRemoved(&a);
    EXPECT_TRUE(s.list.changed());
    EXPECT_EQ(factory.deleted, (std::vector<KlyWidgetModel*>{&a}));
    EXPECT_EQ(s.list.touchWidget(id), nullptr);
    EXPECT_EQ(s.list.touchId(&a), 0u);
    // A widget no factory branch takes gets no touch id.
    FakeWidget& c = s.add(s.m.rectangle, 40, 0, 10, 10);
    factory.refuse[&c] = true;
    s.process();
    EXPECT_EQ(s.list.touchId(&c), 0u);
    EXPECT_EQ(s.list.findRenderObject(&c), nullptr);
}

// Two widgets on one key: b and a swap places in the view, and b's reorder
// reaches the list first, under the key a still holds. a is parked (kept,
// not drawn) until its own reorder brings it back under its new key.
TEST(OpenVGRenderList, SameKeyParksAndComesBack)
{
    RecordingFactory factory;
    DrawnScene s(&factory);
    factory.refuse[&s.view] = true;
    FakeWidget& a = s.add(s.m.rectangle, 0, 0, 10, 10);
    FakeWidget& b = s.add(s.m.rectangle, 20, 0, 10, 10);
    s.process();
    uint16_t ka = 0, kb = 0;
    ASSERT_TRUE(s.abstractor->getDrawOrder(&a, ka));
    ASSERT_TRUE(s.abstractor->getDrawOrder(&b, kb));
    int32_t layer = 0;
    ASSERT_TRUE(s.abstractor->getLayer(&a, layer));
    RenderObject* objectA = s.list.findRenderObject(&a);
    RenderObject* objectB = s.list.findRenderObject(&b);
    ASSERT_NE(objectA, nullptr);
    // The swap: a leaves the view and comes back last. The abstractor
    // renumbers without telling the list.
    s.view.removeChild(nullptr, 0);
    s.view.addChild(nullptr, &a);
    s.abstractor->widgetsReordered(&s.view);
    KlyRect dirty{};
    s.abstractor->processChangedWidgets(dirty, nullptr, false);
    uint16_t na = 0, nb = 0;
    ASSERT_TRUE(s.abstractor->getDrawOrder(&a, na));
    ASSERT_TRUE(s.abstractor->getDrawOrder(&b, nb));
    ASSERT_EQ(nb, ka) << "b now has a's key";
    ASSERT_EQ(na, kb);
    KlyRenderer& list = s.list;
    list.objectReordered(&b);
    // One key, two widgets: b active under it, a parked under it.
    ASSERT_EQ(list.active(layer).size(), 1u);
    ASSERT_EQ(list.parked(layer).size(), 1u);
    EXPECT_EQ(list.active(layer)[0].key, ka);
    EXPECT_EQ(list.parked(layer)[0].key, ka);
    EXPECT_EQ(list.parked(layer)[0].entry->widget, &a);
    factory.drawn.clear();
    s.draw();
    EXPECT_EQ(factory.drawn, (std::vector<KlyWidgetModel*>{&b}));
    // a's reorder: back, under its new key, the same object.
    list.objectReordered(&a);
    EXPECT_EQ(list.active(layer).size(), 2u);
    EXPECT_TRUE(list.parked(layer).empty());
    EXPECT_EQ(list.findRenderObject(&a), objectA);
    EXPECT_EQ(list.findRenderObject(&b), objectB);
    EXPECT_EQ(factory.made.size(), 2u);
    EXPECT_TRUE(factory.deleted.empty());
    factory.drawn.clear();
    s.draw();
    EXPECT_EQ(factory.drawn, (std::vector<KlyWidgetModel*>{&b, &a}));
}

// Touch ids: a widget asking again keeps its id without using up another;
// at 65534 ids in use every further ask is refused with the Error trace on
// KLY_Renderer (the ids given stay); a freed id is found again by wrapping
// past the limit, skipping ids still in use.
TEST(OpenVGRenderList, TouchIdsRunOutAndAreReused)
{
    RecordingFactory factory;
    DrawnScene s(&factory);
    factory.refuse[&s.view] = true;
    FakeWidget& a = s.add(s.m.rectangle, 0, 0, 10, 10);
    FakeWidget& b = s.add(s.m.rectangle, 20, 0, 10, 10);
    s.process();
    ASSERT_EQ(s.list.touchId(&a), 1u);
    ASSERT_EQ(s.list.touchId(&b), 2u);
    std::vector<FakeWidget> widgets;
    uint32_t const more = KlyRenderer::kTouchIdLimit - 2;  // ids 3 .. 65534
    widgets.reserve(more + 1);
    for (uint32_t i = 0; i <= more; ++i)
        widgets.emplace_back(s.m.rectangle);
    ASSERT_TRUE(s.list.insertTouchedWidget(&widgets[0]));
    ASSERT_TRUE(s.list.insertTouchedWidget(&widgets[0]));
    EXPECT_EQ(s.list.touchId(&widgets[0]), 3u) << "kept";
    for (uint32_t i = 1; i < more; ++i)
        ASSERT_TRUE(s.list.insertTouchedWidget(&widgets[i]));
    EXPECT_EQ(s.list.touchId(&widgets[1]), 4u) << "the second ask used no id";
    EXPECT_EQ(s.list.touchId(&widgets[more - 1]), 65534u);
    EXPECT_EQ(s.list.touchIdsInUse(), KlyRenderer::kTouchIdLimit);
    {
        klytest::TraceRecorder traces({&KLY_Renderer});
        EXPECT_FALSE(s.list.insertTouchedWidget(&widgets[more]));
        EXPECT_FALSE(s.list.insertTouchedWidget(&widgets[0]));
        ASSERT_EQ(traces.lines().size(), 2u);
        for (auto const& l : traces.lines())
        {
            EXPECT_EQ(l.channel, "KLY_Renderer");
            EXPECT_EQ(l.level, kly::tracing::TraceLevelError);
            EXPECT_EQ(l.text, "[KlyRenderer::insertTouchedWidget] Too many widgets for touch evaluation!");
        }
    }
    EXPECT_EQ(s.list.touchId(&widgets[more]), 0u);
    EXPECT_EQ(s.list.touchId(&widgets[0]), 3u) << "a refusal takes no id away";
    // b's object goes: id 2 is free; the counter wraps past 65534 and skips
    // a's id 1.
    s.list.objectRemoved(&b);
    EXPECT_EQ(s.list.touchWidget(2), nullptr);
    EXPECT_TRUE(s.list.insertTouchedWidget(&widgets[more]));
    EXPECT_EQ(s.list.touchId(&widgets[more]), 2u);
    EXPECT_EQ(s.list.touchWidget(2), &widgets[more]);
    EXPECT_EQ(s.list.touchWidget(1), &a);
}

TEST(OpenVGRenderList, TouchSceneAnswersTheWidgetUnderThePixel)
{
    DrawnScene s;
    FakeWidget& a = s.add(s.m.rectangle, 10, 10, 50, 50);
    FakeWidget& b = s.add(s.m.rectangle, 100, 0, 50, 100);
    s.process();
    ASSERT_NE(s.list.touchId(&a), 0u);
    EXPECT_TRUE(s.list.dirty());
    s.list.drawTouchScene();
    EXPECT_FALSE(s.list.dirty());
    struct Case
    {
        uint16_t x, y;
        KlyWidgetModel* expected;
    } const cases[] = {{20, 20, &a}, {59, 59, &a}, {60, 60, nullptr}, {120, 0, &b}, {120, 99, &b}, {5, 5, nullptr}};
    for (Case const& k : cases)
    {
        uint32_t pixel = 0;
        s.vg.vgReadPixels(&pixel, 4, VG_sARGB_8888, k.x, 100 - 1 - k.y, 1, 1);
        EXPECT_EQ(s.list.touchWidget(pixel & 0xFFFFu), k.expected) << k.x << "," << k.y;
    }
}

TEST(OpenVGImageLayout, ScaleModesAndAlignment)
{
    struct Case
    {
        char const* what;
        int32_t mode, h, v;
        uint32_t iw, ih;
        int32_t w, hh;
        ImageObject::Layout expected;
        int32_t dw, dh;
    } const cases[] = {
        {"wider, centred", 0, 1, 1, 200, 100, 100, 100, {1, 1, 0, 0, 50, 0}, 100, 100},
        {"wider, right", 0, 2, 1, 200, 100, 100, 100, {1, 1, 0, 0, 100, 0}, 100, 100},
        {"keep aspect", 2, 1, 0, 200, 100, 100, 100, {0.5f, 0.5f, 0, 25, 0, 0}, 200, 100},
        {"smaller, right bottom", 0, 2, 2, 50, 50, 100, 100, {1, 1, 50, 50, 0, 0}, 50, 50},
        {"smaller, left top", 0, 0, 1, 50, 50, 100, 100, {1, 1, 0, 0, 0, 0}, 50, 50},
        {"stretch", 1, 0, 0, 50, 25, 100, 100, {2, 4, 0, 0, 0, 0}, 50, 25},
        // Keep aspect compares with the scaled size: never a source offset.
        {"keep aspect taller", 2, 2, 2, 100, 400, 100, 100, {0.25f, 0.25f, 75, 0, 0, 0}, 100, 400},
        {"no image", 0, 1, 1, 0, 0, 100, 100, {1, 1, 0, 0, 0, 0}, 0, 0},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        ImageObject::Layout l = ImageObject::layout(k.mode, k.h, k.v, k.iw, k.ih, k.w, k.hh);
        EXPECT_FLOAT_EQ(l.scaleX, k.expected.scaleX);
        EXPECT_FLOAT_EQ(l.scaleY, k.expected.scaleY);
        EXPECT_FLOAT_EQ(l.destX, k.expected.destX);
        EXPECT_FLOAT_EQ(l.destY, k.expected.destY);
        EXPECT_FLOAT_EQ(l.sourceX, k.expected.sourceX);
        EXPECT_FLOAT_EQ(l.sourceY, k.expected.sourceY);
        int32_t dw = 0, dh = 0;
        ImageObject::drawnSize(k.mode, l, k.iw, k.ih, k.w, k.hh, dw, dh);
        EXPECT_EQ(dw, k.dw);
        EXPECT_EQ(dh, k.dh);
    }
}

// A timer that runs its callbacks when told.
class FakeTimer : public KlyCoreTimer
{
public:
    uint32_t createTimer(uint32_t timeoutMs, KlyFunctor0<void> const& callback) override
    {
        pending[++last] = {timeoutMs, callback};
        return last;
    }
    uint32_t createPeriodicTimer(uint32_t, KlyFunctor0<void> const&) override { return 0; }
    void createTimerEvent(uint32_t, KlyEventHandle const&) override {}
    void cancelTimerEvents(uint32_t, uint32_t) override {}
    void cancelTimer(uint32_t& cookie) override
    {
        pending.erase(cookie);
        ++cancelled;
        cookie = 0;
    }
    bool isTimerPending(uint32_t cookie) override { return pending.count(cookie) != 0; }
    void executeTimeouts() override {}
    void setRoundFinishedHook(KlyFunctor0<void> const&) override {}
    void fireAll()
    {
        auto copy = pending;
        pending.clear();
        for (auto& p : copy)
            p.second.second();
    }
    std::map<uint32_t, std::pair<uint32_t, KlyFunctor0<void>>> pending;
    uint32_t last = 0;
    int cancelled = 0;
};

TEST(OpenVGFramePacer, MaxFpsOnTheCoreTimer)
{
    KlyManualClock clock;
    std::vector<unsigned> runs;
    auto task = KlyFunctor0<void>::fromCallable([&]() { runs.push_back(KlyTime::getCurrentTime()); });
    {
        // 0: at once, always.
        FakeTimer timer;
        FramePacer p(0, &timer, task);
        p.run();
        p.run();
        EXPECT_EQ(runs.size(), 2u);
        EXPECT_TRUE(timer.pending.empty());
    }
    runs.clear();
    {
        // 20 fps: t 0 runs, t 10 schedules +40, t 20 dropped, fires at 50.
        FakeTimer timer;
        FramePacer p(20, &timer, task);
        EXPECT_EQ(p.period(), 50u);
        p.run();
        clock.advanceMs(10);
        p.run();
        ASSERT_EQ(timer.pending.size(), 1u);
        EXPECT_EQ(timer.pending.begin()->second.first, 40u);
        clock.advanceMs(10);
        p.run();
        EXPECT_EQ(timer.pending.size(), 1u);
        clock.advanceMs(30);
        timer.fireAll();
        EXPECT_EQ(runs, (std::vector<unsigned>{0, 50}));
        EXPECT_FALSE(p.scheduled());
        // Shutdown cancels a scheduled run.
        clock.advanceMs(10);
        p.run();
        EXPECT_TRUE(p.scheduled());
        p.cancel();
        EXPECT_TRUE(timer.pending.empty());
        EXPECT_EQ(timer.cancelled, 1);
    }
    runs.clear();
    {
        // Without a timer: at once.
        FramePacer p(20, nullptr, task);
        p.run();
        p.run();
        EXPECT_EQ(runs.size(), 2u);
    }
}

} // namespace

namespace {

// Rectangles that ask for the touch scene, as labels do.
class PreciseRectangles : public RenderObjectFactory
{
public:
    PreciseRectangles(DrawnScene*& scene) : m_scene(scene) {}
    struct Object : RectangleObject
    {
        using RectangleObject::RectangleObject;
        bool needsTouchScene() override { return true; }
    };
    RenderObject* create(KlyWidgetModel* widget) override
    {
        SceneConnectorImpl& c = m_scene->connector;
        if (!c.isRectangle(widget))
            return nullptr;
        kly::UniquePtr<KlyRectangleAccessor> r;
        kly::UniquePtr<KlyBorderAccessor> b;
        kly::UniquePtr<KlyFillAccessor> f;
        kly::UniquePtr<KlyRoundedAccessor> o;
        c.createRectangleAccessor(r);
        c.createBorderAccessor(b, widget);
        c.createFillAccessor(f, widget);
        c.createRoundedAccessor(o, widget);
        return klyres::create<Object>(m_scene->context, widget, m_scene->abstractor.get(), std::move(r), std::move(b),
                                      std::move(f), std::move(o));
    }

private:
    DrawnScene*& m_scene;
};

TEST(OpenVGTouchEvaluator, TouchSceneInItsOwnPbuffer)
{
    DrawnScene* scene = nullptr;
    PreciseRectangles factory(scene);
    DrawnScene s(&factory);
    scene = &s;
    vgdisplaytest::FakeDisplay display;
    EGLCommands egl(linkedVgApi());
    KlySurfaceFactory surfaces;
    KlySurfaceDescription d;
    uintptr_t window = kvgCreateMemoryWindow(200, 100);
    KlyEGLSurfaceImpl* surface = surfaces.createSurface(d, &display, egl, static_cast<EGLNativeWindowType>(window));
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(surface->initialised());
    {
        FakeWidget& below = s.add(s.m.rectangle, 0, 0, 200, 100, kBlue);
        FakeWidget& above = s.add(s.m.rectangle, 50, 0, 50, 100, kRed);
        // The label-like widget asks for the precise test.
        klytest::FakeFeature& touched = s.m.feature(above, "StateTouched");
        touched.props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 1;
        s.process();
        int32_t behaviour = -1;
        EXPECT_TRUE(s.abstractor->getTouchBehavior(&above, behaviour));
        EXPECT_EQ(behaviour, 1);
        EXPECT_TRUE(s.list.needsTouchScene(&above));
        TouchEvaluator touch(s.list, s.vg, egl, surfaces, surface);
        struct Case
        {
            uint16_t x, y;
            KlyWidgetModel* found;
            KlyWidgetModel* expected;
        } const cases[] = {
            {60, 0, &above, &above},     // the top row
            {60, 99, &above, &above},    // the bottom row
            {20, 50, &above, &below},    // the abstractor was wrong: the pixel says below
            {150, 50, &below, &below},   // bounds widget: no touch scene needed
            {200, 50, &above, nullptr},  // outside the scene
        };
        for (Case const& k : cases)
            EXPECT_EQ(touch.evaluate(k.x, k.y, k.found), k.expected) << k.x << "," << k.y;
        // Unchanged scene: drawn once for all touches.
        EXPECT_EQ(touch.drawings(), 1u);
        // Without touch behaviour 1: the abstractor's answer, no drawing.
        touched.props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 0;
        s.abstractor->featurePropertyChanged(&above, 0);
        s.process();
        EXPECT_EQ(touch.evaluate(20, 50, &above), &above);
        s.list.clear();
    }
    surfaces.destroySurface(surface);
    kvgDestroyMemoryWindow(window);
}

} // namespace

namespace {

// The layer's table whose eglMakeCurrent fails, while told to, for every
// surface but the window's.
struct FailingPbuffer
{
    static bool failing;
    static EGLSurface window;
    static VgApi table()
    {
        VgApi api = linkedVgApi();
        api.eglMakeCurrent = [](EGLDisplay d, EGLSurface draw, EGLSurface read, EGLContext c) -> EGLBoolean {
            if (failing && draw != window)
                return EGL_FALSE;
            return kvgEglMakeCurrent(d, draw, read, c);
        };
        return api;
    }
};
bool FailingPbuffer::failing = false;
EGLSurface FailingPbuffer::window = EGL_NO_SURFACE;

// A touch surface that cannot be made current has nothing to read: the
// abstractor's widget is the answer, no touch scene is drawn into whatever
// surface happens to be current.
TEST(OpenVGTouchEvaluator, FailedPbufferMakeCurrentAnswersTheAbstractorsWidget)
{
    DrawnScene* scene = nullptr;
    PreciseRectangles factory(scene);
    DrawnScene s(&factory);
    scene = &s;
    vgdisplaytest::FakeDisplay display;
    VgApi const api = FailingPbuffer::table();
    EGLCommands egl(api);
    KlySurfaceFactory surfaces;
    KlySurfaceDescription d;
    uintptr_t window = kvgCreateMemoryWindow(200, 100);
    KlyEGLSurfaceImpl* surface = surfaces.createSurface(d, &display, egl, static_cast<EGLNativeWindowType>(window));
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(surface->initialised());
    FailingPbuffer::window = surface->eglSurface();
    {
        FakeWidget& below = s.add(s.m.rectangle, 0, 0, 200, 100, kBlue);
        FakeWidget& above = s.add(s.m.rectangle, 50, 0, 50, 100, kRed);
        klytest::FakeFeature& touched = s.m.feature(above, "StateTouched");
        touched.props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 1;
        s.process();
        TouchEvaluator touch(s.list, s.vg, egl, surfaces, surface);
        // Working: the pixel says below.
        EXPECT_EQ(touch.evaluate(20, 50, &above), &below);
        EXPECT_EQ(touch.drawings(), 1u);
        // A change makes the touch scene dirty; the pbuffer fails.
        s.list.objectChanged(&above);
        ASSERT_TRUE(s.list.dirty());
        FailingPbuffer::failing = true;
        EXPECT_EQ(touch.evaluate(20, 50, &above), &above);
        EXPECT_EQ(touch.evaluate(120, 50, &below), &below);
        EXPECT_EQ(touch.drawings(), 1u);
        // Working again: the scene is drawn and read.
        FailingPbuffer::failing = false;
        EXPECT_EQ(touch.evaluate(20, 50, &above), &below);
        EXPECT_EQ(touch.drawings(), 2u);
        s.list.clear();
    }
    FailingPbuffer::failing = false;
    surfaces.destroySurface(surface);
    kvgDestroyMemoryWindow(window);
}

} // namespace

namespace {

TEST(OpenVGRenderObjects, LabelWithoutFontAndItsTouchHint)
{
    DrawnScene s;
    FakeWidget& label = s.add(s.m.label, 10, 10, 100, 30);
    label.props.strings[s.m.widgetProperty(s.m.label, "text")] = "Kly OpenVG";
    s.process();
    LabelObject* l = static_cast<LabelObject*>(s.list.findRenderObject(&label));
    ASSERT_NE(l, nullptr);
    // No font resource: an empty text, nothing drawn, no scissor of its own.
    EXPECT_EQ(l->textWidth, 0);
    zorvtest::Image drawn = s.draw();
    EXPECT_EQ(kvgtest::pixel(drawn, 20, 20), 0u);
    EXPECT_FALSE(l->scissored);
    klytest::TraceRecorder traces({&rendererTrace()});
    EXPECT_TRUE(l->needsTouchScene());
    ASSERT_EQ(traces.lines().size(), 1u);
    EXPECT_EQ(0u, traces.lines()[0].text.find("Touch hint: Label widget present on the touched pixel leading to usage "
                                              "of off-screen touch scene: "));
}

} // namespace

namespace {

// The profiling records of the render objects and the render list as nested
// spans: "Name(" for a start, ")" for its stop; a stop of another channel than
// the innermost open one is marked "!".
std::string spans(klytest::TraceRecorder const& trace)
{
    std::string const prefix = "KLYPRF_OpenVGRenderer_";
    std::string out;
    std::vector<std::string> open;
    for (auto const& l : trace.lines())
    {
        EXPECT_EQ(l.level, kly::tracing::TraceLevelProfiling);
        std::string name = l.channel.substr(prefix.size());
        if (l.text == "profile 1")
        {
            out += name + "(";
            open.push_back(name);
        }
        else
        {
            out += open.empty() || open.back() != name ? "!)" : ")";
            if (!open.empty())
                open.pop_back();
        }
    }
    return out + std::string(open.size(), '?');
}

} // namespace

TEST(OpenVGRenderProfile, ObjectsAndListOperationsAreSpanned)
{
    std::string const rectangle =
        "Evaluate_RectangleWidget(Evaluate_BorderedWidget(Evaluate_VisualWidget())Evaluate_Filling())";
    struct Case
    {
        char const* what;
        int kind;  // 0 rectangle, 1 label, 2 image
        int operation;  // 0 added again after a removal, 1 changed, 2 reordered, 3 removed
        std::string expected;
    } const cases[] = {
        {"rectangle added", 0, 0,
         "ObjectAdded(ObjectChanged(ObjectChanged_NotPresent(InsertObject(ChangeObject(" + rectangle + ")))))"},
        {"rectangle changed", 0, 1, "ObjectChanged(ObjectChanged_AlreadyPresent(ChangeObject(" + rectangle + ")))"},
        {"label changed", 1, 1,
         "ObjectChanged(ObjectChanged_AlreadyPresent(ChangeObject(Evaluate_LabelWidget(Evaluate_BorderedWidget("
         "Evaluate_VisualWidget())Evaluate_Filling()))))"},
        {"image changed", 2, 1,
         "ObjectChanged(ObjectChanged_AlreadyPresent(ChangeObject(Evaluate_ImageWidget(Evaluate_BorderedWidget("
         "Evaluate_VisualWidget())Evaluate_Filling()))))"},
        {"image reordered", 2, 2, "ObjectReordered()"},
        {"label removed", 1, 3, "ObjectRemoved()"},
    };
    std::vector<kly::tracing::TraceChannel*> channels;
    for (unsigned i = 0; i < RenderProfileCount; ++i)
        channels.push_back(&renderProfile(i));
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        DrawnScene s;
        uint16_t const cls = k.kind == 0 ? s.m.rectangle : (k.kind == 1 ? s.m.label : s.m.image);
        FakeWidget& w = s.add(cls, 0, 0, 20, 20);
        if (k.kind == 1)
        {
            w.props.strings[s.m.widgetProperty(cls, "text")] = "Kly";
            w.props.colours[s.m.widgetProperty(cls, "textColor")] = kRed;
        }
        if (k.kind == 2)
            s.border(w, 2, kBlue);  // drawn without an image
        s.process();
        ASSERT_NE(s.list.findRenderObject(&w), nullptr);
        if (k.operation == 0)
            s.list.objectRemoved(&w);
        klytest::TraceRecorder trace(channels, kly::tracing::TraceLevelProfiling);
        switch (k.operation)
        {
        case 0: s.list.objectAdded(&w); break;
        case 1: s.list.objectChanged(&w); break;
        case 2: s.list.objectReordered(&w); break;
        default: s.list.objectRemoved(&w); break;
        }
        EXPECT_EQ(spans(trace), k.expected);
    }
}
