#ifndef KLY_OPENVG_IMAGE_OBJECTS_H
#define KLY_OPENVG_IMAGE_OBJECTS_H

// The renderer's image resource objects: a raster image object owning an
// OpenVG image, and a vector image object drawing decoded vector data as
// OpenVG paths and paints (built on the first drawing, reused after).

#include <stdint.h>

#include "KlyVgCalls.h"
#include "memory/KlyGrowArray.h"

struct KlyVectorImageRecord;

namespace kly {
namespace openvg {

class KlyOpenVGImageObject
{
public:
    virtual ~KlyOpenVGImageObject() {}
    virtual uint32_t cost() const = 0;
    virtual bool isVector() const = 0;
    virtual VGImage image() const = 0;
    virtual void draw(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    virtual void drawTouch(int32_t x, int32_t y, int32_t width, int32_t height, VGPaint touchPaint) = 0;
    // The image's size in pixels.
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
};

// Source pixels as the image decoder gives them: layout 0 gray, 1 gray and
// alpha (2 bytes a pixel), 2 rgb (565), otherwise 4 bytes a pixel with the
// pixel code telling the byte order (8 rgba as a word, else abgr).
struct KlyRasterSource
{
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layout = 9;
    uint32_t pixelCode = 9;
    uint8_t alpha = 1;
    uint8_t const* pixels = nullptr;
};

class KlyOpenVGRasterImage : public KlyOpenVGImageObject
{
public:
    KlyOpenVGRasterImage(VgCalls& vg, KlyRasterSource const& source);
    ~KlyOpenVGRasterImage() override;
    uint32_t cost() const override { return m_cost; }
    bool isVector() const override { return false; }
    VGImage image() const override { return m_image; }
    void draw(int32_t x, int32_t y, int32_t width, int32_t height) override;
    void drawTouch(int32_t x, int32_t y, int32_t width, int32_t height, VGPaint touchPaint) override;
    VGImageFormat format() const { return m_format; }
    uint32_t width() const override { return m_width; }
    uint32_t height() const override { return m_height; }

    // The cache cost of an image of the format and size.
    static uint32_t costOf(VGImageFormat format, uint32_t width, uint32_t height);
    // The OpenVG format a source of the layout and pixel code is stored in.
    static VGImageFormat formatOf(uint32_t layout, uint32_t pixelCode);

private:
    VgCalls& m_vg;
    VGImage m_image = VG_INVALID_HANDLE;
    VGImageFormat m_format = VG_sABGR_8888;
    uint32_t m_cost = 0;
    uint32_t m_width, m_height;
};

class KlyOpenVGVectorImage : public KlyOpenVGImageObject
{
public:
    // The record stays the caller's and must outlive the object.
    KlyOpenVGVectorImage(VgCalls& vg, KlyVectorImageRecord const* record);
    ~KlyOpenVGVectorImage() override;
    uint32_t cost() const override { return m_cost; }
    bool isVector() const override { return true; }
    VGImage image() const override { return VG_INVALID_HANDLE; }
    // The whole vector image in the current image matrix (the rectangle is not used).
    void draw(int32_t x, int32_t y, int32_t width, int32_t height) override;
    void drawTouch(int32_t x, int32_t y, int32_t width, int32_t height, VGPaint touchPaint) override;
    bool built() const { return m_built; }
    uint32_t width() const override;
    uint32_t height() const override;

    static uint32_t costOf(KlyVectorImageRecord const* record);

private:
    void drawPaths(VGPaint touchPaint, bool touch);
    VGPaint paintOf(int32_t index);
    VGPath pathOf(uint32_t index);

    VgCalls& m_vg;
    KlyVectorImageRecord const* m_record;
    bool m_built = false;
    kly::memory::GrowArray<VGPath> m_paths;
    bool m_paintsSized = false;
    kly::memory::GrowArray<VGPaint> m_paints;
    uint32_t m_cost;
};

} // namespace openvg
} // namespace kly

#endif
