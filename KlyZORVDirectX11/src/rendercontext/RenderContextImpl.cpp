/*
 * Carries out the render operations on one Direct3D 11 device, its immediate context and a swap
 * chain for the display's window. create places the object in allocator memory and runs init,
 * which builds the device, swap chain, colour view and depth view in that order, as later steps
 * use earlier results. Most operations then forward to the device or the immediate context and
 * rely on a successful init. setRenderTarget and applyPipelineState remember what they last bound
 * and skip repeats, until present or release drops that memory. Shader source goes through
 * compile, which derives the profile from the device's feature level.
 */
#include "rendercontext/RenderContextImpl.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "KlyRendererDisplay.h"
#include "zorv/Allocator.h"

namespace zorv {
namespace d3d11 {

namespace {

char const kAllocTag[] = "rendercontext/RenderContextImpl";

// Takes the pointer by reference so that it is null afterwards; a second call on the same member
// then does nothing instead of releasing twice.
template <typename T>
void releaseAndClear(T*& object)
{
    if (object != nullptr)
    {
        object->Release();
        object = nullptr;
    }
}

// For failures that end init. The missing output, which does not end it, is traced as a warning
// directly.
void traceInit(char const* text)
{
    traceText(KLY_ZORV_Init, kly::tracing::TraceLevelError, text);
}

} // namespace

RenderContextImpl* RenderContextImpl::create(Allocator& allocator, KlyRendererDisplay* display)
{
    return create(allocator, display, systemD3d11Api());
}

// Returns a fully initialised context or null, never a half-built one. Whoever receives it must
// end it with destroy and the same allocator, because the object lives in memory that plain delete
// does not know.
RenderContextImpl* RenderContextImpl::create(Allocator& allocator, KlyRendererDisplay* display, D3d11Api const& api)
{
    void* memory = allocator.allocate(sizeof(RenderContextImpl), kAllocTag, __LINE__);
    if (memory == nullptr)
        return nullptr;
    RenderContextImpl* context = new (memory) RenderContextImpl(api);
    if (!context->init(display))
    {
        // init may have stopped after creating the device or the swap chain. The destructor calls
        // release once more, which finds only null pointers by then.
        context->release();
        context->~RenderContextImpl();
        allocator.free(memory);
        return nullptr;
    }
    return context;
}

// Undoes create: the virtual destructor releases the Direct3D objects first, and only then does
// the memory go back. Null is accepted and ignored.
void RenderContextImpl::destroy(Allocator& allocator, RenderContext* context)
{
    if (context == nullptr)
        return;
    context->~RenderContext();
    allocator.free(context);
}

// Turns a template such as "vs_x_x" into the target of the feature level, in place. Level 10_1
// gives "vs_4_1", and level 9_3 gives "vs_4_0_level_9_3". All checks come before the first write,
// so a false result leaves the template as it was.
bool RenderContextImpl::fillShaderProfile(D3D_FEATURE_LEVEL level, char* profile, unsigned size)
{
    // The size test has to come first: six characters and the terminator need 7 bytes, and the
    // indexed reads rely on that length.
    if (profile == nullptr || size < 7 || strlen(profile) != 6 || profile[2] != '_' || profile[3] != 'x' ||
        profile[4] != '_' || profile[5] != 'x')
        return false;
    char major = 0;
    char minor = 0;
    char const* level9 = nullptr;
    switch (level)
    {
    case D3D_FEATURE_LEVEL_11_1: major = '5'; minor = '1'; break;
    case D3D_FEATURE_LEVEL_11_0: major = '5'; minor = '0'; break;
    case D3D_FEATURE_LEVEL_10_1: major = '4'; minor = '1'; break;
    case D3D_FEATURE_LEVEL_10_0: major = '4'; minor = '0'; break;
    // Level-9 devices take the model 4.0 targets of their level; 9_2 has
    // none of its own and uses 9_1's.
    case D3D_FEATURE_LEVEL_9_3: major = '4'; minor = '0'; level9 = "_level_9_3"; break;
    case D3D_FEATURE_LEVEL_9_2:
    case D3D_FEATURE_LEVEL_9_1: major = '4'; minor = '0'; level9 = "_level_9_1"; break;
    default: return false;
    }
    // The suffix has 10 characters, so a level-9 target needs 7 + 10 = 17 bytes; the 24 bytes that
    // compile provides are enough.
    if (level9 != nullptr && size < 7 + strlen(level9))
        return false;
    profile[3] = major;
    profile[5] = minor;
    // The suffix overwrites the old terminator at index 6 and brings its own, hence the + 1.
    if (level9 != nullptr)
        memcpy(profile + 6, level9, strlen(level9) + 1);
    return true;
}

// Every COM pointer starts as null, so that release works no matter at which step init stopped.
RenderContextImpl::RenderContextImpl(D3d11Api const& api)
    : m_api(api), m_context(nullptr), m_swapChain(nullptr), m_device(nullptr), m_renderTargetView(nullptr),
      m_depthStencilView(nullptr)
{
    forgetBindings();
}

// Makes the next setRenderTarget and applyPipelineState reach the context whatever they are given.
// The two flags do this, not the nulls: a request with all-null objects would equal the cleared
// values and be skipped if the flags were not tested.
void RenderContextImpl::forgetBindings()
{
    m_boundValid = false;
    m_pipelineValid = false;
    m_boundRenderTarget = nullptr;
    m_boundDepthStencil = nullptr;
    memset(&m_appliedState, 0, sizeof(m_appliedState));
}

RenderContextImpl::~RenderContextImpl()
{
    release();
}

// Reports fixed values and asks no device, so it does not depend on init. The flags are added to
// those already in out, so the caller has to start from a cleared record.
bool RenderContextImpl::getCapabilities(Capabilities& out)
{
    out.flags |= kCapability32BitIndices | kCapability24BitDepth | kCapability32BitDepth;
    out.depthRange = 65534;
    out.vertexInputs = 32;
    return true;
}

// Builds everything the context needs, or returns false with whatever was created so far still in
// the members; create then calls release. Factory, adapter and output are needed only in here and
// are let go on both paths.
bool RenderContextImpl::init(KlyRendererDisplay* display)
{
    HWND window = nullptr;
    // A missing display or window property does not end init here. The null window is turned down
    // later by createSwapChain, after the device has been created.
    if (display == nullptr || !display->getProperty(0, &window, sizeof(window)))
        window = nullptr;

    IDXGIFactory1* factory = nullptr;
    IDXGIAdapter1* adapter = nullptr;
    IDXGIOutput* output = nullptr;
    bool ok = false;
    // A loop that runs once: each break jumps to the shared clean-up below with ok still false.
    do
    {
        if (FAILED(m_api.createDxgiFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) ||
            factory == nullptr)
        {
            factory = nullptr;
            traceInit("Error creating DXGI factory");
            break;
        }
        if (FAILED(factory->EnumAdapters1(0, &adapter)) || adapter == nullptr)
        {
            adapter = nullptr;
            traceInit("Error getting EnumAdapters1");
            break;
        }
        // The output is not used further: an adapter without one (a
        // head-less machine) still renders into the window.
        if (FAILED(adapter->EnumOutputs(0, &output)))
        {
            output = nullptr;
            traceText(KLY_ZORV_Init, kly::tracing::TraceLevelWarning, "Error getting EnumOutputs");
        }
        // The order is the order of preference: the device gets the first level in the list that
        // the adapter supports. compile reads that level back from the device.
        static D3D_FEATURE_LEVEL const levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                   D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                   D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
        D3D_FEATURE_LEVEL obtained;
        // With an explicit adapter the driver type has to be UNKNOWN; Direct3D rejects any other
        // type in that combination. The 6 is the length of levels and has to change with it.
        if (FAILED(m_api.createDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, 6, D3D11_SDK_VERSION,
                                      &m_device, &obtained, &m_context)) ||
            m_device == nullptr || m_context == nullptr)
        {
            traceInit("Error creating DX11 device");
            break;
        }
        // The views made next take their size and format from this chain's back buffer, so the
        // swap chain has to exist before them.
        if (!createSwapChain(window, factory))
        {
            traceInit("Error creating swap chain");
            break;
        }
        if (!initDefaultRenderTarget())
            break;
        if (!initDefaultDepthStencil())
            break;
        ok = true;
    } while (false);
    // Null pointers are skipped, so this works after a break at any step. Giving up these
    // references does not end the device or the swap chain, which hold what they need themselves.
    releaseAndClear(output);
    releaseAndClear(adapter);
    releaseAndClear(factory);
    return ok;
}

// Creates a windowed swap chain with one back buffer as large as the window's client area. It
// needs m_device, and on failure leaves m_swapChain null, which getBackBuffer tests for.
bool RenderContextImpl::createSwapChain(HWND window, IDXGIFactory1* factory)
{
    RECT rect = {0, 0, 0, 0};
    if (window == nullptr || !GetClientRect(window, &rect))
        return false;
    DXGI_SWAP_CHAIN_DESC desc;
    memset(&desc, 0, sizeof(desc));
    // For a client area from (0, 0) to (1280, 720) this gives a width of 1280 and a height of 720.
    desc.BufferDesc.Width = static_cast<UINT>(rect.right - rect.left);
    desc.BufferDesc.Height = static_cast<UINT>(rect.bottom - rect.top);
    desc.BufferDesc.RefreshRate.Numerator = 0;
    desc.BufferDesc.RefreshRate.Denominator = 1;
    // initDefaultRenderTarget reads this format back from the chain, so a change here carries over
    // to the view.
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.BufferDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
    desc.BufferDesc.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
    // One sample means no multisampling. The depth texture copies this setting from the back
    // buffer, as colour and depth targets bound together must agree on it.
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT | DXGI_USAGE_BACK_BUFFER;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    desc.Flags = 0;
    if (FAILED(factory->CreateSwapChain(m_device, &desc, &m_swapChain)) || m_swapChain == nullptr)
    {
        m_swapChain = nullptr;
        return false;
    }
    return true;
}

// Wraps the back buffer in the view that serves as the default colour target. The format comes
// from the swap chain's own description, so the two cannot drift apart.
bool RenderContextImpl::initDefaultRenderTarget()
{
    ID3D11Texture2D* backBuffer = nullptr;
    if (FAILED(getBackBuffer(&backBuffer)) || backBuffer == nullptr)
    {
        traceInit("[RenderContextImpl::initDefaultRenderTarget] Could not get a texture buffer from the swap chain");
        return false;
    }
    DXGI_SWAP_CHAIN_DESC chain;
    memset(&chain, 0, sizeof(chain));
    m_swapChain->GetDesc(&chain);
    D3D11_RENDER_TARGET_VIEW_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.Format = chain.BufferDesc.Format;
    desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    desc.Texture2D.MipSlice = 0;
    bool ok = true;
    if (FAILED(m_device->CreateRenderTargetView(backBuffer, &desc, &m_renderTargetView)) ||
        m_renderTargetView == nullptr)
    {
        m_renderTargetView = nullptr;
        traceInit("[RenderContextImpl::initDefaultRenderTarget] Could not create a render target view");
        ok = false;
    }
    // Drops only the reference that getBackBuffer added; the view keeps the texture alive through
    // its own.
    backBuffer->Release();
    return ok;
}

// Creates a depth and stencil texture that matches the back buffer, and the view on it.
bool RenderContextImpl::initDefaultDepthStencil()
{
    ID3D11Texture2D* backBuffer = nullptr;
    if (FAILED(getBackBuffer(&backBuffer)) || backBuffer == nullptr)
    {
        traceInit("[RenderContextImpl::initDefaultDepthStencil] Could not get a texture buffer from the swap chain");
        return false;
    }
    D3D11_TEXTURE2D_DESC desc;
    // Starting from the back buffer's description takes over width, height, array size and sample
    // count, which have to match the colour target. The lines below replace only what differs for
    // depth.
    backBuffer->GetDesc(&desc);
    desc.MipLevels = 1;
    // 24 bits of depth and 8 bits of stencil share one texture; the view below has to name the
    // same format.
    desc.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_DEPTH_STENCIL;
    ID3D11Texture2D* depth = nullptr;
    bool ok = true;
    if (FAILED(m_device->CreateTexture2D(&desc, nullptr, &depth)) || depth == nullptr)
    {
        depth = nullptr;
        traceInit("[RenderContextImpl::initDefaultDepthStencil]  Could not create the depth stencil texture\n");
        ok = false;
    }
    else
    {
        D3D11_DEPTH_STENCIL_VIEW_DESC view;
        memset(&view, 0, sizeof(view));
        view.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
        view.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
        view.Flags = 0;
        view.Texture2D.MipSlice = 0;
        if (FAILED(m_device->CreateDepthStencilView(depth, &view, &m_depthStencilView)) ||
            m_depthStencilView == nullptr)
        {
            m_depthStencilView = nullptr;
            traceInit("[RenderContextImpl::initDefaultDepthStencil]  Could not create the depth stencil view\n");
            ok = false;
        }
    }
    // On success the view holds its own reference on the texture, so the local one is given up on
    // either path.
    releaseAndClear(depth);
    backBuffer->Release();
    return ok;
}

// Can be called repeatedly and after a partial init, because every pointer is tested and set to
// null. The remembered bindings go first, since they are plain addresses that mean nothing once
// the objects are gone.
void RenderContextImpl::release()
{
    forgetBindings();
    releaseAndClear(m_context);
    releaseAndClear(m_swapChain);
    // The views may follow the device: a device child holds a reference on its device, which
    // therefore lives until the last of them is released.
    releaseAndClear(m_device);
    releaseAndClear(m_renderTargetView);
    releaseAndClear(m_depthStencilView);
}

void RenderContextImpl::clearDepthStencil(ID3D11DepthStencilView* view, uint32_t clearFlags, float depth,
                                          uint8_t stencil)
{
    m_context->ClearDepthStencilView(view, clearFlags, depth, stencil);
}

// Fills the whole view; viewport and scissor rectangle do not limit a clear.
void RenderContextImpl::clearRenderTarget(ID3D11RenderTargetView* view, float const color[4])
{
    m_context->ClearRenderTargetView(view, color);
}

// Ends the frame. Forgetting the bindings makes the first setRenderTarget and applyPipelineState
// of the next frame set everything anew, even if they ask for the same objects.
HRESULT RenderContextImpl::present(uint32_t syncInterval, uint32_t flags)
{
    forgetBindings();
    return m_swapChain->Present(syncInterval, flags);
}

// Fails with E_FAIL while there is no swap chain, before init or after release. GetBuffer adds a
// reference, which every caller in this class releases again.
HRESULT RenderContextImpl::getBackBuffer(ID3D11Texture2D** out)
{
    if (m_swapChain == nullptr)
        return E_FAIL;
    return m_swapChain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(out));
}

HRESULT RenderContextImpl::createTexture2D(D3D11_TEXTURE2D_DESC const& desc, D3D11_SUBRESOURCE_DATA const* data,
                                           ID3D11Texture2D** out)
{
    return m_device->CreateTexture2D(&desc, data, out);
}

// Rewrites all subresources from data, which must hold ArraySize * MipLevels entries. A failed Map
// ends the loop at once, and the subresources before it already have their new content.
HRESULT RenderContextImpl::updateTexture(ID3D11Texture2D* texture, D3D11_SUBRESOURCE_DATA const* data)
{
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    HRESULT result = E_FAIL;
    for (UINT slice = 0; slice < desc.ArraySize; ++slice)
    {
        for (UINT mip = 0; mip < desc.MipLevels; ++mip)
        {
            // Mip levels of one slice lie next to each other: with 3 levels, mip 2 of slice 1 is 2
            // + 1 * 3 = 5.
            UINT const subresource = mip + slice * desc.MipLevels;
            D3D11_MAPPED_SUBRESOURCE mapped;
            // WRITE_DISCARD needs a texture with dynamic usage and CPU write access. The old
            // content is dropped, so the copy has to supply every row.
            result = m_context->Map(texture, subresource, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
            if (FAILED(result))
                return result;
            D3D11_SUBRESOURCE_DATA const& source = data[subresource];
            // Each level halves the height: 256 rows become 32 at mip 3. A height of 4 shifted by
            // 3 gives 0, but the smallest level still has one row.
            UINT rows = desc.Height >> mip;
            if (rows == 0)
                rows = 1;
            // The driver may pad rows, so the two pitches can differ. Copying the smaller one
            // stays within both rows: pitches of 400 and 512 copy 400 bytes, while each side
            // advances by its own pitch.
            UINT const rowBytes = source.SysMemPitch < mapped.RowPitch ? source.SysMemPitch : mapped.RowPitch;
            for (UINT r = 0; r < rows; ++r)
                memcpy(static_cast<unsigned char*>(mapped.pData) + static_cast<size_t>(r) * mapped.RowPitch,
                       static_cast<unsigned char const*>(source.pSysMem) + static_cast<size_t>(r) * source.SysMemPitch,
                       rowBytes);
            m_context->Unmap(texture, subresource);
        }
    }
    return result;
}

void RenderContextImpl::copyResource(ID3D11Resource* destination, ID3D11Resource* source)
{
    m_context->CopyResource(destination, source);
}

void RenderContextImpl::updateSubresource(ID3D11Resource* resource, uint32_t subresource, D3D11_BOX const* box,
                                          void const* data, uint32_t rowPitch, uint32_t depthPitch)
{
    m_context->UpdateSubresource(resource, subresource, box, data, rowPitch, depthPitch);
}

// The caller has to unmap the same subresource after a success; nothing here keeps track of open
// mappings.
HRESULT RenderContextImpl::map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP mapType, uint32_t mapFlags,
                               D3D11_MAPPED_SUBRESOURCE* out)
{
    return m_context->Map(resource, subresource, mapType, mapFlags, out);
}

void RenderContextImpl::unmap(ID3D11Resource* resource, uint32_t subresource)
{
    m_context->Unmap(resource, subresource);
}

// The one path from source text to shader code. The entry point is "main", and no include handler
// is passed, so the source cannot use #include. The previous value of *code is overwritten without
// a release. If the feature level has no profile, the function returns before writing *code or
// *errors, so callers should preset both to null.
bool RenderContextImpl::compile(char const* source, D3D_SHADER_MACRO const* defines, char const* stageProfile,
                                ID3DBlob** code, ID3DBlob** errors)
{
    char profile[24];
    // Copies the six template characters and the terminator, because fillShaderProfile edits its
    // argument and the templates are string literals.
    memcpy(profile, stageProfile, 7);
    if (!fillShaderProfile(m_device->GetFeatureLevel(), profile, sizeof(profile)))
        return false;
    ID3DBlob* local = nullptr;
    if (code == nullptr)
        code = &local;
    *code = nullptr;
    HRESULT const result =
        m_api.compile(source, strlen(source), nullptr, defines, nullptr, "main", profile, 0, 0, code, errors);
    // After a compiler failure *code is null, so callers never hold code from a failed run.
    // Messages, if there are any, stay in errors for the caller to read and release.
    if (FAILED(result) || *code == nullptr)
    {
        releaseAndClear(*code);
        return false;
    }
    return true;
}

// Picks the profile template from record.stage and fills in code and shader. An unknown stage
// returns false with the record untouched.
bool RenderContextImpl::compileShader(char const* source, D3D_SHADER_MACRO const* defines, ShaderRecord& record,
                                      ID3DBlob** errors)
{
    char const* profile = nullptr;
    if (record.stage == kVertexShaderStage)
        profile = "vs_x_x";
    else if (record.stage == kPixelShaderStage)
        profile = "ps_x_x";
    else
        return false;
    if (!compile(source, defines, profile, &record.code, errors))
        return false;
    // The code is there whenever compile returned true, so it is used without another test.
    void const* bytes = record.code->GetBufferPointer();
    SIZE_T const size = record.code->GetBufferSize();
    HRESULT result;
    if (record.stage == kVertexShaderStage)
    {
        ID3D11VertexShader* shader = nullptr;
        result = m_device->CreateVertexShader(bytes, size, nullptr, &shader);
        record.shader = shader;
    }
    else
    {
        ID3D11PixelShader* shader = nullptr;
        result = m_device->CreatePixelShader(bytes, size, nullptr, &shader);
        record.shader = shader;
    }
    // If only the creation of the shader object failed, record.code still holds the compiled blob,
    // and it remains the caller's to release.
    return SUCCEEDED(result) && record.shader != nullptr;
}

// Compiles and creates in one call, for callers without a ShaderRecord. Null stands for either
// failure; a blob returned through code with a null shader means that compiling worked and
// creating the object did not.
ID3D11VertexShader* RenderContextImpl::compileVertexShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                           ID3DBlob** code, ID3DBlob** errors)
{
    ID3DBlob* local = nullptr;
    // The code is needed to create the shader even if the caller does not want it, so it then goes
    // to the local pointer.
    ID3DBlob** target = code != nullptr ? code : &local;
    if (!compile(source, defines, "vs_x_x", target, errors))
        return nullptr;
    ID3D11VertexShader* shader = nullptr;
    m_device->CreateVertexShader((*target)->GetBufferPointer(), (*target)->GetBufferSize(), nullptr, &shader);
    // Only a blob kept for this call is released; with the caller's own code pointer in use, local
    // is still null.
    releaseAndClear(local);
    return shader;
}

// The pixel stage counterpart of compileVertexShader, with the same rules for code, errors and a
// null result.
ID3D11PixelShader* RenderContextImpl::compilePixelShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                         ID3DBlob** code, ID3DBlob** errors)
{
    ID3DBlob* local = nullptr;
    ID3DBlob** target = code != nullptr ? code : &local;
    if (!compile(source, defines, "ps_x_x", target, errors))
        return nullptr;
    ID3D11PixelShader* shader = nullptr;
    m_device->CreatePixelShader((*target)->GetBufferPointer(), (*target)->GetBufferSize(), nullptr, &shader);
    releaseAndClear(local);
    return shader;
}

HRESULT RenderContextImpl::createInputLayout(D3D11_INPUT_ELEMENT_DESC const* elements, uint32_t count, ID3DBlob* code,
                                             ID3D11InputLayout** out)
{
    // A vertex shader that did not compile has no code to match the layout
    // against.
    if (code == nullptr)
    {
        // Clearing the output spares the caller a stale layout pointer if it does not look at the
        // result.
        if (out != nullptr)
            *out = nullptr;
        return E_INVALIDARG;
    }
    return m_device->CreateInputLayout(elements, count, code->GetBufferPointer(), code->GetBufferSize(), out);
}

HRESULT RenderContextImpl::createBlendState(D3D11_BLEND_DESC const& desc, ID3D11BlendState** out)
{
    return m_device->CreateBlendState(&desc, out);
}

HRESULT RenderContextImpl::createDepthStencilState(D3D11_DEPTH_STENCIL_DESC const& desc, ID3D11DepthStencilState** out)
{
    return m_device->CreateDepthStencilState(&desc, out);
}

HRESULT RenderContextImpl::createRasterizerState(D3D11_RASTERIZER_DESC const& desc, ID3D11RasterizerState** out)
{
    return m_device->CreateRasterizerState(&desc, out);
}

HRESULT RenderContextImpl::createShaderResourceView(ID3D11Resource* resource,
                                                    D3D11_SHADER_RESOURCE_VIEW_DESC const* desc,
                                                    ID3D11ShaderResourceView** out)
{
    return m_device->CreateShaderResourceView(resource, desc, out);
}

HRESULT RenderContextImpl::createRenderTargetView(ID3D11Resource* resource, D3D11_RENDER_TARGET_VIEW_DESC const* desc,
                                                  ID3D11RenderTargetView** out)
{
    return m_device->CreateRenderTargetView(resource, desc, out);
}

HRESULT RenderContextImpl::createDepthStencilView(ID3D11Resource* resource, D3D11_DEPTH_STENCIL_VIEW_DESC const* desc,
                                                  ID3D11DepthStencilView** out)
{
    return m_device->CreateDepthStencilView(resource, desc, out);
}

HRESULT RenderContextImpl::createSamplerState(D3D11_SAMPLER_DESC const& desc, ID3D11SamplerState** out)
{
    return m_device->CreateSamplerState(&desc, out);
}

// Reads the compiled code, not the source. Unlike createInputLayout it does not test for null, so
// it may only be called after a successful compile.
HRESULT RenderContextImpl::reflectShader(ID3DBlob* code, ID3D11ShaderReflection** out)
{
    return m_api.reflect(code->GetBufferPointer(), code->GetBufferSize(), IID_ID3D11ShaderReflection,
                         reinterpret_cast<void**>(out));
}

HRESULT RenderContextImpl::getResourceBindingDesc(ID3D11ShaderReflection* reflection, uint32_t index,
                                                  D3D11_SHADER_INPUT_BIND_DESC* out)
{
    D3D11_SHADER_DESC shader;
    reflection->GetDesc(&shader);
    return reflection->GetResourceBindingDesc(index, out);
}

// Creates a buffer with or without initial content. If data is given, byteWidth bytes are read
// from it, so it must be at least that long.
HRESULT RenderContextImpl::createBuffer(void const* data, uint32_t byteWidth, uint32_t bindFlags,
                                        uint32_t cpuAccessFlags, D3D11_USAGE usage, ID3D11Buffer** out)
{
    D3D11_BUFFER_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.ByteWidth = byteWidth;
    desc.Usage = usage;
    desc.BindFlags = bindFlags;
    desc.CPUAccessFlags = cpuAccessFlags;
    // Without data the description pointer has to be null itself; a description whose memory
    // pointer is null is not the same thing.
    if (data == nullptr)
        return m_device->CreateBuffer(&desc, nullptr, out);
    D3D11_SUBRESOURCE_DATA initial;
    initial.pSysMem = data;
    initial.SysMemPitch = byteWidth;
    initial.SysMemSlicePitch = byteWidth;
    return m_device->CreateBuffer(&desc, &initial, out);
}

// Picks the way of writing from the buffer's own description: map and copy for dynamic buffers, a
// whole update for constant buffers, a partial update for the rest. The write starts at byte 0 in
// each case.
HRESULT RenderContextImpl::updateBuffer(void const* data, uint32_t size, ID3D11Buffer* buffer)
{
    D3D11_BUFFER_DESC desc;
    buffer->GetDesc(&desc);
    // Copying more than the buffer holds would write past its end.
    if (size > desc.ByteWidth)
        return E_INVALIDARG;
    if (desc.Usage == D3D11_USAGE_DYNAMIC)
    {
        D3D11_MAPPED_SUBRESOURCE mapped;
        // Discard gives fresh memory, so the GPU can go on reading the old content. When size is
        // below ByteWidth, the bytes after it are undefined and do not keep their earlier values.
        HRESULT const result = m_context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
        if (FAILED(result))
            return result;
        memcpy(mapped.pData, data, size);
        m_context->Unmap(buffer, 0);
        return S_OK;
    }
    if ((desc.BindFlags & D3D11_BIND_CONSTANT_BUFFER) != 0)
    {
        // A constant buffer is always written whole.
        if (size != desc.ByteWidth)
            return E_INVALIDARG;
        // A null box means the whole resource, which is why the sizes had to be equal above. The
        // pitches have no effect for a buffer.
        m_context->UpdateSubresource(buffer, 0, nullptr, data, size, 1);
        return S_OK;
    }
    // Without a box the whole buffer would be read from data: only size
    // bytes are there.
    D3D11_BOX box = {0, 0, 0, size, 1, 1};
    // For buffers the box counts in bytes: a size of 48 in a buffer of 256 writes bytes 0 to 47
    // and leaves 48 to 255 as they were.
    m_context->UpdateSubresource(buffer, 0, &box, data, size, 1);
    return S_OK;
}

void RenderContextImpl::setIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, uint32_t offset)
{
    m_context->IASetIndexBuffer(buffer, format, offset);
}

// Describes the full back buffer with the depth range 0 to 1. Without a back buffer it returns
// false and leaves out untouched.
bool RenderContextImpl::getViewport(D3D11_VIEWPORT& out)
{
    ID3D11Texture2D* backBuffer = nullptr;
    if (FAILED(getBackBuffer(&backBuffer)) || backBuffer == nullptr)
        return false;
    D3D11_TEXTURE2D_DESC desc;
    backBuffer->GetDesc(&desc);
    out.TopLeftX = 0.0f;
    out.TopLeftY = 0.0f;
    out.Width = static_cast<float>(desc.Width);
    out.Height = static_cast<float>(desc.Height);
    out.MinDepth = 0.0f;
    out.MaxDepth = 1.0f;
    backBuffer->Release();
    return true;
}

void RenderContextImpl::releaseObject(IUnknown* object)
{
    if (object != nullptr)
        object->Release();
}

// Sets all shader and fixed-function state of a draw, unless the same record was applied last. The
// comparison is bytewise, so blend factors of 0.0 and -0.0 count as different, which costs only a
// repeated set.
void RenderContextImpl::applyPipelineState(PipelineStateRecord const& state)
{
    // Draws in a row mostly share their pipeline: the same objects again
    // are not set again (the context holds references on what is bound, so
    // a bound object's address cannot come back as another object).
    if (m_pipelineValid && memcmp(&state, &m_appliedState, sizeof(state)) == 0)
        return;
    // The record is remembered by address only, without adding references. It stays true only
    // while nothing else changes these bindings on the context.
    m_pipelineValid = true;
    m_appliedState = state;
    m_context->IASetInputLayout(state.inputLayout);
    m_context->VSSetShader(state.vertexShader, nullptr, 0);
    m_context->RSSetState(state.rasterizerState);
    m_context->PSSetShader(state.pixelShader, nullptr, 0);
    m_context->OMSetDepthStencilState(state.depthStencilState, state.stencilRef);
    m_context->OMSetBlendState(state.blendState, state.blendFactor, state.sampleMask);
}

// Binds from slot 0 upwards; all three arrays need count entries. Slots from count on keep the
// buffers they had.
void RenderContextImpl::setVertexBuffers(ID3D11Buffer* const* buffers, uint32_t const* strides,
                                         uint32_t const* offsets, uint32_t count)
{
    m_context->IASetVertexBuffers(0, count, buffers, strides, offsets);
}

void RenderContextImpl::setPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
    m_context->IASetPrimitiveTopology(topology);
}

// Skips the call when both views are the ones bound last. If only one differs, both are set again,
// because the context takes them together.
void RenderContextImpl::setRenderTarget(ID3D11RenderTargetView* renderTarget, ID3D11DepthStencilView* depthStencil)
{
    if (m_boundValid && renderTarget == m_boundRenderTarget && depthStencil == m_boundDepthStencil)
        return;
    // This flag lets a first request with two null views through, although it equals the cleared
    // pointers.
    m_boundValid = true;
    m_boundRenderTarget = renderTarget;
    m_boundDepthStencil = depthStencil;
    // Binds one colour target; other colour slots are emptied by this call. A null renderTarget
    // leaves a pass that writes depth and stencil only.
    m_context->OMSetRenderTargets(1, &renderTarget, depthStencil);
}

void RenderContextImpl::setViewport(D3D11_VIEWPORT const& viewport)
{
    m_context->RSSetViewports(1, &viewport);
}

// The rectangle takes effect only if the bound rasterizer state has scissoring enabled.
void RenderContextImpl::setScissorRect(D3D11_RECT const& rect)
{
    m_context->RSSetScissorRects(1, &rect);
}

// Draws with whatever is bound at this moment, so pipeline state, vertex buffers, topology and
// targets have to be set before.
void RenderContextImpl::drawInstanced(uint32_t verticesPerInstance, uint32_t instances, uint32_t firstVertex,
                                      uint32_t firstInstance)
{
    m_context->DrawInstanced(verticesPerInstance, instances, firstVertex, firstInstance);
}

void RenderContextImpl::draw(uint32_t vertexCount, uint32_t firstVertex)
{
    m_context->Draw(vertexCount, firstVertex);
}

// baseVertex is added to each index and may be negative: index 3 with a base of 100 reads vertex
// 103.
void RenderContextImpl::drawIndexed(uint32_t indexCount, uint32_t firstIndex, int32_t baseVertex)
{
    m_context->DrawIndexed(indexCount, firstIndex, baseVertex);
}

// Binds buffers to the slots from firstSlot on: firstSlot 2 with count 3 fills slots 2, 3 and 4.
// Each stage has its own slots, so a buffer used by both needs one call per stage.
void RenderContextImpl::setConstantBuffers(uint32_t stage, ID3D11Buffer* const* buffers, uint32_t firstSlot,
                                           uint32_t count)
{
    if (stage == kVertexShaderStage)
        m_context->VSSetConstantBuffers(firstSlot, count, buffers);
    else if (stage == kPixelShaderStage)
        m_context->PSSetConstantBuffers(firstSlot, count, buffers);
}

// Not remembered as the render target is: each call for a known stage reaches the context. A null
// entry in views empties its slot.
void RenderContextImpl::setShaderResources(uint32_t stage, ID3D11ShaderResourceView* const* views, uint32_t firstSlot,
                                           uint32_t count)
{
    if (stage == kVertexShaderStage)
        m_context->VSSetShaderResources(firstSlot, count, views);
    else if (stage == kPixelShaderStage)
        m_context->PSSetShaderResources(firstSlot, count, views);
}

// Sampler slots are numbered apart from the shader resource slots, so the same firstSlot does not
// clash with setShaderResources.
void RenderContextImpl::setSamplers(uint32_t stage, ID3D11SamplerState* const* samplers, uint32_t firstSlot,
                                    uint32_t count)
{
    if (stage == kVertexShaderStage)
        m_context->VSSetSamplers(firstSlot, count, samplers);
    else if (stage == kPixelShaderStage)
        m_context->PSSetSamplers(firstSlot, count, samplers);
}

} // namespace d3d11
} // namespace zorv
