#ifndef KLY_OPENVG_SCENE_LINK_H
#define KLY_OPENVG_SCENE_LINK_H

// The part of the OpenVG renderer the scene root knows as its renderer:
// registers with the scene root, builds the scene connector and the scene
// abstractor, and forwards the input managers' questions to the renderer
// and the abstractor.

#include <stdint.h>

#include <atomic>
#include <thread>

#include "KlyRendererLink.h"
#include "KlyTask.h"
#include "pd/KlyThreadPD.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "memory/KlyGrowArray.h"

class KlySceneRoot;
class KlyWorkLoop;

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
    // The scene widget's class and its name, x, y, width, height, visible,
    // projectName and sceneId, resolved at construction (the window
    // caption and the display description read them).
    SceneConnectorImpl::ClassBlock const& visualSceneBlock() const { return m_sceneBlock; }
    // A text or Int32 property of the scene widget through that block; false
    // when it is not resolved or cannot be read.
    bool readSceneText(char const* property, kly::container::String& out);
    bool readSceneInt(char const* property, int32_t& out);

    bool convertPoint(int32_t& x, int32_t& y) override;
    KlyWidgetModel* widgetAtPoint(uint16_t x, uint16_t y) override;
    // Input managers register from the main loop: with a model loop the
    // request is posted there and applied in the order of the calls. A
    // registration still waiting when its unregistration comes is dropped
    // with it; an unregistration from another thread returns once the model
    // loop has applied it (it waits as long as the loop runs; a loop that
    // has stopped leaves the queue to the caller, who applies it), so the
    // caller may delete the client afterwards. Without a model loop both
    // apply at once.
    void registerClient(SceneChangeListener* client) override;
    void unregisterClient(SceneChangeListener* client) override;
    bool sceneChanged(SceneChangeListener* client) override;
    void transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen, int32_t const point[2]) override;
    int32_t transformCoordinate(KlyWidgetModel* widget, int32_t axis, bool toScreen, int32_t x, int32_t y);

private:
    OpenVGSceneLink(OpenVGSceneLink const&) = delete;
    OpenVGSceneLink& operator=(OpenVGSceneLink const&) = delete;

    struct Request
    {
        SceneChangeListener* client;
        bool add;
        uint32_t seq;
    };
    class RegistrationTask : public kly::Task
    {
    public:
        explicit RegistrationTask(OpenVGSceneLink& link) : m_link(link) {}
        void execute() override { m_link.applyRequests(true); }

    private:
        OpenVGSceneLink& m_link;
    };

    // The model loop of the scene's core, or null.
    KlyWorkLoop* modelLoop();
    // Queues the request and posts the task; false when nothing was posted
    // (no model loop, the loop refused, or the caller is the loop itself):
    // then the caller applies the queue. seq: the request's number.
    bool postRequest(SceneChangeListener* client, bool add, uint32_t& seq);
    // Applies the queued requests in order: on the model loop (onLoop), or
    // on the caller when postRequest answered false or the loop has stopped.
    void applyRequests(bool onLoop);
    void apply(Request const& r);

    KlyOpenVGRendererObject* m_renderer;
    KlySceneRoot* m_scene;
    SceneChangeListener* m_client = nullptr;
    SceneAbstractorImpl* m_abstractor = nullptr;
    SceneConnectorImpl::ClassBlock m_sceneBlock;
    KlyWidgetModel* m_rootWidget = nullptr;
    KlyCoreContext* const* m_contextWord = nullptr;

    KlyCriticalSectionPD m_requestLock;
    kly::memory::GrowArray<Request> m_requests;
    bool m_posted = false;
    KlyWorkLoop* m_postedLoop = nullptr;
    // Clients the abstractor holds through these requests.
    KlyMap<SceneChangeListener*, bool, KlyMapKeyTraits<SceneChangeListener*>, KlyMapOrder::Insertion> m_live;
    // A request that found no room in the queue, applied by its caller.
    Request m_direct = {nullptr, false, 0};
    bool m_hasDirect = false;
    uint32_t m_queuedSeq = 0;
    std::atomic<uint32_t> m_appliedSeq{0};
    // The thread that last ran the registration task: the model loop.
    std::atomic<std::thread::id> m_loopThread{std::thread::id()};
    RegistrationTask m_task{*this};
};

} // namespace openvg
} // namespace kly

#endif
