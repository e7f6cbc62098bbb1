// The property readers and the frame walk over widget trees built by the
// view factory from real view files: render types, inherited values,
// transforms, clips, labels, names, the draw order counter and the cache
// lifetime.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "KlyFakeTypeManager.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "ZorvTestAllocator.h"
#include "property_test_support.h"
#include "view_test_support.h"
#include "zorv/LabelProcessor.h"
#include "zorv/TouchResolver.h"
#include "zorv/WidgetCacheContainer.h"
#include "zorv/ZorvTrace.h"

using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using zorv::ClipRect;
using zorv::Color4;
using zorv::Matrix4;
using zorv::WidgetCache;
using zorv::WidgetCacheContainer;
using zorv::WidgetTable;
using scripttest::ReportCapture;

namespace {

typedef ViewStreamBuilder S;
// Stands for "no base class" when a class is added to a file. The reader reports the same value,
// 0xFFFF, for a name it cannot resolve.
uint16_t const None = 0xFFFF;

// Classes in preorder; inherited properties come first.
enum
{
    // The values double as class indices in the view file and as indices into kClassSlots, so this
    // list, that table and the addClass calls in fullFile must stay in the same order.
    AbstractWidget,
    Visual,
    ViewManager,
    VisualScene,
    View,
    Rectangle,
    Image,
    Label,
    Container,
    Model,
    Instantiator,
    Gadget
};
// Property indices.
enum : uint16_t
{
    // Index 0 comes from KlyAbstractWidget and 1 to 5 from KlyAbstractVisualWidget, so an own
    // property n of a visual class sits at POwn0 + n. The label's font, its fifth own property, is
    // POwn0 + 4 = 10.
    PName = 0,
    PVisible,
    PWidth,
    PHeight,
    PX,
    PY,
    POwn0 // first own property of a class
};
// Feature class indices, in the order they are added to the file.
enum : uint16_t
{
    // The order must match the addFeature calls in fullFile and the entries of kFeatureSlots; a
    // feature inserted in only one of the three shifts all the later ones.
    FRotation,
    FTranslation,
    FScaling,
    FShearing,
    FPivot,
    FColoration,
    FStateTouched,
    FModelExtension,
    FViewPort,
    FTextTruncation,
    FMultiLine,
    FScaleMode,
    FBorder
};
// Number of properties of each feature, indexed by the enum above. Shearing has 7: the enabled
// switch and six factors.
uint16_t const kFeatureSlots[] = {4, 4, 4, 7, 3, 2, 2, 3, 2, 2, 2, 1, 3};
// Inherited plus own properties of each class. Label has 6 + 5 = 11, while Gadget derives straight
// from KlyAbstractWidget and has only the name.
uint16_t const kClassSlots[] = {1, 6, 6, 6, 6, 7, 9, 11, 7, 7, 6, 1};

// Builds a property whose body is the 32-bit value with its lowest byte first: 0xFF000080 is
// stored as 80 00 00 FF. The colour, float and font helpers differ only in the type code they
// pass.
S::Property u32(uint16_t index, unsigned type, uint32_t value)
{
    S::Property p{index, S::header(1, type), {}};
    for (int i = 0; i < 4; ++i)
        p.body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return p;
}
// Takes red in the highest byte and alpha in the lowest. 0x336699FF has green 0x66, which the walk
// reads as 102 / 255 = 0.4.
S::Property color(uint16_t index, uint32_t rgba)
{
    return u32(index, 28, rgba);
}
// Copies the bit pattern of the float instead of converting its value, so that the stream holds
// the IEEE representation.
S::Property real(uint16_t index, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(index, 9, bits);
}
S::Property font(uint16_t index, uint32_t id)
{
    return u32(index, 37, id);
}

// A widget opened with its placement (visible unless told otherwise).
S& widget(S& s, uint16_t cls, int x, int y, int w, int h, bool visible = true)
{
    // The widget stays open on return, so features and children can follow; the caller closes it
    // with gotoParent. The five placement properties exist only in visual classes, which is why
    // Gadget is added directly and not through this helper.
    s.addWidget(cls, kClassSlots[cls]);
    s.overwrite({S::constantBool(PVisible, visible), S::constantInt32(PX, x), S::constantInt32(PY, y),
                 S::constantInt32(PWidth, w), S::constantInt32(PHeight, h)});
    return s;
}
// Adds a feature to the open widget and closes the feature again, so a gotoParent chained to the
// result closes the widget itself. With no values the feature is present and nothing in it is
// overwritten.
S& feature(S& s, uint16_t f, std::vector<S::Property> const& values)
{
    s.addFeature(f, kFeatureSlots[f]);
    if (!values.empty())
        s.overwrite(values);
    return s.gotoParent();
}

ViewFileWriter fullFile(std::vector<uint8_t> const& view,
                        std::vector<std::string> const& modelExtension = {"normalized", "animationEnabled",
                                                                          "animationTime"})
{
    // Each class names its base by index, so a base has to be added before the classes that derive
    // from it. The defaults given here apply to widgets that do not overwrite them: visible, at
    // 0,0 and with size 0.
    ViewFileWriter w;
    w.addClass("KlyAbstractWidget", None, {"name"}, S().overwrite({S::constantString(PName, "")}).gotoParent().bytes());
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "height", "x", "y"},
               S().overwrite({S::constantBool(PVisible, true), S::constantInt32(PWidth, 0), S::constantInt32(PHeight, 0),
                              S::constantInt32(PX, 0), S::constantInt32(PY, 0)})
                   .gotoParent()
                   .bytes());
    w.addClass("KlyViewManager", 1, {});
    w.addClass("KlyVisualScene", 1, {});
    w.addClass("KlyView", 1, {});
    w.addClass("KlyRectangle", 1, {"fillColor"});
    w.addClass("KlyImage", 1, {"horizontalAlign", "verticalAlign", "image"});
    w.addClass("KlyLabel", 1, {"text", "textColor", "horizontalAlign", "verticalAlign", "font"});
    w.addClass("KlyContainer", 1, {"debugName"}, S().overwrite({S::constantString(POwn0, "")}).gotoParent().bytes());
    w.addClass("KlyModel", 1, {"model"});
    w.addClass("KlyInstantiator", 1, {});
    w.addClass("Gadget", 0, {});
    w.addFeature("Rotation", {"rotationEnabled", "rotationAngleX", "rotationAngleY", "rotationAngleZ"});
    w.addFeature("Translation", {"translationEnabled", "translationX", "translationY", "translationZ"});
    w.addFeature("Scaling", {"scalingEnabled", "scalingX", "scalingY", "scalingZ"});
    w.addFeature("Shearing", {"shearingEnabled", "shearingXbyY", "shearingXbyZ", "shearingYbyX", "shearingYbyZ",
                              "shearingZbyX", "shearingZbyY"});
    w.addFeature("Pivot", {"pivotX", "pivotY", "pivotZ"});
    w.addFeature("Coloration", {"colorationEnabled", "colorationColor"});
    w.addFeature("StateTouched", {"touchable", "touchBehavior"});
    w.addFeature("ModelExtension", modelExtension);
    w.addFeature("ViewPort", {"xOffset", "yOffset"});
    w.addFeature("TextTruncation", {"truncationSymbol", "truncationPolicy"});
    w.addFeature("MultiLine", {"lineGap", "maxLineCount"});
    w.addFeature("ScaleMode", {"scaleMode"});
    w.addFeature("Border", {"borderThickness", "borderColor", "borderStyle"});
    // The same stream is stored as a scene and as a view. Tree creates its widgets from view 0.
    w.addScene("main", view);
    w.addView(view);
    return w;
}

// The two base classes as a widget library describes them: the visual
// widget names its base, so that "name" resolves through it.
WidgetTypeDescriptor const kBaseDescriptors[] = {
    {"KlyAbstractWidget", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr},
    {"KlyAbstractVisualWidget", nullptr, nullptr, nullptr, "KlyAbstractWidget", 0, 0, 0, nullptr, 0, nullptr, nullptr,
     nullptr}};

// A view built from a file, with a cache container over it; optionally with
// the base classes' descriptors registered.
struct Tree
{
    // The base descriptors, the font manager and the record's context are all in place before
    // createView runs. The container comes last because it takes the factory the view was created
    // with.
    explicit Tree(ViewFileWriter w, bool baseDescriptors = false) : view(w.bytes())
    {
        if (baseDescriptors)
            view.factory->registerWidgets(kBaseDescriptors, 2);
        core.types.setResourceManager("font", &fonts);
        record.widgetContext = core.ctx();
        root = view.factory->createView(0, &record);
        caches.reset(new WidgetCacheContainer(allocator, this, view.factory.get()));
    }
    ~Tree()
    {
        // The caches go first, because destroyCaches reaches them through the widgets. Only then
        // are the widgets prepared for deletion and destroyed.
        if (root != nullptr)
        {
            caches->destroyCaches(root, core.ctx(), nullptr, nullptr, nullptr);
            view.factory->prepareWidgetForDeletion(root, &record);
            view.factory->destroyView(root, &record);
        }
        caches.reset();
        // Every test that uses a Tree ends with this leak check: all cache memory is back in the
        // allocator and each font taken from the manager has been released.
        EXPECT_EQ(0u, allocator.usedBytes());
        EXPECT_EQ(0, fonts.outstanding());
    }
    // Returns how many widgets createCaches handled for the first time. That includes widgets that
    // end up without a cache, such as a scene, and a second call on an unchanged tree returns 0.
    uint32_t create()
    {
        uint32_t counter = 0;
        caches->createCaches(root, core.ctx(), counter);
        return counter;
    }
    // One frame walk from the root; the table stays until the next one.
    WidgetTable& walk(uint32_t counter = 999, uint32_t flags = 1, zorv::TouchResolver* touch = nullptr)
    {
        // Ends the life of the previous table, so a reference returned by an earlier walk must not
        // be used after this. On the first walk the table is still null.
        WidgetTable::destroy(frame, table);
        table = nullptr;
        EXPECT_TRUE(WidgetTable::create(frame, table));
        // The walk starts from neutral values: no offset, identity transform, white tint and a
        // clip up to 32767. What the caches hold afterwards therefore comes from the widgets' own
        // properties, the counter and the flags.
        int32_t const offset[2] = {0, 0};
        caches->traverse(root, core.ctx(), *table, touch, Matrix4::identity(), counter, ClipRect{0, 0, 32767, 32767},
                         offset, flags, Color4{1, 1, 1, 1});
        return *table;
    }
    // Follows child indices down from the root; an empty path gives the root and a null met on the
    // way stays null. Features do not take up an index: the rectangle in a container with a
    // ViewPort feature is still child 0.
    KlyWidgetModel* at(std::vector<uint32_t> const& path)
    {
        KlyWidgetModel* w = root;
        for (uint32_t i : path)
            w = w != nullptr ? w->getChild(core.ctx(), i) : nullptr;
        return w;
    }
    WidgetCache* cache(std::vector<uint32_t> const& path) { return WidgetCacheContainer::cacheOf(at(path)); }

    proptest::PropCore core;
    klytest::CountingResourceMgr fonts;
    dmtest::LoadedView view;
    KlyCreationRecord record;
    KlyWidgetModel* root = nullptr;
    // Holds the cache memory alone, so that usedBytes can prove that no cache is left and
    // failAfter can make cache creation fail.
    zorvtest::GuardedAllocator allocator;
    // The widget tables live in a heap of their own and do not show up in the allocator's used
    // bytes.
    zorv::HeapAllocator frame;
    WidgetTable* table = nullptr;
    std::unique_ptr<WidgetCacheContainer> caches;

    struct TableGuard
    {
    };
};

struct TreeWithTable : Tree
{
    using Tree::Tree;
    // Runs before the body of ~Tree, so the table is released while the caches it lists and the
    // frame heap still exist.
    ~TreeWithTable() { WidgetTable::destroy(frame, table); }
};

// Compares where the matrix takes one point rather than its elements, so the tests do not depend
// on the matrix layout. The tolerance absorbs the rounding of sine and cosine at 90 degrees.
void expectPoint(Matrix4 const& m, float x, float y, float z, float ex, float ey, float ez, char const* what)
{
    float p[3];
    m.transformPoint(x, y, z, p);
    EXPECT_NEAR(ex, p[0], 1e-4) << what;
    EXPECT_NEAR(ey, p[1], 1e-4) << what;
    EXPECT_NEAR(ez, p[2], 1e-4) << what;
}

} // namespace

// Puts all cases as children under one view, walks once and checks child i against case i.
// featureTransform holds the effect of the features without the widget's placement.
TEST(WidgetTraversal, ReaderTransformFactors)
{
    // Describes one widget by class and features, and a point `in` that its feature transform must
    // take to `out`.
    struct Case
    {
        char const* what;
        uint16_t cls;
        std::vector<std::pair<uint16_t, std::vector<S::Property>>> features;
        float in[3];
        float out[3];
    };
    // Scaling factors are percentages: 50 and 200 take (10, 10) to (5, 20).
    std::vector<Case> const cases = {
        {"scaling 50/200", Rectangle, {{FScaling, {S::constantBool(0, true), real(1, 50), real(2, 200)}}},
         {10, 10, 0}, {5, 20, 0}},
        {"rotation 90", Rectangle, {{FRotation, {S::constantBool(0, true), real(3, 90)}}}, {1, 0, 0}, {0, -1, 0}},
        {"shear y by x", Rectangle, {{FShearing, {S::constantBool(0, true), real(3, 100)}}}, {0, 1, 0}, {-1, 1, 0}},
        {"shear x by y", Rectangle, {{FShearing, {S::constantBool(0, true), real(1, 100)}}}, {1, 0, 0}, {1, -1, 0}},
        {"rotation without pivot turns about the origin", Rectangle,
         {{FRotation, {S::constantBool(0, true), real(3, 90)}}}, {0, 0, 0}, {0, 0, 0}},
        {"rotation about the pivot", Rectangle,
         {{FRotation, {S::constantBool(0, true), real(3, 90)}}, {FPivot, {real(0, 10), real(1, 0)}}},
         {11, 0, 0}, {10, -1, 0}},
        {"rotation enabled, zero angles", Rectangle, {{FRotation, {S::constantBool(0, true)}}}, {3, 4, 0}, {3, 4, 0}},
        {"translation disabled", Rectangle, {{FTranslation, {S::constantBool(0, false), real(1, 50)}}},
         {1, 2, 0}, {1, 2, 0}},
        {"2D translation ignores z", Rectangle,
         {{FTranslation, {S::constantBool(0, true), real(1, 5), real(2, 6), real(3, 7)}}}, {0, 0, 0}, {5, 6, 0}},
        {"3D translation", Model,
         {{FTranslation, {S::constantBool(0, true), real(1, 5), real(2, 6), real(3, 7)}}}, {0, 0, 0}, {5, 6, 7}},
        {"3D rotation about x", Model, {{FRotation, {S::constantBool(0, true), real(1, 90)}}}, {0, 1, 0}, {0, 0, -1}},
        {"3D scaling z", Model,
         {{FScaling, {S::constantBool(0, true), real(1, 100), real(2, 100), real(3, 50)}}}, {1, 1, 4}, {1, 1, 2}},
        {"3D shear z by y", Model, {{FShearing, {S::constantBool(0, true), real(6, 100)}}}, {0, 1, 0}, {0, 1, 1}},
    };
    S s;
    widget(s, View, 0, 0, 800, 480);
    for (Case const& c : cases)
    {
        widget(s, c.cls, 0, 0, 10, 10);
        for (auto const& f : c.features)
            feature(s, f.first, f.second);
        s.gotoParent();
    }
    s.gotoParent();
    TreeWithTable t(fullFile(s.bytes()));
    ASSERT_NE(nullptr, t.root);
    t.create();
    t.walk();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        WidgetCache* c = t.cache({static_cast<uint32_t>(i)});
        ASSERT_NE(nullptr, c) << cases[i].what;
        expectPoint(c->featureTransform, cases[i].in[0], cases[i].in[1], cases[i].in[2], cases[i].out[0],
                    cases[i].out[1], cases[i].out[2], cases[i].what);
    }
}

TEST(WidgetTraversal, UnresolvedNamesGiveDefaults)
{
    // No height, no fillColor, no features: the reads fall back.
    ViewFileWriter w;
    // Without "height" the indices differ from the enum above: visible is 1, width 2, x 3 and y 4.
    // The rectangle adds nothing, so it has 5 slots.
    w.addClass("KlyAbstractWidget", None, {"name"});
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "x", "y"});
    w.addClass("KlyRectangle", 1, {});
    std::vector<uint8_t> view = S()
                                    .addWidget(2, 5)
                                    .overwrite({S::constantBool(1, true), S::constantInt32(2, 30)})
                                    .gotoParent()
                                    .bytes();
    w.addScene("main", view);
    w.addView(view);
    TreeWithTable t(w);
    ASSERT_NE(nullptr, t.root);
    zorv::WidgetPropertyReader const& r = t.caches->reader();
    // 0xFFFF is the reader's answer for a property, a feature or a widget class the file does not
    // declare.
    EXPECT_EQ(0xFFFF, r.propertyIndex(zorv::WidgetPropertyReader::kHeight));
    EXPECT_EQ(0xFFFF, r.featureClass(zorv::WidgetPropertyReader::kBorder));
    EXPECT_EQ(0xFFFF, r.widgetClass(zorv::kRenderLabel));
    t.create();
    t.walk();
    WidgetCache* c = WidgetCacheContainer::cacheOf(t.root);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(zorv::kRenderRectangle, c->type);
    EXPECT_EQ(30, c->width);
    // The height is not declared at all, while x is declared but has no value in the class or the
    // view. Both reads end at the fallback of 100.
    EXPECT_EQ(100, c->height);
    EXPECT_EQ(100, c->x);
    EXPECT_NEAR(169.0f / 255.0f, c->rectangle.fillColor.r, 1e-6);
    // Without a Border feature there is no border, whatever the size of the widget.
    EXPECT_EQ(0u, c->rectangle.borderThickness);
    EXPECT_EQ(1u, c->flags & zorv::kFlagVisible);
}

// `normalized` is optional: a file whose ModelExtension declares only the
// animation pair (as the 3D set does) reads it as false, without the view
// factory's Error trace; the animation pair is read either way.
TEST(WidgetTraversal, NormalizedIsOptional)
{
    struct Case
    {
        std::vector<std::string> properties;
        bool normalized;
    } const cases[] = {
        {{"normalized", "animationEnabled", "animationTime"}, true},
        {{"animationEnabled", "animationTime"}, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.properties.size());
        // Index of "animationEnabled". With three properties "normalized" takes index 0 and the
        // animation pair follows at 1 and 2; with two the pair is at 0 and 1.
        uint16_t const base = c.properties.size() == 3 ? 1 : 0;
        std::vector<S::Property> values = {S::constantBool(base, true), S::constantInt32(base + 1, 250)};
        if (base == 1)
            values.push_back(S::constantBool(0, true));
        S view;
        // Class 9 is Model. It is the root of the view here, so its cache is read from the root.
        widget(view, 9, 0, 0, 10, 10);
        feature(view, FModelExtension, values).gotoParent();
        // Recording starts before the tree is built, so error traces from creating the view,
        // looking up the names and walking are all caught.
        klytest::TraceRecorder traces({&KLY_ViewFactory}, kly::tracing::TraceLevelError);
        TreeWithTable t(fullFile(view.bytes(), c.properties));
        ASSERT_NE(nullptr, t.root);
        t.create();
        t.walk();
        WidgetCache* cache = WidgetCacheContainer::cacheOf(t.root);
        ASSERT_NE(nullptr, cache);
        EXPECT_EQ(zorv::kRenderModel, cache->type);
        EXPECT_EQ(c.normalized, cache->normalized);
        EXPECT_TRUE(cache->animationEnabled);
        EXPECT_EQ(250, cache->animationTime);
        // Only a trace that mentions "normalized" fails the test; other error traces are let
        // through.
        for (std::string const& text : traces.texts())
            EXPECT_EQ(std::string::npos, text.find("normalized")) << text;
    }
}

// One tree holds all the edge cases as numbered children of a view that sits below a scene and a
// view manager. A case is therefore addressed as {0, 0, n} and the widgets inside it as {0, 0, n,
// m}.
TEST(WidgetTraversal, WalkEdgeCases)
{
    S s;
    // The positions of the scene and the view manager are there to be ignored: neither 50 nor 70
    // may show up in any transform or clip below.
    s.addWidget(VisualScene, 6).overwrite({S::constantInt32(PX, 50), S::constantInt32(PY, 50)});
    s.addWidget(ViewManager, 6).overwrite({S::constantInt32(PX, 70)});
    widget(s, View, 10, 20, 800, 480);
    /*0*/ widget(s, Rectangle, 0, 0, 100, 40).overwrite({color(POwn0, 0xFF000080)});
    // The border is limited by the smaller side of the widget: with 100 by 40 the 60 becomes 40,
    // and with 0 by 40 the 10 further down becomes 0.
    feature(s, FBorder, {S::constantInt32(0, 60), color(1, 0x00FF00FF)}).gotoParent();
    /*1*/ widget(s, Rectangle, 0, 0, 100, 40);
    feature(s, FBorder, {S::constantInt32(0, -5)}).gotoParent();
    /*2*/ widget(s, Rectangle, 0, 0, 0, 40);
    feature(s, FBorder, {S::constantInt32(0, 10)}).gotoParent();
    /*3 hidden container */ widget(s, Container, 5, 5, 50, 50, false);
    // Both children are visible by their own property, so a cleared visible bit in their caches
    // can only come from the hidden parent. The label has a text and a font, so being hidden is
    // what keeps it out of the label table.
    widget(s, Rectangle, 1, 1, 2, 2).gotoParent();
    widget(s, Label, 1, 1, 2, 2).overwrite({S::constantString(POwn0, "x"), font(POwn0 + 4, 1)}).gotoParent();
    s.gotoParent();
    /*4 viewport outside */ widget(s, Container, 2000, 0, 50, 50);
    // The box starts at 10 + 2000 = 2010, beyond the view's right edge at 810.
    feature(s, FViewPort, {S::constantInt32(0, 0), S::constantInt32(1, 0)}).gotoParent();
    /*5 viewport inside, offset */ widget(s, Container, 100, 100, 200, 100);
    feature(s, FViewPort, {S::constantInt32(0, -30), S::constantInt32(1, 7)});
    widget(s, Rectangle, 0, 0, 10, 10).gotoParent();
    s.gotoParent();
    /*6 40,000 px and wide */ widget(s, Container, 0, 0, 26000, 10);
    // The box would run from 40010 to 66010. Wrapped to 16 bits that is -25526 to 474, which would
    // overlap the screen and cut the clip at 474.
    feature(s, FTranslation, {S::constantBool(0, true), real(1, 40000)});
    feature(s, FViewPort, {S::constantInt32(0, 0), S::constantInt32(1, 0)}).gotoParent();
    /*7 empty label */ widget(s, Label, 0, 0, 10, 10).overwrite({S::constantString(POwn0, ""), font(POwn0 + 4, 2)}).gotoParent();
    /*8 label without font */ widget(s, Label, 0, 0, 10, 10).overwrite({S::constantString(POwn0, "abc")}).gotoParent();
    /*9 ready label */ widget(s, Label, 0, 0, 10, 10)
        .overwrite({S::constantString(POwn0, "h\xC3\xA9"), font(POwn0 + 4, 3), S::constantInt32(POwn0 + 3, 0),
                    S::constantInt32(POwn0 + 2, 2), color(POwn0 + 1, 0x336699FF)});
    feature(s, FTextTruncation, {S::constantString(0, "..."), S::constantInt32(1, 2)});
    feature(s, FMultiLine, {S::constantInt32(0, 4), S::constantInt32(1, 3)}).gotoParent();
    /*10 image aligns */ widget(s, Image, 0, 0, 10, 10).overwrite({S::constantInt32(POwn0, 1), S::constantInt32(POwn0 + 1, 1)});
    feature(s, FScaleMode, {S::constantInt32(0, 2)}).gotoParent();
    /*11 image invalid align */ widget(s, Image, 0, 0, 10, 10).overwrite({S::constantInt32(POwn0 + 1, 3)}).gotoParent();
    /*12 coloured, touchable */ widget(s, Container, 0, 0, 10, 10);
    // Red is 0x80 and blue is 0. The rectangle inside has no colour feature, so its tint shows
    // what it takes from the parent.
    feature(s, FColoration, {S::constantBool(0, true), color(1, 0x80FF00FF)});
    feature(s, FStateTouched, {S::constantBool(0, true), S::constantInt32(1, 1)});
    widget(s, Rectangle, 0, 0, 10, 10).gotoParent();
    s.gotoParent();
    /*13 unknown class */ s.addWidget(Gadget, 1);
    // Has a position of its own, to show below that neither it nor the view's offset of 10, 20
    // enters the world transform under an uncached widget.
    widget(s, Rectangle, 3, 3, 4, 4).gotoParent();
    s.gotoParent();
    // Closes the view, the view manager and the scene, in that order.
    s.gotoParent().gotoParent().gotoParent();
    TreeWithTable t(fullFile(s.bytes()));
    ASSERT_NE(nullptr, t.root);
    uint32_t created = t.create();
    // The view, 13 cached children and 5 grandchildren make 19. The scene, the view manager and
    // the Gadget widget are counted as well although they get no cache.
    EXPECT_EQ(22u, created);
    // Recording starts after the caches are created, so the check at the end covers the warnings
    // of the walk alone.
    klytest::TraceRecorder traces({&KLY_ZORV_Warning});
    zorvtest::GuardedAllocator touchMemory;
    zorv::TouchResolver touch(touchMemory, nullptr);
    ASSERT_TRUE(touch.init());
    WidgetTable& table = t.walk(999, 1, &touch);
    auto c = [&](std::vector<uint32_t> p) { return t.cache(p); };

    // Scene and view manager: no caches, children under the identity.
    EXPECT_EQ(nullptr, WidgetCacheContainer::cacheOf(t.root));
    EXPECT_EQ(nullptr, t.cache({0}));
    WidgetCache* view = c({0, 0});
    ASSERT_NE(nullptr, view);
    // The view takes the first counter value: the scene and the view manager above it have no
    // caches and use none up.
    EXPECT_EQ(999u, view->drawOrder);
    // A world transform leaves out the widget's own position, so the view at 10, 20 still maps the
    // origin to itself. The position reaches its children instead.
    expectPoint(view->worldTransform, 0, 0, 0, 0, 0, 0, "view world");
    EXPECT_EQ(table.view, view);
    EXPECT_EQ(10, view->clip.left);
    EXPECT_EQ(500, view->clip.bottom);
    // Siblings count down in preorder.
    EXPECT_EQ(998u, c({0, 0, 0})->drawOrder);
    EXPECT_EQ(997u, c({0, 0, 1})->drawOrder);
    EXPECT_EQ(996u, c({0, 0, 2})->drawOrder);
    EXPECT_EQ(995u, c({0, 0, 3})->drawOrder);
    // Hidden widgets use up counter values too, which keeps the order of the other widgets the
    // same when something is hidden.
    EXPECT_EQ(994u, c({0, 0, 3, 0})->drawOrder);
    expectPoint(c({0, 0, 0})->worldTransform, 0, 0, 0, 10, 20, 0, "child of the view");
    // Borders: 60 and -5 clamp to 40, width 0 gives 0.
    EXPECT_EQ(40u, c({0, 0, 0})->rectangle.borderThickness);
    EXPECT_NEAR(1.0f, c({0, 0, 0})->rectangle.borderColor.g, 1e-6);
    EXPECT_NEAR(128.0f / 255.0f, c({0, 0, 0})->rectangle.fillColor.a, 1e-6);
    EXPECT_EQ(40u, c({0, 0, 1})->rectangle.borderThickness);
    EXPECT_EQ(0u, c({0, 0, 2})->rectangle.borderThickness);
    // Hidden container: walked and counted, only the container is listed.
    EXPECT_EQ(0u, c({0, 0, 3})->flags & zorv::kFlagVisible);
    EXPECT_EQ(0u, c({0, 0, 3, 0})->flags & zorv::kFlagVisible);
    EXPECT_EQ(0u, c({0, 0, 3, 1})->flags & zorv::kFlagVisible);
    for (uint32_t i = 0; i < table.all.count; ++i)
    {
        EXPECT_NE(c({0, 0, 3, 0}), table.all.entries[i]);
        EXPECT_NE(c({0, 0, 3, 1}), table.all.entries[i]);
    }
    // A viewport outside its parent keeps the parent's clip.
    ClipRect vc = c({0, 0, 4})->clip;
    EXPECT_EQ(10, vc.left);
    EXPECT_EQ(810, vc.right);
    EXPECT_NE(0u, c({0, 0, 4})->flags & zorv::kFlagViewPortClip);
    // Inside: its own box, and the offset moves its children.
    ClipRect in = c({0, 0, 5})->clip;
    // The box is the view's position plus the container's: 10 + 100 = 110 and 20 + 100 = 120, then
    // 200 and 100 further for right and bottom.
    EXPECT_EQ(110, in.left);
    EXPECT_EQ(120, in.top);
    EXPECT_EQ(310, in.right);
    EXPECT_EQ(220, in.bottom);
    WidgetCache* inner = c({0, 0, 5, 0});
    // The viewport offset is added to the positions above: 10 + 100 - 30 = 80 and 20 + 100 + 7 =
    // 127.
    expectPoint(inner->worldTransform, 0, 0, 0, 80, 127, 0, "viewport offset");
    // The child starts at 80, left of the viewport, yet its clip begins at the viewport's edge. It
    // also inherits the flag checked next, having no ViewPort feature itself.
    EXPECT_EQ(110, inner->clip.left);
    EXPECT_NE(0u, inner->flags & zorv::kFlagViewPortClip);
    // 40,000 px: clamped, so the box does not wrap into the screen.
    EXPECT_EQ(10, c({0, 0, 6})->clip.left);
    EXPECT_EQ(810, c({0, 0, 6})->clip.right);
    // Labels: empty, no font, ready.
    EXPECT_EQ(0u, c({0, 0, 7})->flags & zorv::kFlagLabelReady);
    EXPECT_EQ(0u, c({0, 0, 8})->flags & zorv::kFlagLabelReady);
    WidgetCache* ready = c({0, 0, 9});
    EXPECT_NE(0u, ready->flags & zorv::kFlagLabelReady);
    // The size counts UTF-8 bytes, not characters: "h" takes one and the accented letter two.
    EXPECT_EQ(3u, ready->label.textSize);
    EXPECT_EQ(std::string("h\xC3\xA9"), std::string(ready->label.text));
    // The two alignments are numbered differently. Vertically 0 is centre and 1 is start,
    // horizontally 1 is centre and 2 is end, so the same number must not be read the same way for
    // both.
    EXPECT_EQ(zorv::kAlignCenter, ready->label.verticalAlignment);
    EXPECT_EQ(zorv::kAlignEnd, ready->label.horizontalAlignment);
    EXPECT_NEAR(0.4f, ready->label.textColor.g, 1e-6);
    EXPECT_EQ(std::string("..."), std::string(ready->label.truncationSymbol, ready->label.truncationSymbolSize));
    EXPECT_EQ(2, ready->label.truncationPolicy);
    EXPECT_TRUE(ready->label.hasMultiLine);
    EXPECT_EQ(4, ready->label.lineGap);
    EXPECT_EQ(3, ready->label.maxLineCount);
    // The label holds the handle from the font manager, 1003, not the font id 3 from the file.
    EXPECT_EQ(1003u, ready->label.font);
    // Only the ready label is listed; the empty one, the one without a font and the one in the
    // hidden container are left out.
    ASSERT_EQ(1u, table.labels.count);
    EXPECT_EQ(ready, table.labels.entries[0]);
    // verticalAlign 1 is top, 3 is invalid; scale mode from ScaleMode.
    EXPECT_EQ(zorv::kAlignStart, c({0, 0, 10})->image.verticalAlignment);
    EXPECT_EQ(zorv::kAlignCenter, c({0, 0, 10})->image.horizontalAlignment);
    EXPECT_EQ(2, c({0, 0, 10})->image.scaleMode);
    EXPECT_EQ(static_cast<int32_t>(zorv::kAlignInvalid), c({0, 0, 11})->image.verticalAlignment);
    EXPECT_EQ(0, c({0, 0, 11})->image.scaleMode);
    // Coloration multiplies down the tree; touchable widgets reach the
    // resolver.
    WidgetCache* tinted = c({0, 0, 12, 0});
    // The parent's tint times white: red 128 / 255 * 1 and blue 0 * 1.
    EXPECT_NEAR(128.0f / 255.0f, tinted->color.r, 1e-6);
    EXPECT_NEAR(0.0f, tinted->color.b, 1e-6);
    EXPECT_EQ(zorv::kFlagTouchable | zorv::kFlagTouchBehavior,
              c({0, 0, 12})->flags & (zorv::kFlagTouchable | zorv::kFlagTouchBehavior));
    // In contrast to the colour and the visibility, being touchable is not passed on to children.
    EXPECT_EQ(0u, tinted->flags & zorv::kFlagTouchable);
    // An unknown class has no cache; its child is walked from the identity.
    EXPECT_EQ(nullptr, c({0, 0, 13}));
    expectPoint(c({0, 0, 13, 0})->worldTransform, 0, 0, 0, 0, 0, 0, "below an uncached widget");
    // Nothing is named without the collect-names flag.
    EXPECT_TRUE(c({0, 0, 3})->name.isEmpty());
    EXPECT_TRUE(traces.lines().empty());
    touch.clear();
}

TEST(WidgetTraversal, NamesOnlyWhenCollected)
{
    // The names are the "name" property, not the class's last one (a
    // container's own text, a rectangle's colour).
    S s;
    widget(s, View, 0, 0, 800, 480);
    widget(s, Container, 0, 0, 10, 10)
        .overwrite({S::constantString(PName, "panel"), S::constantString(POwn0, "debug text")})
        .gotoParent();
    widget(s, Rectangle, 0, 0, 10, 10)
        .overwrite({S::constantString(PName, "box"), color(POwn0, 0x102030ffu)})
        .gotoParent();
    s.gotoParent();
    // The base descriptors are needed here, as the "name" property is resolved through the base
    // class they describe.
    TreeWithTable t(fullFile(s.bytes()), true);
    t.create();
    ReportCapture reports;
    t.walk(999, 1);
    EXPECT_TRUE(t.cache({0})->name.isEmpty());
    // The flag applies to a single walk and is handed down the tree, so it also appears in the
    // flags of each cache checked here.
    t.walk(999, 1 | zorv::kFlagCollectNames);
    EXPECT_TRUE(t.cache({0})->name.equalsUTF8("panel"));
    EXPECT_NE(0u, t.cache({1})->flags & zorv::kFlagCollectNames);
    EXPECT_TRUE(t.cache({1})->name.equalsUTF8("box"));
    // Every read succeeded: nothing was reported.
    EXPECT_TRUE(reports.texts().empty());
}

TEST(WidgetTraversal, AClassWithoutANameIsNotNamed)
{
    // No "name" anywhere; the rectangle's last property is a text, which
    // is not its name.
    ViewFileWriter w;
    // With no "name" the visual properties start at index 0, and the caption is the last of 6
    // slots at index 5.
    w.addClass("KlyAbstractWidget", None, {});
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width", "height", "x", "y"});
    w.addClass("KlyRectangle", 1, {"caption"});
    std::vector<uint8_t> view = S()
                                    .addWidget(2, 6)
                                    .overwrite({S::constantBool(0, true), S::constantInt32(1, 10),
                                                S::constantInt32(2, 10), S::constantInt32(3, 0), S::constantInt32(4, 0),
                                                S::constantString(5, "caption text")})
                                    .gotoParent()
                                    .bytes();
    w.addScene("main", view);
    w.addView(view);
    // The descriptors are registered so that the lookup of "name" runs its full course up to the
    // base class and still finds nothing.
    TreeWithTable t(w, true);
    ASSERT_NE(nullptr, t.root);
    t.create();
    ReportCapture reports;
    t.walk(999, 1 | zorv::kFlagCollectNames);
    WidgetCache* c = WidgetCacheContainer::cacheOf(t.root);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(zorv::kRenderRectangle, c->type);
    EXPECT_TRUE(c->name.isEmpty());
    EXPECT_TRUE(reports.texts().empty());
}

TEST(WidgetTraversal, CounterStopsAtZero)
{
    // More caches than the renderer's 65,533 draw order values.
    S s;
    widget(s, View, 0, 0, 800, 480);
    // The widgets overwrite nothing and take the class defaults, so they are visible although
    // their size is 0.
    for (int i = 0; i < 65536; ++i)
        s.addWidget(Instantiator, kClassSlots[Instantiator]).gotoParent();
    s.gotoParent();
    TreeWithTable t(fullFile(s.bytes()));
    ASSERT_NE(nullptr, t.root);
    EXPECT_EQ(65537u, t.create());
    klytest::TraceRecorder traces({&KLY_ZORV_Warning});
    // The view gets 65533 and child i gets 65532 - i, so child 65531 has 1 and child 65532 reaches
    // 0. From there the counter stays at 0 instead of wrapping round to the highest value.
    WidgetTable& table = t.walk(0xFFFE - 1);
    EXPECT_EQ(65533u, WidgetCacheContainer::cacheOf(t.root)->drawOrder);
    EXPECT_EQ(1u, t.cache({65531})->drawOrder);
    EXPECT_EQ(0u, t.cache({65532})->drawOrder);
    EXPECT_EQ(0u, t.cache({65535})->drawOrder);
    // Widgets that share draw order 0 are still listed; none is dropped.
    EXPECT_EQ(65537u, table.all.count);
    // Four children have to do with 0, but there is one warning per walk and not one per widget.
    // The second walk below adds its own.
    EXPECT_EQ(1u, traces.lines().size());
    t.walk(0xFFFE - 1);
    EXPECT_EQ(2u, traces.lines().size());
}

TEST(WidgetTraversal, LifetimeHideAndVisibilityMarks)
{
    S s;
    widget(s, View, 0, 0, 800, 480);
    widget(s, Label, 0, 0, 10, 10).overwrite({S::constantString(POwn0, "a"), font(POwn0 + 4, 1)}).gotoParent();
    widget(s, Rectangle, 0, 0, 10, 10);
    feature(s, FStateTouched, {S::constantBool(0, true)}).gotoParent();
    s.gotoParent();
    TreeWithTable t(fullFile(s.bytes()));
    EXPECT_EQ(3u, t.create());
    EXPECT_EQ(0u, t.create());
    // Allocation failure: the widget stays uncached and is walked as such.
    WidgetCache* rect = t.cache({1});
    // Removes the cache of the rectangle alone, so the next create has just one widget to deal
    // with.
    t.caches->destroyCaches(t.at({1}), t.core.ctx(), nullptr, nullptr, nullptr);
    t.allocator.failAfter(0);
    // The widget is counted even though its allocation failed; the count says nothing about how
    // many caches exist.
    EXPECT_EQ(1u, t.create());
    EXPECT_EQ(nullptr, t.cache({1}));
    t.allocator.failAfter(-1);
    // Resets the attachment by hand, so that the next createCaches takes the widget as new and
    // tries the allocation again.
    t.at({1})->setAttachment(0);
    EXPECT_EQ(1u, t.create());
    rect = t.cache({1});
    ASSERT_NE(nullptr, rect);

    // The label's layout record: the walk sets its visibility mark from the
    // change of the visible bit, a hide marks it for a new layout.
    WidgetCache* label = t.cache({0});
    // The test owns this record and lends it to the label's cache in place of one made by the
    // renderer. It lives on the stack, so it has to be detached again before the caches are
    // destroyed.
    zorv::LabelRenderCache layout;
    std::memset(static_cast<void*>(&layout), 0, sizeof layout);
    label->renderData[zorv::LabelRenderer::kRenderDataWord] = &layout;
    zorvtest::GuardedAllocator touchMemory;
    zorv::TouchResolver touch(touchMemory, nullptr);
    ASSERT_TRUE(touch.init());
    // This is the first walk, so the visible bit goes from 0 to 1 and counts as a change. The
    // second walk finds it unchanged and clears the mark.
    t.walk(999, 1, &touch);
    EXPECT_TRUE(layout.visibilityChanged);
    // The point 5, 5 lies inside the 10 by 10 rectangle, the only touchable widget of the tree.
    EXPECT_NE(nullptr, touch.resolve(5, 5));
    touch.clear();
    t.walk(999, 1, &touch);
    EXPECT_FALSE(layout.visibilityChanged);
    uint8_t hidden = 0;
    ASSERT_EQ(KlyPropertyStatus::OK, t.at({0})->writeValue(t.core.ctx(), PVisible, 0, &hidden, 1));
    // The hide works on the whole tree from the root. Besides marking the label's layout it takes
    // the touchable widgets out of the resolver, so the same point no longer finds anything.
    t.caches->invalidateLabels(t.root, t.core.ctx(), &touch);
    EXPECT_TRUE(layout.reprocess);
    EXPECT_EQ(nullptr, touch.resolve(5, 5));
    touch.clear();
    // The label's visible property was set to false above, so the bit now goes from 1 to 0, which
    // is a change again.
    t.walk(999, 1, &touch);
    EXPECT_TRUE(layout.visibilityChanged);
    EXPECT_EQ(0u, label->flags & zorv::kFlagVisible);
    // Detaches the local record, so that the removal below does not meet a pointer to memory the
    // container does not own.
    label->renderData[zorv::LabelRenderer::kRenderDataWord] = nullptr;

    // Removal: every cache goes through the callback once, the slots clear.
    std::vector<WidgetCache*> released;
    t.caches->destroyCaches(
        t.root, t.core.ctx(), &touch,
        [](WidgetCache& cache, void* data) {
            // Keeps the pointers for counting and comparing only; the caches behind them are freed
            // by the time destroyCaches returns.
            static_cast<std::vector<WidgetCache*>*>(data)->push_back(&cache);
            return true;
        },
        &released);
    ASSERT_EQ(3u, released.size());
    // The rectangle is the last child and comes third. Its cache is the one made after the failed
    // attempt, which shows that the replacement is released like the others.
    EXPECT_EQ(rect, released[2]);
    EXPECT_EQ(nullptr, t.cache({0}));
    // The slots are empty and the memory is returned, so the destroyCaches call in ~Tree finds
    // nothing left to release.
    EXPECT_EQ(0u, t.allocator.usedBytes());
    touch.clear();
}
