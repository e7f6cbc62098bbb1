// The widget and feature model objects and the depth-first walk over a
// widget tree.
#include "KlyWidgetModelImpl.h"

#include <new>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDebugDatabase.h"
#include "KlyModelContext.h"
#include "KlyPropertyContainerTrace.h"
#include "container/KlyChunkArray.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceServer;

namespace {

// Features and children share this untyped list; the accessors cast each entry back to the type
// that was added.
typedef KlyChunkArray<void*> PointerList;

// Asks getPropertyName for the path alone. It can't clash with a real index, because a 16-bit
// count of at most 65535 makes 65534 the highest index.
uint16_t const NoProperty = 0xFFFF;
// Ancestors a path names at most; a deeper path starts with "...".
unsigned const MaxDescribedLevels = 64;

// A list root attached to an array object of the call's own for reading.
class ListReader
{
public:
    // The array only borrows the root. The destructor detaches it and drops the returned root,
    // since the owner's word still holds it.
    explicit ListReader(void* root) { m_array.OccupyData(root, true); }
    ~ListReader() { m_array.YieldData(); }
    unsigned count() const { return m_array.GetCount(); }
    // Null stands both for a position out of range and for a stored null entry.
    void* at(unsigned i) const
    {
        void* p = nullptr;
        return m_array.Get(i, p) ? p : nullptr;
    }

private:
    PointerList m_array;
};

// A list root attached for a change; the (possibly new) root goes back to
// the owner's word when the change is done.
class ListWriter
{
public:
    // The owner's word is brought up to date only in the destructor. Until then it may hold an
    // outdated root, so the same list must not be read through a ListReader while a writer is
    // alive.
    explicit ListWriter(void*& root) : m_root(root) { m_array.OccupyData(root, false); }
    ~ListWriter() { m_root = m_array.YieldData(); }
    PointerList& array() { return m_array; }

private:
    void*& m_root;
    PointerList m_array;
};

// Releases the list storage only; the widgets or features it points to are not destroyed.
void freeList(void*& root)
{
    PointerList a;
    a.OccupyData(root, false);
    a.Free();
    root = nullptr;
}

// The level is tested first so that no string is built when warnings are off.
void warnPlaceholder(char const* prefix, uint32_t id)
{
    if (!KLY_WidgetSDK.isEnabled(kly::tracing::TraceLevelWarning))
        return;
    String line(prefix);
    line.append(static_cast<unsigned>(id));
    TraceServer::trace(KLY_WidgetSDK, kly::tracing::TraceLevelWarning, line);
}

bool pushWidget(KlyWidgetModel* widget, KlyParameterStackImpl& stack)
{
    // A widget value is pointer-sized on every build.
    uintptr_t value = reinterpret_cast<uintptr_t>(widget);
    return stack.Scalar_PushValue(KLY_TYPE_WIDGET, &value, sizeof value);
}

KlyDebugDatabase* debugDatabase(KlyCoreContext* context)
{
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
    return model != nullptr ? model->getDebugDatabase() : nullptr;
}

// One step of a widget path: the name (property 0, a text) or else the
// class index.
void appendWidgetName(String& out, KlyWidgetModel* widget, KlyCoreContext* context)
{
    KlyPropertyContainer* c = widget;
    String name;
    // The type is checked before reading, since property 0 need not be a text. A name that is
    // invalid, unreadable or empty leaves the string empty and falls back to the class index.
    if (c->getPropertyCount() > 0 && c->getPropertyType(context, 0) == KLY_TYPE_STRING)
    {
        if (c->isPropertyValid(0))
            c->readObject(context, 0, KLY_TYPE_STRING, &name);
    }
    if (name.getLength() != 0)
        out.append(name);
    else
        out.append(static_cast<unsigned>(c->getId()));
}

// The path of a widget from its root, bounded in length.
void appendWidgetPath(String& out, KlyWidgetModel* widget, KlyCoreContext* context)
{
    // Filled from the widget upwards, so chain[0] is the widget itself and chain[n - 1] the
    // highest ancestor kept.
    KlyWidgetModel* chain[MaxDescribedLevels];
    unsigned n = 0;
    KlyWidgetModel* w = widget;
    while (w != nullptr && n < MaxDescribedLevels)
    {
        chain[n++] = w;
        w = w->getParent();
    }
    // A widget left over means the limit cut the path. At depth 70 the nearest 64 levels are
    // printed after "...->" and the top 6 are dropped.
    if (w != nullptr)
        out.appendUTF8("...->");
    // Runs backwards to print the root first, for example "Main->Panel->Button"; the arrow is left
    // out after the widget itself, at index 0.
    for (unsigned i = n; i-- > 0;)
    {
        appendWidgetName(out, chain[i], context);
        if (i != 0)
            out.appendUTF8("->");
    }
}

} // namespace

// --- widget --------------------------------------------------------------------------

KlyWidgetModelImpl::KlyWidgetModelImpl(uint16_t classIndex, KlyPropertyRecord* records, uint16_t count,
                                       KlyWidgetModel* parent)
    : KlyForwardingContainer<KlyWidgetModel>(classIndex, records, count),
      m_implementation(nullptr),
      m_parent(parent),
      m_attachment(0),
      m_features(nullptr),
      m_children(nullptr),
      m_lineShare(nullptr),
      m_id(0)
{
}

// Frees the two lists but neither the children, the features nor the properties. Properties need a
// context to be destroyed, which is why destroyModel handles them before calling this.
KlyWidgetModelImpl::~KlyWidgetModelImpl()
{
    freeList(m_features);
    freeList(m_children);
}

// The memory comes from KlyMemoryManager, so the object must be released through destroyModel and
// not with delete. The parent is only stored; the parent's child list gains the widget through
// addChild.
KlyWidgetModelImpl* KlyWidgetModelImpl::create(uint16_t classIndex, KlyPropertyRecord* records, uint16_t count,
                                               KlyWidgetModel* parent)
{
    void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(KlyWidgetModelImpl)));
    if (block == nullptr)
        return nullptr;
    return new (block) KlyWidgetModelImpl(classIndex, records, count, parent);
}

// The order matters: properties go first, while the object is still alive, then the destructor
// runs, then the memory is returned. The widget is not taken out of its parent's list here.
void KlyWidgetModelImpl::destroyModel(KlyWidgetModelImpl* widget, KlyCoreContext* context)
{
    if (widget == nullptr)
        return;
    widget->destroyProperties(context);
    widget->~KlyWidgetModelImpl();
    KlyMemoryManager::freeMem(widget);
}

void KlyWidgetModelImpl::getPropertyName(String& out, KlyCoreContext* const* context, uint16_t index)
{
    getPropertyName(out, context != nullptr ? *context : nullptr, index);
}

// Appends the widget path and then the property, by name if the debug data has one and otherwise
// by number: "Main->Button.width" or "Main->Button.[3]".
void KlyWidgetModelImpl::getPropertyName(String& out, KlyCoreContext* context, uint16_t index)
{
    appendWidgetPath(out, this, context);
    if (index == NoProperty)
        return;
    char const* name = getDebugPropertyName(context, index);
    if (name != nullptr)
    {
        out.appendUTF8(".");
        out.appendUTF8(name);
    }
    else
    {
        out.appendUTF8(".[");
        out.append(static_cast<unsigned>(index));
        out.appendUTF8("]");
    }
}

// Returns 0 when there is no debug database, no id or no entry, so 0 means an unknown location.
uint64_t KlyWidgetModelImpl::getDebugLocation(KlyCoreContext* context)
{
    KlyDebugDatabase* database = debugDatabase(context);
    if (database == nullptr || m_id == 0)
        return 0;
    uint8_t const* entry = static_cast<uint8_t const*>(database->getRecord(m_id, 1, 8, 8));
    if (entry == nullptr)
        return 0;
    // The first word is the low half: words 1 and 2 give 0x0000000200000001.
    return static_cast<uint64_t>(kly_propU32(entry)) | (static_cast<uint64_t>(kly_propU32(entry + 4)) << 32);
}

// Id 0 stands for the widget itself. For other ids nothing is pushed, and the warning and the
// false result report the failure.
bool KlyWidgetModelImpl::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    if (id == 0)
        return pushWidget(this, stack);
    warnPlaceholder("[KlyWidgetModelImpl::resolvePlaceholder] couldn't resolve ", id);
    return false;
}

uint32_t KlyWidgetModelImpl::getFeatureCount(KlyCoreContext*)
{
    return ListReader(m_features).count();
}

uint32_t KlyWidgetModelImpl::getChildCount(KlyCoreContext*)
{
    return ListReader(m_children).count();
}

KlyWidgetFeatureModel* KlyWidgetModelImpl::getFeature(KlyCoreContext*, uint32_t position)
{
    return static_cast<KlyWidgetFeatureModel*>(ListReader(m_features).at(position));
}

// A linear search in which the first match wins; position is written only on success. Null entries
// are skipped because addFeature does not refuse them.
bool KlyWidgetModelImpl::getFeaturePos(KlyCoreContext*, uint16_t featureClass, uint32_t& position)
{
    ListReader features(m_features);
    for (unsigned i = 0; i < features.count(); ++i)
    {
        KlyWidgetFeatureModel* f = static_cast<KlyWidgetFeatureModel*>(features.at(i));
        if (f != nullptr && f->getId() == featureClass)
        {
            position = i;
            return true;
        }
    }
    return false;
}

// Returns the feature itself, or null when the widget has none of this class.
KlyWidgetFeatureModel* KlyWidgetModelImpl::hasFeature(KlyCoreContext* context, uint16_t featureClass)
{
    uint32_t position = 0;
    return getFeaturePos(context, featureClass, position) ? getFeature(context, position) : nullptr;
}

KlyWidgetModel* KlyWidgetModelImpl::getChild(KlyCoreContext*, uint32_t position)
{
    return static_cast<KlyWidgetModel*>(ListReader(m_children).at(position));
}

// Drops the list without touching the children, which keep their parent pointer, unlike with
// removeChild.
void KlyWidgetModelImpl::forgetChildren()
{
    freeList(m_children);
}

// Compares addresses, not class indexes, and leaves position unchanged when the child is absent.
bool KlyWidgetModelImpl::findChild(KlyWidgetModel* child, uint32_t& position)
{
    ListReader children(m_children);
    for (unsigned i = 0; i < children.count(); ++i)
    {
        if (children.at(i) == child)
        {
            position = i;
            return true;
        }
    }
    return false;
}

// Detaches the child without destroying it; the caller becomes responsible for it. A position out
// of range changes nothing.
void KlyWidgetModelImpl::removeChild(KlyCoreContext*, uint32_t position)
{
    ListWriter children(m_children);
    void* child = nullptr;
    if (!children.array().Get(position, child))
        return;
    if (child != nullptr)
        static_cast<KlyWidgetModel*>(child)->setParent(nullptr);
    children.array().Remove(position, 1);
}

// Only the list changes here; the feature's link to its widget is the one given to its
// constructor.
bool KlyWidgetModelImpl::addFeature(KlyCoreContext*, KlyWidgetFeatureModel* feature)
{
    ListWriter features(m_features);
    return features.array().Append(static_cast<void*>(feature));
}

// The parent is set only after the append has succeeded, so a failure leaves the child as it was.
// When moving a child, remove it from its old parent first: removeChild clears the parent pointer
// and would undo the one set here.
bool KlyWidgetModelImpl::addChild(KlyCoreContext*, KlyWidgetModel* child)
{
    if (child == nullptr)
        return false;
    ListWriter children(m_children);
    if (!children.array().Append(static_cast<void*>(child)))
        return false;
    child->setParent(this);
    return true;
}

// --- feature -------------------------------------------------------------------------

KlyWidgetFeatureModelImpl::KlyWidgetFeatureModelImpl(uint16_t featureClass, KlyPropertyRecord* records,
                                                     uint16_t count, KlyWidgetModel* widget)
    : KlyForwardingContainer<KlyWidgetFeatureModel>(featureClass, records, count),
      m_widget(widget),
      m_implementation(nullptr),
      m_id(0)
{
}

// Follows the same scheme as the widget's create: null when memory runs out, release through
// destroyModel, and no entry in the widget's feature list until addFeature is called.
KlyWidgetFeatureModelImpl* KlyWidgetFeatureModelImpl::create(uint16_t featureClass, KlyPropertyRecord* records,
                                                             uint16_t count, KlyWidgetModel* widget)
{
    void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(KlyWidgetFeatureModelImpl)));
    if (block == nullptr)
        return nullptr;
    return new (block) KlyWidgetFeatureModelImpl(featureClass, records, count, widget);
}

// Properties are destroyed while the object still exists, then the memory goes back to the manager
// it came from. The widget's feature list is not updated.
void KlyWidgetFeatureModelImpl::destroyModel(KlyWidgetFeatureModelImpl* feature, KlyCoreContext* context)
{
    if (feature == nullptr)
        return;
    feature->destroyProperties(context);
    feature->~KlyWidgetFeatureModelImpl();
    KlyMemoryManager::freeMem(feature);
}

void KlyWidgetFeatureModelImpl::getPropertyName(String& out, KlyCoreContext* const* context, uint16_t index)
{
    getPropertyName(out, context != nullptr ? *context : nullptr, index);
}

// The widget writes its own path first. An unnamed property then shows the feature class before
// the index, so property 3 of feature class 12 reads "Main->Button.12[3]".
void KlyWidgetFeatureModelImpl::getPropertyName(String& out, KlyCoreContext* context, uint16_t index)
{
    if (m_widget != nullptr)
        m_widget->getPropertyName(out, context, NoProperty);
    if (index == NoProperty)
        return;
    out.appendUTF8(".");
    char const* name = getDebugPropertyName(context, index);
    if (name != nullptr)
        out.appendUTF8(name);
    else
    {
        out.append(static_cast<unsigned>(getId()));
        out.appendUTF8("[");
        out.append(static_cast<unsigned>(index));
        out.appendUTF8("]");
    }
}

// Features report the location of their widget; their own id is not consulted.
uint64_t KlyWidgetFeatureModelImpl::getDebugLocation(KlyCoreContext* context)
{
    return m_widget != nullptr ? m_widget->getDebugLocation(context) : 0;
}

// Within a feature, id 0 means the widget it belongs to, not the feature.
bool KlyWidgetFeatureModelImpl::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    if (id == 0)
        return pushWidget(m_widget, stack);
    warnPlaceholder("[KlyWidgetFeatureModelImpl::resolvePlaceholder] couldn't resolve ", id);
    return false;
}

// --- the walk ------------------------------------------------------------------------

namespace {

// The walk's stack: a few entries inline, then 64-byte blocks chained
// downwards, each holding as many pointers as fit beside its link and fill
// count (14 with 4-byte pointers).
class WalkStack
{
public:
    static unsigned const InlineEntries = 7;
    static unsigned const BlockBytes = 64;
    // The two pointer-sized words set aside are the link and the count. With 8-byte pointers this
    // leaves (64 - 16) / 8 = 6 entries.
    static unsigned const BlockEntries = (BlockBytes - 2 * sizeof(void*)) / sizeof(void*);

    WalkStack() : m_inline(0), m_top(nullptr) {}
    // Blocks are still present here only when a walk was broken off early.
    ~WalkStack()
    {
        while (m_top != nullptr)
            popBlock();
    }

    // A block is freed as soon as its last entry goes, so an existing block always holds at least
    // one entry.
    bool empty() const { return m_inline == 0 && m_top == nullptr; }

    // Inline slots fill first, and blocks are used once all 7 are taken: the 8th push allocates
    // the first block. If that allocation fails the stack is unchanged.
    bool push(KlyWidgetModel* w)
    {
        if (m_top == nullptr && m_inline < InlineEntries)
        {
            m_entries[m_inline++] = w;
            return true;
        }
        if (m_top == nullptr || m_top->count == BlockEntries)
        {
            Block* b = static_cast<Block*>(KlyMemoryManager::allocMem(BlockBytes));
            if (b == nullptr)
                return false;
            b->below = m_top;
            b->count = 0;
            m_top = b;
        }
        m_top->entries[m_top->count++] = w;
        return true;
    }

    // The stack must not be empty. Entries in blocks are newer than all inline ones, so the top
    // block is looked at first.
    KlyWidgetModel* top() const
    {
        if (m_top != nullptr)
            return m_top->entries[m_top->count - 1];
        return m_entries[m_inline - 1];
    }

    // Must not be called on an empty stack. The inline count drops only once all blocks are gone,
    // which keeps last-in, first-out order across both stores.
    void pop()
    {
        if (m_top != nullptr)
        {
            if (--m_top->count == 0)
                popBlock();
            return;
        }
        --m_inline;
    }

private:
    struct Block
    {
        Block* below;
        // Pointer-sized so that the header matches the two words subtracted in BlockEntries.
        uintptr_t count;
        KlyWidgetModel* entries[BlockEntries];
    };
    static_assert(sizeof(Block) <= BlockBytes, "a stack block is 64 bytes");

    void popBlock()
    {
        Block* b = m_top;
        m_top = b->below;
        KlyMemoryManager::freeMem(b);
    }

    KlyWidgetModel* m_entries[InlineEntries];
    // Stays at InlineEntries for as long as a block exists.
    unsigned m_inline;
    Block* m_top;
};

// Pushes the children of w in reverse order, so that child 0 is on top;
// pushed counts them.
bool pushChildren(WalkStack& stack, KlyWidgetModel* w, KlyCoreContext* context, uint32_t& pushed)
{
    pushed = 0;
    uint32_t n = w->getChildCount(context);
    // Children A, B, C are pushed as C, B, A, so A comes off first. Null children are neither
    // pushed nor counted. A failed push leaves those already pushed on the stack, and the caller
    // must give up the walk.
    for (uint32_t i = n; i-- > 0;)
    {
        KlyWidgetModel* child = w->getChild(context, i);
        if (child != nullptr && !stack.push(child))
        {
            if (KLY_WidgetSDK.isEnabled(kly::tracing::TraceLevelError))
                TraceServer::trace(KLY_WidgetSDK, kly::tracing::TraceLevelError,
                                   String("[::dfsWidgetModelIter] child push failed"));
            return false;
        }
        if (child != nullptr)
            ++pushed;
    }
    return true;
}

} // namespace

// Calls the visitor for each widget reached from root, parents first or children first, without
// recursion, so a deep tree can't exhaust the call stack. A null root counts as a finished walk.
// False means a stack block could not be allocated; widgets visited before that stay visited.
bool kly_dfsWidgetModelIter(KlyWidgetVisitor const& visitor, KlyWidgetModel* root, KlyCreationRecord* record,
                            KlyWidgetWalkOrder order)
{
    if (root == nullptr)
        return true;
    KlyCoreContext* context = record != nullptr ? record->widgetContext : nullptr;
    WalkStack stack;
    // This push can't fail, because the first entries are stored inline.
    stack.push(root);
    if (order == KlyWidgetWalkOrder::ParentsFirst)
    {
        while (!stack.empty())
        {
            KlyWidgetModel* w = stack.top();
            stack.pop();
            // The children are fetched after this call, so the walk follows any change the visitor
            // makes to them, and the visitor must leave w alive.
            visitor(w, record);
            uint32_t pushed = 0;
            if (!pushChildren(stack, w, context, pushed))
                return false;
        }
        return true;
    }
    // The widget whose children have just been finished.
    KlyWidgetModel* finished = nullptr;
    // For root R with children A and B: R is expanded and stays below them, A is visited and
    // finished becomes R, B is visited likewise, and then R is on top and equals finished, so it
    // is visited instead of being expanded again.
    while (!stack.empty())
    {
        KlyWidgetModel* w = stack.top();
        if (w != finished)
        {
            uint32_t pushed = 0;
            if (!pushChildren(stack, w, context, pushed))
                return false;
            if (pushed != 0)
            {
                // w waits below its children.
                finished = nullptr;
                continue;
            }
        }
        stack.pop();
        // Read before the visit, because the visitor may destroy w or detach it.
        KlyWidgetModel* parent = w->getParent();
        visitor(w, record);
        // If a sibling is next on the stack it differs from finished and is expanded normally.
        // This needs parent pointers that agree with the child lists; otherwise a waiting parent
        // would not be recognised and its children would be pushed a second time.
        finished = parent;
    }
    return true;
}
