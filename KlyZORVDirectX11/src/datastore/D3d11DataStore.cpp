/*
 * Owns the back-end's managers, state tables and program table, and brings them up and down as a
 * unit. Init sets the texture budget, initialises the parts and queues the commands that fill the
 * capability record and default view cache, so those two are usable only after the command buffer
 * has executed. Pipeline entries tie the tables together: each pipeline reference also holds one
 * on its program and three states, and release returns them.
 */
#include "datastore/D3d11DataStore.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "datastore/SystemObjects.h"

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/DataStore";

// Fills the data store's capability record from the render context.
class CapabilitiesCommand : public Command
{
public:
    // Holds a reference into the data store, which must therefore outlive the command's execution.
    explicit CapabilitiesCommand(Capabilities& record) : m_record(record) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        status = context != nullptr && context->getCapabilities(m_record) ? kCommandDone : kCommandCritical;
    }

private:
    Capabilities& m_record;
};

} // namespace

// The texture manager is constructed with m_budget before the body gives the budget its values;
// init later replaces the default limit.
DataStore::DataStore(Allocator& allocator)
    : frameWidth(0), frameHeight(0), glyphCacheWidth(kGlyphCacheWidth), glyphCacheHeight(kGlyphCacheHeight),
      glyphCount(kGlyphCount), m_allocator(allocator), m_defaultViewCache(nullptr), m_buffers(allocator),
      m_textures(allocator, m_budget), m_framebuffers(allocator), m_programs(allocator)
{
    memset(&m_capabilities, 0, sizeof(m_capabilities));
    m_budget.cachedBytes = 0;
    m_budget.limit = TextureBudget::kDefaultLimit;
}

DataStore::~DataStore() {}

bool DataStore::init(uint32_t resourceCacheSize, CommandBuffer& commands, Allocator& frame)
{
    (void)frame;
    bool ok = true;
    m_budget.limit = resourceCacheSize;
    m_budget.cachedBytes = 0;

    // The call stands left of && so that it runs even after an earlier failure; the later steps
    // follow the same pattern, and one failure keeps ok false to the end.
    ok = queueNewCommand<CapabilitiesCommand>(commands, CommandGroup::kFirst, kTag, m_capabilities) && ok;

    ok = m_pipelines.init(m_allocator) && ok;
    ok = m_blend.init(m_allocator) && ok;
    ok = m_rasterizer.init(m_allocator) && ok;
    ok = m_depthStencil.init(m_allocator) && ok;
    ok = m_sampler.init(m_allocator) && ok;

    ok = m_textures.init() && ok;
    ok = m_framebuffers.init(commands) && ok;
    ok = m_programs.init(m_allocator) && ok;

    // Cleared before queueing, so readers see no view cache until the command has filled the
    // address.
    m_defaultViewCache = nullptr;
    ok = queueNewCommand<InitSystemObjectViewCacheCommand>(commands, CommandGroup::kFirst, kTag, *this) && ok;
    return ok;
}

void DataStore::shutdown(CommandBuffer& commands, Allocator& frame)
{
    (void)frame;
    m_programs.clear(&commands);
    m_framebuffers.shutdown();
    m_textures.shutdown(&commands);
    queueDestroyDefaultViewCache(*this, commands);
    // The state tables get null instead of the command buffer, so nothing is queued on it for
    // them.
    m_sampler.destroy(nullptr);
    m_pipelines.destroy();
    m_blend.destroy(nullptr);
    m_rasterizer.destroy(nullptr);
    m_depthStencil.destroy(nullptr);
}

// Returns null without touching a count if a part is missing or has no references left.
PipelineStateEntry* DataStore::getPipelineStateObject(PipelineStateDescription const& description,
                                                      CommandBuffer& commands)
{
    if (description.program == nullptr || description.program->refCount == 0 || description.blend == nullptr ||
        description.blend->refCount == 0 || description.depthStencil == nullptr ||
        description.depthStencil->refCount == 0 || description.rasterizer == nullptr ||
        description.rasterizer->refCount == 0)
        return nullptr;
    PipelineStateEntry* entry = m_pipelines.get(description, commands);
    if (entry == nullptr)
        return nullptr;
    // Counts rise only after the lookup succeeded, and also when the entry already existed: a
    // blend state at 1 stands at 3 after two gets and needs two releases to return to 1.
    ++description.program->refCount;
    ++description.blend->refCount;
    ++description.depthStencil->refCount;
    ++description.rasterizer->refCount;
    return entry;
}

// Gives back one pipeline reference and then one on each part. An entry whose count is already 0
// is ignored, so its parts are not released again.
void DataStore::releasePipelineStateObject(PipelineStateEntry* entry, CommandBuffer& commands)
{
    if (entry == nullptr || entry->refCount == 0)
        return;
    // The parts are read first: without memory for its command a last
    // release frees the entry at once.
    PipelineStateDescription const parts = entry->key;
    m_pipelines.release(entry, commands);
    m_programs.releaseProgram(parts.program, &commands);
    m_blend.release(parts.blend, commands);
    m_rasterizer.release(parts.rasterizer, commands);
    m_depthStencil.release(parts.depthStencil, commands);
}

} // namespace d3d11
} // namespace zorv
