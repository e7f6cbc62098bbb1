#ifndef ZORV_D3D_RECORDING_RENDER_CONTEXT_H
#define ZORV_D3D_RECORDING_RENDER_CONTEXT_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rendercontext/RenderContext.h"

namespace zorvd3dtest {

// A render context without a device: every call is logged as
// "name(arg, ...)", objects are answered with fresh stand-ins named "#<n>"
// in the log, and results can be scripted per operation. A stand-in counts
// its references (AddRef, Release); blobs hold bytes (compiled code: the
// source), views answer their description and resource. Other stand-ins
// offer nothing beyond IUnknown.
class RecordingRenderContext : public zorv::d3d11::RenderContext
{
public:
    RecordingRenderContext();
    ~RecordingRenderContext() override;

    std::vector<std::string> log;
    zorv::d3d11::Capabilities capabilities = {0, 65534, 32};
    D3D11_VIEWPORT viewport = {0.0f, 0.0f, 800.0f, 480.0f, 0.0f, 1.0f};
    bool viewportAvailable = true;
    // The messages a failing compile leaves.
    std::string compileErrors = "error X3004: undeclared identifier";

    // The next calls of the operation answer these results in order (then
    // S_OK again); a failing creation gives no object. Compiling takes any
    // failure as "does not compile".
    void script(std::string const& operation, std::vector<HRESULT> results);
    // Drops what is still scripted for an operation.
    void unscript(std::string const& operation) { m_script.erase(operation); }
    // Every state description that reached a create call, whole.
    std::vector<D3D11_BLEND_DESC> blendDescs;
    std::vector<D3D11_DEPTH_STENCIL_DESC> depthStencilDescs;
    std::vector<D3D11_RASTERIZER_DESC> rasterizerDescs;
    std::vector<D3D11_SAMPLER_DESC> samplerDescs;

    size_t count(std::string const& prefix) const;
    std::vector<std::string> calls(std::string const& prefix) const;
    // Stand-ins not released yet.
    size_t liveObjects() const;
    // The log name of an object ("#3"), "null" for none.
    std::string nameOf(void const* object) const;

    bool getCapabilities(zorv::d3d11::Capabilities& out) override;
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
    bool compileShader(char const* source, D3D_SHADER_MACRO const* defines, zorv::d3d11::ShaderRecord& record,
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
    ID3D11RenderTargetView* getDefaultRenderTargetView() override;
    ID3D11DepthStencilView* getDefaultDepthStencilView() override;
    bool getViewport(D3D11_VIEWPORT& out) override;
    void releaseObject(IUnknown* object) override;
    void applyPipelineState(zorv::d3d11::PipelineStateRecord const& state) override;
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
    // Logged; there is no immediate context (null), so what would be called on
    // it (generating a mip chain) is left out.
    ID3D11DeviceContext* getDeviceContext() override
    {
        log.push_back("getDeviceContext()");
        return nullptr;
    }

    // Reflection answers: the bindings reflectShader's stand-in reports for
    // a code blob compiled from a source containing `marker`, by index.
    struct Binding
    {
        std::string name;
        D3D_SHADER_INPUT_TYPE type;
        uint32_t bindPoint;
    };
    std::vector<std::pair<std::string, std::vector<Binding>>> reflections;

    // A stand-in's bookkeeping (defined in the source).
    class Stand;

    // Runs inside every present, before its scripted result (tests reach the
    // frame being executed there).
    std::function<void()> onPresent;

    // What map answers: a successful map points at these bytes.
    std::vector<uint8_t> mapped;
    uint32_t mappedRowPitch = 0;

private:
    HRESULT next(std::string const& operation);
    template <typename T>
    HRESULT answer(std::string const& operation, std::string const& call, T** out);
    template <typename Shader>
    Shader* compile(std::string const& operation, char const* source, D3D_SHADER_MACRO const* defines,
                    ID3DBlob** code, ID3DBlob** errors);
    template <typename T, typename Make>
    HRESULT answerWith(std::string const& operation, std::string const& call, T** out, Make make);
    std::string list(void const* const* objects, uint32_t count) const;

    std::map<std::string, std::vector<HRESULT>> m_script;
    Stand* find(void const* object) const;
    template <typename T>
    T* adopt(Stand* stand);
    template <typename ViewType, typename Interface, typename Desc>
    HRESULT makeView(std::string const& operation, ID3D11Resource* resource, Desc const* desc, Interface** out);

    std::vector<std::unique_ptr<Stand>> m_objects;
    Stand* m_defaultRenderTarget;
    Stand* m_defaultDepthStencil;
};

} // namespace zorvd3dtest

#endif
