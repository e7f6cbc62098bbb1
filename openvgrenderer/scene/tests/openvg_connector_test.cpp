// The scene connector over fake widget trees: reference resolution with and
// without a widget type, type checks, visibility, feature flags and reads,
// and the subscriptions that turn property changes into (widget, number).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyInterfaceDoubles.h"
#include "KlyOpenVGChangeListener.h"
#include "KlySceneDoubles.h"
#include "KlyTraceRecorder.h"
#include "SceneConnectorImpl.h"
#include "KlyOpenVGSceneModel.h"
#include "report/KlyReport.h"

using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;

using namespace vgscenetest;

namespace {

// What the connector tells its change listener, as text.
class RecordingListener : public kly::openvg::KlyOpenVGChangeListener
{
public:
    // The map gives widgets readable names, so a whole sequence of calls can be compared as a list
    // of strings.
    explicit RecordingListener(std::map<KlyWidgetModel*, std::string> names) : m_names(names) {}
    void widgetAdded(KlyWidgetModel* w) override { log.push_back("added " + name(w)); }
    void widgetRemoved(KlyWidgetModel* w, int32_t reason) override
    {
        log.push_back("removed " + name(w) + " " + std::to_string(reason));
    }
    void widgetsReordered(KlyWidgetModel* w) override { log.push_back("reordered " + name(w)); }
    void featurePropertyChanged(KlyWidgetModel* w, uint32_t n) override { note("feature", w, n); }
    void feature3DPropertyChanged(KlyWidgetModel* w, uint32_t n) override { note("feature3d", w, n); }
    void featureSetPropertyChanged(KlyWidgetModel* w, uint32_t n) override { note("featureset", w, n); }
    void widgetPropertyChanged(KlyWidgetModel* w, uint32_t n) override { note("widget", w, n); }
    void modelPropertyChanged(KlyWidgetModel* w, uint32_t n) override { note("model", w, n); }
    void customEffectChanged(KlyWidgetModel* w) override { log.push_back("effect " + name(w)); }
    void processRemovals() override { log.push_back("removals"); }

    std::vector<std::string> log;

private:
    // Looks before indexing, because operator[] would insert an empty name for an unknown widget.
    // Such a widget is logged as "?", which the last test relies on.
    std::string name(KlyWidgetModel* w) { return m_names.count(w) != 0 ? m_names[w] : "?"; }
    void note(char const* kind, KlyWidgetModel* w, uint32_t n)
    {
        log.push_back(std::string(kind) + " " + name(w) + " " + std::to_string(n));
    }
    std::map<KlyWidgetModel*, std::string> m_names;
};

// Returns the property numbers that one subscriber observes; observers are keyed by number and
// subscriber key. The tests compare the result with sorted lists, so it depends on the observers
// being visited in ascending order of number.
std::vector<uint16_t> subscribed(klytest::FakeProperties const& props, uintptr_t key)
{
    std::vector<uint16_t> out;
    for (auto const& o : props.observers)
        if (o.first.second == key)
            out.push_back(o.first.first);
    return out;
}

} // namespace

TEST(OpenVGConnector, InitWithAndWithoutAWidgetTypeOfTheBaseGroup)
{
    // The second pass builds a model without the instantiator class, which the base group needs
    // for its item count.
    for (bool instantiator : {true, false})
    {
        SCOPED_TRACE(instantiator);
        Model m(instantiator);
        // Created before the connector so that nothing reported during init is missed.
        klytest::ReportRecorder reports;
        SceneConnectorImpl c(&m.root, 800, 480, SceneConnectorImpl::CapabilityOpenVGSet);
        // Init succeeds in both passes: an unresolved base group is reported but does not stop the
        // connector.
        EXPECT_TRUE(c.init());
        unsigned initReports = 0;
        for (auto const& r : reports.reports())
            if (r.sender == "SceneConnectorImpl")
            {
                ++initReports;
                EXPECT_EQ(r.type, 1);
                EXPECT_EQ(r.text, "Initializing scene connector failed. Could not resolve all widget and widget "
                                  "feature properties.");
            }
        // The OpenVG set's gradients and patterns are not in this model:
        // only the base group decides the report.
        EXPECT_EQ(initReports, instantiator ? 0u : 1u);
        EXPECT_EQ(c.reference(SceneConnectorImpl::RefNumItems).isResolved(), instantiator);
        // The feature half is resolved whatever the widget half gave.
        EXPECT_TRUE(c.reference(SceneConnectorImpl::RefTranslationX).isResolved());
        EXPECT_TRUE(c.reference(SceneConnectorImpl::RefColorationColor).isResolved());
        EXPECT_FALSE(c.reference(SceneConnectorImpl::RefModel).isResolved()) << "3D group never asked";
        EXPECT_FALSE(c.resolved3D());
        EXPECT_FALSE(c.resolvedOpenVGSet()) << "gradients missing from the model";
        EXPECT_EQ(c.getSceneWidth(), 800u);
        EXPECT_EQ(c.getSceneHeight(), 480u);
        // Every requested bit must be present. The connector was given 2, so asking for 3, which
        // is 2 and 1 together, fails.
        EXPECT_TRUE(c.hasCapabilities(2));
        EXPECT_FALSE(c.hasCapabilities(3));

        // In the second pass the class name is unknown, so this widget carries the index the
        // lookup gives for a missing class. It must not be taken for an instantiator just because
        // neither side was found.
        FakeWidget label(m.label), numbered(m.factory.getWidgetClassIndex("KlyInstantiator"));
        EXPECT_TRUE(c.isLabel(&label));
        EXPECT_EQ(c.isInstantiator(&numbered), instantiator);
        EXPECT_FALSE(c.isModel(&label));
    }
}

TEST(OpenVGConnector, TypeChecksFollowTheClassTree)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    struct Case
    {
        uint16_t cls;
        // One character per check, in the order of the loop below. The string has ten places
        // because the seventh is a constant 0. A view reads "1000100100": container, view and
        // visual widget, since a check also accepts derived classes.
        char const* expected;  // container label rectangle image view viewManager visual scene effect
    } const cases[] = {
        {m.container, "1000000100"}, {m.label, "0100000100"}, {m.rectangle, "0010000100"},
        {m.image, "0001000100"},     {m.view, "1000100100"},  {m.viewManager, "1000010100"},
        {m.visual, "0000000100"},    {m.scene, "0000000010"}, {m.effect, "0000000001"},
    };
    for (Case const& k : cases)
    {
        FakeWidget w(k.cls);
        std::string got;
        // The braces evaluate the checks from left to right, so the order here has to stay in step
        // with the expected strings.
        for (bool b : {c.isContainer(&w), c.isLabel(&w), c.isRectangle(&w), c.isImage(&w), c.isView(&w),
                       c.isViewManager(&w), false, c.isAbstractVisualWidget(&w), c.isVisualScene(&w),
                       c.isCustomEffect(&w)})
            got += b ? '1' : '0';
        EXPECT_EQ(got, k.expected) << m.factory.classes[k.cls].name;
        EXPECT_EQ(c.isViewOrViewManager(&w), k.cls == m.view || k.cls == m.viewManager);
    }
    // A null widget is of no class and is answered with false, so callers can pass a missing
    // parent or child without testing first.
    EXPECT_FALSE(c.isLabel(nullptr));
    EXPECT_FALSE(c.isContainer(nullptr));
}

TEST(OpenVGConnector, VisibilityAndTreeQuestions)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget effect(m.effect), scene(m.scene), view(m.view), label(m.label);
    effect.props.booleans[0] = false;  // enabled
    scene.props.booleans[m.widgetProperty(m.scene, "visible")] = true;
    // Set to false explicitly, so this case differs from the label below, where no value is stored
    // and the read itself fails.
    view.props.booleans[m.widgetProperty(m.view, "visible")] = false;
    EXPECT_TRUE(c.isVisible(&effect)) << "custom effects count as visible whatever enabled says";
    EXPECT_TRUE(c.isVisible(&scene));
    EXPECT_FALSE(c.isVisible(&view));
    EXPECT_FALSE(c.isVisible(&label)) << "a failed read counts as false";
    EXPECT_FALSE(c.isVisible(nullptr));

    FakeWidget parent(m.container);
    FakeWidget& a = parent.child(m.label);
    FakeWidget& b = parent.child(m.label);
    FakeWidget stranger(m.label);
    EXPECT_EQ(c.getChildCount(&parent), 2u);
    EXPECT_EQ(c.getChildIndex(&parent, &b), 1u);
    EXPECT_EQ(c.getChildIndex(&parent, &a), 0u);
    // The stranger gets the same answer as the first child, so the index alone does not prove that
    // a widget belongs to the parent; getParent can tell the two apart.
    EXPECT_EQ(c.getChildIndex(&parent, &stranger), 0u) << "not a child reads as the first";
    EXPECT_EQ(c.getChild(&parent, 1), &b);
    EXPECT_EQ(c.getParent(&a), &parent);

    void* data = nullptr;
    // Before anything is stored the getter returns false; after the store it hands back the
    // identical pointer.
    EXPECT_FALSE(c.getRenderData(&a, data));
    EXPECT_TRUE(c.setRenderData(&a, &b));
    EXPECT_TRUE(c.getRenderData(&a, data));
    EXPECT_EQ(data, &b);
    EXPECT_FALSE(c.setRenderData(nullptr, &b));
    int32_t zero = 7;
    // The widget is not needed for this answer, so even null succeeds and the 7 is overwritten.
    EXPECT_TRUE(c.getZeroValue(nullptr, zero));
    EXPECT_EQ(zero, 0);
}

TEST(OpenVGConnector, SizeAndPositionDefaultsOnFailedReads)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget w(m.rectangle);
    // Only one value of each pair is stored. The missing width becomes 100 and the missing x
    // becomes 0, and both calls still succeed, so a caller cannot see from the result that a
    // default was used.
    w.props.numbers[m.widgetProperty(m.rectangle, "height")] = 30;
    w.props.numbers[m.widgetProperty(m.rectangle, "y")] = -5;
    int32_t size[2] = {1, 1}, position[2] = {1, 1};
    EXPECT_TRUE(c.getSize(&w, size));
    EXPECT_EQ(size[0], 100);
    EXPECT_EQ(size[1], 30);
    EXPECT_TRUE(c.getPosition(&w, position));
    EXPECT_EQ(position[0], 0);
    EXPECT_EQ(position[1], -5);
    FakeWidget effect(m.effect);
    // Here the widget is no visual widget at all, so the call fails instead of falling back to the
    // defaults.
    EXPECT_FALSE(c.getSize(&effect, size));
    EXPECT_FALSE(c.getPosition(nullptr, position));
}

TEST(OpenVGConnector, FeatureFlagsAndFeatureReads)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget w(m.label);
    m.feature(w, "Pivot");  // no enabling property: present is enough
    klytest::FakeFeature& translation = m.feature(w, "Translation");
    // The feature is present but switched off, which must give flag 0. Its translationX is still
    // read further down, so the flag decides nothing for the value getters.
    translation.props.booleans[m.featureProperty("Translation", "translationEnabled")] = false;
    translation.props.floats[m.featureProperty("Translation", "translationX")] = 1.5f;
    klytest::FakeFeature& rotation = m.feature(w, "Rotation");
    rotation.props.booleans[m.featureProperty("Rotation", "rotationEnabled")] = true;
    rotation.props.floats[m.featureProperty("Rotation", "rotationAngleZ")] = 90.0f;
    uint8_t flags[7];
    c.getFeatureFlags(&w, flags);
    // The two ones belong to Pivot, which counts by being present, and Rotation, which is present
    // and enabled. Translation is attached but disabled, so its place stays 0.
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 7), (std::vector<uint8_t>{0, 0, 1, 0, 0, 1, 0}));

    FakeWidget effect(m.effect);
    // For a custom effect the last flag follows the widget's own "enabled" property; no feature is
    // attached to it.
    effect.props.booleans[0] = true;
    c.getFeatureFlags(&effect, flags);
    EXPECT_EQ(flags[6], 1);

    float angle = 0;
    EXPECT_TRUE(c.getRotationZ(&w, angle));
    EXPECT_EQ(angle, 90.0f);
    float scaling[2];
    EXPECT_FALSE(c.getScaling2D(&w, scaling)) << "no Scaling feature";

    // translationY has no value: the first output is written, the read is
    // reported once with sender KlyRenderer.
    klytest::ReportRecorder reports;
    // The two values are read one after the other straight into the caller's array, so after a
    // failure it can hold one new and one old value. Callers must not use it when the result is
    // false.
    float move[2] = {0, 0};
    EXPECT_FALSE(c.getTranslation2D(&w, move));
    EXPECT_EQ(move[0], 1.5f);
    auto all = reports.reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].sender, "KlyRenderer");
    EXPECT_EQ(all[0].text, "Error reading feature: \"\"");

    // Without the extension feature the call succeeds and replaces the record's contents with the
    // defaults: normalized 1, animation off, time 0.
    kly::openvg::KlyModelExtensionRecord extension{0, 1, 5};
    EXPECT_TRUE(c.getModelExtension(&w, extension));
    EXPECT_EQ(extension.normalized, 1);
    EXPECT_EQ(extension.animationEnabled, 0);
    EXPECT_EQ(extension.animationTime, 0);
}

// The 3D group with a ModelExtension of the animation pair only (as the 3D
// set declares it): the group resolves, `normalized` reads false; with the
// property declared it is read; without the feature the defaults stay.
TEST(OpenVGConnector, NormalizedIsOptionalInTheModelExtension)
{
    for (bool declared : {false, true})
    {
        SCOPED_TRACE(declared);
        Model m;
        // The base model has no 3D classes. The model widget and all the material and light
        // features below are added so that the 3D group can resolve, leaving "normalized" as the
        // only thing that varies.
        uint16_t model = m.factory.addClass("KlyModel", m.visual, with(visualProperties(), {"model"}));
        for (auto const& f : std::vector<std::pair<char const*, std::vector<std::string>>>{
                 {"Material3DDiffuseTexture", {"diffuseTexture"}},
                 {"Material3DNormalTexture", {"normalTexture"}},
                 {"Material3DCubeTexture", {"cubeTexture"}},
                 {"SecondLightSourceMaterial",
                  {"lightPos_second", "diffuseColor_second", "specularColor_second", "specularShininess_second"}},
                 {"MaterialLightDiffuseTexture", {"diffuseTexture"}},
                 {"MaterialLightNormalTexture", {"normalTexture"}},
                 {"MaterialLightCubeTexture", {"cubeTexture"}},
                 {"SecondLightSource", {"lightPos_second"}}})
            m.factory.addFeatureClass(f.first, f.second);
        m.factory.addFeatureClass("ModelExtension", declared ? std::vector<std::string>{"animationEnabled",
                                                                                        "animationTime", "normalized"}
                                                             : std::vector<std::string>{"animationEnabled",
                                                                                        "animationTime"});
        // Only the 3D capability is passed, because the connector does not try to resolve a group
        // it was not asked for.
        SceneConnectorImpl c(&m.root, 1, 1, SceneConnectorImpl::Capability3D);
        c.init();
        EXPECT_TRUE(c.resolved3D());
        EXPECT_EQ(declared, c.reference(SceneConnectorImpl::RefNormalized).isResolved());
        FakeWidget w(model);
        // Starts from 7 in each field so that the defaults have to be written. The widget has no
        // extension feature yet, so normalized reads 1 in both passes.
        kly::openvg::KlyModelExtensionRecord extension{7, 7, 7};
        EXPECT_TRUE(c.getModelExtension(&w, extension));
        EXPECT_EQ(1, extension.normalized);
        klytest::FakeFeature& f = m.feature(w, "ModelExtension");
        f.props.booleans[m.featureProperty("ModelExtension", "animationEnabled")] = true;
        f.props.numbers[m.featureProperty("ModelExtension", "animationTime")] = 40;
        if (declared)
            f.props.booleans[m.featureProperty("ModelExtension", "normalized")] = true;
        // Starts recording just before the second read, to show that an undeclared "normalized" is
        // quietly read as 0 and not reported as a failed read. Note the contrast: no feature gives
        // 1, a feature without the property gives 0.
        klytest::ReportRecorder reports;
        EXPECT_TRUE(c.getModelExtension(&w, extension));
        EXPECT_EQ(declared ? 1 : 0, extension.normalized);
        EXPECT_EQ(1, extension.animationEnabled);
        EXPECT_EQ(40, extension.animationTime);
        EXPECT_TRUE(reports.reports().empty());
    }
}

TEST(OpenVGConnector, SubscriptionsFollowShowAndHide)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    // The connector subscribes under its own address, so this key picks its observers out of the
    // property lists.
    uintptr_t key = reinterpret_cast<uintptr_t>(&c);
    // The unique_ptr takes over the root on the next line. It is declared after the model and the
    // connector, so the tree is destroyed before both of them.
    FakeWidget& root = Model::observable(*new FakeWidget(m.container));
    std::unique_ptr<FakeWidget> owner(&root);
    FakeWidget& label = Model::observable(root.child(m.label));
    FakeWidget& rectangle = Model::observable(root.child(m.rectangle));
    // Attached before the widget is added, because the walk subscribes to the features it finds at
    // that moment.
    klytest::FakeFeature& truncation = m.feature(label, "TextTruncation");
    RecordingListener listener({{&root, "root"}, {&label, "label"}, {&rectangle, "rect"}});

    // A change before the abstractor registered goes nowhere.
    c.sceneListener()->widgetAdded(&root, &m.root.record);
    int32_t one = 1;
    // The property is already subscribed, so the change does reach the connector, which has to
    // cope with having no listener.
    label.writeValue(nullptr, m.widgetProperty(m.label, "text"), KLY_TYPE_INT32, &one, 4);
    // Set after the add, so the log holds no "added" lines; the subscriptions checked below were
    // made without a listener.
    c.setChangeListener(&listener);

    // Label: the visual widget and label references; its feature: 17, 18.
    std::vector<uint16_t> labelProps;
    for (char const* p : {"x", "y", "width", "height", "visible", "text", "textColor", "font", "horizontalAlign",
                          "verticalAlign"})
        labelProps.push_back(m.widgetProperty(m.label, p));
    // Class property numbers need not follow the order of the names above, while the observers
    // come back by number.
    std::sort(labelProps.begin(), labelProps.end());
    EXPECT_EQ(subscribed(label.props, key), labelProps);
    EXPECT_EQ(subscribed(truncation.props, key), (std::vector<uint16_t>{0, 1}));
    std::vector<uint16_t> rectProps;
    for (char const* p : {"x", "y", "width", "height", "visible", "fillColor"})
        rectProps.push_back(m.widgetProperty(m.rectangle, p));
    std::sort(rectProps.begin(), rectProps.end());
    EXPECT_EQ(subscribed(rectangle.props, key), rectProps);

    // Subscribing again replaces: one notification per change.
    c.sceneListener()->widgetShown(&label, &m.root.record);
    // Cleared after the second show, which would otherwise leave its own line in front of the two
    // changes.
    listener.log.clear();
    int32_t policy = 1;
    truncation.writeValue(nullptr, m.featureProperty("TextTruncation", "truncationPolicy"), KLY_TYPE_INT32, &policy,
                          4);
    rectangle.writeValue(nullptr, m.widgetProperty(m.rectangle, "fillColor"), KLY_TYPE_INT32, &one, 4);
    // The numbers are the connector's own, not property numbers: the truncation feature only has
    // properties 0 and 1 subscribed, yet its policy is announced as 2. Code that handles these
    // calls must compare with the connector's numbering.
    EXPECT_EQ(listener.log, (std::vector<std::string>{"feature label 2", "widget rect 10"}));

    // Hide the tree: removals in pre-order, then processRemovals; nothing
    // is subscribed afterwards. Show: added again.
    listener.log.clear();
    c.sceneListener()->widgetHidden(&root, &m.root.record);
    // The hide was called for the root alone; the connector walks down to the children itself.
    // Since processRemovals comes last, a listener can collect the removed widgets and handle them
    // together.
    EXPECT_EQ(listener.log, (std::vector<std::string>{"removed root 1", "removed label 1", "removed rect 1",
                                                      "removals"}));
    EXPECT_TRUE(subscribed(label.props, key).empty());
    EXPECT_TRUE(subscribed(truncation.props, key).empty());
    listener.log.clear();
    // A write after the hide must reach nobody. The feature's subscription has to go along with
    // those of the widget, or hidden widgets would keep sending changes.
    truncation.writeValue(nullptr, 1, KLY_TYPE_INT32, &policy, 4);
    EXPECT_TRUE(listener.log.empty());
    c.sceneListener()->widgetShown(&root, &m.root.record);
    EXPECT_EQ(listener.log, (std::vector<std::string>{"added root", "added label", "added rect"}));
    c.sceneListener()->widgetReordered(&root, &m.root.record);
    EXPECT_EQ(listener.log.back(), "reordered root");
    // Ends the subscriptions made by the last show while the widgets and the connector still
    // exist.
    c.sceneListener()->widgetRemoved(&root, &m.root.record);
}

// The missing implementation is reported but blocks nothing: the listener still hears of the add
// and the removal.
TEST(OpenVGConnector, CustomEffectWithoutImplementationReportsOncePerWalk)
{
    Model m;
    SceneConnectorImpl c(&m.root, 1, 1, 2);
    c.init();
    FakeWidget effect(m.effect);
    Model::observable(effect);
    RecordingListener listener({{&effect, "effect"}});
    c.setChangeListener(&listener);
    klytest::ReportRecorder reports;
    c.sceneListener()->widgetAdded(&effect, &m.root.record);
    c.sceneListener()->widgetRemoved(&effect, &m.root.record);
    auto all = reports.reports();
    // One report comes from the walk that subscribes and one from the walk that unsubscribes,
    // since both look for the implementation.
    ASSERT_EQ(all.size(), 2u);
    for (auto const& r : all)
    {
        EXPECT_EQ(r.sender, "KlyRenderer");
        EXPECT_EQ(r.text, "KlyCustomEffect widget '' is NULL. Make sure, the shared object was added in the startup "
                          "configuration.");
    }
    EXPECT_EQ(listener.log, (std::vector<std::string>{"added effect", "removed effect 1", "removals"}));

    // A property that refuses the subscription is reported, the walk goes on.
    FakeWidget closed(m.label);
    reports.clear();
    c.sceneListener()->widgetAdded(&closed, &m.root.record);
    all = reports.reports();
    // Several properties may refuse, each with a report, so only the first text is checked and not
    // the count.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].text, "Could not subscribe to property of widget \"\".");
    // The listener has no name for this widget, hence the "?". What matters is that the add is
    // announced even though subscribing failed.
    EXPECT_EQ(listener.log.back(), "added ?");
}
