// The widget and feature model objects: lists through their root words,
// names for messages, placeholders, and the depth-first walk.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "KlyWidgetModelImpl.h"
#include "property_test_support.h"

using proptest::PropCore;

namespace {

// Builds widget trees by hand and owns what it creates: every widget and feature goes into a
// vector and is destroyed with the Tree. A test that destroys widgets itself has to empty the
// vector first.
struct Tree
{
    explicit Tree(PropCore& c) : core(c) { record.widgetContext = core.ctx(); }
    ~Tree()
    {
        // Features go before widgets because each was created with a pointer to its widget.
        for (auto* f : features)
            KlyWidgetFeatureModelImpl::destroyModel(f, core.ctx());
        for (auto* w : widgets)
            KlyWidgetModelImpl::destroyModel(w, core.ctx());
    }
    KlyWidgetModelImpl* add(KlyWidgetModelImpl* parent, uint16_t classIndex = 3, uint16_t slots = 1)
    {
        // The parent is given at creation, and the child is entered into the parent's list
        // separately below; both are needed for a complete link.
        KlyWidgetModelImpl* w =
            KlyWidgetModelImpl::create(classIndex, KlyPropertyContainerImpl::allocateRecords(slots), slots, parent);
        widgets.push_back(w);
        if (parent != nullptr)
        {
            EXPECT_TRUE(parent->addChild(core.ctx(), w));
        }
        return w;
    }
    KlyWidgetFeatureModelImpl* feature(KlyWidgetModelImpl* w, uint16_t featureClass)
    {
        KlyWidgetFeatureModelImpl* f =
            KlyWidgetFeatureModelImpl::create(featureClass, KlyPropertyContainerImpl::allocateRecords(2), 2, w);
        features.push_back(f);
        EXPECT_TRUE(w->addFeature(core.ctx(), f));
        return f;
    }
    // Gives the widget a name through property 0. The slot first gets a record of type string,
    // because the write that follows is made with that type.
    void name(KlyWidgetModelImpl* w, char const* text)
    {
        kly::container::String s(text);
        KlyPropertyRecord r;
        r.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_None, KLY_TYPE_STRING);
        w->setProperty(core.ctx(), 0, r);
        EXPECT_EQ(KlyPropertyStatus::OK, w->writeObject(core.ctx(), 0, KLY_TYPE_STRING, &s));
    }
    std::string describe(KlyPropertyContainer* c, uint16_t index)
    {
        kly::container::String s;
        c->getPropertyName(s, core.ctx(), index);
        return s.getUTF8();
    }

    PropCore& core;
    KlyCreationRecord record;
    std::vector<KlyWidgetModelImpl*> widgets;
    std::vector<KlyWidgetFeatureModelImpl*> features;
};

// Tree given as parent positions (-1 for the root); widget i is named by
// its index in the walk's output.
std::vector<int> walk(PropCore& core, std::vector<int> const& parents, KlyWidgetWalkOrder order)
{
    // A parent has to stand before its children in the list, since its widget is looked up among
    // those already added.
    Tree t(core);
    std::map<KlyWidgetModel*, int> index;
    // The key is the KlyWidgetModel pointer because that is what the visitor receives.
    for (size_t i = 0; i < parents.size(); ++i)
        index[t.add(parents[i] < 0 ? nullptr : t.widgets[static_cast<size_t>(parents[i])])] = static_cast<int>(i);
    std::vector<int> seen;
    auto f = KlyWidgetVisitor::fromCallable(
        [&](KlyWidgetModel* w, KlyCreationRecord*) { seen.push_back(index[w]); });
    // The walk starts at the first widget, so the entry at position 0 has to be the root.
    EXPECT_TRUE(kly_dfsWidgetModelIter(f, t.widgets[0], &t.record, order));
    return seen;
}

} // namespace

TEST(WidgetModel, ListsAndLookUps)
{
    PropCore core;
    Tree t(core);
    KlyWidgetModelImpl* root = t.add(nullptr);
    KlyWidgetModelImpl* a = t.add(root);
    KlyWidgetModelImpl* b = t.add(root);
    KlyWidgetModelImpl* c = t.add(root);
    KlyCoreContext* ctx = core.ctx();

    EXPECT_EQ(3u, root->getChildCount(ctx));
    EXPECT_EQ(nullptr, root->getChild(ctx, 3));
    EXPECT_EQ(root, a->getParent());

    // Removing the first child moves the others up by one and clears the removed child's parent.
    // The child itself is not destroyed; the Tree still owns it.
    root->removeChild(ctx, 0);
    EXPECT_EQ(2u, root->getChildCount(ctx));
    EXPECT_EQ(b, root->getChild(ctx, 0));
    EXPECT_EQ(c, root->getChild(ctx, 1));
    EXPECT_EQ(nullptr, a->getParent());
    uint32_t pos = 9;
    EXPECT_FALSE(root->findChild(a, pos));
    EXPECT_TRUE(root->findChild(c, pos));
    EXPECT_EQ(1u, pos);
    root->removeChild(ctx, 5);  // past the end: nothing
    EXPECT_EQ(2u, root->getChildCount(ctx));

    // Two features of one class: the first answers.
    KlyWidgetFeatureModelImpl* f0 = t.feature(b, 4);
    KlyWidgetFeatureModelImpl* f1 = t.feature(b, 6);
    t.feature(b, 6);
    EXPECT_EQ(3u, b->getFeatureCount(ctx));
    EXPECT_EQ(f1, b->hasFeature(ctx, 6));
    EXPECT_EQ(f0, b->getFeature(ctx, 0));
    EXPECT_EQ(nullptr, b->getFeature(ctx, 3));
    EXPECT_TRUE(b->getFeaturePos(ctx, 6, pos));
    // The features of b have the classes 4, 6 and 6, so the first one of class 6 is at position 1.
    EXPECT_EQ(1u, pos);
    EXPECT_FALSE(b->getFeaturePos(ctx, 5, pos));
    EXPECT_EQ(nullptr, b->hasFeature(ctx, 5));
    EXPECT_EQ(b, f0->getWidget());
    EXPECT_EQ(6u, f1->getId());
    // getId answers the class index, here the default 3 from add(). The feature above likewise
    // answers its class 6.
    EXPECT_EQ(3u, b->getId());

    // Many children leave the root chunk: the list grows and reads back.
    for (int i = 0; i < 100; ++i)
        t.add(c);
    EXPECT_EQ(100u, c->getChildCount(ctx));
    // The last widget added is the last child, so the order survives the growth of the list.
    EXPECT_EQ(t.widgets.back(), c->getChild(ctx, 99));

    b->setAttachment(77);
    EXPECT_EQ(77u, b->getAttachment());
    b->setId(0x04030201);
    // The number given to setId is read back through getDebugId, not through getId.
    EXPECT_EQ(0x04030201u, b->getDebugId());
}

TEST(WidgetModel, NamesForMessages)
{
    PropCore core;
    Tree t(core);
    KlyWidgetModelImpl* root = t.add(nullptr, 2);
    KlyWidgetModelImpl* child = t.add(root, 5);
    t.name(root, "Main");
    KlyWidgetFeatureModelImpl* f = t.feature(child, 9);

    // An empty name falls back to the class index; property names come from
    // the debug database, else the index in brackets.
    EXPECT_EQ("Main->5", t.describe(child, 0xFFFF));
    EXPECT_EQ("Main->5.[0]", t.describe(child, 0));
    // The feature's class 9 follows its widget's path, and property 1 is shown in brackets.
    EXPECT_EQ("Main->5.9[1]", t.describe(f, 1));
    EXPECT_EQ("Main", t.describe(f->getWidget()->getParent(), 0xFFFF));

    core.database.records[std::make_pair(40u, 3u)] = {1, 0, 0, 0, 0, 0, 0, 0};
    core.database.entries[0] = "width";
    // The id 40 connects the child with the database record entered above. From here on the
    // property's name replaces the bracketed index.
    child->setId(40);
    EXPECT_EQ("Main->5.width", t.describe(child, 0));
    // Table 1: the widget's 8-byte entry; the feature answers its widget's.
    core.database.setLocation(40, 1, 2);
    // The location 1, 2 is packed into one 64-bit value, the 1 in the lower half and the 2 in the
    // upper half.
    EXPECT_EQ(0x0000000200000001ull, child->getDebugLocation(core.ctx()));
    EXPECT_EQ(0x0000000200000001ull, f->getDebugLocation(core.ctx()));
    // The root was given no debug id, and its location is zero.
    EXPECT_EQ(0u, root->getDebugLocation(core.ctx()));
}

TEST(WidgetModel, PlaceholderZeroIsTheWidget)
{
    PropCore core;
    Tree t(core);
    KlyWidgetModelImpl* w = t.add(nullptr);
    KlyWidgetFeatureModelImpl* f = t.feature(w, 1);
    klytest::TraceRecorder traces({&KLY_WidgetSDK});
    // A widget and a feature are both resolvers. They run through the same checks, and the feature
    // has to push its widget, not itself.
    for (KlyPlaceholderResolver* r : {static_cast<KlyPlaceholderResolver*>(w), static_cast<KlyPlaceholderResolver*>(f)})
    {
        ASSERT_TRUE(r->resolvePlaceholder(0, core.stack()));
        uintptr_t value = 0;
        ASSERT_TRUE(core.stack().Scalar_PopValue(KLY_TYPE_WIDGET, &value, sizeof value));
        // The cast to KlyWidgetModel comes first because the object has several base classes,
        // whose addresses can differ. The value on the stack is the address of that base.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<KlyWidgetModel*>(w)), value);
        EXPECT_FALSE(r->resolvePlaceholder(1, core.stack()));
    }
    // One line for each resolver, from the failed look-up of placeholder 1, in the order of the
    // loop.
    ASSERT_EQ(2u, traces.lines().size());
    EXPECT_EQ("[KlyWidgetModelImpl::resolvePlaceholder] couldn't resolve 1", traces.lines()[0].text);
    EXPECT_EQ("[KlyWidgetFeatureModelImpl::resolvePlaceholder] couldn't resolve 1", traces.lines()[1].text);
    EXPECT_EQ(kly::tracing::TraceLevelWarning, traces.lines()[1].level);
}

TEST(WidgetWalk, OrdersOverSeveralTrees)
{
    struct Case
    {
        char const* what;
        std::vector<int> parents;
        std::vector<int> childrenFirst;
        std::vector<int> parentsFirst;
    };
    // R=0, A=1, A1=2, B=3 in the first case.
    std::vector<Case> cases = {
        {"R(A(A1), B)", {-1, 0, 1, 0}, {2, 1, 3, 0}, {0, 1, 2, 3}},
        {"a lone root", {-1}, {0}, {0}},
        {"a chain", {-1, 0, 1, 2}, {3, 2, 1, 0}, {0, 1, 2, 3}},
        {"a wide root", {-1, 0, 0, 0, 0}, {1, 2, 3, 4, 0}, {0, 1, 2, 3, 4}},
        {"two subtrees", {-1, 0, 1, 1, 0, 4, 5}, {2, 3, 1, 6, 5, 4, 0}, {0, 1, 2, 3, 4, 5, 6}},
    };
    // One core serves all cases, while walk() builds a new tree for each call and destroys it
    // again.
    PropCore core;
    for (auto const& c : cases)
    {
        // In the last case 1 has the children 2 and 3, and 4 leads to 5 and then 6. Children first
        // therefore gives 2, 3, 1, then 6, 5, 4, and the root at the end.
        EXPECT_EQ(c.childrenFirst, walk(core, c.parents, KlyWidgetWalkOrder::ChildrenFirst)) << c.what;
        EXPECT_EQ(c.parentsFirst, walk(core, c.parents, KlyWidgetWalkOrder::ParentsFirst)) << c.what;
    }
}

// Seven entries fit the inline stack; a chain of eight takes one block,
// which the walk frees again. A block that cannot be had stops the walk.
TEST(WidgetWalk, StackBlocksComeAndGo)
{
    PropCore core;
    Tree t(core);
    KlyWidgetModelImpl* w = t.add(nullptr);
    // Six more widgets below the root make a chain of seven. Afterwards w is the deepest one, to
    // which the eighth is added later.
    for (int i = 1; i < 7; ++i)
        w = t.add(w);
    auto none = KlyWidgetVisitor::fromCallable([](KlyWidgetModel*, KlyCreationRecord*) {});
    {
        // Depth 7: nothing allocated.
        klytest::FailAfter noMemory(0);
        // With every allocation failing, a completed walk proves that it made none.
        EXPECT_TRUE(kly_dfsWidgetModelIter(none, t.widgets[0], &t.record, KlyWidgetWalkOrder::ChildrenFirst));
    }
    t.add(w);
    {
        klytest::MemoryBalance balance;
        int visits = 0;
        auto count = KlyWidgetVisitor::fromCallable([&](KlyWidgetModel*, KlyCreationRecord*) { ++visits; });
        EXPECT_TRUE(kly_dfsWidgetModelIter(count, t.widgets[0], &t.record, KlyWidgetWalkOrder::ChildrenFirst));
        EXPECT_EQ(8, visits);
        // Shows that the block taken for the eighth entry has been given back.
        EXPECT_EQ(0, balance.leaked());
    }
    {
        klytest::MemoryBalance balance;
        int visits = 0;
        auto count = KlyWidgetVisitor::fromCallable([&](KlyWidgetModel*, KlyCreationRecord*) { ++visits; });
        {
            // The functor is built before this scope and the results are checked after it, so only
            // the walk and its own trace run without memory.
            klytest::FailAfter noMemory(0);
            // The eighth entry is needed on the way down, while children-first order makes its
            // first visit at the deepest widget. The failure therefore comes before any visit.
            EXPECT_FALSE(kly_dfsWidgetModelIter(count, t.widgets[0], &t.record, KlyWidgetWalkOrder::ChildrenFirst));
        }
        // The walk stopped before any visit (its trace needs memory too).
        EXPECT_EQ(0, visits);
        EXPECT_EQ(0, balance.leaked());
    }
}

// A children-first functor may destroy the widget it is given.
TEST(WidgetWalk, ChildrenFirstFunctorDestroysItsWidget)
{
    PropCore core;
    KlyCreationRecord record;
    record.widgetContext = core.ctx();
    // Taken after the core is set up, so only what the tree and the walk allocate is counted.
    klytest::MemoryBalance balance;
    {
        Tree t(core);
        KlyWidgetModelImpl* root = t.add(nullptr);
        for (int i = 0; i < 3; ++i)
        {
            KlyWidgetModelImpl* c = t.add(root);
            // Each of the three branches is a chain of 1 + 9 = 10 widgets, which with the root
            // makes 31. The depth of 11 exceeds the seven inline entries, so the walk uses an
            // allocated block here too.
            for (int k = 0; k < 9; ++k)
                c = t.add(c);
        }
        std::vector<KlyWidgetModelImpl*> owned;
        // Leaves the Tree's list empty, so its destructor does not destroy the widgets a second
        // time. After the walk the pointers in owned are dangling and must not be used.
        owned.swap(t.widgets);
        int destroyed = 0;
        auto kill = KlyWidgetVisitor::fromCallable([&](KlyWidgetModel* w, KlyCreationRecord* r) {
            // Possible only in children-first order, where a widget is visited after its whole
            // subtree and not needed by the walk again. With parents first, the children would
            // still have to be read from a destroyed widget.
            KlyWidgetModelImpl::destroyModel(static_cast<KlyWidgetModelImpl*>(w), r->widgetContext);
            ++destroyed;
        });
        EXPECT_TRUE(kly_dfsWidgetModelIter(kill, root, &record, KlyWidgetWalkOrder::ChildrenFirst));
        EXPECT_EQ(31, destroyed);
    }
    // Checked outside the block, after the Tree and the vector have released their own memory.
    EXPECT_EQ(0, balance.leaked());
}
