/*
 * Lets a scene root run against widgets built in memory. The factory's class, feature and view
 * tables are filled first, and its lookups turn names into positions in those tables. The creation
 * calls then build widgets from the tables and enter them in the live set. Removal has two steps
 * that both work children first: prepareWidgetForDeletion detaches a subtree but leaves it
 * allocated, and destroyView frees it. The factory's public containers, counters and failure
 * switches are shared state that a test can set or read between calls, while PopupRoundDriver
 * decides when the scene sees a new dialog list.
 */
#ifndef KLY_SCENE_DOUBLES_H
#define KLY_SCENE_DOUBLES_H

// Test doubles for scene roots, their observers and view managers: a view
// factory that builds FakeWidget trees (views, single widgets, features,
// animation widgets and scenes) and tracks which widgets are alive,
// prepared and destroyed; a builder of view records in the view file's
// layout; a type manager that knows the widget type; and a popup-round
// driver that hands a scene its dialog list and runs its round the way the
// popup-stack manager does.

#include <stdint.h>
#include <string.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KlyFakeTypeManager.h"
#include "KlyFakeWidgetTree.h"
#include "KlyInterfaceDoubles.h"
#include "KlySceneRoot.h"
#include "KlyStateMachineHandle.h"
#include "KlyViewFactory.h"
#include "KlyWidgetLibraryRecords.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

namespace klytest {

// FakeTypeManager plus the widget type (51, a uintptr_t alias), so scene
// change events can carry their widget.
class SceneTypeManager : public FakeTypeManager
{
public:
    // m_widget is built from m_uintptr, so m_uintptr has to stay declared first: members are
    // initialised in declaration order, not in the order of this list.
    SceneTypeManager() : m_uintptr("uintptr_t", KLY_TYPE_UINTPTR), m_widget("widget", KLY_TYPE_WIDGET, m_uintptr) {}
    KlyType const* getType(unsigned id) override
    {
        // The base class is asked for every other id, so its types keep working beside the widget
        // type. The returned pointer refers to a member and is valid as long as this manager
        // lives.
        if (id == KLY_TYPE_WIDGET)
            return &m_widget;
        return FakeTypeManager::getType(id);
    }

private:
    KlyTypeBase m_uintptr;
    KlyTypeTypedef m_widget;
};

// One animation entry of a view record: its views (0xFFFF any), its
// condition byte code and the bytes of its animation stream.
struct ViewEntry
{
    uint16_t from;
    uint16_t to;
    // May be empty; the entry then carries a condition length of 0.
    std::vector<uint8_t> condition;
    std::vector<uint8_t> stream;
};

// A view record as the view file lays it out: stream length, the three entry
// counts, the stream, then the transition, popup-show and popup-hide
// entries at the next multiple of 4, their conditions and streams behind.
inline std::vector<uint8_t> buildViewRecord(std::vector<ViewEntry> const& transitions,
                                            std::vector<ViewEntry> const& popupShow,
                                            std::vector<ViewEntry> const& popupHide, uint32_t streamLength = 1)
{
    // The fixed header takes 12 bytes: the stream length at 0, three 16-bit counts at 4, 6 and 8,
    // and two bytes left zero. The stream itself is all zeros, as only its length matters here.
    // Values are copied in the host's byte order.
    std::vector<uint8_t> r(12 + streamLength, 0);
    uint16_t counts[3] = {static_cast<uint16_t>(transitions.size()), static_cast<uint16_t>(popupShow.size()),
                          static_cast<uint16_t>(popupHide.size())};
    memcpy(&r[0], &streamLength, 4);
    memcpy(&r[4], counts, 6);
    // With the default stream length of 1 the record has 13 bytes at this point and is padded to
    // 16, where the entries start.
    while (r.size() % 4 != 0)
        r.push_back(0);
    // The three kinds share one table without separators, so a reader can tell them apart only by
    // the counts in the header. The order here must match the order of those counts.
    std::vector<ViewEntry> all(transitions);
    all.insert(all.end(), popupShow.begin(), popupShow.end());
    all.insert(all.end(), popupHide.begin(), popupHide.end());
    size_t entries = r.size();
    // All entries are reserved before any condition is appended, so the 12-byte slots stay
    // contiguous and the variable-length data lands behind the last one.
    r.resize(entries + 12 * all.size(), 0);
    for (size_t i = 0; i < all.size(); ++i)
    {
        size_t at = entries + 12 * i;
        uint16_t length = static_cast<uint16_t>(all[i].condition.size());
        // The offset counts from the entry's own start, not from the record's. With two entries at
        // 16 and 28 the data begins at 40: the first offset is 24. If that entry has 2 condition
        // bytes and 3 stream bytes, the record grows to 46 with the closing zero, and the second
        // offset is 46 - 28 = 18.
        uint32_t offset = static_cast<uint32_t>(r.size() - at);
        memcpy(&r[at], &all[i].from, 2);
        memcpy(&r[at + 2], &all[i].to, 2);
        memcpy(&r[at + 4], &length, 2);
        memcpy(&r[at + 8], &offset, 4);
        // The stream has no offset of its own: it is found at the entry's offset plus the
        // condition length. Neither part is aligned.
        r.insert(r.end(), all[i].condition.begin(), all[i].condition.end());
        r.insert(r.end(), all[i].stream.begin(), all[i].stream.end());
        // The extra byte keeps the offset of an entry with an empty condition and an empty stream
        // inside the record, even for the last entry.
        r.push_back(0);
    }
    return r;
}

// A view factory over FakeWidget trees. Classes and feature classes are
// declared by name with a parent and a flat list of property names (the
// inherited ones included); registered widget descriptors give widgets their
// implementation objects (create and init on creation, prepare-for-deletion
// on removal, destroy on destruction). Every widget it makes is owned by it
// until destroyView frees it.
class FakeViewFactory : public KlyViewFactory
{
public:
    struct ClassInfo
    {
        std::string name;
        // Index into classes, or 0xFFFF for a class without a parent. Walks up the chain stop at
        // the first index outside the table, so parents must not form a cycle.
        uint16_t parent;
        std::vector<std::string> properties;
        // Not owned. Null until registerWidgets finds a descriptor with this class's name.
        WidgetTypeDescriptor const* descriptor;
    };
    struct FeatureInfo
    {
        std::string name;
        std::vector<std::string> properties;
    };
    // How a view's root is built: its class, and the focusable value of its
    // StateFocused feature (none when negative).
    struct ViewInfo
    {
        uint16_t classIndex;
        int32_t focusable;
        std::vector<uint8_t> record;
        // Number of direct children the root gets; they are of the root's own class.
        unsigned children;
    };

    // Frees what destroyView has not. That method takes a widget out of live before deleting it,
    // so nothing is freed twice.
    ~FakeViewFactory() override
    {
        for (FakeWidget* w : live)
            delete w;
    }

    // The returned index is the position in classes and stays valid because entries are only
    // appended. A parent has to be added first, since its index is needed here.
    uint16_t addClass(std::string const& name, uint16_t parent, std::vector<std::string> const& properties)
    {
        classes.push_back(ClassInfo{name, parent, properties, nullptr});
        return static_cast<uint16_t>(classes.size() - 1);
    }
    uint16_t addFeatureClass(std::string const& name, std::vector<std::string> const& properties)
    {
        features.push_back(FeatureInfo{name, properties});
        return static_cast<uint16_t>(features.size() - 1);
    }
    // A second call with the same id replaces the view, and with it the record bytes that an
    // earlier getView result points to.
    void addView(uint16_t id, uint16_t classIndex, int32_t focusable, std::vector<uint8_t> const& record,
                 unsigned children = 0)
    {
        views[id] = ViewInfo{classIndex, focusable, record, children};
    }

    // Widget model operations of the fake widgets.
    FakeWidget* makeWidget(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record)
    {
        FakeWidget* w = new FakeWidget(classIndex);
        w->props.count = 16;
        w->props.observable = true;
        live.insert(w);
        ++created;
        if (parent != nullptr)
            w->setParent(parent);
        WidgetTypeDescriptor const* d = getWidgetDescriptor(classIndex);
        if (d != nullptr && d->create != nullptr)
        {
            KlyWidgetImplementation* impl = d->create(record, w);
            w->setImplementation(impl);
            if (impl != nullptr)
            {
                impl->init(record);
                impl->prepare(record);
            }
        }
        return w;
    }
    FakeFeature& makeFeature(FakeWidget& w, uint16_t featureClass)
    {
        FakeFeature& f = w.feature(featureClass);
        f.props.count = 16;
        f.props.observable = true;
        return f;
    }
    // Gives -1 when the widget is null or lacks the feature, which can't be told apart from a
    // stored -1.
    int32_t featureValue(KlyWidgetModel* w, char const* feature, char const* property)
    {
        uint16_t fi = getFeatureClassIndex(feature);
        KlyWidgetFeatureModel* f = w != nullptr ? w->hasFeature(nullptr, fi) : nullptr;
        int32_t v = -1;
        if (f != nullptr)
            f->readValue(nullptr, featureProperty(fi, property), KLY_TYPE_INT32, &v, 4);
        return v;
    }
    // A property's index is its position in the name list given to addFeatureClass. An index
    // outside the table, such as the 0xFFFF of a failed class lookup, gives 0xFFFF again, so
    // callers can chain the two lookups unchecked.
    uint16_t featureProperty(uint16_t fi, char const* property)
    {
        if (fi >= features.size())
            return 0xFFFF;
        for (size_t k = 0; k < features[fi].properties.size(); ++k)
            if (features[fi].properties[k] == property)
                return static_cast<uint16_t>(k);
        return 0xFFFF;
    }

    KlyWidgetModel* createView(uint16_t viewId, KlyCreationRecord* record) override
    {
        // Recorded before the checks, so requests for unknown views and those refused by failViews
        // are listed too.
        viewCalls.push_back(viewId);
        auto it = views.find(viewId);
        if (it == views.end() || failViews)
            return nullptr;
        // The root's implementation has finished create, init and prepare before the children, the
        // StateFocused feature and the viewOf entry are added, so it can't see them in those
        // calls.
        FakeWidget* w = makeWidget(it->second.classIndex, nullptr, record);
        for (unsigned i = 0; i < it->second.children; ++i)
            w->addChild(nullptr, makeWidget(it->second.classIndex, nullptr, record));
        if (it->second.focusable >= 0)
        {
            uint16_t fi = getFeatureClassIndex("StateFocused");
            FakeFeature& f = makeFeature(*w, fi);
            f.props.numbers[featureProperty(fi, "focusable")] = it->second.focusable;
        }
        viewOf[w] = viewId;
        return w;
    }
    KlyWidgetModel* createWidget(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        if (classIndex >= classes.size())
            return nullptr;
        return makeWidget(classIndex, parent, record);
    }
    KlyWidgetModel* createWidgetAgain(uint16_t classIndex, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        return createWidget(classIndex, parent, record);
    }
    KlyWidgetFeatureModel* createFeature(uint16_t featureClassIndex, KlyWidgetModel* widget,
                                         KlyCreationRecord*) override
    {
        if (widget == nullptr)
            return nullptr;
        // Asking twice for the same feature returns the existing one with its values intact.
        if (KlyWidgetFeatureModel* f = widget->hasFeature(nullptr, featureClassIndex))
            return f;
        // The cast pointer is only compared with the live set here; the widget is used as a
        // FakeWidget after the set has confirmed that this factory made it.
        if (featureClassIndex >= features.size() || live.count(static_cast<FakeWidget*>(widget)) == 0)
            return nullptr;
        return &makeFeature(*static_cast<FakeWidget*>(widget), featureClassIndex);
    }
    // The entry's animation: one widget of the animation class appended to
    // the parent (none with failInstantiate).
    KlyWidgetModel* instantiate(void const* entry, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        if (entry == nullptr || parent == nullptr || failInstantiate)
            return nullptr;
        // The child count before the append is the index of the new child, which is how the return
        // value is fetched from the parent. The entry is checked for null, but its bytes aren't
        // read.
        uint32_t c = parent->getChildCount(nullptr);
        FakeWidget* w = makeWidget(animationClass, nullptr, record);
        parent->addChild(nullptr, w);
        instantiated.push_back(w);
        return parent->getChild(nullptr, c);
    }
    KlyWidgetModel* createScene(char const* sceneName, KlyCreationRecord* record) override
    {
        if (sceneName == nullptr || sceneNames.count(sceneName) == 0)
            return nullptr;
        // This doesn't go through makeWidget because the scene needs another order: AutoFocus and
        // the static children are in place before init, and prepare isn't called.
        FakeWidget* w = new FakeWidget(sceneClass);
        w->props.count = 16;
        w->props.observable = true;
        live.insert(w);
        ++created;
        makeFeature(*w, getFeatureClassIndex("AutoFocus"));
        for (unsigned i = 0; i < staticSceneChildren; ++i)
            w->addChild(nullptr, makeWidget(animationClass, nullptr, record));
        WidgetTypeDescriptor const* d = getWidgetDescriptor(sceneClass);
        if (d != nullptr && d->create != nullptr)
        {
            // The create function runs before the stream's children exist.
            std::vector<KlyWidgetModel*> children;
            // Taking child 0 until none is left collects the children in their order, and adding
            // them back below keeps it. The create function therefore sees an empty scene, while
            // init sees all the children.
            while (w->getChildCount(nullptr) != 0)
            {
                children.push_back(w->getChild(nullptr, 0));
                w->removeChild(nullptr, 0);
            }
            KlyWidgetImplementation* impl = d->create(record, w);
            w->setImplementation(impl);
            for (KlyWidgetModel* child : children)
                w->addChild(nullptr, child);
            if (impl != nullptr)
                impl->init(record);
        }
        // Runs last, so the callback gets a scene with its children attached and its
        // implementation, if any, initialised.
        if (sceneCallback)
            sceneCallback(w);
        return w;
    }
    void prepareWidgetForDeletion(KlyWidgetModel* widget, KlyCreationRecord* record) override
    {
        if (widget == nullptr)
            return;
        // Children are visited before their parent, and the subtree is still attached while the
        // implementations prepare.
        walk(widget, [&](KlyWidgetModel* w) {
            prepared.insert(w);
            if (w->getImplementation() != nullptr)
                w->getImplementation()->prepareForDeletion(record);
        });
        // Only the top widget leaves its parent; the links inside the subtree stay, so destroyView
        // can later reach all of it from the same pointer. The widgets remain in live until then.
        KlyWidgetModel* parent = widget->getParent();
        if (parent != nullptr)
            for (uint32_t i = 0; i < parent->getChildCount(nullptr); ++i)
                if (parent->getChild(nullptr, i) == widget)
                {
                    parent->removeChild(nullptr, i);
                    // Removing a child shifts the indices behind it, so the search ends here.
                    break;
                }
    }
    void destroyView(KlyWidgetModel* widget, KlyCreationRecord*) override
    {
        if (widget == nullptr)
            return;
        // The order is fixed before anything is freed, because the loop below removes children
        // from their parents and would disturb a walk still in progress. Children come before
        // parents, so a parent is still allocated when its child detaches from it.
        std::vector<KlyWidgetModel*> order;
        walk(widget, [&](KlyWidgetModel* w) { order.push_back(w); });
        for (KlyWidgetModel* w : order)
        {
            FakeWidget* f = static_cast<FakeWidget*>(w);
            if (live.count(f) == 0)
            {
                ++doubleDestroys;
                continue;
            }
            if (w->getImplementation() != nullptr)
            {
                // The same lookup by class and parent chain that creation used, so a destroy
                // function inherited from a base class's descriptor is found as well.
                WidgetTypeDescriptor const* d = getWidgetDescriptor(w->getId());
                if (d != nullptr && d->destroy != nullptr)
                    d->destroy(w->getImplementation());
                w->setImplementation(nullptr);
            }
            KlyWidgetModel* parent = w->getParent();
            if (parent != nullptr)
                for (uint32_t i = 0; i < parent->getChildCount(nullptr); ++i)
                    if (parent->getChild(nullptr, i) == w)
                    {
                        parent->removeChild(nullptr, i);
                        break;
                    }
            // The bookkeeping is cleared before the delete, since a later widget may get the same
            // address and must not appear prepared or tied to the old view.
            live.erase(f);
            prepared.erase(w);
            viewOf.erase(w);
            // Kept for comparison only; the pointer must not be dereferenced once the widget is
            // deleted on the next line.
            destroyed.push_back(w);
            delete f;
        }
    }
    // A class counts as a kind of itself. With the classes of declareSceneClasses, KlyView (4)
    // goes to KlyContainer (1) and KlyAbstractWidget (0), so (4, 0) is true; KlyVisualScene (3)
    // goes straight to 0 and then 0xFFFF, so (3, 1) is false.
    bool isKindOf(uint16_t classIndex, uint16_t baseIndex) override
    {
        for (uint16_t c = classIndex; c < classes.size(); c = classes[c].parent)
            if (c == baseIndex)
                return true;
        return false;
    }
    // Null for an unknown view and also for one added with an empty record. The bytes belong to
    // the views table.
    void const* getView(uint16_t viewId) override
    {
        auto it = views.find(viewId);
        return it == views.end() || it->second.record.empty() ? nullptr : it->second.record.data();
    }
    // A null name skips the loop and gives 0xFFFF, like an unknown one. If a name was added twice,
    // the first entry is found.
    uint16_t getWidgetClassIndex(char const* className) override
    {
        for (size_t i = 0; className != nullptr && i < classes.size(); ++i)
            if (classes[i].name == className)
                return static_cast<uint16_t>(i);
        return 0xFFFF;
    }
    uint16_t getFeatureClassIndex(char const* name) override
    {
        for (size_t i = 0; name != nullptr && i < features.size(); ++i)
            if (features[i].name == name)
                return static_cast<uint16_t>(i);
        return 0xFFFF;
    }
    // Each reference is filled in even after one has failed, so the caller can see which ones are
    // missing; the result is true only if all of them resolved. An index left from an earlier call
    // is overwritten with 0xFFFF when the name isn't found.
    bool resolveProperties(PropertyRef* references, unsigned count) override
    {
        bool all = true;
        for (unsigned i = 0; i < count; ++i)
        {
            PropertyRef& r = references[i];
            r.typeIndex = getWidgetClassIndex(r.typeName);
            r.propertyIndex = 0xFFFF;
            if (r.typeIndex != 0xFFFF)
                for (size_t k = 0; k < classes[r.typeIndex].properties.size(); ++k)
                    if (classes[r.typeIndex].properties[k] == r.propertyName)
                        r.propertyIndex = static_cast<uint16_t>(k);
            all = all && r.isResolved();
        }
        return all;
    }
    bool resolveFeatureProperties(PropertyRef* references, unsigned count) override
    {
        bool all = true;
        for (unsigned i = 0; i < count; ++i)
        {
            PropertyRef& r = references[i];
            r.typeIndex = getFeatureClassIndex(r.typeName);
            // Needs no check of the type index, as featureProperty answers 0xFFFF for an index
            // outside the table.
            r.propertyIndex = featureProperty(r.typeIndex, r.propertyName);
            all = all && r.isResolved();
        }
        return all;
    }
    uint32_t getModelId() override { return modelId; }
    // Classes must be added first: a descriptor whose name isn't in the table is skipped. The
    // first descriptor registered for a class stays. Its address is stored rather than a copy, so
    // the array must outlive the factory's use of it.
    void registerWidgets(WidgetTypeDescriptor const* descriptors, unsigned count) override
    {
        for (unsigned i = 0; i < count; ++i)
        {
            uint16_t c = getWidgetClassIndex(descriptors[i].name);
            if (c != 0xFFFF && classes[c].descriptor == nullptr)
                classes[c].descriptor = &descriptors[i];
        }
    }
    void registerWidgetFeatures(FeatureDescriptor const*, unsigned) override {}
    // The nearest descriptor up the parent chain wins. If KlyContainer has one and KlyView has
    // none, a KlyView gets KlyContainer's.
    WidgetTypeDescriptor const* getWidgetDescriptor(uint16_t classIndex) override
    {
        for (uint16_t c = classIndex; c < classes.size(); c = classes[c].parent)
            if (classes[c].descriptor != nullptr)
                return classes[c].descriptor;
        return nullptr;
    }
    char const* getWidgetPropertyName(uint16_t, uint16_t) override { return "<noname>"; }
    char const* getFeaturePropertyName(uint16_t f, uint16_t p) override
    {
        return f < features.size() && p < features[f].properties.size() ? features[f].properties[p].c_str()
                                                                         : "<noname>";
    }
    char const* getWidgetClassName(uint16_t i) override
    {
        return i < classes.size() ? classes[i].name.c_str() : "<noname>";
    }
    char const* getFeatureClassName(uint16_t i) override
    {
        return i < features.size() ? features[i].name.c_str() : "<noname>";
    }

    std::vector<ClassInfo> classes;
    std::vector<FeatureInfo> features;
    std::map<uint16_t, ViewInfo> views;
    std::set<std::string> sceneNames;
    uint16_t sceneClass = 0xFFFF;
    // Class of the widgets that instantiate appends and of the static children of a scene.
    uint16_t animationClass = 0xFFFF;
    unsigned staticSceneChildren = 0;
    uint32_t modelId = 1;
    bool failInstantiate = false;
    bool failViews = false;
    std::function<void(KlyWidgetModel*)> sceneCallback;

    std::set<FakeWidget*> live;
    std::set<KlyWidgetModel*> prepared;
    std::vector<KlyWidgetModel*> destroyed;
    // Entries stay after their widget is destroyed, so check live before using one.
    std::vector<KlyWidgetModel*> instantiated;
    std::map<KlyWidgetModel*, uint16_t> viewOf;
    std::vector<uint16_t> viewCalls;
    // Counts scenes and children as well as single widgets, and doesn't go down when they are
    // destroyed.
    unsigned created = 0;
    unsigned doubleDestroys = 0;

private:
    template <typename F>
    void walk(KlyWidgetModel* root, F const& visit)
    {
        // The child count is read again at each step, so a visitor that detaches the visited
        // widget would make the walk miss the next sibling.
        for (uint32_t i = 0; i < root->getChildCount(nullptr); ++i)
            walk(root->getChild(nullptr, i), visit);
        visit(root);
    }
};

// The classes and feature classes that scenes, dialogs and views use, as a
// view file of the display manager has them, with the display manager's
// descriptors registered.
inline void declareSceneClasses(FakeViewFactory& f, WidgetTypeDescriptor const* descriptors, unsigned count)
{
    // The position in the list is the property's index. As derived classes repeat this list first,
    // "x" is index 2 in all of them, and the scene's added sceneId is index 6.
    std::vector<std::string> const widget = {"name", "visible", "x", "y", "width", "height"};
    uint16_t abstract = f.addClass("KlyAbstractWidget", 0xFFFF, widget);
    uint16_t container = f.addClass("KlyContainer", abstract, widget);
    f.addClass("KlyViewManager", container, widget);
    std::vector<std::string> scene = widget;
    scene.push_back("sceneId");
    f.sceneClass = f.addClass("KlyVisualScene", abstract, scene);
    f.addClass("KlyView", container, widget);
    f.animationClass = f.addClass("KlyParallelAnimation", abstract, widget);
    f.addFeatureClass("AutoFocus", {"initFocus", "focusedIndex", "focusFlow"});
    f.addFeatureClass("StateFocused", {"focusable", "focused"});
    // Has to follow the addClass calls, because descriptors are matched to classes by name.
    f.registerWidgets(descriptors, count);
    f.sceneNames.insert("Main");
}

// A state-machine handle that only has an id and a name.
class NamedStateMachineHandle : public KlyStateMachineHandle
{
public:
    // Keeps the pointer, not a copy, so the name must outlive the handle; a string literal does.
    explicit NamedStateMachineHandle(char const* name = "machine", uint32_t id = 3) : m_name(name), m_id(id) {}
    void registerUserAction(uint32_t, KlyActionRecord const&) override {}
    void start() override {}
    void stop() override {}
    bool processEvent(KlyEventHandle) override { return false; }
    uint32_t getStateMachineId() override { return m_id; }
    KlyStateMachineHandle* getMainHandle() override { return this; }
    KlyViewManager* getDialogManager() override { return nullptr; }
    void gotoState(uint32_t, uint32_t) override {}
    uint32_t getCurrentState() override { return 0; }
    bool isRunning() override { return true; }
    char const* getName() override { return m_name; }

private:
    char const* m_name;
    uint32_t m_id;
};

// Drives a scene's rounds the way the popup-stack manager does: each round
// it hands the scene the dialog list (main first, then the popups bottom up)
// when the list changed, then runs the scene's round.
class PopupRoundDriver
{
public:
    explicit PopupRoundDriver(KlySceneRoot& scene) : m_scene(scene) {}
    void push(KlyViewManager* dialog)
    {
        // Later pushes lie above earlier ones, so the main machine's dialog manager must be pushed
        // first.
        dialogs.push_back(dialog);
        m_changed = true;
    }
    void pop()
    {
        if (!dialogs.empty())
            dialogs.pop_back();
        // Set even when the list was already empty; the next round then hands over an empty list
        // again.
        m_changed = true;
    }
    uint32_t round()
    {
        if (m_changed)
            m_scene.setDialogs(dialogs.data(), static_cast<uint32_t>(dialogs.size()));
        // Cleared before the scene's round runs, so a dialog pushed or popped during that round is
        // handed over in the next one.
        m_changed = false;
        return m_scene.handleRound();
    }
    // Changing this list directly doesn't mark it as changed; use push and pop so the scene is
    // told.
    std::vector<KlyViewManager*> dialogs;

private:
    KlySceneRoot& m_scene;
    // Starts true so that the first round hands over the list even if nothing was pushed.
    bool m_changed = true;
};

} // namespace klytest

#endif
