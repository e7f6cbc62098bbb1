/*
 * Declares the operations through which a renderer reaches its Direct3D 11 device, together with
 * the plain records those calls exchange. A caller runs init first, creates buffers, textures,
 * views, states and shaders, then binds them, draws and presents. ShaderRecord carries a stage
 * into compileShader and brings the shader and its code back; that code is what createInputLayout
 * and reflectShader read later. PipelineStateRecord bundles the bindings that applyPipelineState
 * sets in one step.
 */
#ifndef ZORV_D3D11_RENDER_CONTEXT_H
#define ZORV_D3D11_RENDER_CONTEXT_H

#include <stdint.h>

#include <d3d11.h>
#include <d3d11shader.h>
#include <d3dcommon.h>

// A forward declaration is enough here, as init only takes a pointer.
class KlyRendererDisplay;

namespace zorv {
namespace d3d11 {

// Shader stages of the render context's stage arguments.
enum ShaderStage : uint32_t
{
    // Stages are whole values and not bits to combine: 1 | 2 = 3 names neither stage, so binding
    // for both takes two calls.
    kVertexShaderStage = 1,
    kPixelShaderStage = 2
};

// A compiled shader: stage, the shader object (ID3D11VertexShader or
// ID3D11PixelShader) and its code.
struct ShaderRecord
{
    // Set by the caller before compileShader, which reads it to pick the profile and the kind of
    // shader to create.
    uint32_t stage;
    // Held as the common base of both shader interfaces; stage tells which of the two to cast it
    // to.
    ID3D11DeviceChild* shader;
    // Stays useful after the shader object exists, since input layouts are matched against the
    // vertex shader's code.
    ID3DBlob* code;
};

// The state that applyPipelineState sets on the immediate context.
struct PipelineStateRecord
{
    // The implementation compares whole records with memcmp. The fields are ordered so that no
    // padding lies between them; a new field that opens a gap would bring undefined bytes into
    // that comparison.
    ID3D11InputLayout* inputLayout;
    ID3D11VertexShader* vertexShader;
    ID3D11PixelShader* pixelShader;
    ID3D11RasterizerState* rasterizerState;
    ID3D11DepthStencilState* depthStencilState;
    ID3D11BlendState* blendState;
    // The stencil reference is set together with depthStencilState, and the blend factor and
    // sample mask together with blendState.
    uint32_t stencilRef;
    float blendFactor[4];
    uint32_t sampleMask;
};

// What the device offers the render core.
struct Capabilities
{
    // Bit 0: 32-bit indices, bit 1: 24-bit depth, bit 2: 32-bit depth.
    uint32_t flags;
    uint32_t depthRange;
    uint32_t vertexInputs;
};

// These masks are the bits of Capabilities::flags; all three together give 1 + 2 + 4 = 7.
static constexpr uint32_t kCapability32BitIndices = 1u << 0;
static constexpr uint32_t kCapability24BitDepth = 1u << 1;
static constexpr uint32_t kCapability32BitDepth = 1u << 2;

// The device of one renderer: every Direct3D 11, DXGI and compiler call of
// the back-end goes through these operations (in table order). Results are
// the HRESULTs of the calls they make; stage 1 is the vertex and 2 the pixel
// shader stage, any other stage does nothing.
class RenderContext
{
public:
    // Virtual because destroy ends an implementation through a pointer to this interface.
    virtual ~RenderContext() {}
    virtual bool getCapabilities(Capabilities& out) = 0;
    // False means that the device or one of its default targets could not be set up; the drawing
    // and creating calls need a successful init.
    virtual bool init(KlyRendererDisplay* display) = 0;
    virtual void release() = 0;
    virtual void clearDepthStencil(ID3D11DepthStencilView* view, uint32_t clearFlags, float depth,
                                   uint8_t stencil) = 0;
    virtual void clearRenderTarget(ID3D11RenderTargetView* view, float const color[4]) = 0;
    virtual HRESULT present(uint32_t syncInterval, uint32_t flags) = 0;
    // On success the caller gets a reference of its own and has to release it.
    virtual HRESULT getBackBuffer(ID3D11Texture2D** out) = 0;
    virtual HRESULT createTexture2D(D3D11_TEXTURE2D_DESC const& desc, D3D11_SUBRESOURCE_DATA const* data,
                                    ID3D11Texture2D** out) = 0;
    // Expects one data entry per subresource, ordered by array slice and then by mip level.
    virtual HRESULT updateTexture(ID3D11Texture2D* texture, D3D11_SUBRESOURCE_DATA const* data) = 0;
    virtual void copyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;
    virtual void updateSubresource(ID3D11Resource* resource, uint32_t subresource, D3D11_BOX const* box,
                                   void const* data, uint32_t rowPitch, uint32_t depthPitch) = 0;
    // A successful map has to be followed by unmap of the same subresource before the GPU uses it.
    virtual HRESULT map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP mapType, uint32_t mapFlags,
                        D3D11_MAPPED_SUBRESOURCE* out) = 0;
    virtual void unmap(ID3D11Resource* resource, uint32_t subresource) = 0;
    // Returns true only when both the compiled code and the shader object exist.
    virtual bool compileShader(char const* source, D3D_SHADER_MACRO const* defines, ShaderRecord& record,
                               ID3DBlob** errors) = 0;
    // A null code pointer means that the caller does not want the compiled code; otherwise the
    // blob is the caller's to release.
    virtual ID3D11VertexShader* compileVertexShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                    ID3DBlob** code, ID3DBlob** errors) = 0;
    virtual ID3D11PixelShader* compilePixelShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                  ID3DBlob** code, ID3DBlob** errors) = 0;
    virtual HRESULT createInputLayout(D3D11_INPUT_ELEMENT_DESC const* elements, uint32_t count, ID3DBlob* code,
                                      ID3D11InputLayout** out) = 0;
    virtual HRESULT createBlendState(D3D11_BLEND_DESC const& desc, ID3D11BlendState** out) = 0;
    virtual HRESULT createDepthStencilState(D3D11_DEPTH_STENCIL_DESC const& desc, ID3D11DepthStencilState** out) = 0;
    virtual HRESULT createRasterizerState(D3D11_RASTERIZER_DESC const& desc, ID3D11RasterizerState** out) = 0;
    virtual HRESULT createShaderResourceView(ID3D11Resource* resource, D3D11_SHADER_RESOURCE_VIEW_DESC const* desc,
                                             ID3D11ShaderResourceView** out) = 0;
    virtual HRESULT createRenderTargetView(ID3D11Resource* resource, D3D11_RENDER_TARGET_VIEW_DESC const* desc,
                                           ID3D11RenderTargetView** out) = 0;
    virtual HRESULT createDepthStencilView(ID3D11Resource* resource, D3D11_DEPTH_STENCIL_VIEW_DESC const* desc,
                                           ID3D11DepthStencilView** out) = 0;
    virtual HRESULT createSamplerState(D3D11_SAMPLER_DESC const& desc, ID3D11SamplerState** out) = 0;
    virtual HRESULT reflectShader(ID3DBlob* code, ID3D11ShaderReflection** out) = 0;
    virtual HRESULT getResourceBindingDesc(ID3D11ShaderReflection* reflection, uint32_t index,
                                           D3D11_SHADER_INPUT_BIND_DESC* out) = 0;
    virtual HRESULT createBuffer(void const* data, uint32_t byteWidth, uint32_t bindFlags, uint32_t cpuAccessFlags,
                                 D3D11_USAGE usage, ID3D11Buffer** out) = 0;
    // Rejects a size above the buffer's width with E_INVALIDARG; constant buffers also reject a
    // smaller one.
    virtual HRESULT updateBuffer(void const* data, uint32_t size, ID3D11Buffer* buffer) = 0;
    virtual void setIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, uint32_t offset) = 0;
    virtual ID3D11RenderTargetView* getDefaultRenderTargetView() = 0;
    virtual ID3D11DepthStencilView* getDefaultDepthStencilView() = 0;
    virtual bool getViewport(D3D11_VIEWPORT& out) = 0;
    virtual void releaseObject(IUnknown* object) = 0;
    virtual void applyPipelineState(PipelineStateRecord const& state) = 0;
    virtual void setVertexBuffers(ID3D11Buffer* const* buffers, uint32_t const* strides, uint32_t const* offsets,
                                  uint32_t count) = 0;
    virtual void setPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
    // Null is a valid argument for either view and binds nothing in its place.
    virtual void setRenderTarget(ID3D11RenderTargetView* renderTarget, ID3D11DepthStencilView* depthStencil) = 0;
    virtual void setViewport(D3D11_VIEWPORT const& viewport) = 0;
    virtual void setScissorRect(D3D11_RECT const& rect) = 0;
    virtual void drawInstanced(uint32_t verticesPerInstance, uint32_t instances, uint32_t firstVertex,
                               uint32_t firstInstance) = 0;
    virtual void draw(uint32_t vertexCount, uint32_t firstVertex) = 0;
    virtual void drawIndexed(uint32_t indexCount, uint32_t firstIndex, int32_t baseVertex) = 0;
    virtual void setConstantBuffers(uint32_t stage, ID3D11Buffer* const* buffers, uint32_t firstSlot,
                                    uint32_t count) = 0;
    virtual void setShaderResources(uint32_t stage, ID3D11ShaderResourceView* const* views, uint32_t firstSlot,
                                    uint32_t count) = 0;
    virtual void setSamplers(uint32_t stage, ID3D11SamplerState* const* samplers, uint32_t firstSlot,
                             uint32_t count) = 0;
    // State set directly on this context goes unnoticed by the bindings that an implementation
    // remembers to skip repeated calls.
    virtual ID3D11DeviceContext* getDeviceContext() = 0;
};

} // namespace d3d11
} // namespace zorv

#endif
