#include "plugin/DirectXRendererPlugin.h"

#include <new>

#include "loader/KlyPluginHolder.h"

namespace zorv {
namespace d3d11 {

namespace {
RendererReceiver::Names const kNames = {"DirectXRenderer", "ZORVDirectX11OBXInit"};
}

ZORVDirectX11OBXInit::ZORVDirectX11OBXInit() : RendererReceiver(kNames), m_contexts(RenderContextFactory::system()) {}

ZORVDirectX11OBXInit::ZORVDirectX11OBXInit(RenderContextFactory contexts) : RendererReceiver(kNames), m_contexts(contexts)
{
}

ZORVDirectX11OBXInit::~ZORVDirectX11OBXInit()
{
    deleteInfos();
}

RendererInstance* ZORVDirectX11OBXInit::createRenderer(RendererInfo& info, KlyShutdownRequester* requester)
{
    void* block = KlyMemoryManager::allocMem(sizeof(Renderer));
    if (block == nullptr)
        return nullptr;
    return new (block) Renderer(info.scene, info.remote, info.config, requester, info.displayFactory, m_recognizers,
                                m_contexts);
}

void ZORVDirectX11OBXInit::destroyRenderer(RendererInstance* renderer)
{
    Renderer* r = static_cast<Renderer*>(renderer);
    r->~Renderer();
    KlyMemoryManager::freeMem(r);
}

KlyPlugin* DirectXRendererPlugin::create(unsigned, char const* const*)
{
    return kly_newPluginObject<DirectXRendererPlugin>();
}

void DirectXRendererPlugin::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<DirectXRendererPlugin>(plugin);
}

} // namespace d3d11
} // namespace zorv
