/*
 * Checks the parts of the model renderer that work on plain scene data: packing meshes into vertex
 * and index arrays, flattening a scene into the traversal cache, and computing shader keys, depth
 * keys and the composite matrix. The fixture owns one scene and one cache, both fed from a guarded
 * allocator that must be empty at the end. Tests build small scenes by hand or read the cube, then
 * call the renderer's static functions directly. Mesh data has to be released by the test itself,
 * while meshes go away with the scene.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "Qw3dWriter.h"
#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/ModelRenderer.h"
#include "zorv/QW3DReader.h"
#include "zorv/ZorvTrace.h"

using namespace zorv;
using namespace zorv::scenegraph;
using zorvtest::Qw3dWriter;

namespace {

class ModelRendererTest : public ::testing::Test
{
protected:
    void SetUp() override { scene = Scene::create(alloc, counters); }
    void TearDown() override
    {
        // The cache returns its entry arrays to the allocator, and destroying the scene frees its
        // objects with the mesh arrays allocated in mesh(). Both must happen before the blocks are
        // counted.
        cache.release(alloc);
        Scene::destroy(scene);
        EXPECT_EQ(alloc.liveBlocks(), 0u);
        EXPECT_EQ(alloc.guardErrors(), 0u);
    }

    // Builds a mesh whose numbers tell where they came from. Bits 0 to 5 of flags select
    // positions, normals, tangents, bitangents and the two sets of texture coordinates, and
    // element i of array a holds a * 1000 + i. So 1003 can only be normals[3]. The scene owns the
    // result.
    Mesh* mesh(uint32_t vertices, std::vector<uint32_t> indices, uint32_t flags)
    {
        Mesh* m = scene->create<Mesh>("");
        m->attributes = flags;
        m->vertexCount = vertices;
        float** arrays[6] = {&m->positions, &m->normals, &m->tangents, &m->bitangents, &m->texCoords0, &m->texCoords1};
        unsigned const widths[6] = {3, 3, 3, 3, 2, 2};
        for (unsigned a = 0; a < 6; ++a)
            if (flags & (1u << a))
            {
                *arrays[a] = static_cast<float*>(alloc.allocate(vertices * widths[a] * 4, "t", 0));
                for (uint32_t i = 0; i < vertices * widths[a]; ++i)
                    (*arrays[a])[i] = float(a * 1000 + i);
            }
        m->indexCount = static_cast<uint32_t>(indices.size());
        if (!indices.empty())
        {
            m->indices = static_cast<uint32_t*>(alloc.allocate(m->indexCount * 4, "t", 0));
            memcpy(m->indices, indices.data(), indices.size() * 4);
        }
        m->subMeshCount = 1;
        m->subMeshes = static_cast<SubMesh*>(alloc.allocate(sizeof(SubMesh), "t", 0));
        // A single sub-mesh spans the whole index list; tests overwrite it to try other ranges.
        m->subMeshes[0] = {0, m->indexCount};
        return m;
    }

    zorvtest::GuardedAllocator alloc;
    NameCounters counters;
    Scene* scene = nullptr;
    TraversalCache cache;
};

TEST_F(ModelRendererTest, StridesAndPixelSizes)
{
    // Four bytes per float: position and normal make 6 floats or 24 bytes, all six attributes 16
    // floats or 64, and position, normal and one texture coordinate pair 8 floats or 32.
    EXPECT_EQ(ModelRenderer::vertexStride(1 | 2), 24u);
    EXPECT_EQ(ModelRenderer::vertexStride(63), 64u);
    EXPECT_EQ(ModelRenderer::vertexStride(1 | 2 | 16), 32u);
    // Indexed by format number. The formats 0, 9, 10 and 16 yield 0.
    uint32_t const expected[17] = {0, 1, 2, 2, 3, 4, 2, 2, 1, 0, 0, 1, 2, 3, 4, 4, 0};
    for (uint32_t f = 0; f < 17; ++f)
        EXPECT_EQ(ModelRenderer::bytesPerPixel(f), expected[f]) << f;
}

TEST_F(ModelRendererTest, MeshDataInterleavesInLayoutOrder)
{
    Mesh* m = mesh(2, {0, 1, 1}, 1 | 2 | 4 | 8 | 16);
    MeshData d;
    ASSERT_TRUE(ModelRenderer::prepareMesh(*m, false, alloc, d));
    EXPECT_EQ(d.stride, 56u);
    EXPECT_EQ(d.indexSize, 2u);
    float const* v = static_cast<float const*>(d.vertices);
    // Vertex 1: position, normal, bitangent, tangent, texture coordinates.
    float const* v1 = v + 14;
    EXPECT_EQ(v1[0], 3.0f);      // positions[3]
    EXPECT_EQ(v1[3], 1003.0f);   // normals[3]
    EXPECT_EQ(v1[6], 3003.0f);   // bitangents[3]
    EXPECT_EQ(v1[9], 2003.0f);   // tangents[3]
    // Texture coordinates have two floats per vertex, so vertex 1 begins at element 2, not 3.
    EXPECT_EQ(v1[12], 4002.0f);  // texCoords0[2]
    EXPECT_EQ(static_cast<uint16_t const*>(d.indices)[2], 1);
    ModelRenderer::releaseMeshData(d, alloc);
}

TEST_F(ModelRendererTest, MeshesThatCannotBeDrawnGetNoData)
{
    MeshData d;
    EXPECT_FALSE(ModelRenderer::prepareMesh(*mesh(3, {0, 1, 2}, 1 | 2 | 4), true, alloc, d)); // tangents only
    EXPECT_FALSE(ModelRenderer::prepareMesh(*mesh(3, {0, 1, 2}, 1), true, alloc, d));         // no normals
    EXPECT_FALSE(ModelRenderer::prepareMesh(*mesh(3, {0, 1, 3}, 1 | 2), true, alloc, d));     // index past
    Mesh* ranged = mesh(3, {0, 1, 2}, 1 | 2);
    ranged->subMeshes[0] = {2, 2};
    EXPECT_FALSE(ModelRenderer::prepareMesh(*ranged, true, alloc, d)); // range past the indices
    Mesh* ranged2 = mesh(3, {0, 1, 2}, 1 | 2);
    // In 32 bits, 0xFFFFFFFF plus 2 wraps round to 1, which is below the index count of 3. A check
    // on the plain sum would let this range through.
    ranged2->subMeshes[0] = {0xFFFFFFFFu, 2};
    EXPECT_FALSE(ModelRenderer::prepareMesh(*ranged2, true, alloc, d));
    // One MeshData serves all the refused calls, and none of them may leave an array in it.
    EXPECT_EQ(d.vertices, nullptr);
}

struct IndexCase
{
    uint32_t vertices;
    uint32_t indexCount;
    // Placed in the second index while the others stay 0, so this value alone decides the width.
    uint32_t largest;
    bool allow32;
    bool ok;
    uint32_t size;
};

TEST_F(ModelRendererTest, IndexWidthFollowsTheLargestIndex)
{
    // The limit lies between 65535, which still fits 16 bits, and 65536, which does not. Where the
    // largest index is at that limit, the vertex count is one more, so that the index is in range
    // and only its width is tested.
    IndexCase const cases[] = {
        {3, 65534, 2, false, true, 2},
        {3, 65535, 2, false, true, 2},      // many indices, all small: still 16-bit
        {100000, 3, 70000, false, false, 0}, // 70,000 needs 32 bits
        {100000, 3, 70000, true, true, 4},
        {65536, 3, 65535, false, true, 2},
        {65537, 3, 65536, false, false, 0},
    };
    for (IndexCase const& c : cases)
    {
        std::vector<uint32_t> indices(c.indexCount, 0);
        indices[1] = c.largest;
        Mesh* m = mesh(c.vertices, indices, 1 | 2);
        MeshData d;
        EXPECT_EQ(ModelRenderer::prepareMesh(*m, c.allow32, alloc, d), c.ok) << c.largest;
        EXPECT_EQ(d.indexSize, c.size);
        if (c.ok && c.size == 4)
        {
            EXPECT_EQ(static_cast<uint32_t const*>(d.indices)[1], 70000u);
        }
        // Also called after a refused mesh, so releasing data that holds no arrays has to work.
        ModelRenderer::releaseMeshData(d, alloc);
        scene->removeObject(m);
    }
}

TEST_F(ModelRendererTest, CameraLooksAlongItsNodesX)
{
    Node* root = scene->create<Node>("root");
    Node* n = scene->create<Node>("n");
    root->addChild(alloc, n);
    n->translation = Vec3{1, 2, 3};
    Camera* cam = scene->create<Camera>("c");
    cam->fieldOfView = 30;
    n->object = cam;
    scene->setRoot(root);
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    ASSERT_EQ(cache.cameras.count, 1u);
    CameraEntry const& e = cache.cameras.entries[0];
    // Three triples: position, direction and up. The node is moved but not turned, so the camera
    // looks along +X with +Y up.
    float const want[9] = {1, 2, 3, 1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FLOAT_EQ(e.position[i], want[i]);
        EXPECT_FLOAT_EQ(e.direction[i], want[3 + i]);
        EXPECT_FLOAT_EQ(e.up[i], want[6 + i]);
    }
    EXPECT_FLOAT_EQ(e.fieldOfView, 30);
    // The far plane is not set above, so this is a default.
    EXPECT_FLOAT_EQ(e.farPlane, 50);
}

TEST_F(ModelRendererTest, LightsByTypeAndTheirRadiance)
{
    Node* root = scene->create<Node>("root");
    scene->setRoot(root);
    // Types 1, 2 and 3 are directional, point and spot lights. Types 0 and 9 must end up in no
    // list. The loop index becomes the x position, which identifies each light below.
    uint32_t const types[5] = {1, 2, 3, 0, 9};
    for (int i = 0; i < 5; ++i)
    {
        Node* n = scene->create<Node>("");
        Light* l = scene->create<Light>("");
        l->lightType = types[i];
        l->colour[0] = 0.5f;
        l->colour[1] = 1;
        l->colour[3] = 2;
        n->object = l;
        n->translation = Vec3{float(i), 0, 0};
        root->addChild(alloc, n);
    }
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    ASSERT_EQ(cache.directionalLights.count, 1u);
    ASSERT_EQ(cache.pointLights.count, 1u);
    ASSERT_EQ(cache.spotLights.count, 1u);
    // Radiance is the colour times its fourth component: 0.5 * 2 = 1 and 1 * 2 = 2.
    EXPECT_FLOAT_EQ(cache.directionalLights.entries[0].radiance[0], 1);
    EXPECT_FLOAT_EQ(cache.directionalLights.entries[0].radiance[1], 2);
    // An unturned directional light shines down the Y axis.
    EXPECT_FLOAT_EQ(cache.directionalLights.entries[0].direction[1], -1);
    EXPECT_FLOAT_EQ(cache.pointLights.entries[0].position[0], 1);
    EXPECT_FLOAT_EQ(cache.pointLights.entries[0].attenuation[0], 1);
    EXPECT_FLOAT_EQ(cache.spotLights.entries[0].position[0], 2);
}

TEST_F(ModelRendererTest, SubMeshEntriesOfTheCube)
{
    kly::utils::io::Memory stream(kly::container::String("cube"));
    stream.open();
    std::vector<uint8_t> bytes = Qw3dWriter::cube();
    stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
    ASSERT_EQ(QW3DReader::read(stream, *scene, nullptr), kly::utils::io::Success);
    Mesh* m = static_cast<Mesh*>(scene->findObject(KindMesh, "CubeMesh"));
    // These pointers are compared and not followed, so small constants will do. The cache is a
    // local object, which is why the user data is set back to null once the traversal has run.
    MeshCache mc = {m->attributes, reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20), 2};
    m->setUserData(&mc);
    scenegraph::Texture* t = static_cast<scenegraph::Texture*>(scene->findObject(KindTexture, "Checker"));
    t->setUserData(reinterpret_cast<void*>(0x30));
    // A vertical mode other than 0 and 1 reaches the entry as it is.
    t->wrapT = 2;
    Matrix4 widget = Matrix4::translation(10, 0, 0);
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, widget, alloc, cache));
    m->setUserData(nullptr);
    t->setUserData(nullptr);
    ASSERT_EQ(cache.subMeshes.count, 1u);
    SubMeshEntry const& e = cache.subMeshes.entries[0];
    EXPECT_EQ(e.vertexBuffer, reinterpret_cast<void*>(0x10));
    EXPECT_EQ(e.indexCount, 36u);
    // The cube reaches from -1 to 1 in x, and the widget's shift by 10 makes that 9 to 11.
    EXPECT_FLOAT_EQ(e.boundsMin[0], 9);
    EXPECT_FLOAT_EQ(e.boundsMax[0], 11);
    EXPECT_FLOAT_EQ(e.diffuse[0], 1);
    EXPECT_NEAR(e.specular[0], 128 / 255.0f, 1e-6);
    EXPECT_FLOAT_EQ(e.specular[3], 20);
    EXPECT_EQ(e.textures[SubMeshEntry::Diffuse].handle, reinterpret_cast<void*>(0x30));
    EXPECT_EQ(e.textures[SubMeshEntry::Diffuse].wrapS, 1u);
    EXPECT_EQ(e.textures[SubMeshEntry::Diffuse].wrapT, 2u);
    EXPECT_EQ(e.textures[SubMeshEntry::LightMap].handle, nullptr);
    EXPECT_FLOAT_EQ(e.opacity, 1);
    uint64_t key = ModelRenderer::shaderKey(e, 1, 1, 0);
    // The low half is the vertex layout: 1 + 2 + 16 for position, normal and texture coordinates.
    EXPECT_EQ(key & 0xFFFFFFFFu, 19u);
    EXPECT_EQ(key >> 32, (1u << 1) | (1u << 13) | (1u << 21) | (1u << 25));
    EXPECT_EQ(cache.cameras.count, 1u);
    EXPECT_EQ(cache.directionalLights.count, 1u);
    EXPECT_EQ(cache.pointLights.count, 1u);
}

TEST_F(ModelRendererTest, InstancesWithoutMeshCacheAreSkipped)
{
    zorvtest::TraceCapture capture({&KLY_ZORV_Warning});
    Node* root = scene->create<Node>("root");
    scene->setRoot(root);
    Mesh* m = mesh(3, {0, 1, 2}, 1 | 2 | 4);
    MeshInstance* mi = scene->create<MeshInstance>("mi");
    mi->setMesh(alloc, m);
    root->object = mi;
    // A mesh without user data has no buffers to draw from. The instance is counted in skipped and
    // traced, and the traversal still succeeds.
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    EXPECT_EQ(cache.subMeshes.count, 0u);
    EXPECT_EQ(cache.skipped, 1u);
    EXPECT_TRUE(capture.has(KLY_ZORV_Warning.getId(), 2, "Skipping scene object."));
}

TEST_F(ModelRendererTest, OpacityAndShaderKeyBits)
{
    // The results match 1 minus the colour scaled by its fourth component, so 1 * 0.5 leaves 0.5.
    EXPECT_FLOAT_EQ(ModelRenderer::opacity(Color{0, 0, 0, 0}), 1);
    EXPECT_FLOAT_EQ(ModelRenderer::opacity(Color{1, 1, 1, 1}), 0);
    EXPECT_NEAR(ModelRenderer::opacity(Color{1, 1, 1, 0.5f}), 0.5f, 1e-6);
    SubMeshEntry e;
    memset(&e, 0, sizeof e);
    e.layout = 1 | 2 | 4 | 8 | 16;
    e.opacity = 1;
    // The count 9 is held to 7 in the field at bit 21. Bit 25 marks an entry with opacity 1 and no
    // opacity mask.
    EXPECT_EQ(ModelRenderer::shaderKey(e, 0, 9, 0) >> 32, (7u << 21) | (1u << 25));
    e.textures[SubMeshEntry::OpacityMask].handle = &e;
    e.textures[SubMeshEntry::NormalMap].handle = &e;
    // The mask sets bit 3 and clears bit 25 although the opacity is still 1. The normal map sets
    // bit 5, and the last count goes to bit 17.
    EXPECT_EQ(ModelRenderer::shaderKey(e, 0, 0, 3) >> 32, (1u << 3) | (1u << 5) | (3u << 17));
    e.layout = 1 | 2 | 4;
    e.textures[SubMeshEntry::OpacityMask].handle = nullptr;
    e.opacity = 0.99f;
    // The normal map is still set, but without bitangents in the layout it gives no bit. An
    // opacity of 0.99 is enough to lose bit 25.
    EXPECT_EQ(ModelRenderer::shaderKey(e, 0, 0, 0) >> 32, 0u);
}

TEST_F(ModelRendererTest, DepthKeys)
{
    SubMeshEntry e;
    memset(&e, 0, sizeof e);
    float const mins[3] = {-1, -1, -10}, maxs[3] = {1, 1, -6};
    memcpy(e.boundsMin, mins, sizeof mins);
    memcpy(e.boundsMax, maxs, sizeof maxs);
    Matrix4 view = Matrix4::identity();
    // The view looks down -Z, and the nearest face of the box is 6 away: (6 - 1) / (11 - 1) = 0.5.
    // The centre, at 8, would give 0.7 instead.
    EXPECT_EQ(ModelRenderer::depthKey(e, view, 1, 11), static_cast<uint16_t>(0.5f * 65535));
    // Depth 6 lies beyond the far plane at 5 and is held to the largest key; in front of the near
    // plane at 7 it is held to 0.
    EXPECT_EQ(ModelRenderer::depthKey(e, view, 1, 5), 65535);
    EXPECT_EQ(ModelRenderer::depthKey(e, view, 7, 100), 0);
    // Equal or swapped planes leave no range to divide by, and the key is 0.
    EXPECT_EQ(ModelRenderer::depthKey(e, view, 5, 5), 0);
    EXPECT_EQ(ModelRenderer::depthKey(e, view, 5, 1), 0);
}

TEST_F(ModelRendererTest, CompositeMatrixMapsTheUnitSquare)
{
    Matrix4 m = ModelRenderer::compositeMatrix(Matrix4::translation(100, 0, 0), 10, 20, 0, 64, 32);
    float out[3];
    m.transformPoint(1, 1, 0, out);
    // The corner 1, 1 is scaled to 64, 32, moved by 10, 20 and then by the outer 100: 100 + 10 +
    // 64 = 174 and 20 + 32 = 52.
    EXPECT_FLOAT_EQ(out[0], 174);
    EXPECT_FLOAT_EQ(out[1], 52);
}

TEST_F(ModelRendererTest, SharedSubTreesAndDeepChainsStayBounded)
{
    // Ten levels of two links to one node: 2^10 paths.
    Node* top = scene->create<Node>("");
    scene->setRoot(top);
    Node* level = top;
    for (int i = 0; i < 10; ++i)
    {
        Node* next = scene->create<Node>("");
        level->addChild(alloc, next);
        level->addChild(alloc, next);
        level = next;
    }
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    // Nodes are visited once per path: 1 + 2 + 4 up to 1024 makes 2047.
    EXPECT_EQ(cache.visits, 2047u);
    cache.release(alloc);
    // A chain longer than the walk descends.
    for (unsigned i = 0; i < Node::kMaxDepth + 10; ++i)
    {
        Node* next = scene->create<Node>("");
        level->addChild(alloc, next);
        level = next;
    }
    ASSERT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    EXPECT_LE(cache.visits, TraversalCache::kMaxVisits);
}

} // namespace
