#ifndef ZORV_D3D11_DIRECTX_RENDERER_PLUGIN_H
#define ZORV_D3D11_DIRECTX_RENDERER_PLUGIN_H

#include "renderer/D3d11Renderer.h"
#include "zorv/RendererPluginFor.h"

namespace zorv {
namespace d3d11 {

// The receiver of the Direct3D 11 renderer plug-in: draws the scenes whose
// `renderer` is "DirectXRenderer" with one d3d11::Renderer each.
class ZORVDirectX11OBXInit : public RendererReceiverFor<Renderer, RenderContextFactory>
{
public:
    explicit ZORVDirectX11OBXInit(RenderContextFactory contexts = RenderContextFactory::system());
};

// The sub-plug-in of KlyDirectXRenderer.
typedef RendererPluginFor<ZORVDirectX11OBXInit> DirectXRendererPlugin;

} // namespace d3d11
} // namespace zorv

#endif
