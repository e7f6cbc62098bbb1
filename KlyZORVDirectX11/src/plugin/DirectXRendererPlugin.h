#ifndef ZORV_D3D11_DIRECTX_RENDERER_PLUGIN_H
#define ZORV_D3D11_DIRECTX_RENDERER_PLUGIN_H

#include "renderer/D3d11Renderer.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ResourceLoader.h"

namespace zorv {
namespace d3d11 {

// The receiver of the Direct3D 11 renderer plug-in: draws the scenes whose
// `renderer` is "DirectXRenderer" with one d3d11::Renderer each.
class ZORVDirectX11OBXInit : public RendererReceiver
{
public:
    ZORVDirectX11OBXInit();
    explicit ZORVDirectX11OBXInit(RenderContextFactory contexts);
    ~ZORVDirectX11OBXInit() override;

protected:
    RendererInstance* createRenderer(RendererInfo& info, KlyShutdownRequester* requester) override;
    void destroyRenderer(RendererInstance* renderer) override;

private:
    RenderContextFactory m_contexts;
    // Shared by the renderers' resource loaders; outlives them.
    FormatRecognizerTable m_recognizers;
};

// The sub-plug-in of KlyDirectXRenderer.
class DirectXRendererPlugin : public RendererPlugin
{
public:
    DirectXRendererPlugin() : RendererPlugin(m_init) {}
    explicit DirectXRendererPlugin(RenderContextFactory contexts) : RendererPlugin(m_init), m_init(contexts) {}
    ZORVDirectX11OBXInit& receiver() { return m_init; }

    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    ZORVDirectX11OBXInit m_init;
};

} // namespace d3d11
} // namespace zorv

#endif
