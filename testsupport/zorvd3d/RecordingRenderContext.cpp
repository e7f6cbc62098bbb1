#include "RecordingRenderContext.h"

#include <stdio.h>
#include <string.h>

namespace zorvd3dtest {

// What every stand-in has: its number, its references and bytes (a blob's
// contents; a texture's description).
class RecordingRenderContext::Stand
{
public:
    explicit Stand(uint32_t id) : id(id) {}
    virtual ~Stand() {}
    // The COM address of the object. In Counted the Stand is the second base, so its own address
    // differs from the interface pointer callers hold; adopt() and find() go through this method
    // to get from one to the other.
    virtual IUnknown* unknown() = 0;
    // A texture's format; UNKNOWN for everything else.
    virtual DXGI_FORMAT format() const { return DXGI_FORMAT_UNKNOWN; }

    ULONG addRef() { return static_cast<ULONG>(++refs); }
    ULONG release()
    {
        // A release too many is counted instead of taking the count below zero. Nothing is deleted
        // here, so the object can still be inspected.
        if (refs == 0)
        {
            ++overReleases;
            return 0;
        }
        return static_cast<ULONG>(--refs);
    }

    uint32_t id;
    // Starts at one, the reference that a COM creation call hands to its caller.
    long refs = 1;
    long overReleases = 0;
    std::string bytes;
};

namespace {

typedef RecordingRenderContext::Stand Stand;

// The IUnknown part of every stand-in: no other interfaces, references
// counted by the Stand.
template <typename Interface>
class Counted : public Interface, public Stand
{
public:
    explicit Counted(uint32_t id) : Stand(id) {}
    IUnknown* unknown() override { return this; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        // COM asks for a null output whenever the interface is refused.
        if (out != nullptr)
            *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
};

// What every device child answers: no device, no private data.
template <typename Interface>
class Child : public Counted<Interface>
{
public:
    explicit Child(uint32_t id) : Counted<Interface>(id) {}
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { *device = nullptr; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, void const*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, IUnknown const*) override { return E_NOTIMPL; }
};

// A plain stand-in, usable as a blob.
class Object : public Counted<ID3D10Blob>
{
public:
    Object(uint32_t id, std::string contents) : Counted<ID3D10Blob>(id) { bytes = std::move(contents); }
    // Points into the object's own string, so it holds until the context is destroyed or bytes is
    // assigned again.
    LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes.empty() ? nullptr : &bytes[0]; }
    SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes.size(); }
};

// A view stand-in: its description and the resource it was made from (one
// reference more for each GetResource).
template <typename Interface, typename Desc>
class View : public Child<Interface>
{
public:
    // Like a device's view, it holds a reference to its resource until its
    // own last reference goes.
    View(uint32_t id, Desc const& desc, IUnknown* resource) : Child<Interface>(id), m_desc(desc), m_resource(resource)
    {
        // A texture with its creator's one reference goes to two here, so it still counts as live
        // after the creator releases it while the view exists.
        if (m_resource != nullptr)
            m_resource->AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // Must be read before release() lowers the count. With refs at 1 the resource is let go
        // and forgotten; a further Release finds refs at 0, so it only raises overReleases and
        // leaves the resource alone.
        bool const last = this->refs == 1;
        ULONG const r = this->release();
        if (last && m_resource != nullptr)
        {
            m_resource->Release();
            m_resource = nullptr;
        }
        return r;
    }
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override
    {
        if (m_resource != nullptr)
            m_resource->AddRef();
        *resource = reinterpret_cast<ID3D11Resource*>(m_resource);
    }
    void STDMETHODCALLTYPE GetDesc(Desc* desc) override { *desc = m_desc; }

private:
    Desc m_desc;
    IUnknown* m_resource;
};

// A buffer or texture stand-in: its description.
template <typename Interface, typename Desc, D3D11_RESOURCE_DIMENSION Dimension>
class Resource : public Child<Interface>
{
public:
    Resource(uint32_t id, Desc const& desc) : Child<Interface>(id), m_desc(desc) {}
    void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) override { *dimension = Dimension; }
    void STDMETHODCALLTYPE SetEvictionPriority(UINT) override {}
    UINT STDMETHODCALLTYPE GetEvictionPriority() override { return 0; }
    void STDMETHODCALLTYPE GetDesc(Desc* desc) override { *desc = m_desc; }

    DXGI_FORMAT format() const override { return formatOf(m_desc); }

private:
    // The overload is picked by the description type at compile time, so one Resource template
    // serves textures, which have a format, and buffers, which have none.
    static DXGI_FORMAT formatOf(D3D11_TEXTURE2D_DESC const& d) { return d.Format; }
    static DXGI_FORMAT formatOf(D3D11_BUFFER_DESC const&) { return DXGI_FORMAT_UNKNOWN; }

    Desc m_desc;
};

typedef Resource<ID3D11Buffer, D3D11_BUFFER_DESC, D3D11_RESOURCE_DIMENSION_BUFFER> BufferObject;
typedef Resource<ID3D11Texture2D, D3D11_TEXTURE2D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE2D> TextureObject;

typedef View<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC> RenderTargetView;
typedef View<ID3D11DepthStencilView, D3D11_DEPTH_STENCIL_VIEW_DESC> DepthStencilView;
typedef View<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC> ShaderResourceView;

} // namespace

namespace {

std::string number(double value)
{
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Lower case and unpadded: E_INVALIDARG reads "0x80070057", zero reads "0x0".
std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

} // namespace

// The two default views take numbers 1 and 2 and have no resource, so the first object a call
// creates is "#3". A new object's number is m_objects.size() + 1, which holds only because nothing
// is ever removed from the list.
RecordingRenderContext::RecordingRenderContext()
{
    D3D11_RENDER_TARGET_VIEW_DESC colour;
    memset(&colour, 0, sizeof(colour));
    colour.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    colour.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    D3D11_DEPTH_STENCIL_VIEW_DESC depth;
    memset(&depth, 0, sizeof(depth));
    depth.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    depth.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
    m_objects.emplace_back(new RenderTargetView(1, colour, nullptr));
    m_defaultRenderTarget = m_objects.back().get();
    m_objects.emplace_back(new DepthStencilView(2, depth, nullptr));
    m_defaultDepthStencil = m_objects.back().get();
}

RecordingRenderContext::~RecordingRenderContext() {}

// Adds to the end of the operation's queue, so several scripts for one operation play one after
// the other. Only operations that call next() with that name react to a script.
void RecordingRenderContext::script(std::string const& operation, std::vector<HRESULT> results)
{
    std::vector<HRESULT>& queue = m_script[operation];
    queue.insert(queue.end(), results.begin(), results.end());
}

// Takes the oldest scripted result. After script("present", {S_OK, E_FAIL}) the first present
// succeeds, the second fails, and the third finds an empty queue and succeeds again.
HRESULT RecordingRenderContext::next(std::string const& operation)
{
    auto it = m_script.find(operation);
    if (it == m_script.end() || it->second.empty())
        return S_OK;
    HRESULT const r = it->second.front();
    it->second.erase(it->second.begin());
    return r;
}

template <typename T>
T* RecordingRenderContext::adopt(Stand* stand)
{
    m_objects.emplace_back(stand);
    return reinterpret_cast<T*>(stand->unknown());
}

RecordingRenderContext::Stand* RecordingRenderContext::find(void const* object) const
{
    for (auto const& o : m_objects)
    {
        if (static_cast<void const*>(o->unknown()) == object)
            return o.get();
    }
    return nullptr;
}

template <typename T, typename Make>
HRESULT RecordingRenderContext::answerWith(std::string const& operation, std::string const& call, T** out, Make make)
{
    HRESULT const r = next(operation);
    T* object = nullptr;
    if (r == S_OK)
        object = adopt<T>(make(static_cast<uint32_t>(m_objects.size() + 1)));
    // The output is cleared on failure too. Without an output pointer the object is still made and
    // counts as live.
    if (out != nullptr)
        *out = object;
    log.push_back(operation + "(" + call + ") -> " + (r == S_OK ? nameOf(object) : hex(static_cast<uint32_t>(r))));
    return r;
}

// Like answerWith(), but the object is a plain Object whatever T is. Behind the pointer lies a
// blob's method table, so for other types it serves only as an identity and for the IUnknown
// calls; a type whose own methods are needed has to go through answerWith().
template <typename T>
HRESULT RecordingRenderContext::answer(std::string const& operation, std::string const& call, T** out)
{
    HRESULT const r = next(operation);
    T* object = nullptr;
    if (r == S_OK)
        object = adopt<T>(new Object(static_cast<uint32_t>(m_objects.size() + 1), std::string()));
    if (out != nullptr)
        *out = object;
    log.push_back(operation + "(" + call + ") -> " + (r == S_OK ? nameOf(object) : hex(static_cast<uint32_t>(r))));
    return r;
}

// Matches the start of the line, so "draw" also counts drawIndexed and drawInstanced, while
// "draw(" counts plain draws alone. An empty prefix counts the whole log.
size_t RecordingRenderContext::count(std::string const& prefix) const
{
    size_t n = 0;
    for (std::string const& line : log)
        n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// Uses the same matching as count() and keeps the order of the calls.
std::vector<std::string> RecordingRenderContext::calls(std::string const& prefix) const
{
    std::vector<std::string> out;
    for (std::string const& line : log)
    {
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    }
    return out;
}

// The default views belong to the context and are left out, so zero means that the references on
// all created objects were given back.
size_t RecordingRenderContext::liveObjects() const
{
    size_t n = 0;
    for (auto const& o : m_objects)
    {
        if (o.get() != m_defaultRenderTarget && o.get() != m_defaultDepthStencil && o->refs > 0)
            ++n;
    }
    return n;
}

std::string RecordingRenderContext::nameOf(void const* object) const
{
    if (object == nullptr)
        return "null";
    Stand const* stand = find(object);
    return stand != nullptr ? "#" + std::to_string(stand->id) : std::string("?");
}

// A null array reads as that many null entries: count 2 gives "[null null]", count 0 gives "[]".
std::string RecordingRenderContext::list(void const* const* objects, uint32_t count) const
{
    std::string text = "[";
    for (uint32_t i = 0; i < count; ++i)
        text += (i != 0 ? " " : "") + nameOf(objects != nullptr ? objects[i] : nullptr);
    return text + "]";
}

bool RecordingRenderContext::getCapabilities(zorv::d3d11::Capabilities& out)
{
    log.push_back("getCapabilities()");
    // Flags are added to those the caller already set, while the other two fields are overwritten.
    out.flags |= capabilities.flags;
    out.depthRange = capabilities.depthRange;
    out.vertexInputs = capabilities.vertexInputs;
    return true;
}

bool RecordingRenderContext::init(KlyRendererDisplay*)
{
    log.push_back("init()");
    // The display is ignored; a scripted result other than S_OK makes initialisation fail.
    return next("init") == S_OK;
}

// Only logs. The context is not deleted here, so its log and objects can be examined after the
// renderer has let go of it.
void RecordingRenderContext::release()
{
    log.push_back("release()");
}

void RecordingRenderContext::clearDepthStencil(ID3D11DepthStencilView* view, uint32_t clearFlags, float depth,
                                               uint8_t stencil)
{
    // Clearing depth and stencil of the default view to 1 and 0 reads "clearDepthStencil(#2, 3, 1,
    // 0)", 3 being both clear flags together.
    log.push_back("clearDepthStencil(" + nameOf(view) + ", " + std::to_string(clearFlags) + ", " + number(depth) +
                  ", " + std::to_string(stencil) + ")");
}

void RecordingRenderContext::clearRenderTarget(ID3D11RenderTargetView* view, float const color[4])
{
    log.push_back("clearRenderTarget(" + nameOf(view) + ", " + number(color[0]) + " " + number(color[1]) + " " +
                  number(color[2]) + " " + number(color[3]) + ")");
}

HRESULT RecordingRenderContext::present(uint32_t syncInterval, uint32_t flags)
{
    log.push_back("present(" + std::to_string(syncInterval) + ", " + std::to_string(flags) + ")");
    // The hook runs after the line is logged and before the result is taken, so it sees this
    // present in the log and can still script its outcome.
    if (onPresent)
        onPresent();
    return next("present");
}

HRESULT RecordingRenderContext::getBackBuffer(ID3D11Texture2D** out)
{
    return answer("getBackBuffer", "", out);
}

HRESULT RecordingRenderContext::createTexture2D(D3D11_TEXTURE2D_DESC const& d, D3D11_SUBRESOURCE_DATA const* data,
                                                ID3D11Texture2D** out)
{
    // Enumerations are printed in decimal and flag sets in hex, for example "100x50 levels 1
    // slices 1 format 28 usage 0 bind 0x8 cpu 0x0 misc 0x0 data no".
    std::string call = std::to_string(d.Width) + "x" + std::to_string(d.Height) + " levels " +
                       std::to_string(d.MipLevels) + " slices " + std::to_string(d.ArraySize) + " format " +
                       std::to_string(d.Format) + " usage " + std::to_string(d.Usage) + " bind " + hex(d.BindFlags) +
                       " cpu " + hex(d.CPUAccessFlags) + " misc " + hex(d.MiscFlags) + " data " +
                       (data != nullptr ? "yes" : "no");
    return answerWith("createTexture2D", call, out, [&](uint32_t id) { return new TextureObject(id, d); });
}

HRESULT RecordingRenderContext::updateTexture(ID3D11Texture2D* texture, D3D11_SUBRESOURCE_DATA const* data)
{
    log.push_back("updateTexture(" + nameOf(texture) + ", " + (data != nullptr ? "data" : "null") + ")");
    // A scripted failure is returned but does not show in the log line.
    return next("updateTexture");
}

void RecordingRenderContext::copyResource(ID3D11Resource* destination, ID3D11Resource* source)
{
    log.push_back("copyResource(" + nameOf(destination) + ", " + nameOf(source) + ")");
}

void RecordingRenderContext::updateSubresource(ID3D11Resource* resource, uint32_t subresource, D3D11_BOX const* box,
                                               void const*, uint32_t rowPitch, uint32_t depthPitch)
{
    // Prints left,top-right,bottom: a 20 x 20 box at (10, 10) reads "10,10-30,30". The front and
    // back of the box are not logged, and the data is not read.
    std::string b = box != nullptr ? std::to_string(box->left) + "," + std::to_string(box->top) + "-" +
                                         std::to_string(box->right) + "," + std::to_string(box->bottom)
                                   : std::string("null");
    log.push_back("updateSubresource(" + nameOf(resource) + ", " + std::to_string(subresource) + ", " + b + ", " +
                  std::to_string(rowPitch) + ", " + std::to_string(depthPitch) + ")");
}

HRESULT RecordingRenderContext::map(ID3D11Resource* resource, uint32_t subresource, D3D11_MAP mapType,
                                    uint32_t mapFlags, D3D11_MAPPED_SUBRESOURCE* out)
{
    log.push_back("map(" + nameOf(resource) + ", " + std::to_string(subresource) + ", " + std::to_string(mapType) +
                  ", " + std::to_string(mapFlags) + ")");
    HRESULT const r = next("map");
    if (out != nullptr)
    {
        // A failed map leaves a null pData and zero pitches.
        memset(out, 0, sizeof(*out));
        if (r == S_OK)
        {
            // Every successful map points at the same bytes, so the test must size them for what
            // the caller writes, and a later map overwrites an earlier one. With no bytes set up,
            // the map succeeds with a null pointer.
            out->pData = mapped.empty() ? nullptr : mapped.data();
            out->RowPitch = mappedRowPitch;
        }
    }
    return r;
}

void RecordingRenderContext::unmap(ID3D11Resource* resource, uint32_t subresource)
{
    // The mapped bytes are left as written, so a test can read them after the unmap.
    log.push_back("unmap(" + nameOf(resource) + ", " + std::to_string(subresource) + ")");
}

// Chooses the compiler by the record's stage and fills its shader and code. Another stage fails
// without a log line and leaves the record as it was.
bool RecordingRenderContext::compileShader(char const* source, D3D_SHADER_MACRO const* defines,
                                           zorv::d3d11::ShaderRecord& record, ID3DBlob** errors)
{
    if (record.stage == zorv::d3d11::kVertexShaderStage)
        record.shader = compileVertexShader(source, defines, &record.code, errors);
    else if (record.stage == zorv::d3d11::kPixelShaderStage)
        record.shader = compilePixelShader(source, defines, &record.code, errors);
    else
        return false;
    return record.shader != nullptr;
}

namespace {

std::string macroText(D3D_SHADER_MACRO const* defines)
{
    std::string text;
    // The array ends at the entry with a null name, and a null array gives no text. A set to 1
    // followed by B without a definition reads "A=1 B=".
    for (D3D_SHADER_MACRO const* m = defines; m != nullptr && m->Name != nullptr; ++m)
        text += std::string(text.empty() ? "" : " ") + m->Name + "=" + (m->Definition != nullptr ? m->Definition : "");
    return text;
}

} // namespace

// Success creates two objects, the shader first and the code blob after it, so shader "#3" comes
// with code "#4". Only the shader appears in the log. The caller gets one reference to each.
template <typename Shader>
Shader* RecordingRenderContext::compile(std::string const& operation, char const* source,
                                        D3D_SHADER_MACRO const* defines, ID3DBlob** code, ID3DBlob** errors)
{
    Shader* shader = nullptr;
    if (answer(operation, macroText(defines), &shader) != S_OK)
    {
        // The explicit one-character string puts a terminating zero inside the blob, so the text
        // can be read as a C string; appending the literal "\0" would add nothing.
        if (errors != nullptr)
            *errors = adopt<ID3DBlob>(
                new Object(static_cast<uint32_t>(m_objects.size() + 1), compileErrors + std::string(1, '\0')));
        return nullptr;
    }
    // The "compiled" code is the source text itself, which is how reflectShader() and
    // getResourceBindingDesc() can later tell shaders apart.
    if (code != nullptr)
        *code = adopt<ID3DBlob>(
            new Object(static_cast<uint32_t>(m_objects.size() + 1), source != nullptr ? source : ""));
    return shader;
}

ID3D11VertexShader* RecordingRenderContext::compileVertexShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                                ID3DBlob** code, ID3DBlob** errors)
{
    return compile<ID3D11VertexShader>("compileVertexShader", source, defines, code, errors);
}

ID3D11PixelShader* RecordingRenderContext::compilePixelShader(char const* source, D3D_SHADER_MACRO const* defines,
                                                              ID3DBlob** code, ID3DBlob** errors)
{
    return compile<ID3D11PixelShader>("compilePixelShader", source, defines, code, errors);
}

HRESULT RecordingRenderContext::createInputLayout(D3D11_INPUT_ELEMENT_DESC const* elements, uint32_t count,
                                                  ID3DBlob* code, ID3D11InputLayout** out)
{
    std::string call;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Each element reads as semantic, index and byte offset, such as "POSITION0@0
        // TEXCOORD0@12".
        call += std::string(i != 0 ? " " : "") + (elements[i].SemanticName != nullptr ? elements[i].SemanticName : "") +
                std::to_string(elements[i].SemanticIndex) + "@" + std::to_string(elements[i].AlignedByteOffset);
    }
    call += ", code " + nameOf(code);
    // A layout is checked against a shader's input signature, so missing code is refused. This
    // happens before next(), and a scripted result stays queued.
    if (code == nullptr)
    {
        log.push_back("createInputLayout(" + call + ") -> " + hex(static_cast<uint32_t>(E_INVALIDARG)));
        if (out != nullptr)
            *out = nullptr;
        return E_INVALIDARG;
    }
    return answer("createInputLayout", call, out);
}

HRESULT RecordingRenderContext::createBlendState(D3D11_BLEND_DESC const& d, ID3D11BlendState** out)
{
    // Stored before the result is known, so entries match calls rather than created objects: a
    // failed creation has one too. The depth-stencil, rasterizer and sampler lists work the same
    // way.
    blendDescs.push_back(d);
    // Only the first target's switch is logged; the full description is in blendDescs.
    return answer("createBlendState", "blend " + std::to_string(d.RenderTarget[0].BlendEnable), out);
}

HRESULT RecordingRenderContext::createDepthStencilState(D3D11_DEPTH_STENCIL_DESC const& d,
                                                        ID3D11DepthStencilState** out)
{
    depthStencilDescs.push_back(d);
    return answer("createDepthStencilState", "depth " + std::to_string(d.DepthEnable), out);
}

HRESULT RecordingRenderContext::createRasterizerState(D3D11_RASTERIZER_DESC const& d, ID3D11RasterizerState** out)
{
    rasterizerDescs.push_back(d);
    return answer("createRasterizerState", "cull " + std::to_string(d.CullMode), out);
}

namespace {

// The format of a texture stand-in's description (UNKNOWN for others).
DXGI_FORMAT textureFormat(Stand const* texture)
{
    return texture != nullptr ? texture->format() : DXGI_FORMAT_UNKNOWN;
}

} // namespace

template <typename ViewType, typename Interface, typename Desc>
HRESULT RecordingRenderContext::makeView(std::string const& operation, ID3D11Resource* resource, Desc const* desc,
                                         Interface** out)
{
    Desc d;
    // Without a description only the format is filled in, from the texture; the view dimension and
    // the rest stay zero.
    memset(&d, 0, sizeof(d));
    if (desc != nullptr)
        d = *desc;
    else
        d.Format = textureFormat(find(resource));
    std::string call = nameOf(resource) + ", format " + std::to_string(d.Format);
    // A null resource is refused without using up a scripted result.
    HRESULT r = resource == nullptr ? E_INVALIDARG : next(operation);
    Interface* view = nullptr;
    if (r == S_OK)
    {
        IUnknown* source = reinterpret_cast<IUnknown*>(resource);
        view = adopt<Interface>(new ViewType(static_cast<uint32_t>(m_objects.size() + 1), d, source));
    }
    *out = view;
    log.push_back(operation + "(" + call + ") -> " + (r == S_OK ? nameOf(view) : hex(static_cast<uint32_t>(r))));
    return r;
}

HRESULT RecordingRenderContext::createShaderResourceView(ID3D11Resource* resource,
                                                         D3D11_SHADER_RESOURCE_VIEW_DESC const* d,
                                                         ID3D11ShaderResourceView** out)
{
    return makeView<ShaderResourceView>("createShaderResourceView", resource, d, out);
}

HRESULT RecordingRenderContext::createRenderTargetView(ID3D11Resource* resource,
                                                       D3D11_RENDER_TARGET_VIEW_DESC const* d,
                                                       ID3D11RenderTargetView** out)
{
    return makeView<RenderTargetView>("createRenderTargetView", resource, d, out);
}

HRESULT RecordingRenderContext::createDepthStencilView(ID3D11Resource* resource,
                                                       D3D11_DEPTH_STENCIL_VIEW_DESC const* d,
                                                       ID3D11DepthStencilView** out)
{
    return makeView<DepthStencilView>("createDepthStencilView", resource, d, out);
}

HRESULT RecordingRenderContext::createSamplerState(D3D11_SAMPLER_DESC const& d, ID3D11SamplerState** out)
{
    samplerDescs.push_back(d);
    // Filters are logged in hex: linear minification, magnification and mip filtering reads
    // "filter 0x15".
    return answer("createSamplerState", "filter " + hex(d.Filter), out);
}

HRESULT RecordingRenderContext::reflectShader(ID3DBlob* code, ID3D11ShaderReflection** out)
{
    HRESULT const r = answer("reflectShader", nameOf(code), out);
    if (r == S_OK && code != nullptr)
    {
        // The stand-in remembers the code it reflects (its bytes).
        Stand const* compiled = find(code);
        // The reflection was adopted last by answer() above and find() adds nothing, so back() is
        // that object.
        if (compiled != nullptr)
            m_objects.back()->bytes = compiled->bytes;
    }
    return r;
}

// Finds the bindings through the shader source that the reflection carries: the first entry whose
// key text occurs in it decides. With two bindings listed, indices 0 and 1 succeed and 2 gives
// E_INVALIDARG. Results cannot be scripted here.
HRESULT RecordingRenderContext::getResourceBindingDesc(ID3D11ShaderReflection* reflection, uint32_t index,
                                                       D3D11_SHADER_INPUT_BIND_DESC* out)
{
    log.push_back("getResourceBindingDesc(" + nameOf(reflection) + ", " + std::to_string(index) + ")");
    Stand const* o = find(reflection);
    if (o == nullptr || out == nullptr)
        return E_INVALIDARG;
    for (auto const& r : reflections)
    {
        if (o->bytes.find(r.first) == std::string::npos)
            continue;
        // The search stops at the matching entry even when the index is past its end, so bindings
        // of a later entry are not mixed in.
        if (index >= r.second.size())
            return E_INVALIDARG;
        memset(out, 0, sizeof(*out));
        // The name points into reflections, which must stay unchanged while the caller uses it.
        out->Name = r.second[index].name.c_str();
        out->Type = r.second[index].type;
        out->BindPoint = r.second[index].bindPoint;
        out->BindCount = 1;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT RecordingRenderContext::createBuffer(void const* data, uint32_t byteWidth, uint32_t bindFlags,
                                             uint32_t cpuAccessFlags, D3D11_USAGE usage, ID3D11Buffer** out)
{
    std::string call = std::to_string(byteWidth) + " bind " + hex(bindFlags) + " cpu " + hex(cpuAccessFlags) +
                       " usage " + std::to_string(usage) + " data " + (data != nullptr ? "yes" : "no");
    D3D11_BUFFER_DESC desc;
    memset(&desc, 0, sizeof(desc));
    desc.ByteWidth = byteWidth;
    desc.Usage = usage;
    desc.BindFlags = bindFlags;
    desc.CPUAccessFlags = cpuAccessFlags;
    return answerWith("createBuffer", call, out, [&](uint32_t id) { return new BufferObject(id, desc); });
}

HRESULT RecordingRenderContext::updateBuffer(void const*, uint32_t size, ID3D11Buffer* buffer)
{
    // Taken before logging, because this line shows the code of a failed update and nothing extra
    // for a successful one.
    HRESULT const r = next("updateBuffer");
    log.push_back("updateBuffer(" + std::to_string(size) + ", " + nameOf(buffer) + ")" +
                  (r == S_OK ? std::string() : " -> " + hex(static_cast<uint32_t>(r))));
    return r;
}

void RecordingRenderContext::setIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, uint32_t offset)
{
    // The format is its decimal value, so 16-bit indices show as 57.
    log.push_back("setIndexBuffer(" + nameOf(buffer) + ", " + std::to_string(format) + ", " + std::to_string(offset) +
                  ")");
}

// Returns the same pointer each time without adding a reference or a log line.
ID3D11RenderTargetView* RecordingRenderContext::getDefaultRenderTargetView()
{
    return reinterpret_cast<ID3D11RenderTargetView*>(m_defaultRenderTarget->unknown());
}

ID3D11DepthStencilView* RecordingRenderContext::getDefaultDepthStencilView()
{
    return reinterpret_cast<ID3D11DepthStencilView*>(m_defaultDepthStencil->unknown());
}

bool RecordingRenderContext::getViewport(D3D11_VIEWPORT& out)
{
    log.push_back("getViewport()");
    // When no viewport is available the caller's struct is left untouched.
    if (!viewportAvailable)
        return false;
    out = viewport;
    return true;
}

void RecordingRenderContext::releaseObject(IUnknown* object)
{
    log.push_back("releaseObject(" + nameOf(object) + ")");
    // Goes through the virtual Release, so the last release of a view also gives back its
    // resource.
    if (object != nullptr)
        object->Release();
}

void RecordingRenderContext::applyPipelineState(zorv::d3d11::PipelineStateRecord const& s)
{
    // Objects appear by number and unset ones as "null", so two applied states can be compared as
    // text.
    log.push_back("applyPipelineState(layout " + nameOf(s.inputLayout) + ", vs " + nameOf(s.vertexShader) + ", ps " +
                  nameOf(s.pixelShader) + ", rasterizer " + nameOf(s.rasterizerState) + ", depth " +
                  nameOf(s.depthStencilState) + ", blend " + nameOf(s.blendState) + ", stencil " +
                  std::to_string(s.stencilRef) + ", factor " + number(s.blendFactor[0]) + " " +
                  number(s.blendFactor[1]) + " " + number(s.blendFactor[2]) + " " + number(s.blendFactor[3]) +
                  ", mask " + hex(s.sampleMask) + ")");
}

void RecordingRenderContext::setVertexBuffers(ID3D11Buffer* const* buffers, uint32_t const* strides,
                                              uint32_t const* offsets, uint32_t count)
{
    std::string call = list(reinterpret_cast<void const* const*>(buffers), count);
    // Each buffer adds stride/offset after the list: "[#3 #4] 20/0 16/0". A null stride or offset
    // array reads as zeros.
    for (uint32_t i = 0; i < count; ++i)
        call += " " + std::to_string(strides != nullptr ? strides[i] : 0) + "/" +
                std::to_string(offsets != nullptr ? offsets[i] : 0);
    log.push_back("setVertexBuffers(" + call + ")");
}

void RecordingRenderContext::setPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology)
{
    log.push_back("setPrimitiveTopology(" + std::to_string(topology) + ")");
}

void RecordingRenderContext::setRenderTarget(ID3D11RenderTargetView* renderTarget,
                                             ID3D11DepthStencilView* depthStencil)
{
    log.push_back("setRenderTarget(" + nameOf(renderTarget) + ", " + nameOf(depthStencil) + ")");
}

void RecordingRenderContext::setViewport(D3D11_VIEWPORT const& v)
{
    log.push_back("setViewport(" + number(v.TopLeftX) + " " + number(v.TopLeftY) + " " + number(v.Width) + " " +
                  number(v.Height) + " " + number(v.MinDepth) + " " + number(v.MaxDepth) + ")");
}

void RecordingRenderContext::setScissorRect(D3D11_RECT const& r)
{
    // These are edges, not a size: a 20 x 10 rectangle at (50, 20) reads "50 20 70 30".
    log.push_back("setScissorRect(" + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                  std::to_string(r.right) + " " + std::to_string(r.bottom) + ")");
}

void RecordingRenderContext::drawInstanced(uint32_t verticesPerInstance, uint32_t instances, uint32_t firstVertex,
                                           uint32_t firstInstance)
{
    log.push_back("drawInstanced(" + std::to_string(verticesPerInstance) + ", " + std::to_string(instances) + ", " +
                  std::to_string(firstVertex) + ", " + std::to_string(firstInstance) + ")");
}

void RecordingRenderContext::draw(uint32_t vertexCount, uint32_t firstVertex)
{
    log.push_back("draw(" + std::to_string(vertexCount) + ", " + std::to_string(firstVertex) + ")");
}

void RecordingRenderContext::drawIndexed(uint32_t indexCount, uint32_t firstIndex, int32_t baseVertex)
{
    log.push_back("drawIndexed(" + std::to_string(indexCount) + ", " + std::to_string(firstIndex) + ", " +
                  std::to_string(baseVertex) + ")");
}

void RecordingRenderContext::setConstantBuffers(uint32_t stage, ID3D11Buffer* const* buffers, uint32_t firstSlot,
                                                uint32_t count)
{
    // The first slot is logged before the list, unlike the parameter order: "setConstantBuffers(0,
    // 1, [#3 #4])" puts #3 in slot 1 and #4 in slot 2. Shader resources and samplers are logged
    // alike.
    log.push_back("setConstantBuffers(" + std::to_string(stage) + ", " + std::to_string(firstSlot) + ", " +
                  list(reinterpret_cast<void const* const*>(buffers), count) + ")");
}

void RecordingRenderContext::setShaderResources(uint32_t stage, ID3D11ShaderResourceView* const* views,
                                                uint32_t firstSlot, uint32_t count)
{
    log.push_back("setShaderResources(" + std::to_string(stage) + ", " + std::to_string(firstSlot) + ", " +
                  list(reinterpret_cast<void const* const*>(views), count) + ")");
}

void RecordingRenderContext::setSamplers(uint32_t stage, ID3D11SamplerState* const* samplers, uint32_t firstSlot,
                                         uint32_t count)
{
    log.push_back("setSamplers(" + std::to_string(stage) + ", " + std::to_string(firstSlot) + ", " +
                  list(reinterpret_cast<void const* const*>(samplers), count) + ")");
}

} // namespace zorvd3dtest
