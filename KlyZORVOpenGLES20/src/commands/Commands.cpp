/*
 * Runs the setup, draw and teardown queues of a frame and implements the commands that go into
 * them. A command that needs arrays carries them behind itself in one allocator block, and gets
 * the store, state, context and frame allocator only when it executes. While the render context
 * cannot be made current, draws are dropped, and setup and teardown commands are copied through
 * keep into the DataStore's held lists. The next frame with a current context runs the held setup
 * before its own queues and the held teardown after them. Statuses are combined as bits, so a
 * critical failure on the way reaches the caller.
 */
#include "commands/Commands.h"

#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "rendercontext/NullRenderContext.h"
#include "zorv/Array.h"
#include "container/KlyString.h"
#include "widgets/RendererUtils.h"

using kly::container::String;
using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {

char const kTag[] = "Commands.cpp";

// Rounds up to a multiple of 8, so that pointers may follow in the same block: 12 gives 19 & ~7 =
// 16, and 16 stays 16.
uint32_t alignUp(uint32_t v)
{
    return (v + 7u) & ~7u;
}

// Commands are placed into allocator memory, so the destructor is called by hand before the block
// is returned. The allocator must be the one the command was made from.
void destroyAndFree(Allocator& allocator, Command* command)
{
    command->~Command();
    allocator.free(command);
}

// Takes over the command only on success; on false the caller still owns it and must free it.
bool hold(Allocator& a, DataStore::HeldCommands& list, Command* command)
{
    return Array::append(a, list.entries, list.count, list.capacity, command, 64u);
}

// Runs the held commands of one list in order and frees them.
void runHeld(CommandStatus& status, DataStore::HeldCommands& list, DataStore& store, RenderState& state,
             RenderContext& context, Allocator& frame)
{
    Allocator& a = store.allocator();
    // Detached first: nothing that runs can see a half-run list.
    DataStore::HeldCommands run = list;
    // Anything held while the detached list runs goes into a fresh list, not into the array being
    // walked.
    list = DataStore::HeldCommands{nullptr, 0, 0};
    for (uint32_t i = 0; i < run.count; ++i)
    {
        // Each command writes its status outright, so it gets its own variable and is merged by
        // OR; otherwise a later success would hide an earlier failure.
        CommandStatus s = kCommandDone;
        run.entries[i]->execute(s, &store, &state, &context, &frame);
        status |= s;
        // Held commands are copies made with the store's allocator, hence they are freed there and
        // not through the frame's queue allocator.
        destroyAndFree(a, run.entries[i]);
    }
    a.free(run.entries);
}

// Frees the recorded draws without executing them. Entries are set to null and the count to 0, so
// a later pass over the buffer finds nothing to run or free twice.
void dropDraws(CommandBuffer& buffer)
{
    for (uint32_t i = 0; i < buffer.draw.count; ++i)
    {
        if (Command* c = buffer.draw.entries[i].command)
            destroyAndFree(*buffer.allocator, c);
        buffer.draw.entries[i].command = nullptr;
    }
    buffer.draw.count = 0;
}

// Keeps what a queue of a frame that cannot run creates and releases.
// When a copy cannot be made, everything held so far and the command itself
// run without GL, so that nothing released is used later and nothing is
// lost.
void keepQueue(CommandQueue& queue, DataStore& store, DataStore::HeldCommands& list, Allocator& queueAllocator,
               Allocator& frame)
{
    for (uint32_t i = 0; i < queue.count; ++i)
    {
        Command* c = queue.entries[i];
        // The slot is emptied at once, because the command is freed at the end of this round.
        queue.entries[i] = nullptr;
        if (c == nullptr)
            continue;
        Command* kept = nullptr;
        // The copy must live in the store's allocator, since it outlasts the frame whose queue
        // holds the original.
        bool copied = c->keep(store.allocator(), frame, kept);
        // A copy that cannot be listed would have no owner, so it is freed here and the command is
        // treated as not copied. Success without a copy is accepted too and lists nothing.
        if (kept != nullptr && !hold(store.allocator(), list, kept))
        {
            destroyAndFree(store.allocator(), kept);
            copied = false;
        }
        if (!copied)
        {
            traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                      "[executeCommands] Out of memory while keeping the commands of a frame that cannot run; "
                      "their records are released without GL\n");
            // The held commands were recorded earlier than this one, so they run first to keep the
            // recording order.
            runHeldWithoutContext(store);
            NullRenderContext none;
            RenderState state;
            CommandStatus s = kCommandDone;
            c->execute(s, &store, &state, &none, &frame);
        }
        // The original goes back to the queue's allocator in both cases: either its copy is held
        // now or it has just been executed.
        destroyAndFree(queueAllocator, c);
    }
    queue.count = 0;
}

// Called only when the store was not yet marked as failing, so a long outage is reported once and
// not with each frame.
void reportContextFailure()
{
    traceAndReport(KLY_ZORV_CriticalFailure, TraceLevelError,
                   "[executeCommands] The render context cannot be made current: frames are not drawn, creations and "
                   "releases wait until it can\n",
                   "The render context cannot be made current; drawing is suspended until it can.");
}

} // namespace

// Uses up both held lists with a NullRenderContext. Setup runs before teardown, so that an object
// both created and released while waiting is released last. The combined status is not passed on,
// and the store's allocator stands in for the frame allocator.
void runHeldWithoutContext(DataStore& store)
{
    if (store.heldCount() == 0)
        return;
    NullRenderContext none;
    RenderState state;
    CommandStatus s = kCommandDone;
    runHeld(s, store.heldSetup(), store, state, none, store.allocator());
    runHeld(s, store.heldTeardown(), store, state, none, store.allocator());
}

// Executes one frame's buffer and leaves its three queues empty in both outcomes. The buffer's own
// allocator frees the recorded commands, while the allocator parameter is the frame memory handed
// to them during execution.
void executeCommands(CommandStatus& status, CommandBuffer& buffer, RenderContext& context, DataStore& store,
                     RenderState& state, Allocator& allocator)
{
    Allocator& a = *buffer.allocator;
    if (!context.makeCurrent())
    {
        // Without a current context no command may touch GL: draws go,
        // creations and releases wait for a frame that runs.
        if (!store.contextFailing())
            reportContextFailure();
        // Set after the test above, which needs the previous frame's state to tell a new failure
        // from a continuing one.
        store.setContextFailing(true);
        keepQueue(buffer.setup, store, store.heldSetup(), a, allocator);
        dropDraws(buffer);
        keepQueue(buffer.teardown, store, store.heldTeardown(), a, allocator);
        store.releasePending();
        // Overwrites whatever status the caller passed in: a frame without a context counts as a
        // critical failure even though its creations and releases are kept.
        status = kCommandCritical;
        return;
    }
    store.setContextFailing(false);
    CommandStatus held = kCommandDone;
    // Held creations come before the frame's own setup, because the commands of this frame may use
    // the objects they make.
    runHeld(held, store.heldSetup(), store, state, context, allocator);
    // A kept creation that failed critically: this frame draws nothing, as
    // after a failure in its own setup queue.
    if ((held & kCommandCritical) != 0)
        dropDraws(buffer);
    CommandBuffer::execute(status, buffer, &context, &store, &state, &allocator);
    // Held releases wait until the frame's own queues have run, so the objects they release still
    // exist during its draws.
    runHeld(status, store.heldTeardown(), store, state, context, allocator);
    // The held setup's status was kept apart for the test above; merged here, its failure is also
    // seen by the caller.
    status |= held;
    buffer.setup.count = 0;
    buffer.draw.count = 0;
    buffer.teardown.count = 0;
    store.releasePending();
}

// ---------------------------------------------------------------------------

DrawCommand* DrawCommand::create(uint32_t vertexBufferCount, uint32_t textureCount, uint32_t uniformDataSize,
                                 Allocator& allocator)
{
    // These limits keep the 32-bit size sum below from overflowing; the uniform data, at most
    // 0x100000 bytes, is by far its largest part.
    if (vertexBufferCount > 64 || textureCount > 64 || uniformDataSize > 0x100000)
        return nullptr;
    // Everything lies in one block: command, buffer pointers, strides, offsets, texture slots,
    // uniform data. With 3 vertex buffers and 8-byte pointers, the pointers take 24 bytes, and
    // strides and offsets 16 each (12 rounded up). One free of the command therefore releases all
    // of it.
    uint32_t fixed = alignUp(sizeof(DrawCommand));
    uint32_t buffers = alignUp(vertexBufferCount * static_cast<uint32_t>(sizeof(Buffer*)));
    uint32_t words = alignUp(vertexBufferCount * 4) * 2;
    uint32_t slots = alignUp(textureCount * static_cast<uint32_t>(sizeof(RenderState::TextureSlot)));
    uint32_t total = fixed + buffers + words + slots + alignUp(uniformDataSize);
    void* raw = allocator.allocate(total, kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    // Clears the arrays as well, so a vertex buffer or texture that is not set later reads as
    // null.
    memset(raw, 0, total);
    DrawCommand* c = new (raw) DrawCommand();
    // The pointer advances by the same rounded sizes that make up the total; a change to one part
    // must be made in both places.
    unsigned char* p = static_cast<unsigned char*>(raw) + fixed;
    c->m_vertexBuffers = reinterpret_cast<Buffer**>(p);
    p += buffers;
    c->m_strides = reinterpret_cast<uint32_t*>(p);
    p += alignUp(vertexBufferCount * 4);
    c->m_offsets = reinterpret_cast<uint32_t*>(p);
    p += alignUp(vertexBufferCount * 4);
    c->m_textures = reinterpret_cast<RenderState::TextureSlot*>(p);
    p += slots;
    // Without uniform data p stands at the end of the block, so null is stored rather than an
    // address that must not be read.
    c->m_uniformData = uniformDataSize > 0 ? p : nullptr;
    c->m_vertexBufferCount = vertexBufferCount;
    c->m_textureCount = textureCount;
    c->m_uniformSize = uniformDataSize;
    c->m_indexBuffer = nullptr;
    c->m_indexType = gl::UNSIGNED_SHORT;
    c->m_pipeline = nullptr;
    c->m_uniformTable = nullptr;
    c->m_textureTable = nullptr;
    c->m_target = nullptr;
    c->m_replacement = nullptr;
    c->m_count = 0;
    c->m_first = 0;
    // Slots that setTexture does not reach still carry the default sampler state, next to a null
    // texture.
    for (uint32_t i = 0; i < textureCount; ++i)
        c->m_textures[i].sampler = kDefaultSamplerState;
    return c;
}

// The arrays were sized in create, so an index beyond them is ignored instead of written past the
// end. The buffer is only referenced, not owned.
void DrawCommand::setVertexBuffer(uint32_t index, Buffer* buffer, uint32_t stride, uint32_t offset)
{
    if (index >= m_vertexBufferCount)
        return;
    m_vertexBuffers[index] = buffer;
    m_strides[index] = stride;
    m_offsets[index] = offset;
}

void DrawCommand::setTexture(uint32_t index, Texture* texture, SamplerState const& sampler)
{
    if (index >= m_textureCount)
        return;
    m_textures[index].texture = texture;
    m_textures[index].sampler = sampler;
}

// Stored with y counted from the top; describe turns it into a GL row once the target's height is
// known.
void DrawCommand::setScissor(uint16_t x, uint16_t y, uint16_t width, uint16_t height)
{
    m_scissor[0] = x;
    m_scissor[1] = y;
    m_scissor[2] = width;
    m_scissor[3] = height;
}

void DrawCommand::setViewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    m_viewport[0] = x;
    m_viewport[1] = y;
    m_viewport[2] = width;
    m_viewport[3] = height;
}

// Translates the recorded draw into the form RenderState applies, flipping rows for a target of h
// rows. The description points into this command's arrays, so it must not be used after the
// command is freed.
void DrawCommand::describe(RenderState::DrawDescription& d, uint32_t h) const
{
    // Signed 64-bit arithmetic lets the subtractions below go negative instead of wrapping around
    // as unsigned values.
    int64_t H = h;
    d.viewport.x = static_cast<int32_t>(m_viewport[0]);
    // The GL row is the distance from the bottom: with height 1080, y 100 and viewport height 200
    // it is 1080 - 100 - 200 = 780.
    d.viewport.y = static_cast<int32_t>(H - m_viewport[1] - m_viewport[3]);
    d.viewport.width = static_cast<int32_t>(m_viewport[2]);
    d.viewport.height = static_cast<int32_t>(m_viewport[3]);
    // A rectangle reaching below the target's last row would give a negative
    // GL row, which 16 bits cannot hold: it is cut at the target's edge.
    int64_t sy = H - m_scissor[1] - m_scissor[3];
    int64_t sh = m_scissor[3];
    // With height 100, y 90 and scissor height 30, sy is -20: the height shrinks to 10 and the row
    // becomes 0, which leaves the 10 rows inside the target.
    if (sy < 0)
    {
        sh += sy;
        sy = 0;
    }
    d.scissor[0] = m_scissor[0];
    d.scissor[1] = static_cast<uint16_t>(sy > 0xFFFF ? 0xFFFF : sy);
    d.scissor[2] = m_scissor[2];
    // A rectangle entirely below the target ends with a height of zero or less and is stored as 0,
    // so the cast cannot turn it into a large value.
    d.scissor[3] = static_cast<uint16_t>(sh > 0 ? sh : 0);
    d.pipeline = m_pipeline;
    // Framebuffer name 0 is the default framebuffer in GL, used when the draw has no target of its
    // own.
    d.framebuffer = m_target != nullptr ? m_target->glName : 0;
    d.singleTexture = m_replacement != nullptr ? m_replacement->colorTexture : 0;
    d.vertexBuffers = m_vertexBuffers;
    d.vertexOffsets = m_offsets;
    d.vertexStrides = m_strides;
    d.vertexBufferCount = m_vertexBufferCount;
    d.indexBuffer = m_indexBuffer;
    d.indexType = m_indexType;
    d.uniformData = m_uniformData;
    d.uniforms = m_uniformTable;
    d.textures = m_textures;
    d.textureCount = m_textureCount;
    d.textureBindings = m_textureTable;
    d.first = m_first;
    d.count = m_count;
}

void DrawCommand::execute(CommandStatus& status, void* store, void* state, void* context, void*)
{
    DataStore& s = ExecutionContext::store(store);
    // GL counts rows from the bottom of the framebuffer the draw goes to.
    uint32_t height = 0;
    // The height must belong to the surface drawn to, or the flipped rectangles land on the wrong
    // rows. With neither a target nor a default view it stays 0.
    if (m_target != nullptr)
        height = m_target->descriptor.words[1];
    else if (s.defaultView() != nullptr)
        height = s.defaultView()->viewport[3];
    RenderState::DrawDescription d;
    describe(d, height);
    ExecutionContext::state(state).apply(d, s, ExecutionContext::context(context));
    status = kCommandDone;
}

void ClearCommand::execute(CommandStatus& status, void*, void*, void* context, void*)
{
    ExecutionContext::context(context).clear(framebuffer != nullptr ? framebuffer->glName : 0, mask, color, depth,
                                             stencil);
    status = kCommandDone;
}

// ---------------------------------------------------------------------------

CreateTexture2DCommand* CreateTexture2DCommand::create(Texture* texture, void const* const* levelData,
                                                       uint32_t levelCount, Allocator& allocator)
{
    // Bounds the 32-bit size below: 0x10000 pointers of 8 bytes are 512 KiB.
    if (levelCount > 0x10000)
        return nullptr;
    uint32_t size = alignUp(sizeof(CreateTexture2DCommand)) + levelCount * static_cast<uint32_t>(sizeof(void*));
    void* raw = allocator.allocate(size, kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    CreateTexture2DCommand* c = new (raw) CreateTexture2DCommand();
    c->m_texture = texture;
    c->m_levels = nullptr;
    c->m_levelCount = levelCount;
    if (levelData != nullptr && levelCount > 0)
    {
        // Only the level pointers are copied. The pixels they point to must stay valid until the
        // command executes or keep has copied them.
        c->m_levels = reinterpret_cast<void const**>(static_cast<unsigned char*>(raw) +
                                                     alignUp(sizeof(CreateTexture2DCommand)));
        for (uint32_t i = 0; i < levelCount; ++i)
            c->m_levels[i] = levelData[i];
    }
    return c;
}

void CreateTexture2DCommand::execute(CommandStatus& status, void*, void*, void* context, void*)
{
    RenderContext& rc = ExecutionContext::context(context);
    TextureDescriptor const& d = m_texture->descriptor;
    PixelFormatGL f = pixelFormatToGL(d.format);
    // A full mip chain is passed on as 0 levels instead of the descriptor's count.
    uint32_t levels = (d.flags & kTextureFullMipChain) != 0 ? 0 : d.levels;
    uint32_t name = 0;
    // A format without a GL counterpart creates nothing; the name stays 0 and the command reports
    // a critical failure.
    if (f.format != 0)
    {
        if ((d.flags & kTextureCubeMap) != 0)
            name = rc.createCubeTexture(d.width, d.height, levels, f.format, f.type, m_levels);
        else
            name = rc.createTexture(d.width, d.height, levels, f.format, f.type, m_levels);
    }
    // Stored on failure too, so the texture then holds 0 and not an older name.
    m_texture->glName = name;
    status = name != 0 ? kCommandDone : kCommandCritical;
}

UpdateTexture2DCommand* UpdateTexture2DCommand::create(Texture* texture, void const* const* levelData,
                                                       void const* const* levelExtras, uint32_t levelCount,
                                                       Allocator& allocator)
{
    if (levelCount > 0x10000)
        return nullptr;
    uint32_t size =
        alignUp(sizeof(UpdateTexture2DCommand)) + 2 * levelCount * static_cast<uint32_t>(sizeof(void*));
    void* raw = allocator.allocate(size, kTag, __LINE__);
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[UpdateTexture2DCommand::create] Command allocation failed!\n");
        return nullptr;
    }
    UpdateTexture2DCommand* c = new (raw) UpdateTexture2DCommand();
    c->m_texture = texture;
    c->m_levels = reinterpret_cast<void const**>(static_cast<unsigned char*>(raw) +
                                                 alignUp(sizeof(UpdateTexture2DCommand)));
    // The block holds two arrays of levelCount pointers: the levels first, the extras right behind
    // them.
    c->m_extras = c->m_levels + levelCount;
    c->m_levelCount = levelCount;
    for (uint32_t i = 0; i < levelCount; ++i)
    {
        c->m_levels[i] = levelData != nullptr ? levelData[i] : nullptr;
        c->m_extras[i] = levelExtras != nullptr ? levelExtras[i] : nullptr;
    }
    // Cleared only now, because m_extras was computed from m_levels above. Null tells execute and
    // keep that there is no level data, as opposed to an array of null entries.
    if (levelData == nullptr)
        c->m_levels = nullptr;
    return c;
}

// Writes to the existing GL texture, so the command that creates it must have run first. A refused
// update is critical, like a failed creation.
void UpdateTexture2DCommand::execute(CommandStatus& status, void*, void*, void* context, void*)
{
    TextureDescriptor const& d = m_texture->descriptor;
    PixelFormatGL f = pixelFormatToGL(d.format);
    uint32_t levels = (d.flags & kTextureFullMipChain) != 0 ? 0 : d.levels;
    bool ok = ExecutionContext::context(context).updateTexture(m_texture->glName, d.width, d.height, levels, f.format,
                                                               f.type, m_levels);
    status = ok ? kCommandDone : kCommandCritical;
}

namespace {

// Bytes of level data pointer i of a texture: levels follow each other,
// each with one pointer per face; rows are tightly packed.
uint64_t levelBytes(TextureDescriptor const& d, uint32_t index)
{
    // For a cube map, pointer 7 is level 7 / 6 = 1: with a 64x64 base that is 32x32, or 4096 bytes
    // at 4 bytes per pixel.
    uint32_t faces = (d.flags & kTextureCubeMap) != 0 ? 6 : 1;
    uint32_t level = index / faces;
    // Shifting a 32-bit value by 32 or more is undefined, so such levels are taken as 0 and raised
    // to 1 below, as are sides that shift down to nothing.
    uint64_t w = level < 32 ? d.width >> level : 0, h = level < 32 ? d.height >> level : 0;
    return (w > 0 ? w : 1) * (h > 0 ? h : 1) * bytesPerPixel(d.format);
}

// One block: the command, count level pointers, then a copy of each
// level's bytes; null when the sizes do not fit or memory runs out.
template <typename T>
T* copyWithLevels(Allocator& a, TextureDescriptor const& d, void const* const* levels, uint32_t count,
                  uint32_t pointerArrays, void const**& copied)
{
    // Summed in 64 bits, so that large textures cannot wrap before the limit is checked. Null
    // levels take a pointer slot but no data bytes.
    uint64_t size = alignUp(sizeof(T)) + uint64_t(pointerArrays) * count * sizeof(void*);
    for (uint32_t i = 0; levels != nullptr && i < count; ++i)
        if (levels[i] != nullptr)
            size += (levelBytes(d, i) + 7u) & ~uint64_t(7);
    if (size > 0xFFFFFFF0u)
        return nullptr;
    void* raw = a.allocate(static_cast<uint32_t>(size), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    // Levels without data keep a null pointer in the copy, because the fill loop skips them.
    memset(raw, 0, static_cast<size_t>(size));
    unsigned char* p = static_cast<unsigned char*>(raw) + alignUp(sizeof(T));
    copied = reinterpret_cast<void const**>(p);
    unsigned char* data = p + uint64_t(pointerArrays) * count * sizeof(void*);
    for (uint32_t i = 0; levels != nullptr && i < count; ++i)
    {
        if (levels[i] == nullptr)
            continue;
        uint64_t n = levelBytes(d, i);
        memcpy(data, levels[i], static_cast<size_t>(n));
        copied[i] = data;
        // Must round exactly as the size loop does, or the last copies would run past the block.
        // 10 bytes of data advance by 16.
        data += (n + 7u) & ~uint64_t(7);
    }
    // The head of the block is still zero bytes; the caller constructs the command there, which
    // leaves the arrays behind it untouched.
    return static_cast<T*>(raw);
}

} // namespace

// Copies the pixels along with the command, since the source memory need not outlast the frame.
// The texture itself is only referenced, so it must still exist when the copy runs.
bool CreateTexture2DCommand::keep(Allocator& persistent, Allocator&, Command*& kept)
{
    kept = nullptr;
    void const** levels = nullptr;
    // Without level data the count becomes 0, so no pointer array is reserved and the copy again
    // has null levels.
    uint32_t count = m_levels != nullptr ? m_levelCount : 0;
    CreateTexture2DCommand* raw =
        copyWithLevels<CreateTexture2DCommand>(persistent, m_texture->descriptor, m_levels, count, 1, levels);
    if (raw == nullptr)
        return false;
    CreateTexture2DCommand* c = new (raw) CreateTexture2DCommand();
    c->m_texture = m_texture;
    c->m_levels = count > 0 ? levels : nullptr;
    c->m_levelCount = count;
    kept = c;
    return true;
}

bool UpdateTexture2DCommand::keep(Allocator& persistent, Allocator&, Command*& kept)
{
    kept = nullptr;
    void const** levels = nullptr;
    // The count is kept even without level data, because the extras array has the same length and
    // is filled below.
    uint32_t count = m_levelCount;
    UpdateTexture2DCommand* raw =
        copyWithLevels<UpdateTexture2DCommand>(persistent, m_texture->descriptor, m_levels, count, 2, levels);
    if (raw == nullptr)
        return false;
    UpdateTexture2DCommand* c = new (raw) UpdateTexture2DCommand();
    c->m_texture = m_texture;
    c->m_levels = m_levels != nullptr ? levels : nullptr;
    c->m_extras = levels + count;
    for (uint32_t i = 0; i < count; ++i)
        c->m_extras[i] = m_extras != nullptr ? m_extras[i] : nullptr;
    c->m_levelCount = count;
    kept = c;
    return true;
}

// ---------------------------------------------------------------------------

namespace {

// Copies the text with its terminator; the caller owns the result, which is null when memory runs
// out. The text must not be null.
char* copyText(Allocator& a, char const* text)
{
    size_t n = strlen(text) + 1;
    if (n > 0xFFFFFFFFu)
        return nullptr;
    char* copy = static_cast<char*>(a.allocate(static_cast<uint32_t>(n), kTag, __LINE__));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

void compileOnce(RenderContext& rc, Allocator& a, ShaderResource* shader, bool fragment)
{
    // Compiled once; a shader that failed keeps its log and is not retried.
    if (shader == nullptr || shader->glName != 0 || shader->log != nullptr || shader->key.source == nullptr)
        return;
    String log;
    shader->glName = fragment ? rc.createFragmentShader(shader->key.source, shader->key.preamble, &log)
                              : rc.createVertexShader(shader->key.source, shader->key.preamble, &log);
    // A shader that failed once is traced once; later programs fail
    // silently.
    if (shader->glName != 0 || shader->log != nullptr)
        return;
    char const* text = log.getUTF8() != nullptr ? log.getUTF8() : "";
    // The stored log also marks the failure: the check at the top returns for a shader that has
    // one.
    shader->log = copyText(a, text);
    traceTexts(KLY_ZORV_CriticalFailure, TraceLevelError,
               fragment ? "[CreateProgramCommand::execute]: Could not compile fragment shader: "
                        : "[CreateProgramCommand::execute]: Could not compile vertex shader: ",
               text);
}

} // namespace

// Compiles both shaders if needed, links them and builds the uniform table. The status stays done
// even when a step fails: the program is left without a GL name or with an incomplete table, and
// the frame's other draws still run.
void CreateProgramCommand::execute(CommandStatus& status, void* store, void*, void* context, void*)
{
    status = kCommandDone;
    RenderContext& rc = ExecutionContext::context(context);
    Allocator& a = ExecutionContext::store(store).allocator();
    ProgramResource* p = m_program;
    compileOnce(rc, a, p->fragment, true);
    compileOnce(rc, a, p->vertex, false);
    if (p->vertex == nullptr || p->fragment == nullptr || p->vertex->glName == 0 || p->fragment->glName == 0)
        return;
    String log;
    p->glName = rc.linkProgram(p->vertex->glName, p->fragment->glName, &log);
    if (p->glName == 0)
    {
        char const* text = log.getUTF8() != nullptr ? log.getUTF8() : "";
        // The program owns its log, so the previous one is released before a new one takes its
        // place.
        a.free(p->log);
        p->log = copyText(a, text);
        traceTexts(KLY_ZORV_CriticalFailure, TraceLevelError, "[CreateProgramCommand::execute]: Could not link program: ",
                   text);
        return;
    }
    int32_t count = rc.getActiveUniformCount(p->glName);
    if (count <= 0)
        return;
    // Caps the table, and with it the allocation below; uniforms beyond the first 4096 get no
    // entry.
    if (count > 4096)
        count = 4096;
    ProgramUniform* uniforms =
        static_cast<ProgramUniform*>(a.allocate(static_cast<uint32_t>(count) * sizeof(ProgramUniform), kTag, __LINE__));
    if (uniforms == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[CreateProgramCommand::execute]: Could not bind uniforms");
        return;
    }
    memset(uniforms, 0, static_cast<size_t>(count) * sizeof(ProgramUniform));
    uint64_t offset = 0;
    bool failed = false;
    for (int32_t i = 0; i < count; ++i)
    {
        char name[512];
        int32_t size = 0;
        uint32_t type = 0;
        rc.getActiveUniform(p->glName, static_cast<uint32_t>(i), name, sizeof(name), size, type);
        uniforms[i].name = copyText(a, name);
        failed = failed || uniforms[i].name == nullptr;
        uniforms[i].location = rc.getUniformLocation(p->glName, name);
        uniforms[i].type = type;
        // An array counts with all its elements: 16 bytes per element and size 10 give 160. A size
        // outside 1 to 65535 counts as one element.
        uniforms[i].byteSize = uniformTypeSize(type) * static_cast<uint32_t>(size > 0 && size < 65536 ? size : 1);
        // Values are packed without gaps in the order GL lists them: sizes 64 and 16 give offsets
        // 0 and 64, and a cache of 80 bytes.
        uniforms[i].offset = static_cast<uint32_t>(offset);
        offset += uniforms[i].byteSize;
        traceTexts(KLY_ZORV_Uniform, kly::tracing::TraceLevelDebug, "[CreateProgramCommand::execute] uniform ", name, " of type ",
                   glUniformTypeName(type));
    }
    // The table is attached even if a name could not be copied; such an entry has a null name, and
    // the failure is traced at the end.
    p->uniforms = uniforms;
    p->uniformCount = static_cast<uint32_t>(count);
    if (offset > 0)
    {
        p->cache = static_cast<uint8_t*>(a.allocate(static_cast<uint32_t>(offset), kTag, __LINE__));
        if (p->cache != nullptr)
        {
            // NaN bytes: the first draw uploads every value.
            memset(p->cache, 0xFF, static_cast<size_t>(offset));
            // Set only together with a cache that exists, so the size does not describe a missing
            // buffer.
            p->cacheSize = static_cast<uint32_t>(offset);
        }
        else
        {
            failed = true;
        }
    }
    if (failed)
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[CreateProgramCommand::execute]: Could not bind uniforms");
}

// ---------------------------------------------------------------------------

bool CreateProgramCommand::keep(Allocator& persistent, Allocator&, Command*& kept)
{
    // The command carries just the program pointer, so a plain new command is a full copy. The
    // program must live until it runs.
    void* raw = persistent.allocate(sizeof(CreateProgramCommand), kTag, __LINE__);
    kept = raw != nullptr ? new (raw) CreateProgramCommand(m_program) : nullptr;
    return kept != nullptr;
}

bool BoundCommand::keep(Allocator& persistent, Allocator&, Command*& kept)
{
    kept = nullptr;
    // Only an argument recorded with its size can be copied. With 0 bytes the copy carries the
    // same pointer, and what it points to must stay valid until the command runs.
    uint32_t bytes = m_argument != nullptr ? m_argumentBytes : 0;
    uint64_t size = alignUp(sizeof(BoundCommand)) + uint64_t(bytes);
    if (size > 0xFFFFFFF0u)
        return false;
    void* raw = persistent.allocate(static_cast<uint32_t>(size), kTag, __LINE__);
    if (raw == nullptr)
        return false;
    void* argument = m_argument;
    if (bytes > 0)
    {
        // The argument's bytes go behind the command in the same block and are freed with it.
        argument = static_cast<unsigned char*>(raw) + alignUp(sizeof(BoundCommand));
        memcpy(argument, m_argument, bytes);
    }
    BoundCommand* c = new (raw) BoundCommand(m_function, m_object, argument);
    c->m_failure = m_failure;
    c->m_argumentBytes = bytes;
    kept = c;
    return true;
}

void BoundCommand::execute(CommandStatus& status, void* store, void*, void* context, void*)
{
    bool ok = m_function(ExecutionContext::context(context), ExecutionContext::store(store), m_object, m_argument);
    // The function only reports success or failure; how serious a failure is was decided when the
    // command was recorded.
    status = ok ? static_cast<CommandStatus>(kCommandDone) : m_failure;
}

namespace {

BoundCommand* makeBound(CommandBuffer& buffer, BoundCommand::Function f, void* object, void* argument,
                        char const* tag, int line)
{
    void* raw = buffer.allocator->allocate(sizeof(BoundCommand), tag, line);
    if (raw == nullptr)
        return nullptr;
    return new (raw) BoundCommand(f, object, argument);
}

} // namespace

// On true the buffer holds the command; on false nothing was queued and the argument remains the
// caller's concern. The failure status and the argument size are set before queueing, as execute
// and keep rely on them.
bool BoundCommand::recordSetup(CommandBuffer& buffer, Function f, void* object, void* argument, char const* tag,
                               int line, CommandStatus failure, uint32_t argumentBytes)
{
    BoundCommand* c = makeBound(buffer, f, object, argument, tag, line);
    if (c == nullptr)
        return false;
    c->m_failure = failure;
    c->m_argumentBytes = argumentBytes;
    if (buffer.appendSetup(c))
        return true;
    // The queue did not take the command, so it is destroyed here with the allocator that made it.
    c->~BoundCommand();
    buffer.allocator->free(c);
    return false;
}

// Works like recordSetup but takes no failure status or argument size, so both stay as
// construction left them.
bool BoundCommand::recordTeardown(CommandBuffer& buffer, Function f, void* object, void* argument, char const* tag,
                                  int line)
{
    BoundCommand* c = makeBound(buffer, f, object, argument, tag, line);
    if (c == nullptr)
        return false;
    if (buffer.appendTeardown(c))
        return true;
    c->~BoundCommand();
    buffer.allocator->free(c);
    return false;
}

} // namespace gles20
} // namespace zorv
