/*
 * Connects a start-up configuration to the messenger that a plugin loader hands out. bind() has to
 * succeed first; after that the messenger calls HandleMessage() and HandleRunlevel(), which pass
 * requests and run-level steps on to m_config. m_messenger doubles as the bound flag: unbind(),
 * which the destructor also calls, sets it back to null.
 */
#include "startup/KlyStartupConfigReceiver.h"

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"

KlyStartupConfigReceiver::KlyStartupConfigReceiver(KlyPath const& basePath, KlyPathOverrideMap const* overrides)
    : m_config(basePath, overrides), m_messenger(nullptr), m_loader(nullptr)
{
}

KlyStartupConfigReceiver::~KlyStartupConfigReceiver()
{
    unbind();
}

bool KlyStartupConfigReceiver::bind(KlyPluginLoader* loader)
{
    // A second bind() without an unbind() in between fails and leaves the first binding as it is.
    if (loader == nullptr || m_messenger != nullptr)
        return false;
    KlyMessenger* messenger =
        static_cast<KlyMessenger*>(loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
    if (messenger == nullptr)
        return false;
    m_messenger = messenger;
    m_loader = loader;
    // The configuration gets the messenger before the subscriptions are made, so it can answer
    // from the first message on.
    m_config.setMessenger(messenger);
    messenger->SubscribeSysMsg(this);
    messenger->SubscribeMsg(KLY_MID_STARTUP_CONFIG_REQUEST, this);
    return true;
}

void KlyStartupConfigReceiver::unbind()
{
    if (m_messenger == nullptr)
        return;
    m_messenger->UnsubscribeSysMsg(this);
    m_messenger->UnsubscribeMsg(KLY_MID_STARTUP_CONFIG_REQUEST, this);
    m_config.setMessenger(nullptr);
    m_messenger = nullptr;
    m_loader = nullptr;
}

void KlyStartupConfigReceiver::executeInitActions()
{
    if (m_loader != nullptr)
        m_config.executeInitActions(m_loader);
}

void KlyStartupConfigReceiver::HandleMessage(KlyMsgHandle message)
{
    if (m_messenger == nullptr)
        return;
    uint32_t id;
    if (m_messenger->GetMsgId(message, id) && id == KLY_MID_STARTUP_CONFIG_REQUEST)
        m_config.handleRequest(message);
}

uint16_t KlyStartupConfigReceiver::HandleRunlevel(uint16_t level, int8_t direction)
{
    return m_config.handleRunlevel(level, direction);
}
