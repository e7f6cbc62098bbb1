/*
 * Resolves widget classes, feature classes and property names to numeric indices once, then reads
 * typed values from widgets and features through those cached indices. init() has to run with a
 * non-null factory before the reads are useful; until then the caches hold kUnresolved and type
 * lookups fall back to the abstract widget. Plain values pass through a few typed helpers that
 * turn a null container or failed read into a default or a false result. The transform methods
 * build on the same helpers and return one Matrix4 factor per feature, leaving it to the caller to
 * combine them. Everything after init() is const and only reads the caches.
 */
#include "zorv/WidgetPropertyReader.h"

#include <math.h>
#include <string.h>

#include "KlyViewFactory.h"
#include "types/KlyType.h"
#include "KlyWidgetModel.h"
#include "zorv/WidgetCache.h"

namespace zorv {

namespace {

// The order must match the FeatureClass enum: init() stores the index for entry i in
// m_featureClasses[i], and feature() looks it up by enum value.
char const* const kFeatureClassNames[WidgetPropertyReader::kFeatureClassCount] = {
    "Translation",  "Rotation",       "Scaling",        "Shearing",  "Pivot",
    "Coloration",   "StateTouched",   "ModelExtension", "ViewPort",  "TextTruncation",
    "MultiLine",    "ScaleMode",      "Border"};

// Owner of each property slot: a widget class name, or a feature class
// (owner index into kFeatureClassNames, marked by isFeature).
struct Slot
{
    // Selects the resolver in init(): true goes to resolveFeatureProperties, false to
    // resolveProperties.
    bool isFeature;
    // Class name handed to the factory as it stands. Names such as horizontalAlign occur under
    // both KlyLabel and KlyImage, so the owner is what tells the two slots apart.
    char const* owner;
    char const* name;
};

// Row i describes Property value i, because init() writes m_properties[i] from this row and the
// reads index m_properties by enum value. Inserting or moving a row without the same change in the
// enum makes the reads fetch a different property. Too few rows would still compile and leave null
// names at the end.
Slot const kSlots[WidgetPropertyReader::kPropertyCount] = {
    {false, "KlyAbstractVisualWidget", "name"},
    {false, "KlyAbstractVisualWidget", "visible"},
    {false, "KlyAbstractVisualWidget", "width"},
    {false, "KlyAbstractVisualWidget", "height"},
    {false, "KlyAbstractVisualWidget", "x"},
    {false, "KlyAbstractVisualWidget", "y"},
    {false, "KlyLabel", "text"},
    {false, "KlyLabel", "textColor"},
    {false, "KlyLabel", "horizontalAlign"},
    {false, "KlyLabel", "verticalAlign"},
    {false, "KlyLabel", "font"},
    {false, "KlyRectangle", "fillColor"},
    {false, "KlyImage", "horizontalAlign"},
    {false, "KlyImage", "verticalAlign"},
    {false, "KlyImage", "image"},
    {false, "KlyModel", "model"},
    {true, "Rotation", "rotationEnabled"},
    {true, "Rotation", "rotationAngleX"},
    {true, "Rotation", "rotationAngleY"},
    {true, "Rotation", "rotationAngleZ"},
    {true, "Translation", "translationEnabled"},
    {true, "Translation", "translationX"},
    {true, "Translation", "translationY"},
    {true, "Translation", "translationZ"},
    {true, "Scaling", "scalingEnabled"},
    {true, "Scaling", "scalingX"},
    {true, "Scaling", "scalingY"},
    {true, "Scaling", "scalingZ"},
    {true, "Shearing", "shearingEnabled"},
    {true, "Shearing", "shearingXbyY"},
    {true, "Shearing", "shearingXbyZ"},
    {true, "Shearing", "shearingYbyX"},
    {true, "Shearing", "shearingYbyZ"},
    {true, "Shearing", "shearingZbyX"},
    {true, "Shearing", "shearingZbyY"},
    {true, "Pivot", "pivotX"},
    {true, "Pivot", "pivotY"},
    {true, "Pivot", "pivotZ"},
    {true, "Coloration", "colorationEnabled"},
    {true, "Coloration", "colorationColor"},
    {true, "StateTouched", "touchable"},
    {true, "StateTouched", "touchBehavior"},
    {true, "ModelExtension", "normalized"},
    {true, "ModelExtension", "animationEnabled"},
    {true, "ModelExtension", "animationTime"},
    {true, "ViewPort", "xOffset"},
    {true, "ViewPort", "yOffset"},
    {true, "TextTruncation", "truncationSymbol"},
    {true, "TextTruncation", "truncationPolicy"},
    {true, "MultiLine", "lineGap"},
    {true, "MultiLine", "maxLineCount"},
    {true, "ScaleMode", "scaleMode"},
    {true, "Border", "borderThickness"},
    {true, "Border", "borderColor"},
};

float const kPi = 3.14159265358979323846f;

// Converts degrees to radians and flips the sign, so a positive property angle turns the opposite
// way to a positive argument of rotationX, rotationY or rotationZ. For example 90 becomes about
// -1.5708.
float radians(float degrees)
{
    return -(degrees / 180.0f * kPi);
}

} // namespace

// Marks every cache entry kUnresolved so that feature(), renderType(), name() and normalized() can
// detect a slot that init() has not filled and return their fallback.
WidgetPropertyReader::WidgetPropertyReader() : m_handle(nullptr), m_factory(nullptr)
{
    for (auto& c : m_widgetClasses)
        c = kUnresolved;
    for (auto& c : m_featureClasses)
        c = kUnresolved;
    for (auto& p : m_properties)
        p = kUnresolved;
}

// Fills all three index caches from the factory. With a null factory it stores the arguments and
// returns, leaving the caches as they were, so a later call with null keeps the old indices while
// renderType() and name() already refuse to work.
void WidgetPropertyReader::init(void* handle, KlyViewFactory* factory)
{
    m_handle = handle;
    m_factory = factory;
    if (factory == nullptr)
        return;
    for (int i = 0; i < kRenderTypeCount; ++i)
        m_widgetClasses[i] = factory->getWidgetClassIndex(kRenderTypeNames[i]);
    for (int i = 0; i < kFeatureClassCount; ++i)
        m_featureClasses[i] = factory->getFeatureClassIndex(kFeatureClassNames[i]);
    for (int i = 0; i < kPropertyCount; ++i)
    {
        // Both indices start as kUnresolved so that isResolved() reflects this lookup alone.
        // Properties are resolved one at a time, so each slot gets its own result.
        PropertyRef ref = {kSlots[i].owner, kUnresolved, kSlots[i].name, kUnresolved};
        // `normalized` is optional: the 3D set's ModelExtension does not
        // declare it, and without it the flag reads false.
        if (i == kNormalized)
            klyResolveOptionalFeatureProperty(factory, ref);
        else if (kSlots[i].isFeature)
            factory->resolveFeatureProperties(&ref, 1);
        else
            factory->resolveProperties(&ref, 1);
        // Only the property index is kept; the owner index found along the way is dropped with
        // ref.
        m_properties[i] = ref.isResolved() ? ref.propertyIndex : kUnresolved;
    }
    // borderStyle is resolved with its group but not kept.
    PropertyRef style = {"Border", kUnresolved, "borderStyle", kUnresolved};
    factory->resolveFeatureProperties(&style, 1);
}

// Maps a widget to the first entry of kRenderTypeNames its class is a kind of. When a class
// matches several entries the lowest index wins, so the order of that list decides which type is
// reported. A null widget, a missing factory or no match gives kRenderAbstractWidget.
int32_t WidgetPropertyReader::renderType(KlyWidgetModel* widget) const
{
    if (widget == nullptr || m_factory == nullptr)
        return kRenderAbstractWidget;
    uint16_t classIndex = widget->getId();
    for (int i = 0; i < kRenderTypeCount; ++i)
    {
        // Unresolved classes are skipped first, so kUnresolved is never passed to isKindOf as a
        // class index.
        if (m_widgetClasses[i] != kUnresolved && m_factory->isKindOf(classIndex, m_widgetClasses[i]))
            return i;
    }
    return kRenderAbstractWidget;
}

// Returns the widget's feature model of class f, or null if the widget is null or the class was
// not resolved. The null can be passed straight on to the accessors below, which all handle it. f
// indexes the cache without a range check.
KlyWidgetFeatureModel* WidgetPropertyReader::feature(KlyWidgetModel* widget, KlyCoreContext* context,
                                                     FeatureClass f) const
{
    if (widget == nullptr || m_featureClasses[f] == kUnresolved)
        return nullptr;
    return widget->hasFeature(context, m_featureClasses[f]);
}

// --- typed reads -------------------------------------------------------------

bool WidgetPropertyReader::readBool(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, bool fallback) const
{
    uint8_t v = fallback ? 1 : 0;
    if (c == nullptr || c->readValue(ctx, m_properties[p], kTypeBool, &v, 1) != KlyPropertyStatus::OK)
        return fallback;
    return v != 0;
}

// Writes value only after a successful read and leaves it untouched otherwise. size(), position()
// and alignment() rely on this: they store their default first and ignore the result.
bool WidgetPropertyReader::readInt(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, int32_t& value) const
{
    int32_t v = 0;
    // The read goes into a local, so a failing readValue cannot leave a partial result in the
    // caller's variable.
    if (c == nullptr || c->readValue(ctx, m_properties[p], kTypeInt32, &v, 4) != KlyPropertyStatus::OK)
        return false;
    value = v;
    return true;
}

// Same contract as readInt for 32-bit unsigned data, with the type tag supplied by the caller; the
// color reads pass kTypeColor.
bool WidgetPropertyReader::readU32(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, uint32_t type,
                                   uint32_t& value) const
{
    uint32_t v = 0;
    if (c == nullptr || c->readValue(ctx, m_properties[p], type, &v, 4) != KlyPropertyStatus::OK)
        return false;
    value = v;
    return true;
}

// Returns 0 for a null container or a failed read, so callers cannot tell a failure from a stored
// 0. The transform methods therefore check their enabled flag first.
float WidgetPropertyReader::readFloat(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const
{
    float v = 0.0f;
    if (c == nullptr || c->readValue(ctx, m_properties[p], kTypeFloat, &v, 4) != KlyPropertyStatus::OK)
        return 0.0f;
    return v;
}

// Returns the raw handle value, or 0 when there is no container or the read fails. The caller gets
// no reference of its own, so the value should not be kept beyond the life of the property that
// holds the resource.
uintptr_t WidgetPropertyReader::readHandle(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p,
                                           uint32_t type) const
{
    // Read as a handle object: the reference the read adds goes back when
    // the handle ends, the property keeps the resource alive.
    KlyResourceHandle handle;
    if (c == nullptr || c->readObject(ctx, m_properties[p], type, &handle) != KlyPropertyStatus::OK)
        return 0u;
    return static_cast<uintptr_t>(handle.getValue());
}

bool WidgetPropertyReader::visible(KlyPropertyContainer* c, KlyCoreContext* ctx) const
{
    return readBool(c, ctx, kVisible, false);
}

// Width and height fall back to 100 independently: if only the height read fails, the result is
// the stored width and a height of 100.
void WidgetPropertyReader::size(KlyPropertyContainer* c, KlyCoreContext* ctx, int32_t& width, int32_t& height) const
{
    width = height = 100;
    readInt(c, ctx, kWidth, width);
    readInt(c, ctx, kHeight, height);
}

void WidgetPropertyReader::position(KlyPropertyContainer* c, KlyCoreContext* ctx, int32_t& x, int32_t& y) const
{
    x = y = 100;
    readInt(c, ctx, kX, x);
    readInt(c, ctx, kY, y);
}

// Gives kDefaultColor when the color cannot be read. The caller names the slot because several
// owners have a color property.
uint32_t WidgetPropertyReader::color(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const
{
    uint32_t v = kDefaultColor;
    readU32(c, ctx, p, kTypeColor, v);
    return v;
}

// Labels and images have separate alignment slots, so the caller must pass the one that fits the
// widget. A failed read gives 100.
int32_t WidgetPropertyReader::alignment(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const
{
    int32_t v = 100;
    readInt(c, ctx, p, v);
    return v;
}

uintptr_t WidgetPropertyReader::font(KlyPropertyContainer* c, KlyCoreContext* ctx) const
{
    return readHandle(c, ctx, kLabelFont, kTypeFont);
}

uintptr_t WidgetPropertyReader::image(KlyPropertyContainer* c, KlyCoreContext* ctx) const
{
    return readHandle(c, ctx, kImageImage, kTypeImage);
}

uintptr_t WidgetPropertyReader::model(KlyPropertyContainer* c, KlyCoreContext* ctx) const
{
    return readHandle(c, ctx, kModelModel, kTypeModel);
}

// Takes an already resolved property index rather than a Property, so that name() can range-check
// the index before using it. out is cleared first, which leaves it empty when the container is
// null.
bool WidgetPropertyReader::text(KlyPropertyContainer* c, KlyCoreContext* ctx, uint16_t index,
                                kly::container::String& out) const
{
    out.clear();
    if (c == nullptr)
        return false;
    return c->readObject(ctx, index, kTypeString, &out) == KlyPropertyStatus::OK;
}

// Reads the name of any widget, including ones whose class does not declare it. The slot belongs
// to KlyAbstractVisualWidget, so the widget must be a kind of that class and the index must lie
// below its property count; otherwise out is empty and the result is false.
bool WidgetPropertyReader::name(KlyWidgetModel* widget, KlyCoreContext* ctx, kly::container::String& out) const
{
    out.clear();
    uint16_t const index = m_properties[kName];
    uint16_t const owner = m_widgetClasses[kRenderAbstractVisualWidget];
    // The order matters: the null and kUnresolved tests protect the isKindOf and getPropertyCount
    // calls that follow.
    if (widget == nullptr || m_factory == nullptr || index == kUnresolved || owner == kUnresolved ||
        !m_factory->isKindOf(widget->getId(), owner) || index >= widget->getPropertyCount())
        return false;
    return text(widget, ctx, index, out);
}

bool WidgetPropertyReader::colorationEnabled(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    return readBool(f, ctx, kColorationEnabled, false);
}

// Leaves value unchanged when the read fails, so the caller must initialize it.
void WidgetPropertyReader::colorationColor(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, uint32_t& value) const
{
    readU32(f, ctx, kColorationColor, kTypeColor, value);
}

bool WidgetPropertyReader::touchable(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    return readBool(f, ctx, kTouchable, false);
}

int32_t WidgetPropertyReader::touchBehavior(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    int32_t v = 0;
    readInt(f, ctx, kTouchBehavior, v);
    return v;
}

// On failure value keeps what the caller put there, unlike truncationPolicy(), lineGap(),
// maxLineCount() and scaleMode(), which set it to 0 first.
bool WidgetPropertyReader::xOffset(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    return f != nullptr && readInt(f, ctx, kXOffset, value);
}

bool WidgetPropertyReader::yOffset(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    return f != nullptr && readInt(f, ctx, kYOffset, value);
}

// The false result separates a missing policy from a stored 0, since value is 0 in both cases.
bool WidgetPropertyReader::truncationPolicy(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    value = 0;
    return f != nullptr && readInt(f, ctx, kTruncationPolicy, value);
}

bool WidgetPropertyReader::truncationSymbol(KlyWidgetFeatureModel* f, KlyCoreContext* ctx,
                                            kly::container::String& out) const
{
    out.clear();
    return f != nullptr && text(f, ctx, m_properties[kTruncationSymbol], out);
}

bool WidgetPropertyReader::lineGap(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    value = 0;
    return f != nullptr && readInt(f, ctx, kLineGap, value);
}

bool WidgetPropertyReader::maxLineCount(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    value = 0;
    return f != nullptr && readInt(f, ctx, kMaxLineCount, value);
}

bool WidgetPropertyReader::scaleMode(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const
{
    value = 0;
    return f != nullptr && readInt(f, ctx, kScaleModeValue, value);
}

int32_t WidgetPropertyReader::borderThickness(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    int32_t v = 0;
    readInt(f, ctx, kBorderThickness, v);
    return v;
}

// Has two fallbacks: 0 when the widget has no border feature, and kDefaultColor when the feature
// exists but its color cannot be read.
uint32_t WidgetPropertyReader::borderColor(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    if (f == nullptr)
        return 0;
    uint32_t v = kDefaultColor;
    readU32(f, ctx, kBorderColor, kTypeColor, v);
    return v;
}

// The slot may stay unresolved because init() treats it as optional, so it is tested here before
// its index reaches readValue.
bool WidgetPropertyReader::normalized(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    if (m_properties[kNormalized] == kUnresolved)
        return false;
    return readBool(f, ctx, kNormalized, false);
}

bool WidgetPropertyReader::animationEnabled(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    return readBool(f, ctx, kAnimationEnabled, false);
}

int32_t WidgetPropertyReader::animationTime(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const
{
    int32_t v = 0;
    readInt(f, ctx, kAnimationTime, v);
    return v;
}

// --- transform factors ---------------------------------------------------------

Matrix4 WidgetPropertyReader::rotationX(float a)
{
    Matrix4 r = Matrix4::identity();
    r.m[5] = r.m[10] = cosf(a);
    r.m[6] = sinf(a);
    r.m[9] = -sinf(a);
    return r;
}

Matrix4 WidgetPropertyReader::rotationY(float a)
{
    Matrix4 r = Matrix4::identity();
    r.m[0] = r.m[10] = cosf(a);
    r.m[2] = -sinf(a);
    r.m[8] = sinf(a);
    return r;
}

// With the property angle 90, radians() gives about -1.5708, so elements 0 and 5 become about 0,
// element 1 about -1 and element 4 about 1.
Matrix4 WidgetPropertyReader::rotationZ(float a)
{
    Matrix4 r = Matrix4::identity();
    r.m[0] = r.m[5] = cosf(a);
    r.m[1] = sinf(a);
    r.m[4] = -sinf(a);
    return r;
}

// Identity with one extra factor k. element is a flat index into the 16 values and must be off the
// diagonal, since 0, 5, 10 or 15 would replace a 1 instead of adding a shear.
Matrix4 WidgetPropertyReader::shear(int element, float k)
{
    Matrix4 r = Matrix4::identity();
    r.m[element] = k;
    return r;
}

// Produces the move by the pivot and its exact opposite, ignoring pivot z. For a pivot of (10, 20)
// p moves by (10, 20, 0) and inverse by (-10, -20, 0). Without the feature both are identity, so
// they can be multiplied in regardless of the result.
bool WidgetPropertyReader::pivot2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& p, Matrix4& inverse) const
{
    p = inverse = Matrix4::identity();
    if (f == nullptr)
        return false;
    float x = readFloat(f, ctx, kPivotX), y = readFloat(f, ctx, kPivotY);
    p = Matrix4::translation(x, y, 0.0f);
    inverse = Matrix4::translation(-x, -y, 0.0f);
    return true;
}

bool WidgetPropertyReader::pivot3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& p, Matrix4& inverse) const
{
    p = inverse = Matrix4::identity();
    if (f == nullptr)
        return false;
    float x = readFloat(f, ctx, kPivotX), y = readFloat(f, ctx, kPivotY), z = readFloat(f, ctx, kPivotZ);
    p = Matrix4::translation(x, y, z);
    inverse = Matrix4::translation(-x, -y, -z);
    return true;
}

// out is identity whenever the result is false. A null f needs no test of its own because readBool
// then returns its false fallback. The other transform methods below follow the same pattern.
bool WidgetPropertyReader::translation2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kTranslationEnabled, false))
        return false;
    out = Matrix4::translation(readFloat(f, ctx, kTranslationX), readFloat(f, ctx, kTranslationY), 0.0f);
    return true;
}

bool WidgetPropertyReader::translation3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kTranslationEnabled, false))
        return false;
    out = Matrix4::translation(readFloat(f, ctx, kTranslationX), readFloat(f, ctx, kTranslationY),
                               readFloat(f, ctx, kTranslationZ));
    return true;
}

// Factors are percentages: 150 gives 1.5 and 100 leaves the axis unchanged. The z scale is fixed
// at 1 and scalingZ is not read.
bool WidgetPropertyReader::scaling2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kScalingEnabled, false))
        return false;
    out = Matrix4::scale(readFloat(f, ctx, kScalingX) / 100.0f, readFloat(f, ctx, kScalingY) / 100.0f, 1.0f);
    return true;
}

bool WidgetPropertyReader::scaling3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kScalingEnabled, false))
        return false;
    out = Matrix4::scale(readFloat(f, ctx, kScalingX) / 100.0f, readFloat(f, ctx, kScalingY) / 100.0f,
                         readFloat(f, ctx, kScalingZ) / 100.0f);
    return true;
}

// Uses only the z angle. The result tells whether rotation is enabled, so an enabled angle of 0
// returns true with an identity matrix.
bool WidgetPropertyReader::rotation2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kRotationEnabled, false))
        return false;
    float z = readFloat(f, ctx, kRotationAngleZ);
    if (z != 0.0f)
        out = rotationZ(radians(z));
    return true;
}

// Builds Z * Y * X. Matrix products do not commute, so reordering these steps changes the result
// as soon as two angles are non-zero. Zero angles are skipped because their factor would be
// identity.
bool WidgetPropertyReader::rotation3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kRotationEnabled, false))
        return false;
    float x = readFloat(f, ctx, kRotationAngleX), y = readFloat(f, ctx, kRotationAngleY),
          z = readFloat(f, ctx, kRotationAngleZ);
    if (z != 0.0f)
        out = out * rotationZ(radians(z));
    if (y != 0.0f)
        out = out * rotationY(radians(y));
    if (x != 0.0f)
        out = out * rotationX(radians(x));
    return true;
}

// Turns percentages into negated factors and multiplies YbyX before XbyY. With both at 50 the
// factors are -0.5, and their product puts 1.25 in one diagonal element; swapping the order would
// move it to the other.
bool WidgetPropertyReader::shearing2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kShearingEnabled, false))
        return false;
    float yByX = readFloat(f, ctx, kShearingYbyX), xByY = readFloat(f, ctx, kShearingXbyY);
    if (yByX != 0.0f)
        out = out * shear(4, -(yByX / 100.0f));
    if (xByY != 0.0f)
        out = out * shear(1, -(xByY / 100.0f));
    return true;
}

bool WidgetPropertyReader::shearing3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const
{
    out = Matrix4::identity();
    if (!readBool(f, ctx, kShearingEnabled, false))
        return false;
    struct Factor
    {
        Property p;
        int element;
    };
    // The array order is the multiplication order, and the product depends on it. Each row pairs a
    // property with the matrix element it sets.
    Factor const order[6] = {{kShearingZbyY, 6}, {kShearingZbyX, 2}, {kShearingYbyZ, 9},
                             {kShearingYbyX, 4}, {kShearingXbyZ, 8}, {kShearingXbyY, 1}};
    for (Factor const& factor : order)
    {
        float v = readFloat(f, ctx, factor.p);
        // Zero shears would multiply by identity and are skipped. A value of 50 gives a factor of
        // 0.5.
        if (v != 0.0f)
            out = out * shear(factor.element, v / 100.0f);
    }
    return true;
}

} // namespace zorv
