/*
 * Turns a QW3D stream into objects of a Scene in two passes. QW3DReader::read checks the 16 byte
 * header, buffers the whole file and hands it to Reader::run, which walks the chunks and creates
 * one scene object per record. The ids a record mentions are parked in a Connection hung on the
 * object's user data, since the object meant may come later in the file. Once the whole file has
 * been read, resolve puts the records into a hash table and turns ids into pointers, links nodes,
 * cuts cycles and sets the root. freeConnections must come last, because the table's entries live
 * inside the records.
 */
#include "zorv/QW3DReader.h"

#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "io/KlyByteReader.h"

namespace zorv {

using kly::utils::io::ByteReader;
using kly::utils::io::ErrorCode;
using namespace kly::utils::io;
using namespace scenegraph;

namespace {

// Largest piece asked of the stream at once while the file is buffered.
constexpr uint32_t kReadPiece = 0x10000;

// The ids an object refers to, kept while the file is read.
struct Connection
{
    // Must stay the first member: lookup casts the entry pointer that the table returns straight
    // back to a Connection.
    LinkedHashEntry entry;
    uint32_t id;
    // True once the table holds this record's entry. The closing loop of resolve removes just
    // those entries, so a record whose insert was refused is not taken out of a table it never
    // entered.
    bool registered;
    SceneObject* object;
    uint32_t count;
    // Open ended array: the block is allocated with room for count ids. What a position means
    // depends on the kind of object. A material has eight texture ids, a mesh instance its mesh
    // and then its materials, a node its attached object and then its children, an animation its
    // target.
    uint32_t ids[1];
};

// Compares rather than subtracts, since the difference of two unsigned ids such as 0xFFFFFFFF and
// 0 does not fit the int result.
int compareIds(void const* a, void const* b)
{
    uint32_t x = *static_cast<uint32_t const*>(a), y = *static_cast<uint32_t const*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint32_t hashId(void const* key)
{
    return fnv1aWord(kFnvOffsetBasis, *static_cast<uint32_t const*>(key));
}

bool tagIs(uint8_t const tag[4], char const* text)
{
    return memcmp(tag, text, 4) == 0;
}

// Holds the state of one read: the cursor m_r over the buffered file, the scene being filled and
// the report. Each record method starts with the cursor on a chunk header and, once that header
// was accepted, leaves it at the end of the chunk, whether the record succeeded or not.
class Reader
{
public:
    Reader(Scene& scene, QW3DReport const* report, char const* streamName)
        : m_scene(scene), m_alloc(scene.allocator()), m_report(report), m_name(streamName)
    {
    }

    // Formats into a fixed buffer, so a message longer than 767 characters is cut. Without a
    // report or a function in it the call does nothing. Level 0 is used here for progress and
    // level 2 for problems.
    void say(int level, char const* format, ...)
    {
        if (m_report == nullptr || m_report->function == nullptr)
            return;
        char text[768];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        m_report->function(m_report->user, level, text);
    }

    ErrorCode run(unsigned char const* data, size_t size);
    void sayNotLinked(Node const* parent, Node const* child)
    {
        say(2, "Child %s of node %s not linked: it would close a cycle or memory ran out\n", child->name(),
            parent->name());
    }
    // Plain function form that Scene::cutCycles can call; user is the Reader that resolve passed
    // along.
    static void cycleCut(void* user, Node const* parent, Node const* child)
    {
        static_cast<Reader*>(user)->sayNotLinked(parent, child);
    }
    void resolve();
    void freeConnections();

private:
    // A chunk inside [position, parentEnd): its tag and content range.
    struct Chunk
    {
        uint8_t tag[4];
        size_t start;
        size_t end;
    };

    // Every bounds check goes through here. The position must not be past end, or the unsigned
    // subtraction wraps to a huge number. Taking bytes as 64 bits lets callers pass products of
    // file counts that would wrap in 32 bits.
    bool fits(size_t end, uint64_t bytes) const { return bytes <= end - m_r.position(); }
    ErrorCode beginChunk(size_t parentEnd, Chunk& chunk);
    // Jumps to the end the header announced, wherever the record's own reading stopped. Content
    // after the known fields is thus skipped, and a failed record does not leave the cursor in its
    // middle.
    ErrorCode endChunk(Chunk const& chunk) { return m_r.seek(chunk.end) ? Success : WrongFileFormat; }
    ErrorCode readU32(size_t end, uint32_t& out) { return fits(end, 4) && m_r.readU32(out) ? Success : Failed; }
    // A count of entries of unit bytes each, all of which lie before end.
    ErrorCode readCount(size_t end, unsigned unit, uint32_t& count)
    {
        // Checking the count against the bytes left bounds it before anything is allocated for it:
        // with 40 bytes left and a unit of 4, a count of 10 passes and 11 fails.
        ErrorCode e = readU32(end, count);
        return e == Success && !fits(end, uint64_t(unit) * count) ? Failed : e;
    }
    // count ids whose bytes readCount has checked.
    void readIds(uint32_t* out, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            m_r.readU32(out[i]);
    }
    ErrorCode readF32s(size_t end, float* out, unsigned n)
    {
        if (!fits(end, 4ull * n))
            return Failed;
        for (unsigned i = 0; i < n; ++i)
            m_r.readF32(out[i]);
        return Success;
    }
    ErrorCode readString(size_t end, char out[256]);
    ErrorCode readHead(Chunk const& c, char name[256], uint32_t& id);

    Connection* attach(SceneObject* object, uint32_t id, uint32_t count);
    void drop(SceneObject* object);

    ErrorCode readTable(size_t parentEnd, char const* tag, ErrorCode (Reader::*record)(size_t), bool tolerant);
    ErrorCode readCoordinateSystem(size_t parentEnd);
    ErrorCode readCamera(size_t end);
    ErrorCode readLight(size_t end);
    ErrorCode readMaterial(size_t end);
    ErrorCode readTexture(size_t end);
    ErrorCode readMesh(size_t end);
    ErrorCode readMeshBody(size_t end, Mesh& mesh);
    ErrorCode readMeshInstance(size_t end);
    ErrorCode readNode(size_t end);
    ErrorCode readAnimation(size_t end);

    SceneObject* lookup(LinkedHashTable const& table, uint32_t id) const;

    Scene& m_scene;
    Allocator& m_alloc;
    QW3DReport const* m_report;
    char const* m_name;
    ByteReader m_r;

public:
    // Taken from the header by read and needed by resolve, which looks it up after the nodes are
    // registered.
    uint32_t rootId = 0;
};

// Reads the four byte tag and the content size, and accepts the chunk just when its content ends
// inside the parent. The two failures differ on purpose: a header that is cut short gives Failed,
// an overrunning size gives WrongFileFormat, and readTable treats them differently for tolerant
// tables.
ErrorCode Reader::beginChunk(size_t parentEnd, Chunk& chunk)
{
    uint32_t size = 0;
    if (!fits(parentEnd, 8))
        return Failed;
    m_r.readBytes(chunk.tag, 4);
    m_r.readU32(size);
    chunk.start = m_r.position();
    if (!fits(parentEnd, size))
        return WrongFileFormat;
    chunk.end = chunk.start + size;
    return Success;
}

// Reads a length byte, that many characters and the padding. The length is at most 255, so the
// terminator still fits into out[256].
ErrorCode Reader::readString(size_t end, char out[256])
{
    uint8_t length = 0;
    if (!fits(end, 1))
        return Failed;
    m_r.readU8(length);
    if (!fits(end, length))
        return Failed;
    m_r.readBytes(out, length);
    out[length] = 0;
    // Padding brings the position to a multiple of 4. If the characters end at offset 21, the rest
    // is 1 and 3 bytes are skipped; at offset 24 nothing is. The padding must lie inside the chunk
    // too.
    size_t rest = m_r.position() % 4;
    if (rest != 0 && !(fits(end, 4 - rest) && m_r.skip(4 - rest)))
        return Failed;
    return Success;
}

ErrorCode Reader::readHead(Chunk const& c, char name[256], uint32_t& id)
{
    ErrorCode e = readString(c.end, name);
    return e != Success ? e : readU32(c.end, id);
}

// Allocates a zeroed record for count ids and hangs it on the object. The caller fills in ids.
// Null means the object has no record, and the callers then drop the object.
Connection* Reader::attach(SceneObject* object, uint32_t id, uint32_t count)
{
    // The struct already contains one id, so just the others are added: 8 ids need 28 more bytes,
    // while 0 and 1 both need none.
    uint64_t bytes = sizeof(Connection) + 4ull * (count > 0 ? count - 1 : 0);
    if (bytes > 0xFFFFFFFFu)
        return nullptr;
    Connection* c = static_cast<Connection*>(m_alloc.allocate(static_cast<uint32_t>(bytes), __FILE__, __LINE__));
    if (c == nullptr)
        return nullptr;
    memset(static_cast<void*>(c), 0, static_cast<size_t>(bytes));
    new (&c->entry) LinkedHashEntry();
    c->id = id;
    c->object = object;
    c->count = count;
    object->setUserData(c);
    return c;
}

// Removes an object whose record failed, with its connection record.
void Reader::drop(SceneObject* object)
{
    // Null is accepted so that callers can use one failure branch for an object that was not
    // created and one that got no record.
    if (object == nullptr)
        return;
    // The record goes before the object, as the object's user data is the one pointer to it.
    m_alloc.free(object->userData());
    object->setUserData(nullptr);
    m_scene.removeObject(object);
}

// Reads a table chunk: a record count followed by that many record chunks, each parsed by the
// method passed in. Records get the end of the table as their parent's end, so none can reach into
// the next table.
ErrorCode Reader::readTable(size_t parentEnd, char const* tag, ErrorCode (Reader::*record)(size_t), bool tolerant)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    if (!tagIs(c.tag, tag))
        return UnexpectedChunkId;
    uint32_t count = 0;
    e = readU32(c.end, count);
    if (e != Success)
        return e;
    // The count is not checked beforehand. Every record needs at least its 8 byte header, so a
    // count that is too large fails at the end of the table instead of looping on.
    for (uint32_t i = 0; e == Success && i < count; ++i)
        e = (this->*record)(c.end);
    // A failing camera or light ends its table, not the file; a chunk that
    // overruns its parent still does.
    if (tolerant && e != WrongFileFormat)
        e = Success;
    // Done after a failure as well, so that a tolerated one leaves the cursor on the next table.
    // The record's error takes precedence over the one from seeking.
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

ErrorCode Reader::readCoordinateSystem(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    uint8_t axes[4];
    if (!fits(c.end, 4))
        e = Failed;
    else
    {
        m_r.readBytes(axes, 4);
        // The first three bytes are axis codes, one for each row of the matrix that
        // Scene::conversionMatrix builds. The fourth is read and not used.
        m_scene.setCoordinateSystem(axes[0], axes[1], axes[2]);
    }
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

// The object is created as soon as name and id are known, and dropped again if a later field is
// missing, so a partly read camera does not stay in the scene. The other record methods keep the
// same rule.
ErrorCode Reader::readCamera(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0;
    e = readHead(c, name, id);
    if (e == Success)
    {
        Camera* camera = m_scene.create<Camera>(name);
        if (camera == nullptr || attach(camera, id, 0) == nullptr)
        {
            drop(camera);
            e = OutOfMemory;
        }
        else
        {
            // The five floats come first in the file and valueC after them. They are copied to the
            // camera once valueC has been read as well.
            float v[5];
            e = readF32s(c.end, v, 5);
            if (e == Success)
                e = readU32(c.end, camera->valueC);
            if (e == Success)
            {
                camera->valueA = v[0];
                camera->nearPlane = v[1];
                camera->farPlane = v[2];
                camera->valueB = v[3];
                camera->fieldOfView = v[4];
            }
            else
                drop(camera);
        }
    }
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

ErrorCode Reader::readLight(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0;
    e = readHead(c, name, id);
    if (e == Success)
    {
        Light* light = m_scene.create<Light>(name);
        if (light == nullptr || attach(light, id, 0) == nullptr)
        {
            drop(light);
            e = OutOfMemory;
        }
        else
        {
            // The type precedes ten floats: colour starts at v[0], attenuation at v[4], and the
            // two cone values are v[8] and v[9].
            float v[10];
            e = readU32(c.end, light->lightType);
            if (e == Success)
                e = readF32s(c.end, v, 10);
            if (e == Success)
            {
                memcpy(light->colour, v, sizeof light->colour);
                memcpy(light->attenuation, v + 4, sizeof light->attenuation);
                light->innerCone = v[8];
                light->outerCone = v[9];
            }
            else
                drop(light);
        }
    }
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

// Spreads four packed bytes over the colour's components, highest byte first, and scales 0..255 to
// 0..1. For example 0xFF000080 gives 1, 0, 0 and about 0.502.
Color unpack(uint32_t v)
{
    Color c = {static_cast<float>((v >> 24) & 0xFF) / 255.0f, static_cast<float>((v >> 16) & 0xFF) / 255.0f,
               static_cast<float>((v >> 8) & 0xFF) / 255.0f, static_cast<float>(v & 0xFF) / 255.0f};
    return c;
}

// Reads everything into locals and closes the chunk before the material is created, so bad data
// needs no clean up in the scene. The texture ids wait in the record, since the texture table may
// come later in the file.
ErrorCode Reader::readMaterial(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0;
    uint32_t colours[5] = {0, 0, 0, 0, 0};
    float shininess = 0;
    uint32_t textures[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    e = readHead(c, name, id);
    // One check covers all fixed fields: five colours (20 bytes), the shininess (4) and eight
    // texture ids (32) make 56. The reads below rely on it and do not test their results.
    if (e == Success && !fits(c.end, 56))
        e = Failed;
    if (e == Success)
    {
        for (unsigned i = 0; i < 5; ++i)
            m_r.readU32(colours[i]);
        m_r.readF32(shininess);
        for (unsigned i = 0; i < 8; ++i)
            m_r.readU32(textures[i]);
    }
    ErrorCode end = endChunk(c);
    if (e != Success || end != Success)
        return e != Success ? e : end;
    Material* material = m_scene.create<Material>(name);
    Connection* record = material != nullptr ? attach(material, id, 8) : nullptr;
    if (record == nullptr)
    {
        drop(material);
        return OutOfMemory;
    }
    memcpy(record->ids, textures, sizeof textures);
    material->colour0 = unpack(colours[0]);
    material->diffuse = unpack(colours[1]);
    material->emissive = unpack(colours[2]);
    material->specular = unpack(colours[3]);
    material->transparency = unpack(colours[4]);
    material->shininess = shininess;
    return Success;
}

// Reads one file name for a TwoD texture and six for a CubeMap; another type ends the file with
// TypeMismatch. As with materials, the object is made after the chunk has been read completely.
ErrorCode Reader::readTexture(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    char files[6][256];
    uint32_t id = 0;
    uint16_t flags = 0;
    uint32_t type = 0;
    e = readHead(c, name, id);
    if (e == Success)
        e = fits(c.end, 2) && m_r.readU16(flags) ? Success : Failed;
    if (e == Success)
    {
        // The type sits in bits 8 to 11, wrapS in bits 4 to 7 and wrapT in bits 0 to 3. Flags of
        // 0x0123 split into type field 1, wrapS 2 and wrapT 3.
        type = (flags >> 8) & 0xF;
        if (type != Texture::TwoD && type != Texture::CubeMap)
            e = TypeMismatch;
    }
    unsigned count = type == Texture::TwoD ? 1 : 6;
    for (unsigned i = 0; e == Success && i < count; ++i)
        e = readString(c.end, files[i]);
    ErrorCode end = endChunk(c);
    if (e != Success || end != Success)
        return e != Success ? e : end;
    // For a TwoD texture files[1] to files[5] are not filled. That holds because Texture::init
    // looks at names[0] alone for that type.
    char const* names[6] = {files[0], files[1], files[2], files[3], files[4], files[5]};
    Texture* texture = m_scene.create<Texture>(name);
    if (texture == nullptr || attach(texture, id, 0) == nullptr ||
        !texture->init(m_alloc, names, type, static_cast<uint8_t>((flags >> 4) & 0xF), static_cast<uint8_t>(flags & 0xF)))
    {
        drop(texture);
        return OutOfMemory;
    }
    return Success;
}

// Reads bounds, counts and arrays into a mesh that already belongs to the scene. Each array is
// stored in the mesh as soon as it is read, so when a later step fails, readMesh drops the mesh
// and Mesh::release frees what was gathered.
ErrorCode Reader::readMeshBody(size_t end, Mesh& mesh)
{
    float box[6];
    uint32_t counts[4];
    if (readF32s(end, box, 6) != Success || !fits(end, 16))
        return Failed;
    for (unsigned i = 0; i < 4; ++i)
        m_r.readU32(counts[i]);
    uint32_t ni = counts[0], nv = counts[1], ns = counts[2], flags = counts[3];
    static unsigned const widths[6] = {3, 3, 3, 3, 2, 2};
    // Adds up the bytes of all arrays before the first allocation. One submesh, 6 indices and 4
    // vertices with bits 0, 1 and 4 set need 8 + 24 + 48 + 48 + 32 = 160 bytes. The sum is kept in
    // 64 bits, as the counts come from the file and may be as large as 0xFFFFFFFF.
    uint64_t need = 8ull * ns + 4ull * ni;
    for (unsigned a = 0; a < 6; ++a)
        if (flags & (1u << a))
            need += 4ull * widths[a] * nv;
    if (!fits(end, need))
        return Failed;
    memcpy(mesh.boundsMin, box, sizeof mesh.boundsMin);
    memcpy(mesh.boundsMax, box + 3, sizeof mesh.boundsMax);
    mesh.attributes = flags;
    // Allocates and fills one array. Zero bytes count as success with a null pointer, so a mesh
    // may lack submeshes or indices. The narrowing to 32 bits loses nothing: need has been checked
    // against a file that is itself below 4 GB.
    auto block = [&](uint64_t bytes, void*& out) -> bool {
        out = nullptr;
        if (bytes == 0)
            return true;
        out = m_alloc.allocate(static_cast<uint32_t>(bytes), __FILE__, __LINE__);
        return out != nullptr && m_r.readBytes(out, static_cast<size_t>(bytes));
    };
    void* p = nullptr;
    if (!block(8ull * ns, p))
        return Failed;
    mesh.subMeshes = static_cast<SubMesh*>(p);
    mesh.subMeshCount = ns;
    if (!block(4ull * ni, p))
        return Failed;
    mesh.indices = static_cast<uint32_t*>(p);
    mesh.indexCount = ni;
    float** arrays[6] = {&mesh.positions, &mesh.normals, &mesh.tangents,
                         &mesh.bitangents, &mesh.texCoords0, &mesh.texCoords1};
    // The arrays lie in the file in the order of their bits, so widths and arrays must keep the
    // same order. An attribute whose bit is clear has no bytes in the file and its pointer is left
    // as it was.
    for (unsigned a = 0; a < 6; ++a)
    {
        if (!(flags & (1u << a)))
            continue;
        if (!block(4ull * widths[a] * nv, p))
            return Failed;
        *arrays[a] = static_cast<float*>(p);
    }
    mesh.vertexCount = nv;
    return Success;
}

ErrorCode Reader::readMesh(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0;
    e = readHead(c, name, id);
    if (e == Success)
    {
        Mesh* mesh = m_scene.create<Mesh>(name);
        if (mesh == nullptr || attach(mesh, id, 0) == nullptr)
        {
            drop(mesh);
            e = OutOfMemory;
        }
        else if ((e = readMeshBody(c.end, *mesh)) != Success)
            drop(mesh);
    }
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

// Unlike the other records this one builds its Connection by hand instead of through attach. The
// size and the zeroing must match what attach does for count + 1 ids.
ErrorCode Reader::readMeshInstance(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0, meshId = 0, count = 0;
    e = readHead(c, name, id);
    if (e == Success)
        e = readU32(c.end, meshId);
    if (e == Success)
        e = readCount(c.end, 4, count);
    // From here on count is backed by bytes in the file, 4 for each id, so count + 1 below cannot
    // wrap.
    if (e != Success)
    {
        endChunk(c);
        return e;
    }
    // The record is made before the instance so that the ids can be read
    // straight into it.
    uint64_t bytes = sizeof(Connection) + 4ull * count;
    Connection* record = static_cast<Connection*>(m_alloc.allocate(static_cast<uint32_t>(bytes), __FILE__, __LINE__));
    if (record == nullptr)
    {
        endChunk(c);
        return OutOfMemory;
    }
    memset(static_cast<void*>(record), 0, static_cast<size_t>(bytes));
    new (&record->entry) LinkedHashEntry();
    record->id = id;
    // Position 0 is the mesh and the materials follow, so the material for slot s is ids[s + 1]. A
    // count of 3 gives a record of 4 ids.
    record->count = count + 1;
    record->ids[0] = meshId;
    readIds(record->ids + 1, count);
    ErrorCode end = endChunk(c);
    MeshInstance* instance = m_scene.create<MeshInstance>(name);
    if (instance == nullptr)
    {
        m_alloc.free(record);
        return OutOfMemory;
    }
    // Until this point the record belongs to this method, which is why the branch above frees it
    // directly. Afterwards it is reached through the instance and freed by freeConnections.
    record->object = instance;
    instance->setUserData(record);
    return end;
}

// Creates the node right after its name, then fills it in. The ids of its attached object and its
// children are kept for resolve, as a child may be stored after its parent.
ErrorCode Reader::readNode(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0, objectId = 0, count = 0;
    e = readString(c.end, name);
    Node* node = nullptr;
    if (e == Success)
    {
        node = m_scene.create<Node>(name);
        if (node == nullptr)
            e = OutOfMemory;
    }
    if (e == Success)
        e = readU32(c.end, id);
    if (e == Success)
        e = readU32(c.end, objectId);
    if (e == Success)
    {
        float v[27];
        e = readF32s(c.end, v, 27);
        if (e == Success)
        {
            // The 27 floats are nine vectors in this order, so v[3] to v[5] are the rotation and
            // v[24] to v[26] the scaling pivot. Changing the order of the list changes how files
            // are read.
            Vec3* fields[9] = {&node->translation,    &node->rotation,      &node->scaling,
                               &node->preRotation,    &node->postRotation,  &node->rotationOffset,
                               &node->rotationPivot,  &node->scalingOffset, &node->scalingPivot};
            for (unsigned i = 0; i < 9; ++i)
                *fields[i] = Vec3{v[3 * i], v[3 * i + 1], v[3 * i + 2]};
        }
    }
    if (e == Success)
        e = readCount(c.end, 4, count);
    Connection* record = nullptr;
    // The extra id is the attached object, stored at position 0 ahead of the children.
    if (e == Success && (record = attach(node, id, count + 1)) == nullptr)
        e = OutOfMemory;
    if (e == Success)
    {
        record->ids[0] = objectId;
        readIds(record->ids + 1, count);
    }
    else
        drop(node);
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

// Creates the animation with its target id and then adds the tracks one by one. A failure in any
// track drops the whole animation; Animation::release frees the tracks added before it.
ErrorCode Reader::readAnimation(size_t parentEnd)
{
    Chunk c;
    ErrorCode e = beginChunk(parentEnd, c);
    if (e != Success)
        return e;
    char name[256];
    uint32_t id = 0, target = 0, tracks = 0;
    e = readHead(c, name, id);
    if (e == Success)
        e = readU32(c.end, target);
    if (e == Success)
        e = readU32(c.end, tracks);
    Animation* animation = nullptr;
    if (e == Success)
    {
        animation = m_scene.create<Animation>(name);
        Connection* record = animation != nullptr ? attach(animation, id, 1) : nullptr;
        if (record == nullptr)
            e = OutOfMemory;
        else
            record->ids[0] = target;
    }
    // The number of tracks needs no check of its own: each turn consumes at least the 8 bytes of
    // type and key count, so an excessive number fails at the end of the chunk.
    for (uint32_t t = 0; e == Success && t < tracks; ++t)
    {
        uint32_t type = 0, keys = 0;
        e = readU32(c.end, type);
        if (e == Success)
            e = readCount(c.end, 8, keys);
        AnimationTrack* track = nullptr;
        if (e == Success && (track = animation->addTrack(m_alloc, type, keys)) == nullptr)
            e = OutOfMemory;
        if (e == Success)
        {
            // All times of a track are stored first and all values after them, not in pairs. The
            // unit of 8 in readCount covers one time and one value, so neither loop can run out of
            // data.
            for (uint32_t k = 0; k < keys; ++k)
                m_r.readU32(track->times[k]);
            for (uint32_t k = 0; k < keys; ++k)
                m_r.readF32(track->values[k]);
        }
    }
    if (e != Success)
        drop(animation);
    ErrorCode end = endChunk(c);
    return e != Success ? e : end;
}

// Looks at the tag without consuming it and lets the method for that tag read the header again.
// Tables may appear in any order, as ids are resolved later. The first error ends the walk, and
// objects read until then remain in the scene.
ErrorCode Reader::run(unsigned char const* data, size_t size)
{
    m_r = ByteReader(data, size);
    // The file header has been handled by read, so the chunks begin at offset 16.
    m_r.seek(16);
    ErrorCode e = Success;
    while (e == Success && m_r.position() < size)
    {
        // One to three trailing bytes hold no whole tag: only what is there
        // is looked at, and the chunk header that cannot be read fails.
        uint8_t tag[4] = {0, 0, 0, 0};
        size_t available = size - m_r.position();
        m_r.readBytes(tag, available < 4 ? available : 4);
        m_r.seek(m_r.position() - (available < 4 ? available : 4));
        if (tagIs(tag, "CSYS"))
            e = readCoordinateSystem(size);
        else if (tagIs(tag, "CTBL"))
            e = readTable(size, "CTBL", &Reader::readCamera, true);
        else if (tagIs(tag, "TTBL"))
            e = readTable(size, "TTBL", &Reader::readTexture, false);
        else if (tagIs(tag, "MATB"))
            e = readTable(size, "MATB", &Reader::readMaterial, false);
        else if (tagIs(tag, "MTBL"))
            e = readTable(size, "MTBL", &Reader::readMesh, false);
        else if (tagIs(tag, "MINC"))
            e = readTable(size, "MINC", &Reader::readMeshInstance, false);
        else if (tagIs(tag, "LTBL"))
            e = readTable(size, "LTBL", &Reader::readLight, true);
        else if (tagIs(tag, "SCNC"))
            e = readTable(size, "SCNC", &Reader::readNode, false);
        else if (tagIs(tag, "ATBL"))
            e = readTable(size, "ATBL", &Reader::readAnimation, false);
        else
        {
            // An unknown tag is stepped over by its size, so a file may carry chunks that this
            // reader does not know.
            Chunk c;
            e = beginChunk(size, c);
            if (e == Success)
                e = endChunk(c);
        }
    }
    return e;
}

SceneObject* Reader::lookup(LinkedHashTable const& table, uint32_t id) const
{
    LinkedHashEntry* entry = table.find(&id);
    return entry != nullptr ? reinterpret_cast<Connection*>(entry)->object : nullptr;
}

// Works in passes, and their order matters: all records are registered before the first lookup,
// all links are made before cycles are sought, and all entries leave the table before it is
// destroyed. If the table cannot be set up, the objects stay unlinked and no root is set.
void Reader::resolve()
{
    LinkedHashTable table;
    if (!table.init(m_alloc, compareIds, hashId))
    {
        say(2, "Failed to initialize the connections table\n");
        return;
    }
    m_scene.forEachObject([&](SceneObject* o) {
        Connection* c = static_cast<Connection*>(o->userData());
        if (c == nullptr)
            return;
        say(0, "Registering object %s in connection table\n", o->name());
        // The key is a pointer into the record, so the record must outlive its place in the table.
        LinkedHashTable::setKey(&c->entry, &c->id);
        LinkedHashEntry* stored = table.insert(m_alloc, &c->entry);
        // When insert gives back anything but this entry, the object cannot be found through this
        // record. Its own references are still resolved below.
        c->registered = stored == &c->entry;
        if (!c->registered)
            say(2, "Failed to register object %sin connection table\n", o->name());
    });
    // Turns an id into an object of an allowed kind, or null. Id 0 means no reference and an
    // unknown id is passed over silently; just a wrong kind is reported. Two values are no kinds
    // but sets: 0 allows what a node can carry (camera, light, mesh instance), 100 what an
    // animation can drive (node, material, light). The static casts at the callers rely on this
    // check.
    auto find = [&](uint32_t id, uint32_t kind, SceneObject* from) -> SceneObject* {
        if (id == 0)
            return nullptr;
        SceneObject* found = lookup(table, id);
        if (found == nullptr)
            return nullptr;
        bool ok = kind == 0 ? (found->kind() == KindCamera || found->kind() == KindLight ||
                               found->kind() == KindMeshInstance)
                            : (kind == 100 ? (found->kind() == KindNode || found->kind() == KindMaterial ||
                                              found->kind() == KindLight)
                                           : found->kind() == kind);
        if (!ok)
        {
            say(2, "Object %s refers to %s of another kind; the reference stays empty\n", from->name(),
                found->name());
            return nullptr;
        }
        return found;
    };
    m_scene.forEachObject([&](SceneObject* o) {
        Connection* c = static_cast<Connection*>(o->userData());
        if (c == nullptr)
            return;
        say(0, "Resolving cross references for object %s\n", o->name());
        switch (o->kind())
        {
        case KindMaterial:
        {
            Material* m = static_cast<Material*>(o);
            for (unsigned i = 0; i < Material::kSlots && i < c->count; ++i)
                m->textures[i] = static_cast<Texture*>(find(c->ids[i], KindTexture, o));
            break;
        }
        case KindMeshInstance:
        {
            MeshInstance* mi = static_cast<MeshInstance*>(o);
            Mesh* mesh = static_cast<Mesh*>(find(c->ids[0], KindMesh, o));
            // Must come before the materials are set, because setMesh empties the instance and
            // makes one slot per submesh. Material ids beyond the number of slots are ignored by
            // the loop below.
            if (mesh != nullptr && !mi->setMesh(m_alloc, mesh))
                say(2, "Out of memory for the material slots of %s\n", o->name());
            for (uint32_t i = 1; i < c->count; ++i)
                if (i - 1 < mi->materialCount())
                    mi->setMaterial(i - 1, static_cast<Material*>(find(c->ids[i], KindMaterial, o)));
            break;
        }
        case KindNode:
        {
            Node* n = static_cast<Node*>(o);
            // A child id that leads nowhere is left out, so the children after it move up and a
            // child's index may differ from its place in the file.
            for (uint32_t i = 1; i < c->count; ++i)
            {
                Node* child = static_cast<Node*>(find(c->ids[i], KindNode, o));
                if (child != nullptr && !n->addChild(m_alloc, child))
                    sayNotLinked(n, child);
            }
            n->object = find(c->ids[0], 0, o);
            break;
        }
        case KindAnimation:
            static_cast<Animation*>(o)->setTarget(find(c->ids[0], 100, o));
            break;
        default:
            break;
        }
    });
    // Cycles are looked for once, over the whole node graph, when every
    // link is in place; a node with several parents stays shared.
    bool searched = false;
    m_scene.cutCycles(&Reader::cycleCut, this, searched);
    if (!searched)
        say(2, "Out of memory while looking for cycles; the node links stay as read\n");
    // An id that is unknown or belongs to another kind of object gives a scene without a root;
    // this does not fail the read.
    SceneObject* root = lookup(table, rootId);
    Node* rootNode = root != nullptr && root->kind() == KindNode ? static_cast<Node*>(root) : nullptr;
    m_scene.setRoot(rootNode);
    if (rootNode != nullptr)
        say(0, "Found root node %s\n", rootNode->name());
    m_scene.forEachObject([&](SceneObject* o) {
        Connection* c = static_cast<Connection*>(o->userData());
        if (c == nullptr)
            return;
        say(0, "Unregistering object %s in connection table\n", o->name());
        if (c->registered)
            table.remove(&c->entry);
    });
    table.destroy(m_alloc);
}

// Runs after success and failure alike, so that no object leaves read with a reader's record as
// its user data.
void Reader::freeConnections()
{
    m_scene.forEachObject([&](SceneObject* o) {
        m_alloc.free(o->userData());
        o->setUserData(nullptr);
    });
}

// Reads the file into one growing block that starts with the 16 header
// bytes already read, up to `total` bytes; `got` receives the bytes held
// when the stream ran dry.
ErrorCode buffer(Stream& stream, Allocator& alloc, unsigned char const* header, uint64_t total,
                 unsigned char*& data, uint64_t& got)
{
    got = 0;
    // Starts with at most 64 KB however large the announced size is, so a short file that claims
    // gigabytes does not make the reader allocate them. The caller guarantees a total of at least
    // 16, which the copy of the header needs.
    uint64_t capacity = total < kReadPiece ? total : kReadPiece;
    data = static_cast<unsigned char*>(alloc.allocate(static_cast<uint32_t>(capacity), __FILE__, __LINE__));
    if (data == nullptr)
        return OutOfMemory;
    memcpy(data, header, 16);
    got = 16;
    while (got < total)
    {
        if (got == capacity)
        {
            // Doubles up to the total. For 200000 bytes the capacity goes 65536, 131072, 200000.
            uint64_t grown = capacity * 2 < total ? capacity * 2 : total;
            // The result is kept apart from data until it is known to be good. On failure data
            // still names the previous block, which read frees.
            void* p = alloc.reallocate(data, static_cast<uint32_t>(grown), __FILE__, __LINE__);
            if (p == nullptr)
                return OutOfMemory;
            data = static_cast<unsigned char*>(p);
            capacity = grown;
        }
        uint64_t piece = capacity - got < kReadPiece ? capacity - got : kReadPiece;
        unsigned n = 0;
        ErrorCode e = stream.read(data + got, static_cast<unsigned>(piece), &n);
        if (e != Success)
            return e;
        // The end of the stream is not an error here. The caller compares got with the total.
        if (n == 0)
            break;
        got += n;
    }
    return Success;
}

} // namespace

// The list is indexed by the code, so its order must follow the values of ErrorCode. Codes outside
// 0 to 8 give "Unknown".
char const* QW3DReader::errorName(int code)
{
    static char const* const names[] = {"kly::utils::io::Success",          "kly::utils::io::Failed",
                                        "kly::utils::io::CannotOpenFile",   "kly::utils::io::OutOfMemory",
                                        "kly::utils::io::InvalidPosition",  "kly::utils::io::WrongFileFormat",
                                        "kly::utils::io::InsufficientBuffer", "kly::utils::io::UnexpectedChunkId",
                                        "kly::utils::io::TypeMismatch"};
    return code >= 0 && code <= 8 ? names[code] : "Unknown";
}

// Always starts at the beginning of the stream. On an error the scene keeps the objects created so
// far, but without links between them, because resolve runs just after a complete read.
ErrorCode QW3DReader::read(Stream& stream, Scene& scene, QW3DReport const* report)
{
    char const* name = stream.name().getUTF8();
    if (name == nullptr)
        name = "";
    Reader reader(scene, report, name);
    ErrorCode e = stream.seek(0, SeekBegin);
    if (e != Success)
        return e;
    unsigned char header[16];
    unsigned n = 0;
    e = stream.read(header, 8, &n);
    if (e != Success)
        return e;
    if (n < 8 || memcmp(header, "QW3D", 4) != 0)
    {
        reader.say(2, "%s is not an QW3D file\n", name);
        return WrongFileFormat;
    }
    e = stream.read(header + 8, 8, &n);
    if (e != Success)
        return e;
    if (n < 8)
    {
        reader.say(2, "%s is not an QW3D file\n", name);
        return WrongFileFormat;
    }
    ByteReader h(header, sizeof header);
    uint32_t size = 0, root = 0;
    uint16_t major = 0, minor = 0;
    // The size is at offset 4, the version numbers at 8 and 10, the root id at 12.
    h.readU32At(4, size);
    h.seek(8);
    h.readU16(major);
    h.readU16(minor);
    h.readU32(root);
    // Kept as files of this format have always been accepted: either number
    // alone makes the version known.
    if (!(major == 6 || minor == 3))
    {
        reader.say(2, "Version %u.%u is not supported\n", static_cast<unsigned>(major), static_cast<unsigned>(minor));
        return WrongFileFormat;
    }
    reader.rootId = root;
    // Leaves the line open on purpose; "ok" or "failed" completes it after the file has been read.
    reader.say(0, "%s: Version [%u.%u] ...", name, static_cast<unsigned>(major), static_cast<unsigned>(minor));

    // The size field counts what follows the first 8 bytes, so a field of 100 means a file of 108.
    // Adding in 64 bits keeps a field near the 32 bit limit from wrapping to a small total.
    uint64_t total = 8ull + size;
    unsigned char* data = nullptr;
    uint64_t got = 0;
    Allocator& alloc = scene.allocator();
    // Below 16 the header itself would not be covered. Above 32 bits the total could not be passed
    // to the allocator.
    if (total < 16 || total > 0xFFFFFFFFu)
        e = WrongFileFormat;
    else
    {
        e = buffer(stream, alloc, header, total, data, got);
        if (e == Success && got < total)
            e = WrongFileFormat; // the outer chunk ends past the file
    }
    // One span over the whole file, so that string padding follows the
    // absolute file offset.
    if (e == Success)
        e = reader.run(data, static_cast<size_t>(total));
    // The objects hold copies of what they need, so the buffer can go before resolve. It is freed
    // on the error paths too, where it may be null or partly filled.
    alloc.free(data);

    if (e != Success)
    {
        reader.say(0, "failed\n");
        reader.say(2, "%s could not be read successfully. Reason: [%s]", name, errorName(e));
    }
    else
    {
        reader.say(0, "ok\n");
        reader.resolve();
    }
    reader.freeConnections();
    return e;
}

} // namespace zorv
