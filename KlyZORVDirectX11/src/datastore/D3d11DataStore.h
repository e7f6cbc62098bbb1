#ifndef ZORV_D3D11_DATA_STORE_H
#define ZORV_D3D11_DATA_STORE_H

#include <d3d11.h>

#include "datastore/D3d11BufferManager.h"
#include "datastore/D3d11FramebufferManager.h"
#include "datastore/D3d11ShaderProgramTable.h"
#include "datastore/D3d11TextureManager.h"
#include "datastore/PipelineStateObjectTable.h"
#include "datastore/StateTables.h"
#include "datastore/ViewCache.h"
#include "path/KlyPath.h"
#include "rendercontext/RenderContext.h"
#include "zorv/DataStore.h"

namespace zorv {
namespace d3d11 {

// The GPU-side state of one renderer of the Direct3D 11 back-end: the
// capability record, the five state tables, the default view cache, the
// buffer, texture and frame-buffer managers and the program table. Every
// Direct3D call these make is a command of the caller's command buffer.
class DataStore : public zorv::DataStore
{
public:
    static constexpr uint16_t kGlyphCacheWidth = 256;
    static constexpr uint16_t kGlyphCacheHeight = 512;
    static constexpr uint32_t kGlyphCount = 1000;

    explicit DataStore(Allocator& allocator);
    ~DataStore() override;

    virtual Allocator& getAllocator() { return m_allocator; }
    virtual TextureManager& getTextureManager() { return m_textures; }
    virtual BufferManager& getBufferManager() { return m_buffers; }
    virtual FramebufferManager& getFramebufferManager() { return m_framebuffers; }
    virtual ShaderProgramTable& getProgramTable() { return m_programs; }

    // Every step runs; true only when all succeeded. The capability record
    // and the default view cache are filled by commands of the buffer's
    // first group.
    bool init(uint32_t resourceCacheSize, CommandBuffer& commands, Allocator& frame);
    // Clears the program table, shuts the managers down, queues the default
    // view cache's destruction (last group) and destroys the tables (entries
    // still held are not released here).
    void shutdown(CommandBuffer& commands, Allocator& frame);

    // State entries by description: equal descriptions give the same entry
    // (one more reference); a new one's object is made by a command of the
    // first group. None when out of memory.
    BlendStateTable::Entry* getBlendState(D3D11_BLEND_DESC const& description, CommandBuffer& commands)
    {
        return m_blend.get(description, commands);
    }
    RasterizerStateTable::Entry* getRasterizerState(D3D11_RASTERIZER_DESC const& description,
                                                    CommandBuffer& commands)
    {
        return m_rasterizer.get(description, commands);
    }
    DepthStencilStateTable::Entry* getDepthStencilState(D3D11_DEPTH_STENCIL_DESC const& description,
                                                        CommandBuffer& commands)
    {
        return m_depthStencil.get(description, commands);
    }
    SamplerStateTable::Entry* getSamplerState(D3D11_SAMPLER_DESC const& description, CommandBuffer& commands)
    {
        return m_sampler.get(description, commands);
    }
    void releaseBlendState(BlendStateTable::Entry* entry, CommandBuffer& commands) { m_blend.release(entry, commands); }
    void releaseRasterizerState(RasterizerStateTable::Entry* entry, CommandBuffer& commands)
    {
        m_rasterizer.release(entry, commands);
    }
    void releaseDepthStencilState(DepthStencilStateTable::Entry* entry, CommandBuffer& commands)
    {
        m_depthStencil.release(entry, commands);
    }
    void releaseSamplerState(SamplerStateTable::Entry* entry, CommandBuffer& commands)
    {
        m_sampler.release(entry, commands);
    }

    // The pipeline of a description whose program is still referenced and
    // whose three state entries are live (reference count not 0), else
    // none. Each get takes a reference on the program and the three states,
    // which the matching release gives back.
    PipelineStateEntry* getPipelineStateObject(PipelineStateDescription const& description, CommandBuffer& commands);
    void releasePipelineStateObject(PipelineStateEntry* entry, CommandBuffer& commands);

    // What draw commands read of the entries.
    static ID3D11BlendState* blendStateOf(BlendStateTable::Entry const* e)
    {
        return e != nullptr ? e->object : nullptr;
    }
    static ID3D11RasterizerState* rasterizerStateOf(RasterizerStateTable::Entry const* e)
    {
        return e != nullptr ? e->object : nullptr;
    }
    static ID3D11DepthStencilState* depthStencilStateOf(DepthStencilStateTable::Entry const* e)
    {
        return e != nullptr ? e->object : nullptr;
    }
    static ID3D11SamplerState* samplerStateOf(SamplerStateTable::Entry const* e)
    {
        return e != nullptr ? e->object : nullptr;
    }
    static uint16_t pipelineKeyOf(PipelineStateEntry const* e) { return e != nullptr ? e->pipelineKey : 0; }
    static PipelineStateDescription const* partsOf(PipelineStateEntry const* e)
    {
        return e != nullptr ? &e->key : nullptr;
    }

    // The default view cache (none until the first execution after init) and
    // the address its command fills.
    ViewCache* defaultViewCache() const { return m_defaultViewCache; }
    ViewCache** defaultViewCacheAddress() { return &m_defaultViewCache; }

    Capabilities& capabilities() { return m_capabilities; }
    TextureBudget& textureBudget() { return m_budget; }

    PipelineStateObjectTable& pipelineStates() { return m_pipelines; }
    BlendStateTable& blendStates() { return m_blend; }
    RasterizerStateTable& rasterizerStates() { return m_rasterizer; }
    DepthStencilStateTable& depthStencilStates() { return m_depthStencil; }
    SamplerStateTable& samplerStates() { return m_sampler; }

    // Set by the renderer at start.
    KlyPath modelPath;
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint16_t glyphCacheWidth;
    uint16_t glyphCacheHeight;
    uint32_t glyphCount;

private:
    Capabilities m_capabilities;
    Allocator& m_allocator;
    TextureBudget m_budget;
    PipelineStateObjectTable m_pipelines;
    BlendStateTable m_blend;
    RasterizerStateTable m_rasterizer;
    DepthStencilStateTable m_depthStencil;
    SamplerStateTable m_sampler;
    ViewCache* m_defaultViewCache;
    BufferManager m_buffers;
    TextureManager m_textures;
    FramebufferManager m_framebuffers;
    ShaderProgramTable m_programs;
};

} // namespace d3d11
} // namespace zorv

#endif
