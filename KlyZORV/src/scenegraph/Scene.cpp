/*
 * Implements the scene graph: objects, the tables that own them, and the work done on the whole
 * scene. A Scene holds one SceneObjectTable per kind, and each table creates its objects in single
 * blocks and finds them by name. Pointers between objects, such as a node's children or an
 * instance's mesh, are plain references without ownership, and everything is allocated and freed
 * through the scene's one allocator. Links may form cycles while they are being added; cutCycles
 * removes these afterwards. applyAnimations writes interpolated values into the targets, and the
 * node transforms are computed from those fields on each call.
 */
#include "zorv/Scene.h"

#include <math.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace zorv {
namespace scenegraph {

namespace {

// Indexed by kind - 1 when a name has to be generated, so the order must follow the kind numbers.
char const* const kPrefixes[8] = {"Camera_", "Light_", "Material_", "Texture_",
                                  "Mesh_",   "MeshInstance_", "Node_", "Animation_"};

int compareNames(void const* a, void const* b)
{
    return strcmp(static_cast<char const*>(a), static_cast<char const*>(b));
}

uint32_t hashName(void const* key)
{
    return fnv1aText(kFnvOffsetBasis, static_cast<char const*>(key));
}

// Angles are in radians. The matrices are laid out for column vectors: with a quarter turn at(2,
// 1) is 1, which takes the y axis to the z axis.
Matrix4 rotationX(float a)
{
    Matrix4 r = Matrix4::identity();
    float c = cosf(a), s = sinf(a);
    r.at(1, 1) = c;
    r.at(2, 1) = s;
    r.at(1, 2) = -s;
    r.at(2, 2) = c;
    return r;
}

Matrix4 rotationY(float a)
{
    Matrix4 r = Matrix4::identity();
    float c = cosf(a), s = sinf(a);
    r.at(0, 0) = c;
    r.at(2, 0) = -s;
    r.at(0, 2) = s;
    r.at(2, 2) = c;
    return r;
}

Matrix4 rotationZ(float a)
{
    Matrix4 r = Matrix4::identity();
    float c = cosf(a), s = sinf(a);
    r.at(0, 0) = c;
    r.at(1, 0) = s;
    r.at(0, 1) = -s;
    r.at(1, 1) = c;
    return r;
}

// With column vectors the rightmost factor acts first, so the turn is about x, then y, then z.
Matrix4 euler(Vec3 const& v)
{
    return rotationZ(v.z) * rotationY(v.y) * rotationX(v.x);
}

// Also serves as the inverse for the results of euler, since a pure rotation's transpose undoes
// it.
Matrix4 transposed(Matrix4 const& m)
{
    Matrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int c = 0; c < 4; ++c)
            r.at(row, c) = m.at(c, row);
    return r;
}

Matrix4 translate(Vec3 const& v, float sign)
{
    return Matrix4::translation(sign * v.x, sign * v.y, sign * v.z);
}

// A scale of zero has no inverse. Giving 0 instead of dividing keeps infinities out of the normal
// matrix of a flattened node.
float inverseOf(float s)
{
    return s == 0.0f ? 0.0f : 1.0f / s;
}

} // namespace

// ---------------------------------------------------------------- objects

bool Texture::init(Allocator& allocator, char const* const* names, uint32_t type, uint8_t s, uint8_t t)
{
    // The old block goes first, so names must not point into this texture's own names. If a later
    // step fails, the texture is left without names.
    release(allocator);
    uint32_t count = type == TwoD ? 1u : 6u;
    // Names and pointers share one block: the pointer array first, so that it is aligned, then the
    // texts with their terminators. With 8 byte pointers a TwoD texture named "a.png" takes 8 + 6
    // = 14 bytes. A null name is stored as an empty text.
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(char*);
    for (uint32_t i = 0; i < count; ++i)
        bytes += strlen(names[i] != nullptr ? names[i] : "") + 1;
    if (bytes > 0xFFFFFFFFu)
        return false;
    void* block = allocator.allocate(static_cast<uint32_t>(bytes), __FILE__, __LINE__);
    if (block == nullptr)
        return false;
    // The zeroing also supplies the terminators, because the loop below copies the characters
    // alone.
    memset(block, 0, static_cast<size_t>(bytes));
    char** pointers = static_cast<char**>(block);
    char* text = reinterpret_cast<char*>(pointers + count);
    for (uint32_t i = 0; i < count; ++i)
    {
        char const* name = names[i] != nullptr ? names[i] : "";
        size_t length = strlen(name);
        memcpy(text, name, length);
        pointers[i] = text;
        text += length + 1;
    }
    m_block = pointers;
    textureType = type;
    wrapS = s;
    wrapT = t;
    return true;
}

void Texture::release(Allocator& allocator)
{
    allocator.free(m_block);
    m_block = nullptr;
}

// The mesh owns these arrays, and the allocator must be the one they came from. Resetting pointers
// and counts together means a second release finds nothing to free.
void Mesh::release(Allocator& allocator)
{
    allocator.free(subMeshes);
    allocator.free(indices);
    allocator.free(positions);
    allocator.free(normals);
    allocator.free(bitangents);
    allocator.free(tangents);
    allocator.free(texCoords0);
    allocator.free(texCoords1);
    subMeshes = nullptr;
    indices = nullptr;
    positions = normals = bitangents = tangents = texCoords0 = texCoords1 = nullptr;
    vertexCount = indexCount = subMeshCount = 0;
}

// Replaces the mesh and discards the materials set before. On failure the instance is left with
// neither mesh nor slots. A null mesh just empties it, and a mesh without submeshes is accepted
// with no slots.
bool MeshInstance::setMesh(Allocator& allocator, Mesh* mesh)
{
    release(allocator);
    if (mesh == nullptr)
        return true;
    if (mesh->subMeshCount > 0)
    {
        uint64_t bytes = static_cast<uint64_t>(mesh->subMeshCount) * sizeof(Material*);
        if (bytes > 0xFFFFFFFFu)
            return false;
        m_slots = static_cast<Material**>(allocator.allocate(static_cast<uint32_t>(bytes), __FILE__, __LINE__));
        if (m_slots == nullptr)
            return false;
        memset(m_slots, 0, static_cast<size_t>(bytes));
        m_slotCount = mesh->subMeshCount;
    }
    m_mesh = mesh;
    return true;
}

void MeshInstance::release(Allocator& allocator)
{
    allocator.free(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
    m_mesh = nullptr;
}

// Appends a reference; the node does not own its children. Neither duplicates nor cycles are
// looked for here, so after adding links that may close a loop, cutCycles has to run before
// anything walks the graph downwards.
bool Node::addChild(Allocator& allocator, Node* childNode)
{
    if (childNode == nullptr)
        return false;
    // At this count the size of one more pointer would no longer fit the allocator's 32 bits.
    if (m_childCount == 0xFFFFFFFFu / sizeof(Node*))
        return false;
    void* grown = allocator.reallocate(m_children, static_cast<uint32_t>((m_childCount + 1) * sizeof(Node*)),
                                       __FILE__, __LINE__);
    if (grown == nullptr)
        return false;
    // Stored after the check, so a failed growth leaves the present children as they were.
    m_children = static_cast<Node**>(grown);
    m_children[m_childCount++] = childNode;
    return true;
}

void Node::release(Allocator& allocator)
{
    allocator.free(m_children);
    m_children = nullptr;
    m_childCount = 0;
}

// Read from right to left as a point passes through it: scaling about its pivot, the scaling
// offset, the three rotations about the rotation pivot, the rotation offset, then the translation.
// Each pivot is subtracted before its step and added back after it. The post rotation enters as
// its inverse.
Matrix4 Node::localTransform() const
{
    return translate(translation, 1) * translate(rotationOffset, 1) * translate(rotationPivot, 1) *
           euler(preRotation) * euler(rotation) * transposed(euler(postRotation)) * translate(rotationPivot, -1) *
           translate(scalingOffset, 1) * translate(scalingPivot, 1) * Matrix4::scale(scaling.x, scaling.y, scaling.z) *
           translate(scalingPivot, -1);
}

// Builds the inverse transpose, which keeps normals perpendicular under uneven scaling. The
// inverse is not computed numerically: it is the product of localTransform with the factors in
// reverse order and each one inverted, so a change to one method needs the matching change in the
// other.
Matrix4 Node::normalTransform() const
{
    Matrix4 inverse = translate(scalingPivot, 1) *
                      Matrix4::scale(inverseOf(scaling.x), inverseOf(scaling.y), inverseOf(scaling.z)) *
                      translate(scalingPivot, -1) * translate(scalingOffset, -1) * translate(rotationPivot, 1) *
                      euler(postRotation) * transposed(euler(rotation)) * transposed(euler(preRotation)) *
                      translate(rotationPivot, -1) * translate(rotationOffset, -1) * translate(translation, -1);
    return transposed(inverse);
}

// Gives the value at time t, linear between neighbouring keys and constant before the first and
// after the last. A track without keys gives 0. Times must ascend. With times 0, 10, 30 and values
// 0, 5, 25, t = 20 falls in the second segment with f = 0.5 and gives 15.
float interpolate(AnimationTrack const& track, uint32_t t)
{
    uint32_t k = track.keyCount;
    if (k == 0 || track.times == nullptr || track.values == nullptr)
        return 0.0f;
    if (t <= track.times[0])
        return track.values[0];
    if (t >= track.times[k - 1])
        return track.values[k - 1];
    uint32_t lo = 0, hi = k - 1;
    while (lo < hi)
    {
        uint32_t m = lo + (hi - lo) / 2;
        // Reading m + 1 stays in range, because m is below hi and hi is at most k - 1.
        uint32_t t0 = track.times[m], t1 = track.times[m + 1];
        if (t0 <= t && t <= t1)
        {
            // Two keys at the same time would make the division below 0 by 0; the value of the
            // later one is taken.
            if (t1 == t0)
                return track.values[m + 1];
            float f = static_cast<float>(t - t0) / static_cast<float>(t1 - t0);
            return track.values[m] + f * (track.values[m + 1] - track.values[m]);
        }
        if (t0 <= t)
            lo = m + 1;
        else
            hi = m;
    }
    // Keys out of order: no segment holds t.
    return track.values[lo < k ? lo : k - 1];
}

// Adds a track with zeroed keys that the caller then fills. Null is the answer for no keys, for
// sizes beyond 32 bits and for a failed allocation.
AnimationTrack* Animation::addTrack(Allocator& allocator, uint32_t type, uint32_t keyCount)
{
    if (keyCount == 0 || keyCount > 0xFFFFFFFFu / 4 || m_trackCount == 0xFFFFFFFFu / sizeof(void*))
        return nullptr;
    AnimationTrack* track = static_cast<AnimationTrack*>(allocator.allocate(sizeof(AnimationTrack), __FILE__, __LINE__));
    uint32_t* times = static_cast<uint32_t*>(allocator.allocate(keyCount * 4, __FILE__, __LINE__));
    float* values = static_cast<float*>(allocator.allocate(keyCount * 4, __FILE__, __LINE__));
    void* grown = nullptr;
    // The track list grows last, once the three other blocks exist. Whatever fails, those can be
    // freed and the animation still has its former tracks.
    if (track != nullptr && times != nullptr && values != nullptr)
        grown = allocator.reallocate(m_tracks, static_cast<uint32_t>((m_trackCount + 1) * sizeof(void*)), __FILE__,
                                     __LINE__);
    if (grown == nullptr)
    {
        allocator.free(track);
        allocator.free(times);
        allocator.free(values);
        return nullptr;
    }
    memset(times, 0, keyCount * 4u);
    memset(values, 0, keyCount * 4u);
    track->type = type;
    track->keyCount = keyCount;
    track->times = times;
    track->values = values;
    m_tracks = static_cast<AnimationTrack**>(grown);
    m_tracks[m_trackCount++] = track;
    return track;
}

void Animation::release(Allocator& allocator)
{
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        allocator.free(m_tracks[i]->times);
        allocator.free(m_tracks[i]->values);
        allocator.free(m_tracks[i]);
    }
    allocator.free(m_tracks);
    m_tracks = nullptr;
    m_trackCount = 0;
    m_target = nullptr;
}

// Writes each track's value into the target field its type number selects. Numbers 1 to 9 belong
// to nodes, 10 to 30 to materials and 31 to 36 to lights; a number that does not suit the target's
// kind is ignored.
void Animation::apply(uint32_t t) const
{
    if (m_target == nullptr)
        return;
    for (uint32_t i = 0; i < m_trackCount; ++i)
    {
        AnimationTrack const& track = *m_tracks[i];
        float v = interpolate(track, t);
        uint32_t type = track.type;
        switch (m_target->kind())
        {
        case KindNode:
        {
            Node* node = static_cast<Node*>(m_target);
            // Rotation keys are in degrees and the node keeps radians, so 90 is stored as about
            // 1.5708. Indexing from x relies on x, y and z lying next to each other.
            if (type >= 1 && type <= 3)
                (&node->rotation.x)[type - 1] = v / 180.0f * 3.1415927f;
            else if (type >= 4 && type <= 6)
                (&node->scaling.x)[type - 4] = v;
            else if (type >= 7 && type <= 9)
                (&node->translation.x)[type - 7] = v;
            break;
        }
        case KindMaterial:
        {
            Material* m = static_cast<Material*>(m_target);
            Color* colours[5] = {&m->diffuse, &m->emissive, &m->colour0, &m->specular, &m->transparency};
            // Twenty numbers address five colours of four components each. Type 19 gives (19 - 10)
            // / 4 = 2 and a remainder of 1, the second component of colour0. The order of the list
            // is part of the numbering and differs from the order in which the file stores a
            // material's colours.
            if (type >= 10 && type <= 29)
                (&colours[(type - 10) / 4]->r)[(type - 10) % 4] = v;
            else if (type == 30)
                m->shininess = v;
            break;
        }
        case KindLight:
        {
            Light* l = static_cast<Light*>(m_target);
            if (type >= 31 && type <= 34)
                l->colour[type - 31] = v;
            else if (type == 35)
                l->innerCone = v;
            else if (type == 36)
                l->outerCone = v;
            break;
        }
        default:
            break;
        }
    }
}

// ------------------------------------------------------------------ table

bool SceneObjectTable::init(Allocator& allocator, uint32_t kind, std::atomic<uint32_t>* counter)
{
    m_allocator = &allocator;
    m_kind = kind;
    m_counter = counter;
    return m_table.init(allocator, compareNames, hashName);
}

SceneObject* SceneObjectTable::find(char const* name) const
{
    if (name == nullptr || !m_table.isValid())
        return nullptr;
    return objectOf(m_table.find(name));
}

SceneObject* SceneObjectTable::construct(void* block)
{
    switch (m_kind)
    {
    case KindCamera: return new (block) Camera();
    case KindLight: return new (block) Light();
    case KindMaterial: return new (block) Material();
    case KindTexture: return new (block) Texture();
    case KindMesh: return new (block) Mesh();
    case KindMeshInstance: return new (block) MeshInstance();
    case KindNode: return new (block) Node();
    case KindAnimation: return new (block) Animation();
    default: return nullptr;
    }
}

// Must name the same class for each kind as construct does, since create places the name directly
// behind the object by this size.
static uint32_t objectSize(uint32_t kind)
{
    switch (kind)
    {
    case KindCamera: return sizeof(Camera);
    case KindLight: return sizeof(Light);
    case KindMaterial: return sizeof(Material);
    case KindTexture: return sizeof(Texture);
    case KindMesh: return sizeof(Mesh);
    case KindMeshInstance: return sizeof(MeshInstance);
    case KindNode: return sizeof(Node);
    case KindAnimation: return sizeof(Animation);
    default: return 0;
    }
}

// Creates an object and files it under its name. An empty or already used name is replaced, so the
// caller must ask the object for the name it really got: a second light called "Lamp" may become
// "Light_0".
SceneObject* SceneObjectTable::create(char const* name)
{
    if (m_allocator == nullptr || !m_table.isValid() || m_kind < 1 || m_kind > 8)
        return nullptr;
    char generated[40];
    if (name == nullptr || name[0] == 0 || find(name) != nullptr)
    {
        do
        {
            // The counter is handed in from outside and can serve several scenes; fetch_add gives
            // each call its own number. Numbers whose name is taken are skipped. Without a counter
            // there is a single try with 0, and create fails if that name exists.
            uint32_t n = m_counter != nullptr ? m_counter->fetch_add(1) : 0;
            snprintf(generated, sizeof generated, "%s%u", kPrefixes[m_kind - 1], static_cast<unsigned>(n));
        } while (find(generated) != nullptr && m_counter != nullptr);
        if (find(generated) != nullptr)
            return nullptr;
        name = generated;
    }
    size_t length = strlen(name);
    uint32_t size = objectSize(m_kind);
    if (length > 0xFFFFu)
        return nullptr;
    void* block = m_allocator->allocate(size + static_cast<uint32_t>(length) + 1, __FILE__, __LINE__);
    if (block == nullptr)
        return nullptr;
    SceneObject* object = construct(block);
    // The name lives in the object's own block, so the table's key stays valid as long as the
    // entry does and one free releases both.
    char* text = static_cast<char*>(block) + size;
    memcpy(text, name, length + 1);
    object->m_name = text;
    LinkedHashTable::setKey(&object->m_entry.entry, text);
    // Any other result means that the entry is not in the table, so the object is taken apart
    // again.
    if (m_table.insert(*m_allocator, &object->m_entry.entry) != &object->m_entry.entry)
    {
        object->~SceneObject();
        m_allocator->free(block);
        return nullptr;
    }
    return object;
}

// Frees what the object owns beyond its own block. A material's textures are merely forgotten, as
// they belong to the texture table.
void SceneObjectTable::release(SceneObject* object)
{
    switch (object->kind())
    {
    case KindTexture: static_cast<Texture*>(object)->release(*m_allocator); break;
    case KindMaterial:
        for (unsigned i = 0; i < Material::kSlots; ++i)
            static_cast<Material*>(object)->textures[i] = nullptr;
        break;
    case KindMesh: static_cast<Mesh*>(object)->release(*m_allocator); break;
    case KindMeshInstance: static_cast<MeshInstance*>(object)->release(*m_allocator); break;
    case KindNode: static_cast<Node*>(object)->release(*m_allocator); break;
    case KindAnimation: static_cast<Animation*>(object)->release(*m_allocator); break;
    default: break;
    }
}

void SceneObjectTable::remove(SceneObject* object)
{
    if (object == nullptr || m_allocator == nullptr)
        return;
    // Unlinking comes first: the entry and its key are part of the block freed below. That free
    // takes the object pointer itself, so SceneObject has to sit at the very start of the block.
    m_table.remove(&object->m_entry.entry);
    release(object);
    object->~SceneObject();
    m_allocator->free(object);
}

void SceneObjectTable::clear()
{
    // Starts from the front each time, because the removed object takes its link to the next one
    // with it.
    while (SceneObject* o = first())
        remove(o);
}

void SceneObjectTable::destroy()
{
    if (m_allocator == nullptr)
        return;
    if (m_table.isValid())
        clear();
    m_table.destroy(*m_allocator);
}

// ------------------------------------------------------------------ scene

unsigned Scene::tableIndex(uint32_t kind)
{
    // Maps a kind to its place in m_tables, which is not the order of the kind numbers: lights
    // come after materials and textures. It must agree with the list of kinds in Scene::create and
    // with the fixed indices 6 and 7 used for nodes and animations.
    static unsigned const indices[9] = {0, 0, 3, 1, 2, 4, 5, 6, 7};
    return kind <= 8 ? indices[kind] : 0;
}

Scene* Scene::create(Allocator& allocator, NameCounters& counters)
{
    void* block = allocator.allocate(sizeof(Scene), __FILE__, __LINE__);
    if (block == nullptr)
        return nullptr;
    Scene* scene = new (block) Scene();
    scene->m_allocator = &allocator;
    static uint32_t const kinds[kTables] = {KindCamera, KindMaterial, KindTexture, KindLight,
                                            KindMesh,   KindMeshInstance, KindNode, KindAnimation};
    for (unsigned i = 0; i < kTables; ++i)
    {
        if (!scene->m_tables[i].init(allocator, kinds[i], &counters.next[kinds[i] - 1]))
        {
            // destroy copes with a scene that is partly set up, since a table without an allocator
            // returns at once.
            destroy(scene);
            return nullptr;
        }
    }
    return scene;
}

void Scene::destroy(Scene* scene)
{
    if (scene == nullptr)
        return;
    // Objects that refer to others go before those they refer to: animations, nodes, mesh
    // instances, meshes, lights, materials, textures, cameras.
    static unsigned const order[kTables] = {7, 6, 5, 4, 3, 1, 2, 0};
    for (unsigned i = 0; i < kTables; ++i)
        scene->m_tables[order[i]].destroy();
    // Fetched before the destructor runs, because the scene's members are gone when its block is
    // freed.
    Allocator* allocator = scene->m_allocator;
    scene->~Scene();
    allocator->free(scene);
}

SceneObject* Scene::createObject(uint32_t kind, char const* name)
{
    if (kind < 1 || kind > 8)
        return nullptr;
    return table(kind).create(name);
}

void Scene::removeObject(SceneObject* object)
{
    if (object == nullptr)
        return;
    // The root is the one reference cleared here. Pointers that other objects hold to the removed
    // one are left to the caller.
    if (object == m_root)
        m_root = nullptr;
    table(object->kind()).remove(object);
}

SceneObject* Scene::findObject(uint32_t kind, char const* name) const
{
    if (kind < 1 || kind > 8)
        return nullptr;
    return table(kind).find(name);
}

// Each of the three axis codes fills one row: 0 to 2 choose x, y or z, and 3 to 5 the same axes
// negated. Code 4 gives 4 % 3 = 1 and the row 0, -1, 0. A code of 6 or more leaves its row zero.
Matrix4 Scene::conversionMatrix() const
{
    Matrix4 r = Matrix4::identity();
    for (int row = 0; row < 3; ++row)
    {
        float e[3] = {0, 0, 0};
        uint8_t code = m_axes[row];
        if (code < 6)
            e[code % 3] = code < 3 ? 1.0f : -1.0f;
        for (int c = 0; c < 3; ++c)
            r.at(row, c) = e[c];
    }
    return r;
}

// Removes every link that leads back to a node on the path being walked and returns how many were
// cut. It goes depth first with its own stack, so deep graphs do not use up the call stack. If the
// stack cannot be allocated, ok is false and the links are untouched.
uint32_t Scene::cutCycles(CycleCut onCut, void* user, bool& ok)
{
    ok = true;
    m_linkChecks = 0;
    SceneObjectTable& nodes = m_tables[6];
    uint32_t count = nodes.count();
    if (count == 0)
        return 0;
    // One frame per node on the current path: the node, the next child to
    // look at and the number of children kept so far (links are compacted
    // in place as they are checked).
    struct Frame
    {
        Node* node;
        uint32_t read;
        uint32_t write;
    };
    if (count > 0xFFFFFFFFu / sizeof(Frame))
    {
        ok = false;
        return 0;
    }
    Frame* stack = static_cast<Frame*>(m_allocator->allocate(count * static_cast<uint32_t>(sizeof(Frame)), __FILE__,
                                                             __LINE__));
    if (stack == nullptr)
    {
        ok = false;
        return 0;
    }
    // The states are 0 for not reached, 1 for on the current path and 2 for finished. A link to a
    // finished node is kept, which is what lets several parents share a child.
    for (SceneObject* o = nodes.first(); o != nullptr; o = nodes.next(o))
        static_cast<Node*>(o)->m_searchState = 0;
    uint32_t cuts = 0;
    for (SceneObject* o = nodes.first(); o != nullptr; o = nodes.next(o))
    {
        Node* start = static_cast<Node*>(o);
        if (start->m_searchState != 0)
            continue;
        uint32_t depth = 0;
        start->m_searchState = 1;
        stack[depth++] = Frame{start, 0, 0};
        while (depth > 0)
        {
            Frame& f = stack[depth - 1];
            Node* node = f.node;
            if (f.read == node->m_childCount)
            {
                // Here the kept links become the node's children. For A to B and B to A, the walk
                // from A finds A still on the path while at B, so B ends with no children and one
                // cut is counted.
                node->m_childCount = f.write;
                node->m_searchState = 2;
                --depth;
                continue;
            }
            Node* child = node->m_children[f.read++];
            ++m_linkChecks;
            if (child->m_searchState == 1)
            {
                // A link back to a node on the path closes a cycle.
                if (onCut != nullptr)
                    onCut(user, node, child);
                ++cuts;
                continue;
            }
            // The write position is never ahead of the read position, so no link is overwritten
            // before it has been looked at.
            node->m_children[f.write++] = child;
            if (child->m_searchState == 0)
            {
                // Every node is on the path at most once, so the stack
                // never holds more frames than there are nodes.
                child->m_searchState = 1;
                stack[depth++] = Frame{child, 0, 0};
            }
        }
    }
    m_allocator->free(stack);
    return cuts;
}

// Animations run in table order, so where two of them drive the same field, the later one's value
// remains.
void Scene::applyAnimations(uint32_t t) const
{
    SceneObjectTable const& animations = m_tables[7];
    for (SceneObject* o = animations.first(); o != nullptr; o = animations.next(o))
        static_cast<Animation*>(o)->apply(t);
}

} // namespace scenegraph
} // namespace zorv
