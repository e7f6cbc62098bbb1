/*
 * Gives the drawing code typed values of one widget at a time, read through SceneConnectorImpl. A
 * widget type's own properties are mostly read by block and name; those getters first check the
 * type, then return true and fall back to a default when a read fails. Feature values are read by
 * record number: featureOf() finds the widget's feature, a connector read fetches the value, and
 * reportReadErrors() flushes the errors the connector has gathered. Records must have been
 * resolved by the connector's init(), since an unresolved one looks like an absent feature.
 */
#include "SceneAccessors.h"

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyImageInfo.h"
#include "KlyModelContext.h"
#include "KlyResourcer.h"
#include "KlyWidgetModel.h"
#include "SceneConnectorImpl.h"
#include "types/KlyTypeIds.h"

namespace kly {
namespace openvg {

// Short form for the connector's constants, so a record reads as C::RefLineGap and a block as
// C::BlockLabel.
typedef SceneConnectorImpl C;

// --- image -----------------------------------------------------------------

bool KlyImageAccessor::getScaleMode(int32_t& out)
{
    // Set before the feature lookup, so the caller gets 0 even when the widget lacks the feature
    // and the result is false.
    out = 0;
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, C::RefScaleMode);
    if (feature == nullptr)
        return false;
    int32_t value = 0;
    bool ok = m_c.readFeatureValue(feature, C::RefScaleMode, KLY_TYPE_INT32, &value, 4);
    m_c.reportReadErrors();
    // An odd stored value is no failure: 7 leaves the output at 0 while the method still returns
    // true.
    if (ok && value >= 0 && value <= 2)
        out = value;
    return ok;
}

// For a widget that is no image the outputs stay untouched. Otherwise each axis is handled on its
// own: a failed or out-of-range read leaves that axis at 0, so a horizontal 5 with a vertical 3
// gives 0 and 3, and the result is true.
bool KlyImageAccessor::getAlignment(int32_t& horizontal, int32_t& vertical)
{
    if (!m_c.isImage(m_widget))
        return false;
    horizontal = 0;
    vertical = 0;
    int32_t h = 0, v = 0;
    if (m_c.readBlockValue(m_widget, C::BlockImage, "horizontalAlign", KLY_TYPE_INT32, &h, 4) && h >= 0 && h < 3)
        horizontal = h;
    if (m_c.readBlockValue(m_widget, C::BlockImage, "verticalAlign", KLY_TYPE_INT32, &v, 4) && v >= 0 && v < 4)
        vertical = v;
    return true;
}

// The result tells only that the widget is an image. A failed read still replaces the caller's
// handle with the local one, so no handle of an earlier widget survives in it; callers test the
// handle's value, as imageDataRecord() does.
bool KlyImageAccessor::getImage(KlyResourceHandle& image)
{
    if (!m_c.isImage(m_widget))
        return false;
    KlyResourceHandle local;
    m_c.readBlockObject(m_widget, C::BlockImage, "image", KLY_TYPE_IMAGE, &local);
    image = local;
    return true;
}

// Each step of the chain may be null, for instance before the scene has a context, and then the
// result is null, which imageDataRecord() accepts.
KlyResourcer* KlyImageAccessor::resourcer() const
{
    KlyCoreContext* context = m_c.context();
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
    return model != nullptr ? model->getResourcer() : nullptr;
}

bool KlyImageAccessor::imageDataRecord(KlyResourcer* resourcer, KlyResourceHandle const& image, uint16_t format,
                                       uint8_t& flag, int32_t size[2])
{
    // The id is looked up in the given resourcer, so the handle must belong to that same one; an
    // id of another manager could match an unrelated resource.
    if (resourcer == nullptr || image.getValue() == 0 ||
        image.getResourceMgr() != static_cast<KlyTypeResourceMgr*>(resourcer))
        return false;
    KlyResourceDataRef data;
    // Starts as a failure, so only a status of KLY_RESOURCE_OK written by the call lets the record
    // through.
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    resourcer->getResourceFormatData(data, image.getValue(), format, status);
    // The data class has to be checked before the static_cast below, which does no check itself.
    // The outputs are written only after this test.
    if (status != KLY_RESOURCE_OK || data.isNull() || data->getDataClass() != KlyResourceData::ClassImageHeader)
        return false;
    KlyImageHeaderData const* header = static_cast<KlyImageHeaderData const*>(data.get());
    flag = header->opaque;
    size[0] = static_cast<int32_t>(header->width);
    size[1] = static_cast<int32_t>(header->height);
    return true;
}

// False covers both a missing record and a flag byte of 0; a caller that must tell them apart uses
// imageDataRecord().
bool KlyImageAccessor::getImageDataFlag(uint16_t format)
{
    KlyResourceHandle local;
    uint8_t flag = 0;
    int32_t size[2] = {0, 0};
    return getImage(local) && imageDataRecord(resourcer(), local, format, flag, size) && flag != 0;
}

// Works on a local pair, so the caller's array keeps its values when there is no image or no
// header record.
bool KlyImageAccessor::getImageDataSize(int32_t out[2], uint16_t format)
{
    KlyResourceHandle local;
    uint8_t flag = 0;
    int32_t size[2] = {0, 0};
    if (!getImage(local) || !imageDataRecord(resourcer(), local, format, flag, size))
        return false;
    out[0] = size[0];
    out[1] = size[1];
    return true;
}

// --- label -----------------------------------------------------------------

bool KlyLabelAccessor::getAlignment(int32_t& horizontal, int32_t& vertical)
{
    if (!m_c.isLabel(m_widget))
        return false;
    int32_t h = 0, v = 0;
    m_c.readBlockValue(m_widget, C::BlockLabel, "horizontalAlign", KLY_TYPE_INT32, &h, 4);
    m_c.readBlockValue(m_widget, C::BlockLabel, "verticalAlign", KLY_TYPE_INT32, &v, 4);
    // Both axes fall back to 0 when out of range, horizontal above 2 and vertical above 3: a
    // stored pair of 3 and 3 comes out as 0 and 3.
    horizontal = h < 0 || h > 2 ? 0 : h;
    vertical = v < 0 || v > 3 ? 0 : v;
    return true;
}

// Shared by the integer getters of label features. The output is written only after a successful
// read, so a default the caller has put there survives a failure.
bool KlyLabelAccessor::readInt(unsigned record, int32_t& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, record);
    if (feature == nullptr)
        return false;
    int32_t value = 0;
    bool ok = m_c.readFeatureValue(feature, record, KLY_TYPE_INT32, &value, 4);
    m_c.reportReadErrors();
    if (ok)
        out = value;
    return ok;
}

bool KlyLabelAccessor::getTruncationSymbol(kly::container::String& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, C::RefTruncationSymbol);
    if (feature == nullptr)
        return false;
    // The final false makes an uninitialized string a failed read, which is then reported, instead
    // of an empty symbol. The string is read straight into the caller's object.
    bool ok = m_c.readFeatureObject(feature, C::RefTruncationSymbol, KLY_TYPE_STRING, &out, false);
    m_c.reportReadErrors();
    return ok;
}

bool KlyLabelAccessor::getTruncationPolicy(int32_t& out)
{
    if (m_c.featureOf(m_widget, C::RefTruncationPolicy) == nullptr)
        return false;
    // readInt() keeps the output on failure, so this makes 0 the policy when the feature exists
    // but its value cannot be read. Without the feature the output is left alone.
    out = 0;
    return readInt(C::RefTruncationPolicy, out);
}

// Tests only that the feature is there; the policy's value does not matter, and a policy of 0
// still counts.
bool KlyLabelAccessor::hasTextTruncation()
{
    return m_c.featureOf(m_widget, C::RefTruncationPolicy) != nullptr;
}

// These two keep the caller's value on failure, unlike getTruncationPolicy(), which sets 0 first.
bool KlyLabelAccessor::getMaxLineCount(int32_t& out) { return readInt(C::RefMaxLineCount, out); }
bool KlyLabelAccessor::getLineGap(int32_t& out) { return readInt(C::RefLineGap, out); }

bool KlyLabelAccessor::getText(kly::container::String& out)
{
    if (!m_c.isLabel(m_widget))
        return false;
    kly::container::String text;
    // The result of the read is ignored on purpose of the contract: a label whose text cannot be
    // read still returns true, and the caller's old text is replaced.
    m_c.readBlockObject(m_widget, C::BlockLabel, "text", KLY_TYPE_STRING, &text);
    out = text;
    return true;
}

bool KlyLabelAccessor::getTextColor(uint32_t& out)
{
    if (!m_c.isLabel(m_widget))
        return false;
    uint32_t color = kDefaultWidgetColor;
    // The default is set again after a failure, so the colour does not depend on what a failed
    // read left in the buffer.
    if (!m_c.readBlockValue(m_widget, C::BlockLabel, "textColor", KLY_TYPE_COLOR, &color, 4))
        color = kDefaultWidgetColor;
    out = color;
    return true;
}

bool KlyLabelAccessor::getFont(KlyResourceHandle& font)
{
    if (!m_c.isLabel(m_widget))
        return false;
    KlyResourceHandle local;
    // As with the image handle, a failed read still overwrites the caller's font and returns true.
    m_c.readBlockObject(m_widget, C::BlockLabel, "font", KLY_TYPE_FONT, &local);
    font = local;
    return true;
}

// The line gap stands for the whole feature: lineGap and maxLineCount belong to the same feature
// type, so either record would find it.
bool KlyLabelAccessor::hasMultiLine()
{
    return m_c.featureOf(m_widget, C::RefLineGap) != nullptr;
}

// --- border ----------------------------------------------------------------

bool KlyBorderAccessor::getBorderThickness(int16_t& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, C::RefBorderThickness);
    if (feature == nullptr)
        return false;
    int32_t value = 0;
    bool ok = m_c.readFeatureValue(feature, C::RefBorderThickness, KLY_TYPE_INT32, &value, 4);
    m_c.reportReadErrors();
    // Clamped before the narrowing cast: 40000 becomes 32767 and -5 becomes 0, whereas a bare cast
    // would typically turn 40000 into -25536.
    if (ok)
        out = static_cast<int16_t>(value < 0 ? 0 : value > 32767 ? 32767 : value);
    return ok;
}

bool KlyBorderAccessor::getBorderColor(uint32_t& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, C::RefBorderColor);
    if (feature == nullptr)
        return false;
    // Read straight into the output with no default, unlike the label and rectangle colours; use
    // it only when the result is true.
    bool ok = m_c.readFeatureValue(feature, C::RefBorderColor, KLY_TYPE_COLOR, &out, 4);
    m_c.reportReadErrors();
    return ok;
}

// --- model -----------------------------------------------------------------

bool KlyModelAccessor::getModel(KlyResourceHandle& model)
{
    if (!m_c.isModel(m_widget))
        return false;
    KlyResourceHandle local;
    // An uninitialized model property counts as read, so true can come with a handle that names no
    // model. A real failure leaves the caller's handle alone.
    bool ok = m_c.readWidgetObject(m_widget, C::RefModel, KLY_TYPE_MODEL, &local);
    m_c.reportReadErrors();
    if (ok)
        model = local;
    return ok;
}

// --- rectangle -------------------------------------------------------------

bool KlyRectangleAccessor::getFillColor(KlyWidgetModel* widget, uint32_t& out)
{
    // The widget comes with each call, so one accessor serves many rectangles; this check also
    // turns away null.
    if (!m_c.isRectangle(widget))
        return false;
    uint32_t color = kDefaultWidgetColor;
    if (!m_c.readBlockValue(widget, C::BlockRectangle, "fillColor", KLY_TYPE_COLOR, &color, 4))
        color = kDefaultWidgetColor;
    out = color;
    return true;
}

// --- fill ------------------------------------------------------------------

bool KlyFillAccessor::value(unsigned record, uint32_t type, void* out, uint32_t size)
{
    // Common path of the single-value fill getters. The size must match the type, as the bytes go
    // directly into the caller's variable.
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, record);
    if (feature == nullptr)
        return false;
    bool ok = m_c.readFeatureValue(feature, record, type, out, size);
    m_c.reportReadErrors();
    return ok;
}

// List lengths bypass the connector's read helpers, so a failure gives false and adds nothing to
// the pending errors.
bool KlyFillAccessor::length(unsigned record, uint32_t& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, record);
    return feature != nullptr &&
           feature->getListLength(m_c.context(), m_c.reference(record).propertyIndex, out) == KlyPropertyStatus::OK;
}

// The fixed size of 4 fits both element types used here, float and 32-bit colour. The index is not
// checked against length() first; the feature's status decides.
bool KlyFillAccessor::element(unsigned record, uint32_t index, uint32_t type, void* out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, record);
    return feature != nullptr && feature->readListValue(m_c.context(), m_c.reference(record).propertyIndex, index,
                                                        type, out, 4) == KlyPropertyStatus::OK;
}

// Each test looks up one record of its feature type. All three are false while the connector has
// not resolved the OpenVG set.
bool KlyFillAccessor::hasFillPattern() { return m_c.featureOf(m_widget, C::RefFillPattern) != nullptr; }
bool KlyFillAccessor::hasLinearGradient() { return m_c.featureOf(m_widget, C::RefLinearColors) != nullptr; }
bool KlyFillAccessor::hasRadialGradient() { return m_c.featureOf(m_widget, C::RefRadialColors) != nullptr; }

bool KlyFillAccessor::getFillPattern(KlyResourceHandle& image)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, C::RefFillPattern);
    if (feature == nullptr)
        return false;
    KlyResourceHandle local;
    bool ok = m_c.readFeatureObject(feature, C::RefFillPattern, KLY_TYPE_IMAGE, &local);
    m_c.reportReadErrors();
    if (ok)
        image = local;
    return ok;
}

bool KlyFillAccessor::getFillTileMode(int32_t& out) { return value(C::RefFillTileMode, KLY_TYPE_INT32, &out, 4); }
// The plain numbers from here on are positions in the connector's reference table: 65 to 71 are
// the linear gradient's properties and 72 to 79 the radial one's. A change in the table's order
// must be carried over here.
bool KlyFillAccessor::getLinearStartX(float& out) { return value(65, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getLinearStartY(float& out) { return value(66, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getLinearEndX(float& out) { return value(67, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getLinearEndY(float& out) { return value(68, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getLinearSpreadMode(int32_t& out) { return value(69, KLY_TYPE_INT32, &out, 4); }
// Ramp and colours are two separate lists with their own lengths; nothing here makes them equal,
// so each index has to be bounded by its own count.
bool KlyFillAccessor::getLinearRampCount(uint32_t& out) { return length(70, out); }
bool KlyFillAccessor::getLinearColorCount(uint32_t& out) { return length(71, out); }
bool KlyFillAccessor::getLinearRampValue(uint32_t i, float& out) { return element(70, i, KLY_TYPE_FLOAT, &out); }
bool KlyFillAccessor::getLinearColor(uint32_t i, uint32_t& out) { return element(71, i, KLY_TYPE_COLOR, &out); }
bool KlyFillAccessor::getRadialCenterX(float& out) { return value(72, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getRadialCenterY(float& out) { return value(73, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getRadialFocusX(float& out) { return value(74, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getRadialFocusY(float& out) { return value(75, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getRadialRadius(float& out) { return value(76, KLY_TYPE_FLOAT, &out, 4); }
bool KlyFillAccessor::getRadialSpreadMode(int32_t& out) { return value(77, KLY_TYPE_INT32, &out, 4); }
bool KlyFillAccessor::getRadialRampCount(uint32_t& out) { return length(78, out); }
bool KlyFillAccessor::getRadialColorCount(uint32_t& out) { return length(79, out); }
bool KlyFillAccessor::getRadialRampValue(uint32_t i, float& out) { return element(78, i, KLY_TYPE_FLOAT, &out); }
bool KlyFillAccessor::getRadialColor(uint32_t i, uint32_t& out) { return element(79, i, KLY_TYPE_COLOR, &out); }

// --- rounded ---------------------------------------------------------------

bool KlyRoundedAccessor::hasRounded() { return m_c.featureOf(m_widget, C::RefArcHeight) != nullptr; }

// Reads directly into the output, without the clamps or defaults other accessors have, so negative
// values pass through.
bool KlyRoundedAccessor::read(unsigned record, int32_t& out)
{
    KlyWidgetFeatureModel* feature = m_c.featureOf(m_widget, record);
    if (feature == nullptr)
        return false;
    bool ok = m_c.readFeatureValue(feature, record, KLY_TYPE_INT32, &out, 4);
    m_c.reportReadErrors();
    return ok;
}

bool KlyRoundedAccessor::getArcHeight(int32_t& out) { return read(C::RefArcHeight, out); }
bool KlyRoundedAccessor::getArcWidth(int32_t& out) { return read(C::RefArcWidth, out); }

} // namespace openvg
} // namespace kly
