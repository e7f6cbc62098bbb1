#ifndef KLY_OPENVG_RENDER_OBJECTS_H
#define KLY_OPENVG_RENDER_OBJECTS_H

// The drawing side of one drawn widget: the widget's properties turned into
// OpenVG paths and paints. The visual and bordered bases hold transform,
// clip, coloration, border and rounded corners; rectangles, labels and
// images add their content. Every object also draws its shape in one flat
// colour for the off-screen touch scene.

#include <stdint.h>

#include "KlyFontResource.h"
#include "KlyResourceData.h"
#include "KlyVgCalls.h"
#include "SceneAccessors.h"
#include "memory/KlyUniquePtr.h"

class KlyResourcer;
class KlyWidgetModel;

namespace kly {
namespace openvg {

class KlyImageResourceLoader;
class KlyOpenVGFont;
class KlyOpenVGImageObject;
class OpenVGSceneAbstractor;

// A font file at a pixel size for the text drawing; the path stays the
// caller's and must outlive the object.
class KlyFontFile : public KlyFontResource
{
public:
    KlyFontFile(kly::container::String const& path, uint32_t size) : m_path(path), m_size(size) {}
    void addRef() override {}
    void release() override {}
    kly::container::String const& getFontPath() const override { return m_path; }
    uint32_t getPixelSize() const override { return m_size; }

private:
    kly::container::String const& m_path;
    uint32_t m_size;
};

// What every render object of one renderer shares.
struct RenderContext
{
    explicit RenderContext(VgCalls& calls) : vg(calls) {}
    ~RenderContext();
    // The paint of borders without their own and of fills not in use: one
    // per renderer, created on first use, opaque black.
    VGPaint defaultPaint();
    void release();

    // The colour transform and fill rule as the render objects last set
    // them: a value equal to the known one is not set again. The layer
    // state makes the colour transform known; forget() drops both after
    // drawing that sets them behind this cache (vector images).
    void setColourTransform(bool on, float const values[8]);
    void setFillRule(VGint rule);
    void colourTransformIs(bool on, float const values[8]);
    void forget();

    VgCalls& vg;
    VGPaint paint = VG_INVALID_HANDLE;
    KlyImageResourceLoader* images = nullptr;
    KlyResourcer* resourcer = nullptr;
    KlyOpenVGFont* font = nullptr;

private:
    bool m_transformKnown = false;
    bool m_transformOn = false;
    float m_transformValues[8] = {};
    VGint m_fillRule = 0;
};

class RenderObject
{
public:
    virtual ~RenderObject() {}
    virtual void evaluate() = 0;
    virtual void draw() = 0;
    virtual void drawForTouch(uint32_t colour) = 0;
    virtual bool isAbstract() const = 0;
    virtual bool needsTouchScene() = 0;
};

// The fill of a widget: plain colour, pattern, linear or radial gradient.
class FillPaint
{
public:
    enum Kind
    {
        kColour,
        kLinear,
        kRadial,
        kPattern
    };
    FillPaint(RenderContext& context, UniquePtr<KlyFillAccessor> accessor, bool colourDisabled);
    virtual ~FillPaint();
    virtual void evaluate(uint32_t colour);
    virtual void apply();
    virtual bool isEmpty() const { return !(inUse && paint != VG_INVALID_HANDLE); }

    VGPaint paint = VG_INVALID_HANDLE;
    int32_t kind = kColour;
    bool inUse = false;
    uint32_t colour = 0;
    bool colourDisabled;
    // Pattern tiling as set (VG_TILE_*), for inspection.
    int32_t tiling = VG_TILE_REPEAT;
    // The vector graphics layer takes at most this many ramp stops; longer
    // ramps are cut to it with a Warning trace.
    static constexpr uint32_t kMaxStops = 32;
    // N: the stops built, min(offsets, colours) up to kMaxStops.
    uint32_t stopCount = 0;
    float stops[5 * kMaxStops] = {};

private:
    bool gradient(bool linear);
    void makePaint();
    RenderContext& m_context;
    UniquePtr<KlyFillAccessor> m_accessor;
    KlyResourceDataRef m_pattern;
};

// Transform, clip, coloration and the touch paint.
class VisualObject : public RenderObject
{
public:
    VisualObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor)
        : m_context(context), m_widget(widget), m_abstractor(abstractor)
    {
    }
    ~VisualObject() override;
    void evaluate() override;
    void draw() override;
    void drawForTouch(uint32_t colour) override;
    bool isAbstract() const override { return true; }
    bool needsTouchScene() override { return false; }

    float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool colorationEnabled = false;
    uint32_t coloration = 0;
    int32_t rect[4] = {0, 0, 0, 0};

protected:
    void clip();
    int32_t sceneHeight() const;
    RenderContext& m_context;
    KlyWidgetModel* m_widget;
    OpenVGSceneAbstractor* m_abstractor;
    VGPaint m_touchPaint = VG_INVALID_HANDLE;
};

// Border ring and rounded corners.
class BorderedObject : public VisualObject
{
public:
    BorderedObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                   UniquePtr<KlyBorderAccessor> border, UniquePtr<KlyRoundedAccessor> rounded)
        : VisualObject(context, widget, abstractor), m_border(static_cast<UniquePtr<KlyBorderAccessor>&&>(border)),
          m_rounded(static_cast<UniquePtr<KlyRoundedAccessor>&&>(rounded))
    {
    }
    ~BorderedObject() override;
    void evaluate() override;
    void draw() override;
    void drawForTouch(uint32_t colour) override;

    // The corner radii for an inset of a on each side (arc sizes clamped to
    // half the widget and to the inner size).
    void radii(int32_t inset, int32_t& rx, int32_t& ry) const;
    int32_t width() const { return rect[2]; }
    int32_t height() const { return rect[3]; }
    // The thickness drawn (0: no ring).
    int32_t ring() const { return bordered && m_borderPath != VG_INVALID_HANDLE ? thickness : 0; }

    bool bordered = false;
    bool rounded = false;
    int32_t arcHeight = 0;
    int32_t arcWidth = 0;
    int32_t thickness = 0;

protected:
    void buildBorderPath();
    VGPath m_borderPath = VG_INVALID_HANDLE;
    VGPaint m_borderPaint = VG_INVALID_HANDLE;
    UniquePtr<KlyBorderAccessor> m_border;
    UniquePtr<KlyRoundedAccessor> m_rounded;
};

class RectangleObject : public BorderedObject
{
public:
    RectangleObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                    UniquePtr<KlyRectangleAccessor> rectangle, UniquePtr<KlyBorderAccessor> border,
                    UniquePtr<KlyFillAccessor> fill, UniquePtr<KlyRoundedAccessor> rounded);
    ~RectangleObject() override;
    void evaluate() override;
    void draw() override;
    void drawForTouch(uint32_t colour) override;
    bool isAbstract() const override { return false; }
    FillPaint& fill() { return m_fill; }

private:
    void buildFillPath();
    VGPath m_fillPath = VG_INVALID_HANDLE;
    UniquePtr<KlyRectangleAccessor> m_accessor;
    FillPaint m_fill;
};

class LabelObject : public BorderedObject
{
public:
    LabelObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                UniquePtr<KlyLabelAccessor> label, UniquePtr<KlyBorderAccessor> border, UniquePtr<KlyFillAccessor> fill,
                UniquePtr<KlyRoundedAccessor> rounded);
    ~LabelObject() override;
    void evaluate() override;
    void draw() override;
    void drawForTouch(uint32_t colour) override;
    bool isAbstract() const override { return false; }
    bool needsTouchScene() override;

    int32_t textWidth = 0;
    int32_t textHeight = 0;
    // Whether the last draw set a scissor of its own.
    bool scissored = false;

private:
    void drawText();
    VGPath m_textPath = VG_INVALID_HANDLE;
    UniquePtr<KlyLabelAccessor> m_accessor;
    FillPaint m_fill;
};

class ImageObject : public BorderedObject
{
public:
    ImageObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                UniquePtr<KlyImageAccessor> image, UniquePtr<KlyBorderAccessor> border, UniquePtr<KlyFillAccessor> fill,
                UniquePtr<KlyRoundedAccessor> rounded);
    ~ImageObject() override;
    void evaluate() override;
    void draw() override;
    void drawForTouch(uint32_t colour) override;
    bool isAbstract() const override { return false; }
    bool needsTouchScene() override;

    // The placement of an image of (iw, ih) in a box of (w, h) (the inner
    // size): scale, destination and source offsets.
    struct Layout
    {
        float scaleX = 1, scaleY = 1;
        float destX = 0, destY = 0;
        float sourceX = 0, sourceY = 0;
    };
    static Layout layout(int32_t scaleMode, int32_t horizontal, int32_t vertical, uint32_t iw, uint32_t ih, int32_t w,
                         int32_t h);
    // The drawn part's size for the layout.
    static void drawnSize(int32_t scaleMode, Layout const& l, uint32_t iw, uint32_t ih, int32_t w, int32_t h,
                          int32_t& dw, int32_t& dh);

    uint32_t imageWidth = 0;
    uint32_t imageHeight = 0;
    int32_t scaleMode = 0;
    int32_t horizontal = 0;
    int32_t vertical = 0;
    Layout placed;

private:
    KlyOpenVGImageObject* image() const;
    void imageTransform();
    KlyResourceDataRef m_loaded;
    VGPaint m_paint = VG_INVALID_HANDLE;
    UniquePtr<KlyImageAccessor> m_accessor;
    FillPaint m_fill;
};

} // namespace openvg
} // namespace kly

#endif
