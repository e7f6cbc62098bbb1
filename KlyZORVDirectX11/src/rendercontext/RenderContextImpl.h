#ifndef ZORV_D3D11_RENDER_CONTEXT_IMPL_H
#define ZORV_D3D11_RENDER_CONTEXT_IMPL_H

#include "rendercontext/D3d11Api.h"
#include "rendercontext/RenderContext.h"

namespace zorv {

class Allocator;

namespace d3d11 {

// The Direct3D 11 render context of one renderer: the device, its immediate
// context, the swap chain of the display's window and the default render
// target and depth-stencil views.
class RenderContextImpl : public RenderContext
{
public:
    // Null (with the failing step traced) when the device or the swap chain
    // cannot be made on the display's window.
    static RenderContextImpl* create(Allocator& allocator, KlyRendererDisplay* display);
    // The same over a given entry-point table.
    static RenderContextImpl* create(Allocator& allocator, KlyRendererDisplay* display, D3d11Api const& api);
    // Releases and frees a context made by create; null is ignored.
    static void destroy(Allocator& allocator, RenderContext* context);

    // The profile text ("vs_x_x" or "ps_x_x") for a feature level: shader
    // model 5.1, 5.0, 4.1 or 4.0, and the level-9 targets of model 4.0
    // below 10_0. False for an unknown level or a text of another form.
    static bool fillShaderProfile(D3D_FEATURE_LEVEL level, char* profile, unsigned size);

    explicit RenderContextImpl(D3d11Api const& api);
    ~RenderContextImpl() override;

    bool getCapabilities(Capabilities& out) override;
    bool init(KlyRendererDisplay* display) override;
    void release() override;
    void clearDepthStencil(ID3D11DepthStencilView* view, uint32_t clearFlags, float depth, uint8_t stencil) override;
    void clearRenderTarget(ID3D11RenderTargetView* view, float const color[4]) override;
    HRESULT present(uint32_t syncInterval, uint32_t flags) override;
    HRESULT getBackBuffer(ID3D11Texture2D** out) override;
    HRESULT createTexture2D(D3D11_TEXTURE2D_DESC const& desc, D3D11_SUBRESOURCE_DATA const* data,
                            ID3D11Texture2D** out) override;
    HRESULT updateTexture(ID3D11Texture2D* texture, D3D11_SUBRESOURCE_DATA const* data) override;
    void copyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
    void updateSubresource(ID3D11Resource* resource, uint32_t subresource, D3D11_BOX const* box, void const* data,
                           uint32_t rowPitch, uint32_t depthPitch) override;
    HRESULT map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP mapType, uint32_t mapFlags,
                D3D11_MAPPED_SUBRESOURCE* out) override;
    void unmap(ID3D11Resource* resource, uint32_t subresource) override;
    bool compileShader(char const* source, D3D_SHADER_MACRO const* defines, ShaderRecord& record,
                       ID3DBlob** errors) override;
    ID3D11VertexShader* compileVertexShader(char const* source, D3D_SHADER_MACRO const* defines, ID3DBlob** code,
                                            ID3DBlob** errors) override;
    ID3D11PixelShader* compilePixelShader(char const* source, D3D_SHADER_MACRO const* defines, ID3DBlob** code,
                                          ID3DBlob** errors) override;
    HRESULT createInputLayout(D3D11_INPUT_ELEMENT_DESC const* elements, uint32_t count, ID3DBlob* code,
                              ID3D11InputLayout** out) override;
    HRESULT createBlendState(D3D11_BLEND_DESC const& desc, ID3D11BlendState** out) override;
    HRESULT createDepthStencilState(D3D11_DEPTH_STENCIL_DESC const& desc, ID3D11DepthStencilState** out) override;
    HRESULT createRasterizerState(D3D11_RASTERIZER_DESC const& desc, ID3D11RasterizerState** out) override;
    HRESULT createShaderResourceView(ID3D11Resource* resource, D3D11_SHADER_RESOURCE_VIEW_DESC const* desc,
                                     ID3D11ShaderResourceView** out) override;
    HRESULT createRenderTargetView(ID3D11Resource* resource, D3D11_RENDER_TARGET_VIEW_DESC const* desc,
                                   ID3D11RenderTargetView** out) override;
    HRESULT createDepthStencilView(ID3D11Resource* resource, D3D11_DEPTH_STENCIL_VIEW_DESC const* desc,
                                   ID3D11DepthStencilView** out) override;
    HRESULT createSamplerState(D3D11_SAMPLER_DESC const& desc, ID3D11SamplerState** out) override;
    HRESULT reflectShader(ID3DBlob* code, ID3D11ShaderReflection** out) override;
    HRESULT getResourceBindingDesc(ID3D11ShaderReflection* reflection, uint32_t index,
                                   D3D11_SHADER_INPUT_BIND_DESC* out) override;
    HRESULT createBuffer(void const* data, uint32_t byteWidth, uint32_t bindFlags, uint32_t cpuAccessFlags,
                         D3D11_USAGE usage, ID3D11Buffer** out) override;
    HRESULT updateBuffer(void const* data, uint32_t size, ID3D11Buffer* buffer) override;
    void setIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, uint32_t offset) override;
    ID3D11RenderTargetView* getDefaultRenderTargetView() override { return m_renderTargetView; }
    ID3D11DepthStencilView* getDefaultDepthStencilView() override { return m_depthStencilView; }
    bool getViewport(D3D11_VIEWPORT& out) override;
    void releaseObject(IUnknown* object) override;
    void applyPipelineState(PipelineStateRecord const& state) override;
    void setVertexBuffers(ID3D11Buffer* const* buffers, uint32_t const* strides, uint32_t const* offsets,
                          uint32_t count) override;
    void setPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override;
    void setRenderTarget(ID3D11RenderTargetView* renderTarget, ID3D11DepthStencilView* depthStencil) override;
    void setViewport(D3D11_VIEWPORT const& viewport) override;
    void setScissorRect(D3D11_RECT const& rect) override;
    void drawInstanced(uint32_t verticesPerInstance, uint32_t instances, uint32_t firstVertex,
                       uint32_t firstInstance) override;
    void draw(uint32_t vertexCount, uint32_t firstVertex) override;
    void drawIndexed(uint32_t indexCount, uint32_t firstIndex, int32_t baseVertex) override;
    void setConstantBuffers(uint32_t stage, ID3D11Buffer* const* buffers, uint32_t firstSlot, uint32_t count) override;
    void setShaderResources(uint32_t stage, ID3D11ShaderResourceView* const* views, uint32_t firstSlot,
                            uint32_t count) override;
    void setSamplers(uint32_t stage, ID3D11SamplerState* const* samplers, uint32_t firstSlot, uint32_t count) override;
    // Whoever sets state on the immediate context directly: the render
    // context no longer trusts what it last bound.
    ID3D11DeviceContext* getDeviceContext() override
    {
        forgetBindings();
        return m_context;
    }

    ID3D11Device* getDevice() { return m_device; }
    IDXGISwapChain* getSwapChain() { return m_swapChain; }

private:
    // Forgets the render targets and pipeline objects last set, so that
    // the next calls set them again.
    void forgetBindings();
    bool createSwapChain(HWND window, IDXGIFactory1* factory);
    bool initDefaultRenderTarget();
    bool initDefaultDepthStencil();
    // Compiles with the profile text of the stage; the code blob stays with
    // the caller.
    bool compile(char const* source, D3D_SHADER_MACRO const* defines, char const* stageProfile, ID3DBlob** code,
                 ID3DBlob** errors);

    D3d11Api const& m_api;
    ID3D11DeviceContext* m_context;
    IDXGISwapChain* m_swapChain;
    ID3D11Device* m_device;
    ID3D11RenderTargetView* m_renderTargetView;
    ID3D11DepthStencilView* m_depthStencilView;
    // What setRenderTarget and applyPipelineState last set (each valid
    // after its first call since the last forgetBindings).
    bool m_boundValid;
    bool m_pipelineValid;
    ID3D11RenderTargetView* m_boundRenderTarget;
    ID3D11DepthStencilView* m_boundDepthStencil;
    PipelineStateRecord m_appliedState;
};

} // namespace d3d11
} // namespace zorv

#endif
