#ifndef ZORV_WIDGET_PROPERTY_READER_H
#define ZORV_WIDGET_PROPERTY_READER_H

#include <stdint.h>

#include "container/KlyString.h"
#include "zorv/Matrix.h"

class KlyCoreContext;
class KlyPropertyContainer;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

namespace zorv {

// Reads the widget and feature properties the render core draws from, by
// indices resolved once from the view factory's names. Every reader presets
// a fixed default and keeps it when the property cannot be read, so a model
// that lacks a type, a feature or a property renders with defaults.
class WidgetPropertyReader
{
public:
    static constexpr uint16_t kUnresolved = 0xFFFF;

    // Feature classes, in resolution order.
    enum FeatureClass
    {
        kTranslation,
        kRotation,
        kScaling,
        kShearing,
        kPivot,
        kColoration,
        kStateTouched,
        kModelExtension,
        kViewPort,
        kTextTruncation,
        kMultiLine,
        kScaleMode,
        kBorder,
        kFeatureClassCount
    };

    // Property slots, grouped by owner.
    enum Property
    {
        kName,
        kVisible,
        kWidth,
        kHeight,
        kX,
        kY,
        kLabelText,
        kLabelTextColor,
        kLabelHorizontalAlign,
        kLabelVerticalAlign,
        kLabelFont,
        kRectangleFillColor,
        kImageHorizontalAlign,
        kImageVerticalAlign,
        kImageImage,
        kModelModel,
        kRotationEnabled,
        kRotationAngleX,
        kRotationAngleY,
        kRotationAngleZ,
        kTranslationEnabled,
        kTranslationX,
        kTranslationY,
        kTranslationZ,
        kScalingEnabled,
        kScalingX,
        kScalingY,
        kScalingZ,
        kShearingEnabled,
        kShearingXbyY,
        kShearingXbyZ,
        kShearingYbyX,
        kShearingYbyZ,
        kShearingZbyX,
        kShearingZbyY,
        kPivotX,
        kPivotY,
        kPivotZ,
        kColorationEnabled,
        kColorationColor,
        kTouchable,
        kTouchBehavior,
        kNormalized,
        kAnimationEnabled,
        kAnimationTime,
        kXOffset,
        kYOffset,
        kTruncationSymbol,
        kTruncationPolicy,
        kLineGap,
        kMaxLineCount,
        kScaleModeValue,
        kBorderThickness,
        kBorderColor,
        kPropertyCount
    };

    // Value type ids of the reads.
    enum ValueType : uint32_t
    {
        kTypeBool = 0,
        kTypeInt32 = 7,
        kTypeFloat = 9,
        kTypeString = 11,
        kTypeColor = 28,
        kTypeFont = 37,
        kTypeImage = 39,
        kTypeModel = 47
    };

    static constexpr uint32_t kDefaultColor = 0xa9a9a9ffu;

    WidgetPropertyReader();

    // Stores the handle and resolves every class, feature class and
    // property index through the factory; names that do not resolve keep
    // kUnresolved. A null factory resolves nothing.
    void init(void* handle, KlyViewFactory* factory);

    void* handle() const { return m_handle; }
    KlyViewFactory* factory() const { return m_factory; }
    uint16_t widgetClass(int renderType) const { return m_widgetClasses[renderType]; }
    uint16_t featureClass(int feature) const { return m_featureClasses[feature]; }
    uint16_t propertyIndex(Property p) const { return m_properties[p]; }

    // The index of the first render type the widget's class is or derives
    // from; 11 when none.
    int32_t renderType(KlyWidgetModel* widget) const;
    // The widget's feature of the class, or null.
    KlyWidgetFeatureModel* feature(KlyWidgetModel* widget, KlyCoreContext* context, FeatureClass feature) const;

    // Typed reads with their defaults (see the table of the readers).
    bool visible(KlyPropertyContainer* c, KlyCoreContext* ctx) const;
    void size(KlyPropertyContainer* c, KlyCoreContext* ctx, int32_t& width, int32_t& height) const;
    void position(KlyPropertyContainer* c, KlyCoreContext* ctx, int32_t& x, int32_t& y) const;
    uint32_t color(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const;
    int32_t alignment(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const;
    uintptr_t font(KlyPropertyContainer* c, KlyCoreContext* ctx) const;
    uintptr_t image(KlyPropertyContainer* c, KlyCoreContext* ctx) const;
    uintptr_t model(KlyPropertyContainer* c, KlyCoreContext* ctx) const;
    // A string property by index as text; true only when the read's status
    // is OK. The text is emptied first.
    bool text(KlyPropertyContainer* c, KlyCoreContext* ctx, uint16_t index, kly::container::String& out) const;
    // The widget's "name" text into out (emptied first). Nothing is read
    // when the widget's class does not derive from the class that holds the
    // name, or the name did not resolve: false then.
    bool name(KlyWidgetModel* widget, KlyCoreContext* ctx, kly::container::String& out) const;
    bool colorationEnabled(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    // Leaves value as it is when the read fails.
    void colorationColor(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, uint32_t& value) const;
    bool touchable(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    int32_t touchBehavior(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    static bool viewPortPresent(KlyWidgetFeatureModel* f) { return f != nullptr; }
    // False without the feature; a failed read leaves the value.
    bool xOffset(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    bool yOffset(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    // 0 and false without the feature.
    bool truncationPolicy(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    bool truncationSymbol(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, kly::container::String& out) const;
    bool lineGap(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    bool maxLineCount(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    bool scaleMode(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, int32_t& value) const;
    int32_t borderThickness(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    uint32_t borderColor(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    bool normalized(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    bool animationEnabled(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;
    int32_t animationTime(KlyWidgetFeatureModel* f, KlyCoreContext* ctx) const;

    // Transform factors, each the identity unless the reader answers true.
    // Pivot gives P and its inverse.
    bool pivot2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& p, Matrix4& inverse) const;
    bool pivot3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& p, Matrix4& inverse) const;
    bool translation2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool translation3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool scaling2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool scaling3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool rotation2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool rotation3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool shearing2D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;
    bool shearing3D(KlyWidgetFeatureModel* f, KlyCoreContext* ctx, Matrix4& out) const;

    // Matrix builders (angles in radians; shear element as listed: 4 x += k
    // y, 8 x += k z, 1 y += k x, 9 y += k z, 2 z += k x, 6 z += k y).
    static Matrix4 rotationX(float a);
    static Matrix4 rotationY(float a);
    static Matrix4 rotationZ(float a);
    static Matrix4 shear(int element, float k);

private:
    bool readBool(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, bool fallback) const;
    bool readInt(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, int32_t& value) const;
    bool readU32(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, uint32_t type, uint32_t& value) const;
    float readFloat(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p) const;
    uintptr_t readHandle(KlyPropertyContainer* c, KlyCoreContext* ctx, Property p, uint32_t type) const;

    void* m_handle;
    KlyViewFactory* m_factory;
    uint16_t m_widgetClasses[12];
    uint16_t m_featureClasses[kFeatureClassCount];
    uint16_t m_properties[kPropertyCount];
};

} // namespace zorv

#endif
