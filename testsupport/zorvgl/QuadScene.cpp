/*
 * Draws unit quads through a command buffer, a data store and a render state built on one render
 * context. init() creates the buffer first, then the programs, pipelines, binding tables and two
 * vertex buffers that later draws refer to, so it has to succeed before anything is drawn. The
 * public quad functions go through quad(), which places the quad, gives it a depth and queues it;
 * they then fill in what differs, such as colour or texture. Queued commands take effect when
 * run() sorts and executes the buffer, and the destructor passes its releases through the same
 * buffer.
 */
#include "QuadScene.h"

#include <new>
#include <string.h>

namespace zorvtest {

using namespace zorv;
using namespace zorv::gles20;
using zorv::gles20::Texture;
using zorv::gles20::DataStore;

namespace {

char const kColorVertex[] = "attribute vec2 a_position;\n"
                            "uniform mat4 u_mvp;\n"
                            "void main() { gl_Position = u_mvp * vec4(a_position, 0.0, 1.0); }\n";
char const kColorFragment[] = "precision mediump float;\n"
                              "uniform vec4 u_color;\n"
                              "void main() { gl_FragColor = u_color; }\n";
char const kTextureVertex[] = "attribute vec2 a_position;\n"
                              "attribute vec2 a_uv;\n"
                              "uniform mat4 u_mvp;\n"
                              "varying vec2 v_uv;\n"
                              "void main() { v_uv = a_uv; gl_Position = u_mvp * vec4(a_position, 0.0, 1.0); }\n";
char const kTextureFragment[] = "precision mediump float;\n"
                                "uniform sampler2D u_texture;\n"
                                "varying vec2 v_uv;\n"
                                "void main() { gl_FragColor = texture2D(u_texture, v_uv); }\n";
// The sampling direction is a constant, so v_uv has no part in the colour.
char const kCubeFragment[] = "precision mediump float;\n"
                             "uniform samplerCube u_cube;\n"
                             "varying vec2 v_uv;\n"
                             "void main() { gl_FragColor = textureCube(u_cube, vec3(-1.0, 0.0, 0.0)); }\n";

// Position and texture coordinate of the unit quad's corners (strip
// order); the flipped one reads framebuffer textures, whose first row is
// the bottom.
float const kQuad[16] = {0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1};
// Same corners as kQuad with v replaced by 1 - v: corner (0, 0) reads (0, 1) and corner (1, 1)
// reads (1, 0).
float const kFlippedQuad[16] = {0, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 1, 0};

// Byte offsets within a 16-byte vertex: two position floats, then two texture floats from byte 8.
// The position has to stay first, since the colour pipelines use only the first entry.
VertexAttributeDescriptor const kAttributes[] = {{"a_position", gl::FLOAT_VEC2, 0, 0},
                                                 {"a_uv", gl::FLOAT_VEC2, 0, 8}};
// u_mvp takes bytes 0 to 63 of a command's uniform data and u_color bytes 64 to 79; quad() and
// colorQuad() write at exactly these offsets.
UniformDescriptor const kColorUniforms[] = {{"u_mvp", gl::FLOAT_MAT4, 1, 0}, {"u_color", gl::FLOAT_VEC4, 1, 64}};
UniformDescriptor const kTextureUniforms[] = {{"u_mvp", gl::FLOAT_MAT4, 1, 0}};
SamplerDescriptor const kTextureSamplers[] = {{"u_texture", gl::SAMPLER_2D, 0}};
SamplerDescriptor const kCubeSamplers[] = {{"u_cube", gl::SAMPLER_CUBE, 0}};

// attributes is the number of leading kAttributes entries the program reads: 1 for the colour
// program, 2 for those with texture coordinates.
PipelineStateDescription describe(ProgramResource* program, uint32_t attributes, bool blend)
{
    PipelineStateDescription d;
    // Fields not assigned below stay zero.
    memset(&d, 0, sizeof(d));
    d.attributes = kAttributes;
    d.attributeCount = attributes;
    d.program = program;
    d.rasterizer = defaultRasterizerState();
    d.blend = blend ? alphaBlendState() : opaqueBlendState();
    d.depthStencil = defaultDepthStencilState();
    d.topology = gl::TRIANGLE_STRIP;
    return d;
}

} // namespace

// m_order is the depth of the next quad, counted down by quad(). m_initialised stays false until
// init() has gone through all its steps, which tells the destructor whether there are single
// objects to release.
QuadScene::QuadScene(RenderContext& context)
    : m_context(context), m_buffer(nullptr), m_store(m_heap), m_quad(nullptr), m_flippedQuad(nullptr), m_order(65533),
      m_initialised(false)
{
    memset(m_programs, 0, sizeof(m_programs));
    memset(m_pipelines, 0, sizeof(m_pipelines));
    memset(m_uniforms, 0, sizeof(m_uniforms));
    memset(m_samplers, 0, sizeof(m_samplers));
}

bool QuadScene::init()
{
    if (!CommandBuffer::create(m_frameHeap, m_buffer))
        return false;
    bool ok = m_store.init(*m_buffer, 0x2000000);
    // run() stands left of ok so that the buffer is executed even when ok is already false; the
    // calls below keep the same order for the same reason.
    ok = run() == 0 && ok;
    ok = m_state.init(m_store) && ok;
    m_programs[0] = m_store.acquireProgram(kColorVertex, kColorFragment, nullptr, *m_buffer);
    m_programs[1] = m_store.acquireProgram(kTextureVertex, kTextureFragment, nullptr, *m_buffer);
    m_programs[2] = m_store.acquireProgram(kTextureVertex, kCubeFragment, nullptr, *m_buffer);
    ok = m_programs[0] != nullptr && m_programs[1] != nullptr && m_programs[2] != nullptr && ok;
    // Pipelines and tables are built from the programs, so a failure up to here ends init(). Later
    // failures only clear ok, and the remaining objects are still set up.
    if (!ok)
        return false;
    // Index 0 is opaque colour, 1 blended colour, 2 blended texture and 3 the opaque cube map; the
    // quad functions choose by these numbers.
    m_pipelines[0] = m_store.acquirePipelineState(describe(m_programs[0], 1, false), *m_buffer);
    m_pipelines[1] = m_store.acquirePipelineState(describe(m_programs[0], 1, true), *m_buffer);
    m_pipelines[2] = m_store.acquirePipelineState(describe(m_programs[1], 2, true), *m_buffer);
    m_pipelines[3] = m_store.acquirePipelineState(describe(m_programs[2], 2, false), *m_buffer);
    m_uniforms[0] = m_store.createUniformBindingTable(m_programs[0], kColorUniforms, 2, *m_buffer);
    m_uniforms[1] = m_store.createUniformBindingTable(m_programs[1], kTextureUniforms, 1, *m_buffer);
    m_uniforms[2] = m_store.createUniformBindingTable(m_programs[2], kTextureUniforms, 1, *m_buffer);
    m_samplers[0] = m_store.createTextureBindingTable(m_programs[1], kTextureSamplers, 1, *m_buffer);
    m_samplers[1] = m_store.createTextureBindingTable(m_programs[2], kCubeSamplers, 1, *m_buffer);
    BufferRecord* b = nullptr;
    // Both vertex arrays are 64 bytes, four vertices of 16, so one descriptor serves for the two
    // buffers.
    BufferDescriptor d = {kVertexBuffer, kBufferUsageDefault, sizeof(kQuad)};
    ok = m_store.bufferManager().createVertexBuffer(d, kQuad, b, m_buffer) && ok;
    m_quad = static_cast<Buffer*>(b);
    ok = m_store.bufferManager().createVertexBuffer(d, kFlippedQuad, b, m_buffer) && ok;
    m_flippedQuad = static_cast<Buffer*>(b);
    for (auto* p : m_pipelines)
        ok = p != nullptr && ok;
    ok = run() == 0 && ok;
    // The GL names are checked after run(), when the queued commands have been executed; a program
    // that failed to build shows up as name 0.
    for (auto* p : m_programs)
        ok = p->glName != 0 && ok;
    // Set even when ok is false, because the destructor then has objects to release.
    m_initialised = true;
    return ok;
}

// Tables and pipelines refer to programs, so they are released before them, and the store is shut
// down last.
QuadScene::~QuadScene()
{
    if (m_buffer == nullptr)
        return;
    if (m_initialised)
    {
        m_store.bufferManager().destroyVertexBuffer(m_quad, m_buffer);
        m_store.bufferManager().destroyVertexBuffer(m_flippedQuad, m_buffer);
        for (auto* t : m_samplers)
            m_store.destroyTextureBindingTable(t, *m_buffer);
        for (auto* t : m_uniforms)
            m_store.destroyUniformBindingTable(t, *m_buffer);
        for (auto* p : m_pipelines)
            m_store.releasePipelineState(p, *m_buffer);
        for (auto* p : m_programs)
            m_store.releaseProgram(p, *m_buffer);
    }
    m_store.shutdown(*m_buffer, m_frameHeap);
    // The releases above were handed the command buffer, so it has to run once more while the
    // store, the render state and the buffer still exist.
    run();
    m_state.release(m_store);
    CommandBuffer::destroy(m_frameHeap, m_buffer);
}

CommandStatus QuadScene::run()
{
    CommandStatus s = 0;
    // Commands are appended in call order but have to execute in key order.
    CommandBuffer::sort(*m_buffer);
    executeCommands(s, *m_buffer, m_context, m_store, m_state, m_frameHeap);
    return s;
}

// Returns null when the command cannot be allocated or queued. Otherwise the command is already in
// the buffer, and the caller completes it before run().
DrawCommand* QuadScene::quad(float x, float y, float w, float h, PipelineState* pso, UniformBindingTable* uniforms,
                             TextureBindingTable* textures, Buffer* vertices, Framebuffer const* target, bool blended)
{
    RenderView* view = m_store.defaultView();
    uint32_t tw = target != nullptr ? target->descriptor.words[0] : view->viewport[2];
    uint32_t th = target != nullptr ? target->descriptor.words[1] : view->viewport[3];
    Matrix4 projection;
    // The default view's projection fits the window only, so a target gets one computed for its
    // own size through a temporary view.
    if (target != nullptr)
    {
        RenderView v;
        makeDefaultView(v, tw, th, m_store.capabilities().largestIndex);
        projection = v.viewProjection;
    }
    else
    {
        projection = view->viewProjection;
    }
    // Quads take falling depths: 65533, 65532 and so on down to 1, which further quads then share.
    // The number is used up even if the command cannot be created. Each value is exact as a float
    // and fits the 16 bits of the key below.
    float z = static_cast<float>(m_order > 1 ? m_order-- : 1);
    // Applied right to left: with x = 10, y = 20, w = 30, h = 40 the corner (1, 1) is scaled to
    // (30, 40), moved to (40, 60) and then projected.
    Matrix4 mvp = projection * Matrix4::translation(x, y, z) * Matrix4::scale(w, h, 1);
    // 80 bytes are the matrix (64) and a colour (16); textured quads do not write the last 16.
    DrawCommand* c = DrawCommand::create(1, 1, 80, *m_buffer->allocator);
    if (c == nullptr)
        return nullptr;
    c->setPipelineState(pso);
    c->setVertexBuffer(0, vertices, 16, 0);
    c->setUniformBindings(uniforms);
    memcpy(c->uniformData(), mvp.m, 64);
    c->setTextureBindings(textures);
    c->setViewport(0, 0, tw, th);
    c->setScissor(0, 0, static_cast<uint16_t>(tw), static_cast<uint16_t>(th));
    c->setTarget(target != nullptr ? target : view->target);
    c->setRange(0, 4);
    // Draws into a framebuffer get layer 1 and window draws layer 0, which keeps the two groups
    // apart in the sort.
    uint8_t layer = target != nullptr ? 1 : 0;
    if (!m_buffer->appendDraw(CommandKey::compose(layer, 0, blended ? 0 : 1, pso->id, static_cast<uint16_t>(z)), c))
    {
        // A command that was not queued still belongs to this function. It lives in allocator
        // memory, so its destructor is called by hand before the memory is returned.
        c->~DrawCommand();
        m_buffer->allocator->free(c);
        return nullptr;
    }
    return c;
}

DrawCommand* QuadScene::colorQuad(float x, float y, float w, float h, uint32_t rgba, bool blend,
                                  Framebuffer const* target)
{
    DrawCommand* c = quad(x, y, w, h, m_pipelines[blend ? 1 : 0], m_uniforms[0], nullptr, m_quad, target, blend);
    if (c != nullptr)
    {
        Color4 color = Color4::fromRGBA(rgba);
        memcpy(c->uniformData() + 64, &color, 16);
    }
    return c;
}

DrawCommand* QuadScene::textureQuad(float x, float y, float w, float h, Texture* texture, Framebuffer const* target)
{
    DrawCommand* c = quad(x, y, w, h, m_pipelines[2], m_uniforms[1], m_samplers[0], m_quad, target, true);
    if (c != nullptr)
        c->setTexture(0, texture, kDefaultSamplerState);
    return c;
}

// Passes no target, so the quad goes to the window. The source is set as a replacement texture,
// not through setTexture() as in textureQuad().
DrawCommand* QuadScene::framebufferQuad(float x, float y, float w, float h, Framebuffer const* source)
{
    DrawCommand* c = quad(x, y, w, h, m_pipelines[2], m_uniforms[1], m_samplers[0], m_flippedQuad, nullptr, true);
    if (c != nullptr)
        c->setReplacementTexture(source);
    return c;
}

DrawCommand* QuadScene::cubeProbe(Texture* cube)
{
    RenderView* view = m_store.defaultView();
    DrawCommand* c = quad(0, 0, static_cast<float>(view->viewport[2]), static_cast<float>(view->viewport[3]),
                          m_pipelines[3], m_uniforms[2], m_samplers[1], m_quad, nullptr, false);
    if (c != nullptr)
        c->setTexture(0, cube, kDefaultSamplerState);
    return c;
}

// Layer 0 matches window quads. Quads drawn into a framebuffer are in layer 1, so the clear that
// belongs to them needs layer 1 too. If the command cannot be allocated or queued, nothing is
// cleared and the caller is not told.
void QuadScene::clear(Framebuffer const* target, uint32_t rgba, uint8_t layer)
{
    void* raw = m_buffer->allocator->allocate(sizeof(ClearCommand), "QuadScene.cpp", __LINE__);
    if (raw == nullptr)
        return;
    ClearCommand* c = new (raw) ClearCommand();
    RenderView* view = m_store.defaultView();
    c->framebuffer = target != nullptr ? target : view->target;
    c->mask = gl::COLOR_BUFFER_BIT | gl::DEPTH_BUFFER_BIT | gl::STENCIL_BUFFER_BIT;
    Color4 color = Color4::fromRGBA(rgba);
    memcpy(c->color, &color, 16);
    if (!m_buffer->appendDraw(CommandKey::compose(layer, 0, CommandKey::kLayerSetup, 0, 0), c))
    {
        c->~ClearCommand();
        m_buffer->allocator->free(raw);
    }
}

Texture* QuadScene::texture(uint32_t width, uint32_t height, uint32_t format, void const* pixels, uint32_t flags)
{
    TextureDescriptor d = {width, height, format, 1, flags, 0};
    void const* levels[6] = {pixels, pixels, pixels, pixels, pixels, pixels};
    // A cube map's pixels hold six faces back to back at 4 bytes a pixel, so they must not be
    // null: with 2 by 2 faces each takes 16 bytes and the last starts at byte 80. For other
    // textures all six entries point to the same pixels.
    if ((flags & kTextureCubeMap) != 0)
    {
        unsigned char const* faces = static_cast<unsigned char const*>(pixels);
        size_t face = static_cast<size_t>(width) * height * 4;
        for (int i = 0; i < 6; ++i)
            levels[i] = faces + face * i;
        d.levels = 0;
    }
    return static_cast<Texture*>(m_store.textureManager().create(d, TextureResourceKey(), levels, m_buffer, nullptr));
}

Framebuffer* QuadScene::framebuffer(uint32_t width, uint32_t height)
{
    // Width and height have to stay the first two words, since quad() takes the viewport and
    // projection of a target from them.
    FramebufferDescriptor d = {{width, height, 5, 0}};
    return static_cast<Framebuffer*>(m_store.framebufferManager().create(d, m_buffer));
}

void QuadScene::releaseTexture(Texture* t)
{
    m_store.textureManager().release(t, m_buffer);
}

void QuadScene::releaseFramebuffer(Framebuffer* f)
{
    m_store.framebufferManager().destroy(f, m_buffer);
}

} // namespace zorvtest
