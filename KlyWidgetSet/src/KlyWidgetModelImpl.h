#ifndef KLY_WIDGET_MODEL_IMPL_H
#define KLY_WIDGET_MODEL_IMPL_H

#include <stdint.h>

#include "KlyForwardingContainer.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetModel.h"
#include "util/KlyFunctor.h"

// The widget model object of every widget the view factory builds: its
// properties (the shared container implementation, whose id is the class
// index and whose records the factory allocated), its place in the tree, its
// implementation object, a word for its users, the view factory's word for
// a line root and the widget id (the key of its entries in the model's debug
// database).
//
// Each list (features, children) is kept as the root pointer of a chunk
// array of pointers only: every list operation attaches the root to an
// array object of its own for the call and takes the root back, so the
// model holds no size and no array object, and no scratch array of the
// context is involved. Used on the thread of the core that owns the scene.
//
// The factory builds it on a memory-manager block; destroyModel frees the
// properties, both lists and the block.
class KlyWidgetModelImpl : public KlyForwardingContainer<KlyWidgetModel>
{
public:
    // The records (count of them, from the memory manager) become the
    // container's.
    KlyWidgetModelImpl(uint16_t classIndex, KlyPropertyRecord* records, uint16_t count, KlyWidgetModel* parent);
    ~KlyWidgetModelImpl() override;

    // A widget on a memory-manager block, or null when none can be had (the
    // records are then left to the caller).
    static KlyWidgetModelImpl* create(uint16_t classIndex, KlyPropertyRecord* records, uint16_t count,
                                      KlyWidgetModel* parent);
    // Releases the properties and both lists and frees the object. The
    // feature objects themselves are not freed.
    static void destroyModel(KlyWidgetModelImpl* widget, KlyCoreContext* context);

    // Names for messages: the widget's path from its root ("A->B->C"), each
    // step its name (property 0) or else its class index, followed by
    // ".name" of the property (or ".[index]") unless the index is 0xFFFF.
    void getPropertyName(kly::container::String& out, KlyCoreContext* const* context, uint16_t index) override;
    void getPropertyName(kly::container::String& out, KlyCoreContext* context, uint16_t index) override;
    // The widget id.
    uint32_t getDebugId() override { return m_id; }
    // The widget's 8-byte entry of table 1 of the debug database (its two
    // words, the first in the low half); 0 when absent.
    uint64_t getDebugLocation(KlyCoreContext* context) override;
    // Placeholder 0 is the widget (type 51, pointer-sized); others fail
    // with a warning on KLY_WidgetSDK.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;

    uint32_t getFeatureCount(KlyCoreContext* context) override;
    uint32_t getChildCount(KlyCoreContext* context) override;
    KlyWidgetImplementation* getImplementation() override { return m_implementation; }
    void setImplementation(KlyWidgetImplementation* implementation) override { m_implementation = implementation; }
    KlyWidgetModel* getParent() override { return m_parent; }
    uintptr_t getAttachment() override { return m_attachment; }
    void setAttachment(uintptr_t value) override { m_attachment = value; }
    KlyWidgetFeatureModel* getFeature(KlyCoreContext* context, uint32_t position) override;
    bool getFeaturePos(KlyCoreContext* context, uint16_t featureClass, uint32_t& position) override;
    KlyWidgetFeatureModel* hasFeature(KlyCoreContext* context, uint16_t featureClass) override;
    KlyWidgetModel* getChild(KlyCoreContext* context, uint32_t position) override;
    void removeChild(KlyCoreContext* context, uint32_t position) override;
    bool addFeature(KlyCoreContext* context, KlyWidgetFeatureModel* feature) override;
    bool addChild(KlyCoreContext* context, KlyWidgetModel* child) override;
    void setParent(KlyWidgetModel* parent) override { m_parent = parent; }

    // Set by the view factory (SetWidgetId).
    void setId(uint32_t id) { m_id = id; }
    // Frees the child list without touching the children (they are gone
    // already when a tree is destroyed children first).
    void forgetChildren();
    // The position of the child, false when it is not among the children.
    bool findChild(KlyWidgetModel* child, uint32_t& position);
    // The view factory's word on the root of an instantiator's line: the
    // share of its template's budget that the line holds until the factory
    // destroys it.
    void* getLineShare() const { return m_lineShare; }
    void setLineShare(void* share) { m_lineShare = share; }

private:
    KlyWidgetImplementation* m_implementation;
    KlyWidgetModel* m_parent;
    uintptr_t m_attachment;
    void* m_features;
    void* m_children;
    void* m_lineShare;
    uint32_t m_id;
};

// The model object of a feature: its properties (id = the feature class
// index), the widget it belongs to, its implementation object and the
// feature id.
class KlyWidgetFeatureModelImpl : public KlyForwardingContainer<KlyWidgetFeatureModel>
{
public:
    KlyWidgetFeatureModelImpl(uint16_t featureClass, KlyPropertyRecord* records, uint16_t count,
                              KlyWidgetModel* widget);
    ~KlyWidgetFeatureModelImpl() override {}

    static KlyWidgetFeatureModelImpl* create(uint16_t featureClass, KlyPropertyRecord* records, uint16_t count,
                                             KlyWidgetModel* widget);
    // Releases the properties and frees the object.
    static void destroyModel(KlyWidgetFeatureModelImpl* feature, KlyCoreContext* context);

    // Its widget's path, then ".name" of the property (or
    // ".<feature class>[index]") unless the index is 0xFFFF.
    void getPropertyName(kly::container::String& out, KlyCoreContext* const* context, uint16_t index) override;
    void getPropertyName(kly::container::String& out, KlyCoreContext* context, uint16_t index) override;
    uint32_t getDebugId() override { return m_id; }
    // The entry of its widget; 0 without one.
    uint64_t getDebugLocation(KlyCoreContext* context) override;
    // Placeholder 0 is the feature's widget.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;

    KlyWidgetModel* getWidget() override { return m_widget; }
    KlyWidgetImplementation* getImplementation() override { return m_implementation; }
    void setImplementation(KlyWidgetImplementation* implementation) override { m_implementation = implementation; }

    // Set by the view factory (SetFeatureId).
    void setId(uint32_t id) { m_id = id; }

private:
    KlyWidgetModel* m_widget;
    KlyWidgetImplementation* m_implementation;
    uint32_t m_id;
};

// The order of a depth-first walk over a widget tree.
enum class KlyWidgetWalkOrder
{
    // Every widget after all of its children; the functor may destroy the
    // widget it is given (its parent was read before the call).
    ChildrenFirst,
    // Every widget before its children.
    ParentsFirst
};

typedef KlyFunctor2<void, KlyWidgetModel*, KlyCreationRecord*> KlyWidgetVisitor;

// Walks the tree under root (root included) with an explicit stack: seven
// entries inline, further 64-byte blocks from the memory manager as the walk
// needs them, each freed when it empties. When a block cannot be had the walk
// traces "[::dfsWidgetModelIter] child push failed" (Error, KLY_WidgetSDK),
// stops and answers false. The children are read through the record's
// widget context.
bool kly_dfsWidgetModelIter(KlyWidgetVisitor const& visitor, KlyWidgetModel* root, KlyCreationRecord* record,
                            KlyWidgetWalkOrder order);

#endif
