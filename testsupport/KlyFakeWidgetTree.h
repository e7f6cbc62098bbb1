/*
 * Models a widget tree in memory, so that a test can set up state directly and the code under test
 * reaches it through the container interfaces. FakeWidget and FakeFeature get their container
 * methods from one macro, which forwards to a public FakeProperties member called props. A test
 * builds the tree with child() and feature() and fills the maps in props; a typed read then picks
 * the map by the requested type. Writes of numbers and booleans go back into the maps and run the
 * subscribed functors.
 */
#ifndef KLY_FAKE_WIDGET_TREE_H
#define KLY_FAKE_WIDGET_TREE_H

// A small widget tree for script and widget tests: widgets with parents,
// children and features, each a property container whose properties are
// int32 values, colours, image handles, strings or int32 lists kept in plain
// maps (list elements also read as floats and colours), or float lists
// (elements read as floats only). A property index
// at or past the property count fails like a real container (without a
// report). resolvePlaceholder(0) pushes the widget itself, or a feature's
// widget, as a widget value.

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KlyInterfaceDoubles.h"
#include "KlyPlaceholderResolver.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"
#include "params/KlyParameterStack.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

namespace klytest {

// The property store behind one widget or feature. The maps are independent, so one index may sit
// in several of them, and the type asked for decides which entry answers. An index below count
// without an entry in the matching map still fails to read, so a test has to fill in what it wants
// read.
struct FakeProperties
{
    // Bounds the index for reads and writes: with 8, indexes 0 to 7 can be used, and 8 fails even
    // when a map has an entry for it.
    uint16_t count = 8;
    std::map<uint16_t, int32_t> numbers;
    std::map<uint16_t, std::string> strings;
    // An entry with an empty vector is a list of length 0, while a missing entry makes the list
    // calls fail.
    std::map<uint16_t, std::vector<int32_t>> lists;
    // Lists of floats (type float elements, e.g. gradient ramp offsets).
    std::map<uint16_t, std::vector<float>> floatLists;
    // Indexes passed to execute, in call order, with repeats kept.
    std::vector<uint16_t> executed;
    // Booleans (one byte) are kept among the numbers.
    std::map<uint16_t, bool> booleans;
    // Floats (type float, 4 bytes).
    std::map<uint16_t, float> floats;
    // Colours (type color, 0xRRGGBBAA).
    std::map<uint16_t, uint32_t> colours;
    // Image handles (type image), read as objects.
    std::map<uint16_t, KlyResourceHandle> images;
    // Font handles (type font), read as objects.
    std::map<uint16_t, KlyResourceHandle> fonts;
    // With observable set, subscribe keeps the functor and every write of
    // the property calls the property's functors.
    bool observable = false;
    // Keyed by property index and observer, so one observer can watch several properties, and
    // subscribing again to the same property replaces its functor.
    std::map<std::pair<uint16_t, uintptr_t>, KlyFunctor0<void>> observers;

    // Index, type and byte size have to match together, and the int32 case comes last as the one
    // that ends in failure. No conversion takes place: a property held only in floats fails when
    // asked for as int32. A failed read leaves the buffer as it was.
    KlyPropertyStatus read(uint16_t index, uint32_t type, void* buffer, uint32_t size)
    {
        // The count() test has to come before operator[], which would create a missing entry and
        // report false as if it were a stored value.
        if (index < count && type == KLY_TYPE_BOOL && size == 1 && booleans.count(index) != 0)
        {
            *static_cast<uint8_t*>(buffer) = booleans[index] ? 1 : 0;
            return KlyPropertyStatus::OK;
        }
        if (index < count && type == KLY_TYPE_FLOAT && size == 4 && floats.count(index) != 0)
        {
            *static_cast<float*>(buffer) = floats[index];
            return KlyPropertyStatus::OK;
        }
        if (index < count && type == KLY_TYPE_COLOR && size == 4 && colours.count(index) != 0)
        {
            *static_cast<uint32_t*>(buffer) = colours[index];
            return KlyPropertyStatus::OK;
        }
        if (index >= count || numbers.count(index) == 0 || type != KLY_TYPE_INT32 || size != 4)
            return KlyPropertyStatus::Failed;
        *static_cast<int32_t*>(buffer) = numbers[index];
        return KlyPropertyStatus::OK;
    }
    // Takes booleans of 1 byte and int32 values of 4 bytes; another type or size fails and changes
    // nothing, so a test puts floats and colours into their maps itself. Unlike read, it needs no
    // existing entry: writing int32 index 3 of a fresh store creates numbers[3], and a later read
    // finds it.
    KlyPropertyStatus write(uint16_t index, uint32_t type, void const* buffer, uint32_t size)
    {
        if (index < count && type == KLY_TYPE_BOOL && size == 1)
        {
            // Booleans go into a map of their own, so an int32 read of the same index does not see
            // this value. A non-zero byte, say 5, is stored as true and reads back as 1.
            booleans[index] = *static_cast<uint8_t const*>(buffer) != 0;
            notify(index);
            return KlyPropertyStatus::OK;
        }
        if (index >= count || type != KLY_TYPE_INT32 || size != 4)
            return KlyPropertyStatus::Failed;
        numbers[index] = *static_cast<int32_t const*>(buffer);
        // Comes after the store, so that a functor that reads the property gets the new value. It
        // also runs when the value written equals the old one.
        notify(index);
        return KlyPropertyStatus::OK;
    }
    // False tells the caller that no functor was kept. That is the answer for every index until a
    // test sets observable.
    bool subscribe(uint16_t index, uintptr_t observer, KlyFunctor0<void> const& functor)
    {
        if (!observable || index >= count)
            return false;
        observers[std::make_pair(index, observer)] = functor;
        return true;
    }
    // Erasing a key that is not there does nothing, so removing an observer twice, or one that
    // never subscribed, has no effect.
    void removeObserver(uint16_t index, uintptr_t observer) { observers.erase(std::make_pair(index, observer)); }
    void notify(uint16_t index)
    {
        // The functors are copied out before the first call, because one of them may subscribe or
        // remove an observer and so change the map under the loop. A functor removed by an earlier
        // one in the same round is therefore still called, and one added during the round waits
        // for the next write. A functor that writes the same property enters notify again and
        // needs its own stop condition.
        std::vector<KlyFunctor0<void>> calls;
        for (auto const& o : observers)
            if (o.first.first == index)
                calls.push_back(o.second);
        for (auto const& call : calls)
            call();
    }
    // Reads values that are objects rather than plain bytes. No size is passed, so the type alone
    // says what object points to: a KlyResourceHandle for image and font, a kly String for string.
    // The caller must pass a live object of that kind, since it is assigned to and not
    // constructed.
    KlyPropertyStatus readString(uint16_t index, uint32_t type, void* object)
    {
        if (index < count && type == KLY_TYPE_IMAGE && images.count(index) != 0)
        {
            *static_cast<KlyResourceHandle*>(object) = images[index];
            return KlyPropertyStatus::OK;
        }
        if (index < count && type == KLY_TYPE_FONT && fonts.count(index) != 0)
        {
            *static_cast<KlyResourceHandle*>(object) = fonts[index];
            return KlyPropertyStatus::OK;
        }
        if (index >= count || strings.count(index) == 0 || type != KLY_TYPE_STRING)
            return KlyPropertyStatus::Failed;
        kly::container::String& out = *static_cast<kly::container::String*>(object);
        // Emptied first because the text is appended; without this a reused string would keep its
        // old text in front of the new one.
        out.clear();
        out.appendUTF8(strings[index].c_str());
        return KlyPropertyStatus::OK;
    }
    // Strings are the one object type that can be written; a test puts image and font handles into
    // their maps itself.
    KlyPropertyStatus writeString(uint16_t index, uint32_t type, void const* object)
    {
        if (index >= count || type != KLY_TYPE_STRING)
            return KlyPropertyStatus::Failed;
        kly::container::String const& in = *static_cast<kly::container::String const*>(object);
        // An empty text still gets an entry, so the property then reads back as empty instead of
        // failing. The branch keeps getUTF8 from being called on an empty string.
        strings[index] = in.isEmpty() ? std::string() : std::string(in.getUTF8());
        return KlyPropertyStatus::OK;
    }
    // Null means that there is no such list, which the macro's methods turn into Failed, whereas
    // an empty list gives a valid pointer. The pointer leads into the map entry, so writeListValue
    // changes the stored element through it.
    std::vector<int32_t>* list(uint16_t index)
    {
        if (index >= count || lists.count(index) == 0)
            return nullptr;
        return &lists[index];
    }
    // The macro's methods ask for both kinds of list and let the int32 list win when an index has
    // both.
    std::vector<float>* floatList(uint16_t index)
    {
        if (index >= count || floatLists.count(index) == 0)
            return nullptr;
        return &floatLists[index];
    }
};

// Expand this in a public section, so that tests can reach props and classId. For an int32 list
// holding 3, the element reads as 3.0f when asked for as float and as the bits of 3 when asked for
// as colour. A position equal to the length fails, and an element write takes int32 and cannot
// grow the list. getPropertyType answers int32 whichever map holds the property. Comments inside
// need the block form, since a line comment would swallow the continued lines after it.
#define KLYTEST_FAKE_CONTAINER_OPERATIONS                                                                           \
    FakeProperties props;                                                                                          \
    uint16_t classId = 0;                                                                                          \
    void getPropertyName(kly::container::String&, KlyCoreContext* const*, uint16_t) override {}                     \
    void getPropertyName(kly::container::String&, KlyCoreContext*, uint16_t) override {}                            \
    uint32_t getDebugId() override { return 0; }                                                                    \
    char const* getDebugPropertyName(KlyCoreContext*, uint16_t) override { return nullptr; }                        \
    uint64_t getDebugLocation(KlyCoreContext*) override { return 0; }                                               \
    uint16_t getPropertyCount() override { return props.count; }                                                    \
    uint16_t getId() override { return classId; }                                                                   \
    bool subscribe(KlyCoreContext*, uint16_t i, uintptr_t o, KlyFunctor0<void> const& f, bool) override              \
    {                                                                                                               \
        return props.subscribe(i, o, f);                                                                            \
    }                                                                                                               \
    void removeObserver(KlyCoreContext*, uint16_t i, uintptr_t o) override { props.removeObserver(i, o); }          \
    bool isPropertyValid(uint16_t i) override { return i < props.count; }                                           \
    bool reservedQuery(uint32_t, uint32_t) override { return false; }                                               \
    bool observe(KlyCoreContext*, uint16_t, uint32_t) override { return false; }                                    \
    KlyPropertyStatus readValue(KlyCoreContext*, uint16_t i, uint32_t t, void* b, uint32_t s) override              \
    {                                                                                                               \
        return props.read(i, t, b, s);                                                                              \
    }                                                                                                               \
    KlyPropertyStatus getValueSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t&) override                        \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus writeValue(KlyCoreContext*, uint16_t i, uint32_t t, void const* b, uint32_t s) override       \
    {                                                                                                               \
        return props.write(i, t, b, s);                                                                             \
    }                                                                                                               \
    KlyPropertyStatus readObject(KlyCoreContext*, uint16_t i, uint32_t t, void* o) override                         \
    {                                                                                                               \
        return props.readString(i, t, o);                                                                           \
    }                                                                                                               \
    KlyPropertyStatus writeObject(KlyCoreContext*, uint16_t i, uint32_t t, void const* o) override                  \
    {                                                                                                               \
        return props.writeString(i, t, o);                                                                          \
    }                                                                                                               \
    KlyPropertyStatus removeListElements(KlyCoreContext*, uint16_t, uint32_t, uint32_t) override                   \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus clearList(KlyCoreContext*, uint16_t) override { return KlyPropertyStatus::Failed; }           \
    KlyPropertyStatus getListLength(KlyCoreContext*, uint16_t i, uint32_t& n) override                              \
    {                                                                                                               \
        std::vector<int32_t>* l = props.list(i);                                                                    \
        std::vector<float>* fl = props.floatList(i);                                                                \
        if (l == nullptr && fl == nullptr)                                                                          \
            return KlyPropertyStatus::Failed;                                                                       \
        n = static_cast<uint32_t>(l != nullptr ? l->size() : fl->size());                                           \
        return KlyPropertyStatus::OK;                                                                               \
    }                                                                                                               \
    KlyPropertyStatus readListValue(KlyCoreContext*, uint16_t i, uint32_t p, uint32_t t, void* b, uint32_t s)      \
        override                                                                                                    \
    {                                                                                                               \
        std::vector<float>* fl = props.floatList(i);                                                                \
        if (fl != nullptr && props.list(i) == nullptr)                                                              \
        {                                                                                                           \
            if (p >= fl->size() || t != KLY_TYPE_FLOAT || s != 4)                                                   \
                return KlyPropertyStatus::Failed;                                                                   \
            *static_cast<float*>(b) = (*fl)[p];                                                                     \
            return KlyPropertyStatus::OK;                                                                           \
        }                                                                                                           \
        std::vector<int32_t>* l = props.list(i);                                                                    \
        if (l == nullptr || p >= l->size() || (t != KLY_TYPE_INT32 && t != KLY_TYPE_FLOAT && t != KLY_TYPE_COLOR) ||  \
            s != 4)                                                                                                 \
            return KlyPropertyStatus::Failed;                                                                       \
        /* Float elements are the int32 values converted, colours their bits. */                                   \
        if (t == KLY_TYPE_FLOAT)                                                                                    \
            *static_cast<float*>(b) = static_cast<float>((*l)[p]);                                                  \
        else                                                                                                        \
            *static_cast<int32_t*>(b) = (*l)[p];                                                                    \
        return KlyPropertyStatus::OK;                                                                               \
    }                                                                                                               \
    KlyPropertyStatus getListElementSize(KlyCoreContext*, uint16_t, uint32_t, uint32_t, uint32_t&) override        \
    {                                                                                                               \
        return KlyPropertyStatus::Failed;                                                                           \
    }                                                                                                               \
    KlyPropertyStatus writeListValue(KlyCoreContext*, uint16_t i, uint32_t p, uint32_t t, void const* b,           \
                                     uint32_t s) override                                                           \
    {                                                                                                               \
        std::vector<int32_t>* l = props.list(i);                                                                    \
        if (l == nullptr || p >= l->size() || t != KLY_TYPE_INT32 || s != 4)                                        \
            return KlyPropertyStatus::Failed;                                                                       \
        (*l)[p] = *static_cast<int32_t const*>(b);                                                                  \
        return KlyPropertyStatus::OK;                                                                               \
    }                                                                                                               \
    KLYTEST_FAILING_LIST_ELEMENT_OPERATIONS                                                                        \
    uint32_t getPropertyType(KlyCoreContext*, uint16_t) override { return KLY_TYPE_INT32; }                         \
    KlyPropertyStatus execute(KlyCoreContext*, uint16_t i) override                                                 \
    {                                                                                                               \
        props.executed.push_back(i);                                                                                \
        return KlyPropertyStatus::OK;                                                                               \
    }

class FakeWidget;

// The widget pointer is null until FakeWidget::addFeature sets it, which it does for features
// built by feature(). A feature that a test creates on its own has to be given the pointer by
// hand, even when it is then passed to addFeature.
class FakeFeature : public KlyWidgetFeatureModel, public KlyPlaceholderResolver
{
public:
    explicit FakeFeature(uint16_t id) : classId(id) {}
    KLYTEST_FAKE_CONTAINER_OPERATIONS
    KlyWidgetModel* widget = nullptr;
    KlyWidgetModel* getWidget() override { return widget; }
    // No implementation is kept for a feature: the setter drops its argument and the getter stays
    // null. FakeWidget does store one.
    KlyWidgetImplementation* getImplementation() override { return nullptr; }
    void setImplementation(KlyWidgetImplementation*) override {}
    // Placeholder 0 of a feature is its widget.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override
    {
        // Without a widget there is nothing to push, so placeholder 0 fails as well and the stack
        // is left untouched.
        if (id != 0 || widget == nullptr)
            return false;
        // The value pushed is the pointer itself, hence the address of w and the size of a
        // pointer. The result of the push is passed on, so a refused push counts as unresolved.
        KlyWidgetModel* w = widget;
        return stack.Scalar_PushValue(KLY_TYPE_WIDGET, &w, sizeof(void*));
    }
};

// Keeps the tree's shape apart from its ownership. m_children and m_features are what the
// interface shows, as raw pointers in position order, while the two owned vectors keep alive what
// child() and feature() built. Objects handed straight to addChild or addFeature are not owned and
// must outlive their use in the tree. The context arguments have no influence on the result, so
// null will do.
class FakeWidget : public KlyWidgetModel, public KlyPlaceholderResolver
{
public:
    explicit FakeWidget(uint16_t id = 0) : classId(id) {}
    KLYTEST_FAKE_CONTAINER_OPERATIONS

    // Builds a child owned by this widget.
    FakeWidget& child(uint16_t id = 0)
    {
        // Held by unique_ptr, so the returned reference stays good when the vector grows. Calls
        // chain downwards: root.child(1).child(2) makes a grandchild of root.
        m_ownedChildren.emplace_back(new FakeWidget(id));
        addChild(nullptr, m_ownedChildren.back().get());
        return *m_ownedChildren.back();
    }
    // Builds a feature of the class owned by this widget.
    FakeFeature& feature(uint16_t featureClass)
    {
        // Must come before addFeature: featureOf searches m_ownedFeatures, and a feature not yet
        // in there would be listed without getting its widget pointer.
        m_ownedFeatures.emplace_back(new FakeFeature(featureClass));
        addFeature(nullptr, m_ownedFeatures.back().get());
        return *m_ownedFeatures.back();
    }

    uint32_t getFeatureCount(KlyCoreContext*) override { return static_cast<uint32_t>(m_features.size()); }
    uint32_t getChildCount(KlyCoreContext*) override { return static_cast<uint32_t>(m_children.size()); }
    KlyWidgetImplementation* getImplementation() override { return m_implementation; }
    // The pointer is stored but not owned; nothing here deletes it.
    void setImplementation(KlyWidgetImplementation* i) override { m_implementation = i; }
    KlyWidgetModel* getParent() override { return m_parent; }
    uintptr_t getAttachment() override { return m_attachment; }
    // The number is kept as given and not interpreted here; it is 0 until set.
    void setAttachment(uintptr_t value) override { m_attachment = value; }
    KlyWidgetFeatureModel* getFeature(KlyCoreContext*, uint32_t position) override
    {
        return position < m_features.size() ? m_features[position] : nullptr;
    }
    // The first match wins, so of two features of one class the one added earlier is found.
    // position is left alone when nothing matches, and callers must look at the result before
    // using it.
    bool getFeaturePos(KlyCoreContext*, uint16_t featureClass, uint32_t& position) override
    {
        for (size_t i = 0; i < m_features.size(); ++i)
            if (m_features[i]->getId() == featureClass)
            {
                position = static_cast<uint32_t>(i);
                return true;
            }
        return false;
    }
    // Returns the feature itself rather than a yes or no; null means that the widget has none of
    // that class.
    KlyWidgetFeatureModel* hasFeature(KlyCoreContext* c, uint16_t featureClass) override
    {
        uint32_t position = 0;
        return getFeaturePos(c, featureClass, position) ? m_features[position] : nullptr;
    }
    KlyWidgetModel* getChild(KlyCoreContext*, uint32_t position) override
    {
        return position < m_children.size() ? m_children[position] : nullptr;
    }
    // Takes the child out of the tree without deleting it: one built by child() stays in
    // m_ownedChildren, so references to it hold until this widget is destroyed. Later children
    // move down by one: after removing position 1 of A, B, C, position 1 is C. A loop that removes
    // several should therefore run from the end. A position at or past the end is ignored.
    void removeChild(KlyCoreContext*, uint32_t position) override
    {
        if (position >= m_children.size())
            return;
        // Done before the erase, while position still names this child and not the one after it.
        m_children[position]->setParent(nullptr);
        m_children.erase(m_children.begin() + position);
    }
    // The pointer must not be null, because getFeaturePos calls getId on the entries. Duplicates
    // are not checked for: a feature added twice is listed and counted twice.
    bool addFeature(KlyCoreContext*, KlyWidgetFeatureModel* feature) override
    {
        m_features.push_back(feature);
        // A feature that this widget did not build gives null here; it is listed all the same,
        // with its own widget pointer unchanged.
        if (FakeFeature* f = featureOf(feature))
            f->widget = this;
        return true;
    }
    // The child must not be null. A former parent's list is not touched, so to move a child, call
    // removeChild on the old parent first: in the other order, removeChild would set the parent
    // just given back to null.
    bool addChild(KlyCoreContext*, KlyWidgetModel* child) override
    {
        child->setParent(this);
        m_children.push_back(child);
        return true;
    }
    // Sets one side of the link. addChild and removeChild keep it in step with the parent's
    // m_children; a direct call leaves that list as it was.
    void setParent(KlyWidgetModel* parent) override { m_parent = parent; }

    // Placeholder 0 of a widget is the widget itself.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override
    {
        if (id != 0)
            return false;
        // The conversion matters: this class has two bases, and the address of the KlyWidgetModel
        // part need not be that of the whole object. The pushed pointer has to be the
        // KlyWidgetModel one, as it is for a feature's placeholder.
        KlyWidgetModel* w = this;
        return stack.Scalar_PushValue(KLY_TYPE_WIDGET, &w, sizeof(void*));
    }

private:
    // Gets from the interface pointer to the FakeFeature by comparing addresses with the owned
    // features, so no downcast of an object of unknown class is needed.
    FakeFeature* featureOf(KlyWidgetFeatureModel* feature)
    {
        for (auto& f : m_ownedFeatures)
            if (f.get() == feature)
                return f.get();
        return nullptr;
    }

    // Null for a root, and again for a child after removeChild.
    KlyWidgetModel* m_parent = nullptr;
    KlyWidgetImplementation* m_implementation = nullptr;
    uintptr_t m_attachment = 0;
    // In order of adding; the positions that getFeature takes and getFeaturePos gives are indexes
    // into this vector.
    std::vector<KlyWidgetFeatureModel*> m_features;
    std::vector<KlyWidgetModel*> m_children;
    // Keeps the built children alive as long as this widget, including those that removeChild took
    // out of m_children. The two vectors can therefore differ in length, and a position in one
    // does not apply to the other.
    std::vector<std::unique_ptr<FakeWidget>> m_ownedChildren;
    std::vector<std::unique_ptr<FakeFeature>> m_ownedFeatures;
};

#undef KLYTEST_FAKE_CONTAINER_OPERATIONS

} // namespace klytest

#endif
