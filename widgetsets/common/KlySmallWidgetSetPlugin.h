#ifndef KLY_SMALL_WIDGET_SET_PLUGIN_H
#define KLY_SMALL_WIDGET_SET_PLUGIN_H

// The plug-in part and the component of a widget set that contributes only
// descriptor tables: it publishes its widget library (251) at run level 1
// going up and resolves the library's types whenever the type manager (253)
// is announced.

#include <stdint.h>

#include "KlyInterfaceIds.h"
#include "KlyWidgetLibrary.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPlugin.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"

class KlyWorkLoop;

// The type manager's interface id, as announced to every component.
static uint32_t const KLY_WIDGET_SET_TYPE_MANAGER_ID = 253;

class KlySmallWidgetSetPlugin : public KlyPlugin, public KlyMsgReceiver
{
public:
    struct Options
    {
        // Takes the main work loop of the task performer (501) at initialize.
        bool takesMainWorkLoop;
        // Stops receiving system messages at the first run-level step down.
        bool unsubscribesGoingDown;
        // Resolves only for a type manager announced with a non-null pointer.
        bool needsTypeManager;
    };

    KlySmallWidgetSetPlugin(KlyWidgetLibrary& library, Options options) : m_library(library), m_options(options) {}
    ~KlySmallWidgetSetPlugin() override {}

    uint32_t getInterfaceVersion() override { return KLY_PLUGIN_INTERFACE_VERSION; }
    uint32_t getInterfaceToken() override { return KLY_INTERFACE_TOKEN; }
    // Keeps the first plug-in loader handed in with the interface token.
    void setInterface(uint32_t id, uint32_t token, void* object) override
    {
        if (id == KLY_IID_PLUGIN_LOADER && token == KLY_INTERFACE_TOKEN && m_loader == nullptr)
            m_loader = static_cast<KlyPluginLoader*>(object);
    }
    // False without a loader; subscribes to the system messages when the
    // loader has a messenger.
    bool initialize() override
    {
        if (m_loader == nullptr)
            return false;
        m_messenger = static_cast<KlyMessenger*>(m_loader->getInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN));
        if (m_messenger != nullptr)
            m_subscribed = m_messenger->SubscribeSysMsg(this);
        if (m_options.takesMainWorkLoop)
        {
            KlyTaskPerformer* performer =
                static_cast<KlyTaskPerformer*>(m_loader->getInterface(KLY_IID_TASK_PERFORMER, KLY_INTERFACE_TOKEN));
            m_mainLoop = performer != nullptr ? performer->GetMainWorkLoop() : nullptr;
        }
        return true;
    }
    void shutdown() override
    {
        if (m_messenger != nullptr && m_subscribed)
            m_messenger->UnsubscribeSysMsg(this);
        m_subscribed = false;
        m_messenger = nullptr;
        m_loader = nullptr;
    }

    void HandleMessage(KlyMsgHandle) override {}
    uint16_t HandleRunlevel(uint16_t level, int8_t direction) override
    {
        if (direction > 0 && level == 1 && m_messenger != nullptr)
            m_messenger->PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, &m_library);
        if (direction < 0 && m_options.unsubscribesGoingDown && m_messenger != nullptr && m_subscribed)
        {
            m_messenger->UnsubscribeSysMsg(this);
            m_subscribed = false;
        }
        return level;
    }
    void HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object) override
    {
        if (id != KLY_WIDGET_SET_TYPE_MANAGER_ID || token != KLY_INTERFACE_TOKEN)
            return;
        if (m_options.needsTypeManager && object == nullptr)
            return;
        m_library.ResolveTypes(static_cast<KlyTypeManager*>(object));
    }
    bool HasOwnDispatcher() override { return false; }
    void Dispatch(kly::Task&) override {}

    // Publishes the run-down request (101) without parameters. Device builds
    // carry it; nothing in the system calls it.
    void requestShutdown()
    {
        if (m_messenger == nullptr)
            return;
        KlyMsgHandle message = m_messenger->CreateMsg(KLY_MID_RUN_SHUTDOWN, 0);
        m_messenger->PublishMsg(message);
        m_messenger->DestroyMsg(message);
    }

    KlyPluginLoader* loader() const { return m_loader; }
    KlyMessenger* messenger() const { return m_messenger; }
    KlyWorkLoop* mainWorkLoop() const { return m_mainLoop; }
    bool subscribed() const { return m_subscribed; }

private:
    KlySmallWidgetSetPlugin(KlySmallWidgetSetPlugin const&) = delete;
    KlySmallWidgetSetPlugin& operator=(KlySmallWidgetSetPlugin const&) = delete;

    KlyWidgetLibrary& m_library;
    Options m_options;
    KlyPluginLoader* m_loader = nullptr;
    KlyMessenger* m_messenger = nullptr;
    KlyWorkLoop* m_mainLoop = nullptr;
    bool m_subscribed = false;
};

#endif
