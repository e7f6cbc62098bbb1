#ifndef KLY_OPENVG_RENDERER_LIST_H
#define KLY_OPENVG_RENDERER_LIST_H

// The render list: one render object per drawn widget in seven layers, each
// ordered by a 16-bit key (smaller first). A key taken by another widget
// parks the earlier entry, which comes back when the key is free again. The
// list also gives drawn widgets their touch ids and draws the off-screen
// touch scene. Model work loop only.

#include <stdint.h>

#include "KlyRenderObjects.h"
#include "KlySceneChangeListener.h"
#include "container/KlyMap.h"
#include "memory/KlyGrowArray.h"

class KlySceneRoot;

namespace kly {
namespace openvg {

class OpenVGSceneAbstractor;
class SceneConnectorImpl;

// Makes the render object of a widget; null when the widget is not drawn.
class RenderObjectFactory
{
public:
    virtual ~RenderObjectFactory() {}
    virtual RenderObject* create(KlyWidgetModel* widget) = 0;
};

// The factory over the scene connector's type checks and accessors.
class ConnectorObjectFactory : public RenderObjectFactory
{
public:
    explicit ConnectorObjectFactory(RenderContext& context) : m_context(context) {}
    void attach(SceneConnectorImpl* connector, OpenVGSceneAbstractor* abstractor)
    {
        m_connector = connector;
        m_abstractor = abstractor;
    }
    RenderObject* create(KlyWidgetModel* widget) override;

private:
    RenderContext& m_context;
    SceneConnectorImpl* m_connector = nullptr;
    OpenVGSceneAbstractor* m_abstractor = nullptr;
};

class KlyRenderer : public SceneChangeListener
{
public:
    static constexpr int kLayers = 7;
    static constexpr uint32_t kTouchIdLimit = 0xFFFE;

    struct Entry
    {
        RenderObject* object;
        KlyWidgetModel* widget;
    };
    struct Node
    {
        uint16_t key;
        Entry* entry;
    };
    typedef kly::memory::GrowArray<Node> Layer;

    // factory: null for the connector factory.
    KlyRenderer(KlySceneRoot* scene, RenderContext& context, RenderObjectFactory* factory = nullptr);
    ~KlyRenderer();

    void init(int32_t width, int32_t height, uint32_t cacheSize, SceneConnectorImpl* connector,
              OpenVGSceneAbstractor* abstractor);
    // Lets the abstractor deliver the scene's changes to this list.
    void processChanges(bool consume);
    bool hasLayer(int i) const { return i >= 0 && i < kLayers && m_active[i].size() != 0; }
    void drawLayer(int i);
    void drawTouchScene();
    RenderObject* findRenderObject(KlyWidgetModel* widget);
    bool needsTouchScene(KlyWidgetModel* widget);
    bool insertTouchedWidget(KlyWidgetModel* widget);
    // The widget of a touch id; null for 0 or a free id.
    KlyWidgetModel* touchWidget(uint32_t id);
    uint32_t touchId(KlyWidgetModel* widget);
    unsigned touchIdsInUse() const { return m_idToWidget.count(); }
    // Deletes every render object (their paths and paints) and every entry;
    // called before the surface goes.
    void clear();

    void objectAdded(KlyWidgetModel* widget) override;
    void objectChanged(KlyWidgetModel* widget) override;
    void objectRemoved(KlyWidgetModel* widget) override;
    void objectReordered(KlyWidgetModel* widget) override;
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}

    bool changed() const { return m_changed; }
    void setChanged(bool value) { m_changed = value; }
    bool dirty() const { return m_dirty; }
    int32_t width() const { return m_width; }
    int32_t height() const { return m_height; }
    Layer const& active(int i) const { return m_active[i]; }
    Layer const& parked(int i) const { return m_parked[i]; }
    uint16_t imageFormat() const { return m_imageFormat; }

private:
    KlyRenderer(KlyRenderer const&) = delete;
    KlyRenderer& operator=(KlyRenderer const&) = delete;

    bool layerAndKey(KlyWidgetModel* widget, int32_t& layer, uint16_t& key);
    bool insertWidget(KlyWidgetModel* widget, int32_t layer, uint16_t key);
    // The entry of the widget taken out of every tree (active first, then
    // parked); null when there is none. More entries of the widget are freed.
    Entry* takeEntry(KlyWidgetModel* widget);
    void freeEntry(Entry* entry);
    // Moves the entry to the parked tree of the layer under the key.
    void park(int32_t layer, uint16_t key, Entry* entry);
    void layerState(bool antialiased);

    static long find(Layer const& layer, uint16_t key);
    // Inserts or replaces (an equal key replaces the entry); false when out
    // of memory.
    static bool put(Layer& layer, uint16_t key, Entry* entry);

    float m_matrix[9];
    bool m_changed = true;
    bool m_dirty = false;
    KlySceneRoot* m_scene;
    RenderContext& m_context;
    ConnectorObjectFactory m_ownFactory;
    RenderObjectFactory* m_factory;
    OpenVGSceneAbstractor* m_abstractor = nullptr;
    Layer m_active[kLayers];
    Layer m_parked[kLayers];
    uint16_t m_imageFormat = 0xFFFF;
    uint16_t m_imageInfoType = 0xFFFF;
    KlyMap<uint32_t, KlyWidgetModel*> m_idToWidget;
    KlyMap<KlyWidgetModel*, uint32_t> m_widgetToId;
    uint32_t m_nextId = 1;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

} // namespace openvg
} // namespace kly

#endif
