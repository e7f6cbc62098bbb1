#ifndef KLY_MESSENGER_SUB_PLUGIN_H
#define KLY_MESSENGER_SUB_PLUGIN_H

#include <stdint.h>

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"

// The frame of a sub-plug-in that only needs the messenger: it keeps the
// loader it is given, asks it for the messenger at initialisation, receives
// system messages from then on and lets go of both at shutdown. A derived
// sub-plug-in adds its run-level, message and interface handling.
class KlyMessengerSubPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }

    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }

    bool initialize() override
    {
        if (m_loader == nullptr)
            return false;
        m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        if (m_messenger != nullptr)
            m_messenger->SubscribeSysMsg(this);
        return true;
    }

    void shutdown() override
    {
        if (m_messenger != nullptr)
            m_messenger->UnsubscribeSysMsg(this);
        m_messenger = nullptr;
        m_loader = nullptr;
    }

protected:
    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
};

#endif
