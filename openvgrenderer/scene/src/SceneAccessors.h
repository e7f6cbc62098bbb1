#ifndef KLY_OPENVG_SCENE_ACCESSORS_H
#define KLY_OPENVG_SCENE_ACCESSORS_H

// Per-widget readers the drawing code takes from the scene connector: typed
// values of one widget type or feature group with fixed defaults and
// clamps. An accessor holds {widget, connector}, owns neither and must not
// outlive them (the rectangle accessor holds the connector only).

#include <stdint.h>

#include "container/KlyString.h"
#include "types/KlyType.h"

class KlyResourcer;
class KlyWidgetModel;

namespace kly {
namespace openvg {

class SceneConnectorImpl;

// The colour labels and rectangles have when theirs cannot be read.
static uint32_t const kDefaultWidgetColor = 0xA9A9A9FFu;

class KlyImageAccessor
{
public:
    KlyImageAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyImageAccessor() {}
    // 0, 1 or 2; the output stays 0 for another value.
    virtual bool getScaleMode(int32_t& out);
    virtual bool getAlignment(int32_t& horizontal, int32_t& vertical);
    virtual bool getImage(KlyResourceHandle& image);
    // The flag byte of the image's data record in the resource format (for
    // "image_info": whether the image is opaque); false without a record.
    virtual bool getImageDataFlag(uint16_t format);
    // The record's width and height.
    virtual bool getImageDataSize(int32_t out[2], uint16_t format);
    // The data record of an image resource of the resourcer in the format:
    // its flag byte and size; false for another resourcer's image, no
    // record or a record that is no image header.
    static bool imageDataRecord(KlyResourcer* resourcer, KlyResourceHandle const& image, uint16_t format,
                                uint8_t& flag, int32_t size[2]);

    // The resourcer of the scene's model, or null.
    KlyResourcer* resourcer() const;

private:
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

class KlyLabelAccessor
{
public:
    KlyLabelAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyLabelAccessor() {}
    virtual bool getAlignment(int32_t& horizontal, int32_t& vertical);
    virtual bool getTruncationSymbol(kly::container::String& out);
    virtual bool getTruncationPolicy(int32_t& out);
    virtual bool hasTextTruncation();
    virtual bool getMaxLineCount(int32_t& out);
    virtual bool getLineGap(int32_t& out);
    virtual bool getText(kly::container::String& out);
    virtual bool getTextColor(uint32_t& out);
    virtual bool getFont(KlyResourceHandle& font);
    virtual bool hasMultiLine();

private:
    bool readInt(unsigned record, int32_t& out);
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

class KlyBorderAccessor
{
public:
    KlyBorderAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyBorderAccessor() {}
    // Clamped to [0, 32767].
    virtual bool getBorderThickness(int16_t& out);
    virtual bool getBorderColor(uint32_t& out);

private:
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

class KlyModelAccessor
{
public:
    KlyModelAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyModelAccessor() {}
    virtual bool getModel(KlyResourceHandle& model);

private:
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

class KlyRectangleAccessor
{
public:
    explicit KlyRectangleAccessor(SceneConnectorImpl& connector) : m_c(connector) {}
    virtual ~KlyRectangleAccessor() {}
    virtual bool getFillColor(KlyWidgetModel* widget, uint32_t& out);

private:
    SceneConnectorImpl& m_c;
};

class KlyFillAccessor
{
public:
    KlyFillAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyFillAccessor() {}
    virtual bool hasFillPattern();
    virtual bool hasLinearGradient();
    virtual bool hasRadialGradient();
    virtual bool getFillPattern(KlyResourceHandle& image);
    virtual bool getFillTileMode(int32_t& out);
    virtual bool getLinearStartX(float& out);
    virtual bool getLinearStartY(float& out);
    virtual bool getLinearEndX(float& out);
    virtual bool getLinearEndY(float& out);
    virtual bool getLinearColorCount(uint32_t& out);
    virtual bool getLinearRampCount(uint32_t& out);
    virtual bool getLinearSpreadMode(int32_t& out);
    virtual bool getLinearRampValue(uint32_t index, float& out);
    virtual bool getLinearColor(uint32_t index, uint32_t& out);
    virtual bool getRadialCenterX(float& out);
    virtual bool getRadialCenterY(float& out);
    virtual bool getRadialFocusX(float& out);
    virtual bool getRadialFocusY(float& out);
    virtual bool getRadialRadius(float& out);
    virtual bool getRadialColorCount(uint32_t& out);
    virtual bool getRadialRampCount(uint32_t& out);
    virtual bool getRadialSpreadMode(int32_t& out);
    virtual bool getRadialRampValue(uint32_t index, float& out);
    virtual bool getRadialColor(uint32_t index, uint32_t& out);

private:
    bool value(unsigned record, uint32_t type, void* out, uint32_t size);
    bool length(unsigned record, uint32_t& out);
    bool element(unsigned record, uint32_t index, uint32_t type, void* out);
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

class KlyRoundedAccessor
{
public:
    KlyRoundedAccessor(KlyWidgetModel* widget, SceneConnectorImpl& connector) : m_widget(widget), m_c(connector) {}
    virtual ~KlyRoundedAccessor() {}
    virtual bool hasRounded();
    virtual bool getArcHeight(int32_t& out);
    virtual bool getArcWidth(int32_t& out);

private:
    bool read(unsigned record, int32_t& out);
    KlyWidgetModel* m_widget;
    SceneConnectorImpl& m_c;
};

} // namespace openvg
} // namespace kly

#endif
