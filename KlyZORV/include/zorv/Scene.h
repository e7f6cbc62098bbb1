#ifndef ZORV_SCENE_H
#define ZORV_SCENE_H

#include <stdint.h>

#include <atomic>

#include "zorv/Allocator.h"
#include "zorv/HashTable.h"
#include "zorv/Matrix.h"

namespace zorv {
namespace scenegraph {

// Kinds of scene objects; also the order of the generated-name counters.
enum ObjectKind : uint32_t
{
    KindCamera = 1,
    KindLight = 2,
    KindMaterial = 3,
    KindTexture = 4,
    KindMesh = 5,
    KindMeshInstance = 6,
    KindNode = 7,
    KindAnimation = 8
};

// Counters of generated object names, one per kind. Each renderer owns one
// set, so two renderers in one process never share state.
struct NameCounters
{
    std::atomic<uint32_t> next[8];
    NameCounters()
    {
        for (unsigned i = 0; i < 8; ++i)
            next[i].store(0);
    }
};

class SceneObject;

// The table entry of an object: its hash header plus a way back.
struct ObjectEntry
{
    LinkedHashEntry entry;
    SceneObject* object;
};

// Base of every object of a scene. The name lives in the same block, right
// after the object.
class SceneObject
{
public:
    virtual ~SceneObject() {}
    virtual uint32_t kind() const = 0;

    char const* name() const { return m_name; }
    void* userData() const { return m_userData; }
    void setUserData(void* data) { m_userData = data; }

    ObjectEntry m_entry;

protected:
    SceneObject() : m_name(""), m_userData(nullptr) { m_entry.object = this; }

private:
    friend class SceneObjectTable;
    char const* m_name;
    void* m_userData;
};

struct Vec3
{
    float x, y, z;
};

struct Color
{
    float r, g, b, a;
};

class Camera : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindCamera;
    uint32_t kind() const override { return kKind; }
    float valueA = 0.0f;
    float nearPlane = 0.0f;
    float farPlane = 50.0f;
    float fieldOfView = 0.7853982f;
    float valueB = 0.7853982f;
    uint32_t valueC = 0;
};

class Light : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindLight;
    enum : uint32_t
    {
        Directional = 1,
        Point = 2,
        Spot = 3
    };
    uint32_t kind() const override { return kKind; }
    uint32_t lightType = 0;
    // Red, green, blue and intensity.
    float colour[4] = {0, 0, 0, 0};
    float attenuation[4] = {1, 0, 0, 0};
    float outerCone = 0.0f;
    float innerCone = 0.0f;
};

class Texture;

class Material : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindMaterial;
    static constexpr unsigned kSlots = 8;
    uint32_t kind() const override { return kKind; }
    Color colour0 = {0, 0, 0, 0};
    Color diffuse = {0, 0, 0, 0};
    Color emissive = {0, 0, 0, 0};
    Color specular = {0, 0, 0, 0};
    Color transparency = {0, 0, 0, 0};
    float shininess = 0.0f;
    Texture* textures[kSlots] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

class Texture : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindTexture;
    enum : uint32_t
    {
        TwoD = 1,
        CubeMap = 2
    };
    uint32_t kind() const override { return kKind; }
    // Copies the names (1 for a two-dimensional texture, 6 otherwise) into
    // one block: pointers first, then the texts. False when out of memory.
    // The wrap modes are the file's values (0 clamp to edge; each back-end
    // reads the modes it knows).
    bool init(Allocator& allocator, char const* const* names, uint32_t type, uint8_t wrapS, uint8_t wrapT);
    void release(Allocator& allocator);
    uint32_t nameCount() const { return m_block != nullptr ? (textureType == TwoD ? 1u : 6u) : 0u; }
    // The i-th file name, or null.
    char const* fileName(uint32_t index) const { return index < nameCount() ? m_block[index] : nullptr; }

    uint32_t textureType = 0;
    // Horizontal and vertical wrap modes.
    uint8_t wrapS = 0;
    uint8_t wrapT = 0;

private:
    char** m_block = nullptr;
};

struct SubMesh
{
    uint32_t firstIndex;
    uint32_t indexCount;
};

class Mesh : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindMesh;
    enum : uint32_t
    {
        HasPosition = 1,
        HasNormal = 2,
        HasTangent = 4,
        HasBitangent = 8,
        HasTexCoord0 = 16,
        HasTexCoord1 = 32
    };
    uint32_t kind() const override { return kKind; }
    void release(Allocator& allocator);

    SubMesh* subMeshes = nullptr;
    uint32_t* indices = nullptr;
    float* positions = nullptr;
    float* normals = nullptr;
    float* bitangents = nullptr;
    float* tangents = nullptr;
    float* texCoords0 = nullptr;
    float* texCoords1 = nullptr;
    float boundsMin[3] = {3.402823466e+38f, 3.402823466e+38f, 3.402823466e+38f};
    float boundsMax[3] = {-3.402823466e+38f, -3.402823466e+38f, -3.402823466e+38f};
    uint32_t vertexCount = 0;
    uint32_t indexCount = 0;
    uint32_t subMeshCount = 0;
    uint32_t attributes = 0;
};

class MeshInstance : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindMeshInstance;
    uint32_t kind() const override { return kKind; }
    // One empty material slot per sub-mesh range of the mesh; false (and no
    // slots) when out of memory. A null mesh leaves no slots.
    bool setMesh(Allocator& allocator, Mesh* mesh);
    void release(Allocator& allocator);
    Mesh* mesh() const { return m_mesh; }
    void setMaterial(uint32_t index, Material* material)
    {
        if (index < m_slotCount)
            m_slots[index] = material;
    }
    Material* material(uint32_t index) const { return index < m_slotCount ? m_slots[index] : nullptr; }
    uint32_t materialCount() const { return m_slotCount; }

private:
    Mesh* m_mesh = nullptr;
    Material** m_slots = nullptr;
    uint32_t m_slotCount = 0;
};

class Node : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindNode;
    // Deepest level that node walks descend to.
    static constexpr unsigned kMaxDepth = 1024;
    uint32_t kind() const override { return kKind; }
    // Appends a child; false for a null child or out of memory. Links are
    // not checked for cycles here: Scene::cutCycles does that once for the
    // whole node graph.
    bool addChild(Allocator& allocator, Node* child);
    void release(Allocator& allocator);
    Node* child(uint32_t index) const { return index < m_childCount ? m_children[index] : nullptr; }
    uint32_t childCount() const { return m_childCount; }

    Matrix4 localTransform() const;
    // Transpose of the inverse of the local transform; a scaling of 0
    // inverts to 0.
    Matrix4 normalTransform() const;

    Vec3 translation = {0, 0, 0};
    Vec3 rotation = {0, 0, 0};
    Vec3 scaling = {1, 1, 1};
    Vec3 preRotation = {0, 0, 0};
    Vec3 postRotation = {0, 0, 0};
    Vec3 rotationOffset = {0, 0, 0};
    Vec3 rotationPivot = {0, 0, 0};
    Vec3 scalingOffset = {0, 0, 0};
    Vec3 scalingPivot = {0, 0, 0};
    SceneObject* object = nullptr;

private:
    friend class Scene;
    Node** m_children = nullptr;
    uint32_t m_childCount = 0;
    // State of the cycle search: 0 not reached, 1 on the current path,
    // 2 done.
    uint8_t m_searchState = 0;
};

struct AnimationTrack
{
    uint32_t type;
    uint32_t keyCount;
    uint32_t* times;
    float* values;
};

// The value of a track at time t: the first value before the first key,
// the last one after the last key, else linear between the two keys around
// t. Two keys with equal times give the later key's value. Never reads past
// the keys, whatever their order; 0 for a track without keys.
float interpolate(AnimationTrack const& track, uint32_t t);

class Animation : public SceneObject
{
public:
    static constexpr uint32_t kKind = KindAnimation;
    uint32_t kind() const override { return kKind; }
    // A track with room for keyCount keys; null when out of memory or for
    // 0 keys.
    AnimationTrack* addTrack(Allocator& allocator, uint32_t type, uint32_t keyCount);
    void release(Allocator& allocator);
    AnimationTrack* track(uint32_t index) const { return index < m_trackCount ? m_tracks[index] : nullptr; }
    uint32_t trackCount() const { return m_trackCount; }
    SceneObject* target() const { return m_target; }
    void setTarget(SceneObject* target) { m_target = target; }
    // Writes every track's value at time t into the target.
    void apply(uint32_t t) const;

private:
    SceneObject* m_target = nullptr;
    AnimationTrack** m_tracks = nullptr;
    uint32_t m_trackCount = 0;
};

// The objects of one kind, by unique name, in creation order.
class SceneObjectTable
{
public:
    SceneObjectTable() : m_allocator(nullptr), m_counter(nullptr), m_kind(0) {}
    bool init(Allocator& allocator, uint32_t kind, std::atomic<uint32_t>* counter);
    // An object named `name`, or a generated name when the name is null,
    // empty or taken; null when out of memory.
    SceneObject* create(char const* name);
    void remove(SceneObject* object);
    void clear();
    void destroy();
    SceneObject* find(char const* name) const;
    SceneObject* first() const { return objectOf(m_table.first()); }
    SceneObject* next(SceneObject const* object) const
    {
        return object != nullptr ? objectOf(object->m_entry.entry.nextInOrder) : nullptr;
    }
    uint32_t count() const { return m_table.count(); }

private:
    static SceneObject* objectOf(LinkedHashEntry* entry)
    {
        return entry != nullptr ? reinterpret_cast<ObjectEntry*>(entry)->object : nullptr;
    }
    SceneObject* construct(void* block);
    void release(SceneObject* object);

    Allocator* m_allocator;
    std::atomic<uint32_t>* m_counter;
    uint32_t m_kind;
    LinkedHashTable m_table;
};

// The content of one 3D model.
class Scene
{
public:
    // Table order: cameras, materials, textures, lights, meshes, mesh
    // instances, nodes, animations.
    static constexpr unsigned kTables = 8;

    static Scene* create(Allocator& allocator, NameCounters& counters);
    static void destroy(Scene* scene);

    SceneObject* createObject(uint32_t kind, char const* name);
    template <typename T>
    T* create(char const* name)
    {
        return static_cast<T*>(createObject(T::kKind, name));
    }
    void removeObject(SceneObject* object);
    SceneObject* findObject(uint32_t kind, char const* name) const;
    SceneObjectTable& table(uint32_t kind) { return m_tables[tableIndex(kind)]; }
    SceneObjectTable const& table(uint32_t kind) const { return m_tables[tableIndex(kind)]; }
    SceneObjectTable const& tableAt(unsigned index) const { return m_tables[index]; }

    void setCoordinateSystem(uint8_t a0, uint8_t a1, uint8_t a2)
    {
        m_axes[0] = a0;
        m_axes[1] = a1;
        m_axes[2] = a2;
    }
    uint8_t axis(unsigned i) const { return m_axes[i % 3]; }
    // Rows are the unit vectors of the axis codes; a code above 5 gives a
    // zero row.
    Matrix4 conversionMatrix() const;

    void setRoot(Node* root) { m_root = root; }
    Node* root() const { return m_root; }
    Allocator& allocator() const { return *m_allocator; }

    template <typename F>
    void forEachObject(F f) const
    {
        for (unsigned i = 0; i < kTables; ++i)
            for (SceneObject* o = m_tables[i].first(); o != nullptr; o = m_tables[i].next(o))
                f(o);
    }
    void applyAnimations(uint32_t t) const;

    // Called for every child link that closes a cycle, before it is cut.
    typedef void (*CycleCut)(void* user, Node const* parent, Node const* child);
    // One depth-first pass over every node (roots in creation order,
    // children in order) that removes each link back to a node on the
    // current path, so that the node graph is free of cycles; shared
    // children (several parents) stay. Linear in nodes plus links. Answers
    // the number of links cut; false in `ok` when the pass's stack could
    // not be allocated (nothing is cut then).
    uint32_t cutCycles(CycleCut onCut, void* user, bool& ok);
    // The child links the last cutCycles looked at (each link once).
    uint64_t lastLinkChecks() const { return m_linkChecks; }

private:
    Scene() : m_root(nullptr), m_allocator(nullptr) {}
    ~Scene() {}
    static unsigned tableIndex(uint32_t kind);

    SceneObjectTable m_tables[kTables];
    uint8_t m_axes[3] = {0, 1, 2};
    Node* m_root;
    Allocator* m_allocator;
    uint64_t m_linkChecks = 0;
};

} // namespace scenegraph
} // namespace zorv

#endif
