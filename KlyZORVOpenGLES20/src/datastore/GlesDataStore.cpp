/*
 * Keeps the back-end's long-lived records (pipeline states, programs, binding tables,
 * framebuffers, textures) and turns draw descriptions into GL calls. Creating a pipeline state or
 * binding table allocates its record at once and queues a setup command that fills in what GL has
 * to answer, such as attribute locations. Releasing one queues a teardown command that frees the
 * record, so draws in between can still read it. RenderState applies a draw by comparing it with
 * what it set last and issuing the calls that differ. Its attribute cache is sized from the
 * capabilities, so the command queued by DataStore::init must run before RenderState::init.
 */
#include "datastore/GlesDataStore.h"

#include <atomic>
#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "commands/Commands.h"
#include "zorv/Array.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {

char const kTag[] = "GlesDataStore.cpp";

// Shared by all data stores of the process, hence atomic. Relaxed order is enough because no other
// data is published through the counter.
std::atomic<uint16_t> g_pipelineIds(0);

// Runs as a setup command. The capabilities are stored even when the query fails, starting from
// zeros; a zero attribute count makes RenderState::init create no cache, and apply then skips
// every vertex attribute.
bool fetchCapabilities(RenderContext& context, DataStore& store, void*, void*)
{
    RenderCapabilities c = {0, 0, 0};
    bool ok = context.getCapabilities(c);
    store.setCapabilities(c);
    return ok;
}

// Runs in the teardown queue, after the draws that may still read the object. The attribute
// copies, bindings and names lie in the same block, so this one free covers them.
bool freePipelineState(RenderContext&, DataStore& store, void* object, void*)
{
    store.allocator().free(object);
    return true;
}

// Resolves each attribute of a new pipeline state object.
bool bindPipelineAttributes(RenderContext& context, DataStore&, void* object, void*)
{
    PipelineState* pso = static_cast<PipelineState*>(object);
    ProgramResource* program = pso->description.program;
    if (program == nullptr || program->glName == 0)
        return false;
    for (uint32_t i = 0; i < pso->description.attributeCount; ++i)
    {
        VertexAttributeDescriptor const& a = pso->description.attributes[i];
        VertexAttributeBinding& b = pso->bindings[i];
        if (!context.bindVertexAttribute(program->glName, a, b))
        {
            // Location -1 with 0 components is the mark that RenderState::apply tests to skip this
            // attribute.
            b.location = -1;
            b.components = 0;
            traceTexts(KLY_ZORV_Info, TraceLevelError, "Could not bind attribute: ", a.name, ".\n");
        }
    }
    return true;
}

// The exact name, or the name followed by the index suffix GL gives arrays.
bool uniformNameMatches(char const* programName, char const* entryName)
{
    // For the entry "lights", both "lights" and "lights[0]" match, while "lightsOn" and
    // "lights[1]" do not.
    size_t n = strlen(entryName);
    if (strncmp(programName, entryName, n) != 0)
        return false;
    return programName[n] == 0 || strcmp(programName + n, "[0]") == 0;
}

// Links each table entry to its uniform's index in the program. It runs as a setup command because
// it reads the program's uniform list, which has to be filled in by then. Entries without a match
// keep the index -1 set at creation, and apply passes over them.
bool bindUniformTable(RenderContext&, DataStore&, void* object, void* argument)
{
    UniformBindingTable* table = static_cast<UniformBindingTable*>(object);
    ProgramResource* program = static_cast<ProgramResource*>(argument);
    if (program == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "Invalid program handle\n");
        return false;
    }
    if (table == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "Uniform binding table does not exist\n");
        return false;
    }
    for (uint32_t u = 0; u < program->uniformCount; ++u)
    {
        char const* name = program->uniforms[u].name;
        if (name == nullptr)
            continue;
        // The search goes on after a hit, so entries that repeat a name all receive the index.
        for (uint32_t e = 0; e < table->count; ++e)
            if (uniformNameMatches(name, table->entries[e].name))
                table->entries[e].programIndex = static_cast<int32_t>(u);
    }
    return true;
}

// Asks the context to resolve the table's samplers into table->slots. Entry i, request i and slot
// i belong together, so the three arrays must keep the same order and length.
bool bindTextureTable(RenderContext& context, DataStore& store, void* object, void* argument)
{
    TextureBindingTable* table = static_cast<TextureBindingTable*>(object);
    ProgramResource* program = static_cast<ProgramResource*>(argument);
    if (table == nullptr || program == nullptr)
        return false;
    if (table->count == 0)
        return true;
    // The request array is scratch memory for this one call and is freed whether or not the
    // binding succeeds. An empty table has returned before this, so a zero-byte allocation is not
    // attempted.
    void* raw = store.allocator().allocate(table->count * static_cast<uint32_t>(sizeof(SamplerRequest)), kTag,
                                           __LINE__);
    if (raw == nullptr)
        return false;
    SamplerRequest* requests = static_cast<SamplerRequest*>(raw);
    for (uint32_t i = 0; i < table->count; ++i)
    {
        requests[i].name = table->entries[i].name;
        requests[i].ignored = table->entries[i].type;
        requests[i].word = table->entries[i].slotOffset;
    }
    bool ok = context.bindTextureUniforms(program->glName, requests, table->slots, table->count);
    store.allocator().free(raw);
    return ok;
}

bool freeTable(RenderContext&, DataStore& store, void* object, void*)
{
    store.allocator().free(object);
    return true;
}

} // namespace

DataStore::DataStore(Allocator& allocator)
    : m_allocator(allocator), m_system(*this), m_budget{0, TextureBudget::kDefaultLimit},
      m_textures(allocator, m_budget), m_buffers(allocator), m_resourceCacheSize(0), m_framebuffers(allocator),
      m_programs(allocator), m_capabilities{0, 0xFFFE, 0}, m_pending(nullptr), m_pendingCount(0), m_pendingCapacity(0),
      m_heldSetup{nullptr, 0, 0}, m_heldTeardown{nullptr, 0, 0}, m_contextFailing(false)
{
}

// The order matters: held commands free their records through this store's allocator, so they run
// while it is still intact. Anything they leave on the pending list is released next, and then the
// list's own array is freed.
DataStore::~DataStore()
{
    // Commands kept for a render context that never came back: their CPU
    // side (the records they free) runs now, without GL.
    runHeldWithoutContext(*this);
    releasePending();
    m_allocator.free(m_pending);
    m_pipelines.destroy(m_allocator);
}

// Each step is written as "call && ok", with the call first, so a failed step does not keep the
// later ones from running. The result is true when all of them succeeded.
bool DataStore::init(CommandBuffer& buffer, uint32_t resourceCacheSize)
{
    bool ok = m_pipelines.init(m_allocator, &comparePipelineDescriptions, &hashPipelineDescription);
    ok = m_textures.init() && ok;
    ok = m_programs.init(m_allocator) && ok;
    ok = m_framebuffers.init() && ok;
    m_resourceCacheSize = resourceCacheSize;
    m_budget.limit = resourceCacheSize;
    // The capabilities come first: the default view's depth range needs them.
    ok = BoundCommand::recordSetup(buffer, &fetchCapabilities, this, nullptr, kTag, __LINE__) && ok;
    ok = m_system.init(buffer) && ok;
    return ok;
}

// Queues the release of what the store still holds. Pipeline states are freed immediately instead
// of through a teardown command, so no command still to run may point at one when this is called.
void DataStore::shutdown(CommandBuffer& buffer, Allocator&)
{
    // Pipeline state objects still referenced hold no GL objects.
    if (m_pipelines.isValid())
    {
        m_pipelines.forEach([&](HashNode* node) { m_allocator.free(node); });
        m_pipelines.destroy(m_allocator);
        // The destructor also destroys m_pipelines, so the destroyed table is replaced by an empty
        // one.
        m_pipelines = HashTable();
    }
    m_system.shutdown(buffer);
    m_textures.shutdown(&buffer);
    // The loop begins at slot 1 and leaves slot 0 out. The records are destroyed before the table
    // that locates them.
    for (uint32_t slot = 1; slot < m_framebuffers.capacity(); ++slot)
        if (FramebufferRecord* f = m_framebuffers.at(slot))
            m_framebuffers.destroy(f, &buffer);
    m_framebuffers.destroyTable();
    m_programs.clear(&buffer);
}

// Returns the shared object for an equal description or builds a new one. Each successful call
// adds one reference to the pipeline state and one to its program; releasePipelineState gives both
// back. Null means that no reference was taken: the program is missing or unreferenced, the table
// is not valid, or memory ran out.
PipelineState* DataStore::acquirePipelineState(PipelineStateDescription const& d, CommandBuffer& buffer)
{
    if (d.program == nullptr || d.program->refCount == 0 || !m_pipelines.isValid())
        return nullptr;
    if (HashNode* found = m_pipelines.find(&d))
    {
        // The cast from node to object relies on the node being at the very start of
        // PipelineState.
        PipelineState* pso = reinterpret_cast<PipelineState*>(found);
        ++pso->refCount;
        ++d.program->refCount;
        return pso;
    }
    // One block: the object, the attribute copies, the bindings, the names.
    uint64_t size = sizeof(PipelineState) + static_cast<uint64_t>(d.attributeCount) *
                                                (sizeof(VertexAttributeDescriptor) + sizeof(VertexAttributeBinding));
    for (uint32_t i = 0; i < d.attributeCount; ++i)
        size += (d.attributes[i].name != nullptr ? strlen(d.attributes[i].name) : 0) + 1;
    // The size is summed in 64 bits so that a large attribute count is caught here instead of
    // wrapping to a small allocation. A null name still counts one byte, for its terminator.
    if (size > 0xFFFFFFFFu)
        return nullptr;
    void* raw = m_allocator.allocate(static_cast<uint32_t>(size), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, static_cast<size_t>(size));
    PipelineState* pso = new (raw) PipelineState();
    // The names come last because characters need no alignment; placed earlier, they could leave
    // the structures behind them misaligned.
    unsigned char* p = reinterpret_cast<unsigned char*>(pso + 1);
    VertexAttributeDescriptor* attributes = reinterpret_cast<VertexAttributeDescriptor*>(p);
    p += d.attributeCount * sizeof(VertexAttributeDescriptor);
    pso->bindings = reinterpret_cast<VertexAttributeBinding*>(p);
    p += d.attributeCount * sizeof(VertexAttributeBinding);
    char* names = reinterpret_cast<char*>(p);
    for (uint32_t i = 0; i < d.attributeCount; ++i)
    {
        attributes[i] = d.attributes[i];
        char const* name = d.attributes[i].name != nullptr ? d.attributes[i].name : "";
        size_t n = strlen(name) + 1;
        memcpy(names, name, n);
        attributes[i].name = names;
        names += n;
        // These are the values known without GL. Location -1 and 0 components hold until
        // bindPipelineAttributes has run, so a draw made before that would skip the attribute.
        pso->bindings[i].offset = attributes[i].offset;
        pso->bindings[i].componentType = gl::FLOAT;
        pso->bindings[i].stream = attributes[i].stream;
        pso->bindings[i].location = -1;
        pso->bindings[i].components = 0;
    }
    // The byte copy takes padding along with the fields, which matters because apply compares the
    // state blocks with memcmp. The attributes pointer is then turned to the copies in this block,
    // so the caller's array need not outlive the call.
    memcpy(&pso->description, &d, sizeof(d));
    pso->description.attributes = attributes;
    // Adding 1 makes the first id 1. The counter has 16 bits, so ids repeat after 65536 pipeline
    // states.
    pso->id = static_cast<uint16_t>(g_pipelineIds.fetch_add(1, std::memory_order_relaxed) + 1);
    pso->node.next = nullptr;
    // The key points into the object itself, so the node has to leave the table before the block
    // is freed.
    pso->node.key = &pso->description;
    if (m_pipelines.insert(m_allocator, &pso->node) != &pso->node)
    {
        m_allocator.free(raw);
        return nullptr;
    }
    // Without this command the locations would stay at -1, so a failure to queue it undoes the
    // insertion. The reference counts are raised after this point and need no undoing.
    if (!BoundCommand::recordSetup(buffer, &bindPipelineAttributes, pso, nullptr, kTag, __LINE__))
    {
        m_pipelines.remove(&pso->description);
        m_allocator.free(raw);
        return nullptr;
    }
    pso->refCount = 1;
    ++d.program->refCount;
    return pso;
}

void DataStore::releasePipelineState(PipelineState* pso, CommandBuffer& buffer)
{
    if (pso == nullptr)
        return;
    // The copy keeps the program pointer readable below even when the object has already been
    // freed.
    PipelineStateDescription d = pso->description;
    if (pso->refCount > 0 && --pso->refCount == 0)
    {
        // The object leaves the table immediately, so a later acquire of the same description
        // builds a new one instead of reviving an object that waits for teardown.
        m_pipelines.remove(&pso->description);
        if (!BoundCommand::recordTeardown(buffer, &freePipelineState, pso, nullptr, kTag, __LINE__))
            m_allocator.free(pso);
    }
    // This happens on every release, not just the last, because each acquire took its own program
    // reference.
    m_programs.releaseProgram(d.program, &buffer);
}

// The table, its entries and the names form one block, which freeTable releases with a single
// call. The descriptors are copied, so the caller may drop them afterwards. Descriptor names must
// not be null.
UniformBindingTable* DataStore::createUniformBindingTable(ProgramResource* program,
                                                         UniformDescriptor const* descriptors, uint32_t count,
                                                         CommandBuffer& buffer)
{
    uint64_t size = sizeof(UniformBindingTable) + static_cast<uint64_t>(count) * sizeof(UniformBindingEntry);
    for (uint32_t i = 0; i < count; ++i)
        size += strlen(descriptors[i].name) + 1;
    void* raw = size <= 0xFFFFFFFFu ? m_allocator.allocate(static_cast<uint32_t>(size), kTag, __LINE__) : nullptr;
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::createUniformBindingTable] Data store allocator out of memory!\n");
        return nullptr;
    }
    UniformBindingTable* table = static_cast<UniformBindingTable*>(raw);
    table->entries = reinterpret_cast<UniformBindingEntry*>(table + 1);
    table->count = count;
    char* names = reinterpret_cast<char*>(table->entries + count);
    for (uint32_t i = 0; i < count; ++i)
    {
        // Insertion sort by GL type: vectors before matrices.
        UniformBindingEntry e = {names, descriptors[i].type, descriptors[i].count, descriptors[i].offset, -1};
        size_t n = strlen(descriptors[i].name) + 1;
        memcpy(names, descriptors[i].name, n);
        names += n;
        uint32_t j = i;
        while (j > 0 && table->entries[j - 1].type > e.type)
        {
            table->entries[j] = table->entries[j - 1];
            --j;
        }
        table->entries[j] = e;
    }
    if (!BoundCommand::recordSetup(buffer, &bindUniformTable, table, program, kTag, __LINE__))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::createUniformBindingTable] Command allocator out of memory!\n");
        m_allocator.free(raw);
        return nullptr;
    }
    return table;
}

// Uses the same single-block layout as the uniform table, but keeps descriptor order, because
// entries and slots are matched by position.
TextureBindingTable* DataStore::createTextureBindingTable(ProgramResource* program,
                                                         SamplerDescriptor const* descriptors, uint32_t count,
                                                         CommandBuffer& buffer)
{
    uint64_t size = sizeof(TextureBindingTable) +
                    static_cast<uint64_t>(count) * (sizeof(TextureBindingEntry) + sizeof(TextureSamplerBinding));
    for (uint32_t i = 0; i < count; ++i)
        size += strlen(descriptors[i].name) + 1;
    void* raw = size <= 0xFFFFFFFFu ? m_allocator.allocate(static_cast<uint32_t>(size), kTag, __LINE__) : nullptr;
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::createTextureBindingTable] Data store allocator is out of memory\n");
        return nullptr;
    }
    memset(raw, 0, static_cast<size_t>(size));
    TextureBindingTable* table = static_cast<TextureBindingTable*>(raw);
    table->entries = reinterpret_cast<TextureBindingEntry*>(table + 1);
    table->slots = reinterpret_cast<TextureSamplerBinding*>(table->entries + count);
    table->count = count;
    char* names = reinterpret_cast<char*>(table->slots + count);
    for (uint32_t i = 0; i < count; ++i)
    {
        size_t n = strlen(descriptors[i].name) + 1;
        memcpy(names, descriptors[i].name, n);
        table->entries[i].name = names;
        table->entries[i].type = descriptors[i].type;
        // The offset is in bytes, four per unit, and apply divides it by 4 to find the draw's
        // texture: unit 3 is stored as 12 and read back as index 3. The slot's own unit is the
        // position in the table, so the two can differ.
        table->entries[i].slotOffset = 4 * descriptors[i].unit;
        table->slots[i].location = -1;
        table->slots[i].unit = i;
        names += n;
    }
    // A failed binding leaves samplers unbound; the frame goes on.
    if (!BoundCommand::recordSetup(buffer, &bindTextureTable, table, program, kTag, __LINE__, kCommandFailed))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::createTextureBindingTable] Command allocator is out of memory\n");
        m_allocator.free(raw);
        return nullptr;
    }
    return table;
}

// The free is deferred to the teardown queue because draws in the buffer hold a plain pointer to
// the table. A null table is ignored.
void DataStore::destroyUniformBindingTable(UniformBindingTable* table, CommandBuffer& buffer)
{
    if (table != nullptr && !BoundCommand::recordTeardown(buffer, &freeTable, table, nullptr, kTag, __LINE__))
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::destroyUniformBindingTable] Command allocator out of memory!\n");
}

void DataStore::destroyTextureBindingTable(TextureBindingTable* table, CommandBuffer& buffer)
{
    if (table != nullptr && !BoundCommand::recordTeardown(buffer, &freeTable, table, nullptr, kTag, __LINE__))
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[DataStore::destroyTextureBindingTable]: Command buffer out of memory.");
}

ProgramResource* DataStore::acquireProgram(char const* vertexSource, char const* fragmentSource, char const* preamble,
                                           CommandBuffer& buffer)
{
    ShaderKey vs = {kVertexShader, vertexSource, preamble};
    ShaderKey fs = {kFragmentShader, fragmentSource, preamble};
    return static_cast<ProgramResource*>(m_programs.acquireProgram(vs, fs, &buffer, nullptr));
}

void DataStore::releaseProgram(ProgramResource* program, CommandBuffer& buffer)
{
    m_programs.releaseProgram(program, &buffer);
}

// The list stores the pointer, so the item must stay alive until releasePending has run.
bool DataStore::appendPending(PendingItem* item)
{
    if (item == nullptr)
        return false;
    return Array::append(m_allocator, m_pending, m_pendingCount, m_pendingCapacity, item, kPendingGrowth);
}

// Makes room for count items beyond those already listed, so a caller can meet an allocation
// failure before it starts work that needs the entries.
bool DataStore::reservePending(uint32_t count)
{
    return Array::reserve(m_allocator, m_pending, m_pendingCount + count, m_pendingCapacity, kPendingGrowth);
}

// Items are released in the order they were appended. The array keeps its capacity, so later
// frames can append without growing it again.
void DataStore::releasePending()
{
    for (uint32_t i = 0; i < m_pendingCount; ++i)
        m_pending[i]->releasePending();
    m_pendingCount = 0;
}

// ---------------------------------------------------------------------------
// RenderState

void RenderState::reset()
{
    // The attribute pointer is dropped without being freed, so reset belongs before init or after
    // release, not between them.
    m_framebuffer = 0;
    m_programId = 0;
    m_attributes = nullptr;
    m_attributeCount = 0;
    // Filling the cached blocks with 0xFF bytes makes them differ from ordinary state, so the
    // first draw sends its raster, blend and depth-stencil state in full.
    memset(&m_rasterizer, 0xFF, sizeof(m_rasterizer));
    memset(&m_blend, 0xFF, sizeof(m_blend));
    memset(&m_depthStencil, 0xFF, sizeof(m_depthStencil));
    m_viewport = {0, 0, 0, 0};
}

bool RenderState::init(DataStore& store)
{
    uint32_t count = store.capabilities().maxVertexAttributes;
    if (count == 0)
        return true;
    void* raw = store.allocator().allocate(count * static_cast<uint32_t>(sizeof(AttributeCacheEntry)), kTag, __LINE__);
    if (raw == nullptr)
        return false;
    // Zero components mark a location whose array is off, which is what the disabling loop in
    // apply looks for.
    memset(raw, 0, count * sizeof(AttributeCacheEntry));
    m_attributes = static_cast<AttributeCacheEntry*>(raw);
    m_attributeCount = count;
    return true;
}

void RenderState::release(DataStore& store)
{
    store.allocator().free(m_attributes);
    m_attributes = nullptr;
    m_attributeCount = 0;
}

// Applies one draw and issues it. The cached values stand for GL's current state, so code that
// changes the same state elsewhere must go through this object or reset it. A draw without a
// pipeline or program is dropped before anything is touched.
void RenderState::apply(DrawDescription const& d, DataStore& store, RenderContext& context)
{
    PipelineState const* pso = d.pipeline;
    if (pso == nullptr || pso->description.program == nullptr)
        return;
    if (d.framebuffer != m_framebuffer)
    {
        context.bindFramebuffer(d.framebuffer);
        m_framebuffer = d.framebuffer;
    }
    ProgramResource* program = pso->description.program;
    if (program->id != m_programId)
    {
        m_programId = program->id;
        context.useProgram(program->glName);
    }
    if (memcmp(&pso->description.rasterizer, &m_rasterizer, sizeof(m_rasterizer)) != 0)
    {
        context.setRasterState(pso->description.rasterizer);
        memcpy(&m_rasterizer, &pso->description.rasterizer, sizeof(m_rasterizer));
    }
    if (memcmp(&pso->description.blend, &m_blend, sizeof(m_blend)) != 0)
    {
        context.setBlendState(pso->description.blend);
        memcpy(&m_blend, &pso->description.blend, sizeof(m_blend));
    }
    if (memcmp(&pso->description.depthStencil, &m_depthStencil, sizeof(m_depthStencil)) != 0)
    {
        context.setDepthStencilState(pso->description.depthStencil);
        memcpy(&m_depthStencil, &pso->description.depthStencil, sizeof(m_depthStencil));
    }

    // Vertex attributes; arrays of locations this pipeline does not use are
    // switched off, so a stale array is never read past its buffer.
    uint32_t usedMask[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < pso->description.attributeCount; ++i)
    {
        VertexAttributeBinding const& b = pso->bindings[i];
        // Skipped attributes are not entered in usedMask, so an array left enabled at their
        // location is switched off below.
        if (b.components == 0 || b.location < 0 || static_cast<uint32_t>(b.location) >= m_attributeCount ||
            b.stream >= d.vertexBufferCount || d.vertexBuffers[b.stream] == nullptr)
            continue;
        Buffer const* vb = d.vertexBuffers[b.stream];
        // The buffer's id is compared along with its GL name, because GL may give a deleted
        // buffer's name to a new one. The offsets add up: an attribute at 12 in a buffer bound at
        // 256 reads from 268.
        AttributeCacheEntry want = {vb->glName,          b.components, b.componentType, d.vertexStrides[b.stream],
                                    b.offset + d.vertexOffsets[b.stream], vb->id};
        AttributeCacheEntry& have = m_attributes[b.location];
        // Four words of 32 bits cover locations 0 to 127; location 37, for instance, is bit 5 of
        // word 1.
        if (b.location < 128)
            usedMask[b.location / 32] |= 1u << (b.location % 32);
        if (memcmp(&want, &have, sizeof(want)) != 0)
        {
            have = want;
            context.setVertexAttribute(want.buffer, static_cast<uint32_t>(b.location), want.components, want.type,
                                       want.stride, want.offset);
        }
    }
    for (uint32_t location = 0; location < m_attributeCount && location < 128; ++location)
    {
        if ((usedMask[location / 32] & (1u << (location % 32))) != 0 || m_attributes[location].components == 0)
            continue;
        // Clearing the entry also makes the next draw that uses this location set its array again.
        memset(&m_attributes[location], 0, sizeof(AttributeCacheEntry));
        context.disableVertexAttribute(location);
    }

    // Uniforms through the program's value cache.
    if (d.uniforms != nullptr && d.uniformData != nullptr)
    {
        for (uint32_t i = 0; i < d.uniforms->count; ++i)
        {
            UniformBindingEntry const& e = d.uniforms->entries[i];
            if (e.programIndex < 0 || static_cast<uint32_t>(e.programIndex) >= program->uniformCount)
                continue;
            ProgramUniform const& u = program->uniforms[e.programIndex];
            uint64_t bytes = static_cast<uint64_t>(uniformTypeSize(e.type)) * e.count;
            // The value must fit both its uniform and the program's cache block, or the copy below
            // would write past them. An entry of 16-byte elements with count 2 needs 32 bytes in
            // each.
            if (bytes == 0 || bytes > u.byteSize || static_cast<uint64_t>(u.offset) + bytes > program->cacheSize)
                continue;
            uint8_t const* value = d.uniformData + e.offset;
            uint8_t* cached = program->cache + u.offset;
            if (memcmp(value, cached, static_cast<size_t>(bytes)) == 0)
                continue;
            memcpy(cached, value, static_cast<size_t>(bytes));
            float const* f = reinterpret_cast<float const*>(value);
            switch (e.type)
            {
            case gl::FLOAT_VEC3:
                context.setUniform3(u.location, e.count, f);
                break;
            case gl::FLOAT:
                context.setUniform1(u.location, e.count, f);
                break;
            case gl::FLOAT_VEC2:
                context.setUniform2(u.location, e.count, f);
                break;
            case gl::FLOAT_VEC4:
                context.setUniform4(u.location, e.count, f);
                break;
            case gl::FLOAT_MAT4:
                context.setUniformMatrix4(u.location, e.count, f);
                break;
            default:
                break;
            }
        }
    }

    // Textures.
    if (d.singleTexture != 0)
    {
        TextureSamplerBinding fallback = {gl::TEXTURE_2D, -1, 0, 0};
        TextureSamplerBinding const& binding =
            d.textureBindings != nullptr && d.textureBindings->count > 0 ? d.textureBindings->slots[0] : fallback;
        SamplerState sampler = d.textureCount > 0 ? d.textures[0].sampler : kDefaultSamplerState;
        context.bindTexture2D(d.singleTexture, binding, sampler, 1);
    }
    else if (d.textureBindings != nullptr)
    {
        for (uint32_t i = 0; i < d.textureBindings->count; ++i)
        {
            TextureSamplerBinding const& slot = d.textureBindings->slots[i];
            uint32_t index = d.textureBindings->entries[i].slotOffset / 4;
            if (slot.location == -1 || index >= d.textureCount || d.textures[index].texture == nullptr)
                continue;
            Texture* t = d.textures[index].texture;
            SamplerState const& want = d.textures[index].sampler;
            // In OpenGL ES 2.0 filtering and wrapping belong to the texture object, not to the
            // unit. The last applied sampler is therefore kept on the texture, and parameters are
            // sent again when a draw wants others.
            uint32_t applyParameters = memcmp(&want, &t->sampler, sizeof(want)) != 0 ? 1 : 0;
            if (applyParameters != 0)
                t->sampler = want;
            if (d.textureBindings->entries[i].type == gl::SAMPLER_2D)
                context.bindTexture2D(t->glName, slot, want, applyParameters);
            else
                context.bindTextureCube(t->glName, slot, want, applyParameters);
        }
    }

    if (memcmp(&d.viewport, &m_viewport, sizeof(m_viewport)) != 0)
    {
        context.setViewport(d.viewport);
        m_viewport = d.viewport;
    }
    // By now m_rasterizer equals this pipeline's raster state. The rectangle is not cached, so
    // each draw with the scissor test on sends its own.
    if (m_rasterizer.scissorEnable != 0)
    {
        Rect32 s = {d.scissor[0], d.scissor[1], d.scissor[2], d.scissor[3]};
        context.setScissor(s);
    }
    // Both calls use the same range, but drawElements takes the count before the first index,
    // while drawArrays takes it after the first vertex.
    if (d.indexBuffer == nullptr)
        context.drawArrays(pso->description.topology, d.first, d.count);
    else
        context.drawElements(d.indexBuffer->glName, d.indexType, pso->description.topology, d.count, d.first);
}

} // namespace gles20
} // namespace zorv
