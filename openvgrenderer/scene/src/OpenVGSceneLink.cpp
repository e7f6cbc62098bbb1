#include "OpenVGSceneLink.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "SceneConnectorImpl.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace openvg {

OpenVGSceneLink::OpenVGSceneLink(KlySceneRoot* scene, KlyOpenVGRendererObject* renderer)
    : m_renderer(renderer), m_scene(scene)
{
    KlyCreationRecord* record = m_scene != nullptr ? m_scene->getCreationRecord() : nullptr;
    m_contextWord = record != nullptr ? &record->widgetContext : nullptr;
    KlyCoreContext* context = m_contextWord != nullptr ? *m_contextWord : nullptr;
    SceneConnectorImpl::resolveBlock(m_sceneBlock, context != nullptr ? context->getViewFactory() : nullptr,
                                     SceneConnectorImpl::BlockVisualScene);
    m_rootWidget = m_scene != nullptr ? m_scene->getWidget() : nullptr;
    if (m_scene != nullptr)
        m_scene->setRendererLink(static_cast<KlyRendererLink*>(this));
}

bool OpenVGSceneLink::readSceneText(char const* property, kly::container::String& out)
{
    uint16_t index = m_sceneBlock.property(property);
    if (m_rootWidget == nullptr || index == 0xFFFF || m_contextWord == nullptr)
        return false;
    kly::container::String text;
    if (m_rootWidget->readObject(*m_contextWord, index, KLY_TYPE_STRING, &text) != KlyPropertyStatus::OK)
        return false;
    out = text;
    return true;
}

bool OpenVGSceneLink::readSceneInt(char const* property, int32_t& out)
{
    uint16_t index = m_sceneBlock.property(property);
    return m_rootWidget != nullptr && index != 0xFFFF && m_contextWord != nullptr &&
           m_rootWidget->readValue(*m_contextWord, index, KLY_TYPE_INT32, &out, 4) == KlyPropertyStatus::OK;
}

OpenVGSceneLink::~OpenVGSceneLink()
{
    // Only the loop the task was posted to is asked: the scene's core may be
    // gone by now.
    if (m_postedLoop != nullptr)
        m_postedLoop->Cancel(&m_task);
    m_requests.clear();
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
    // The renderer starts on the model loop: registrations made here apply
    // at once.
    if (modelLoop() != nullptr)
        m_loopThread.store(std::this_thread::get_id());
    // The old abstractor goes first, so that the new one takes over the
    // script functions it had bound.
    if (m_abstractor != nullptr)
    {
        if (m_client != nullptr)
            m_abstractor->unregisterClient(m_client);
        delete m_abstractor;
        m_abstractor = nullptr;
        m_client = nullptr;
        KlyCriticalSectionLock lock(m_requestLock);
        m_live.clear();
    }
    // The scene's widget-context record lets the model's scripts reach the
    // abstractor's conversions.
    m_abstractor = new (std::nothrow) OpenVGSceneAbstractor(connector, client, editMode ? 2 : 0, m_contextWord);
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

KlyWorkLoop* OpenVGSceneLink::modelLoop()
{
    KlyCoreContext* context = m_scene != nullptr ? m_scene->getWidgetContext() : nullptr;
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    return core != nullptr ? core->getWorkLoop() : nullptr;
}

bool OpenVGSceneLink::postRequest(SceneChangeListener* client, bool add, uint32_t& seq)
{
    KlyWorkLoop* loop = modelLoop();
    KlyCriticalSectionLock lock(m_requestLock);
    seq = 0;
    if (!add)
    {
        // Registrations that have not reached the abstractor yet go with
        // the unregistration; a client the abstractor never saw needs no
        // further step.
        for (size_t i = m_requests.size(); i > 0; --i)
            if (m_requests[i - 1].client == client)
                m_requests.removeAt(i - 1);
        if (m_live.find(client) == nullptr)
            return true;
    }
    Request request{client, add, ++m_queuedSeq};
    if (!m_requests.tryAppend(request))
    {
        // Out of memory: applied at once by the caller, whatever thread.
        --m_queuedSeq;
        m_direct = request;
        m_hasDirect = true;
        return false;
    }
    seq = request.seq;
    if (loop == nullptr || m_loopThread.load() == std::this_thread::get_id())
        return false;
    if (!m_posted)
    {
        m_posted = loop->PerformTask(&m_task, 16);
        if (m_posted)
            m_postedLoop = loop;
    }
    return m_posted;
}

void OpenVGSceneLink::apply(Request const& r)
{
    if (m_abstractor == nullptr)
        return;
    if (r.add)
        m_abstractor->registerClient(r.client);
    else
        m_abstractor->unregisterClient(r.client);
}

void OpenVGSceneLink::applyRequests(bool onLoop)
{
    // Only the registration task names the model loop's thread: a caller
    // applying the queue itself (no room, no loop, a stopped loop) does not
    // become the loop.
    if (onLoop)
        m_loopThread.store(std::this_thread::get_id());
    for (;;)
    {
        Request r;
        {
            KlyCriticalSectionLock lock(m_requestLock);
            if (m_hasDirect)
            {
                r = m_direct;
                m_hasDirect = false;
            }
            else if (m_requests.empty())
            {
                m_posted = false;
                return;
            }
            else
            {
                r = m_requests[0];
                m_requests.removeAt(0);
            }
            // A client counts as held from the moment its registration is
            // taken, so an unregistration racing with it waits for its turn.
            if (r.add && m_abstractor != nullptr)
                m_live.insert(r.client, true);
        }
        apply(r);
        if (!r.add)
        {
            KlyCriticalSectionLock lock(m_requestLock);
            m_live.erase(r.client);
        }
        if (r.seq != 0)
            m_appliedSeq.store(r.seq);
    }
}

void OpenVGSceneLink::registerClient(SceneChangeListener* client)
{
    uint32_t seq = 0;
    if (!postRequest(client, true, seq))
        applyRequests(false);
}

void OpenVGSceneLink::unregisterClient(SceneChangeListener* client)
{
    uint32_t seq = 0;
    if (!postRequest(client, false, seq))
    {
        applyRequests(false);
        return;
    }
    // Posted from another thread: the client stays in use until the model
    // loop has taken it out, however long the loop is busy. A loop that has
    // stopped runs no task any more: then the caller takes the queued
    // requests out itself, so that no later step calls a deleted client.
    while (seq != 0 && int32_t(m_appliedSeq.load() - seq) < 0)
    {
        KlyWorkLoop* loop = nullptr;
        {
            KlyCriticalSectionLock lock(m_requestLock);
            loop = m_postedLoop;
        }
        if (loop == nullptr || !loop->isRunning())
        {
            if (loop != nullptr)
                loop->Cancel(&m_task);
            {
                KlyCriticalSectionLock lock(m_requestLock);
                m_posted = false;
            }
            applyRequests(false);
            return;
        }
        KlyThreadPD::sleepMs(1);
    }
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
