#ifndef KLY_OPENVG_SCENE_CONNECTOR_IMPL_H
#define KLY_OPENVG_SCENE_CONNECTOR_IMPL_H

// The OpenVG renderer's only link to the widget model of one scene: a fixed
// table of (type, property) names resolved to indices once, typed questions
// about single widgets, and the scene listener that keeps property
// subscriptions in step with the tree so that every change reaches the
// change listener as (widget, number). No graphics calls; every operation
// runs on the work loop of the core that owns the scene.

#include <stdint.h>

#include "KlySceneListener.h"
#include "KlyWidgetLibraryRecords.h"
#include "container/KlyMap.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyUniquePtr.h"
#include "trace/KlyTraceServer.h"

class KlyCoreContext;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;
struct KlyCreationRecord;
class KlyCustomEffectImplementation;
struct KlyCustomEffectParameter;

namespace kly {
namespace openvg {

class KlyOpenVGChangeListener;
class KlyImageAccessor;
class KlyLabelAccessor;
class KlyBorderAccessor;
class KlyModelAccessor;
class KlyRectangleAccessor;
class KlyFillAccessor;
class KlyRoundedAccessor;

// The parameters getCustomEffects filled, in property order, and the
// implementation they belong to (set only when every parameter was read).
// Valid as long as the widget exists.
struct KlyCustomEffectParameters
{
    kly::memory::GrowArray<KlyCustomEffectParameter*> parameters;
    KlyCustomEffectImplementation* implementation = nullptr;
};

// One cached property of a custom-effect type: its index and descriptor.
struct KlyCustomEffectDescriptor
{
    uint16_t propertyIndex;
    PropertyDescriptor const* descriptor;
};

kly::tracing::TraceChannel& sceneConnectorTrace();  // "KLY_Renderer_SceneConnector"

// {normalized, animationEnabled, animationTime}.
struct KlyModelExtensionRecord
{
    uint8_t normalized;
    uint8_t animationEnabled;
    int32_t animationTime;
};

class SceneConnectorImpl
{
public:
    // Reference records (indices into the table).
    enum Record : unsigned
    {
        RefX = 0, RefY, RefWidth, RefHeight, RefVisible,
        RefLabelText, RefLabelTextColor, RefLabelFont, RefLabelHAlign, RefLabelVAlign,
        RefFillColor = 10, RefNumItems, RefImage, RefImageHAlign, RefImageVAlign, RefEnabled,
        RefScaleMode = 16, RefTruncationSymbol, RefTruncationPolicy, RefXOffset, RefYOffset,
        RefBorderThickness = 21, RefBorderColor, RefLineGap, RefMaxLineCount, RefTouchBehavior,
        RefTranslationEnabled = 26, RefTranslationX, RefTranslationY, RefTranslationZ,
        RefRotationEnabled = 30, RefRotationX, RefRotationY, RefRotationZ,
        RefScalingEnabled = 34, RefScalingX, RefScalingY, RefScalingZ,
        RefShearingEnabled = 38, RefShearingXbyY, RefShearingXbyZ, RefShearingYbyX, RefShearingYbyZ,
        RefShearingZbyX, RefShearingZbyY,
        RefPivotX = 45, RefPivotY, RefPivotZ,
        RefColorationEnabled = 48, RefColorationColor,
        RefModel = 50,
        RefNormalized = 62, RefAnimationEnabled, RefAnimationTime,
        RefLinearStartX = 65, RefLinearColors = 71,
        RefRadialCenterX = 72, RefRadialColors = 79,
        RefFillPattern = 80, RefFillTileMode, RefArcHeight, RefArcWidth,
        RecordCount = 84
    };
    // Capability flags.
    static uint32_t const Capability3D = 1;
    static uint32_t const CapabilityOpenVGSet = 2;

    // Takes the widget context from the scene root's creation record.
    SceneConnectorImpl(KlySceneRoot* scene, uint16_t width, uint16_t height, uint32_t capabilities);
    ~SceneConnectorImpl();

    // Resolves the reference groups the capabilities ask for; one report
    // when the base group is incomplete. Always true.
    bool init();
    // The change listener (the scene abstractor); null to forget it.
    void setChangeListener(KlyOpenVGChangeListener* listener) { m_listener = listener; }
    // What the connector registers with the scene root.
    KlySceneListener* sceneListener() { return &m_sceneListener; }
    // The scene root's creation record (null without scene root).
    KlyCreationRecord* creationRecord() const { return m_record; }

    void describeWidget(kly::container::String& out, KlyWidgetModel* widget);
    bool isContainer(KlyWidgetModel* widget);
    bool isLabel(KlyWidgetModel* widget);
    bool isRectangle(KlyWidgetModel* widget);
    bool isImage(KlyWidgetModel* widget);
    bool isModel(KlyWidgetModel* widget);
    bool isVisualScene(KlyWidgetModel* widget);
    bool isVisible(KlyWidgetModel* widget);
    bool isView(KlyWidgetModel* widget);
    bool isSceneRoot(KlyWidgetModel* widget);
    bool isInstantiator(KlyWidgetModel* widget);
    bool isAbstractVisualWidget(KlyWidgetModel* widget);
    bool isCustomEffect(KlyWidgetModel* widget);
    bool getRenderData(KlyWidgetModel* widget, void*& out);
    bool setRenderData(KlyWidgetModel* widget, void* data);
    KlyWidgetModel* getSceneRoot();
    bool getTouchBehavior(KlyWidgetModel* widget, int32_t& out);
    uint16_t getSceneWidth() const { return m_width; }
    uint16_t getSceneHeight() const { return m_height; }
    bool isViewManager(KlyWidgetModel* widget);
    bool isViewOrViewManager(KlyWidgetModel* widget);
    uint16_t getChildCount(KlyWidgetModel* widget);
    // 0 also when the child is not found.
    uint16_t getChildIndex(KlyWidgetModel* parent, KlyWidgetModel* child);
    KlyWidgetModel* getChild(KlyWidgetModel* widget, uint16_t index);
    KlyWidgetModel* getParent(KlyWidgetModel* widget);
    // Seven bytes: coloration, translation, rotation, scaling, shearing
    // enabled; pivot present; custom effect enabled.
    void getFeatureFlags(KlyWidgetModel* widget, uint8_t out[7]);
    bool getShearing(KlyWidgetModel* widget, float out[6]);
    bool getShearing2D(KlyWidgetModel* widget, float out[2]);
    bool getScaling(KlyWidgetModel* widget, float out[3]);
    bool getScaling2D(KlyWidgetModel* widget, float out[2]);
    bool getPivot(KlyWidgetModel* widget, float out[3]);
    bool getPivot2D(KlyWidgetModel* widget, float out[2]);
    bool getTranslation(KlyWidgetModel* widget, float out[3]);
    bool getTranslation2D(KlyWidgetModel* widget, float out[2]);
    bool getRotationX(KlyWidgetModel* widget, float& out);
    bool getRotationY(KlyWidgetModel* widget, float& out);
    bool getRotationZ(KlyWidgetModel* widget, float& out);
    bool getColorationColor(KlyWidgetModel* widget, uint32_t& out);
    bool getZeroValue(KlyWidgetModel* widget, int32_t& out);
    bool getViewPortOffset(KlyWidgetModel* widget, int32_t out[2]);
    bool getWidgetName(KlyWidgetModel* widget, kly::container::String& out);
    bool getLastPropertyText(KlyWidgetModel* widget, kly::container::String& out);
    bool getPosition(KlyWidgetModel* widget, int32_t out[2]);
    bool getSize(KlyWidgetModel* widget, int32_t out[2]);
    bool getModelExtension(KlyWidgetModel* widget, KlyModelExtensionRecord& out);
    bool hasCapabilities(uint32_t bits) const { return (m_capabilities & bits) == bits; }

    // Reads the shader parameters of a custom-effect widget into its
    // implementation's records and puts a new list of them into the holder
    // (the previous list goes). True and the holder untouched for a widget
    // that is no custom effect; false without implementation or when a
    // parameter could not be read.
    bool getCustomEffects(KlyWidgetModel* widget, kly::UniquePtr<KlyCustomEffectParameters>& holder);
    // The property's index and descriptor, resolved once per (type, number).
    KlyCustomEffectDescriptor const* getCustomEffectPropertyDescriptor(uint16_t typeIndex, uint16_t property,
                                                                       WidgetTypeDescriptor const* descriptor);

    // Accessors, owned by the caller; empty for a null widget or when out
    // of memory.
    void createImageAccessor(kly::UniquePtr<KlyImageAccessor>& out, KlyWidgetModel* widget);
    void createLabelAccessor(kly::UniquePtr<KlyLabelAccessor>& out, KlyWidgetModel* widget);
    void createBorderAccessor(kly::UniquePtr<KlyBorderAccessor>& out, KlyWidgetModel* widget);
    void createModelAccessor(kly::UniquePtr<KlyModelAccessor>& out, KlyWidgetModel* widget);
    void createRectangleAccessor(kly::UniquePtr<KlyRectangleAccessor>& out);
    void createFillAccessor(kly::UniquePtr<KlyFillAccessor>& out, KlyWidgetModel* widget);
    void createRoundedAccessor(kly::UniquePtr<KlyRoundedAccessor>& out, KlyWidgetModel* widget);

    // A widget property of a class block, without report; false when the
    // property is unresolved or the read fails.
    bool readBlockValue(KlyWidgetModel* widget, unsigned block, char const* property, uint32_t type, void* buffer,
                        uint32_t size);
    bool readBlockObject(KlyWidgetModel* widget, unsigned block, char const* property, uint32_t type, void* object);
    // The record's widget property read untyped (status 1 or 4); a failure
    // adds "Error reading property: " and the description to the pending
    // error text.
    bool readWidgetObject(KlyWidgetModel* widget, unsigned record, uint32_t type, void* object);
    bool isKind(KlyWidgetModel* widget, unsigned block);

    // The widget's feature of the record's feature type; null when absent,
    // when the record is unresolved or its group (3D, OpenVG set) is.
    KlyWidgetFeatureModel* featureOf(KlyWidgetModel* widget, unsigned record);
    // Reads the record's property of the feature; a failure adds its text
    // to the pending error text. Untyped reads (object) also take status 4.
    bool readFeatureValue(KlyWidgetFeatureModel* feature, unsigned record, uint32_t type, void* buffer,
                          uint32_t size);
    bool readFeatureObject(KlyWidgetFeatureModel* feature, unsigned record, uint32_t type, void* object,
                           bool emptyCounts = true);
    // Sends the pending error text as one report (sender KlyRenderer) and
    // clears it.
    void reportReadErrors();

    PropertyRef const& reference(unsigned record) const { return m_refs[record]; }
    bool resolved3D() const { return m_resolved3D; }
    bool resolvedOpenVGSet() const { return m_resolvedSet; }
    // The transform category of a feature type index: 0 coloration, 1
    // translation, 2 rotation, 3 scaling, 4 shearing, 5 pivot, -1 none.
    int32_t categoryOf(uint16_t featureType);
    KlyCoreContext* context() const;

    // The per-class blocks.
    struct ClassBlock
    {
        char const* typeName;
        uint16_t typeIndex;
        KlyViewFactory* factory;
        unsigned count;
        PropertyRef properties[8];
        uint16_t property(char const* name) const;
    };
    enum Block : unsigned
    {
        BlockAbstractVisualWidget = 0, BlockVisualScene, BlockView, BlockViewManager, BlockContainer,
        BlockRectangle, BlockImage, BlockLabel, BlockCustomEffect, BlockInstantiator, BlockCount
    };
    ClassBlock const& block(unsigned b) const { return m_blocks[b]; }
    // Resolves block b of the table against the factory (null: nothing
    // resolves).
    static void resolveBlock(ClassBlock& block, KlyViewFactory* factory, unsigned b);

private:
    SceneConnectorImpl(SceneConnectorImpl const&) = delete;
    SceneConnectorImpl& operator=(SceneConnectorImpl const&) = delete;

    class Listener : public KlySceneListener
    {
    public:
        explicit Listener(SceneConnectorImpl& owner) : m_owner(owner) {}
        void widgetShown(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
        void widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
        void widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
        void widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
        void widgetReordered(KlyWidgetModel* widget, KlyCreationRecord const* record) override;

    private:
        SceneConnectorImpl& m_owner;
    };

    void fillReferenceTable();
    void resolveBlocks();
    void buildFeatureCategories();
    bool readWidgetInt(KlyWidgetModel* widget, unsigned block, char const* property, int32_t& out);
    bool readWidgetBool(KlyWidgetModel* widget, unsigned block, char const* property);
    bool readFloats(KlyWidgetModel* widget, unsigned presence, unsigned const* records, unsigned count, float* out);
    bool readEnabled(KlyWidgetFeatureModel* feature, unsigned record);

    // The walks of the scene listener.
    void subscribeTree(KlyWidgetModel* root);
    void unsubscribeTree(KlyWidgetModel* root);
    void subscribeWidget(KlyWidgetModel* widget);
    void unsubscribeWidget(KlyWidgetModel* widget);
    void subscribeWidgetRecord(KlyWidgetModel* widget, unsigned record, unsigned kind, uint32_t n);
    void subscribeFeatureRecord(KlyWidgetModel* widget, unsigned record, unsigned kind, uint32_t n);
    void reportSubscribeFailure(KlyWidgetModel* widget);
    void reportMissingEffect(KlyWidgetModel* widget);
    // The widget's object as a custom effect when what made it is one: the
    // create function of the descriptor the factory answers for its class,
    // whose own base chain in its library leads to `KlyCustomEffect`. The
    // view file's class tree does not decide it, so that a class of another
    // library declared under `KlyCustomEffect` is never called as an effect.
    // Null otherwise.
    KlyCustomEffectImplementation* effectOf(KlyWidgetModel* widget);
    void notify(unsigned kind, KlyWidgetModel* widget, uint32_t n);
    uintptr_t observerKey() const { return reinterpret_cast<uintptr_t>(this); }

    KlyOpenVGChangeListener* m_listener = nullptr;
    Listener m_sceneListener;
    KlySceneRoot* m_scene;
    KlyCreationRecord* m_record;
    KlyCoreContext* const* m_contextWord;
    PropertyRef m_refs[RecordCount];
    bool m_resolved3D = false;
    bool m_resolvedSet = false;
    ClassBlock m_blocks[BlockCount];
    uint16_t m_width;
    uint16_t m_height;
    uint32_t m_capabilities;
    kly::container::String m_pendingErrors;
    KlyMap<uint32_t, int32_t> m_categories;
    // Keyed by type index << 16 | property number.
    KlyMap<uint32_t, KlyCustomEffectDescriptor> m_effectDescriptors;
};

} // namespace openvg
} // namespace kly

#endif
