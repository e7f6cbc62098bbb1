#ifndef ZORV_QW3D_WRITER_H
#define ZORV_QW3D_WRITER_H

#include <stdint.h>

#include <string>
#include <vector>

namespace zorvtest {

// Writes QW3D model files for tests, independently of the reader. Chunks are
// written in place and their sizes patched when they end, so strings are
// padded by their absolute file offset as in real files. Every knob that a
// hostile file needs is open: chunk tags and sizes, counts, ids, versions,
// extra bytes in records and truncation of the result.
class Qw3dWriter
{
public:
    std::vector<uint8_t> bytes;

    // Low level.
    void begin(char const* tag);
    // Patches the size of the innermost open chunk; sizeOverride >= 0
    // writes that value instead of the true size.
    void end(int64_t sizeOverride = -1);
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void f32(float v);
    void floats(std::vector<float> const& v)
    {
        for (float f : v)
            f32(f);
    }
    // Length byte, text, zero padding to the next multiple of 4 of the file
    // offset. A text longer than 255 bytes writes its length modulo 256.
    void string(std::string const& text);
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }

    // File: "QW3D", size, version, root id; finish() ends it.
    void header(uint16_t major = 6, uint16_t minor = 3, uint32_t root = 0);
    void finish(int64_t sizeOverride = -1) { end(sizeOverride); }
    void coordinateSystem(uint8_t a0, uint8_t a1, uint8_t a2);

    // Records; each begins and ends its own chunk. `extra` zero bytes go
    // after the fields, inside the record.
    void camera(std::string const& name, uint32_t id, float nearPlane, float farPlane, float fov,
                size_t extra = 0);
    void light(std::string const& name, uint32_t id, uint32_t type, std::vector<float> colour,
               std::vector<float> attenuation, float inner, float outer);
    // Colours packed as 0xRRGGBBAA.
    void material(std::string const& name, uint32_t id, uint32_t diffuse, uint32_t emissive, uint32_t specular,
                  uint32_t transparency, float shininess, std::vector<uint32_t> textures);
    void texture(std::string const& name, uint32_t id, uint16_t flags, std::vector<std::string> const& files);

    struct MeshData
    {
        float boundsMin[3] = {-1, -1, -1};
        float boundsMax[3] = {1, 1, 1};
        std::vector<uint32_t> ranges; // pairs of first index, index count
        std::vector<uint32_t> indices;
        uint32_t vertexCount = 0;
        uint32_t flags = 0;
        // Arrays by flag bit order: positions, normals, tangents,
        // bitangents, first and second texture coordinates.
        std::vector<float> arrays[6];
        // Counts written instead of the true ones when >= 0.
        int64_t indexCountOverride = -1;
        int64_t vertexCountOverride = -1;
        int64_t rangeCountOverride = -1;
    };
    void mesh(std::string const& name, uint32_t id, MeshData const& data);
    void meshInstance(std::string const& name, uint32_t id, uint32_t mesh, std::vector<uint32_t> const& materials);

    struct NodeData
    {
        uint32_t object = 0;
        float vectors[27] = {0, 0, 0, 0, 0, 0, 1, 1, 1};
        std::vector<uint32_t> children;
    };
    void node(std::string const& name, uint32_t id, NodeData const& data);

    struct Track
    {
        uint32_t type;
        std::vector<uint32_t> times;
        std::vector<float> values;
    };
    void animation(std::string const& name, uint32_t id, uint32_t target, std::vector<Track> const& tracks);

    // A table chunk with its record count; records follow, then end().
    void table(char const* tag, uint32_t count)
    {
        begin(tag);
        u32(count);
    }

    // The MTBL and MINC tables: one mesh and one instance of it.
    void meshAndInstance(std::string const& meshName, uint32_t meshId, MeshData const& data,
                         std::string const& instanceName, uint32_t instanceId,
                         std::vector<uint32_t> const& materials);

    // A file of one mesh whose instance is the root node itself.
    static std::vector<uint8_t> meshAtRoot(std::string const& meshName, uint32_t meshId, MeshData const& data,
                                           std::string const& instanceName, uint32_t instanceId, uint32_t rootId);

    // A scene of one lit mesh: under the root (100) the mesh node, a camera
    // on -X looking along +X, a directional light ("Sun") and a point light
    // ("Lamp") at (-3, 2, 2); one material ("Paint"), optionally with the
    // texture "checker.png".
    struct LitMesh
    {
        MeshData mesh = cubeMesh();
        bool coordinateSystem = true;
        // The texture table is written (empty unless textured).
        bool textureTable = true;
        bool textured = true;
        float rotation[3] = {30, 40, 0};
        float scaling = 1.0f;
        uint32_t diffuse = 0xFFFFFFFFu;
        uint32_t emissive = 0x202020FFu;
        uint32_t transparency = 0;
        uint32_t specular = 0xFFFFFF80u;
        float cameraDistance = 5.0f;
        // The directional light's rotation about Z in degrees.
        float sunRotation = 45.0f;
        // Not 0: an animation table with one animation ("Turn") of the mesh
        // node's rotation about Y, from rotation[1] at 0 ms to
        // rotation[1] + turnDegrees at turnMilliseconds.
        float turnDegrees = 0.0f;
        uint32_t turnMilliseconds = 1000;
    };
    static std::vector<uint8_t> litMesh(LitMesh const& options);

    // A unit cube (24 vertices, 12 triangles, normals and texture
    // coordinates) under a root node with a camera, a directional and a
    // point light, a textured material: the whole file.
    static std::vector<uint8_t> cube(uint16_t major = 6, uint16_t minor = 3);
    static MeshData cubeMesh();
    // The cube alone under a root node, without camera or light, whose one
    // material (red) takes texture id 2 in the given material slot; the
    // texture's files (one, or six cube faces) and flags (type and wraps).
    static std::vector<uint8_t> texturedCube(std::vector<std::string> const& files, uint16_t flags = 0x0111,
                                             unsigned slot = 1);

    // Shared sub-trees: `layers` layers of two nodes (ids 2i + 1 and
    // 2i + 2, root id 1), every node linking both nodes of the next layer,
    // so the root has 2^(layers - 1) paths to the bottom; the last node
    // then links `linksToTop` more times back to the root (each link closes
    // a cycle). With `meshes` every node carries an instance of one cube.
    static std::vector<uint8_t> ladder(unsigned layers, unsigned linksToTop, bool meshes);
    // A chain of `nodes` nodes (ids 1 .. nodes, root id 1) whose root links
    // `linksToBottom` more times to the last node: no cycle, no fan-out.
    static std::vector<uint8_t> chain(unsigned nodes, unsigned linksToBottom);
    // A UV sphere of the given rings and segments.
    static MeshData sphereMesh(unsigned rings, unsigned segments);

private:
    std::vector<size_t> m_open;
};

} // namespace zorvtest

#endif
