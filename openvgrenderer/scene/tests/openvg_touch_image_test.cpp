// The precise touch test of an image widget against its image resource: the
// image-information record (size, opaque flag) places the image inside the
// widget, and a partly transparent image is tested at the decoded pixel
// under the point.

#include <gtest/gtest.h>

#include <string.h>

#include "KlyFakeWidgetTree.h"
#include "KlyImageInfo.h"
#include "KlyInputFixtures.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyResourceAlloc.h"
#include "SceneAbstractorImpl.h"
#include "openvg_scene_fixture.h"

using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

uint16_t const InfoType = 40, PixelType = 41;

// One 50 x 50 RGBA image (value 7) whose pixels are clear for x <= 5 and
// opaque from x = 6 on; which records it answers is set per case.
class ImageResourcer : public klytest::BasePathResourcer
{
public:
    // The defaults describe a partly transparent image with both records present.
    bool hasRecord = true;
    bool hasPixels = true;
    uint8_t opaque = 0;

    KlyResourceValue addRef(KlyResourceValue v) override { return v; }
    KlyResourceDataRef& getResourceFormatData(KlyResourceDataRef& out, KlyResourceValue value, unsigned short type,
                                              unsigned& status) override
    {
        // Failure is the starting status, so an unknown value, an unknown type or a record
        // switched off leaves out untouched and reports failure. Only the two branches that fill
        // out change it to OK.
        status = KLY_RESOURCE_LOADER_FAILED;
        if (value != 7)
            return out;
        if (type == InfoType && hasRecord)
        {
            out.reset(klyres::createData<KlyImageHeaderData>(InfoType, nullptr, uint32_t(KLY_IMAGE_LAYOUT_RGBA), 50u,
                                                             50u, opaque));
            status = KLY_RESOURCE_OK;
        }
        else if (type == PixelType && hasPixels)
        {
            KlyImageInfo* image = klyres::createData<KlyImageInfo>(PixelType, nullptr);
            image->layout = KLY_IMAGE_LAYOUT_RGBA;
            image->code = KLY_PIXEL_RGBA;
            image->width = image->height = 50;
            // 50 pixels of 4 bytes make 200 bytes per row, the same stride the loop below uses.
            image->bytesPerRow = 200;
            image->pixelData.adopt(MemManagerImageDataProxy::create(200 * 50));
            unsigned char* p = image->getPixels();
            memset(p, 0, 200 * 50);
            // Only alpha bytes are written; colours stay 0. Pixel (6, 15) has its alpha at 15 *
            // 200 + 6 * 4 + 3 = 3027.
            for (int y = 0; y < 50; ++y)
                for (int x = 6; x < 50; ++x)
                    p[y * 200 + x * 4 + 3] = 255;
            out.reset(image);
            status = KLY_RESOURCE_OK;
        }
        return out;
    }
};

class ResourcerModel : public klytest::NullModelContext
{
public:
    explicit ResourcerModel(KlyResourcer* r) : resourcer(r) {}
    KlyResourcer* getResourcer() override { return resourcer; }
    KlyResourcer* resourcer;
};

} // namespace

TEST(OpenVGTouchImage, RecordPlacementAndPixels)
{
    // The last case touches (10, 10), outside the centred content, and still hits: without a
    // record the whole widget counts.
    struct Case
    {
        char const* what;
        bool record, pixels;
        uint8_t opaque;
        uint16_t x, y;
        bool hit;
    } const cases[] = {
        {"opaque image, inside its content", true, true, 1, 30, 40, true},
        {"opaque image, widget area left of the content", true, true, 1, 10, 40, false},
        {"opaque image, last pixel of the content", true, true, 1, 74, 74, true},
        {"opaque image, just past the content", true, true, 1, 75, 74, false},
        {"clear pixel (5, 15)", true, true, 0, 30, 40, false},
        {"opaque pixel (6, 15)", true, true, 0, 31, 40, true},
        {"partly clear image without decoded pixels", true, false, 0, 31, 40, false},
        {"no image record: counts as hit", false, false, 0, 10, 10, true},
    };
    for (auto const& c : cases)
    {
        TouchScene s;
        ImageResourcer resourcer;
        resourcer.hasRecord = c.record;
        resourcer.hasPixels = c.pixels;
        resourcer.opaque = c.opaque;
        ResourcerModel model(&resourcer);
        klytest::StubCoreRuntime core;
        core.context.modelContext = &model;
        s.m.context.coreRuntime = &core;
        // The setters take pointers, so these locals must outlive the evaluateTouch() call below.
        uint16_t info = InfoType, pixels = PixelType;
        s.abstractor->setImageInfoType(&info);
        s.abstractor->setImageFormatType(&pixels);

        FakeWidget& w = s.add(s.view, s.m.image, 0, 0, 100, 100);
        // With these two values the cases expect the image centred on both axes: (100 - 50) / 2 =
        // 25, so it covers 25 to 74. Touch (30, 40) reaches pixel (5, 15), and 75 is the first
        // coordinate past the content.
        w.props.numbers[s.m.widgetProperty(s.m.image, "horizontalAlign")] = 1;
        w.props.numbers[s.m.widgetProperty(s.m.image, "verticalAlign")] = 0;
        KlyResourceHandle handle;
        handle.reset(7, &resourcer);
        w.props.images[s.m.widgetProperty(s.m.image, "image")] = handle;
        // The scene runs in mode 0, where the behaviour decides; 1 asks for the precise test. A
        // bounds test would hit at (10, 40) too.
        s.feature(w, "StateTouched").props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 1;
        s.frame();
        EXPECT_EQ(s.abstractor->evaluateTouch(c.x, c.y), c.hit ? &w : nullptr) << c.what;
        // Drops the widget's image handle while the resourcer still exists. The scene was declared
        // first and is destroyed last, so a handle left in the widget would outlive the resourcer
        // it refers to.
        w.props.images.clear();
    }
}
