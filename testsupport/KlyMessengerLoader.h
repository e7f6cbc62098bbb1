#ifndef KLY_MESSENGER_LOADER_H
#define KLY_MESSENGER_LOADER_H

#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessenger.h"

namespace klytest {

// A plug-in loader for plug-in tests that gives its plug-ins only the
// messenger (interface 2, with the token); it loads and runs nothing.
class MessengerLoader : public KlyPluginLoader
{
public:
    explicit MessengerLoader(KlyMessenger* messenger) : m_messenger(messenger) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        return token == KLY_INTERFACE_TOKEN && id == KLY_IID_MESSENGER ? m_messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    KlyMessenger* m_messenger;
};

} // namespace klytest

#endif
