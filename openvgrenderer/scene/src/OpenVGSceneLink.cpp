#include "OpenVGSceneLink.h"

#include <new>

#include "KlySceneRoot.h"
#include "SceneConnectorImpl.h"

namespace kly {
namespace openvg {

OpenVGSceneLink::OpenVGSceneLink(KlySceneRoot* scene, KlyOpenVGRendererObject* renderer)
    : m_renderer(renderer), m_scene(scene)
{
    if (m_scene != nullptr)
        m_scene->setRendererLink(static_cast<KlyRendererLink*>(this));
}

OpenVGSceneLink::~OpenVGSceneLink()
{
    if (m_scene != nullptr)
        m_scene->setRendererLink(nullptr);
    if (m_abstractor != nullptr)
    {
        if (m_client != nullptr)
            m_abstractor->unregisterClient(m_client);
        delete m_abstractor;
    }
}

SceneConnectorImpl* OpenVGSceneLink::createConnector(uint16_t width, uint16_t height, uint32_t capabilities)
{
    SceneConnectorImpl* c = new (std::nothrow) SceneConnectorImpl(m_scene, width, height, capabilities);
    if (c != nullptr)
        c->init();
    return c;
}

SceneAbstractorImpl* OpenVGSceneLink::createAbstractor(SceneConnectorImpl* connector, SceneChangeListener* client,
                                                       int32_t kind, bool editMode)
{
    if (kind != 0 || connector == nullptr)
        return nullptr;
    // The old abstractor goes first, so that the new one takes over the
    // script functions it had bound.
    if (m_abstractor != nullptr)
    {
        if (m_client != nullptr)
            m_abstractor->unregisterClient(m_client);
        delete m_abstractor;
        m_abstractor = nullptr;
        m_client = nullptr;
    }
    // The scene's widget-context record lets the model's scripts reach the
    // abstractor's conversions.
    KlyCreationRecord* record = m_scene != nullptr ? m_scene->getCreationRecord() : nullptr;
    m_abstractor = new (std::nothrow)
        OpenVGSceneAbstractor(connector, client, editMode ? 2 : 0, record != nullptr ? &record->widgetContext : nullptr);
    if (m_abstractor != nullptr)
        m_client = client;
    else
        connector->setChangeListener(nullptr);
    return m_abstractor;
}

void OpenVGSceneLink::detachConnector()
{
    if (m_abstractor == nullptr || m_scene == nullptr)
        return;
    SceneConnectorImpl* c = m_abstractor->getConnector();
    KlyWidgetModel* root = m_scene->getWidget();
    if (root != nullptr)
        c->sceneListener()->widgetRemoved(root, c->creationRecord());
    m_scene->removeSceneListener(c->sceneListener());
}

bool OpenVGSceneLink::convertPoint(int32_t& x, int32_t& y)
{
    return m_renderer != nullptr && m_renderer->adjustPoint(x, y);
}

KlyWidgetModel* OpenVGSceneLink::widgetAtPoint(uint16_t x, uint16_t y)
{
    return m_renderer != nullptr ? m_renderer->touchAt(x, y) : nullptr;
}

void OpenVGSceneLink::registerClient(SceneChangeListener* client)
{
    if (m_abstractor != nullptr)
        m_abstractor->registerClient(client);
}

void OpenVGSceneLink::unregisterClient(SceneChangeListener* client)
{
    if (m_abstractor != nullptr)
        m_abstractor->unregisterClient(client);
}

bool OpenVGSceneLink::sceneChanged(SceneChangeListener* client)
{
    return m_abstractor != nullptr && m_abstractor->sceneChanged(client);
}

void OpenVGSceneLink::transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen, int32_t const point[2])
{
    if (m_abstractor == nullptr)
    {
        out[0] = out[1] = 0;
        return;
    }
    m_abstractor->transformPoint(out, widget, toScreen, point);
}

int32_t OpenVGSceneLink::transformCoordinate(KlyWidgetModel* widget, int32_t axis, bool toScreen, int32_t x,
                                             int32_t y)
{
    return m_abstractor != nullptr ? m_abstractor->transformCoordinate(widget, axis, toScreen, x, y) : 0;
}

} // namespace openvg
} // namespace kly
