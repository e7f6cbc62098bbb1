// A mesh drawn by a model draw command with its Phong pipeline on a real
// device (wine's Direct3D over llvmpipe), against the lighting formula on
// the CPU: a 16 x 16 quad at depth 0.5 facing the camera, lit by one light
// of each kind in turn; a transparent fragment below opacity 0.01 leaves
// the clear colour; a variant that did not compile draws nothing.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "D3dDeviceFixture.h"
#include "D3dFrameImage.h"
#include "ZorvTraceCapture.h"
#include "commands/CommandQueueing.h"
#include "datastore/D3d11DataStore.h"
#include "widgets/D3d11ModelDrawCommands.h"
#include "widgets/D3d11ModelPipelines.h"
#include "widgets/D3d11ModelPrograms.h"
#include "zorv/ModelRenderer.h"
#include "zorv/ZorvTrace.h"

using namespace zorv::d3d11;

namespace {

// Sends a quad through the path a model mesh takes and judges the result from the back buffer. In
// the first test a light goes into a traversal, fillLightBlock packs it and returns counts, the
// counts become bits of the pipeline key, and the table hands back a command whose remaining
// fields the test fills in; shade() then gives the colour wanted at each pixel. The second test
// puts a mesh with a broken pipeline in front of one with a good pipeline. Both work on the
// fixture's context and command buffer, and both call run() after creating resources and before
// drawing with them.
constexpr uint32_t kSize = 16;
// A bit of the material half of the key. Keys without it are expected to blend.
constexpr uint32_t kOpaque = 1u << 25;
// Position and normal.
constexpr uint32_t kFormat = 0x03;

struct Vec3
{
    float x, y, z;
};
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(Vec3 a) { return sqrtf(dot(a, a)); }
// std::max keeps its first argument when the comparison fails, so a NaN comes out as 0 instead of
// spreading into the expected colour.
float saturate(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// The case rows fill this by position, so the field order must match them. The same values go to
// the shader through the tail array and to shade() directly.
struct Material
{
    float emissive[3];
    float opacity;
    float diffuse[3];
    float specular[3];
    float shininess;
};

struct Case
{
    char const* what;
    uint32_t lightKind; // 0 directional, 1 point, 2 spot
    Material material;
    // Leaves kOpaque out of the key and makes the expected colour a blend with the clear colour.
    bool transparent;
    // The target is expected to keep its clear colour, whatever shade() returns.
    bool dropped;
    // Either kIndexType32 or 0, which goes with the 16-bit index array.
    uint32_t indexType;
};

// Must equal the normal stored in the quad's vertices, because shade() does not read the vertices.
Vec3 const kNormal = {0, 0, -1};
Vec3 const kCamera = {0, 0, -2};
// One unit in front of the quad's plane, so the distance in shade() is at least 1 and the division
// by it cannot hit zero. It lies off centre in x and y, so a flipped axis would change the
// picture.
Vec3 const kLightPosition = {0.3f, -0.2f, -0.5f};
// Serves as the directional light's direction and as the spot's axis. It points away from the
// light, hence the sign changes in shade().
Vec3 const kLightDirection = {0, 0, 1};
// Coefficients of 1, d, d squared and d cubed. At distance 1 the divisor is 1 + 0.5 = 1.5, so two
// thirds of the light arrives.
float const kAttenuation[4] = {1.0f, 0.5f, 0.0f, 0.0f};
float const kRadiance[3] = {0.9f, 0.8f, 0.7f};
// Full opening angles in radians, not half angles: shade() compares them with twice the angle from
// the axis.
float const kInnerCone = 0.3f;
float const kOuterCone = 1.2f;

// The Phong colour of the quad's fragment at world position w: the
// program's formula, with the exact arc cosine.
void shade(Case const& c, Vec3 w, float out[3])
{
    Material const& m = c.material;
    Vec3 const V = (kCamera - w) * (1.0f / length(kCamera - w));
    Vec3 const N = kNormal;
    Vec3 const minusV = V * -1.0f;
    // Reflects the view ray about the normal. With the normal along z this keeps x and y of minusV
    // and flips its z.
    Vec3 const R = minusV - N * (2.0f * dot(N, minusV));
    Vec3 L;
    float scale = 1.0f;
    if (c.lightKind == 0)
    {
        L = kLightDirection * -1.0f;
    }
    else
    {
        Vec3 const p = kLightPosition - w;
        float const d = length(p);
        float const a = kAttenuation[0] + kAttenuation[1] * d + kAttenuation[2] * d * d + kAttenuation[3] * d * d * d;
        L = p * (1.0f / d);
        scale = 1.0f / a;
        if (c.lightKind == 2)
        {
            // The clamp keeps acosf in its domain when rounding pushes the cosine past 1. A
            // fragment behind the spot gets cosine 0, so an angle of pi, which is beyond the outer
            // cone.
            float const cosine = saturate(-dot(L, kLightDirection));
            float const angle = 2.0f * acosf(cosine);
            // A smooth falloff from full light at the inner cone to none at the outer one. A
            // fragment 0.375 rad off the axis has angle 0.75, so t is 0.5 and the factor is 1 -
            // 0.25 * 2 = 0.5.
            float const t = saturate((angle - kInnerCone) / (kOuterCone - kInnerCone));
            scale *= 1.0f - t * t * (3.0f - 2.0f * t);
        }
    }
    float const n = saturate(dot(L, N));
    // powf with exponent 0 returns 1, so without the threshold a material of shininess 0 would get
    // its full specular colour everywhere.
    float const specular = m.shininess > 0.01f ? powf(saturate(dot(R, L)), m.shininess) : 0.0f;
    for (int i = 0; i < 3; ++i)
    {
        // A face turned away from the light gets no specular part either, even where the reflected
        // ray would give one.
        float const term = n > 0.0f ? (m.diffuse[i] * n + m.specular[i] * specular) * kRadiance[i] * scale : 0.0f;
        // May exceed 1; the caller clamps it.
        out[i] = m.emissive[i] + term;
    }
}

class D3d11ModelDrawTest : public zorvd3dtest::DeviceFixture
{
};

TEST_F(D3d11ModelDrawTest, MeshesAreLitAsTheFormulaSays)
{
    Case const cases[] = {
        {"directional light, diffuse and specular", 0, {{0.1f, 0, 0}, 1, {0.5f, 0.25f, 0}, {0, 0, 0.5f}, 4}, false,
         false, 0},
        {"point light with attenuation, 32-bit indices", 1, {{0, 0.05f, 0}, 1, {0.6f, 0.6f, 0.3f}, {0, 0, 0}, 0},
         false, false, ModelDrawCommand::kIndexType32},
        {"spot light with a partial cone", 2, {{0, 0, 0}, 1, {0.8f, 0.5f, 0.9f}, {0.2f, 0.2f, 0.2f}, 8}, false, false,
         0},
        {"translucent material, blended over the clear colour", 0, {{0, 0, 0}, 0.5f, {1, 1, 1}, {0, 0, 0}, 0}, true,
         false, 0},
        {"transparent fragment below 0.01 dropped", 0, {{1, 1, 1}, 0.005f, {1, 1, 1}, {0, 0, 0}, 0}, true, true, 0},
    };
    float const clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    // A quad over the whole target at depth 0.5; positions are clip
    // coordinates (identity matrices).
    float const vertices[4][6] = {
        {-1, -1, 0.5f, 0, 0, -1}, {-1, 1, 0.5f, 0, 0, -1}, {1, -1, 0.5f, 0, 0, -1}, {1, 1, 0.5f, 0, 0, -1}};
    // Two triangles sharing the edge 1-2, both wound the same way.
    uint16_t const indices16[6] = {0, 1, 2, 2, 1, 3};
    // The same triangles at the other width. Read as 16-bit values on a little-endian machine they
    // would start 0, 0, 1, 0, 2, 0, which are degenerate triangles, so a wrong index type shows up
    // as missing pixels.
    uint32_t const indices32[6] = {0, 1, 2, 2, 1, 3};

    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        printf("model draw: %s\n", c.what);
        // Flushed so that the case's name is already out if the process dies during the device
        // work.
        fflush(stdout);
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ModelPipelineTable table;
        ASSERT_TRUE(table.init(store, *m_commands));

        std::vector<zorv::DirectionalLightEntry> directional;
        std::vector<zorv::PointLightEntry> point;
        std::vector<zorv::SpotLightEntry> spot;
        zorv::DirectionalLightEntry const d = {{kRadiance[0], kRadiance[1], kRadiance[2]},
                                               {kLightDirection.x, kLightDirection.y, kLightDirection.z}};
        zorv::PointLightEntry const p = {{kLightPosition.x, kLightPosition.y, kLightPosition.z},
                                         {kRadiance[0], kRadiance[1], kRadiance[2]},
                                         {kAttenuation[0], kAttenuation[1], kAttenuation[2], kAttenuation[3]}};
        zorv::SpotLightEntry const s = {{kLightPosition.x, kLightPosition.y, kLightPosition.z},
                                        {kLightDirection.x, kLightDirection.y, kLightDirection.z},
                                        {kRadiance[0], kRadiance[1], kRadiance[2]},
                                        {kAttenuation[0], kAttenuation[1], kAttenuation[2], kAttenuation[3]},
                                        kInnerCone,
                                        kOuterCone};
        // Exactly one list gets an entry; the other two stay empty and are passed on with a count
        // of 0.
        if (c.lightKind == 0)
            directional.push_back(d);
        else if (c.lightKind == 1)
            point.push_back(p);
        else
            spot.push_back(s);
        // The traversal only points into the three vectors, so they must not grow or go away
        // before fillLightBlock has read them.
        zorv::TraversalCache traversal;
        traversal.directionalLights.entries = directional.data();
        traversal.directionalLights.count = static_cast<uint32_t>(directional.size());
        traversal.pointLights.entries = point.data();
        traversal.pointLights.count = static_cast<uint32_t>(point.size());
        traversal.spotLights.entries = spot.data();
        traversal.spotLights.count = static_cast<uint32_t>(spot.size());
        // Sized for the whole constant buffer, not for the one light, because the buffer is
        // created with kLightBufferBytes and filled from here.
        std::vector<float> lightBlock(kLightBufferFloats, 0.0f);
        LightCounts const counts = fillLightBlock(traversal, lightBlock.data());

        zorv::BufferManager& buffers = store.getBufferManager();
        zorv::BufferRecord* vb = nullptr;
        zorv::BufferRecord* ib = nullptr;
        zorv::BufferRecord* lb = nullptr;
        bool const wide = c.indexType == ModelDrawCommand::kIndexType32;
        ASSERT_TRUE(buffers.createVertexBuffer({zorv::kVertexBuffer, zorv::kBufferUsageImmutable, sizeof vertices},
                                               vertices, vb, m_commands));
        ASSERT_TRUE(buffers.createIndexBuffer(
            {zorv::kIndexBuffer, zorv::kBufferUsageImmutable, wide ? uint32_t(sizeof indices32) : uint32_t(sizeof indices16)},
            wide ? static_cast<void const*>(indices32) : static_cast<void const*>(indices16), ib, m_commands));
        ASSERT_TRUE(buffers.createConstantBuffer({zorv::kConstantBuffer, zorv::kBufferUsageImmutable, kLightBufferBytes},
                                                 lightBlock.data(), lb, m_commands));
        // The work queued so far runs now, ahead of the clears and the draw.
        ASSERT_EQ(run(), zorv::kCommandDone);

        Framebuffer* target = store.getFramebufferManager().defaultFramebuffer();
        // The clears go straight to the context instead of through the queue, so they must stand
        // between the two run() calls. All cases share this target, and without the clears a case
        // would start from the previous one's pixels and depth.
        m_context->clearRenderTarget(m_context->getDefaultRenderTargetView(), clear);
        m_context->clearDepthStencil(m_context->getDefaultDepthStencilView(), 3, 1.0f, 0);

        // The light counts are part of the key, so they must be the ones fillLightBlock returned
        // for the block bound below. One directional light on an opaque material gives 0x2000 |
        // 0x02000000 = 0x02002000, and the full key is 0x0200200000000003.
        uint32_t material = (counts.directional << 13) | (counts.spot << 17) | (counts.point << 21);
        if (!c.transparent)
            material |= kOpaque;
        // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
        uint64_t const key = (static_cast<uint64_t>(material) << 32) | kFormat;
        ModelDrawCommand* command = table.create(key, store, *m_commands);
        ASSERT_NE(command, nullptr);
        ModelDrawCommand::Fields& f = command->fields();
        EXPECT_EQ(f.parameters, table.parameterBuffer());
        f.target = target;
        int32_t const viewport[4] = {0, 0, int32_t(kSize), int32_t(kSize)};
        memcpy(f.viewport, viewport, sizeof viewport);
        f.vertices = static_cast<Buffer*>(vb);
        // Six floats per vertex: 6 * 4 = 24 bytes.
        f.stride = 24;
        f.indices = static_cast<Buffer*>(ib);
        f.firstIndex = 0;
        f.indexCount = 6;
        f.indexType = c.indexType;
        f.lights = static_cast<Buffer*>(lb);
        // Layout in floats: camera position at 0 to 3, three 4 x 4 matrices at 4, 20 and 36,
        // material at 52 to 63.
        float* block = f.block;
        float const camPos[4] = {kCamera.x, kCamera.y, kCamera.z, 1};
        memcpy(block, camPos, 16);
        // Sets the diagonals only, for the first matrix floats 4, 9, 14 and 19. The rest of each
        // matrix has to be zero already.
        for (int m = 0; m < 3; ++m)
            for (int i = 0; i < 4; ++i)
                block[4 + m * 16 + i * 5] = 1.0f;
        Material const& mat = c.material;
        // Three rows of four, with opacity and shininess in the last place of the first and third
        // row.
        float const tail[12] = {mat.emissive[0], mat.emissive[1], mat.emissive[2], mat.opacity,
                                mat.diffuse[0],  mat.diffuse[1],  mat.diffuse[2],  1.0f,
                                mat.specular[0], mat.specular[1], mat.specular[2], mat.shininess};
        memcpy(block + 52, tail, sizeof tail);
        ASSERT_TRUE(queueCommand(*m_commands, CommandGroup::kFirst, command));
        ASSERT_EQ(run(), zorv::kCommandDone);

        zorvtest::Image const image = zorvd3dtest::backBufferImage(*m_context, kSize, kSize);
        // Stops here if the read-back has the wrong size, before pixels are indexed.
        ASSERT_EQ(image.pixels.size(), size_t(kSize * kSize * 4));
        int worst = 0;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x)
            {
                // The pixel's centre in clip coordinates; 8 is half of kSize. Pixel (0, 0) maps to
                // (-0.9375, 0.9375), since rows run downwards while y points up.
                Vec3 const w = {(x + 0.5f) / 8.0f - 1.0f, 1.0f - (y + 0.5f) / 8.0f, 0.5f};
                float lit[3];
                shade(c, w, lit);
                float expected[3];
                for (int i = 0; i < 3; ++i)
                {
                    // Clamped before blending, not after, or an overbright colour would weigh too
                    // much in the blend.
                    float const colour = saturate(lit[i]);
                    // Alpha blending over the clear colour for translucent
                    // materials.
                    expected[i] = c.dropped       ? clear[i]
                                  : c.transparent ? colour * mat.opacity + clear[i] * (1.0f - mat.opacity)
                                                  : colour;
                }
                uint8_t const* px = image.at(x, y);
                for (int i = 0; i < 3; ++i)
                {
                    // For the translucent case the lit colour is (0.9, 0.8, 0.7); half of it plus
                    // half of the blue clear colour is (0.45, 0.4, 0.85), so 115, 102 and 217 are
                    // wanted.
                    int const want = int(lroundf(expected[i] * 255.0f));
                    worst = std::max(worst, abs(int(px[i]) - want));
                    EXPECT_NEAR(int(px[i]), want, 2) << "pixel " << x << "," << y << " channel " << i;
                }
            }
        printf("  largest difference %d\n", worst);

        buffers.destroyVertexBuffer(vb, m_commands);
        buffers.destroyIndexBuffer(ib, m_commands);
        buffers.destroyConstantBuffer(lb, m_commands);
        table.shutdown(store, *m_commands);
        store.shutdown(*m_commands, m_frame);
        // Runs what the destroy and shutdown calls queued while store and table still exist.
        EXPECT_EQ(run(), zorv::kCommandDone);
    }
    EXPECT_EQ(m_records.usedBytes(), 0u);
}

// A mesh whose Phong variant did not compile, in its vertex or its pixel
// stage, is skipped: its command fails (status 1, not critical) with one
// report over all frames, and writes neither colour nor depth, so an
// emissive red quad drawn behind it afterwards covers the target.
TEST_F(D3d11ModelDrawTest, AVariantThatDidNotCompileIsSkipped)
{
    // Hides the namespace's Case inside this test.
    struct Case
    {
        char const* name;
        bool vertexBroken;
    };
    Case const cases[] = {{"vertex stage broken", true}, {"pixel stage broken", false}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        DataStore store(m_records);
        ASSERT_TRUE(store.init(0, *m_commands, m_frame));
        ModelPipelineTable table;
        ASSERT_TRUE(table.init(store, *m_commands));
        // Run separately so that a failure reported by the next run() can only come from the
        // broken program.
        ASSERT_EQ(run(), zorv::kCommandDone);

        // No light bits are set, so only the emissive colour matters.
        uint64_t const key = (static_cast<uint64_t>(kOpaque) << 32) | kFormat;
        WidgetProgram broken = modelPhongProgram();
        if (c.vertexBroken)
            broken.vertexSource = "float4 main() : SV_POSITION { return undeclared; }\n";
        else
            broken.pixelSource = "float4 main() : SV_TARGET { return undeclared; }\n";
        // Made outside the table, so the table's own pipeline for the same key stays intact. The
        // entry is returned even though the source is bad; the error appears only when the
        // commands run.
        PipelineStateEntry* failed = createModelPipeline(key, store, *m_commands, &broken);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(run(), zorv::kCommandFailed) << "the program command reports the compile error";

        // The failed mesh in front (depth 0.3), the red one behind (0.7).
        float const vertices[2][4][6] = {
            {{-1, -1, 0.3f, 0, 0, -1}, {-1, 1, 0.3f, 0, 0, -1}, {1, -1, 0.3f, 0, 0, -1}, {1, 1, 0.3f, 0, 0, -1}},
            {{-1, -1, 0.7f, 0, 0, -1}, {-1, 1, 0.7f, 0, 0, -1}, {1, -1, 0.7f, 0, 0, -1}, {1, 1, 0.7f, 0, 0, -1}}};
        uint16_t const indices[6] = {0, 1, 2, 2, 1, 3};
        std::vector<float> const lightBlock(kLightBufferFloats, 0.0f);
        zorv::BufferManager& buffers = store.getBufferManager();
        zorv::BufferRecord* vb[2] = {nullptr, nullptr};
        zorv::BufferRecord* ib = nullptr;
        zorv::BufferRecord* lb = nullptr;
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(buffers.createVertexBuffer(
                {zorv::kVertexBuffer, zorv::kBufferUsageImmutable, sizeof vertices[i]}, vertices[i], vb[i], m_commands));
        ASSERT_TRUE(buffers.createIndexBuffer({zorv::kIndexBuffer, zorv::kBufferUsageImmutable, sizeof indices},
                                              indices, ib, m_commands));
        ASSERT_TRUE(buffers.createConstantBuffer({zorv::kConstantBuffer, zorv::kBufferUsageImmutable, kLightBufferBytes},
                                                 lightBlock.data(), lb, m_commands));
        ASSERT_EQ(run(), zorv::kCommandDone);

        ModelDrawCommand::Fields fields;
        // Leaves every pointer that is not set below null and gives the matrices their zeros.
        memset(&fields, 0, sizeof fields);
        fields.target = store.getFramebufferManager().defaultFramebuffer();
        int32_t const viewport[4] = {0, 0, int32_t(kSize), int32_t(kSize)};
        memcpy(fields.viewport, viewport, sizeof viewport);
        fields.stride = 24;
        fields.indices = static_cast<Buffer*>(ib);
        fields.indexCount = 6;
        fields.lights = static_cast<Buffer*>(lb);
        fields.parameters = table.parameterBuffer();
        // Identity matrices; emissive red, opaque.
        for (int m = 0; m < 3; ++m)
            for (int i = 0; i < 4; ++i)
                fields.block[4 + m * 16 + i * 5] = 1.0f;
        // Same layout as in the first test: float 52 is emissive red and float 55 is opacity.
        fields.block[52] = 1.0f;
        fields.block[55] = 1.0f;

        // Spans all three frames, so a report repeated per frame would be counted.
        zorvtest::TraceCapture traces({&KLY_ZORV_ResourceError});
        std::string const skippedText = "[ModelDrawCommand::execute]: The mesh's program did not compile; mesh skipped.\n";
        for (int frame = 0; frame < 3; ++frame)
        {
            float const clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            m_context->clearRenderTarget(m_context->getDefaultRenderTargetView(), clear);
            m_context->clearDepthStencil(m_context->getDefaultDepthStencilView(), 3, 1.0f, 0);
            ModelDrawCommand::Fields front = fields;
            front.pipeline = failed;
            front.vertices = static_cast<Buffer*>(vb[0]);
            ModelDrawCommand* skipped = makeCommand<ModelDrawCommand>(*m_commands, "test", front);
            ASSERT_NE(skipped, nullptr);
            ModelDrawCommand* drawn = table.create(key, store, *m_commands);
            ASSERT_NE(drawn, nullptr);
            // Saved first because the assignment below overwrites all fields, including the
            // pipeline create() chose.
            PipelineStateEntry* good = drawn->fields().pipeline;
            drawn->fields() = fields;
            drawn->fields().pipeline = good;
            drawn->fields().vertices = static_cast<Buffer*>(vb[1]);
            // Queued before the red mesh: had it written its depth of 0.3, the red mesh at 0.7
            // would be hidden.
            ASSERT_TRUE(queueCommand(*m_commands, CommandGroup::kFirst, skipped));
            ASSERT_TRUE(queueCommand(*m_commands, CommandGroup::kFirst, drawn));
            // One failed command makes the whole run report failure, yet the red pixels checked
            // below show that the command after it still ran.
            EXPECT_EQ(run(), zorv::kCommandFailed);

            zorvtest::Image const image = zorvd3dtest::backBufferImage(*m_context, kSize, kSize);
            ASSERT_EQ(image.pixels.size(), size_t(kSize * kSize * 4));
            // Samples columns and rows 0, 5, 10 and 15, which include the four corners.
            for (uint32_t y = 0; y < kSize; y += 5)
                for (uint32_t x = 0; x < kSize; x += 5)
                {
                    uint8_t const* px = image.at(x, y);
                    EXPECT_EQ(px[0], 255) << "pixel " << x << "," << y;
                    EXPECT_EQ(px[1], 0) << "pixel " << x << "," << y;
                    EXPECT_EQ(px[2], 0) << "pixel " << x << "," << y;
                }
        }
        size_t reports = 0;
        for (auto const& t : traces.texts())
            reports += t.find(skippedText) != std::string::npos;
        EXPECT_EQ(reports, 1u);

        // The table does not know this pipeline, so it is released here; table.shutdown does not
        // cover it.
        store.releasePipelineStateObject(failed, *m_commands);
        for (zorv::BufferRecord* b : vb)
            buffers.destroyVertexBuffer(b, m_commands);
        buffers.destroyIndexBuffer(ib, m_commands);
        buffers.destroyConstantBuffer(lb, m_commands);
        table.shutdown(store, *m_commands);
        store.shutdown(*m_commands, m_frame);
        EXPECT_EQ(run(), zorv::kCommandDone);
        EXPECT_EQ(m_records.usedBytes(), 0u);
    }
}

} // namespace
