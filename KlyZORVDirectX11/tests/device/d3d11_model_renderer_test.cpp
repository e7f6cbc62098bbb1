// The model renderer on a real device (wine's Direct3D over llvmpipe): the
// test support's QW3D cube, lit by a point light beside the camera, drawn
// into the widget's frame buffer and composited onto the pass; the frame is
// stable and the second frame makes no new pipeline.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <vector>

#include "D3dDeviceFixture.h"
#include "D3dFrameImage.h"
#include "D3dStoreRig.h"
#include "Qw3dWriter.h"
#include "ZorvModelLoader.h"
#include "ZorvWidgetBuilder.h"
#include "datastore/ViewCache.h"
#include "widgets/D3d11ModelRenderer.h"

using namespace zorv::d3d11;
using zorvtest::Qw3dWriter;

namespace {

// The red cube seen by a camera at x = -5 looking along +x, lit by one
// point light at x = -4.
std::vector<uint8_t> litCube()
{
    Qw3dWriter w;
    w.header(6, 3, 100);
    w.table("CTBL", 1);
    w.camera("Camera", 1, 0.1f, 100.0f, 45.0f);
    w.end();
    w.table("MATB", 1);
    w.material("Red", 3, 0xFF0000FFu, 0x000000FFu, 0xFFFFFF80u, 0, 20.0f, {});
    w.end();
    w.meshAndInstance("CubeMesh", 4, Qw3dWriter::cubeMesh(), "Cube", 5, {3});
    w.table("LTBL", 1);
    w.light("Lamp", 10, 2, {1, 1, 1, 1}, {1, 0, 0, 0}, 0, 0);
    w.end();
    w.table("SCNC", 4);
    Qw3dWriter::NodeData root;
    root.children = {101, 102, 103};
    w.node("Root", 100, root);
    Qw3dWriter::NodeData cube;
    cube.object = 5;
    w.node("CubeNode", 101, cube);
    Qw3dWriter::NodeData camera;
    camera.object = 1;
    camera.vectors[0] = -5;
    w.node("CameraNode", 102, camera);
    Qw3dWriter::NodeData lamp;
    lamp.object = 10;
    lamp.vectors[0] = -4;
    w.node("LampNode", 103, lamp);
    w.end();
    w.finish();
    return w.bytes;
}

class D3d11ModelRendererTest : public zorvd3dtest::DeviceFixture
{
};

TEST_F(D3d11ModelRendererTest, TheLitCubeIsCompositedOverTheClearColour)
{
    zorvtest::MemoryModelLoader loader;
    loader.models[3] = {"cube.qw3d", litCube()};
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& w = widgets.model(0, 0, 16, 16, 3);
    std::vector<zorvtest::Image> frames;
    {
        zorvd3dtest::StoreRig rig(*m_context);
        ModelRenderer models;
        ASSERT_TRUE(models.init(*rig.store, *rig.commands, rig.frame));
        ASSERT_EQ(rig.run(), zorv::kCommandDone);
        ViewCache* pass = rig.store->defaultViewCache();
        ASSERT_NE(pass, nullptr);
        for (int frame = 0; frame < 2; ++frame)
        {
            float const clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            m_context->clearRenderTarget(m_context->getDefaultRenderTargetView(), clear);
            m_context->clearDepthStencil(m_context->getDefaultDepthStencilView(), 3, 1.0f, 0);
            zorv::WidgetCache* list[1] = {&w};
            ASSERT_TRUE(models.update(list, 1, &loader, *pass, *rig.store, *rig.commands, rig.frame));
            ASSERT_TRUE(models.render(list, 1, *pass, *rig.store, *rig.commands, rig.frame));
            ASSERT_EQ(rig.run(), zorv::kCommandDone);
            EXPECT_EQ(models.pipelines().count(), 1u) << "frame " << frame;
            frames.push_back(zorvd3dtest::backBufferImage(*m_context, 16, 16));
        }
        std::vector<zorv::WidgetCache*> all = widgets.all();
        models.release(all.data(), static_cast<uint32_t>(all.size()), *rig.store, *rig.commands);
        models.shutdown(*rig.store, *rig.commands, rig.frame);
        EXPECT_EQ(rig.run(), zorv::kCommandDone);
    }
    ASSERT_EQ(frames.size(), 2u);
    zorvtest::Image const& image = frames[0];
    ASSERT_EQ(image.pixels.size(), 16u * 16u * 4u);
    for (uint32_t y = 0; y < 16; y += 3)
    {
        for (uint32_t x = 0; x < 16; x += 3)
        {
            uint8_t const* p = image.at(x, y);
            printf("(%3u %3u %3u) ", p[0], p[1], p[2]);
        }
        printf("\n");
    }
    // The lit red face in the middle with the white specular highlight
    // (shininess 20) at its centre, facing the camera and the lamp.
    uint8_t const* centre = image.at(8, 8);
    EXPECT_EQ(centre[0], 255);
    EXPECT_GT(centre[1], 30);
    EXPECT_EQ(centre[1], centre[2]);
    uint8_t const* edge = image.at(3, 3);
    EXPECT_GT(edge[0], 200);
    EXPECT_LT(edge[1], 10);
    EXPECT_LT(edge[1], centre[1]);
    // Around the cube the frame buffer is transparent: the clear colour
    // shows through the blended composite.
    uint8_t const* corner = image.at(0, 0);
    EXPECT_EQ(corner[0], 0);
    EXPECT_EQ(corner[1], 0);
    EXPECT_EQ(corner[2], 255);
    EXPECT_EQ(frames[0].pixels, frames[1].pixels);
}

} // namespace
