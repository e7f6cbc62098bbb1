/*
 * Builds widget trees for tests without a view file: the factory turns descriptor tables into
 * widgets and features whose properties sit in a plain vector of HarnessValue. Code under test
 * goes through the typed property calls, which check index, type and size, while tests use by-name
 * helpers on the same values. Storing a value and telling its observers are separate steps, joined
 * in change(). The factory owns widgets, features and implementation objects, and the
 * implementations must go while scene and context still exist. Timers, processing steps and script
 * functions run when a test calls fire(), stepMarker() or call().
 */
#ifndef KLY_WIDGET_HARNESS_H
#define KLY_WIDGET_HARNESS_H

// A widget harness for the standard widget set's tests: a view factory whose
// classes and features are built from the standard descriptor tables (names,
// bases, property types and default texts), widgets and features with typed
// property values, observers and script properties (recording lambdas on the
// operand stack), a scene root with lifetime subscriptions, a core runtime
// with a manual one-shot timer, the processing-step marker and a model that
// names the script functions. Header-only; tests only.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KlyInterfaceDoubles.h"
#include "KlyStandardWidgetTables.h"
#include "KlyStreamTemplate.h"
#include "KlyWidgetSetCache.h"
#include "KlyViewFactory.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "params/KlyParameterStack.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"

namespace klytest {

// Registered types: the base ids by number, color (28) and widget (51) as
// typedefs, function types from id 200 on.
class HarnessTypeManager : public KlyTypeManager
{
public:
    HarnessTypeManager()
        : m_bool("bool", KLY_TYPE_BOOL), m_int32("int32_t", KLY_TYPE_INT32), m_float("float", KLY_TYPE_FLOAT),
          m_string("string", KLY_TYPE_STRING), m_uintptr("uintptr_t", KLY_TYPE_UINTPTR), m_void("void", KLY_TYPE_VOID),
          m_color("color", KLY_TYPE_COLOR, m_int32), m_widget("widget", KLY_TYPE_WIDGET, m_uintptr)
    {
        // The map points at this object's own members, so its entries hold for as long as the
        // manager stays in place.
        KlyType const* all[] = {&m_bool, &m_int32, &m_float, &m_string, &m_uintptr, &m_void, &m_color, &m_widget};
        for (KlyType const* t : all)
            m_types[t->getTypeId()] = t;
    }
    // The harness's type of a table type by its text name ("int32_t", "color").
    KlyType const* byName(std::string const& name)
    {
        // A name not listed gives null. That includes "uintptr_t", which is registered by id
        // alone; idOf() turns the null into KLY_TYPE_INVALID.
        if (name == "bool") return &m_bool;
        if (name == "int32_t") return &m_int32;
        if (name == "float") return &m_float;
        if (name == "string") return &m_string;
        if (name == "void") return &m_void;
        if (name == "color") return &m_color;
        if (name == "widget") return &m_widget;
        return nullptr;
    }
    // Registers a function type (argument type ids, result type id).
    unsigned addFunction(std::vector<unsigned> const& args, unsigned result)
    {
        // An id without an entry in m_types becomes a null argument type, because operator[]
        // inserts one.
        std::vector<KlyType const*> a;
        for (unsigned id : args)
            a.push_back(m_types[id]);
        // Signatures are not compared, so two properties with the same signature get different
        // ids, such as 200 and 201.
        unsigned id = m_next++;
        m_functions.emplace_back(new KlyTypeFunction(a.data(), static_cast<unsigned>(a.size()), m_types[result], id));
        m_types[id] = m_functions.back().get();
        return id;
    }
    KlyType const* getType(unsigned id) override
    {
        auto it = m_types.find(id);
        return it != m_types.end() ? it->second : nullptr;
    }
    bool setResourceManager(char const*, KlyTypeResourceMgr*) override { return false; }
    KlyType const* findType(char const* name) override { return byName(name); }
    KlyType const* resolve(KlyType const*) override { return nullptr; }
    KlyType const* addType(KlyType const*) override { return nullptr; }
    void forEachType(KlyFunctor1<void, KlyType const*> const&) override {}
    bool isCompatible(unsigned a, unsigned b) override { return a == b; }

private:
    // Members are constructed in declaration order. The base types must stay above the typedefs,
    // which are built from m_int32 and m_uintptr.
    KlyTypeBase m_bool, m_int32, m_float, m_string, m_uintptr, m_void;
    KlyTypeTypedef m_color, m_widget;
    std::map<unsigned, KlyType const*> m_types;
    // Held by pointer, so a growing vector does not move the function types that m_types points
    // at.
    std::vector<std::unique_ptr<KlyTypeFunction>> m_functions;
    unsigned m_next = 200;
};

// One property value of a harness widget or feature.
struct HarnessValue
{
    // The type decides which field holds the value: b for bool, f for float, i for int32 and
    // color, text for string, handle for font and image. With isList set, the elements are in
    // list.
    std::string name;
    uint32_t type = KLY_TYPE_INT32;
    int32_t i = 0;
    float f = 0.0f;
    bool b = false;
    std::string text;
    std::vector<int32_t> list;
    bool isList = false;
    // Resource values (font, image): the resource handle.
    uintptr_t handle = 0;
    // Script properties run this with the operand stack; false fails.
    std::function<bool(KlyParameterStackImpl&)> script;
    // Counts successful writeValue() calls. The by-name setters and change() leave it alone, so it
    // shows how often the code under test wrote.
    unsigned writes = 0;
};

class HarnessFactory;

// The property operations of widgets and features over a value table.
template <typename Base>
class HarnessContainer : public Base
{
public:
    // The position in this vector is the property index, so its order must match the one the
    // factory resolves names to.
    std::vector<HarnessValue> values;
    uint16_t classIndex = 0;
    bool failWrites = false;
    // Value reads made (tests and benchmarks count them).
    unsigned reads = 0;
    std::map<uint16_t, std::vector<std::pair<uintptr_t, KlyFunctor0<void>>>> observers;

    // Test-side change: writes and notifies the observers.
    void notify(uint16_t index)
    {
        auto it = observers.find(index);
        if (it == observers.end())
            return;
        // Walks a copy because a callback may subscribe or remove observers, which would change
        // the vector under the loop.
        auto copy = it->second;
        for (auto& o : copy)
            o.second();
    }

    void getPropertyName(kly::container::String&, KlyCoreContext* const*, uint16_t) override {}
    void getPropertyName(kly::container::String&, KlyCoreContext*, uint16_t) override {}
    uint32_t getDebugId() override { return 0; }
    char const* getDebugPropertyName(KlyCoreContext*, uint16_t) override { return nullptr; }
    uint64_t getDebugLocation(KlyCoreContext*) override { return 0; }
    uint16_t getPropertyCount() override { return static_cast<uint16_t>(values.size()); }
    uint16_t getId() override { return classIndex; }
    bool subscribe(KlyCoreContext*, uint16_t i, uintptr_t id, KlyFunctor0<void> const& f, bool) override
    {
        // Refuses an index beyond the table. Nothing is reported at subscription time; the
        // callback first runs with the next notify().
        if (i >= values.size())
            return false;
        observers[i].push_back(std::make_pair(id, f));
        return true;
    }
    void removeObserver(KlyCoreContext*, uint16_t i, uintptr_t id) override
    {
        // Takes out the first entry with this id, so an id subscribed twice needs two removals.
        auto& v = observers[i];
        for (size_t k = 0; k < v.size(); ++k)
            if (v[k].first == id)
            {
                v.erase(v.begin() + static_cast<long>(k));
                return;
            }
    }
    bool isPropertyValid(uint16_t i) override { return i < values.size(); }
    bool reservedQuery(uint32_t, uint32_t) override { return false; }
    bool observe(KlyCoreContext*, uint16_t, uint32_t) override { return false; }
    // Succeeds when the index exists, the value is no list, and type and size both match exactly:
    // an int32 property read as a color fails although both are kept in i. On failure buf is left
    // as it was.
    KlyPropertyStatus readValue(KlyCoreContext*, uint16_t i, uint32_t t, void* buf, uint32_t size) override
    {
        // Counted before the checks, so failed reads are included.
        ++reads;
        if (i >= values.size() || values[i].type != t || values[i].isList)
            return KlyPropertyStatus::Failed;
        HarnessValue const& v = values[i];
        if (t == KLY_TYPE_BOOL && size == 1)
            *static_cast<bool*>(buf) = v.b;
        else if (t == KLY_TYPE_FLOAT && size == 4)
            memcpy(buf, &v.f, 4);
        else if ((t == KLY_TYPE_INT32 || t == KLY_TYPE_COLOR) && size == 4)
            memcpy(buf, &v.i, 4);
        else if ((t == KLY_TYPE_FONT || t == KLY_TYPE_IMAGE) && size == sizeof(uintptr_t))
            memcpy(buf, &v.handle, sizeof(uintptr_t));
        else
            return KlyPropertyStatus::Failed;
        return KlyPropertyStatus::OK;
    }
    KlyPropertyStatus getValueSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t&) override
    {
        return KlyPropertyStatus::Failed;
    }
    // Matches index, type and size like readValue(), but has no branch for font and image, whose
    // handles change through setHandle(). A successful write does not notify observers; a test
    // that wants them told calls notify() itself.
    KlyPropertyStatus writeValue(KlyCoreContext*, uint16_t i, uint32_t t, void const* buf, uint32_t size) override
    {
        if (failWrites || i >= values.size() || values[i].type != t || values[i].isList)
            return KlyPropertyStatus::Failed;
        HarnessValue& v = values[i];
        if (t == KLY_TYPE_BOOL && size == 1)
            v.b = *static_cast<bool const*>(buf);
        else if (t == KLY_TYPE_FLOAT && size == 4)
            memcpy(&v.f, buf, 4);
        else if ((t == KLY_TYPE_INT32 || t == KLY_TYPE_COLOR) && size == 4)
            memcpy(&v.i, buf, 4);
        else
            return KlyPropertyStatus::Failed;
        ++v.writes;
        return KlyPropertyStatus::OK;
    }
    KlyPropertyStatus readObject(KlyCoreContext*, uint16_t i, uint32_t t, void* o) override
    {
        // The cast below is unchecked, so o must point to a kly::container::String. Its old
        // content is cleared before the text is appended, or a reused string would grow with each
        // read.
        if (i >= values.size() || t != KLY_TYPE_STRING || values[i].type != KLY_TYPE_STRING)
            return KlyPropertyStatus::Failed;
        kly::container::String& out = *static_cast<kly::container::String*>(o);
        out.clear();
        out.appendUTF8(values[i].text.c_str());
        return KlyPropertyStatus::OK;
    }
    // Strings and lists cannot be changed through the property interface: this call and the
    // list-editing ones below report Failed, and tests use setText() and setList() instead.
    KlyPropertyStatus writeObject(KlyCoreContext*, uint16_t, uint32_t, void const*) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus removeListElements(KlyCoreContext*, uint16_t, uint32_t, uint32_t) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus clearList(KlyCoreContext*, uint16_t) override { return KlyPropertyStatus::Failed; }
    KlyPropertyStatus getListLength(KlyCoreContext*, uint16_t i, uint32_t& n) override
    {
        if (i >= values.size() || !values[i].isList)
            return KlyPropertyStatus::Failed;
        n = static_cast<uint32_t>(values[i].list.size());
        return KlyPropertyStatus::OK;
    }
    KlyPropertyStatus readListValue(KlyCoreContext*, uint16_t i, uint32_t p, uint32_t t, void* b, uint32_t s) override
    {
        // Elements are served as int32 and nothing else. With three elements, positions 0 to 2 can
        // be read and 3 fails.
        if (i >= values.size() || !values[i].isList || p >= values[i].list.size() || t != KLY_TYPE_INT32 || s != 4)
            return KlyPropertyStatus::Failed;
        memcpy(b, &values[i].list[p], 4);
        return KlyPropertyStatus::OK;
    }
    KlyPropertyStatus getListElementSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t, uint32_t&) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus writeListValue(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*, uint32_t) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus insertListValue(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*, uint32_t) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus appendListValue(KlyCoreContext*, uint16_t, uint32_t, void const*, uint32_t) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus readListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void*) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus writeListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus insertListObject(KlyCoreContext*, uint16_t, uint32_t, uint32_t, void const*) override
    {
        return KlyPropertyStatus::Failed;
    }
    KlyPropertyStatus appendListObject(KlyCoreContext*, uint16_t, uint32_t, void const*) override
    {
        return KlyPropertyStatus::Failed;
    }
    uint32_t getPropertyType(KlyCoreContext*, uint16_t i) override
    {
        return i < values.size() ? values[i].type : static_cast<uint32_t>(KLY_TYPE_INVALID);
    }
    KlyPropertyStatus execute(KlyCoreContext* context, uint16_t i) override
    {
        // Needs a script from setScript() and a context with an interpreter; the property type is
        // not checked. The script works on the interpreter's operand stack, where it finds its
        // arguments and can leave a result.
        if (i >= values.size() || !values[i].script || context == nullptr || context->getActionInterpreter() == nullptr)
            return KlyPropertyStatus::Failed;
        return values[i].script(context->getActionInterpreter()->operandStack()) ? KlyPropertyStatus::OK
                                                                                  : KlyPropertyStatus::Failed;
    }

    // Returns the first value with this name, or null. The pointer leads into values and is lost
    // when that vector reallocates.
    HarnessValue* value(char const* name)
    {
        for (HarnessValue& v : values)
            if (v.name == name)
                return &v;
        return nullptr;
    }
    // An unknown name gives -12345, which a test can tell from a real 0. getBool() and writes()
    // answer false and 0 instead, so a misspelled name does not show there.
    int32_t getInt(char const* name) { return value(name) ? value(name)->i : -12345; }
    float getFloat(char const* name) { return value(name) ? value(name)->f : -12345.0f; }
    bool getBool(char const* name) { return value(name) ? value(name)->b : false; }
    unsigned writes(char const* name) { return value(name) ? value(name)->writes : 0; }
    // These setters neither notify nor count a write, and they ignore an unknown name. The type is
    // not checked either: setInt() on a float property fills i, while readValue() goes on
    // returning f.
    void setInt(char const* name, int32_t v) { if (HarnessValue* p = value(name)) p->i = v; }
    void setFloat(char const* name, float v) { if (HarnessValue* p = value(name)) p->f = v; }
    void setBool(char const* name, bool v) { if (HarnessValue* p = value(name)) p->b = v; }
    void setText(char const* name, char const* v) { if (HarnessValue* p = value(name)) p->text = v; }
    void setList(char const* name, std::vector<int32_t> const& l) { if (HarnessValue* p = value(name)) p->list = l; }
    void setHandle(char const* name, uintptr_t h) { if (HarnessValue* p = value(name)) p->handle = h; }
    // Sets and notifies like a model change.
    void change(char const* name, int32_t v)
    {
        HarnessValue* p = value(name);
        if (p == nullptr)
            return;
        // A bool takes v != 0, so 5 becomes true; other types store v in i.
        if (p->type == KLY_TYPE_BOOL)
            p->b = v != 0;
        else
            p->i = v;
        // The index is the distance from the start of values, so the third entry gives 2. The new
        // value is stored before this call, which lets observers read it.
        notify(static_cast<uint16_t>(p - values.data()));
    }
    void setScript(char const* name, std::function<bool(KlyParameterStackImpl&)> const& s)
    {
        if (HarnessValue* p = value(name))
            p->script = s;
    }
};

class HarnessWidget;

// A feature with its own value table, tied to one widget. HarnessFactory::feature() sets both
// pointers; neither is owned here.
class HarnessFeature : public HarnessContainer<KlyWidgetFeatureModel>
{
public:
    KlyWidgetModel* widget = nullptr;
    KlyWidgetImplementation* implementation = nullptr;
    KlyWidgetModel* getWidget() override { return widget; }
    KlyWidgetImplementation* getImplementation() override { return implementation; }
    void setImplementation(KlyWidgetImplementation* i) override { implementation = i; }
};

// A tree node whose links to children, features and parent are plain pointers. The factory owns
// the objects, so a removed child is unlinked but lives on until the factory goes.
class HarnessWidget : public HarnessContainer<KlyWidgetModel>
{
public:
    std::vector<KlyWidgetModel*> children;
    std::vector<HarnessFeature*> features;
    KlyWidgetModel* parent = nullptr;
    KlyWidgetImplementation* implementation = nullptr;
    uintptr_t attachment = 0;
    bool failAddChild = false;

    uint32_t getFeatureCount(KlyCoreContext*) override { return static_cast<uint32_t>(features.size()); }
    uint32_t getChildCount(KlyCoreContext*) override { return static_cast<uint32_t>(children.size()); }
    KlyWidgetImplementation* getImplementation() override { return implementation; }
    void setImplementation(KlyWidgetImplementation* i) override { implementation = i; }
    KlyWidgetModel* getParent() override { return parent; }
    uintptr_t getAttachment() override { return attachment; }
    void setAttachment(uintptr_t a) override { attachment = a; }
    KlyWidgetFeatureModel* getFeature(KlyCoreContext*, uint32_t p) override
    {
        return p < features.size() ? features[p] : nullptr;
    }
    bool getFeaturePos(KlyCoreContext*, uint16_t c, uint32_t& p) override
    {
        // The first feature of the class wins. p stays untouched when there is none, which is why
        // hasFeature() checks the result before it uses p.
        for (size_t i = 0; i < features.size(); ++i)
            if (features[i]->classIndex == c)
            {
                p = static_cast<uint32_t>(i);
                return true;
            }
        return false;
    }
    KlyWidgetFeatureModel* hasFeature(KlyCoreContext* c, uint16_t f) override
    {
        uint32_t p = 0;
        return getFeaturePos(c, f, p) ? features[p] : nullptr;
    }
    KlyWidgetModel* getChild(KlyCoreContext*, uint32_t p) override { return p < children.size() ? children[p] : nullptr; }
    void removeChild(KlyCoreContext*, uint32_t p) override
    {
        if (p >= children.size())
            return;
        // The back link is cleared while children[p] still names this child; after the erase it
        // would be the next sibling. No lifetime event is sent here, that is the job of
        // HarnessScene::remove().
        children[p]->setParent(nullptr);
        children.erase(children.begin() + p);
    }
    bool addFeature(KlyCoreContext*, KlyWidgetFeatureModel* f) override
    {
        // The cast is unchecked, so f must be a HarnessFeature.
        features.push_back(static_cast<HarnessFeature*>(f));
        return true;
    }
    bool addChild(KlyCoreContext*, KlyWidgetModel* child) override
    {
        // Refuses before either link is set. HarnessFactory::make() ignores the refusal and
        // returns the new widget without a parent.
        if (failAddChild)
            return false;
        // An earlier parent's list is not touched, so call removeChild() there first when moving a
        // widget.
        child->setParent(this);
        children.push_back(child);
        return true;
    }
    void setParent(KlyWidgetModel* p) override { parent = p; }
};

// A view factory over the standard descriptor tables: class and feature
// indices are table positions; a class's properties are its bases' followed
// by its own, so a base's property keeps its index in every derived class.
class HarnessFactory : public KlyViewFactory
{
public:
    explicit HarnessFactory(HarnessTypeManager& types) : m_types(types)
    {
        // Both table calls store their length in n, so the first loop has to finish before the
        // second call. The vectors point into the tables instead of copying them.
        unsigned n = 0;
        WidgetTypeDescriptor* w = klyStandardWidgetTypeDescriptors(n);
        for (unsigned i = 0; i < n; ++i)
            m_widgets.push_back(&w[i]);
        FeatureDescriptor* f = klyStandardFeatureDescriptors(n);
        for (unsigned i = 0; i < n; ++i)
            m_features.push_back(&f[i]);
        // Runs once m_widgets is complete because the name search walks it, so a base may stand
        // later in the table than its derived class. A missing or unknown base gives 0xFFFF.
        for (WidgetTypeDescriptor const* d : m_widgets)
            m_bases.push_back(d->baseType != nullptr ? getWidgetClassIndex(d->baseType) : 0xFFFFu);
    }

    uint16_t widgetClass(char const* name) { return getWidgetClassIndex(name); }
    // Numbers the feature classes backwards, as another model's file may:
    // call before the first feature is made.
    void reverseFeatureNumbering() { std::reverse(m_features.begin(), m_features.end()); }

    // A widget of the class with its defaults and, when the class has a
    // factory, its implementation object (created with the record).
    HarnessWidget* make(char const* className, KlyCreationRecord* record, HarnessWidget* parent = nullptr,
                        bool withImplementation = true)
    {
        uint16_t c = getWidgetClassIndex(className);
        if (c == 0xFFFFu)
            return nullptr;
        m_ownedWidgets.emplace_back(new HarnessWidget());
        HarnessWidget* w = m_ownedWidgets.back().get();
        w->classIndex = c;
        // Values and parent link are in place before the implementation is created, so its create
        // function can already read properties and look up the tree.
        w->values = propertiesOf(c);
        if (parent != nullptr)
            parent->addChild(nullptr, w);
        WidgetTypeDescriptor const* d = getWidgetDescriptor(c);
        if (withImplementation && d != nullptr && d->create != nullptr)
        {
            // The destroy function of the class is kept with the object for later. A null result
            // is listed too, and destroyImplementations() skips it.
            w->implementation = d->create(record, w);
            m_implementations.push_back(std::make_pair(d->destroy, w->implementation));
        }
        return w;
    }
    // Makes a feature of the named class on w, which must not be null; an unknown name gives null.
    // The feature is attached before its implementation is created. Its create function takes the
    // feature first and the record second, the reverse of a widget's.
    HarnessFeature* feature(HarnessWidget* w, char const* name, KlyCreationRecord* record, bool withImplementation = true)
    {
        uint16_t c = getFeatureClassIndex(name);
        if (c == 0xFFFFu)
            return nullptr;
        m_ownedFeatures.emplace_back(new HarnessFeature());
        HarnessFeature* f = m_ownedFeatures.back().get();
        f->classIndex = c;
        f->widget = w;
        FeatureDescriptor const* d = m_features[c];
        for (unsigned k = 0; k < d->propertyCount; ++k)
            f->values.push_back(valueOf(d->properties[k]));
        w->addFeature(nullptr, f);
        if (withImplementation && d->create != nullptr)
        {
            f->implementation = d->create(f, record);
            m_implementations.push_back(std::make_pair(d->destroy, f->implementation));
        }
        return f;
    }
    // Destroys the implementation objects made so far (newest first).
    void destroyImplementations()
    {
        while (!m_implementations.empty())
        {
            // The entry leaves the list before its destroy function runs, so a destruction that
            // calls back into the factory does not meet it again. Implementations made later for
            // children or features go before those of the widgets they were added to.
            auto p = m_implementations.back();
            m_implementations.pop_back();
            if (p.first != nullptr && p.second != nullptr)
                p.first(p.second);
        }
    }
    // Destroys one implementation object now, as when its widget goes.
    void destroyImplementation(KlyWidgetImplementation* implementation)
    {
        for (size_t i = 0; i < m_implementations.size(); ++i)
            if (m_implementations[i].second == implementation)
            {
                // Erased before the call so that destroyImplementations() does not destroy it a
                // second time. An implementation that is not listed is ignored.
                auto p = m_implementations[i];
                m_implementations.erase(m_implementations.begin() + static_cast<long>(i));
                if (p.first != nullptr)
                    p.first(p.second);
                return;
            }
    }
    // A destructor's body runs before the members are released, so implementations can still reach
    // their widgets and features. After ~WidgetHarness() the list is already empty.
    ~HarnessFactory() override { destroyImplementations(); }

    // Counts the references given to both resolve functions, not the calls: one call with three
    // references adds 3.
    unsigned resolveCalls = 0;

    // The creation calls of the factory interface answer null; tests build their trees with make()
    // and feature().
    KlyWidgetModel* createView(uint16_t, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createWidget(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createWidgetAgain(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetFeatureModel* createFeature(uint16_t, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* instantiate(void const*, KlyWidgetModel*, KlyCreationRecord*) override { return nullptr; }
    KlyWidgetModel* createScene(char const*, KlyCreationRecord*) override { return nullptr; }
    void prepareWidgetForDeletion(KlyWidgetModel*, KlyCreationRecord*) override {}
    void destroyView(KlyWidgetModel*, KlyCreationRecord*) override {}
    bool isKindOf(uint16_t c, uint16_t base) override
    {
        // A class counts as its own kind. The walk follows m_bases until it meets base or the
        // 0xFFFF of a root class, which lies outside the table. The limit of 64 steps ends it if
        // the bases form a loop.
        for (unsigned steps = 0; c < m_bases.size() && steps < 64; ++steps)
        {
            if (c == base)
                return true;
            c = m_bases[c];
        }
        return false;
    }
    void const* getView(uint16_t) override { return nullptr; }
    uint16_t getWidgetClassIndex(char const* name) override
    {
        // A null name skips the loop and gives 0xFFFF, so callers need not test for it.
        for (size_t i = 0; name != nullptr && i < m_widgets.size(); ++i)
            if (strcmp(m_widgets[i]->name, name) == 0)
                return static_cast<uint16_t>(i);
        return 0xFFFFu;
    }
    uint16_t getFeatureClassIndex(char const* name) override
    {
        for (size_t i = 0; name != nullptr && i < m_features.size(); ++i)
            if (strcmp(m_features[i]->name, name) == 0)
                return static_cast<uint16_t>(i);
        return 0xFFFFu;
    }
    bool resolveProperties(PropertyRef* refs, unsigned count) override
    {
        // Goes on after a failure so that the remaining references get their indices too. The
        // result is false if one stays unresolved, and true for a count of 0.
        bool all = true;
        for (unsigned i = 0; i < count; ++i)
        {
            ++resolveCalls;
            PropertyRef& r = refs[i];
            r.typeIndex = getWidgetClassIndex(r.typeName);
            // Cleared first, as a reference used before may still hold an index that does not
            // apply here.
            r.propertyIndex = 0xFFFFu;
            if (r.typeIndex != 0xFFFFu && r.propertyName != nullptr)
            {
                // This is the same list that make() gives a widget, so the index found fits its
                // values, inherited properties included. Building it runs valueOf() again, which
                // registers new function types as a side effect.
                std::vector<HarnessValue> p = propertiesOf(r.typeIndex);
                for (size_t k = 0; k < p.size(); ++k)
                    if (p[k].name == r.propertyName)
                        r.propertyIndex = static_cast<uint16_t>(k);
            }
            all = all && r.isResolved();
        }
        return all;
    }
    bool resolveFeatureProperties(PropertyRef* refs, unsigned count) override
    {
        bool all = true;
        for (unsigned i = 0; i < count; ++i)
        {
            ++resolveCalls;
            PropertyRef& r = refs[i];
            r.typeIndex = getFeatureClassIndex(r.typeName);
            r.propertyIndex = 0xFFFFu;
            if (r.typeIndex != 0xFFFFu && r.propertyName != nullptr)
            {
                // Searches the descriptor in table order, the order in which feature() fills the
                // values. No base is followed for features.
                FeatureDescriptor const* d = m_features[r.typeIndex];
                for (unsigned k = 0; k < d->propertyCount; ++k)
                    if (strcmp(d->properties[k].name, r.propertyName) == 0)
                        r.propertyIndex = static_cast<uint16_t>(k);
            }
            all = all && r.isResolved();
        }
        return all;
    }
    uint32_t getModelId() override { return 1; }
    void registerWidgets(WidgetTypeDescriptor const*, unsigned) override {}
    void registerWidgetFeatures(FeatureDescriptor const*, unsigned) override {}
    WidgetTypeDescriptor const* getWidgetDescriptor(uint16_t c) override
    {
        return c < m_widgets.size() ? m_widgets[c] : nullptr;
    }
    char const* getWidgetPropertyName(uint16_t, uint16_t) override { return "<noname>"; }
    char const* getFeaturePropertyName(uint16_t, uint16_t) override { return "<noname>"; }
    char const* getWidgetClassName(uint16_t c) override { return c < m_widgets.size() ? m_widgets[c]->name : "<noname>"; }
    char const* getFeatureClassName(uint16_t c) override
    {
        return c < m_features.size() ? m_features[c]->name : "<noname>";
    }

private:
    // Turns a descriptor into a harness value by translating the table's type object to a harness
    // type id and parsing the default text. Function and list properties return early and take
    // over no default.
    HarnessValue valueOf(PropertyDescriptor const& p)
    {
        HarnessValue v;
        v.name = p.name;
        std::string text;
        kly::container::String s;
        KlyType const* type = p.type;
        if (type->getClass() == KlyType::classFunction)
        {
            KlyTypeFunction const* f = static_cast<KlyTypeFunction const*>(type);
            std::vector<unsigned> args;
            for (unsigned i = 0; i < f->getArity(); ++i)
                args.push_back(idOf(f->getFrom(i)));
            // The type manager works with harness ids, not with the table's type objects, so
            // arguments and result are translated one by one.
            v.type = m_types.addFunction(args, idOf(f->getTo()));
            return v;
        }
        if (type->getClass() == KlyType::classList)
        {
            // Lists are kept as int32 whatever element type the table names, and stay empty until
            // setList().
            v.isList = true;
            v.type = KLY_TYPE_INT32;
            return v;
        }
        v.type = idOf(type);
        // A null default has to be replaced here, because strcmp(), strtoul(), atof() and atoi()
        // need a string.
        char const* def = p.defaultValue != nullptr ? p.defaultValue : "";
        // The comparison is exact, so "True" or "1" gives false.
        if (v.type == KLY_TYPE_BOOL)
            v.b = strcmp(def, "true") == 0;
        else if (v.type == KLY_TYPE_FLOAT)
            v.f = static_cast<float>(atof(def));
        else if (v.type == KLY_TYPE_COLOR)
        {
            // Reads up to four decimal numbers separated by commas or blanks and packs the first
            // into the top byte: "255,128,0,64" gives 0xFF800040. Missing parts stay 0, so "1,2"
            // gives 0x01020000. Parts must lie within 0 to 255, as a larger one would spill out of
            // its byte.
            unsigned c[4] = {0, 0, 0, 0};
            char const* q = def;
            for (unsigned k = 0; k < 4 && *q; ++k)
            {
                // strtoul() moves q behind the number it read. Where it finds no number q stays
                // put, and the limit on k ends the loop.
                c[k] = static_cast<unsigned>(strtoul(q, const_cast<char**>(&q), 10));
                while (*q == ',' || *q == ' ')
                    ++q;
            }
            v.i = static_cast<int32_t>((c[0] << 24) | (c[1] << 16) | (c[2] << 8) | c[3]);
        }
        else if (v.type == KLY_TYPE_STRING)
            v.text = def;
        else
            v.i = atoi(def);
        return v;
    }
    // Maps a table type to a harness id by class and name. A typedef not named "color" counts as
    // widget and a resource not named "font" as image, so a new one in the tables needs a case
    // here. Null, unknown base types and other classes give KLY_TYPE_INVALID.
    unsigned idOf(KlyType const* t)
    {
        if (t == nullptr)
            return KLY_TYPE_INVALID;
        if (t->getClass() == KlyType::classTypedef)
            return std::string(static_cast<KlyTypeTypedef const*>(t)->getName()) == "color" ? KLY_TYPE_COLOR
                                                                                           : KLY_TYPE_WIDGET;
        if (t->getClass() == KlyType::classResource)
            return std::string(static_cast<KlyTypeResource const*>(t)->getName()) == "font" ? KLY_TYPE_FONT
                                                                                            : KLY_TYPE_IMAGE;
        if (t->getClass() == KlyType::classBase)
        {
            KlyType const* h = m_types.byName(static_cast<KlyTypeBase const*>(t)->getName());
            return h != nullptr ? h->getTypeId() : static_cast<unsigned>(KLY_TYPE_INVALID);
        }
        return KLY_TYPE_INVALID;
    }
    std::vector<HarnessValue> propertiesOf(uint16_t c)
    {
        // Collects the class and its bases, root first, by inserting at the front. For C derived
        // from B derived from A the chain is A, B, C; if A has 2 properties and B has 3, with
        // distinct names, C's own start at index 5.
        std::vector<uint16_t> chain;
        // Ends at a class without a base, at an unknown base name, whose 0xFFFF lies outside the
        // table, or after 64 steps.
        for (unsigned steps = 0; c < m_widgets.size() && steps < 64; ++steps)
        {
            chain.insert(chain.begin(), c);
            if (m_widgets[c]->baseType == nullptr)
                break;
            c = getWidgetClassIndex(m_widgets[c]->baseType);
        }
        std::vector<HarnessValue> out;
        for (uint16_t k : chain)
        {
            WidgetTypeDescriptor const* d = m_widgets[k];
            for (unsigned p = 0; d->properties != nullptr && p < d->propertyCount(); ++p)
            {
                // A name already taken from a base is not added again: the property keeps the
                // base's index, type and default, and the derived class's entry is dropped.
                bool seen = false;
                for (HarnessValue const& v : out)
                    seen = seen || v.name == d->properties[p].name;
                if (!seen)
                    out.push_back(valueOf(d->properties[p]));
            }
        }
        return out;
    }

    HarnessTypeManager& m_types;
    std::vector<WidgetTypeDescriptor const*> m_widgets;
    std::vector<FeatureDescriptor const*> m_features;
    // Base class indices at the same positions as m_widgets.
    std::vector<uint16_t> m_bases;
    // Held by pointer, so the raw pointers within the tree stay valid when the vector grows.
    std::vector<std::unique_ptr<HarnessWidget>> m_ownedWidgets;
    std::vector<std::unique_ptr<HarnessFeature>> m_ownedFeatures;
    std::vector<std::pair<KlyImplementationDestroyFunction, KlyWidgetImplementation*>> m_implementations;
};

// One-shot timers fired by the test.
class ManualTimer : public NullCoreTimer
{
public:
    struct Timer
    {
        uint32_t cookie;
        // Kept for tests to look at; fire() does not wait for it.
        uint32_t timeout;
        KlyFunctor0<void> callback;
    };
    std::vector<Timer> pending;
    // Starts at 1 because cancelTimer() resets a cookie to 0, which therefore must not name a
    // timer.
    uint32_t next = 1;
    unsigned created = 0;
    unsigned cancelled = 0;

    uint32_t createTimer(uint32_t timeout, KlyFunctor0<void> const& callback) override
    {
        ++created;
        pending.push_back(Timer{next, timeout, callback});
        return next++;
    }
    void cancelTimer(uint32_t& cookie) override
    {
        for (size_t i = 0; i < pending.size(); ++i)
            if (pending[i].cookie == cookie)
            {
                pending.erase(pending.begin() + static_cast<long>(i));
                ++cancelled;
                break;
            }
        // Reset even when no timer matched, while cancelled counts the matches alone.
        cookie = 0;
    }
    bool isTimerPending(uint32_t cookie) override
    {
        for (Timer const& t : pending)
            if (t.cookie == cookie)
                return true;
        return false;
    }
    // Runs the due timers (all pending ones); false when none was pending.
    bool fire()
    {
        if (pending.empty())
            return false;
        // The pending timers are moved out first, so a callback that creates a timer does not
        // change the list being walked. The new timer waits for the next fire().
        std::vector<Timer> due;
        due.swap(pending);
        for (Timer& t : due)
            t.callback();
        return true;
    }
};

// A model that answers function indices for the names it was given.
class HarnessModel : public NullModelContext
{
public:
    // The indices serve as keys into core.userActions, where WidgetHarness::call() finds the bound
    // function.
    std::map<std::string, uint32_t> functions;
    KlyResourcer* resourcer = nullptr;
    KlyResourcer* getResourcer() override { return resourcer; }
    uint32_t getFunctionIndex(char const* name) override
    {
        // name must not be null, as the lookup builds a std::string from it.
        auto it = functions.find(name);
        return it != functions.end() ? it->second : 0xFFFFFFFFu;
    }
};

// A scene root with lifetime subscriptions by widget.
class HarnessScene : public NullSceneRoot
{
public:
    KlyWidgetModel* sceneWidget = nullptr;
    // Widget and subscriber together identify a subscription; the functor is not compared.
    struct Sub
    {
        KlyWidgetModel* widget;
        void const* subscriber;
        KlyFunctor1<void, KlyEventHandle> functor;
    };
    std::vector<Sub> subs;
    // Makes subscribeLifetime() fail, so a test can reach a subscriber's failure path.
    bool refuseLifetime = false;
    int32_t sceneId = 0;
    KlyWidgetModel* focused = nullptr;
    std::vector<KlyViewManager*> dialogs;
    std::vector<KlySceneListener*> listeners;

    int32_t getSceneId() override { return sceneId; }
    KlyWidgetModel* getFocusedWidget() override { return focused; }
    uint32_t getDialogCount() override { return static_cast<uint32_t>(dialogs.size()); }
    KlyViewManager* getDialog(uint32_t i) override { return i < dialogs.size() ? dialogs[i] : nullptr; }
    void addSceneListener(KlySceneListener* l) override
    {
        if (l != nullptr)
            listeners.push_back(l);
    }
    bool removeSceneListener(KlySceneListener* l) override
    {
        for (size_t i = 0; i < listeners.size(); ++i)
            if (listeners[i] == l)
            {
                listeners.erase(listeners.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    }
    // Tells the listeners that the subtree was added.
    void announceAdded(KlyWidgetModel* w)
    {
        // Copied because a listener may remove itself during widgetAdded(). Each listener gets one
        // call for the root w, not one per descendant.
        std::vector<KlySceneListener*> copy = listeners;
        for (KlySceneListener* l : copy)
            l->widgetAdded(w, &record);
    }

    bool subscribeLifetime(KlyWidgetModel* w, void const* s, KlyFunctor1<void, KlyEventHandle> const& f) override
    {
        if (refuseLifetime)
            return false;
        subs.push_back(Sub{w, s, f});
        return true;
    }
    void unsubscribeLifetime(KlyWidgetModel* w, void const* s) override
    {
        // Removes the first matching entry; the subscriber's entries for other widgets stay.
        for (size_t i = 0; i < subs.size(); ++i)
            if (subs[i].widget == w && subs[i].subscriber == s)
            {
                subs.erase(subs.begin() + static_cast<long>(i));
                return;
            }
    }
    bool subscribed(Sub const& s) const
    {
        for (Sub const& t : subs)
            if (t.widget == s.widget && t.subscriber == s.subscriber)
                return true;
        return false;
    }
    // Lifetime events of the widget's subtree, like a removal.
    void destroy(KlyWidgetModel* w)
    {
        // A subscriber that a reaction unsubscribed (and freed) meanwhile is
        // not called, as the scene's event system skips it.
        std::vector<Sub> copy = subs;
        for (Sub& s : copy)
            if (s.widget == w && subscribed(s))
                s.functor(KlyEventHandle());
        // Subscribers of the widget itself are told before those of its children. The child count
        // is read anew on each pass, since a reaction may change the children.
        for (uint32_t i = 0; i < w->getChildCount(nullptr); ++i)
            destroy(w->getChild(nullptr, i));
    }
    // Added widgets are announced; a removal ends the subtree's lifetimes at
    // once, as the scene tells its subscribers at the removal.
    std::vector<KlyWidgetModel*> removed;
    // Linking w to a parent is left to the caller.
    void add(KlyWidgetModel* w) override { announceAdded(w); }
    void remove(KlyWidgetModel* w) override
    {
        // Recorded before the events go out, so a reaction already finds w in removed. The widget
        // stays linked to its parent and is not freed.
        removed.push_back(w);
        destroy(w);
    }
    KlyWidgetModel* getWidget() override { return sceneWidget; }
    KlyWidgetModel* getSceneWidget() override { return sceneWidget; }
};

// The stream template of an instantiator widget in tests: each line is what
// `make` builds (from the template index) under the instantiator widget.
class HarnessLineTemplate : public KlyStreamTemplate
{
public:
    typedef std::function<HarnessWidget*(uint16_t, HarnessWidget*, KlyCreationRecord*)> Maker;
    explicit HarnessLineTemplate(Maker make) : m_make(std::move(make)) {}
    KlyWidgetModel* instantiate(uint16_t child, KlyWidgetModel* parent, KlyCreationRecord* record) override
    {
        // The cast is unchecked, so parent must be a HarnessWidget.
        return m_make(child, static_cast<HarnessWidget*>(parent), record);
    }
    // The object deletes itself, so a template must be created with new and not touched after this
    // call.
    void destroy() override { delete this; }
    void release(KlyWidgetModel*, KlyCreationRecord*) override {}
    // No budget: every line has room.
    bool hasRoom() override { return true; }
    bool takeLine() override { return true; }
    void returnLines(uint32_t) override {}
    void dropLine() override {}

private:
    Maker m_make;
};

// Everything one core and one scene need: types, interpreter, core runtime
// with its context, event system, model, timer, factory and scene.
struct WidgetHarness
{
    // Declared first because interpreter, core and factory are built with it. Members are
    // destroyed in reverse order, so it also outlives them.
    HarnessTypeManager types;
    FakeActionInterpreter interpreter{types};
    StubCoreRuntime core{1, &types};
    KlyInternalEventSystemImpl events{false};
    HarnessModel model;
    ManualTimer timer;
    HarnessFactory factory{types};
    HarnessScene scene;
    HarnessWidget* sceneWidget = nullptr;

    WidgetHarness()
    {
        // The context has to be filled before the first make(), because create functions reach it
        // through the record.
        core.context.viewFactory = &factory;
        core.context.actionInterpreter = &interpreter;
        core.context.internalEventSystem = &events;
        core.context.modelContext = &model;
        core.context.typeManager = &types;
        events.SetTypeManager(types);
        scene.record.widgetContext = &core.context;
        scene.record.sceneRoot = &scene;
        // No parent is passed, so this widget becomes the root of the tree and the fallback parent
        // in make() below.
        sceneWidget = factory.make("KlyView", &scene.record);
        scene.sceneWidget = sceneWidget;
        // Offers the manual timer as a core interface, so timers created through it wait in
        // timer.pending until fire().
        core.registerInterface(&timer, 61, 0x4B4C5903u);
        const char* names[] = {"animation_play", "animation_reverse", "animation_running", "animation_pause",
                               "animation_set_time", "animation_cancel", "animation_cancel_reset",
                               "animation_cancel_end", "animation_beyond", "animation_before",
                               "widgetGetChildCount", "getLineCount"};
        // Numbers the names from 100 in list order: "animation_play" gets 100 and "getLineCount"
        // 111. call() goes by name, so it does not depend on the order.
        for (uint32_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
            model.functions[names[i]] = 100 + i;
    }
    ~WidgetHarness()
    {
        // Has to happen here and not just in ~HarnessFactory(): scene is declared after factory
        // and is destroyed before it, so an implementation that unsubscribes later would find no
        // scene.
        factory.destroyImplementations();
        // The next harness may get this factory's address.
        klyws::forgetCache(&factory);
    }

    KlyCreationRecord* record() { return &scene.record; }
    HarnessWidget* make(char const* className, HarnessWidget* parent = nullptr)
    {
        // A null parent means the scene widget here, whereas factory.make() then leaves the widget
        // without a parent. Scene listeners are not told; that takes scene.add() or
        // announceAdded().
        return factory.make(className, &scene.record, parent != nullptr ? parent : sceneWidget);
    }
    // Publishes the processing-step marker and delivers it.
    void stepMarker()
    {
        KlyEventTractor* t = events.Create(events, 5, 1, 1);
        if (t == nullptr)
            return;
        KlyEventHandle owned = KlyEventHandle::adopt(t);
        KlyEvent e(t);
        // The payload is 1 on each call, so subscribers see no rising count. It must be appended
        // before the event is published.
        uint32_t round = 1;
        events.AppendValue(e, KLY_TYPE_UINT32, &round, 4);
        events.Publish(e, nullptr);
        events.DeliverEvents();
    }
    // Calls a bound script function with a widget (and an int) argument;
    // the bool or int it pushes.
    int32_t call(char const* name, KlyWidgetModel* widget, bool withInt = false, int32_t value = 0)
    {
        KlyActionRecord r = core.userActions[model.functions[name]];
        KlyParameterStackImpl& stack = interpreter.operandStack();
        // The pointer itself is the value, hence the address of widget and the size of a pointer.
        // The widget goes first, so the optional int lies above it.
        stack.Scalar_PushValue(KLY_TYPE_WIDGET, &widget, sizeof(void*));
        if (withInt)
            stack.Scalar_PushValue(KLY_TYPE_INT32, &value, 4);
        // -1 means that no implementation is bound, and -2 below that neither a bool nor an int32
        // could be popped. A function that returns one of these numbers itself looks the same.
        if (r.implementation == nullptr)
            return -1;
        r.implementation(r.target, stack);
        bool b = false;
        int32_t i = 0;
        // The bool is tried first and becomes 1 or 0. The int32 attempt relies on a failed pop
        // leaving the stack as it was.
        if (stack.Scalar_PopValue(KLY_TYPE_BOOL, &b, 1))
            return b ? 1 : 0;
        if (stack.Scalar_PopValue(KLY_TYPE_INT32, &i, 4))
            return i;
        return -2;
    }
};

} // namespace klytest

#endif
