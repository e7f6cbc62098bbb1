/*
 * Creates, updates and releases textures and frame buffers on the device, and translates format
 * codes and shader defines for it. The command functions just allocate a command and return null
 * when that fails; the device work happens later in execute. Commands keep pointers to the texture
 * or frame buffer record and to the caller's pixel data, so these must stay valid until then.
 * execute stores the Direct3D objects in the record, from which a later update or release command
 * takes them. definesToMacros stands apart as a direct call that returns its result at once.
 */
#include "commands/TextureCommands.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "commands/TextureCommands";

template <typename T>
void releaseAndClear(RenderContext& context, T*& object)
{
    context.releaseObject(object);
    object = nullptr;
}

// The command with its subresource entries following it.
class TextureDataCommand : public Command
{
public:
    TextureDataCommand(bool create, Texture* texture, D3D11_SUBRESOURCE_DATA* entries, uint32_t count)
        : m_create(create), m_texture(texture), m_entries(entries), m_count(count)
    {
    }
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        if (context == nullptr)
        {
            status = kCommandCritical;
            return;
        }
        status = m_create ? create(*context) : update(*context);
    }

private:
    CommandStatus update(RenderContext& context)
    {
        // An update needs the texture object of an earlier create command and at least one entry;
        // without either it is a critical failure.
        if (m_texture->texture == nullptr || m_count == 0)
            return kCommandCritical;
        return SUCCEEDED(context.updateTexture(m_texture->texture, m_entries)) ? kCommandDone : kCommandCritical;
    }

    CommandStatus create(RenderContext& context)
    {
        TextureDescription const& d = m_texture->description;
        bool const gen = (d.flags & kTextureGenerateMips) != 0;
        bool const dyn = (d.flags & kTextureDynamic) != 0;
        bool const cube = (d.flags & kTextureCube) != 0;
        D3D11_TEXTURE2D_DESC desc;
        memset(&desc, 0, sizeof(desc));
        desc.Width = d.width;
        desc.Height = d.height;
        desc.MipLevels = textureMipCount(d);
        desc.ArraySize = d.arraySize;
        desc.Format = dxgiFormat(d.format);
        desc.SampleDesc.Count = 1;
        desc.Usage = dyn ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
        // GenerateMips needs a texture that can be both sampled and rendered to and that carries
        // the generate-mips flag, so gen adds to the bind flags here and to the misc flags below.
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | (gen ? D3D11_BIND_RENDER_TARGET : 0);
        desc.CPUAccessFlags = dyn ? D3D11_CPU_ACCESS_WRITE : 0;
        desc.MiscFlags = (cube ? D3D11_RESOURCE_MISC_TEXTURECUBE : 0) | (gen ? D3D11_RESOURCE_MISC_GENERATE_MIPS : 0);
        if (desc.Format == DXGI_FORMAT_UNKNOWN)
        {
            traceText(KLY_ZORV_ResourceError, TraceLevelError,
                      "[CreateTexture2DCommand::execute] The texture's format code has no DXGI format\n");
            return kCommandFailed;
        }
        // Six faces with 9 levels each make 54 subresources. Accepted are 0 entries, all 54 or,
        // when mips are generated, 6: the top level of each face. With a single level the 6
        // entries are already the full set and go in as initial data.
        uint64_t const subresources = static_cast<uint64_t>(desc.MipLevels) * desc.ArraySize;
        bool const topLevelsOnly = gen && m_count == d.arraySize && m_count != subresources;
        if (m_count != 0 && m_count != subresources && !topLevelsOnly)
        {
            traceText(KLY_ZORV_ResourceError, TraceLevelError,
                      "[CreateTexture2DCommand::execute] The initial data does not match the texture's subresources\n");
            return kCommandFailed;
        }
        ID3D11Texture2D* texture = nullptr;
        // Direct3D reads one initial entry per subresource, so top levels alone cannot be passed
        // here; they are uploaded once the texture exists.
        D3D11_SUBRESOURCE_DATA const* initial = (m_count != 0 && !topLevelsOnly) ? m_entries : nullptr;
        if (FAILED(context.createTexture2D(desc, initial, &texture)) || texture == nullptr)
            return kCommandCritical;
        if (topLevelsOnly)
        {
            D3D11_BOX box = {0, 0, 0, d.width, d.height, 1};
            // Subresources are numbered level by level within a slice: with 9 levels, the top
            // level of slice 2 is number 18.
            for (uint32_t i = 0; i < m_count; ++i)
                context.updateSubresource(texture, i * desc.MipLevels, &box, m_entries[i].pSysMem,
                                          m_entries[i].SysMemPitch, m_entries[i].SysMemPitch * d.height);
        }
        D3D11_SHADER_RESOURCE_VIEW_DESC view;
        memset(&view, 0, sizeof(view));
        view.Format = desc.Format;
        if (cube)
        {
            view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
            view.TextureCube.MostDetailedMip = 0;
            view.TextureCube.MipLevels = desc.MipLevels;
        }
        else
        {
            view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            view.Texture2D.MostDetailedMip = 0;
            view.Texture2D.MipLevels = desc.MipLevels;
        }
        ID3D11ShaderResourceView* srv = nullptr;
        bool const viewMade = SUCCEEDED(context.createShaderResourceView(texture, &view, &srv)) && srv != nullptr;
        // This runs after the upload, since the lower levels are computed from the top one;
        // without data there is nothing to compute them from.
        if (viewMade && gen && m_count != 0)
        {
            // A render context without a device (the tests' recording one)
            // has no immediate context: nothing to generate on.
            ID3D11DeviceContext* immediate = context.getDeviceContext();
            if (immediate != nullptr)
                immediate->GenerateMips(srv);
        }
        // The texture is stored even when its view could not be made, so that a release command
        // still finds it.
        m_texture->texture = texture;
        m_texture->view = viewMade ? srv : nullptr;
        return viewMade ? kCommandDone : kCommandCritical;
    }

    bool m_create;
    Texture* m_texture;
    D3D11_SUBRESOURCE_DATA* m_entries;
    uint32_t m_count;
};

// Builds one block: the command, then its entries from the next 16-byte boundary, so that freeing
// the command frees both. Data pointers and pitches are copied, the pixels are not. A count of 0
// is allowed with null arrays.
Command* makeDataCommand(bool create, Texture* texture, void const* const* data, uint32_t const* pitches,
                         uint32_t count, Allocator& allocator)
{
    if (texture == nullptr || (count != 0 && (data == nullptr || pitches == nullptr)))
        return nullptr;
    // Rounding up keeps the entries aligned for the pointers in them: a command of 40 bytes would
    // give 48.
    size_t const head = (sizeof(TextureDataCommand) + 15) & ~size_t(15);
    uint64_t const total = head + static_cast<uint64_t>(count) * sizeof(D3D11_SUBRESOURCE_DATA);
    // The size is passed on as 32 bits; a larger total would be cut and the entries written past
    // the block.
    if (total > 0xFFFFFFFFull)
        return nullptr;
    void* raw = allocator.allocate(static_cast<uint32_t>(total), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    D3D11_SUBRESOURCE_DATA* entries =
        count != 0 ? reinterpret_cast<D3D11_SUBRESOURCE_DATA*>(static_cast<unsigned char*>(raw) + head) : nullptr;
    for (uint32_t i = 0; i < count; ++i)
    {
        entries[i].pSysMem = data[i];
        entries[i].SysMemPitch = pitches[i];
        entries[i].SysMemSlicePitch = 0;
    }
    return new (raw) TextureDataCommand(create, texture, entries, count);
}

class ReleaseTextureCommand : public Command
{
public:
    ReleaseTextureCommand(Texture* texture, TextureFreeFunction release, void* manager)
        : m_texture(texture), m_release(release), m_manager(manager)
    {
    }
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        if (context != nullptr)
        {
            // The view goes before the texture it looks at, and both before m_release, after which
            // the record may no longer exist.
            releaseAndClear(*context, m_texture->view);
            releaseAndClear(*context, m_texture->texture);
        }
        if (m_release != nullptr)
            m_release(m_manager, m_texture);
        status = kCommandDone;
    }

private:
    Texture* m_texture;
    TextureFreeFunction m_release;
    void* m_manager;
};

// Creates or destroys a frame buffer, chosen by the record allocator: null means create, as there
// is then no record to free.
class FramebufferCommand : public Command
{
public:
    FramebufferCommand(Framebuffer* framebuffer, Allocator* recordAllocator)
        : m_framebuffer(framebuffer), m_recordAllocator(recordAllocator)
    {
    }
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        if (context == nullptr)
        {
            status = kCommandCritical;
            return;
        }
        status = m_recordAllocator == nullptr ? create(*context) : destroy(*context);
    }

private:
    CommandStatus create(RenderContext& context)
    {
        FramebufferDescription const& d = m_framebuffer->description;
        D3D11_TEXTURE2D_DESC desc;
        memset(&desc, 0, sizeof(desc));
        desc.Width = d.width;
        desc.Height = d.height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = dxgiFormat(d.colorFormat);
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        ID3D11Texture2D* color = nullptr;
        ID3D11Texture2D* depth = nullptr;
        // A failed step skips the creations after it and leaves their pointers null for the
        // cleanup below.
        bool ok = SUCCEEDED(context.createTexture2D(desc, nullptr, &color)) && color != nullptr;
        // The depth texture reuses the description with its size unchanged, since colour and depth
        // targets bound together must match in size.
        desc.Format = dxgiFormat(d.depthFormat);
        desc.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        ok = ok && SUCCEEDED(context.createTexture2D(desc, nullptr, &depth)) && depth != nullptr;
        ID3D11ShaderResourceView* srv = nullptr;
        ID3D11RenderTargetView* rtv = nullptr;
        ID3D11DepthStencilView* dsv = nullptr;
        if (ok)
        {
            D3D11_SHADER_RESOURCE_VIEW_DESC s;
            memset(&s, 0, sizeof(s));
            s.Format = dxgiFormat(d.colorFormat);
            s.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            s.Texture2D.MipLevels = 1;
            D3D11_RENDER_TARGET_VIEW_DESC r;
            memset(&r, 0, sizeof(r));
            r.Format = s.Format;
            r.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
            D3D11_DEPTH_STENCIL_VIEW_DESC z;
            memset(&z, 0, sizeof(z));
            z.Format = dxgiFormat(d.depthFormat);
            z.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
            ok = SUCCEEDED(context.createShaderResourceView(color, &s, &srv)) && srv != nullptr &&
                 SUCCEEDED(context.createRenderTargetView(color, &r, &rtv)) && rtv != nullptr &&
                 SUCCEEDED(context.createDepthStencilView(depth, &z, &dsv)) && dsv != nullptr;
        }
        // The views hold their textures.
        context.releaseObject(color);
        context.releaseObject(depth);
        if (!ok)
        {
            // The record is written only when all three views exist. A partial set is released
            // here, and the record's fields stay as they were.
            context.releaseObject(srv);
            context.releaseObject(rtv);
            context.releaseObject(dsv);
            return kCommandCritical;
        }
        m_framebuffer->shaderResourceView = srv;
        m_framebuffer->renderTargetView = rtv;
        m_framebuffer->depthStencilView = dsv;
        return kCommandDone;
    }

    CommandStatus destroy(RenderContext& context)
    {
        releaseAndClear(context, m_framebuffer->shaderResourceView);
        releaseAndClear(context, m_framebuffer->renderTargetView);
        releaseAndClear(context, m_framebuffer->depthStencilView);
        // The record's memory goes back to the allocator it came from and not through delete, so
        // the destructor is called by hand.
        m_framebuffer->~Framebuffer();
        m_recordAllocator->free(m_framebuffer);
        return kCommandDone;
    }

    Framebuffer* m_framebuffer;
    Allocator* m_recordAllocator;
};

template <typename C, typename... Args>
Command* make(Allocator& allocator, Args... args)
{
    void* raw = allocator.allocate(sizeof(C), kTag, __LINE__);
    return raw != nullptr ? new (raw) C(args...) : nullptr;
}

} // namespace

// Codes without an entry give DXGI_FORMAT_UNKNOWN, which texture creation refuses before it calls
// the device. Codes 13 and 15 share one format.
DXGI_FORMAT dxgiFormat(uint32_t format)
{
    switch (format)
    {
    case 1: return DXGI_FORMAT_R8_UNORM;
    case 2: return DXGI_FORMAT_R8G8_UNORM;
    case 5: return DXGI_FORMAT_R8G8B8A8_UNORM;
    case 6: return DXGI_FORMAT_B5G5R5A1_UNORM;
    case 7: return DXGI_FORMAT_B5G6R5_UNORM;
    case 8: return DXGI_FORMAT_A8_UNORM;
    case 12: return DXGI_FORMAT_D16_UNORM;
    case 13: return DXGI_FORMAT_D24_UNORM_S8_UINT;
    case 14: return DXGI_FORMAT_D32_FLOAT;
    case 15: return DXGI_FORMAT_D24_UNORM_S8_UINT;
    default: return DXGI_FORMAT_UNKNOWN;
    }
}

Command* createTextureCommand(Texture* texture, void const* const* data, uint32_t const* pitches, uint32_t count,
                              Allocator& allocator)
{
    return makeDataCommand(true, texture, data, pitches, count, allocator);
}

Command* updateTextureCommand(Texture* texture, void const* const* data, uint32_t const* pitches, uint32_t count,
                              Allocator& allocator)
{
    return makeDataCommand(false, texture, data, pitches, count, allocator);
}

Command* releaseTextureCommand(Texture* texture, TextureFreeFunction release, void* manager, Allocator& allocator)
{
    return make<ReleaseTextureCommand>(allocator, texture, release, manager);
}

Command* createFramebufferCommand(Framebuffer* framebuffer, Allocator& allocator)
{
    return make<FramebufferCommand>(allocator, framebuffer, static_cast<Allocator*>(nullptr));
}

Command* destroyFramebufferCommand(Framebuffer* framebuffer, Allocator& recordAllocator, Allocator& allocator)
{
    return make<FramebufferCommand>(allocator, framebuffer, &recordAllocator);
}

// Turns lines such as "#define A 1" into a macro table ended by a null entry. Names and values are
// cut out of a text copy in the same block, so one free releases everything. Null comes back for
// null defines or when the block cannot be had; text without a complete line gives a table of just
// the end entry.
D3D_SHADER_MACRO* definesToMacros(char const* defines, Allocator& frame)
{
    if (defines == nullptr)
        return nullptr;
    size_t const length = strlen(defines);
    uint32_t lines = 0;
    for (size_t i = 0; i < length; ++i)
        if (defines[i] == '\n')
            ++lines;
    // The lines "#define A 1" and "#define B 2", each with its line feed, need 3 entries, the
    // third being the end mark, and 24 bytes of text plus 1 for the terminator.
    uint64_t const head = static_cast<uint64_t>(lines + 1) * sizeof(D3D_SHADER_MACRO);
    uint64_t const total = head + length + 1;
    if (total > 0xFFFFFFFFull)
        return nullptr;
    void* raw = frame.allocate(static_cast<uint32_t>(total), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    // The zeros supply the end mark, wherever the last macro falls.
    memset(raw, 0, static_cast<size_t>(total));
    D3D_SHADER_MACRO* macros = static_cast<D3D_SHADER_MACRO*>(raw);
    char* text = static_cast<char*>(raw) + head;
    memcpy(text, defines, length + 1);
    uint32_t made = 0;
    char* line = text;
    // Text after the last line feed was not counted as a line and does not become a macro.
    while (made < lines)
    {
        char* end = strchr(line, '\n');
        if (end == nullptr)
            break;
        *end = '\0';
        // "#define " then the name up to the next blank, the value to the
        // line's end.
        if (end - line > 8)
        {
            // The prefix "#define " is 8 characters long. The line feed is already a terminator,
            // so the search for the blank cannot run into the next line.
            char* name = line + 8;
            char* blank = strchr(name, ' ');
            if (blank != nullptr)
            {
                *blank = '\0';
                // The index advances only for a line with both a name and a blank after it, so a
                // skipped line leaves no null entry that would end the table early.
                macros[made].Name = name;
                macros[made].Definition = blank + 1;
                ++made;
            }
        }
        line = end + 1;
    }
    return macros;
}

} // namespace d3d11
} // namespace zorv
