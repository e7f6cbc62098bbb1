/*
 * Names the renderer's receiver and passes those names with the context factory to its base.
 */
#include "plugin/DirectXRendererPlugin.h"

namespace zorv {
namespace d3d11 {

namespace {
RendererReceiver::Names const kNames = {"DirectXRenderer", "ZORVDirectX11OBXInit"};
}

ZORVDirectX11OBXInit::ZORVDirectX11OBXInit(RenderContextFactory contexts) : RendererReceiverFor(kNames, contexts) {}

} // namespace d3d11
} // namespace zorv
