#ifndef ZORV_GLES_RESOURCES_H
#define ZORV_GLES_RESOURCES_H

#include <stdint.h>

#include "rendercontext/RenderContext.h"
#include "zorv/Command.h"
#include "zorv/Matrix.h"
#include "zorv/ResourceManagers.h"

namespace zorv {
namespace gles20 {

class DataStore;

// Texture pixel formats of the render core and their GL upload format and
// type (0 and 0 for unknown formats).
struct PixelFormatGL
{
    uint32_t format;
    uint32_t type;
};
PixelFormatGL pixelFormatToGL(uint32_t format);
// Depth (12-15) and stencil (9-11, 15) attachment formats; 0 for others.
uint32_t depthFormatToGL(uint32_t format);
uint32_t stencilFormatToGL(uint32_t format);
// Bytes per pixel of a render-core format (colour, depth or stencil).
uint32_t bytesPerPixel(uint32_t format);
// One level padded to 4 x 4 blocks; each padded side kept to 32 bits.
uint64_t paddedLevelSize(uint32_t width, uint32_t height, uint32_t bytesPerPixel);
// Texture flag bits the back-end reads.
enum TextureFlags : uint32_t
{
    kTextureFullMipChain = 2,
    kTextureCubeMap = 8
};
// Level data pointers a creation takes.
uint32_t levelDataCount(TextureDescriptor const& d);
// The byte size of a texture description (faces x sum of padded levels).
uint32_t textureByteSize(TextureDescriptor const& d);

// A buffer of the back-end.
struct Buffer : BufferRecord
{
    uint32_t glName;
    // Constant buffers: the CPU copy of the data.
    void* data;
    uint32_t id;
};

// A texture of the back-end.
struct Texture : TextureRecord
{
    uint32_t glName;
    // The sampler state last applied to this texture.
    SamplerState sampler;
};

// A framebuffer: description words are width, height, colour format,
// depth-stencil format.
struct Framebuffer : FramebufferRecord
{
    uint32_t glName;
    uint32_t colorTexture;
    uint32_t depthRenderbuffer;
    uint32_t stencilRenderbuffer;
};

// Shader stage of a shader description.
enum ShaderType : uint32_t
{
    kVertexShader = 1,
    kFragmentShader = 2
};

struct ShaderResource : ShaderRecord
{
    uint32_t glName;
    // Set when compilation failed; null otherwise.
    char* log;
};

struct ProgramUniform
{
    int32_t location;
    uint32_t byteSize;
    uint32_t offset;
    uint32_t type;
    char* name;
};

struct ProgramResource : ProgramRecord
{
    ShaderResource* vertex;
    ShaderResource* fragment;
    uint32_t glName;
    uint32_t id;
    char* log;
    uint8_t* cache;
    uint32_t cacheSize;
    ProgramUniform* uniforms;
    uint32_t uniformCount;
};

// Bytes a uniform of a GL type takes in the value cache (0 for integer,
// boolean and sampler types).
uint32_t uniformTypeSize(uint32_t type);

struct PipelineStateDescription
{
    VertexAttributeDescriptor const* attributes;
    uint32_t attributeCount;
    ProgramResource* program;
    RasterizerState rasterizer;
    BlendState blend;
    DepthStencilState depthStencil;
    uint32_t topology;
};

// One allocation: the object, the attribute copies, their bindings, their
// names.
struct PipelineState
{
    HashNode node;
    PipelineStateDescription description;
    uint16_t id;
    uint32_t refCount;
    VertexAttributeBinding* bindings;
};

uint32_t hashPipelineDescription(void const* description);
int comparePipelineDescriptions(void const* a, void const* b);

struct UniformDescriptor
{
    char const* name;
    uint32_t type;
    uint32_t count;
    uint32_t offset;
};

struct UniformBindingEntry
{
    char const* name;
    uint32_t type;
    uint32_t count;
    uint32_t offset;
    int32_t programIndex;
};

struct UniformBindingTable
{
    UniformBindingEntry* entries;
    uint32_t count;
};

struct SamplerDescriptor
{
    char const* name;
    uint32_t type;
    uint32_t unit;
};

struct TextureBindingEntry
{
    char const* name;
    uint32_t type;
    // 4 x the index of the draw command's texture slot.
    uint32_t slotOffset;
};

struct TextureBindingTable
{
    TextureBindingEntry* entries;
    TextureSamplerBinding* slots;
    uint32_t count;
};

// The record every draw is aimed at.
struct RenderView
{
    virtual ~RenderView() {}
    Matrix4 view;
    Matrix4 projection;
    Matrix4 viewProjection;
    uint32_t viewport[4];
    Framebuffer* target;
    uint32_t clearMask;
    float clearColor[4];
    float clearDepth;
    uint32_t clearStencil;
    uint8_t layer;
};

// An orthographic projection (column-major).
Matrix4 orthographic(float left, float right, float bottom, float top, float nearZ, float farZ);
// The default 2D view of a w x h window with depth range d: widget (0, 0)
// top-left, y downwards.
void makeDefaultView(RenderView& view, uint32_t w, uint32_t h, uint32_t d);

// The OpenGL ES halves of the render core's managers. Their "context"
// arguments are the command buffer the work is recorded into.
class TextureManagerGL : public TextureManager
{
public:
    TextureManagerGL(Allocator& allocator, TextureBudget& budget)
        : TextureManager(allocator, budget), m_allocator(allocator)
    {
    }
    uint32_t descriptorByteSize(TextureDescriptor const& descriptor) override;
    // context: CommandBuffer*.
    bool destroyTexture(TextureRecord* texture, void* context) override;
    // data: the level data pointers; context: CommandBuffer*.
    bool updateTexture(TextureRecord* texture, void const* data, void* context) override;
    // a: level data pointers (or null), b: CommandBuffer*.
    TextureRecord* createTexture(TextureDescriptor const& descriptor, TextureResourceKey const& key, void* a, void* b,
                                 void* c) override;

    static uint32_t glName(TextureRecord const* t) { return static_cast<Texture const*>(t)->glName; }

private:
    Allocator& m_allocator;
};

class BufferManagerGL : public BufferManager
{
public:
    BufferManagerGL(Allocator& allocator) : BufferManager(allocator) {}
    BufferRecord* createBuffer(BufferDescriptor const& descriptor, void const* data, void* argument) override;
    bool updateBuffer(BufferRecord* buffer, void const* data, uint32_t size, void* context) override;
    void freeHandle(BufferRecord* buffer) override;
    bool destroyBuffer(BufferRecord* buffer, void* context) override;

    // The id the next buffer gets (process-wide, wraps to 1).
    static uint32_t nextId();
    using BufferManager::allocator;
};

class FramebufferManagerGL : public FramebufferManager
{
public:
    explicit FramebufferManagerGL(Allocator& allocator) : FramebufferManager(allocator), m_allocator(allocator) {}
    FramebufferRecord* createFramebuffer(FramebufferDescriptor const& descriptor, void* argument) override;
    bool destroyFramebuffer(FramebufferRecord* framebuffer, void* context) override;
    uint32_t descriptorByteSize(FramebufferDescriptor const& descriptor) override;

private:
    Allocator& m_allocator;
};

class ShaderProgramTableGL : public ShaderProgramTable
{
public:
    explicit ShaderProgramTableGL(Allocator& allocator) : m_allocator(allocator) {}
    // context: CommandBuffer*.
    ProgramRecord* createProgram(ProgramKey const& key, void* context, void* argument) override;
    ShaderRecord* createShader(ShaderKey const& key, void* context) override;
    void destroyShader(ShaderRecord* shader, void* context) override;
    void destroyProgram(ProgramRecord* program, void* context) override;

    static uint32_t nextProgramId();
    Allocator& allocator() { return m_allocator; }

private:
    Allocator& m_allocator;
};

// The default view and the program-binary query.
class SystemObjects
{
public:
    explicit SystemObjects(DataStore& store) : m_store(store), m_defaultView(nullptr), m_programBinaries(false) {}
    bool init(CommandBuffer& buffer);
    bool shutdown(CommandBuffer& buffer);
    RenderView* defaultView() const { return m_defaultView; }
    bool programBinariesSupported() const { return m_programBinaries; }

    // Used by the commands.
    void setDefaultView(RenderView* view) { m_defaultView = view; }
    void setProgramBinaries(bool supported) { m_programBinaries = supported; }
    DataStore& store() { return m_store; }

private:
    DataStore& m_store;
    RenderView* m_defaultView;
    bool m_programBinaries;
};

} // namespace gles20
} // namespace zorv

#endif
