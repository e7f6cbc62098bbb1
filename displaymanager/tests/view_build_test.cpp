// Widget trees built from view streams: instances and their defaults,
// features, delayed properties and link paths, post-initialisation, the
// capture of instantiator child streams, corrupt streams, and preparing and
// destroying with memory in balance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetLibraryDouble.h"
#include "KlyWidgetModelImpl.h"
#include "property_test_support.h"
#include "view_test_support.h"

using dmtest::LoadedView;
using dmtest::TraceCapture;
using klytest::RecordingImplementation;
using klytest::RecordingWidgetLibrary;
using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using klytest::WidgetJournal;
using proptest::PropCore;

namespace {

unsigned const Error = kly::tracing::TraceLevelError;
unsigned const Info = kly::tracing::TraceLevelInfo;
uint16_t const None = 0xFFFF;
typedef ViewStreamBuilder S;

// Classes: 0 KlyAbstractWidget (name), 1 KlyAbstractVisualWidget (visible,
// width), 2 KlyLabel (text), 3 MyLabel (a label class without a descriptor
// of its own), 4 KlyInstantiator (numItems), 5 KlyContainer. Features: 0
// StateTouched (touchable, touched), 1 Marker (mark).
enum
{
    Abstract = 0,
    Visual = 1,
    Label = 2,
    MyLabel = 3,
    Instantiator = 4,
    Container = 5
};
uint16_t const Visible = 1, Width = 2, Text = 3;

ViewFileWriter baseFile(std::vector<uint8_t> const& view, std::vector<std::vector<uint8_t>> const& constants = {})
{
    ViewFileWriter w;
    w.addClass("KlyAbstractWidget", None, {"name"});
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width"},
               S().overwrite({S::constantBool(Visible, true), S::constantInt32(Width, 10)}).gotoParent().bytes());
    w.addClass("KlyLabel", 1, {"text"}, S().overwrite({S::constantString(Text, "label")}).gotoParent().bytes());
    w.addClass("MyLabel", 2, {});
    w.addClass("KlyInstantiator", 1, {"numItems"});
    w.addClass("KlyContainer", 1, {});
    w.addFeature("StateTouched", {"touchable", "touched"},
                 S().overwrite({S::constantInt32(0, 5)}).gotoParent().bytes());
    w.addFeature("Marker", {"mark"});
    w.addScene("main", view);
    w.addView(view);
    for (auto const& c : constants)
        w.addConstant(c);
    return w;
}

RecordingWidgetLibrary& library()
{
    static RecordingWidgetLibrary lib(
        {{"KlyAbstractVisualWidget", "KlyAbstractWidget"}, {"KlyLabel", "KlyAbstractVisualWidget"},
         {"KlyInstantiator", "KlyAbstractVisualWidget"}, {"KlyContainer", "KlyAbstractVisualWidget"}},
        {{"StateTouched", ""}});
    return lib;
}

struct Built
{
    explicit Built(ViewFileWriter w, bool registered = true) : view(w.bytes())
    {
        record.widgetContext = core.ctx();
        if (registered)
        {
            view.factory->registerWidgets(library().widgets(), library().widgetCount());
            view.factory->registerWidgetFeatures(library().features(), library().featureCount());
        }
        WidgetJournal::instance().clear();
    }
    ~Built()
    {
        for (KlyWidgetModel* r : roots)
        {
            view.factory->prepareWidgetForDeletion(r, &record);
            view.factory->destroyView(r, &record);
        }
    }
    KlyWidgetModel* create(uint16_t id = 0)
    {
        KlyWidgetModel* r = view.factory->createView(id, &record);
        if (r != nullptr)
            roots.push_back(r);
        return r;
    }
    int32_t i32(KlyPropertyContainer* c, uint16_t index, KlyPropertyStatus expect = KlyPropertyStatus::OK)
    {
        int32_t v = -1;
        EXPECT_EQ(expect, c->readValue(core.ctx(), index, 7, &v, 4));
        return v;
    }
    bool flag(KlyPropertyContainer* c, uint16_t index)
    {
        uint8_t v = 0xEE;
        EXPECT_EQ(KlyPropertyStatus::OK, c->readValue(core.ctx(), index, 0, &v, 1));
        return v != 0;
    }
    uint32_t kind(KlyWidgetModel* w, uint16_t index)
    {
        KlyPropertyRecord* r = static_cast<KlyWidgetModelImpl*>(w)->record(index);
        return r != nullptr ? r->implementationType() : 99;
    }
    KlyWidgetModel* child(KlyWidgetModel* w, uint32_t i) { return w->getChild(core.ctx(), i); }

    PropCore core;
    LoadedView view;
    KlyCreationRecord record;
    std::vector<KlyWidgetModel*> roots;
};

} // namespace

TEST(ViewBuild, InstancesTheirDefaultsAndImplementations)
{
    std::vector<uint8_t> stream = S()
                                      .addWidget(Container, 3)
                                      .setWidgetId(0x04030201)
                                      .addWidget(Label, 4)
                                      .gotoParent()
                                      .addEmptyWidget(Label, 4)
                                      .gotoParent()
                                      .addWidget(MyLabel, 4)
                                      .overwrite({S::constantInt32(Width, 99)})
                                      .gotoParent()
                                      .addWidget(Abstract, 1)
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    Built b(baseFile(stream));
    KlyWidgetModel* root = b.create();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(0x04030201u, root->getDebugId());
    ASSERT_EQ(4u, root->getChildCount(b.core.ctx()));
    KlyWidgetModel* label = b.child(root, 0);
    KlyWidgetModel* empty = b.child(root, 1);
    KlyWidgetModel* mine = b.child(root, 2);
    KlyWidgetModel* bare = b.child(root, 3);
    // Defaults from root to leaf; AddEmptyWidget leaves the initial records.
    EXPECT_TRUE(b.flag(label, Visible));
    EXPECT_EQ(10, b.i32(label, Width));
    EXPECT_EQ(0u, b.kind(empty, Visible));
    EXPECT_EQ(99, b.i32(mine, Width));
    EXPECT_EQ(root, label->getParent());
    // A class without a descriptor of its own takes its nearest ancestor's
    // create function; one without any on its chain gets no implementation.
    ASSERT_NE(nullptr, mine->getImplementation());
    EXPECT_EQ(nullptr, bare->getImplementation());
    EXPECT_EQ(4u, WidgetJournal::instance().count("init"));
    EXPECT_EQ(4u, WidgetJournal::instance().count("prepare"));
    EXPECT_EQ(1u, b.view.factory->getWidgetDescriptor(MyLabel) == library().widgets() + 1 ? 1u : 0u);
}

TEST(ViewBuild, FeaturesAndIds)
{
    std::vector<uint8_t> stream = S()
                                      .addWidget(Visual, 3)
                                      .addFeature(0, 2)
                                      .setFeatureId(77)
                                      .gotoParent()
                                      .addEmptyFeature(0, 2)
                                      .gotoParent()
                                      .gotoFeature(0)
                                      .overwrite({S::constantInt32(1, 3)})
                                      .gotoParent()
                                      .gotoFeature(5)
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    Built b(baseFile(stream));
    TraceCapture traces({&KLY_ViewFactory});
    KlyWidgetModel* root = b.create();
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(2u, root->getFeatureCount(b.core.ctx()));
    KlyWidgetFeatureModel* f0 = root->getFeature(b.core.ctx(), 0);
    KlyWidgetFeatureModel* f1 = root->getFeature(b.core.ctx(), 1);
    EXPECT_EQ(77u, f0->getDebugId());
    EXPECT_EQ(5, b.i32(f0, 0));
    EXPECT_EQ(3, b.i32(f0, 1));
    EXPECT_EQ(0u, static_cast<KlyWidgetFeatureModelImpl*>(f1)->record(0)->implementationType());
    EXPECT_NE(nullptr, f0->getImplementation());
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::GotoFeature] No feature found with index 5"));
    // A feature the widget has already is returned, nothing is created.
    size_t creates = WidgetJournal::instance().count("create");
    EXPECT_EQ(f0, b.view.factory->createFeature(0, root, &b.record));
    EXPECT_EQ(creates, WidgetJournal::instance().count("create"));
    KlyWidgetFeatureModel* marker = b.view.factory->createFeature(1, root, &b.record);
    ASSERT_NE(nullptr, marker);
    EXPECT_EQ(3u, root->getFeatureCount(b.core.ctx()));
    EXPECT_EQ(nullptr, b.view.factory->createFeature(9, root, &b.record));
    // SetWidgetId without a current widget changes nothing.
    std::vector<uint8_t> idOnly = S().setWidgetId(5).bytes();
    KlyWidgetModel* none = b.view.factory->interpretStream(idOnly.data(), 5, &b.record);
    EXPECT_EQ(nullptr, none);
}

// Post-initialisation: widgets init in creation order, then features, then
// prepare in the same orders.
TEST(ViewBuild, PostInitialisationOrder)
{
    std::vector<uint8_t> stream = S()
                                      .addWidget(Container, 3)
                                      .addFeature(0, 2)
                                      .gotoParent()
                                      .addWidget(Label, 4)
                                      .addFeature(0, 2)
                                      .gotoParent()
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    Built b(baseFile(stream));
    ASSERT_NE(nullptr, b.create());
    std::vector<std::string> expected = {"create w5", "create f0", "create w2", "create f0",
                                         "init w5",   "init w2",   "init f0",   "init f0",
                                         "prepare w5", "prepare w2", "prepare f0", "prepare f0"};
    EXPECT_EQ(expected, WidgetJournal::instance().lines(""));
}

// Link paths (child, parent, feature, bad index) for every kind that
// carries links.
TEST(ViewBuild, LinkPathsByKind)
{
    // Constants: 0 root.width via child 0; 1 the parent's width; 2 the
    // sibling's StateTouched.touchable; 3 a child that does not exist;
    // 4..7 trigger lists over paths 0..3.
    std::vector<std::vector<uint8_t>> constants = {
        S::linkPath({0}, None, Width),      S::linkPath({None}, None, Width), S::linkPath({None, 0}, 0, 0),
        S::linkPath({7}, None, Width),      S::triggerList({}, {}, {0}),      S::triggerList({}, {}, {1}),
        S::triggerList({}, {}, {2}),        S::triggerList({}, {}, {3}),
    };
    struct PathCase
    {
        char const* what;
        uint32_t path;
        bool fromRoot;  // the owner is the root (else its second child)
        bool resolves;
        int target;     // 0 root, 1 first child, 2 first child's feature
    };
    std::vector<PathCase> paths = {{"child", 0, true, true, 1},
                                   {"parent", 1, false, true, 0},
                                   {"feature", 2, false, true, 2},
                                   {"bad index", 3, true, false, 0}};
    std::vector<unsigned> kinds = {2, 9, 10, 11, 12, 4};
    for (auto const& pc : paths)
        for (unsigned kind : kinds)
        {
            S::Property p = kind == 2    ? S::link(Width, 7, pc.path)
                            : kind == 4  ? S::virtualProperty(Width, 7, 1, {4 + pc.path})
                            : kind == 9  ? S::listElement(Width, 9, 7, pc.path, 1)
                            : kind == 10 ? S::listElement(Width, 10, 7, pc.path, 0)
                            : kind == 11 ? S::listElement(Width, 11, 7, pc.path, pc.path)
                                         : S::listElement(Width, 12, 7, 1, pc.path);
            S owner;
            if (pc.fromRoot)
                owner.overwrite({p});
            std::vector<uint8_t> stream = S()
                                              .addWidget(Container, 3)
                                              .raw(owner.bytes())
                                              .overwrite({S::constantInt32(Width, 42)})
                                              .addWidget(Visual, 3)
                                              .addFeature(0, 2)
                                              .gotoParent()
                                              .overwrite({S::constantInt32(Width, 7)})
                                              .gotoParent()
                                              .addWidget(Visual, 3)
                                              .raw(pc.fromRoot ? std::vector<uint8_t>() : S().overwrite({p}).bytes())
                                              .gotoParent()
                                              .gotoParent()
                                              .bytes();
            // The root's own width comes after the link in the stream: the
            // later record wins unless the link owner is another widget.
            if (pc.fromRoot)
                stream = S()
                             .addWidget(Container, 3)
                             .addWidget(Visual, 3)
                             .addFeature(0, 2)
                             .gotoParent()
                             .overwrite({S::constantInt32(Width, 7)})
                             .gotoParent()
                             .addWidget(Visual, 3)
                             .gotoParent()
                             .raw(owner.bytes())
                             .gotoParent()
                             .bytes();
            Built b(baseFile(stream, constants));
            KlyWidgetModel* root = b.create();
            ASSERT_NE(nullptr, root) << pc.what << " kind " << kind;
            KlyWidgetModel* ownerWidget = pc.fromRoot ? root : b.child(root, 1);
            KlyWidgetModel* first = b.child(root, 0);
            KlyPropertyContainer* expected =
                pc.target == 0 ? static_cast<KlyPropertyContainer*>(root)
                : pc.target == 1 ? static_cast<KlyPropertyContainer*>(first)
                                 : static_cast<KlyPropertyContainer*>(first->getFeature(b.core.ctx(), 0));
            uint16_t expectedIndex = pc.target == 2 ? 0 : Width;
            uint32_t k = b.kind(ownerWidget, Width);
            if (!pc.resolves)
            {
                // Stays a placeholder; the other properties are intact.
                EXPECT_EQ(14u, k) << pc.what << " kind " << kind;
                EXPECT_TRUE(b.flag(ownerWidget, Visible)) << pc.what << " kind " << kind;
                continue;
            }
            ASSERT_EQ(kind, k) << pc.what;
            uintptr_t value = static_cast<KlyWidgetModelImpl*>(ownerWidget)->record(Width)->value;
            Kly_WV_LinkProperty const* links[2] = {nullptr, nullptr};
            switch (kind)
            {
            case 2: links[0] = reinterpret_cast<Kly_WV_LinkProperty*>(value); break;
            case 9: links[0] = &reinterpret_cast<KlyLER_WV_DP_Property*>(value)->link; break;
            case 10: links[0] = &reinterpret_cast<KlyLER_WV_C_Property*>(value)->link; break;
            case 11:
                links[0] = &reinterpret_cast<KlyLER_WV_WV_Property*>(value)->listLink;
                links[1] = &reinterpret_cast<KlyLER_WV_WV_Property*>(value)->indexLink;
                break;
            case 12: links[0] = &reinterpret_cast<KlyLER_DP_WV_Property*>(value)->indexLink; break;
            default:
            {
                KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(value);
                ASSERT_EQ(1u, v->linkCount);
                EXPECT_EQ(expected, v->links[0].target) << pc.what;
                EXPECT_EQ(expectedIndex, v->links[0].propertyIndex) << pc.what;
                break;
            }
            }
            for (auto const* l : links)
            {
                if (l == nullptr)
                    continue;
                EXPECT_EQ(expected, l->target) << pc.what << " kind " << kind;
                EXPECT_EQ(expectedIndex, l->propertyIndex) << pc.what << " kind " << kind;
            }
            if (kind == 2)
            {
                EXPECT_EQ(pc.target == 2 ? 5 : (pc.target == 1 ? 7 : 42), b.i32(ownerWidget, Width)) << pc.what;
            }
        }
}

// A later record of a property replaces a delayed one: the link is not
// installed over it.
TEST(ViewBuild, ALaterRecordWinsOverADelayedLink)
{
    std::vector<uint8_t> stream =
        S().addWidget(Visual, 3).overwrite({S::link(Width, 7, 0)}).overwrite({S::constantInt32(Width, 3)}).gotoParent().bytes();
    Built b(baseFile(stream, {S::linkPath({}, None, Visible)}));
    KlyWidgetModel* root = b.create();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(3, b.i32(root, Width));
}

// Under an instantiator the steps are captured: one child stream is used in
// place, a re-opened one is copied from its ranges.
TEST(ViewBuild, CaptureByteForByte)
{
    std::vector<uint8_t> child = S().addWidget(Label, 4).overwrite({S::constantString(Text, "row")}).gotoParent().bytes();
    std::vector<uint8_t> second = S().addWidget(Visual, 3).gotoParent().bytes();
    std::vector<uint8_t> reopened = S().overwrite({S::constantInt32(Width, 64)}).gotoParent().bytes();
    std::vector<uint8_t> stream = S()
                                      .addWidget(Instantiator, 4)
                                      .raw(child)
                                      .raw(second)
                                      .overwrite({S::constantInt32(Width, 1)})
                                      .gotoChild(1)
                                      .raw(reopened)
                                      .gotoParent()
                                      .bytes();
    Built b(baseFile(stream));
    KlyWidgetModel* root = b.create();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(0u, root->getChildCount(b.core.ctx()));
    EXPECT_EQ(1, b.i32(root, Width));
    RecordingImplementation* impl = static_cast<RecordingImplementation*>(root->getImplementation());
    ASSERT_NE(nullptr, impl);
    ASSERT_EQ(2u, impl->streams.size());
    EXPECT_EQ(child, impl->streams[0]);
    EXPECT_EQ(1u, impl->ranges[0]);
    // The re-opened part continues inside the child stream's root.
    std::vector<uint8_t> merged(second.begin(), second.end() - 1);
    merged.insert(merged.end(), reopened.begin(), reopened.end());
    EXPECT_EQ(merged, impl->streams[1]);
    EXPECT_EQ(2u, impl->ranges[1]);
    // The templates build their rows under a parent.
    ASSERT_NE(nullptr, impl->streamTemplate);
    KlyWidgetModel* row = impl->streamTemplate->instantiate(0, root, &b.record);
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(root, row->getParent());
    EXPECT_EQ(row, b.child(root, 0));
    kly::container::String text;
    EXPECT_EQ(KlyPropertyStatus::OK, row->readObject(b.core.ctx(), Text, 11, &text));
    EXPECT_EQ(std::string("row"), std::string(text.getUTF8()));
    KlyWidgetModel* other = impl->streamTemplate->instantiate(1, root, &b.record);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(64, b.i32(other, Width));
    EXPECT_EQ(nullptr, impl->streamTemplate->instantiate(2, root, &b.record));
}

TEST(ViewBuild, CorruptStreamsStopWithATrace)
{
    struct Case
    {
        char const* what;
        std::vector<uint8_t> stream;
        char const* trace;
        unsigned children;  // of the root built before the fault
    };
    std::vector<uint8_t> selfAdding = S().addWidget(Visual, 3).gotoParent().bytes();
    std::vector<Case> cases = {
        {"unknown opcode", S().addWidget(Container, 3).addWidget(Visual, 3).raw({12}).bytes(), "unknown opcode 12 at position 10", 1},
        {"no return to level 0", S().addWidget(Container, 3).addWidget(Visual, 3).gotoParent().bytes(),
         "stream ends before level 0 at position 11", 1},
        {"cut operand", S().addWidget(Container, 3).raw({1, 2}).bytes(), "operand cut off, opcode 1 at position 5", 0},
        {"cut property", S().addWidget(Container, 3).raw({0, 1, 0, 2, 0, 2, 0}).bytes(), "unreadable property in OverwriteProperties at position 5", 0},
        {"index past the slots", S().addWidget(Container, 3).overwrite({S::constantString(9, "x")}).gotoParent().bytes(),
         "[KlyBinaryViewFactory::OverwriteProperty]  Failure", 0},
        {"re-open past the count",
         S().addWidget(Instantiator, 4).addWidget(Visual, 3).gotoParent().gotoChild(1).gotoParent().gotoParent().bytes(),
         "GotoChild past the captured child streams at position 11", 0},
        {"a widget outside the tree",
         S().addWidget(Container, 3).gotoChild(5).addWidget(Visual, 3).gotoParent().gotoParent().gotoParent().bytes(),
         "a widget outside the tree is left out", 0},
        {"unmeasurable capture",
         S().addWidget(Instantiator, 4).addWidget(Visual, 3).raw({0, 1, 0, 2, 0, 0x1E, 0, 0, 0}).bytes(),
         "cannot be measured at position 10", 0},
    };
    // The capture's first use takes memory of the trace server: made before
    // the balance.
    TraceCapture traces({&KLY_ViewFactory});
    for (auto const& c : cases)
    {
        traces.clear();
        klytest::MemoryBalance balance;
        {
            Built b(baseFile(c.stream));
            KlyWidgetModel* root = b.create();
            ASSERT_NE(nullptr, root) << c.what;
            EXPECT_TRUE(traces.contains(Error, c.trace)) << c.what;
            EXPECT_EQ(c.children, root->getChildCount(b.core.ctx())) << c.what;
        }
        EXPECT_EQ(0, balance.leaked()) << c.what;
    }
    // Class defaults that add their own class end at the nesting cap.
    ViewFileWriter w = baseFile(S().addWidget(6, 1).gotoParent().bytes());
    w.addClass("Loop", None, {"x"}, S().addWidget(6, 1).gotoParent().gotoParent().bytes());
    traces.clear();
    klytest::MemoryBalance balance;
    {
        Built b(w);
        KlyWidgetModel* root = b.create();
        ASSERT_NE(nullptr, root);
        EXPECT_TRUE(traces.contains(Error, "class defaults nest too deep"));
    }
    // So do feature defaults that add their own feature class.
    ViewFileWriter fw = baseFile(S().addWidget(Visual, 3).addFeature(2, 1).gotoParent().gotoParent().bytes());
    fw.addFeature("LoopFeature", {"x"}, S().addFeature(2, 1).gotoParent().gotoParent().bytes());
    {
        Built b(fw);
        TraceCapture traces({&KLY_ViewFactory});
        KlyWidgetModel* root = b.create();
        ASSERT_NE(nullptr, root);
        EXPECT_TRUE(traces.contains(Error, "feature defaults nest too deep"));
    }
    EXPECT_EQ(0, balance.leaked());
}

// The self-adding class (no properties of its own): its defaults add two
// instances of it with `slots` property slots each, then run 1,000 inert
// steps. Below the nesting and instance caps that is some 10^8 steps.
std::vector<uint8_t> selfAddingDefaults(uint16_t slots)
{
    S defaults;
    defaults.addWidget(6, slots).gotoParent().addWidget(6, slots).gotoParent();
    for (int i = 0; i < 1000; ++i)
        defaults.setWidgetId(7);
    defaults.gotoParent();
    return defaults.bytes();
}

std::vector<uint8_t> selfAddingFile(uint16_t slots = 0)
{
    ViewFileWriter w = baseFile(S().addWidget(6, slots).gotoParent().bytes());
    w.addClass("Loop", None, {}, selfAddingDefaults(slots));
    return w.bytes();
}

// An instantiator whose numItems asks for `lines` lines of the self-adding
// class (5 KB).
std::vector<uint8_t> selfAddingLinesFile(int32_t lines)
{
    ViewFileWriter w = baseFile(S().addWidget(Instantiator, 4)
                                    .overwrite({S::constantInt32(3, lines)})
                                    .addWidget(6, 0)
                                    .gotoParent()
                                    .gotoParent()
                                    .bytes());
    w.addClass("Loop", None, {}, selfAddingDefaults(0));
    return w.bytes();
}

// The call stops at its step budget (64 per byte of the file plus 65,536),
// traced once, and returns what was built, in balance. Opcodes count (one
// "at pos" line each), and so do the slots of new instances: 65,535 slots an
// instance make few instances, so the call's memory is bounded too.
TEST(ViewBuild, ACallStopsAtItsStepBudget)
{
    // The capture's first use takes memory of the trace server: made before
    // the balance.
    TraceCapture traces({&KLY_ViewFactory});
    for (uint16_t slots : {uint16_t(0), uint16_t(65535)})
    {
        SCOPED_TRACE(slots);
        std::vector<uint8_t> file = selfAddingFile(slots);
        uint64_t const budget = 64 * static_cast<uint64_t>(file.size()) + 65536;
        traces.clear();
        klytest::MemoryBalance balance;
        {
            PropCore core;
            LoadedView view(file);
            KlyCreationRecord record;
            record.widgetContext = core.ctx();
            KlyWidgetModel* root = view.factory->createView(0, &record);
            ASSERT_NE(nullptr, root);
            // Depth first: the budget ends inside the first child's subtree.
            EXPECT_EQ(1u, root->getChildCount(core.ctx()));
            uint64_t opcodes = 0, instances = 0;
            for (std::string const& t : traces.at(kly::tracing::TraceLevelDebug))
                opcodes += t.compare(0, 29, "[KlyBinaryViewFactory] at pos") == 0 ? 1 : 0;
            for (std::string const& t : traces.at(Info))
                instances += t == "[KlyBinaryViewFactory::createNewWidget] Instance of Loop requested." ? 1 : 0;
            if (slots == 0)
                EXPECT_EQ(budget, opcodes);
            else
            {
                // The last instance asked for did not fit.
                EXPECT_EQ(budget / slots + 1, instances);
                EXPECT_LE(opcodes + (instances - 1) * slots, budget);
            }
            std::vector<std::string> errors = traces.at(Error);
            std::string const text = "[KlyBinaryViewFactory::interpret] the call ran out of its " +
                                     std::to_string(budget) + " steps, stopped";
            EXPECT_EQ(1, std::count(errors.begin(), errors.end(), text));
            view.factory->prepareWidgetForDeletion(root, &record);
            view.factory->destroyView(root, &record);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// Link paths are paid from the call's budget too: each step one. The path
// has 65,534 steps that any widget with a parent walks to its end (to the
// parent, to its first child, and again) and names property 0 there.
uint32_t const LongPathSteps = 65534;

std::vector<uint8_t> longPath(uint32_t length = LongPathSteps)
{
    std::vector<uint16_t> steps;
    for (uint32_t i = 0; i < length / 2; ++i)
    {
        steps.push_back(None);
        steps.push_back(0);
    }
    return S::linkPath(steps, None, 0);
}

std::vector<S::Property> eightLongLinks()
{
    std::vector<S::Property> links;
    for (uint16_t k = 0; k < 8; ++k)
        links.push_back(S::link(k, 7, 0));
    return links;
}

std::vector<std::string> const EightNames = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7"};

// The self-adding class of the budget test, its 8 properties first set to
// links of the long path (131 KB): before links took steps, each of its
// instances walked 8 x 65,534 steps after the budget had ended.
std::vector<uint8_t> selfAddingLinksFile(uint32_t pathLength = LongPathSteps)
{
    S defaults;
    defaults.overwrite(eightLongLinks()).addWidget(6, 8).gotoParent().addWidget(6, 8).gotoParent();
    for (int i = 0; i < 1000; ++i)
        defaults.setWidgetId(7);
    defaults.gotoParent();
    ViewFileWriter w = baseFile(S().addWidget(6, 8).gotoParent().bytes(), {longPath(pathLength)});
    w.addClass("Loop", None, EightNames, defaults.bytes());
    return w.bytes();
}

// A container of `owners` widgets, each with 8 links of the long path: the
// interpretation is short, the paths are far more than the budget.
std::vector<uint8_t> manyLinkOwnersFile(unsigned owners)
{
    S view;
    view.addWidget(Container, 3);
    for (unsigned i = 0; i < owners; ++i)
        view.addWidget(6, 8).overwrite(eightLongLinks()).gotoParent();
    view.gotoParent();
    ViewFileWriter w = baseFile(view.bytes(), {longPath()});
    w.addClass("Links", None, EightNames);
    return w.bytes();
}

// The links are resolved in stream order while the call's budget pays
// their steps; every link after that stays a placeholder (kind 14). The
// work, counted from the traces (opcodes, property records, the slots of
// the widgets built, 65,534 steps per resolved link), fills the budget up
// to less than one more link, and the budget is traced once.
TEST(ViewBuild, LinkPathsArePaidFromTheCallsBudget)
{
    struct Case
    {
        char const* what;
        std::vector<uint8_t> file;
        bool someResolve;
    };
    std::vector<Case> cases = {{"self-adding class", selfAddingLinksFile(), false},
                               {"many owners", manyLinkOwnersFile(200), true}};
    // The capture's first use takes memory of the trace server: made before
    // the balance.
    TraceCapture traces({&KLY_ViewFactory});
    std::string const atPos = "[KlyBinaryViewFactory] at pos";
    std::string const delayed = "[KlyBinaryViewFactory::addAsDelayedProperty] adding delayed property";
    traces.countInstead(atPos);
    traces.countInstead(delayed);
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_GT(c.file.size(), 131000u);
        uint64_t const budget = 64 * static_cast<uint64_t>(c.file.size()) + 65536;
        traces.clear();
        unsigned long long const opcodesBefore = traces.counted(atPos), recordsBefore = traces.counted(delayed);
        klytest::MemoryBalance balance;
        {
            PropCore core;
            LoadedView view(c.file);
            KlyCreationRecord record;
            record.widgetContext = core.ctx();
            KlyWidgetModel* root = view.factory->createView(0, &record);
            ASSERT_NE(nullptr, root);
            // The widgets in creation order (depth first) and their links.
            uint64_t slots = 0, resolved = 0, placeholders = 0, later = 0;
            std::vector<KlyWidgetModel*> stack = {root};
            while (!stack.empty())
            {
                KlyWidgetModelImpl* w = static_cast<KlyWidgetModelImpl*>(stack.back());
                stack.pop_back();
                bool const links = w->getId() == 6;
                slots += links ? 8 : 3;
                for (uint16_t k = 0; links && k < 8; ++k)
                {
                    // Widgets whose defaults nested too deep have no links.
                    uint32_t kind = w->record(k)->implementationType();
                    if (kind == 0)
                        continue;
                    if (kind == 2)
                    {
                        ++resolved;
                        later += placeholders != 0 ? 1 : 0;
                    }
                    else
                    {
                        EXPECT_EQ(14u, kind);
                        ++placeholders;
                    }
                }
                for (uint32_t i = w->getChildCount(core.ctx()); i > 0; --i)
                    stack.push_back(w->getChild(core.ctx(), i - 1));
            }
            EXPECT_EQ(0u, later) << "a link resolved after one the budget could not pay";
            EXPECT_NE(0u, placeholders);
            EXPECT_EQ(c.someResolve, resolved != 0) << resolved;
            uint64_t const work = (traces.counted(atPos) - opcodesBefore) + (traces.counted(delayed) - recordsBefore) +
                                  slots + resolved * LongPathSteps;
            EXPECT_LE(work, budget);
            EXPECT_LT(budget - std::min(work, budget), LongPathSteps);
            std::vector<std::string> errors = traces.at(Error);
            std::string const text = "[KlyBinaryViewFactory::interpret] the call ran out of its " +
                                     std::to_string(budget) + " steps, stopped";
            EXPECT_EQ(1, std::count(errors.begin(), errors.end(), text));
            view.factory->prepareWidgetForDeletion(root, &record);
            view.factory->destroyView(root, &record);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

TEST(ViewBuild, FactoryEdgeCases)
{
    Built b(baseFile(S().addWidget(Container, 3).addWidget(Label, 4).gotoParent().gotoParent().bytes()));
    TraceCapture traces({&KLY_ViewFactory});
    // A view id equal to the count gives null after both Info traces.
    EXPECT_EQ(nullptr, b.view.factory->createView(1, &b.record));
    EXPECT_EQ(2u, traces.at(Info).size());
    EXPECT_EQ(nullptr, b.view.factory->createScene("other", &b.record));
    EXPECT_TRUE(traces.contains(Info, "[KlyBinaryViewFactory::createScene] no scene other found"));
    // A null record or widget context gives null.
    KlyCreationRecord empty;
    EXPECT_EQ(nullptr, b.view.factory->createView(0, nullptr));
    EXPECT_EQ(nullptr, b.view.factory->createView(0, &empty));
    EXPECT_EQ(nullptr, b.view.factory->createScene("main", &empty));
    EXPECT_EQ(nullptr, b.view.factory->createWidget(Label, nullptr, &empty));
    // Registering a second library for known types keeps the first.
    RecordingWidgetLibrary other({{"KlyContainer", ""}}, {});
    b.view.factory->registerWidgets(other.widgets(), other.widgetCount());
    EXPECT_TRUE(traces.contains(Error, "Widget type KlyContainer defined twice."));
    EXPECT_EQ(library().widgets() + 3, b.view.factory->getWidgetDescriptor(Container));
    // The scene is built through the scene callback's factory too.
    KlyWidgetModel* scene = b.view.factory->createScene("main", &b.record);
    ASSERT_NE(nullptr, scene);
    b.roots.push_back(scene);
    // createWidget sets the parent without entering its list.
    KlyWidgetModel* loose = b.view.factory->createWidget(Label, scene, &b.record);
    ASSERT_NE(nullptr, loose);
    EXPECT_EQ(scene, loose->getParent());
    EXPECT_EQ(1u, scene->getChildCount(b.core.ctx()));
    b.view.factory->prepareWidgetForDeletion(loose, &b.record);
    EXPECT_EQ(1u, scene->getChildCount(b.core.ctx()));
    b.view.factory->destroyView(loose, &b.record);
    EXPECT_EQ(1u, scene->getChildCount(b.core.ctx()));
}

// A three-level tree is created, prepared and destroyed: every
// implementation is told and destroyed, and memory is in balance.
TEST(ViewBuild, ThreeLevelTreeInBalance)
{
    std::vector<uint8_t> stream = S()
                                      .addWidget(Container, 3)
                                      .addWidget(Container, 3)
                                      .addWidget(Label, 4)
                                      .addFeature(0, 2)
                                      .gotoParent()
                                      .gotoParent()
                                      .addWidget(MyLabel, 4)
                                      .gotoParent()
                                      .gotoParent()
                                      .addWidget(Label, 4)
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    PropCore core;
    KlyCreationRecord record;
    record.widgetContext = core.ctx();
    ViewFileWriter w = baseFile(stream);
    LoadedView view(w.bytes());
    view.factory->registerWidgets(library().widgets(), library().widgetCount());
    view.factory->registerWidgetFeatures(library().features(), library().featureCount());
    WidgetJournal::instance().clear();
    klytest::MemoryBalance balance;
    KlyWidgetModel* root = view.factory->createView(0, &record);
    ASSERT_NE(nullptr, root);
    view.factory->prepareWidgetForDeletion(root, &record);
    std::vector<std::string> told = WidgetJournal::instance().lines("prepareForDeletion");
    std::vector<std::string> expected = {"prepareForDeletion f0", "prepareForDeletion w2", "prepareForDeletion w3",
                                         "prepareForDeletion w5", "prepareForDeletion w2", "prepareForDeletion w5"};
    EXPECT_EQ(expected, told);
    view.factory->destroyView(root, &record);
    EXPECT_EQ(WidgetJournal::instance().count("create"), WidgetJournal::instance().count("destroy"));
    EXPECT_EQ(6u, WidgetJournal::instance().count("destroy"));
    EXPECT_EQ(0, balance.leaked());
}

// Virtual properties have their first value after post-initialisation; a
// link to one reads it too.
TEST(ViewBuild, VirtualPropertiesAreReadyAfterPostInit)
{
    std::vector<std::vector<uint8_t>> constants = {
        S::scriptObject(scripttest::ScriptAssembler().op("ePopBool").pushBool(true).code()),
        S::scriptObject(scripttest::ScriptAssembler().pushInt(42).code()), S::linkPath({0}, None, Width)};
    std::vector<uint8_t> stream = S()
                                      .addWidget(Container, 3)
                                      .overwrite({S::link(Width, 7, 2)})
                                      .addWidget(Visual, 3)
                                      .overwrite({S::virtualProperty(Width, 7, 0x06, {0, 1})})
                                      .gotoParent()
                                      .gotoParent()
                                      .bytes();
    Built b(baseFile(stream, constants));
    KlyWidgetModel* root = b.create();
    ASSERT_NE(nullptr, root);
    KlyWidgetModel* child = b.child(root, 0);
    EXPECT_EQ(4u, b.kind(child, Width));
    EXPECT_EQ(42, b.i32(child, Width));
    EXPECT_EQ(42, b.i32(root, Width));
}

// The seeds of view_tree_fuzz come from the writer: this test keeps them
// equal to what it writes (KLY_WRITE_SEEDS=1 rewrites them).
TEST(ViewTreeSeeds, MatchTheWriter)
{
    std::vector<std::vector<uint8_t>> constants = {
        S::linkPath({0}, None, Width), S::linkPath({None}, None, Width), S::linkPath({None, 0}, 0, 0),
        S::triggerList({{5, 1}}, {}, {1}), S::scriptObject(scripttest::ScriptAssembler().pushInt(4).code())};
    std::vector<uint8_t> tree = S()
                                    .addWidget(Container, 3)
                                    .setWidgetId(3)
                                    .overwrite({S::link(Width, 7, 0), S::constantString(0, "root")})
                                    .addWidget(Label, 4)
                                    .addFeature(0, 2)
                                    .setFeatureId(9)
                                    .gotoParent()
                                    .overwrite({S::virtualProperty(Width, 7, 0x05, {3, 4})})
                                    .gotoParent()
                                    .addWidget(Instantiator, 4)
                                    .addWidget(Label, 4)
                                    .overwrite({S::link(Width, 7, 1), S::listElement(Visible, 10, 0, 2, 0)})
                                    .gotoParent()
                                    .addEmptyWidget(Visual, 3)
                                    .gotoParent()
                                    .gotoChild(0)
                                    .overwrite({S::constantInt32(Width, 8)})
                                    .gotoParent()
                                    .gotoParent()
                                    .gotoParent()
                                    .bytes();
    std::vector<uint8_t> corrupt = S().addWidget(Container, 3).addWidget(Label, 4).raw({0, 1, 0, 9, 0}).bytes();
    std::map<std::string, std::vector<uint8_t>> seeds;
    {
        ViewFileWriter w = baseFile(tree, constants);
        ViewFileWriter::Entry e{0, None, {}, S().addWidget(Label, 4).gotoParent().gotoParent().bytes()};
        w.addView(S().addWidget(Visual, 3).gotoParent().bytes(), {e}, {e}, {});
        seeds["tree.kvf"] = w.bytes();
    }
    seeds["corrupt.kvf"] = baseFile(corrupt).bytes();
    seeds["small.kvf"] = baseFile(S().addWidget(Label, 4).gotoParent().bytes()).bytes();
    seeds["self-adding.kvf"] = selfAddingFile();
    seeds["self-adding-slots.kvf"] = selfAddingFile(65535);
    // Paths of 8,192 steps: a replay of the unbounded walks runs for
    // tens of seconds, the bounded one for about a second.
    seeds["long-link-paths.kvf"] = selfAddingLinksFile(8192);
    seeds["many-lines.kvf"] = selfAddingLinesFile(8000);
    // Lines that are instantiators of self-adding lines: the replay raises
    // the inner ones too, and all of them draw from the view's one budget.
    {
        ViewFileWriter w = baseFile(S().addWidget(Instantiator, 4)
                                        .overwrite({S::constantInt32(3, 512)})
                                        .addWidget(Instantiator, 4)
                                        .overwrite({S::constantInt32(3, 64)})
                                        .addWidget(6, 0)
                                        .gotoParent()
                                        .gotoParent()
                                        .gotoParent()
                                        .bytes());
        w.addClass("Loop", None, {}, selfAddingDefaults(0));
        seeds["nested-lines.kvf"] = w.bytes();
    }
    // 512 lines, each a list whose numItems is bound to a datapool item: the
    // replay raises every one of them to 65,535 lines, which the view's
    // one budget ends after its first lines.
    seeds["bound-lines.kvf"] = baseFile(S().addWidget(Instantiator, 4)
                                            .overwrite({S::constantInt32(3, 512)})
                                            .addWidget(Instantiator, 4)
                                            .overwrite({S::datapoolItem(3, 7, 0)})
                                            .addWidget(Label, 4)
                                            .gotoParent()
                                            .gotoParent()
                                            .gotoParent()
                                            .bytes())
                                   .bytes();
    // A bound list whose line copies a 4,000-character text: the copies are
    // paid from the view's budget.
    seeds["text-lines.kvf"] = baseFile(S().addWidget(Instantiator, 4)
                                           .overwrite({S::datapoolItem(3, 7, 0)})
                                           .addEmptyWidget(Container, 3)
                                           .overwrite({S::constantString(0, std::string(4000, 'k'))})
                                           .gotoParent()
                                           .gotoParent()
                                           .bytes())
                                  .bytes();
    std::string dir = KLY_DM_FUZZ_CORPUS;
    bool write = getenv("KLY_WRITE_SEEDS") != nullptr;
    for (auto const& s : seeds)
    {
        std::string path = dir + "/" + s.first;
        if (write)
        {
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            fwrite(s.second.data(), 1, s.second.size(), f);
            fclose(f);
        }
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(nullptr, f) << path;
        std::vector<uint8_t> bytes;
        int ch;
        while ((ch = fgetc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(ch));
        fclose(f);
        EXPECT_EQ(s.second, bytes) << path;
        // Each seed builds and tears down in balance here too.
        klytest::MemoryBalance balance;
        {
            Built b{ViewFileWriter()};
            LoadedView v(s.second);
            v.factory->registerWidgets(library().widgets(), library().widgetCount());
            for (unsigned i = 0; i < v.factory->getViewCount(); ++i)
            {
                KlyWidgetModel* r = v.factory->createView(static_cast<uint16_t>(i), &b.record);
                if (r == nullptr)
                    continue;
                v.factory->prepareWidgetForDeletion(r, &b.record);
                v.factory->destroyView(r, &b.record);
            }
        }
        EXPECT_EQ(0, balance.leaked()) << path;
    }
}
