/*
 * Ties a scene's widgets to the drawing side: it turns property names into indexes, reads values
 * through them and forwards changes. Class blocks are resolved in the constructor and the numbered
 * records in init(), which has to run before trees are subscribed. Failed record reads collect
 * their text in m_pendingErrors until reportReadErrors() sends it. Scene events reach the nested
 * Listener, which walks the affected tree and subscribes or unsubscribes each widget visited;
 * later property changes come back through notify() to m_listener.
 */
#include "SceneConnectorImpl.h"

#include <string.h>

#include "KlyCoreContext.h"
#include "KlyCustomEffect.h"
#include "KlyOpenVGChangeListener.h"
#include "KlySceneRoot.h"
#include "SceneAccessors.h"
#include "KlyViewFactory.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetModel.h"
#include "KlyWidgetModelImpl.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyTypeIds.h"

namespace kly {
namespace openvg {

namespace {

// One entry of the reference table. An entry's position is its record number, and code here and in
// the accessors relies on the ranges: 0 to 15 are widget properties, 16 to 49 base features, 50
// the model, 51 to 64 the 3D features and 65 to 83 the fill and rounding set. A new entry in the
// middle shifts every number after it.
struct Name
{
    char const* type;
    char const* property;
};

// The 84 references in record order.
Name const kReferences[SceneConnectorImpl::RecordCount] = {
    {"KlyAbstractVisualWidget", "x"}, {"KlyAbstractVisualWidget", "y"}, {"KlyAbstractVisualWidget", "width"},
    {"KlyAbstractVisualWidget", "height"}, {"KlyAbstractVisualWidget", "visible"},
    {"KlyLabel", "text"}, {"KlyLabel", "textColor"}, {"KlyLabel", "font"}, {"KlyLabel", "horizontalAlign"},
    {"KlyLabel", "verticalAlign"},
    {"KlyRectangle", "fillColor"},
    {"KlyInstantiator", "numItems"},
    {"KlyImage", "image"}, {"KlyImage", "horizontalAlign"}, {"KlyImage", "verticalAlign"},
    {"KlyCustomEffect", "enabled"},
    {"ScaleMode", "scaleMode"},
    {"TextTruncation", "truncationSymbol"}, {"TextTruncation", "truncationPolicy"},
    {"ViewPort", "xOffset"}, {"ViewPort", "yOffset"},
    {"Border", "borderThickness"}, {"Border", "borderColor"},
    {"MultiLine", "lineGap"}, {"MultiLine", "maxLineCount"},
    {"StateTouched", "touchBehavior"},
    {"Translation", "translationEnabled"}, {"Translation", "translationX"}, {"Translation", "translationY"},
    {"Translation", "translationZ"},
    {"Rotation", "rotationEnabled"}, {"Rotation", "rotationAngleX"}, {"Rotation", "rotationAngleY"},
    {"Rotation", "rotationAngleZ"},
    {"Scaling", "scalingEnabled"}, {"Scaling", "scalingX"}, {"Scaling", "scalingY"}, {"Scaling", "scalingZ"},
    {"Shearing", "shearingEnabled"}, {"Shearing", "shearingXbyY"}, {"Shearing", "shearingXbyZ"},
    {"Shearing", "shearingYbyX"}, {"Shearing", "shearingYbyZ"}, {"Shearing", "shearingZbyX"},
    {"Shearing", "shearingZbyY"},
    {"Pivot", "pivotX"}, {"Pivot", "pivotY"}, {"Pivot", "pivotZ"},
    {"Coloration", "colorationEnabled"}, {"Coloration", "colorationColor"},
    {"KlyModel", "model"},
    {"Material3DDiffuseTexture", "diffuseTexture"},
    {"Material3DNormalTexture", "normalTexture"},
    {"Material3DCubeTexture", "cubeTexture"},
    {"SecondLightSourceMaterial", "lightPos_second"}, {"SecondLightSourceMaterial", "diffuseColor_second"},
    {"SecondLightSourceMaterial", "specularColor_second"}, {"SecondLightSourceMaterial", "specularShininess_second"},
    {"MaterialLightDiffuseTexture", "diffuseTexture"},
    {"MaterialLightNormalTexture", "normalTexture"},
    {"MaterialLightCubeTexture", "cubeTexture"},
    {"SecondLightSource", "lightPos_second"},
    {"ModelExtension", "normalized"}, {"ModelExtension", "animationEnabled"}, {"ModelExtension", "animationTime"},
    {"LinearFillGradientFeature", "fillGradientStartX"}, {"LinearFillGradientFeature", "fillGradientStartY"},
    {"LinearFillGradientFeature", "fillGradientEndX"}, {"LinearFillGradientFeature", "fillGradientEndY"},
    {"LinearFillGradientFeature", "fillGradientSpreadMode"}, {"LinearFillGradientFeature", "fillGradientRamp"},
    {"LinearFillGradientFeature", "fillGradientColors"},
    {"RadialFillGradientFeature", "fillGradientCenterX"}, {"RadialFillGradientFeature", "fillGradientCenterY"},
    {"RadialFillGradientFeature", "fillGradientFocusX"}, {"RadialFillGradientFeature", "fillGradientFocusY"},
    {"RadialFillGradientFeature", "fillGradientRadius"}, {"RadialFillGradientFeature", "fillGradientSpreadMode"},
    {"RadialFillGradientFeature", "fillGradientRamp"}, {"RadialFillGradientFeature", "fillGradientColors"},
    {"FillPatternFeature", "fillPattern"}, {"FillPatternFeature", "fillTileMode"},
    {"RoundedFeature", "arcHeight"}, {"RoundedFeature", "arcWidth"},
};

// Names of one class block, placed at the block's number in kBlocks. Shorter lists are filled up
// with null pointers, which ends the loop in resolveBlock(); KlyVisualScene uses all eight places
// and has no such end mark.
struct BlockNames
{
    char const* type;
    char const* properties[8];
};

BlockNames const kBlocks[SceneConnectorImpl::BlockCount] = {
    {"KlyAbstractVisualWidget", {"height", "visible", "width", "x", "y"}},
    {"KlyVisualScene", {"name", "x", "y", "width", "height", "visible", "projectName", "sceneId"}},
    {"KlyView", {"visible"}},
    {"KlyViewManager", {"name", "visible", "x", "y", "width", "height"}},
    {"KlyContainer", {"visible"}},
    {"KlyRectangle", {"fillColor"}},
    {"KlyImage", {"image", "horizontalAlign", "verticalAlign"}},
    {"KlyLabel", {"text", "textColor", "font", "horizontalAlign", "verticalAlign"}},
    {"KlyCustomEffect", {"enabled"}},
    {"KlyInstantiator", {"numItems"}},
};

// Which change operation a subscription's callback calls.
enum NotifyKind : unsigned
{
    NotifyWidget,
    NotifyFeature,
    NotifyFeature3D,
    NotifyFeatureSet,
    NotifyModel,
    NotifyCustomEffect
};

void report(char const* sender, kly::container::String const& text)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8(sender);
    r.text.append(text);
}

} // namespace

// Linear search by name. 0xFFFF means both that the block has no such property and that the
// property was not resolved, so callers need a single test.
uint16_t SceneConnectorImpl::ClassBlock::property(char const* name) const
{
    for (unsigned i = 0; i < count; ++i)
        if (strcmp(properties[i].propertyName, name) == 0)
            return properties[i].propertyIndex;
    return 0xFFFF;
}

// Keeps the address of the record's context word and not the context itself, so context() sees a
// later change of the word. Scene and creation record may be null; both are used as plain pointers
// and not owned.
SceneConnectorImpl::SceneConnectorImpl(KlySceneRoot* scene, uint16_t width, uint16_t height, uint32_t capabilities)
    : m_sceneListener(*this), m_scene(scene), m_record(scene != nullptr ? scene->getCreationRecord() : nullptr),
      m_contextWord(m_record != nullptr ? &m_record->widgetContext : nullptr), m_width(width), m_height(height),
      m_capabilities(capabilities)
{
    // Blocks take their factory from the context as it is now, and init() does not repeat this
    // step. Without a context at this point the type checks built on blocks keep answering false.
    resolveBlocks();
    fillReferenceTable();
}

// The body removes no observers. Subscribed callbacks hold a raw pointer to this object, so the
// trees have to be unsubscribed before it goes away.
SceneConnectorImpl::~SceneConnectorImpl() {}

KlyCoreContext* SceneConnectorImpl::context() const
{
    return m_contextWord != nullptr ? *m_contextWord : nullptr;
}

// Writes the names with both indexes at 0xFFFF, the mark for unresolved. It has to precede init(),
// whose resolve calls work on these names.
void SceneConnectorImpl::fillReferenceTable()
{
    for (unsigned i = 0; i < RecordCount; ++i)
        m_refs[i] = PropertyRef{kReferences[i].type, 0xFFFF, kReferences[i].property, 0xFFFF};
}

// Fills one block from its name list. Without a factory the names are still stored, but the type
// index and the property indexes stay at 0xFFFF, so lookups fail cleanly.
void SceneConnectorImpl::resolveBlock(ClassBlock& block, KlyViewFactory* factory, unsigned b)
{
    block.typeName = kBlocks[b].type;
    block.factory = factory;
    block.typeIndex = factory != nullptr ? factory->getWidgetClassIndex(block.typeName) : 0xFFFF;
    block.count = 0;
    // The bound of 8 is needed beside the null test, because a full list has no null entry to stop
    // at.
    for (unsigned k = 0; k < 8 && kBlocks[b].properties[k] != nullptr; ++k)
    {
        PropertyRef& r = block.properties[block.count++];
        r = PropertyRef{block.typeName, 0xFFFF, kBlocks[b].properties[k], 0xFFFF};
        // One record per call: a failed one leaves only itself unresolved.
        if (factory != nullptr && !factory->resolveProperties(&r, 1))
            r.propertyIndex = 0xFFFF;
    }
}

// All blocks get the same factory pointer, which is why other methods may take it from m_blocks[0]
// as the factory in general.
void SceneConnectorImpl::resolveBlocks()
{
    KlyViewFactory* factory = context() != nullptr ? context()->getViewFactory() : nullptr;
    for (unsigned b = 0; b < BlockCount; ++b)
        resolveBlock(m_blocks[b], factory, b);
}

// Resolves the records in groups, by what the capabilities ask for. A failure is reported but does
// not stop the start: the result is true in either case, and reads of unresolved records later
// behave as if the feature were absent.
bool SceneConnectorImpl::init()
{
    KlyViewFactory* factory = context() != nullptr ? context()->getViewFactory() : nullptr;
    bool base = false;
    if (factory != nullptr)
    {
        // The feature half is resolved whatever the widget half gave: a model
        // without one widget type keeps its transforms, borders and viewports.
        bool widgets = factory->resolveProperties(&m_refs[0], 16);
        bool features = factory->resolveFeatureProperties(&m_refs[16], 34);
        // Both halves have run by now; joining the two calls directly with && would skip the
        // features after a widget failure.
        base = widgets && features;
        if (hasCapabilities(Capability3D))
        {
            // `normalized` is optional (the 3D set's ModelExtension does not
            // declare it): looked up quietly, it does not decide the 3D set.
            bool model = factory->resolveProperties(&m_refs[50], 1);
            // Steps around `normalized`, which is entry 62 of the table: the first call covers the
            // 11 records 51 to 61, the second the 2 records 63 and 64. Without the model type the
            // 3D features are not tried at all.
            bool features3D = model && factory->resolveFeatureProperties(&m_refs[51], RefNormalized - 51) &&
                              factory->resolveFeatureProperties(&m_refs[RefNormalized + 1], 64 - RefNormalized);
            if (model)
                klyResolveOptionalFeatureProperty(factory, m_refs[RefNormalized]);
            // One flag for the whole group: featureOf() and the subscriptions skip the 3D records
            // unless everything but `normalized` was found.
            m_resolved3D = model && features3D;
        }
        // The 19 records 65 to 83, the last part of the table. The flag stays as it was when the
        // capability is not asked for.
        if (hasCapabilities(CapabilityOpenVGSet))
            m_resolvedSet = factory->resolveFeatureProperties(&m_refs[65], 19);
    }
    if (!base)
    {
        kly::container::String text;
        text.appendUTF8("Initializing scene connector failed. Could not resolve all widget and widget feature "
                        "properties.");
        report("SceneConnectorImpl", text);
    }
    // Has to follow the resolve calls, since it is built from the feature type indexes they fill
    // in.
    buildFeatureCategories();
    return true;
}

// Maps each transform or coloration feature type to its slot in the flags of getFeatureFlags().
// Records of one feature share a type and a category, so inserting the type again changes nothing
// in meaning.
void SceneConnectorImpl::buildFeatureCategories()
{
    m_categories.clear();
    for (unsigned n = RefTranslationEnabled; n <= RefColorationEnabled; ++n)
    {
        uint16_t type = m_refs[n].typeIndex;
        // An unresolved type must stay out, or all unresolved features would share the key 0xFFFF.
        if (type == 0xFFFF)
            continue;
        // Relies on the record order: 26 to 29 give 1, 30 to 33 give 2, 34 to 37 give 3, 38 to 44
        // give 4 and the pivot's 45 to 47 give 5. What is left, colorationEnabled at 48, gives 0.
        int32_t category = n <= RefTranslationZ ? 1 : n <= RefRotationZ ? 2 : n <= RefScalingZ ? 3
                           : n <= RefShearingZbyY ? 4 : n <= RefPivotZ ? 5 : 0;
        m_categories.insert(type, category);
    }
}

// Returns -1 for a type outside the map, since 0 is a real category.
int32_t SceneConnectorImpl::categoryOf(uint16_t featureType)
{
    int32_t* found = m_categories.find(featureType);
    return found != nullptr ? *found : -1;
}

// --- type checks -----------------------------------------------------------

bool SceneConnectorImpl::isKind(KlyWidgetModel* widget, unsigned b)
{
    // The block number is not checked here, so callers pass one of the Block constants. An
    // unresolved class or missing factory makes the answer false for every widget.
    ClassBlock const& block = m_blocks[b];
    if (widget == nullptr || block.typeIndex == 0xFFFF || block.factory == nullptr)
        return false;
    return block.factory->isKindOf(widget->getId(), block.typeIndex);
}

// Gives a text for messages. 0xFFFF, which marks no property elsewhere in this file, is passed
// because the text concerns the widget as a whole. For null the text is empty.
void SceneConnectorImpl::describeWidget(kly::container::String& out, KlyWidgetModel* widget)
{
    out.clear();
    if (widget != nullptr)
        widget->getPropertyName(out, context(), 0xFFFF);
}

bool SceneConnectorImpl::isContainer(KlyWidgetModel* w) { return isKind(w, BlockContainer); }
bool SceneConnectorImpl::isLabel(KlyWidgetModel* w) { return isKind(w, BlockLabel); }
bool SceneConnectorImpl::isRectangle(KlyWidgetModel* w) { return isKind(w, BlockRectangle); }
bool SceneConnectorImpl::isImage(KlyWidgetModel* w) { return isKind(w, BlockImage); }
bool SceneConnectorImpl::isView(KlyWidgetModel* w) { return isKind(w, BlockView); }
bool SceneConnectorImpl::isInstantiator(KlyWidgetModel* w) { return isKind(w, BlockInstantiator); }
bool SceneConnectorImpl::isAbstractVisualWidget(KlyWidgetModel* w) { return isKind(w, BlockAbstractVisualWidget); }
bool SceneConnectorImpl::isCustomEffect(KlyWidgetModel* w) { return isKind(w, BlockCustomEffect); }
bool SceneConnectorImpl::isViewManager(KlyWidgetModel* w) { return isKind(w, BlockViewManager); }
bool SceneConnectorImpl::isViewOrViewManager(KlyWidgetModel* w) { return isView(w) || isViewManager(w); }

// The model type has no class block, so its index comes from the reference table and is looked up
// by init() only with the 3D capability. Before that, no widget counts as a model.
bool SceneConnectorImpl::isModel(KlyWidgetModel* widget)
{
    uint16_t type = m_refs[RefModel].typeIndex;
    KlyViewFactory* factory = m_blocks[0].factory;
    return widget != nullptr && type != 0xFFFF && factory != nullptr && factory->isKindOf(widget->getId(), type);
}

bool SceneConnectorImpl::isVisualScene(KlyWidgetModel* widget)
{
    KlyViewFactory* factory = m_blocks[0].factory;
    if (widget == nullptr || factory == nullptr)
        return false;
    // Asks the factory for the class index at each call instead of using the index stored in the
    // block.
    uint16_t type = factory->getWidgetClassIndex("KlyVisualScene");
    return type != 0xFFFF && factory->isKindOf(widget->getId(), type);
}

// Read by block and property name. A null widget, an unknown block or an unresolved property gives
// false, and so does any status but OK. Nothing is added to the pending errors, so callers simply
// apply their default.
bool SceneConnectorImpl::readBlockValue(KlyWidgetModel* widget, unsigned b, char const* property, uint32_t type,
                                        void* buffer, uint32_t size)
{
    uint16_t index = b < BlockCount ? m_blocks[b].property(property) : 0xFFFF;
    return widget != nullptr && index != 0xFFFF &&
           widget->readValue(context(), index, type, buffer, size) == KlyPropertyStatus::OK;
}

// Same rules as readBlockValue(), for objects such as strings and resource handles. An
// uninitialized property counts as a failure here, unlike in readWidgetObject().
bool SceneConnectorImpl::readBlockObject(KlyWidgetModel* widget, unsigned b, char const* property, uint32_t type,
                                         void* object)
{
    uint16_t index = b < BlockCount ? m_blocks[b].property(property) : 0xFFFF;
    return widget != nullptr && index != 0xFFFF &&
           widget->readObject(context(), index, type, object) == KlyPropertyStatus::OK;
}

// Reads a widget property by record number. A null widget or unresolved record fails silently; a
// failed read leaves a message behind, so the caller should follow with reportReadErrors().
bool SceneConnectorImpl::readWidgetObject(KlyWidgetModel* widget, unsigned record, uint32_t type, void* object)
{
    if (widget == nullptr || record >= RecordCount || !m_refs[record].isResolved())
        return false;
    uint16_t index = m_refs[record].propertyIndex;
    KlyPropertyStatus status = widget->readObject(context(), index, type, object);
    // A property that was never set is no error: the object keeps what the caller had in it and
    // the result is true.
    if (status == KlyPropertyStatus::OK || status == KlyPropertyStatus::Uninitialized)
        return true;
    kly::container::String description;
    widget->getPropertyName(description, context(), index);
    m_pendingErrors.appendUTF8("Error reading property: \"");
    m_pendingErrors.append(description);
    m_pendingErrors.appendUTF8("\"");
    return false;
}

// The accessor keeps a reference to this connector and the bare widget pointer. The output is
// emptied first, so a null widget leaves no accessor of an earlier widget. The widget's type is
// not checked here; the getters do that. The other create methods with a widget work alike.
void SceneConnectorImpl::createImageAccessor(kly::UniquePtr<KlyImageAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyImageAccessor>(widget, *this);
}

void SceneConnectorImpl::createLabelAccessor(kly::UniquePtr<KlyLabelAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyLabelAccessor>(widget, *this);
}

void SceneConnectorImpl::createBorderAccessor(kly::UniquePtr<KlyBorderAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyBorderAccessor>(widget, *this);
}

void SceneConnectorImpl::createModelAccessor(kly::UniquePtr<KlyModelAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyModelAccessor>(widget, *this);
}

// Takes no widget, since getFillColor() is given one at each call; the output is therefore always
// filled.
void SceneConnectorImpl::createRectangleAccessor(kly::UniquePtr<KlyRectangleAccessor>& out)
{
    out = kly::makeUnique<KlyRectangleAccessor>(*this);
}

void SceneConnectorImpl::createFillAccessor(kly::UniquePtr<KlyFillAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyFillAccessor>(widget, *this);
}

void SceneConnectorImpl::createRoundedAccessor(kly::UniquePtr<KlyRoundedAccessor>& out, KlyWidgetModel* widget)
{
    out.reset();
    if (widget != nullptr)
        out = kly::makeUnique<KlyRoundedAccessor>(widget, *this);
}

// The widget must not be null and the block number must be valid, as neither is checked. False can
// mean a stored false, an unresolved property or a failed read.
bool SceneConnectorImpl::readWidgetBool(KlyWidgetModel* widget, unsigned b, char const* property)
{
    uint16_t index = m_blocks[b].property(property);
    uint8_t value = 0;
    if (index == 0xFFFF ||
        widget->readValue(context(), index, KLY_TYPE_BOOL, &value, 1) != KlyPropertyStatus::OK)
        return false;
    return value != 0;
}

// Same preconditions as readWidgetBool(). The output is changed only on success, and getPosition()
// and getSize() depend on that to keep their defaults.
bool SceneConnectorImpl::readWidgetInt(KlyWidgetModel* widget, unsigned b, char const* property, int32_t& out)
{
    uint16_t index = m_blocks[b].property(property);
    int32_t value = 0;
    if (index == 0xFFFF ||
        widget->readValue(context(), index, KLY_TYPE_INT32, &value, 4) != KlyPropertyStatus::OK)
        return false;
    out = value;
    return true;
}

// The order of the tests matters. A custom effect is answered first and counts as visible whatever
// its properties say; visual widgets and scenes then use the `visible` property of their own
// block. Other types, and a failed read, count as not visible.
bool SceneConnectorImpl::isVisible(KlyWidgetModel* widget)
{
    if (widget == nullptr)
        return false;
    if (isCustomEffect(widget))
        return true;
    if (isAbstractVisualWidget(widget))
        return readWidgetBool(widget, BlockAbstractVisualWidget, "visible");
    if (isKind(widget, BlockVisualScene))
        return readWidgetBool(widget, BlockVisualScene, "visible");
    return false;
}

bool SceneConnectorImpl::isSceneRoot(KlyWidgetModel* widget)
{
    return widget != nullptr && m_scene != nullptr && widget == m_scene->getWidget();
}

KlyWidgetModel* SceneConnectorImpl::getSceneRoot()
{
    return m_scene != nullptr ? m_scene->getWidget() : nullptr;
}

// Takes the drawing side's pointer back out of the widget's attachment word. An empty word sets
// the output to null and returns false; only a null widget leaves the output untouched.
bool SceneConnectorImpl::getRenderData(KlyWidgetModel* widget, void*& out)
{
    if (widget == nullptr)
        return false;
    out = reinterpret_cast<void*>(widget->getAttachment());
    return out != nullptr;
}

// Stores the pointer as an integer without taking ownership; data replaced here is not freed.
// Passing null clears the entry, after which getRenderData() returns false.
bool SceneConnectorImpl::setRenderData(KlyWidgetModel* widget, void* data)
{
    if (widget == nullptr)
        return false;
    widget->setAttachment(reinterpret_cast<uintptr_t>(data));
    return true;
}

uint16_t SceneConnectorImpl::getChildCount(KlyWidgetModel* widget)
{
    return widget != nullptr ? static_cast<uint16_t>(widget->getChildCount(context())) : 0;
}

// Searches the parent's children in order. The result 0 stands for the first child as well as for
// a null parent or a widget that is no child of it, so callers need to know the relation
// beforehand.
uint16_t SceneConnectorImpl::getChildIndex(KlyWidgetModel* parent, KlyWidgetModel* child)
{
    uint32_t count = parent != nullptr ? parent->getChildCount(context()) : 0;
    for (uint32_t i = 0; i < count; ++i)
        if (parent->getChild(context(), i) == child)
            return static_cast<uint16_t>(i);
    return 0;
}

KlyWidgetModel* SceneConnectorImpl::getChild(KlyWidgetModel* widget, uint16_t index)
{
    return widget != nullptr ? widget->getChild(context(), index) : nullptr;
}

KlyWidgetModel* SceneConnectorImpl::getParent(KlyWidgetModel* widget)
{
    return widget != nullptr ? widget->getParent() : nullptr;
}

// --- feature reads ---------------------------------------------------------

KlyWidgetFeatureModel* SceneConnectorImpl::featureOf(KlyWidgetModel* widget, unsigned record)
{
    // Entry point of the feature reads: a null result covers a null widget, an unresolved record
    // and a feature the widget does not have.
    if (widget == nullptr || record >= RecordCount || !m_refs[record].isResolved())
        return nullptr;
    // The 3D records and the fill set count only as complete groups. If init() could not resolve
    // one, its records are treated as absent, even those that have an index of their own.
    if ((record >= RefModel && record < RefLinearStartX && !m_resolved3D) ||
        (record >= RefLinearStartX && !m_resolvedSet))
        return nullptr;
    // The lookup uses the type alone, so any record of the same feature type finds the same
    // feature. Readers of several values use this and look it up once.
    return widget->hasFeature(context(), m_refs[record].typeIndex);
}

// The feature must be of the record's type, because the property index has a meaning only there.
// Whether the record is resolved is not checked; featureOf() or the caller does that. A failure
// adds a message that waits for reportReadErrors().
bool SceneConnectorImpl::readFeatureValue(KlyWidgetFeatureModel* feature, unsigned record, uint32_t type,
                                          void* buffer, uint32_t size)
{
    if (feature == nullptr || record >= RecordCount)
        return false;
    uint16_t index = m_refs[record].propertyIndex;
    if (feature->readValue(context(), index, type, buffer, size) == KlyPropertyStatus::OK)
        return true;
    kly::container::String description;
    feature->getPropertyName(description, context(), index);
    m_pendingErrors.appendUTF8("Error reading feature: \"");
    m_pendingErrors.append(description);
    m_pendingErrors.appendUTF8("\"");
    return false;
}

// With emptyCounts an uninitialized property is accepted and gives true; without it, it is an
// error like any other, as the truncation symbol wants.
bool SceneConnectorImpl::readFeatureObject(KlyWidgetFeatureModel* feature, unsigned record, uint32_t type,
                                           void* object, bool emptyCounts)
{
    if (feature == nullptr || record >= RecordCount)
        return false;
    uint16_t index = m_refs[record].propertyIndex;
    KlyPropertyStatus status = feature->readObject(context(), index, type, object);
    if (status == KlyPropertyStatus::OK || (emptyCounts && status == KlyPropertyStatus::Uninitialized))
        return true;
    kly::container::String description;
    feature->getPropertyName(description, context(), index);
    m_pendingErrors.appendUTF8("Error reading feature: \"");
    m_pendingErrors.append(description);
    m_pendingErrors.appendUTF8("\"");
    return false;
}

// Sends what the reads since the last call have gathered as one message. Readers call it once
// after their last read, so several failures do not produce several reports.
void SceneConnectorImpl::reportReadErrors()
{
    if (m_pendingErrors.isEmpty())
        return;
    report("KlyRenderer", m_pendingErrors);
    // Without this the same text would go out again with the next failure.
    m_pendingErrors.clear();
}

bool SceneConnectorImpl::getTouchBehavior(KlyWidgetModel* widget, int32_t& out)
{
    KlyWidgetFeatureModel* feature = featureOf(widget, RefTouchBehavior);
    if (feature == nullptr)
        return false;
    int32_t value = 0;
    bool ok = readFeatureValue(feature, RefTouchBehavior, KLY_TYPE_INT32, &value, 4);
    reportReadErrors();
    // The output is set to 0 when the read fails, but keeps its old value when the widget has no
    // such feature.
    out = ok ? value : 0;
    return ok;
}

// Shared by the transform getters. The `presence` record finds the feature, and all entries of
// `records` must belong to that same feature type, because they are read from this one instance.
bool SceneConnectorImpl::readFloats(KlyWidgetModel* widget, unsigned presence, unsigned const* records,
                                    unsigned count, float* out)
{
    KlyWidgetFeatureModel* feature = featureOf(widget, presence);
    if (feature == nullptr)
        return false;
    bool ok = true;
    // Stops at the first failure, so values before it may already be in the output. If the second
    // of three fails, out[0] is new and out[2] untouched; use the array only on true.
    for (unsigned i = 0; i < count && ok; ++i)
        ok = readFeatureValue(feature, records[i], KLY_TYPE_FLOAT, &out[i], 4);
    reportReadErrors();
    return ok;
}

// Fills the six factors in table order: XbyY, XbyZ, YbyX, YbyZ, ZbyX, ZbyY. The enabled flag is
// not looked at here or in the other transform getters; getFeatureFlags() gives it.
bool SceneConnectorImpl::getShearing(KlyWidgetModel* w, float out[6])
{
    unsigned const r[] = {RefShearingXbyY, RefShearingXbyZ, RefShearingYbyX, RefShearingYbyZ, RefShearingZbyX,
                          RefShearingZbyY};
    return readFloats(w, RefShearingXbyY, r, 6, out);
}

// The two factors of the plane, which are entries 0 and 2 of the array getShearing() fills.
bool SceneConnectorImpl::getShearing2D(KlyWidgetModel* w, float out[2])
{
    unsigned const r[] = {RefShearingXbyY, RefShearingYbyX};
    return readFloats(w, RefShearingXbyY, r, 2, out);
}

bool SceneConnectorImpl::getScaling(KlyWidgetModel* w, float out[3])
{
    unsigned const r[] = {RefScalingX, RefScalingY, RefScalingZ};
    return readFloats(w, RefScalingX, r, 3, out);
}

bool SceneConnectorImpl::getScaling2D(KlyWidgetModel* w, float out[2])
{
    unsigned const r[] = {RefScalingX, RefScalingY};
    return readFloats(w, RefScalingX, r, 2, out);
}

bool SceneConnectorImpl::getPivot(KlyWidgetModel* w, float out[3])
{
    unsigned const r[] = {RefPivotX, RefPivotY, RefPivotZ};
    return readFloats(w, RefPivotX, r, 3, out);
}

bool SceneConnectorImpl::getPivot2D(KlyWidgetModel* w, float out[2])
{
    unsigned const r[] = {RefPivotX, RefPivotY};
    return readFloats(w, RefPivotX, r, 2, out);
}

bool SceneConnectorImpl::getTranslation(KlyWidgetModel* w, float out[3])
{
    unsigned const r[] = {RefTranslationX, RefTranslationY, RefTranslationZ};
    return readFloats(w, RefTranslationX, r, 3, out);
}

bool SceneConnectorImpl::getTranslation2D(KlyWidgetModel* w, float out[2])
{
    unsigned const r[] = {RefTranslationX, RefTranslationY};
    return readFloats(w, RefTranslationX, r, 2, out);
}

// The three angles are read singly, each as a list of one, so a caller that needs only one axis
// does not read the rest.
bool SceneConnectorImpl::getRotationX(KlyWidgetModel* w, float& out)
{
    unsigned const r[] = {RefRotationX};
    return readFloats(w, RefRotationX, r, 1, &out);
}

bool SceneConnectorImpl::getRotationY(KlyWidgetModel* w, float& out)
{
    unsigned const r[] = {RefRotationY};
    return readFloats(w, RefRotationY, r, 1, &out);
}

bool SceneConnectorImpl::getRotationZ(KlyWidgetModel* w, float& out)
{
    unsigned const r[] = {RefRotationZ};
    return readFloats(w, RefRotationZ, r, 1, &out);
}

bool SceneConnectorImpl::getColorationColor(KlyWidgetModel* widget, uint32_t& out)
{
    KlyWidgetFeatureModel* feature = featureOf(widget, RefColorationColor);
    if (feature == nullptr)
        return false;
    // Goes directly into the output and has no default colour, so the value counts only when the
    // result is true.
    bool ok = readFeatureValue(feature, RefColorationColor, KLY_TYPE_COLOR, &out, 4);
    reportReadErrors();
    return ok;
}

// Ignores the widget, null included, and always succeeds with 0.
bool SceneConnectorImpl::getZeroValue(KlyWidgetModel*, int32_t& out)
{
    out = 0;
    return true;
}

bool SceneConnectorImpl::getViewPortOffset(KlyWidgetModel* widget, int32_t out[2])
{
    KlyWidgetFeatureModel* feature = featureOf(widget, RefXOffset);
    if (feature == nullptr)
        return false;
    // yOffset comes from the feature found with xOffset, as both belong to ViewPort. If xOffset
    // fails, yOffset is not read.
    bool ok = readFeatureValue(feature, RefXOffset, KLY_TYPE_INT32, &out[0], 4) &&
              readFeatureValue(feature, RefYOffset, KLY_TYPE_INT32, &out[1], 4);
    reportReadErrors();
    return ok;
}

// Takes the property at index 0 as a string. It needs no resolved record, so it does not depend on
// init().
bool SceneConnectorImpl::getWidgetName(KlyWidgetModel* widget, kly::container::String& out)
{
    return widget != nullptr && widget->readObject(context(), 0, KLY_TYPE_STRING, &out) == KlyPropertyStatus::OK;
}

bool SceneConnectorImpl::getLastPropertyText(KlyWidgetModel* widget, kly::container::String& out)
{
    if (widget == nullptr || widget->getPropertyCount() == 0)
        return false;
    // The count is known to be at least 1 here. With 0 the subtraction would end up as 0xFFFF, the
    // mark for no property.
    uint16_t last = static_cast<uint16_t>(widget->getPropertyCount() - 1);
    return widget->readObject(context(), last, KLY_TYPE_STRING, &out) == KlyPropertyStatus::OK;
}

// The type check also keeps null away from readWidgetInt(). Each coordinate falls back to 0 alone:
// if only y can be read as 20, the result is 0 and 20, and the method returns true.
bool SceneConnectorImpl::getPosition(KlyWidgetModel* widget, int32_t out[2])
{
    if (!isAbstractVisualWidget(widget))
        return false;
    out[0] = 0;
    out[1] = 0;
    readWidgetInt(widget, BlockAbstractVisualWidget, "x", out[0]);
    readWidgetInt(widget, BlockAbstractVisualWidget, "y", out[1]);
    return true;
}

bool SceneConnectorImpl::getSize(KlyWidgetModel* widget, int32_t out[2])
{
    if (!isAbstractVisualWidget(widget))
        return false;
    // Defaults for a widget whose size cannot be read. A readable width of 40 with an unreadable
    // height gives 40 and 100.
    out[0] = 100;
    out[1] = 100;
    readWidgetInt(widget, BlockAbstractVisualWidget, "width", out[0]);
    readWidgetInt(widget, BlockAbstractVisualWidget, "height", out[1]);
    return true;
}

// False comes only from a failed read. A widget without the extension, a null widget and an
// unresolved 3D set all succeed with fixed values.
bool SceneConnectorImpl::getModelExtension(KlyWidgetModel* widget, KlyModelExtensionRecord& out)
{
    KlyWidgetFeatureModel* feature = featureOf(widget, RefAnimationEnabled);
    if (feature == nullptr)
    {
        out = KlyModelExtensionRecord{1, 0, 0};
        return true;
    }
    // Without the optional `normalized` the flag reads false.
    out.normalized = 0;
    // The resolve test comes first, so an unresolved `normalized` is skipped instead of being read
    // with index 0xFFFF, which could fail the whole record. The && chain stops at the first failed
    // read.
    bool ok = (!m_refs[RefNormalized].isResolved() ||
               readFeatureValue(feature, RefNormalized, KLY_TYPE_BOOL, &out.normalized, 1)) &&
              readFeatureValue(feature, RefAnimationEnabled, KLY_TYPE_BOOL, &out.animationEnabled, 1) &&
              readFeatureValue(feature, RefAnimationTime, KLY_TYPE_INT32, &out.animationTime, 4);
    reportReadErrors();
    return ok;
}

// The feature was found by its type, so this single property may still be unresolved; that counts
// as not enabled and leaves no error.
bool SceneConnectorImpl::readEnabled(KlyWidgetFeatureModel* feature, unsigned record)
{
    if (!m_refs[record].isResolved())
        return false;
    uint8_t value = 0;
    bool ok = readFeatureValue(feature, record, KLY_TYPE_BOOL, &value, 1);
    reportReadErrors();
    return ok && value != 0;
}

// Fills seven flags in one pass over the widget's features: 0 coloration, 1 translation, 2
// rotation, 3 scaling, 4 shearing, 5 pivot and 6 custom effect. A widget with an enabled
// translation and a pivot gives 0, 1, 0, 0, 0, 1, 0.
void SceneConnectorImpl::getFeatureFlags(KlyWidgetModel* widget, uint8_t out[7])
{
    memset(out, 0, 7);
    if (widget == nullptr)
        return;
    // Indexed by category, so its order has to match the numbers given in
    // buildFeatureCategories().
    static unsigned const kEnabling[5] = {RefColorationEnabled, RefTranslationEnabled, RefRotationEnabled,
                                          RefScalingEnabled, RefShearingEnabled};
    uint32_t count = widget->getFeatureCount(context());
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyWidgetFeatureModel* feature = widget->getFeature(context(), i);
        if (feature == nullptr)
            continue;
        int32_t category = categoryOf(feature->getId());
        // The pivot has no enabling property in the table, so its presence alone sets the flag.
        if (category == 5)
            out[5] = 1;
        else if (category >= 0 && category <= 4 && readEnabled(feature, kEnabling[category]))
            out[category] = 1;
    }
    // The custom effect is a widget type and not a feature, hence the separate test after the
    // loop.
    if (isCustomEffect(widget) && readWidgetBool(widget, BlockCustomEffect, "enabled"))
        out[6] = 1;
}

// --- subscriptions ---------------------------------------------------------

void SceneConnectorImpl::notify(unsigned kind, KlyWidgetModel* widget, uint32_t n)
{
    // A change may come before the abstractor registered itself.
    if (m_listener == nullptr)
        return;
    // The number n is relative to the group the kind names, so the same n means different
    // properties for different kinds. The default case is NotifyCustomEffect, which has no number.
    switch (kind)
    {
    case NotifyWidget: m_listener->widgetPropertyChanged(widget, n); break;
    case NotifyFeature: m_listener->featurePropertyChanged(widget, n); break;
    case NotifyFeature3D: m_listener->feature3DPropertyChanged(widget, n); break;
    case NotifyFeatureSet: m_listener->featureSetPropertyChanged(widget, n); break;
    case NotifyModel: m_listener->modelPropertyChanged(widget, n); break;
    default: m_listener->customEffectChanged(widget); break;
    }
}

void SceneConnectorImpl::reportSubscribeFailure(KlyWidgetModel* widget)
{
    kly::container::String description, text;
    describeWidget(description, widget);
    text.appendUTF8("Could not subscribe to property of widget \"");
    text.append(description);
    text.appendUTF8("\".");
    report("KlyRenderer", text);
}

// Returns the widget's implementation as a custom effect only when the descriptors show that it is
// one. static_cast checks nothing at run time, so a wrong answer here would give calls on an
// object of another class.
KlyCustomEffectImplementation* SceneConnectorImpl::effectOf(KlyWidgetModel* widget)
{
    static char const* const Effect = "KlyCustomEffect";
    KlyViewFactory* factory = m_blocks[0].factory;
    if (widget == nullptr || factory == nullptr || widget->getImplementation() == nullptr)
        return nullptr;
    WidgetTypeDescriptor const* d = factory->getWidgetDescriptor(widget->getId());
    // A descriptor without a create function cannot show what kind of implementation the widget
    // has, so it ends the search.
    if (d == nullptr || d->create == nullptr)
        return nullptr;
    // The library's own chain, by the names its descriptors give; a library
    // cannot make it loop for long.
    for (unsigned steps = 0; d != nullptr && steps < 64; ++steps)
    {
        if (d->name != nullptr && strcmp(d->name, Effect) == 0)
            return static_cast<KlyCustomEffectImplementation*>(widget->getImplementation());
        char const* base = d->baseType;
        if (base == nullptr)
            return nullptr;
        // Matching the base by name needs no descriptor for KlyCustomEffect itself. For a type A
        // with base B, whose base is KlyCustomEffect, the first pass moves on from A to B and the
        // second returns here.
        if (strcmp(base, Effect) == 0)
            return static_cast<KlyCustomEffectImplementation*>(widget->getImplementation());
        // Only the base's own descriptor goes on, not an ancestor's that the
        // file's tree would answer for it.
        WidgetTypeDescriptor const* next = factory->getWidgetDescriptor(factory->getWidgetClassIndex(base));
        if (next == nullptr || next->name == nullptr || strcmp(next->name, base) != 0)
            return nullptr;
        d = next;
    }
    return nullptr;
}

// Used when a custom-effect widget has no implementation at all; subscribeWidget() handles an
// implementation of another class separately.
void SceneConnectorImpl::reportMissingEffect(KlyWidgetModel* widget)
{
    kly::container::String description, text;
    describeWidget(description, widget);
    text.appendUTF8("KlyCustomEffect widget '");
    text.append(description);
    text.appendUTF8("' is NULL. Make sure, the shared object was added in the startup configuration.");
    report("KlyRenderer", text);
}

// The widget must not be null. A widget of another type is passed over without a message, since
// subscribeWidget() tries each widget record on each widget.
void SceneConnectorImpl::subscribeWidgetRecord(KlyWidgetModel* widget, unsigned record, unsigned kind, uint32_t n)
{
    PropertyRef const& r = m_refs[record];
    KlyViewFactory* factory = m_blocks[0].factory;
    if (!r.isResolved() || factory == nullptr || !factory->isKindOf(widget->getId(), r.typeIndex))
        return;
    SceneConnectorImpl* self = this;
    // The callback carries raw pointers to the connector and the widget, so the observer has to be
    // removed while both are still alive.
    auto callback = KlyFunctor0<void>::fromCallable([self, widget, kind, n] { self->notify(kind, widget, n); });
    if (!widget->subscribe(context(), r.propertyIndex, observerKey(), callback, true))
        reportSubscribeFailure(widget);
}

// Like subscribeWidgetRecord(), but featureOf() makes the choice: a widget without the feature, or
// a group that is not resolved, is skipped silently.
void SceneConnectorImpl::subscribeFeatureRecord(KlyWidgetModel* widget, unsigned record, unsigned kind, uint32_t n)
{
    KlyWidgetFeatureModel* feature = featureOf(widget, record);
    if (feature == nullptr)
        return;
    SceneConnectorImpl* self = this;
    auto callback = KlyFunctor0<void>::fromCallable([self, widget, kind, n] { self->notify(kind, widget, n); });
    if (!feature->subscribe(context(), m_refs[record].propertyIndex, observerKey(), callback, true))
        reportSubscribeFailure(widget);
}

// Observes everything known about one widget and then announces it to the listener. The ranges and
// conditions must stay the same as in unsubscribeWidget(), or observers would be left behind.
void SceneConnectorImpl::subscribeWidget(KlyWidgetModel* widget)
{
    for (unsigned r = 0; r < 16; ++r)
        subscribeWidgetRecord(widget, r, NotifyWidget, r);
    // The listener gets numbers that start at 0 in each group: borderColor, record 22, arrives as
    // feature change 6.
    for (unsigned r = 16; r < 50; ++r)
        subscribeFeatureRecord(widget, r, NotifyFeature, r - 16);
    if (m_resolved3D)
    {
        subscribeWidgetRecord(widget, RefModel, NotifyModel, 0);
        // Here animationTime, record 64, arrives as 13. An unresolved `normalized` is skipped by
        // featureOf() and the other numbers do not move.
        for (unsigned r = 51; r < 65; ++r)
            subscribeFeatureRecord(widget, r, NotifyFeature3D, r - 51);
    }
    if (m_resolvedSet)
        for (unsigned r = 65; r < RecordCount; ++r)
            subscribeFeatureRecord(widget, r, NotifyFeatureSet, r - 65);
    if (isCustomEffect(widget))
    {
        // The custom-effect widget's implementation comes from its library.
        KlyCustomEffectImplementation* effect = effectOf(widget);
        // Three cases: no implementation is reported as a missing library, one of another class is
        // only traced, and a real custom effect is subscribed. The first two leave the widget
        // without effect notifications.
        if (widget->getImplementation() == nullptr)
            reportMissingEffect(widget);
        else if (effect == nullptr)
        {
            if (sceneConnectorTrace().isEnabled(kly::tracing::TraceLevelError))
            {
                kly::container::String description, text;
                describeWidget(description, widget);
                text.appendUTF8("[SceneConnectorImpl::subscribeWidget] widget '");
                text.append(description);
                text.appendUTF8("' of a KlyCustomEffect class was not made as a custom effect: it draws no effect");
                kly::tracing::TraceServer::trace(sceneConnectorTrace(), kly::tracing::TraceLevelError, text);
            }
        }
        else
        {
            SceneConnectorImpl* self = this;
            auto callback =
                KlyFunctor0<void>::fromCallable([self, widget] { self->notify(NotifyCustomEffect, widget, 0); });
            // Gets the address of the context word, not the context, together with the observer
            // key under which unsubscribeWidget() removes it.
            effect->subscribe(m_contextWord, widget, observerKey(), callback);
        }
    }
    // Comes after the subscriptions, so the observers are in place when the listener learns of the
    // widget.
    if (m_listener != nullptr)
        m_listener->widgetAdded(widget);
}

// Takes back what subscribeWidget() set up, with the same tests and the same observer key. The
// widget and its features must still be usable, as both are asked for their types.
void SceneConnectorImpl::unsubscribeWidget(KlyWidgetModel* widget)
{
    KlyViewFactory* factory = m_blocks[0].factory;
    auto widgetRecord = [&](unsigned r) {
        if (m_refs[r].isResolved() && factory != nullptr && factory->isKindOf(widget->getId(), m_refs[r].typeIndex))
            widget->removeObserver(context(), m_refs[r].propertyIndex, observerKey());
    };
    auto featureRecord = [&](unsigned r) {
        if (KlyWidgetFeatureModel* feature = featureOf(widget, r))
            feature->removeObserver(context(), m_refs[r].propertyIndex, observerKey());
    };
    for (unsigned r = 0; r < 16; ++r)
        widgetRecord(r);
    for (unsigned r = 16; r < 50; ++r)
        featureRecord(r);
    if (m_resolved3D)
    {
        widgetRecord(RefModel);
        for (unsigned r = 51; r < 65; ++r)
            featureRecord(r);
    }
    if (m_resolvedSet)
        for (unsigned r = 65; r < RecordCount; ++r)
            featureRecord(r);
    if (isCustomEffect(widget))
    {
        KlyCustomEffectImplementation* effect = effectOf(widget);
        if (widget->getImplementation() == nullptr)
            reportMissingEffect(widget);
        else if (effect != nullptr)
            effect->unsubscribe(m_contextWord, widget, observerKey());
    }
    if (m_listener != nullptr)
        m_listener->widgetRemoved(widget, 1);
}

// Does nothing without a root or a creation record, which the walk needs. Parents come first, so
// the listener hears of a parent before its children.
void SceneConnectorImpl::subscribeTree(KlyWidgetModel* root)
{
    if (root == nullptr || m_record == nullptr)
        return;
    SceneConnectorImpl* self = this;
    kly_dfsWidgetModelIter(KlyWidgetVisitor::fromCallable(
                               [self](KlyWidgetModel* w, KlyCreationRecord*) { self->subscribeWidget(w); }),
                           root, m_record, KlyWidgetWalkOrder::ParentsFirst);
}

void SceneConnectorImpl::unsubscribeTree(KlyWidgetModel* root)
{
    if (root != nullptr && m_record != nullptr)
    {
        SceneConnectorImpl* self = this;
        kly_dfsWidgetModelIter(KlyWidgetVisitor::fromCallable(
                                   [self](KlyWidgetModel* w, KlyCreationRecord*) { self->unsubscribeWidget(w); }),
                               root, m_record, KlyWidgetWalkOrder::ParentsFirst);
    }
    // Called once after the whole walk, when the listener has been told of each widget visited. It
    // runs even if there was no tree to walk.
    if (m_listener != nullptr)
        m_listener->processRemovals();
}

void SceneConnectorImpl::Listener::widgetShown(KlyWidgetModel* widget, KlyCreationRecord const*)
{
    // Showing and adding are handled alike: both subscribe the widget's whole tree, and hiding and
    // removing both take it back.
    m_owner.subscribeTree(widget);
}

void SceneConnectorImpl::Listener::widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const*)
{
    m_owner.subscribeTree(widget);
}

void SceneConnectorImpl::Listener::widgetHidden(KlyWidgetModel* widget, KlyCreationRecord const*)
{
    // Hidden widgets are fully unsubscribed, so their changes are not forwarded until they are
    // shown or added again.
    m_owner.unsubscribeTree(widget);
}

void SceneConnectorImpl::Listener::widgetRemoved(KlyWidgetModel* widget, KlyCreationRecord const*)
{
    m_owner.unsubscribeTree(widget);
}

void SceneConnectorImpl::Listener::widgetReordered(KlyWidgetModel* widget, KlyCreationRecord const*)
{
    // The order of children does not touch the subscriptions, which belong to the single widgets,
    // so the event is only passed on.
    if (m_owner.m_listener != nullptr)
        m_owner.m_listener->widgetsReordered(widget);
}

} // namespace openvg
} // namespace kly
