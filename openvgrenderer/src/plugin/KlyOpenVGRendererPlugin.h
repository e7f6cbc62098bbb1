#ifndef KLY_OPENVG_RENDERER_PLUGIN_H
#define KLY_OPENVG_RENDERER_PLUGIN_H

// The plug-in layer of the OpenVG renderer: the shared renderer plug-in layer
// drawing the scenes whose `renderer` is "OpenVGRenderer" with one
// KlyOpenVGRenderer each, published as interface 71.

#include "KlyImageResourceLoader.h"
#include "KlyVgCalls.h"
#include "zorv/RendererPlugin.h"

namespace kly {
namespace openvg {

class KlyOpenVGRendererOBXInit : public zorv::RendererReceiver
{
public:
    explicit KlyOpenVGRendererOBXInit(VgApi const& api = linkedVgApi());
    ~KlyOpenVGRendererOBXInit() override;
    // The scene's configuration names this renderer (byte for byte).
    static bool isOpenVGScene(char const* renderer);

protected:
    zorv::RendererInstance* createRenderer(zorv::RendererInfo& info, KlyShutdownRequester* requester) override;
    void destroyRenderer(zorv::RendererInstance* renderer) override;
    void publishRenderer(zorv::RendererInfo& info) override;

private:
    VgApi const& m_api;
    VgCalls m_vg;
    // Image objects of every model this plug-in draws; outlives the renderers.
    KlyImageResourceLoader m_images;
};

class KlyOpenVGRendererPlugin : public zorv::RendererPlugin
{
public:
    KlyOpenVGRendererPlugin() : RendererPlugin(m_init) {}
    KlyOpenVGRendererOBXInit& receiver() { return m_init; }
    static KlyPlugin* create(unsigned argc, char const* const* argv);
    static void destroy(KlyPlugin* plugin);

private:
    KlyOpenVGRendererOBXInit m_init;
};

} // namespace openvg
} // namespace kly

#endif
