#ifndef ZORV_MODEL_RENDERER_H
#define ZORV_MODEL_RENDERER_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/Command.h"
#include "zorv/Matrix.h"
#include "zorv/ResourceManagers.h"
#include "zorv/Scene.h"
#include "zorv/WidgetCache.h"

namespace kly {
namespace container {
class String;
}
}

namespace zorv {

class ResourceLoaderImpl;

// Vertex layout flags of a mesh cache (the mesh's attribute flags).
enum : uint32_t
{
    kLayoutPosition = 1,
    kLayoutNormal = 2,
    kLayoutTangent = 4,
    kLayoutBitangent = 8,
    kLayoutTexCoord0 = 16,
    kLayoutTexCoord1 = 32
};

// The GPU form of one mesh, kept in the mesh's user data.
struct MeshCache
{
    uint32_t layout;
    void* vertexBuffer;
    void* indexBuffer;
    // 2 for 16-bit indices, 4 for 32-bit ones.
    uint32_t indexSize;
};

// The interleaved vertices and the indices of a mesh, ready for upload.
// Both blocks come from the allocator given to prepareMesh.
struct MeshData
{
    uint32_t layout;
    uint32_t stride;
    void* vertices;
    uint32_t vertexBytes;
    void* indices;
    uint32_t indexBytes;
    uint32_t indexSize;
};

// A texture slot of a sub-mesh entry: the texture's horizontal and
// vertical wrap modes as the model file gives them (0: clamp to edge).
struct TextureSlot
{
    void* handle;
    uint8_t wrapS;
    uint8_t wrapT;
};

struct CameraEntry
{
    float position[3];
    float direction[3];
    float up[3];
    float fieldOfView;
    float valueA;
    float nearPlane;
    float farPlane;
};

struct DirectionalLightEntry
{
    float radiance[3];
    float direction[3];
};

struct PointLightEntry
{
    float position[3];
    float radiance[3];
    float attenuation[4];
};

struct SpotLightEntry
{
    float position[3];
    float direction[3];
    float radiance[3];
    float attenuation[4];
    float innerCone;
    float outerCone;
};

struct SubMeshEntry
{
    // Texture slots in drawing order.
    enum
    {
        LightMap = 0,
        Diffuse = 1,
        Specular = 2,
        NormalMap = 3,
        OpacityMask = 4,
        Emissive = 5,
        Reflection = 6,
        kSlots = 7
    };
    uint32_t layout;
    void* vertexBuffer;
    void* indexBuffer;
    uint32_t indexSize;
    uint32_t firstIndex;
    uint32_t indexCount;
    Matrix4 objectToWorld;
    Matrix4 normalMatrix;
    float boundsMin[3];
    float boundsMax[3];
    float diffuse[4];
    // Red, green and blue scaled by the specular alpha, then the shininess.
    float specular[4];
    float emissive[4];
    float opacity;
    TextureSlot textures[kSlots];
};

template <typename T>
struct EntryList
{
    T* entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// The cameras, lights and drawable sub-meshes of one widget's scene in
// world space, in node visiting order. Built per widget per frame.
struct TraversalCache
{
    EntryList<CameraEntry> cameras;
    EntryList<DirectionalLightEntry> directionalLights;
    EntryList<PointLightEntry> pointLights;
    EntryList<SpotLightEntry> spotLights;
    EntryList<SubMeshEntry> subMeshes;
    // Mesh instances left out (no mesh or no mesh cache).
    uint32_t skipped = 0;
    // Budget spent: one unit per node visited and per sub-mesh entry. A
    // walk that reaches kMaxVisits ends there (budgetSpent): shared
    // sub-trees are drawn once per parent, so a small file can name more
    // paths than a frame can draw.
    uint32_t visits = 0;
    bool budgetSpent = false;

    static constexpr uint32_t kMaxVisits = 1u << 18;

    void release(Allocator& allocator);
};

// The model of one widget: the loaded scene, drawn into an off-screen
// framebuffer of the widget's size.
struct ModelCache
{
    // The model resource that was loaded (0: none yet).
    uintptr_t modelHandle;
    scenegraph::Scene* scene;
    FramebufferRecord* framebuffer;
    uint32_t width;
    uint32_t height;
    // Set once the walk of this scene ran out of budget and that was
    // reported; cleared when a model is loaded.
    uint32_t budgetReported;
};

// What the model renderer needs of the render core during an update: the
// renderer's allocator, the managers (their back-end argument is the
// frame's command buffer) and whether 32-bit indices can be drawn.
struct ModelResourceContext
{
    Allocator* allocator;
    TextureManager* textures;
    FramebufferManager* framebuffers;
    BufferManager* buffers;
    bool supports32BitIndices;
    // The back-end samples only 8-bit RGBA textures as the images mean
    // them: every model texture is widened to RGBA.
    bool rgbaTexturesOnly;
    // The back-end's texture manager reads initial data as TextureLevels
    // (pointers with row pitches), not as a bare array of level pointers.
    bool texturePitches;
};

// Texture flag bits of model textures: the whole mip chain is made from the
// first level; cube maps have six faces.
enum : uint32_t
{
    kModelTextureFullMipChain = 2,
    kModelTextureCubeMap = 8
};

// Framebuffer formats of the off-screen target: RGBA colour, 24-bit depth.
enum : uint32_t
{
    kModelColorFormat = 5,
    kModelDepthFormat = 12
};

// The back-end-independent parts of the model renderer. The back-end
// derives from it and supplies compositeWidget and drawScene.
class ModelRenderer
{
public:
    // The widget cache word that holds the model cache.
    static constexpr unsigned kRenderDataWord = 0;

    virtual ~ModelRenderer() {}

    // Creates, resizes and reloads the model caches of the frame's model
    // widgets. Always true.
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader,
                      ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame);
    // Animates each widget's scene, composites the widget and hands its
    // traversal cache to drawScene. True when every composite succeeded.
    bool render(WidgetCache* const* widgets, uint32_t count, void* backend, Allocator& frame);
    // Frees the model cache of every widget that has one.
    void release(WidgetCache* const* widgets, uint32_t count, ModelResourceContext const& context,
                       CommandBuffer& buffer);

    // Back-end: draws the widget's off-screen image onto the widget.
    virtual bool compositeWidget(WidgetCache const& widget, ModelCache& cache, void* backend)
    {
        (void)widget;
        (void)cache;
        (void)backend;
        return true;
    }
    // Back-end: records the scene pass of the traversal cache into the
    // cache's framebuffer; viewport is x, y, width, height.
    virtual void drawScene(WidgetCache const& widget, ModelCache& cache, int32_t const viewport[4],
                           TraversalCache const& traversal, void* backend)
    {
        (void)widget;
        (void)cache;
        (void)viewport;
        (void)traversal;
        (void)backend;
    }
    virtual ModelCache* allocateModelCache(Allocator& allocator);
    virtual void freeModelCache(ModelCache* cache, Allocator& allocator);

    static ModelCache* modelCache(WidgetCache const& widget)
    {
        return static_cast<ModelCache*>(widget.renderData[kRenderDataWord]);
    }

    // The directory a model's textures are in: the model path without its
    // extension, then a separator ("models/car.qw3d" -> "models/car/").
    static bool textureDirectory(char const* modelPath, kly::container::String& out);
    // A texture file name that stays inside the texture directory: not
    // empty, not absolute, no ".." element.
    static bool isSafeTextureName(char const* name);

    // Bytes per interleaved vertex: 12 per three-float attribute, 8 per
    // two-float one.
    static uint32_t vertexStride(uint32_t layout);
    // Bytes per pixel of a render-core pixel format; 0 for unknown codes.
    static uint32_t bytesPerPixel(uint32_t format);
    // 0 (nearest) .. 65535 from the view-space depth of the entry's box;
    // 0 when far is not beyond near.
    static uint16_t depthKey(SubMeshEntry const& entry, Matrix4 const& view, float nearPlane, float farPlane);
    // Layout flags low, texture, light-count and opacity bits high. Light
    // counts above 7 count as 7.
    static uint64_t shaderKey(SubMeshEntry const& entry, uint32_t directional, uint32_t point, uint32_t spot);
    // Maps the unit square onto a widget of the given world matrix,
    // position and size.
    static Matrix4 compositeMatrix(Matrix4 const& world, float x, float y, float z, float width, float height);
    // View matrix looking from eye along direction with the up vector
    // (right-handed: the camera looks down its -z).
    static Matrix4 lookAt(float const eye[3], float const direction[3], float const up[3]);
    // Opacity of a transparency colour, limited to 0..1.
    static float opacity(scenegraph::Color const& transparency);

    // Checks a mesh and builds its upload data: false (nothing allocated)
    // when positions or normals are missing, exactly one of tangents and
    // bitangents is there, an index reaches past the vertices, a sub-mesh
    // range reaches past the indices, or memory runs out. 16-bit indices
    // when every index is below 65536, else 32-bit ones when allowed.
    static bool prepareMesh(scenegraph::Mesh const& mesh, bool allow32BitIndices, Allocator& allocator,
                            MeshData& out);
    static void releaseMeshData(MeshData& data, Allocator& allocator);

    // Walks the scene from its root under the coordinate conversion and
    // the widget's world matrix. Texture handles are the textures' user
    // data, mesh caches the meshes' user data. False when the cache could
    // not grow (what was added stays).
    static bool fillTraversalCache(scenegraph::Scene const& scene, Matrix4 const& widgetWorld, Allocator& allocator,
                                   TraversalCache& cache);

    scenegraph::NameCounters& nameCounters() { return m_names; }

private:
    bool updateFramebuffer(WidgetCache const& widget, ModelCache& cache, ModelResourceContext const& context,
                           CommandBuffer& buffer);
    ModelCache* createModelCache(WidgetCache const& widget, ModelResourceContext const& context,
                                 CommandBuffer& buffer);
    void loadModel(WidgetCache const& widget, ModelCache& cache, ResourceLoaderImpl* loader,
                   ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame);
    void unloadScene(ModelCache& cache, ModelResourceContext const& context, CommandBuffer& buffer);
    void freeCache(WidgetCache& widget, ModelResourceContext const& context, CommandBuffer& buffer);
    TextureRecord* loadTexture(scenegraph::Texture const& texture, char const* directory, ResourceLoaderImpl* loader,
                               ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame);
    TextureRecord* loadImageAndCreateTexture(char const* const* paths, uint32_t faces, ResourceLoaderImpl* loader,
                                             ModelResourceContext const& context, CommandBuffer& buffer,
                                             Allocator& frame);
    MeshCache* createMeshCache(scenegraph::Mesh const& mesh, ModelResourceContext const& context,
                               CommandBuffer& buffer, Allocator& frame);

    // Generated names of the scenes of this renderer.
    scenegraph::NameCounters m_names;
};

// Inverse of a 4 x 4 matrix; false (out untouched) when singular.
bool invertMatrix(Matrix4 const& m, Matrix4& out);
Matrix4 transposeMatrix(Matrix4 const& m);

} // namespace zorv

#endif
