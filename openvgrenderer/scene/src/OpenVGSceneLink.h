#ifndef KLY_OPENVG_SCENE_LINK_H
#define KLY_OPENVG_SCENE_LINK_H

// The part of the OpenVG renderer the scene root knows as its renderer:
// registers with the scene root, builds the scene connector and the scene
// abstractor, and forwards the input managers' questions to the renderer
// and the abstractor.

#include <stdint.h>

#include "KlyRendererLink.h"
#include "SceneAbstractorImpl.h"
#include "memory/KlyGrowArray.h"

class KlySceneRoot;

namespace kly {
namespace openvg {

class SceneConnectorImpl;

// The renderer operations the link forwards to.
class KlyOpenVGRendererObject
{
public:
    virtual void renderFrame() = 0;
    virtual KlyWidgetModel* touchAt(uint16_t x, uint16_t y) = 0;
    virtual bool adjustPoint(int32_t& x, int32_t& y) = 0;
    virtual void collectRemoteScene(kly::memory::GrowArray<kly::container::String>& names,
                                    kly::memory::GrowArray<int32_t>& quads) = 0;
    virtual bool mapToScene(int32_t& x, int32_t& y) = 0;

protected:
    ~KlyOpenVGRendererObject() {}
};

class OpenVGSceneLink : public KlyRendererLink
{
public:
    // Registers with the scene root as its renderer.
    OpenVGSceneLink(KlySceneRoot* scene, KlyOpenVGRendererObject* renderer);
    // Unregisters; unregisters the client from the abstractor and deletes it.
    virtual ~OpenVGSceneLink();

    // A connector for the scene, owned by the caller; null when out of memory.
    SceneConnectorImpl* createConnector(uint16_t width, uint16_t height, uint32_t capabilities);
    // Kind 0: the OpenVG abstractor (touch mode 2 with the edit flag); it
    // replaces the link's abstractor. Null for other kinds.
    SceneAbstractorImpl* createAbstractor(SceneConnectorImpl* connector, SceneChangeListener* client, int32_t kind,
                                          bool editMode);
    // Tells the connector that the whole scene left and removes its scene
    // listener from the scene root.
    void detachConnector();
    SceneAbstractorImpl* abstractor() const { return m_abstractor; }

    bool convertPoint(int32_t& x, int32_t& y) override;
    KlyWidgetModel* widgetAtPoint(uint16_t x, uint16_t y) override;
    void registerClient(SceneChangeListener* client) override;
    void unregisterClient(SceneChangeListener* client) override;
    bool sceneChanged(SceneChangeListener* client) override;
    void transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen, int32_t const point[2]) override;
    int32_t transformCoordinate(KlyWidgetModel* widget, int32_t axis, bool toScreen, int32_t x, int32_t y);

private:
    OpenVGSceneLink(OpenVGSceneLink const&) = delete;
    OpenVGSceneLink& operator=(OpenVGSceneLink const&) = delete;

    KlyOpenVGRendererObject* m_renderer;
    KlySceneRoot* m_scene;
    SceneChangeListener* m_client = nullptr;
    SceneAbstractorImpl* m_abstractor = nullptr;
};

} // namespace openvg
} // namespace kly

#endif
