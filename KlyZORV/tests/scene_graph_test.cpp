/*
 * Tests the scene graph by building small scenes on a guarded allocator and checking what can be
 * read back from them. The tests go through naming, iteration, failed creation, removal, cycle
 * cutting, key interpolation and animation, then check the conversion, local and normal matrices.
 * The matrix tests compare the library's result with values worked out separately, by hand or step
 * by step on a point. Tests that use the fixture's scene leave its objects to teardown, which
 * destroys the scene and then looks for leaked blocks.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/Scene.h"

using namespace zorv;
using namespace zorv::scenegraph;

namespace {

class SceneGraphTest : public ::testing::Test
{
protected:
    void SetUp() override { scene = Scene::create(alloc, counters); }
    void TearDown() override
    {
        // The scene still holds its blocks until this call, so the two allocator checks mean
        // something only after it.
        Scene::destroy(scene);
        EXPECT_EQ(alloc.liveBlocks(), 0u);
        EXPECT_EQ(alloc.guardErrors(), 0u);
    }
    zorvtest::GuardedAllocator alloc;
    NameCounters counters;
    Scene* scene = nullptr;
};

TEST_F(SceneGraphTest, EmptyAndTakenNamesAreGenerated)
{
    // Counters are indexed by kind minus one. Starting at 41 shows where the numbers come from:
    // the empty name takes 41, the null name 42, "Main" uses none, and the second "Main" falls
    // back to 43.
    counters.next[KindCamera - 1].store(41);
    Camera* a = scene->create<Camera>("");
    Camera* b = scene->create<Camera>(nullptr);
    Camera* named = scene->create<Camera>("Main");
    Camera* same = scene->create<Camera>("Main");
    ASSERT_TRUE(a && b && named && same);
    EXPECT_STREQ(a->name(), "Camera_41");
    EXPECT_STREQ(b->name(), "Camera_42");
    EXPECT_STREQ(named->name(), "Main");
    EXPECT_STREQ(same->name(), "Camera_43");
    EXPECT_EQ(scene->findObject(KindCamera, "Main"), named);
    // A name of another kind's table is free.
    EXPECT_STREQ(scene->create<Light>("Main")->name(), "Main");
    EXPECT_STREQ(scene->create<Node>("")->name(), "Node_0");
}

TEST_F(SceneGraphTest, AGeneratedNameAlreadyTakenMovesToTheNextNumber)
{
    // The camera-style counter for meshes is still 0 here, so the next generated name would be
    // this very one and has to be skipped.
    scene->create<Mesh>("Mesh_0");
    Mesh* m = scene->create<Mesh>("");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name(), "Mesh_1");
}

TEST_F(SceneGraphTest, CountersBelongToTheirOwner)
{
    NameCounters other;
    Scene* second = Scene::create(alloc, other);
    scene->create<Camera>("");
    EXPECT_STREQ(second->create<Camera>("")->name(), "Camera_0");
    // Teardown destroys just the fixture's scene, so this one has to go here or its blocks would
    // fail the leak check.
    Scene::destroy(second);
}

TEST_F(SceneGraphTest, ObjectsIterateInTableThenCreationOrder)
{
    // The kinds are interleaved on purpose: c2 is made after m1 yet is visited before it, while c1
    // and c2 keep their own order.
    scene->create<Node>("n1");
    scene->create<Camera>("c1");
    scene->create<Material>("m1");
    scene->create<Camera>("c2");
    scene->create<Animation>("a1");
    std::string order;
    scene->forEachObject([&](SceneObject* o) { order += std::string(o->name()) + " "; });
    EXPECT_EQ(order, "c1 c2 m1 n1 a1 ");
}

TEST_F(SceneGraphTest, FailedCreationLeavesNothing)
{
    // With 0 the next creation fails, and -1 switches failures off again. The table must not keep
    // an entry for the object that could not be made.
    alloc.failAfter(0);
    EXPECT_EQ(scene->create<Camera>("x"), nullptr);
    alloc.failAfter(-1);
    EXPECT_EQ(scene->table(KindCamera).count(), 0u);
    zorvtest::GuardedAllocator poor;
    // Here the allocator gives out partway through building a scene, so whatever was obtained
    // before that has to be handed back.
    poor.failAfter(3);
    NameCounters c;
    EXPECT_EQ(Scene::create(poor, c), nullptr);
    EXPECT_EQ(poor.liveBlocks(), 0u);
}

TEST_F(SceneGraphTest, RemovingObjectsReleasesWhatTheyOwn)
{
    Texture* t = scene->create<Texture>("t");
    // A cube map takes six file names, so index 5 is the last valid one and 6 gives null.
    char const* names[6] = {"a", "b", "c", "d", "e", "f"};
    ASSERT_TRUE(t->init(alloc, names, Texture::CubeMap, true, false));
    EXPECT_STREQ(t->fileName(5), "f");
    EXPECT_EQ(t->fileName(6), nullptr);
    Animation* a = scene->create<Animation>("a");
    ASSERT_NE(a->addTrack(alloc, 1, 3), nullptr);
    // A track needs at least one key; asking for none yields null instead of an empty track.
    EXPECT_EQ(a->addTrack(alloc, 1, 0), nullptr);
    Node* n = scene->create<Node>("n");
    Node* c = scene->create<Node>("c");
    ASSERT_TRUE(n->addChild(alloc, c));
    EXPECT_FALSE(n->addChild(alloc, nullptr));
    // The track and the file names are released along with their owners. The proof is partly in
    // teardown, where any block left behind is counted. The two linked nodes stay and go with the
    // scene.
    scene->removeObject(a);
    scene->removeObject(t);
    EXPECT_EQ(scene->findObject(KindTexture, "t"), nullptr);
}

// Callback for cutCycles. The user pointer is the vector given to that call, and each cut is
// stored as "parent>child" so the test can check the order of cuts too.
void recordCut(void* user, Node const* parent, Node const* child)
{
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(parent->name()) + ">" + child->name());
}

TEST_F(SceneGraphTest, CutCyclesRemovesOnlyLinksBackToThePath)
{
    Node* a = scene->create<Node>("a");
    Node* b = scene->create<Node>("b");
    Node* c = scene->create<Node>("c");
    Node* d = scene->create<Node>("d");
    ASSERT_TRUE(a->addChild(alloc, b));
    ASSERT_TRUE(b->addChild(alloc, c));
    ASSERT_TRUE(c->addChild(alloc, a)); // back to the root
    ASSERT_TRUE(c->addChild(alloc, d));
    ASSERT_TRUE(c->addChild(alloc, c)); // to itself
    ASSERT_TRUE(a->addChild(alloc, c)); // a shared child (two parents) is no cycle
    ASSERT_TRUE(d->addChild(alloc, b)); // back up through the shared child
    EXPECT_FALSE(a->addChild(alloc, nullptr));
    std::vector<std::string> cuts;
    bool ok = false;
    // Depth first from a the path is a, b, c. The link c>a leads back to the path and is cut; d is
    // entered next and its link to b is cut; then c>c goes. The link a>c stays, since c is not
    // above a on the path.
    EXPECT_EQ(scene->cutCycles(&recordCut, &cuts, ok), 3u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cuts, (std::vector<std::string>{"c>a", "d>b", "c>c"}));
    ASSERT_EQ(a->childCount(), 2u);
    EXPECT_EQ(a->child(0), b);
    EXPECT_EQ(a->child(1), c);
    // Cutting closes the gaps: d was the second of three children of c and is now child 0.
    ASSERT_EQ(c->childCount(), 1u);
    EXPECT_EQ(c->child(0), d);
    EXPECT_EQ(d->childCount(), 0u);
    // A second pass finds nothing more.
    EXPECT_EQ(scene->cutCycles(nullptr, nullptr, ok), 0u);
}

TEST_F(SceneGraphTest, MeshInstanceSlotsFollowTheMesh)
{
    Mesh* m = scene->create<Mesh>("m");
    // The count alone is set, with no sub meshes behind it. That is enough for setMesh to size the
    // slots, but it must be back at 0 before teardown.
    m->subMeshCount = 3;
    MeshInstance* mi = scene->create<MeshInstance>("mi");
    Material* mat = scene->create<Material>("mat");
    ASSERT_TRUE(mi->setMesh(alloc, m));
    EXPECT_EQ(mi->materialCount(), 3u);
    mi->setMaterial(2, mat);
    // Three slots make 0 to 2 valid. A write past the end is dropped, and the matching read gives
    // null.
    mi->setMaterial(3, mat);
    EXPECT_EQ(mi->material(2), mat);
    EXPECT_EQ(mi->material(3), nullptr);
    m->subMeshCount = 0; // nothing owned by the mesh
}

struct InterpolationCase
{
    // Runs parallel to values: key i is the pair times[i], values[i].
    std::vector<uint32_t> times;
    std::vector<float> values;
    uint32_t t;
    float expected;
};

TEST_F(SceneGraphTest, InterpolationTable)
{
    // Between two keys the value is linear: at 30, between 20 and 40, it is 3 + (30 - 20) / (40 -
    // 20) * (7 - 3) = 5. With the doubled key at 20, time 30 starts from the later value: 9 + 0.5
    // * (11 - 9) = 10.
    InterpolationCase const cases[] = {
        {{10, 20, 40}, {1, 3, 7}, 0, 1},      // before the first key
        {{10, 20, 40}, {1, 3, 7}, 10, 1},     // on the first key
        {{10, 20, 40}, {1, 3, 7}, 20, 3},     // on a middle key
        {{10, 20, 40}, {1, 3, 7}, 30, 5},     // between
        {{10, 20, 40}, {1, 3, 7}, 15, 2},     // between
        {{10, 20, 40}, {1, 3, 7}, 99, 7},     // after the last key
        {{10, 20, 20, 40}, {1, 3, 9, 11}, 20, 9},  // equal times: the later key
        {{10, 20, 20, 40}, {1, 3, 9, 11}, 30, 10},
        {{40, 20, 10}, {1, 2, 3}, 30, 1},     // descending: at or before the first key
        {{40, 20, 10}, {1, 2, 3}, 50, 3},     // past the first: the last key's value
        {{50, 10, 90, 20, 100}, {1, 2, 3, 4, 5}, 60, 0}, // disordered: some key's value
        {{5}, {8}, 100, 8},
    };
    for (InterpolationCase const& c : cases)
    {
        // The track borrows the case's vectors without copying; the casts are there because its
        // pointers are not const.
        AnimationTrack track{1, static_cast<uint32_t>(c.times.size()), const_cast<uint32_t*>(c.times.data()),
                             const_cast<float*>(c.values.data())};
        float v = interpolate(track, c.t);
        // Five keys mark the disordered row, whose expected value is not used. Another row with
        // five keys would get this looser check as well.
        if (c.times.size() == 5)
            EXPECT_TRUE(v >= 1 && v <= 5) << v;
        else
            EXPECT_FLOAT_EQ(v, c.expected) << "t=" << c.t;
    }
    // With no keys the result is 0, and the null arrays must not be read.
    AnimationTrack none{1, 0, nullptr, nullptr};
    EXPECT_EQ(interpolate(none, 3), 0.0f);
}

TEST_F(SceneGraphTest, AnimationsWriteTheirTargetsByTrackType)
{
    Node* n = scene->create<Node>("n");
    Material* m = scene->create<Material>("m");
    Light* l = scene->create<Light>("l");
    Camera* cam = scene->create<Camera>("cam");
    // Adds a track with a single key at time 0, so applying at time 10 is past the last key and
    // gives exactly this value. The new track is used unchecked.
    auto track = [&](Animation* a, uint32_t type, float value) {
        AnimationTrack* t = a->addTrack(alloc, type, 1);
        t->times[0] = 0;
        t->values[0] = value;
    };
    Animation* an = scene->create<Animation>("an");
    an->setTarget(n);
    // Rotation tracks hold degrees while the node stores radians, so 180 becomes 3.1415927. Types
    // 6 and 7 land unchanged in scaling.z and translation.x.
    track(an, 2, 180);
    track(an, 6, 4);
    track(an, 7, -2);
    track(an, 30, 99); // a material type on a node: ignored
    Animation* am = scene->create<Animation>("am");
    am->setTarget(m);
    track(am, 13, 0.25f);
    track(am, 29, 0.5f);
    track(am, 30, 12);
    Animation* al = scene->create<Animation>("al");
    al->setTarget(l);
    track(al, 34, 3);
    track(al, 36, 0.7f);
    Animation* ac = scene->create<Animation>("ac");
    ac->setTarget(cam);
    // The camera's field of view is expected to be pi / 4 afterwards, so the 5 must not reach it.
    track(ac, 1, 5);
    // Having no target, this animation must be passed over when the others are applied.
    scene->create<Animation>("untargeted");
    scene->applyAnimations(10);
    EXPECT_FLOAT_EQ(n->rotation.y, 3.1415927f);
    EXPECT_FLOAT_EQ(n->scaling.z, 4);
    EXPECT_FLOAT_EQ(n->translation.x, -2);
    EXPECT_FLOAT_EQ(n->rotation.x, 0);
    EXPECT_FLOAT_EQ(m->diffuse.a, 0.25f);
    EXPECT_FLOAT_EQ(m->transparency.a, 0.5f);
    EXPECT_FLOAT_EQ(m->shininess, 12);
    EXPECT_FLOAT_EQ(l->colour[3], 3);
    EXPECT_FLOAT_EQ(l->outerCone, 0.7f);
    EXPECT_FLOAT_EQ(cam->fieldOfView, 0.7853982f);
}

// Entry a[i] chooses what goes to out[i]: 0 to 2 take x, y or z as it is, 3 to 5 take the same
// component negated. So {0, 2, 4} turns (1, 2, 3) into x, z, -y = (1, 3, -2).
struct AxisCase
{
    uint8_t a[3];
    float in[3];
    float out[3];
};

TEST_F(SceneGraphTest, CoordinateConversion)
{
    AxisCase const cases[] = {
        {{0, 1, 2}, {1, 2, 3}, {1, 2, 3}},
        {{0, 2, 4}, {1, 2, 3}, {1, 3, -2}},
        {{3, 4, 5}, {1, 2, 3}, {-1, -2, -3}},
        {{1, 2, 0}, {1, 2, 3}, {2, 3, 1}},
    };
    for (AxisCase const& c : cases)
    {
        scene->setCoordinateSystem(c.a[0], c.a[1], c.a[2]);
        float out[3];
        scene->conversionMatrix().transformPoint(c.in[0], c.in[1], c.in[2], out);
        for (int i = 0; i < 3; ++i)
            EXPECT_FLOAT_EQ(out[i], c.out[i]) << int(c.a[0]) << int(c.a[1]) << int(c.a[2]);
    }
}

// An independent transform of a point: the factors applied one after the
// other to the vector, right to left.
void applyEuler(float const r[3], float p[3])
{
    float x = p[0], y = p[1], z = p[2];
    // Rx
    float y1 = y * cosf(r[0]) - z * sinf(r[0]), z1 = y * sinf(r[0]) + z * cosf(r[0]);
    // Both new values are computed from the old y and z before either is overwritten; the later
    // rotations do the same.
    y = y1;
    z = z1;
    // Ry
    float x2 = x * cosf(r[1]) + z * sinf(r[1]), z2 = -x * sinf(r[1]) + z * cosf(r[1]);
    x = x2;
    z = z2;
    // Rz
    float x3 = x * cosf(r[2]) - y * sinf(r[2]), y3 = x * sinf(r[2]) + y * cosf(r[2]);
    p[0] = x3;
    p[1] = y3;
    p[2] = z;
}

// Undoes applyEuler by taking the rotations in the opposite order, z then y then x, each with the
// sign of its sines flipped. With r = (0, 0, pi / 2), applyEuler moves (1, 0, 0) to (0, 1, 0) and
// this moves it back.
void applyEulerInverse(float const r[3], float p[3])
{
    float x = p[0], y = p[1], z = p[2];
    float x3 = x * cosf(r[2]) + y * sinf(r[2]), y3 = -x * sinf(r[2]) + y * cosf(r[2]);
    x = x3;
    y = y3;
    float x2 = x * cosf(r[1]) - z * sinf(r[1]), z2 = x * sinf(r[1]) + z * cosf(r[1]);
    x = x2;
    z = z2;
    float y1 = y * cosf(r[0]) + z * sinf(r[0]), z1 = -y * sinf(r[0]) + z * cosf(r[0]);
    p[0] = x;
    p[1] = y1;
    p[2] = z1;
}

void add(float p[3], Vec3 const& v, float sign)
{
    p[0] += sign * v.x;
    p[1] += sign * v.y;
    p[2] += sign * v.z;
}

// N^T L, identity when N is the transposed inverse of L.
Matrix4 transposedProduct(Node const& n)
{
    // With N the transposed inverse of L, transposing N gives the inverse of L itself, which is
    // why the product should be the identity.
    Matrix4 normal = n.normalTransform(), t;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            t.at(r, c) = normal.at(c, r);
    return t * n.localTransform();
}

TEST_F(SceneGraphTest, NodeTransformAgainstStepByStepApplication)
{
    // The fixed seed makes the rounds repeatable from run to run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-2, 2);
    for (int round = 0; round < 50; ++round)
    {
        Node n;
        Vec3* v[9] = {&n.translation,   &n.rotation,     &n.scaling,       &n.preRotation, &n.postRotation,
                      &n.rotationOffset, &n.rotationPivot, &n.scalingOffset, &n.scalingPivot};
        for (Vec3* x : v)
            *x = Vec3{d(rng), d(rng), d(rng)};
        float p[3] = {d(rng), d(rng), d(rng)};
        float q[3] = {p[0], p[1], p[2]};
        // These steps are the factors of the local transform from the innermost outwards: scaling
        // about its pivot, scaling offset, then inverse post-rotation, rotation and pre-rotation
        // about the rotation pivot, then rotation offset and translation. Swapping any two that do
        // not commute changes the point.
        add(q, n.scalingPivot, -1);
        q[0] *= n.scaling.x;
        q[1] *= n.scaling.y;
        q[2] *= n.scaling.z;
        add(q, n.scalingPivot, 1);
        add(q, n.scalingOffset, 1);
        add(q, n.rotationPivot, -1);
        float post[3] = {n.postRotation.x, n.postRotation.y, n.postRotation.z};
        float rot[3] = {n.rotation.x, n.rotation.y, n.rotation.z};
        float pre[3] = {n.preRotation.x, n.preRotation.y, n.preRotation.z};
        applyEulerInverse(post, q);
        applyEuler(rot, q);
        applyEuler(pre, q);
        add(q, n.rotationPivot, 1);
        add(q, n.rotationOffset, 1);
        add(q, n.translation, 1);
        float out[3];
        n.localTransform().transformPoint(p[0], p[1], p[2], out);
        // The tolerance grows with the coordinate, as float error does: for a value of 9 it is
        // 0.01.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(out[i], q[i], 1e-3f * (1 + fabsf(q[i])));
        // The normal transform is the transposed inverse.
        Matrix4 product = transposedProduct(n);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(product.at(r, c), r == c ? 1.0f : 0.0f, 2e-3f);
    }
}

TEST_F(SceneGraphTest, IdentityNodeAndZeroScaling)
{
    Node n;
    Matrix4 l = n.localTransform(), t = n.normalTransform();
    for (int i = 0; i < 16; ++i)
    {
        EXPECT_FLOAT_EQ(l.m[i], Matrix4::identity().m[i]);
        EXPECT_FLOAT_EQ(t.m[i], Matrix4::identity().m[i]);
    }
    // A scaling of 0 has no inverse. The normal transform is expected to hold 0 there rather than
    // a NaN, while the y axis still gets 1 / 2 = 0.5.
    n.scaling = Vec3{0, 2, 1};
    Matrix4 z = n.normalTransform();
    for (float f : z.m)
        EXPECT_FALSE(isnan(f));
    EXPECT_EQ(z.at(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(z.at(1, 1), 0.5f);
}

} // namespace
