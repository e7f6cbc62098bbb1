/*
 * Connects the OpenVG renderer to the shared plug-in layer by supplying the steps that create,
 * destroy and publish a renderer. Each renderer borrows the receiver's image loader and VgApi, so
 * the receiver has to outlive the renderers it creates. The plug-in object itself is made and
 * freed by the static create() and destroy() pair.
 */
#include "KlyOpenVGRendererPlugin.h"

#include <new>
#include <string.h>

#include "KlyInterfaceIds.h"
#include "KlyOpenVGRenderer.h"
#include "KlyOpenVGTrace.h"
#include "loader/KlyPluginHolder.h"

namespace kly {
namespace openvg {

namespace {
char const kRendererName[] = "OpenVGRenderer";

zorv::RendererReceiver::Names openVGNames()
{
    zorv::RendererReceiver::Names n = {kRendererName, "KlyOpenVGRendererOBXInit"};
    n.cacheReportText = "Configure resource cache for OpenVG displayID: ";
    n.fontCacheMessage = false;
    n.defaultCacheSize = 0;
    n.traceDisplayMessage = false;
    n.handlerTrace = &obxInitTrace();
    return n;
}
} // namespace

kly::tracing::TraceChannel& obxInitTrace()
{
    static kly::tracing::TraceChannel channel("KLY_OpenVGRenderer_OBXInit", KLY_TRACE_ID_OpenVGRenderer_OBXInit, 0);
    return channel;
}

KlyOpenVGRendererOBXInit::KlyOpenVGRendererOBXInit(VgApi const& api)
    : RendererReceiver(openVGNames()), m_api(api), m_vg(api), m_images(m_vg)
{
}

KlyOpenVGRendererOBXInit::~KlyOpenVGRendererOBXInit()
{
    // Has to happen in this destructor: once it has finished, m_images is gone and virtual calls
    // no longer reach destroyRenderer().
    deleteInfos();
}

bool KlyOpenVGRendererOBXInit::isOpenVGScene(char const* renderer)
{
    return renderer != nullptr && strcmp(renderer, kRendererName) == 0;
}

zorv::RendererInstance* KlyOpenVGRendererOBXInit::createRenderer(zorv::RendererInfo& info,
                                                                 KlyShutdownRequester* requester)
{
    // Gives null when memory runs out instead of throwing.
    return new (std::nothrow)
        KlyOpenVGRenderer(info.scene, info.remote, info.config, requester, info.displayFactory, &m_images, m_api);
}

void KlyOpenVGRendererOBXInit::destroyRenderer(zorv::RendererInstance* renderer)
{
    delete static_cast<KlyOpenVGRenderer*>(renderer);
}

void KlyOpenVGRendererOBXInit::publishRenderer(zorv::RendererInfo& info)
{
    KlyOpenVGRenderer* r = static_cast<KlyOpenVGRenderer*>(info.renderer);
    // Without a messenger the renderer stays unpublished. The cast selects the callbacks base, so
    // users of the interface must read the pointer as that type.
    if (messenger() != nullptr)
        messenger()->PublishInterface(KLY_IID_OPENVG_RENDERER, 0, KLY_IVERSION_OPENVG_RENDERER,
                                      static_cast<RendererDisplayCallbacks*>(&r->callbacks()));
}

KlyPlugin* KlyOpenVGRendererPlugin::create(unsigned, char const* const*)
{
    return kly_newPluginObject<KlyOpenVGRendererPlugin>();
}

void KlyOpenVGRendererPlugin::destroy(KlyPlugin* plugin)
{
    kly_deletePluginObject<KlyOpenVGRendererPlugin>(plugin);
}

} // namespace openvg
} // namespace kly
