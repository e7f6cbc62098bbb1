/*
 * Turns descriptions of textures, buffers, framebuffers, shaders, programs and pipelines into
 * records the GLES2 back-end can use. A create method typically allocates a CPU record at once and
 * records a command that fills in its GL name later, so a returned record may have no GL object
 * yet. Destruction works the same way: a recorded callback deletes the GL object and then frees
 * the record, which must stay untouched once the destroy call has succeeded. Records come from the
 * store's allocators and commands from the command buffer's allocator. The format, size, hash and
 * compare helpers at the top are pure functions that the managers and tables build on.
 */
#include "datastore/GlesResources.h"

#include <atomic>
#include <initializer_list>
#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "commands/Commands.h"
#include "container/KlyString.h"
#include "datastore/GlesDataStore.h"

using kly::container::String;
using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {

char const kTag[] = "GlesResources.cpp";

// Shared by the whole process, so ids from different stores do not repeat until a counter wraps.
std::atomic<uint32_t> g_bufferIds(0);
std::atomic<uint32_t> g_programIds(0);

// Returns the counter's new value and skips 0 on wrap: from 0xFFFFFFFF the sum becomes 0, the loop
// draws again and the result is 1. Relaxed order is enough, because the atomic add alone makes
// concurrent results differ and no other data is published through the counter.
uint32_t nextNonZero(std::atomic<uint32_t>& counter)
{
    uint32_t id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0)
        id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

// Tests the trace level before building the string, so a disabled trace costs no string work.
void traceAddress(char const* text, void const* address)
{
    if (!KLY_ZORV_OutOfMemory.isEnabled(TraceLevelError))
        return;
    String s;
    s.appendUTF8(text);
    s.append(address);
    s.appendUTF8("\n");
    kly::tracing::TraceServer::trace(KLY_ZORV_OutOfMemory, TraceLevelError, s);
}

} // namespace

// Yields the format and type pair GL takes for pixel data. Formats without a colour mapping give
// {0, 0}, which createGLFramebuffer reads as "no colour texture".
PixelFormatGL pixelFormatToGL(uint32_t format)
{
    switch (format)
    {
    case 1:
        return {gl::LUMINANCE, gl::UNSIGNED_BYTE};
    case 3:
        return {gl::LUMINANCE_ALPHA, gl::UNSIGNED_BYTE};
    case 4:
        return {gl::RGB, gl::UNSIGNED_BYTE};
    case 5:
        return {gl::RGBA, gl::UNSIGNED_BYTE};
    case 6:
        return {gl::RGBA, gl::UNSIGNED_SHORT_5_5_5_1};
    case 7:
        return {gl::RGB, gl::UNSIGNED_SHORT_5_6_5};
    case 8:
        return {gl::ALPHA, gl::UNSIGNED_BYTE};
    default:
        return {0, 0};
    }
}

// Gives the renderbuffer format for the depth part, or 0 when the format has none. The packed
// format 15 is answered both here and in stencilFormatToGL, so a framebuffer using it asks for a
// depth and a stencil renderbuffer.
uint32_t depthFormatToGL(uint32_t format)
{
    switch (format)
    {
    case 12:
        return gl::DEPTH_COMPONENT16;
    case 13:
        return gl::DEPTH_COMPONENT24_OES;
    case 14:
        return gl::DEPTH_COMPONENT32_OES;
    case 15:
        return gl::DEPTH24_STENCIL8_OES;
    default:
        return 0;
    }
}

uint32_t stencilFormatToGL(uint32_t format)
{
    switch (format)
    {
    case 9:
        return gl::STENCIL_INDEX1_OES;
    case 10:
        return gl::STENCIL_INDEX4_OES;
    case 11:
        return gl::STENCIL_INDEX8;
    case 15:
        return gl::DEPTH24_STENCIL8_OES;
    default:
        return 0;
    }
}

// Used for memory sizes, not for uploads. A format that is not listed counts 0 bytes, so it adds
// nothing to textureByteSize or to a framebuffer's size.
uint32_t bytesPerPixel(uint32_t format)
{
    switch (format)
    {
    case 1:
    case 8:
    case 11:
        return 1;
    case 2:
    case 3:
    case 6:
    case 7:
    case 12:
        return 2;
    case 4:
    case 13:
        return 3;
    case 5:
    case 14:
    case 15:
        return 4;
    default:
        return 0;
    }
}

uint64_t paddedLevelSize(uint32_t width, uint32_t height, uint32_t bpp)
{
    // Sides are padded in 64 bits: a side near 2^32 keeps its padding
    // instead of wrapping, and 16-bit sides above 65532 keep theirs.
    uint64_t w = ((static_cast<uint64_t>(width) + 3) / 4) * 4;
    // Rounds up to a multiple of 4, so small levels are charged for a full 4x4 block: 5x3 at 4
    // bytes per pixel becomes 8x4x4 = 128 bytes.
    uint64_t h = ((static_cast<uint64_t>(height) + 3) / 4) * 4;
    w &= 0xFFFFFFFFu;
    h &= 0xFFFFFFFFu;
    return w * h * bpp;
}

// Tells how many data pointers a caller's level array holds for this descriptor. With the full mip
// chain flag, or with 0 levels, it is one per face; otherwise one per level and face. A cube map
// with 3 explicit levels needs 18, and with the flag 6. createTexture and updateTexture both pass
// this count on, so the caller's array must be at least that long.
uint32_t levelDataCount(TextureDescriptor const& d)
{
    uint32_t faces = (d.flags & kTextureCubeMap) != 0 ? 6 : 1;
    if ((d.flags & kTextureFullMipChain) != 0 || d.levels == 0)
        return faces;
    return d.levels * faces;
}

// Adds the padded size of each level and multiplies by the faces. An 8x8 texture of format 5 with
// 3 levels gives 256 + 64 + 64 = 384 bytes, since the 2x2 level is padded to 4x4; as a cube map it
// is 2304.
uint32_t textureByteSize(TextureDescriptor const& d)
{
    uint32_t faces = (d.flags & kTextureCubeMap) != 0 ? 6 : 1;
    uint32_t levels = (d.flags & kTextureFullMipChain) != 0 ? zorv::Texture::mipLevelCount(d.width, d.height) : d.levels;
    uint32_t bpp = bytesPerPixel(d.format);
    uint64_t sum = 0;
    // The bound of 32 keeps the shifts below within the width of a 32-bit side, whatever level
    // count the descriptor carries.
    for (uint32_t level = 0; level < levels && level < 32; ++level)
    {
        uint32_t w = d.width >> level;
        uint32_t h = d.height >> level;
        // A side that has shifted down to 0 still counts as 1 texel, as in the GL mip rules: 8x2
        // goes on as 4x1, 2x1, 1x1.
        sum += paddedLevelSize(w > 0 ? w : 1, h > 0 ? h : 1, bpp);
    }
    sum *= faces;
    // Saturates instead of truncating, so a huge texture never appears small to whoever compares
    // the size with a limit.
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
}

// Size in bytes of one element with tightly packed floats: a 3x3 matrix is 9 * 4 = 36, without the
// column padding of other layouts. Types that are not listed give 0.
uint32_t uniformTypeSize(uint32_t type)
{
    switch (type)
    {
    case gl::FLOAT:
        return 4;
    case gl::FLOAT_VEC2:
        return 8;
    case gl::FLOAT_VEC3:
        return 12;
    case gl::FLOAT_VEC4:
    case gl::FLOAT_MAT2:
        return 16;
    case gl::FLOAT_MAT3:
        return 36;
    case gl::FLOAT_MAT4:
        return 64;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Pipeline descriptions

namespace {

// Three-way order by comparison rather than subtraction, which would wrap for unsigned values: 1 -
// 2 would come out large and positive.
template <typename T>
int cmp(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

uint32_t hashBytesOf(uint32_t h, void const* p, uint32_t n)
{
    return fnv1a(h, p, n);
}

// Feeds the fields one by one instead of the whole struct, so padding bytes between them cannot
// influence the hash. It has to cover the fields that compareRasterizer looks at; the same pairing
// holds for the blend, face and depth-stencil helpers.
uint32_t hashRasterizer(uint32_t h, RasterizerState const& s)
{
    h = hashBytesOf(h, &s.cullEnable, 1);
    h = hashBytesOf(h, &s.scissorEnable, 1);
    h = fnv1aWord(h, s.cullFace);
    h = fnv1aWord(h, s.frontFace);
    h = hashBytesOf(h, &s.polygonOffsetFactor, 4);
    return hashBytesOf(h, &s.polygonOffsetUnits, 4);
}

uint32_t hashBlend(uint32_t h, BlendState const& s)
{
    h = hashBytesOf(h, &s.enable, 1);
    for (uint32_t v : {s.rgbEquation, s.alphaEquation, s.srcRgb, s.srcAlpha, s.dstRgb, s.dstAlpha})
        h = fnv1aWord(h, v);
    // The 16 bytes are the four colour components that compareBlend walks one at a time.
    return hashBytesOf(h, s.color, 16);
}

uint32_t hashFace(uint32_t h, StencilFace const& f)
{
    h = fnv1aWord(h, f.function);
    h = fnv1aWord(h, static_cast<uint32_t>(f.reference));
    h = fnv1aWord(h, static_cast<uint32_t>(f.readMask));
    h = fnv1aWord(h, f.stencilFail);
    h = fnv1aWord(h, f.depthFail);
    return fnv1aWord(h, f.pass);
}

uint32_t hashDepthStencil(uint32_t h, DepthStencilState const& s)
{
    h = hashBytesOf(h, &s.depthEnable, 1);
    h = fnv1aWord(h, s.depthFunction);
    h = hashBytesOf(h, &s.stencilEnable, 1);
    h = hashFace(h, s.front);
    return hashFace(h, s.back);
}

// Each step assigns r and stops the chain at the first field that differs, so r then holds that
// field's order. The order of the fields only decides how descriptions sort, not whether they are
// equal.
int compareRasterizer(RasterizerState const& a, RasterizerState const& b)
{
    int r;
    if ((r = cmp(a.cullEnable, b.cullEnable)) != 0 || (r = cmp(a.scissorEnable, b.scissorEnable)) != 0 ||
        (r = cmp(a.cullFace, b.cullFace)) != 0 || (r = cmp(a.frontFace, b.frontFace)) != 0 ||
        (r = cmp(a.polygonOffsetFactor, b.polygonOffsetFactor)) != 0 ||
        (r = cmp(a.polygonOffsetUnits, b.polygonOffsetUnits)) != 0)
        return r;
    return 0;
}

int compareBlend(BlendState const& a, BlendState const& b)
{
    int r;
    if ((r = cmp(a.enable, b.enable)) != 0 || (r = cmp(a.rgbEquation, b.rgbEquation)) != 0 ||
        (r = cmp(a.alphaEquation, b.alphaEquation)) != 0 || (r = cmp(a.srcRgb, b.srcRgb)) != 0 ||
        (r = cmp(a.srcAlpha, b.srcAlpha)) != 0 || (r = cmp(a.dstRgb, b.dstRgb)) != 0 ||
        (r = cmp(a.dstAlpha, b.dstAlpha)) != 0)
        return r;
    for (unsigned i = 0; i < 4; ++i)
        if ((r = cmp(a.color[i], b.color[i])) != 0)
            return r;
    return 0;
}

int compareFace(StencilFace const& a, StencilFace const& b)
{
    int r;
    if ((r = cmp(a.function, b.function)) != 0 || (r = cmp(a.reference, b.reference)) != 0 ||
        (r = cmp(a.readMask, b.readMask)) != 0 || (r = cmp(a.stencilFail, b.stencilFail)) != 0 ||
        (r = cmp(a.depthFail, b.depthFail)) != 0 || (r = cmp(a.pass, b.pass)) != 0)
        return r;
    return 0;
}

int compareDepthStencil(DepthStencilState const& a, DepthStencilState const& b)
{
    int r;
    if ((r = cmp(a.depthEnable, b.depthEnable)) != 0 || (r = cmp(a.depthFunction, b.depthFunction)) != 0 ||
        (r = cmp(a.stencilEnable, b.stencilEnable)) != 0 || (r = compareFace(a.front, b.front)) != 0)
        return r;
    return compareFace(a.back, b.back);
}

} // namespace

// Chains every part of the description through one running FNV-1a value. The set of fields must
// match comparePipelineDescriptions: a field hashed here but not compared there would let equal
// keys get different hashes. Attributes are hashed in array order, so the same attributes in
// another order make another key.
uint32_t hashPipelineDescription(void const* key)
{
    PipelineStateDescription const& d = *static_cast<PipelineStateDescription const*>(key);
    uint32_t h = fnv1aWord(kFnvOffsetBasis, d.attributeCount);
    for (uint32_t i = 0; i < d.attributeCount; ++i)
    {
        VertexAttributeDescriptor const& a = d.attributes[i];
        // A missing name counts as an empty one, here and in the comparison, so both functions
        // treat the two alike.
        h = fnv1aText(h, a.name != nullptr ? a.name : "");
        h = fnv1aWord(h, a.stream);
        h = fnv1aWord(h, a.offset);
        h = fnv1aWord(h, a.type);
    }
    // The program enters by address, not by content: two separate program records give different
    // pipelines even when built from the same sources.
    uintptr_t program = reinterpret_cast<uintptr_t>(d.program);
    h = hashBytesOf(h, &program, sizeof(program));
    h = hashBlend(h, d.blend);
    h = hashDepthStencil(h, d.depthStencil);
    h = hashRasterizer(h, d.rasterizer);
    return fnv1aWord(h, d.topology);
}

// Orders two descriptions and returns 0 only when no compared field differs. The result is -1, 0
// or 1.
int comparePipelineDescriptions(void const* pa, void const* pb)
{
    PipelineStateDescription const& a = *static_cast<PipelineStateDescription const*>(pa);
    PipelineStateDescription const& b = *static_cast<PipelineStateDescription const*>(pb);
    int r;
    // Must come first: once the counts are known to be equal, one index is valid for both
    // attribute arrays in the loop below.
    if ((r = cmp(a.attributeCount, b.attributeCount)) != 0)
        return r;
    for (uint32_t i = 0; i < a.attributeCount; ++i)
    {
        VertexAttributeDescriptor const& x = a.attributes[i];
        VertexAttributeDescriptor const& y = b.attributes[i];
        if ((r = cmp(x.offset, y.offset)) != 0 || (r = cmp(x.type, y.type)) != 0 || (r = cmp(x.stream, y.stream)) != 0)
            return r;
        // The text comparison comes after the integer fields, so it runs only when they are equal.
        // strcmp promises just a sign, which is then reduced to -1 or 1 like the other results.
        r = strcmp(x.name != nullptr ? x.name : "", y.name != nullptr ? y.name : "");
        if (r != 0)
            return r < 0 ? -1 : 1;
    }
    if ((r = cmp(reinterpret_cast<uintptr_t>(a.program), reinterpret_cast<uintptr_t>(b.program))) != 0 ||
        (r = compareRasterizer(a.rasterizer, b.rasterizer)) != 0 || (r = compareBlend(a.blend, b.blend)) != 0 ||
        (r = compareDepthStencil(a.depthStencil, b.depthStencil)) != 0)
        return r;
    return cmp(a.topology, b.topology);
}

// ---------------------------------------------------------------------------
// Views

Matrix4 orthographic(float left, float right, float bottom, float top, float nearZ, float farZ)
{
    // Builds the usual GL projection that maps the box to -1..1 on each axis, with the translation
    // in elements 12 to 14. For left 0 and right 800, m[0] is 0.0025 and m[12] is -1, so x = 400
    // lands on 0. Opposite sides must differ, or the divisions have a zero divisor.
    Matrix4 m = Matrix4::identity();
    m.m[0] = 2.0f / (right - left);
    m.m[5] = 2.0f / (top - bottom);
    m.m[10] = -2.0f / (farZ - nearZ);
    m.m[12] = -(right + left) / (right - left);
    m.m[13] = -(top + bottom) / (top - bottom);
    m.m[14] = -(farZ + nearZ) / (farZ - nearZ);
    return m;
}

// Sets up a pixel-space view with the origin at the top left and depth growing away from the
// viewer.
void makeDefaultView(RenderView& v, uint32_t w, uint32_t h, uint32_t d)
{
    // A side of 0 is raised to 1 for the matrices only, which keeps orthographic from dividing by
    // zero. The viewport below still receives the real w and h.
    float fw = static_cast<float>(w > 0 ? w : 1);
    float fh = static_cast<float>(h > 0 ? h : 1);
    float fd = static_cast<float>(d > 0 ? d : 1);
    // Flips z, because the projection looks down the negative axis: depth 0 maps to -1 (near) and
    // depth fd becomes -fd, which maps to +1 (far).
    v.view = Matrix4::scale(1, 1, -1);
    // Read from right to left, y is negated, moved up by the height and then projected, so y
    // becomes fh - y. With a height of 600, y = 0 goes to 600 and ends at +1, the top edge, while
    // y = 600 ends at -1.
    v.projection = orthographic(0, fw, 0, fh, 0, fd) * Matrix4::translation(0, fh, 0) * Matrix4::scale(1, -1, 1);
    v.viewProjection = v.projection * v.view;
    v.viewport[0] = 0;
    v.viewport[1] = 0;
    v.viewport[2] = w;
    v.viewport[3] = h;
    v.clearMask = gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT;
    for (float& c : v.clearColor)
        c = 0.0f;
    v.clearDepth = 1.0f;
    v.clearStencil = 0;
    v.layer = 0;
}

// ---------------------------------------------------------------------------
// Textures

uint32_t TextureManagerGL::descriptorByteSize(TextureDescriptor const& descriptor)
{
    return textureByteSize(descriptor);
}

namespace {

// Runs when the recorded command executes. The cube flag selects the matching delete call, and the
// GL name is read before the record holding it is destroyed.
bool deleteTextureAndFree(RenderContext& context, DataStore& store, void* object, void*)
{
    Texture* t = static_cast<Texture*>(object);
    if ((t->descriptor.flags & kTextureCubeMap) != 0)
        context.deleteTextureCube(t->glName);
    else
        context.deleteTexture2D(t->glName);
    t->~Texture();
    store.allocator().free(t);
    return true;
}

} // namespace

// Here a is the array of level data pointers and b the command buffer. The record is returned with
// GL name 0; the name comes from the create command once it runs. Null means that no buffer was
// given or that memory ran out, and then nothing stays allocated.
TextureRecord* TextureManagerGL::createTexture(TextureDescriptor const& descriptor, TextureResourceKey const&, void* a,
                                               void* b, void*)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(b);
    if (buffer == nullptr)
        return nullptr;
    void* raw = m_allocator.allocate(sizeof(Texture), kTag, __LINE__);
    if (raw == nullptr)
    {
        createRanOutOfMemory();
        return nullptr;
    }
    memset(raw, 0, sizeof(Texture));
    Texture* t = new (raw) Texture();
    t->descriptor = descriptor;
    t->glName = 0;
    // No sampler state applied yet: the first bind sets the parameters.
    memset(&t->sampler, 0xFF, sizeof(t->sampler));
    // A null array asks for a texture without initial data and goes with a count of 0.
    void const* const* levels = static_cast<void const* const*>(a);
    CreateTexture2DCommand* command =
        CreateTexture2DCommand::create(t, levels, levels != nullptr ? levelDataCount(descriptor) : 0, *buffer->allocator);
    if (command == nullptr || !buffer->appendSetup(command))
    {
        // The command was not queued, so it still belongs to this method. It goes back to the
        // buffer's allocator, while the record below goes back to the manager's: the two blocks
        // must not be mixed up.
        if (command != nullptr)
        {
            command->~CreateTexture2DCommand();
            buffer->allocator->free(command);
        }
        t->~Texture();
        m_allocator.free(raw);
        // Short of a level count no texture has, only an allocation fails
        // here: the command's block or the setup queue's growth.
        createRanOutOfMemory();
        return nullptr;
    }
    return t;
}

// Takes the same pointer array layout as createTexture, with levelDataCount entries for the
// texture's own descriptor. Size and format are those fixed at creation. On false no update is
// queued and the texture stays as it was.
bool TextureManagerGL::updateTexture(TextureRecord* texture, void const* data, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (texture == nullptr || buffer == nullptr || data == nullptr)
        return false;
    Texture* t = static_cast<Texture*>(texture);
    void const* const* levels = static_cast<void const* const*>(data);
    UpdateTexture2DCommand* command =
        UpdateTexture2DCommand::create(t, levels, nullptr, levelDataCount(t->descriptor), *buffer->allocator);
    if (command == nullptr)
        return false;
    if (!buffer->appendSetup(command))
    {
        command->~UpdateTexture2DCommand();
        buffer->allocator->free(command);
        return false;
    }
    return true;
}

// On true the queued command owns the record and the caller must drop its pointer. On false
// nothing was queued and the record is still alive.
bool TextureManagerGL::destroyTexture(TextureRecord* texture, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (texture == nullptr || buffer == nullptr)
        return false;
    // Deleted before the frame's draws: a released texture is not drawn.
    return BoundCommand::recordSetup(*buffer, &deleteTextureAndFree, texture, nullptr, kTag, __LINE__);
}

// ---------------------------------------------------------------------------
// Buffers

uint32_t BufferManagerGL::nextId()
{
    return nextNonZero(g_bufferIds);
}

namespace {

// Callback behind createBuffer for vertex and index buffers. These are the two types it is
// recorded for, so anything that is not a vertex buffer is an index buffer. A GL name of 0 is
// reported as failure.
bool createGLBuffer(RenderContext& context, DataStore&, void* object, void* data)
{
    Buffer* b = static_cast<Buffer*>(object);
    if (b->type == kVertexBuffer)
        b->glName = context.createVertexBuffer(b->size, data, gl::STATIC_DRAW);
    else
        b->glName = context.createIndexBuffer(b->size, data);
    return b->glName != 0;
}

bool updateGLBuffer(RenderContext& context, DataStore&, void* object, void* data)
{
    Buffer* b = static_cast<Buffer*>(object);
    // The context returns the name to use from now on, so it replaces the stored one instead of
    // being assumed unchanged.
    if (b->type == kVertexBuffer)
        b->glName = context.updateVertexBuffer(b->glName, b->size, data, gl::STATIC_DRAW);
    else
        b->glName = context.updateIndexBuffer(b->glName, b->size, data, gl::STATIC_DRAW);
    return b->glName != 0;
}

// Deletes the GL object first, since freeHandle releases the record that holds its name.
bool deleteGLBuffer(RenderContext& context, DataStore& store, void* object, void*)
{
    Buffer* b = static_cast<Buffer*>(object);
    if (b->type == kVertexBuffer)
        context.deleteVertexBuffer(b->glName);
    else
        context.deleteIndexBuffer(b->glName);
    store.bufferManager().freeHandle(b);
    return true;
}

// Releases plain memory without touching GL. destroyBuffer records it so that a constant buffer's
// memory outlives the commands queued before the teardown.
bool freeBlock(RenderContext&, DataStore& store, void* object, void*)
{
    store.allocator().free(object);
    return true;
}

} // namespace

// Vertex and index buffers need a GL object, so their creation is recorded and requires a command
// buffer. A constant buffer lives in CPU memory alone: it is allocated and filled here, and the
// argument may be null. Any other type falls through to the cleanup and gives null.
BufferRecord* BufferManagerGL::createBuffer(BufferDescriptor const& descriptor, void const* data, void* argument)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(argument);
    void* raw = allocator().allocate(sizeof(Buffer), kTag, __LINE__);
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[gles20::BufferManager::create] Could not allocate a buffer handle\n");
        return nullptr;
    }
    memset(raw, 0, sizeof(Buffer));
    Buffer* b = new (raw) Buffer();
    b->type = descriptor.type;
    b->usage = descriptor.usage;
    b->size = descriptor.size;
    b->id = nextId();
    if (descriptor.type == kVertexBuffer || descriptor.type == kIndexBuffer)
    {
        // The byte count passed along is 0 when there is no data, so the descriptor's size is
        // never paired with a null pointer.
        if (buffer != nullptr &&
            BoundCommand::recordSetup(*buffer, &createGLBuffer, b, const_cast<void*>(data), kTag, __LINE__,
                                      kCommandCritical, data != nullptr ? descriptor.size : 0))
            return b;
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[gles20::BufferManager::create] Could not allocate the create command\n");
    }
    else if (descriptor.type == kConstantBuffer)
    {
        b->data = descriptor.size > 0 ? allocator().allocate(descriptor.size, kTag, __LINE__) : nullptr;
        // A constant buffer of size 0 is valid and has no block; a null pointer is an error only
        // when bytes were asked for.
        if (b->data != nullptr || descriptor.size == 0)
        {
            if (data != nullptr && descriptor.size > 0)
                memcpy(b->data, data, descriptor.size);
            return b;
        }
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[gles20::BufferManager::create] Could not allocate the constant buffer\n");
    }
    // Common exit for a command that could not be recorded, a failed constant block and an unknown
    // type: the handle is given back and the caller sees null.
    b->~Buffer();
    allocator().free(raw);
    return nullptr;
}

// Works on dynamic buffers only. For vertex and index buffers the new contents reach GL when the
// command runs, whereas a constant buffer changes at once, for everyone who reads its block. The
// size may differ from the old one in both cases.
bool BufferManagerGL::updateBuffer(BufferRecord* record, void const* data, uint32_t size, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (record == nullptr)
        return false;
    Buffer* b = static_cast<Buffer*>(record);
    if (b->usage != kBufferUsageDynamic)
    {
        traceTexts(KLY_ZORV_Info, TraceLevelError, "[gles20::BufferManager::update] Cannot update a buffer with usage ",
                   bufferUsageName(b->usage));
        return false;
    }
    if (b->type == kVertexBuffer || b->type == kIndexBuffer)
    {
        uint32_t oldSize = b->size;
        b->size = size;
        if (buffer != nullptr &&
            BoundCommand::recordSetup(*buffer, &updateGLBuffer, b, const_cast<void*>(data), kTag, __LINE__,
                                      kCommandCritical, data != nullptr ? size : 0))
            return true;
        // No command was queued, so GL keeps the old contents and the record must go on describing
        // them.
        b->size = oldSize;
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[gles20::BufferManager::update] Could not allocate the update command\n");
        return false;
    }
    if (b->type == kConstantBuffer)
    {
        // The result goes into a local first, so a failed reallocation leaves b->data and b->size
        // as they were. With size 0 the old block is kept, and destroyBuffer still releases it.
        void* copy = size > 0 ? allocator().reallocate(b->data, size, kTag, __LINE__) : b->data;
        if (copy == nullptr && size > 0)
        {
            traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                      "[gles20::BufferManager::create] Could not allocate the constant buffer at update\n");
            return false;
        }
        b->data = copy;
        b->size = size;
        if (data != nullptr && size > 0)
            memcpy(b->data, data, size);
        return true;
    }
    if (KLY_ZORV_Info.isEnabled(TraceLevelError))
    {
        String s;
        s.appendUTF8("[gles20::BufferManager::update] unknown buffer type ");
        s.append(b->type);
        kly::tracing::TraceServer::trace(KLY_ZORV_Info, TraceLevelError, s);
    }
    return false;
}

// Frees the handle only. The GL object and a constant buffer's data block have to be dealt with
// before, as deleteGLBuffer does for the GL object.
void BufferManagerGL::freeHandle(BufferRecord* record)
{
    if (record == nullptr)
        return;
    Buffer* b = static_cast<Buffer*>(record);
    b->~Buffer();
    allocator().free(b);
}

// Records the release as teardown, so draws of the same frame can still use the buffer. On false
// the handle has not been queued and remains allocated; the trace gives the address concerned.
bool BufferManagerGL::destroyBuffer(BufferRecord* record, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (record == nullptr || buffer == nullptr)
        return false;
    Buffer* b = static_cast<Buffer*>(record);
    if (b->type == kConstantBuffer)
    {
        if (b->data != nullptr && !BoundCommand::recordTeardown(*buffer, &freeBlock, b->data, nullptr, kTag, __LINE__))
        {
            traceAddress("[gles20::BufferManager::update] Could not allocate the destroy command for the constant "
                         "buffer data. This might cause a memory leak at address ",
                         b->data);
            return false;
        }
        // The queued command now owns the block. Clearing the pointer means that a second attempt,
        // after the handle's command below could not be recorded, does not free the data twice.
        b->data = nullptr;
        if (!BoundCommand::recordTeardown(*buffer, &freeBlock, b, nullptr, kTag, __LINE__))
        {
            traceAddress("[gles20::BufferManager::update] Could not allocate the destroy command for the constant "
                         "buffer item. This might cause a memory leak at address ",
                         b);
            return false;
        }
        return true;
    }
    if (!BoundCommand::recordTeardown(*buffer, &deleteGLBuffer, b, nullptr, kTag, __LINE__))
    {
        traceAddress("[gles20::BufferManager::update] Could not allocate the destroy command. This might cause a "
                     "memory leak at address ",
                     b);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Framebuffers

namespace {

// The descriptor's words are width, height, colour format and depth-stencil format, in that order.
// Each attachment is made only if its format maps to GL: a last word of 12 gives depth alone, 11
// stencil alone and 15 both.
bool createGLFramebuffer(RenderContext& context, DataStore&, void* object, void*)
{
    Framebuffer* f = static_cast<Framebuffer*>(object);
    uint32_t w = f->descriptor.words[0];
    uint32_t h = f->descriptor.words[1];
    PixelFormatGL color = pixelFormatToGL(f->descriptor.words[2]);
    uint32_t depth = depthFormatToGL(f->descriptor.words[3]);
    uint32_t stencil = stencilFormatToGL(f->descriptor.words[3]);
    uint32_t texture = color.format != 0 ? context.createTextureSingleLevel(w, h, color.format, color.type, nullptr) : 0;
    uint32_t depthRb = depth != 0 ? context.createDepthRenderbuffer(w, h, depth) : 0;
    uint32_t stencilRb = stencil != 0 ? context.createStencilRenderbuffer(w, h, stencil) : 0;
    uint32_t fb = context.createFramebuffer(texture, depthRb, stencilRb);
    // Without a framebuffer the attachments have no owner, because their names have not been
    // stored in the record yet. They are deleted here, and the record, which the caller already
    // holds, keeps its old names.
    if (fb == 0)
    {
        context.deleteStencilRenderbuffer(stencilRb);
        context.deleteDepthRenderbuffer(depthRb);
        context.deleteTexture2D(texture);
        return false;
    }
    f->glName = fb;
    f->colorTexture = texture;
    f->depthRenderbuffer = depthRb;
    f->stencilRenderbuffer = stencilRb;
    return true;
}

// The framebuffer goes before the renderbuffers and the texture attached to it, then the record
// that held the names.
bool deleteGLFramebuffer(RenderContext& context, DataStore& store, void* object, void*)
{
    Framebuffer* f = static_cast<Framebuffer*>(object);
    context.deleteFramebuffer(f->glName);
    context.deleteStencilRenderbuffer(f->stencilRenderbuffer);
    context.deleteDepthRenderbuffer(f->depthRenderbuffer);
    context.deleteTexture2D(f->colorTexture);
    f->~Framebuffer();
    store.allocator().free(f);
    return true;
}

} // namespace

FramebufferRecord* FramebufferManagerGL::createFramebuffer(FramebufferDescriptor const& descriptor, void* argument)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(argument);
    // A missing command buffer skips the allocation and so takes the same failure path as running
    // out of memory. Past the check below, buffer is known to be non-null.
    void* raw = buffer != nullptr ? m_allocator.allocate(sizeof(Framebuffer), kTag, __LINE__) : nullptr;
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::createFramebuffer]: Could not allocate memory for framebuffer.\n");
        return nullptr;
    }
    memset(raw, 0, sizeof(Framebuffer));
    Framebuffer* f = new (raw) Framebuffer();
    f->descriptor = descriptor;
    if (!BoundCommand::recordSetup(*buffer, &createGLFramebuffer, f, nullptr, kTag, __LINE__))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::createFramebuffer]: Could not allocate memory for command.\n");
        f->~Framebuffer();
        m_allocator.free(raw);
        return nullptr;
    }
    return f;
}

// False covers null arguments as well as a command that could not be recorded; in each case the
// framebuffer is not released.
bool FramebufferManagerGL::destroyFramebuffer(FramebufferRecord* framebuffer, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (framebuffer == nullptr || buffer == nullptr ||
        !BoundCommand::recordTeardown(*buffer, &deleteGLFramebuffer, framebuffer, nullptr, kTag, __LINE__))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::destroyFramebuffer]: Could not allocate memory for command.\n");
        return false;
    }
    return true;
}

uint32_t FramebufferManagerGL::descriptorByteSize(FramebufferDescriptor const& d)
{
    // Colour plus depth-stencil, summed in 64 bits and capped like a texture's size. 64x64 with
    // formats 5 and 15 gives 16384 + 16384 = 32768 bytes; an absent format adds 0.
    uint64_t size = paddedLevelSize(d.words[0], d.words[1], bytesPerPixel(d.words[2])) +
                    paddedLevelSize(d.words[0], d.words[1], bytesPerPixel(d.words[3]));
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// ---------------------------------------------------------------------------
// Shaders and programs

uint32_t ShaderProgramTableGL::nextProgramId()
{
    return nextNonZero(g_programIds);
}

// Puts the record and both texts into one block: the ShaderResource, the source with its
// terminator, then the preamble with its own. The stored key points into that block, so it does
// not depend on the caller's strings and freeing the record frees the texts. For source "ab" and
// preamble "x" the texts take 3 + 2 bytes. No command is recorded here.
ShaderRecord* ShaderProgramTableGL::createShader(ShaderKey const& key, void*)
{
    size_t sourceLength = key.source != nullptr ? strlen(key.source) + 1 : 1;
    size_t preambleLength = key.preamble != nullptr ? strlen(key.preamble) + 1 : 0;
    size_t total = sizeof(ShaderResource) + sourceLength + preambleLength;
    // The allocator takes a 32-bit size, and the cast below would otherwise cut a larger total
    // down to a block too small for the copies.
    if (total > 0xFFFFFFFFu)
        return nullptr;
    void* raw = m_allocator.allocate(static_cast<uint32_t>(total), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, sizeof(ShaderResource));
    ShaderResource* s = new (raw) ShaderResource();
    char* texts = reinterpret_cast<char*>(s + 1);
    // A null source is stored as an empty string, but a null preamble stays null, so the key keeps
    // the difference between no preamble and an empty one.
    memcpy(texts, key.source != nullptr ? key.source : "", sourceLength);
    s->key.type = key.type;
    s->key.source = texts;
    s->key.preamble = nullptr;
    if (key.preamble != nullptr)
    {
        memcpy(texts + sourceLength, key.preamble, preambleLength);
        s->key.preamble = texts + sourceLength;
    }
    return s;
}

namespace {

bool deleteGLShader(RenderContext& context, DataStore& store, void* object, void*)
{
    ShaderResource* s = static_cast<ShaderResource*>(object);
    context.deleteShader(s->glName);
    // The log is a separate block and must be freed while the record can still be read. The source
    // and preamble lie inside the record's own block and need no call.
    store.allocator().free(s->log);
    s->~ShaderResource();
    store.allocator().free(s);
    return true;
}

bool deleteGLProgram(RenderContext& context, DataStore& store, void* object, void*)
{
    ProgramResource* p = static_cast<ProgramResource*>(object);
    context.deleteProgram(p->glName);
    Allocator& a = store.allocator();
    // Frees from the inside out: each uniform's name, then the array that holds the names, then
    // the record that holds the array. The program's shaders are left alone, as they are destroyed
    // through destroyShader.
    for (uint32_t i = 0; i < p->uniformCount; ++i)
        a.free(p->uniforms[i].name);
    a.free(p->uniforms);
    a.free(p->cache);
    a.free(p->log);
    p->~ProgramResource();
    a.free(p);
    return true;
}

} // namespace

// There is no result to return, so a missing buffer or a failed recording shows only in the trace,
// and the record then stays allocated. destroyProgram behaves the same way.
void ShaderProgramTableGL::destroyShader(ShaderRecord* shader, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (shader == nullptr)
        return;
    if (buffer == nullptr || !BoundCommand::recordTeardown(*buffer, &deleteGLShader, shader, nullptr, kTag, __LINE__))
        traceAddress("[ShaderProgramTable::destroyShader] Could not allocate the destroy command. This might cause a "
                     "memory leak at address ",
                     shader);
}

// Allocates the record, links it to its two shaders and queues the command that builds the GL
// program, so the shaders must still exist when that command runs. Returns null without a buffer
// or when an allocation or the queueing fails; the shaders are not touched then.
ProgramRecord* ShaderProgramTableGL::createProgram(ProgramKey const& key, void* context, void*)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (buffer == nullptr)
        return nullptr;
    void* raw = m_allocator.allocate(sizeof(ProgramResource), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, sizeof(ProgramResource));
    ProgramResource* p = new (raw) ProgramResource();
    p->key = key;
    p->vertex = static_cast<ShaderResource*>(key.vertex);
    p->fragment = static_cast<ShaderResource*>(key.fragment);
    p->id = nextProgramId();
    void* commandRaw = buffer->allocator->allocate(sizeof(CreateProgramCommand), kTag, __LINE__);
    if (commandRaw != nullptr)
    {
        CreateProgramCommand* command = new (commandRaw) CreateProgramCommand(p);
        if (buffer->appendSetup(command))
            return p;
        // The queue refused the command, so it is destroyed here before the record it points to is
        // released below.
        command->~CreateProgramCommand();
        buffer->allocator->free(commandRaw);
    }
    p->~ProgramResource();
    m_allocator.free(raw);
    return nullptr;
}

void ShaderProgramTableGL::destroyProgram(ProgramRecord* program, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (program == nullptr)
        return;
    if (buffer == nullptr ||
        !BoundCommand::recordTeardown(*buffer, &deleteGLProgram, program, nullptr, kTag, __LINE__))
        traceAddress("[ShaderProgramTable::destroyProgram] Could not allocate the destroy command. This might cause "
                     "a memory leak at address ",
                     program);
}

// ---------------------------------------------------------------------------
// System objects

namespace {

// Runs as a command because the window's framebuffer and viewport can only be asked from the
// render context. The system objects receive the view as the last step, so a failed allocation
// leaves them without a half-built one.
bool createDefaultView(RenderContext& context, DataStore& store, void* object, void*)
{
    SystemObjects* system = static_cast<SystemObjects*>(object);
    Allocator& a = store.allocator();
    void* viewRaw = a.allocate(sizeof(RenderView), kTag, __LINE__);
    void* fbRaw = a.allocate(sizeof(Framebuffer), kTag, __LINE__);
    if (viewRaw == nullptr || fbRaw == nullptr)
    {
        a.free(viewRaw);
        a.free(fbRaw);
        return false;
    }
    memset(fbRaw, 0, sizeof(Framebuffer));
    Framebuffer* fb = new (fbRaw) Framebuffer();
    // This record describes the framebuffer the window already has, and its name is only looked
    // up. That is why destroyDefaultView frees memory and makes no GL delete call.
    context.getDefaultFramebuffer(fb->glName);
    Rect32 viewport = {0, 0, 0, 0};
    context.getWindowViewport(viewport);
    fb->descriptor.words[0] = static_cast<uint32_t>(viewport.width);
    fb->descriptor.words[1] = static_cast<uint32_t>(viewport.height);
    RenderView* view = new (viewRaw) RenderView();
    makeDefaultView(*view, static_cast<uint32_t>(viewport.width), static_cast<uint32_t>(viewport.height),
                    store.capabilities().largestIndex);
    // makeDefaultView has set the origin to 0, 0 and the size from the window; the window's own
    // origin is put in afterwards, so this must follow that call.
    view->viewport[0] = static_cast<uint32_t>(viewport.x);
    view->viewport[1] = static_cast<uint32_t>(viewport.y);
    view->target = fb;
    system->setDefaultView(view);
    return true;
}

bool queryProgramBinaries(RenderContext& context, DataStore&, void* object, void*)
{
    static_cast<SystemObjects*>(object)->setProgramBinaries(context.isProgramBinarySupported());
    return true;
}

bool nothing(RenderContext&, DataStore&, void*, void*)
{
    return true;
}

// Releases the target before the view that points to it. It accepts a missing view, as after a
// failed createDefaultView, and clears the pointer so that a second run finds nothing to free.
bool destroyDefaultView(RenderContext&, DataStore& store, void* object, void*)
{
    SystemObjects* system = static_cast<SystemObjects*>(object);
    RenderView* view = system->defaultView();
    if (view == nullptr)
        return true;
    Allocator& a = store.allocator();
    if (view->target != nullptr)
    {
        view->target->~Framebuffer();
        a.free(view->target);
    }
    view->~RenderView();
    a.free(view);
    system->setDefaultView(nullptr);
    return true;
}

} // namespace

// Only records the work: defaultView() has nothing to return for this store until the setup
// commands have run. True means that both commands were queued, not that they succeeded.
bool SystemObjects::init(CommandBuffer& buffer)
{
    bool ok = BoundCommand::recordSetup(buffer, &createDefaultView, this, nullptr, kTag, __LINE__);
    // The call stands to the left of && so that it is made even when the first recording failed;
    // with ok in front it would be skipped. shutdown uses the same order.
    ok = BoundCommand::recordSetup(buffer, &queryProgramBinaries, this, nullptr, kTag, __LINE__) && ok;
    return ok;
}

bool SystemObjects::shutdown(CommandBuffer& buffer)
{
    bool ok = BoundCommand::recordTeardown(buffer, &nothing, this, nullptr, kTag, __LINE__);
    ok = BoundCommand::recordTeardown(buffer, &destroyDefaultView, this, nullptr, kTag, __LINE__) && ok;
    return ok;
}

} // namespace gles20
} // namespace zorv
