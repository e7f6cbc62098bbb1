// Model pipelines per material key on a real device (wine's Direct3D over
// llvmpipe): made once per key from the Phong variant of its defines, with
// the key's blending and input elements; all given back at shutdown.
#include <gtest/gtest.h>

#include <stdio.h>

#include "D3dDeviceFixture.h"
#include "commands/WidgetDrawCommands.h"
#include "datastore/D3d11DataStore.h"
#include "widgets/D3d11ModelDrawCommands.h"
#include "widgets/D3d11ModelPipelines.h"

using namespace zorv::d3d11;

namespace {

// Asks a pipeline table for four different material keys, twice each, then inspects the device
// objects behind the entries. Each key joins material bits in the upper half with vertex format
// bits in the lower. The entries exist as soon as pipeline() returns, but shaders, layout and
// states are looked up only after run(). Table and store are shut down and run once more before
// the fixture's memory count is checked.
uint64_t key(uint32_t material, uint32_t vertexFormat)
{
    return (static_cast<uint64_t>(material) << 32) | vertexFormat;
}

constexpr uint32_t kOpaque = 1u << 25;

struct Case
{
    char const* what;
    uint64_t key;
    // One element per set bit of the vertex format: 0x33 has four bits and gives 4, 0x3F gives 6.
    uint32_t elements;
    // True for the one key without kOpaque.
    bool blended;
};

class D3d11ModelPipelineTableTest : public zorvd3dtest::DeviceFixture
{
};

TEST_F(D3d11ModelPipelineTableTest, OnePipelinePerKeyWithTheKeysBlendingAndElements)
{
    Case const cases[] = {
        {"opaque, position and normal, one directional light", key(kOpaque | 1u << 13, 0x03), 2, false},
        {"translucent diffuse texture on set 1, two point lights", key(2u | 1u << 8 | 2u << 21, 0x33), 4, true},
        {"every texture, seven lights of each kind, tangent frame", key(kOpaque | 0x7Fu | 7u << 13 | 7u << 17 | 7u << 21,
                                                                        0x3F),
         6, false},
        {"unlit emissive, first coordinate set", key(kOpaque | 1u, 0x13), 3, false},
    };
    {
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ModelPipelineTable table;
        ASSERT_TRUE(table.init(store, *m_commands));
        PipelineStateEntry* made[4] = {};
        for (uint32_t i = 0; i < 4; ++i)
        {
            printf("model pipeline: %s\n", cases[i].what);
            fflush(stdout);
            made[i] = table.pipeline(cases[i].key, store, *m_commands);
            ASSERT_NE(made[i], nullptr) << cases[i].what;
            // A second request must find the entry, not make another; the count of 4 after eight
            // requests confirms it.
            EXPECT_EQ(table.pipeline(cases[i].key, store, *m_commands), made[i]) << cases[i].what;
            EXPECT_EQ(made[i]->key.elementCount, cases[i].elements) << cases[i].what;
        }
        EXPECT_EQ(table.count(), 4u);
        ASSERT_EQ(run(), zorv::kCommandDone);
        ASSERT_NE(table.parameterBuffer(), nullptr);
        EXPECT_NE(BufferManager::d3dBuffer(table.parameterBuffer()), nullptr);
        for (uint32_t i = 0; i < 4; ++i)
        {
            // Valid only after the run() above, which carries out the queued creation.
            PipelineStateRecord const r = resolvePipeline(made[i]);
            EXPECT_NE(r.vertexShader, nullptr) << cases[i].what;
            EXPECT_NE(r.pixelShader, nullptr) << cases[i].what;
            EXPECT_NE(r.inputLayout, nullptr) << cases[i].what;
            ASSERT_NE(r.blendState, nullptr) << cases[i].what;
            D3D11_BLEND_DESC blend;
            r.blendState->GetDesc(&blend);
            // Read back from the device's own state object, so it tests what was really created
            // and not the key.
            EXPECT_EQ(blend.RenderTarget[0].BlendEnable != FALSE, cases[i].blended) << cases[i].what;
            ASSERT_NE(r.rasterizerState, nullptr);
            D3D11_RASTERIZER_DESC raster;
            r.rasterizerState->GetDesc(&raster);
            EXPECT_EQ(raster.CullMode, D3D11_CULL_NONE) << cases[i].what;
        }
        for (uint32_t i = 1; i < 4; ++i)
            EXPECT_NE(made[i], made[i - 1]) << cases[i].what;

        table.shutdown(store, *m_commands);
        EXPECT_EQ(table.parameterBuffer(), nullptr);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    // Checked outside the block, once store and table have been destroyed.
    EXPECT_EQ(m_records.usedBytes(), 0u);
}

} // namespace
