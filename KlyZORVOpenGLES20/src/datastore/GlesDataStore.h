#ifndef ZORV_GLES_DATA_STORE_H
#define ZORV_GLES_DATA_STORE_H

#include "datastore/GlesResources.h"
#include "zorv/DataStore.h"
#include "zorv/HashTable.h"

namespace zorv {
namespace gles20 {

// Something the frame still uses; released once the frame's commands ran.
class PendingItem
{
public:
    virtual void releasePending() = 0;

protected:
    ~PendingItem() {}
};

// The back-end's data store: the GLES2 managers, pipeline state objects
// with reference counts and the binding tables. Everything that touches GL
// is recorded into a command buffer.
class DataStore : public zorv::DataStore
{
public:
    static constexpr uint32_t kPendingGrowth = 1024;

    explicit DataStore(Allocator& allocator);
    ~DataStore() override;

    virtual Allocator& allocator() { return m_allocator; }
    virtual TextureManagerGL& textureManager() { return m_textures; }
    virtual BufferManagerGL& bufferManager() { return m_buffers; }
    virtual FramebufferManagerGL& framebufferManager() { return m_framebuffers; }
    virtual ShaderProgramTableGL& shaderProgramTable() { return m_programs; }

    // Every step runs; the AND of the results.
    bool init(CommandBuffer& buffer, uint32_t resourceCacheSize);
    void shutdown(CommandBuffer& buffer, Allocator& allocator);

    PipelineState* acquirePipelineState(PipelineStateDescription const& description, CommandBuffer& buffer);
    void releasePipelineState(PipelineState* state, CommandBuffer& buffer);
    UniformBindingTable* createUniformBindingTable(ProgramResource* program, UniformDescriptor const* descriptors,
                                                   uint32_t count, CommandBuffer& buffer);
    TextureBindingTable* createTextureBindingTable(ProgramResource* program, SamplerDescriptor const* descriptors,
                                                   uint32_t count, CommandBuffer& buffer);
    void destroyUniformBindingTable(UniformBindingTable* table, CommandBuffer& buffer);
    void destroyTextureBindingTable(TextureBindingTable* table, CommandBuffer& buffer);

    // Programs through the shader and program table.
    ProgramResource* acquireProgram(char const* vertexSource, char const* fragmentSource, char const* preamble,
                                    CommandBuffer& buffer);
    void releaseProgram(ProgramResource* program, CommandBuffer& buffer);

    SystemObjects& systemObjects() { return m_system; }
    RenderView* defaultView() const { return m_system.defaultView(); }
    RenderCapabilities const& capabilities() const { return m_capabilities; }
    void setCapabilities(RenderCapabilities const& c) { m_capabilities = c; }
    uint32_t resourceCacheSize() const { return m_resourceCacheSize; }
    uint32_t pipelineStateCount() const { return m_pipelines.count(); }

    // Kept until releasePending (after the frame's commands ran). False when
    // the list cannot grow: the item is then not recorded.
    bool appendPending(PendingItem* item);
    // Room for count more items, so that the next appends cannot fail.
    bool reservePending(uint32_t count);
    void releasePending();
    uint32_t pendingCount() const { return m_pendingCount; }

    // Creation and release commands kept from frames whose render context
    // could not be made current (copies on this store's allocator, in
    // recording order): the setup ones run before the next frame that
    // runs, the teardown ones after it (executeCommands). What is still
    // held when the store is destroyed runs on a render context without GL,
    // so every record's CPU side is freed.
    struct HeldCommands
    {
        Command** entries;
        uint32_t count;
        uint32_t capacity;
    };
    HeldCommands& heldSetup() { return m_heldSetup; }
    HeldCommands& heldTeardown() { return m_heldTeardown; }
    uint32_t heldCount() const { return m_heldSetup.count + m_heldTeardown.count; }
    // Set while the render context cannot be made current (one report per
    // such episode).
    bool contextFailing() const { return m_contextFailing; }
    void setContextFailing(bool failing) { m_contextFailing = failing; }

private:
    Allocator& m_allocator;
    SystemObjects m_system;
    HashTable m_pipelines;
    TextureBudget m_budget;
    TextureManagerGL m_textures;
    BufferManagerGL m_buffers;
    uint32_t m_resourceCacheSize;
    FramebufferManagerGL m_framebuffers;
    ShaderProgramTableGL m_programs;
    RenderCapabilities m_capabilities;
    PendingItem** m_pending;
    uint32_t m_pendingCount;
    uint32_t m_pendingCapacity;
    HeldCommands m_heldSetup;
    HeldCommands m_heldTeardown;
    bool m_contextFailing;
};

// What the GL state is known to be; a draw issues only what differs.
class RenderState
{
public:
    struct AttributeCacheEntry
    {
        uint32_t buffer;
        uint32_t components;
        uint32_t type;
        uint32_t stride;
        uint32_t offset;
        uint32_t bufferId;
    };

    // One texture of a draw and its wanted sampler state.
    struct TextureSlot
    {
        Texture* texture;
        SamplerState sampler;
    };

    struct DrawDescription
    {
        Rect32 viewport;
        uint16_t scissor[4];
        PipelineState const* pipeline;
        uint32_t framebuffer;
        uint32_t singleTexture;
        Buffer* const* vertexBuffers;
        uint32_t const* vertexOffsets;
        uint32_t const* vertexStrides;
        uint32_t vertexBufferCount;
        Buffer const* indexBuffer;
        uint32_t indexType;
        uint8_t const* uniformData;
        UniformBindingTable const* uniforms;
        TextureSlot const* textures;
        uint32_t textureCount;
        TextureBindingTable const* textureBindings;
        uint32_t first;
        uint32_t count;
    };

    RenderState() { reset(); }
    void reset();
    bool init(DataStore& store);
    void release(DataStore& store);
    void apply(DrawDescription const& draw, DataStore& store, RenderContext& context);

    uint32_t attributeCount() const { return m_attributeCount; }

private:
    uint32_t m_framebuffer;
    uint32_t m_programId;
    AttributeCacheEntry* m_attributes;
    uint32_t m_attributeCount;
    RasterizerState m_rasterizer;
    BlendState m_blend;
    DepthStencilState m_depthStencil;
    Rect32 m_viewport;
};

} // namespace gles20
} // namespace zorv

#endif
