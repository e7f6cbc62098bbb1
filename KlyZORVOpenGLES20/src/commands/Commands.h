#ifndef ZORV_GLES_COMMANDS_H
#define ZORV_GLES_COMMANDS_H

#include "datastore/GlesDataStore.h"

namespace zorv {
namespace gles20 {

// Every command of the back-end receives, in this order, the data store,
// the render state, the render context and the frame allocator.
struct ExecutionContext
{
    static DataStore& store(void* c) { return *static_cast<DataStore*>(c); }
    static RenderState& state(void* c) { return *static_cast<RenderState*>(c); }
    static RenderContext& context(void* c) { return *static_cast<RenderContext*>(c); }
    static Allocator& allocator(void* c) { return *static_cast<Allocator*>(c); }
};

// Runs a command buffer with the render context current and releases the
// data store's pending items afterwards. Commands that the data store holds
// from earlier frames run first (setup) and last (teardown). When the
// context cannot be made current no command runs: draws are dropped, every
// creation and release is kept by the data store (a copy that owns the data
// it reads) for the next frame that runs, the first such frame of an
// episode is traced and reported, and the status is critical.
void executeCommands(CommandStatus& status, CommandBuffer& buffer, RenderContext& context, DataStore& store,
                     RenderState& state, Allocator& allocator);

// Runs and frees every command the data store holds on a render context
// without GL (the records' CPU side only). The data store's destructor
// calls it.
void runHeldWithoutContext(DataStore& store);

// A widget or overlay draw. One allocation: the fixed part, then per vertex
// buffer its handle, stride and offset, per texture a slot, then the uniform
// data.
class DrawCommand : public Command
{
public:
    static DrawCommand* create(uint32_t vertexBufferCount, uint32_t textureCount, uint32_t uniformDataSize,
                               Allocator& allocator);

    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;

    void setVertexBuffer(uint32_t index, Buffer* buffer, uint32_t stride, uint32_t offset);
    void setIndexBuffer(Buffer* buffer, uint32_t type)
    {
        m_indexBuffer = buffer;
        m_indexType = type;
    }
    void setPipelineState(PipelineState const* pso) { m_pipeline = pso; }
    void setUniformBindings(UniformBindingTable const* table) { m_uniformTable = table; }
    uint8_t* uniformData() { return m_uniformData; }
    uint32_t uniformDataSize() const { return m_uniformSize; }
    void setTexture(uint32_t index, Texture* texture, SamplerState const& sampler);
    void setTextureBindings(TextureBindingTable const* table) { m_textureTable = table; }
    void setScissor(uint16_t x, uint16_t y, uint16_t width, uint16_t height);
    void setViewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void setTarget(Framebuffer const* framebuffer) { m_target = framebuffer; }
    void setReplacementTexture(Framebuffer const* framebuffer) { m_replacement = framebuffer; }
    void setRange(uint32_t first, uint32_t count)
    {
        m_first = first;
        m_count = count;
    }

    // The description handed to the render state (GL's bottom-left origin
    // within the target of height targetHeight).
    void describe(RenderState::DrawDescription& d, uint32_t targetHeight) const;

private:
    DrawCommand() {}

    Buffer** m_vertexBuffers;
    uint32_t* m_strides;
    uint32_t* m_offsets;
    uint32_t m_vertexBufferCount;
    Buffer* m_indexBuffer;
    uint32_t m_indexType;
    PipelineState const* m_pipeline;
    uint8_t* m_uniformData;
    uint32_t m_uniformSize;
    UniformBindingTable const* m_uniformTable;
    RenderState::TextureSlot* m_textures;
    uint32_t m_textureCount;
    TextureBindingTable const* m_textureTable;
    uint16_t m_scissor[4];
    uint32_t m_viewport[4];
    Framebuffer const* m_target;
    Framebuffer const* m_replacement;
    uint32_t m_count;
    uint32_t m_first;
};

// Clears the target framebuffer of a view.
class ClearCommand : public Command
{
public:
    uint32_t mask = 0;
    Framebuffer const* framebuffer = nullptr;
    uint32_t stencil = 0;
    float color[4] = {0, 0, 0, 0};
    float depth = 1.0f;

    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
};

// Texture creation and update (setup queue).
class CreateTexture2DCommand : public Command
{
public:
    static CreateTexture2DCommand* create(Texture* texture, void const* const* levelData, uint32_t levelCount,
                                          Allocator& allocator);
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    bool keep(Allocator& persistent, Allocator& frame, Command*& kept) override;

private:
    Texture* m_texture;
    void const** m_levels;
    uint32_t m_levelCount;
};

class UpdateTexture2DCommand : public Command
{
public:
    static UpdateTexture2DCommand* create(Texture* texture, void const* const* levelData, void const* const* levelExtras,
                                          uint32_t levelCount, Allocator& allocator);
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    bool keep(Allocator& persistent, Allocator& frame, Command*& kept) override;

private:
    Texture* m_texture;
    void const** m_levels;
    void const** m_extras;
    uint32_t m_levelCount;
};

// Compiles the shaders of a program (once per shader) and links it.
class CreateProgramCommand : public Command
{
public:
    explicit CreateProgramCommand(ProgramResource* program) : m_program(program) {}
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    bool keep(Allocator& persistent, Allocator& frame, Command*& kept) override;

private:
    ProgramResource* m_program;
};

// Bound command: a function of the render context with an object and an
// argument; true gives status 0, false status 2.
class BoundCommand : public Command
{
public:
    typedef bool (*Function)(RenderContext& context, DataStore& store, void* object, void* argument);
    BoundCommand(Function f, void* object, void* argument)
        : m_function(f), m_object(object), m_argument(argument), m_failure(kCommandCritical), m_argumentBytes(0)
    {
    }
    void execute(CommandStatus& status, void* store, void* state, void* context, void* allocator) override;
    // The copy carries a copy of the argument's bytes when it is data.
    bool keep(Allocator& persistent, Allocator& frame, Command*& kept) override;

    // Allocates one from the buffer's allocator and queues it (setup or
    // teardown); false (nothing left allocated) when that fails.
    // failure: the status of a false answer. argumentBytes: the size of the
    // data the argument points to (0 when the argument is no data block),
    // copied when the command is kept for a later frame.
    static bool recordSetup(CommandBuffer& buffer, Function f, void* object, void* argument, char const* tag,
                            int line, CommandStatus failure = kCommandCritical, uint32_t argumentBytes = 0);
    static bool recordTeardown(CommandBuffer& buffer, Function f, void* object, void* argument, char const* tag,
                               int line);

private:
    Function m_function;
    void* m_object;
    void* m_argument;
    CommandStatus m_failure;
    uint32_t m_argumentBytes;
};

} // namespace gles20
} // namespace zorv

#endif
