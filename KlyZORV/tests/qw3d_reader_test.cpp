/*
 * Feeds QW3D files, built in memory by a chunk writer, to the reader and checks the scene, the
 * result code and the messages that come out. Reading has two stages: the records fill the scene's
 * tables, then ids are resolved into pointers and the root is looked up, so a file that fails in
 * the first stage keeps its earlier objects but has no root. The fixture gives each read a new
 * scene on a counting allocator, which must be empty at the end. Later tests use cut files,
 * oversized counts, wrong references, failing allocations and heavily shared node graphs.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "Qw3dWriter.h"
#include "ZorvTestAllocator.h"
#include "container/KlyString.h"
#include "io/KlyMemoryStream.h"
#include "zorv/ModelRenderer.h"
#include "zorv/QW3DReader.h"

using namespace zorv;
using namespace zorv::scenegraph;
namespace io = kly::utils::io;
using zorvtest::Qw3dWriter;

namespace {

// One call of the report callback. The tests find progress text at level 0 and refusals, failures
// and dropped links at level 2.
struct Message
{
    int level;
    std::string text;
};

// The user pointer must be the address of a Message vector, as read sets it up. The text is copied
// into a string, so it stays usable after the callback returns.
void collect(void* user, int level, char const* text)
{
    static_cast<std::vector<Message>*>(user)->push_back({level, text});
}

// Holds one scene at a time. Tests may replace or destroy it themselves, but must leave the
// pointer either null or owning a live scene, because both read and TearDown destroy whatever it
// holds.
class Qw3dReaderTest : public ::testing::Test
{
protected:
    // The scene has to go first: its blocks come from the allocator whose live count is then
    // expected to be zero.
    void TearDown() override
    {
        Scene::destroy(scene);
        scene = nullptr;
        EXPECT_EQ(alloc.liveBlocks(), 0u);
        EXPECT_EQ(alloc.guardErrors(), 0u);
    }

    // Loads the bytes into a new scene and drops the messages of the previous read, so one test
    // can call it repeatedly. The scene stays available afterwards even when the read fails.
    // Pointers found in the earlier scene are invalid after the call.
    io::ErrorCode read(std::vector<uint8_t> const& bytes)
    {
        Scene::destroy(scene);
        messages.clear();
        scene = Scene::create(alloc, counters);
        // The stream's name is what the reader puts into its messages, so the expected texts below
        // start with model.qw3d.
        io::Memory stream(kly::container::String("model.qw3d"));
        stream.open();
        if (!bytes.empty())
            stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
        // Leaves the position inside the first four-byte tag, so a good result shows that the
        // reader goes to the start by itself.
        stream.seek(3, io::SeekBegin);
        QW3DReport report = {&messages, collect};
        return QW3DReader::read(stream, *scene, &report);
    }

    // Compares the whole text, including the line feed, so a changed message fails the test.
    bool said(int level, std::string const& text) const
    {
        for (Message const& m : messages)
            if (m.level == level && m.text == text)
                return true;
        return false;
    }

    // The cast relies on the lookup being limited to T's kind. The result is null when no object
    // of that kind has the name, which some tests expect.
    template <typename T>
    T* find(char const* name) const
    {
        return static_cast<T*>(scene->findObject(T::kKind, name));
    }

    zorvtest::GuardedAllocator alloc;
    NameCounters counters;
    Scene* scene = nullptr;
    std::vector<Message> messages;
};

TEST_F(Qw3dReaderTest, CubeCensusHierarchyAndValues)
{
    ASSERT_EQ(read(Qw3dWriter::cube()), io::Success);
    // Object counts by table index. The 5 is the node table: the root and its four children.
    uint32_t const expected[8] = {1, 1, 1, 2, 1, 1, 5, 1};
    for (unsigned i = 0; i < Scene::kTables; ++i)
        EXPECT_EQ(scene->tableAt(i).count(), expected[i]) << i;
    Node* root = scene->root();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->name(), "Root");
    ASSERT_EQ(root->childCount(), 4u);
    EXPECT_STREQ(root->child(0)->name(), "CubeNode");
    EXPECT_STREQ(root->child(3)->name(), "LampNode");
    MeshInstance* cube = find<MeshInstance>("Cube");
    EXPECT_EQ(root->child(0)->object, cube);
    EXPECT_EQ(root->child(1)->object, find<Camera>("Camera"));
    EXPECT_FLOAT_EQ(root->child(1)->translation.z, 5);
    Mesh* mesh = find<Mesh>("CubeMesh");
    ASSERT_EQ(cube->mesh(), mesh);
    // Six faces with four vertices each give 24, and six faces of two triangles give 6 * 2 * 3 =
    // 36 indices. The last index, 23, names the last vertex.
    EXPECT_EQ(mesh->vertexCount, 24u);
    EXPECT_EQ(mesh->indexCount, 36u);
    EXPECT_EQ(mesh->subMeshCount, 1u);
    // 19 is 16 + 2 + 1, so three attribute bits are set; normals are present while tangents have
    // no array.
    EXPECT_EQ(mesh->attributes, 19u);
    EXPECT_NE(mesh->normals, nullptr);
    EXPECT_EQ(mesh->tangents, nullptr);
    EXPECT_EQ(mesh->indices[35], 23u);
    Material* red = find<Material>("Red");
    EXPECT_EQ(cube->material(0), red);
    EXPECT_FLOAT_EQ(red->diffuse.r, 1);
    EXPECT_FLOAT_EQ(red->diffuse.g, 0);
    // Colour bytes become floats by division by 255, so 128 gives about 0.502 and not exactly one
    // half.
    EXPECT_FLOAT_EQ(red->specular.a, 128 / 255.0f);
    EXPECT_FLOAT_EQ(red->colour0.r, 0x10 / 255.0f);
    EXPECT_FLOAT_EQ(red->shininess, 20);
    scenegraph::Texture* checker = find<scenegraph::Texture>("Checker");
    // A texture keeps its slot number: slot 1 is filled although slot 0 stays empty.
    EXPECT_EQ(red->textures[1], checker);
    EXPECT_EQ(red->textures[0], nullptr);
    EXPECT_STREQ(checker->fileName(0), "checker.png");
    EXPECT_EQ(checker->textureType, 1u);
    EXPECT_TRUE(checker->wrapS);
    EXPECT_TRUE(checker->wrapT);
    Camera* cam = find<Camera>("Camera");
    EXPECT_FLOAT_EQ(cam->nearPlane, 0.1f);
    EXPECT_FLOAT_EQ(cam->farPlane, 100);
    EXPECT_FLOAT_EQ(cam->fieldOfView, 45);
    EXPECT_FLOAT_EQ(cam->valueA, 0.5f);
    EXPECT_FLOAT_EQ(cam->valueB, 1.25f);
    EXPECT_EQ(cam->valueC, 7u);
    Light* lamp = find<Light>("Lamp");
    EXPECT_EQ(lamp->lightType, 2u);
    EXPECT_FLOAT_EQ(lamp->colour[3], 2);
    EXPECT_FLOAT_EQ(lamp->attenuation[1], 0.1f);
    Animation* spin = find<Animation>("Spin");
    EXPECT_EQ(spin->target(), root->child(0));
    // This works only if the animation's target id was resolved to CubeNode; the rotation then
    // becomes pi / 4, about 0.785.
    scene->applyAnimations(500);
    EXPECT_NEAR(root->child(0)->rotation.y, 3.1415927f / 4, 1e-6);
    // Connection records are gone.
    scene->forEachObject([](SceneObject* o) { EXPECT_EQ(o->userData(), nullptr); });
    EXPECT_TRUE(said(0, "model.qw3d: Version [6.3] ..."));
    EXPECT_TRUE(said(0, "ok\n"));
    EXPECT_TRUE(said(0, "Registering object Root in connection table\n"));
    EXPECT_TRUE(said(0, "Resolving cross references for object Cube\n"));
    EXPECT_TRUE(said(0, "Found root node Root\n"));
    EXPECT_TRUE(said(0, "Unregistering object Spin in connection table\n"));
}

struct VersionCase
{
    uint16_t major, minor;
    io::ErrorCode result;
};

TEST_F(Qw3dReaderTest, Versions)
{
    // Each tried minor version of 6 is accepted, and so is 2.3, while 5.2 and 7.0 are refused.
    // Acceptance is therefore not a simple lower or upper bound on the major number.
    VersionCase const cases[] = {{6, 3, io::Success}, {6, 0, io::Success}, {6, 7, io::Success},
                                 {2, 3, io::Success}, {5, 2, io::WrongFileFormat}, {7, 0, io::WrongFileFormat}};
    for (VersionCase const& c : cases)
    {
        EXPECT_EQ(read(Qw3dWriter::cube(c.major, c.minor)), c.result) << c.major << "." << c.minor;
        if (c.result != io::Success)
        {
            EXPECT_TRUE(said(2, "Version " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                                    " is not supported\n"));
            // The version is checked before any record is read, so a refused file leaves this
            // table empty.
            EXPECT_EQ(scene->tableAt(0).count(), 0u);
        }
    }
}

TEST_F(Qw3dReaderTest, WrongMagicAndEmptyStream)
{
    std::vector<uint8_t> bytes = Qw3dWriter::cube();
    // Damages the second letter of the file's leading tag and leaves the rest intact.
    bytes[1] = 'X';
    EXPECT_EQ(read(bytes), io::WrongFileFormat);
    EXPECT_TRUE(said(2, "model.qw3d is not an QW3D file\n"));
    // A stream with no bytes gives the same code as a wrong tag, not a read failure.
    EXPECT_EQ(read({}), io::WrongFileFormat);
}

TEST_F(Qw3dReaderTest, EmptyOuterChunkGivesAnEmptyScene)
{
    Qw3dWriter w;
    // The third argument is the id of the root node. No node has id 9 here, and the read still
    // succeeds with a null root.
    w.header(6, 3, 9);
    w.finish();
    EXPECT_EQ(read(w.bytes), io::Success);
    EXPECT_EQ(scene->root(), nullptr);
    unsigned count = 0;
    scene->forEachObject([&](SceneObject*) { ++count; });
    EXPECT_EQ(count, 0u);
}

TEST_F(Qw3dReaderTest, UnknownChunksLongRecordsAndPadding)
{
    Qw3dWriter w;
    w.header(6, 3, 0);
    w.table("CTBL", 2);
    // The record is longer than its known fields, so the reader must continue at the chunk's
    // stated end and not where its last field ended. Otherwise the next camera would be read from
    // the 12 extra bytes.
    w.camera("A", 1, 1, 2, 3, 12); // 12 bytes more than its fields
    w.camera(std::string(255, 'n'), 2, 4, 5, 6);
    w.end();
    // An unknown tag is passed over by its size alone, and the light table behind it must still be
    // found.
    w.begin("XTRA");
    w.u32(0xDEADBEEF);
    w.u8(1); // 5 bytes: the chunks after it start off the 4-byte grid
    w.end();
    w.table("LTBL", 1);
    w.light("L", 3, 3, {1, 1, 1, 1}, {1, 0, 0, 0}, 0.5f, 0.75f);
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    ASSERT_NE(find<Camera>("A"), nullptr);
    Camera* longName = find<Camera>(std::string(255, 'n').c_str());
    ASSERT_NE(longName, nullptr);
    EXPECT_FLOAT_EQ(longName->farPlane, 5);
    Light* l = find<Light>("L");
    ASSERT_NE(l, nullptr);
    EXPECT_FLOAT_EQ(l->innerCone, 0.5f);
    EXPECT_FLOAT_EQ(l->outerCone, 0.75f);
}

TEST_F(Qw3dReaderTest, AFailingCameraKeepsEarlierOnesAndTheFileGoesOn)
{
    Qw3dWriter w;
    w.header(6, 3, 10);
    w.table("CTBL", 3);
    w.camera("First", 1, 1, 2, 3);
    // The chunk ends before the camera's values. That ends the camera table but not the file, so
    // the intact camera after it is not read either, while the node table that follows is.
    w.begin("CAMR"); // short: name and id only
    w.string("Broken");
    w.u32(2);
    w.end();
    w.camera("Never", 3, 1, 2, 3);
    w.end();
    w.table("SCNC", 1);
    w.node("Root", 10, Qw3dWriter::NodeData());
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    EXPECT_NE(find<Camera>("First"), nullptr);
    EXPECT_EQ(find<Camera>("Broken"), nullptr);
    EXPECT_EQ(find<Camera>("Never"), nullptr);
    ASSERT_NE(scene->root(), nullptr);
}

TEST_F(Qw3dReaderTest, DuplicateIdsKeepTheFirstAndAMissingRootIsNoError)
{
    // Ids share one space across all kinds, and the first object to register an id keeps it. An
    // object that comes too late stays in the scene and can be found by name, but no id leads to
    // it.
    Qw3dWriter w;
    w.header(6, 3, 77);
    w.table("MATB", 1);
    w.material("M", 5, 0, 0, 0, 0, 1, {});
    w.end();
    w.table("SCNC", 3);
    Qw3dWriter::NodeData parent;
    // Id 5 belongs to the material and id 6 to nothing, so neither becomes a child.
    parent.children = {5, 6};
    w.node("P", 4, parent);
    w.node("C", 5, Qw3dWriter::NodeData()); // id of the material too
    Qw3dWriter::NodeData second;
    second.children = {5};
    w.node("Q", 4, second); // id of P
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    EXPECT_EQ(scene->root(), nullptr);
    EXPECT_TRUE(said(2, "Failed to register object Cin connection table\n"));
    EXPECT_TRUE(said(2, "Failed to register object Qin connection table\n"));
    // Id 5 is the material (registered first); as a child it names another
    // kind and stays empty.
    EXPECT_EQ(find<Node>("P")->childCount(), 0u);
    EXPECT_EQ(find<Node>("Q")->childCount(), 0u);
}

TEST_F(Qw3dReaderTest, CubeMapTextureAndBadType)
{
    Qw3dWriter w;
    w.header(6, 3, 0);
    w.table("TTBL", 2);
    // The high byte of the flags is the texture type, the next four bits are wrapS and the lowest
    // four are wrapT. 0x0200 gives type 2 with both modes 0, and 0x01F2 gives type 1, wrapS 15 and
    // wrapT 2.
    w.texture("Sky", 1, 0x0200, {"nx.png", "px.png", "py.png", "ny.png", "pz.png", "nz.png"});
    // Horizontal mode 15, vertical mode 2: kept as the file gives them.
    w.texture("Tiles", 2, 0x01F2, {"tiles.png"});
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    scenegraph::Texture* sky = find<scenegraph::Texture>("Sky");
    ASSERT_NE(sky, nullptr);
    EXPECT_EQ(sky->textureType, 2u);
    EXPECT_EQ(sky->wrapS, 0u);
    EXPECT_EQ(sky->wrapT, 0u);
    scenegraph::Texture* tiles = find<scenegraph::Texture>("Tiles");
    ASSERT_NE(tiles, nullptr);
    EXPECT_EQ(tiles->textureType, 1u);
    EXPECT_EQ(tiles->wrapS, 15u);
    EXPECT_EQ(tiles->wrapT, 2u);
    EXPECT_STREQ(sky->fileName(0), "nx.png");
    // A type 2 texture carries six file names, kept in file order.
    EXPECT_STREQ(sky->fileName(5), "nz.png");

    Qw3dWriter bad;
    bad.header(6, 3, 0);
    bad.table("TTBL", 1);
    // Type 3 is unknown. Unlike a bad camera, this fails the whole file.
    bad.texture("Odd", 1, 0x0300, {"x.png"});
    bad.end();
    bad.finish();
    EXPECT_EQ(read(bad.bytes), io::TypeMismatch);
    EXPECT_TRUE(said(2, "model.qw3d could not be read successfully. Reason: [kly::utils::io::TypeMismatch]"));
    EXPECT_TRUE(said(0, "failed\n"));
}

TEST_F(Qw3dReaderTest, TrackOfZeroKeysFailsTheFile)
{
    Qw3dWriter w;
    w.header(6, 3, 0);
    w.table("SCNC", 1);
    w.node("N", 1, Qw3dWriter::NodeData());
    w.end();
    w.table("ATBL", 1);
    // One track with neither key times nor values. The file then fails with OutOfMemory, although
    // memory has not run out.
    w.animation("A", 2, 1, {{1, {}, {}}});
    w.end();
    w.finish();
    EXPECT_EQ(read(w.bytes), io::OutOfMemory);
    EXPECT_EQ(find<Animation>("A"), nullptr);
    // The node table came before the animation and was complete, so its node survives the failure.
    EXPECT_NE(find<Node>("N"), nullptr);
}

TEST_F(Qw3dReaderTest, ZeroCountsReadNoArrays)
{
    Qw3dWriter w;
    w.header(6, 3, 0);
    w.table("MTBL", 1);
    Qw3dWriter::MeshData empty;
    // The flags announce vertex attributes, but with a vertex count of zero no array is made and
    // the pointers stay null.
    empty.flags = 1 | 2;
    w.mesh("Empty", 1, empty);
    w.end();
    w.table("MINC", 1);
    // The file lists two materials, but the mesh has no sub-meshes, so the instance ends up with
    // no material slots.
    w.meshInstance("I", 2, 1, {9, 9});
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    Mesh* m = find<Mesh>("Empty");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->positions, nullptr);
    EXPECT_EQ(m->indices, nullptr);
    EXPECT_EQ(m->subMeshes, nullptr);
    MeshInstance* i = find<MeshInstance>("I");
    EXPECT_EQ(i->mesh(), m);
    EXPECT_EQ(i->materialCount(), 0u);
}

TEST_F(Qw3dReaderTest, ATableWithoutItsCountFails)
{
    Qw3dWriter w;
    w.header(6, 3, 0);
    // Opened as a bare chunk, because the table helper would write the count that has to be
    // absent.
    w.begin("CTBL");
    w.end();
    w.finish();
    // Even the tolerant camera table needs its count.
    EXPECT_EQ(read(w.bytes), io::Failed);
}

// ------------------------------------------------------------- hostile

TEST_F(Qw3dReaderTest, TruncationAtEveryOffset)
{
    std::vector<uint8_t> cube = Qw3dWriter::cube();
    // The outer size still states the full length, so every shorter prefix must fail, from no
    // bytes at all up to one byte missing.
    for (size_t n = 0; n < cube.size(); ++n)
    {
        std::vector<uint8_t> cut(cube.begin(), cube.begin() + n);
        EXPECT_NE(read(cut), io::Success) << n;
        EXPECT_EQ(scene->root(), nullptr);
    }
    // The outer size fixed to the cut length: every inner chunk must still
    // end within the file.
    for (size_t n = 16; n < cube.size(); n += 7)
    {
        std::vector<uint8_t> cut(cube.begin(), cube.begin() + n);
        // The stored size leaves out the 8 bytes of tag and size, so a cut at 16 stores 8. Success
        // is allowed here, since a cut may fall exactly between two chunks.
        uint32_t size = static_cast<uint32_t>(n - 8);
        memcpy(&cut[4], &size, 4);
        io::ErrorCode e = read(cut);
        EXPECT_TRUE(e == io::WrongFileFormat || e == io::Failed || e == io::Success) << n << " " << e;
    }
}

TEST_F(Qw3dReaderTest, HugeSizesAndCountsAllocateNothingLarge)
{
    // Each case claims far more data than its bytes hold. The label names the case when a check
    // fails.
    struct Case
    {
        char const* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        std::vector<uint8_t> b = Qw3dWriter::cube();
        // Adding the 8 header bytes wraps to 0 in 32 bits, so a bounds check done in that width
        // would let this size pass.
        uint32_t size = 0xFFFFFFF8u;
        memcpy(&b[4], &size, 4);
        cases.push_back({"outer size", b});
    }
    {
        Qw3dWriter w;
        w.header(6, 3, 0);
        w.table("MTBL", 1);
        w.begin("MESH");
        w.string("M");
        w.u32(1);
        w.zeros(24);
        w.u32(0);
        w.u32(0x40000000u);
        w.u32(0);
        w.u32(1);
        w.end();
        // Closes the table with a false size, while the mesh chunk inside it was closed with its
        // real one.
        w.end(0xFFFFFFF8u);
        w.finish();
        cases.push_back({"inner size", w.bytes});
    }
    {
        Qw3dWriter w;
        w.header(6, 3, 0);
        w.table("MTBL", 1);
        Qw3dWriter::MeshData d = Qw3dWriter::cubeMesh();
        // 0x40000000 elements of 4 bytes, or of any multiple of 4, come to 0 in 32-bit arithmetic.
        // The count must be checked against the remaining bytes without such a product.
        d.vertexCountOverride = 0x40000000;
        w.mesh("M", 1, d);
        w.end();
        w.finish();
        cases.push_back({"vertex count", w.bytes});
    }
    {
        Qw3dWriter w;
        w.header(6, 3, 0);
        w.table("SCNC", 1);
        w.begin("SCNN");
        w.string("N");
        w.u32(1);
        w.u32(0);
        w.zeros(27 * 4);
        // Nothing follows the count, so the child ids it promises cannot be in the file.
        w.u32(0x7FFFFFFFu);
        w.end();
        w.end();
        w.finish();
        cases.push_back({"child count", w.bytes});
    }
    {
        Qw3dWriter w;
        w.header(6, 3, 0);
        w.table("MINC", 1);
        w.begin("MINS");
        w.string("I");
        w.u32(1);
        w.u32(0);
        // The largest 32-bit count: adding one wraps to 0, and times 4 it wraps to 0xFFFFFFFC.
        w.u32(0xFFFFFFFFu);
        w.end();
        w.end();
        w.finish();
        cases.push_back({"material count", w.bytes});
    }
    {
        Qw3dWriter w;
        w.header(6, 3, 0);
        w.table("ATBL", 1);
        w.begin("ANIM");
        w.string("A");
        w.u32(1);
        w.u32(0);
        w.u32(1);
        w.u32(1);
        // 0x20000000 times 8 bytes is 2^32, which is 0 in 32 bits.
        w.u32(0x20000000u);
        w.end();
        w.end();
        w.finish();
        cases.push_back({"key count", w.bytes});
    }
    for (Case const& c : cases)
    {
        io::ErrorCode e = read(c.bytes);
        EXPECT_NE(e, io::Success) << c.what;
        // The peak includes the new scene itself and must stay below 1 MiB, so a refusal has to
        // come before a large allocation is tried.
        EXPECT_LT(alloc.peakBytes(), 1u << 20) << c.what;
        // Without this, each case would be measured against the highest peak of the cases before
        // it.
        alloc.resetPeak();
    }
}

TEST_F(Qw3dReaderTest, CyclesAndCrossKindReferencesAreCut)
{
    Qw3dWriter w;
    w.header(6, 3, 1);
    w.table("TTBL", 1);
    w.texture("T", 20, 0x0100, {"t.png"});
    w.end();
    w.table("MATB", 1);
    w.material("M", 30, 0, 0, 0, 0, 1, {40, 20}); // slot 0 names a mesh
    w.end();
    w.table("MTBL", 1);
    Qw3dWriter::MeshData d = Qw3dWriter::cubeMesh();
    // Ranges are pairs of start and count. The second would end at 30 + 100 = 130, but the mesh
    // has 36 indices.
    d.ranges = {0, 36, 30, 100}; // second range past the indices
    d.indices[3] = 999;          // an index past the vertices
    w.mesh("Mesh", 40, d);
    w.end();
    w.table("MINC", 1);
    w.meshInstance("I", 50, 20, {30}); // mesh id names a texture
    w.end();
    w.table("SCNC", 3);
    Qw3dWriter::NodeData a, b, c;
    a.children = {2};
    b.children = {3};
    c.children = {1, 3}; // back to the root, and to itself
    c.object = 30;       // a material is no attachable object
    w.node("A", 1, a);
    w.node("B", 2, b);
    w.node("C", 3, c);
    w.end();
    w.table("ATBL", 1);
    w.animation("Anim", 60, 20, {{7, {0, 10}, {0, 1}}}); // targets a texture
    w.end();
    w.finish();
    ASSERT_EQ(read(w.bytes), io::Success);
    Material* m = find<Material>("M");
    EXPECT_EQ(m->textures[0], nullptr);
    EXPECT_EQ(m->textures[1], find<scenegraph::Texture>("T"));
    EXPECT_EQ(find<MeshInstance>("I")->mesh(), nullptr);
    Node* c3 = find<Node>("C");
    // Child 1 would close the ring A, B, C, A and child 3 is C itself, so both links are dropped.
    // The links from A to B and from B to C close no ring.
    EXPECT_EQ(c3->childCount(), 0u);
    EXPECT_EQ(c3->object, nullptr);
    EXPECT_EQ(find<Animation>("Anim")->target(), nullptr);
    // The mesh is kept as read; drawing decides what of it is usable.
    EXPECT_EQ(find<Mesh>("Mesh")->subMeshCount, 2u);
    bool cut = false;
    for (Message const& msg : messages)
        cut = cut || (msg.level == 2 && msg.text.find("cycle") != std::string::npos);
    EXPECT_TRUE(cut);
    // Must get past the animation whose target was left null.
    scene->applyAnimations(5);
}

// Every reference of the scene points at an object of the scene's own
// tables of the kind it names; the tables' counts match their lists.
bool consistent(Scene const& scene, std::string& why)
{
    // Indexed by the object's kind and not by table number, so no kind may exceed 8.
    std::vector<SceneObject const*> all[9];
    for (unsigned t = 0; t < Scene::kTables; ++t)
    {
        uint32_t n = 0;
        for (SceneObject* o = scene.tableAt(t).first(); o != nullptr; o = scene.tableAt(t).next(o), ++n)
        {
            all[o->kind()].push_back(o);
            if (o->userData() != nullptr)
                why = std::string("connection record left on ") + o->name();
        }
        // A list that was linked without being counted, or the reverse, shows up here.
        if (n != scene.tableAt(t).count())
            why = "table count";
    }
    // A null reference is fine, because a link may be left out. Any other pointer must be one of
    // the collected objects of that kind.
    auto in = [&](SceneObject const* o, uint32_t kind) {
        return o == nullptr || std::find(all[kind].begin(), all[kind].end(), o) != all[kind].end();
    };
    for (SceneObject const* o : all[KindNode])
    {
        Node const* n = static_cast<Node const*>(o);
        for (uint32_t i = 0; i < n->childCount(); ++i)
            if (!in(n->child(i), KindNode))
                why = "child outside the scene";
        // A node may carry objects of several kinds, so the object is looked up in the list of its
        // own kind.
        if (n->object != nullptr && !in(n->object, n->object->kind()))
            why = "attached object outside the scene";
    }
    for (SceneObject const* o : all[KindMeshInstance])
    {
        MeshInstance const* mi = static_cast<MeshInstance const*>(o);
        if (!in(mi->mesh(), KindMesh))
            why = "mesh outside the scene";
        // Material slots belong to the mesh's sub-meshes, so an instance whose mesh link was
        // dropped must have none.
        if (mi->mesh() == nullptr && mi->materialCount() != 0)
            why = "material slots without a mesh";
        for (uint32_t i = 0; i < mi->materialCount(); ++i)
            if (!in(mi->material(i), KindMaterial))
                why = "material outside the scene";
    }
    for (SceneObject const* o : all[KindMaterial])
        for (unsigned i = 0; i < Material::kSlots; ++i)
            if (!in(static_cast<Material const*>(o)->textures[i], KindTexture))
                why = "texture outside the scene";
    for (SceneObject const* o : all[KindAnimation])
    {
        SceneObject const* target = static_cast<Animation const*>(o)->target();
        if (target != nullptr && !in(target, target->kind()))
            why = "animation target outside the scene";
    }
    if (scene.root() != nullptr && !in(scene.root(), KindNode))
        why = "root outside the scene";
    // Later findings overwrite earlier ones, so the text names the last problem found. The caller
    // must pass an empty string, or a consistent scene is reported as broken.
    return why.empty();
}

TEST_F(Qw3dReaderTest, OutOfMemoryAtEveryAllocationLeavesAConsistentScene)
{
    std::vector<uint8_t> cube = Qw3dWriter::cube();
    ASSERT_EQ(read(cube), io::Success);
    Scene::destroy(scene);
    scene = nullptr;
    ASSERT_EQ(alloc.liveBlocks(), 0u);
    // Taken before Scene::create, so the difference also counts the allocations of the scene
    // itself. The loop below arms the failure only after creating the scene, so its last rounds
    // may run without any failure and succeed.
    unsigned long const before = alloc.allocations();
    scene = Scene::create(alloc, counters);
    {
        io::Memory stream(kly::container::String("m"));
        stream.open();
        stream.write(cube.data(), static_cast<unsigned>(cube.size()), nullptr);
        ASSERT_EQ(QW3DReader::read(stream, *scene, nullptr), io::Success);
    }
    unsigned long const needed = alloc.allocations() - before;
    // Guards against a loop with too few rounds to test anything.
    ASSERT_GT(needed, 20u);
    unsigned failures = 0;
    for (unsigned long n = 0; n < needed; ++n)
    {
        Scene::destroy(scene);
        ASSERT_EQ(alloc.liveBlocks(), 0u) << n;
        scene = Scene::create(alloc, counters);
        ASSERT_NE(scene, nullptr);
        io::Memory stream(kly::container::String("m"));
        stream.open();
        stream.write(cube.data(), static_cast<unsigned>(cube.size()), nullptr);
        // Lets n more allocations succeed and then fails, which moves the failure one allocation
        // further in each round.
        alloc.failAfter(static_cast<long>(n));
        io::ErrorCode e = QW3DReader::read(stream, *scene, nullptr);
        // Switched off again before the checks, so that they and the next scene get their memory.
        alloc.failAfter(-1);
        // Failing allocations while the records are read fail the file
        // with OutOfMemory or Failed (a mesh array); during resolution they
        // only leave a link out.
        EXPECT_TRUE(e == io::Success || e == io::OutOfMemory || e == io::Failed) << n << " " << e;
        if (e != io::Success)
        {
            ++failures;
            // A failed read stops before ids are resolved, so no root can be set.
            EXPECT_EQ(scene->root(), nullptr) << n;
        }
        std::string why;
        EXPECT_TRUE(consistent(*scene, why)) << n << ": " << why;
        // A scene that is only partly linked must still survive being animated.
        scene->applyAnimations(3);
    }
    // At least one failure must have reached the reader, or the rounds above proved nothing.
    EXPECT_GT(failures, 0u);
}

TEST_F(Qw3dReaderTest, TrailingBytesShorterThanATagAreRefused)
{
    // A chunk starts with a 4-byte tag and a 4-byte size, so 1 to 7 leftover bytes cannot start
    // another one.
    for (size_t extra = 1; extra <= 7; ++extra)
    {
        std::vector<uint8_t> b = Qw3dWriter::cube();
        b.insert(b.end(), extra, 'C');
        // The outer size is raised to take in the extra bytes, so they count as content of the
        // file and not as data behind it.
        uint32_t size = static_cast<uint32_t>(b.size() - 8);
        memcpy(&b[4], &size, 4);
        EXPECT_EQ(read(b), io::Failed) << extra;
        EXPECT_EQ(scene->root(), nullptr);
        // Everything before the trailing bytes was read.
        EXPECT_EQ(scene->table(KindNode).count(), 5u);
    }
}

TEST_F(Qw3dReaderTest, SharedSubTreesCheckEachLinkOnceAndOnlyCyclesAreCut)
{
    // 20 layers of two nodes: 2^19 paths from the root to the bottom, and
    // 10000 links from the last node back to the root. The cycle search
    // looks at each link once, not once per path: 38 x 2 + 10000 checks, as
    // many as for a chain with as many links and no sharing.
    ASSERT_EQ(read(Qw3dWriter::ladder(20, 10000, true)), io::Success);
    // The 19 upper layers hold 38 nodes with 2 links each, 76 in all, and the 10000 links back
    // bring the total to 10076.
    EXPECT_EQ(scene->lastLinkChecks(), 38u * 2 + 10000);
    {
        Scene* chain = Scene::create(alloc, counters);
        // 40 nodes in a row have 39 links, and the second argument adds 10000 + 76 - 39 = 10037
        // more. That is 10076 again, so the two counts can be compared directly.
        std::vector<uint8_t> bytes = Qw3dWriter::chain(40, 10000 + 2 * 2 * 19 - 39);
        io::Memory stream(kly::container::String("chain"));
        stream.open();
        stream.write(bytes.data(), static_cast<unsigned>(bytes.size()), nullptr);
        stream.seek(0, io::SeekBegin);
        EXPECT_EQ(QW3DReader::read(stream, *chain, nullptr), io::Success);
        EXPECT_EQ(chain->lastLinkChecks(), scene->lastLinkChecks());
        // This scene is not the fixture's, so it has to be destroyed here for TearDown to find no
        // live blocks.
        Scene::destroy(chain);
    }
    Node* root = scene->root();
    ASSERT_NE(root, nullptr);
    // The shared links stay: each node of a layer still links both nodes
    // of the next.
    for (unsigned i = 0; i + 2 < 40; ++i)
    {
        Node* n = find<Node>(("L" + std::to_string(i)).c_str());
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(n->childCount(), 2u) << i;
        // i / 2 is the layer, so for L4 and L5 the first child is 2 * (2 + 1) = 6, the first node
        // of the next layer.
        EXPECT_STREQ(n->child(0)->name(), ("L" + std::to_string(2 * (i / 2 + 1))).c_str());
    }
    EXPECT_EQ(find<Node>("L39")->childCount(), 0u);
    size_t cuts = 0;
    for (Message const& m : messages)
        cuts += m.level == 2 && m.text == "Child L0 of node L39 not linked: it would close a cycle or memory ran out\n";
    // Each dropped link is reported separately, even though all of them join the same two nodes.
    EXPECT_EQ(cuts, 10000u);

    // Drawing the ladder: every visited node draws its cube once per path,
    // until the walk's budget ends it.
    static MeshCache fake = {Mesh::HasPosition | Mesh::HasNormal, nullptr, nullptr, 2};
    // Gives the mesh a cache entry with null pointers, so the walk treats it as drawable without a
    // graphics device.
    find<Mesh>("Cube")->setUserData(&fake);
    TraversalCache cache;
    // The cut links leave 2^19 = 524288 paths to the bottom layer, so the walk has to stop at its
    // visit limit. It still returns true, and only budgetSpent tells that the list is incomplete.
    EXPECT_TRUE(ModelRenderer::fillTraversalCache(*scene, Matrix4::identity(), alloc, cache));
    EXPECT_TRUE(cache.budgetSpent);
    // The limit must not turn into drawing nothing: what was collected before it is kept.
    EXPECT_GT(cache.subMeshes.count, 1000u);
    EXPECT_LE(cache.visits, TraversalCache::kMaxVisits);
    EXPECT_LE(cache.subMeshes.count, TraversalCache::kMaxVisits);
    cache.release(alloc);
    // The entry is a static object that the scene does not own, so the link is removed before
    // TearDown destroys the scene.
    find<Mesh>("Cube")->setUserData(nullptr);
}

} // namespace
