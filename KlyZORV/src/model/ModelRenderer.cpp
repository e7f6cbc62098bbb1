/*
 * Turns a scene graph into flat lists of cameras, lights and sub-mesh draws, and supplies the
 * matrix, key and vertex-packing helpers used around them. fillTraversalCache starts a Walk at the
 * scene root; visit carries world and normal matrices down the tree and hands mesh instances to
 * meshInstance. The results land in one TraversalCache, whose visit counter bounds the work and
 * whose release must get the allocator that filled it. prepareMesh stands apart from the walk: it
 * checks a mesh and packs it into one vertex and one index buffer. A mesh yields draw entries only
 * once its user data points to a MeshCache.
 */
#include "zorv/ModelRenderer.h"

#include <math.h>
#include <string.h>

#include "zorv/Array.h"
#include "zorv/MaterialKey.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

using namespace scenegraph;

namespace {

// Smallest growth step passed to Array::append. The step is 16 at capacities 0 and 16, then
// follows the capacity: 32 at 32, 64 at 64.
constexpr uint32_t kGrowth = 16;

// The matrix is stored column by column, so the translation sits in m[12] to m[14]. Pass w = 1 for
// a point and w = 0 for a direction, which drops the translation. The fourth output component is
// not computed, so there is no perspective divide.
void transform(Matrix4 const& m, float x, float y, float z, float w, float out[3])
{
    out[0] = m.m[0] * x + m.m[4] * y + m.m[8] * z + m.m[12] * w;
    out[1] = m.m[1] * x + m.m[5] * y + m.m[9] * z + m.m[13] * w;
    out[2] = m.m[2] * x + m.m[6] * y + m.m[10] * z + m.m[14] * w;
}

void normalize(float v[3])
{
    // A zero vector has no direction and stays zero, which avoids a division by zero. Callers that
    // need a unit vector must pass a non-zero one.
    float length = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 0.0f)
    {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}

template <typename T>
bool append(Allocator& allocator, EntryList<T>& list, T const& value)
{
    // The lists double as they grow: a walk may add up to its whole budget
    // of entries, which fixed steps would copy over and over.
    return Array::append(allocator, list.entries, list.count, list.capacity, value,
                         list.capacity > kGrowth ? list.capacity : kGrowth);
}

template <typename T>
void releaseList(Allocator& allocator, EntryList<T>& list)
{
    allocator.free(list.entries);
    // Replacing the whole list drops the freed pointer together with its count and capacity.
    list = EntryList<T>();
}

// State shared by one recursive walk. It is built by aggregate initialization in
// fillTraversalCache, so the order of the fields must match the initializer there.
struct Walk
{
    Matrix4 widget;
    // Inverse transpose of the widget matrix, or identity when that matrix cannot be inverted.
    Matrix4 widgetNormal;
    Allocator& allocator;
    TraversalCache& cache;
    // Turns false when an append fails and stays false. The walk still goes on and collects what
    // it can.
    bool ok;

    // One unit of the walk's budget; false (and the walk ends) once it is
    // spent.
    bool spend()
    {
        if (cache.visits >= TraversalCache::kMaxVisits)
        {
            // Set only when a unit is refused. A walk that uses exactly kMaxVisits units ends with
            // this flag still false.
            cache.budgetSpent = true;
            return false;
        }
        ++cache.visits;
        return true;
    }
    void meshInstance(MeshInstance const& instance, Matrix4 const& world, Matrix4 const& normal);
    void visit(Node const& node, Matrix4 const& parent, Matrix4 const& parentNormal, unsigned depth);
};

// Adds one entry for each sub-mesh that has a material slot. Each entry costs a unit on top of the
// one visit paid for the node, so an instance with three sub-meshes uses four.
void Walk::meshInstance(MeshInstance const& instance, Matrix4 const& world, Matrix4 const& normal)
{
    Mesh const* mesh = instance.mesh();
    // The cast requires that non-null mesh user data is a MeshCache. Without one there are no
    // buffers to draw from, so the instance is counted as skipped, which does not make the walk
    // fail.
    MeshCache const* mc = mesh != nullptr ? static_cast<MeshCache const*>(mesh->userData()) : nullptr;
    if (mc == nullptr)
    {
        traceText(KLY_ZORV_Warning, kly::tracing::TraceLevelWarning, "Skipping scene object.");
        ++cache.skipped;
        return;
    }
    // One entry is reused for the whole instance. Layout, buffers, matrices and bounds are set
    // once here; the loop below must overwrite every per-material field, or values of the previous
    // sub-mesh would carry over.
    SubMeshEntry e;
    memset(&e, 0, sizeof e);
    e.layout = mc->layout;
    e.vertexBuffer = mc->vertexBuffer;
    e.indexBuffer = mc->indexBuffer;
    e.indexSize = mc->indexSize;
    e.objectToWorld = widget * world;
    e.normalMatrix = widgetNormal * normal;
    float a[3], b[3];
    transform(e.objectToWorld, mesh->boundsMin[0], mesh->boundsMin[1], mesh->boundsMin[2], 1, a);
    transform(e.objectToWorld, mesh->boundsMax[0], mesh->boundsMax[1], mesh->boundsMax[2], 1, b);
    for (int k = 0; k < 3; ++k)
    {
        // The matrix can swap the order of the corners on an axis. With x mirrored, -1 and 3
        // become 1 and -3, and are stored as -3 and 1.
        e.boundsMin[k] = a[k] < b[k] ? a[k] : b[k];
        e.boundsMax[k] = a[k] < b[k] ? b[k] : a[k];
    }
    // Material slots 0, 1, 3, 6, 5, 2, 7 in drawing order.
    static unsigned const slotOf[SubMeshEntry::kSlots] = {0, 1, 3, 6, 5, 2, 7};
    // Both counts limit the loop: sub-meshes beyond the material slots are not drawn, and surplus
    // slots are ignored.
    for (uint32_t i = 0; i < instance.materialCount() && i < mesh->subMeshCount; ++i)
    {
        Material const* m = instance.material(i);
        e.firstIndex = mesh->subMeshes[i].firstIndex;
        e.indexCount = mesh->subMeshes[i].indexCount;
        if (m == nullptr)
        {
            // An unresolved slot draws in a plain white material.
            float const white[4] = {1, 1, 1, 1};
            memcpy(e.diffuse, white, sizeof white);
            memset(e.specular, 0, sizeof e.specular);
            memset(e.emissive, 0, sizeof e.emissive);
            e.opacity = 1.0f;
            memset(e.textures, 0, sizeof e.textures);
        }
        else
        {
            e.diffuse[0] = m->diffuse.r;
            e.diffuse[1] = m->diffuse.g;
            e.diffuse[2] = m->diffuse.b;
            e.diffuse[3] = m->diffuse.a;
            // Alpha is multiplied into the colour, which leaves the fourth component free for the
            // shininess.
            e.specular[0] = m->specular.r * m->specular.a;
            e.specular[1] = m->specular.g * m->specular.a;
            e.specular[2] = m->specular.b * m->specular.a;
            e.specular[3] = m->shininess;
            e.emissive[0] = m->emissive.r;
            e.emissive[1] = m->emissive.g;
            e.emissive[2] = m->emissive.b;
            e.emissive[3] = m->emissive.a;
            e.opacity = ModelRenderer::opacity(m->transparency);
            for (unsigned s = 0; s < SubMeshEntry::kSlots; ++s)
            {
                // The entry is indexed by drawing order and the material by slot number, so s = 2
                // reads material texture 3. A missing texture leaves a null handle, which
                // shaderKey takes as absent.
                scenegraph::Texture const* t = m->textures[slotOf[s]];
                e.textures[s].handle = t != nullptr ? t->userData() : nullptr;
                e.textures[s].wrapS = t != nullptr ? t->wrapS : 0;
                e.textures[s].wrapT = t != nullptr ? t->wrapT : 0;
            }
        }
        // The unit is paid before the append, so an entry that fails to be stored still counts
        // against the budget.
        if (!spend())
            return;
        if (!append(allocator, cache.subMeshes, e))
            ok = false;
    }
}

// Handles a node before its children, depth first. Object kinds and light types not tested here
// add no entry, but the children are still visited.
void Walk::visit(Node const& node, Matrix4 const& parent, Matrix4 const& parentNormal, unsigned depth)
{
    // The unit is spent first, so a node at the depth limit is charged although it is not
    // processed. Reaching that limit cuts only this branch, while a spent budget ends the entire
    // walk.
    if (!spend() || depth >= Node::kMaxDepth)
        return;
    Matrix4 world = parent * node.localTransform();
    Matrix4 normal = parentNormal * node.normalTransform();
    SceneObject const* object = node.object;
    if (object != nullptr && object->kind() == KindCamera)
    {
        Camera const& c = *static_cast<Camera const*>(object);
        CameraEntry e;
        // Cameras and lights are placed with the world matrix alone; the widget matrix is
        // multiplied in only for mesh instances. A camera looks along its local +x axis with local
        // +y as up.
        transform(world, 0, 0, 0, 1, e.position);
        transform(world, 1, 0, 0, 0, e.direction);
        transform(world, 0, 1, 0, 0, e.up);
        // The world matrix may contain scale, so transformed directions need not have unit length.
        normalize(e.direction);
        normalize(e.up);
        e.fieldOfView = c.fieldOfView;
        e.valueA = c.valueA;
        e.nearPlane = c.nearPlane;
        e.farPlane = c.farPlane;
        // append stands first so that it still runs after an earlier failure; with the operands
        // swapped, the short circuit would skip it.
        ok = append(allocator, cache.cameras, e) && ok;
    }
    else if (object != nullptr && object->kind() == KindLight)
    {
        Light const& l = *static_cast<Light const*>(object);
        // The fourth colour component scales the other three: (1, 0.5, 0) with 2 gives (2, 1, 0).
        float radiance[3] = {l.colour[0] * l.colour[3], l.colour[1] * l.colour[3], l.colour[2] * l.colour[3]};
        float position[3], direction[3];
        transform(world, 0, 0, 0, 1, position);
        // Lights shine along their local -y axis.
        transform(world, 0, -1, 0, 0, direction);
        normalize(direction);
        if (l.lightType == Light::Directional)
        {
            DirectionalLightEntry e;
            memcpy(e.radiance, radiance, sizeof radiance);
            memcpy(e.direction, direction, sizeof direction);
            ok = append(allocator, cache.directionalLights, e) && ok;
        }
        else if (l.lightType == Light::Point)
        {
            PointLightEntry e;
            memcpy(e.position, position, sizeof position);
            memcpy(e.radiance, radiance, sizeof radiance);
            memcpy(e.attenuation, l.attenuation, sizeof e.attenuation);
            ok = append(allocator, cache.pointLights, e) && ok;
        }
        else if (l.lightType == Light::Spot)
        {
            SpotLightEntry e;
            memcpy(e.position, position, sizeof position);
            memcpy(e.direction, direction, sizeof direction);
            memcpy(e.radiance, radiance, sizeof radiance);
            memcpy(e.attenuation, l.attenuation, sizeof e.attenuation);
            e.innerCone = l.innerCone;
            e.outerCone = l.outerCone;
            ok = append(allocator, cache.spotLights, e) && ok;
        }
    }
    else if (object != nullptr && object->kind() == KindMeshInstance)
        meshInstance(*static_cast<MeshInstance const*>(object), world, normal);
    // budgetSpent is tested each time because any child's subtree may have used up the budget.
    for (uint32_t i = 0; i < node.childCount() && !cache.budgetSpent; ++i)
        visit(*node.child(i), world, normal, depth + 1);
}

} // namespace

// Resets the counters along with the lists. fillTraversalCache does not do so itself: without this
// call a new walk appends to the old entries and continues the old visit count.
void TraversalCache::release(Allocator& allocator)
{
    releaseList(allocator, cameras);
    releaseList(allocator, directionalLights);
    releaseList(allocator, pointLights);
    releaseList(allocator, spotLights);
    releaseList(allocator, subMeshes);
    skipped = 0;
    visits = 0;
    budgetSpent = false;
}

Matrix4 transposeMatrix(Matrix4 const& m)
{
    Matrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int c = 0; c < 4; ++c)
            r.at(row, c) = m.at(c, row);
    return r;
}

// Returns false for a matrix that is singular or nearly so and then leaves out untouched. The
// input is copied before out is written, so both may be the same matrix.
bool invertMatrix(Matrix4 const& m, Matrix4& out)
{
    // Gauss-Jordan with partial pivoting in double precision.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            a[r][c] = m.at(r, c);
            // The right half starts as identity. The row steps that turn the left half into
            // identity turn this half into the inverse.
            a[r][c + 4] = r == c ? 1.0 : 0.0;
        }
    for (int c = 0; c < 4; ++c)
    {
        // Taking the largest remaining value in the column copes with a zero on the diagonal, as
        // in a matrix that swaps x and y, and limits rounding error.
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (fabs(a[r][c]) > fabs(a[pivot][c]))
                pivot = r;
        if (fabs(a[pivot][c]) < 1e-12)
            return false;
        if (pivot != c)
            for (int k = 0; k < 8; ++k)
            {
                double t = a[c][k];
                a[c][k] = a[pivot][k];
                a[pivot][k] = t;
            }
        // The divisor is saved because a[c][c] itself becomes 1 during the loop. The factor f
        // below is saved for the same reason.
        double d = a[c][c];
        for (int k = 0; k < 8; ++k)
            a[c][k] /= d;
        for (int r = 0; r < 4; ++r)
        {
            if (r == c)
                continue;
            double f = a[r][c];
            for (int k = 0; k < 8; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out.at(r, c) = static_cast<float>(a[r][c + 4]);
    return true;
}

// Bytes per interleaved vertex: three floats for each of the four lowest layout bits and two for
// each set of texture coordinates. With all of them set that is 48 + 16 = 64.
uint32_t ModelRenderer::vertexStride(uint32_t layout)
{
    uint32_t stride = 0;
    for (uint32_t bit = 0; bit < 4; ++bit)
        if (layout & (1u << bit))
            stride += 12;
    if (layout & kLayoutTexCoord0)
        stride += 8;
    if (layout & kLayoutTexCoord1)
        stride += 8;
    return stride;
}

uint32_t ModelRenderer::bytesPerPixel(uint32_t format)
{
    switch (format)
    {
    case 1: case 8: case 11: return 1;
    case 2: case 3: case 6: case 7: case 12: return 2;
    case 4: case 13: return 3;
    case 5: case 14: case 15: return 4;
    // Zero means an unlisted format code, so callers must check for it before using the result as
    // a size or divisor.
    default: return 0;
    }
}

// Maps the view depth of an entry to 0 at the near plane and 65535 at the far plane. With planes 1
// and 101, a depth of 51 gives 0.5 and the key 32767.
uint16_t ModelRenderer::depthKey(SubMeshEntry const& entry, Matrix4 const& view, float nearPlane, float farPlane)
{
    // Written as a negated comparison so that a NaN plane also ends here; equal planes would
    // divide by zero below.
    if (!(farPlane > nearPlane))
        return 0;
    float a[3], b[3];
    transform(view, entry.boundsMin[0], entry.boundsMin[1], entry.boundsMin[2], 1, a);
    transform(view, entry.boundsMax[0], entry.boundsMax[1], entry.boundsMax[2], 1, b);
    // The view looks along -z, as lookAt builds it, so z is negated to give a distance. The nearer
    // of the two corners counts.
    float d = -a[2] < -b[2] ? -a[2] : -b[2];
    float k = (d - nearPlane) / (farPlane - nearPlane);
    // Both clamps must come before the cast, since converting an out-of-range float to uint16_t is
    // undefined. The negated test also sends NaN to 0.
    if (k >= 1.0f)
        return 65535;
    if (!(k > 0.0f))
        return 0;
    return static_cast<uint16_t>(k * 65535.0f);
}

// Packs what selects a shader into one value: texture flags, clamped light counts and the opaque
// bit in the high 32 bits, the vertex layout in the low 32.
uint64_t ModelRenderer::shaderKey(SubMeshEntry const& entry, uint32_t directional, uint32_t point, uint32_t spot)
{
    typedef MaterialKey K;
    auto has = [&](int slot) { return entry.textures[slot].handle != nullptr; };
    uint32_t high = 0;
    if (has(SubMeshEntry::Emissive))
        high |= 1u << K::kEmissive;
    if (has(SubMeshEntry::Diffuse))
        high |= 1u << K::kDiffuse;
    if (has(SubMeshEntry::Specular))
        high |= 1u << K::kSpecular;
    // A normal map counts only when the vertices carry both tangent and bitangent; otherwise the
    // flag stays clear even with a texture present.
    if (has(SubMeshEntry::NormalMap) && (entry.layout & (kLayoutTangent | kLayoutBitangent)) ==
                                            (kLayoutTangent | kLayoutBitangent))
        high |= 1u << K::kNormalMap;
    if (has(SubMeshEntry::LightMap))
        high |= 1u << K::kLightMap;
    if (has(SubMeshEntry::OpacityMask))
        high |= 1u << K::kOpacityMask;
    if (has(SubMeshEntry::Reflection))
        high |= 1u << K::kReflection;
    high |= K::clampLights(directional) << K::kDirectionalShift;
    high |= K::clampLights(spot) << K::kSpotShift;
    high |= K::clampLights(point) << K::kPointShift;
    // The exact comparison works because opacity() returns exactly 1 for a material without
    // transparency, and the plain white material stores 1 directly.
    if (entry.opacity == 1.0f && !has(SubMeshEntry::OpacityMask))
        high |= K::kOpaqueBit;
    // Widening comes before the shift, as shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(high) << 32 | entry.layout;
}

namespace {

void cross3(float const a[3], float const b[3], float out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float dot3(float const a[3], float const b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

} // namespace

// Builds a view matrix from world to eye space. Up must not be parallel to direction, or the cross
// product is zero and no side axis exists. Direction (0, 0, -1) with up (0, 1, 0) gives side (1,
// 0, 0) and an unrotated view.
Matrix4 ModelRenderer::lookAt(float const eye[3], float const direction[3], float const up[3])
{
    // forward = normalize(eye - target) with target = eye + direction.
    float forward[3] = {-direction[0], -direction[1], -direction[2]};
    normalize(forward);
    float side[3];
    cross3(up, forward, side);
    normalize(side);
    float trueUp[3];
    // Needs no normalizing, because forward and side are perpendicular unit vectors.
    cross3(forward, side, trueUp);
    Matrix4 v = Matrix4::identity();
    for (int c = 0; c < 3; ++c)
    {
        v.at(0, c) = side[c];
        v.at(1, c) = trueUp[c];
        v.at(2, c) = forward[c];
    }
    // The eye is projected on each axis and negated, so that the eye position maps to the origin.
    v.at(0, 3) = -dot3(side, eye);
    v.at(1, 3) = -dot3(trueUp, eye);
    v.at(2, 3) = -dot3(forward, eye);
    return v;
}

Matrix4 ModelRenderer::compositeMatrix(Matrix4 const& world, float x, float y, float z, float width, float height)
{
    // Applied from right to left: scale, then offset, then world. The corner (1, 1, 0) of a unit
    // square lands at (x + width, y + height, z) before world is applied.
    return world * Matrix4::translation(x, y, z) * Matrix4::scale(width, height, 1);
}

float ModelRenderer::opacity(Color const& t)
{
    // Opacity is one minus the weighted brightness of the transparent colour times its alpha. The
    // weights add up to 1, so a grey of 0.5 with alpha 1 gives 0.5.
    float o = 1.0f - (0.212671f * t.r + 0.71516f * t.g + 0.072169f * t.b) * t.a;
    // The negated test turns NaN into 0 as well.
    if (!(o > 0.0f))
        return 0.0f;
    if (!(o < 1.0f))
        return 1.0f;
    return o;
}

// On success the caller owns both buffers and frees them through releaseMeshData with the same
// allocator. Every failure leaves out zeroed, since it is filled only at the end.
bool ModelRenderer::prepareMesh(Mesh const& mesh, bool allow32BitIndices, Allocator& allocator, MeshData& out)
{
    memset(&out, 0, sizeof out);
    uint32_t layout = mesh.attributes & 63u;
    bool tangent = (layout & kLayoutTangent) != 0 && mesh.tangents != nullptr;
    bool bitangent = (layout & kLayoutBitangent) != 0 && mesh.bitangents != nullptr;
    if (mesh.positions == nullptr || mesh.normals == nullptr || !(layout & kLayoutPosition) ||
        !(layout & kLayoutNormal) || tangent != bitangent || mesh.vertexCount == 0 || mesh.indexCount == 0 ||
        mesh.indices == nullptr)
        return false;
    if ((layout & kLayoutTexCoord0) && mesh.texCoords0 == nullptr)
        return false;
    if ((layout & kLayoutTexCoord1) && mesh.texCoords1 == nullptr)
        return false;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < mesh.indexCount; ++i)
    {
        // Each index must name an existing vertex. The largest one found decides the index size
        // below.
        if (mesh.indices[i] >= mesh.vertexCount)
            return false;
        if (mesh.indices[i] > largest)
            largest = mesh.indices[i];
    }
    for (uint32_t s = 0; s < mesh.subMeshCount; ++s)
    {
        // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFFF + 2 would become 1 and pass
        // the check.
        uint64_t end = static_cast<uint64_t>(mesh.subMeshes[s].firstIndex) + mesh.subMeshes[s].indexCount;
        if (end > mesh.indexCount)
            return false;
    }
    // The largest index 65535 still fits two bytes; 65536 needs four, and the mesh is refused if
    // the caller does not allow that.
    uint32_t indexSize = largest < 65536u ? 2 : 4;
    if (indexSize == 4 && !allow32BitIndices)
        return false;
    uint32_t stride = vertexStride(layout);
    // 64-bit products keep the size check honest. A stride of 32 with 134217728 vertices is
    // exactly 2^32 bytes, which would wrap to 0 in 32 bits.
    uint64_t vertexBytes = static_cast<uint64_t>(stride) * mesh.vertexCount;
    uint64_t indexBytes = static_cast<uint64_t>(indexSize) * mesh.indexCount;
    if (vertexBytes > 0xFFFFFFFFu || indexBytes > 0xFFFFFFFFu)
        return false;
    unsigned char* v = static_cast<unsigned char*>(allocator.allocate(static_cast<uint32_t>(vertexBytes), __FILE__, __LINE__));
    void* ix = allocator.allocate(static_cast<uint32_t>(indexBytes), __FILE__, __LINE__);
    // Either allocation may have failed alone, so both pointers are handed back.
    if (v == nullptr || ix == nullptr)
    {
        allocator.free(v);
        allocator.free(ix);
        return false;
    }
    // Interleaved in the order position, normal, bitangent, tangent, first
    // and second texture coordinates.
    struct Source
    {
        float const* data;
        uint32_t floats;
    };
    Source sources[6];
    unsigned n = 0;
    sources[n++] = {mesh.positions, 3};
    sources[n++] = {mesh.normals, 3};
    if (bitangent)
    {
        sources[n++] = {mesh.bitangents, 3};
        sources[n++] = {mesh.tangents, 3};
    }
    if (layout & kLayoutTexCoord0)
        sources[n++] = {mesh.texCoords0, 2};
    if (layout & kLayoutTexCoord1)
        sources[n++] = {mesh.texCoords1, 2};
    for (uint32_t i = 0; i < mesh.vertexCount; ++i)
    {
        unsigned char* at = v + static_cast<size_t>(i) * stride;
        for (unsigned s = 0; s < n; ++s)
        {
            memcpy(at, sources[s].data + static_cast<size_t>(i) * sources[s].floats, sources[s].floats * 4u);
            at += sources[s].floats * 4u;
        }
    }
    if (indexSize == 2)
    {
        uint16_t* p = static_cast<uint16_t*>(ix);
        for (uint32_t i = 0; i < mesh.indexCount; ++i)
            p[i] = static_cast<uint16_t>(mesh.indices[i]);
    }
    else
        memcpy(ix, mesh.indices, static_cast<size_t>(indexBytes));
    out.layout = layout;
    out.stride = stride;
    out.vertices = v;
    out.vertexBytes = static_cast<uint32_t>(vertexBytes);
    out.indices = ix;
    out.indexBytes = static_cast<uint32_t>(indexBytes);
    out.indexSize = indexSize;
    return true;
}

void ModelRenderer::releaseMeshData(MeshData& data, Allocator& allocator)
{
    allocator.free(data.vertices);
    allocator.free(data.indices);
    // Zeroing clears the freed pointers along with the sizes that described them.
    memset(&data, 0, sizeof data);
}

// Returns false only when an entry could not be stored; the cache then keeps what was collected. A
// spent budget or skipped instances still return true, so callers must look at budgetSpent and
// skipped for those.
bool ModelRenderer::fillTraversalCache(Scene const& scene, Matrix4 const& widgetWorld, Allocator& allocator,
                                       TraversalCache& cache)
{
    Matrix4 inverse;
    // Normals need the inverse transpose to stay perpendicular under uneven scale: a widget
    // stretched by 2 in x scales the x of a normal by 0.5.
    Matrix4 widgetNormal = invertMatrix(widgetWorld, inverse) ? transposeMatrix(inverse) : Matrix4::identity();
    Walk walk{widgetWorld, widgetNormal, allocator, cache, true};
    if (scene.root() != nullptr)
    {
        Matrix4 c = scene.conversionMatrix();
        walk.visit(*scene.root(), c, c, 0);
    }
    return walk.ok;
}

} // namespace zorv
