/*
 * Builds QW3D scene files in memory, byte by byte, for tests. The output is made of nested chunks:
 * begin writes a tag and a placeholder size and pushes its position on m_open, and end pops it and
 * fills in the size. The element methods each append one complete chunk, which the caller places
 * inside a table chunk that it closes with end. The static builders combine these steps into whole
 * scenes, where meshes, materials and nodes refer to each other by numeric id. Numbers are written
 * low byte first.
 */
#include "Qw3dWriter.h"

#include <string>

#include <math.h>
#include <string.h>

namespace zorvtest {

// Reads exactly four characters of tag. A three-letter literal such as "TEX" works because its
// terminating zero becomes the fourth byte.
void Qw3dWriter::begin(char const* tag)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(tag[i]));
    // Remembers where the size field is, as an offset rather than a pointer, because bytes may
    // reallocate while the chunk grows.
    m_open.push_back(bytes.size());
    u32(0);
}

// Closes the chunk opened last, so calls must pair up with begin like brackets; at least one chunk
// must be open. A sizeOverride of zero or more is written as it is, which lets a test state a size
// that differs from the content.
void Qw3dWriter::end(int64_t sizeOverride)
{
    size_t at = m_open.back();
    m_open.pop_back();
    // The size leaves out the tag and the size field itself. For a chunk at offset 0 with 8 bytes
    // of content, at is 4 and the buffer holds 16 bytes: 16 - 4 - 4 = 8. Nested chunks count in
    // full, headers included.
    uint32_t size = sizeOverride >= 0 ? static_cast<uint32_t>(sizeOverride) : static_cast<uint32_t>(bytes.size() - at - 4);
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(size >> (8 * i));
}

void Qw3dWriter::u16(uint16_t v)
{
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
}

void Qw3dWriter::u32(uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Qw3dWriter::f32(float v)
{
    // memcpy takes the bit pattern without breaking the aliasing rules: 1.0f is 0x3F800000 and
    // comes out as 00 00 80 3F.
    uint32_t bits;
    memcpy(&bits, &v, 4);
    u32(bits);
}

void Qw3dWriter::string(std::string const& text)
{
    // The length has one byte, so it wraps for long text, and the mask below cuts the characters
    // to match: 300 characters are stored as length 44 and the first 44 characters.
    u8(static_cast<uint8_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.begin() + (text.size() & 0xFF));
    // Pads to a multiple of four counted from the start of the buffer, not of the string. "Camera"
    // at an aligned offset takes 1 + 6 bytes and one zero, while "Checker" takes 1 + 7 and none.
    while (bytes.size() % 4 != 0)
        u8(0);
}

// Leaves the outermost chunk open, so that the tables land inside it; the builders call finish as
// their last step. root is the id of the node the scene starts from.
void Qw3dWriter::header(uint16_t major, uint16_t minor, uint32_t root)
{
    begin("QW3D");
    u16(major);
    u16(minor);
    u32(root);
}

void Qw3dWriter::coordinateSystem(uint8_t a0, uint8_t a1, uint8_t a2)
{
    begin("CSYS");
    u8(a0);
    u8(a1);
    u8(a2);
    u8(0);
    end();
}

void Qw3dWriter::camera(std::string const& name, uint32_t id, float nearPlane, float farPlane, float fov, size_t extra)
{
    begin("CAMR");
    string(name);
    u32(id);
    f32(0.5f);
    f32(nearPlane);
    f32(farPlane);
    f32(1.25f);
    f32(fov);
    u32(7);
    // Extra bytes go inside the chunk, after the known fields, so the size written by end covers
    // them too.
    zeros(extra);
    end();
}

void Qw3dWriter::light(std::string const& name, uint32_t id, uint32_t type, std::vector<float> colour,
                       std::vector<float> attenuation, float inner, float outer)
{
    // The layout has four floats for each, so shorter lists are filled up with zeros and longer
    // ones cut. Both vectors are passed by value, which leaves the caller's lists alone.
    colour.resize(4);
    attenuation.resize(4);
    begin("LIGH");
    string(name);
    u32(id);
    u32(type);
    floats(colour);
    floats(attenuation);
    f32(inner);
    f32(outer);
    end();
}

void Qw3dWriter::material(std::string const& name, uint32_t id, uint32_t diffuse, uint32_t emissive, uint32_t specular,
                          uint32_t transparency, float shininess, std::vector<uint32_t> textures)
{
    // Eight texture slots are always written. The position is the slot and the value a texture id,
    // so {0, 2} puts texture 2 into slot 1 and zeros into the others.
    textures.resize(8);
    begin("MATL");
    string(name);
    u32(id);
    u32(0x10203040u);
    u32(diffuse);
    u32(emissive);
    u32(specular);
    u32(transparency);
    f32(shininess);
    for (uint32_t t : textures)
        u32(t);
    end();
}

void Qw3dWriter::texture(std::string const& name, uint32_t id, uint16_t flags, std::vector<std::string> const& files)
{
    begin("TEX");
    string(name);
    u32(id);
    u16(flags);
    // No count of files is written, so the end of the list follows from the chunk size.
    for (std::string const& f : files)
        string(f);
    end();
}

void Qw3dWriter::mesh(std::string const& name, uint32_t id, MeshData const& d)
{
    begin("MESH");
    string(name);
    u32(id);
    for (float f : d.boundsMin)
        f32(f);
    for (float f : d.boundsMax)
        f32(f);
    // The overrides change just the stated counts; the ranges, indices and arrays below are still
    // written in full. That way a test can produce a mesh whose counts contradict its data. A
    // range takes two values, hence the division by 2.
    u32(d.indexCountOverride >= 0 ? static_cast<uint32_t>(d.indexCountOverride) : static_cast<uint32_t>(d.indices.size()));
    u32(d.vertexCountOverride >= 0 ? static_cast<uint32_t>(d.vertexCountOverride) : d.vertexCount);
    u32(d.rangeCountOverride >= 0 ? static_cast<uint32_t>(d.rangeCountOverride)
                                  : static_cast<uint32_t>(d.ranges.size() / 2));
    u32(d.flags);
    for (uint32_t r : d.ranges)
        u32(r);
    for (uint32_t i : d.indices)
        u32(i);
    // Bit a of flags decides whether arrays[a] is written. Flags 1 | 2 | 16 write arrays 0, 1 and
    // 4 in that order; an array that is filled without its bit is left out.
    for (int a = 0; a < 6; ++a)
        if (d.flags & (1u << a))
            floats(d.arrays[a]);
    end();
}

void Qw3dWriter::meshInstance(std::string const& name, uint32_t id, uint32_t meshId,
                              std::vector<uint32_t> const& materials)
{
    begin("MINS");
    string(name);
    u32(id);
    u32(meshId);
    u32(static_cast<uint32_t>(materials.size()));
    for (uint32_t m : materials)
        u32(m);
    end();
}

void Qw3dWriter::node(std::string const& name, uint32_t id, NodeData const& d)
{
    begin("SCNN");
    string(name);
    u32(id);
    u32(d.object);
    // In the scenes built below, vectors holds a position in elements 0 to 2, a rotation in 3 to 5
    // and a scaling from 6 to 8.
    for (float f : d.vectors)
        f32(f);
    u32(static_cast<uint32_t>(d.children.size()));
    for (uint32_t c : d.children)
        u32(c);
    end();
}

void Qw3dWriter::animation(std::string const& name, uint32_t id, uint32_t target, std::vector<Track> const& tracks)
{
    begin("ANIM");
    string(name);
    u32(id);
    u32(target);
    u32(static_cast<uint32_t>(tracks.size()));
    for (Track const& t : tracks)
    {
        u32(t.type);
        // Only the number of times is stored. The caller must supply as many values as the track
        // type calls for; the type 2 tracks below use one value per time.
        u32(static_cast<uint32_t>(t.times.size()));
        for (uint32_t v : t.times)
            u32(v);
        for (float v : t.values)
            f32(v);
    }
    end();
}

// A cube from -1 to 1 on each axis. The faces do not share corners, because each face needs its
// own normal and texture coordinates: 6 * 4 = 24 vertices and 6 * 6 = 36 indices.
Qw3dWriter::MeshData Qw3dWriter::cubeMesh()
{
    MeshData d;
    d.flags = 1 | 2 | 16;
    // Faces: normal axis and sign.
    static int const normals[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int f = 0; f < 6; ++f)
    {
        float n[3] = {float(normals[f][0]), float(normals[f][1]), float(normals[f][2])};
        // Two tangent axes u, v with u x v = n.
        float u[3] = {n[1] + n[2], 0, n[0]};
        // The y faces use the z axis as their first tangent, like the x faces.
        if (n[1] != 0)
        {
            u[0] = 0;
            u[1] = 0;
            u[2] = n[1];
        }
        // v is n x u. For n = (0, 0, 1), u is (1, 0, 0) and v is (0, 1, 0), and u x v gives n
        // again.
        float v[3] = {n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]};
        static float const corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        uint32_t base = d.vertexCount;
        for (int c = 0; c < 4; ++c)
        {
            for (int k = 0; k < 3; ++k)
            {
                // A corner is the face centre n moved one unit along u and v. For n = (0, 0, 1)
                // the first corner is (-1, -1, 1).
                d.arrays[0].push_back(n[k] + corners[c][0] * u[k] + corners[c][1] * v[k]);
                d.arrays[1].push_back(n[k]);
            }
            d.arrays[4].push_back((corners[c][0] + 1) / 2);
            d.arrays[4].push_back((corners[c][1] + 1) / 2);
        }
        d.vertexCount += 4;
        // The corners run counterclockwise seen from outside, since u x v points outwards, and
        // both triangles keep that order. The second face has base 4 and gives 4 5 6 and 4 6 7.
        uint32_t tri[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        d.indices.insert(d.indices.end(), tri, tri + 6);
    }
    d.ranges = {0, static_cast<uint32_t>(d.indices.size())};
    return d;
}

// A sphere of radius 1 around the origin, so each position also serves as the normal. Both
// arguments must be at least 1, because they are divisors.
Qw3dWriter::MeshData Qw3dWriter::sphereMesh(unsigned rings, unsigned segments)
{
    MeshData d;
    d.flags = 1 | 2 | 16;
    for (unsigned r = 0; r <= rings; ++r)
    {
        float phi = 3.14159265f * float(r) / float(rings);
        // The last column repeats the first position with texture coordinate 1 instead of 0, so
        // the texture does not run backwards across the seam.
        for (unsigned s = 0; s <= segments; ++s)
        {
            float theta = 2 * 3.14159265f * float(s) / float(segments);
            float p[3] = {sinf(phi) * cosf(theta), cosf(phi), sinf(phi) * sinf(theta)};
            for (int k = 0; k < 3; ++k)
            {
                d.arrays[0].push_back(p[k]);
                d.arrays[1].push_back(p[k]);
            }
            d.arrays[4].push_back(float(s) / float(segments));
            d.arrays[4].push_back(float(r) / float(rings));
        }
    }
    // With 8 rings and 16 segments this is 9 * 17 = 153 vertices, and the loop below adds 8 * 16 *
    // 6 = 768 indices.
    d.vertexCount = (rings + 1) * (segments + 1);
    for (unsigned r = 0; r < rings; ++r)
        for (unsigned s = 0; s < segments; ++s)
        {
            // b lies one ring below a. With 16 segments, r = 1 and s = 2 give a = 19 and b = 36,
            // so the triangles are 19 36 20 and 20 36 37. At the poles one triangle of each pair
            // collapses to zero area.
            uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
            uint32_t tri[6] = {a, b, a + 1, a + 1, b, b + 1};
            d.indices.insert(d.indices.end(), tri, tri + 6);
        }
    d.ranges = {0, static_cast<uint32_t>(d.indices.size())};
    return d;
}

// Writes two complete tables, so it must be called between tables and not inside one.
void Qw3dWriter::meshAndInstance(std::string const& meshName, uint32_t meshId, MeshData const& data,
                                 std::string const& instanceName, uint32_t instanceId,
                                 std::vector<uint32_t> const& materials)
{
    table("MTBL", 1);
    mesh(meshName, meshId, data);
    end();
    table("MINC", 1);
    meshInstance(instanceName, instanceId, meshId, materials);
    end();
}

// The smallest scene with a visible object: the root node itself carries the instance, without
// materials, camera or lights.
std::vector<uint8_t> Qw3dWriter::meshAtRoot(std::string const& meshName, uint32_t meshId, MeshData const& data,
                                            std::string const& instanceName, uint32_t instanceId, uint32_t rootId)
{
    Qw3dWriter w;
    w.header(6, 3, rootId);
    w.meshAndInstance(meshName, meshId, data, instanceName, instanceId, {});
    w.table("SCNC", 1);
    NodeData root;
    root.object = instanceId;
    w.node("Root", rootId, root);
    w.end();
    w.finish();
    return w.bytes;
}

// Each node links to both nodes of the next layer, so the paths from the root double with every
// layer while the file stays small: 20 layers are 40 nodes but 2^19 = 524288 paths to the bottom.
// A reader that walks every path shows up here.
std::vector<uint8_t> Qw3dWriter::ladder(unsigned layers, unsigned linksToTop, bool meshes)
{
    Qw3dWriter w;
    w.header(6, 3, 1);
    // Well above the node ids, which run from 1 to 2 * layers.
    uint32_t const instance = 100000;
    if (meshes)
        w.meshAndInstance("Cube", instance + 1, cubeMesh(), "CubeInstance", instance, {});
    w.table("SCNC", 2 * layers);
    for (unsigned i = 0; i < 2 * layers; ++i)
    {
        NodeData n;
        n.object = meshes ? instance : 0;
        unsigned layer = i / 2;
        // Layer k has the ids 2k + 1 and 2k + 2, so nodes 1 and 2 both link to 3 and 4. The bottom
        // layer gets no downward links.
        if (layer + 1 < layers)
            n.children = {2 * (layer + 1) + 1, 2 * (layer + 1) + 2};
        // The very last node links back to node 1 linksToTop times. With two or more layers this
        // closes a cycle.
        if (i + 1 == 2 * layers)
            n.children.insert(n.children.end(), linksToTop, 1u);
        w.node("L" + std::to_string(i), i + 1, n);
    }
    w.end();
    w.finish();
    return w.bytes;
}

// A single line of nodes, as deep as it is long: 3 nodes give 1 to 2 to 3. The first node can also
// link straight to the last one, linksToBottom times, so that node is reached by several routes.
std::vector<uint8_t> Qw3dWriter::chain(unsigned nodes, unsigned linksToBottom)
{
    Qw3dWriter w;
    w.header(6, 3, 1);
    w.table("SCNC", nodes);
    for (unsigned i = 0; i < nodes; ++i)
    {
        NodeData n;
        if (i + 1 < nodes)
            n.children = {i + 2};
        if (i == 0)
            n.children.insert(n.children.end(), linksToBottom, nodes);
        w.node("C" + std::to_string(i), i + 1, n);
    }
    w.end();
    w.finish();
    return w.bytes;
}

// A scene with selectable parts. Objects have the ids 1 to 7 and nodes start at 100, where the
// header's root points, so the links below must change along with the ids.
std::vector<uint8_t> Qw3dWriter::litMesh(LitMesh const& o)
{
    Qw3dWriter w;
    w.header(6, 3, 100);
    if (o.coordinateSystem)
        w.coordinateSystem(0, 1, 2);
    w.table("CTBL", 1);
    w.camera("Camera", 1, 0.5f, 20.0f, 45.0f);
    w.end();
    // The table can be missing, empty or hold one texture. If it is missing while textured is set,
    // the material still refers to texture 2.
    if (o.textureTable)
    {
        w.table("TTBL", o.textured ? 1 : 0);
        if (o.textured)
            w.texture("Checker", 2, 0x0111, {"checker.png"});
        w.end();
    }
    w.table("MATB", 1);
    std::vector<uint32_t> textures;
    if (o.textured)
        textures = {0, 2};
    w.material("Paint", 3, o.diffuse, o.emissive, o.specular, o.transparency, 20.0f, textures);
    w.end();
    w.meshAndInstance("Mesh", 4, o.mesh, "Instance", 5, {3});
    w.table("LTBL", 2);
    w.light("Sun", 6, 1, {1, 1, 1, 0.8f}, {1, 0, 0, 0}, 0, 0);
    w.light("Lamp", 7, 2, {1, 0.8f, 0.6f, 0.6f}, {1, 0, 0, 0}, 0, 0);
    w.end();
    w.table("SCNC", 5);
    NodeData root;
    root.children = {101, 102, 103, 104};
    w.node("Root", 100, root);
    NodeData meshNode;
    meshNode.object = 5;
    for (int i = 0; i < 3; ++i)
    {
        meshNode.vectors[3 + i] = o.rotation[i];
        meshNode.vectors[6 + i] = o.scaling;
    }
    w.node("MeshNode", 101, meshNode);
    NodeData cameraNode;
    cameraNode.object = 1;
    cameraNode.vectors[0] = -o.cameraDistance;
    w.node("CameraNode", 102, cameraNode);
    NodeData sunNode;
    sunNode.object = 6;
    sunNode.vectors[5] = o.sunRotation;
    w.node("SunNode", 103, sunNode);
    NodeData lampNode;
    lampNode.object = 7;
    lampNode.vectors[0] = -3;
    lampNode.vectors[1] = 2;
    lampNode.vectors[2] = 2;
    w.node("LampNode", 104, lampNode);
    w.end();
    // Without a turn the animation table is left out entirely, not written empty.
    if (o.turnDegrees != 0.0f)
    {
        w.table("ATBL", 1);
        // The track starts from the rotation that node 101 already has in vectors[4], so the mesh
        // does not jump at time 0. A rotation of 30 with a turn of 90 runs from 30 to 120.
        w.animation("Turn", 110, 101, {Track{2, {0, o.turnMilliseconds}, {o.rotation[1], o.rotation[1] + o.turnDegrees}}});
        w.end();
    }
    w.finish();
    return w.bytes;
}

// Puts one texture into a chosen material slot: slot 3 gives {0, 0, 0, 2}. slot must be at most 7,
// because material cuts the list to eight entries and the reference would be lost.
std::vector<uint8_t> Qw3dWriter::texturedCube(std::vector<std::string> const& files, uint16_t flags, unsigned slot)
{
    std::vector<uint32_t> slots(slot + 1, 0);
    slots[slot] = 2;
    Qw3dWriter w;
    w.header(6, 3, 100);
    w.coordinateSystem(0, 1, 2);
    w.table("TTBL", 1);
    w.texture("Paint", 2, flags, files);
    w.end();
    w.table("MATB", 1);
    w.material("Red", 3, 0xFF0000FFu, 0x000000FFu, 0xFFFFFF80u, 0, 20.0f, slots);
    w.end();
    w.meshAndInstance("CubeMesh", 4, cubeMesh(), "Cube", 5, {3});
    w.table("SCNC", 2);
    NodeData root;
    root.children = {101};
    w.node("Root", 100, root);
    NodeData cubeNode;
    cubeNode.object = 5;
    w.node("CubeNode", 101, cubeNode);
    w.end();
    w.finish();
    return w.bytes;
}

// A full scene with every kind of table used here and a caller-chosen version, which goes into the
// header and does not change the layout that follows.
std::vector<uint8_t> Qw3dWriter::cube(uint16_t major, uint16_t minor)
{
    Qw3dWriter w;
    w.header(major, minor, 100);
    w.coordinateSystem(0, 1, 2);
    w.table("CTBL", 1);
    w.camera("Camera", 1, 0.1f, 100.0f, 45.0f);
    w.end();
    w.table("TTBL", 1);
    w.texture("Checker", 2, 0x0111, {"checker.png"});
    w.end();
    w.table("MATB", 1);
    w.material("Red", 3, 0xFF0000FFu, 0x000000FFu, 0xFFFFFF80u, 0x00000000u, 20.0f, {0, 2});
    w.end();
    w.meshAndInstance("CubeMesh", 4, cubeMesh(), "Cube", 5, {3});
    w.table("LTBL", 2);
    w.light("Sun", 6, 1, {1, 1, 1, 1}, {1, 0, 0, 0}, 0, 0);
    w.light("Lamp", 7, 2, {1, 0.5f, 0.5f, 2}, {1, 0.1f, 0, 0}, 0, 0);
    w.end();
    w.table("SCNC", 5);
    NodeData root;
    root.children = {101, 102, 103, 104};
    w.node("Root", 100, root);
    NodeData cubeNode;
    cubeNode.object = 5;
    w.node("CubeNode", 101, cubeNode);
    NodeData camNode;
    camNode.object = 1;
    camNode.vectors[2] = 5;
    w.node("CameraNode", 102, camNode);
    NodeData sunNode;
    sunNode.object = 6;
    w.node("SunNode", 103, sunNode);
    NodeData lampNode;
    lampNode.object = 7;
    lampNode.vectors[0] = 2;
    lampNode.vectors[1] = 2;
    lampNode.vectors[2] = 2;
    w.node("LampNode", 104, lampNode);
    w.end();
    w.table("ATBL", 1);
    // Targets node 101, the one holding the cube, and runs from 0 to 90 between the times 0 and
    // 1000.
    w.animation("Spin", 8, 101, {{2, {0, 1000}, {0, 90}}});
    w.end();
    w.finish();
    return w.bytes;
}

} // namespace zorvtest
