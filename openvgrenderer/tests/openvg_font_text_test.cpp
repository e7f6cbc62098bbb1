// "Ag" in DejaVu Sans through the real text engine, drawn as a filled path,
// against its reference image.

#include <gtest/gtest.h>

#include "KlyFontResourceDouble.h"
#include "KlyOpenVGFont.h"
#include "KlyTextEngineImpl.h"
#include "KvgTestScene.h"

using namespace kly::openvg;

// Takes two letters through layout, outline building and filling. The engine is handed to the
// font, drawText appends the glyph outlines to the path and reports the line count and text size,
// and the filled path is compared with the stored picture.
TEST(OpenVGFontText, AgInDejaVuSans)
{
    kvgtest::Scene scene(64, 48);
    ASSERT_TRUE(scene.ready());
    scene.clear(1, 1, 1, 1);
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    ASSERT_NE(nullptr, engine);
    klytest::FontResourceDouble resource(KLY_FONT_DEJAVU_SANS, 32);
    VgCalls vg(linkedVgApi());
    KlyOpenVGFont font(vg);
    font.setTextEngine(engine);
    KlyOpenVGTextDescription description;
    description.text.appendUTF8("Ag");
    description.path = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    description.boxWidth = 64;
    description.boxHeight = 48;
    description.horizontalAlignment = 1;
    description.verticalAlignment = 0;
    int32_t lines = -1, width = 0, height = 0;
    // Starts at -1, so the 1 expected below can only come from drawText.
    description.lineCount = &lines;
    font.drawText(&resource, 0, description, width, height);
    EXPECT_EQ(1, lines);
    EXPECT_GT(width, 20);
    EXPECT_GT(height, 20);
    // Outline coordinates run downwards from the box's top-left corner.
    VGfloat const flip[9] = {1, 0, 0, 0, -1, 0, 0, 48, 1};
    // The matrix is column by column and maps (x, y) to (x, 48 - y): the box's top edge, y 0,
    // lands on surface y 48.
    kvgLoadMatrix(flip);
    kvgSeti(VG_FILL_RULE, VG_NON_ZERO);
    kvgDrawPath(description.path, VG_FILL_PATH);
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());
    zorvtest::Comparison c =
        zorvtest::compareWithReference(OPENVG_REFERENCE_DIR, "openvg_font_ag", scene.read(), 2, 24);
    EXPECT_TRUE(c.equal) << c.text;
    // The font holds the engine's pointer, so it is cleared while the engine still exists.
    font.clear();
    KlyTextEngineImpl::destroy(engine);
}
