#ifndef ZORV_D3D11_WIDGET_DRAW_COMMANDS_H
#define ZORV_D3D11_WIDGET_DRAW_COMMANDS_H

#include <stdint.h>

#include <d3d11.h>

#include "commands/WidgetPipelines.h"
#include "commands/WidgetPrograms.h"
#include "datastore/PipelineStateObjectTable.h"
#include "datastore/ShaderResourceTable.h"
#include "datastore/StateTables.h"
#include "zorv/Command.h"
#include "zorv/Matrix.h"

namespace zorv {

struct TextureRecord;

namespace d3d11 {

class DataStore;
struct Buffer;
struct Framebuffer;
struct ShaderResourceTable;
struct ViewCache;

// What a pipeline entry resolves to when a command executes: the input
// layout, the two shaders of its program (none for a shader that did not
// compile) and the three state objects.
PipelineStateRecord resolvePipeline(PipelineStateEntry const* pipeline);

// The parts of a draw that come from its pass.
struct DrawPass
{
    Framebuffer* target;
    Buffer* viewBuffer;
    D3D11_VIEWPORT viewport;

    static DrawPass of(ViewCache const& view);
};

// The pipelines and resource table of one 2D program. init acquires the
// program, makes one pipeline per state set (stopping at the first
// failure), the table, and drops its own program reference: each pipeline
// holds one.
class WidgetPipelineSet
{
public:
    static constexpr uint32_t kMaxPipelines = 4;

    bool init(DataStore& store, CommandBuffer& commands, WidgetProgramId program, InputLayout layout,
              PipelineStates const* states, uint32_t count, ShaderResourceDescriptor const* resources,
              uint32_t resourceCount);
    void shutdown(DataStore& store, CommandBuffer& commands);

    PipelineStateEntry* pipeline(uint32_t slot) const { return slot < kMaxPipelines ? m_pipelines[slot] : nullptr; }
    ShaderResourceTable* table() const { return m_table; }
    // The 16-bit key of a pipeline for sort keys.
    uint16_t pipelineKey(uint32_t slot) const;

private:
    PipelineStateEntry* m_pipelines[kMaxPipelines] = {};
    ShaderResourceTable* m_table = nullptr;
};

// Instanced rectangle fills (unit quad) and borders (ten-vertex strip).
class RectangleDrawCommand : public Command
{
public:
    struct Fields
    {
        Buffer* shape;
        Buffer* instances;
        uint32_t instanceCount;
        uint32_t firstInstance;
        DrawPass pass;
        ShaderResourceTable* table;
        PipelineStateEntry* pipeline;
        int32_t scissor[4];
    };
    explicit RectangleDrawCommand(Fields const& f) : m_fields(f) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

    Fields const& fields() const { return m_fields; }

protected:
    virtual uint32_t shapeStride() const { return kUnitQuadStride; }
    virtual uint32_t instanceStride() const { return kRectangleInstanceStride; }
    virtual uint32_t shapeVertices() const { return 4; }

private:
    Fields m_fields;
};

class RectangleBorderDrawCommand : public RectangleDrawCommand
{
public:
    explicit RectangleBorderDrawCommand(Fields const& f) : RectangleDrawCommand(f) {}

protected:
    uint32_t shapeStride() const override { return kBorderStripStride; }
    uint32_t instanceStride() const override { return kBorderInstanceStride; }
    uint32_t shapeVertices() const override { return kBorderStripVertices; }
};

// The fill and border factories: four variants each (bit 0 blends, bit 1
// scissors), made in the order 0, 2, 1, 3.
class RectangleDrawCommandFactory
{
public:
    bool init(DataStore& store, CommandBuffer& commands);
    void shutdown(DataStore& store, CommandBuffer& commands);
    // Instances [first, end) of the instance buffer in the pass; none when
    // the command cannot be allocated.
    RectangleDrawCommand* create(CommandBuffer& commands, uint32_t variant, Buffer* instances, ViewCache const& pass,
                                 uint32_t first, uint32_t end, int32_t const scissor[4]) const;
    uint16_t pipelineKey(uint32_t variant) const { return m_pipelines.pipelineKey(variant); }
    Buffer* shape() const { return m_shape; }

protected:
    bool initWith(DataStore& store, CommandBuffer& commands, WidgetProgramId program, InputLayout layout,
                  float const* vertices, uint32_t bytes);

    WidgetPipelineSet m_pipelines;
    Buffer* m_shape = nullptr;
};

class RectangleBorderDrawCommandFactory : public RectangleDrawCommandFactory
{
public:
    bool init(DataStore& store, CommandBuffer& commands);
    RectangleDrawCommand* create(CommandBuffer& commands, uint32_t variant, Buffer* instances, ViewCache const& pass,
                                 uint32_t first, uint32_t end, int32_t const scissor[4]) const;
};

// A label's glyphs of one atlas.
class LabelDrawCommand : public Command
{
public:
    struct Fields
    {
        Buffer* vertices;
        Buffer* labelParams;
        Buffer* glyphColor;
        TextureRecord* texture;
        SamplerStateTable::Entry* sampler;
        float object2World[16];
        float color[4];
        uint32_t vertexCount;
        uint32_t firstVertex;
        DrawPass pass;
        PipelineStateEntry* pipeline;
        ShaderResourceTable* table;
        int32_t scissor[4];
    };
    explicit LabelDrawCommand(Fields const& f) : m_fields(f) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

private:
    Fields m_fields;
};

class LabelRendererDrawCommandFactory
{
public:
    bool init(DataStore& store, CommandBuffer& commands);
    void shutdown(DataStore& store, CommandBuffer& commands);
    // object2World as the render core computes it (column-major); the
    // command holds it transposed.
    LabelDrawCommand* create(CommandBuffer& commands, bool scissor, Buffer* vertices, TextureRecord* texture,
                             ViewCache const& pass, int32_t const scissorRect[4], Matrix4 const& object2World,
                             Color4 const& color, uint32_t vertexCount, uint32_t firstVertex) const;
    uint16_t pipelineKey(bool scissor) const { return m_pipelines.pipelineKey(scissor ? 1 : 0); }

private:
    WidgetPipelineSet m_pipelines;
    SamplerStateTable::Entry* m_sampler = nullptr;
    Buffer* m_labelParams = nullptr;
    Buffer* m_glyphColor = nullptr;
};

// The 96 bytes of cbImageParams.
struct ImageParameters
{
    float object2World[16];
    float texScaleOffset[4];
    float coloration[4];
};
static_assert(sizeof(ImageParameters) == 96, "cbImageParams layout");

// An image drawn on the unit image quad or through a nine-patch grid.
class ImageDrawCommandBase : public Command
{
public:
    struct Fields
    {
        TextureRecord* texture;
        SamplerStateTable::Entry* sampler;
        Buffer* params;
        ImageParameters block;
        DrawPass pass;
        PipelineStateEntry* pipeline;
        ShaderResourceTable* table;
        int32_t scissor[4];
        Buffer* vertices;
        Buffer* indices;
        uint32_t indexCount;
    };
    explicit ImageDrawCommandBase(Fields const& f) : m_fields(f) {}

protected:
    // Everything but the vertex input and the draw.
    void setUpCommand(RenderContext& context);
    Fields m_fields;
};

class ImageDrawCommand : public ImageDrawCommandBase
{
public:
    explicit ImageDrawCommand(Fields const& f) : ImageDrawCommandBase(f) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
};

class NinePatchDrawCommand : public ImageDrawCommandBase
{
public:
    explicit NinePatchDrawCommand(Fields const& f) : ImageDrawCommandBase(f) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
};

class ImageDrawCommandFactory
{
public:
    bool init(DataStore& store, CommandBuffer& commands);
    void shutdown(DataStore& store, CommandBuffer& commands);
    ImageDrawCommandBase* createImage(CommandBuffer& commands, uint32_t variant, Buffer* params,
                                      TextureRecord* texture, ViewCache const& pass, ImageParameters const& block,
                                      int32_t const scissor[4]) const;
    ImageDrawCommandBase* createNinePatch(CommandBuffer& commands, uint32_t variant, Buffer* vertices,
                                          Buffer* indices, uint32_t indexCount, Buffer* params,
                                          TextureRecord* texture, ViewCache const& pass, ImageParameters const& block,
                                          int32_t const scissor[4]) const;
    uint16_t pipelineKey(uint32_t variant) const { return m_pipelines.pipelineKey(variant); }

private:
    WidgetPipelineSet m_pipelines;
    Buffer* m_quad = nullptr;
    SamplerStateTable::Entry* m_imageSampler = nullptr;
    SamplerStateTable::Entry* m_ninePatchSampler = nullptr;
};

// What the overlay renderer hands its factory each frame.
struct OverlayDrawRecord
{
    Buffer* viewBuffer;
    Buffer* textColorBuffer;
    Buffer* backColorBuffer;
    Buffer* textVertices;
    uint32_t textVertexCount;
    Buffer* backVertices;
    TextureRecord* glyphTexture;
    Framebuffer* target;
    D3D11_VIEWPORT viewport;
    float textColor[4];
    float backColor[4];
};

// The statistics text over a translucent background. Status 1 when a part
// was not drawn.
class OverlayDrawCommand : public Command
{
public:
    struct Fields
    {
        OverlayDrawRecord record;
        SamplerStateTable::Entry* sampler;
        PipelineStateEntry* textPipeline;
        PipelineStateEntry* backPipeline;
        ShaderResourceTable* textTable;
        ShaderResourceTable* backTable;
    };
    explicit OverlayDrawCommand(Fields const& f) : m_fields(f) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

private:
    Fields m_fields;
};

class OverlayRendererDrawCommandFactory
{
public:
    bool init(DataStore& store, CommandBuffer& commands);
    void shutdown(DataStore& store, CommandBuffer& commands);
    OverlayDrawCommand* create(CommandBuffer& commands, OverlayDrawRecord const& record) const;

private:
    WidgetPipelineSet m_text;
    WidgetPipelineSet m_back;
    SamplerStateTable::Entry* m_sampler = nullptr;
};

// Clears a pass's render target and, by its flags, depth and stencil.
class ClearViewCommand : public Command
{
public:
    ClearViewCommand(Framebuffer* target, uint32_t flags, float const color[4], float depth, uint8_t stencil);
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;

private:
    Framebuffer* m_target;
    uint32_t m_flags;
    float m_color[4];
    float m_depth;
    uint8_t m_stencil;
};

} // namespace d3d11
} // namespace zorv

#endif
