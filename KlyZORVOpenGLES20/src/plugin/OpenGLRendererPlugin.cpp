#include "plugin/OpenGLRendererPlugin.h"

#include <new>

#include "loader/KlyPluginHolder.h"

namespace zorv {
namespace gles20 {

namespace {
RendererReceiver::Names const kNames = {"OpenGLRenderer", "ZORVOpenGLRendererOBXInit"};
}

ZORVOpenGLES20OBXInit::ZORVOpenGLES20OBXInit() : RendererReceiver(kNames), m_contexts(RenderContextFactory::system()) {}

ZORVOpenGLES20OBXInit::ZORVOpenGLES20OBXInit(RenderContextFactory contexts)
    : RendererReceiver(kNames), m_contexts(contexts)
{
}

ZORVOpenGLES20OBXInit::~ZORVOpenGLES20OBXInit()
{
    deleteInfos();
}

RendererInstance* ZORVOpenGLES20OBXInit::createRenderer(RendererInfo& info, KlyShutdownRequester* requester)
{
    void* block = KlyMemoryManager::allocMem(sizeof(Renderer));
    if (block == nullptr)
        return nullptr;
    return new (block) Renderer(info.scene, info.remote, info.config, requester, info.displayFactory, m_recognizers,
                                m_contexts);
}

void ZORVOpenGLES20OBXInit::destroyRenderer(RendererInstance* renderer)
{
    Renderer* r = static_cast<Renderer*>(renderer);
    r->~Renderer();
    KlyMemoryManager::freeMem(r);
}

KlyPlugin* OpenGLRendererPlugin::create(unsigned, char const* const*)
{
    return kly_newPluginObject<OpenGLRendererPlugin>();
}

void OpenGLRendererPlugin::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<OpenGLRendererPlugin>(plugin);
}

KlyPlugin* createTextureIdTracker(unsigned, char const* const*)
{
    return kly_newPluginObject<ExternalTextureIdTracker>();
}

void destroyTextureIdTracker(KlyPlugin* plugin)
{
    kly_deletePluginObject<ExternalTextureIdTracker>(plugin);
}

} // namespace gles20
} // namespace zorv
